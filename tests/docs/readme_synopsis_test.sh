#!/usr/bin/env bash
# The helper has no --help (an unknown argument is an error), so its manual
# page and the README's synopsis are what a user reads: both must name the
# same options. Every option of the page's OPTIONS section (each entry line
# starts with *-...*) must be in the README's synopsis under "## Command
# line", and the synopsis must name no other.
#
#   readme_synopsis_test.sh SOURCE_DIR
set -euo pipefail
src=$1
page=$src/docs/man/mivo-ptp-helper.8.scd
readme=$src/README.md

# Options of the page: the entry lines of OPTIONS, *-i*, *--interface* _NAME_...
man_options=$(sed -n '/^# OPTIONS/,/^# /p' "$page" | grep '^\*-' | grep -o '\*-[-a-z]*\*' | tr -d '*' | sort -u)
# The README's synopsis: the indented lines from "    mivo-ptp-helper" on.
synopsis=$(sed -n '/^## Command line/,/^- /p' "$readme" | sed -n '/^    mivo-ptp-helper/,/^$/p')
readme_options=$(grep -o -- '-\{1,2\}[a-z][-a-z]*' <<<"$synopsis" | grep -v '^-ptp' | sort -u)

[ -n "$man_options" ] || { echo "FAIL: no options found in $page"; exit 1; }
[ -n "$synopsis" ] || { echo "FAIL: no synopsis found in $readme"; exit 1; }
status=0
missing=$(comm -23 <(echo "$man_options") <(echo "$readme_options"))
extra=$(comm -13 <(echo "$man_options") <(echo "$readme_options"))
[ -z "$missing" ] || { echo "FAIL: the README's synopsis lacks:" $missing; status=1; }
[ -z "$extra" ] || { echo "FAIL: the README's synopsis names options the manual page does not:" $extra; status=1; }
echo "synopsis:"
echo "$synopsis"
echo "manual page's options:" $man_options
exit "$status"
