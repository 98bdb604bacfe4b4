// The floor's judgement on delays drawn from known distributions: normal
// noise (none), exponential queueing and queues that some packets find
// empty (a floor), and the two limits that keep a judgement near the edge.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "model/delay_floor.hpp"

namespace mivo_ptp::delay_floor {
namespace {

/// 512 delays: normal noise of `noise_ns`, plus for `load` of them an
/// exponential wait of `queue_ns` on average.
std::vector<double> delays(double noise_ns, double load, double queue_ns) {
    std::mt19937_64 engine(3);
    std::vector<double> out;
    for (int i = 0; i < 512; ++i) {
        double d = 25'000 + std::normal_distribution<double>(0, noise_ns)(engine);
        if (std::uniform_real_distribution<double>(0, 1)(engine) < load) {
            d += std::exponential_distribution<double>(1 / queue_ns)(engine);
        }
        out.push_back(d);
    }
    return out;
}

TEST(DelayFloor, IsFoundWhereQueueingAddsDelayAndNotInSymmetricNoise) {
    struct Case {
        const char* name;
        double noise_ns, load, queue_ns;
        bool floor;
    };
    const Case cases[] = {
        {"normal noise", 2'000, 0, 1, false},
        {"wide normal noise", 300'000, 0, 1, false},
        {"exponential queueing of every packet", 200, 1, 50'000, true},
        {"60 % queued", 2'000, 0.6, 1'000'000, true},
        {"90 % queued: a tenth finds the queue empty", 2'000, 0.9, 1'000'000, true},
        {"2 % queued: spikes, not a floor", 2'000, 0.02, 200'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> d = delays(c.noise_ns, c.load, c.queue_ns);
        PathQuality quality;
        EXPECT_EQ(has_floor(d, std::nullopt, 1.0 / 16, quality), c.floor);
        if (c.load >= 0.6 && c.queue_ns >= 1'000'000) {
            EXPECT_GT(quality.queueing_p50_ns, 100'000);
            EXPECT_GT(quality.queueing_p99_ns, quality.queueing_p50_ns);
        }
    }
}

// A score between the limits keeps the judgement before, whichever it was.
TEST(DelayFloor, AJudgementNearTheEdgeStaysAsItWas) {
    // Normal noise of 1 us with exponential queueing of 2 us: a score
    // between 0.7 and 1.6.
    std::vector<double> d = delays(1'000, 1, 2'000);
    std::optional<double> s = score(d);
    ASSERT_TRUE(s.has_value());
    ASSERT_GT(*s, ENTER_SCORE);
    ASSERT_LT(*s, LEAVE_SCORE);
    PathQuality quality;
    EXPECT_TRUE(has_floor(d, true, 1.0 / 16, quality));
    EXPECT_FALSE(has_floor(d, false, 1.0 / 16, quality));
    EXPECT_EQ(has_floor(d, std::nullopt, 1.0 / 16, quality), *s < 1);
    std::vector<double> alike(64, 25'000);
    EXPECT_FALSE(score(alike).has_value());
    EXPECT_TRUE(has_floor(alike, std::nullopt, 1.0 / 16, quality));
    EXPECT_FALSE(has_floor(alike, false, 1.0 / 16, quality));
}

}  // namespace
}  // namespace mivo_ptp::delay_floor
