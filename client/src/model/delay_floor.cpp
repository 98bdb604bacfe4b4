// Six quantiles by selection (nth_element), no sort: the estimator judges
// every 8 fits over up to 512 values.
#include "model/delay_floor.hpp"

#include <algorithm>

#include "model/numeric.hpp"

namespace mivo_ptp::delay_floor {

std::optional<double> score(std::span<double> delays) {
    if (delays.empty()) {
        return std::nullopt;
    }
    double q01 = numeric::quantile(delays, 0.01);
    double q05 = numeric::quantile(delays, 0.05);
    double q50 = numeric::quantile(delays, 0.50);
    double q95 = numeric::quantile(delays, 0.95);
    // Keeps both divisors below positive; coinciding quantiles would divide by zero.
    if (q95 <= q50 || q50 <= q05) {
        return std::nullopt;
    }
    // One strong sign is enough: quantiles 8, 10, 20, 60 give 0.25 / 0.4 = 0.625 and 0.2 / 0.16 =
    // 1.25, so 0.625.
    return std::min((q50 - q05) / (q95 - q50) / SIDES_LIMIT, (q05 - q01) / (q50 - q05) / EDGE_LIMIT);
}

bool has_floor(std::span<double> delays, std::optional<bool> before, double floor_share,
               PathQuality& quality) {
    if (delays.empty()) {
        return before.value_or(true);
    }
    double floor = numeric::quantile(delays, floor_share);
    // Filled before scoring, so the figures are fresh even when the shape gives no verdict.
    quality.queueing_p50_ns = std::max(0.0, numeric::quantile(delays, 0.50) - floor);
    quality.queueing_p99_ns = std::max(0.0, numeric::quantile(delays, 0.99) - floor);
    std::optional<double> s = score(delays);
    if (!s) {
        return before.value_or(true);
    }
    // A score of 1.2 keeps an earlier floor (below 1.6) but neither starts one nor passes a first
    // judgement.
    return *s < (!before ? 1.0 : *before ? LEAVE_SCORE : ENTER_SCORE);
}

}  // namespace mivo_ptp::delay_floor
