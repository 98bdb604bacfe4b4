// What the read-path benchmarks (clock-now-bench, time-page-bench) share:
// the monotonic clock as they read it, and a locked snapshot to publish,
// with a mapping and bound terms of a plausible size.
#pragma once

#include <time.h>

#include <cstdint>

#include "mivo_ptp/clock_types.hpp"

namespace mivo_ptp::bench {

inline std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

/// The n-th snapshot a writer publishes, based now.
inline ClockSnapshot locked_snapshot(std::uint64_t n) {
    ClockSnapshot s;
    s.generation = n;
    s.state = ClockState::locked;
    s.mapped = true;
    s.base_monotonic_ns = monotonic_ns();
    s.base_time = {1'700'000'000, 0};
    s.frequency_ppb = 12.5;
    s.allowance_ns = 5'000;
    s.offset_bound_ns = 300;
    s.frequency_bound_ppb = 30;
    s.wander_ppb_per_s = 5;
    return s;
}

}  // namespace mivo_ptp::bench
