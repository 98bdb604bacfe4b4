// Points are kept relative to the first SYNC since the last reset: the
// master's time (2^60 ns and more) is far beyond what a double holds to the
// nanosecond, while its differences from the origin over a window are small.
#include "model/estimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model/delay_floor.hpp"
#include "model/wide_time.hpp"

namespace mivo_ptp::clock_estimate {
namespace {

using wide_time::from_wide;
using wide_time::Wide;

constexpr double CORRECTION_PER_NS = 65536.0;
/// A spread of zero (a noiseless test series) still rejects nothing close.
constexpr double MIN_REJECT_NS = 1.0;
constexpr std::size_t ROBUST_EVERY = 8;
constexpr std::size_t ROBUST_SETTLED = 64;
/// SYNCs closer than this to a point's first join it (rates above 10/s).
constexpr std::uint64_t MERGE_NS = 100'000'000;
/// The share of each direction's packets taken near its floor, and the
/// fewest taken. Both directions take the same share (the larger one while
/// there are few), so that the fast side of the noise each selection takes
/// is the same and cancels.
constexpr double SELECTED_SHARE = 1.0 / 8;
constexpr std::size_t MIN_SELECTED_POINTS = 8;
constexpr std::size_t MIN_SELECTED_DELAYS = 4;
/// The SYNC points are selected in stretches of this many.
constexpr std::size_t BLOCK_POINTS = 32;
/// Deviations needed for the figures the gate uses (the queueing) and for
/// a first look at the SYNCs' queueing before they are judged.
constexpr std::size_t MIN_DESCRIBED = 8;
/// Points in the line before the SYNCs' deviations from it count.
constexpr std::size_t MIN_SETTLED_POINTS = 32;
/// The delays judge only with this many in the window (a DELAY_REQ 8/s
/// for 4 s): their tails are too uncertain below.
constexpr std::size_t MIN_JUDGED_DELAYS = 32;
/// Deviations needed before a leg is judged; before that it selects.
constexpr std::size_t MIN_JUDGED = 32;
/// A floor counts when the median packet lies this far above it (half of
/// it is the most the average can be off by); once selecting, until it
/// lies less than FLOOR_MATTERS_LEAVE of that above.
constexpr double FLOOR_MATTERS_NS = 5'000;
constexpr double FLOOR_MATTERS_LEAVE = 0.6;
/// The newest SYNC points and exchanges whose causal limits are taken.
constexpr std::size_t CAUSAL_PACKETS = 16;
/// Both directions judged, their mean queueing (above the floor) differs
/// when by FLOOR_MATTERS_NS and by this share of the larger: the average
/// is off by half of it (jitter of 100 us without a floor differs by a few
/// us between the two by chance).
constexpr double LOPSIDED_SHARE = 1.0 / 3;
constexpr double MEAN_QUEUEING_TOP = 0.95;
/// While the window holds fewer than two stretches of points over
/// FEW_POINTS_SPAN_NS or more (SYNC below 8 a second; the clock may lock
/// after 8 s of them), the SYNCs select only where their queueing (the
/// 99th percentile above the fastest) reaches FLOOR_REACH_NS (the same
/// share of it to leave): a quiet bridge's kernel stamps spread 5-22 us
/// above their fastest at SYNC 1/s and 8/s; a queue behind 100 Mbit/s
/// reaches 1-3 ms; one 1500-byte frame ahead at 1 Gbit/s is 12 us.
constexpr std::uint64_t FEW_POINTS_SPAN_NS = 8'000'000'000;
constexpr double FLOOR_REACH_NS = 50'000;
/// The selected band's mean also moves with its threshold, which the
/// regression does not see: its standard errors are taken twice.
constexpr double SELECTION_WIDENING = 2.0;

Wide wide_ns(const PtpTimestamp& t) { return wide_time::to_wide(t); }

std::size_t selected_count(std::size_t n, double share) {
    auto count = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * share));
    return std::clamp<std::size_t>(count, 1, n);
}

