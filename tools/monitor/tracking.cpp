#include "tracking.hpp"

#include <cmath>
#include <utility>

namespace mivo_ptp_monitor::tracking {

estimate::Update Tracker::add(const slave::Measurement& m) {
    estimate::Sample sample{m.exchange.t2, m.result.offset_ns, m.result.mean_path_delay_ns};
    estimate::Update update = estimator_.add(sample);
    if (!update.outlier) {
        since_reset_.push_back(sample);
    }
    Point point{sample.local_ns, sample.delay_ns, update.residual_ns, update.outlier};
    points_.push_back(point);
    interval_.push_back(point);
    return update;
}

void Tracker::reset() {
    estimator_.reset();
    since_reset_.clear();
}

Spread Tracker::take_interval() {
    Spread spread = spread_of(interval_);
    interval_.clear();
    return spread;
}

Spread Tracker::spread_of(const std::vector<Point>& points) {
    Spread s;
    double squares = 0;
    double delay_sum = 0;
    for (const Point& p : points) {
        ++s.exchanges;
        if (p.outlier) {
            ++s.outliers;
            continue;
        }
        delay_sum += p.delay_ns;
        // A kept point without a residual still counts in the delay mean, but not in the RMS
        // divisor.
        if (p.residual_ns) {
            ++s.residuals;
            squares += *p.residual_ns * *p.residual_ns;
            if (std::abs(*p.residual_ns) > std::abs(s.residual_max_ns)) {
                s.residual_max_ns = *p.residual_ns;
            }
        }
    }
    std::size_t kept = s.exchanges - s.outliers;
    if (kept == 0) {
        return s;
    }
    s.delay_mean_ns = delay_sum / static_cast<double>(kept);
    if (s.residuals > 0) {
        s.residual_rms_ns = std::sqrt(squares / static_cast<double>(s.residuals));
    }
    // Delays of 800 and 804 ns have mean 802 and squares summing to 8; divided by 2 - 1, that
    // gives about 2.83 ns.
    if (kept > 1) {
        double d2 = 0;
        for (const Point& p : points) {
            if (!p.outlier) {
                d2 += (p.delay_ns - s.delay_mean_ns) * (p.delay_ns - s.delay_mean_ns);
            }
        }
        s.delay_stddev_ns = std::sqrt(d2 / static_cast<double>(kept - 1));
    }
    return s;
}

void PeerDelays::add(const mivo_ptp::peer_delay::Measured& measured) {
    interval_.push_back({measured.local_ns, measured.delay_ns, std::nullopt, false});
    points_.push_back(interval_.back());
}

Spread PeerDelays::take_interval() { return Tracker::spread_of(std::exchange(interval_, {})); }

}  // namespace mivo_ptp_monitor::tracking
