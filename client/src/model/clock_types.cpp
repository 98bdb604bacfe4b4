// The snapshot's arithmetic. The master's time is handled in 128-bit
// nanoseconds: 48-bit seconds times 10^9 do not fit 64 bits, and the elapsed
// monotonic time may be anything from -2^63 to 2^63 ns.
#include "mivo_ptp/clock_types.hpp"

#include <cmath>

#include "model/wide_time.hpp"

namespace mivo_ptp {
namespace {

using wide_time::from_wide;
using wide_time::to_wide;
using wide_time::Wide;

std::uint64_t to_bound(double ns) {
    if (!(ns < 1.8e19)) {  // also NaN
        return UNBOUNDED_NS - 1;
    }
    return static_cast<std::uint64_t>(std::ceil(std::max(ns, 0.0)));
}

}  // namespace

std::string_view clock_state_name(ClockState state) {
    switch (state) {
        case ClockState::listening:
            return "listening";
        case ClockState::locking:
            return "locking";
        case ClockState::locked:
            return "locked";
        case ClockState::holdover:
            return "holdover";
    }
    return "unknown";
}

std::string_view timescale_name(Timescale timescale) {
    return timescale == Timescale::ptp ? "PTP" : "ARB";
}

std::string_view delay_mechanism_name(DelayMechanism mechanism) {
    switch (mechanism) {
        case DelayMechanism::e2e:
            return "e2e";
        case DelayMechanism::hybrid:
            return "hybrid";
        case DelayMechanism::p2p:
            return "p2p";
    }
    return "unknown";
}

// The elapsed time is the difference of two unsigned readings taken as
// signed: a reader's monotonic time may be a little older than the
// snapshot it reads.
ClockReading ClockSnapshot::at(std::uint64_t monotonic_ns) const noexcept {
    ClockReading reading;
    reading.state = state;
    if (!mapped) {
        reading.bound_ns = UNBOUNDED_NS;
        return reading;
    }
    auto elapsed = static_cast<std::int64_t>(monotonic_ns - base_monotonic_ns);
    double elapsed_ns = static_cast<double>(elapsed);
    auto gained = static_cast<Wide>(std::llround(elapsed_ns * frequency_ppb * 1e-9));
    reading.time = from_wide(to_wide(base_time) + elapsed + gained);
    double dt = std::abs(elapsed_ns) * 1e-9;
    reading.bound_ns = to_bound(allowance_ns + offset_bound_ns + frequency_bound_ppb * dt +
                                wander_ppb_per_s / 2 * dt * dt);
    reading.utc = utc(reading.time);
    return reading;
}

std::optional<std::int64_t> ClockSnapshot::offset_ns(std::uint64_t monotonic_ns) const noexcept {
    if (!mapped) {
        return std::nullopt;
    }
    Wide offset = to_wide(at(monotonic_ns).time) - static_cast<Wide>(monotonic_ns);
    constexpr Wide low = INT64_MIN;
    constexpr Wide high = INT64_MAX;
    return static_cast<std::int64_t>(offset < low ? low : offset > high ? high : offset);
}

std::optional<PtpTime> ClockSnapshot::utc(const PtpTime& ptp) const noexcept {
    if (!has_master || master.timescale != Timescale::ptp || !master.utc_offset_valid) {
        return std::nullopt;
    }
    return PtpTime{ptp.seconds - master.utc_offset, ptp.nanoseconds};
}

}  // namespace mivo_ptp