double share_of(std::size_t n, std::size_t fewest) {
    return n == 0 ? 1.0 : static_cast<double>(fewest) / static_cast<double>(n);
}

/// The mean of `delays` above their floor (as the selection takes it),
/// the slowest twentieth left out as the average leaves out its outliers
/// (spikes of a few percent would otherwise make two alike directions
/// differ); reorders them.
double mean_queueing(std::vector<double>& delays) {
    if (delays.empty()) {
        return 0;
    }
    double floor = numeric::quantile(delays, SELECTED_SHARE / 2);
    double top = numeric::quantile(delays, MEAN_QUEUEING_TOP);
    double sum = 0;
    std::size_t n = 0;
    for (double d : delays) {
        if (d <= top) {
            sum += d;
            ++n;
        }
    }
    return n == 0 ? 0 : sum / static_cast<double>(n) - floor;
}

}  // namespace

ClockEstimator::ClockEstimator(Options options) : options_(options) {}

double ClockEstimator::x_of(std::uint64_t local_ns) const {
    return static_cast<double>(static_cast<std::int64_t>(local_ns - origin_local_)) / 1e9;
}

double ClockEstimator::y_of(const PtpTimestamp& t1, std::int64_t correction,
                            std::uint64_t t2) const {
    Wide master = wide_ns(t1) - wide_ns(origin_master_);
    Wide local = static_cast<Wide>(t2) - static_cast<Wide>(origin_local_);
    return static_cast<double>(master - local) + static_cast<double>(correction) / CORRECTION_PER_NS;
}

bool ClockEstimator::selecting() const { return options_.filter == Filter::select && floor_; }

// The selection near a floor takes the fast side of the stamps' noise too
// (the fastest eighth of normal noise lies 1.65 sigma below its mean): both
// directions do, so that it cancels, or neither. Until a direction is
// judged it selects (at 8/s the 4 s before the judgement, before the lock).
// A floor with little queueing above it (the kernel's stamps on a quiet
// bridge are late by a few us now and then) is averaged: the mean is off
// by at most half the queueing, which the allowance holds, and it is the
// more precise; unless the two directions' queueing is lopsided, whatever
// their shapes: on the quiet bridge under load at 8/s, in 2 of 10 rounds
// the DELAY_REQs waited 10-20 us longer than the SYNCs with no floor in the
// shape of either, and the average lay 10-15 us off in the first 30 s
// after the lock. At low rates the selection rests for a long time on the
// fastest 8 of one stretch of fewer than 64 SYNCs: there it counts only
// where the SYNCs' queueing reaches far, judged or not. At SYNC 1/s a quiet
// bridge's delays spread over 20 us and drift by 5-10 us over tens of
// seconds, and a line through the fastest 8 of 9-63 SYNCs took its slope
// from that drift (errors of 5-26 us after the lock and a bound growing to
// 20-44 us, against 1-4 us and 7 us averaged).
void ClockEstimator::decide_floor() {
    double leave = floor_ ? FLOOR_MATTERS_LEAVE : 1.0;
    auto counts = [&](const Leg& leg) {
        return leg.judged && leg.floor && leg.quality.queueing_p50_ns > FLOOR_MATTERS_NS * leave;
    };
    double larger = std::max(sync_leg_.mean_queueing_ns, delay_leg_.mean_queueing_ns);
    double apart = std::abs(sync_leg_.mean_queueing_ns - delay_leg_.mean_queueing_ns);
    bool lopsided = sync_leg_.judged && delay_leg_.judged && apart > FLOOR_MATTERS_NS * leave &&
                    apart > LOPSIDED_SHARE * leave * larger;
    bool few_over_long = points_.size() < 2 * BLOCK_POINTS && !points_.empty() &&
                         latest_sync_ns_ - points_.front().local_ns >= FEW_POINTS_SPAN_NS;
    bool floor = few_over_long
                     ? !sync_leg_.described || sync_leg_.quality.queueing_p99_ns > FLOOR_REACH_NS * leave
                     : counts(sync_leg_) || counts(delay_leg_) || (!sync_leg_.judged && !delay_leg_.judged) || lopsided;
    if (floor != floor_) {
        floor_ = floor;
        line_near_floor_ = false;
        robust_.reset();
    }
}

