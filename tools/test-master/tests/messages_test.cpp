// The master's messages read back through the library's reader: the header
// fields a slave relies on, and which requests get an answer.
#include <gtest/gtest.h>

#include "messages.hpp"

namespace mivo_test_master {
namespace {

// Builds each kind of message with MessageBuilder and decodes it with the library's readers, so
// builder and reader are checked against each other. Every test makes a fresh builder from the
// same options() and the master identity ID. The ANNOUNCE fields are compared at raw byte offsets
// instead, and DELAY_RESP is driven by requests made in the name of SLAVE.
const mivo_ptp::ClockIdentity ID = mivo_ptp::clock_identity_from_u64(0x00aabbfffe000001);
const mivo_ptp::ClockIdentity SLAVE = mivo_ptp::clock_identity_from_u64(0x0011220000000042);

// The three intervals differ from one another and from the default 0, so a message that carries
// the wrong one fails its test. Priority1 and the domain are also set away from their defaults for
// that reason.
Options options() {
    Options o;
    o.interface = "v";
    o.log_sync_interval = -3;
    o.log_announce_interval = -2;
    o.log_delay_req_interval = -4;
    o.priority1 = 10;
    o.domain = 4;
    return o;
}

// Dereferences the reader's result directly, so `m` must be a message with a readable header.
mivo_ptp::PtpHeader header(const std::vector<std::uint8_t>& m) { return mivo_ptp::read_ptp_header(m)->header; }

TEST(MasterMessages, SyncIsTwoStepAtTheSyncInterval) {
    std::vector<std::uint8_t> m = MessageBuilder(options(), ID).sync(7, {100, 5});
    EXPECT_EQ(header(m).message_type, mivo_ptp::PTP_SYNC);
    // Compares the whole flag field, so any additional flag in a SYNC fails as well.
    EXPECT_EQ(header(m).flag_field, mivo_ptp::PTP_FLAG_TWO_STEP);
    EXPECT_EQ(header(m).log_message_interval, -3);
    EXPECT_EQ(header(m).sequence_id, 7);
    EXPECT_EQ(header(m).domain_number, 4);
    EXPECT_EQ(mivo_ptp::read_timestamp(m), (mivo_ptp::PtpTimestamp{100, 5}));
}

TEST(MasterMessages, FollowUpCarriesThePreciseTime) {
    // 999'999'999 is the largest nanosecond part a timestamp may have, and it has to survive
    // unchanged without carrying into the seconds.
    std::vector<std::uint8_t> m = MessageBuilder(options(), ID).follow_up(7, {100, 999'999'999});
    EXPECT_EQ(header(m).message_type, mivo_ptp::PTP_FOLLOW_UP);
    EXPECT_EQ(header(m).sequence_id, 7);
    EXPECT_EQ(header(m).log_message_interval, -3);
    EXPECT_EQ(mivo_ptp::read_timestamp(m), (mivo_ptp::PtpTimestamp{100, 999'999'999}));
}

TEST(MasterMessages, AnnounceSaysPtpTimescaleWithAValidUtcOffset) {
    std::vector<std::uint8_t> m = MessageBuilder(options(), ID).announce(3, {100, 0});
    ASSERT_EQ(m.size(), mivo_ptp::PTP_ANNOUNCE_SIZE);
    // The two flags make 0x000C, and the exact comparison also rules out the two-step flag here.
    EXPECT_EQ(header(m).flag_field, FLAG_PTP_TIMESCALE | FLAG_UTC_OFFSET_VALID);
    EXPECT_EQ(header(m).log_message_interval, -2);
    // The 34-byte header and the 10-byte origin timestamp put the ANNOUNCE body at offset 44.
    // Fields are big-endian, so 37 is stored as 0 then 37. The identity fills the 8 bytes from 53
    // on.
    EXPECT_EQ(m[44] << 8 | m[45], 37);  // currentUtcOffset
    EXPECT_EQ(m[47], 10);               // grandmasterPriority1
    EXPECT_EQ(m[48], 248);              // clockClass
    EXPECT_TRUE(std::equal(ID.begin(), ID.end(), m.begin() + 53));  // grandmasterIdentity
}

// Each refused row departs from the answered one in a single property, so a failure points at the
// check concerned.
TEST(MasterMessages, AnswersADelayReqOfItsDomainOnly) {
    struct Case {
        const char* name;
        std::uint8_t type;
        std::uint8_t domain;
        std::size_t size;
        bool answered;
    };
    // 44 bytes are the header plus a full timestamp; 40 leaves only 6 of the timestamp's 10 bytes.
    const Case cases[] = {
        {"a DELAY_REQ of its domain", mivo_ptp::PTP_DELAY_REQ, 4, 44, true},
        {"another domain", mivo_ptp::PTP_DELAY_REQ, 5, 44, false},
        {"a SYNC", mivo_ptp::PTP_SYNC, 4, 44, false},
        {"a short DELAY_REQ", mivo_ptp::PTP_DELAY_REQ, 4, 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_ptp::PtpHeader h = mivo_ptp::make_header(c.type, {SLAVE, 2}, 99, c.domain);
        // A non-zero correction, so that copying it into the answer can be told apart from leaving
        // the field at zero.
        h.correction_field = 0x12345;
        std::vector<std::uint8_t> req = mivo_ptp::build_message(h, std::vector<std::uint8_t>(10, 0));
        req.resize(c.size);
        std::optional<std::vector<std::uint8_t>> resp = MessageBuilder(options(), ID).delay_resp(req, {55, 66});
        // Stops the test on a mismatch, so the `continue` below is reached only for rows that
        // expect no answer.
        ASSERT_EQ(resp.has_value(), c.answered);
        if (!resp) {
            continue;
        }
        EXPECT_EQ(header(*resp).message_type, mivo_ptp::PTP_DELAY_RESP);
        EXPECT_EQ(header(*resp).sequence_id, 99);
        EXPECT_EQ(header(*resp).correction_field, 0x12345);
        // The interval comes from the master's options, whereas sequence number, correction and
        // port identity come from the request.
        EXPECT_EQ(header(*resp).log_message_interval, -4);
        EXPECT_EQ(mivo_ptp::read_timestamp(*resp), (mivo_ptp::PtpTimestamp{55, 66}));
        EXPECT_EQ(mivo_ptp::read_requesting_port_identity(*resp), (mivo_ptp::PortIdentity{SLAVE, 2}));
    }
}

}  // namespace
}  // namespace mivo_test_master
