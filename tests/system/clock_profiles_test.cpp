// The library clock (through mivo-ptp-clock) in the media networks'
// settings against ptp4l masters: hybrid delay requests answered by unicast
// (ptp4l's hybrid_e2e), the fallback to multicast when the master's unicast
// answers are dropped (nftables in the slave's namespace; counters in
// the master's show which way the requests and answers went), and the ST 2059-2 preset with
// domain 127, SYNC at 8/s and 128/s and ANNOUNCE at 4/s, following a change
// of master. Times are printed as figures.
#include <chrono>
#include <list>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock_command.hpp"
#include "netns.hpp"
#include "netns_fixture.hpp"
#include "ptp4l_peer.hpp"

namespace mivo_ptp::system_tests {
namespace {

using namespace clock_command;

// Rates are powers of two in seconds: a log_sync of -3 gives a SYNC every 1/8 s, -7 one every
// 1/128 s, and the fixed announce interval of -2 four ANNOUNCEs a second. With free_running ptp4l
// leaves the clock alone, which matters because both namespaces share the machine's clocks. The
// lower priority1 wins the master election.
std::vector<std::string> master_options(int domain, int log_sync, int priority1 = 1) {
    return {"--free_running=1",
            "--priority1=" + std::to_string(priority1),
            "--domainNumber=" + std::to_string(domain),
            "--logSyncInterval=" + std::to_string(log_sync),
            "--logAnnounceInterval=-2",
            "--announceReceiptTimeout=3",
            "--logMinDelayReqInterval=-2"};
}

/// nft in the master's namespace.
std::expected<void, std::string> nft(const std::string& netns, std::vector<std::string> args) {
    // The prefix goes in front, so callers pass only nft's own words. nft joins its arguments with
    // spaces before it parses them, which is why a chain's braces and semicolon can travel as one
    // argument.
    args.insert(args.begin(), {"ip", "netns", "exec", netns, "nft"});
    return run_command(args);
}

/// The packets counted by the rule commented `name`, -1 if it is not found.
long counted(const std::string& netns, const std::string& name) {
    std::string command = "ip netns exec " + netns + " nft list table ip probe";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string out;
    char buffer[4096];
    // Reads up to end of file before closing, so a long listing cannot leave nft blocked on a full
    // pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    // "... counter packets N bytes M [accept|drop] comment "NAME""
    std::size_t at = out.find("comment \"" + name + "\"");
    // nft prints a rule's counter before its comment, so the nearest "packets " searching
    // backwards from the comment belongs to the same rule; this holds only while each commented
    // rule has a counter. An unknown name carries npos through to the -1 below.
    std::size_t packets = at == std::string::npos ? at : out.rfind("packets ", at);
    if (packets == std::string::npos) return -1;
    // 8 is the length of "packets ". For "packets 12 bytes 1056" the conversion starts at the 1,
    // stops at the space and gives 12.
    return std::strtol(out.c_str() + packets + 8, nullptr, 10);
}

class ClockProfilesTest : public NetnsTest {
protected:
    // The clock is ended while the masters still run, so its orderly exit is judged under normal
    // conditions and their output can go into the failure message. The namespaces' fixture is torn
    // down last, after the processes using it are gone. Without a started clock there is nothing
    // to judge and the first block is skipped.
    void TearDown() override {
        if (clock_) {
            std::string masters;
            for (Ptp4l& m : masters_) masters += m.output();
            finish_orderly(*clock_, masters);
        }
        clock_.reset();
        masters_.clear();
        NetnsTest::TearDown();
    }

    // The last argument carries the link position, so two masters in the same namespace get
    // different values. A failed assertion only leaves this function, so tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void start_master(std::size_t link_position, std::vector<std::string> options) {
        std::expected<Ptp4l, std::string> node =
            Ptp4l::start(peer_netns(), link(link_position).peer_interface, options,
                         peer_netns() + "-m" + std::to_string(link_position));
        ASSERT_TRUE(node) << node.error();
        masters_.push_back(std::move(*node));
    }