void ClockEstimator::add_exchange(std::uint64_t t3, const PtpTimestamp& t4,
                                  std::int64_t correction) {
    exchanges_.push_back({t3, t4, correction, std::nullopt, std::nullopt, 0});
    if (exchanges_.size() > options_.delay_window) {
        exchanges_.pop_front();
    }
    ++delays_since_judged_;
    refit();
}

void ClockEstimator::add_link_delay(std::uint64_t local_ns, double delay_ns) {
    exchanges_.push_back({local_ns, {}, 0, delay_ns, std::nullopt, 0});
    if (exchanges_.size() > options_.delay_window) {
        exchanges_.pop_front();
    }
    ++delays_since_judged_;
    refit();
}

void ClockEstimator::add_sync(const PtpTimestamp& t1, std::int64_t correction, std::uint64_t t2) {
    if (!have_origin_) {
        have_origin_ = true;
        origin_master_ = t1;
        origin_local_ = t2;
    }
    double y = y_of(t1, correction, t2);
    // Against a line of a few points the deviations drift with its slope.
    if (line_ && points_.size() >= MIN_SETTLED_POINTS) {
        if (arrivals_.size() < options_.window_samples) {
            arrivals_.push_back(y - line_->at(x_of(t2)));
        } else {
            arrivals_[arrivals_next_] = y - line_->at(x_of(t2));
            arrivals_next_ = (arrivals_next_ + 1) % arrivals_.size();
        }
    }
    add_point(y, t2);
    latest_sync_ns_ = t2;
    while (points_.size() > options_.window_samples ||
           (points_.size() > 1 && t2 - points_.front().local_ns > options_.window_ns)) {
        points_.pop_front();
    }
    refit();
}

// A SYNC far off the line (a spike) joins a point's fastest but not its
// mean, as the filter would have left it out on its own.
void ClockEstimator::add_point(double y, std::uint64_t t2) {
    if (points_.empty() || t2 < points_.back().local_ns || t2 - points_.back().local_ns >= MERGE_NS) {
        points_.push_back({t2, 1, 0, y, t2, y});
        return;
    }
    Point& p = points_.back();
    bool outlier = false;
    if (line_ && robust_ && options_.filter != Filter::all) {
        outlier = std::abs(y - line_->at(x_of(t2)) - robust_->first) > robust_->second;
    }
    if (!outlier) {
        ++p.count;
        p.sum_dt_ns += static_cast<double>(t2 - p.local_ns);
        p.sum_y += y;
    }
    if (y > p.best_y) {
        p.best_y = y;
        p.best_ns = t2;
    }
}

void ClockEstimator::note_late(const PtpTimestamp& t1, std::int64_t correction, std::uint64_t t2) {
    std::optional<double> d = deviation(t1, correction, t2);
    if (!d) {
        return;
    }
    late_.emplace_back(t2, *d);
    while (late_.size() > options_.window_samples ||
           (!points_.empty() && late_.front().first < points_.front().local_ns)) {
        late_.pop_front();
    }
}

std::optional<double> ClockEstimator::deviation(const PtpTimestamp& t1, std::int64_t correction,
                                                std::uint64_t t2) const {
    if (!line_) {
        return std::nullopt;
    }
    return y_of(t1, correction, t2) - line_->at(x_of(t2));
}

