#!/bin/bash
# cpack -G DEB builds a Debian package that lintian accepts (no error, no
# warning) and that installs, runs and removes; it carries the copyright
# file and the changelog.
#
# The package is installed with dpkg -i into a scratch root (dpkg --root)
# with a package database of its own, so the test never touches the
# system's packages and can run next to other builds. Dependencies are not
# present in that empty database (--force-depends); apt-get --simulate
# checks instead that this system satisfies them. The installed tool is run
# in German with the packaged catalogue, which a mount namespace shows at
# the catalogue directory the tool was built with.
#
# With HDRMEND_TEST_SYSTEM_DPKG=1, as root, and no hdrmend package on the
# system, the package is also installed for real with dpkg -i, tried (its
# German catalogue included) and removed again with dpkg -r.
#
# A package built in a tree that was first configured and installed with a
# prefix and a catalogue directory of its own holds the packaged paths all
# the same: cpack refuses the tree while its cache keeps that directory,
# and after `cmake --preset default` the package is the packaged one.
#
# usage: deb.sh BUILD_DIR SOURCE_DIR LOCALEDIR "LANGUAGES"
source "$(dirname "$0")/lib.sh"
build=$1
source_dir=$2
localedir=$3
languages=$4

command -v dpkg >/dev/null || skip "dpkg is not installed"
make_scratch
# Where the package puts the catalogues, and its tool looks for them.
packaged_localedir=/usr/share/hdrmend/locale

