// The slave's estimate of the master's clock against the local monotonic
// clock: a least-squares line through the offsets (master time minus local
// monotonic time) of the last WINDOW exchanges, plotted against their local
// receive times. Its slope is the frequency offset of the local clock against
// the master; the distance of each new offset from the line fitted to the
// exchanges before it is the offset residual, what a clock steered by this
// estimate would still see.
//
// Outliers: an exchange whose path delay lies more than OUTLIER_MADS median
// absolute deviations (and at least OUTLIER_FLOOR_NS) above the median delay
// of the window is left out of the fit and out of the residual statistics.
// A delayed SYNC or DELAY_REQ lengthens the measured delay by half its lag
// and moves the offset by as much, so the delay names the bad exchanges. The
// rule is applied to the whole window on every fit, so a first exchange that
// only looks normal because nothing came before it is dropped later.
//
// A new master starts a new estimate (reset()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#include <optional>

namespace mivo_ptp::estimate {

inline constexpr std::size_t WINDOW = 64;
inline constexpr double OUTLIER_MADS = 5.0;
inline constexpr double OUTLIER_FLOOR_NS = 10'000.0;
/// Samples needed before a fit is made, and before the outlier rule applies.
inline constexpr std::size_t MIN_FIT_SAMPLES = 3;

struct Sample {
    /// Local monotonic receive time of the SYNC (t2), ns.
    std::uint64_t local_ns = 0;
    /// Master time minus local monotonic time, ns.
    std::int64_t offset_ns = 0;
    double delay_ns = 0;
};

/// A straight line through (local time, offset), with the standard error of
/// its slope.
struct Fit {
    std::size_t samples = 0;
    /// Frequency offset of the master against the local clock, ppm: the
    /// master's clock gains this many µs per second of local time.
    double freq_ppm = 0;
    /// Standard error of freq_ppm: the regression's, widened for residuals
    /// correlated from one exchange to the next, or, from 32 samples on, a
    /// delete-a-block jackknife's (8 blocks) when that is larger; 0 with
    /// fewer than three samples.
    double freq_stderr_ppm = 0;
    /// How far `offset_ns` at local time `local_ns` lies above the line.
    double residual(std::uint64_t local_ns, std::int64_t offset_ns) const;

    std::uint64_t origin_ns = 0;
    std::int64_t origin_offset_ns = 0;
    double mean_x_s = 0;
    double mean_y_ns = 0;
    /// The slope in ns per second (ppb).
    double slope_ns_per_s = 0;
};

/// What one exchange did to the estimate.
struct Update {
    bool outlier = false;
    /// Offset minus the line fitted before this exchange; nullopt for an
    /// outlier and until there is a line.
    std::optional<double> residual_ns;
};

/// Least-squares fit of `samples` (outliers included: callers filter).
std::optional<Fit> fit_line(std::span<const Sample> samples);

/// Whether `delay_ns` is an outlier among the delays of `window`.
bool is_outlier(double delay_ns, std::span<const Sample> window);

class Estimator {
public:
    Update add(const Sample& sample);
    void reset() { window_.clear(); }
    /// The fit over the window's samples that pass the outlier rule.
    std::optional<Fit> fit() const;

private:
    std::vector<Sample> window_;
};

}  // namespace mivo_ptp::estimate