void ClockEstimator::reset_samples() {
    double sigma = 0;
    if (line_) {
        if (std::optional<double> delay = filtered_delay(*line_, sigma)) {
            carried_delay_ = {*delay, sigma};
        }
    }
    exchanges_.clear();
    points_.clear();
    arrivals_.clear();
    arrivals_next_ = 0;
    late_.clear();
    robust_.reset();
    have_origin_ = false;
    line_.reset();
    line_near_floor_ = false;
    estimate_.reset();
}

void ClockEstimator::reset() {
    reset_samples();
    carried_delay_.reset();
    sync_leg_ = delay_leg_ = Leg{};
    floor_ = true;
}

// Only exchanges within the points' span: read far outside it, the line's
// slope error becomes the delay's (300 ppb over 60 s: 9 us). Without one
// there, the latest stands in. Each is against the origin like the points:
// (t4 - t3) - line(t3), halved; the leg against the origin is kept (the
// origin stays until the exchanges go).
void ClockEstimator::half_legs(const Line& line) {
    std::uint64_t oldest = points_.empty() ? 0 : points_.front().local_ns;
    legs_.clear();
    for (DelaySample& e : exchanges_) {
        if (e.t3 >= oldest || &e == &exchanges_.back()) {
            if (e.link_delay) {
                legs_.push_back(*e.link_delay);
                continue;
            }
            place(e);
            legs_.push_back((*e.leg - line.at(e.x)) / 2);
        }
    }
    if (legs_.size() > 1 && exchanges_.back().t3 < oldest) {
        legs_.erase(legs_.begin(), legs_.end() - 1);
    }
}

// The delay filter follows the point filter: the same rejection, the lower
// half, or (select) the smallest delays where they have a floor. A handful
// of delays can agree by chance: their standard error is taken from no less
// than half the SYNC points' spread, the same noise on the other leg.
std::optional<double> ClockEstimator::filtered_delay(const Line& line, double& sigma) {
    if (exchanges_.empty()) {
        if (carried_delay_) {
            sigma = carried_delay_->second;
            return carried_delay_->first;
        }
        return std::nullopt;
    }
    half_legs(line);
    double mean = select_delays(sigma);
    double guard = estimate_ ? estimate_->spread_ns / 2 : 0;
    sigma = std::max(sigma, guard) / std::sqrt(static_cast<double>(scratch_.size()));
    return mean;
}

// Leaves the delays kept in scratch_ and their sample deviation in `sigma`.
double ClockEstimator::select_delays(double& sigma) {
    // Judged once there are enough, then every ROBUST_EVERY delays.
    bool due = !delay_leg_.judged || delays_since_judged_ >= ROBUST_EVERY;
    if (options_.filter == Filter::select && legs_.size() >= MIN_JUDGED_DELAYS && due) {
        scratch_ = legs_;
        delay_leg_.mean_queueing_ns = 2 * mean_queueing(scratch_);  // half legs: one way is twice
        delay_leg_.floor = delay_floor::has_floor(
            scratch_, delay_leg_.judged ? std::optional(delay_leg_.floor) : std::nullopt, SELECTED_SHARE / 2,
            delay_leg_.quality);
        delay_leg_.judged = true;
        delay_leg_.quality.queueing_p50_ns *= 2;  // half legs: one way is twice
        delay_leg_.quality.queueing_p99_ns *= 2;
        delays_since_judged_ = 0;
        decide_floor();
    }
    scratch_ = legs_;
    delay_band_ns_ = 0;
    if (options_.filter == Filter::all || legs_.size() < 3) {
        // all of them
    } else if (options_.filter == Filter::lowest_half) {
        std::ranges::sort(scratch_);
        scratch_.resize((scratch_.size() + 1) / 2);
    } else if (selecting()) {
        std::size_t n = selected_count(scratch_.size(), share_);
        std::nth_element(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n - 1), scratch_.end());
        scratch_.resize(n);
        auto [low, high] = std::ranges::minmax(scratch_);
        delay_band_ns_ = high - low;
    } else {
        residuals_ = legs_;
        double centre = numeric::median(residuals_);
        double limit = std::max(options_.reject_sigmas * numeric::robust_sigma(legs_, centre, residuals_),
                                MIN_REJECT_NS);
        std::erase_if(scratch_, [&](double d) { return std::abs(d - centre) > limit; });
        if (scratch_.empty()) {
            scratch_ = legs_;
        }
    }
    delay_leg_.quality.share_used =
        static_cast<double>(scratch_.size()) / static_cast<double>(legs_.size());
    delay_leg_.quality.floor_found = selecting();
    sigma = numeric::sample_sigma(scratch_);
    return numeric::mean(scratch_);
}

