#!/usr/bin/env bash
# A command's --help and its manual page must name the same options: every
# entry of the page's OPTIONS section (each entry line starts with *-...*)
# is in the --help text, and the --help text lists no option the page lacks,
# so that an option added to one is not forgotten in the other.
#
#   help_manual_test.sh PROGRAM PAGE
set -euo pipefail
program=$1
page=$2

man_options=$(sed -n '/^# OPTIONS/,/^# /p' "$page" | grep '^\*-' | grep -o '\*-[-a-z]*\*' | tr -d '*' | sort -u)
# The --help lines that list options: indented, starting with a dash.
help_options=$("$program" --help | grep -E '^ +-' | grep -oE '(^|[ ,])-{1,2}[a-z][-a-z]*' | tr -d ' ,' | sort -u)

[ -n "$man_options" ] || { echo "FAIL: no options found in $page"; exit 1; }
[ -n "$help_options" ] || { echo "FAIL: no options found in $program --help"; exit 1; }
status=0
missing=$(comm -23 <(echo "$man_options") <(echo "$help_options"))
extra=$(comm -13 <(echo "$man_options") <(echo "$help_options"))
[ -z "$missing" ] || { echo "FAIL: --help lacks what the manual page has:" $missing; status=1; }
[ -z "$extra" ] || { echo "FAIL: --help names options the manual page does not:" $extra; status=1; }
echo "options:" $help_options
exit "$status"
