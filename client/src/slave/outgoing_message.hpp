// A message the slave wants sent through the helper: a DELAY_REQ, a
// PDELAY_REQ or PDELAY_RESP (EVENT frames), a PDELAY_RESP_FOLLOW_UP
// (GENERAL), or with a destination the unicast EVENT_TO/GENERAL_TO. The
// sequence id is the message's own, as the helper's SEND_TIME_ACK names it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace mivo_ptp {

/// An IPv4 address, first octet first, as frames carry it.
using Ipv4Address = std::array<std::uint8_t, 4>;

struct OutgoingMessage {
    std::uint8_t interface_index = 0;
    bool general = false;
    std::vector<std::uint8_t> message;
    /// A unicast destination (EVENT_TO/GENERAL_TO); nullopt: the group.
    std::optional<Ipv4Address> destination = std::nullopt;
    std::uint16_t sequence_id = 0;
};

}  // namespace mivo_ptp
