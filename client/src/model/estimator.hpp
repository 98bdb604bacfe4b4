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
// Queueing delay has a floor. A switch that is not PTP-aware on a link
// shared with bulk traffic makes every message wait for what is queued
// before it: the wait is never negative, it changes from packet to packet,
// and it is longer in the busier direction. The mean of the offsets then
// carries half the difference of the two directions' mean queueing (tens
// of us and more), which no allowance covers; the packets that found the
// queues empty sit on the floor, and those give the offset without it. On
// symmetric noise without a floor (jitter) the mean is the best there is,
// and a selection of the fastest packets only adds noise. So the default
// filter, `select`, decides from the data:
//  - each direction is judged by the shape of its delays (the SYNCs'
//    residuals from a line through them, plain or along the floor, whichever
//    slope is known better; the exchanges' half legs):
//    a floor when the fast side of the distribution is packed tight
//    against the bulk (two ratios of quantile widths, delay_floor.hpp),
//    with one limit to enter and another to leave, renewed every 8 fits;
//  - a floor with little queueing above it (the median packet less than
//    5 us above it: the kernel's stamps on a quiet bridge) counts as none:
//    the mean is off by at most half of that, which the allowance holds,
//    and it is the more precise;
//  - if either direction has a floor, both select (the selection also
//    takes the fast side of the stamps' normal noise, 1.65 sigma for the
//    fastest eighth; taken in both directions it cancels, taken in one it
//    is a bias of that much); otherwise both average as `reject` does;
//  - the SYNC leg near its floor: in each stretch of 32 points the eighth
//    above the line by the most, queued ones among them left out, and the
//    line through those (the frequency too, so that a changing load does
//    not tilt it); the delay leg: the eighth smallest half legs. Both take
//    the same share (more while there are few points or delays);
//  - what the selection may leave (the queueing of the selected packets,
//    when fewer than an eighth found the queue empty) is the selection
//    term: half the widest selected band, the larger direction's.
// Until a direction is judged (32 SYNC points, 32 delays) it selects; both
// judged, it also selects where their mean queueing differs by 5 us and a
// third of the larger (the average is off by half of it). While fewer than
// 64 points span 8 s or more (SYNC 1/s: from 8 s to 64 s) it selects only
// where the SYNCs' queueing reaches 50 us (the 99th percentile): the
// selection there rests on the fastest 8 of one stretch.
//
// Why this estimator: bench/clock-estimator-bench runs a deterministic
// simulation (client/src/model/tests/clock_simulation.hpp) of a master at
// +50 ppm, SYNC 8/s, 120 s, 3 seeds; the readings from 20 s on, median
// (min-max); `reject` is the filter before the selection, with the same
// lock and bound:
//
//   link (one-way delays)                     filter  |error| p99 us     mean error us       in bound
//   idle: 2 us normal, 1 us queue, 1 % spikes reject  0.53 (0.52-0.58)   -0.11 (-0.20-+0.16) 100 %
//                                             select  0.53 (0.52-0.58)   -0.11 (-0.20-+0.16) 100 %
//   jitter 100 us normal, no floor            reject  27.7 (25.7-45.5)   +3.3 (-12.3-+8.7)   100 %
//                                             select  27.7 (25.7-45.5)   +3.3 (-12.3-+8.7)   100 %
//   queues 60 % down, 20 % up, DELAY_REQ 8/s  reject  40.5 (0.67-140)    +0.1 (-5.7-+7.1)    100 %
//                                             select  1.00 (0.91-2.18)   -0.42 (-0.46--0.15) 100 %
//   queues 80 % <-> 20 % down, 10 % up        reject  22.7 (1.05-116)    +4.4 (+0.3-+16.7)   99.7-100 %
//                                             select  1.09 (0.77-1.74)   -0.41 (-0.50--0.30) 100 %
//   queues 90 % down, none up                 reject  642 (564-758)      -496 (-559--405)    14.9-29.7 %
//                                             select  1.34 (0.91-2.83)   -0.52 (-0.92--0.37) 100 %
// (queues: a 25 us floor with 2 us of stamp noise, bursts of cross traffic
// of 1.2 ms on average, 3 ms queues; docs/clock.md has every link and
// filter.) The other filters stay for comparison:
//  - `all`, least squares through every SYNC and the mean of the delays,
//    is pulled by each spike;
//  - `reject` fits once, leaves out the points more than reject_sigmas
//    robust standard deviations (1.4826 x median absolute deviation) from
//    the line, and fits again; the delays are filtered the same way;
//  - `lowest_half` keeps the points above the median residual and the
//    lower half of the delays: half a selection, biased where the queueing
//    reaches half the packets.
// The estimator before these, a line through the completed exchanges'
// offsets only, saw an eighth of the SYNCs and mixed each DELAY_REQ's
// queueing into its point (idle p99 2.5 us against 0.5).
//
// The line's standard errors are the regression's, widened by
// sqrt((1 + rho) / (1 - rho)) for the residuals' lag-1 autocorrelation rho,
// since noise that lasts over several SYNCs carries less news, and taken
// twice for a selection (its band moves with its threshold); the delay's
// standard error is added in quadrature to the offset's.
//
// Above 10 SYNCs a second the SYNCs of 100 ms share a point (their mean,
// and their fastest for the selection), so that the window's 512 points
// span 51 s or more at any rate and the frequency is fitted over as long
// as at 8/s (at 128/s a window of single SYNCs would span 4 s), at a cost
// per SYNC no higher than at 8/s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "mivo_ptp/clock_types.hpp"
#include "mivo_ptp/ptp.hpp"
#include "mivo_ptp/slave_options.hpp"
#include "model/numeric.hpp"

