// The relaying interface taken down (ip link set down) or deleted (ip link
// del) under the running helper. The kernel reports neither on the sockets:
// no POLLERR, no hang-up, the helper just receives nothing there. It notices
// only when it sends from such an interface: sendto fails with ENETUNREACH
// while the link is down and with ENODEV once it is gone, and the helper ends
// with that send error as its final record. An interface that comes back up
// relays again; the other interfaces are not disturbed meanwhile.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_fixture.hpp"

namespace mivo_ptp::system_tests {
namespace {

enum class LinkFault { Down, Deleted, DownThenDeleted };

class HelperInterfaceFault : public FaultTest {
protected:
    void apply(LinkFault fault, const VethLink& l) {
        if (fault != LinkFault::Deleted) {
            ASSERT_NO_FATAL_FAILURE(set_helper_link_down(l));
        }
        if (fault != LinkFault::Down) {
            ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"link", "del", "dev", l.helper_interface}));
        }
    }

    // A fresh link, a helper on it alone that has relayed in both
    // directions, and then the fault.
    void start_on_new_link_and_apply(LinkFault fault) {
        ASSERT_NO_FATAL_FAILURE(add_link());
        const VethLink& l = link(link_count() - 1);
        ASSERT_NO_FATAL_FAILURE(wait_until_link_running(l));
        ASSERT_NO_FATAL_FAILURE(start_helper_with_identity({"-i", l.helper_interface}));
        std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT, link_count() - 1);
        ASSERT_TRUE(peer) << peer.error();
        ASSERT_NO_FATAL_FAILURE(expect_forwarded(*peer, peer_sync(1)));
        ASSERT_NO_FATAL_FAILURE(expect_sent_and_acknowledged(*peer, 2));
        ASSERT_NO_FATAL_FAILURE(apply(fault, l));
    }

    // A frame the helper drops with a warning: seeing the warning shows that
    // its loop still runs.
    void expect_still_reading_stdin() {
        ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_raw_frame(0, CLOCK_ID, {})));
        std::expected<LogRecord, WaitError> warning =
            helper().wait_for_record(text_equals("Unexpected stdin message type 2"), STEP_TIMEOUT);
        ASSERT_TRUE(warning) << warning.error().message;
    }
};

struct IdleCase {
    const char* name;
    LinkFault fault;
};

TEST_F(HelperInterfaceFault, KeepsWaitingWhileItsInterfaceIsDownOrGoneAndEndsOnHangUp) {
    const std::vector<IdleCase> cases = {
        {"taken down", LinkFault::Down},
        {"deleted", LinkFault::Deleted},
        {"taken down, then deleted", LinkFault::DownThenDeleted},
    };
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_on_new_link_and_apply(c.fault));
        ASSERT_NO_FATAL_FAILURE(expect_still_reading_stdin());
        std::expected<SessionOutput, std::string> output = finish_helper();
        ASSERT_TRUE(output) << output.error();
        EXPECT_TRUE(output->frames.empty()) << describe(output->frames.front());
        EXPECT_EQ(texts_at_level(output->records, LEVEL_WARN), std::vector<std::string>{});
        expect_exit_with_error(*output, {"Failed polling", "Hang up during polling on stdin for interface 1"});
    }
}

struct SendCase {
    const char* name;
    LinkFault fault;
    bool general;
    std::vector<std::string> chain;
};

TEST_F(HelperInterfaceFault, EndsWithTheSendErrorWhenItSendsFromADownOrGoneInterface) {
    const std::vector<SendCase> cases = {
        {"down, event socket", LinkFault::Down, false,
         {"Failed sending to event socket", "Network is unreachable (os error 101)"}},
        {"down, general socket", LinkFault::Down, true,
         {"Failed sending to general socket", "Network is unreachable (os error 101)"}},
        {"deleted, event socket", LinkFault::Deleted, false,
         {"Failed sending to event socket", "No such device (os error 19)"}},
        {"down, then deleted, general socket", LinkFault::DownThenDeleted, true,
         {"Failed sending to general socket", "No such device (os error 19)"}},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_on_new_link_and_apply(c.fault));
        ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_packet_frame(c.general, 0, 0, own_delay_req(3))));
        std::optional<ExitInfo> exit = helper().process().wait(STEP_TIMEOUT);
        ASSERT_TRUE(exit.has_value()) << "the helper went on after a failed send";
        std::expected<SessionOutput, std::string> output = finish_helper();
        ASSERT_TRUE(output) << output.error();
        EXPECT_TRUE(output->frames.empty()) << "acknowledged a failed send: " << describe(output->frames.front());
        expect_exit_with_error(*output, c.chain);
    }
}

TEST_F(HelperInterfaceFault, RelaysAgainWhenItsInterfaceComesBackUp) {
    ASSERT_NO_FATAL_FAILURE(start_on_new_link_and_apply(LinkFault::Down));
    const VethLink& l = link(link_count() - 1);
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"link", "set", "dev", l.helper_interface, "up"}));
    ASSERT_NO_FATAL_FAILURE(wait_until_link_running(l));
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_GENERAL_PORT, link_count() - 1);
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_NO_FATAL_FAILURE(expect_forwarded(*peer, peer_sync(5)));
    std::uint64_t before = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_packet_frame(true, 0, 0, own_delay_req(6))));
    ASSERT_NO_FATAL_FAILURE(expect_ack(6, before));
    std::expected<Datagram, std::string> datagram = peer->receive(STEP_TIMEOUT);
    ASSERT_TRUE(datagram) << datagram.error();
    EXPECT_EQ(datagram->bytes, own_delay_req(6));
    std::expected<SessionOutput, std::string> output = finish_helper();
    ASSERT_TRUE(output) << output.error();
    expect_exit_with_error(*output, {"Failed polling", "Hang up during polling on stdin for interface 1"});
}

TEST_F(HelperInterfaceFault, RelaysOnTheOtherInterfaceWhileOneIsGone) {
    ASSERT_NO_FATAL_FAILURE(add_link());
    ASSERT_NO_FATAL_FAILURE(wait_until_link_running(link(1)));
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity({"-i", link(0).helper_interface, "-i", link(1).helper_interface}));
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT, 0);
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_NO_FATAL_FAILURE(apply(LinkFault::Deleted, link(1)));
    ASSERT_NO_FATAL_FAILURE(expect_forwarded(*peer, peer_sync(7)));
    ASSERT_NO_FATAL_FAILURE(expect_sent_and_acknowledged(*peer, 8));
    // The gone interface keeps its position; sending from it is what fails.
    ASSERT_NO_FATAL_FAILURE(send_to_helper(own_delay_req_frame(9, 1)));
    std::optional<ExitInfo> exit = helper().process().wait(STEP_TIMEOUT);
    ASSERT_TRUE(exit.has_value()) << "the helper went on after a failed send";
    std::expected<SessionOutput, std::string> output = finish_helper();
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->frames.empty()) << describe(output->frames.front());
    expect_exit_with_error(*output, {"Failed sending to event socket", "No such device (os error 19)"});
}

}  // namespace
}  // namespace mivo_ptp::system_tests