void ClockEstimator::load_points() {
    bool fastest = selecting();
    x_.clear();
    y_.clear();
    for (const Point& p : points_) {
        if (fastest) {
            x_.push_back(x_of(p.best_ns));
            y_.push_back(p.best_y);
        } else {
            double n = static_cast<double>(p.count);
            x_.push_back(x_of(p.local_ns) + p.sum_dt_ns / n / 1e9);
            y_.push_back(p.sum_y / n);
        }
    }
}

// The master->slave leg's floor: in each stretch of at most BLOCK_POINTS
// points, those above the reference line by the most (the least delayed),
// share_ of them, and the line through all those. Taken stretch by
// stretch, the selection spans the whole window whatever the reference's
// slope: a selection over the whole window against a slightly tilted line
// favours one end and the fit through it keeps the tilt. So a window of
// more than BLOCK_POINTS points has two stretches at least (on the bed,
// one stretch of 33-63 points, the 4 s after the lock, kept a tilt of
// 2-3 ppm from the reference before: the error grew to 6-15 us until the
// window split at 64). Leaves them in selected_x_ and selected_y_; the
// band is the widest stretch's.
ClockEstimator::Line ClockEstimator::fit_near_floor(Line reference) {
    std::size_t n = x_.size();
    residuals_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        residuals_.push_back(y_[i] - reference.at(x_[i]));
    }
    selected_x_.clear();
    selected_y_.clear();
    sync_band_ns_ = 0;
    std::size_t blocks = n > BLOCK_POINTS ? std::max<std::size_t>(2, n / BLOCK_POINTS) : 1;
    for (std::size_t b = 0; b < blocks; ++b) {
        std::size_t begin = n * b / blocks;
        std::size_t end = n * (b + 1) / blocks;
        std::size_t size = end - begin;
        std::size_t kept = selected_count(size, share_);
        scratch_.assign(residuals_.begin() + static_cast<std::ptrdiff_t>(begin),
                        residuals_.begin() + static_cast<std::ptrdiff_t>(end));
        double threshold = kept == size ? -std::numeric_limits<double>::infinity()
                                        : numeric::quantile(scratch_, static_cast<double>(size - kept) /
                                                                          static_cast<double>(size - 1));
        double top = threshold;
        for (std::size_t i = begin; i < end; ++i) {
            if (residuals_[i] >= threshold) {
                selected_x_.push_back(x_[i]);
                selected_y_.push_back(y_[i]);
                top = std::max(top, residuals_[i]);
            }
        }
        if (std::isfinite(threshold)) {
            sync_band_ns_ = std::max(sync_band_ns_, top - threshold);
        }
    }
    std::optional<Line> fitted = numeric::least_squares(selected_x_, selected_y_);
    if (!fitted) {
        return reference;
    }
    // A stretch with fewer packets on the floor than its share lends queued
    // ones: those lie far below the others' line, and go.
    scratch_.clear();
    for (std::size_t i = 0; i < selected_x_.size(); ++i) {
        scratch_.push_back(selected_y_[i] - fitted->at(selected_x_[i]));
    }
    residuals_ = scratch_;
    double centre = numeric::median(residuals_);
    double limit = centre - std::max(options_.reject_sigmas * numeric::robust_sigma(scratch_, centre, residuals_),
                                     MIN_REJECT_NS);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < selected_x_.size(); ++i) {
        if (scratch_[i] >= limit) {
            selected_x_[kept] = selected_x_[i];
            selected_y_[kept] = selected_y_[i];
            ++kept;
        }
    }
    if (kept >= 2 && kept < selected_x_.size()) {
        selected_x_.resize(kept);
        selected_y_.resize(kept);
        fitted = numeric::least_squares(selected_x_, selected_y_).value_or(*fitted);
        sync_band_ns_ = std::min(sync_band_ns_, *std::ranges::max_element(scratch_) - limit);
    }
    return *fitted;
}

