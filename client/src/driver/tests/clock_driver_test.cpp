// The clock's driver against a fake helper (fake_clock_helper.cpp): the
// restart backoff, the clock identity kept across helpers, permanent errors
// reported once, the orderly end, and both ways of running the clock. The
// backoff runs from a 20 ms base so that the tests take well under a second.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mivo_ptp/clock.hpp"

namespace mivo_ptp {
namespace {

using namespace std::chrono_literals;
using Kind = ClockEvent::Kind;

// The same identity that the plans below write as id=0011223344556677, so a match shows that the
// driver read it from the helper's CLOCK_ID frame. IDENTITY_ARG is its form on a helper's command
// line; the two constants and the plans must change together.
constexpr std::uint64_t IDENTITY = 0x0011223344556677;
constexpr const char* IDENTITY_ARG = "-c 0x0011223344556677";

// The plan and the log's path reach the helper through the environment, so both must be set before
// Clock::open() starts one. What the helpers did is then read back from two sides: the clock's
// events and the command lines in the log.
class ClockDriver : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's log. Tests
        // within one process share the name, so the file is removed before and after each of them.
        log_ = std::filesystem::temp_directory_path() /
               ("clock-driver-" + std::to_string(::getpid()) + ".log");
        // The fake helper appends to the log, so a file left behind would put an older command
        // line at index 0.
        std::filesystem::remove(log_);
        ::setenv("MIVO_FAKE_LOG", log_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("MIVO_FAKE_PLAN");
        ::unsetenv("MIVO_FAKE_LOG");
        std::filesystem::remove(log_);
    }

    // Not a plain getter: it also sets the plan for the whole process. Call it before
    // Clock::open(), and once per case in a loop, since a second call replaces the plan of the
    // first.
    static ClockOptions options(const char* plan) {
        ::setenv("MIVO_FAKE_PLAN", plan, 1);
        ClockOptions o;
        o.helper_path = MIVO_FAKE_CLOCK_HELPER;
        // Keeps link changes on the machine that runs the tests from causing restarts that the
        // tests would count.
        o.watch_links = false;
        // With the cap of 80 ms below, the waits before successive restarts are 20, 40, 80, 80 ms
        // and so on, which puts the restarts at 20, 60, 140, 220 and 300 ms at the earliest. The
        // spans given to run_for() are chosen against these sums.
        o.timing.restart_base = 20ms;
        o.timing.restart_max = 80ms;
        o.timing.stop_timeout = 2s;
        return o;
    }

    /// Runs the clock from a poll loop like an application's for `span`,
    /// gathering its events.
    static std::vector<ClockEvent> run_for(Clock& clock, std::chrono::milliseconds span) {
        std::vector<ClockEvent> events;
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            // The 10 ms limit lets the loop notice the end of the span while the descriptor is
            // quiet. process() runs after a timeout too, so the tests that use this loop don't
            // show by themselves that the descriptor became readable.
            pollfd fd{clock.fd(), POLLIN, 0};
            ::poll(&fd, 1, 10);
            clock.process();
            for (ClockEvent& e : clock.take_events()) events.push_back(std::move(e));
        }
        return events;
    }

    // Returns copies in their original order, so callers may pass the temporary vector from
    // run_for() and still use the result afterwards.
    static std::vector<ClockEvent> of_kind(const std::vector<ClockEvent>& events, Kind kind) {
        std::vector<ClockEvent> out;
        for (const ClockEvent& e : events) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }

    // One entry per helper start, oldest first. A log that was never written gives an empty
    // vector, so callers assert the size before they index.
    std::vector<std::string> command_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::filesystem::path log_;
};

