// The load generator's SYNC messages: valid PTP version 2 Sync messages whose
// origin timestamp carries the CLOCK_MONOTONIC time of sending (seconds and
// nanoseconds of that clock) and whose sequence id counts the messages sent.
// The generator builds one message and restamps it in place for each send.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mivo_ptp/wire.hpp"

namespace mivo_bench {

inline constexpr std::uint16_t PTP_EVENT_PORT = mivo_ptp::wire::EVENT_PORT;
inline constexpr std::uint16_t PTP_GENERAL_PORT = mivo_ptp::wire::GENERAL_PORT;
inline constexpr std::uint32_t PTP_GROUP = mivo_ptp::wire::PRIMARY_GROUP;  // host order

// Clock identity of the generator (never the relay's).
inline constexpr std::uint64_t GENERATOR_CLOCK = 0x02'00'00'ff'fe'00'00'01;

// A 44-byte Sync with sequence id 0 and a zero origin timestamp.
std::vector<std::uint8_t> make_sync();

// Writes the sequence id and the send time (ns) into a message from make_sync().
void stamp_sync(std::span<std::uint8_t> sync, std::uint16_t sequence_id, std::uint64_t send_ns);

// The send time carried by a stamped Sync, in ns; nothing if too short.
std::optional<std::uint64_t> sync_send_time(std::span<const std::uint8_t> sync);

}  // namespace mivo_bench
