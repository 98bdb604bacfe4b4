#!/usr/bin/env bash
# The template unit as systemd reads it: systemd-analyze verify passes on an
# instance of it whose ExecStart names the built daemon (verify checks that
# the program exists; the manual page need not be installed). Prints what
# systemd-analyze says.
#
#   unit_verify.sh SYSTEMD_ANALYZE UNIT_TEMPLATE_IN DAEMON
set -euo pipefail
analyze=$1 template=$2 daemon=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|@MIVO_TIMED_PATH@|$daemon|" "$template" >"$dir/mivo-ptp-timed@verify.service"
out=$("$analyze" verify --man=no "$dir/mivo-ptp-timed@verify.service" 2>&1) || { echo "$out"; echo "FAIL: systemd-analyze verify"; exit 1; }
# verify also reports problems of other units it loads; only ours count.
if grep -F "mivo-ptp-timed@" <<<"$out"; then
  echo "FAIL: systemd-analyze verify complains about the unit"
  exit 1
fi
echo "ok: systemd-analyze verify passes${out:+ (other units: $(wc -l <<<"$out") lines)}"
