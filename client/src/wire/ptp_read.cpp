// Reading PTP fields back. Nothing here validates a message: the readers only
// refuse to run past the end of the bytes they were given.
#include <algorithm>

#include "wire/big_endian.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp {
namespace {

using detail::load_u16;
using detail::load_u32;
using detail::load_u64;

using wire::REQUESTING_PORT_IDENTITY_AT;
using wire::TIMESTAMP_AT;

// There is no bounds check in here, so a caller must first make sure that the identity's eight
// bytes and the two-byte port number after them lie inside the message.
PortIdentity port_identity_at(std::span<const std::uint8_t> message, std::size_t at) {
    PortIdentity identity;
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at), wire::CLOCK_IDENTITY_SIZE,
                identity.clock_identity.begin());
    identity.port_number = load_u16(message, at + wire::CLOCK_IDENTITY_SIZE);
    return identity;
}

}  // namespace

std::optional<PtpHeaderView> read_ptp_header(std::span<const std::uint8_t> message) {
    if (message.size() < PTP_HEADER_SIZE) {
        return std::nullopt;
    }
    PtpHeader header;
    // One byte carries two nibbles: 0x1B splits into transport_specific 1 and message_type 0xB.
    header.transport_specific = static_cast<std::uint8_t>(message[wire::MESSAGE_TYPE_AT] >> wire::TRANSPORT_SPECIFIC_SHIFT);
    header.message_type = message[wire::MESSAGE_TYPE_AT] & wire::NIBBLE_MASK;
    header.version = message[wire::VERSION_AT] & wire::NIBBLE_MASK;
    // Passed on as it stands in the bytes and not compared with message.size().
    header.message_length = load_u16(message, wire::MESSAGE_LENGTH_AT);
    header.domain_number = message[wire::DOMAIN_NUMBER_AT];
    header.flag_field = load_u16(message, wire::FLAG_FIELD_AT);
    // The cast reads the eight bytes as two's complement, so ff ff ff ff ff ff ff fe becomes -2.
    header.correction_field = static_cast<std::int64_t>(load_u64(message, wire::CORRECTION_FIELD_AT));
    header.source_port_identity = port_identity_at(message, wire::SOURCE_PORT_IDENTITY_AT);
    header.sequence_id = load_u16(message, wire::SEQUENCE_ID_AT);
    header.control_field = message[wire::CONTROL_FIELD_AT];
    header.log_message_interval = static_cast<std::int8_t>(message[wire::LOG_MESSAGE_INTERVAL_AT]);
    // The body runs to the end of the given bytes whatever message_length says. A message of
    // exactly PTP_HEADER_SIZE bytes has an empty body.
    return PtpHeaderView{header, message.subspan(PTP_HEADER_SIZE)};
}

std::optional<PtpTimestamp> read_timestamp(std::span<const std::uint8_t> message) {
    if (message.size() < TIMESTAMP_AT + PTP_TIMESTAMP_SIZE) {
        return std::nullopt;
    }
    // The 48-bit seconds are stored as four high bytes and two low ones. 00 00 00 01 and 00 02
    // give (1 << 16) | 2 = 65538. The high part is widened to 64 bits before the shift, or its
    // upper bits would be lost.
    std::uint64_t high = load_u32(message, TIMESTAMP_AT);
    std::uint64_t low = load_u16(message, TIMESTAMP_AT + 4);
    return PtpTimestamp{(high << 16) | low, load_u32(message, TIMESTAMP_AT + 6)};
}

std::optional<PortIdentity> read_requesting_port_identity(std::span<const std::uint8_t> message) {
    // The size is the sole condition; the message type is not looked at, so the caller has to know
    // that this type carries the field.
    if (message.size() < PTP_DELAY_RESP_SIZE) {
        return std::nullopt;
    }
    return port_identity_at(message, REQUESTING_PORT_IDENTITY_AT);
}

}  // namespace mivo_ptp
