#!/bin/bash
# Every option and every keyword value that the usage text lists is
# described in the manual page.
#
# usage: manual_documents.sh PAGE TOOL
source "$(dirname "$0")/lib.sh"
page=$1
tool=$2

# The page's words, with the roff escapes of hyphens and hyphenation
# points undone.
text=$(sed -e 's/\\-/-/g' -e 's/\\%//g' "$page")
usage=$(LC_ALL=C "$tool" --help)

missing=""
while read -r option; do
  grep -qF -- "$option" <<<"$text" || missing="$missing $option"
done < <(grep -oE -- '(^|[ ])--?[a-z0-9-]+' <<<"$usage" | tr -d ' ' | sort -u)

while read -r keyword; do
  grep -qwF -- "$keyword" <<<"$text" || missing="$missing $keyword"
done < <(grep -oE '\[[^]]+\]' <<<"$usage" | tr -d '[]' | tr '|' '\n' | grep -vE '^[0-9]+-[0-9]+$' | sort -u)

expect_same "options and keywords missing from the manual page" "" "${missing# }"
echo "manual page documents every option and keyword"
