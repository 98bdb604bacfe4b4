// The one clock of the relay. Receive times and send times are both readings
// of the monotonic clock, so the main process can subtract them from each
// other no matter how the wall clock is stepped.
#pragma once

#include <cstdint>
#include <ctime>

namespace mivo_ptp_helper::clock {

// A clock reading as nanoseconds, in unsigned 64-bit arithmetic (room for
// some 584 years of uptime).
constexpr std::uint64_t from_timespec(const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Nanoseconds of the monotonic clock; 0 if the clock cannot be read. Never
// fails and writes no log record: a failed reading travels as a 0 stamp.
std::uint64_t time();

}  // namespace mivo_ptp_helper::clock
