#!/usr/bin/env python3
"""The one-way delays of scripts/clock-accuracy-report from two captures
made up here: the master's SYNCs down to the clock and the clock's
DELAY_REQs up to the master, matched by type, source and sequence id; what
another slave or master sends is left out, and a message one capture lacks
is not a delay. And the share of the clock's samples within their bound in
the first 30 s after its first `locked` sample, from a made-up series.

  clock_accuracy_report_test.py SOURCE_DIR
"""
import importlib.machinery
import os
import struct
import sys
import tempfile
import types

sys.dont_write_bytecode = True  # nothing written into the source tree

NS = 10**9


def load_report(source_dir):
    path = os.path.join(source_dir, "scripts", "clock-accuracy-report")
    loader = importlib.machinery.SourceFileLoader("clock_accuracy_report", path)
    module = types.ModuleType(loader.name)
    loader.exec_module(module)
    return module


def frame(source, message_type, sequence):
    """Ethernet + IPv4 + UDP to port 319 + a 44-byte PTP message."""
    ptp = bytearray(44)
    ptp[0] = message_type
    ptp[1] = 2
    ptp[30:32] = struct.pack(">H", sequence)
    udp = struct.pack(">HHHH", 319, 319, 8 + len(ptp), 0)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp) + len(ptp), 0, 0, 1, 17, 0,
                     bytes(int(x) for x in source.split(".")), bytes([224, 0, 1, 129]))
    return b"\x01\x00\x5e\x00\x01\x81" + b"\x02" * 6 + b"\x08\x00" + ip + udp + bytes(ptp)


def write_pcap(path, packets):
    """packets: (stamp ns, frame), written as tcpdump -w with nanosecond stamps."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 1))
        for t, data in sorted(packets):
            f.write(struct.pack("<IIII", t // NS, t % NS, len(data), len(data)))
            f.write(data)


def main(source_dir):
    report = load_report(source_dir)
    master, clock, slave, other = "10.233.8.1", "10.233.8.3", "10.233.8.4", "10.233.8.2"
    at_master, at_clock = [], []
    base = 1_700_000_000 * NS
    # 100 SYNCs: 70 on the floor (10 µs), 30 queued by 1 ms more and more.
    down = [10_000 if i % 10 < 7 else 10_000 + 1_000_000 + i * 1000 for i in range(100)]
    for i, d in enumerate(down):
        t = base + i * NS // 8
        at_master.append((t, frame(master, 0, i)))
        at_clock.append((t + d, frame(master, 0, i)))
    # The clock's DELAY_REQs: 20 of 40 µs; one the master never got.
    for i in range(21):
        t = base + i * NS // 8 + 50_000_000
        at_clock.append((t, frame(clock, 1, i)))
        if i != 20:
            at_master.append((t + 40_000, frame(clock, 1, i)))
    # Another slave's DELAY_REQs with the same sequence ids, seen at both
    # ends, and another master's SYNC: neither is the clock's path.
    for i in range(5):
        t = base + i * NS // 8 + 60_000_000
        at_clock.append((t + 5_000, frame(slave, 1, i)))
        at_master.append((t + 900_000, frame(slave, 1, i)))
        at_master.append((t, frame(other, 0, i)))
        at_clock.append((t + 3_000_000, frame(other, 0, i)))
    with tempfile.TemporaryDirectory() as d:
        write_pcap(os.path.join(d, "capture-m.pcap"), at_master)
        write_pcap(os.path.join(d, "capture-c.pcap"), at_clock)
        got_down, got_up = report.one_way_delays(d)
        figures_down = report.delay_figures(got_down)
        figures_up = report.delay_figures(got_up)
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append("%s: got %r, want %r" % (what, got, want))

    expect("down delays", sorted(got_down), sorted(down))
    expect("up delays", got_up, [40_000] * 20)
    expect("down floor", figures_down["floor"], 10_000)
    expect("down share near the floor", figures_down["near_floor"], 0.7)
    expect("down p50", figures_down["p50"], 10_000)
    expect("up p99", figures_up["p99"], 40_000)
    expect("no delays without captures", report.delay_figures([]), {})
    # 10 samples a second: 5 s locking, the first 10 of them outside the
    # bound; locked from 5 s on, 3 outside in its first 30 s, 7 after.
    samples = []
    for i in range(600):
        state = "locking" if i < 50 else "locked"
        outside = i < 10 or i in (60, 61, 340) or 400 <= i < 407
        samples.append((base + i * NS // 10, 5_000 if outside else 1_000, 2_000, state, "m"))
    expect("in bound after the lock", report.in_bound_after_lock(samples), 297 / 300)
    expect("in bound over the round", report.share_in_bound(samples), 580 / 600)
    # Back to locking within the 30 s: still counted, a time is given.
    relocking = [s[:3] + ("locking" if 100 <= i < 120 else s[3],) + s[4:] for i, s in enumerate(samples)]
    expect("in bound after the lock, relocking", report.in_bound_after_lock(relocking), 297 / 300)
    expect("never locked", report.in_bound_after_lock([s[:3] + ("locking", "m") for s in samples]), None)
    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("ok: %d SYNCs down, %d DELAY_REQs up" % (len(got_down), len(got_up)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
