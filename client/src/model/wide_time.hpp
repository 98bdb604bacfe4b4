// PTP time as 128-bit nanoseconds, for the clock's arithmetic: 48-bit
// seconds times 10^9 do not fit 64 bits, and a monotonic difference may be
// anything from -2^63 to 2^63 ns.
#pragma once

#include <cstdint>

#include "mivo_ptp/clock_types.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp::wide_time {

__extension__ typedef __int128 Wide;

inline constexpr Wide NS_PER_S = 1'000'000'000;

/// Seconds rounded towards minus infinity, so nanoseconds stay 0..10^9-1.
inline PtpTime from_wide(Wide ns) {
    Wide seconds = ns / NS_PER_S;
    Wide rest = ns % NS_PER_S;
    if (rest < 0) {
        rest += NS_PER_S;
        --seconds;
    }
    return {static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(rest)};
}

inline Wide to_wide(const PtpTime& t) { return Wide{t.seconds} * NS_PER_S + t.nanoseconds; }

inline Wide to_wide(const PtpTimestamp& t) { return Wide{t.seconds} * NS_PER_S + t.nanoseconds; }

}  // namespace mivo_ptp::wide_time
