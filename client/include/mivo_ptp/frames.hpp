// Frames of the channel between the helper and the main process: a 3-byte
// header (16-bit big-endian body size, 1-byte type) followed by the body.
// The helper writes EVENT, GENERAL, CLOCK_ID and SEND_TIME_ACK frames to its
// standard output; the main process writes EVENT and GENERAL frames to the
// helper's standard input. This header holds the decoded forms, an
// incremental decoder for the helper's output and the encoders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mivo_ptp/byte_queue.hpp"
#include "mivo_ptp/decode_error.hpp"
#include "mivo_ptp/wire.hpp"

namespace mivo_ptp {

/// Frame type codes (wire.hpp), as FrameType::EVENT and as EVENT; 8 to 255
/// are not used. 4 to 7 exist only with the helper's --unicast:
/// EVENT_FROM/GENERAL_FROM in place of EVENT/GENERAL from the helper,
/// EVENT_TO/GENERAL_TO from the main process.
using wire::FrameType;
using enum wire::FrameType;

inline constexpr std::size_t FRAME_HEADER_SIZE = wire::FRAME_HEADER_SIZE;
/// interface_index (1) and timestamp (8) in front of the PTP message.
inline constexpr std::size_t PACKET_FIELDS_SIZE = wire::PACKET_FIELDS_SIZE;
inline constexpr std::size_t PTP_COMMON_HEADER_SIZE = wire::PTP_HEADER_SIZE;
/// The helper's receive buffer: no forwarded message is longer.
inline constexpr std::size_t SOCKET_BUFFER_SIZE = wire::SOCKET_BUFFER_SIZE;
/// The largest body size the helper accepts on its standard input.
inline constexpr std::size_t STDIO_BUFFER_SIZE = wire::STDIO_BUFFER_SIZE;
inline constexpr std::size_t CLOCK_ID_BODY_SIZE = wire::CLOCK_ID_BODY_SIZE;
inline constexpr std::size_t SEND_TIME_ACK_BODY_SIZE = wire::SEND_TIME_ACK_BODY_SIZE;
/// EVENT_FROM/GENERAL_FROM: the packet fields, u32 source_ipv4, u8 flags.
inline constexpr std::size_t FROM_FIELDS_SIZE = wire::FROM_FIELDS_SIZE;
/// EVENT_TO/GENERAL_TO: the packet fields, u32 destination_ipv4.
inline constexpr std::size_t TO_FIELDS_SIZE = wire::TO_FIELDS_SIZE;
/// Bit 0 of the flags: the datagram was sent to the helper's own address.
inline constexpr std::uint8_t FROM_FLAG_UNICAST = wire::FROM_FLAG_UNICAST;
/// The send_time of the SEND_TIME_ACK that answers a refused unicast send.
inline constexpr std::uint64_t REFUSED_SEND_TIME = wire::REFUSED_SEND_TIME;

/// The sender of an EVENT_FROM/GENERAL_FROM frame.
struct PacketSender {
    std::array<std::uint8_t, 4> ipv4{};  // first octet first
    bool unicast = false;                // flags bit 0
    friend bool operator==(const PacketSender&, const PacketSender&) = default;
};

struct ClockIdFrame {
    std::array<std::uint8_t, 8> clock_identity{};
    friend bool operator==(const ClockIdFrame&, const ClockIdFrame&) = default;
};

/// EVENT (general == false) or GENERAL (general == true).
struct PacketFrame {
    bool general = false;
    std::uint8_t interface_index = 0;
    /// Receive time (helper to main process) or a free value (the other way).
    std::uint64_t timestamp = 0;
    std::vector<std::uint8_t> message;
    /// Set for EVENT_FROM/GENERAL_FROM (the helper's --unicast).
    std::optional<PacketSender> sender = std::nullopt;
    friend bool operator==(const PacketFrame&, const PacketFrame&) = default;
};

struct SendTimeAckFrame {
    std::uint64_t send_time = 0;
    std::uint8_t message_type = 0;
    std::uint8_t domain_number = 0;
    std::uint16_t sequence_id = 0;
    friend bool operator==(const SendTimeAckFrame&, const SendTimeAckFrame&) = default;
};

using Frame = std::variant<ClockIdFrame, PacketFrame, SendTimeAckFrame>;

/// One line naming the frame's type and fields, for test output.
std::string describe(const Frame& frame);

/// Decodes the helper's standard output from pieces of any size.
///
/// A frame's header is checked as soon as its three bytes are there, so a bad
/// type or size is reported without waiting for a body that may never come.
class FrameDecoder {
public:
    /// A decoder for a helper started with --unicast takes EVENT_FROM and
    /// GENERAL_FROM as well; any other refuses them as unknown types.
    explicit FrameDecoder(bool unicast_frames = false) : unicast_frames_(unicast_frames) {}

    /// Queues bytes read from the stream. Ignored once the decoder has failed.
    void feed(std::span<const std::uint8_t> bytes);

    /// The next complete frame, nullopt if more bytes are needed, or the
    /// error that stopped the decoder (returned again on every later call).
    std::expected<std::optional<Frame>, DecodeError> next();

    /// To be called at end of stream: fails if a frame was left incomplete.
    std::expected<void, DecodeError> finish() const;

    bool failed() const noexcept { return error_.has_value(); }
    /// Bytes queued that do not yet form a whole frame.
    std::size_t buffered() const noexcept { return queue_.size(); }
    /// Stream position of the first byte not yet returned as part of a frame.
    std::uint64_t offset() const noexcept { return queue_.offset(); }

private:
    ByteQueue queue_;
    std::optional<DecodeError> error_;
    bool unicast_frames_ = false;
};

/// An EVENT or GENERAL frame as the helper reads it on standard input:
/// size 9 + m, type, interface_index, timestamp, message, all big-endian.
/// A message longer than 65526 bytes cannot be framed (std::length_error).
std::vector<std::uint8_t> encode_packet_frame(bool general, std::uint8_t interface_index,
                                              std::uint64_t timestamp,
                                              std::span<const std::uint8_t> message);

/// An EVENT_TO or GENERAL_TO frame (the helper's --unicast): as
/// encode_packet_frame, with the destination after the timestamp.
std::vector<std::uint8_t> encode_unicast_packet_frame(bool general, std::uint8_t interface_index,
                                                      std::uint64_t timestamp,
                                                      std::array<std::uint8_t, 4> destination_ipv4,
                                                      std::span<const std::uint8_t> message);

/// Header with the given size field and type, then the body as given. The
/// size field need not match the body: this is how malformed frames are made.
std::vector<std::uint8_t> encode_raw_frame(std::uint16_t size_field, std::uint8_t type,
                                           std::span<const std::uint8_t> body);

/// Any frame in its wire form, as the helper would write it.
std::vector<std::uint8_t> encode_frame(const Frame& frame);

}  // namespace mivo_ptp
