// The realtime-to-monotonic conversion of kernel stamps, the detection of a
// set realtime clock and the rate limit of the fallback warnings, with the
// clock readings injected.
#include "timestamp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace mivo_ptp_helper::timestamp {
namespace {

// The brackets the next wake-ups read, in order.
std::vector<ClockBracket> brackets;
// Shared by scripted_bracket() and woken(), which resets the script for its converter; a converter
// from an earlier woken() call must not wake up after that, since it would read the new script.
std::size_t next_bracket = 0;

ClockBracket scripted_bracket() {
    if (next_bracket >= brackets.size()) {
        // Running out marks the test as failed but still returns a reading, so the run ends with a
        // report and not with an access past the end. back() needs a script of at least one
        // bracket.
        ADD_FAILURE() << "more bracket readings than scripted";
        return brackets.back();
    }
    return brackets[next_bracket++];
}

// A converter that has read the given brackets, one wake-up per inner list.
RealtimeToMonotonic woken(const std::vector<std::vector<ClockBracket>>& wake_ups, bool set_at_last = false) {
    brackets.clear();
    next_bracket = 0;
    for (const std::vector<ClockBracket>& w : wake_ups) {
        brackets.insert(brackets.end(), w.begin(), w.end());
    }
    RealtimeToMonotonic c(scripted_bracket);
    std::size_t expected_reads = 0;
    for (std::size_t i = 0; i < wake_ups.size(); ++i) {
        expected_reads += wake_ups[i].size();
        c.wake_up(set_at_last && i + 1 == wake_ups.size());
        // Counting after each wake-up pins down how many readings it took; a total checked at the
        // end would let one wake-up take a bracket meant for the next.
        EXPECT_EQ(next_bracket, expected_reads) << "wake-up " << i << " read another number of brackets";
    }
    return c;
}

constexpr std::uint64_t S = 1'000'000'000;
// Realtime runs 1700000000 s ahead of the monotonic clock.
constexpr std::uint64_t AHEAD = 1'700'000'000 * S;

// The realtime reading sits exactly in the middle, so bracket(100 * S, 200) is {100 s, 100 s + 100
// ns + AHEAD, 100 s + 200 ns}: the offset comes out as AHEAD and the uncertainty as half the
// width, 100 ns.
ClockBracket bracket(std::uint64_t mono, std::uint64_t width, std::uint64_t ahead = AHEAD) {
    return {mono, mono + width / 2 + ahead, mono + width};
}

TEST(RealtimeToMonotonic, ReadsTheOffsetAtTheMiddleOfTheNarrowestBracket) {
    struct Case {
        const char* name;
        std::vector<ClockBracket> reads;
        std::int64_t offset;
        std::uint64_t uncertainty;
    };
    // The number of brackets listed is part of the expectation, as woken() checks it. A width of
    // 200 or 400 ns ends the reading, 9'000 leads to another try, and after four wide ones the
    // narrowest, 3'000, counts with an uncertainty of 1'500.
    const Case cases[] = {
        {"narrow at once", {bracket(100 * S, 200)}, static_cast<std::int64_t>(AHEAD), 100},
        {"wide, then narrow", {bracket(100 * S, 9'000), bracket(100 * S + 95'000, 400)},
         static_cast<std::int64_t>(AHEAD), 200},
        {"always wide: the narrowest of four",
         {bracket(100 * S, 9'000), bracket(101 * S, 3'000), bracket(102 * S, 5'000), bracket(103 * S, 4'000)},
         static_cast<std::int64_t>(AHEAD), 1'500},
        {"realtime before 1970", {bracket(5 * S, 0, 0), }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealtimeToMonotonic conv = woken({c.reads});
        EXPECT_EQ(conv.offset(), c.offset);
        EXPECT_EQ(conv.uncertainty(), c.uncertainty);
        // The first wake-up has no earlier offset to compare with, so it cannot report a step.
        EXPECT_FALSE(conv.stepped());
    }
}

TEST(RealtimeToMonotonic, KeepsAReceiveStampUnlessItCannotBeRight) {
    const std::uint64_t user = 200 * S;
    const std::uint64_t created = 100 * S;
    struct Case {
        const char* name;
        std::uint64_t real;
        bool truncated;
        Stamp want;
    };
    // The uncertainty is 100 ns. A stamp 50 ns after the reading is within it and is pulled back
    // to `user` without a fallback, while 1'500 ns is too much. Age alone is no reason to reject:
    // 3 s is kept. The last row takes AHEAD off a far smaller value, and the negative result must
    // count as early; wrapped around as unsigned it would look late.
    const Case cases[] = {
        {"20 us before the reading", user - 20'000 + AHEAD, false, {user - 20'000, Fallback::None}},
        {"read 3 s late by a stopped helper", user - 3 * S + AHEAD, false, {user - 3 * S, Fallback::None}},
        {"right after the sockets were created", created + 1 + AHEAD, false, {created + 1, Fallback::None}},
        {"after the reading by less than the uncertainty", user + 50 + AHEAD, false, {user, Fallback::None}},
        {"after the reading by more", user + 1'500 + AHEAD, false, {user, Fallback::TooLate}},
        {"before the sockets were created", created - 2'000 + AHEAD, false, {user, Fallback::BeforeSocket}},
        {"no stamp", 0, false, {user, Fallback::Missing}},
        {"truncated control data", user - 20'000 + AHEAD, true, {user, Fallback::Truncated}},
        {"a realtime stamp taken as monotonic", user - 20'000, false, {user, Fallback::BeforeSocket}},
    };
    RealtimeToMonotonic conv = woken({{bracket(user - 100'000, 200)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stamp got = conv.convert_receive(c.real, c.truncated, user, created);
        EXPECT_EQ(got.mono, c.want.mono);
        EXPECT_EQ(got.fallback, c.want.fallback);
    }
}

TEST(RealtimeToMonotonic, BoundsASendStampByTheReadingsAroundTheSend) {
    const std::uint64_t before = 300 * S;
    const std::uint64_t after = before + 40'000;
    RealtimeToMonotonic conv = woken({{bracket(before - 1'000'000, 200)}});
    struct Case {
        const char* name;
        std::uint64_t real;
        Stamp want;
    };
    // A rejected stamp gives the time before the send, even when it is too late, where
    // convert_receive gives its reading. 50 ns early is inside the uncertainty of 100 ns, so it
    // becomes `before` with no fallback; 5'000 ns is not.
    const Case cases[] = {
        {"between", before + 12'000 + AHEAD, {before + 12'000, Fallback::None}},
        {"slightly before the send", before - 50 + AHEAD, {before, Fallback::None}},
        {"well before the send", before - 5'000 + AHEAD, {before, Fallback::TooEarly}},
        {"after the stamp was read", after + 5'000 + AHEAD, {before, Fallback::TooLate}},
        {"none within the wait", 0, {before, Fallback::Missing}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stamp got = conv.convert(c.real, false, before, after, before);
        EXPECT_EQ(got.mono, c.want.mono);
        EXPECT_EQ(got.fallback, c.want.fallback);
    }
}

TEST(RealtimeToMonotonic, NoStampIsUsedInTheWakeUpThatNoticesASet) {
    const std::uint64_t t = 400 * S;
    struct Case {
        const char* name;
        std::vector<std::vector<ClockBracket>> wake_ups;
        bool signalled;
        bool stepped;
    };
    // The tolerance includes the margin and the uncertainties, so a move of exactly STEP_MARGIN_NS
    // passes. A set reported by the timer counts even with an equal offset. In the last row the
    // second wake-up sees the step and the third, with the same new offset, clears it.
    const Case cases[] = {
        {"steady offset", {{bracket(t, 200)}, {bracket(t + S, 400)}}, false, false},
        {"offset moved within the brackets' uncertainty and margin",
         {{bracket(t, 200)}, {bracket(t + S, 200, AHEAD + STEP_MARGIN_NS)}}, false, false},
        {"set forward by 1 ms", {{bracket(t, 200)}, {bracket(t + S, 200, AHEAD + 1'000'000)}}, false, true},
        {"set back by 1 s", {{bracket(t, 200)}, {bracket(t + S, 200, AHEAD - S)}}, false, true},
        {"timer reports a set of no size", {{bracket(t, 200)}, {bracket(t + S, 200)}}, true, true},
        {"first wake-up after a set, then steady",
         {{bracket(t, 200)}, {bracket(t + S, 200, AHEAD - S)}, {bracket(t + 2 * S, 200, AHEAD - S)}}, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealtimeToMonotonic conv = woken(c.wake_ups, c.signalled);
        EXPECT_EQ(conv.stepped(), c.stepped);
        const std::uint64_t user = t + 3 * S;
        // The stamp is built with the offset the converter holds now, so it would convert to 10 us
        // before `user`; only the noticed step can make it fall back.
        std::uint64_t real = user - 10'000 + static_cast<std::uint64_t>(conv.offset());
        Stamp got = conv.convert_receive(real, false, user);
        EXPECT_EQ(got.fallback, c.stepped ? Fallback::AcrossStep : Fallback::None);
        EXPECT_EQ(got.mono, c.stepped ? user : user - 10'000);
    }
}

TEST(RateLimit, LetsOneWarningThroughPerIntervalAndCountsTheRest) {
    RateLimit limit;
    struct Step {
        std::uint64_t now;
        std::uint64_t want;
    };
    // The result is the number of occurrences a warning stands for, with 0 meaning that none is
    // due. The count restarts after the 3, so the step at 20 s gives 1.
    const Step steps[] = {
        {10 * S, 1},                            // the first one at once
        {10 * S + 1, 0},                        // held back
        {10 * S + WARNING_INTERVAL_NS - 1, 0},  // still held back
        {10 * S + WARNING_INTERVAL_NS, 3},      // due: itself and the two held back
        {20 * S, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(limit.occur(s.now), s.want);
    }
}

TEST(RateLimit, ReportsWhatItHeldBackWhenItsIntervalLapsesOrAtTheEnd) {
    struct Step {
        const char* what;  // "occur", "lapsed" or "rest"
        std::uint64_t now;
        std::uint64_t want;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // lapsed() reports held-back occurrences and gives 0 when there are none. Its report starts
    // the next interval, so the occurrence at 11 s + 10 ns is held and comes out at 12 s as 2,
    // together with the new one. rest() empties the count, so a second call gives 0.
    const Case cases[] = {
        {"nothing held back", {{"occur", 10 * S, 1}, {"lapsed", 12 * S, 0}, {"rest", 0, 0}}},
        {"held back, reported once the interval lapsed",
         {{"occur", 10 * S, 1},
          {"occur", 10 * S + 5, 0},
          {"occur", 10 * S + 6, 0},
          {"lapsed", 10 * S + WARNING_INTERVAL_NS - 1, 0},
          {"lapsed", 10 * S + WARNING_INTERVAL_NS, 2},
          {"occur", 11 * S + 10, 0},  // the lapsed report started a new interval
          {"lapsed", 11 * S + 20, 0},
          {"occur", 12 * S, 2}}},
        {"held back, reported at the end", {{"occur", 10 * S, 1}, {"occur", 10 * S + 5, 0}, {"rest", 0, 1}, {"rest", 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateLimit limit;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(s.now));
            std::string what = s.what;
            std::uint64_t got = what == "occur" ? limit.occur(s.now) : what == "lapsed" ? limit.lapsed(s.now) : limit.rest();
            EXPECT_EQ(got, s.want);
        }
    }
}

TEST(FallbackReason, NamesEveryKind) {
    std::vector<std::string> seen;
    // The cast needs the enumerators to run from 0 without gaps and FALLBACK_KINDS to match them.
    // Comparing with the texts seen so far makes two kinds that share a reason fail.
    for (std::size_t k = 0; k < FALLBACK_KINDS; ++k) {
        std::string reason(fallback_reason(static_cast<Fallback>(k)));
        EXPECT_NE(reason, "unknown");
        EXPECT_EQ(std::count(seen.begin(), seen.end(), reason), 0) << reason;
        seen.push_back(reason);
    }
}

}  // namespace
}  // namespace mivo_ptp_helper::timestamp
