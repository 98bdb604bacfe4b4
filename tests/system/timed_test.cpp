// mivo-ptp-timed in the helper's namespace against ptp4l masters: two
// reader processes (mivo-ptp-clock --service) agree within their bounds and
// with the truth; a SIGKILLed daemon's page is reported stale by every
// reader within 3 s; two instances, domain 0 and domain 127, run side by
// side, each on its own page. Times are printed as figures.
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clock_command.hpp"
#include "mivo_ptp/time_reader.hpp"
#include "netns_fixture.hpp"
#include "process_output.hpp"
#include "ptp4l_peer.hpp"

namespace mivo_ptp::system_tests {
namespace {

using namespace std::chrono_literals;
using namespace clock_command;
namespace tp = time_page;

// Free running keeps ptp4l from steering any clock, so a master serves the system time as it is.
// The intervals are powers of two in seconds: -3 is a Sync every 125 ms, -2 an Announce every 250
// ms. A receipt timeout of 2 Announce intervals lets the port take the master role after about
// half a second.
std::vector<std::string> master_options(int domain) {
    return {"--free_running=1",         "--priority1=1",           "--logSyncInterval=-3",
            "--logAnnounceInterval=-2", "--announceReceiptTimeout=2", "--logMinDelayReqInterval=-2",
            "--domainNumber=" + std::to_string(domain)};
}

// Owns each process a test starts. The start functions append to the vectors below, so TearDown
// ends everything even when an assertion leaves the test early. Their own ASSERTs return only from
// the function they stand in, which is why tests wrap the calls in ASSERT_NO_FATAL_FAILURE.
class TimedSystemTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A skip in the base's SetUp returns only from that function, so it has to be checked here
        // before anything is created.
        if (IsSkipped()) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "timed-sys-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the mutable string. dir_ is set only after
        // success and stays empty otherwise, which TearDown relies on.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    // The order matters: daemons end first, while their masters and chronyd still run, then the
    // other processes, then the masters. The directory with the pages and sockets goes once its
    // users have ended, and the base, which provides the namespaces and links, comes last.
    void TearDown() override {
        for (HelperProcess& d : daemons_) {
            (void)d.kill(SIGTERM);
            mivo_ptp_monitor::RunResult r;
            // Output is drained before the wait, because a child blocked on a full pipe could not
            // exit. The log is attached only to a test that has already failed.
            mivo_ptp_monitor::read_until_end(d, r, 10s);
            if (HasFailure()) ADD_FAILURE() << "mivo-ptp-timed logged:\n" << r.err;
            (void)d.wait(5s);
        }
        daemons_.clear();
        for (HelperProcess& p : others_) {
            (void)p.kill(SIGTERM);
            mivo_ptp_monitor::RunResult r;
            mivo_ptp_monitor::read_until_end(p, r, 5s);
            if (HasFailure()) ADD_FAILURE() << r.out << r.err;
            (void)p.wait(5s);
        }
        others_.clear();
        if (HasFailure()) {
            // The masters' output has to be taken before clear() destroys them.
            for (Ptp4l& m : masters_) ADD_FAILURE() << m.output();
        }
        masters_.clear();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        NetnsTest::TearDown();
    }

    // The position picks the link and also ends the node's name, so two masters in one test get
    // distinct names, such as "-timed0" and "-timed1".
    void start_master(std::size_t position, int domain) {
        std::expected<Ptp4l, std::string> node = Ptp4l::start(
            peer_netns(), link(position).peer_interface, master_options(domain),
            peer_netns() + "-timed" + std::to_string(position));
        ASSERT_TRUE(node) << node.error();
        masters_.push_back(std::move(*node));
    }

