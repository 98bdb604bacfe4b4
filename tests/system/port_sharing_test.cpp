// Port sharing. The helper binds the PTP ports on the wildcard address with
// SO_REUSEADDR and SO_REUSEPORT, so another PTP stack on the same host and
// interface (one that binds like ptp4l: wildcard address, SO_REUSEADDR, tied
// to the interface) can bind them too. Multicast reaches both; a unicast
// datagram reaches only one of the sockets, which the kernel chooses: with
// the helper started after the other stack, the stack's unicast PTP traffic
// goes to the helper instead.
#include <gtest/gtest.h>

#include "fault_fixture.hpp"

namespace mivo_ptp::system_tests {
namespace {

class HelperPortSharing : public FaultTest {};

constexpr std::chrono::milliseconds QUIET{500};

TEST_F(HelperPortSharing, TakesUnicastMeantForAnotherPtpStackOnItsPort) {
    std::expected<PeerSocket, std::string> other_stack =
        PeerSocket::open(helper_netns(), link(0).helper_interface, PTP_EVENT_PORT);
    ASSERT_TRUE(other_stack) << other_stack.error();
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity());
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();

    const Bytes multicast = peer_sync(1);
    ASSERT_TRUE(peer->send_to_group(multicast));
    std::expected<PacketFrame, std::string> frame = next_packet_frame();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->message, multicast);
    std::expected<Datagram, std::string> heard = other_stack->receive(STEP_TIMEOUT);
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_EQ(heard->bytes, multicast);

    const Bytes unicast = peer_sync(2);
    std::expected<void, std::string> sent = peer->send_to(link(0).helper_address, unicast);
    ASSERT_TRUE(sent) << sent.error();
    frame = next_packet_frame();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->message, unicast);
    std::expected<Datagram, std::string> missed = other_stack->receive(QUIET);
    EXPECT_FALSE(missed) << "the other stack got it too";
}

}  // namespace
}  // namespace mivo_ptp::system_tests
