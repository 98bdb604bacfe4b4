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

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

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

/// The mapping's arithmetic as defined: doubles for the gain and the
/// bound's terms, the gain rounded half away from zero, the bounds rounded
/// up; 128-bit where 64 bits do not hold the time. The elapsed time is the
/// difference of two unsigned readings taken as signed: a reader's
/// monotonic time may be a little older than the snapshot it reads.
inline void map_time_exact(const ClockMapping& m, ClockState state, std::uint64_t monotonic_ns,
                           ClockReading& reading) noexcept {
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

/// The short path's reach: an elapsed time below 2^40 ns (18 minutes), a
/// gain of at most 1 % (the page's own limit), the master's seconds of 62
/// bits; a bound below 2^30 ns.
inline constexpr std::int64_t SHORT_ELAPSED_NS = std::int64_t{1} << 40;
inline constexpr double SHORT_MAX_PPB = 1e7;

/// A gain's fraction this close to a half, or a bound's to a whole
/// nanosecond, is left to map_time_exact: in the short path's reach the two
/// paths' values differ by less than a quarter of these margins (the
/// doubles' relative error of a few 2^-53 on values below 2^34 and 2^30
/// ns, the rate's fixed point 2^-65 per ns elapsed), so that outside them
/// both round to the same nanosecond. As Q64 and Q32 fractions.
inline constexpr std::uint64_t HALF_MARGIN_Q64 = std::uint64_t{1} << 50;  // 2^-14 ns
inline constexpr std::int64_t WHOLE_MARGIN_Q32 = std::int64_t{1} << 16;  // 2^-16 ns

/// The rate as a Q64 fixed-point factor (gain per ns elapsed), and the
/// bound's terms scaled to 2^-32 ns (a scaling by a power of two: exact).
/// Made from the mapping's doubles, apart from the clock's reading: they
/// are computed while the clock is read.
struct ShortTerms {
    std::int64_t rate_q64;
    double bound_q32, max_q32, expected_q32;  // the offset terms
    double frequency_q32, expected_frequency_q32;  // per ns elapsed
    double wander_q32;  // per ns^2
};

inline ShortTerms short_terms(const ClockMapping& m) noexcept {
    constexpr double Q32 = 0x1p32;
    double bound = m.allowance_ns + m.offset_bound_ns;
    double max = m.max_offset_ns > 0 ? m.max_offset_ns : bound;
    return {static_cast<std::int64_t>(m.frequency_ppb * (0x1p64 * 1e-9)),
            std::min(bound, max) * Q32,
            max * Q32,
            m.expected_offset_ns * Q32,
            m.frequency_bound_ppb * (1e-9 * Q32),
            m.expected_frequency_ppb * (1e-9 * Q32),
            m.wander_ppb_per_s / 2 * (1e-18 * Q32)};
}

/// A bound in 2^-32 ns, truncated, to whole ns rounded up; false when it is
/// within the margin above a whole ns, or below one (the doubles' error is
/// relative: below 1 ns only 0 itself is in doubt).
inline bool short_bound(std::int64_t q32, std::uint64_t& ns) noexcept {
    ns = static_cast<std::uint64_t>(q32 >> 32) + 1;
    return ((q32 + WHOLE_MARGIN_Q32) & 0xFFFF'FFFF) >= 2 * WHOLE_MARGIN_Q32 ||
           static_cast<std::uint64_t>(q32 - 1) < WHOLE_MARGIN_Q32;
}

/// double to int64, truncated; a value out of range (or NaN) gives
/// INT64_MIN, which the callers' range checks refuse. On x86-64 that is
/// the instruction itself (a C++ conversion out of range is undefined).
inline std::int64_t truncate(double x) noexcept {
#if defined(__x86_64__)
    return _mm_cvttsd_si64(_mm_set_sd(x));
#else
    return x >= -0x1p63 && x < 0x1p63 ? static_cast<std::int64_t>(x) : INT64_MIN;
#endif
}

/// map_time_exact's reading by a shorter path from the clock's reading to
/// the results: the gain as a 128-bit product of the elapsed time and the
/// rate, the seconds carried by two compares, the three bounds' shared
/// terms once, each rounded up by an integer shift. False, with `reading`
/// partly written, for what lies outside its reach or its margins.
inline bool map_time_short(const ClockMapping& m, std::uint64_t monotonic_ns, ClockReading& reading) noexcept {
    if (!(std::abs(m.frequency_ppb) <= SHORT_MAX_PPB) ||
        static_cast<std::uint64_t>(m.base_time.seconds) + FAST_SECONDS >= 2 * static_cast<std::uint64_t>(FAST_SECONDS))
        [[unlikely]] {
        return false;
    }
    ShortTerms k = short_terms(m);
    auto elapsed = static_cast<std::int64_t>(monotonic_ns - m.base_monotonic_ns);
    if (static_cast<std::uint64_t>(elapsed) + SHORT_ELAPSED_NS >= 2 * static_cast<std::uint64_t>(SHORT_ELAPSED_NS))
        [[unlikely]] {
        return false;
    }
    // The gain, rounded to the nearest ns: the product plus a half, floored.
    __extension__ typedef __int128 Wide;
    Wide gain = Wide{elapsed} * k.rate_q64 + (Wide{1} << 63);
    auto fraction = static_cast<std::uint64_t>(gain);
    std::int64_t ns = std::int64_t{m.base_time.nanoseconds} + elapsed + static_cast<std::int64_t>(gain >> 64);
    constexpr std::int64_t S = 1'000'000'000;
    std::int64_t seconds = m.base_time.seconds;
    if (fraction + HALF_MARGIN_Q64 < 2 * HALF_MARGIN_Q64 || static_cast<std::uint64_t>(ns) >= 4 * S) [[unlikely]] {
        return false;
    }
    // Without branches: whether a second is carried is as likely as not.
    std::int64_t two = -std::int64_t{ns >= 2 * S};
    ns -= two & (2 * S);
    std::int64_t one = -std::int64_t{ns >= S};
    ns -= one & S;
    seconds += (two & 2) - one;
    reading.time = PtpTime{seconds, static_cast<std::uint32_t>(ns)};

    double dt = std::abs(static_cast<double>(elapsed));
    double wander = k.wander_q32 * (dt * dt);
    double frequency = k.frequency_q32 * dt;
    double max = k.max_q32 + frequency;
    std::int64_t bound = truncate(k.bound_q32 + frequency + wander);
    std::int64_t expected = truncate(std::min(k.expected_q32 + k.expected_frequency_q32 * dt, max) + wander);
    std::int64_t max_error = truncate(max + wander);
    // Negative, out of range or NaN (a snapshot filled in by hand): the
    // sign bit or bit 62. In range, bound and expected are at most max.
    if (((bound | expected | max_error) >> 62) != 0) [[unlikely]] {
        return false;
    }
    return short_bound(bound, reading.bound_ns) & short_bound(max_error, reading.max_error_ns) &
           short_bound(expected, reading.expected_error_ns);
}

}  // namespace clock_mapping

/// A snapshot's mapping, field by field by name.
inline ClockMapping mapping_of(const ClockSnapshot& s) noexcept {
    return {.base_monotonic_ns = s.base_monotonic_ns,
            .base_time = s.base_time,
            .frequency_ppb = s.frequency_ppb,
            .allowance_ns = s.allowance_ns,
            .offset_bound_ns = s.offset_bound_ns,
            .frequency_bound_ppb = s.frequency_bound_ppb,
            .wander_ppb_per_s = s.wander_ppb_per_s,
            .expected_offset_ns = s.expected_offset_ns,
            .expected_frequency_ppb = s.expected_frequency_ppb,
            .max_offset_ns = s.max_offset_ns};
}

/// The reading without a mapping: the state, and no bound.
inline void unmapped_reading(ClockState state, ClockReading& reading) noexcept {
    reading.state = state;
    reading.bound_ns = UNBOUNDED_NS;
    reading.expected_error_ns = UNBOUNDED_NS;
    reading.max_error_ns = UNBOUNDED_NS;
}

/// ClockSnapshot::at() of a mapped snapshot in `state`, into `reading`:
/// map_time_exact's results, by the short path where it reaches.
inline void map_time(const ClockMapping& m, ClockState state, std::uint64_t monotonic_ns,
                     ClockReading& reading) noexcept {
    reading.state = state;
    if (!clock_mapping::map_time_short(m, monotonic_ns, reading)) [[unlikely]] {
        clock_mapping::map_time_exact(m, state, monotonic_ns, reading);
    }
}

}  // namespace mivo_ptp
