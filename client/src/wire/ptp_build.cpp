// Building PTP messages. The header's per-type defaults (controlField,
// logMessageInterval) follow 1588-2008 table 23 and clause 13.3.2.11; the
// helper does not look at them, but a real peer such as ptp4l may.
#include <algorithm>

#include "wire/big_endian.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp {
namespace {

using detail::append_be;
using detail::append_bytes;

struct TypeDefaults {
    std::uint8_t message_type;
    std::size_t length;
    std::uint8_t control_field;
    std::int8_t log_message_interval;
    std::uint16_t flag_field;
};

// logMessageInterval 0x7F means "not used" (Delay_Req and the peer-delay
// messages); a PDELAY_RESP is always two-step here.
constexpr TypeDefaults TYPE_DEFAULTS[] = {
    {PTP_SYNC, PTP_SYNC_SIZE, 0, 0, PTP_FLAG_TWO_STEP},
    {PTP_DELAY_REQ, PTP_DELAY_REQ_SIZE, 1, 0x7F, 0},
    {PTP_FOLLOW_UP, PTP_FOLLOW_UP_SIZE, 2, 0, 0},
    {PTP_DELAY_RESP, PTP_DELAY_RESP_SIZE, 3, 0, 0},
    {PTP_ANNOUNCE, PTP_ANNOUNCE_SIZE, 5, 1, 0},
    {PTP_PDELAY_REQ, PTP_PDELAY_REQ_SIZE, 5, 0x7F, 0},
    {PTP_PDELAY_RESP, PTP_PDELAY_RESP_SIZE, 5, 0x7F, PTP_FLAG_TWO_STEP},
    {PTP_PDELAY_RESP_FOLLOW_UP, PTP_PDELAY_RESP_FOLLOW_UP_SIZE, 5, 0x7F, 0},
};
constexpr TypeDefaults OTHER_DEFAULTS = {0, PTP_HEADER_SIZE, 5, 0x7F, 0};

const TypeDefaults& defaults_for(std::uint8_t message_type) {
    const auto* found = std::ranges::find(TYPE_DEFAULTS, message_type, &TypeDefaults::message_type);
    return found == std::end(TYPE_DEFAULTS) ? OTHER_DEFAULTS : *found;
}

void append_port_identity(std::vector<std::uint8_t>& out, const PortIdentity& identity) {
    append_bytes(out, identity.clock_identity);
    append_be(out, identity.port_number, 2);
}

std::vector<std::uint8_t> build_timestamped(std::uint8_t message_type,
                                            const ClockIdentity& clock_identity,
                                            std::uint16_t port_number, std::uint16_t sequence_id,
                                            std::uint8_t domain_number,
                                            const PtpTimestamp& timestamp) {
    PtpHeader header =
        make_header(message_type, {clock_identity, port_number}, sequence_id, domain_number);
    return build_message(header, encode_timestamp(timestamp));
}

// A timestamp and a port identity: DELAY_RESP, the peer-delay messages.
std::vector<std::uint8_t> build_answer(std::uint8_t message_type,
                                       const ClockIdentity& clock_identity,
                                       std::uint16_t port_number, std::uint16_t sequence_id,
                                       std::uint8_t domain_number, const PtpTimestamp& timestamp,
                                       const PortIdentity& requesting_port_identity) {
    std::vector<std::uint8_t> body;
    append_bytes(body, encode_timestamp(timestamp));
    append_port_identity(body, requesting_port_identity);
    PtpHeader header =
        make_header(message_type, {clock_identity, port_number}, sequence_id, domain_number);
    return build_message(header, body);
}

}  // namespace

PtpHeader make_header(std::uint8_t message_type, const PortIdentity& source,
                      std::uint16_t sequence_id, std::uint8_t domain_number) {
    const TypeDefaults& defaults = defaults_for(message_type);
    PtpHeader header;
    header.message_type = message_type;
    header.message_length = static_cast<std::uint16_t>(defaults.length);
    header.domain_number = domain_number;
    header.flag_field = defaults.flag_field;
    header.source_port_identity = source;
    header.sequence_id = sequence_id;
    header.control_field = defaults.control_field;
    header.log_message_interval = defaults.log_message_interval;
    return header;
}

std::vector<std::uint8_t> build_message(const PtpHeader& header,
                                        std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    out.reserve(PTP_HEADER_SIZE + body.size());
    out.push_back(static_cast<std::uint8_t>((header.transport_specific << wire::TRANSPORT_SPECIFIC_SHIFT) |
                                            (header.message_type & wire::NIBBLE_MASK)));
    out.push_back(header.version & wire::NIBBLE_MASK);
    append_be(out, header.message_length, 2);
    out.push_back(header.domain_number);
    out.push_back(0);  // reserved
    append_be(out, header.flag_field, 2);
    append_be(out, static_cast<std::uint64_t>(header.correction_field), 8);
    append_be(out, 0, 4);  // reserved
    append_port_identity(out, header.source_port_identity);
    append_be(out, header.sequence_id, 2);
    out.push_back(header.control_field);
    out.push_back(static_cast<std::uint8_t>(header.log_message_interval));
    append_bytes(out, body);
    return out;
}

