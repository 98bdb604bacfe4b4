// What the fake helper plays and what a monitor watching it must therefore
// measure: a master whose clock runs OFFSET_NS ahead of the monotonic clock,
// behind a path of DELAY_NS, with correction fields that have fractions of a
// nanosecond so that a lost or misapplied correction shows in the result.
#pragma once

#include <cstdint>

#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp_monitor::fake {

inline constexpr std::uint64_t MASTER_CLOCK = 0x001122FFFE334455;
inline constexpr const char* MASTER_PORT_IDENTITY = "001122.fffe.334455-1";
/// Announces first, in domain 1: a monitor of domain 0 must not follow it.
inline constexpr std::uint64_t OTHER_DOMAIN_CLOCK = 0x0A0B0CFFFE0D0E0F;
inline constexpr std::uint64_t HELPER_CLOCK = 0x02AABBFFFECCDDEE;

/// Master time minus monotonic time.
inline constexpr std::int64_t OFFSET_NS = 1'700'000'000'123'456'789;
inline constexpr double DELAY_NS = 1000.25;

/// Correction fields in 2^-16 ns: SYNC 1.5 ns and FOLLOW_UP 2.25 ns for a
/// two-step master, 3.75 ns in the SYNC of a one-step one; DELAY_RESP 0.75 ns.
inline constexpr std::int64_t SYNC_CORRECTION = 98'304;
inline constexpr std::int64_t FOLLOW_UP_CORRECTION = 147'456;
inline constexpr std::int64_t ONE_STEP_SYNC_CORRECTION = 245'760;
inline constexpr std::int64_t RESP_CORRECTION = 49'152;
/// DELAY_NS plus the SYNC-side corrections, and plus the DELAY_RESP one: the
/// whole nanoseconds that the master's timestamps differ by.
inline constexpr std::int64_t SYNC_PATH_NS = 1004;
inline constexpr std::int64_t RESP_PATH_NS = 1001;

/// p2p: the master's port answers our PDELAY_REQs over a link of
/// PEER_DELAY_NS, with corrections of 0.75 ns in the PDELAY_RESP and 1.25 ns
/// in its FOLLOW_UP; t4 - t1 - (t3 - t2) is twice the delay plus them.
inline constexpr double PEER_DELAY_NS = 800.5;
inline constexpr std::int64_t PDELAY_RESP_CORRECTION = 49'152;
inline constexpr std::int64_t PDELAY_FOLLOW_UP_CORRECTION = 81'920;
inline constexpr std::int64_t PEER_ROUND_TRIP_NS = 1603;
/// Its one PDELAY_REQ of its own, whose correction (0.5 ns) our answer's
/// FOLLOW_UP must carry.
inline constexpr std::uint16_t NEIGHBOUR_REQUEST_SEQ = 4321;
inline constexpr std::int64_t PDELAY_REQ_CORRECTION = 32'768;

}  // namespace mivo_ptp_monitor::fake
