#!/usr/bin/env bash
# The Debian package end to end, as root: ./scripts/package builds it (and its
# build folder refuses an install once it is out of date), lintian
# finds no error in it, `apt-get install` gives the helper root:mivo-ptp 0750
# and its capabilities (still so after a reinstall, and clean under
# `dpkg --verify`), a user outside the group cannot start the helper, a member
# runs the installed monitor, whose installed helper relays a ptp4l master's
# SYNC in two network namespaces, and `apt-get purge` leaves nothing: no file,
# no override, no group.
#
# The machine is put back as it was whatever happens (EXIT trap): package,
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
if dpkg-query -W -f='${Status}' mivo-ptp 2>/dev/null | grep -q 'installed\|config-files'; then
  echo "skipped: a mivo-ptp package is already on this machine; not touching it"
  exit 77
fi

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

cleanup() {
  local status=$?
  trap - EXIT
  set +e
  [ -n "$ptp4l_pid" ] && kill "$ptp4l_pid" 2>/dev/null && wait "$ptp4l_pid" 2>/dev/null
  ip netns del "$ns_master" 2>/dev/null
  ip netns del "$ns_member" 2>/dev/null
  userdel "$outsider" 2>/dev/null
  userdel "$member" 2>/dev/null
  if dpkg-query -W -f='${Status}' mivo-ptp 2>/dev/null | grep -q 'installed\|config-files'; then
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" purge mivo-ptp >/dev/null 2>&1
  fi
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
deb=$(PACKAGE_BUILD_DIR="$work/build" CMAKE_ARGS="-DMIVO_WERROR=ON" "$src/scripts/package" 2>"$work/package.log" | tail -n 1) ||
  { cat "$work/package.log" >&2; fail "./scripts/package"; }
[[ "$(basename "$deb")" =~ ^mivo-ptp_[0-9.]+_amd64\.deb$ ]] || fail "package name $deb"
ok "built $(basename "$deb")"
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
lintian --fail-on error "$deb" 2>/dev/null | tee "$work/lintian.txt" || fail "lintian reports errors"
ok "lintian: no errors"

installed_rights() {  # the helper's owner, mode and capabilities, checked
  [ "$(stat -c '%U:%G %a' "$helper")" = "root:$group 750" ] || fail "$(stat -c '%U:%G %a' "$helper")"
  getcap "$helper" | grep -q 'cap_net_bind_service,cap_sys_nice=ep' || fail "getcap: $(getcap "$helper")"
  [ -z "$(dpkg --verify mivo-ptp)" ] || fail "dpkg --verify: $(dpkg --verify mivo-ptp)"
  ok "$1: root:$group 0750, cap_net_bind_service,cap_sys_nice=ep, dpkg --verify clean"
}

echo "== install"
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install --no-install-recommends "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install"; }
dpkg -L mivo-ptp >"$work/files.txt"
installed_rights "after install"
echo "-- installed files (mode, owner, capabilities):"
while read -r path; do
  [ -d "$path" ] && continue
  printf '   %s %s\n' "$(stat -c '%A %U:%G %n' "$path")" "$(getcap "$path" | cut -d' ' -f2-)"
done <"$work/files.txt"
dpkg -i "$deb" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log" >&2; fail "dpkg -i again"; }
installed_rights "after reinstall"

echo "== who may start the helper"
useradd --system --no-create-home --shell /usr/sbin/nologin "$outsider"
useradd --system --no-create-home --shell /usr/sbin/nologin -G "$group" "$member"
# setpriv itself still holds root's capabilities (CAP_DAC_OVERRIDE among
# them) when it executes its command, so a shell in between, which has none
# left, is the outsider's own attempt.
if out=$(setpriv --reuid="$outsider" --regid="$outsider" --init-groups \
    /bin/sh -c 'exec "$0"' "$helper" 2>&1); then
  fail "$outsider started the helper"
fi
grep -q 'Permission denied' <<<"$out" || fail "outsider: $out"
ok "a user outside $group is refused: $out"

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
kill "$ptp4l_pid"
wait "$ptp4l_pid" 2>/dev/null || true
ptp4l_pid=

purge() {
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" purge mivo-ptp >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "apt-get purge"; }
}

echo "== purge"
purge
getent group "$group" >/dev/null || fail "purge removed the group that $member still belongs to"
ok "a purge keeps the group while a user belongs to it"
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install --no-install-recommends "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install again"; }
userdel "$outsider"
userdel "$member"
purge
! dpkg-query -W -f='${Status}' mivo-ptp 2>/dev/null | grep -q 'installed\|config-files' || fail "still known to dpkg"
while read -r path; do
  if [ -e "$path" ] && [ ! -d "$path" ]; then fail "left behind: $path"; fi
done <"$work/files.txt"
[ ! -e /usr/libexec/mivo-ptp ] || fail "left behind: /usr/libexec/mivo-ptp"
! dpkg-statoverride --list "$helper" >/dev/null || fail "override left behind"
! getent group "$group" >/dev/null || fail "group $group left behind"
ok "purge left no file, no override, no group"
