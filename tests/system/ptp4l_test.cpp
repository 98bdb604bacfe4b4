// The helper between the main process and a real PTP master (ptp4l in the
// peer namespace): what the master sends reaches the main process byte for
// byte, a Delay_Req that the main process sends is answered, and the delay
// exchange of another slave on the same segment never reaches the main
// process.
//
// What really arrived at the helper's interface is captured independently by
// two sockets of the test in the helper's namespace, bound to the same ports
// and device with address reuse: every multicast datagram reaches both them
// and the helper's sockets, in the same order. The helper is started before
// the captures and ptp4l after them, so both see the whole of ptp4l's traffic.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "ptp4l_peer.hpp"
#include "topology_extra.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

constexpr const char* HELPER_CLOCK_ID_ARG = "0x0011223344556677";
constexpr std::uint64_t HELPER_CLOCK_ID = 0x0011223344556677;
// ptp4l takes the master role within about a second; a slave has its first
// delay exchange a second or two later.
constexpr std::chrono::seconds TRAFFIC_TIMEOUT{15};

std::uint8_t type_of(const Bytes& message) {
    return message.empty() ? 0xFF : static_cast<std::uint8_t>(message[0] & 0x0F);
}

std::size_t count_type(const std::vector<Bytes>& messages, std::uint8_t type) {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [type](const Bytes& m) { return type_of(m) == type; }));
}

std::vector<Bytes> messages_of(const std::vector<PacketFrame>& frames) {
    std::vector<Bytes> messages;
    for (const PacketFrame& f : frames) {
        messages.push_back(f.message);
    }
    return messages;
}

std::vector<Bytes> first(const std::vector<Bytes>& messages, std::size_t n) {
    std::size_t end = std::min(n, messages.size());
    return std::vector<Bytes>(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<ClockIdentity> requesting_clock(const Bytes& message) {
    std::optional<PortIdentity> id = read_requesting_port_identity(message);
    return id ? std::optional<ClockIdentity>(id->clock_identity) : std::nullopt;
}

// What the main process may see of the datagrams that reached the helper.
bool passes_to_main_process(const Bytes& message) {
    if (type_of(message) == PTP_DELAY_REQ) {
        return false;
    }
    return type_of(message) != PTP_DELAY_RESP ||
           requesting_clock(message) == clock_identity_from_u64(HELPER_CLOCK_ID);
}

std::string types_of(const std::vector<Bytes>& messages) {
    std::string text;
    for (const Bytes& m : messages) {
        text += std::string(text.empty() ? "" : " ") + std::string(message_type_name(type_of(m)));
    }
    return text;
}

// Datagrams captured on each port, and the helper's frames, by socket.
struct Traffic {
    std::vector<Bytes> captured_event;
    std::vector<Bytes> captured_general;
    std::vector<PacketFrame> forwarded_event;
    std::vector<PacketFrame> forwarded_general;
    std::vector<SendTimeAckFrame> acks;
};

class HelperWithPtp4l : public NetnsTest {
protected:
    void TearDown() override {
        nodes_.clear();
        captures_.clear();
        segment_.reset();
        NetnsTest::TearDown();
    }

    // The helper (with its fixed identity), then the captures.
    void start_helper_and_captures() {
        ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG}));
        for (std::uint16_t port : {PTP_EVENT_PORT, PTP_GENERAL_PORT}) {
            std::expected<PeerSocket, std::string> capture =
                PeerSocket::open(helper_netns(), link().helper_interface, port);
            ASSERT_TRUE(capture) << capture.error();
            captures_.push_back(std::move(*capture));
        }
    }

    void start_ptp4l(const std::string& netns, const std::string& interface,
                     const std::vector<std::string>& options) {
        std::string tag = netns + "-" + std::to_string(nodes_.size());
        std::expected<Ptp4l, std::string> node = Ptp4l::start(netns, interface, options, tag);
        ASSERT_TRUE(node) << node.error();
        nodes_.push_back(std::move(*node));
    }

    // Takes what has arrived: every captured datagram, then at most one
    // event of the helper, waiting for it at most `slice`.
    void pump(std::chrono::milliseconds slice) {
        for (std::size_t i = 0; i < captures_.size(); ++i) {
            std::vector<Bytes>& into = i == 0 ? traffic_.captured_event : traffic_.captured_general;
            pollfd p{captures_[i].fd(), POLLIN, 0};
            while (::poll(&p, 1, 0) == 1) {
                std::expected<Datagram, std::string> d = captures_[i].receive(std::chrono::milliseconds(0));
                ASSERT_TRUE(d) << d.error();
                into.push_back(std::move(d->bytes));
            }
        }
        SessionEvent event = helper().next_event(slice);
        if (const FrameEvent* f = std::get_if<FrameEvent>(&event)) {
            take_frame(f->frame);
        } else if (const RecordEvent* r = std::get_if<RecordEvent>(&event)) {
            // Startup's records are still queued; nothing after them may warn.
            EXPECT_GT(r->record.level, LEVEL_WARN) << describe(r->record);
        } else {
            ASSERT_TRUE(std::holds_alternative<Timeout>(event)) << describe(event);
        }
    }

    void take_frame(const Frame& frame) {
        if (const PacketFrame* packet = std::get_if<PacketFrame>(&frame)) {
            EXPECT_EQ(packet->interface_index, 0u);
            (packet->general ? traffic_.forwarded_general : traffic_.forwarded_event).push_back(*packet);
        } else if (const SendTimeAckFrame* ack = std::get_if<SendTimeAckFrame>(&frame)) {
            traffic_.acks.push_back(*ack);
        } else {
            ADD_FAILURE() << "unexpected frame: " << describe(frame);
        }
    }

    // Pumps until `done` holds; a fatal failure after `limit`.
    void collect_until(const std::function<bool(const Traffic&)>& done, std::chrono::milliseconds limit,
                       const char* waiting_for) {
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + limit;
        while (!done(traffic_)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "waiting for " << waiting_for << "\ncaptured on 319: " << types_of(traffic_.captured_event)
                << "\ncaptured on 320: " << types_of(traffic_.captured_general) << "\nptp4l:\n"
                << ptp4l_output();
            ASSERT_NO_FATAL_FAILURE(pump(std::chrono::milliseconds(20)));
        }
    }

    std::string ptp4l_output() {
        std::string text;
        for (Ptp4l& node : nodes_) {
            text += node.output() + "\n";
        }
        return text;
    }

    const Traffic& traffic() const noexcept { return traffic_; }

    std::optional<BridgedSegment> segment_;

