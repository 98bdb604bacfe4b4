// The numbers behind the periodic summary lines and the end summary: every
// completed exchange goes into the estimate, and its residual and path delay
// into the statistics of the current summary interval and of the whole run.
// The run keeps every exchange (a few dozen bytes each) for the end fit and
// the plot; in p2p mode the same for every peer delay, without an estimate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "slave/peer_delay.hpp"
#include "slave_units.hpp"

namespace mivo_ptp_monitor::tracking {

/// Residuals and delays of a stretch of exchanges (outliers not included).
struct Spread {
    std::size_t exchanges = 0;
    std::size_t outliers = 0;
    /// Over the exchanges that had a residual.
    std::size_t residuals = 0;
    double residual_rms_ns = 0;
    double residual_max_ns = 0;  // largest magnitude, with its sign
    double delay_mean_ns = 0;
    /// Sample standard deviation; none for fewer than two exchanges.
    std::optional<double> delay_stddev_ns;
};

/// One exchange as the plot shows it.
struct Point {
    std::uint64_t local_ns = 0;
    double delay_ns = 0;
    std::optional<double> residual_ns;
    bool outlier = false;
};

class Tracker {
public:
    /// The estimate after the exchange, for a per-exchange line.
    estimate::Update add(const slave::Measurement& measurement);
    /// A new master: the estimate and the run's end fit start over.
    void reset();

    /// The spread since the last call, and the estimate now; clears it.
    Spread take_interval();
    std::optional<estimate::Fit> current_fit() const { return estimator_.fit(); }

    Spread run_spread() const { return spread_of(points_); }
    /// The fit over every exchange since the last master change that was not
    /// an outlier when it came.
    std::optional<estimate::Fit> run_fit() const { return estimate::fit_line(since_reset_); }
    const std::vector<Point>& points() const noexcept { return points_; }

    static Spread spread_of(const std::vector<Point>& points);

private:
    estimate::Estimator estimator_;
    std::vector<estimate::Sample> since_reset_;
    std::vector<Point> points_;
    std::vector<Point> interval_;
};

/// p2p: the peer delays of the current summary interval and of the run.
class PeerDelays {
public:
    void add(const mivo_ptp::peer_delay::Measured& measured);
    /// The peer delays since the last call, as a spread without residuals
    /// (none is an outlier); clears them.
    Spread take_interval();
    /// Every peer delay of the run, for the plot.
    const std::vector<Point>& points() const noexcept { return points_; }

private:
    std::vector<Point> interval_;
    std::vector<Point> points_;
};

}  // namespace mivo_ptp_monitor::tracking
