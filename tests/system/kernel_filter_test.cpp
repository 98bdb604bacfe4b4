// --kernel-filter changes where DELAY_REQ and DELAY_RESP for other clocks are
// dropped, not what the main process sees: the same frames and the same
// warnings as without it. With -v only the datagrams that reach the helper
// are traced, so the dropped ones leave no trace records.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

constexpr const char* HELPER_CLOCK_ID_ARG = "0x0011223344556677";
constexpr std::uint64_t HELPER_CLOCK_ID = 0x0011223344556677;

// The first `size` bytes, with messageLength saying so: only the body is short.
Bytes cut(Bytes b, std::size_t size) {
    b.resize(size);
    b.at(2) = static_cast<std::uint8_t>(size >> 8);
    b.at(3) = static_cast<std::uint8_t>(size);
    return b;
}

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
    b.at(at) = value;
    return b;
}

// What the main process got: the messages per socket, in order, and the
// warning texts.
struct Seen {
    std::vector<Bytes> event;
    std::vector<Bytes> general;
    std::vector<std::string> warnings;
    std::size_t ignored_traces = 0;
    bool operator==(const Seen&) const = default;
};

class HelperKernelFilter : public NetnsTest {
protected:
    // The mixed stream: per port the datagrams, then a marker SYNC.
    std::vector<std::pair<std::uint16_t, Bytes>> mixed_stream() const {
        const ClockIdentity peer = clock_identity_from_u64(PEER_CLOCK_ID);
        auto resp = [&](std::uint64_t requester, std::uint16_t seq) {
            return build_delay_resp(peer, 1, seq, 0, PtpTimestamp{3, 4},
                                    PortIdentity{clock_identity_from_u64(requester), 1});
        };
        const Bytes req = build_delay_req(peer, 1, 9, 0, PtpTimestamp{});
        return {
            {PTP_EVENT_PORT, build_sync(peer, 1, 1, 0, PtpTimestamp{1, 2})},
            {PTP_EVENT_PORT, req},
            {PTP_EVENT_PORT, build_delay_req(clock_identity_from_u64(HELPER_CLOCK_ID), 1, 10, 0, PtpTimestamp{})},
            {PTP_EVENT_PORT, Bytes(20, 0x01)},
            {PTP_EVENT_PORT, cut(req, 43)},
            {PTP_EVENT_PORT, with_byte(req, 1, 0x01)},
            {PTP_GENERAL_PORT, resp(PEER_CLOCK_ID, 1)},
            {PTP_GENERAL_PORT, resp(HELPER_CLOCK_ID, 2)},
            {PTP_GENERAL_PORT, resp(HELPER_CLOCK_ID ^ 0x8000000000000000, 3)},
            {PTP_GENERAL_PORT, cut(resp(PEER_CLOCK_ID, 4), 53)},
            {PTP_GENERAL_PORT, build_follow_up(peer, 1, 1, 0, PtpTimestamp{1, 2})},
            {PTP_EVENT_PORT, marker_sync(1)},
            {PTP_GENERAL_PORT, marker_sync(2)},
        };
    }

    // Runs the helper with `extra` arguments and -v, sends the mixed stream
    // and collects what came out, up to both markers.
    void run(const std::vector<std::string>& extra, Seen& seen) {
        std::vector<std::string> args = {"-v", "-c", HELPER_CLOCK_ID_ARG};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(start_running_helper(args));
        std::expected<PeerSocket, std::string> event = open_peer(PTP_EVENT_PORT);
        std::expected<PeerSocket, std::string> general = open_peer(PTP_GENERAL_PORT);
        ASSERT_TRUE(event && general);
        for (const auto& [port, datagram] : mixed_stream()) {
            std::expected<std::uint64_t, std::string> sent =
                (port == PTP_EVENT_PORT ? *event : *general).send_to_group(datagram);
            ASSERT_TRUE(sent) << sent.error();
        }
        while (seen.event.empty() || seen.event.back() != marker_sync(1) || seen.general.empty() ||
               seen.general.back() != marker_sync(2)) {
            std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
            ASSERT_TRUE(frame) << frame.error().message;
            const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
            ASSERT_NE(packet, nullptr) << describe(*frame);
            (packet->general ? seen.general : seen.event).push_back(packet->message);
        }
        std::expected<SessionOutput, std::string> output = finish_helper();
        ASSERT_TRUE(output) << output.error();
        seen.warnings = texts_at_level(helper().records_seen(), LEVEL_WARN);
        for (const std::string& t : texts_at_level(helper().records_seen(), LEVEL_TRACE)) {
            seen.ignored_traces += t.starts_with("Ignoring") ? 1 : 0;
        }
    }
};

TEST_F(HelperKernelFilter, ForwardsTheSameFramesAndWarningsAsWithout) {
    Seen plain;
    Seen filtered;
    ASSERT_NO_FATAL_FAILURE(run({}, plain));
    ASSERT_NO_FATAL_FAILURE(run({"--kernel-filter"}, filtered));
    std::vector<std::pair<std::uint16_t, Bytes>> stream = mixed_stream();

    // Both runs forward SYNC, our DELAY_RESP, FOLLOW_UP and the markers, and
    // warn about the five datagrams the parser refuses.
    const Seen want = {
        {stream[0].second, stream[11].second},
        {stream[7].second, stream[10].second, stream[12].second},
        {"Received invalid PTP message: Too short PTP message 20 < 34",
         "Received invalid PTP message: Too short PTP DELAY_REQ message 9 < 10",
         "Received invalid PTP message: Unsupported PTP version 1",
         "Received invalid PTP message: Too short PTP DELAY_RESP message 19 < 20"},
        0,
    };
    EXPECT_EQ(plain.event, want.event);
    EXPECT_EQ(plain.general, want.general);
    // Warnings of the two sockets may interleave either way.
    std::vector<std::string> plain_warnings = plain.warnings;
    std::vector<std::string> filtered_warnings = filtered.warnings;
    std::vector<std::string> want_warnings = want.warnings;
    std::ranges::sort(plain_warnings);
    std::ranges::sort(filtered_warnings);
    std::ranges::sort(want_warnings);
    EXPECT_EQ(plain_warnings, want_warnings);
    EXPECT_EQ(filtered.event, plain.event);
    EXPECT_EQ(filtered.general, plain.general);
    EXPECT_EQ(filtered_warnings, plain_warnings);

    // Without the filter the helper sees and traces the four it drops; with
    // it, they never reach the helper.
    EXPECT_EQ(plain.ignored_traces, 4u);
    EXPECT_EQ(filtered.ignored_traces, 0u);
}

}  // namespace
}  // namespace mivo_ptp::system_tests
