// Byte-level expectations of the system tests, written out independently of
// the client's encoders: a frame the helper should write is spelled here
// field by field and compared with the wire form of what was decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp::system_tests {

using Bytes = std::vector<std::uint8_t>;

inline void append_big_endian(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

/// What the helper writes for a datagram received on an event (type 0) or
/// general (type 1) socket: size n + 9, type, position, time, the datagram.
inline Bytes received_frame_bytes(std::uint8_t type, std::uint8_t position, std::uint64_t time,
                                  std::span<const std::uint8_t> datagram) {
    Bytes out;
    append_big_endian(out, datagram.size() + 9, 2);
    out.push_back(type);
    out.push_back(position);
    append_big_endian(out, time, 8);
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}

/// The 15 bytes of a SEND_TIME_ACK.
inline Bytes send_time_ack_bytes(std::uint64_t send_time, std::uint8_t message_type, std::uint8_t domain,
                                 std::uint16_t sequence_id) {
    Bytes out{0x00, 0x0C, 0x03};
    append_big_endian(out, send_time, 8);
    out.push_back(message_type);
    out.push_back(domain);
    append_big_endian(out, sequence_id, 2);
    return out;
}

/// The wire form of a decoded frame, for comparison with expected bytes.
inline Bytes wire_form(const Frame& frame) {
    return encode_frame(frame);
}

/// " 00 0c 03 ..." for failure messages.
inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += ' ';
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

/// The identity the peers use as their own: never the helper's.
inline constexpr std::uint64_t PEER_CLOCK_ID = 0x0A0B0CFFFE0D0E0F;

/// A Sync from the peer, to follow datagrams that should be dropped: once it
/// arrives, everything sent before it on the same socket has been handled.
inline Bytes marker_sync(std::uint16_t sequence_id) {
    return build_sync(clock_identity_from_u64(PEER_CLOCK_ID), 1, sequence_id, 0, PtpTimestamp{1000, 42});
}

}  // namespace mivo_ptp::system_tests
