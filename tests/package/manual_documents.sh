#!/bin/bash
# The manual page, as it renders, documents every option and keyword value
# of the usage text, names every option of an edit in its CHECKS section,
# and documents every message the tool prints, each with all of its
# words; every message it lists is one the tool prints; and it lists every
# key of the JSON lines.
#
# The messages are the formats of the template extracted from the code
# (every one-line format that ends with a newline and is not part of the
# --help or --version text), the two fatal response-file messages as the
# tool prints them, and the out-of-memory report found in the binary. In the
# rendered DIAGNOSTICS section every line at the tag indent below the first
# subsection heading is a message, its arguments as placeholder words.
#
# usage: manual_documents.sh PAGE TOOL TEMPLATE
source "$(dirname "$0")/lib.sh"
page=$1
tool=$(realpath "$2")
template=$3

command -v groff >/dev/null || fail "groff is missing (Debian package groff-base)"
[ -f "$template" ] || fail "no message template at $template"
make_scratch

# The page as man shows it on a terminal 80 columns wide, in plain
# characters, without hyphenation (a word split at a line end is not
# found).
text=$(groff -man -Tascii -P-cbou -rHY=0 "$page")
usage=$(LC_ALL=C "$tool" --help)

missing=""
while read -r option; do
  grep -qF -- "$option" <<<"$text" || missing="$missing $option"
done < <(grep -oE -- '(^|[ ])--?[a-z0-9-]+' <<<"$usage" | tr -d ' ' | sort -u)

while read -r keyword; do
  grep -qwF -- "$keyword" <<<"$text" || missing="$missing $keyword"
done < <(grep -oE '\[[^]]+\]' <<<"$usage" | tr -d '[]' | tr '|' '\n' | grep -vE '^[0-9]+-[0-9]+$' | sort -u)

expect_same "options and keywords missing from the manual page" "" "${missing# }"

# --check takes every option of an edit: the CHECKS section says what it
# asks of each one that takes a keyword, the --output- options as one.
checks=$(awk '/^CHECKS$/ { inside = 1; next } /^[^ ]/ { inside = 0 } inside' <<<"$text")
unchecked=""
while read -r option; do
  [[ $option == --input-* ]] && continue
  [[ $option == --output-* ]] && option=--output-
  grep -qF -- "$option" <<<"$checks" || unchecked="$unchecked $option"
done < <(sed -nE 's/^  (--[a-z0-9-]+) \[.*/\1/p' <<<"$usage" | sort -u)
expect_same "options of an edit that the CHECKS section does not name" "" "${unchecked# }"

