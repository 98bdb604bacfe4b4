/*
 * Checks the JSON line written for each kind of output. Each test builds its input by hand, lets a
 * function of json_format.hpp make the object and sends it through round_trip, so the checks see
 * what a reader of the line would get. The fractions used are exact in binary, which lets them be
 * compared with plain equality.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json_format.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp_monitor::json_format {
namespace {

using nlohmann::json;

const Stamp STAMP{"12:00:00.000", 1'797'000'000.125};

// Every output is one line that parses back to the object it came from.
json round_trip(const json& object) {
    std::string line = to_line(object);
    EXPECT_TRUE(line.ends_with('\n'));
    // The first line feed must also be the last character, so a line feed inside a string has to
    // be escaped. Otherwise a reader that works line by line would see a broken object.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    return json::parse(line);
}

message::ReceivedMessage delay_resp() {
    std::vector<std::uint8_t> bytes = mivo_ptp::build_delay_resp(
        mivo_ptp::clock_identity_from_u64(0x001122FFFE334455), 1, 77, 0, {1'700'000'000, 5},
        {mivo_ptp::clock_identity_from_u64(0x02AABBFFFECCDDEE), 1});
    // The field takes bytes 8 to 15 of the PTP header, highest byte first, so this sets its lowest
    // byte. 128 / 65536 is 1/512, which the check of correction_ns expects.
    bytes[15] = 0x80;  // correctionField 128 = 2^-9 ns
    return *message::read_message(mivo_ptp::PacketFrame{true, 0, 123'456'789'012, bytes});
}

TEST(JsonLines, MessageLineCarriesTheShownFields) {
    json j = round_trip(message_json(STAMP, delay_resp()));
    EXPECT_EQ(j["kind"], "message");
    EXPECT_EQ(j["time"], 1'797'000'000.125);
    EXPECT_EQ(j["interface"], 0);
    EXPECT_EQ(j["socket"], "general");
    EXPECT_EQ(j["type"], "DELAY_RESP");
    EXPECT_EQ(j["message_type"], 9);
    EXPECT_EQ(j["sequence_id"], 77);
    EXPECT_EQ(j["source_port_identity"], "001122.fffe.334455-1");
    EXPECT_EQ(j["requesting_port_identity"], "02aabb.fffe.ccddee-1");
    EXPECT_EQ(j["receive_time_ns"], 123'456'789'012u);
    EXPECT_EQ(j["correction_ns"], 1.0 / 512);
    EXPECT_EQ(j["timestamp"]["seconds"], 1'700'000'000u);
    EXPECT_EQ(j["timestamp"]["nanoseconds"], 5u);
}

TEST(JsonLines, MeasurementKeepsTheWholeOffset) {
    slave::Measurement m;
    m.sequence_id = 3;
    m.sync_sequence_id = 8;
    // The numbers agree with each other. t2 - t1 - 3.75 and t4 - t3 - 0.75 add up to 2000.5, twice
    // the delay of 1000.25, and t1 + 3.75 + 1000.25 - t2 gives the offset below.
    m.exchange = {{1'700'000'005, 123'455'785}, 5'000'000'000, 5'000'300'000,
                  {1'700'000'005, 123'757'790}, 245'760, 49'152};
    m.result = {1000.25, 1'700'000'000'123'456'789};
    json j = round_trip(measurement_json(STAMP, m));
    EXPECT_EQ(j["kind"], "measurement");
    EXPECT_EQ(j["mean_path_delay_ns"], 1000.25);
    // At this size doubles are 256 apart, so an offset that passed through one would come back
    // changed.
    EXPECT_EQ(j["offset_ns"].get<std::int64_t>(), 1'700'000'000'123'456'789);
    EXPECT_EQ(j["t2_ns"], 5'000'000'000u);
    EXPECT_EQ(j["t3_ns"], 5'000'300'000u);
    EXPECT_EQ(j["t4"]["nanoseconds"], 123'757'790u);
    EXPECT_EQ(j["sync_correction_ns"], 3.75);
    EXPECT_EQ(j["resp_correction_ns"], 0.75);
    EXPECT_TRUE(j["estimate_offset_ns"].is_null());
    EXPECT_TRUE(j["offset_from_estimate_ns"].is_null());
    EXPECT_EQ(j["clock_state"], "listening");
    EXPECT_TRUE(j["bound_ns"].is_null());

    // The estimate is 89 ns below the measured offset: 456'789 - 456'700 in the last digits. The
    // measured offset itself must stay the same when a clock is given.
    ClockView clock{1'700'000'000'123'456'700, 89, mivo_ptp::ClockState::locked, 5'400};
    json with_clock = round_trip(measurement_json(STAMP, m, {}, clock));
    EXPECT_EQ(with_clock["offset_ns"].get<std::int64_t>(), 1'700'000'000'123'456'789);
    EXPECT_EQ(with_clock["estimate_offset_ns"].get<std::int64_t>(), 1'700'000'000'123'456'700);
    EXPECT_EQ(with_clock["offset_from_estimate_ns"], 89);
    EXPECT_EQ(with_clock["clock_state"], "locked");
    EXPECT_EQ(with_clock["bound_ns"], 5'400);
}

TEST(JsonLines, RecordTextKeepsLineFeedsAndSurvivesBrokenUtf8) {
    mivo_ptp::LogRecord record{mivo_ptp::LEVEL_WARN, "f.cpp", "mivo_ptp_helper", 9,
                               "cut in a character: \xC3\nnext line"};
    json j = round_trip(record_json(STAMP, record));
    EXPECT_EQ(j["kind"], "record");
    EXPECT_EQ(j["level"], "WARN");
    EXPECT_EQ(j["level_value"], 2);
    EXPECT_EQ(j["module"], "mivo_ptp_helper");
    EXPECT_EQ(j["file"], "f.cpp");
    EXPECT_EQ(j["line"], 9);
    EXPECT_EQ(j["text"], "cut in a character: \xEF\xBF\xBD\nnext line");
}

TEST(JsonLines, SummaryCountsAndStatistics) {
    Summary s;
    s.counts.count_message(0);
    s.counts.count_message(0);
    s.counts.count_message(4);  // two reserved types share one name
    s.counts.count_message(5);
    s.counts.send_time_acks = 2;
    s.delay = stats::DelayStats{2, 10, 15, 20, 20, 7.5};
    s.stop_reason = "SIGTERM";
    s.helper_exit = "exited with status 0";
    s.clean = true;
    json j = round_trip(summary_json(STAMP, s));
    EXPECT_EQ(j["kind"], "summary");
    // The whole object is compared, so types 4 and 5 must be added up under RESERVED instead of
    // one replacing the other, and types that were not seen must be left out.
    EXPECT_EQ(j["messages"], json({{"SYNC", 2}, {"RESERVED", 2}}));
    EXPECT_EQ(j["send_time_acks"], 2);
    EXPECT_EQ(j["measurements"], 2);
    EXPECT_EQ(j["delay_ns"], json({{"min", 10.0}, {"median", 15.0}, {"p99", 20.0},
                                   {"max", 20.0}, {"stddev", 7.5}}));
    EXPECT_EQ(j["stop_reason"], "SIGTERM");
    EXPECT_EQ(j["clean"], true);
    // Without delay statistics the field must be null, so that a reader does not take it for a
    // delay of zero.
    s.delay.reset();
    EXPECT_TRUE(round_trip(summary_json(STAMP, s))["delay_ns"].is_null());
}

TEST(JsonLines, EveryKindNamesItself) {
    const std::pair<json, const char*> cases[] = {
        {clock_id_json(STAMP, {mivo_ptp::clock_identity_from_u64(0x0102030405060708)}),
         "clock_id"},
        {send_time_ack_json(STAMP, {9, 1, 0, 4}), "send_time_ack"},
        {master_json(STAMP, {{mivo_ptp::clock_identity_from_u64(1), 1}, 0}, 0), "master"},
    };
    for (const auto& [object, kind] : cases) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(round_trip(object)["kind"], kind);
    }
    // A clock identity is shown in groups of three, two and three bytes. In the acknowledgement
    // below, message type 1 must appear by its name.
    EXPECT_EQ(round_trip(cases[0].first)["clock_identity"], "010203.0405.060708");
    EXPECT_EQ(round_trip(cases[1].first)["type"], "DELAY_REQ");
}

}  // namespace
}  // namespace mivo_ptp_monitor::json_format
