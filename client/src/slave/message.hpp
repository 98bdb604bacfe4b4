// A relayed PTP message as the slave reads it: where and when it arrived and
// the few fields that master selection and the delay measurement need.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp::message {

struct ReceivedMessage {
    std::uint8_t interface_index = 0;
    /// Arrived on the general socket (port 320) rather than the event socket.
    bool general = false;
    /// The helper's receive time, monotonic nanoseconds.
    std::uint64_t receive_time = 0;
    mivo_ptp::PtpHeader header;
    /// The timestamp at the start of the body of SYNC, DELAY_REQ, FOLLOW_UP,
    /// DELAY_RESP and ANNOUNCE, when the message is long enough to hold it.
    std::optional<mivo_ptp::PtpTimestamp> timestamp;
    /// DELAY_RESP only, when long enough.
    std::optional<mivo_ptp::PortIdentity> requesting_port_identity;
    /// ANNOUNCE only, when long enough (64 bytes).
    std::optional<mivo_ptp::AnnounceFields> announce;
    /// Who sent it, from a helper started with --unicast.
    std::optional<mivo_ptp::PacketSender> sender;
};

/// nullopt for a message shorter than the 34-byte common header (the helper
/// forwards none, but the slave does not rely on that).
std::optional<ReceivedMessage> read_message(const mivo_ptp::PacketFrame& frame);

bool is_two_step(const mivo_ptp::PtpHeader& header);

/// The body of an ANNOUNCE of at least 64 bytes; the type is not checked.
std::optional<mivo_ptp::AnnounceFields> read_announce(std::span<const std::uint8_t> message);

}  // namespace mivo_ptp::message
