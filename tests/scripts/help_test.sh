#!/usr/bin/env bash
# Every script in scripts/ answers --help with its usage (a first line
# "usage: ... NAME ...") and status 0, at once: before it installs, builds
# or needs root. An unknown first argument must not be taken for a request
# to do the work either; that is left to each script's own parsing.
#
#   help_test.sh SOURCE_DIR
set -uo pipefail
src=$1
status=0
for script in "$src"/scripts/*; do
  [ -x "$script" ] || continue
  name=$(basename "$script")
  out=$(timeout 20 "$script" --help 2>&1)
  rc=$?
  first=$(head -n 1 <<<"$out")
  if [ "$rc" -ne 0 ] || [[ "$first" != usage:* ]] || ! grep -q "scripts/$name" <<<"$out"; then
    echo "FAIL $name --help: status $rc, output:"
    printf '%s\n' "$out" | sed 's/^/    /'
    status=1
  else
    echo "ok $name: $first"
  fi
done
exit "$status"
