// Frames from the main process that the helper refuses: some are dropped
// with a warning and the stream goes on, the others end the process with one
// exit record. The end of stdin itself ends the process too.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

constexpr std::uint64_t HELPER_CLOCK_ID = 0x0011223344556677;
constexpr const char* HELPER_CLOCK_ID_ARG = "0x0011223344556677";

Bytes own_delay_req(std::uint16_t sequence_id) {
    return build_delay_req(clock_identity_from_u64(HELPER_CLOCK_ID), 1, sequence_id, 0, PtpTimestamp{});
}

Bytes event_frame(std::span<const std::uint8_t> message, std::uint8_t position = 0) {
    return encode_packet_frame(false, position, 0, message);
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes first_bytes(Bytes b, std::size_t count) {
    b.resize(count);
    return b;
}

// `size` bytes that, read as the body of an EVENT frame, would send a valid
// message with sequence id 999 (when there is room for one).
Bytes padded_event_body(std::size_t size) {
    Bytes frame = event_frame(own_delay_req(999));
    Bytes body(frame.begin() + 3, frame.end());
    if (size < body.size()) {
        return Bytes(size, 0x00);
    }
    body.resize(size, 0x00);
    return body;
}

class HelperStdinFraming : public NetnsTest {
protected:
    // Sends `dropped` and behind it a valid frame (sequence id `good_seq`) in
    // one write: the first ACK and the first datagram at the peer must be the
    // valid frame's, and exactly one warning, `warning`, is written.
    void expect_dropped_then_next_sent(const Bytes& dropped, std::uint16_t good_seq, const std::string& warning) {
        std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
        ASSERT_TRUE(peer) << peer.error();
        Bytes good = own_delay_req(good_seq);
        ASSERT_NO_FATAL_FAILURE(send_to_helper(concat(dropped, event_frame(good))));
        std::expected<Frame, WaitError> ack = helper().wait_for_frame(STEP_TIMEOUT);
        ASSERT_TRUE(ack) << ack.error().message;
        const SendTimeAckFrame* fields = std::get_if<SendTimeAckFrame>(&*ack);
        ASSERT_NE(fields, nullptr) << describe(*ack);
        EXPECT_EQ(fields->sequence_id, good_seq);
        std::expected<Datagram, std::string> datagram = peer->receive(STEP_TIMEOUT);
        ASSERT_TRUE(datagram) << datagram.error();
        EXPECT_EQ(datagram->bytes, good);

        std::expected<SessionOutput, std::string> output = finish_helper();
        ASSERT_TRUE(output) << output.error();
        EXPECT_TRUE(output->frames.empty()) << describe(output->frames.front());
        EXPECT_EQ(texts_at_level(output->records, LEVEL_WARN), std::vector<std::string>{warning});
        for (const LogRecord& r : output->records) {
            if (r.level == LEVEL_WARN) {
                EXPECT_EQ(r.module_path, "mivo_ptp_helper");
            }
        }
    }
};

struct UnexpectedTypeCase {
    std::uint8_t type;
    std::uint16_t size;
};

TEST_F(HelperStdinFraming, DropsAFrameOfAnotherTypeWholeAndReadsTheNext) {
    const std::vector<UnexpectedTypeCase> cases = {
        {2, 0}, {3, 12}, {200, 8204}, {9, 42}, {255, 1},
    };
    std::uint16_t seq = 10;
    for (const UnexpectedTypeCase& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " size " + std::to_string(c.size));
        ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG}));
        // A body that would be a valid frame if the type were read as EVENT.
        Bytes body = padded_event_body(c.size);
        ASSERT_NO_FATAL_FAILURE(expect_dropped_then_next_sent(encode_raw_frame(c.size, c.type, body), seq++,
                                                              "Unexpected stdin message type " +
                                                                  std::to_string(c.type)));
    }
}

TEST_F(HelperStdinFraming, DropsAFrameForAnInterfaceItDoesNotHave) {
    std::uint16_t seq = 20;
    for (std::uint8_t position : {std::uint8_t{1}, std::uint8_t{255}}) {
        SCOPED_TRACE(static_cast<int>(position));
        ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG}));
        Bytes dropped = event_frame(own_delay_req(seq++), position);
        ASSERT_NO_FATAL_FAILURE(expect_dropped_then_next_sent(
            dropped, seq++, "Unexpected stdin message interface index " + std::to_string(position)));
    }
}

