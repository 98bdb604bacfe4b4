// Whether one direction's delays have a floor, judged by the shape of their
// distribution: queueing only ever adds delay, so where the packets meet
// queues the fastest of them are packed tight against the floor while the
// rest spread far above it; noise symmetric around a mean (jitter) has no
// such edge. The estimator selects near the floor where there is one and
// averages where there is none (estimator.hpp says why, with figures).
#pragma once

#include <optional>
#include <span>

#include "mivo_ptp/clock_types.hpp"

namespace mivo_ptp::delay_floor {

/// Two signs of a floor, each as a ratio of widths in the distribution:
/// the fast side (median to 5th percentile) against the slow side (95th
/// percentile to median), and the fastest twentieth (1st to 5th percentile)
/// against the rest of the fast half (5th to median). Normal noise gives 1
/// and 0.41, exponential queueing 0.28 and 0.06, a queue that 10 % of the
/// packets find empty about 1 and 0.01. The score is the smaller ratio to
/// its limit: normal noise 2.5, a floor below 1.
inline constexpr double SIDES_LIMIT = 0.4;
inline constexpr double EDGE_LIMIT = 0.16;
/// A first judgement takes a score below 1; later, entering takes one
/// below 0.7, leaving one above 1.6, so that a link near the edge does not
/// switch back and forth with the noise of the quantiles.
inline constexpr double ENTER_SCORE = 0.7;
inline constexpr double LEAVE_SCORE = 1.6;

/// The score of `delays` (larger: slower; reordered); nullopt when their
/// quantiles coincide (too few, or all alike).
std::optional<double> score(std::span<double> delays);

/// Whether `delays` have a floor, given the judgement before (nullopt: the
/// first); fills the queueing figures of `quality`, the median and the
/// 99th percentile above the `floor_share` quantile. Reorders `delays`.
bool has_floor(std::span<double> delays, std::optional<bool> before, double floor_share,
               PathQuality& quality);

}  // namespace mivo_ptp::delay_floor
