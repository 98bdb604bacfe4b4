#!/usr/bin/env bash
# The Debian packages end to end, as root: ./scripts/package builds the four
# of them (and its build folder refuses an install once it is out of date);
# lintian finds neither error nor warning; each package holds what it should
# and depends on what it needs; they install as an upgrade over the single
# package mivo-ptp of 0.1.0 (built from the last commit that made it); the
# helper is root:mivo-ptp 0750 with its capabilities (still so after a
# reinstall, and clean under `dpkg --verify`); postinst tells how to add
# users; the examples build from /usr/share/doc/libmivo-ptp-dev/examples
# with make and with CMake; a user outside the group gets the monitor's
# one-line refusal; a member runs the installed monitor, whose installed
# helper relays a ptp4l master's SYNC in two network namespaces; a purge
# with a member left keeps the group and says why; and a last purge leaves
# nothing: no file, no override, no group.
#
# The machine is put back as it was whatever happens (EXIT trap): packages,
# override, test users, namespaces; a group mivo-ptp that existed before is
# made again with its old number. Exit status 77 means skipped.
#
#   package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (apt-get, useradd, network namespaces)"
  exit 77
fi
# One run at a time on the machine, whichever build folder it comes from.
exec 9>/run/lock/mivo-ptp-package-test.lock
flock -w 900 9 || { echo "FAIL: another package test holds the lock" >&2; exit 1; }

packages=(mivo-ptp-helper mivo-ptp-tools libmivo-ptp-client0 libmivo-ptp-dev)
single=mivo-ptp
# The last commit that made the single package, whose upgrade is tested.
single_commit=bde371b29837c6514133bdf6fc3dd60ecd5bdee8
known() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'installed\|config-files'; }
for p in "${packages[@]}" "$single"; do
  if known "$p"; then
    echo "skipped: $p is already on this machine; not touching it"
    exit 77
  fi
done

tag=$$
helper=/usr/libexec/mivo-ptp/mivo-ptp-helper
group=mivo-ptp
outsider=mivo-out-$tag
member=mivo-in-$tag
ns_master=mivo-pkg-m-$tag
ns_member=mivo-pkg-s-$tag
veth_master=mpm$tag
veth_member=mps$tag
old_gid=$(getent group "$group" | cut -d: -f3 || true)
ptp4l_pid=
apt=(apt-get -o DPkg::Lock::Timeout=600 -y -q)
export DEBIAN_FRONTEND=noninteractive

