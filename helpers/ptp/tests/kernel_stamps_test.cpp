// The kernel-stamp steps where no network is needed: a socket that reported
// POLLERR with nothing on its error queue is still the poll error, and every
// socket gets stamping switched on.
#include "kernel_stamps.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "record_capture.hpp"

namespace mivo_ptp_helper {
namespace {

using mivo_ptp_helper::testing::capture_records;

// The tests build KernelStamps from fresh UDP socket pairs and a list of interface records matched
// to them by position, then check it from three sides. One test reads the socket options back from
// the kernel, one calls socket_error directly with chosen wait-set entries, and one writes revents
// into a Poll and lets evaluate judge them. The tests supply the outcome of poll themselves, so no
// traffic is needed. The sockets have to exist before KernelStamps::new_ runs, because it switches
// their options on.
std::vector<io::SocketPair> unbound_pairs(std::size_t n) {
    std::vector<io::SocketPair> pairs;
    for (std::size_t i = 0; i < n; ++i) {
        pairs.push_back(io::SocketPair{net::imp::UdpSocket(net::imp::Fd(::socket(AF_INET, SOCK_DGRAM, 0))),
                                       net::imp::UdpSocket(net::imp::Fd(::socket(AF_INET, SOCK_DGRAM, 0)))});
    }
    return pairs;
}

// Asks the kernel instead of the KernelStamps object, so the flags are the ones in force on the
// socket. A failed getsockopt marks the test as failed but does not stop it.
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
    // Starts empty so that the result can be built inside the lambda, while records are being
    // captured, and still be used after it.
    std::optional<Result<KernelStamps>> made;
    std::vector<testing::DecodedRecord> records = capture_records([&] { made.emplace(KernelStamps::new_(pairs, interfaces)); });
    // One dereference gives the Result, so this checks that new_ succeeded; testing the optional
    // itself would pass for an error as well.
    ASSERT_TRUE(*made) << (*made).error().to_string();
    const int rx = static_cast<int>(net::imp::receive_stamp_flags());
    const int tx = static_cast<int>(net::imp::send_stamp_flags());
    // Send stamps are wanted on the event socket only: even on lo the general socket has just the
    // receive flags.
    EXPECT_EQ(stamping_of(pairs[0].event), rx | tx);
    EXPECT_EQ(stamping_of(pairs[0].general), rx);
    EXPECT_EQ(stamping_of(pairs[1].event), rx);
    EXPECT_EQ(stamping_of(pairs[1].general), rx);
    // The record belongs to the interface, not to the socket: mvnone0 has two sockets and yields
    // one record, and lo yields none.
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
    // A descriptor that is no socket: reading its error queue fails.
    int fds[2];
    // A pipe end is a valid descriptor but no socket, so a socket call on it fails with ENOTSOCK,
    // which is 88 on Linux.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    net::imp::UdpSocket not_a_socket{net::imp::Fd(fds[0])};
    struct Case {
        io::ReadySocket queue;
        // Each pair takes two entries, event socket first: the general socket of interface 1 is
        // entry 2 * 1 + 1 = 3.
        std::size_t entry;
        const char* want;
    };
    // The last two cases differ only in the descriptor. The label comes from the index and the
    // type, and a cause is added only when reading the queue itself fails.
    const Case cases[] = {
        {{1, io::SocketType::GeneralSocket, &pairs[1].general}, 3, "Poll error on general socket for interface 1\n"},
        {{0, io::SocketType::EventSocket, &pairs[0].event}, 0, "Poll error on event socket for interface 0\n"},
        {{0, io::SocketType::EventSocket, &not_a_socket}, 0,
         "Poll error on event socket for interface 0\n\nCaused by:\n\n  Socket operation on non-socket (os error 88)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // For two pairs this is 5: four socket entries and one more after them.
        Result<void> r = (**made).socket_error(c.queue, c.entry, 2 * pairs.size() + 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.want);
    }
}

TEST(KernelStamps, TheFirstEntryWithAnErrorOrAHangUpDecidesTheWait) {
    std::vector<io::SocketPair> pairs = unbound_pairs(1);
    std::vector<net::InterfaceInfo> interfaces(1);
    interfaces[0].name = "lo";
    std::optional<Result<KernelStamps>> made;
    capture_records([&] { made.emplace(KernelStamps::new_(pairs, interfaces)); });
    ASSERT_TRUE(*made);
    struct Case {
        const char* name;
        // Pairs of wait-set index and revents. With one socket pair, entry 0 is the event socket,
        // 1 the general socket and 2 stdin.
        std::vector<std::pair<std::size_t, short>> events;
        const char* want;
    };
    const Case cases[] = {
        {"a socket error before the hang-up of stdin", {{1, POLLERR}, {2, POLLHUP}},
         "Poll error on general socket for interface 0\n"},
        {"a hang-up before a socket error", {{0, POLLHUP}, {1, POLLERR}},
         "Hang up during polling on event socket for interface 0\n"},
        {"an error with an empty queue wins over its own hang-up", {{0, POLLERR | POLLHUP}},
         "Poll error on event socket for interface 0\n"},
    };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The pairs move into the Poll here, so KernelStamps has to be made from them earlier, and
    // later steps must reach the sockets through poll.
    Result<io::imp::Poll> poll = io::imp::Poll::new_(std::move(pairs), io::imp::Stdin(fds[0]), io::imp::Stdout(fds[1]));
    ASSERT_TRUE(poll);
    (**made).prepare(*poll);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a rebuilt wait set, so revents of the case before do not carry
        // over. The events have to be written after the rebuild and before evaluate, in place of
        // what poll(2) would report.
        poll->rebuild_wait_set();
        for (auto [i, e] : c.events) poll->wait_set()[i].revents = e;
        Result<io::PollResult> r = poll->evaluate();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.want);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace mivo_ptp_helper
