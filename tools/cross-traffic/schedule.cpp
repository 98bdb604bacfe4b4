// A Poisson process whose rate changes at the phase boundaries: a gap that
// would cross a boundary is dropped and drawn again from the boundary at the
// new rate, which the exponential's lack of memory makes exact.
#include "schedule.hpp"

#include <limits>

namespace mivo_cross_traffic {
namespace {

// Schedule::next moves now_ns_ from burst to burst: it draws a gap at the load in force, then a
// count and a frame size for each datagram, all from one seeded generator, so the order of the
// draws is part of what a seed yields. load_at and phase_end cut time into phases; without a
// second load there is one endless phase.
std::discrete_distribution<int> size_distribution() {
    std::array<double, FRAME_MIX.size()> weights{};
    for (std::size_t i = 0; i < FRAME_MIX.size(); ++i) {
        weights[i] = FRAME_MIX[i].share;
    }
    return std::discrete_distribution<int>(weights.begin(), weights.end());
}

}  // namespace

double mean_frame_bytes() {
    double mean = 0;
    for (const FrameShare& f : FRAME_MIX) {
        mean += f.share * f.frame_bytes;
    }
    return mean;
}

Schedule::Schedule(const ScheduleParameters& p)
    : p_(p),
      mean_burst_bits_(p.burst_mean * mean_frame_bytes() * 8),
      rng_(p.seed),
      extra_(1.0 / p.burst_mean),
      size_(size_distribution()) {}

double Schedule::load_at(std::int64_t t_ns) const {
    if (!p_.alternate_load || p_.switch_every_ns <= 0) {
        return p_.load;
    }
    // With a 20 s period, t = 25 s lies in phase 1 and has the second load; phase_end gives 40 s
    // for it.
    return (t_ns / p_.switch_every_ns) % 2 == 0 ? p_.load : *p_.alternate_load;
}

std::int64_t Schedule::phase_end(std::int64_t t_ns) const {
    if (!p_.alternate_load || p_.switch_every_ns <= 0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return (t_ns / p_.switch_every_ns + 1) * p_.switch_every_ns;
}

std::optional<Burst> Schedule::next() {
    for (;;) {
        double load = load_at(now_ns_);
        std::int64_t end = phase_end(now_ns_);
        if (load <= 0) {
            if (end == std::numeric_limits<std::int64_t>::max()) {
                return std::nullopt;
            }
            now_ns_ = end;
            continue;
        }
        // With the default parameters 57036.8 bits at 5e7 bit/s give a mean gap of 1140736 ns.
        double mean_gap_ns = mean_burst_bits_ / (load * p_.link_bits_per_s) * 1e9;
        double gap_ns = gap_(rng_) * mean_gap_ns;
        if (static_cast<double>(now_ns_) + gap_ns >= static_cast<double>(end)) {
            now_ns_ = end;
            continue;
        }
        now_ns_ += static_cast<std::int64_t>(gap_ns);
        break;
    }
    Burst b{now_ns_, {}};
    // The distribution counts from 0 with a mean of burst_mean - 1, so a mean of 8 is one datagram
    // plus 7 on average.
    int count = 1 + extra_(rng_);
    b.frame_bytes.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        b.frame_bytes.push_back(FRAME_MIX[static_cast<std::size_t>(size_(rng_))].frame_bytes);
    }
    return b;
}

}  // namespace mivo_cross_traffic
