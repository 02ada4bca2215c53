#!/bin/bash
# The bash completion registers itself for hdrmend and completes the long
# options, the keyword values of each option and file names.
#
# usage: completion.sh SCRIPT TOOL
source "$(dirname "$0")/lib.sh"
script=$(realpath "$1")
tool=$(realpath "$2")

make_scratch
cd "$scratch"
touch prog libfoo.a list.txt

expect_same "complete -p hdrmend" "complete -F _hdrmend hdrmend" \
  "$(bash -c 'source "$1" && complete -p hdrmend' - "$script")"

# complete WORD...: what the completion offers for the last word, as bash
# would call it with the command line split into WORDS, one per line.
complete_words() {
  bash -c 'source "$1"; shift
           COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
           _hdrmend hdrmend "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
           printf "%s\n" "${COMPREPLY[@]}"' - "$script" "$@"
}

lines() { printf '%s\n' "$@"; }

# name | expected words | command line (the last word is being completed)
check() {
  local name=$1 expected=$2
  shift 2
  expect_same "$name" "$expected" "$(complete_words "$@" | sort)"
}

check "every OS/ABI keyword after --output-osabi" \
  "$(lines AIX AROS FenixOS FreeBSD HPUX Irix Linux Modesto NSK NetBSD OpenBSD OpenVMS Solaris TRU64 Varlo none)" \
  hdrmend --output-osabi ""
check "OS/ABI keywords by prefix" "$(lines FenixOS FreeBSD)" hdrmend --output-osabi F
check "a keyword prefix in any case" "FreeBSD" hdrmend --output-osabi free
check "the value behind --output-osabi= (split at =)" "Linux" hdrmend --output-osabi = Li
check "the value right behind --output-osabi=" \
  "$(lines AIX AROS FenixOS FreeBSD HPUX Irix Linux Modesto NSK NetBSD OpenBSD OpenVMS Solaris TRU64 Varlo none)" \
  hdrmend --output-osabi =
check "the value of --output-osabi=X in one word" "--output-osabi=NetBSD" hdrmend --output-osabi=Ne
check "the value of an abbreviated option" "$(lines OpenBSD OpenVMS)" hdrmend --output-os Op
check "the value of --input-osabi" "Solaris" hdrmend --input-osabi So
check "machine keywords" "$(lines i386 iamcu k1om l1om none x86-64 x86_64)" hdrmend --input-mach ""
check "machine keywords of --output-mach" "$(lines x86-64 x86_64)" hdrmend --output-mach x
check "type keywords" "$(lines dyn exec none rel)" hdrmend --output-type ""
check "feature keywords of --enable-x86-feature" "$(lines ibt lam_u48 lam_u57 shstk)" \
  hdrmend --enable-x86-feature ""
check "feature keywords of --disable-x86-feature" "$(lines lam_u48 lam_u57)" \
  hdrmend --disable-x86-feature lam
check "ISA levels of --x86-isa-needed" "$(lines baseline v2 v3 v4 x86-64-baseline x86-64-v2 x86-64-v3 x86-64-v4)" \
  hdrmend --x86-isa-needed ""
check "ISA levels in readelf's spelling, in any case" "$(lines x86-64-v2 x86-64-v3 x86-64-v4)" \
  hdrmend --x86-isa-needed X86-64-V
check "the ISA level of an abbreviated option, in one word" "--x86-isa=v3" hdrmend --x86-isa=v3
check "feature keywords of --aarch64-enable-feature" "$(lines bti gcs pac)" hdrmend --aarch64-enable-feature ""
check "AArch64 feature keywords by prefix, in any case" "gcs" hdrmend --aarch64-disable-feature G
check "the AArch64 options by their common prefix" "$(lines --aarch64-disable-feature --aarch64-enable-feature)" \
  hdrmend --a
check "the AArch64 feature of an abbreviated option, in one word" "--aarch64-d=bti" hdrmend --aarch64-d=b
check "nothing for an ABI version" "" hdrmend --output-abiversion ""
check "long options by prefix" "$(lines --output-abiversion --output-mach --output-osabi --output-type)" \
  hdrmend --output-
check "file operands" "$(lines libfoo.a list.txt)" hdrmend --output-osabi FreeBSD li
check "--show by its first letter" "--show" hdrmend --s
check "file operands behind --show, which takes no value" "$(lines libfoo.a list.txt)" hdrmend --show li
check "edit options behind --show, which previews the edit" "--output-osabi" hdrmend --show --output-o
check "keywords behind --show, which previews the edit" "FreeBSD" hdrmend --show --output-osabi Fr
check "--check by its first letter" "--check" hdrmend --c
check "--json by its first letter" "--json" hdrmend --show --j
check "edit options behind --check, which takes them" "--enable-x86-feature" hdrmend --check --en
check "keywords behind --check" "shstk" hdrmend --check --enable-x86-feature sh
check "file operands behind --json, which takes no value" "$(lines libfoo.a list.txt)" hdrmend --check --json li
check "--recursive by its first letters" "--recursive" hdrmend --rec
check "file operands and directories behind --recursive" "$(lines libfoo.a list.txt)" hdrmend --show --recursive li
check "edit options behind -r" "--x86-isa-needed" hdrmend -r --x86
check "response files" "@list.txt" hdrmend @lis
check "files only, behind --" "" hdrmend -- --out

# The usage text is the list of options: each of them must be completed.
offered=$(complete_words hdrmend -)
usage=$(LC_ALL=C "$tool" --help)
missing=""
for option in $(grep -oE -- '--[a-z0-9-]+' <<<"$usage" | sort -u); do
  grep -qxF -- "$option" <<<"$offered" || missing="$missing $option"
done
expect_same "options of the usage text that are not completed" "" "${missing# }"

# And each keyword the usage text lists for an option's value is offered
# behind that option.
missing=""
while read -r option list; do
  values=$(complete_words hdrmend "$option" "")
  for keyword in ${list//|/ }; do
    grep -qxF -- "$keyword" <<<"$values" || missing="$missing $option:$keyword"
  done
done < <(sed -nE 's/^  (--[a-z0-9-]+) \[([^]0-9][^]]*)\].*/\1 \2/p' <<<"$usage")
expect_same "keywords of the usage text that are not completed" "" "${missing# }"
echo "completion: ok"
