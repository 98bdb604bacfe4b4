// The slave clock in the media profiles' settings, simulated: any domain,
// SYNC from 1/s to 128/s (the estimator's window is counted in samples, so
// at 128/s it spans 4 s instead of 64 s), ANNOUNCE at 4/s with receipt
// timeouts from 2 to 10 intervals; it locks, stays within its bound and
// drops a silent master after the timeout.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "model/tests/clock_simulation.hpp"
#include "model/slave_clock.hpp"

namespace mivo_ptp::simulation {
namespace {

const Link IDLE{25'000, 2'000, 1'000, 0.01, 10'000, 200'000, 0};

TEST(ProfileRates, LocksAtEverySyncRateInAnyDomain) {
    struct Case {
        const char* name;
        std::uint8_t domain;
        std::uint64_t sync_interval_ns;
        std::int8_t log_delay_resp_interval;
        /// The window's 512 samples span 4 s at 128/s: a shorter line, a
        /// looser slope.
        double frequency_tolerance_ppb;
    };
    const Case cases[] = {
        {"ST 2059-2: domain 127, SYNC 8/s", 127, 125 * MS, -3, 200},
        {"ST 2059-2: domain 127, SYNC 128/s, DELAY_REQ 8/s", 127, S / 128, -3, 600},
        {"domain 255, SYNC 128/s, DELAY_REQ 128/s", 255, S / 128, -7, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.options.domain = c.domain;
        s.masters[0].frequency_ppm = 30;
        s.masters[0].sync_interval_ns = c.sync_interval_ns;
        s.masters[0].announce_interval_ns = S / 4;
        s.masters[0].log_delay_resp_interval = c.log_delay_resp_interval;
        s.link = IDLE;
        s.duration_ns = 40 * S;
        Result r = run(s);
        ASSERT_TRUE(r.first_locked_ns.has_value());
        EXPECT_LE(*r.first_locked_ns, 10 * S);
        EXPECT_EQ(r.reads.back().state, ClockState::locked);
        EXPECT_EQ(share_within_bound(r, 0), 1.0);
        EXPECT_LE(abs_error_quantile(r, 0.99, *r.first_locked_ns, ClockState::locked), 3'000);
        EXPECT_NEAR(r.final_frequency_ppb, 30e3, c.frequency_tolerance_ppb);
    }
}

// A master that stops at 20 s is lost after timeout x 1/4 s (and a little
// for the announce's phase), not before.
TEST(ProfileRates, LosesASilentMasterAfterTheAnnounceReceiptTimeout) {
    for (int timeout : {2, 3, 10}) {
        SCOPED_TRACE(timeout);
        Scenario s;
        s.options.domain = 127;
        s.options.announce_receipt_timeout = timeout;
        s.masters[0].sync_interval_ns = S / 128;
        s.masters[0].announce_interval_ns = S / 4;
        s.masters[0].off_ns = 20 * S;
        s.link = IDLE;
        s.duration_ns = 25 * S;
        Result r = run(s);
        auto lost = std::ranges::find_if(r.reads, [](const Read& x) {
            return x.elapsed_ns > 20 * S && x.state != ClockState::locked;
        });
        ASSERT_NE(lost, r.reads.end());
        const double after_s = static_cast<double>(lost->elapsed_ns - 20 * S) / 1e9;
        EXPECT_GE(after_s, (timeout - 1) * 0.25);
        EXPECT_LE(after_s, (timeout + 1) * 0.25 + 0.1);
    }
}

}  // namespace
}  // namespace mivo_ptp::simulation
