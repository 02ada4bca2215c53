# Helpers shared by the package tests (sourced).
set -eu

# ctest reports exit status 77 as "skipped".
skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# expect_same WHAT EXPECTED ACTUAL: the two texts must be identical.
expect_same() {
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1 differs (expected -, actual +):" >&2
    diff -u --label expected --label actual <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
    exit 1
  fi
}

# A scratch directory removed on exit.
make_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/hdrmend-package.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
}

# in_staged_catalogues STAGE LOCALEDIR COMMAND...: runs the command with the
# catalogue directory LOCALEDIR seen as it lies below the staging tree STAGE,
# where an install through DESTDIR or dpkg --root put it, and the rest of
# the system as it is. The deepest directory on the way to LOCALEDIR that
# exists on the system (usually /usr/share) is covered with its staged copy,
# in a mount namespace of the command's own, so nothing changes outside it.
# Returns 77 when no mount namespace can be had (neither root nor user
# namespaces).
in_staged_catalogues() {
  local stage=$1 localedir=$2 cover
  shift 2
  cover=$localedir
  while [ ! -d "$cover" ]; do cover=$(dirname "$cover"); done
  [ -d "$stage$cover" ] || fail "$stage$cover is missing"
  local -a namespace=(unshare --mount --propagation private)
  [ "$(id -u)" -eq 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
  "${namespace[@]}" true 2>/dev/null || return 77
  "${namespace[@]}" sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' - "$stage$cover" "$cover" "$@"
}

# expect_german STAGE LOCALEDIR TOOL: the installed TOOL, with its
# catalogues as installed below STAGE, prints a diagnostic in German under
# LANGUAGE=de, and the same diagnostic in English without them. Returns 77,
# having said why, when the C.UTF-8 locale or a mount namespace is missing;
# the caller finishes its other checks and then skips.
expect_german() {
  local stage=$1 localedir=$2 tool=$3 german status=0
  if [ "$(LC_ALL=C.UTF-8 locale charmap 2>/dev/null)" != UTF-8 ]; then
    echo "the installed tool's German is not checked: no C.UTF-8 locale (Debian package libc-bin)"
    return 77
  fi
  german=$(cd "$scratch" && in_staged_catalogues "$stage" "$localedir" \
             env LC_ALL=C.UTF-8 LANGUAGE=de "$tool" --output-osabi Linux missing.o 2>&1) || status=$?
  if [ "$status" -eq 77 ]; then
    echo "the installed tool's German is not checked: no mount namespace (unshare, as root or with user namespaces)"
    return 77
  fi
  expect_same "the installed tool's diagnostic in German" \
    "hdrmend: Fehler: »missing.o«: Datei nicht vorhanden" "$german"
  expect_same "the installed tool's status in German" 1 "$status"
  # Where the catalogue is not, the same run is in English: the German came
  # from the installed catalogue.
  [ -e "$localedir/de/LC_MESSAGES/quillkit.mo" ] && return 0
  expect_same "the installed tool's diagnostic without its catalogues" \
    "hdrmend: Error: 'missing.o': No such file" \
    "$(cd "$scratch" && LC_ALL=C.UTF-8 LANGUAGE=de "$tool" --output-osabi Linux missing.o 2>&1)"
}
