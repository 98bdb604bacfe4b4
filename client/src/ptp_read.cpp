// Reading PTP fields back. Nothing here validates a message: the readers only
// refuse to run past the end of the bytes they were given.
#include <algorithm>

#include "big_endian.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp {
namespace {

using detail::load_u16;
using detail::load_u32;
using detail::load_u64;

// Both offsets count from the start of the whole message, header included. The second is the first
// plus ten, the bytes read_timestamp() takes (4 + 2 + 4).
constexpr std::size_t TIMESTAMP_AT = 34;
constexpr std::size_t REQUESTING_PORT_AT = 44;

// Reads ten bytes from `at` without a check of its own, so each caller must compare the message's
// size first.
PortIdentity port_identity_at(std::span<const std::uint8_t> message, std::size_t at) {
    PortIdentity identity;
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at), 8,
                identity.clock_identity.begin());
    identity.port_number = load_u16(message, at + 8);
    return identity;
}

}  // namespace

std::optional<PtpHeaderView> read_ptp_header(std::span<const std::uint8_t> message) {
    // This one check covers the fixed offsets below, the last of which is 33. The length field is
    // passed on as sent, not compared with the bytes received.
    if (message.size() < PTP_HEADER_SIZE) {
        return std::nullopt;
    }
    PtpHeader header;
    // One byte holds two fields: 0x1B gives 1 here and 11 as the message type.
    header.transport_specific = static_cast<std::uint8_t>(message[0] >> 4);
    header.message_type = message[0] & 0x0F;
    header.version = message[1] & 0x0F;
    header.message_length = load_u16(message, 2);
    header.domain_number = message[4];
    header.flag_field = load_u16(message, 6);
    // Corrections may be negative: all bits set reads as -1.
    header.correction_field = static_cast<std::int64_t>(load_u64(message, 8));
    header.source_port_identity = port_identity_at(message, 20);
    header.sequence_id = load_u16(message, 30);
    header.control_field = message[32];
    header.log_message_interval = static_cast<std::int8_t>(message[33]);
    return PtpHeaderView{header, message.subspan(PTP_HEADER_SIZE)};
}

std::optional<PtpTimestamp> read_timestamp(std::span<const std::uint8_t> message) {
    if (message.size() < TIMESTAMP_AT + PTP_TIMESTAMP_SIZE) {
        return std::nullopt;
    }
    // The 48-bit seconds come as 32 high bits and 16 low ones: 1 and 2 give 65538. `high` is 64
    // bits wide so that the shift loses nothing.
    std::uint64_t high = load_u32(message, TIMESTAMP_AT);
    std::uint64_t low = load_u16(message, TIMESTAMP_AT + 4);
    return PtpTimestamp{(high << 16) | low, load_u32(message, TIMESTAMP_AT + 6)};
}

std::optional<PortIdentity> read_requesting_port_identity(std::span<const std::uint8_t> message) {
    if (message.size() < PTP_DELAY_RESP_SIZE) {
        return std::nullopt;
    }
    return port_identity_at(message, REQUESTING_PORT_AT);
}

}  // namespace mivo_ptp
