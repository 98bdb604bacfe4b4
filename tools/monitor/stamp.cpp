/*
 * Reads the wall clock once and gives that reading as local time of day and as epoch seconds.
 */
#include "stamp.hpp"

#include <fmt/format.h>

#include <ctime>

namespace mivo_ptp_monitor {

Stamp stamp_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    // Cut, not rounded: 999,999,999 ns gives 999, never 1000.
    long millis = now.tv_nsec / 1'000'000;
    return Stamp{fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min,
                             local.tm_sec, millis),
                 static_cast<double>(now.tv_sec) + static_cast<double>(millis) / 1000.0};
}

}  // namespace mivo_ptp_monitor
