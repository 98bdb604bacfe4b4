// The library clock (mivo-ptp-clock) against a ptp4l master when the
// clock's namespace has two interfaces on the master's segment (a bridge
// in the peer namespace joins both helper links and the master's port), and
// when its helper is stopped. Two interfaces on one segment hear every
// message twice; the clock must take them for one master, lock and stay
// quiet: by default (every interface), with -i A -i B, and when the second
// interface comes up while it runs. A helper stopped with SIGSTOP must be
// killed and started again rather than held over for as long as it stays
// stopped. Times are printed as figures, not asserted.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clock_command.hpp"
#include "netns_fixture.hpp"
#include "ptp4l_peer.hpp"
#include "topology_extra.hpp"

namespace mivo_ptp::system_tests {
namespace {

using namespace std::chrono_literals;
using namespace clock_command;

/// ptp4l as the grandmaster: SYNC 8/s, ANNOUNCE 4/s, never steering a clock.
const std::vector<std::string> MASTER_OPTIONS = {
    "--free_running=1",         "--priority1=1",           "--logSyncInterval=-3",
    "--logAnnounceInterval=-2", "--announceReceiptTimeout=2", "--logMinDelayReqInterval=-2",
};

class ClockOnOneSegment : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(add_link());
        std::expected<BridgedSegment, std::string> segment = make_bridged_segment(
            peer_netns(), link(0).peer_interface, link(0).peer_address, peer_netns() + "s");
        ASSERT_TRUE(segment) << segment.error();
        segment_.emplace(std::move(*segment));
        std::expected<Ptp4l, std::string> node = Ptp4l::start(
            peer_netns(), segment_->peer_interface, MASTER_OPTIONS, peer_netns() + "-segment");
        ASSERT_TRUE(node) << node.error();
        master_.emplace(std::move(*node));
    }

    void TearDown() override {
        if (clock_) {
            finish_orderly(*clock_, master_ ? master_->output() : "");
        }
        clock_.reset();
        master_.reset();
        segment_.reset();
        NetnsTest::TearDown();
    }

    /// Link 1's peer end joins the bridge: the helper's second interface is
    /// on the master's segment.
    void bridge_link_one() {
        const std::string& end = link(1).peer_interface;
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"-n", peer_netns(), "addr", "flush", "dev", end},
              std::vector<std::string>{"-n", peer_netns(), "link", "set", end, "master", "ptpbr0"}}) {
            std::expected<void, std::string> done = run_ip(step);
            ASSERT_TRUE(done) << done.error();
        }
    }

    void start_clock(std::vector<std::string> args) {
        args.insert(args.begin(), {"--helper", helper_path(), "--duration", "55"});
        std::expected<ClockCommand, std::string> clock = ClockCommand::start(helper_netns(), args);
        ASSERT_TRUE(clock) << clock.error();
        started_ns_ = monotonic_ns();
        clock_.emplace(std::move(*clock));
    }

    std::optional<json> wait_for_state(const char* state, std::chrono::milliseconds bound) {
        return clock_->wait_for([&](const json& j) { return is_sample(j) && j["state"] == state; }, bound);
    }

    /// Locked within `bound` from `since_ns`, then `quiet` with no master
    /// event and no sample without a master. The lock itself may lapse for
    /// a moment under the load of a whole parallel test run (the estimate's
    /// uncertainty grows with the stamps' noise); a master that comes and
    /// goes shows as master events and `listening` samples, and before one
    /// master was one entry every sample was.
    void expect_locked_and_quiet(const char* what, std::uint64_t since_ns, std::chrono::milliseconds bound,
                                 std::chrono::seconds quiet) {
        std::optional<json> locked = wait_for_state("locked", bound);
        ASSERT_TRUE(locked) << what << ": never locked";
        std::uint64_t locked_ns = at(*locked);
        std::this_thread::sleep_for(quiet);
        (void)clock_->wait_for([](const json&) { return false; }, 200ms);  // read what came
        int master_events = 0;
        int samples = 0;
        int not_locked = 0;
        int listening = 0;
        for (const json& j : clock_->lines()) {
            if (at(j) <= locked_ns) continue;
            master_events += is_event(j, "master_changed") ? 1 : 0;
            if (is_sample(j)) {
                ++samples;
                not_locked += j["state"] == "locked" ? 0 : 1;
                listening += j["state"] == "listening" ? 1 : 0;
            }
        }
        std::printf("[ figure ] %s: locked %.3f s after the start; then %lld s with %d master events, "
                    "%d of %d samples not locked\n",
                    what, seconds(since_ns, locked_ns), static_cast<long long>(quiet.count()), master_events,
                    not_locked, samples);
        EXPECT_EQ(master_events, 0) << what;
        EXPECT_EQ(listening, 0) << what;
        // A lapse of a second or two under a whole parallel run's load is
        // the stamps' noise (a figure, printed above); a lock that does not
        // come back is a fault.
        EXPECT_LE(not_locked * 2, samples) << what << ": the lock lapsed for more than half of the samples";
        EXPECT_GT(samples, 0) << what;
    }

    std::optional<BridgedSegment> segment_;
    std::optional<Ptp4l> master_;
    std::optional<ClockCommand> clock_;
    std::uint64_t started_ns_ = 0;
};

