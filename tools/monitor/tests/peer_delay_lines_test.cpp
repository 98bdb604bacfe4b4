// What the monitor shows in p2p mode: a peer delay's line and object, the
// periodic line over peer delays and the summary's label. (When a spell of
// several responders is warned about is the slave clock's: peer_delay_test.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json_format.hpp"
#include "tracking.hpp"
#include "text_format.hpp"

namespace mivo_ptp_monitor {
namespace {

using nlohmann::json;
namespace peer_delay = mivo_ptp::peer_delay;

// Feeds one fixed peer delay, and hand-made spreads and summaries, to the text and JSON formatters
// and compares the results with exact wording. The cases vary the clock's view, the spread or the
// mode around that data, so a difference in output points to its cause. The last test covers the
// step before formatting, where delays are gathered and taken as an interval.
const std::string TIME = "12:34:56.789";

// The receive time splits into 5 s and 42 ns. The delay of 1234.25 is exact in binary, so JSON
// must return it unchanged, while text with one decimal rounds the tie to the even digit: 1234.2.
peer_delay::Measured measured() {
    return {1, 5'000'000'042, 1234.25, {mivo_ptp::clock_identity_from_u64(0x7243E5FFFE435F46), 1}};
}

TEST(PeerDelayLine, NamesTheDelayTheResponderTheInterfaceAndTheClocksState) {
    const std::pair<ClockView, const char*> cases[] = {
        {{}, "12:34:56.789 peer delay 1234.2 ns to 7243e5.fffe.435f46-1 on interface 1 (listening)\n"},
        {{std::nullopt, std::nullopt, mivo_ptp::ClockState::locked, 5312},
         "12:34:56.789 peer delay 1234.2 ns to 7243e5.fffe.435f46-1 on interface 1 (locked, bound 5312 ns)\n"},
    };
    for (const auto& [clock, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(text_format::format_peer_delay(TIME, measured(), {}, clock), want);
    }
    // With colour on, the bold codes enclose the label and the value but not the responder after
    // them.
    EXPECT_NE(text_format::format_peer_delay(TIME, measured(), {true}).find("\x1b[1mpeer delay 1234.2 ns\x1b[0m"),
              std::string::npos);
}

TEST(PeerDelayJson, CarriesTheDelayResponderInterfaceAndReceiveTime) {
    // Written out and parsed again, so the checks see what a reader of the line gets.
    json j = json::parse(json_format::to_line(json_format::peer_delay_json(
        {}, measured(), {std::nullopt, std::nullopt, mivo_ptp::ClockState::locking, std::nullopt})));
    EXPECT_EQ(j["kind"], "peer_delay");
    EXPECT_EQ(j["delay_ns"], 1234.25);
    EXPECT_EQ(j["interface"], 1);
    EXPECT_EQ(j["responder_port_identity"], "7243e5.fffe.435f46-1");
    EXPECT_EQ(j["receive_time_ns"], 5'000'000'042u);
    EXPECT_EQ(j["receive_time"], json({{"seconds", 5}, {"nanoseconds", 42}}));
    EXPECT_EQ(j["clock_state"], "locking");
    EXPECT_TRUE(j["bound_ns"].is_null());
}

TEST(PeerIntervalLine, ShowsTheMeanAndSpreadOfThePeerDelays) {
    tracking::Spread several;
    several.exchanges = 8;
    several.delay_mean_ns = 1234.4;
    several.delay_stddev_ns = 56.6;
    tracking::Spread single;
    single.exchanges = 1;
    single.delay_mean_ns = 2506;
    const std::pair<tracking::Spread, const char*> cases[] = {
        {several, "12:34:56.789 summary peer delay 1234 ± 57 ns (8 exchanges)\n"},
        {single, "12:34:56.789 summary peer delay 2506 ± – ns (1 exchange)\n"},
    };
    for (const auto& [spread, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(text_format::format_peer_interval(TIME, spread, {}), want);
    }
    json j = json_format::peer_interval_json({}, several);
    EXPECT_EQ(j["kind"], "interval");
    EXPECT_EQ(j["delay_mechanism"], "p2p");
    EXPECT_EQ(j["delay_mean_ns"], 1234.4);
    EXPECT_TRUE(j["freq_ppm"].is_null());
    // The end-to-end interval must stay without this key, so its presence marks a peer interval.
    EXPECT_FALSE(json_format::interval_json({}, several, std::nullopt).contains("delay_mechanism"));
}

TEST(PeerDelaySummary, SaysPeerDelayAndNamesTheMechanismOnlyInP2pMode) {
    Summary summary;
    summary.stop_reason = "count";
    summary.helper_exit = "exited with status 0";
    // Matches two delays of 10 and 20: the mean is 15, each lies 5 away, and the sample deviation
    // is sqrt(50 / 1) = 7.071.
    summary.delay = stats::DelayStats{2, 10, 15, 20, 20, 7.0710678};
    const std::pair<bool, const char*> cases[] = {
        {false, "\n  path delay over 2 measurements (ns): min 10.0"},
        {true, "\n  peer delay over 2 measurements (ns): min 10.0"},
    };
    for (const auto& [peer, want] : cases) {
        SCOPED_TRACE(want);
        summary.peer_delay = peer;
        EXPECT_NE(text_format::format_summary(summary, {}).find(want), std::string::npos);
        json j = json_format::summary_json({}, summary);
        EXPECT_EQ(j.contains("delay_mechanism"), peer);
    }
    // The last case left peer_delay true, so this checks the peer wording; reordering the cases
    // would change that.
    summary.delay.reset();
    EXPECT_NE(text_format::format_summary(summary, {}).find("\n  peer delay: no measurements\n"),
              std::string::npos);
}

TEST(PeerDelays, TheIntervalHoldsTheDelaysSinceItsLastTaking) {
    tracking::PeerDelays delays;
    peer_delay::Measured m = measured();
    delays.add(m);
    m.delay_ns = 1236.25;
    delays.add(m);
    tracking::Spread spread = delays.take_interval();
    EXPECT_EQ(spread.exchanges, 2u);
    EXPECT_EQ(spread.outliers, 0u);
    EXPECT_EQ(spread.residuals, 0u);
    EXPECT_EQ(spread.delay_mean_ns, 1235.25);
    // Taking the interval empties it, while points() still holds both delays.
    EXPECT_EQ(delays.take_interval().exchanges, 0u);
    EXPECT_EQ(delays.points().size(), 2u);
}

}  // namespace
}  // namespace mivo_ptp_monitor
