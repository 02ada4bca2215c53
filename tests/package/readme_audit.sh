#!/bin/bash
# The README's audit recipe, run as written: the block after its marker,
# with hdrmend on PATH, over a libfoo.a of two members from the system
# compiler, one built with -fcf-protection and one without it whose name
# holds the words a grep of the text lines would look for. The recipe must
# name the unmarked member, and only it, and its status must say so.
#
# usage: readme_audit.sh README TOOL
source "$(dirname "$0")/lib.sh"
readme=$1
tool=$(realpath "$2")

command -v gcc >/dev/null || skip "no gcc"
command -v ar >/dev/null || skip "no ar"
command -v jq >/dev/null || skip "no jq (Debian package jq; scripts/install-deps installs it)"
make_scratch

recipe=$(awk '/<!-- audit recipe:/ { marked = 1; next }
              marked && /^```sh$/ { inside = 1; next }
              inside && /^```$/ { exit }
              inside' "$readme")
[ -n "$recipe" ] || fail "no audit recipe after its marker in $readme"

mkdir "$scratch/bin"
ln -s "$tool" "$scratch/bin/hdrmend"
cd "$scratch"
echo 'int marked(void) { return 1; }' >marked.c
echo 'int plain(void) { return 2; }' >plain.c
gcc -c -fcf-protection -o marked.o marked.c
gcc -c -fcf-protection=none -o 'x86 features ibt shstk.o' plain.c
ar rc libfoo.a marked.o 'x86 features ibt shstk.o'
# The forged name fools the text recipe the README used to give.
[ -z "$(hdrmend() { "$tool" "$@"; }; hdrmend --show libfoo.a | grep -v 'x86 features ibt shstk')" ] ||
  fail "the forged member does not fool a grep of the text lines: the fixture shows nothing"

out=$(PATH="$scratch/bin:$PATH" bash -c "$recipe" 2>&1) || fail "the recipe failed: $out"
expect_same "what the audit recipe prints" \
  "libfoo.a(x86 features ibt shstk.o): ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0
x86 features ibt shstk.o: lacks ibt shstk" "$out"

# Its first command alone: status 1, some member does not hold; 0 once
# the library holds only the marked member.
set +e
PATH="$scratch/bin:$PATH" bash -c "$(head -n 1 <<<"$recipe")" >/dev/null
status=$?
ar d libfoo.a 'x86 features ibt shstk.o'
PATH="$scratch/bin:$PATH" bash -c "$(head -n 1 <<<"$recipe")" >/dev/null
after=$?
set -e
expect_same "the statuses of the recipe's check, with and without the unmarked member" "1 0" "$status $after"
echo "the README's audit recipe finds the member a grep of the text lines misses"
