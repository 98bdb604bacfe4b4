// The library clock's estimator: the master's time as a straight line
// against local monotonic time, fitted through the offset of every SYNC of
// the master (t1 + corrections + path delay - t2), with the path delay
// filtered from the completed DELAY_REQ exchanges. SYNCs come 8 times a
// second while a master answers one DELAY_REQ a second, so every SYNC counts
// and the delay, which changes slowly, is the part that is averaged apart.
//
// Each exchange's delay is taken from its slave->master leg against the
// line, not from the SYNC it answered: (t4 - t3) - line(t3) is twice the
// delay. This uses all SYNCs for the master->slave leg, needs no correction
// for the frequency (the line is read at t3, where the DELAY_REQ went), and
// avoids a bias of the answered SYNCs: the request grid starts from a SYNC,
// and a SYNC is answered only once it arrives after the grid's next slot, so
// the answered SYNCs are the late ones (in the simulation a bias of +0.2
// sigma of the one-way noise: +20 us on a link with 100 us jitter).
//
// Why this estimator: bench/clock-estimator-bench runs a deterministic
// simulation (client/src/model/tests/clock_simulation.hpp) of a master at +50 ppm,
// SYNC 8/s, DELAY_REQ 1/s, 120 s, 3 seeds; |error| p99 of the readings from
// 20 s on, median (min-max), in us:
//
//   link (one-way noise)                         exchanges  all    reject  lowest_half
//   idle: 2 us Gaussian, 1 us queue, 1 % spikes    2.53     3.07   0.62    0.56
//   loaded: 3 us, 3 us queue, 3 % spikes           4.11     7.91   0.81    0.95
//   jitter: 100 us Gaussian                       39.2     21.8   21.8    36.9
//
//  - `exchanges`, the previous estimator, a least-squares line through the
//    offsets of the completed exchanges only (one a second, outliers by
//    their delay), sees an eighth of the SYNCs, mixes each DELAY_REQ's
//    queueing into its point, and at 50 ppm is off by frequency x half the
//    time from SYNC to DELAY_REQ (1.7 us of its idle error);
//  - least squares through every SYNC (`all`) is pulled by each spike;
//  - `reject` fits once, leaves out the points more than reject_sigmas
//    robust standard deviations (1.4826 x median absolute deviation) from
//    the line, and fits again; a queued SYNC shows as a point below the
//    line, so the spikes go, while the ordinary noise is averaged without
//    bias; the delays are filtered the same way;
//  - `lowest_half` keeps only the points above the median residual (the
//    SYNCs with the smallest one-way delay) and the lower half of the
//    delays, as minimum-delay filters do: as good where the queueing is
//    one-sided, but biased and noisier where the noise is symmetric (jitter),
//    and it locks later (half the points).
// `reject` is the default.
//
// The line's standard errors are the regression's, widened by
// sqrt((1 + rho) / (1 - rho)) for the residuals' lag-1 autocorrelation rho,
// since noise that lasts over several SYNCs carries less news; the delay's
// standard error is added in quadrature to the offset's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "mivo_ptp/clock_types.hpp"
#include "mivo_ptp/slave_options.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp::clock_estimate {

struct Options {
    Filter filter = Filter::reject;
    /// SYNC offsets fitted at most, and the longest span of local time.
    std::size_t window_samples = 512;
    std::uint64_t window_ns = 64'000'000'000;
    /// Completed exchanges the delay filter holds.
    std::size_t delay_window = 64;
    double reject_sigmas = 3.0;
};

/// The estimate at the latest SYNC.
struct Estimate {
    /// The SYNC's local receive time, and the master's time then.
    std::uint64_t local_ns = 0;
    PtpTime master_time;
    /// The master's clock gains this many ns per second of local time.
    double frequency_ppb = 0;
    /// Standard errors; the frequency's is infinite with fewer than three
    /// points in the fit.
    double offset_sigma_ns = 0;
    double frequency_sigma_ppb = 0;
    /// Standard deviation of the fitted points around the line.
    double spread_ns = 0;
    double path_delay_ns = 0;
    /// Points in the fit (after the filter) and delays in the delay filter.
    std::size_t samples = 0;
    std::size_t exchanges = 0;
};

class ClockEstimator {
public:
    explicit ClockEstimator(Options options = {}) : options_(options) {}

    /// A completed exchange's slave->master leg: the DELAY_REQ's send time
    /// t3 (local), the master's receive time t4 and the DELAY_RESP's
    /// correction (scaled ns).
    void add_exchange(std::uint64_t t3, const PtpTimestamp& t4, std::int64_t correction);
    /// A path delay measured on its own (the peer delay of the link towards
    /// the master, at local time `local_ns`): filtered as the exchanges'
    /// delays are, in their place.
    void add_link_delay(std::uint64_t local_ns, double delay_ns);
    /// A SYNC of the master: its precise time t1, its corrections (scaled
    /// ns, SYNC plus FOLLOW_UP) and its local receive time t2.
    void add_sync(const PtpTimestamp& t1, std::int64_t correction, std::uint64_t t2);
    /// How far the master's offset that this SYNC shows lies from the line,
    /// ns (positive: the master is ahead of the estimate); nullopt without a
    /// line. Does not add the SYNC.
    std::optional<double> deviation(const PtpTimestamp& t1, std::int64_t correction,
                                    std::uint64_t t2) const;
    /// nullopt until there is a delay and a SYNC.
    const std::optional<Estimate>& estimate() const noexcept { return estimate_; }

    /// Forgets the SYNCs (a step of the master's time); keeps the delays.
    void reset_samples();
    /// Forgets everything (a new master).
    void reset();

private:
    struct Point {
        std::uint64_t local_ns = 0;
        /// (master time - origin master time) - (local - origin local), ns.
        double y = 0;
    };
    struct Line {
        double mean_x = 0, mean_y = 0, slope = 0, sxx = 0;
        double at(double x) const { return mean_y + slope * (x - mean_x); }
    };

    double x_of(std::uint64_t local_ns) const;
    double y_of(const PtpTimestamp& t1, std::int64_t correction, std::uint64_t t2) const;
    std::optional<double> filtered_delay(const Line& line, double& sigma) const;
    /// The line through the points, after the filter; leaves the points
    /// kept in x_ and y_.
    std::optional<Line> fit_line();
    Estimate describe(const Line& line, double delay, double delay_sigma);
    void refit();

    Options options_;
    struct DelaySample {
        std::uint64_t t3 = 0;
        PtpTimestamp t4;
        std::int64_t correction = 0;
        /// A link delay: t3 is its local time, t4 and correction unused.
        std::optional<double> link_delay;
    };
    std::deque<DelaySample> exchanges_;
    /// The delay from before a step, until exchanges come again.
    std::optional<std::pair<double, double>> carried_delay_;
    std::deque<Point> points_;
    bool have_origin_ = false;
    PtpTimestamp origin_master_;
    std::uint64_t origin_local_ = 0;
    std::optional<Line> line_;
    std::optional<Estimate> estimate_;
    /// The filter's centre and limit, and the fits since they were renewed.
    std::optional<std::pair<double, double>> robust_;
    std::size_t fits_since_robust_ = 0;
    /// Scratch space of the fits, kept to spare the allocations.
    std::vector<double> x_, y_, residuals_;
};

}  // namespace mivo_ptp::clock_estimate
