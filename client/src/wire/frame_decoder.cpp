// Decoding of the helper's standard output. The header is checked before the
// body is awaited: a stream that announces an impossible size would otherwise
// just look like a helper that has gone quiet.
#include <algorithm>

#include <fmt/format.h>

#include "wire/big_endian.hpp"
#include "mivo_ptp/frames.hpp"

namespace mivo_ptp {
namespace {

struct FrameKind {
    std::uint8_t type;
    const char* name;
    std::size_t min_size;
    std::size_t max_size;
};

constexpr std::size_t MIN_PACKET_SIZE = wire::MIN_PACKET_BODY_SIZE;
constexpr std::size_t MAX_PACKET_SIZE = PACKET_FIELDS_SIZE + SOCKET_BUFFER_SIZE;
constexpr std::size_t MIN_FROM_SIZE = FROM_FIELDS_SIZE + PTP_COMMON_HEADER_SIZE;
constexpr std::size_t MAX_FROM_SIZE = FROM_FIELDS_SIZE + SOCKET_BUFFER_SIZE;

// Body sizes the helper can write, by type code.
constexpr FrameKind FRAME_KINDS[] = {
    {EVENT, "EVENT", MIN_PACKET_SIZE, MAX_PACKET_SIZE},
    {GENERAL, "GENERAL", MIN_PACKET_SIZE, MAX_PACKET_SIZE},
    {CLOCK_ID, "CLOCK_ID", CLOCK_ID_BODY_SIZE, CLOCK_ID_BODY_SIZE},
    {SEND_TIME_ACK, "SEND_TIME_ACK", SEND_TIME_ACK_BODY_SIZE, SEND_TIME_ACK_BODY_SIZE},
    {EVENT_FROM, "EVENT_FROM", MIN_FROM_SIZE, MAX_FROM_SIZE},
    {GENERAL_FROM, "GENERAL_FROM", MIN_FROM_SIZE, MAX_FROM_SIZE},
};

std::optional<std::string> check_header(std::uint16_t size, std::uint8_t type, bool unicast_frames) {
    const std::uint8_t known = unicast_frames ? std::size(FRAME_KINDS) : SEND_TIME_ACK + 1;
    if (type >= known) {
        return fmt::format("unknown frame type {}", type);
    }
    const FrameKind& kind = FRAME_KINDS[type];
    if (size >= kind.min_size && size <= kind.max_size) {
        return std::nullopt;
    }
    if (kind.min_size == kind.max_size) {
        return fmt::format("{} frame size {}, expected {}", kind.name, size, kind.min_size);
    }
    return fmt::format("{} frame size {} outside {}..{}", kind.name, size, kind.min_size,
                       kind.max_size);
}

// The body has passed check_header(), so every field is there.
Frame parse_body(std::uint8_t type, std::span<const std::uint8_t> body) {
    using detail::load_u16;
    using detail::load_u64;
    if (type == CLOCK_ID) {
        ClockIdFrame frame;
        std::copy_n(body.begin(), CLOCK_ID_BODY_SIZE, frame.clock_identity.begin());
        return frame;
    }
    if (type == SEND_TIME_ACK) {
        return SendTimeAckFrame{load_u64(body, 0), body[wire::ACK_MESSAGE_TYPE_AT],
                                body[wire::ACK_DOMAIN_NUMBER_AT], load_u16(body, wire::ACK_SEQUENCE_ID_AT)};
    }
    if (type == EVENT_FROM || type == GENERAL_FROM) {
        std::span<const std::uint8_t> message = body.subspan(FROM_FIELDS_SIZE);
        constexpr std::size_t at = wire::FROM_SOURCE_AT;
        PacketSender sender{{body[at], body[at + 1], body[at + 2], body[at + 3]},
                            (body[wire::FROM_FLAGS_AT] & FROM_FLAG_UNICAST) != 0};
        return PacketFrame{type == GENERAL_FROM, body[0], load_u64(body, 1),
                           std::vector<std::uint8_t>(message.begin(), message.end()), sender};
    }
    std::span<const std::uint8_t> message = body.subspan(PACKET_FIELDS_SIZE);
    return PacketFrame{type == GENERAL, body[wire::PACKET_INTERFACE_INDEX_AT],
                       load_u64(body, wire::PACKET_TIMESTAMP_AT),
                       std::vector<std::uint8_t>(message.begin(), message.end())};
}

}  // namespace

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
    if (!error_) {
        queue_.append(bytes);
    }
}

std::expected<std::optional<Frame>, DecodeError> FrameDecoder::next() {
    if (error_) {
        return std::unexpected(*error_);
    }
    if (queue_.size() < FRAME_HEADER_SIZE) {
        return std::nullopt;
    }
    std::span<const std::uint8_t> header = queue_.front(FRAME_HEADER_SIZE);
    std::uint16_t size = detail::load_u16(header, 0);
    std::uint8_t type = header[2];
    if (std::optional<std::string> problem = check_header(size, type, unicast_frames_)) {
        error_ = DecodeError{std::move(*problem), queue_.offset()};
        return std::unexpected(*error_);
    }
    std::size_t frame_size = FRAME_HEADER_SIZE + size;
    if (queue_.size() < frame_size) {
        return std::nullopt;
    }
    Frame frame = parse_body(type, queue_.front(frame_size).subspan(FRAME_HEADER_SIZE));
    queue_.consume(frame_size);
    return frame;
}

std::expected<void, DecodeError> FrameDecoder::finish() const {
    if (error_) {
        return std::unexpected(*error_);
    }
    if (queue_.size() > 0) {
        return std::unexpected(DecodeError{
            fmt::format("stream ended {} bytes into a frame", queue_.size()), queue_.offset()});
    }
    return {};
}

}  // namespace mivo_ptp
