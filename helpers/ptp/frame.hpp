// The channel with the main process. Every frame, in both directions, starts
// with a 3-byte header: u16 size of the body (big-endian) and u8 type.
//
//   EVENT/GENERAL  (0/1)  u8 interface_index | u64 timestamp | ptp_message
//   CLOCK_ID       (2)    8 bytes of clock identity            (helper only)
//   SEND_TIME_ACK  (3)    u64 send_time | u8 message_type | u8 domain_number |
//                         u16 sequence_id                      (helper only)
//
// With --unicast, received datagrams come in place of EVENT/GENERAL as
//   EVENT_FROM/GENERAL_FROM (4/5)  u8 interface_index | u64 timestamp |
//                         u32 source_ipv4 | u8 flags | ptp_message (helper only)
// (flags bit 0: sent to this host's address, not to a group), and the main
// process may also send
//   EVENT_TO/GENERAL_TO    (6/7)  u8 interface_index | u64 timestamp |
//                         u32 destination_ipv4 | ptp_message   (main process only)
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

using FrameType = wire::FrameType;

// Whether a frame of the main process goes out on the event socket.
constexpr bool is_event_frame(FrameType t) { return t == FrameType::EVENT || t == FrameType::EVENT_TO; }

// The flags byte of EVENT_FROM/GENERAL_FROM: the datagram was sent to an
// address of this host, not to a group or a broadcast address.
inline constexpr std::uint8_t FROM_FLAG_UNICAST = wire::FROM_FLAG_UNICAST;

inline constexpr std::size_t FRAME_HEADER_SIZE = wire::FRAME_HEADER_SIZE;
inline constexpr std::size_t CLOCK_ID_FRAME_SIZE = wire::CLOCK_ID_FRAME_SIZE;
inline constexpr std::size_t SEND_TIME_ACK_FRAME_SIZE = wire::SEND_TIME_ACK_FRAME_SIZE;
// Fields of an EVENT/GENERAL body before the PTP message.
inline constexpr std::size_t PACKET_FIELDS_SIZE = wire::PACKET_FIELDS_SIZE;
// The largest body accepted on standard input: the whole frame buffer.
inline constexpr std::size_t MAX_STDIN_BODY_SIZE = STDIO_BUFFER_SIZE;
// The fields and the PTP common header.
inline constexpr std::size_t MIN_STDIN_PACKET_BODY_SIZE = wire::MIN_PACKET_BODY_SIZE;
// Fields of an EVENT_FROM/GENERAL_FROM body before the PTP message: those of
// EVENT/GENERAL, the sender's address and the flags.
inline constexpr std::size_t FROM_FIELDS_SIZE = wire::FROM_FIELDS_SIZE;
inline constexpr std::size_t FROM_FRAME_HEAD_SIZE = wire::FROM_FRAME_HEAD_SIZE;
// Fields of an EVENT_TO/GENERAL_TO body: those of EVENT/GENERAL and the
// destination address.
inline constexpr std::size_t TO_FIELDS_SIZE = wire::TO_FIELDS_SIZE;
inline constexpr std::size_t MIN_STDIN_TO_BODY_SIZE = wire::MIN_TO_BODY_SIZE;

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
// The 17 bytes in front of the datagram in an EVENT_FROM or GENERAL_FROM
// frame; the datagram follows as a second piece.
std::span<const std::uint8_t> assemble_from_frame_head(std::span<std::uint8_t, FROM_FRAME_HEAD_SIZE> buffer,
                                                       io::SocketType socket_type, std::uint8_t interface_index,
                                                       std::uint64_t timestamp, net::Ipv4Addr source,
                                                       std::uint8_t flags, std::size_t datagram_size);
std::span<const std::uint8_t> assemble_send_time_ack_frame(std::span<std::uint8_t> buffer,
                                                           std::uint64_t send_time,
                                                           std::uint8_t message_type,
                                                           std::uint8_t domain_number,
                                                           std::uint16_t sequence_id);

// One EVENT/GENERAL (or, with unicast, EVENT_TO/GENERAL_TO) frame from the
// main process that passed the channel's checks. `ptp_message` points into
// the frame buffer; `destination` is there for EVENT_TO/GENERAL_TO only.
struct StdinFrame {
    FrameType type;
    std::uint16_t size;
    std::uint8_t interface_index;
    std::uint64_t timestamp;
    std::span<const std::uint8_t> ptp_message;
    std::optional<net::Ipv4Addr> destination = std::nullopt;
};

// Reads one frame from standard input into `buffer` and checks it. Returns
// the frame; nothing when the frame was dropped with a warning (the stream
// stays aligned); or the fatal error. EVENT_TO and GENERAL_TO are frames of
// the channel only with `unicast`; otherwise they are unexpected types.
Result<std::optional<StdinFrame>> read_stdin_frame(const io::imp::Stdin& in,
                                                   std::span<std::uint8_t, STDIO_BUFFER_SIZE> buffer,
                                                   std::size_t interface_count, bool unicast = false);

}  // namespace mivo_ptp_helper
