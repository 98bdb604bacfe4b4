// mivo-ptp-monitor with the built helper against real masters: two ptp4l
// masters of different priority1 in one domain, each on a link of its own
// (so that both stay master), heard by one monitor through both links. The
// monitor must follow the better one and say so, and, asked for a domain
// nobody serves, name the domain it heard. The helper's streams of a run,
// saved on the way, decode to what the monitor showed live.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <poll.h>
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

/// Long enough for both masters to take their role (about a second) and be
/// qualified, and for a few exchanges after that.
constexpr const char* RUN_SECONDS = "4";
// Limit for reading one run's output, well above the 4 seconds a run is asked to last, so that a
// hung process fails the test instead of blocking it.
constexpr std::chrono::seconds RUN_BOUND{30};

// ptp4l takes intervals as powers of two in seconds: -3 means 8 messages a second and -2 means 4.
// A receipt timeout of 2 announce intervals is thus half a second, which lets a master take its
// role early in the short run. The lower priority1 wins.
std::vector<std::string> master_options(int priority_1) {
    return {"--free_running=1", "--priority1=" + std::to_string(priority_1), "--logSyncInterval=-3",
            "--logAnnounceInterval=-2", "--announceReceiptTimeout=2", "--logMinDelayReqInterval=-3"};
}

using MonitorOutput = mivo_ptp_monitor::RunResult;

void read_until_end(HelperProcess& p, MonitorOutput& r) {
    mivo_ptp_monitor::read_until_end(p, r, RUN_BOUND);
}

// Two links with one master each. The better master, priority1 10, sits on the second link, so a
// monitor that simply kept its first interface would fail.
class MonitorTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the
        // links and masters would be set up regardless.
        if (IsSkipped()) {
            return;
        }
        // The base fixture brings link 0; this adds link 1, which must exist before the second
        // master starts on it.
        ASSERT_NO_FATAL_FAILURE(add_link());
        ASSERT_NO_FATAL_FAILURE(start_master(0, 20));
        ASSERT_NO_FATAL_FAILURE(start_master(1, 10));
    }

    void start_master(std::size_t position, int priority_1) {
        // The position in the last argument keeps the names of the two instances apart, as both
        // use the same namespace name.
        std::expected<Ptp4l, std::string> node =
            Ptp4l::start(peer_netns(), link(position).peer_interface, master_options(priority_1),
                         peer_netns() + "-" + std::to_string(position));
        ASSERT_TRUE(node) << node.error();
        masters_.push_back(std::move(*node));
    }

    // Failures are recorded with EXPECT because ASSERT can't be used in a function that returns a
    // value. Callers therefore check the exit status themselves before they look at the output.
    MonitorOutput run_monitor(std::vector<std::string> extra, const std::string& helper = helper_path()) {
        std::vector<std::string> argv = {"ip", "netns", "exec", helper_netns(), MIVO_MONITOR_PATH,
                                         "--helper", helper, "-i", link(0).helper_interface,
                                         "-i", link(1).helper_interface, "--duration", RUN_SECONDS,
                                         "--color", "never"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::expected<HelperProcess, std::string> p = HelperProcess::spawn(argv);
        EXPECT_TRUE(p) << p.error();
        MonitorOutput r;
        if (!p) {
            return r;
        }
        // The output is read to its end before the wait: a child blocked on a full pipe would
        // never exit.
        read_until_end(*p, r);
        std::optional<ExitInfo> exit = p->wait(std::chrono::seconds(5));
        EXPECT_TRUE(exit) << "the monitor did not end";
        r.exit = exit.value_or(ExitInfo{});
        return r;
    }

private:
    // Keeps the masters beyond SetUp, for the length of the test.
    std::vector<Ptp4l> masters_;
};

// Runs a command outside the network namespaces, which is enough for decoding saved files.
MonitorOutput run_plain(const std::vector<std::string>& argv) {
    std::expected<HelperProcess, std::string> p = HelperProcess::spawn(argv);
    EXPECT_TRUE(p) << p.error();
    MonitorOutput r;
    if (p) {
        read_until_end(*p, r);
        r.exit = p->wait(std::chrono::seconds(5)).value_or(ExitInfo{});
    }
    return r;
}

/// The objects of `kinds` in JSON lines, without the time they were shown.
std::vector<nlohmann::json> objects_of(const std::string& lines, const std::vector<std::string>& kinds) {
    std::vector<nlohmann::json> found;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        // A line that isn't JSON makes parse throw, which fails the test, so the output must hold
        // nothing but JSON lines.
        nlohmann::json j = nlohmann::json::parse(line);
        if (std::ranges::find(kinds, j["kind"].get<std::string>()) != kinds.end()) {
            // The time differs between the live run and a later decoding, and would make equal
            // objects compare as different.
            j.erase("time");
            found.push_back(std::move(j));
        }
    }
    return found;
}

