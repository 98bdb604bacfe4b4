// The C clock options on their way to the C++ clock: the appended fields
// reach SlaveOptions, a caller whose struct ends before them gets their
// defaults whatever lies beyond its size, and the ranges that
// mivo_ptp_clock_new() refuses.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "c_api/clock_options_c.hpp"
#include "mivo_ptp.h"

namespace mivo_ptp::c_api {
namespace {

// Checks the conversion of C clock options without starting a clock or a helper. Each case begins
// with the defaults, changes some fields, and sends them through valid_clock_options(),
// effective_clock_options() and clock_options(), or expects the first of these to refuse them. The
// size field is what tells effective_clock_options() which fields the caller's struct really has.
// The cases share no state, so each one stands alone.
mivo_ptp_clock_options defaults() {
    mivo_ptp_clock_options o;
    fill_clock_defaults(o);
    return o;
}

TEST(CClockOptionsConversion, RequestIntervalsReachTheSlavesOptions) {
    struct Case {
        const char* name;
        int delay_req, pdelay_req;
        // Empty stands for following the master: MIVO_PTP_INTERVAL_FROM_MASTER must not come
        // through as a number.
        std::optional<std::int8_t> want_delay_req;
        std::int8_t want_pdelay_req;
    };
    // The values are base-2 logarithms of seconds: -7 is 1/128 s, 0 is 1 s and 7 is 128 s. The
    // last row shows that a DELAY_REQ interval of 0 is a real setting and not taken for an unset
    // one.
    const Case cases[] = {
        {"defaults", MIVO_PTP_INTERVAL_FROM_MASTER, 0, std::nullopt, 0},
        {"fastest", -7, -7, -7, -7},
        {"slowest", 7, 7, 7, 7},
        {"each its own", -3, 2, -3, 2},
        {"a fixed 1 s", 0, -1, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_ptp_clock_options o = defaults();
        o.delay_req_log_interval = c.delay_req;
        o.pdelay_req_log_interval = c.pdelay_req;
        ASSERT_TRUE(valid_clock_options(o));
        SlaveOptions slave = clock_options(effective_clock_options(o)).slave;
        EXPECT_EQ(slave.delay_req_log_interval, c.want_delay_req);
        EXPECT_EQ(slave.pdelay_req_log_interval, c.want_pdelay_req);
    }
}

// Every appended field is set away from its default and the bytes beyond
// the caller's size are spoiled: what the size does not reach must not be read.
TEST(CClockOptionsConversion, AnOlderStructGetsTheDefaultsOfTheFieldsBeyondItsSize) {
    struct Case {
        const char* name;
        std::size_t size;
        DelayMechanism mechanism;
        int announce_receipt_timeout;
        std::optional<int> dscp;
        std::optional<std::int8_t> delay_req;
        std::int8_t pdelay_req;
    };
    // Supplies the C++ default of the domain, a field that none of the cases changes or spoils.
    const SlaveOptions plain;
    // Each size is the offset of the first field left out, so the rows reach further and further
    // into the struct. The second row stops at delay_req_log_interval: mechanism, timeout and DSCP
    // arrive as set, while both intervals fall back to their defaults.
    const Case cases[] = {
        {"before the delay mechanism", offsetof(mivo_ptp_clock_options, delay_mechanism),
         DelayMechanism::e2e, 3, std::nullopt, std::nullopt, 0},
        {"up to the DSCP", offsetof(mivo_ptp_clock_options, delay_req_log_interval),
         DelayMechanism::p2p, 5, 10, std::nullopt, 0},
        {"without the PDELAY_REQ interval", offsetof(mivo_ptp_clock_options, pdelay_req_log_interval),
         DelayMechanism::p2p, 5, 10, -2, 0},
        {"the whole struct", sizeof(mivo_ptp_clock_options), DelayMechanism::p2p, 5, 10, -2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_ptp_clock_options given = defaults();
        given.delay_mechanism = MIVO_PTP_DELAY_P2P;
        given.announce_receipt_timeout = 5;
        given.dscp_event = given.dscp_general = 10;
        given.delay_req_log_interval = -2;
        given.pdelay_req_log_interval = 3;
        // A field of 0x5a bytes is far outside the accepted intervals, so reading one by mistake
        // would fail the validity check or the comparisons. For the whole struct the length is 0
        // and nothing is spoiled.
        std::memset(reinterpret_cast<unsigned char*>(&given) + c.size, 0x5a, sizeof given - c.size);
        given.size = c.size;

        mivo_ptp_clock_options o = effective_clock_options(given);
        // The result is a full struct and says so, whatever size came in, so the later steps need
        // not look at the caller's size again.
        EXPECT_EQ(o.size, sizeof o);
        ASSERT_TRUE(valid_clock_options(o));
        ClockOptions clock = clock_options(o);
        EXPECT_EQ(clock.slave.delay_mechanism, c.mechanism);
        EXPECT_EQ(clock.slave.announce_receipt_timeout, c.announce_receipt_timeout);
        EXPECT_EQ(clock.helper.dscp_event, c.dscp);
        EXPECT_EQ(clock.helper.dscp_general, c.dscp);
        EXPECT_EQ(clock.slave.delay_req_log_interval, c.delay_req);
        EXPECT_EQ(clock.slave.pdelay_req_log_interval, c.pdelay_req);
        EXPECT_EQ(clock.slave.domain, plain.domain);
    }
}

TEST(CClockOptionsConversion, RequestIntervalsOutsideMinusSevenToSevenAreInvalid) {
    struct Case {
        const char* name;
        int delay_req, pdelay_req;
    };
    // Each row has one bad interval and leaves the other valid, so the refusal can come from that
    // one alone. The third row shows that only the exact from-master value is let through below
    // -7; the last shows that PDELAY_REQ does not accept it at all.
    const Case cases[] = {
        {"DELAY_REQ 8", 8, 0},
        {"DELAY_REQ -8", -8, 0},
        {"DELAY_REQ one below the master's", MIVO_PTP_INTERVAL_FROM_MASTER - 1, 0},
        {"PDELAY_REQ 8", MIVO_PTP_INTERVAL_FROM_MASTER, 8},
        {"PDELAY_REQ -8", MIVO_PTP_INTERVAL_FROM_MASTER, -8},
        {"PDELAY_REQ has no master's", MIVO_PTP_INTERVAL_FROM_MASTER, MIVO_PTP_INTERVAL_FROM_MASTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_ptp_clock_options o = defaults();
        o.delay_req_log_interval = c.delay_req;
        o.pdelay_req_log_interval = c.pdelay_req;
        EXPECT_FALSE(valid_clock_options(o));
    }
}

}  // namespace
}  // namespace mivo_ptp::c_api
