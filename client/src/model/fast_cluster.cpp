// The split between the two clusters is the one that leaves the least
// variance within them (the largest between them), found in one pass over
// the sorted delays with running sums.
#include "model/fast_cluster.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace mivo_ptp::fast_cluster {
namespace {

// Takes the nearest rank without interpolating, and needs a non-empty span since size() - 1 would
// wrap. Of 64 delays, p = 1/32 gives lround(1.97) = 2, the third smallest.
double at(std::span<const double> sorted, double p) {
    auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(sorted.size() - 1)));
    return sorted[i];
}

double central_width(std::span<const double> sorted) { return at(sorted, 0.9) - at(sorted, 0.1); }

}  // namespace

std::optional<double> reach(std::span<double> delays) {
    std::size_t n = delays.size();
    if (n < MIN_DELAYS) {
        return std::nullopt;
    }
    std::ranges::sort(delays);
    double total = 0;
    for (double d : delays) {
        total += d;
    }
    // With n = 64 the split runs from 16 to 48, so both clusters hold delays and n - k stays above
    // zero.
    auto first = static_cast<std::size_t>(std::ceil(FEWEST_SHARE * static_cast<double>(n)));
    auto last = static_cast<std::size_t>(std::floor(MOST_SHARE * static_cast<double>(n)));
    double below = 0;
    std::size_t split = first;
    double best = -1;
    for (std::size_t k = 1; k <= last; ++k) {
        below += delays[k - 1];
        // Skipped only after the addition, as the sum needs the delays before the first allowed
        // split too.
        if (k < first) {
            continue;
        }
        double fast_mean = below / static_cast<double>(k);
        double slow_mean = (total - below) / static_cast<double>(n - k);
        // The variance between the clusters times n squared, a constant that does not move the
        // maximum.
        double between = static_cast<double>(k) * static_cast<double>(n - k) * (slow_mean - fast_mean) *
                         (slow_mean - fast_mean);
        if (between > best) {
            best = between;
            split = k;
        }
    }
    std::span<const double> fast = delays.first(split);
    std::span<const double> slow = delays.subspan(split);
    double low = at(fast, 0.9);
    double high = at(slow, 0.1);
    double gap = high - low;
    // Equality counts as no gap, which covers identical delays: gap and widths are all 0.
    if (gap <= GAP_RATIO * std::max(central_width(fast), central_width(slow))) {
        return std::nullopt;
    }
    // For example, low 100, high 1100 and a reference of 30 give 600 - 30 = 570.
    return (low + high) / 2 - at(delays, REFERENCE_SHARE);
}

}  // namespace mivo_ptp::fast_cluster
