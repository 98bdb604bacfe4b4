#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and builds main processes
# against it from outside the source tree: through find_package (shared and
# static library) and through pkg-config. Each one starts the installed helper
# and must show the helper's refusal of a bad argument, decoded; the C
# example is built as C99 the same way. The install is quiet; the installed
# mivo-ptp-clock runs from the prefix as it is (its run path is relative to
# itself) and ends with status 1 naming a wrong interface; an application
# finds the prefix's helper by the library's own lookup; the uninstall from
# the manifest leaves nothing. As root, the same install into /usr/local,
# run without an ldconfig by hand, and removed again (one at a time on the
# machine, under the package test's lock, and only where /usr/local holds no
# mivo-ptp files of its own).
#
#   consumers.sh BUILD_DIR WORK_DIR [EXTRA_COMPILER_FLAGS]
set -euo pipefail
build=$1
work=$2
flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

# One at a time on the machine with the package test (whose packages in
# /usr the consumers must not find instead of their prefix) and with the
# /usr/local install below, whichever worktree runs them.
if [ "$(id -u)" -eq 0 ]; then
  exec 9>/run/lock/mivo-ptp-package-test.lock
  flock -w 900 9 || { echo "FAIL: the machine's install lock is held" >&2; exit 1; }
fi
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
src=$(cd "$here/../.." && pwd)

# Quiet: nothing but the files (and the run path, the cache) is reported.
install_quietly() {  # PREFIX
  local log
  log=$(cmake --install "$build" --prefix "$1" 2>&1) || { printf '%s\n' "$log" >&2; exit 1; }
  if grep -v -e '^-- Installing: ' -e '^-- Up-to-date: ' -e '^-- Install configuration: ' \
      -e '^-- Set runtime path of ".*/bin/mivo-ptp-clock" to "\$ORIGIN/\.\./lib"$' \
      -e '^-- Set runtime path of ".*/bin/mivo-ptp-clock" to ""$' \
      -e '^-- Ran ldconfig for ' <<<"$log"; then
    echo "FAIL install into $1 is not quiet (lines above)" >&2
    exit 1
  fi
}

# The installed command as a user runs it: no LD_LIBRARY_PATH, no ldconfig.
run_installed_clock() {  # PREFIX
  local out status=0
  out=$(env -u LD_LIBRARY_PATH "$1/bin/mivo-ptp-clock" --version 2>&1) ||
    { echo "FAIL $1/bin/mivo-ptp-clock --version: $out" >&2; exit 1; }
  [[ "$out" == "mivo-ptp-clock "* ]] || { echo "FAIL $1 --version: $out" >&2; exit 1; }
  out=$(env -u LD_LIBRARY_PATH timeout 20 "$1/bin/mivo-ptp-clock" -i nosuch7 --duration 10 2>&1) || status=$?
  [ "$status" -eq 1 ] && grep -q '^mivo-ptp-clock: the helper failed: .*None of the selected network interfaces found; no interface nosuch7 here; the interfaces here: ' <<<"$out" ||
    { echo "FAIL $1/bin/mivo-ptp-clock -i nosuch7: status $status:" >&2; printf '%s\n' "$out" >&2; exit 1; }
  echo "ok $1/bin/mivo-ptp-clock runs; -i nosuch7: status 1, $(tail -n 1 <<<"$out")"
}

echo "== a quiet install into a private prefix; its mivo-ptp-clock runs"
install_quietly "$prefix"
helper=$prefix/libexec/mivo-ptp/mivo-ptp-helper
run_installed_clock "$prefix"

# shellcheck source=expect_refusal.sh
. "$here/expect_refusal.sh"

echo "== only the public headers are installed, and each one builds alone"
public="mivo_ptp.h mivo_ptp/byte_queue.hpp mivo_ptp/clock.hpp mivo_ptp/clock_events.hpp
mivo_ptp/clock_profile.hpp mivo_ptp/clock_types.hpp mivo_ptp/decode_error.hpp mivo_ptp/frames.hpp
mivo_ptp/helper_options.hpp mivo_ptp/owned_fd.hpp mivo_ptp/process.hpp mivo_ptp/ptp.hpp
mivo_ptp/records.hpp mivo_ptp/session.hpp mivo_ptp/slave_options.hpp mivo_ptp/wire.hpp
mivo_ptp_time.h mivo_ptp/time_page.hpp mivo_ptp/time_reader.hpp"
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
# The shared library's own lookup finds the helper its installation put
# beside it, wherever the application is. (A static one cannot know where
# its archive was installed: such an application names ${mivo_ptp_HELPER}.)
found=$(cd / && "$work/cmake/consumer_shared" --find-helper) ||
  { echo "FAIL consumer_shared --find-helper: $found" >&2; exit 1; }
[ "$(realpath "$found")" = "$(realpath "$helper")" ] || { echo "FAIL consumer_shared found $found, not $helper" >&2; exit 1; }
echo "ok the default lookup finds $helper"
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

echo "== the uninstall from the manifest leaves nothing"
"$src/scripts/uninstall" --prefix "$prefix" --manifest "$build/install_manifest.txt"
left=$(find "$prefix" -type f | head -5)
[ -z "$left" ] || { echo "FAIL uninstall left: $left" >&2; exit 1; }
echo "ok $prefix holds no file"

echo "== /usr/local, as root"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root"
  exit 0
fi
if compgen -G "/usr/local/lib/libmivo_ptp_client*" >/dev/null || [ -e /usr/local/bin/mivo-ptp-clock ] ||
   [ -e /usr/local/libexec/mivo-ptp ]; then
  echo "skipped: /usr/local holds mivo-ptp files already; not touching them"
  exit 0
fi
# The folders the install makes there (lib/cmake, libexec...) go again too.
dirs_before=$(find /usr/local -xdev -type d | sort)
remove_new_dirs() {
  comm -13 <(echo "$dirs_before") <(find /usr/local -xdev -type d | sort) | sort -r |
    while IFS= read -r dir; do rmdir -- "$dir" 2>/dev/null || true; done
}
cleanup_usr_local() {
  "$src/scripts/uninstall" --prefix /usr/local --manifest "$build/install_manifest.txt" >/dev/null || true
  remove_new_dirs
}
trap 'cleanup_usr_local; rm -rf "$work"' EXIT
install_quietly /usr/local
ldconfig -p | grep -q 'libmivo_ptp_client.so.0 .*=> /usr/local/lib/libmivo_ptp_client.so.0' ||
  { echo "FAIL the install left /usr/local/lib out of the linker cache" >&2; exit 1; }
run_installed_clock /usr/local
"$src/scripts/uninstall" --prefix /usr/local --manifest "$build/install_manifest.txt"
remove_new_dirs
trap 'rm -rf "$work"' EXIT
if ldconfig -p | grep -q 'libmivo_ptp_client.so.0 .*/usr/local/'; then
  echo "FAIL the uninstall left the library in the linker cache" >&2
  exit 1
fi
[ ! -e /usr/local/bin/mivo-ptp-clock ] && [ ! -e /usr/local/libexec/mivo-ptp ] ||
  { echo "FAIL the uninstall left files in /usr/local" >&2; exit 1; }
echo "ok /usr/local: installed, ran without ldconfig by hand, removed"
