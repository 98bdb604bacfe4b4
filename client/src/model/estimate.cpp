// The line is fitted in coordinates relative to the window's first sample:
// offsets are near the master's whole time (2^60 ns and more), far beyond
// what a double holds to the nanosecond, while their differences are small.
#include "model/estimate.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/numeric.hpp"

namespace mivo_ptp::estimate {
namespace {

constexpr double NS_PER_S = 1e9;
constexpr double PPB_PER_PPM = 1e3;
constexpr std::size_t JACKKNIFE_BLOCKS = 8;
constexpr std::size_t JACKKNIFE_MIN_SAMPLES = 4 * JACKKNIFE_BLOCKS;

double x_of(const Fit& f, std::uint64_t local_ns) {
    return static_cast<double>(static_cast<std::int64_t>(local_ns - f.origin_ns)) / NS_PER_S;
}

double y_of(const Fit& f, std::int64_t offset_ns) {
    return static_cast<double>(offset_ns - f.origin_offset_ns);
}

}  // namespace

double Fit::residual(std::uint64_t local_ns, std::int64_t offset_ns) const {
    double line = mean_y_ns + slope_ns_per_s * (x_of(*this, local_ns) - mean_x_s);
    return y_of(*this, offset_ns) - line;
}

namespace {

/// The line alone, without its error.
std::optional<Fit> line_through(std::span<const Sample> samples) {
    if (samples.empty()) {
        return std::nullopt;
    }
    Fit f;
    f.samples = samples.size();
    f.origin_ns = samples.front().local_ns;
    f.origin_offset_ns = samples.front().offset_ns;
    std::vector<double> x;
    std::vector<double> y;
    x.reserve(samples.size());
    y.reserve(samples.size());
    for (const Sample& s : samples) {
        x.push_back(x_of(f, s.local_ns));
        y.push_back(y_of(f, s.offset_ns));
    }
    std::optional<numeric::Line> line = numeric::least_squares(x, y);
    if (!line) {
        return std::nullopt;  // fewer than two, or all at one local time: no slope
    }
    f.mean_x_s = line->mean_x;
    f.mean_y_ns = line->mean_y;
    f.slope_ns_per_s = line->slope;
    f.freq_ppm = f.slope_ns_per_s / PPB_PER_PPM;
    return f;
}

/// The textbook standard error of the slope, widened for correlation.
double regression_error_ppm(const Fit& f, std::span<const Sample> samples) {
    std::vector<double> residuals;
    residuals.reserve(samples.size());
    double ssr = 0;
    double sxx = 0;
    for (const Sample& s : samples) {
        double r = f.residual(s.local_ns, s.offset_ns);
        residuals.push_back(r);
        ssr += r * r;
        double dx = x_of(f, s.local_ns) - f.mean_x_s;
        sxx += dx * dx;
    }
    double n = static_cast<double>(samples.size());
    return std::sqrt(ssr / (n - 2) / sxx) * numeric::widening_factor(residuals) / PPB_PER_PPM;
}

// Delete-a-block jackknife: the spread of the slopes fitted with one of
// JACKKNIFE_BLOCKS stretches of exchanges left out. It sees what the formula
// above assumes away: heavy tails and wander over a stretch of exchanges.
double jackknife_error_ppm(std::span<const Sample> samples) {
    std::size_t n = samples.size();
    std::vector<double> slopes;
    std::vector<Sample> rest;
    for (std::size_t k = 0; k < JACKKNIFE_BLOCKS; ++k) {
        std::size_t begin = n * k / JACKKNIFE_BLOCKS;
        std::size_t end = n * (k + 1) / JACKKNIFE_BLOCKS;
        rest.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(begin));
        rest.insert(rest.end(), samples.begin() + static_cast<std::ptrdiff_t>(end), samples.end());
        if (std::optional<Fit> f = line_through(rest)) {
            slopes.push_back(f->freq_ppm);
        }
    }
    // The jackknife's variance: (k - 1) / k x the sum of squares around the
    // mean, that is (k - 1)^2 / k x the sample variance.
    double k = static_cast<double>(slopes.size());
    return (k - 1) / std::sqrt(k) * numeric::sample_sigma(slopes);
}

}  // namespace

std::optional<Fit> fit_line(std::span<const Sample> samples) {
    std::optional<Fit> f = line_through(samples);
    if (!f || samples.size() < 3) {
        return f;
    }
    f->freq_stderr_ppm = regression_error_ppm(*f, samples);
    if (samples.size() >= JACKKNIFE_MIN_SAMPLES) {
        f->freq_stderr_ppm = std::max(f->freq_stderr_ppm, jackknife_error_ppm(samples));
    }
    return f;
}

bool is_outlier(double delay_ns, std::span<const Sample> window) {
    if (window.size() < MIN_FIT_SAMPLES) {
        return false;
    }
    std::vector<double> delays;
    delays.reserve(window.size());
    for (const Sample& s : window) {
        delays.push_back(s.delay_ns);
    }
    std::vector<double> scratch = delays;
    double mid = numeric::median(scratch);
    double spread = numeric::robust_sigma(delays, mid, scratch);
    return delay_ns - mid > std::max(OUTLIER_MADS * spread, OUTLIER_FLOOR_NS);
}

std::optional<Fit> Estimator::fit() const {
    if (window_.size() < MIN_FIT_SAMPLES) {
        return std::nullopt;
    }
    std::vector<Sample> kept;
    for (const Sample& s : window_) {
        if (!is_outlier(s.delay_ns, window_)) {
            kept.push_back(s);
        }
    }
    return fit_line(kept);
}

Update Estimator::add(const Sample& sample) {
    Update update;
    update.outlier = is_outlier(sample.delay_ns, window_);
    if (!update.outlier) {
        if (std::optional<Fit> before = fit()) {
            update.residual_ns = before->residual(sample.local_ns, sample.offset_ns);
        }
    }
    window_.push_back(sample);
    if (window_.size() > WINDOW) {
        window_.erase(window_.begin());
    }
    return update;
}

}  // namespace mivo_ptp::estimate