private:
    std::vector<PeerSocket> captures_;
    std::vector<Ptp4l> nodes_;
    Traffic traffic_;
};

TEST_F(HelperWithPtp4l, ForwardsWhatTheMasterSendsByteForByte) {
    ASSERT_NO_FATAL_FAILURE(start_helper_and_captures());
    ASSERT_NO_FATAL_FAILURE(start_ptp4l(peer_netns(), link().peer_interface, ptp4l_master_options()));
    ASSERT_NO_FATAL_FAILURE(collect_until(
        [](const Traffic& t) {
            return count_type(t.captured_event, PTP_SYNC) >= 8 && count_type(t.captured_general, PTP_FOLLOW_UP) >= 8 &&
                   count_type(t.captured_general, PTP_ANNOUNCE) >= 3;
        },
        TRAFFIC_TIMEOUT, "8 SYNC, 8 FOLLOW_UP and 3 ANNOUNCE from ptp4l"));
    const std::vector<Bytes> event = traffic().captured_event;
    const std::vector<Bytes> general = traffic().captured_general;
    ASSERT_NO_FATAL_FAILURE(collect_until(
        [&](const Traffic& t) {
            return t.forwarded_event.size() >= event.size() && t.forwarded_general.size() >= general.size();
        },
        STEP_TIMEOUT, "the helper to forward everything captured"));

    EXPECT_EQ(count_type(event, PTP_SYNC), event.size()) << types_of(event);
    EXPECT_EQ(count_type(general, PTP_ANNOUNCE) + count_type(general, PTP_FOLLOW_UP), general.size())
        << types_of(general);
    EXPECT_EQ(first(messages_of(traffic().forwarded_event), event.size()), event);
    EXPECT_EQ(first(messages_of(traffic().forwarded_general), general.size()), general);
    for (const std::vector<PacketFrame>* frames : {&traffic().forwarded_event, &traffic().forwarded_general}) {
        for (std::size_t i = 1; i < frames->size(); ++i) {
            EXPECT_LE((*frames)[i - 1].timestamp, (*frames)[i].timestamp) << "frame " << i;
        }
    }
}

