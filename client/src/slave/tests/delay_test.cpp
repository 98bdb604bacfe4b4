#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "slave/delay.hpp"

namespace mivo_ptp::delay {
namespace {

/// Correction fields are nanoseconds times 2^16.
constexpr std::int64_t scaled(double ns) { return static_cast<std::int64_t>(ns * 65536); }

struct DelayCase {
    const char* name;
    EndToEndExchange exchange;
    double want_delay_ns;
    std::int64_t want_offset_ns;
};

// Each case is worked out by hand from the two legs:
//   t2 - t1 = delay + corrSync - offset,   t4 - t3 = delay + corrResp + offset.
const DelayCase CASES[] = {
    {"same clocks, 500 ns each way",
     {{10, 0}, 10'000'000'500, 10'001'000'000, {10, 1'000'500}, 0, 0}, 500, 0},
    {"master one second ahead",
     {{11, 0}, 10'000'000'800, 10'000'002'000, {11, 2'800}, 0, 0}, 800, 1'000'000'000},
    {"master 250 ns behind: negative offset",
     {{4, 999'998'750}, 5'000'000'000, 5'000'010'000, {5, 10'750}, 0, 0}, 1000, -250},
    {"legs of 300 and 701 ns: half nanosecond delay, offset 200.5 rounds up",
     {{1, 0}, 1'000'000'300, 2'000'000'000, {2, 701}, 0, 0}, 500.5, 201},
    {"offset -0.5 rounds up to 0",
     {{1, 0}, 1'000'000'501, 2'000'000'000, {2, 500}, 0, 0}, 500.5, 0},
    {"offset -1.5 rounds up to -1",
     {{1, 0}, 1'000'000'502, 2'000'000'000, {2, 499}, 0, 0}, 500.5, -1},
    {"SYNC correction of 10 ns only",
     {{3, 0}, 3'000'001'010, 3'500'000'000, {3, 500'001'000}, scaled(10), 0}, 1000, 0},
    {"DELAY_RESP correction of 20 ns only",
     {{3, 0}, 3'000'001'000, 3'500'000'000, {3, 500'001'020}, 0, scaled(20)}, 1000, 0},
    {"negative SYNC correction of -2 ns",
     {{3, 0}, 3'000'000'998, 3'500'000'000, {3, 500'001'000}, scaled(-2), 0}, 1000, 0},
    {"a correction of one unit (2^-16 ns) moves the delay by 2^-17 ns",
     {{3, 0}, 3'000'001'000, 3'500'000'000, {3, 500'001'000}, 1, 0}, 1000 - 1.0 / 131072, 0},
    // corrSync 3.75 ns (SYNC 1.5 + FOLLOW_UP 2.25), corrResp 0.75 ns, master
    // ahead by 1700000000.123456789 s: the legs are 1004 - offset and
    // 1001 + offset, so delay = (2005 - 4.5) / 2 and offset = 1004 - 3.75 -
    // 1000.25 away from t2 - t1.
    {"a master at a real date with fractional corrections",
     {{1'700'000'005, 123'455'785}, 5'000'000'000, 5'000'300'000, {1'700'000'005, 123'757'790},
      scaled(3.75), scaled(0.75)},
     1000.25, 1'700'000'000'123'456'789},
    {"an offset beyond 64 bits is held at the largest value",
     {{0xFFFF'FFFF'FFFF, 0}, 1'000, 2'000, {0xFFFF'FFFF'FFFF, 1'000}, 0, 0}, 0,
     std::numeric_limits<std::int64_t>::max()},
};

TEST(DelayCompute, MatchesHandComputedDelaysAndOffsets) {
    for (const DelayCase& c : CASES) {
        SCOPED_TRACE(c.name);
        Result result = compute(c.exchange);
        EXPECT_EQ(result.mean_path_delay_ns, c.want_delay_ns);
        EXPECT_EQ(result.offset_ns, c.want_offset_ns);
    }
}

TEST(DelayCompute, SwappingTheRolesOfTheLegsFlipsOnlyTheOffset) {
    // 300 ns there and 700 ns back, against 700 there and 300 back: same
    // delay, offsets of opposite sign.
    Result one = compute({{1, 0}, 1'000'000'300, 2'000'000'000, {2, 700}, 0, 0});
    Result other = compute({{1, 0}, 1'000'000'700, 2'000'000'000, {2, 300}, 0, 0});
    EXPECT_EQ(one.mean_path_delay_ns, 500);
    EXPECT_EQ(other.mean_path_delay_ns, 500);
    EXPECT_EQ(one.offset_ns, 200);
    EXPECT_EQ(other.offset_ns, -200);
}

}  // namespace
}  // namespace mivo_ptp::delay
