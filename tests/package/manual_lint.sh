#!/bin/bash
# The manual page renders without a single warning.
#
# usage: manual_lint.sh groff|mandoc PAGE
source "$(dirname "$0")/lib.sh"
linter=$1
page=$2

case $linter in
  groff)
    command -v groff >/dev/null || fail "groff is missing (Debian package groff-base)"
    # -ww: every warning; -z: no output, only the diagnostics.
    warnings=$(groff -ww -z -man "$page" 2>&1)
    ;;
  mandoc)
    command -v mandoc >/dev/null || skip "mandoc is not installed (Debian package mandoc)"
    warnings=$(mandoc -T lint -W style "$page" 2>&1) || true
    ;;
  *) fail "unknown linter $linter" ;;
esac
expect_same "$linter's warnings on $(basename "$page")" "" "$warnings"
echo "$linter: no warnings"