// The filter's centre and limit (two medians, most of the work) follow the
// noise, which changes slowly: they are renewed every ROBUST_EVERY fits once
// the window holds ROBUST_SETTLED points, and on every fit before.
void ClockEstimator::reject_outliers(Line& first) {
    residuals_.clear();
    for (std::size_t i = 0; i < x_.size(); ++i) {
        residuals_.push_back(y_[i] - first.at(x_[i]));
    }
    if (!robust_ || points_.size() < ROBUST_SETTLED || ++fits_since_robust_ >= ROBUST_EVERY) {
        scratch_ = residuals_;
        double centre = numeric::median(scratch_);
        double limit = std::max(options_.reject_sigmas * numeric::robust_sigma(residuals_, centre, scratch_),
                                MIN_REJECT_NS);
        robust_ = {centre, limit};
        fits_since_robust_ = 0;
    }
    auto [centre, limit] = *robust_;
    auto keep = [&](double r) {
        return options_.filter == Filter::lowest_half ? r >= centre : std::abs(r - centre) <= limit;
    };
    // Fewer than two points kept (a degenerate window): the first fit stands.
    if (std::ranges::count_if(residuals_, keep) < 2) {
        return;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < x_.size(); ++i) {
        if (keep(residuals_[i])) {
            x_[kept] = x_[i];
            y_[kept] = y_[i];
            ++kept;
        }
    }
    x_.resize(kept);
    y_.resize(kept);
    if (std::optional<Line> second = numeric::least_squares(x_, y_)) {
        first = *second;
    }
}

// Of a plain least-squares line through the points in x_, y_ and the
// estimate's line along the floor, the one whose slope is known better:
// the plain one on noise without a floor; the estimate's where half the
// SYNCs come a millisecond late, in runs, as on the bed's wirefilter link:
// there the plain slope after 4 s is off by 100 ppm and more, which tilts
// the floor by hundreds of us across the window and hides it (a judgement
// "no floor" at the first 32 points, then seconds of averaging 0.3-0.6 ms
// off), while the line along the floor has a slope known to a few ppm.
ClockEstimator::Line ClockEstimator::judging_line() const {
    std::optional<Line> plain = numeric::least_squares(x_, y_);
    if (!plain || x_.size() < 3 || !estimate_ || !line_near_floor_) {
        return plain.value_or(*line_);
    }
    double squares = 0;
    for (std::size_t i = 0; i < x_.size(); ++i) {
        double r = y_[i] - plain->at(x_[i]);
        squares += r * r;
    }
    double plain_sigma = std::sqrt(squares / static_cast<double>(x_.size() - 2) / plain->sxx);
    return estimate_->frequency_sigma_ppb < plain_sigma ? *line_ : *plain;
}

