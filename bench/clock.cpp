/*
 * Reads and sleeps on one clock, so deadlines can be built from now_ns() readings.
 */
#include "clock.hpp"

#include <ctime>

namespace mivo_bench {

std::uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

void wait_until(std::uint64_t deadline_ns) {
    timespec t{static_cast<time_t>(deadline_ns / 1'000'000'000u), static_cast<long>(deadline_ns % 1'000'000'000u)};
    // The deadline is absolute, so a sleep interrupted by a signal restarts without lengthening
    // the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

}  // namespace mivo_bench
