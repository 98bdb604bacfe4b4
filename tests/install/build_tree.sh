#!/usr/bin/env bash
# The build tree's recipe of README.md ("Building against the build tree"):
# an application outside the source tree configured with
# CMAKE_PREFIX_PATH=BUILD_DIR finds mivo_ptp there, links the tree's shared
# and static library and runs the tree's helper (${mivo_ptp_HELPER}), which
# refuses a bad argument; nothing is installed.
#
#   build_tree.sh BUILD_DIR WORK_DIR [EXTRA_COMPILER_FLAGS]
set -euo pipefail
build=$1
work=$2
flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=expect_refusal.sh
. "$here/expect_refusal.sh"

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cmake -S "$here/consumer" -B "$work/app" -G Ninja -DCMAKE_PREFIX_PATH="$build" \
  -DCMAKE_CXX_FLAGS="$flags" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
grep -q "mivo_ptp_HELPER" "$build/mivo_ptp-build/mivo_ptpConfig.cmake"
cmake --build "$work/app" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
expect_refusal build-tree-shared "$("$work/app/consumer_shared")"
expect_refusal build-tree-static "$("$work/app/consumer_static")"
ldd "$work/app/consumer_shared" | grep -q "$build/client/libmivo_ptp_client.so" ||
  { echo "FAIL build-tree-shared does not load the tree's library:" >&2; ldd "$work/app/consumer_shared" >&2; exit 1; }
echo "ok an application builds and runs against $build"