// The fake exits with status 0 after logging its error, and that still has to count as a failure.
// It also writes its identity before failing, so this shows that an identity alone doesn't put the
// backoff back to 20 ms.
TEST_F(ClockDriver, RestartsAFailingHelperAfterADoublingBackoff) {
    std::expected<Clock, std::string> clock =
        Clock::open(options("id=0011223344556677,fail=Failed listing interfaces"));
    ASSERT_TRUE(clock.has_value()) << clock.error();
    // Taken before the first restart and compared at the end: an application registers the
    // descriptor with its poll loop once, so it has to stay the same across helpers.
    int fd = clock->fd();
    std::vector<ClockEvent> restarts = of_kind(run_for(*clock, 700ms), Kind::helper_restarted);
    // Five restarts need at least 20 + 40 + 80 + 80 + 80 = 300 ms, which leaves 400 ms of the span
    // for starting processes. The assertion also guards the loop below, which reads up to
    // restarts[3].
    ASSERT_GE(restarts.size(), 5u);
    EXPECT_NE(restarts[0].reason.find("Failed listing interfaces"), std::string::npos)
        << restarts[0].reason;
    // Each wait at least the backoff's: 40, 80, 80 ms between the restarts
    // after the first (20 ms) one; never shorter, whatever the machine's load.
    const std::uint64_t waits_ms[] = {40, 80, 80};
    for (std::size_t i = 0; i < std::size(waits_ms); ++i) {
        SCOPED_TRACE(i);
        // For i = 0 the second restart must come at least 40,000,000 ns after the first. The gap
        // also holds the helper's own run time, so only a lower bound can be checked.
        EXPECT_GE(restarts[i + 1].monotonic_ns - restarts[i].monotonic_ns, waits_ms[i] * 1'000'000);
    }
    EXPECT_EQ(clock->fd(), fd);
    EXPECT_FALSE(clock->permanent_error());
    EXPECT_NE(clock->snapshot().state, ClockState::locked);
}

TEST_F(ClockDriver, GivesEveryLaterHelperTheFirstHelpersIdentity) {
    std::expected<Clock, std::string> clock =
        Clock::open(options("id=0011223344556677,fail=Failed listing interfaces"));
    ASSERT_TRUE(clock.has_value()) << clock.error();
    // Helpers start at 0, 20, 60 and 140 ms at the earliest, so 200 ms leaves room for the three
    // command lines asserted below.
    run_for(*clock, 200ms);
    EXPECT_EQ(clock->clock_identity(), clock_identity_from_u64(IDENTITY));
    std::vector<std::string> lines = command_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].find("-c "), std::string::npos) << lines[0];
    // Comparing the whole line also catches an option that was added by accident, which a search
    // for "-c " alone would miss.
    EXPECT_EQ(lines[0], "--timestamps kernel --kernel-filter");
    // Starts at 1 because the first helper runs before the clock has learned an identity; from the
    // second on, the one it reported is passed back.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_NE(lines[i].find(IDENTITY_ARG), std::string::npos);
    }
}

TEST_F(ClockDriver, PassesAGivenIdentityToTheFirstHelperToo) {
    // The failure text doesn't matter here: the helper only has to log its command line and end,
    // and restarts merely add lines after the one compared.
    ClockOptions o = options("id=0011223344556677,fail=x");
    o.helper.clock_identity = clock_identity_from_u64(IDENTITY);
    o.helper.interfaces = {"veth0"};
    std::expected<Clock, std::string> clock = Clock::open(std::move(o));
    ASSERT_TRUE(clock.has_value()) << clock.error();
    run_for(*clock, 50ms);
    std::vector<std::string> lines = command_lines();
    ASSERT_FALSE(lines.empty());
    // Fixes the order of the options as well: interfaces, then the identity, then the two fixed
    // ones.
    EXPECT_EQ(lines[0], "-i veth0 -c 0x0011223344556677 --timestamps kernel --kernel-filter");
}

// The peer-delay group and its messages need the helper's --peer-delay.
TEST_F(ClockDriver, StartsTheHelperWithPeerDelayInP2pModeOnly) {
    const std::pair<DelayMechanism, const char*> cases[] = {
        {DelayMechanism::e2e, "--timestamps kernel --kernel-filter"},
        {DelayMechanism::p2p, "--timestamps kernel --kernel-filter --peer-delay"},
    };
    for (const auto& [mechanism, want] : cases) {
        SCOPED_TRACE(want);
        // Without this, lines[0] in the second case would still be the first case's command line.
        std::filesystem::remove(log_);
        ClockOptions o = options("id=0011223344556677,fail=x");
        o.slave.delay_mechanism = mechanism;
        std::expected<Clock, std::string> clock = Clock::open(std::move(o));
        ASSERT_TRUE(clock.has_value()) << clock.error();
        run_for(*clock, 50ms);
        std::vector<std::string> lines = command_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], want);
    }
}

