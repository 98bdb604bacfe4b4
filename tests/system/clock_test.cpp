// The library clock through mivo-ptp-clock (the C API's example) with the
// built helper against a ptp4l master: it locks; a helper killed with
// SIGKILL runs again while the clock holds over; and after the interface
// goes down and up, changes its address, or is deleted and created again,
// a new helper runs and messages flow again. The times each case takes are
// printed (figures, not limits: the machine is shared).
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clock_command.hpp"
#include "netns_fixture.hpp"
#include "ptp4l_peer.hpp"

namespace mivo_ptp::system_tests {
namespace {

using namespace std::chrono_literals;

/// ptp4l as the grandmaster: SYNC 8/s, ANNOUNCE 4/s, never steering a clock.
const std::vector<std::string> MASTER_OPTIONS = {
    "--free_running=1",         "--priority1=1",           "--logSyncInterval=-3",
    "--logAnnounceInterval=-2", "--announceReceiptTimeout=2", "--logMinDelayReqInterval=-2",
};

using namespace clock_command;

class ClockSystemTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(start_master());
        std::expected<ClockCommand, std::string> clock = ClockCommand::start(
            helper_netns(), {"--helper", helper_path(), "-i", link(0).helper_interface, "--duration", "55"});
        ASSERT_TRUE(clock) << clock.error();
        started_ns_ = monotonic_ns();
        clock_.emplace(std::move(*clock));
    }

    void TearDown() override {
        if (clock_) {
            finish_orderly(*clock_, master_ ? master_->output() : "");
        }
        clock_.reset();
        master_.reset();
        NetnsTest::TearDown();
    }

    void start_master() {
        master_.reset();
        std::expected<Ptp4l, std::string> node =
            Ptp4l::start(peer_netns(), link(0).peer_interface, MASTER_OPTIONS, peer_netns() + "-clock");
        ASSERT_TRUE(node) << node.error();
        master_.emplace(std::move(*node));
    }

    /// The first sample in `state` from now on.
    std::optional<json> wait_for_state(const char* state, std::chrono::milliseconds bound) {
        return clock_->wait_for([&](const json& j) { return is_sample(j) && j["state"] == state; }, bound);
    }

    /// The helper's restart after `since_ns`, then the first state change
    /// out of holdover or listening to locking or locked: messages flow.
    void expect_restart_and_flow(const char* what, std::uint64_t since_ns) {
        std::optional<json> restart = clock_->wait_for(
            [&](const json& j) { return is_event(j, "helper_restarted") && at(j) > since_ns; }, 10s);
        ASSERT_TRUE(restart) << what << ": no helper_restarted";
        expect_flow_after(what, since_ns, *restart);
    }

    void expect_flow_after(const char* what, std::uint64_t since_ns, const json& restart) {
        std::optional<json> flowing = clock_->wait_for(
            [&](const json& j) {
                return is_event(j, "state_changed") && at(j) > at(restart) &&
                       (j["to"] == "locking" || j["to"] == "locked");
            },
            10s);
        ASSERT_TRUE(flowing) << what << ": no master heard after the restart";
        std::printf("[ figure ] %s: helper restarted after %.3f s (%s), messages flow after %.3f s\n", what,
                    seconds(since_ns, at(restart)), restart.value("reason", "").c_str(),
                    seconds(since_ns, at(*flowing)));
    }

    std::optional<Ptp4l> master_;
    std::optional<ClockCommand> clock_;
    std::uint64_t started_ns_ = 0;
};

TEST_F(ClockSystemTest, LocksToAPtp4lMasterAndTracksItsTime) {
    std::optional<json> locked = wait_for_state("locked", 30s);
    ASSERT_TRUE(locked) << "never locked";
    EXPECT_FALSE((*locked)["master"].is_null());
    std::printf("[ figure ] locked %.3f s after the start\n", seconds(started_ns_, at(*locked)));
    // Every namespace shares CLOCK_REALTIME, which ptp4l serves as its time.
    std::int64_t truth = realtime_minus_monotonic();
    std::vector<std::int64_t> errors;
    for (int i = 0; i < 10; ++i) {
        std::optional<json> s = clock_->wait_for(is_sample, 5s);
        ASSERT_TRUE(s);
        ASSERT_FALSE((*s)["bound_ns"].is_null());
        std::int64_t ptp = (*s)["ptp_seconds"].get<std::int64_t>() * 1'000'000'000 +
                           (*s)["ptp_nanoseconds"].get<std::int64_t>();
        errors.push_back(ptp - (static_cast<std::int64_t>(at(*s)) + truth));
        // The expected error is within the bound, the bound within the maximum.
        EXPECT_LE((*s)["expected_error_ns"].get<std::uint64_t>(), (*s)["bound_ns"].get<std::uint64_t>()) << s->dump();
        EXPECT_LE((*s)["bound_ns"].get<std::uint64_t>(), (*s)["max_error_ns"].get<std::uint64_t>()) << s->dump();
    }
    std::int64_t worst = 0;
    for (std::int64_t e : errors) worst = std::max(worst, e < 0 ? -e : e);
    std::printf("[ figure ] |error| of 10 locked samples: max %lld ns\n", static_cast<long long>(worst));
    EXPECT_LT(worst, 1'000'000) << "the clock does not follow the master's time";
}

