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
