/*
 * Screens a measured path delay in two stages before it is used. check_exchange holds the delay
 * against its own exchange, and DelayScreen::screen compares what passes with a history of
 * accepted delays. Delays that stand out wait in a second list, and once enough of them agree they
 * replace the history. An exchange that fails the first stage leaves both lists as they were.
 */
#include "slave/delay_check.hpp"

#include <algorithm>
#include <cmath>

namespace mivo_ptp::delay {
namespace {

constexpr double MAD_TO_SIGMA = 1.4826;

// Needs at least one value, since n = 0 would index out of range. Sorts its own copy, so the
// caller's order survives.
double median(std::vector<double> values) {
    std::ranges::sort(values);
    std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// What one exchange cannot know: the frequency over SYNC to request
/// (half of it is in the delay), and stamp noise.
double tolerance_ns(const EndToEndExchange& e) {
    double sync_to_request =
        std::abs(static_cast<double>(static_cast<std::int64_t>(e.t3 - e.t2)));
    // With 1 s between SYNC and request this gives 200e-6 * 1e9 / 2 + 10,000 = 110,000 ns.
    return MAX_FREQUENCY_OFFSET * sync_to_request / 2 + STAMP_SLACK_NS;
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::taken:
        return "taken";
    case Verdict::negative:
        return "negative";
    case Verdict::beyond_round_trip:
        return "beyond its round trip";
    case Verdict::answered_late:
        return "answered late";
    case Verdict::far_from_others:
        return "far from the others";
    }
    return "unknown";
}

Verdict check_exchange(const EndToEndExchange& e, const Result& r, std::uint64_t answered_ns) {
    // Comparing first keeps the unsigned difference from wrapping when the answer is stamped
    // before t3.
    if (answered_ns > e.t3 && answered_ns - e.t3 > MAX_ROUND_TRIP_NS) {
        return Verdict::answered_late;
    }
    double tolerance = tolerance_ns(e);
    // Written as a negation so that a NaN delay is refused too.
    if (!(r.mean_path_delay_ns >= -tolerance)) {
        return Verdict::negative;
    }
    double round_trip = answered_ns > e.t3 ? static_cast<double>(answered_ns - e.t3) : 0.0;
    if (!(r.mean_path_delay_ns <= round_trip + tolerance)) {
        return Verdict::beyond_round_trip;
    }
    return Verdict::taken;
}

Verdict DelayScreen::screen(const EndToEndExchange& e, const Result& r, std::uint64_t answered_ns) {
    if (Verdict alone = check_exchange(e, r, answered_ns); alone != Verdict::taken) {
        return alone;
    }
    double delay = r.mean_path_delay_ns;
    if (taken_.size() < MIN_HISTORY) {
        take(delay);
        return Verdict::taken;
    }
    std::vector<double> history(taken_.begin(), taken_.end());
    double centre = median(history);
    for (double& d : history) {
        d = std::abs(d - centre);
    }
    // Deviations with a median of 100 ns give 5 * 1.4826 * 100 = 741 ns, so on a quiet path the
    // tolerance, at least 10,000 ns, sets the limit.
    double limit = std::max(FAR_SIGMAS * MAD_TO_SIGMA * median(history), tolerance_ns(e));
    if (std::abs(delay - centre) <= limit) {
        far_.clear();
        take(delay);
        return Verdict::taken;
    }
    far_.push_back(delay);
    auto [low, high] = std::ranges::minmax(far_);
    // Far delays that disagree among themselves are no new level, so the count starts again from
    // the newest.
    if (high - low > limit) {
        far_.erase(far_.begin(), far_.end() - 1);
    }
    if (far_.size() < AGREEING_TO_MOVE) {
        return Verdict::far_from_others;
    }
    // The path has changed: its new delays are the history from now on.
    taken_.clear();
    for (double d : far_) {
        take(d);
    }
    far_.clear();
    return Verdict::taken;
}

void DelayScreen::take(double delay_ns) {
    taken_.push_back(delay_ns);
    if (taken_.size() > HISTORY) {
        taken_.pop_front();
    }
}

void DelayScreen::reset() {
    taken_.clear();
    far_.clear();
}

}  // namespace mivo_ptp::delay
