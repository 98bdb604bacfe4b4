// Points are kept relative to the first SYNC since the last reset: the
// master's time (2^60 ns and more) is far beyond what a double holds to the
// nanosecond, while its differences from the origin over a window are small.
#include "model/estimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model/serial_correlation.hpp"
#include "model/wide_time.hpp"

namespace mivo_ptp::clock_estimate {
namespace {

using wide_time::from_wide;
using wide_time::Wide;

constexpr double CORRECTION_PER_NS = 65536.0;
constexpr double MAD_TO_SIGMA = 1.4826;
/// A spread of zero (a noiseless test series) still rejects nothing close.
constexpr double MIN_REJECT_NS = 1.0;
constexpr std::size_t ROBUST_EVERY = 8;
constexpr std::size_t ROBUST_SETTLED = 64;

Wide wide_ns(const PtpTimestamp& t) { return wide_time::to_wide(t); }

double median(std::vector<double> values) {
    auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    double upper = *mid;
    if (values.size() % 2 == 1) {
        return upper;
    }
    return (*std::max_element(values.begin(), mid) + upper) / 2;
}

double robust_sigma(const std::vector<double>& values, double centre) {
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (double v : values) {
        deviations.push_back(std::abs(v - centre));
    }
    return MAD_TO_SIGMA * median(std::move(deviations));
}


double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) {
        sum += v;
    }
    return sum / static_cast<double>(values.size());
}

double sample_sigma(const std::vector<double>& values) {
    if (values.size() < 2) {
        return 0;
    }
    double m = mean(values);
    double squares = 0;
    for (double v : values) {
        squares += (v - m) * (v - m);
    }
    return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

}  // namespace

double ClockEstimator::x_of(std::uint64_t local_ns) const {
    return static_cast<double>(static_cast<std::int64_t>(local_ns - origin_local_)) / 1e9;
}

double ClockEstimator::y_of(const PtpTimestamp& t1, std::int64_t correction,
                            std::uint64_t t2) const {
    Wide master = wide_ns(t1) - wide_ns(origin_master_);
    Wide local = static_cast<Wide>(t2) - static_cast<Wide>(origin_local_);
    return static_cast<double>(master - local) + static_cast<double>(correction) / CORRECTION_PER_NS;
}

void ClockEstimator::add_exchange(std::uint64_t t3, const PtpTimestamp& t4,
                                  std::int64_t correction) {
    exchanges_.push_back({t3, t4, correction, std::nullopt});
    if (exchanges_.size() > options_.delay_window) {
        exchanges_.pop_front();
    }
    refit();
}

void ClockEstimator::add_link_delay(std::uint64_t local_ns, double delay_ns) {
    exchanges_.push_back({local_ns, {}, 0, delay_ns});
    if (exchanges_.size() > options_.delay_window) {
        exchanges_.pop_front();
    }
    refit();
}

void ClockEstimator::add_sync(const PtpTimestamp& t1, std::int64_t correction, std::uint64_t t2) {
    if (!have_origin_) {
        have_origin_ = true;
        origin_master_ = t1;
        origin_local_ = t2;
    }
    points_.push_back({t2, y_of(t1, correction, t2)});
    while (points_.size() > options_.window_samples ||
           (points_.size() > 1 && t2 - points_.front().local_ns > options_.window_ns)) {
        points_.pop_front();
    }
    refit();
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
    robust_.reset();
    have_origin_ = false;
    line_.reset();
    estimate_.reset();
}

void ClockEstimator::reset() {
    reset_samples();
    carried_delay_.reset();
}

// The delay filter follows the point filter: the same rejection, or the
// lower half of the delays with the SYNCs of the smallest one-way delay.
std::optional<double> ClockEstimator::filtered_delay(const Line& line, double& sigma) const {
    if (exchanges_.empty()) {
        if (carried_delay_) {
            sigma = carried_delay_->second;
            return carried_delay_->first;
        }
        return std::nullopt;
    }
    // Only exchanges within the points' span: read far outside it, the
    // line's slope error becomes the delay's (300 ppb over 60 s: 9 us).
    // Without one there, the latest stands in.
    std::uint64_t oldest = points_.empty() ? 0 : points_.front().local_ns;
    std::vector<double> all;
    for (const DelaySample& e : exchanges_) {
        if (e.t3 >= oldest || &e == &exchanges_.back()) {
            if (e.link_delay) {
                all.push_back(*e.link_delay);
                continue;
            }
            // Against the origin like the points: (t4 - t3) - line(t3), halved.
            double leg = y_of(e.t4, -e.correction, e.t3);
            all.push_back((leg - line.at(x_of(e.t3))) / 2);
        }
    }
    if (all.size() > 1 && exchanges_.back().t3 < oldest) {
        all.erase(all.begin(), all.end() - 1);
    }
    std::vector<double> kept;
    if (options_.filter == Filter::all || all.size() < 3) {
        kept = all;
    } else if (options_.filter == Filter::reject) {
        double centre = median(all);
        double limit = std::max(options_.reject_sigmas * robust_sigma(all, centre), MIN_REJECT_NS);
        std::ranges::copy_if(all, std::back_inserter(kept),
                             [&](double d) { return std::abs(d - centre) <= limit; });
    } else {
        std::ranges::sort(all);
        kept.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>((all.size() + 1) / 2));
    }
    if (kept.empty()) {
        kept = all;
    }
    sigma = sample_sigma(kept) / std::sqrt(static_cast<double>(kept.size()));
    return mean(kept);
}

