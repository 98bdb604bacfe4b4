// The gap between a fast cluster and the held frames, on delays drawn from
// known distributions: a relay that holds some frames a millisecond (a
// gap), and what has none: queueing above a floor, normal noise, a quiet
// bridge's stamps.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "model/fast_cluster.hpp"

namespace mivo_ptp::fast_cluster {
namespace {

struct Shape {
    /// Normal noise of every delay around 90 us.
    double noise_ns = 0;
    /// This share is held, uniform in [held_min_ns, held_max_ns].
    double held = 0;
    double held_min_ns = 950'000;
    double held_max_ns = 1'150'000;
    /// This share waits an exponential time of queue_ns on average.
    double queued = 0;
    double queue_ns = 0;
};

std::vector<double> delays(const Shape& shape, std::size_t n) {
    std::mt19937_64 engine(7);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> out;
    for (std::size_t i = 0; i < n; ++i) {
        double d = 90'000 + std::normal_distribution<double>(0, shape.noise_ns)(engine);
        if (unit(engine) < shape.held) {
            d += shape.held_min_ns + unit(engine) * (shape.held_max_ns - shape.held_min_ns);
        } else if (unit(engine) < shape.queued) {
            d += std::exponential_distribution<double>(1 / shape.queue_ns)(engine);
        }
        out.push_back(d);
    }
    return out;
}

TEST(FastCluster, IsFoundWhereAGapSeparatesTheHeldFramesAndNotAboveAFloor) {
    struct Case {
        const char* name;
        Shape shape;
        std::size_t n;
        bool found;
    };
    const Case cases[] = {
        {"half held 1 ms, fast ones 40 us apart", {40'000, 0.5}, 480, true},
        {"half held, fast ones 40 us apart, 64 delays", {40'000, 0.5}, 64, true},
        {"a third held, fast ones 20 us apart", {20'000, 0.33}, 480, true},
        {"a tenth held: too few for a cluster of their own", {20'000, 0.1}, 480, false},
        {"every frame queued, 1.2 ms on average", {2'000, 0, 0, 0, 1, 1'200'000}, 480, false},
        {"60 % queued: the rest on the floor", {2'000, 0, 0, 0, 0.6, 1'200'000}, 480, false},
        {"40 % queued", {2'000, 0, 0, 0, 0.4, 1'200'000}, 480, false},
        {"normal noise of 100 us", {100'000}, 480, false},
        {"a quiet bridge: 2 us of noise, 1 us of queueing", {2'000, 0, 0, 0, 1, 1'000}, 480, false},
        {"too few delays to judge", {40'000, 0.5}, MIN_DELAYS - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> d = delays(c.shape, c.n);
        std::optional<double> r = reach(d);
        ASSERT_EQ(r.has_value(), c.found);
        if (r) {
            // The middle of the gap: beyond the fast cluster, short of the
            // held frames (their fastest 950 us above it).
            EXPECT_GT(*r, 3 * c.shape.noise_ns);
            EXPECT_LT(*r, 950'000 - 2 * c.shape.noise_ns);
        }
    }
}

}  // namespace
}  // namespace mivo_ptp::fast_cluster
