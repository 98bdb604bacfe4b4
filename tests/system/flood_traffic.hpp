// The datagrams of the flood test. Datagram `index` of sender `sender` is a
// pure function of the two, so a forwarded message can be traced back to the
// one datagram it must equal: every valid message carries the sender as its
// sourcePortIdentity's port number and the index in the nanoseconds of the
// timestamp at offset 34. The kinds repeat with the index, so that valid and
// invalid datagrams, filtered and forwarded ones, are mixed throughout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wire.hpp"

namespace mivo_ptp::system_tests {

/// Port numbers of the senders: one thread on each PTP port, and the
/// markers that end the flood.
inline constexpr std::uint16_t FLOOD_EVENT_SENDER = 1;
inline constexpr std::uint16_t FLOOD_GENERAL_SENDER = 2;
inline constexpr std::uint16_t FLOOD_MARKER_SENDER = 3;

enum class FloodKind : std::uint8_t {
    Sync,
    FollowUp,
    Announce,
    DelayRespForHelper,  // answers the helper: forwarded
    DelayReq,            // dropped, whoever sent it
    ForeignDelayResp,    // answers another clock: dropped
    Truncated,           // a valid message cut short: does not parse
    Garbage,             // random bytes that do not parse
};
inline constexpr std::size_t FLOOD_KIND_COUNT = 8;

using FloodCounts = std::array<std::uint64_t, FLOOD_KIND_COUNT>;

std::string_view flood_kind_name(FloodKind kind);

/// Whether the helper is to forward datagrams of this kind.
bool flood_kind_passes(FloodKind kind);

FloodKind flood_kind(std::uint32_t index);

/// Datagram `index` of `sender` (a PTP port number, 1 or more) for a helper
/// whose identity read big-endian is `helper_clock_id`.
Bytes flood_datagram(std::uint16_t sender, std::uint32_t index, std::uint64_t helper_clock_id);

struct FloodOrigin {
    std::uint16_t sender = 0;
    std::uint32_t index = 0;
};

/// Where a valid flood message claims to come from; nullopt if it is too
/// short to carry the fields.
std::optional<FloodOrigin> flood_origin(std::span<const std::uint8_t> message);

}  // namespace mivo_ptp::system_tests