namespace {

struct Fitted {
    double mean_x = 0, mean_y = 0, slope = 0, sxx = 0;
    double at(double x) const { return mean_y + slope * (x - mean_x); }
};

std::optional<Fitted> least_squares(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() < 2) {
        return std::nullopt;
    }
    Fitted f;
    f.mean_x = mean(x);
    f.mean_y = mean(y);
    double sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        f.sxx += (x[i] - f.mean_x) * (x[i] - f.mean_x);
        sxy += (x[i] - f.mean_x) * (y[i] - f.mean_y);
    }
    if (f.sxx <= 0) {
        return std::nullopt;
    }
    f.slope = sxy / f.sxx;
    return f;
}

}  // namespace

// One fit through every point, then, unless the filter is `all`, a second
// through the points the filter keeps by their residuals from the first.
// The filter's centre and limit (two medians, most of the work) follow the
// noise, which changes slowly: they are renewed every ROBUST_EVERY fits once
// the window holds ROBUST_SETTLED points, and on every fit before.
std::optional<ClockEstimator::Line> ClockEstimator::fit_line() {
    x_.clear();
    y_.clear();
    for (const Point& p : points_) {
        x_.push_back(x_of(p.local_ns));
        y_.push_back(p.y);
    }
    std::optional<Fitted> first = least_squares(x_, y_);
    if (!first) {
        return x_.empty() ? std::nullopt : std::optional<Line>(Line{x_.back(), y_.back(), 0, 0});
    }
    if (options_.filter != Filter::all && x_.size() >= 4) {
        residuals_.clear();
        for (std::size_t i = 0; i < x_.size(); ++i) {
            residuals_.push_back(y_[i] - first->at(x_[i]));
        }
        if (!robust_ || points_.size() < ROBUST_SETTLED || ++fits_since_robust_ >= ROBUST_EVERY) {
            double centre = median(residuals_);
            double limit =
                std::max(options_.reject_sigmas * robust_sigma(residuals_, centre), MIN_REJECT_NS);
            robust_ = {centre, limit};
            fits_since_robust_ = 0;
        }
        auto [centre, limit] = *robust_;
        auto keep = [&](double r) {
            return options_.filter == Filter::reject ? std::abs(r - centre) <= limit : r >= centre;
        };
        // Fewer than two points kept (a degenerate window): the first fit stands.
        if (std::ranges::count_if(residuals_, keep) >= 2) {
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
            if (std::optional<Fitted> second = least_squares(x_, y_)) {
                first = second;
            }
        }
    }
    return Line{first->mean_x, first->mean_y, first->slope, first->sxx};
}

Estimate ClockEstimator::describe(const Line& line, double delay, double delay_sigma) {
    const std::vector<double>& x = x_;
    const std::vector<double>& y = y_;
    Estimate e;
    e.local_ns = points_.back().local_ns;
    e.samples = x.size();
    e.exchanges = static_cast<std::size_t>(std::ranges::count_if(
        exchanges_, [&](const DelaySample& ex) { return ex.t3 >= points_.front().local_ns; }));
    e.path_delay_ns = delay;
    e.frequency_ppb = line.slope;
    e.frequency_sigma_ppb = std::numeric_limits<double>::infinity();
    double x_last = x_of(e.local_ns);
    if (x.size() >= 3 && line.sxx > 0) {
        residuals_.clear();
        double squares = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            residuals_.push_back(y[i] - line.at(x[i]));
            squares += residuals_.back() * residuals_.back();
        }
        double n = static_cast<double>(x.size());
        e.spread_ns = std::sqrt(squares / (n - 2));
        double widened = e.spread_ns * serial_correlation::widening_factor(residuals_);
        double dx = x_last - line.mean_x;
        e.offset_sigma_ns = widened * std::sqrt(1 / n + dx * dx / line.sxx);
        e.frequency_sigma_ppb = widened / std::sqrt(line.sxx);
    }
    e.offset_sigma_ns = std::hypot(e.offset_sigma_ns, delay_sigma);
    // The master's time at the latest SYNC: its local time, moved by the
    // origin's offset, the line and the path delay, in whole nanoseconds.
    // A wild value is held at 2^62 ns (146 years) rather than wrapped.
    double shift = line.at(x_last) + delay;
    shift = std::isfinite(shift) ? std::clamp(shift, -0x1p62, 0x1p62) : 0.0;
    Wide offset = wide_ns(origin_master_) - static_cast<Wide>(origin_local_) +
                  static_cast<Wide>(std::llround(shift));
    e.master_time = from_wide(static_cast<Wide>(e.local_ns) + offset);
    return e;
}

void ClockEstimator::refit() {
    line_ = fit_line();
    estimate_.reset();
    if (!line_) {
        return;
    }
    double delay_sigma = 0;
    std::optional<double> delay = filtered_delay(*line_, delay_sigma);
    if (delay) {
        estimate_ = describe(*line_, *delay, delay_sigma);
    }
}

}  // namespace mivo_ptp::clock_estimate
