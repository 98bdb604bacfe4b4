// What the monitor shows in p2p mode: a peer delay's line and object, the
// periodic line over peer delays, the summary's label, and when a spell of
// several responders is warned about.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json_format.hpp"
#include "peer_link.hpp"
#include "text_format.hpp"

namespace mivo_ptp_monitor {
namespace {

using nlohmann::json;
namespace peer_delay = mivo_ptp::peer_delay;

// A fixed time, so that whole lines can be compared.
const std::string TIME = "12:34:56.789";

// Interface 1, received 5 s and 42 ns after zero, with a delay of 1234.25 ns. The quarter is exact
// in binary, so JSON values can be compared for equality, and it makes the rounding in the text
// visible.
peer_delay::Measured measured() {
    return {1, 5'000'000'042, 1234.25, {mivo_ptp::clock_identity_from_u64(0x7243E5FFFE435F46), 1}};
}

TEST(PeerDelayLine, NamesTheDelayTheResponderTheInterfaceAndTheClocksState) {
    // An empty view reads as listening and has no bound to show. With a bound, it follows the
    // state inside the same brackets. The delay of 1234.25 is shown with one decimal as 1234.2.
    const std::pair<ClockView, const char*> cases[] = {
        {{}, "12:34:56.789 peer delay 1234.2 ns to 7243e5.fffe.435f46-1 on interface 1 (listening)\n"},
        {{std::nullopt, std::nullopt, mivo_ptp::ClockState::locked, 5312},
         "12:34:56.789 peer delay 1234.2 ns to 7243e5.fffe.435f46-1 on interface 1 (locked, bound 5312 ns)\n"},
    };
    for (const auto& [clock, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(text_format::format_peer_delay(TIME, measured(), {}, clock), want);
    }
    // With colour on, the bold covers the label and the value and ends before the responder.
    EXPECT_NE(text_format::format_peer_delay(TIME, measured(), {true}).find("\x1b[1mpeer delay 1234.2 ns\x1b[0m"),
              std::string::npos);
}

TEST(PeerDelayJson, CarriesTheDelayResponderInterfaceAndReceiveTime) {
    // Written out and parsed again, so the text form itself is shown to be valid JSON.
    json j = json::parse(json_format::to_line(json_format::peer_delay_json(
        {}, measured(), {std::nullopt, std::nullopt, mivo_ptp::ClockState::locking, std::nullopt})));
    EXPECT_EQ(j["kind"], "peer_delay");
    // The JSON keeps the full value that the text line rounds.
    EXPECT_EQ(j["delay_ns"], 1234.25);
    EXPECT_EQ(j["interface"], 1);
    EXPECT_EQ(j["responder_port_identity"], "7243e5.fffe.435f46-1");
    EXPECT_EQ(j["receive_time_ns"], 5'000'000'042u);
    // The same receive time as above in two parts: 5'000'000'042 ns is 5 seconds and 42
    // nanoseconds.
    EXPECT_EQ(j["receive_time"], json({{"seconds", 5}, {"nanoseconds", 42}}));
    EXPECT_EQ(j["clock_state"], "locking");
    // A missing bound is written as null and not left out, so readers find the key either way.
    EXPECT_TRUE(j["bound_ns"].is_null());
}

TEST(PeerIntervalLine, ShowsTheMeanAndSpreadOfThePeerDelays) {
    tracking::Spread several;
    several.exchanges = 8;
    several.delay_mean_ns = 1234.4;
    several.delay_stddev_ns = 56.6;
    // The deviation is left unset, as one delay has no spread; the line then shows a dash and the
    // singular "exchange".
    tracking::Spread single;
    single.exchanges = 1;
    single.delay_mean_ns = 2506;
    // Both numbers are rounded to whole nanoseconds: 1234.4 becomes 1234 and 56.6 becomes 57.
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
    // The end-to-end interval has the same kind but lacks this key, which is how a reader tells
    // the two apart.
    EXPECT_FALSE(json_format::interval_json({}, several, std::nullopt).contains("delay_mechanism"));
}

TEST(PeerDelaySummary, SaysPeerDelayAndNamesTheMechanismOnlyInP2pMode) {
    Summary summary;
    summary.stop_reason = "count";
    summary.helper_exit = "exited with status 0";
    // Two delays, 10 and 20: the median is 15, and the sample deviation is the root of (25 + 25) /
    // 1, about 7.07.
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
    // The flag is still true from the last case, so the line for an empty summary must also say
    // peer delay.
    summary.delay.reset();
    EXPECT_NE(text_format::format_summary(summary, {}).find("\n  peer delay: no measurements\n"),
              std::string::npos);
}

// take() returns true just for the step that starts a spell, which is the moment to warn.
TEST(PeerLink, WarnsOncePerSpellOfSeveralResponders) {
    peer_delay::Step fault;
    fault.several_responders = true;
    peer_delay::Step delay;
    delay.measured = measured();
    peer_delay::Step nothing;  // an unanswered request
    struct Case {
        const char* name;
        std::vector<peer_delay::Step> steps;
        std::vector<bool> starts;
    };
    // In the third case the first fault starts a spell, the measured delay closes it and the next
    // fault starts another, hence true, false, true. An empty step in the same place changes
    // nothing, so the fault after it is not new.
    const Case cases[] = {
        {"a spell", {fault, fault, fault}, {true, false, false}},
        {"an unanswered request does not end it", {fault, nothing, fault}, {true, false, false}},
        {"a delay ends it", {fault, delay, fault}, {true, false, true}},
        {"delays alone", {delay, nothing, delay}, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new link for each case, because the link remembers whether a spell is going on.
        peer_link::PeerLink link(0, 0);
        std::vector<bool> starts;
        for (const peer_delay::Step& step : c.steps) {
            starts.push_back(link.take(step));
        }
        EXPECT_EQ(starts, c.starts);
    }
}

TEST(PeerLink, TheIntervalHoldsTheDelaysSinceItsLastTaking) {
    peer_link::PeerLink link(0, 0);
    peer_delay::Step step;
    step.measured = measured();
    link.take(step);
    // The same step is used again with another delay, so the two values must be added up and not
    // merely kept as the latest.
    step.measured->delay_ns = 1236.25;
    link.take(step);
    tracking::Spread spread = link.take_interval();
    EXPECT_EQ(spread.exchanges, 2u);
    EXPECT_EQ(spread.outliers, 0u);
    EXPECT_EQ(spread.residuals, 0u);
    // The mean of 1234.25 and 1236.25.
    EXPECT_EQ(spread.delay_mean_ns, 1235.25);
    // Taking the interval empties it, so no delay is counted in two intervals, and a second taking
    // right away finds none.
    EXPECT_EQ(link.take_interval().exchanges, 0u);
}

}  // namespace
}  // namespace mivo_ptp_monitor
