// The project's test master against the monitor with the built helper, in
// two namespaces: the monitor must take it as its master (identity, PTP
// timescale with a valid UTC offset), measure a frequency near the master's
// +50 ppm, and offsets that agree with the truth the master's timeline gives
// (master time at CLOCK_REALTIME of each SYNC's receive time).
#include <chrono>
#include <cmath>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "master_clock.hpp"
#include "netns_fixture.hpp"
#include "process_output.hpp"

namespace mivo_ptp::system_tests {
namespace {

constexpr std::chrono::seconds RUN_BOUND{30};
constexpr double PPM = 50.0;
/// Far above what kernel stamps on a veth are off by (a few µs, tens when
/// every CPU is busy), far below the 37 s of a TAI/UTC mix-up or the 250 µs
/// a missing rate term would add over the run.
constexpr double OFFSET_TOLERANCE_NS = 100'000;

std::int64_t read_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::vector<nlohmann::json> objects_of_kind(const std::string& lines, const std::string& kind) {
    std::vector<nlohmann::json> found;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("kind", "") == kind) found.push_back(std::move(j));
    }
    return found;
}

mivo_ptp_monitor::RunResult run(const std::vector<std::string>& argv, HelperProcess* started = nullptr) {
    mivo_ptp_monitor::RunResult r;
    std::expected<HelperProcess, std::string> p = HelperProcess::spawn(argv);
    EXPECT_TRUE(p) << p.error();
    if (!p) return r;
    if (started != nullptr) {
        *started = std::move(*p);
        return r;
    }
    mivo_ptp_monitor::read_until_end(*p, r, RUN_BOUND);
    r.exit = p->wait(std::chrono::seconds(5)).value_or(ExitInfo{});
    return r;
}

TEST_F(NetnsTest, TestMasterIsFollowedAtItsRateAndTimeline) {
    const std::int64_t start = read_ns(CLOCK_REALTIME);
    const std::string start_arg = std::to_string(start);
    std::expected<HelperProcess, std::string> master = HelperProcess::spawn(
        {"ip", "netns", "exec", peer_netns(), MIVO_TEST_MASTER_PATH, "-i", link().peer_interface, "--ppm", "50",
         "--log-sync-interval", "-3", "--log-announce-interval", "-2", "--log-delay-req-interval", "-3",
         "--priority1", "10", "-c", "0x00aabbfffe000001", "--start-realtime-ns", start_arg, "--duration", "7"});
    ASSERT_TRUE(master) << master.error();
    mivo_ptp_monitor::RunResult mon =
        run({"ip", "netns", "exec", helper_netns(), MIVO_MONITOR_PATH, "--helper", helper_path(), "-i",
             link().helper_interface, "--json", "--duration", "5", "--color", "never"});
    mivo_ptp_monitor::RunResult m;
    mivo_ptp_monitor::read_until_end(*master, m, RUN_BOUND);
    m.exit = master->wait(std::chrono::seconds(5)).value_or(ExitInfo{});
    ASSERT_EQ(mon.exit, (ExitInfo{true, 0, 0})) << mon.err;
    ASSERT_EQ(m.exit, (ExitInfo{true, 0, 0})) << m.err;
    EXPECT_NE(m.out.find("send_stamp_misses 0\n"), std::string::npos) << m.out;

    std::vector<nlohmann::json> heard = objects_of_kind(mon.out, "heard");
    ASSERT_FALSE(heard.empty()) << mon.out;
    EXPECT_EQ(heard[0]["grandmaster_identity"], "00aabb.fffe.000001");
    EXPECT_EQ(heard[0]["priority1"], 10);
    EXPECT_EQ(heard[0]["current_utc_offset_valid"], true);

    std::vector<nlohmann::json> summaries = objects_of_kind(mon.out, "summary");
    ASSERT_FALSE(summaries.empty()) << mon.out;
    ASSERT_TRUE(summaries.back()["freq_ppm"].is_number()) << summaries.back();
    EXPECT_NEAR(summaries.back()["freq_ppm"].get<double>(), PPM, 5.0) << summaries.back();

    // The monitor's offset is master time minus CLOCK_MONOTONIC at t2.
    mivo_test_master::MasterClock truth({start, start, PPM, {}, 0});
    const std::int64_t realtime_minus_monotonic = read_ns(CLOCK_REALTIME) - read_ns(CLOCK_MONOTONIC);
    std::vector<nlohmann::json> measurements = objects_of_kind(mon.out, "measurement");
    ASSERT_GE(measurements.size(), 10u) << mon.out;
    for (const nlohmann::json& x : measurements) {
        const std::int64_t t2 = x["t2_ns"].get<std::int64_t>();
        const double want = static_cast<double>(truth.master_ns(t2 + realtime_minus_monotonic) - t2);
        EXPECT_NEAR(x["offset_ns"].get<double>(), want, OFFSET_TOLERANCE_NS) << x;
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
