// Just enough PTP version 2 (IEEE 1588-2008) to build the messages a main
// process sends through the helper and to read back the fields that tests and
// the monitor look at. Offsets are from the first byte of the message; every
// multi-byte field is big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mivo_ptp/wire.hpp"

namespace mivo_ptp {

using ClockIdentity = std::array<std::uint8_t, 8>;

struct PortIdentity {
    ClockIdentity clock_identity{};
    std::uint16_t port_number = 0;
    friend bool operator==(const PortIdentity&, const PortIdentity&) = default;
};

/// A PTP timestamp: 48-bit seconds and 32-bit nanoseconds on the wire.
struct PtpTimestamp {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const PtpTimestamp&, const PtpTimestamp&) = default;
};

inline constexpr std::uint8_t PTP_SYNC = wire::SYNC;
inline constexpr std::uint8_t PTP_DELAY_REQ = wire::DELAY_REQ;
inline constexpr std::uint8_t PTP_FOLLOW_UP = wire::FOLLOW_UP;
inline constexpr std::uint8_t PTP_DELAY_RESP = wire::DELAY_RESP;
inline constexpr std::uint8_t PTP_ANNOUNCE = wire::ANNOUNCE;
inline constexpr std::uint8_t PTP_PDELAY_REQ = wire::PDELAY_REQ;
inline constexpr std::uint8_t PTP_PDELAY_RESP = wire::PDELAY_RESP;
inline constexpr std::uint8_t PTP_PDELAY_RESP_FOLLOW_UP = wire::PDELAY_RESP_FOLLOW_UP;

inline constexpr std::size_t PTP_HEADER_SIZE = wire::PTP_HEADER_SIZE;
inline constexpr std::size_t PTP_TIMESTAMP_SIZE = wire::TIMESTAMP_SIZE;
inline constexpr std::size_t PTP_SYNC_SIZE = wire::SYNC_SIZE;
inline constexpr std::size_t PTP_FOLLOW_UP_SIZE = wire::FOLLOW_UP_SIZE;
inline constexpr std::size_t PTP_DELAY_REQ_SIZE = wire::DELAY_REQ_SIZE;
inline constexpr std::size_t PTP_DELAY_RESP_SIZE = wire::DELAY_RESP_SIZE;
inline constexpr std::size_t PTP_ANNOUNCE_SIZE = wire::ANNOUNCE_SIZE;
inline constexpr std::size_t PTP_PDELAY_REQ_SIZE = wire::PDELAY_REQ_SIZE;
inline constexpr std::size_t PTP_PDELAY_RESP_SIZE = wire::PDELAY_RESP_SIZE;
inline constexpr std::size_t PTP_PDELAY_RESP_FOLLOW_UP_SIZE = wire::PDELAY_RESP_FOLLOW_UP_SIZE;

/// flagField bit of a Sync whose precise time follows in a Follow_Up.
inline constexpr std::uint16_t PTP_FLAG_TWO_STEP = wire::FLAG_TWO_STEP;

/// The 34-byte common header, field by field.
struct PtpHeader {
    std::uint8_t transport_specific = 0;  // upper nibble of byte 0
    std::uint8_t message_type = 0;        // lower nibble of byte 0
    std::uint8_t version = 2;             // lower nibble of byte 1
    std::uint16_t message_length = 0;
    std::uint8_t domain_number = 0;
    std::uint16_t flag_field = 0;
    std::int64_t correction_field = 0;
    PortIdentity source_port_identity;
    std::uint16_t sequence_id = 0;
    std::uint8_t control_field = 0;
    std::int8_t log_message_interval = 0;
    friend bool operator==(const PtpHeader&, const PtpHeader&) = default;
};

/// Announce body fields; the defaults describe a free-running ordinary clock.
struct AnnounceFields {
    PtpTimestamp origin_timestamp;
    std::int16_t current_utc_offset = 37;
    std::uint8_t grandmaster_priority_1 = 128;
    std::uint8_t clock_class = 248;
    std::uint8_t clock_accuracy = 0xFE;
    std::uint16_t offset_scaled_log_variance = 0xFFFF;
    std::uint8_t grandmaster_priority_2 = 128;
    ClockIdentity grandmaster_identity{};
    std::uint16_t steps_removed = 0;
    std::uint8_t time_source = 0xA0;  // internal oscillator
};

/// The header a builder below would write for `message_type`: its length,
/// controlField and logMessageInterval as 1588-2008 has them, the two-step
/// flag on a Sync, everything else zero. Change fields and pass the result to
/// build_message() for messages the builders do not make.
PtpHeader make_header(std::uint8_t message_type, const PortIdentity& source,
                      std::uint16_t sequence_id, std::uint8_t domain_number);