std::array<std::uint8_t, PTP_TIMESTAMP_SIZE> encode_timestamp(const PtpTimestamp& timestamp) {
    std::vector<std::uint8_t> bytes;
    append_be(bytes, timestamp.seconds, 6);
    append_be(bytes, timestamp.nanoseconds, 4);
    std::array<std::uint8_t, PTP_TIMESTAMP_SIZE> out{};
    std::ranges::copy(bytes, out.begin());
    return out;
}

std::vector<std::uint8_t> build_sync(const ClockIdentity& clock_identity,
                                     std::uint16_t port_number, std::uint16_t sequence_id,
                                     std::uint8_t domain_number,
                                     const PtpTimestamp& origin_timestamp) {
    return build_timestamped(PTP_SYNC, clock_identity, port_number, sequence_id, domain_number,
                             origin_timestamp);
}

std::vector<std::uint8_t> build_follow_up(const ClockIdentity& clock_identity,
                                          std::uint16_t port_number, std::uint16_t sequence_id,
                                          std::uint8_t domain_number,
                                          const PtpTimestamp& precise_origin_timestamp) {
    return build_timestamped(PTP_FOLLOW_UP, clock_identity, port_number, sequence_id,
                             domain_number, precise_origin_timestamp);
}

std::vector<std::uint8_t> build_delay_req(const ClockIdentity& clock_identity,
                                          std::uint16_t port_number, std::uint16_t sequence_id,
                                          std::uint8_t domain_number,
                                          const PtpTimestamp& origin_timestamp) {
    return build_timestamped(PTP_DELAY_REQ, clock_identity, port_number, sequence_id,
                             domain_number, origin_timestamp);
}

std::vector<std::uint8_t> build_delay_resp(const ClockIdentity& clock_identity,
                                           std::uint16_t port_number, std::uint16_t sequence_id,
                                           std::uint8_t domain_number,
                                           const PtpTimestamp& receive_timestamp,
                                           const PortIdentity& requesting_port_identity) {
    return build_answer(PTP_DELAY_RESP, clock_identity, port_number, sequence_id, domain_number,
                        receive_timestamp, requesting_port_identity);
}

// The ten bytes after the timestamp are reserved: zero.
std::vector<std::uint8_t> build_pdelay_req(const ClockIdentity& clock_identity,
                                           std::uint16_t port_number, std::uint16_t sequence_id,
                                           std::uint8_t domain_number,
                                           const PtpTimestamp& origin_timestamp) {
    return build_answer(PTP_PDELAY_REQ, clock_identity, port_number, sequence_id, domain_number,
                        origin_timestamp, PortIdentity{});
}

std::vector<std::uint8_t> build_pdelay_resp(const ClockIdentity& clock_identity,
                                            std::uint16_t port_number, std::uint16_t sequence_id,
                                            std::uint8_t domain_number,
                                            const PtpTimestamp& request_receipt_timestamp,
                                            const PortIdentity& requesting_port_identity) {
    return build_answer(PTP_PDELAY_RESP, clock_identity, port_number, sequence_id, domain_number,
                        request_receipt_timestamp, requesting_port_identity);
}

std::vector<std::uint8_t> build_pdelay_resp_follow_up(
    const ClockIdentity& clock_identity, std::uint16_t port_number, std::uint16_t sequence_id,
    std::uint8_t domain_number, const PtpTimestamp& response_origin_timestamp,
    const PortIdentity& requesting_port_identity) {
    return build_answer(PTP_PDELAY_RESP_FOLLOW_UP, clock_identity, port_number, sequence_id,
                        domain_number, response_origin_timestamp, requesting_port_identity);
}

std::vector<std::uint8_t> build_announce(const ClockIdentity& clock_identity,
                                         std::uint16_t port_number, std::uint16_t sequence_id,
                                         std::uint8_t domain_number,
                                         const AnnounceFields& fields) {
    std::vector<std::uint8_t> body;
    append_bytes(body, encode_timestamp(fields.origin_timestamp));
    append_be(body, static_cast<std::uint16_t>(fields.current_utc_offset), 2);
    body.push_back(0);  // reserved
    body.push_back(fields.grandmaster_priority_1);
    body.push_back(fields.clock_class);
    body.push_back(fields.clock_accuracy);
    append_be(body, fields.offset_scaled_log_variance, 2);
    body.push_back(fields.grandmaster_priority_2);
    append_bytes(body, fields.grandmaster_identity);
    append_be(body, fields.steps_removed, 2);
    body.push_back(fields.time_source);
    PtpHeader header =
        make_header(PTP_ANNOUNCE, {clock_identity, port_number}, sequence_id, domain_number);
    return build_message(header, body);
}

}  // namespace mivo_ptp