// The SYNCs' residuals tell whether their delays have a floor (renewed as
// the reject filter's figures are): while each point is one SYNC, the
// points' residuals from the line above (the shape does not depend on the
// line's level, only on its slope); else the deviations of the SYNCs as
// they came; and those of the late SYNCs held back.
void ClockEstimator::judge_sync_leg() {
    if (points_.size() >= ROBUST_SETTLED && ++fits_since_judged_ < ROBUST_EVERY) {
        return;
    }
    bool merged = std::ranges::any_of(points_, [](const Point& p) { return p.count > 1; });
    std::size_t n = (merged ? arrivals_.size() : points_.size()) + late_.size();
    if (!line_ || n < MIN_DESCRIBED) {
        return;
    }
    fits_since_judged_ = 0;
    scratch_.clear();
    if (merged) {
        for (double a : arrivals_) {
            scratch_.push_back(-a);  // larger: slower
        }
    } else {
        x_.clear();
        y_.clear();
        for (const Point& p : points_) {
            x_.push_back(x_of(p.local_ns));
            y_.push_back(p.sum_y);
        }
        Line reference = judging_line();
        for (std::size_t i = 0; i < x_.size(); ++i) {
            scratch_.push_back(reference.at(x_[i]) - y_[i]);
        }
    }
    for (const auto& [t2, d] : late_) {
        scratch_.push_back(-d);
    }
    sync_leg_.mean_queueing_ns = mean_queueing(scratch_);
    bool floor = delay_floor::has_floor(scratch_, sync_leg_.judged ? std::optional(sync_leg_.floor) : std::nullopt,
                                        SELECTED_SHARE / 2, sync_leg_.quality);
    sync_leg_.described = true;
    if (n >= MIN_JUDGED) {
        sync_leg_.floor = floor;
        sync_leg_.judged = true;
    }
    decide_floor();
}

// One fit through every point; then, by the filter, a second through the
// points it keeps: near the floor (select, where there is one), within the
// reject limit, or the upper half.
std::optional<ClockEstimator::Line> ClockEstimator::fit_line() {
    judge_sync_leg();
    load_points();
    // The line before is the reference where it came from the floor too; a
    // fresh one starts from the plain fit and is refined once more.
    bool warm = selecting() && line_ && line_near_floor_ && x_.size() >= 4;
    std::optional<Line> first = warm ? line_ : numeric::least_squares(x_, y_);
    if (!first) {
        return x_.empty() ? std::nullopt : std::optional<Line>(Line{x_.back(), y_.back(), 0, 0});
    }
    if (selecting() && x_.size() >= 4) {
        Line line = fit_near_floor(*first);
        if (!warm) {
            line = fit_near_floor(line);
        }
        x_.swap(selected_x_);
        y_.swap(selected_y_);
        line_near_floor_ = true;
        return line;
    }
    line_near_floor_ = false;
    sync_band_ns_ = 0;
    if (options_.filter != Filter::all && x_.size() >= 4) {
        reject_outliers(*first);
    }
    return first;
}

// Whatever the queues did, the master's time when a SYNC arrived was no
// earlier than its t1, and when a DELAY_REQ left no later than its t4: the
// points' y and the exchanges' legs are lower and upper limits of the
// master's offset, carried to the latest SYNC at any frequency within
// UNMEASURED_FREQUENCY_PPB. A line through a few SYNCs that all met a
// queue, while those that found it empty were held back as too early for
// it, can lie further off than the path delay and its own statistics say;
// it cannot lie outside these limits unnoticed.
void ClockEstimator::place(DelaySample& e) const {
    if (!e.leg) {
        e.leg = y_of(e.t4, -e.correction, e.t3);
        e.x = x_of(e.t3);
    }
}

double ClockEstimator::causal_offset(double estimate, double x_last) {
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
    std::size_t taken = 0;
    for (auto p = points_.rbegin(); p != points_.rend() && taken < CAUSAL_PACKETS; ++p, ++taken) {
        low = std::max(low, p->best_y - UNMEASURED_FREQUENCY_PPB * std::abs(x_last - x_of(p->best_ns)));
    }
    taken = 0;
    for (auto e = exchanges_.rbegin(); e != exchanges_.rend() && taken < CAUSAL_PACKETS; ++e) {
        if (e->link_delay) {
            continue;
        }
        place(*e);
        high = std::min(high, *e->leg + UNMEASURED_FREQUENCY_PPB * std::abs(x_last - e->x));
        ++taken;
    }
    if (!std::isfinite(low) || !std::isfinite(high)) {
        return 0;
    }
    return std::max(estimate - low, high - estimate);
}