TEST_F(ClockSystemTest, AKilledHelperRunsAgainWhileTheClockHoldsOver) {
    ASSERT_TRUE(wait_for_state("locked", 30s)) << "never locked";
    pid_t helper = child_of(clock_->pid());
    ASSERT_GT(helper, 0);
    std::uint64_t killed_ns = monotonic_ns();
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    std::optional<json> restart = clock_->wait_for([](const json& j) { return is_event(j, "helper_restarted"); }, 10s);
    ASSERT_TRUE(restart) << "no helper_restarted";
    EXPECT_NE(restart->value("reason", "").find("SIGKILL"), std::string::npos) << restart->dump();
    std::printf("[ figure ] helper running again %.3f s after SIGKILL\n", seconds(killed_ns, at(*restart)));
    // Every sample between the kill's notice and the restart holds over.
    std::size_t held = 0;
    for (const json& j : clock_->lines()) {
        if (is_sample(j) && at(j) > killed_ns + 50'000'000 && at(j) < at(*restart)) {
            EXPECT_EQ(j["state"], "holdover") << j.dump();
            EXPECT_FALSE(j["bound_ns"].is_null()) << j.dump();
            ++held;
        }
    }
    EXPECT_GT(held, 0u);
    pid_t again = child_of(clock_->pid());
    EXPECT_GT(again, 0);
    EXPECT_NE(again, helper);
    ASSERT_NO_FATAL_FAILURE(expect_flow_after("after SIGKILL", killed_ns, *restart));
}

TEST_F(ClockSystemTest, ANewHelperHearsTheMasterAfterTheLinkWentDownAndUp) {
    ASSERT_TRUE(wait_for_state("locking", 20s)) << "no master";
    std::uint64_t fault_ns = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(set_helper_link_down(link(0)));
    // Longer than the master's announce receipt time-out: the master is lost.
    std::this_thread::sleep_for(1500ms);
    std::uint64_t up_ns = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"link", "set", "dev", link(0).helper_interface, "up"}));
    ASSERT_NO_FATAL_FAILURE(wait_until_link_running(link(0)));
    (void)fault_ns;
    ASSERT_NO_FATAL_FAILURE(expect_restart_and_flow("link down and up", up_ns));
}

TEST_F(ClockSystemTest, ANewHelperHearsTheMasterAfterTheAddressChanged) {
    ASSERT_TRUE(wait_for_state("locking", 20s)) << "no master";
    const VethLink& l = link(0);
    std::string moved = l.helper_address.substr(0, l.helper_address.rfind('.')) + ".3/24";
    std::uint64_t fault_ns = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"addr", "del", l.helper_address + "/24", "dev", l.helper_interface}));
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"addr", "add", moved, "dev", l.helper_interface}));
    ASSERT_NO_FATAL_FAILURE(expect_restart_and_flow("address changed", fault_ns));
}

TEST_F(ClockSystemTest, ANewHelperHearsTheMasterAfterTheInterfaceWasCreatedAgain) {
    ASSERT_TRUE(wait_for_state("locking", 20s)) << "no master";
    const VethLink& l = link(0);
    // Deleting one end of a veth pair deletes both; the master goes with its end.
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"link", "del", "dev", l.helper_interface}));
    master_.reset();
    std::this_thread::sleep_for(500ms);
    std::uint64_t created_ns = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(create_veth(l));
    ASSERT_NO_FATAL_FAILURE(wait_until_link_running(l));
    ASSERT_NO_FATAL_FAILURE(start_master());
    ASSERT_NO_FATAL_FAILURE(expect_restart_and_flow("interface created again", created_ns));
}

}  // namespace
}  // namespace mivo_ptp::system_tests
