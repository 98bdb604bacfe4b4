// The wire's numbers, checked against the ones IEEE 1588-2008 and the
// channel's layout give. Every other unit takes its constants from the wire,
// so this table is where a wrong number shows up first.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"
#include "mivo_ptp/wire.hpp"

namespace mivo_ptp {
namespace {

// One row of the table. The constants have different integer widths, and std::size_t holds them
// all, so that one loop can compare them.
struct WireValue {
    const char* name;
    std::size_t value;
    std::size_t want;
};

// The wanted numbers are written out here instead of being built from the wire's names, because
// the header derives many values from one another and an error in a base would otherwise move both
// sides together. For example, the header gets the sequenceId offset as 20 + 10 = 30, the common
// header as 34 and the least packet body as 9 + 34 = 43; a wrong port identity size would fail all
// three rows. A constant added to the header is checked here only once it has its own row.
TEST(Wire, HoldsTheNumbersOfThePtpAndChannelLayouts) {
    const std::vector<WireValue> cases = {
        {"event port", wire::EVENT_PORT, 319},
        {"general port", wire::GENERAL_PORT, 320},
        {"primary group 224.0.1.129", wire::PRIMARY_GROUP, (224u << 24) | (0u << 16) | (1u << 8) | 129u},
        {"peer-delay group 224.0.0.107", wire::PDELAY_GROUP, (224u << 24) | (0u << 16) | (0u << 8) | 107u},
        {"UDP header", wire::UDP_HEADER_SIZE, 8},
        {"SYNC", wire::SYNC, 0x0},
        {"DELAY_REQ", wire::DELAY_REQ, 0x1},
        {"PDELAY_REQ", wire::PDELAY_REQ, 0x2},
        {"PDELAY_RESP", wire::PDELAY_RESP, 0x3},
        {"FOLLOW_UP", wire::FOLLOW_UP, 0x8},
        {"DELAY_RESP", wire::DELAY_RESP, 0x9},
        {"PDELAY_RESP_FOLLOW_UP", wire::PDELAY_RESP_FOLLOW_UP, 0xA},
        {"ANNOUNCE", wire::ANNOUNCE, 0xB},
        {"SIGNALING", wire::SIGNALING, 0xC},
        {"MANAGEMENT", wire::MANAGEMENT, 0xD},
        {"version", wire::PTP_VERSION, 2},
        {"twoStepFlag", wire::FLAG_TWO_STEP, 0x0200},
        {"unicastFlag", wire::FLAG_UNICAST, 0x0400},
        {"messageLength at", wire::MESSAGE_LENGTH_AT, 2},
        {"domainNumber at", wire::DOMAIN_NUMBER_AT, 4},
        {"flagField at", wire::FLAG_FIELD_AT, 6},
        {"correctionField at", wire::CORRECTION_FIELD_AT, 8},
        {"sourcePortIdentity at", wire::SOURCE_PORT_IDENTITY_AT, 20},
        {"sequenceId at", wire::SEQUENCE_ID_AT, 30},
        {"controlField at", wire::CONTROL_FIELD_AT, 32},
        {"logMessageInterval at", wire::LOG_MESSAGE_INTERVAL_AT, 33},
        {"common header", wire::PTP_HEADER_SIZE, 34},
        {"body timestamp at", wire::TIMESTAMP_AT, 34},
        {"requestingPortIdentity at", wire::REQUESTING_PORT_IDENTITY_AT, 44},
        {"SYNC size", wire::SYNC_SIZE, 44},
        {"DELAY_REQ size", wire::DELAY_REQ_SIZE, 44},
        {"FOLLOW_UP size", wire::FOLLOW_UP_SIZE, 44},
        {"DELAY_RESP size", wire::DELAY_RESP_SIZE, 54},
        {"PDELAY_REQ size", wire::PDELAY_REQ_SIZE, 54},
        {"PDELAY_RESP size", wire::PDELAY_RESP_SIZE, 54},
        {"PDELAY_RESP_FOLLOW_UP size", wire::PDELAY_RESP_FOLLOW_UP_SIZE, 54},
        {"currentUtcOffset at", wire::CURRENT_UTC_OFFSET_AT, 44},
        {"grandmasterPriority1 at", wire::GRANDMASTER_PRIORITY_1_AT, 47},
        {"grandmasterClockQuality at", wire::GRANDMASTER_CLOCK_QUALITY_AT, 48},
        {"grandmasterPriority2 at", wire::GRANDMASTER_PRIORITY_2_AT, 52},
        {"grandmasterIdentity at", wire::GRANDMASTER_IDENTITY_AT, 53},
        {"stepsRemoved at", wire::STEPS_REMOVED_AT, 61},
        {"timeSource at", wire::TIME_SOURCE_AT, 63},
        {"ANNOUNCE size", wire::ANNOUNCE_SIZE, 64},
        {"EVENT frame", wire::FRAME_EVENT, 0},
        {"GENERAL frame", wire::FRAME_GENERAL, 1},
        {"CLOCK_ID frame", wire::FRAME_CLOCK_ID, 2},
        {"SEND_TIME_ACK frame", wire::FRAME_SEND_TIME_ACK, 3},
        {"frame header", wire::FRAME_HEADER_SIZE, 3},
        {"packet fields", wire::PACKET_FIELDS_SIZE, 9},
        {"packet frame head", wire::PACKET_FRAME_HEAD_SIZE, 12},
        {"least packet body", wire::MIN_PACKET_BODY_SIZE, 43},
        {"CLOCK_ID body", wire::CLOCK_ID_BODY_SIZE, 8},
        {"CLOCK_ID frame size", wire::CLOCK_ID_FRAME_SIZE, 11},
        {"SEND_TIME_ACK body", wire::SEND_TIME_ACK_BODY_SIZE, 12},
        {"SEND_TIME_ACK frame size", wire::SEND_TIME_ACK_FRAME_SIZE, 15},
        {"EVENT_FROM frame", wire::FRAME_EVENT_FROM, 4},
        {"GENERAL_FROM frame", wire::FRAME_GENERAL_FROM, 5},
        {"EVENT_TO frame", wire::FRAME_EVENT_TO, 6},
        {"GENERAL_TO frame", wire::FRAME_GENERAL_TO, 7},
        {"source address at", wire::FROM_SOURCE_AT, 9},
        {"flags at", wire::FROM_FLAGS_AT, 13},
        {"FROM fields", wire::FROM_FIELDS_SIZE, 14},
        {"FROM frame head", wire::FROM_FRAME_HEAD_SIZE, 17},
        {"unicast flag", wire::FROM_FLAG_UNICAST, 1},
        {"destination address at", wire::TO_DESTINATION_AT, 9},
        {"TO fields", wire::TO_FIELDS_SIZE, 13},
        {"least TO body", wire::MIN_TO_BODY_SIZE, 47},
        {"refused send time", wire::REFUSED_SEND_TIME, 0},
        {"socket buffer", wire::SOCKET_BUFFER_SIZE, 8192},
        {"stdio buffer", wire::STDIO_BUFFER_SIZE, 8204},
    };
    for (const WireValue& c : cases) {
        // The trace names the row, since the comparison itself reads the same for each of them.
        // EXPECT lets the loop go on, so one run shows every wrong constant.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value, c.want);
    }
}

// The builders lay their messages out as the wire says: the field at each
// named offset is the one that was given.
TEST(Wire, OffsetsPointAtTheFieldsTheBuildersWrite) {
    // Source and requester differ in their first octet (0x00 and 0x88) and in their port (3 and
    // 7), so a builder that swapped the two identities would fail the checks below.
    const ClockIdentity source = clock_identity_from_u64(0x0011'22FF'FE33'4455);
    const PortIdentity requester{clock_identity_from_u64(0x8899'AAFF'FEBB'CCDD), 7};
    // The sequence number 0xBEEF has two different bytes, which makes its byte order visible, and
    // no other argument has the value of domain 24.
    std::vector<std::uint8_t> m = build_delay_resp(source, 3, 0xBEEF, 24, {}, requester);
    // This must stop the test on failure: the last check reads byte 44 + 8 + 1 = 53, the final one
    // of a 54-byte DELAY_RESP, and a shorter vector would be indexed past its end.
    ASSERT_EQ(m.size(), wire::DELAY_RESP_SIZE);
    // The mask drops the upper nibble, which is transportSpecific and not part of the message
    // type.
    EXPECT_EQ(m[wire::MESSAGE_TYPE_AT] & wire::NIBBLE_MASK, wire::DELAY_RESP);
    EXPECT_EQ(m[wire::VERSION_AT] & wire::NIBBLE_MASK, wire::PTP_VERSION);
    EXPECT_EQ(m[wire::DOMAIN_NUMBER_AT], 24);
    // Big-endian, so the high byte 0xBE is at offset 30 and the low byte 0xEF at 31.
    EXPECT_EQ(m[wire::SEQUENCE_ID_AT], 0xBE);
    EXPECT_EQ(m[wire::SEQUENCE_ID_AT + 1], 0xEF);
    EXPECT_EQ(m[wire::SOURCE_PORT_IDENTITY_AT], 0x00);
    // A port identity is 8 bytes of clock identity and a u16 port number. The + 1 skips the high
    // byte of that number, so offset 20 + 8 + 1 = 29 holds the low byte, 3.
    EXPECT_EQ(m[wire::SOURCE_PORT_IDENTITY_AT + wire::CLOCK_IDENTITY_SIZE + 1], 3);
    EXPECT_EQ(m[wire::REQUESTING_PORT_IDENTITY_AT], 0x88);
    EXPECT_EQ(m[wire::REQUESTING_PORT_IDENTITY_AT + wire::CLOCK_IDENTITY_SIZE + 1], 7);
}

}  // namespace
}  // namespace mivo_ptp
