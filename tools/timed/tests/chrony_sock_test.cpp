// chrony's sample from a snapshot: the offset of the system clock from the
// PTP time as UTC (or as it comes, without a valid UTC offset), the leap
// flags, the magic; none without a time. And the datagram as chronyd reads
// it from its socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "chrony_sock.hpp"

namespace mivo_ptp_timed {
namespace {

namespace m = mivo_ptp;

// PTP time 1'700'000'037.250'000'000 at monotonic 5 s.
m::ClockSnapshot snapshot(bool utc_valid, m::Timescale timescale) {
    m::ClockSnapshot s;
    s.generation = 4;
    s.state = m::ClockState::locked;
    s.mapped = true;
    // The tests read at this same monotonic instant, so the PTP time is base_time itself, with no
    // time elapsed since the base.
    s.base_monotonic_ns = 5'000'000'000;
    s.base_time = {1'700'000'037, 250'000'000};
    s.has_master = true;
    // Makes the UTC time 1'700'000'000.25 s, against which the cases with a valid offset are
    // measured.
    s.master.utc_offset = 37;
    s.master.utc_offset_valid = utc_valid;
    s.master.timescale = timescale;
    return s;
}

TEST(ChronySample, GivesTheSystemClocksOffsetFromThePtpTime) {
    struct Case {
        const char* name;
        m::ClockSnapshot snapshot;
        std::int64_t realtime_ns;
        double offset;
    };
    // The expected offset is true time minus reading. For the second row that is 0 - 1 whole
    // seconds and 250'000'000 - 750'000'000 ns, so -1 - 0.5 = -1.5.
    const std::vector<Case> cases = {
        {"UTC, system clock 2 ms behind", snapshot(true, m::Timescale::ptp), 1'700'000'000'248'000'000, 0.002},
        {"UTC, system clock 1.5 s ahead", snapshot(true, m::Timescale::ptp), 1'700'000'001'750'000'000, -1.5},
        {"below a microsecond: the reading's own nanoseconds", snapshot(true, m::Timescale::ptp),
         1'700'000'000'247'999'500, 0.0020005},
        {"offset not valid: the time as it comes", snapshot(false, m::Timescale::ptp), 1'700'000'037'250'000'000,
         0.0},
        {"arbitrary timescale: as it comes", snapshot(true, m::Timescale::arbitrary), 1'700'000'037'249'999'000,
         1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SockSample> s = sock_sample(c.snapshot, c.realtime_ns, 5'000'000'000);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->tv.tv_sec, c.realtime_ns / 1'000'000'000);
        EXPECT_EQ(s->tv.tv_usec, (c.realtime_ns % 1'000'000'000) / 1000);
        // Tight enough to tell the third row's 2'000'500 ns from the 2'001'000 ns that the
        // truncated microseconds in `tv` would give.
        EXPECT_NEAR(s->offset, c.offset, 1e-9);
        EXPECT_EQ(s->pulse, 0);
        EXPECT_EQ(s->leap, 0);
        EXPECT_EQ(s->magic, 0x534f434b);
    }
}

TEST(ChronySample, CarriesTheLeapFlagsOnlyWithUtcAndNoSampleWithoutATime) {
    m::ClockSnapshot s = snapshot(true, m::Timescale::ptp);
    s.master.leap61 = true;
    EXPECT_EQ(sock_sample(s, 1'700'000'000'000'000'000, 5'000'000'000)->leap, 1);
    // Cleared first because sock_sample tests leap61 before leap59; left set, it would still give
    // 1.
    s.master.leap61 = false;
    s.master.leap59 = true;
    EXPECT_EQ(sock_sample(s, 1'700'000'000'000'000'000, 5'000'000'000)->leap, 2);
    // leap59 stays set, so the 0 comes from the missing UTC time alone.
    s.master.utc_offset_valid = false;
    EXPECT_EQ(sock_sample(s, 1'700'000'000'000'000'000, 5'000'000'000)->leap, 0);
    s.mapped = false;
    EXPECT_FALSE(sock_sample(s, 1'700'000'000'000'000'000, 5'000'000'000).has_value());
}

TEST(ChronySock, SendsOneSampleForEachSync) {
    std::string dir = (std::filesystem::temp_directory_path() / "chrony-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::string path = dir + "/sock";
    // Non-blocking, so that the receive loop below ends on an empty queue instead of hanging.
    m::OwnedFd server(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // Bound before the first offer: offer records the base before it sends, so a sample that fails
    // is not sent again.
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::expected<ChronySock, std::string> sock = ChronySock::open(path);
    ASSERT_TRUE(sock.has_value()) << sock.error();
    m::ClockSnapshot s = snapshot(true, m::Timescale::ptp);
    // Sent, as the base of 5 s differs from the initial 0.
    sock->offer(s);
    s.generation = 5;  // an ANNOUNCE: the same mapping
    sock->offer(s);
    s.base_monotonic_ns += 125'000'000;  // the next SYNC
    sock->offer(s);
    // The base moves here too, so only the holdover state can hold this sample back.
    s.base_monotonic_ns += 125'000'000;
    s.state = m::ClockState::holdover;  // not after a SYNC
    sock->offer(s);
    std::vector<SockSample> got;
    for (SockSample x; ::recv(server.get(), &x, sizeof x, 0) == static_cast<ssize_t>(sizeof x);) got.push_back(x);
    // The first offer and the one 125 ms later; the repeated base and the holdover snapshot add
    // none.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].magic, SOCK_MAGIC);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mivo_ptp_timed
