#!/usr/bin/env bash
# Fails unless the built helper carries every hardening feature.
#
#   check_helper.sh HELPER [hardening-check option]... -- OBJECT...
#
# hardening-check covers PIE, stack protector, Fortify Source, RELRO and
# immediate binding. Its control-flow check reads the executable's IBT/SHSTK
# property, which the linker keeps only when every input has it; Debian 12's
# C start files (Scrt1.o, crti.o) do not, so no executable linked there can
# show it. The check is therefore made on the helper's own objects, which
# must all carry the property.
set -euo pipefail
if ! command -v hardening-check >/dev/null; then
  echo "hardening-check is missing (Debian package devscripts, see scripts/deps)"
  exit 1
fi
helper=$1
shift
skips=(--nocfprotection)
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  skips+=("$1")
  shift
done
shift
hardening-check "${skips[@]}" "$helper"
case "$(uname -m)" in
  x86_64)
    missing=0
    for object in "$@"; do
      if ! readelf -n "$object" | grep -q "x86 feature: IBT, SHSTK"; then
        echo "$object: no IBT/SHSTK property (built without -fcf-protection?)"
        missing=1
      fi
    done
    [ "$missing" = 0 ] && echo " Control flow integrity of the helper's $# objects: yes"
    exit "$missing"
    ;;
esac