/// The header exactly as given (messageLength included), then the body.
std::vector<std::uint8_t> build_message(const PtpHeader& header,
                                        std::span<const std::uint8_t> body);

std::array<std::uint8_t, PTP_TIMESTAMP_SIZE> encode_timestamp(const PtpTimestamp& timestamp);

std::vector<std::uint8_t> build_sync(const ClockIdentity& clock_identity,
                                     std::uint16_t port_number, std::uint16_t sequence_id,
                                     std::uint8_t domain_number,
                                     const PtpTimestamp& origin_timestamp);
std::vector<std::uint8_t> build_follow_up(const ClockIdentity& clock_identity,
                                          std::uint16_t port_number, std::uint16_t sequence_id,
                                          std::uint8_t domain_number,
                                          const PtpTimestamp& precise_origin_timestamp);
std::vector<std::uint8_t> build_delay_req(const ClockIdentity& clock_identity,
                                          std::uint16_t port_number, std::uint16_t sequence_id,
                                          std::uint8_t domain_number,
                                          const PtpTimestamp& origin_timestamp);
std::vector<std::uint8_t> build_delay_resp(const ClockIdentity& clock_identity,
                                           std::uint16_t port_number, std::uint16_t sequence_id,
                                           std::uint8_t domain_number,
                                           const PtpTimestamp& receive_timestamp,
                                           const PortIdentity& requesting_port_identity);
/// The peer-delay messages (two-step): a PDELAY_REQ (its ten reserved
/// bytes zero), the PDELAY_RESP with the request's receive time t2 as
/// requestReceiptTimestamp and the two-step flag, and its FOLLOW_UP with the
/// response's send time t3 as responseOriginTimestamp. A responder copies
/// the request's sequenceId and domainNumber into both.
std::vector<std::uint8_t> build_pdelay_req(const ClockIdentity& clock_identity,
                                           std::uint16_t port_number, std::uint16_t sequence_id,
                                           std::uint8_t domain_number,
                                           const PtpTimestamp& origin_timestamp);
std::vector<std::uint8_t> build_pdelay_resp(const ClockIdentity& clock_identity,
                                            std::uint16_t port_number, std::uint16_t sequence_id,
                                            std::uint8_t domain_number,
                                            const PtpTimestamp& request_receipt_timestamp,
                                            const PortIdentity& requesting_port_identity);
std::vector<std::uint8_t> build_pdelay_resp_follow_up(
    const ClockIdentity& clock_identity, std::uint16_t port_number, std::uint16_t sequence_id,
    std::uint8_t domain_number, const PtpTimestamp& response_origin_timestamp,
    const PortIdentity& requesting_port_identity);
std::vector<std::uint8_t> build_announce(const ClockIdentity& clock_identity,
                                         std::uint16_t port_number, std::uint16_t sequence_id,
                                         std::uint8_t domain_number,
                                         const AnnounceFields& fields);

/// The header fields of a message and the bytes after the header.
struct PtpHeaderView {
    PtpHeader header;
    /// Bytes from offset 34 to the end of the input; refers into the input.
    std::span<const std::uint8_t> body;
};

/// nullopt if fewer than 34 bytes. Nothing is validated: the version, the
/// messageLength and every other field are reported as found.
std::optional<PtpHeaderView> read_ptp_header(std::span<const std::uint8_t> message);

/// The timestamp at offset 34 (origin, precise origin or receive timestamp,
/// by message type); nullopt if the message is shorter than 44 bytes.
std::optional<PtpTimestamp> read_timestamp(std::span<const std::uint8_t> message);

/// The requestingPortIdentity (offset 44) of a DELAY_RESP, PDELAY_RESP or
/// PDELAY_RESP_FOLLOW_UP; nullopt if the message is shorter than 54 bytes.
/// The message type is not checked.
std::optional<PortIdentity> read_requesting_port_identity(std::span<const std::uint8_t> message);

/// "SYNC", "DELAY_REQ", "PDELAY_REQ", ... ; "RESERVED" for unassigned values.
std::string_view message_type_name(std::uint8_t message_type);

/// Clock identity in the usual notation: "001122.fffe.334455".
std::string format_clock_identity(const ClockIdentity& clock_identity);
/// Port identity in the usual notation: "001122.fffe.334455-1".
std::string format_port_identity(const PortIdentity& port_identity);

/// The identity whose eight bytes, read big-endian, are `value` (the helper
/// compares identities that way and takes "-c 0x..." in that form).
ClockIdentity clock_identity_from_u64(std::uint64_t value);
std::uint64_t clock_identity_to_u64(const ClockIdentity& clock_identity);

}  // namespace mivo_ptp
