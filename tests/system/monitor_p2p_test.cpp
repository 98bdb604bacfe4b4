// mivo-ptp-monitor in p2p mode with the built helper against Debian's ptp4l
// as a peer-to-peer master (-P) on a veth link of their own (a shared
// segment would answer each PDELAY_REQ several times). Such a master ignores
// DELAY_REQs: the monitor must measure the link's peer delay, answer
// ptp4l's PDELAY_REQs, send no DELAY_REQ, and its clock must lock on the
// peer delays. The number of delays, their median and the time to the lock
// are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "netns_fixture.hpp"
#include "process_output.hpp"
#include "ptp4l_peer.hpp"

namespace mivo_ptp::system_tests {
namespace {

using nlohmann::json;

/// Enough for the master to take its role and be qualified, and for the
/// clock to lock: 32 SYNCs at 8/s and 3 peer delays at 4/s.
constexpr const char* RUN_SECONDS = "15";
constexpr std::chrono::seconds RUN_BOUND{40};

std::vector<json> json_lines(const std::string& out) {
    std::vector<json> objects;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        objects.push_back(json::parse(line));
    }
    return objects;
}

std::vector<json> of_kind(const std::vector<json>& objects, const char* kind) {
    std::vector<json> found;
    std::ranges::copy_if(objects, std::back_inserter(found), [&](const json& j) { return j["kind"] == kind; });
    return found;
}

std::size_t sent(const std::vector<json>& objects, const char* type) {
    return static_cast<std::size_t>(std::ranges::count_if(
        of_kind(objects, "send_time_ack"), [&](const json& ack) { return ack["type"] == type; }));
}

class MonitorP2pTest : public NetnsTest {};

TEST_F(MonitorP2pTest, MeasuresThePeerDelayOfPtp4lAndLocks) {
    std::vector<std::string> options = ptp4l_master_options();
    options.insert(options.end(), {"-P", "--logMinPdelayReqInterval=-2"});
    std::expected<Ptp4l, std::string> master =
        Ptp4l::start(peer_netns(), link().peer_interface, options, peer_netns() + "-p2pmon");
    ASSERT_TRUE(master) << master.error();

    std::expected<HelperProcess, std::string> p = HelperProcess::spawn(
        {"ip", "netns", "exec", helper_netns(), MIVO_MONITOR_PATH, "--helper", helper_path(), "-i",
         link().helper_interface, "--delay-mechanism", "p2p", "--pdelay-req-interval", "-2", "--json",
         "--duration", RUN_SECONDS, "--color", "never"});
    ASSERT_TRUE(p) << p.error();
    mivo_ptp_monitor::RunResult r;
    mivo_ptp_monitor::read_until_end(*p, r, RUN_BOUND);
    std::optional<ExitInfo> exit = p->wait(std::chrono::seconds(5));
    ASSERT_TRUE(exit) << "the monitor did not end";
    ASSERT_EQ(*exit, (ExitInfo{true, 0, 0})) << r.err << master->output();

    std::vector<json> objects = json_lines(r.out);
    std::vector<json> delays = of_kind(objects, "peer_delay");
    ASSERT_FALSE(objects.empty());
    const json& summary = objects.back();
    ASSERT_EQ(summary["kind"], "summary");
    std::vector<double> values;
    std::optional<double> locked_after_s;
    for (const json& d : delays) {
        values.push_back(d["delay_ns"].get<double>());
        if (!locked_after_s && d["clock_state"] == "locked") {
            locked_after_s = d["time"].get<double>() - objects.front()["time"].get<double>();
        }
    }
    std::ranges::sort(values);
    std::printf("[ figures ] monitor p2p against ptp4l -P: %zu peer delays, %.0f-%.0f ns, median %.0f ns; "
                "first locked line %.1f s after the start\n",
                values.size(), values.empty() ? 0.0 : values.front(), values.empty() ? 0.0 : values.back(),
                values.empty() ? 0.0 : values[values.size() / 2], locked_after_s.value_or(-1));

    ASSERT_FALSE(delays.empty()) << r.out << master->output();
    for (const json& d : delays) {
        EXPECT_GT(d["delay_ns"].get<double>(), 0) << d.dump();
        EXPECT_EQ(d["responder_port_identity"], summary["followed"]) << d.dump();
    }
    EXPECT_EQ(summary["delay_mechanism"], "p2p");
    EXPECT_EQ(summary["measurements"], delays.size());
    EXPECT_GT(summary["delay_ns"]["median"].get<double>(), 0);
    EXPECT_EQ(summary["clock"]["state"], "locked") << summary.dump();
    EXPECT_EQ(summary["clock"]["master"]["port_identity"], summary["followed"]);
    EXPECT_EQ(summary["stop_reason"], "duration");
    EXPECT_EQ(summary["clean"], true);
    EXPECT_EQ(sent(objects, "DELAY_REQ"), 0u);
    EXPECT_GT(sent(objects, "PDELAY_REQ"), 0u);
    EXPECT_GT(sent(objects, "PDELAY_RESP"), 0u) << "ptp4l's PDELAY_REQs not answered";
    EXPECT_GT(sent(objects, "PDELAY_RESP_FOLLOW_UP"), 0u);
    for (const json& notice : of_kind(objects, "notice")) {
        EXPECT_NE(notice["level"], "WARN") << notice.dump();
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