    // Passes one -i for each link that exists at the time of the call, so further links must be
    // added first. The test's own arguments come last.
    void start_clock(std::vector<std::string> args) {
        std::vector<std::string> all = {"--helper", helper_path(), "--duration", "100"};
        for (std::size_t i = 0; i < link_count(); ++i) all.insert(all.end(), {"-i", link(i).helper_interface});
        all.insert(all.end(), args.begin(), args.end());
        std::expected<ClockCommand, std::string> clock = ClockCommand::start(helper_netns(), all);
        ASSERT_TRUE(clock) << clock.error();
        // Read once the process has been spawned, so the printed lock times do not include the
        // spawning.
        started_ns_ = monotonic_ns();
        clock_.emplace(std::move(*clock));
    }

    /// Counters on the master's side: the DELAY_REQs that came to its own
    /// address and to the group, and its unicast DELAY_RESPs.
    void count_delay_traffic() {
        // Call this before the master and the clock start, or the first requests go uncounted.
        // Requests arrive on the event port 319, answers leave from the general port 320.
        const std::string& ns = peer_netns();
        const std::string us = link(0).helper_address;
        ASSERT_TRUE(nft(ns, {"add", "table", "ip", "probe"}));
        ASSERT_TRUE(nft(ns, {"add", "chain", "ip", "probe", "in", "{ type filter hook input priority 0 ; }"}));
        ASSERT_TRUE(nft(ns, {"add", "chain", "ip", "probe", "out", "{ type filter hook output priority 0 ; }"}));
        ASSERT_TRUE(nft(ns, {"add", "rule", "ip", "probe", "in", "udp", "dport", "319", "ip", "daddr",
                             "224.0.1.129", "counter", "comment", "\"group_requests\""}));
        ASSERT_TRUE(nft(ns, {"add", "rule", "ip", "probe", "in", "udp", "dport", "319", "ip", "daddr",
                             link(0).peer_address, "counter", "comment", "\"unicast_requests\""}));
        // Counted as they leave the master, so answers that the helper's namespace drops later are
        // included.
        ASSERT_TRUE(nft(ns, {"add", "rule", "ip", "probe", "out", "udp", "sport", "320", "ip", "daddr", us,
                             "counter", "comment", "\"unicast_answers\""}));
    }

    /// The master's unicast DELAY_RESPs never reach the helper. They are
    /// dropped where they arrive: a drop in the master's output chain fails
    /// ptp4l's send (EPERM), which faults its port for 16 s.
    void block_unicast_answers() {
        // Matching the helper's own address spares the master's multicast from port 320, such as
        // ANNOUNCE, so the clock can still find its master.
        const std::string& ns = helper_netns();
        ASSERT_TRUE(nft(ns, {"add", "table", "ip", "block"}));
        ASSERT_TRUE(nft(ns, {"add", "chain", "ip", "block", "in", "{ type filter hook input priority 0 ; }"}));
        ASSERT_TRUE(nft(ns, {"add", "rule", "ip", "block", "in", "udp", "sport", "320", "ip", "daddr",
                             link(0).helper_address, "drop"}));
    }

    std::optional<json> wait_for_state(const char* state, std::chrono::milliseconds bound) {
        // The sample check must come first: events may lack a state, and reading a missing key of
        // a const json object is undefined.
        return clock_->wait_for([&](const json& j) { return is_sample(j) && j["state"] == state; }, bound);
    }

