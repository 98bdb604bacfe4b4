// The numbers behind the clock's estimator and the monitor's estimate, in
// one place: a least-squares line, mean and standard deviation, median and
// quantiles, the robust spread (median absolute deviation scaled to a
// standard deviation) and the widening of a standard error for residuals
// that follow each other. Plain functions on spans of doubles; the callers
// keep their own scratch vectors, so nothing here allocates except
// robust_sigma's copy when no scratch is given.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace mivo_ptp::numeric {

/// Scales a median absolute deviation to a standard deviation for normally
/// distributed values.
inline constexpr double MAD_TO_SIGMA = 1.4826;

/// Beyond this lag-1 autocorrelation the residuals are a drift of their
/// own, not noise.
inline constexpr double MAX_CORRELATION = 0.9;

/// y = mean_y + slope * (x - mean_x); sxx is the sum of (x - mean_x)^2.
struct Line {
    double mean_x = 0, mean_y = 0, slope = 0, sxx = 0;
    double at(double x) const { return mean_y + slope * (x - mean_x); }
};

/// The least-squares line through (x[i], y[i]); nullopt with fewer than
/// two points or all of them at one x (no slope).
std::optional<Line> least_squares(std::span<const double> x, std::span<const double> y);

double mean(std::span<const double> values);
/// The sample standard deviation; 0 with fewer than two values.
double sample_sigma(std::span<const double> values);

/// The p-quantile (0..1, the value at index floor(p * (n - 1)) of the sorted
/// values); reorders `values`, which must not be empty.
double quantile(std::span<double> values, double p);
/// The median (the mean of the middle two for an even count); reorders.
double median(std::span<double> values);
/// 1.4826 x the median of |value - centre|; `scratch` is overwritten.
double robust_sigma(std::span<const double> values, double centre, std::vector<double>& scratch);

/// Residuals that follow each other (a load that lasts, a queue that
/// drains) carry less news than independent ones: a standard error computed
/// as if they were independent is widened by sqrt((1 + rho) / (1 - rho))
/// for their lag-1 autocorrelation rho (0..MAX_CORRELATION), as for noise of
/// the first-order autoregressive kind.
double widening_factor(std::span<const double> residuals);

}  // namespace mivo_ptp::numeric