cleanup() {
  local status=$?
  trap - EXIT
  set +e
  [ -n "$ptp4l_pid" ] && kill "$ptp4l_pid" 2>/dev/null && wait "$ptp4l_pid" 2>/dev/null
  ip netns del "$ns_master" 2>/dev/null
  ip netns del "$ns_member" 2>/dev/null
  userdel "$outsider" 2>/dev/null
  userdel "$member" 2>/dev/null
  local left=()
  for p in "${packages[@]}" "$single"; do known "$p" && left+=("$p"); done
  [ ${#left[@]} -gt 0 ] && "${apt[@]}" purge "${left[@]}" >/dev/null 2>&1
  dpkg-statoverride --list "$helper" >/dev/null 2>&1 && dpkg-statoverride --remove "$helper"
  if [ -z "$old_gid" ]; then
    getent group "$group" >/dev/null && groupdel "$group"
  elif ! getent group "$group" >/dev/null; then
    groupadd --system --gid "$old_gid" "$group"
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok $*"; }

rm -rf "$work"
mkdir -p "$work"

echo "== build"
# ctest runs other tests meanwhile: a modest share of the machine.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
# With -Werror, so that the test suite also holds the optimised (-O3)
# release build free of warnings.
PACKAGE_BUILD_DIR="$work/build" CMAKE_ARGS="-DMIVO_WERROR=ON" "$src/scripts/package" \
  >"$work/debs.txt" 2>"$work/package.log" || { cat "$work/package.log" >&2; fail "./scripts/package"; }
mapfile -t debs <"$work/debs.txt"
declare -A deb_of
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  [[ "$(basename "$deb")" =~ ^${name}_[0-9.]+_amd64\.deb$ ]] || fail "package file name $deb"
  deb_of[$name]=$deb
done
version=$(dpkg-deb -f "${debs[0]}" Version)
[ "${#debs[@]}" -eq "${#packages[@]}" ] || fail "built ${#debs[@]} packages: ${debs[*]}"
for p in "${packages[@]}"; do [ -n "${deb_of[$p]:-}" ] || fail "no package $p"; done
ok "built ${packages[*]} $version"
# A configure after the last complete build stands for a failed build: the
# install must refuse instead of copying the older binaries.
touch "$work/build/CMakeCache.txt"
if cmake --install "$work/build" --prefix "$work/stale" >"$work/stale.log" 2>&1; then
  fail "installed from a build folder older than its configuration"
fi
grep -q 'Not installing: the build in' "$work/stale.log" || { cat "$work/stale.log" >&2; fail "stale install message"; }
[ ! -e "$work/stale" ] || fail "the refused install copied files"
ok "an install after a failed build is refused"

echo "== lintian"
lintian "${debs[@]}" >"$work/lintian.txt" 2>&1 || true
grep -v 'running with root privileges' "$work/lintian.txt" >"$work/lintian-tags.txt" || true
echo "-- lintian output (errors, warnings):"
if [ -s "$work/lintian-tags.txt" ]; then sed 's/^/   /' "$work/lintian-tags.txt"; else echo "   (none)"; fi
! grep -q '^[EW]:' "$work/lintian-tags.txt" || fail "lintian reports errors or warnings"
ok "lintian: no errors, no warnings"

echo "== what each package holds"
# Every file of a package matches one of its patterns (paths without the
# leading dot); every command in /usr/bin has its manual page beside it.
declare -A holds=(
  [mivo-ptp-helper]='^/usr/libexec/mivo-ptp/mivo-ptp-helper$|^/usr/share/man/man8/mivo-ptp-helper\.8\.gz$|^/usr/share/doc/mivo-ptp-helper/'
  [mivo-ptp-tools]='^/usr/bin/[^/]+$|^/usr/share/man/man1/[^/]+\.1\.gz$|^/usr/share/doc/mivo-ptp-tools/|^/lib/systemd/system/mivo-ptp-timed@\.service$|^/usr/lib/(tmpfiles\.d/mivo-ptp|sysusers\.d/mivo-ptp-timed)\.conf$'
  [libmivo-ptp-client0]='^/usr/lib/x86_64-linux-gnu/libmivo_ptp_client\.so\.0(\.[0-9]+\.[0-9]+)?$|^/usr/share/doc/libmivo-ptp-client0/'
  [libmivo-ptp-dev]='^/usr/include/|^/usr/lib/x86_64-linux-gnu/(libmivo_ptp_client\.(a|so)|cmake/mivo_ptp/|pkgconfig/mivo-ptp\.pc)|^/usr/share/doc/libmivo-ptp-dev/'
)
declare -A must=(
  [mivo-ptp-helper]='/usr/libexec/mivo-ptp/mivo-ptp-helper /usr/share/man/man8/mivo-ptp-helper.8.gz'
  [mivo-ptp-tools]='/usr/bin/mivo-ptp-monitor /usr/share/man/man1/mivo-ptp-monitor.1.gz /usr/bin/mivo-ptp-clock /usr/share/man/man1/mivo-ptp-clock.1.gz /usr/bin/mivo-ptp-timed /usr/share/man/man1/mivo-ptp-timed.1.gz /lib/systemd/system/mivo-ptp-timed@.service /usr/lib/tmpfiles.d/mivo-ptp.conf /usr/lib/sysusers.d/mivo-ptp-timed.conf'
  [libmivo-ptp-client0]='/usr/lib/x86_64-linux-gnu/libmivo_ptp_client.so.0'
  [libmivo-ptp-dev]='/usr/include/mivo_ptp.h /usr/lib/x86_64-linux-gnu/libmivo_ptp_client.a /usr/lib/x86_64-linux-gnu/libmivo_ptp_client.so /usr/lib/x86_64-linux-gnu/pkgconfig/mivo-ptp.pc /usr/lib/x86_64-linux-gnu/cmake/mivo_ptp/mivo_ptpConfig.cmake /usr/share/doc/libmivo-ptp-dev/examples/Makefile /usr/share/doc/libmivo-ptp-dev/examples/mivo_ptp_clock.c'
)
for p in "${packages[@]}"; do
  dpkg-deb -c "${deb_of[$p]}" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\.||' >"$work/$p.files"
  for f in $(dpkg-deb -c "${deb_of[$p]}" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\.||'); do
    grep -Eq "${holds[$p]}" <<<"$f" || fail "$p holds $f"
  done
  for f in ${must[$p]}; do grep -qx "$f" "$work/$p.files" || fail "$p lacks $f"; done
  for f in /usr/share/doc/$p/copyright /usr/share/doc/$p/changelog.gz; do
    grep -qx "$f" "$work/$p.files" || fail "$p lacks $f"
  done
  echo "-- $p: $(dpkg-deb -f "${deb_of[$p]}" Depends)"
  sed 's/^/   /' "$work/$p.files"
done
for cmd in $(grep '^/usr/bin/' "$work/mivo-ptp-tools.files"); do
  grep -qx "/usr/share/man/man1/$(basename "$cmd").1.gz" "$work/mivo-ptp-tools.files" || fail "no manual page for $cmd"
done
depends_on() {  # PACKAGE DEPENDENCY: the Depends field names it exactly so
  dpkg-deb -f "${deb_of[$1]}" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qxF "$2" ||
    fail "$1 does not depend on $2: $(dpkg-deb -f "${deb_of[$1]}" Depends)"
}
depends_on mivo-ptp-tools "mivo-ptp-helper (= $version)"
depends_on mivo-ptp-tools "libmivo-ptp-client0 (= $version)"
depends_on libmivo-ptp-dev "libmivo-ptp-client0 (= $version)"
depends_on libmivo-ptp-dev "libfmt-dev"
for p in "${packages[@]}"; do
  for field in Breaks Replaces; do
    [ "$(dpkg-deb -f "${deb_of[$p]}" $field)" = "$single (<< 0.1.1~)" ] || fail "$p $field: $(dpkg-deb -f "${deb_of[$p]}" $field)"
  done
done
ok "each package holds its files, every command its manual page; the dependencies and the replacement of $single"

installed_rights() {  # the helper's owner, mode and capabilities, checked
  [ "$(stat -c '%U:%G %a' "$helper")" = "root:$group 750" ] || fail "$(stat -c '%U:%G %a' "$helper")"
  getcap "$helper" | grep -q 'cap_net_bind_service,cap_sys_nice=ep' || fail "getcap: $(getcap "$helper")"
  [ -z "$(dpkg --verify "${packages[@]}")" ] || fail "dpkg --verify: $(dpkg --verify "${packages[@]}")"
  [ "$(dpkg-statoverride --list "$helper")" = "root $group 750 $helper" ] || fail "override: $(dpkg-statoverride --list "$helper")"
  ok "$1: root:$group 0750, cap_net_bind_service,cap_sys_nice=ep, dpkg --verify clean"
}
install_new() {  # LOG: the four packages, without recommended ones
  "${apt[@]}" install --no-install-recommends "${debs[@]}" >"$1" 2>&1 || { cat "$1" >&2; fail "apt-get install"; }
}
postinst_says() {  # LOG
  grep -qF "mivo-ptp-helper: only members of group $group may start the helper; add each user with: usermod -aG $group USER (effective at the user's next login)" "$1" ||
    { cat "$1" >&2; fail "postinst did not say how to add users"; }
}

echo "== upgrade from the single package $single"
# Built once from that commit and kept beside the work folder.
single_dir=$(dirname "$work")/single-package-$single_commit
single_deb=$(ls "$single_dir"/build/"$single"_*_amd64.deb 2>/dev/null || true)
if [ -z "$single_deb" ] && git -C "$src" cat-file -e "$single_commit^{commit}" 2>/dev/null; then
  rm -rf "$single_dir"
  mkdir -p "$single_dir/src"
  git -C "$src" archive "$single_commit" | tar -x -C "$single_dir/src"
  single_deb=$(PACKAGE_BUILD_DIR="$single_dir/build" "$single_dir/src/scripts/package" 2>"$work/single.log" | tail -n 1) ||
    { cat "$work/single.log" >&2; fail "building $single from $single_commit"; }
fi
if [ -n "$single_deb" ]; then
  "${apt[@]}" install --no-install-recommends "$single_deb" >"$work/single-install.log" 2>&1 ||
    { cat "$work/single-install.log" >&2; fail "apt-get install $single_deb"; }
  useradd --system --no-create-home --shell /usr/sbin/nologin -G "$group" "$member"
  install_new "$work/install.log"
  # apt removed it for the Breaks; what is left is its record and postrm.
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$single")" = "rc " ] ||
    fail "$single after the upgrade: $(dpkg-query -W -f='${db:Status-Abbrev}' "$single")"
  getent group "$group" | grep -q "$member" || fail "the upgrade lost $member from $group"
  postinst_says "$work/install.log"
  installed_rights "after upgrading from $(basename "$single_deb")"
  # Purging that rest (as `apt purge '~c'` does) runs its old postrm, which
  # drops the override: the helper keeps its rights, the next configure
  # (the reinstall below) registers them again.
  "${apt[@]}" purge "$single" >"$work/single-purge.log" 2>&1 || { cat "$work/single-purge.log" >&2; fail "purging $single"; }
  [ "$(stat -c '%U:%G %a' "$helper")" = "root:$group 750" ] && getcap "$helper" | grep -q cap_net_bind_service ||
    fail "purging $single took the helper's rights: $(stat -c '%U:%G %a' "$helper") $(getcap "$helper")"
  ok "$single left as config files, and purging them keeps the helper's rights"
else
  echo "   (no $single to upgrade from: $single_commit is not in this repository)"
  install_new "$work/install.log"
  useradd --system --no-create-home --shell /usr/sbin/nologin -G "$group" "$member"
  postinst_says "$work/install.log"
  installed_rights "after install"
fi
ok "postinst says: $(grep '^mivo-ptp-helper: ' "$work/install.log")"
dpkg -L "${packages[@]}" >"$work/files.txt"
echo "-- installed files (mode, owner, capabilities):"
while read -r path; do
  [ -d "$path" ] && continue
  printf '   %s %s\n' "$(stat -c '%A %U:%G %n' "$path")" "$(getcap "$path" | cut -d' ' -f2-)"
done <"$work/files.txt"
dpkg -i "${debs[@]}" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log" >&2; fail "dpkg -i again"; }
installed_rights "after reinstall"

echo "== the development files and the examples"
# pkg-config's directories are the system's, so it prints no -I at all.
[ -z "$(pkg-config --cflags mivo-ptp | tr -d ' ')" ] || fail "pkg-config --cflags: $(pkg-config --cflags mivo-ptp)"
[ "$(pkg-config --libs mivo-ptp | sed 's/ *$//')" = "-lmivo_ptp_client" ] || fail "pkg-config --libs: $(pkg-config --libs mivo-ptp)"
[ "$(pkg-config --variable=helper mivo-ptp)" = "$helper" ] || fail "pkg-config helper: $(pkg-config --variable=helper mivo-ptp)"
ok "pkg-config: --cflags '$(pkg-config --cflags mivo-ptp)', --libs '$(pkg-config --libs mivo-ptp)'"
cp -r /usr/share/doc/libmivo-ptp-dev/examples "$work/examples"
make -C "$work/examples" CFLAGS="-O2 -Wall -Wextra -Werror" CXXFLAGS="-O2 -Wall -Wextra -Werror" \
  >"$work/examples-make.log" 2>&1 || { cat "$work/examples-make.log" >&2; fail "make in the examples"; }
cmake -S "$work/examples" -B "$work/examples-cmake" -G Ninja >"$work/examples-cmake.log" 2>&1 &&
  cmake --build "$work/examples-cmake" >>"$work/examples-cmake.log" 2>&1 ||
  { cat "$work/examples-cmake.log" >&2; fail "CMake in the examples"; }
# Without a SYNC they fail, as they must, after showing the helper's decoded
# refusal of a bad argument: the installed library started the installed helper.
for example in "$work/examples/mivo_ptp_example" "$work/examples-cmake/mivo_ptp_example" \
               "$work/examples/client_example" "$work/examples-cmake/client_example"; do
  out=$(timeout 30 "$example" "$helper" --no-such-option 2>&1) && fail "$example: status 0"
  grep -q 'Failed parsing commandline parameters' <<<"$out" || { printf '%s\n' "$out" >&2; fail "$example output"; }
done
for clock in "$work/examples/mivo_ptp_clock" "$work/examples-cmake/mivo_ptp_clock"; do
  [ "$("$clock" --version)" = "mivo-ptp-clock $version" ] || fail "$clock --version: $("$clock" --version 2>&1)"
done
ok "the examples build with make and CMake from /usr/share/doc/libmivo-ptp-dev/examples and start the helper"

echo "== the time daemon's user, directory and unit"
id -nG mivo-ptp-timed | tr ' ' '\n' | grep -qx "$group" || fail "mivo-ptp-timed is not in $group: $(id mivo-ptp-timed 2>&1)"
[ "$(stat -c '%a %U %G' /run/mivo-ptp)" = "775 root $group" ] || fail "/run/mivo-ptp: $(stat -c '%a %U %G' /run/mivo-ptp 2>&1)"
cp /lib/systemd/system/mivo-ptp-timed@.service "$work/mivo-ptp-timed@pkg.service"
out=$(systemd-analyze verify "$work/mivo-ptp-timed@pkg.service" 2>&1 | grep -F mivo-ptp-timed@) && fail "systemd-analyze verify: $out"
ok "user mivo-ptp-timed in $group, /run/mivo-ptp 0775 root:$group, the unit verifies"

echo "== who may start the helper"
useradd --system --no-create-home --shell /usr/sbin/nologin "$outsider"
# setpriv itself still holds root's capabilities (CAP_DAC_OVERRIDE among
# them) when it executes its command, so a shell in between, which has none
# left, is the outsider's own attempt.
as_outsider() { setpriv --reuid="$outsider" --regid="$outsider" --init-groups /bin/sh -c 'exec "$0" "$@"' "$@"; }
if out=$(as_outsider "$helper" 2>&1); then
  fail "$outsider started the helper"
fi
grep -q 'Permission denied' <<<"$out" || fail "outsider: $out"
ok "a user outside $group is refused: $out"
status=0
out=$(as_outsider /usr/bin/mivo-ptp-monitor --duration 1 2>&1) || status=$?
denied="you may not run $helper: not in group $group (usermod -aG $group $outsider, then log in again)"
[ "$status" -eq 1 ] && [ "$out" = "mivo-ptp-monitor: $denied" ] || fail "outsider's monitor, status $status: $out"
ok "the outsider's monitor says: $out"
status=0
out=$(as_outsider /usr/bin/mivo-ptp-clock --duration 1 2>&1) || status=$?
[ "$status" -ne 0 ] && grep -qxF "mivo-ptp-clock: $denied" <<<"$out" || fail "outsider's clock, status $status: $out"
ok "the outsider's clock says: $out"

ip netns add "$ns_master"
ip netns add "$ns_member"
ip link add "$veth_master" netns "$ns_master" type veth peer name "$veth_member" netns "$ns_member"
ip -n "$ns_master" addr add 10.233.41.1/24 dev "$veth_master"
ip -n "$ns_member" addr add 10.233.41.2/24 dev "$veth_member"
for ns in "$ns_master" "$ns_member"; do ip -n "$ns" link set lo up; done
ip -n "$ns_master" link set "$veth_master" up
ip -n "$ns_member" link set "$veth_member" up
ip netns exec "$ns_master" /usr/sbin/ptp4l -S -4 -i "$veth_master" --priority1=1 \
  --logSyncInterval=-3 --logAnnounceInterval=-2 --announceReceiptTimeout=2 \
  --uds_address="$work/ptp4l.sock" -m >"$work/ptp4l.log" 2>&1 &
ptp4l_pid=$!

# The installed monitor finds the installed helper relative to itself.
if ! timeout 60 ip netns exec "$ns_member" setpriv --reuid="$member" --regid="$member" --init-groups \
    /usr/bin/mivo-ptp-monitor -i "$veth_member" --count 1 --duration 30 --color never \
    >"$work/monitor.txt" 2>&1; then
  cat "$work/monitor.txt" "$work/ptp4l.log" >&2
  fail "the member's monitor run"
fi
grep -q 'SYNC' "$work/monitor.txt" || { cat "$work/monitor.txt" >&2; fail "no SYNC relayed"; }
ok "a member of $group runs it: $(grep -c SYNC "$work/monitor.txt") lines with SYNC relayed from ptp4l"
# The daemon as its unit runs it, and its page read by someone outside the group.
ip netns exec "$ns_member" setpriv --reuid=mivo-ptp-timed --regid="$group" --init-groups \
  /usr/bin/mivo-ptp-timed -i "$veth_member" --instance pkg >"$work/timed.log" 2>&1 &
timed_pid=$!
for _ in $(seq 50); do [ -e /run/mivo-ptp/pkg ] && break; sleep 0.1; done
out=$(as_outsider /usr/bin/mivo-ptp-clock --service pkg --duration 1.1 2>&1) || true
kill -TERM "$timed_pid"; wait "$timed_pid" || fail "mivo-ptp-timed ended badly: $(cat "$work/timed.log")"
grep -q ' ptp .* master ' <<<"$out" && ! grep -q ' page ' <<<"$out" || fail "the outsider's --service: $out $(cat "$work/timed.log")"
grep -qx '<6>SIGTERM: ending' "$work/timed.log" || fail "mivo-ptp-timed's log: $(cat "$work/timed.log")"
ok "mivo-ptp-timed runs as its user, an outsider reads its page: $(head -1 <<<"$out")"
status=0
out=$(ip netns exec "$ns_member" setpriv --reuid="$member" --regid="$member" --init-groups \
  /usr/bin/mivo-ptp-monitor -i nosuch0 --duration 1 2>&1) || status=$?
[ "$status" -eq 1 ] && [ "$(wc -l <<<"$out")" -eq 1 ] && grep -q "no interface nosuch0 here; the interfaces here: .*$veth_member (10.233.41.2)" <<<"$out" ||
  fail "-i nosuch0, status $status: $out"
ok "-i nosuch0: $out"
kill "$ptp4l_pid"
wait "$ptp4l_pid" 2>/dev/null || true
ptp4l_pid=

purge() {
  "${apt[@]}" purge "${packages[@]}" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "apt-get purge"; }
}

echo "== purge"
purge
getent group "$group" >/dev/null || fail "purge removed the group that $member still belongs to"
grep -qF "mivo-ptp-helper: group $group kept, since these users still belong to it: $member (groupdel $group removes it)" "$work/purge.log" ||
  { cat "$work/purge.log" >&2; fail "purge did not say why it kept the group"; }
ok "a purge keeps the group while a user belongs to it and says: $(grep '^mivo-ptp-helper: ' "$work/purge.log")"
install_new "$work/install-again.log"
userdel "$outsider"
userdel "$member"
purge
! grep -q '^mivo-ptp-helper: group' "$work/purge.log" || fail "purge kept the group of no one"
for p in "${packages[@]}" "$single"; do ! known "$p" || fail "$p still known to dpkg"; done
while read -r path; do
  if [ -e "$path" ] && [ ! -d "$path" ]; then fail "left behind: $path"; fi
done <"$work/files.txt"
[ ! -e /usr/libexec/mivo-ptp ] || fail "left behind: /usr/libexec/mivo-ptp"
! dpkg-statoverride --list "$helper" >/dev/null || fail "override left behind"
! getent group "$group" >/dev/null || fail "group $group left behind"
! getent passwd mivo-ptp-timed >/dev/null || fail "user mivo-ptp-timed left behind"
[ ! -e /run/mivo-ptp ] || fail "left behind: /run/mivo-ptp"
ok "purge left no file, no override, no group, no user"
