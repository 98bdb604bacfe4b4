// The clock's one descriptor: its timer, its wake-up and added descriptors
// make it readable; taking them makes it quiet again.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include "driver/event_set.hpp"

namespace mivo_ptp::detail {
namespace {

// With the default timeout of 0 it looks without waiting; a longer one gives a timer time to fire.
bool readable(const EventSet& set, int timeout_ms = 0) {
    pollfd fd{set.fd(), POLLIN, 0};
    return ::poll(&fd, 1, timeout_ms) == 1;
}

TEST(EventSet, ATimerInThePastFiresAtOnceAndDisarmingQuietsIt) {
    std::expected<EventSet, std::string> set = EventSet::create();
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_FALSE(readable(*set));
    set->arm(0);  // long past: due at once, never "disarmed"
    EXPECT_TRUE(readable(*set, 1000));
    set->clear_timer();
    EXPECT_FALSE(readable(*set));
    // An hour ahead (3600 s in ns), so it can't fire during the test and is still pending when
    // arm(std::nullopt) takes it back.
    set->arm(monotonic_now_ns() + 3'600'000'000'000ULL);
    EXPECT_FALSE(readable(*set, 20));
    set->arm(std::nullopt);
    EXPECT_FALSE(readable(*set, 20));
}

TEST(EventSet, WakesUntilCleared) {
    std::expected<EventSet, std::string> set = EventSet::create();
    ASSERT_TRUE(set.has_value()) << set.error();
    set->wake();
    EXPECT_TRUE(readable(*set));
    // Returns whether a wake-up was pending, so the second call below gives false.
    EXPECT_TRUE(set->clear_wake());
    EXPECT_FALSE(readable(*set));
    EXPECT_FALSE(set->clear_wake());
}

TEST(EventSet, ReportsWhichAddedDescriptorIsReadyAndForgetsAClosedOne) {
    std::expected<EventSet, std::string> set = EventSet::create();
    ASSERT_TRUE(set.has_value()) << set.error();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(set->add(fds[0]).has_value());
    set->take_ready();
    EXPECT_FALSE(set->ready(fds[0]));
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_TRUE(readable(*set));
    // ready() answers from the last take_ready(), so the set must be asked again after the write
    // before the descriptor shows as ready.
    set->take_ready();
    EXPECT_TRUE(set->ready(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
    // The byte was never read, so the set is quiet only because the closed descriptor no longer
    // counts.
    EXPECT_FALSE(readable(*set));
    EXPECT_FALSE(set->add(-1).has_value());
}

}  // namespace
}  // namespace mivo_ptp::detail