# The message formats, one a line, C escapes undone and the final newline
# dropped. A format that xgettext wrapped over several strings is joined
# back into one.
msgids=$(awk '
  /^msgid / { id = substr($0, 7); open = 1; next }
  /^"/ && open { id = substr(id, 1, length(id) - 1) substr($0, 2); next }
  open { if (id != "\"\"") print id; open = 0 }
' "$template")
formats=$(grep -E '^"([^\\]|\\[^n])*\\n"$' <<<"$msgids" |
  sed -e 's/^"//' -e 's/\\n"$//' -e 's/\\"/"/g' -e 's/\\t/\t/g' -e 's/\\\\/\\/g')

# A format as an extended regular expression for a whole line: its words
# literally, each conversion one placeholder word (or none).
regex() {
  sed -e 's/[][\.*^$+?(){}|]/\\&/g' -e 's/%[-#0-9.]*[hlz]*[sdiuxXc]/[^ ]*/g' -e 's/.*/^&$/'
}

# Formats that belong to the usage and version texts are not messages.
texts=$(LC_ALL=C "$tool" --help; LC_ALL=C "$tool" --version)
messages=""
while IFS= read -r format; do
  grep -qE -- "$(regex <<<"$format")" <<<"$texts" && continue
  messages+="$format"$'\n'
done <<<"$formats"

# The two fatal response-file messages bypass the catalogue; the tool shows
# them with the name it was started under.
mkdir "$scratch/dir"
printf '@%s\n' "$scratch/self" >"$scratch/self"
for argument in "@$scratch/dir" "@$scratch/self"; do
  message=$( (exec -a PROGRAM "$tool" --output-osabi Linux "$argument") 2>&1 >/dev/null | head -n 1)
  [[ $message == PROGRAM:* ]] || fail "hdrmend $argument printed: $message"
  messages+="%s${message#PROGRAM}"$'\n'
done
# So does the out-of-memory report, which no test can bring about here.
report=$(strings "$tool" | grep -m 1 -F 'out of memory allocating') ||
  fail "the out-of-memory report is not in $tool"
messages+="$report"

# The rendered tags of the DIAGNOSTICS section, blanks squeezed.
tags=$(awk '
  /^DIAGNOSTICS$/ { inside = 1; next }
  /^[^ ]/ { inside = 0 }
  inside && /^   [^ ]/ { entries = 1; next }
  inside && entries && /^       [^ ]/ { sub(/^ +/, ""); print }
' <<<"$text" | tr -s ' ')
[ -n "$tags" ] || fail "no messages found in the DIAGNOSTICS section"

patterns=$(while IFS= read -r format; do tr -s ' ' <<<"$format" | regex; done <<<"$messages")
undocumented=""
while IFS= read -r format; do
  grep -qE -- "$(tr -s ' ' <<<"$format" | regex)" <<<"$tags" || undocumented+="$format"$'\n'
done <<<"$messages"
expect_same "messages of the tool that the manual page does not show (with all their words)" "" \
  "${undocumented%$'\n'}"
expect_same "messages in the manual page that the tool does not print" "" \
  "$(grep -vE -f <(printf '%s\n' "$patterns") <<<"$tags" || true)"

# Every key of a JSON line is listed in the JSON LINES section: the keys
# of a program with x86 properties, shown, previewed and checked. The program
# is written byte by byte: the ELF header, one PT_NOTE program header and a
# program-property note of the x86 feature-1 AND, ISA-1 needed (baseline)
# and ISA-1 used (baseline and v3) properties.
bytes() { printf "$(tr -d ' \n' <<<"$1" | sed 's/../\\x&/g')"; }
bytes "7f454c46 02010100 00000000 00000000 03003e00 01000000 00000000 00000000
       40000000 00000000 00000000 00000000 00000000 40003800 01000000 00000000
       04000000 04000000 78000000 00000000 00000000 00000000 00000000 00000000
       40000000 00000000 00000000 00000000 08000000 00000000
       04000000 30000000 05000000 474e5500
       020000c0 04000000 03000000 00000000 028000c0 04000000 01000000 00000000
       020001c0 04000000 05000000 00000000" >"$scratch/prog"
json_section=$(awk '/^JSON LINES$/ { inside = 1; next } /^[^ ]/ { inside = 0 } inside' <<<"$text")
# A check the program does not hold, and a message line beside it (an
# operand that is missing); a preview that warns (the level needed set
# below the level used).
lines=$(cd "$scratch" && "$tool" --show --json prog && "$tool" --show --json --output-osabi Linux \
  --disable-x86-feature ibt prog && "$tool" --show --json --x86-isa-needed baseline prog 2>/dev/null &&
  { "$tool" --check --json --output-osabi Linux --enable-x86-feature ibt \
  --x86-isa-needed baseline prog missing.o || true; })
grep -qF '"not_holding":' <<<"$lines" || fail "the check of the JSON keys found nothing that does not hold: $lines"
grep -qF '"message":' <<<"$lines" || fail "the check of the JSON keys printed no message line: $lines"
grep -qF '"warning":' <<<"$lines" || fail "the check of the JSON keys printed no warning line: $lines"
grep -qF '"x86_isa_needed":' <<<"$lines" || fail "the program of the JSON keys has no x86 properties: $lines"
unlisted=""
for key in $(grep -oE '"[a-z_0-9]+":' <<<"$lines" | tr -d '":' | sort -u); do
  grep -qwF -- "$key" <<<"$json_section" || unlisted+=" $key"
done
expect_same "keys of the JSON lines that the JSON LINES section does not list" "" "${unlisted# }"

echo "manual page documents every option, keyword and message ($(wc -l <<<"$messages") messages)"
