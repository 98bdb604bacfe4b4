// The kernel-stamp steps where no network is needed: a socket that reported
// POLLERR with nothing on its error queue is still the poll error, and every
// socket gets stamping switched on.
#include "kernel_stamps.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <sys/socket.h>

#include "record_capture.hpp"

namespace mivo_ptp_helper {
namespace {

using mivo_ptp_helper::testing::capture_records;

std::vector<io::SocketPair> unbound_pairs(std::size_t n) {
    std::vector<io::SocketPair> pairs;
    for (std::size_t i = 0; i < n; ++i) {
        pairs.push_back(io::SocketPair{net::imp::UdpSocket(net::imp::Fd(::socket(AF_INET, SOCK_DGRAM, 0))),
                                       net::imp::UdpSocket(net::imp::Fd(::socket(AF_INET, SOCK_DGRAM, 0)))});
    }
    return pairs;
}

int stamping_of(const net::imp::UdpSocket& s) {
    int flags = 0;
    socklen_t len = sizeof flags;
    EXPECT_EQ(::getsockopt(s.fd(), SOL_SOCKET, SO_TIMESTAMPING, &flags, &len), 0);
    return flags;
}

TEST(KernelStamps, SwitchesReceiveStampsOnForEverySocketAndSendStampsWhereOffered) {
    std::vector<io::SocketPair> pairs = unbound_pairs(2);
    // The loopback device offers software transmit stamps; a name no device
    // has offers nothing.
    std::vector<net::InterfaceInfo> interfaces(2);
    interfaces[0].name = "lo";
    interfaces[1].name = "mvnone0";
    std::optional<Result<KernelStamps>> made;
    std::vector<testing::DecodedRecord> records = capture_records([&] { made.emplace(KernelStamps::new_(pairs, interfaces)); });
    ASSERT_TRUE(*made) << (*made).error().to_string();
    const int rx = static_cast<int>(net::imp::receive_stamp_flags());
    const int tx = static_cast<int>(net::imp::send_stamp_flags());
    EXPECT_EQ(stamping_of(pairs[0].event), rx | tx);
    EXPECT_EQ(stamping_of(pairs[0].general), rx);
    EXPECT_EQ(stamping_of(pairs[1].event), rx);
    EXPECT_EQ(stamping_of(pairs[1].general), rx);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text,
              "Interface mvnone0 has no software transmit timestamps; its send times stay user-space readings");
}

TEST(KernelStamps, PollErrorWithAnEmptyErrorQueueStaysThePollError) {
    std::vector<io::SocketPair> pairs = unbound_pairs(2);
    std::vector<net::InterfaceInfo> interfaces(2);
    interfaces[0].name = interfaces[1].name = "lo";
    std::optional<Result<KernelStamps>> made;
    capture_records([&] { made.emplace(KernelStamps::new_(pairs, interfaces)); });
    ASSERT_TRUE(*made);
    struct Case {
        io::ReadySocket queue;
        const char* want;
    };
    const Case cases[] = {
        {{1, io::SocketType::GeneralSocket, &pairs[1].general}, "Poll error on general socket for interface 1\n"},
        {{0, io::SocketType::EventSocket, &pairs[0].event}, "Poll error on event socket for interface 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        const std::size_t entry = 2 * c.queue.position + (c.queue.type == io::SocketType::GeneralSocket ? 1 : 0);
        ASSERT_TRUE((**made).socket_error(c.queue, entry, 2 * pairs.size() + 1));
        io::PollResult polled({}, pairs, io::imp::Stdout(1), std::nullopt);
        Result<void> r = (**made).wake_up(polled);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.want);
    }
}

}  // namespace
}  // namespace mivo_ptp_helper