struct FatalCase {
    const char* name;
    Bytes input;
    bool then_close;  // close stdin once the helper has read every byte
    std::vector<std::string> chain;
};

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
    b.at(at) = value;
    return b;
}

std::vector<FatalCase> fatal_cases() {
    const Bytes delay_req = own_delay_req(1);
    const std::string parsing = "Parsing PTP message from main process";
    const Bytes short_resp = [] {
        Bytes b = build_delay_resp(clock_identity_from_u64(HELPER_CLOCK_ID), 1, 1, 0, PtpTimestamp{},
                                   PortIdentity{});
        b.resize(53);
        b[3] = 53;  // messageLength
        return b;
    }();
    return {
        {"size 8205", {0x20, 0x0D, 0x00}, false, {"Invalid packet size on stdin 8205"}},
        {"size 65535", {0xFF, 0xFF, 0x01}, false, {"Invalid packet size on stdin 65535"}},
        {"EVENT of size 42", encode_raw_frame(42, 0, Bytes(42, 0)), false, {"Invalid packet body size"}},
        {"GENERAL of size 0", encode_raw_frame(0, 1, {}), false, {"Invalid packet body size"}},
        {"header cut after 1 byte", {0x00}, true,
         {"Failed reading packet header from stdin", "failed to fill whole buffer"}},
        {"header cut after 2 bytes", {0x00, 0x35}, true,
         {"Failed reading packet header from stdin", "failed to fill whole buffer"}},
        {"body cut", first_bytes(event_frame(delay_req), 20), true,
         {"Failed reading packet body from stdin", "failed to fill whole buffer"}},
        {"PTP version 1", event_frame(with_byte(delay_req, 1, 0x01)), false, {parsing, "Unsupported PTP version 1"}},
        {"messageLength beyond the message", event_frame(with_byte(delay_req, 3, 100)), false,
         {parsing, "Too short PTP message 44 < 100"}},
        {"DELAY_RESP without its last byte", event_frame(short_resp), false,
         {parsing, "Too short PTP DELAY_RESP message 19 < 20"}},
        {"clock identity differs in its first byte", event_frame(with_byte(delay_req, 20, 0x01)), false,
         {"PTP message with unexpected clock identity on stdin"}},
        {"clock identity differs in its last byte", event_frame(with_byte(delay_req, 27, 0x78)), false,
         {"PTP message with unexpected clock identity on stdin"}},
    };
}

TEST_F(HelperStdinFraming, EndsOnAFatalFrameWithItsChain) {
    for (const FatalCase& c : fatal_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG}));
        ASSERT_NO_FATAL_FAILURE(send_to_helper(c.input));
        if (c.then_close) {
            // Closed before the helper reads, stdin shows as hung up instead.
            ASSERT_NO_FATAL_FAILURE(wait_until_stdin_consumed());
        } else {
            // Stdin stays open until the helper has ended by itself, so that
            // its end cannot be taken for a hang-up.
            std::optional<ExitInfo> exit = helper().process().wait(STEP_TIMEOUT);
            ASSERT_TRUE(exit.has_value()) << "the helper went on after the frame";
        }
        std::expected<SessionOutput, std::string> output = finish_helper();
        ASSERT_TRUE(output) << output.error();
        EXPECT_TRUE(output->frames.empty()) << describe(output->frames.front());
        expect_exit_with_error(*output, c.chain);
    }
}

TEST_F(HelperStdinFraming, EndsWhenTheMainProcessClosesStdin) {
    for (std::size_t interfaces : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(interfaces) + " interfaces");
        while (link_count() < interfaces) {
            ASSERT_NO_FATAL_FAILURE(add_link());
        }
        ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG}));
        std::expected<SessionOutput, std::string> output = finish_helper();
        ASSERT_TRUE(output) << output.error();
        EXPECT_TRUE(output->frames.empty()) << describe(output->frames.front());
        expect_exit_with_error(*output, {"Failed polling", "Hang up during polling on stdin for interface " +
                                                               std::to_string(interfaces)});
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
