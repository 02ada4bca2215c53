#!/bin/bash
# cmake --install puts the tool, its manual page, its bash completion and
# its message catalogues where they belong: the first three under the
# prefix, the catalogues into the catalogue directory the tool was built
# with. DESTDIR keeps the whole install inside a scratch directory, the
# catalogue directory included, so the test never writes to the system.
# The installed tool is run in German with the installed catalogue, which a
# mount namespace shows at the catalogue directory the tool was built with.
#
# usage: install.sh BUILD_DIR SOURCE_DIR LOCALEDIR "LANGUAGES"
source "$(dirname "$0")/lib.sh"
build=$1
source_dir=$2
localedir=$3
languages=$4
prefix=/opt/hdrmend-test

make_scratch
stage=$scratch/stage
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install"; }

expected="$prefix/bin/hdrmend
$prefix/share/bash-completion/completions/hdrmend
$prefix/share/doc/hdrmend/changelog.gz
$prefix/share/doc/hdrmend/copyright
$prefix/share/lintian/overrides/hdrmend
$prefix/share/man/man1/hdrmend.1.gz"
for lang in ${languages//;/ }; do
  expected="$expected
$localedir/$lang/LC_MESSAGES/quillkit.mo"
done
expect_same "the installed files" "$(sort <<<"$expected")" \
  "$(cd "$stage" && find . -type f -printf '/%P\n' | sort)"

[ -x "$stage$prefix/bin/hdrmend" ] || fail "the installed tool is not executable"
expect_same "the installed tool's first version line" "Varlo hdrmend (Varlo Quillkit) 2.39" \
  "$("$stage$prefix/bin/hdrmend" --version | head -n 1)"
cmp "$build/contrib/bash-completion/hdrmend" "$stage$prefix/share/bash-completion/completions/hdrmend" ||
  fail "the installed completion differs from the one the build made"
gzip -dc "$stage$prefix/share/man/man1/hdrmend.1.gz" | cmp - "$build/doc/hdrmend.1" ||
  fail "the installed manual page differs from the one the build made"
for lang in ${languages//;/ }; do
  cmp "$build/locale/$lang/LC_MESSAGES/quillkit.mo" "$stage$localedir/$lang/LC_MESSAGES/quillkit.mo" ||
    fail "the installed $lang catalogue differs from the built one"
done
german=0
if [[ " ${languages//;/ } " == *" de "* ]]; then
  expect_german "$stage" "$localedir" "$stage$prefix/bin/hdrmend" || german=$?
  [ "$german" != 0 ] || echo "the installed tool speaks German with the installed catalogue"
fi
[ "$german" = 0 ] || skip "every check but the German one passed"
echo "install: ok"
