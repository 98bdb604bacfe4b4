// Whether one direction's delays fall into two clusters with a clear gap
// between them: a link that sends some frames straight through and holds
// the others about a millisecond (the bed's wirefilter link: half the
// frames within 20-200 us, the rest near 1.1 ms). The fast cluster is then
// not a sharp floor but a band of tens of us, whose fastest eighth moves
// with its threshold; its mean, over every frame in it, is known better
// (estimator.hpp says how much). Queueing above a floor fills the range
// above it continuously, so it has no such gap.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace mivo_ptp::fast_cluster {

/// The gap must be this many times as wide as each cluster's central 80 %
/// (from its 10th to its 90th percentile). The bed's wirefilter link gives
/// 3.3-24 over 128 SYNCs or more, its queueing beds and the quiet bridge
/// 0.8 at most (0.01-0.3 mostly).
inline constexpr double GAP_RATIO = 1.5;
/// The fast cluster holds between these shares of the delays.
inline constexpr double FEWEST_SHARE = 0.25;
inline constexpr double MOST_SHARE = 0.75;
/// Delays needed to judge.
inline constexpr std::size_t MIN_DELAYS = 64;
/// The quantile from the fast side that the reach is measured from, and
/// the cut placed from: within the fast cluster even where a few % of the
/// delays are fast (of the exchanges the clock model's screen passes on the
/// bed's wirefilter link, 12-15 % are; from their eighth, the cut lay among
/// the held ones now and then, and the delay was theirs, 0.5 ms off).
inline constexpr double REFERENCE_SHARE = 1.0 / 32;

/// Where a clear gap separates a fast cluster from the slower delays, how
/// far above the fastest REFERENCE_SHARE's quantile the middle of the gap
/// lies; nullopt where there is none. `delays`: larger is slower; sorted.
std::optional<double> reach(std::span<double> delays);

}  // namespace mivo_ptp::fast_cluster