# make_package TREE OUT: cpack -G DEB of the build tree TREE into OUT; sets
# deb to the one package it made.
make_package() {
  cpack --config "$1/CPackConfig.cmake" -G DEB -B "$2" >"$2.log" 2>&1 || { cat "$2.log" >&2; fail "cpack -G DEB in $1"; }
  local -a debs=("$2"/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
  deb=${debs[0]}
}

# packaged_files DEB: the files the package holds, as dpkg-deb -c lists them.
packaged_files() {
  dpkg-deb -c "$1" | awk '{ print $6 }' | grep -v '/$' | sed 's|^\./|/|' | sort
}

files="/usr/bin/hdrmend
/usr/share/bash-completion/completions/hdrmend
/usr/share/doc/hdrmend/changelog.gz
/usr/share/doc/hdrmend/copyright
/usr/share/lintian/overrides/hdrmend
/usr/share/man/man1/hdrmend.1.gz"
for lang in ${languages//;/ }; do
  files="$files
$packaged_localedir/$lang/LC_MESSAGES/quillkit.mo"
done
files=$(sort <<<"$files")

# A tree configured, built and installed for a prefix of its own, as for an
# install without root; the cache keeps the prefix and the catalogue
# directory.
own=$scratch/own-prefix
tree=$scratch/own-build
{
  cmake -S "$source_dir" --preset default -B "$tree" -DHDRMEND_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX="$own" -DHDRMEND_LOCALEDIR="$own/share/hdrmend/locale" &&
    cmake --build "$tree" -j 4 && cmake --install "$tree"
} >"$scratch/own-build.log" 2>&1 || { cat "$scratch/own-build.log" >&2; fail "the build and install for $own"; }
[ -x "$own/bin/hdrmend" ] || fail "the install for $own did not install $own/bin/hdrmend"
# While the cache keeps that catalogue directory, cpack makes no package:
# its tool would look for the catalogues in $own.
if cpack --config "$tree/CPackConfig.cmake" -G DEB -B "$scratch/own-out" >"$scratch/own-cpack.log" 2>&1; then
  fail "cpack packaged a tree whose tool looks for its catalogues in $own/share/hdrmend/locale"
fi
refusal=$(tr -s ' \n' '  ' <"$scratch/own-cpack.log")
[[ "$refusal" == *"This build's tool looks for its message catalogues in $own/share/hdrmend/locale (HDRMEND_LOCALEDIR); the package puts them in $packaged_localedir."* ]] ||
  { cat "$scratch/own-cpack.log" >&2; fail "cpack's refusal does not say why"; }
! compgen -G "$scratch/own-out/*.deb" >/dev/null || fail "the refused cpack left a package behind"
# The preset sets the packaged paths again.
{ cmake -S "$source_dir" --preset default -B "$tree" && cmake --build "$tree" -j 4; } >>"$scratch/own-build.log" 2>&1 ||
  { cat "$scratch/own-build.log" >&2; fail "cmake --preset default in the tree installed for $own"; }
make_package "$tree" "$scratch/own-out"
expect_same "the files of the package built after the install for $own" "$files" "$(packaged_files "$deb")"
dpkg-deb -x "$deb" "$scratch/own-unpacked"
! grep -qF "$own" "$scratch/own-unpacked/usr/bin/hdrmend" ||
  fail "the packaged tool still names $own, where it was first installed"
if [[ " ${languages//;/ } " == *" de "* ]] &&
  expect_german "$scratch/own-unpacked" "$packaged_localedir" "$scratch/own-unpacked/usr/bin/hdrmend"; then
  echo "that package's tool speaks German with its catalogue"
fi
echo "a package built after an install for a prefix of its own holds the packaged paths"

[ "$localedir" = "$packaged_localedir" ] ||
  skip "this build's tool looks for its catalogues in $localedir (HDRMEND_LOCALEDIR), not in $packaged_localedir: cpack refuses to package it"
make_package "$build" "$scratch/out"
architecture=$(dpkg --print-architecture)
expect_same "the package file name" "hdrmend_2.39_$architecture.deb" "$(basename "$deb")"
expect_same "the package's name, version and architecture" "hdrmend 2.39 $architecture" \
  "$(dpkg-deb --show --showformat='${Package} ${Version} ${Architecture}' "$deb")"

# /usr/share/locale is shared by every package; a catalogue of the text
# domain quillkit there would conflict with another package of the suite.
! grep -q '^/usr/share/locale/' <<<"$files" ||
  fail "the package would install catalogues into /usr/share/locale (HDRMEND_LOCALEDIR=$localedir)"
expect_same "the files of the package" "$files" "$(packaged_files "$deb")"

# lintian, Debian's package checker: no error and no warning; a warning
# that stays is overridden in packaging/lintian-overrides with its reason.
if command -v lintian >/dev/null; then
  lintian --info --display-level '>=warning' --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 ||
    { cat "$scratch/lintian.log" >&2; fail "lintian found errors or warnings"; }
  echo "lintian: no errors, no warnings"
else
  echo "lintian is not installed (Debian package lintian): the package is not checked by it"
fi

if command -v apt-get >/dev/null; then
  simulated=$(apt-get --simulate install "$deb" 2>&1) || { echo "$simulated" >&2; fail "apt-get --simulate"; }
  expect_same "what installing the package would install" "Inst hdrmend (2.39 local-deb [$architecture])" \
    "$(grep '^Inst ' <<<"$simulated")"
fi

# dpkg -i into a scratch root.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --force-not-root "$@"; }
dpkg_root --force-depends -i "$deb" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg -i into a scratch root"; }
expect_same "the package's state after dpkg -i" "install ok installed" \
  "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' hdrmend)"
for file in $files; do
  [ -f "$root$file" ] || fail "dpkg -i did not install $file"
done
expect_same "hdrmend --version from the package" "Varlo hdrmend (Varlo Quillkit) 2.39" \
  "$("$root/usr/bin/hdrmend" --version | head -n 1)"
gzip -dc "$root/usr/share/man/man1/hdrmend.1.gz" | cmp - "$build/doc/hdrmend.1" ||
  fail "the packaged manual page differs from the one the build made"
cmp "$root/usr/share/doc/hdrmend/copyright" "$source_dir/packaging/copyright" ||
  fail "the packaged copyright file differs from packaging/copyright"
gzip -dc "$root/usr/share/doc/hdrmend/changelog.gz" | cmp - "$source_dir/packaging/changelog" ||
  fail "the packaged changelog differs from packaging/changelog"
expect_same "the changelog's latest entry" "hdrmend (2.39) unstable; urgency=medium" \
  "$(gzip -dc "$root/usr/share/doc/hdrmend/changelog.gz" | head -n 1)"
german=0
if [[ " ${languages//;/ } " == *" de "* ]]; then
  expect_german "$root" "$localedir" "$root/usr/bin/hdrmend" || german=$?
  [ "$german" != 0 ] || echo "the packaged tool speaks German with the packaged catalogue"
fi

dpkg_root -r hdrmend >"$scratch/dpkg-r.log" 2>&1 || { cat "$scratch/dpkg-r.log" >&2; fail "dpkg -r"; }
for file in $files; do
  [ ! -e "$root$file" ] || fail "dpkg -r left $file behind"
done

if [ "${HDRMEND_TEST_SYSTEM_DPKG:-0}" = 1 ]; then
  [ "$(id -u)" -eq 0 ] || fail "HDRMEND_TEST_SYSTEM_DPKG=1 needs root"
  if dpkg-query -W -f='${Status}' hdrmend 2>/dev/null | grep -q 'installed'; then
    fail "a hdrmend package is already installed; not replacing it"
  fi
  trap 'dpkg -r hdrmend >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
  dpkg -i "$deb" >"$scratch/system.log" 2>&1 || { cat "$scratch/system.log" >&2; fail "dpkg -i"; }
  expect_same "hdrmend --version after dpkg -i" "Varlo hdrmend (Varlo Quillkit) 2.39" \
    "$(/usr/bin/hdrmend --version | head -n 1)"
  if [[ " ${languages//;/ } " == *" de "* ]] && [ "$(LC_ALL=C.UTF-8 locale charmap 2>/dev/null)" = UTF-8 ]; then
    expect_same "the installed German copyright notice" "Copyright (C) 2026 die Entwickler von hdrmend." \
      "$(LC_ALL=C.UTF-8 LANGUAGE=de /usr/bin/hdrmend --version | sed -n 2p)"
  fi
  dpkg -r hdrmend >>"$scratch/system.log" 2>&1 || { cat "$scratch/system.log" >&2; fail "dpkg -r"; }
  [ ! -e /usr/bin/hdrmend ] || fail "dpkg -r left /usr/bin/hdrmend behind"
  echo "system-wide dpkg -i and dpkg -r: ok"
fi
[ "$german" = 0 ] || skip "every check but the German one passed"
echo "package: ok"
