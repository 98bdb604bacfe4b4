#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and builds main processes
# against it from outside the source tree: through find_package (shared and
# static library) and through pkg-config. Each one starts the installed helper
# and must show the helper's refusal of a bad argument, decoded; the C
# example is built as C99 the same way.
#
#   consumers.sh BUILD_DIR WORK_DIR [EXTRA_COMPILER_FLAGS]
set -euo pipefail
build=$1
work=$2
flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
helper=$prefix/libexec/mivo-ptp/mivo-ptp-helper

expect_refusal() {  # NAME OUTPUT
  if ! grep -qx 'record: Exited with error: Failed parsing commandline parameters' <<<"$2" ||
     ! grep -qx 'helper exited with status 0' <<<"$2"; then
    echo "FAIL $1: unexpected output:" >&2
    printf '%s\n' "$2" >&2
    exit 1
  fi
  echo "ok $1"
}

echo "== only the public headers are installed, and each one builds alone"
public="mivo_ptp.h mivo_ptp/byte_queue.hpp mivo_ptp/clock.hpp mivo_ptp/clock_events.hpp
mivo_ptp/clock_profile.hpp mivo_ptp/clock_types.hpp mivo_ptp/decode_error.hpp mivo_ptp/frames.hpp
mivo_ptp/helper_options.hpp mivo_ptp/owned_fd.hpp mivo_ptp/process.hpp mivo_ptp/ptp.hpp
mivo_ptp/records.hpp mivo_ptp/session.hpp mivo_ptp/slave_options.hpp mivo_ptp/wire.hpp"
installed=$(cd "$prefix/include" && find . -type f | sed 's#^\./##' | sort)
want=$(tr ' ' '\n' <<<"$public" | sed '/^$/d' | sort)
[ "$installed" = "$want" ] ||
  { echo "FAIL headers: installed differ from the public set:" >&2; diff <(echo "$want") <(echo "$installed") >&2; exit 1; }
for h in $want; do
  case $h in
    *.h) printf '#include "%s"\nint main(void) { return 0; }\n' "$h" | cc -std=c99 -Wall -Werror -x c - -I"$prefix/include" -fsyntax-only ;;
    *) printf '#include "%s"\nint main() { return 0; }\n' "$h" | c++ -std=c++23 -Wall -Werror -x c++ - -I"$prefix/include" -fsyntax-only ;;
  esac || { echo "FAIL headers: $h does not build alone from the installed set" >&2; exit 1; }
done
echo "ok $(wc -w <<<"$want") public headers, each builds alone"

echo "== find_package(mivo_ptp 0.2 CONFIG)"
cmake -S "$here/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
expect_refusal cmake-shared "$("$work/cmake/consumer_shared")"
expect_refusal cmake-static "$("$work/cmake/consumer_static")"
if ldd "$work/cmake/consumer_static" | grep -q libmivo_ptp_client; then
  echo "FAIL cmake-static: linked the shared library" >&2
  exit 1
fi

echo "== a version this install does not satisfy is refused"
if cmake -S "$here/consumer" -B "$work/cmake-wrong" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DWANT_VERSION=0.3 >"$work/wrong.log" 2>&1; then
  echo "FAIL: find_package(mivo_ptp 0.3) accepted version 0.2" >&2
  exit 1
fi
grep -q 'compatible with requested version "0.3"' "$work/wrong.log"
echo "ok version 0.3 refused"

echo "== pkg-config mivo-ptp"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir mivo-ptp)
# The directories of the prefix installed to, as written: no "..", no
# trailing slash, even though the prefix was chosen after configuring.
for want in "-I$prefix/include" "-L$prefix/lib -lmivo_ptp_client"; do
  got=$(pkg-config --cflags --libs mivo-ptp)
  grep -qF -- "$want" <<<"$got" || { echo "FAIL pkg-config: '$got' lacks '$want'" >&2; exit 1; }
done
[ "$(pkg-config --variable=helper mivo-ptp)" = "$helper" ] ||
  { echo "FAIL pkg-config helper: $(pkg-config --variable=helper mivo-ptp)" >&2; exit 1; }
echo "ok pkg-config names $prefix/include and $prefix/lib"
# shellcheck disable=SC2046,SC2086
c++ -std=c++23 $flags "$here/consumer/consumer.cpp" -o "$work/pc_consumer" \
  $(pkg-config --cflags --libs mivo-ptp) -Wl,-rpath,"$libdir"
expect_refusal pkg-config "$("$work/pc_consumer" "$helper")"

echo "== pkg-config mivo-ptp from C99 (the C example of docs/protocol.md)"
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -Wpedantic -Werror $flags "$here/../../client/example/mivo_ptp_example.c" \
  -o "$work/c_consumer" $(pkg-config --cflags --libs mivo-ptp) -Wl,-rpath,"$libdir"
# It fails, as it must without a SYNC, but prints the decoded refusal first.
c_output=$("$work/c_consumer" "$helper" --no-such-option) && { echo "FAIL c: status 0" >&2; exit 1; }
grep -qx 'record ERROR: Exited with error: Failed parsing commandline parameters' <<<"$c_output" &&
  grep -qx 'helper exited with status 0' <<<"$c_output" ||
  { echo "FAIL c: unexpected output:" >&2; printf '%s\n' "$c_output" >&2; exit 1; }
echo "ok c99 pkg-config"
