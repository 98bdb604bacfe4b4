// The part of a snapshot that gives the time: the mapping from monotonic
// time to the master's and the bound's terms, apart from the rest (master,
// generation), so that a reader that holds only these fields, such as the
// time page's, does the snapshot's own arithmetic without building one.
//
// The arithmetic is here, inline, because a time page reader's whole cost
// is a clock reading and this: a call and a returned struct cost as much
// as the rest. The master's time is 128-bit nanoseconds where it must be
// (48-bit seconds times 10^9 do not fit 64 bits, and the elapsed time may
// be anything from -2^63 to 2^63 ns), 64-bit where it fits: a division of
// 128 bits is a library call dearer than the clock's reading.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "mivo_ptp/clock_types.hpp"
#include "model/wide_time.hpp"

namespace mivo_ptp {

struct ClockMapping {
    std::uint64_t base_monotonic_ns = 0;
    PtpTime base_time;
    double frequency_ppb = 0;
    double allowance_ns = 0;
    double offset_bound_ns = 0;
    double frequency_bound_ppb = 0;
    double wander_ppb_per_s = 0;
    double expected_offset_ns = 0;
    double expected_frequency_ppb = 0;
    /// 0: none (a snapshot filled in by hand): the bound alone.
    double max_offset_ns = 0;
};

namespace clock_mapping {

/// ceil() without the library call: a conversion truncates, and a value
/// with a fraction is rounded up; NaN and too much: the largest bound.
inline std::uint64_t to_bound(double ns) noexcept {
    if (!(ns < 0x1p52)) [[unlikely]] {  // whole already (or NaN, or too much)
        return ns < 1.8e19 ? static_cast<std::uint64_t>(ns) : UNBOUNDED_NS - 1;
    }
    if (!(ns > 0)) {
        return 0;
    }
    // Below 2^52 a signed conversion is one instruction. A fraction is a
    // bit set below the binary point, read from the bits (not from
    // converting the whole part back, which is two conversions more on the
    // path from the clock's reading to the bound); below 1 it is all
    // fraction.
    auto whole = static_cast<std::uint64_t>(static_cast<std::int64_t>(ns));
    auto bits = std::bit_cast<std::uint64_t>(ns);
    int exponent = static_cast<int>(bits >> 52) - 1023;
    bool fraction = exponent < 0 || (bits << (12 + exponent)) != 0;
    return whole + (fraction ? 1 : 0);
}

/// llround() without the library call, for |x| below 2^52: halves go away
/// from zero as there. Only a value less than half an ulp below a half
/// (0.49999999999999994) goes up where llround() goes down: a difference
/// below the product's own rounding error, and one step shorter on the
/// path from the clock's reading to the time (about 3 ns of a reader's
/// now(), measured with bench/time_page_bench.cpp).
inline std::int64_t round_half_away(double x) noexcept {
    return static_cast<std::int64_t>(x + (x < 0 ? -0.5 : 0.5));
}

/// Below these the sums fit 64 bits (and the gain is below 2^52, where
/// adding a half is exact for every integer).
inline constexpr std::int64_t FAST_ELAPSED_NS = std::int64_t{1} << 61;
inline constexpr std::int64_t FAST_SECONDS = std::int64_t{1} << 62;

inline bool fits_64_bits(const PtpTime& base, std::int64_t elapsed, double gained) noexcept {
    return elapsed > -FAST_ELAPSED_NS && elapsed < FAST_ELAPSED_NS && std::abs(gained) < 4e15 &&
           base.seconds > -FAST_SECONDS && base.seconds < FAST_SECONDS;
}

inline PtpTime add_64(const PtpTime& base, std::int64_t elapsed, double gained) noexcept {
    std::int64_t ns = std::int64_t{base.nanoseconds} + elapsed + round_half_away(gained);
    if (ns >= 0 && ns < 4'000'000'000) [[likely]] {
        // A reading within seconds of its base: whole seconds by comparison,
        // shorter than a division on the path from the clock's reading.
        std::int64_t whole = std::int64_t{ns >= 1'000'000'000} + std::int64_t{ns >= 2'000'000'000} +
                             std::int64_t{ns >= 3'000'000'000};
        return PtpTime{base.seconds + whole, static_cast<std::uint32_t>(ns - whole * 1'000'000'000)};
    }
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    return PtpTime{base.seconds + seconds, static_cast<std::uint32_t>(rest)};
}

inline PtpTime add_wide(const PtpTime& base, std::int64_t elapsed, double gained) noexcept {
    auto rounded = static_cast<wide_time::Wide>(std::llround(gained));
    return wide_time::from_wide(wide_time::to_wide(base) + elapsed + rounded);
}

}  // namespace clock_mapping

/// ClockSnapshot::at() of a mapped snapshot in `state`, into `reading`.
/// The elapsed time is the difference of two unsigned readings taken as
/// signed: a reader's monotonic time may be a little older than the
/// snapshot it reads.
inline void map_time(const ClockMapping& m, ClockState state, std::uint64_t monotonic_ns,
                     ClockReading& reading) noexcept {
    using namespace clock_mapping;
    reading.state = state;
    auto elapsed = static_cast<std::int64_t>(monotonic_ns - m.base_monotonic_ns);
    double elapsed_ns = static_cast<double>(elapsed);
    double gained_ns = elapsed_ns * m.frequency_ppb * 1e-9;
    if (fits_64_bits(m.base_time, elapsed, gained_ns)) [[likely]] {
        reading.time = add_64(m.base_time, elapsed, gained_ns);
    } else {
        reading.time = add_wide(m.base_time, elapsed, gained_ns);
    }
    double dt = std::abs(elapsed_ns) * 1e-9;
    double wander = m.wander_ppb_per_s / 2 * dt * dt;
    double bound = m.allowance_ns + m.offset_bound_ns + m.frequency_bound_ppb * dt + wander;
    double max_error = m.max_offset_ns > 0 ? m.max_offset_ns + m.frequency_bound_ppb * dt + wander : bound;
    reading.bound_ns = to_bound(std::min(bound, max_error));
    reading.max_error_ns = to_bound(max_error);
    double expected = m.expected_offset_ns + m.expected_frequency_ppb * dt + wander;
    reading.expected_error_ns = to_bound(std::min(expected, max_error));
}

}  // namespace mivo_ptp
