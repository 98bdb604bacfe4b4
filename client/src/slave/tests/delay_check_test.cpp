/*
 * Tests two checks on a measured path delay. check_exchange() judges one exchange by itself,
 * against its sign and the time the answer took, while DelayScreen compares each delay with those
 * it has seen before and so keeps state between calls. Both take the exchange together with the
 * result of compute() and the local time of the answer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "slave/delay_check.hpp"

namespace mivo_ptp::delay {
namespace {

// The master 1 s ahead, its SYNC at local 10 s, the request 0.2 s later;
// a path of 2 us each way and a DELAY_RESP back 100 us after the request.
constexpr std::uint64_t T2 = 10'000'002'000;
constexpr std::uint64_t T3 = 10'200'000'000;
constexpr std::uint64_t ANSWERED = T3 + 100'000;

// Only t4 varies; the SYNC left at master time 11 s and both corrections are zero. With t4 =
// 11.200002 s the legs are -0.999998 s and 1.000002 s, which sum to 4 us and give a mean delay of
// 2 us.
EndToEndExchange exchange_with_t4(PtpTimestamp t4) {
    return {{11, 0}, T2, T3, t4, 0, 0};
}

struct ExchangeCase {
    const char* name;
    PtpTimestamp t4;
    std::uint64_t answered_ns;
    Verdict want;
};

TEST(DelayCheck, RefusesADelayNoPathCanHave) {
    // An error in t4 enters the mean delay by half. One second late gives about 0.5 s, far over
    // the 100 us round trip; one second early gives about -0.5 s. A t4 of 11.2003 s gives 302 us /
    // 2 = 151 us, also too long, while 11.200022 s gives 12 us and passes.
    const ExchangeCase cases[] = {
        {"a path of 2 us", {11, 200'002'000}, ANSWERED, Verdict::taken},
        {"0.2 s after the SYNC, 100 ppm of frequency in the delay", {11, 200'022'000}, ANSWERED,
         Verdict::taken},
        {"receiveTimestamp 1 s late", {12, 200'002'000}, ANSWERED, Verdict::beyond_round_trip},
        {"receiveTimestamp 1 s early", {10, 200'002'000}, ANSWERED, Verdict::negative},
        {"longer than the round trip of 100 us", {11, 200'300'000}, ANSWERED,
         Verdict::beyond_round_trip},
        {"receiveTimestamp 2^48 - 1 s", {0xFFFF'FFFF'FFFF, 0}, ANSWERED, Verdict::beyond_round_trip},
        {"receiveTimestamp 0", {0, 0}, ANSWERED, Verdict::negative},
        {"answered 2 s after the request", {11, 200'002'000}, T3 + 2'000'000'000,
         Verdict::answered_late},
        {"answered before the request went: no round trip to allow", {11, 200'100'000}, T3 - 1,
         Verdict::beyond_round_trip},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EndToEndExchange e = exchange_with_t4(c.t4);
        EXPECT_EQ(check_exchange(e, compute(e), c.answered_ns), c.want);
    }
}

/// An exchange whose delay is `delay_ns` (whole ns), answered in time.
Verdict screen_delay(DelayScreen& screen, std::int64_t delay_ns) {
    // t2 - t1 = delay - 1 s, so t4 - t3 = delay + 1 s.
    EndToEndExchange e = exchange_with_t4(
        {11, static_cast<std::uint32_t>(static_cast<std::int64_t>(T3 - 10'000'000'000) + delay_ns)});
    e.t2 = T2 - 2'000 + static_cast<std::uint64_t>(delay_ns);
    // The answer comes 2 ms after the request, longer than the largest delay used here (1.5 ms),
    // so the round trip leaves room for each of them and the verdict turns on the earlier delays.
    return screen.screen(e, compute(e), T3 + 2'000'000);
}

TEST(DelayScreen, RefusesADelayFarFromTheOthersUntilAPathChangeIsConfirmed) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> delays;
        std::vector<Verdict> want;
    };
    const Verdict T = Verdict::taken;
    const Verdict F = Verdict::far_from_others;
    // Eight delays within 100 ns of 2000 form the level that the later ones are judged against;
    // they are expected to be taken from the first one on.
    const std::vector<std::int64_t> settled = {2000, 2100, 1900, 2050, 1950, 2000, 2020, 1980};
    auto after_settled = [&](std::vector<std::int64_t> more) {
        std::vector<std::int64_t> all = settled;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    auto want_after_settled = [&](std::vector<Verdict> more) {
        std::vector<Verdict> all(settled.size(), T);
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Case cases[] = {
        {"noise within the others", after_settled({2200, 1800}), want_after_settled({T, T})},
        {"one wild exchange of 300 us", after_settled({300'000, 2000}), want_after_settled({F, T})},
        {"wild ones that disagree never move the level",
         after_settled({300'000, 600'000, 900'000, 1'200'000, 1'500'000}),
         want_after_settled({F, F, F, F, F})},
        {"a path that moved to 500 us, confirmed by four in a row",
         after_settled({500'000, 500'200, 499'900, 500'100, 500'000}),
         want_after_settled({F, F, F, T, T})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new screen for each case, since the level and any pending path change carry over from
        // call to call.
        DelayScreen screen;
        std::vector<Verdict> got;
        for (std::int64_t d : c.delays) {
            got.push_back(screen_delay(screen, d));
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace mivo_ptp::delay