TEST_F(HelperWithPtp4l, RelaysADelayReqToTheMasterAndItsAnswerBack) {
    ASSERT_NO_FATAL_FAILURE(start_helper_and_captures());
    ASSERT_NO_FATAL_FAILURE(start_ptp4l(peer_netns(), link().peer_interface, ptp4l_master_options()));
    // The master answers only once it has taken the master role, which its
    // first Sync shows.
    ASSERT_NO_FATAL_FAILURE(collect_until([](const Traffic& t) { return !t.forwarded_event.empty(); },
                                          TRAFFIC_TIMEOUT, "a SYNC from ptp4l"));
    const std::uint16_t sequence_id = 0x4D2;
    const PortIdentity helper_port{helper_clock_id(), 1};
    ASSERT_EQ(helper_clock_id(), clock_identity_from_u64(HELPER_CLOCK_ID));
    Bytes request = build_delay_req(helper_clock_id(), 1, sequence_id, 0, PtpTimestamp{});
    ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_packet_frame(false, 0, 0, request)));

    auto is_answer = [&](const Bytes& m) {
        std::optional<PtpHeaderView> view = read_ptp_header(m);
        return view && view->header.message_type == PTP_DELAY_RESP && view->header.sequence_id == sequence_id &&
               read_requesting_port_identity(m) == helper_port;
    };
    auto has_answer = [&](const std::vector<Bytes>& messages) {
        return std::any_of(messages.begin(), messages.end(), is_answer);
    };
    ASSERT_NO_FATAL_FAILURE(collect_until(
        [&](const Traffic& t) {
            return !t.acks.empty() && has_answer(messages_of(t.forwarded_general)) && has_answer(t.captured_general);
        },
        STEP_TIMEOUT, "the DELAY_RESP for the helper"));
    EXPECT_EQ(traffic().acks.front().message_type, PTP_DELAY_REQ);
    EXPECT_EQ(traffic().acks.front().sequence_id, sequence_id);
    const std::vector<Bytes>& captured = traffic().captured_general;
    std::vector<Bytes> forwarded = messages_of(traffic().forwarded_general);
    EXPECT_EQ(*std::find_if(forwarded.begin(), forwarded.end(), is_answer),
              *std::find_if(captured.begin(), captured.end(), is_answer));
    EXPECT_EQ(count_type(forwarded, PTP_DELAY_RESP), 1u);
}

TEST_F(HelperWithPtp4l, KeepsAnotherSlavesDelayExchangeFromTheMainProcess) {
    std::expected<BridgedSegment, std::string> segment =
        make_bridged_segment(peer_netns(), link().peer_interface, link().peer_address, peer_netns() + "s");
    ASSERT_TRUE(segment) << segment.error();
    segment_.emplace(std::move(*segment));
    ASSERT_NO_FATAL_FAILURE(start_helper_and_captures());
    ASSERT_NO_FATAL_FAILURE(start_ptp4l(peer_netns(), segment_->peer_interface, ptp4l_master_options()));
    ASSERT_NO_FATAL_FAILURE(
        start_ptp4l(segment_->third_netns.name(), segment_->third_interface, ptp4l_slave_options()));

    // Only a datagram that the helper passes on shows that it has handled
    // those before it on the same socket: count the slave's messages up to
    // the last such datagram on each port.
    auto handled = [](const std::vector<Bytes>& captured) {
        std::size_t n = captured.size();
        while (n > 0 && !passes_to_main_process(captured[n - 1])) {
            --n;
        }
        return first(captured, n);
    };
    ASSERT_NO_FATAL_FAILURE(collect_until(
        [&](const Traffic& t) {
            return count_type(handled(t.captured_event), PTP_DELAY_REQ) >= 2 &&
                   count_type(handled(t.captured_general), PTP_DELAY_RESP) >= 2;
        },
        TRAFFIC_TIMEOUT, "two delay exchanges of the slave"));
    std::vector<Bytes> want_event;
    std::vector<Bytes> want_general;
    for (const Bytes& m : handled(traffic().captured_event)) {
        if (passes_to_main_process(m)) {
            want_event.push_back(m);
        }
    }
    for (const Bytes& m : handled(traffic().captured_general)) {
        if (passes_to_main_process(m)) {
            want_general.push_back(m);
        }
    }
    ASSERT_NO_FATAL_FAILURE(collect_until(
        [&](const Traffic& t) {
            return t.forwarded_event.size() >= want_event.size() && t.forwarded_general.size() >= want_general.size();
        },
        STEP_TIMEOUT, "the helper to forward the master's messages"));

    std::vector<Bytes> forwarded_event = messages_of(traffic().forwarded_event);
    std::vector<Bytes> forwarded_general = messages_of(traffic().forwarded_general);
    EXPECT_EQ(count_type(forwarded_event, PTP_DELAY_REQ), 0u) << types_of(forwarded_event);
    EXPECT_EQ(count_type(forwarded_general, PTP_DELAY_RESP), 0u) << types_of(forwarded_general);
    EXPECT_GE(count_type(forwarded_event, PTP_SYNC), 1u);
    EXPECT_EQ(first(forwarded_event, want_event.size()), want_event);
    EXPECT_EQ(first(forwarded_general, want_general.size()), want_general);
    // The exchange seen was really the slave's: each answer names the
    // identity that the requests carry.
    std::optional<PtpHeaderView> request;
    for (const Bytes& m : traffic().captured_event) {
        if (type_of(m) == PTP_DELAY_REQ) {
            request = read_ptp_header(m);
        }
    }
    ASSERT_TRUE(request);
    EXPECT_NE(request->header.source_port_identity.clock_identity, helper_clock_id());
    for (const Bytes& m : traffic().captured_general) {
        if (type_of(m) == PTP_DELAY_RESP) {
            EXPECT_EQ(read_requesting_port_identity(m), request->header.source_port_identity);
        }
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
