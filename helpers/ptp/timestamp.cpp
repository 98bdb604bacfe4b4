// Realtime-to-monotonic conversion of kernel stamps, step detection and the
// rate limit of the fallback warnings.
#include "timestamp.hpp"

#include <ctime>

#include "clock.hpp"

namespace mivo_ptp_helper::timestamp {

namespace {

std::uint64_t read_clock(clockid_t id) {
    timespec t{};
    if (clock_gettime(id, &t) != 0) {
        return 0;
    }
    return clock::from_timespec(t);
}

// If the second monotonic reading is below the first, as when it failed and gave 0, the bracket
// counts as infinitely wide, so a usable one replaces it.
std::uint64_t width(const ClockBracket& b) {
    return b.mono_after >= b.mono_before ? b.mono_after - b.mono_before : UINT64_MAX;
}

std::uint64_t abs_difference(std::int64_t a, std::int64_t b) {
    return a >= b ? static_cast<std::uint64_t>(a - b) : static_cast<std::uint64_t>(b - a);
}

}  // namespace

ClockBracket read_system_bracket() {
    ClockBracket b{};
    b.mono_before = read_clock(CLOCK_MONOTONIC);
    b.real = read_clock(CLOCK_REALTIME);
    b.mono_after = read_clock(CLOCK_MONOTONIC);
    return b;
}

std::string_view fallback_reason(Fallback f) {
    switch (f) {
    case Fallback::None:
        return "none";
    case Fallback::Missing:
        return "no kernel stamp";
    case Fallback::Truncated:
        return "control data truncated";
    case Fallback::TooLate:
        return "kernel stamp later than the user-space reading";
    case Fallback::TooEarly:
        return "kernel stamp earlier than the send";
    case Fallback::AcrossStep:
        return "realtime clock set";
    case Fallback::BeforeSocket:
        return "kernel stamp earlier than the socket was created";
    }
    return "unknown";
}

void RealtimeToMonotonic::wake_up(bool set_signalled) {
    ClockBracket best = source_();
    // The reading above counts as the first try, so at most three more follow, and none once the
    // best is 500 ns wide or less.
    for (int i = 1; i < BRACKET_TRIES && width(best) > WIDE_BRACKET_NS; ++i) {
        ClockBracket again = source_();
        if (width(again) < width(best)) {
            best = again;
        }
    }
    // The realtime reading is taken to lie at the middle of the bracket. With readings 1000, 5200
    // and 1400, mid is 1200, the offset 4000 and the uncertainty 200.
    std::uint64_t mid = best.mono_before + width(best) / 2;
    std::int64_t offset = static_cast<std::int64_t>(best.real - mid);
    std::uint64_t uncertainty = width(best) / 2;
    // The first wake-up has no earlier offset to compare with. With uncertainties of 200 and 100
    // ns, a change must exceed 50300 ns.
    bool moved = have_offset_ &&
                 abs_difference(offset, offset_) > uncertainty + uncertainty_ + STEP_MARGIN_NS;
    // Recomputed at every wake-up, while the new offset is stored even after a set, so the next
    // wake-up compares against the clock as it now stands.
    stepped_ = set_signalled || moved;
    offset_ = offset;
    uncertainty_ = uncertainty;
    have_offset_ = true;
}

Stamp RealtimeToMonotonic::convert(std::uint64_t real, bool truncated, std::uint64_t lower,
                                   std::uint64_t upper, std::uint64_t fallback_time) const {
    if (truncated) {
        return {fallback_time, Fallback::Truncated};
    }
    // Without an earlier wake_up there is no offset to convert with.
    if (real == 0 || !have_offset_) {
        return {fallback_time, Fallback::Missing};
    }
    if (stepped_) {
        return {fallback_time, Fallback::AcrossStep};
    }
    // Unsigned wrap-around gives the two's complement difference.
    std::int64_t mono = static_cast<std::int64_t>(real - static_cast<std::uint64_t>(offset_));
    std::int64_t slack = static_cast<std::int64_t>(uncertainty_);
    if (mono > static_cast<std::int64_t>(upper) + slack) {
        return {fallback_time, Fallback::TooLate};
    }
    // Signed arithmetic lets the limit fall below zero when `lower` is 0, where unsigned would
    // wrap to a huge value.
    if (mono < static_cast<std::int64_t>(lower) - slack) {
        return {fallback_time, Fallback::TooEarly};
    }
    // With upper 10000 and slack 200, a result of 10150 becomes 10000, while 10201 was refused
    // above.
    if (mono > static_cast<std::int64_t>(upper)) {
        return {upper, Fallback::None};
    }
    if (mono < static_cast<std::int64_t>(lower)) {
        return {lower, Fallback::None};
    }
    return {static_cast<std::uint64_t>(mono), Fallback::None};
}

Stamp RealtimeToMonotonic::convert_receive(std::uint64_t real, bool truncated, std::uint64_t user,
                                           std::uint64_t created) const {
    Stamp s = convert(real, truncated, created, user, user);
    if (s.fallback == Fallback::TooEarly) {
        s.fallback = Fallback::BeforeSocket;
    }
    return s;
}

// Occurrences at 0, 0.2, 0.5 and 1.1 s return 1, 0, 0 and 3.
std::uint64_t RateLimit::occur(std::uint64_t now) {
    ++held_;
    if (warned_ && now - last_ < WARNING_INTERVAL_NS) {
        return 0;
    }
    warned_ = true;
    last_ = now;
    std::uint64_t n = held_;
    held_ = 0;
    return n;
}

std::uint64_t RateLimit::lapsed(std::uint64_t now) {
    // A nonzero count implies an earlier warning, so `last_` is a real time here.
    if (held_ == 0 || now - last_ < WARNING_INTERVAL_NS) {
        return 0;
    }
    // The late report starts a new interval, which holds back the occurrences that follow it.
    last_ = now;
    return rest();
}

std::uint64_t RateLimit::rest() {
    std::uint64_t n = held_;
    held_ = 0;
    return n;
}

}  // namespace mivo_ptp_helper::timestamp