namespace mivo_ptp::clock_estimate {

/// The farthest two free-running oscillators of +-100 ppm each lie apart:
/// the frequency of a master not yet measured.
inline constexpr double UNMEASURED_FREQUENCY_PPB = 200'000;

struct Options {
    Filter filter = Filter::select;
    /// SYNC points fitted at most, and the longest span of local time. A
    /// point is one SYNC, or at rates above 10 a second the SYNCs of 100 ms.
    std::size_t window_samples = 512;
    std::uint64_t window_ns = 64'000'000'000;
    /// Completed exchanges the delay filter holds.
    std::size_t delay_window = 256;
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
    /// What the selection near the floors may leave in the offset (the
    /// queueing of the selected packets, whose share of each direction
    /// differs), ns: half the width of the selected band, the larger of
    /// the two directions; 0 where every packet is averaged.
    double selection_ns = 0;
    double path_delay_ns = 0;
    /// How far the master's time at the latest SYNC can lie from the
    /// estimate by causality alone (ns; 0 without a DELAY_REQ's leg, as
    /// with link delays): no earlier than a SYNC's t1 when it arrived, no
    /// later than a DELAY_REQ's t4 when it left, the newest of each carried
    /// to the latest SYNC at any frequency an oscillator may have.
    double causal_ns = 0;
    /// Points in the fit (after the filter), in the window, and delays in
    /// the delay filter.
    std::size_t samples = 0;
    std::size_t points = 0;
    std::size_t exchanges = 0;
    /// Seconds from the newest fitted point to the latest SYNC, and from the
    /// window's first point to the latest SYNC.
    double newest_age_s = 0;
    double span_s = 0;
    /// The network each way as the filter saw it.
    PathQuality to_slave;
    PathQuality to_master;
};

class ClockEstimator {
public:
    explicit ClockEstimator(Options options = {});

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
    /// A SYNC the clock model held back as late beyond its gate: not a
    /// point, but its delay counts for the shape of the master->slave
    /// delays (a queue that delays many SYNCs far must still show as one).
    void note_late(const PtpTimestamp& t1, std::int64_t correction, std::uint64_t t2);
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
    /// One SYNC, or the SYNCs of up to MERGE_NS at high rates: their mean
    /// (for averaging) and their fastest (for the selection near the floor).
    struct Point {
        std::uint64_t local_ns = 0;
        std::uint32_t count = 0;
        /// Sums of (t2 - local_ns) and of y over the SYNCs.
        double sum_dt_ns = 0;
        double sum_y = 0;
        /// The SYNC with the largest y, the least delayed.
        std::uint64_t best_ns = 0;
        double best_y = 0;
    };
    using Line = numeric::Line;
    struct DelaySample {
        std::uint64_t t3 = 0;
        PtpTimestamp t4;
        std::int64_t correction = 0;
        /// A link delay: t3 is its local time, t4 and correction unused.
        std::optional<double> link_delay;
        /// (t4 - t3) and t3 against the origin, once there is one.
        std::optional<double> leg;
        double x = 0;
    };
    /// Per direction: whether its delays have a floor (once judged), with
    /// the figures the judgement was made on.
    struct Leg {
        bool judged = false;
        bool floor = false;
        /// Its queueing figures are there (judged or not yet).
        bool described = false;
        /// The mean delay above the floor, ns (one way).
        double mean_queueing_ns = 0;
        PathQuality quality;
    };

