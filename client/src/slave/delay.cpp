// Everything is computed in 128-bit integers of 2^-17 ns (half a unit of the
// correction fields): PTP seconds times 10^9 times 2^17 overflows 64 bits for
// any real date, and doubles would lose the nanoseconds of an offset that is
// as large as the master's whole time. Only the final delay, a small number,
// becomes a double.
#include "slave/delay.hpp"

#include <limits>

namespace mivo_ptp::delay {
namespace {

__extension__ typedef __int128 Wide;

constexpr Wide NS_PER_SECOND = 1'000'000'000;
/// Units of 2^-17 ns per nanosecond.
constexpr Wide HALF_SCALED_PER_NS = Wide{1} << 17;

Wide half_scaled(const mivo_ptp::PtpTimestamp& t) {
    return (static_cast<Wide>(t.seconds) * NS_PER_SECOND + t.nanoseconds) * HALF_SCALED_PER_NS;
}

Wide half_scaled(std::uint64_t ns) { return static_cast<Wide>(ns) * HALF_SCALED_PER_NS; }

/// A correction field (2^-16 ns) in units of 2^-17 ns.
Wide half_scaled_correction(std::int64_t correction) { return static_cast<Wide>(correction) * 2; }

Wide floor_div(Wide value, Wide divisor) {
    Wide quotient = value / divisor;
    if (value % divisor != 0 && value < 0) {
        --quotient;
    }
    return quotient;
}

// Only a master near the end of the 48-bit seconds gets here.
std::int64_t clamp_to_int64(Wide value) {
    constexpr Wide low = std::numeric_limits<std::int64_t>::min();
    constexpr Wide high = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value < low ? low : value > high ? high : value);
}

}  // namespace

Result compute(const EndToEndExchange& e) {
    Wide master_to_slave = half_scaled(e.t2) - half_scaled(e.t1);
    Wide slave_to_master = half_scaled(e.t4) - half_scaled(e.t3);
    Wide corrections = half_scaled_correction(e.sync_correction) +
                       half_scaled_correction(e.resp_correction);
    // Twice the delay, so that the division by two stays exact.
    Wide twice_delay = master_to_slave + slave_to_master - corrections;
    // offset = −(t2 − t1) + corrSync + delay; doubled, like the delay.
    Wide twice_offset = -2 * master_to_slave + 2 * half_scaled_correction(e.sync_correction) +
                        twice_delay;
    Result result;
    result.mean_path_delay_ns =
        static_cast<double>(twice_delay) / static_cast<double>(2 * HALF_SCALED_PER_NS);
    result.offset_ns = clamp_to_int64(
        floor_div(twice_offset + HALF_SCALED_PER_NS, 2 * HALF_SCALED_PER_NS));
    return result;
}

}  // namespace mivo_ptp::delay
