// A helper that has gone quiet. The helper writes a frame for every PTP
// message it receives, so once it has relayed the master's it is never
// quiet for long: silence for STALL_SYNC_INTERVALS of the master's SYNC
// intervals (at least MIN_STALL_NS; while the interval is unknown, of
// STALL_UNKNOWN_INTERVAL_NS) means either the network fell silent (the
// master's ANNOUNCE receipt timeout tells) or the helper does not run. The
// kernel says which: a helper that is stopped (SIGSTOP, a debugger: state T
// or t in /proc/PID/stat) is treated like one that ended, killed and
// started again after the backoff, rather than held over for as long as it
// stays stopped and then believed for the backlog it sends on SIGCONT.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mivo_ptp::detail {

inline constexpr std::uint64_t STALL_SYNC_INTERVALS = 4;
inline constexpr std::uint64_t MIN_STALL_NS = 250'000'000;
/// While the master's SYNC interval is not known.
inline constexpr std::uint64_t STALL_UNKNOWN_INTERVAL_NS = 1'000'000'000;

/// How long a helper may be silent before it is looked at.
std::uint64_t stall_after_ns(std::optional<std::int8_t> sync_log_interval);

/// The state letter of /proc/PID/stat ('R', 'S', 'T', ...); nullopt when
/// it cannot be read.
std::optional<char> process_state(pid_t pid);

/// A state in which the process runs no code until someone continues it.
bool stopped_state(char state);

}  // namespace mivo_ptp::detail
