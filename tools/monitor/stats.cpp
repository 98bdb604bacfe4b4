/*
 * Reduces delay samples to their summary figures: summarize() sorts one copy, and the median and
 * p99 are then picked by position.
 */
#include "stats.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace mivo_ptp_monitor::stats {
namespace {

// Needs at least one sample, which summarize() ensures. Four samples average elements 1 and 2;
// five take element 2.
double median_of_sorted(const std::vector<double>& sorted) {
    std::size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// Rank ceil(0.99 n), counted from 1; integer arithmetic keeps n = 100 exact.
double p99_of_sorted(const std::vector<double>& sorted) {
    // Adding 99 before the division rounds up: 100 samples give 9999 / 100 = 99, so sorted[98],
    // and a single sample gives rank 1.
    std::size_t rank = (99 * sorted.size() + 99) / 100;
    return sorted[rank - 1];
}

std::optional<double> sample_stddev(const std::vector<double>& samples) {
    if (samples.size() < 2) {
        return std::nullopt;
    }
    double mean = std::accumulate(samples.begin(), samples.end(), 0.0) /
                  static_cast<double>(samples.size());
    double squares = 0;
    for (double s : samples) {
        squares += (s - mean) * (s - mean);
    }
    return std::sqrt(squares / static_cast<double>(samples.size() - 1));
}

}  // namespace

std::optional<DelayStats> summarize(std::span<const double> samples) {
    if (samples.empty()) {
        return std::nullopt;
    }
    std::vector<double> sorted(samples.begin(), samples.end());
    std::ranges::sort(sorted);
    DelayStats stats;
    stats.count = sorted.size();
    stats.min = sorted.front();
    stats.max = sorted.back();
    stats.median = median_of_sorted(sorted);
    stats.p99 = p99_of_sorted(sorted);
    stats.stddev = sample_stddev(sorted);
    return stats;
}

std::uint64_t MessageCounts::total_messages() const {
    // The 64-bit start value sets the type of the sum; a plain 0 would add up in int.
    return std::accumulate(by_type.begin(), by_type.end(), std::uint64_t{0});
}

}  // namespace mivo_ptp_monitor::stats