    double x_of(std::uint64_t local_ns) const;
    /// (master time - origin master time) - (local - origin local), ns.
    double y_of(const PtpTimestamp& t1, std::int64_t correction, std::uint64_t t2) const;
    /// The exchange's leg against the origin and its x, worked out once.
    void place(DelaySample& e) const;
    bool selecting() const;
    /// Both directions select near their floors if either has one.
    void decide_floor();
    void add_point(double y, std::uint64_t t2);
    /// The points as fitted: each point's mean, or its fastest SYNC.
    void load_points();
    std::optional<double> filtered_delay(const Line& line, double& sigma);
    /// The exchanges' half legs against the line, within the points' span.
    void half_legs(const Line& line);
    double select_delays(double& sigma);
    /// The line through the points, after the filter; leaves the points
    /// kept in x_ and y_.
    std::optional<Line> fit_line();
    Line fit_near_floor(Line reference);
    void reject_outliers(Line& first);
    Line judging_line() const;
    void judge_sync_leg();
    double causal_offset(double estimate, double x_last);
    Estimate describe(const Line& line, double delay, double delay_sigma);
    void refit();

    Options options_;
    std::deque<DelaySample> exchanges_;
    /// The delay from before a step, until exchanges come again.
    std::optional<std::pair<double, double>> carried_delay_;
    std::deque<Point> points_;
    std::uint64_t latest_sync_ns_ = 0;
    bool have_origin_ = false;
    PtpTimestamp origin_master_;
    std::uint64_t origin_local_ = 0;
    std::optional<Line> line_;
    /// line_ came from the selection near the floor.
    bool line_near_floor_ = false;
    std::optional<Estimate> estimate_;
    /// The filter's centre and limit, and the fits since they were renewed.
    std::optional<std::pair<double, double>> robust_;
    std::size_t fits_since_robust_ = 0;
    Leg sync_leg_;
    Leg delay_leg_;
    bool floor_ = true;
    /// The share of each direction's packets the selection takes.
    double share_ = 1;
    /// Each SYNC's deviation from the line when it came (a ring): the
    /// shape of the master->slave delays, whatever the points merge.
    std::vector<double> arrivals_;
    std::size_t arrivals_next_ = 0;
    /// The late SYNCs held back, by local time, with their deviations.
    std::deque<std::pair<std::uint64_t, double>> late_;
    /// The selection's band, SYNC points and delays (ns, whole widths).
    double sync_band_ns_ = 0;
    double delay_band_ns_ = 0;
    /// Scratch space of the fits, kept to spare the allocations.
    std::vector<double> x_, y_, selected_x_, selected_y_, residuals_, scratch_, legs_;
    std::size_t fits_since_judged_ = 0;
    std::size_t delays_since_judged_ = 0;
};

}  // namespace mivo_ptp::clock_estimate
