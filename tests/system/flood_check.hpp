// The verdict on everything the helper wrote during the flood, decoded once
// the flood is over. Every forwarded message is first judged by its type
// (a DELAY_REQ, or a DELAY_RESP that answers another clock, must never
// come), then traced back to the one datagram it claims to be and compared
// with it byte for byte; the acknowledgements must be those of the own
// messages, in order; stderr may hold nothing but invalid-datagram warnings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "flood_tap.hpp"
#include "flood_traffic.hpp"

namespace mivo_ptp::system_tests {

struct FloodVerdict {
    FloodCounts forwarded{};  // flood datagrams, by kind
    std::uint64_t invalid_warnings = 0;
};

/// The first fault found is the error. `own_messages`: the number of own
/// DELAY_REQs sent, with sequence ids 0, 1, ...; one marker is expected on
/// each of the two sockets.
std::expected<FloodVerdict, std::string> check_flood_output(const TapOutput& output, std::uint64_t helper_clock_id,
                                                            std::size_t own_messages);

/// The marker a peer on `port` sends at the end of the flood.
Bytes flood_marker(std::uint16_t port);

}  // namespace mivo_ptp::system_tests
