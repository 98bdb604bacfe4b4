#!/usr/bin/env python3
"""Writes the seed corpora built from the wire layouts into corpus/<target>/.

The captures of real ptp4l traffic (corpus/fuzz_ptp_parse/ptp4l_*, made with
capture_ptp4l.sh) are kept as they are and also wrapped into channel frames
for the stdin and decoder targets. Regression entries of past findings
(files named regress_*) are never touched. Run from anywhere:

    python3 fuzz/make_seeds.py
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"


def write(target, name, data):
    d = CORPUS / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(bytes(data))


def ts(seconds, nanoseconds):
    return struct.pack(">IHI", seconds >> 16, seconds & 0xFFFF, nanoseconds)


def header(msg_type, length, *, version=0x02, domain=0, flags=0, correction=0,
           clock=1, port=1, seq=7, control=0, interval=0, transport=0):
    return (bytes([transport << 4 | msg_type, version]) + struct.pack(">H", length) +
            bytes([domain, 0]) + struct.pack(">Hq", flags, correction) + bytes(4) +
            struct.pack(">QHHBb", clock, port, seq, control, interval))


def message(msg_type, body, **kw):
    return header(msg_type, 34 + len(body), **kw) + body


def announce_body():
    return (ts(1700000000, 5) + struct.pack(">hBBBBHBQHB", 37, 0, 128, 248, 0xFE, 0xFFFF,
                                             128, 0x0102030405060708, 1, 0xA0))


def ptp_messages():
    captures = {p.name: p.read_bytes() for p in sorted((CORPUS / "fuzz_ptp_parse").glob("ptp4l_*"))}
    built = {
        "sync_example": message(0, ts(7, 5), flags=0x0200),
        "delay_req": message(1, ts(0, 0), seq=300),
        "follow_up": message(8, ts(1 << 16 | 2, 5), control=2, interval=-3),
        "delay_resp": message(9, ts(12, 999999999) + struct.pack(">QH", 0xAABBCCFFFEDDEEFF, 2)),
        "announce": message(11, announce_body(), transport=1),
        "signaling_other": message(12, bytes(10)),
        "management_other": message(13, bytes(20)),
        "type2_header_only": message(2, b""),
        "type15_header_only": message(15, b""),
        "short_33": message(0, ts(7, 5))[:33],
        "version1": message(0, ts(1, 1), version=0x01),
        "version_upper_bits": message(0, ts(1, 1), version=0x12),
        "length_past_buffer": header(0, 44, correction=-2)[:34] + ts(0, 0)[:9],
        "sync_length_zero": header(0, 0) + ts(3, 4),
        "sync_no_body": header(0, 34),
        "announce_63": message(11, announce_body())[:63],
        "announce_length_44": header(11, 44) + announce_body(),
        "delay_resp_53": message(9, bytes(20))[:53],
        "announce_with_tlv": message(11, announce_body() + struct.pack(">HH", 8, 8) + bytes(8)),
    }
    return captures, built


def frame(size_field, frame_type, body):
    return struct.pack(">HB", size_field, frame_type) + body


def packet(general, index, timestamp, msg):
    body = bytes([index]) + struct.pack(">Q", timestamp) + msg
    return frame(len(body), 1 if general else 0, body)


def stdin_channel(captures, built):
    t = "fuzz_stdin_channel"
    sync, follow_up = built["sync_example"], built["follow_up"]
    write(t, "one_event", [1] + list(packet(False, 0, 42, sync)))
    write(t, "event_general_two_interfaces",
          bytes([2]) + packet(False, 1, 1, sync) + packet(True, 0, 2, follow_up))
    write(t, "captures", bytes([1]) + b"".join(packet(n.endswith(("follow_up", "announce", "delay_resp")), 0, i, m)
                                                for i, (n, m) in enumerate(captures.items())))
    write(t, "dropped_types_then_event",
          bytes([1]) + frame(0, 2, b"") + frame(3, 200, b"abc") + frame(12, 3, bytes(12)) + packet(False, 0, 9, sync))
    write(t, "index_past_count", bytes([2]) + packet(False, 2, 0, sync) + packet(True, 1, 0, sync))
    write(t, "no_interfaces", bytes([0]) + packet(False, 0, 0, sync))
    write(t, "size_43_smallest", bytes([1]) + packet(True, 0, 0, built["type2_header_only"]))
    write(t, "index_254_of_255", bytes([255]) + packet(False, 254, 0, sync) + packet(False, 255, 0, sync))
    write(t, "size_42", bytes([1]) + frame(42, 0, bytes(42)))
    write(t, "size_42_type_9", bytes([1]) + frame(42, 9, bytes(42)) + packet(False, 0, 0, sync))
    write(t, "size_8205", bytes([1]) + frame(8205, 0, b""))
    write(t, "size_65535", bytes([1]) + frame(65535, 1, bytes(16)))
    write(t, "largest_frame", bytes([1]) + packet(True, 0, 2**64 - 1, sync + bytes(8204 - 9 - len(sync))))
    write(t, "header_cut", bytes([1]) + packet(False, 0, 0, sync) + b"\x00")
    write(t, "body_cut", bytes([1]) + packet(False, 0, 0, sync)[:30])
    write(t, "empty_stream", bytes([1]))


def args():
    t = "fuzz_args"
    cases = {
        "example": ["mivo-ptp-helper", "-i", "eth0", "--ttl", "2"],
        "program_only": ["mivo-ptp-helper"],
        "all_options": ["h", "-v", "--interface", "a", "-i", "b", "-c", "0X00ff", "--clock-id", "0x1", "--ttl", "+5"],
        "interface_named_dash_v": ["h", "-i", "-v"],
        "clock_max": ["h", "-c", "0xffffffffffffffff"],
        "clock_17_digits": ["h", "-c", "0x1ffffffffffffffff"],
        "clock_empty": ["h", "-c", "0x"],
        "clock_no_prefix": ["h", "-c", "ff"],
        "ttl_negative": ["h", "--ttl", "-1"],
        "ttl_equals": ["h", "--ttl=5"],
        "ttl_too_large": ["h", "--ttl", "4294967296"],
        "missing_values": ["h", "-v", "-i"],
        "missing_clock": ["h", "--clock-id"],
        "missing_ttl": ["h", "--ttl"],
        "escaped_names": ["h", "-i", "t\tr\rn\n\"q\"\\", "-i", "caf\u00e9", "-i", "\u202e\u2028\x7f\x1b",
                          "-i", "\U0010fffd\ufeff"],
        "unknown": ["h", "--help", "-i", "x"],
        "timestamps_kernel": ["h", "--timestamps", "kernel", "-i", "x"],
        "timestamps_bad": ["h", "--timestamps", "Kernel"],
        "missing_timestamps": ["h", "--timestamps"],
        "kernel_filter": ["h", "--kernel-filter", "--timestamps", "kernel", "-v"],
        "unicast_peer_delay_dscp": ["h", "--unicast", "--peer-delay", "--dscp", "046"],
        "dscp_later_wins": ["h", "--dscp", "46", "--dscp-general", "0", "--dscp-event", "+63"],
        "missing_dscp": ["h", "--dscp"],
        "missing_dscp_event": ["h", "--unicast", "--dscp-event"],
        "dscp_too_large": ["h", "--dscp-event", "64"],
        "dscp_past_u32": ["h", "--dscp-general", "4294967296"],
        "dscp_negative": ["h", "--dscp-general", "-1", "--unicast"],
        "dscp_joined": ["h", "--peer-delay", "--dscp=46"],
    }
    for name, argv in cases.items():
        write(t, name, "\0".join(argv).encode())
    write(t, "invalid_utf8", b"h\0-i\0\xff\xfe")
    write(t, "invalid_utf8_program_name", b"\xc0\x80\0-v")
    write(t, "surrogate", b"h\0-i\0\xed\xa0\x80")
    write(t, "kernel_filter_then_invalid_utf8", b"h\0--kernel-filter\0-i\0\xf0\x9f\xb7")
    write(t, "empty", b"")


def log_record():
    t = "fuzz_log_record"

    def call(selector, file, module, line, width, text):
        return (bytes([selector]) + struct.pack(">HHIH", len(file), len(module), line, width) +
                file + module + text)

    write(t, "example", call(2, b"a", b"m", 73, 0, b"hi"))
    write(t, "empty_text", call(0, b"helpers/ptp/main.cpp", b"mivo_ptp_helper", 1, 0, b""))
    write(t, "chain", call(0, b"main.cpp", b"mivo_ptp_helper", 90,
                           0, b"Exited with error: Failed polling\n\nCaused by:\n\n  Hang up\n"))
    write(t, "literal_form", call(5 + 2, b"args.cpp", b"mivo_ptp_helper::args", 186, 0, b"Args {\n}"))
    write(t, "padded_past_buffer", call(10 + 3, b"f", b"m", 7, 8448, b"x"))
    write(t, "padded_exact", call(10, b"f", b"m", 7, 8192 - 13, b""))
    write(t, "text_fills_exactly", call(1, b"f", b"m", 0xFFFFFFFF, 0, b"y" * (8192 - 13)))
    write(t, "text_one_past", call(1, b"f", b"m", 1, 0, b"y" * (8192 - 12)))
    write(t, "long_file", call(4, b"F" * 9000, b"m", 1, 0, b"lost"))
    write(t, "cut_in_module_length", call(4, b"F" * (8192 - 6), b"mm", 1, 0, b""))
    write(t, "utf8_cut", call(3, b"f", b"m", 1, 0, "\u00e9".encode() * 5000))
    write(t, "invalid_utf8", call(3, b"f", b"m", 1, 0, b"\xff\xfe\xc3"))


def client_decoders(captures, built):
    t = "fuzz_client_decoders"
    stdout = (frame(8, 2, bytes(range(8))) + packet(False, 0, 5, built["sync_example"]) +
              frame(12, 3, struct.pack(">QBBH", 99, 1, 0, 300)) +
              b"".join(packet(True, 1, i, m) for i, m in enumerate(captures.values())))

    def record(level, file, module, line, text):
        body = bytes([level]) + struct.pack(">H", len(file)) + file + struct.pack(">H", len(module)) + module
        body += struct.pack(">I", line) + text
        return struct.pack(">H", len(body)) + body

    stderr = (bytes.fromhex("000D0400016100016D0000004968 69".replace(" ", "")) +
              record(2, b"frame.cpp", b"mivo_ptp_helper", 120, b"Unexpected stdin message type 9") +
              record(1, b"main.cpp", b"mivo_ptp_helper", 30, b"Exited with error: x\n"))
    write(t, "stdout_whole", bytes([0]) + stdout)
    write(t, "stdout_bytewise", bytes([1, 0]) + stdout)
    write(t, "stdout_mixed_pieces", bytes([3, 2, 40, 250]) + stdout)
    write(t, "stdout_bad_type", bytes([0]) + frame(8, 2, bytes(8)) + frame(4, 7, bytes(4)))
    write(t, "stdout_bad_size", bytes([0]) + frame(42, 0, bytes(42)))
    write(t, "stdout_partial", bytes([0]) + stdout[:-5])
    write(t, "stderr_whole", bytes([0]) + stderr)
    write(t, "stderr_pieces", bytes([2, 0, 6]) + stderr)
    write(t, "stderr_bad_level", bytes([0]) + record(3, b"f", b"m", 1, b""))
    write(t, "stderr_file_past_end", bytes([0]) + struct.pack(">HBH", 9, 4, 200) + bytes(7))
    write(t, "stderr_too_long", bytes([0]) + struct.pack(">HB", 8191, 4))


def kernel_filter(captures, built):
    """A shape byte (bit 0: pad past 8192 bytes, bit 1: the filter's own
    identity as requester, bit 2 unpadded: the unicastFlag), then the datagram."""
    t = "fuzz_kernel_filter"
    for name, data in {**captures, **built}.items():
        write(t, name, bytes([0]) + data)
    write(t, "delay_resp_for_us", bytes([2]) + built["delay_resp"])
    write(t, "delay_req_padded", bytes([1 | 4 << 2]) + built["delay_req"])
    write(t, "delay_req_length_8192_padded", bytes([1]) + header(1, 8192) + ts(0, 0))
    write(t, "delay_req_length_8193_padded", bytes([1 | 1 << 2]) + header(1, 8193) + ts(0, 0))
    write(t, "delay_resp_for_us_padded", bytes([3]) + built["delay_resp"])
    write(t, "delay_req_43", bytes([0]) + built["delay_req"][:43])
    # What hybrid and peer-delay networks send: unicast-flagged answers and
    # requests, and the three peer-delay messages.
    unicast_resp = message(9, ts(12, 5) + struct.pack(">QH", 0xAABBCCFFFEDDEEFF, 2), flags=0x0400)
    write(t, "unicast_delay_resp_for_us", bytes([2]) + unicast_resp)
    write(t, "unicast_delay_resp_for_another", bytes([0]) + unicast_resp)
    write(t, "unicast_delay_req", bytes([0]) + message(1, ts(0, 0), flags=0x0400))
    write(t, "unicast_flag_by_shape", bytes([2 | 4]) + built["delay_resp"])
    write(t, "pdelay_req", bytes([0]) + message(2, ts(0, 0) + bytes(10)))
    write(t, "pdelay_resp_for_us", bytes([2]) + message(3, ts(1, 2) + struct.pack(">QH", 0, 1)))
    write(t, "pdelay_resp_follow_up", bytes([0]) + message(10, ts(1, 3) + struct.pack(">QH", 7, 1)))
    write(t, "empty", bytes([0]))


def time_page():
    """Pages in the host's (little-endian) order: docs/time-page.md."""
    t = "fuzz_time_page"
    now = 50_000_000_000

    def page(*, magic=0x5054504D, version=1, size=256, generation=2, updated=now,
             valid=now + 2_000_000_000, state=2, flags=0x3F, status=0, seconds=1_700_000_000,
             nanoseconds=5, frequency=-12.5, terms=(100.0, 30.0, 4.0, 0.5)):
        body = struct.pack("<QQQQqIBBBBdddddddd", updated, valid, 9, now - 1000, seconds, nanoseconds,
                           state, flags, status, 0, frequency, *terms, 20.0, 0.5, 900.0)
        body += bytes(range(1, 9)) + struct.pack("<HhBBBB", 1, 37, 0, 128, 6, 0x21)
        body += bytes(8) + struct.pack("<HHBBBBII", 0x4E5D, 1, 0x20, 128, 3, 0, 4242, 0)
        body += struct.pack("<8d", 20_000.0, 300.0, 2_000.0, 0.4, 20_000.0, 250.0, 1_500.0, 0.5)
        body += bytes(24)
        return struct.pack("<IHHQ", magic, version, size, generation) + body

    at = struct.pack("<Q", now + 500_000_000)
    write(t, "locked", at + page())
    write(t, "listening", at + page(state=0, flags=0, frequency=0, terms=(0.0, 0.0, 0.0, 0.0)))
    good = page()
    write(t, "negative_max_offset", at + good[:16 + 104] + struct.pack("<d", -1.0) + good[16 + 112:])
    write(t, "stale", struct.pack("<Q", now + 3_000_000_000) + page())
    write(t, "ended", at + page(status=1))
    write(t, "replaced", at + page(status=2))
    write(t, "odd_generation", at + page(generation=3))
    write(t, "wrong_magic", at + page(magic=0x4D505450))
    write(t, "version_2", at + page(version=2))
    write(t, "truncated", at + page()[:100])
    write(t, "nan_frequency", at + page(frequency=float("nan")))
    write(t, "far_deadline", at + page(valid=now + 20_000_000_000))
    write(t, "empty", at)


def main():
    captures, built = ptp_messages()
    for name, data in built.items():
        write("fuzz_ptp_parse", name, data)
    stdin_channel(captures, built)
    args()
    log_record()
    client_decoders(captures, built)
    kernel_filter(captures, built)
    time_page()


if __name__ == "__main__":
    main()
