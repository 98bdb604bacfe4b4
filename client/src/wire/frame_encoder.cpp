// Wire forms of frames. The helper's own framing is the reference: header,
// then the fields in table order, big-endian, nothing in between.
#include <limits>
#include <stdexcept>

#include "wire/big_endian.hpp"
#include "mivo_ptp/frames.hpp"

namespace mivo_ptp {

using detail::append_be;
using detail::append_bytes;

std::vector<std::uint8_t> encode_raw_frame(std::uint16_t size_field, std::uint8_t type,
                                           std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    out.reserve(FRAME_HEADER_SIZE + body.size());
    append_be(out, size_field, 2);
    out.push_back(type);
    append_bytes(out, body);
    return out;
}

namespace {

// A packet frame's body: interface index, timestamp, the unicast destination
// (EVENT_TO/GENERAL_TO only), the message.
std::vector<std::uint8_t> packet_frame(FrameType type, std::uint8_t interface_index, std::uint64_t timestamp,
                                       std::span<const std::uint8_t> destination,
                                       std::span<const std::uint8_t> message) {
    std::size_t size = PACKET_FIELDS_SIZE + destination.size() + message.size();
    if (size > std::numeric_limits<std::uint16_t>::max()) {
        throw std::length_error("PTP message too long for a channel frame");
    }
    std::vector<std::uint8_t> body;
    body.reserve(size);
    body.push_back(interface_index);
    append_be(body, timestamp, 8);
    append_bytes(body, destination);
    append_bytes(body, message);
    return encode_raw_frame(static_cast<std::uint16_t>(size), type, body);
}

}  // namespace

std::vector<std::uint8_t> encode_packet_frame(bool general, std::uint8_t interface_index,
                                              std::uint64_t timestamp,
                                              std::span<const std::uint8_t> message) {
    return packet_frame(general ? GENERAL : EVENT, interface_index, timestamp, {}, message);
}

std::vector<std::uint8_t> encode_unicast_packet_frame(bool general, std::uint8_t interface_index,
                                                      std::uint64_t timestamp,
                                                      std::array<std::uint8_t, 4> destination_ipv4,
                                                      std::span<const std::uint8_t> message) {
    static_assert(TO_FIELDS_SIZE == PACKET_FIELDS_SIZE + 4);
    return packet_frame(general ? GENERAL_TO : EVENT_TO, interface_index, timestamp, destination_ipv4, message);
}

namespace {

std::vector<std::uint8_t> encode(const ClockIdFrame& frame) {
    return encode_raw_frame(CLOCK_ID_BODY_SIZE, CLOCK_ID, frame.clock_identity);
}

// A frame with a sender is the helper's EVENT_FROM/GENERAL_FROM.
std::vector<std::uint8_t> encode(const PacketFrame& frame) {
    if (!frame.sender) {
        return encode_packet_frame(frame.general, frame.interface_index, frame.timestamp,
                                   frame.message);
    }
    std::vector<std::uint8_t> body;
    body.push_back(frame.interface_index);
    append_be(body, frame.timestamp, 8);
    append_bytes(body, frame.sender->ipv4);
    body.push_back(frame.sender->unicast ? FROM_FLAG_UNICAST : 0);
    append_bytes(body, frame.message);
    return encode_raw_frame(static_cast<std::uint16_t>(body.size()),
                            frame.general ? GENERAL_FROM : EVENT_FROM, body);
}

std::vector<std::uint8_t> encode(const SendTimeAckFrame& frame) {
    std::vector<std::uint8_t> body;
    append_be(body, frame.send_time, 8);
    body.push_back(frame.message_type);
    body.push_back(frame.domain_number);
    append_be(body, frame.sequence_id, 2);
    return encode_raw_frame(SEND_TIME_ACK_BODY_SIZE, SEND_TIME_ACK, body);
}

}  // namespace

std::vector<std::uint8_t> encode_frame(const Frame& frame) {
    return std::visit([](const auto& f) { return encode(f); }, frame);
}

}  // namespace mivo_ptp