// Matches a plain substring and returns each matching line once. The spaces in the callers'
// patterns count: " p1 10 " doesn't match a priority1 of 100.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

TEST_F(MonitorTest, FollowsTheMasterWithTheLowerPriority1AndSaysSo) {
    // A summary interval of 10 seconds is longer than the run, so the counts below expect a single
    // summary.
    MonitorOutput r = run_monitor({"-q", "--summary-interval", "10"});
    ASSERT_EQ(r.exit, (ExitInfo{true, 0, 0})) << r.err << r.out;
    std::vector<std::string> heard = lines_with(r.out, "    domain 0 ");
    ASSERT_EQ(heard.size(), 2u) << r.out;
    std::vector<std::string> followed = lines_with(r.out, "(followed)");
    ASSERT_EQ(followed.size(), 1u) << r.out;
    EXPECT_NE(followed[0].find(" on if1 (followed): "), std::string::npos) << followed[0];
    EXPECT_NE(followed[0].find(" p1 10 "), std::string::npos) << followed[0];
    EXPECT_EQ(lines_with(r.out, " p1 20 ").size(), 1u) << r.out;
    EXPECT_EQ(lines_with(r.out, "  offset residual over ").size(), 1u) << r.out;
}

TEST_F(MonitorTest, ShowsTheChoiceAsItHappens) {
    MonitorOutput r = run_monitor({"--summary-interval", "10"});
    ASSERT_EQ(r.exit, (ExitInfo{true, 0, 0})) << r.err;
    std::vector<std::string> follows = lines_with(r.out, "following master ");
    ASSERT_FALSE(follows.empty()) << r.out;
    // Only the last choice is checked, because the monitor may follow the other master first if it
    // hears that one earlier.
    EXPECT_NE(follows.back().find("on if1 in domain 0"), std::string::npos) << follows.back();
    EXPECT_EQ(lines_with(r.out, "new master ").size(), 2u) << r.out;
}

TEST_F(MonitorTest, NamesTheDomainsHeardWhenItsOwnIsEmpty) {
    MonitorOutput r = run_monitor({"--domain", "7"});
    ASSERT_EQ(r.exit, (ExitInfo{true, 0, 0})) << r.err;
    // Two masters are heard in domain 0, yet one line is expected: the notice is per domain and
    // not per master.
    EXPECT_EQ(lines_with(r.out, "heard a master in domain 0, none yet in domain 7").size(), 1u)
        << r.out;
    EXPECT_EQ(lines_with(r.out, "no master in domain 7; heard masters in domain 0").size(), 1u)
        << r.out;
    EXPECT_EQ(lines_with(r.out, "path delay: no measurements").size(), 1u) << r.out;
}

TEST_F(MonitorTest, DecodesTheSavedStreamsOfARunToWhatItShowedLive) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / (helper_netns() + "-streams");
    std::filesystem::create_directories(dir);
    std::filesystem::path wrapper = dir / "helper";
    {
        std::ofstream w(wrapper);
        // The script puts a tee on each output stream, so the monitor still reads everything while
        // a copy goes to a file. Process substitution needs bash rather than plain sh, and exec
        // puts the helper in the shell's place. Streaming a filesystem path adds its own quotes,
        // which is why only helper_path() is quoted by hand.
        w << "#!/bin/bash\nexec \"" << helper_path() << "\" \"$@\" > >(tee " << (dir / "out")
          << ") 2> >(tee " << (dir / "err") << " >&2)\n";
    }
    // A newly written file has no execute permission, and the monitor has to start this one as its
    // helper.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    MonitorOutput live = run_monitor({"--json", "-l", "trace", "-v"}, wrapper.string());
    ASSERT_EQ(live.exit, (ExitInfo{true, 0, 0})) << live.err;
    MonitorOutput frames = run_plain({MIVO_MONITOR_PATH, "decode", "--json", (dir / "out").string()});
    // The decoder gets the same trace level as the live run, so that both are asked for the same
    // records.
    MonitorOutput records =
        run_plain({MIVO_MONITOR_PATH, "-l", "trace", "decode", "--json", (dir / "err").string()});
    // Both files have been read by now; removing them ahead of the assertions cleans up even when
    // a decoding failed.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(frames.exit, (ExitInfo{true, 0, 0})) << frames.err;
    ASSERT_EQ(records.exit, (ExitInfo{true, 0, 0})) << records.err;
    std::vector<nlohmann::json> live_frames =
        objects_of(live.out, {"clock_id", "message", "send_time_ack"});
    // Two empty lists would compare equal, so this makes sure that the run really produced frames.
    EXPECT_GT(live_frames.size(), 20u);
    EXPECT_EQ(objects_of(frames.out, {"clock_id", "message", "send_time_ack"}), live_frames);
    EXPECT_EQ(objects_of(records.out, {"record"}), objects_of(live.out, {"record"}));
}

}  // namespace
}  // namespace mivo_ptp::system_tests
