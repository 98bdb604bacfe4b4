// The rate is applied in integers (parts per 10^12 and a 128-bit product), so
// that the master's time is exact to the nanosecond over any span and a
// script recomputing it with the same formula gets the same figure.
#include "master_clock.hpp"

#include <cmath>

namespace mivo_test_master {
namespace {

__extension__ using Int128 = __int128;

constexpr std::int64_t PPT_PER_PPM = 1'000'000;
constexpr Int128 PPT_SCALE = 1'000'000'000'000;
constexpr std::int64_t NS_PER_S = 1'000'000'000;

}  // namespace

MasterClock::MasterClock(const MasterClockParameters& parameters)
    : parameters_(parameters),
      rate_ppt_(std::llround(parameters.ppm * static_cast<double>(PPT_PER_PPM))) {}

std::int64_t MasterClock::master_ns(std::int64_t realtime_ns) const noexcept {
    const std::int64_t elapsed = realtime_ns - parameters_.start_realtime_ns;
    // Truncation toward zero keeps the extra term within 1 ns of exact.
    const Int128 extra = static_cast<Int128>(elapsed) * rate_ppt_ / PPT_SCALE;
    std::int64_t t = parameters_.base_ns + elapsed + static_cast<std::int64_t>(extra);
    if (parameters_.step_at_realtime_ns && realtime_ns >= *parameters_.step_at_realtime_ns) {
        t += parameters_.step_ns;
    }
    return t;
}

mivo_ptp::PtpTimestamp to_ptp_timestamp(std::int64_t ns) noexcept {
    if (ns < 0) {
        return {};
    }
    return {static_cast<std::uint64_t>(ns / NS_PER_S), static_cast<std::uint32_t>(ns % NS_PER_S)};
}

}  // namespace mivo_test_master
