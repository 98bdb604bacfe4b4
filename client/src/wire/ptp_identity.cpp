// Names and notations: message type names, and identities written the way
// PTP tools print them (three bytes, two bytes, three bytes, then the port).
#include <fmt/format.h>

#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp {
namespace {

// By messageType value; the unassigned ones are reserved.
constexpr std::string_view MESSAGE_TYPE_NAMES[16] = {
    "SYNC",      "DELAY_REQ",  "PDELAY_REQ",           "PDELAY_RESP",
    "RESERVED",  "RESERVED",   "RESERVED",             "RESERVED",
    "FOLLOW_UP", "DELAY_RESP", "PDELAY_RESP_FOLLOW_UP", "ANNOUNCE",
    "SIGNALING", "MANAGEMENT", "RESERVED",             "RESERVED",
};

}  // namespace

std::string_view message_type_name(std::uint8_t message_type) {
    return message_type < 16 ? MESSAGE_TYPE_NAMES[message_type] : "RESERVED";
}

std::string format_clock_identity(const ClockIdentity& id) {
    return fmt::format("{:02x}{:02x}{:02x}.{:02x}{:02x}.{:02x}{:02x}{:02x}", id[0], id[1], id[2],
                       id[3], id[4], id[5], id[6], id[7]);
}

std::string format_port_identity(const PortIdentity& port_identity) {
    return fmt::format("{}-{}", format_clock_identity(port_identity.clock_identity),
                       port_identity.port_number);
}

ClockIdentity clock_identity_from_u64(std::uint64_t value) {
    ClockIdentity identity{};
    for (std::size_t i = 0; i < identity.size(); ++i) {
        identity[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
    }
    return identity;
}

std::uint64_t clock_identity_to_u64(const ClockIdentity& clock_identity) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : clock_identity) {
        value = (value << 8) | byte;
    }
    return value;
}

}  // namespace mivo_ptp
