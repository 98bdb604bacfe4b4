// The channel with the main process. Every frame, in both directions, starts
// with a 3-byte header: u16 size of the body (big-endian) and u8 type.
//
//   EVENT/GENERAL  (0/1)  u8 interface_index | u64 timestamp | ptp_message
//   CLOCK_ID       (2)    8 bytes of clock identity            (helper only)
//   SEND_TIME_ACK  (3)    u64 send_time | u8 message_type | u8 domain_number |
//                         u16 sequence_id                      (helper only)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error.hpp"
#include "io.hpp"
#include "mivo_ptp/wire.hpp"

namespace mivo_ptp_helper {

namespace wire = mivo_ptp::wire;

inline constexpr std::size_t SOCKET_BUFFER_SIZE = wire::SOCKET_BUFFER_SIZE;
inline constexpr std::size_t STDIO_BUFFER_SIZE = wire::STDIO_BUFFER_SIZE;

enum class FrameType : std::uint8_t {
    EVENT = wire::FRAME_EVENT,
    GENERAL = wire::FRAME_GENERAL,
    CLOCK_ID = wire::FRAME_CLOCK_ID,
    SEND_TIME_ACK = wire::FRAME_SEND_TIME_ACK,
};

inline constexpr std::size_t FRAME_HEADER_SIZE = wire::FRAME_HEADER_SIZE;
inline constexpr std::size_t CLOCK_ID_FRAME_SIZE = wire::CLOCK_ID_FRAME_SIZE;
inline constexpr std::size_t SEND_TIME_ACK_FRAME_SIZE = wire::SEND_TIME_ACK_FRAME_SIZE;
// Fields of an EVENT/GENERAL body before the PTP message.
inline constexpr std::size_t PACKET_FIELDS_SIZE = wire::PACKET_FIELDS_SIZE;
// The largest body accepted on standard input: the whole frame buffer.
inline constexpr std::size_t MAX_STDIN_BODY_SIZE = STDIO_BUFFER_SIZE;
// The fields and the PTP common header.
inline constexpr std::size_t MIN_STDIN_PACKET_BODY_SIZE = wire::MIN_PACKET_BODY_SIZE;

using ClockIdentity = std::array<std::uint8_t, wire::CLOCK_IDENTITY_SIZE>;

// The identity as the one big-endian number that messages are compared with.
constexpr std::uint64_t identity_number(const ClockIdentity& id) {
    std::uint64_t v = 0;
    for (std::uint8_t b : id) {
        v = (v << 8) | b;
    }
    return v;
}

// Frame assembly. Each frame is written into the first bytes of `buffer`
// (exactly the frame's length) and the returned view covers them. A region
// that does not match the frame's fields is a fatal internal error.
std::span<const std::uint8_t> assemble_clock_id_frame(std::span<std::uint8_t> buffer,
                                                      const ClockIdentity& identity);
std::span<const std::uint8_t> assemble_packet_frame(std::span<std::uint8_t> buffer,
                                                    io::SocketType socket_type,
                                                    std::uint8_t interface_index,
                                                    std::uint64_t timestamp,
                                                    std::span<const std::uint8_t> datagram);
// The 12 bytes in front of the datagram in an EVENT or GENERAL frame, for a
// frame written from two pieces: this head and the datagram where it lies.
inline constexpr std::size_t PACKET_FRAME_HEAD_SIZE = wire::PACKET_FRAME_HEAD_SIZE;
std::span<const std::uint8_t> assemble_packet_frame_head(std::span<std::uint8_t, PACKET_FRAME_HEAD_SIZE> buffer,
                                                         io::SocketType socket_type,
                                                         std::uint8_t interface_index,
                                                         std::uint64_t timestamp,
                                                         std::size_t datagram_size);
std::span<const std::uint8_t> assemble_send_time_ack_frame(std::span<std::uint8_t> buffer,
                                                           std::uint64_t send_time,
                                                           std::uint8_t message_type,
                                                           std::uint8_t domain_number,
                                                           std::uint16_t sequence_id);

// One EVENT/GENERAL frame from the main process that passed the channel's
// checks. `ptp_message` points into the frame buffer.
struct StdinFrame {
    FrameType type;
    std::uint16_t size;
    std::uint8_t interface_index;
    std::uint64_t timestamp;
    std::span<const std::uint8_t> ptp_message;
};

// Reads one frame from standard input into `buffer` and checks it. Returns
// the frame; nothing when the frame was dropped with a warning (the stream
// stays aligned); or the fatal error.
Result<std::optional<StdinFrame>> read_stdin_frame(const io::imp::Stdin& in,
                                                   std::span<std::uint8_t, STDIO_BUFFER_SIZE> buffer,
                                                   std::size_t interface_count);

}  // namespace mivo_ptp_helper