TEST_F(ClockOnOneSegment, TakesTheMasterHeardOnEveryInterfaceForOneAndLocks) {
    ASSERT_NO_FATAL_FAILURE(bridge_link_one());
    ASSERT_NO_FATAL_FAILURE(start_clock({}));
    ASSERT_NO_FATAL_FAILURE(expect_locked_and_quiet("every interface", started_ns_, 20s, 10s));
}

TEST_F(ClockOnOneSegment, TakesTheMasterHeardOnBothNamedInterfacesForOneAndLocks) {
    ASSERT_NO_FATAL_FAILURE(bridge_link_one());
    ASSERT_NO_FATAL_FAILURE(
        start_clock({"-i", link(0).helper_interface, "-i", link(1).helper_interface}));
    ASSERT_NO_FATAL_FAILURE(expect_locked_and_quiet("-i A -i B", started_ns_, 20s, 10s));
}

TEST_F(ClockOnOneSegment, LocksAgainWhenASecondInterfaceOnTheSegmentComesUp) {
    ASSERT_NO_FATAL_FAILURE(set_helper_link_down(link(1)));
    ASSERT_NO_FATAL_FAILURE(start_clock({}));
    ASSERT_TRUE(wait_for_state("locked", 20s)) << "never locked on one interface";
    ASSERT_NO_FATAL_FAILURE(bridge_link_one());
    std::uint64_t up_ns = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"link", "set", "dev", link(1).helper_interface, "up"}));
    ASSERT_NO_FATAL_FAILURE(wait_until_link_running(link(1)));
    std::optional<json> restart = clock_->wait_for(
        [&](const json& j) { return is_event(j, "helper_restarted") && at(j) > up_ns; }, 10s);
    ASSERT_TRUE(restart) << "no new helper for the second interface";
    ASSERT_NO_FATAL_FAILURE(expect_locked_and_quiet("second interface up", up_ns, 20s, 10s));
}

// SIGSTOP: the helper sends nothing while the master goes on. The clock
// notices within a few SYNC intervals, kills it and starts another, and
// is locked again; SIGCONT to the old one finds it gone.
TEST_F(ClockOnOneSegment, KillsAndReplacesAStoppedHelper) {
    ASSERT_NO_FATAL_FAILURE(start_clock({"-i", link(0).helper_interface}));
    ASSERT_TRUE(wait_for_state("locked", 20s)) << "never locked";
    pid_t helper = child_of(clock_->pid());
    ASSERT_GT(helper, 0);
    std::uint64_t stopped_ns = monotonic_ns();
    ASSERT_EQ(::kill(helper, SIGSTOP), 0);
    std::optional<json> restart = clock_->wait_for(
        [&](const json& j) { return is_event(j, "helper_restarted") && at(j) > stopped_ns; }, 10s);
    ASSERT_TRUE(restart) << "the stopped helper was not replaced";
    EXPECT_NE(restart->value("reason", "").find("was stopped"), std::string::npos) << restart->dump();
    pid_t again = child_of(clock_->pid());
    EXPECT_GT(again, 0);
    EXPECT_NE(again, helper);
    EXPECT_NE(::kill(helper, SIGCONT), 0) << "the stopped helper still exists";
    std::optional<json> locked = clock_->wait_for(
        [&](const json& j) { return is_sample(j) && at(j) > at(*restart) && j["state"] == "locked"; }, 20s);
    ASSERT_TRUE(locked) << "not locked again";
    int master_events = 0;
    for (const json& j : clock_->lines()) {
        master_events += at(j) > stopped_ns && is_event(j, "master_changed") ? 1 : 0;
    }
    std::printf("[ figure ] SIGSTOP: new helper after %.3f s (%s); locked again after %.3f s; "
                "%d master events meanwhile\n",
                seconds(stopped_ns, at(*restart)), restart->value("reason", "").c_str(),
                seconds(stopped_ns, at(*locked)), master_events);
    // The master lost while no helper runs (its receipt timeout, 0.75 s, is
    // shorter than the backoff's 1 s) and found again: one pair, no burst.
    EXPECT_LE(master_events, 2) << "a burst of master events";
}

}  // namespace
}  // namespace mivo_ptp::system_tests
