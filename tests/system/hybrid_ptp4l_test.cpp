// --unicast against Debian's ptp4l as a hybrid master (hybrid_e2e 1): its
// SYNCs by multicast make it a heard sender, a DELAY_REQ with the
// unicastFlag that the main process sends to the master's address by
// EVENT_TO is answered by a unicast DELAY_RESP, which arrives as a
// GENERAL_FROM frame from the master with the unicast flag.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "ptp4l_peer.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

constexpr std::uint64_t HELPER_CLOCK_ID = 0x0011223344556677;
constexpr std::chrono::milliseconds TRAFFIC_TIMEOUT{10'000};

class HelperWithHybridPtp4l : public NetnsTest {
protected:
    HelperWithHybridPtp4l() { unicast_frames_ = true; }

    // The next packet frame that satisfies `wanted`, within `timeout`.
    template <typename Wanted>
    std::expected<PacketFrame, std::string> packet_until(Wanted wanted, std::chrono::milliseconds timeout) {
        const std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
            if (!frame) {
                return std::unexpected(frame.error().message);
            }
            const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
            if (packet != nullptr && wanted(*packet)) {
                return *packet;
            }
        }
        return std::unexpected("no such frame in time");
    }
};

TEST_F(HelperWithHybridPtp4l, AUnicastDelayReqGetsAUnicastDelayResp) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", "0x0011223344556677", "--unicast"}));
    std::vector<std::string> options = ptp4l_master_options();
    options.insert(options.end(), {"--hybrid_e2e=1", "--free_running=1"});
    std::expected<Ptp4l, std::string> master = Ptp4l::start(peer_netns(), link().peer_interface, options, peer_netns());
    ASSERT_TRUE(master) << master.error();
    std::array<std::uint8_t, 4> master_address{};
    ::inet_pton(AF_INET, link().peer_address.c_str(), master_address.data());

    // The master answers once it has taken the master role, which its first
    // SYNC shows; that SYNC also makes it a heard sender.
    std::expected<PacketFrame, std::string> sync = packet_until(
        [](const PacketFrame& p) {
            std::optional<PtpHeaderView> view = read_ptp_header(p.message);
            return view && view->header.message_type == PTP_SYNC;
        },
        TRAFFIC_TIMEOUT);
    ASSERT_TRUE(sync) << sync.error() << "\n" << master->output();
    EXPECT_EQ(sync->sender, (PacketSender{master_address, false}));

    const ClockIdentity id = clock_identity_from_u64(HELPER_CLOCK_ID);
    const std::uint16_t sequence_id = 0x4D2;
    PtpHeader header = make_header(PTP_DELAY_REQ, PortIdentity{id, 1}, sequence_id, 0);
    header.flag_field = wire::FLAG_UNICAST;
    Bytes request = build_message(header, encode_timestamp(PtpTimestamp{}));
    ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_unicast_packet_frame(false, 0, 0, master_address, request)));

    std::expected<PacketFrame, std::string> answer = packet_until(
        [&](const PacketFrame& p) {
            std::optional<PtpHeaderView> view = read_ptp_header(p.message);
            return view && view->header.message_type == PTP_DELAY_RESP && view->header.sequence_id == sequence_id &&
                   read_requesting_port_identity(p.message) == PortIdentity{id, 1};
        },
        TRAFFIC_TIMEOUT);
    ASSERT_TRUE(answer) << answer.error() << "\n" << master->output();
    EXPECT_TRUE(answer->general);
    EXPECT_EQ(answer->sender, (PacketSender{master_address, true})) << "the DELAY_RESP came by multicast";
    std::optional<PtpHeaderView> view = read_ptp_header(answer->message);
    ASSERT_TRUE(view);
    EXPECT_NE(view->header.flag_field & wire::FLAG_UNICAST, 0) << "the answer lacks the unicastFlag";
}

}  // namespace
}  // namespace mivo_ptp::system_tests
