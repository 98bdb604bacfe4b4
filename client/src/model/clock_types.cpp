// The snapshot's names and arithmetic; the mapping's own arithmetic is
// model/clock_mapping.hpp's, inline for the readers of the time page.
#include "mivo_ptp/clock_types.hpp"

#include <algorithm>
#include <cmath>

#include "model/clock_mapping.hpp"
#include "model/wide_time.hpp"

namespace mivo_ptp {

using wide_time::to_wide;
using wide_time::Wide;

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
    // Reached when the value matches no enumerator, for example an integer cast to ClockState.
    return "unknown";
}

std::string_view timescale_name(Timescale timescale) {
    return timescale == Timescale::ptp ? "PTP" : "ARB";
}

ClockReading ClockSnapshot::at(std::uint64_t monotonic_ns) const noexcept {
    ClockReading reading;
    // Without a mapping there is nothing to convert: the state alone shapes the reading, and
    // monotonic_ns is ignored.
    if (!mapped) {
        unmapped_reading(state, reading);
        return reading;
    }
    map_time(mapping_of(*this), state, monotonic_ns, reading);
    // Must follow map_time, since it converts the PTP time just written there.
    reading.utc = utc(reading.time);
    return reading;
}

std::optional<std::int64_t> ClockSnapshot::offset_ns(std::uint64_t monotonic_ns) const noexcept {
    if (!mapped) {
        return std::nullopt;
    }
    // Widened before subtracting, because a whole master time less an unsigned 64-bit count need
    // not fit in 64 bits.
    Wide offset = to_wide(at(monotonic_ns).time) - static_cast<Wide>(monotonic_ns);
    constexpr Wide low = INT64_MIN;
    constexpr Wide high = INT64_MAX;
    // Saturates instead of wrapping: a difference of 2^63 comes back as INT64_MAX, 2^63 - 1.
    return static_cast<std::int64_t>(offset < low ? low : offset > high ? high : offset);
}

std::optional<PtpTime> ClockSnapshot::utc(const PtpTime& ptp) const noexcept {
    if (!has_master || master.timescale != Timescale::ptp || !master.utc_offset_valid) {
        return std::nullopt;
    }
    // The offset is whole seconds, so nanoseconds carry over: 1000 s with an offset of 37 gives
    // 963 s.
    return PtpTime{ptp.seconds - master.utc_offset, ptp.nanoseconds};
}

}  // namespace mivo_ptp