Estimate ClockEstimator::describe(const Line& line, double delay, double delay_sigma) {
    const std::vector<double>& x = x_;
    const std::vector<double>& y = y_;
    Estimate e;
    e.local_ns = latest_sync_ns_;
    e.samples = x.size();
    e.points = points_.size();
    e.exchanges = static_cast<std::size_t>(std::ranges::count_if(
        exchanges_, [&](const DelaySample& ex) { return ex.t3 >= points_.front().local_ns; }));
    e.path_delay_ns = delay;
    e.frequency_ppb = line.slope;
    e.frequency_sigma_ppb = std::numeric_limits<double>::infinity();
    double x_last = x_of(e.local_ns);
    // The points are in time order, the selected ones too.
    e.newest_age_s = x.empty() ? 0 : std::max(0.0, x_last - x.back());
    e.span_s = x_last - x_of(points_.front().local_ns);
    if (x.size() >= 3 && line.sxx > 0) {
        residuals_.clear();
        double squares = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            residuals_.push_back(y[i] - line.at(x[i]));
            squares += residuals_.back() * residuals_.back();
        }
        double n = static_cast<double>(x.size());
        e.spread_ns = std::sqrt(squares / (n - 2));
        double widened = e.spread_ns * numeric::widening_factor(residuals_) *
                         (line_near_floor_ ? SELECTION_WIDENING : 1.0);
        double dx = x_last - line.mean_x;
        e.offset_sigma_ns = widened * std::sqrt(1 / n + dx * dx / line.sxx);
        e.frequency_sigma_ppb = widened / std::sqrt(line.sxx);
    }
    e.offset_sigma_ns = std::hypot(e.offset_sigma_ns, delay_sigma);
    e.selection_ns = std::max(line_near_floor_ ? sync_band_ns_ / 2 : 0.0, delay_band_ns_);
    e.to_slave = sync_leg_.quality;
    e.to_slave.floor_found = line_near_floor_;
    e.to_slave.share_used = static_cast<double>(x.size()) / static_cast<double>(points_.size());
    e.to_master = delay_leg_.quality;
    e.to_slave.floor_ns = e.to_master.floor_ns = delay;
    // The master's time at the latest SYNC: its local time, moved by the
    // origin's offset, the line and the path delay, in whole nanoseconds.
    // A wild value is held at 2^62 ns (146 years) rather than wrapped.
    e.causal_ns = causal_offset(line.at(x_last) + delay, x_last);
    double shift = line.at(x_last) + delay;
    shift = std::isfinite(shift) ? std::clamp(shift, -0x1p62, 0x1p62) : 0.0;
    Wide offset = wide_ns(origin_master_) - static_cast<Wide>(origin_local_) +
                  static_cast<Wide>(std::llround(shift));
    e.master_time = from_wide(static_cast<Wide>(e.local_ns) + offset);
    return e;
}

void ClockEstimator::refit() {
    // The exchanges come in the order of their t3.
    std::uint64_t oldest = points_.empty() ? 0 : points_.front().local_ns;
    auto delays = static_cast<std::size_t>(
        exchanges_.end() - std::ranges::partition_point(exchanges_, [&](const DelaySample& e) { return e.t3 < oldest; }));
    share_ = std::min(1.0, std::max({SELECTED_SHARE, share_of(points_.size(), MIN_SELECTED_POINTS),
                                     share_of(std::max<std::size_t>(delays, 1), MIN_SELECTED_DELAYS)}));
    line_ = fit_line();
    if (!line_) {
        estimate_.reset();
        return;
    }
    double delay_sigma = 0;
    std::optional<double> delay = filtered_delay(*line_, delay_sigma);
    if (delay) {
        estimate_ = describe(*line_, *delay, delay_sigma);
    } else {
        estimate_.reset();
    }
}

}  // namespace mivo_ptp::clock_estimate
