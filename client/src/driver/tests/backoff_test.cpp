/*
 * Checks the delays Backoff hands out: doubling, cap, reset and behaviour near the 64-bit limit.
 */
#include <gtest/gtest.h>

#include <vector>

#include "driver/backoff.hpp"

namespace mivo_ptp::detail {
namespace {

constexpr std::uint64_t S = 1'000'000'000;

TEST(Backoff, DoublesFromOneSecondToAMinuteAndStaysThere) {
    Backoff b(S, 60 * S);
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 9; ++i) got.push_back(b.next_delay() / S);
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST(Backoff, StartsAgainAtTheBaseAfterAReset) {
    Backoff b(10, 100);
    b.next_delay();
    b.next_delay();
    b.reset();
    EXPECT_EQ(b.next_delay(), 10u);
    // peek() shows the delay that comes next, already doubled from 10.
    EXPECT_EQ(b.peek(), 20u);
}

TEST(Backoff, NeverOverflowsNearTheTop) {
    // The second delay is two thirds of the maximum; doubling it again would wrap, so the cap is
    // expected.
    Backoff b(~0ULL / 3, ~0ULL);
    b.next_delay();
    b.next_delay();
    EXPECT_EQ(b.next_delay(), ~0ULL);
}

}  // namespace
}  // namespace mivo_ptp::detail
