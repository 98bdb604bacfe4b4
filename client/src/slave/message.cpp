/*
 * Turns a relayed packet frame into the ReceivedMessage that the slave works with. read_message
 * parses the common header first and gives up without one; the message type then decides which
 * body fields are read. A body too short for a field leaves that optional empty while the message
 * itself is still returned, so users have to test the optionals.
 */
#include "slave/message.hpp"

#include <algorithm>
#include <array>

namespace mivo_ptp::message {
namespace {

constexpr std::array<std::uint8_t, 5> TIMESTAMPED_TYPES = {
    mivo_ptp::PTP_SYNC, mivo_ptp::PTP_DELAY_REQ, mivo_ptp::PTP_FOLLOW_UP,
    mivo_ptp::PTP_DELAY_RESP, mivo_ptp::PTP_ANNOUNCE};

// Big-endian: bytes 0x01, 0x02 give 0x0102 = 258. There is no bounds check, so the caller tests
// the size first.
std::uint16_t u16(std::span<const std::uint8_t> m, std::size_t at) {
    return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// Shifts in eight bytes, most significant first, with the same precondition as u16.
std::uint64_t u64(std::span<const std::uint8_t> m, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        v = v << 8 | m[at + i];
    }
    return v;
}

}  // namespace

std::optional<mivo_ptp::AnnounceFields> read_announce(std::span<const std::uint8_t> m) {
    std::optional<mivo_ptp::PtpTimestamp> origin = mivo_ptp::read_timestamp(m);
    // This size test covers the fixed offsets read below.
    if (m.size() < mivo_ptp::PTP_ANNOUNCE_SIZE || !origin) {
        return std::nullopt;
    }
    mivo_ptp::AnnounceFields f;
    f.origin_timestamp = *origin;
    namespace wire = mivo_ptp::wire;
    // The offset is signed: 0xFFFF on the wire means -1.
    f.current_utc_offset = static_cast<std::int16_t>(u16(m, wire::CURRENT_UTC_OFFSET_AT));
    f.grandmaster_priority_1 = m[wire::GRANDMASTER_PRIORITY_1_AT];
    // clockQuality: clockClass, clockAccuracy, offsetScaledLogVariance.
    f.clock_class = m[wire::GRANDMASTER_CLOCK_QUALITY_AT];
    f.clock_accuracy = m[wire::GRANDMASTER_CLOCK_QUALITY_AT + 1];
    f.offset_scaled_log_variance = u16(m, wire::GRANDMASTER_CLOCK_QUALITY_AT + 2);
    f.grandmaster_priority_2 = m[wire::GRANDMASTER_PRIORITY_2_AT];
    f.grandmaster_identity = mivo_ptp::clock_identity_from_u64(u64(m, wire::GRANDMASTER_IDENTITY_AT));
    f.steps_removed = u16(m, wire::STEPS_REMOVED_AT);
    f.time_source = m[wire::TIME_SOURCE_AT];
    return f;
}

std::optional<ReceivedMessage> read_message(const mivo_ptp::PacketFrame& frame) {
    std::optional<mivo_ptp::PtpHeaderView> view = mivo_ptp::read_ptp_header(frame.message);
    if (!view) {
        return std::nullopt;
    }
    ReceivedMessage message;
    message.interface_index = frame.interface_index;
    message.general = frame.general;
    message.receive_time = frame.timestamp;
    message.header = view->header;
    message.sender = frame.sender;
    std::uint8_t type = message.header.message_type;
    if (std::ranges::find(TIMESTAMPED_TYPES, type) != TIMESTAMPED_TYPES.end()) {
        message.timestamp = mivo_ptp::read_timestamp(frame.message);
    }
    if (type == mivo_ptp::PTP_DELAY_RESP) {
        message.requesting_port_identity = mivo_ptp::read_requesting_port_identity(frame.message);
    }
    if (type == mivo_ptp::PTP_ANNOUNCE) {
        // A truncated ANNOUNCE keeps its header but has no announce, and ForeignMasters::hear
        // ignores it.
        message.announce = read_announce(frame.message);
    }
    return message;
}

bool is_two_step(const mivo_ptp::PtpHeader& header) {
    return (header.flag_field & mivo_ptp::PTP_FLAG_TWO_STEP) != 0;
}

}  // namespace mivo_ptp::message