    /// A daemon for `instance` on link `position`, following `domain`.
    void start_daemon(const std::string& instance, std::size_t position, int domain,
                      const std::vector<std::string>& extra = {}) {
        // The page directory and the instance name given here are the two parts page() joins, so
        // readers find the daemon's page by the instance name alone.
        std::vector<std::string> argv = {"ip", "netns", "exec", helper_netns(), MIVO_TIMED_PATH, "--helper",
                                         helper_path(), "-i", link(position).helper_interface, "--domain",
                                         std::to_string(domain), "--page-dir", dir_, "--instance", instance};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::expected<HelperProcess, std::string> p = HelperProcess::spawn(argv);
        ASSERT_TRUE(p) << p.error();
        daemons_.push_back(std::move(*p));
    }

    std::string page(const std::string& instance) const { return dir_ + "/" + instance; }

    /// The page's reader once the page exists and its clock is locked.
    std::optional<TimeReader> wait_until_locked(const std::string& instance, std::chrono::seconds bound) {
        // Polls every 100 ms until the bound. Failing to open the page only means another try,
        // since the daemon may not have created it yet. Once open, the same reader is kept and
        // handed to the caller, so it can go on watching that page later, even after the daemon's
        // death.
        auto end = std::chrono::steady_clock::now() + bound;
        std::optional<TimeReader> reader;
        while (std::chrono::steady_clock::now() < end) {
            if (!reader) {
                std::expected<TimeReader, std::string> r = TimeReader::open(page(instance));
                if (r) reader.emplace(std::move(*r));
            }
            if (reader) {
                std::expected<tp::PageReading, tp::PageError> now = reader->now();
                // An error from now() counts as not locked yet and is retried, so only the bound
                // ends the wait without a reader.
                if (now && now->reading.state == ClockState::locked) return reader;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    std::expected<ClockCommand, std::string> reader_process(const std::string& instance, const char* duration) {
        return ClockCommand::start(helper_netns(), {"--service", page(instance), "--duration", duration});
    }

    std::string dir_;
    std::vector<Ptp4l> masters_;
    std::vector<HelperProcess> daemons_;
    /// chronyd, the test master: ended after the daemons.
    std::vector<HelperProcess> others_;
};

// One reading reduced to an offset. With the monotonic time taken out, samples that two processes
// took at different moments can be compared directly.
struct Sample {
    std::uint64_t monotonic_ns;
    std::int64_t offset_ns;  // PTP time minus monotonic time
    std::uint64_t bound_ns;
};

// Samples without a bound are left out, as there is nothing to hold them against.
std::vector<Sample> samples(const ClockCommand& c) {
    std::vector<Sample> out;
    for (const json& j : c.lines()) {
        if (!is_sample(j) || j["bound_ns"].is_null()) continue;
        // Computed in integers, because present-day times in nanoseconds exceed the 53 bits a
        // double holds exactly. For example, 1000 s and 250 ns read at monotonic 400'000'000'000
        // give an offset of 600'000'000'250 ns.
        std::int64_t ptp = j["ptp_seconds"].get<std::int64_t>() * 1'000'000'000 + j["ptp_nanoseconds"].get<std::int64_t>();
        out.push_back({at(j), ptp - static_cast<std::int64_t>(at(j)), j["bound_ns"].get<std::uint64_t>()});
    }
    return out;
}

TEST_F(TimedSystemTest, TwoReaderProcessesAgreeWithinTheirBounds) {
    ASSERT_NO_FATAL_FAILURE(start_master(0, 0));
    ASSERT_NO_FATAL_FAILURE(start_daemon("d0", 0, 0));
    ASSERT_TRUE(wait_until_locked("d0", 40s)) << "the daemon's clock never locked";
    // Both readers are started before either is waited for, so that they read the same page at the
    // same time.
    std::expected<ClockCommand, std::string> a = reader_process("d0", "2");
    std::expected<ClockCommand, std::string> b = reader_process("d0", "2");
    ASSERT_TRUE(a && b);
    // Both run at once; each ends after its 2 s.
    (void)a->wait_for([](const json&) { return false; }, 3s);
    (void)b->wait_for([](const json&) { return false; }, 1s);
    EXPECT_EQ(a->finish().code, 0);
    EXPECT_EQ(b->finish().code, 0);
    std::vector<Sample> sa = samples(*a), sb = samples(*b);
    // The minimum keeps the comparison below from passing on empty lists, and makes the back()
    // calls in the figure valid.
    ASSERT_GE(sa.size(), 10u) << a->errors();
    ASSERT_GE(sb.size(), 10u) << b->errors();
    // As the embedded clock prints it: the path's quality per direction,
    // the SYNCs' measured (a floor of tens of us on a veth, packets used).
    for (const json& j : a->lines()) {
        if (!is_sample(j) || j["bound_ns"].is_null()) continue;
        ASSERT_TRUE(j.contains("path") && j["path"].is_object()) << j.dump();
        for (const char* leg : {"to_slave", "to_master"}) {
            SCOPED_TRACE(leg);
            const json& q = j["path"][leg];
            for (const char* key : {"floor_found", "floor_ns", "queueing_p50_ns", "queueing_p99_ns", "share_used"}) {
                EXPECT_TRUE(q.contains(key)) << j.dump();
            }
        }
        // Only the SYNC direction must have positive values; for the other one the keys just have
        // to be present.
        EXPECT_GT(j["path"]["to_slave"]["floor_ns"].get<double>(), 0) << j.dump();
        EXPECT_GT(j["path"]["to_slave"]["share_used"].get<double>(), 0) << j.dump();
    }
    // Every namespace shares CLOCK_REALTIME, which ptp4l serves as its time.
    std::int64_t truth = realtime_minus_monotonic();
    std::int64_t worst_pair = 0, worst_truth = 0;
    for (const Sample& x : sa) {
        for (const Sample& y : sb) {
            std::int64_t d = std::abs(x.offset_ns - y.offset_ns);
            // The two readers may err in opposite directions, each by its own bound, so the sum is
            // the limit: bounds of 300 ns and 500 ns allow a difference of 800 ns.
            EXPECT_LE(d, static_cast<std::int64_t>(x.bound_ns + y.bound_ns)) << "the readers disagree";
            worst_pair = std::max(worst_pair, d);
        }
        worst_truth = std::max(worst_truth, std::abs(x.offset_ns - truth));
    }
    std::printf("[ figure ] two readers: max |difference| %lld ns (bounds %llu + %llu ns), max |error| %lld ns\n",
                static_cast<long long>(worst_pair), static_cast<unsigned long long>(sa.back().bound_ns),
                static_cast<unsigned long long>(sb.back().bound_ns), static_cast<long long>(worst_truth));
    EXPECT_LT(worst_truth, 1'000'000) << "the page does not follow the master's time";
}

TEST_F(TimedSystemTest, ServiceShowsTheInstanceAndReadersCallAKilledDaemonStaleWithinThreeSeconds) {
    ASSERT_NO_FATAL_FAILURE(start_master(0, 0));
    ASSERT_NO_FATAL_FAILURE(start_daemon("d0", 0, 0));
    std::optional<TimeReader> reader = wait_until_locked("d0", 40s);
    ASSERT_TRUE(reader) << "the daemon's clock never locked";

    // Runs for 5 s so that its output covers both phases: about 0.5 s before the kill, up to 3 s
    // until the page is stale, and the rest after that.
    std::expected<HelperProcess, std::string> text_reader =
        HelperProcess::spawn({MIVO_CLOCK_PATH, "--service", page("d0"), "--interval-ms", "100", "--duration", "5"});
    ASSERT_TRUE(text_reader) << text_reader.error();
    std::this_thread::sleep_for(500ms);
    // SIGKILL leaves the daemon no chance to mark its page, so readers must find the staleness by
    // themselves. "ip netns exec" replaces itself with the command, so the signal reaches the
    // daemon and not a wrapper.
    ASSERT_TRUE(daemons_.front().kill(SIGKILL).has_value());
    std::uint64_t killed = monotonic_ns();
    (void)daemons_.front().wait(5s);
    // The killed daemon has been waited for; dropping it keeps TearDown from handling it again.
    daemons_.clear();
    std::uint64_t stale_at = 0;
    // Looks for 5 s, longer than the 3 s allowed, so that a late change still yields a figure and
    // fails on the limit, not as "never stale".
    while (stale_at == 0 && seconds(killed, monotonic_ns()) < 5) {
        std::expected<tp::PageReading, tp::PageError> r = reader->now();
        // A dead daemon's page must stay readable: staleness is a property of the reading, not an
        // error.
        ASSERT_TRUE(r.has_value());
        if (r->freshness == tp::Freshness::stale) stale_at = r->monotonic_ns;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(stale_at, 0u) << "never stale";
    std::printf("[ figure ] a killed daemon's page is stale %.3f s after the kill\n", seconds(killed, stale_at));
    EXPECT_LE(seconds(killed, stale_at), 3.0);

    mivo_ptp_monitor::RunResult out;
    mivo_ptp_monitor::read_until_end(*text_reader, out, 10s);
    EXPECT_EQ(text_reader->wait(5s).value_or(ExitInfo{}).code, 0) << out.err;
    // Fresh samples first, in the clock's own form, then stale ones.
    std::size_t locked = out.out.find(" ns locked master ");
    std::size_t stale = out.out.find(" page stale\n");
    ASSERT_NE(locked, std::string::npos) << out.out;
    ASSERT_NE(stale, std::string::npos) << out.out;
    // Both positions are first occurrences, so this shows that a locked sample was printed before
    // the first stale one.
    EXPECT_LT(locked, stale) << out.out;
    std::string first = out.out.substr(0, out.out.find('\n'));
    EXPECT_NE(first.find(" ptp "), std::string::npos) << first;
    EXPECT_NE(first.find(" bound "), std::string::npos) << first;
}

TEST_F(TimedSystemTest, InstancesOfDomainZeroAnd127RunSideBySide) {
    // The second link gets position 1, which the master and the daemon of domain 127 use.
    ASSERT_NO_FATAL_FAILURE(add_link());
    ASSERT_NO_FATAL_FAILURE(start_master(0, 0));
    ASSERT_NO_FATAL_FAILURE(start_master(1, 127));
    ASSERT_NO_FATAL_FAILURE(start_daemon("d0", 0, 0));
    ASSERT_NO_FATAL_FAILURE(start_daemon("d127", 1, 127));
    std::optional<TimeReader> zero = wait_until_locked("d0", 40s);
    std::optional<TimeReader> other = wait_until_locked("d127", 40s);
    ASSERT_TRUE(zero) << "domain 0 never locked";
    ASSERT_TRUE(other) << "domain 127 never locked";
    std::expected<ClockSnapshot, tp::PageError> s0 = zero->snapshot();
    std::expected<ClockSnapshot, tp::PageError> s127 = other->snapshot();
    ASSERT_TRUE(s0 && s127);
    EXPECT_EQ(s0->master.domain, 0);
    EXPECT_EQ(s127->master.domain, 127);
    EXPECT_NE(s0->master.port_identity, s127->master.port_identity) << "each follows its own master";
    // One instant for both snapshots, so that the two printed bounds are comparable.
    std::uint64_t now = monotonic_ns();
    ClockReading r0 = s0->at(now), r127 = s127->at(now);
    std::printf("[ figure ] side by side: domain 0 bound %llu ns, domain 127 bound %llu ns\n",
                static_cast<unsigned long long>(r0.bound_ns), static_cast<unsigned long long>(r127.bound_ns));
}

std::int64_t realtime_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

/// The measured offset (s) of `chronyc -c sources`' line for refid PTP
/// once it has a sample: the system clock minus the source's time.
std::optional<double> chrony_offset(const std::string& csv) {
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        // Fields count from 0: 2 is the name, 5 the reach register, which is 0 until a sample has
        // come in, and 8 the measured offset in seconds. A line
        // "#,?,PTP,0,0,1,0,-0.004,-0.005,0.001" gives -0.005.
        if (f.size() >= 10 && f[2] == "PTP" && f[5] != "0") return std::stod(f[8]);
    }
    return std::nullopt;
}

TEST_F(TimedSystemTest, ChronyListsTheRefclockWithTheOffsetTheTruthPredicts) {
    if (std::string_view(MIVO_CHRONYD).empty()) GTEST_SKIP() << "no chronyd (./scripts/deps unpacks one)";
    // The master's UTC runs this far ahead of the system clock: its time is
    // realtime + 37 s + AHEAD, with a UTC offset of 37 s marked valid.
    constexpr std::int64_t AHEAD_NS = 5'000'000;
    // The same start goes into both arguments below, so at that realtime the master shows start +
    // 37.005 s. Less the 37 s UTC offset, its UTC is 5 ms ahead, and chronyc should report about
    // -0.005 s.
    std::int64_t start = realtime_ns();
    std::expected<HelperProcess, std::string> master = HelperProcess::spawn(
        {"ip", "netns", "exec", peer_netns(), MIVO_TEST_MASTER_PATH, "-i", link().peer_interface,
         "--log-sync-interval", "-3", "--log-announce-interval", "-2", "--log-delay-req-interval", "-3",
         "--utc-offset", "37", "--start-realtime-ns", std::to_string(start), "--base-ns",
         std::to_string(start + 37'000'000'000 + AHEAD_NS), "--duration", "50"});
    ASSERT_TRUE(master) << master.error();
    others_.push_back(std::move(*master));
    // chronyd measures only: -x (no control of the clock), the refclock
    // noselect (never chosen, so its offsets stay the raw ones), no NTP or
    // UDP command port, everything in the test's directory.
    std::string conf = dir_ + "/chrony.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // chronyd reads it.
    std::ofstream(conf) << "refclock SOCK " << dir_ << "/ptp.sock refid PTP poll 0 noselect\n"
                        << "bindcmdaddress " << dir_ << "/chronyd.sock\ncmdport 0\nport 0\n"
                        << "pidfile " << dir_ << "/chronyd.pid\n";
    std::expected<HelperProcess, std::string> chronyd =
        HelperProcess::spawn({MIVO_CHRONYD, "-x", "-d", "-u", "root", "-f", conf});
    ASSERT_TRUE(chronyd) << chronyd.error();
    others_.push_back(std::move(*chronyd));
    ASSERT_NO_FATAL_FAILURE(start_daemon("c", 0, 0, {"--chrony-sock", dir_ + "/ptp.sock"}));
    ASSERT_TRUE(wait_until_locked("c", 40s)) << "the daemon's clock never locked";

    std::vector<double> offsets;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (offsets.size() < 5 && std::chrono::steady_clock::now() < end) {
        // With poll 0 chronyd updates the refclock about once a second, so the pause gives each
        // query a new sample to see. Queries without one add nothing, and the loop tries again
        // until the 20 s are over.
        std::this_thread::sleep_for(1s);
        mivo_ptp_monitor::RunResult r;
        std::expected<HelperProcess, std::string> c =
            HelperProcess::spawn({MIVO_CHRONYC, "-h", dir_ + "/chronyd.sock", "-n", "-c", "sources"});
        ASSERT_TRUE(c) << c.error();
        mivo_ptp_monitor::read_until_end(*c, r, 5s);
        (void)c->wait(5s);
        if (std::optional<double> o = chrony_offset(r.out)) offsets.push_back(*o);
    }
    ASSERT_EQ(offsets.size(), 5u) << "chronyc never listed the refclock with a sample";
    for (double o : offsets) {
        // The expected offset is -AHEAD_NS, so adding AHEAD_NS leaves the error: -0.005000002 s
        // becomes -5'000'002 + 5'000'000 = -2 ns, well within the 10 µs allowed.
        double error_ns = o * 1e9 + static_cast<double>(AHEAD_NS);
        std::printf("[ figure ] chronyc: refclock PTP offset %.0f ns, %.0f ns from the truth's %lld ns\n", o * 1e9,
                    error_ns, static_cast<long long>(-AHEAD_NS));
        EXPECT_LE(std::abs(error_ns), 10'000.0);
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