TEST_F(ClockDriver, TakesAZeroIdentityAsNoneGivenAndKeepsTheHelpers) {
    ClockOptions o = options("id=0011223344556677,serve");
    // An identity of zeros must not reach the helper as a -c option. The command line stays the
    // plain one, and the clock takes the identity from the CLOCK_ID frame, just as when none was
    // set.
    o.helper.clock_identity = ClockIdentity{};
    std::expected<Clock, std::string> clock = Clock::open(std::move(o));
    ASSERT_TRUE(clock.has_value()) << clock.error();
    run_for(*clock, 50ms);
    EXPECT_EQ(clock->clock_identity(), clock_identity_from_u64(IDENTITY));
    std::vector<std::string> lines = command_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "--timestamps kernel --kernel-filter");
}

TEST_F(ClockDriver, ReportsRefusedArgumentsOnceAndStartsNoOtherHelper) {
    std::expected<Clock, std::string> clock = Clock::open(options("refuse"));
    ASSERT_TRUE(clock.has_value()) << clock.error();
    // Longer than the first three backoff waits together (20 + 40 + 80 = 140 ms), so a restart
    // made by mistake would show up as an event and as a second start.
    std::vector<ClockEvent> events = run_for(*clock, 300ms);
    std::vector<ClockEvent> failed = of_kind(events, Kind::helper_failed);
    ASSERT_EQ(failed.size(), 1u);
    // The helper logs a chain with "Caused by:" between its parts; the reason is expected on one
    // line, with the parts joined by ": ". The fake exits with 0 here as it does for fail=, so the
    // exit status can't be what marks this error as permanent.
    EXPECT_NE(failed[0].reason.find("refuses its arguments: Failed parsing commandline "
                                    "parameters: Unknown command-line argument --bogus"),
              std::string::npos)
        << failed[0].reason;
    EXPECT_TRUE(of_kind(events, Kind::helper_restarted).empty());
    EXPECT_EQ(clock->helper_starts(), 1u);
    // The stored error is the same text as the event's reason, so an application that missed the
    // event can still read it.
    EXPECT_EQ(clock->permanent_error(), failed[0].reason);
    EXPECT_EQ(clock->helper_pid(), 0);
    // Nothing is due any more: the descriptor stays quiet.
    pollfd fd{clock->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 50), 0);
}

