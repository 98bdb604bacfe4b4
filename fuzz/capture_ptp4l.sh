#!/usr/bin/env bash
# Records real PTP traffic for the seed corpora: a ptp4l master and a ptp4l
# slave on a bridge in network namespaces of their own, and a third namespace
# whose sockets, joined to 224.0.1.129 on ports 319 and 320, save every
# datagram they receive as one file (the master's ANNOUNCE, SYNC, FOLLOW_UP and
# DELAY_RESP, the slave's DELAY_REQ).
#
#   fuzz/capture_ptp4l.sh OUT_DIR [SECONDS]   (as root)
#
# Needs root, iproute2, linuxptp and python3. Everything it creates is
# removed again when it ends.
set -euo pipefail

out=${1:?usage: capture_ptp4l.sh OUT_DIR [SECONDS]}
seconds=${2:-12}
tag=mfc$$
ns_br=$tag-br ns_m=$tag-m ns_s=$tag-s ns_c=$tag-c
work=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$ns_m" "$ns_s" "$ns_c" "$ns_br"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for ns in "$ns_br" "$ns_m" "$ns_s" "$ns_c"; do ip netns add "$ns"; done
ip -n "$ns_br" link add br0 type bridge
ip -n "$ns_br" link set br0 up
n=1
for ns in "$ns_m" "$ns_s" "$ns_c"; do
  ip link add "$tag-$n" netns "$ns" type veth peer name "p$n" netns "$ns_br"
  ip -n "$ns" link set "$tag-$n" name eth0
  ip -n "$ns" addr add "10.250.$(( $$ % 250 )).$n/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" route add 224.0.0.0/4 dev eth0
  ip -n "$ns_br" link set "p$n" master br0
  ip -n "$ns_br" link set "p$n" up
  n=$((n + 1))
done

cat >"$work/master.cfg" <<'EOF'
[global]
priority1 1
logAnnounceInterval -2
logSyncInterval -2
EOF
cat >"$work/slave.cfg" <<'EOF'
[global]
slaveOnly 1
logMinDelayReqInterval -2
EOF

mkdir -p "$out"
ip netns exec "$ns_c" python3 - "$out" "$seconds" <<'EOF' &
import select, socket, struct, sys, time
out, seconds = sys.argv[1], float(sys.argv[2])
socks = []
for port in (319, 320):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("224.0.1.129", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("224.0.1.129"), socket.inet_aton("0.0.0.0")))
    socks.append((s, port))
names = {0: "sync", 1: "delay_req", 8: "follow_up", 9: "delay_resp", 11: "announce"}
end = time.monotonic() + seconds
count = 0
while time.monotonic() < end:
    ready, _, _ = select.select([s for s, _ in socks], [], [], 0.2)
    for s, port in socks:
        if s in ready:
            data = s.recv(9000)
            kind = names.get(data[0] & 0x0F, "type%d" % (data[0] & 0x0F)) if data else "empty"
            count += 1
            with open("%s/ptp4l_%03d_%s_%d" % (out, count, kind, port), "wb") as f:
                f.write(data)
print("captured %d datagrams" % count)
EOF
pids+=($!)
sleep 0.5
ip netns exec "$ns_m" ptp4l -4 -E -S -i eth0 -f "$work/master.cfg" -q >"$work/master.log" 2>&1 &
pids+=($!)
ip netns exec "$ns_s" ptp4l -4 -E -S -i eth0 -f "$work/slave.cfg" -q >"$work/slave.log" 2>&1 &
pids+=($!)
wait "${pids[0]}"