    // In order of starting; the master change test relies on the front being the better one.
    std::list<Ptp4l> masters_;
    std::optional<ClockCommand> clock_;
    std::uint64_t started_ns_ = 0;
};

TEST_F(ClockProfilesTest, HybridLocksWithUnicastAnswers) {
    ASSERT_NO_FATAL_FAILURE(count_delay_traffic());
    std::vector<std::string> options = master_options(0, -3);
    options.push_back("--hybrid_e2e=1");
    ASSERT_NO_FATAL_FAILURE(start_master(0, options));
    ASSERT_NO_FATAL_FAILURE(start_clock({"--delay-mechanism", "hybrid"}));
    std::optional<json> locked = wait_for_state("locked", 30s);
    ASSERT_TRUE(locked) << "never locked";
    std::printf("[ figure ] hybrid: locked %.3f s after the start\n", seconds(started_ns_, at(*locked)));
    long unicast = counted(peer_netns(), "unicast_requests");
    long group = counted(peer_netns(), "group_requests");
    long answers = counted(peer_netns(), "unicast_answers");
    std::printf("[ figure ] hybrid: DELAY_REQs %ld unicast, %ld to the group; %ld unicast answers\n",
                unicast, group, answers);
    EXPECT_GT(unicast, 0);
    // A missing rule gives -1 and fails here too, so a broken counter cannot pass for no traffic.
    EXPECT_EQ(group, 0) << "requests went to the group although the master answered";
    EXPECT_GT(answers, 0);
}

TEST_F(ClockProfilesTest, HybridFallsBackToTheGroupWhenUnicastAnswersAreDropped) {
    ASSERT_NO_FATAL_FAILURE(count_delay_traffic());
    // In place before either side starts, so that not even one early answer gets through.
    ASSERT_NO_FATAL_FAILURE(block_unicast_answers());
    std::vector<std::string> options = master_options(0, -3);
    options.push_back("--hybrid_e2e=1");
    ASSERT_NO_FATAL_FAILURE(start_master(0, options));
    ASSERT_NO_FATAL_FAILURE(start_clock({"--delay-mechanism", "hybrid"}));
    // Ten seconds more than in the answered case, since the unicast attempts must fail first.
    std::optional<json> locked = wait_for_state("locked", 40s);
    ASSERT_TRUE(locked) << "never locked";
    std::printf("[ figure ] hybrid, unicast answers dropped: locked %.3f s after the start\n",
                seconds(started_ns_, at(*locked)));
    long unicast = counted(peer_netns(), "unicast_requests");
    long group = counted(peer_netns(), "group_requests");
    std::printf("[ figure ] fallback: DELAY_REQs %ld unicast, %ld to the group; %ld answers dropped\n", unicast,
                group, counted(peer_netns(), "unicast_answers"));
    EXPECT_GE(unicast, 3);
    EXPECT_GT(group, 0) << "no fallback to the group";
}


class St2059Test : public ClockProfilesTest, public testing::WithParamInterface<int> {};

TEST_P(St2059Test, LocksInDomain127AndFollowsAMasterChange) {
    const int log_sync = GetParam();
    // Each master gets its own link, and start_clock must see both.
    ASSERT_NO_FATAL_FAILURE(add_link());
    ASSERT_NO_FATAL_FAILURE(start_master(0, master_options(127, log_sync, 1)));
    ASSERT_NO_FATAL_FAILURE(start_master(1, master_options(127, log_sync, 2)));
    ASSERT_NO_FATAL_FAILURE(start_clock({"--profile", "smpte-2059-2"}));
    std::optional<json> locked = wait_for_state("locked", 30s);
    ASSERT_TRUE(locked) << "never locked";
    std::printf("[ figure ] ST 2059-2, SYNC 2^%d s: locked %.3f s after the start\n", log_sync,
                seconds(started_ns_, at(*locked)));
    // Taken before the kill, so the change events of the first election are older and do not
    // match.
    const std::uint64_t gone_ns = monotonic_ns();
    masters_.erase(masters_.begin());  // kills the better master
    // An event with a null master names no successor and is passed over.
    std::optional<json> changed = clock_->wait_for(
        [&](const json& j) { return is_event(j, "master_changed") && at(j) > gone_ns && !j["master"].is_null(); },
        15s);
    ASSERT_TRUE(changed) << "did not follow the other master";
    std::optional<json> again = clock_->wait_for(
        [&](const json& j) { return is_sample(j) && at(j) > at(*changed) && j["state"] == "locked"; }, 30s);
    ASSERT_TRUE(again) << "not locked to the other master";
    std::printf("[ figure ] ST 2059-2, SYNC 2^%d s: new master after %.3f s, locked after %.3f s\n", log_sync,
                seconds(gone_ns, at(*changed)), seconds(gone_ns, at(*again)));
}

INSTANTIATE_TEST_SUITE_P(SyncRates, St2059Test, testing::Values(-3, -7),
                         [](const testing::TestParamInfo<int>& p) {
                             // Test names may not hold a minus sign, so the exponents are spelled
                             // as rates: 2^3 = 8 and 2^7 = 128 per second.
                             return p.param == -3 ? std::string("Sync8PerSecond")
                                                     : std::string("Sync128PerSecond");
                         });

}  // namespace
}  // namespace mivo_ptp::system_tests