// The helper's end, from its final chain: missing rights and, before any
// helper ran, a missing interface end the supervision once with what to do;
// a port in use, an interface that went away after a helper ran, or one the
// application waits for are restarted.
TEST_F(ClockDriver, EndsOnMissingRightsOrInterfaceAndRestartsWhatMayPass) {
    // One way for the helper to end at startup, and whether it must end the supervision. The flag
    // `permanent` picks both the event kind that is expected and the state of permanent_error();
    // each of reason_parts must occur in that event's reason.
    struct Case {
        const char* name;
        const char* plan;
        bool wait_for_interfaces;
        bool permanent;
        std::vector<const char*> reason_parts;
    };
    // Three cases use the same nointerface chain and differ only in what surrounds it. It is
    // permanent when no identity was written and waiting is off; either wait_for_interfaces or an
    // id= step before the end makes it a restart.
    const Case cases[] = {
        {"no rights", "end=norights", false, true,
         {"the helper failed: Failed creating event socket: Failed to bind socket to port 319: "
          "Permission denied (os error 13)",
          "cap_net_bind_service", "Deploying the helper"}},
        {"no interface at the start", "end=nointerface", false, true,
         {"the helper failed: Failed listing interfaces: None of the selected network interfaces found",
          "no interface nosuch7 here; the interfaces here: "}},
        {"no interface, waited for", "end=nointerface", true, false,
         {"None of the selected network interfaces found", "waiting for the interface"}},
        {"no interface after a helper ran", "id=0011223344556677,end=nointerface", false, false,
         {"None of the selected network interfaces found"}},
        {"a port in use", "end=portinuse", false, false,
         {"the helper failed: Failed creating general socket: Failed to bind socket to port 320: "
          "Address already in use (os error 98)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockOptions o = options(c.plan);
        o.helper.interfaces = {"nosuch7"};
        o.wait_for_interfaces = c.wait_for_interfaces;
        std::expected<Clock, std::string> clock = Clock::open(std::move(o));
        ASSERT_TRUE(clock.has_value()) << clock.error();
        std::vector<ClockEvent> events = run_for(*clock, 200ms);
        std::vector<ClockEvent> failed = of_kind(events, Kind::helper_failed);
        std::vector<ClockEvent> restarted = of_kind(events, Kind::helper_restarted);
        // An assertion rather than an expectation, because failed[0] is read just below when the
        // case is permanent.
        ASSERT_EQ(failed.size(), c.permanent ? 1u : 0u);
        EXPECT_EQ(restarted.empty(), c.permanent);
        // at() throws when there was no restart, which the expectation above reports without
        // stopping the test; plain indexing would read past the end.
        const std::string& reason = c.permanent ? failed[0].reason : restarted.at(0).reason;
        for (const char* part : c.reason_parts) {
            EXPECT_NE(reason.find(part), std::string::npos) << reason;
        }
        EXPECT_EQ(clock->permanent_error().has_value(), c.permanent);
    }
}

// No master followed for the receipt timeout (here 3 x 2^-3 s): the event
// names the domains heard instead, or says that nothing was heard.
TEST_F(ClockDriver, SaysWhyNoMasterIsFollowed) {
    struct Case {
        const char* plan;
        Kind want;
        const char* reason_part;
    };
    // The clock follows domain 0 here, so the two ANNOUNCE frames of domain 7 are heard but not
    // followed. The second plan sends none at all and must give the other kind of event.
    const Case cases[] = {
        {"id=0011223344556677,announce=7,serve", Kind::other_domain,
         "no master in domain 0; heard masters in domain 7"},
        {"id=0011223344556677,serve", Kind::no_master, "no master heard: no ANNOUNCE in any domain for "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        ClockOptions o = options(c.plan);
        // An interval of 2^-3 s is 125 ms, so the receipt timeout of three intervals is 375 ms and
        // falls well within the 600 ms run.
        o.slave.log_announce_interval = -3;
        std::expected<Clock, std::string> clock = Clock::open(std::move(o));
        ASSERT_TRUE(clock.has_value()) << clock.error();
        std::vector<ClockEvent> told = of_kind(run_for(*clock, 600ms), c.want);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].reason.find(c.reason_part), std::string::npos) << told[0].reason;
        // The serve step logs an error chain about the hang-up when its stdin ends, and that must
        // still count as an orderly end.
        EXPECT_EQ(clock->shutdown().kind, HelperEndKind::orderly);
    }
}

TEST_F(ClockDriver, FailsToOpenWithAHelperThatCannotBeRun) {
    std::filesystem::path plain = log_.string() + ".not-executable";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before its mode is changed. Mode 0644 leaves out every execute bit.
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        const char* name;
        std::string path;
        const char* error_part;
    };
    const Case cases[] = {
        {"missing", "/nonexistent/mivo-ptp-helper", "/nonexistent/mivo-ptp-helper"},
        {"not executable", plain.string(), "is not an executable file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockOptions o = options("serve");
        o.helper_path = c.path;
        std::expected<Clock, std::string> clock = Clock::open(std::move(o));
        // The error has to come from open() itself, not later as an event from a clock that keeps
        // trying to start the helper.
        ASSERT_FALSE(clock.has_value());
        EXPECT_NE(clock.error().find(c.error_part), std::string::npos) << clock.error();
    }
    // TearDown() removes only the log, so this file is removed here.
    std::filesystem::remove(plain);
}

TEST_F(ClockDriver, ShutdownTellsAnOrderlyEndFromAFailure) {
    struct Case {
        const char* plan;
        HelperEndKind want;
    };
    // Both plans wait until stdin ends. The first then logs the hang-up chain and exits with 0;
    // the second logs nothing and exits with 3, which makes it a failure.
    const Case cases[] = {
        {"id=0011223344556677,serve", HelperEndKind::orderly},
        {"id=0011223344556677,drain,exit=3", HelperEndKind::failure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        std::expected<Clock, std::string> clock = Clock::open(options(c.plan));
        ASSERT_TRUE(clock.has_value()) << clock.error();
        run_for(*clock, 50ms);
        EXPECT_NE(clock->helper_pid(), 0);
        HelperEnd end = clock->shutdown();
        EXPECT_EQ(end.kind, c.want) << end.reason;
        EXPECT_EQ(clock->helper_pid(), 0);
        // A second shutdown() finds no helper and reports an orderly end, even in the case where
        // the first one reported a failure.
        EXPECT_EQ(clock->shutdown().kind, HelperEndKind::orderly);
        std::uint64_t starts = clock->helper_starts();
        // 100 ms is more than the first two backoff waits together (20 + 40 ms), so a restart
        // still pending after the shutdown would show.
        run_for(*clock, 100ms);  // nothing starts a helper again
        EXPECT_EQ(clock->helper_starts(), starts);
        EXPECT_EQ(clock->helper_pid(), 0);
    }
}

TEST_F(ClockDriver, RestartsAKilledHelperWithTheSignalAsReason) {
    std::expected<Clock, std::string> clock = Clock::open(options("id=0011223344556677,serve"));
    ASSERT_TRUE(clock.has_value()) << clock.error();
    run_for(*clock, 30ms);
    pid_t first = clock->helper_pid();
    // Must stop the test: kill() with pid 0 would send SIGKILL to the whole process group, the
    // test itself included.
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    std::vector<ClockEvent> restarts = of_kind(run_for(*clock, 500ms), Kind::helper_restarted);
    // Exactly one, because the new helper runs the same plan and serves until its stdin ends.
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_NE(restarts[0].reason.find("killed by signal 9 (SIGKILL)"), std::string::npos)
        << restarts[0].reason;
    EXPECT_NE(clock->helper_pid(), 0);
    EXPECT_NE(clock->helper_pid(), first);
    EXPECT_EQ(clock->shutdown().kind, HelperEndKind::orderly);
}

TEST_F(ClockDriver, StartRunsTheSameWorkOnAThreadOfItsOwn) {
    std::expected<Clock, std::string> clock = Clock::open(options("id=0011223344556677,fail=x"));
    ASSERT_TRUE(clock.has_value()) << clock.error();
    ASSERT_TRUE(clock->start().has_value());
    EXPECT_TRUE(clock->running());
    // A second start() is refused while the thread runs, and the thread carries on.
    EXPECT_FALSE(clock->start().has_value());
    std::vector<ClockEvent> restarts;
    // Waits up to 100 x 10 ms, about a second, for three restarts that are due after 20, 60 and
    // 140 ms. This thread never calls process(); it only takes events and reads the time while the
    // clock's own thread works.
    for (int i = 0; i < 100 && restarts.size() < 3; ++i) {
        std::this_thread::sleep_for(10ms);
        for (ClockEvent& e : clock->take_events()) {
            if (e.kind == Kind::helper_restarted) restarts.push_back(std::move(e));
        }
        (void)clock->now();
    }
    clock->stop();
    EXPECT_FALSE(clock->running());
    EXPECT_GE(restarts.size(), 3u);
}


// Values that could only fail later (a helper refused at every start and
// restarted at once, for ever) are refused by open(), naming the option;
// no helper is started.
TEST_F(ClockDriver, RefusesOptionsOutOfTheirRangesAtOpen) {
    // spoil changes options that are valid until then, so that each case breaks one rule; `names`
    // is the text that the error must contain to point at the option.
    struct Case {
        const char* name;
        void (*spoil)(ClockOptions&);
        const char* names;
    };
    // The first case zeroes the base and the maximum together, because a zero base under a maximum
    // of 80 ms would test something else than a pair that agrees. The second sets the maximum to
    // 10 ms, below the base of 20 ms.
    const Case cases[] = {
        {"restart base and max 0", [](ClockOptions& o) { o.timing.restart_base = o.timing.restart_max = 0ms; }, "restart_base"},
        {"restart max below base", [](ClockOptions& o) { o.timing.restart_max = 10ms; }, "restart_max"},
        {"stop timeout 0", [](ClockOptions& o) { o.timing.stop_timeout = 0ms; }, "stop_timeout"},
        {"ttl 0", [](ClockOptions& o) { o.helper.ttl = 0; }, "ttl"},
        {"ttl 256", [](ClockOptions& o) { o.helper.ttl = 256; }, "ttl"},
        {"dscp 64", [](ClockOptions& o) { o.helper.dscp_event = 64; }, "dscp"},
        {"announce timeout 1", [](ClockOptions& o) { o.slave.announce_receipt_timeout = 1; }, "announce_receipt_timeout"},
        {"delay request interval 8", [](ClockOptions& o) { o.slave.delay_req_log_interval = 8; }, "request intervals"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockOptions o = options("id=0011223344556677,serve");
        c.spoil(o);
        std::expected<Clock, std::string> clock = Clock::open(o);
        ASSERT_FALSE(clock);
        EXPECT_NE(clock.error().find(c.names), std::string::npos) << clock.error();
        // The fake creates this file at each start, and SetUp() removed it, so its presence would
        // show that a helper ran.
        EXPECT_FALSE(std::filesystem::exists(log_)) << "no helper may start";
    }
}

// A helper that warns 5000 times at once: each round takes a bounded
// share, the descriptor stays readable while some is left, and nothing is
// lost.
TEST_F(ClockDriver, TakesAFloodOfHelperOutputInRoundsOfBoundedSize) {
    ClockOptions o = options("id=0011223344556677,warn=5000,serve");
    std::size_t records = 0;
    // Called from within process(), which is why the loop can measure a round by the counter's
    // change. The counter is declared before the clock, so it outlives the clock that holds this
    // reference.
    o.on_record = [&records](const LogRecord&) { ++records; };
    std::expected<Clock, std::string> clock = Clock::open(o);
    ASSERT_TRUE(clock) << clock.error();
    std::size_t largest = 0;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (records < 5000 && std::chrono::steady_clock::now() < end) {
        pollfd fd{clock->fd(), POLLIN, 0};
        ::poll(&fd, 1, 100);
        // The difference is what one process() call delivered. At no more than 256 records a
        // round, 5000 warnings take at least 20 rounds.
        std::size_t before = records;
        ASSERT_TRUE(clock->process());
        largest = std::max(largest, records - before);
    }
    EXPECT_EQ(records, 5000u);
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, 256u);
}

}  // namespace
TEST_F(ClockDriver, KeepsOnlyTheLatestEventsThatNobodyTakes) {
    // A helper that fails at once, restarted after 1 ms: an event each time,
    // and an application that reads only the time and never takes them.
    ClockOptions o = options("id=0011223344556677,fail=Failed listing interfaces");
    // Base and maximum are equal, so the doubling has no effect and the 1100 starts below need
    // only about 1.1 s of waiting.
    o.timing.restart_base = 1ms;
    o.timing.restart_max = 1ms;
    std::expected<Clock, std::string> clock = Clock::open(std::move(o));
    ASSERT_TRUE(clock.has_value()) << clock.error();
    auto end = std::chrono::steady_clock::now() + 60s;  // against a hang only
    // The first start is no restart, so 1100 starts bring 1099 restart events, more than the 1024
    // that are kept. The loop never takes events, so the excess has to be dropped by the clock.
    while (clock->helper_starts() < 1100 && std::chrono::steady_clock::now() < end) {
        pollfd fd{clock->fd(), POLLIN, 0};
        ::poll(&fd, 1, 10);
        clock->process();
    }
    ASSERT_GE(clock->helper_starts(), 1100u);
    std::vector<ClockEvent> events = clock->take_events();
    EXPECT_EQ(events.size(), 1024u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::helper_restarted);
}

}  // namespace mivo_ptp
