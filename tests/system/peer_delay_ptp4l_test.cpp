// The library clock (mivo_ptp::Clock, p2p mode) locks to ptp4l -P. And its
// slave (SlaveClock, fed by the built helper) against
// Debian's ptp4l on a veth link of their own (a shared segment would answer
// each PDELAY_REQ several times): with ptp4l as an end-to-end master, then
// as a peer-to-peer one (-P). In p2p mode the clock locks, sends no
// DELAY_REQ, its PDELAY_REQs leave for 224.0.0.107 with TTL 1, ptp4l's
// peer delay towards our port (read with pmc) lies within 2x of the path
// delay the e2e mode measured on the same link, and ours is of that order.
// The delays are printed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ip_probe.hpp"
#include "mivo_ptp/clock.hpp"
#include "model/slave_clock.hpp"
#include "netns.hpp"
#include "netns_fixture.hpp"
#include "ptp4l_peer.hpp"

namespace mivo_ptp::system_tests {
namespace {

using namespace std::chrono_literals;

constexpr const char* PDELAY_GROUP = "224.0.0.107";
constexpr auto LOCK_BOUND = 40s;
/// After the lock, so that the delay filters hold many exchanges.
constexpr auto SETTLE = 8s;

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

/// `pmc -u GET PORT_DATA_SET` against ptp4l's socket: its peerMeanPathDelay, ns.
std::optional<double> ptp4l_peer_delay(const std::string& uds) {
    std::expected<HelperProcess, std::string> pmc =
        HelperProcess::spawn({"/usr/sbin/pmc", "-u", "-b", "0", "-s", uds, "GET PORT_DATA_SET"});
    if (!pmc || !pmc->wait(5s)) {
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pmc->stdout_fd(), buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream lines(out);
    for (std::string word; lines >> word;) {
        double value = 0;
        if (word == "peerMeanPathDelay" && lines >> value) {
            return value;
        }
    }
    return std::nullopt;
}

class PeerDelayWithPtp4l : public NetnsTest {
protected:
    void start_master(bool p2p) {
        master_.reset();
        std::vector<std::string> options = ptp4l_master_options();
        if (p2p) {
            options.insert(options.end(), {"-P", "--logMinPdelayReqInterval=0"});
        }
        std::expected<Ptp4l, std::string> node =
            Ptp4l::start(peer_netns(), link().peer_interface, options, peer_netns() + "-pdelay");
        ASSERT_TRUE(node) << node.error();
        master_.emplace(std::move(*node));
    }

    /// Relays between the helper and `clock` until it has been locked for
    /// SETTLE, or LOCK_BOUND passes; counts the message types it sent and
    /// calls `each_second` every second of the settling.
    void run_clock(SlaveClock& clock, const std::function<void()>& each_second = [] {}) {
        clock.on_helper_started(helper_clock_id(), monotonic_ns());
        const auto end = std::chrono::steady_clock::now() + LOCK_BOUND;
        std::optional<std::chrono::steady_clock::time_point> locked_at, called_at;
        while (std::chrono::steady_clock::now() < end &&
               (!locked_at || std::chrono::steady_clock::now() < *locked_at + SETTLE)) {
            std::expected<Frame, WaitError> frame = helper().wait_for_frame(10ms);
            std::uint64_t now = monotonic_ns();
            if (frame) {
                if (const auto* packet = std::get_if<PacketFrame>(&*frame)) {
                    clock.on_packet(*packet, now);
                } else if (const auto* ack = std::get_if<SendTimeAckFrame>(&*frame)) {
                    clock.on_send_time_ack(*ack, now);
                }
            } else {
                ASSERT_EQ(frame.error().kind, WaitError::Kind::Timeout) << frame.error().message;
            }
            clock.on_time(now);
            for (const OutgoingMessage& out : clock.take_outgoing()) {
                ++sent_[read_ptp_header(out.message)->header.message_type & 0x0F];
                auto bytes = encode_packet_frame(out.general, out.interface_index, 0, out.message);
                ASSERT_TRUE(helper().send(bytes, STEP_TIMEOUT)) << "writing to the helper";
            }
            if (!locked_at && clock.snapshot().state == ClockState::locked) {
                locked_at = called_at = std::chrono::steady_clock::now();
            }
            if (called_at && std::chrono::steady_clock::now() >= *called_at + 1s) {
                called_at = std::chrono::steady_clock::now();
                each_second();
            }
        }
        ASSERT_TRUE(locked_at) << "not locked within " << LOCK_BOUND.count() << " s\n" << master_->output();
    }

    /// The path delay an e2e slave measures against ptp4l as an e2e master,
    /// each with a helper and a master of their own.
    std::optional<double> e2e_path_delay() {
        start_running_helper({"--timestamps", "kernel", "--kernel-filter"});
        start_master(false);
        if (HasFatalFailure()) {
            return std::nullopt;
        }
        SlaveClock e2e{SlaveOptions{}};
        run_clock(e2e);
        return e2e.path_delay_ns();
    }

    /// Our PDELAY_REQ as the peer's end received it, among what `probe` got.
    std::optional<ProbedDatagram> our_request(const IpProbe& probe) {
        for (int i = 0; i < 2000; ++i) {
            std::expected<ProbedDatagram, std::string> got = probe.receive(100ms);
            if (!got) {
                return std::nullopt;
            }
            std::optional<PtpHeaderView> view = read_ptp_header(got->bytes);
            if (view && view->header.message_type == PTP_PDELAY_REQ &&
                view->header.source_port_identity.clock_identity == helper_clock_id()) {
                return *got;
            }
        }
        return std::nullopt;
    }

    std::optional<Ptp4l> master_;
    unsigned sent_[16] = {};
};

// The e2e delay is measured before and after the p2p phase and their mean
// taken, so that a change of the machine's load during the test moves the
// reference with the peer delays: on a shared machine the delays of these
// software stamps follow the load.
TEST_F(PeerDelayWithPtp4l, LocksInP2pModeWithAPeerDelayLikeTheEndToEndPathDelay) {
    std::optional<double> e2e_before;
    ASSERT_NO_FATAL_FAILURE(e2e_before = e2e_path_delay());

    // The driver starts the helper with --peer-delay in p2p mode.
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"--timestamps", "kernel", "--kernel-filter", "--peer-delay"}));
    std::expected<IpProbe, std::string> probe =
        IpProbe::open(peer_netns(), link().peer_interface, PTP_EVENT_PORT, {PDELAY_GROUP});
    ASSERT_TRUE(probe) << probe.error();
    ASSERT_NO_FATAL_FAILURE(start_master(true));
    std::fill(std::begin(sent_), std::end(sent_), 0u);
    SlaveOptions options;
    options.delay_mechanism = DelayMechanism::p2p;
    SlaveClock p2p(options);
    // ptp4l's figure follows its last few exchanges: the median of its
    // readings over the settling.
    std::vector<double> theirs;
    ASSERT_NO_FATAL_FAILURE(run_clock(p2p, [&] {
        if (std::optional<double> d = ptp4l_peer_delay("/tmp/ptp4l-" + peer_netns() + "-pdelay")) {
            theirs.push_back(*d);
        }
    }));
    ASSERT_TRUE(p2p.path_delay_ns());
    double our_peer_delay = *p2p.path_delay_ns();
    std::optional<double> their_peer_delay;
    if (!theirs.empty()) {
        std::ranges::sort(theirs);
        their_peer_delay = theirs[theirs.size() / 2];
    }
    std::optional<ProbedDatagram> request = our_request(*probe);
    const unsigned sent_delay_req = sent_[PTP_DELAY_REQ];

    std::optional<double> e2e_after;
    ASSERT_NO_FATAL_FAILURE(e2e_after = e2e_path_delay());
    ASSERT_TRUE(e2e_before && e2e_after);
    const double e2e_delay = (*e2e_before + *e2e_after) / 2;

    std::printf("[ figures ] e2e path delay %.0f ns (%.0f before, %.0f after); p2p: our peer delay %.0f ns, "
                "ptp4l's %.0f ns (median of %zu readings)\n",
                e2e_delay, *e2e_before, *e2e_after, our_peer_delay, their_peer_delay.value_or(-1), theirs.size());
    EXPECT_EQ(sent_delay_req, 0u);
    EXPECT_GT(sent_[PTP_PDELAY_REQ], 0u);
    EXPECT_GT(sent_[PTP_PDELAY_RESP], 0u) << "ptp4l's PDELAY_REQs not answered";
    // The last response's acknowledgement may still be on its way.
    EXPECT_GE(sent_[PTP_PDELAY_RESP_FOLLOW_UP] + 1, sent_[PTP_PDELAY_RESP]);
    EXPECT_LE(sent_[PTP_PDELAY_RESP_FOLLOW_UP], sent_[PTP_PDELAY_RESP]);
    ASSERT_GT(e2e_delay, 0);
    // Ours came out 0.6-0.8 of the e2e delay on a quiet machine and down to
    // 0.3 under the load of the whole test run: only a gross error (a sign,
    // a lost correction, mixed clocks) is caught here.
    EXPECT_GT(our_peer_delay, 0);
    EXPECT_LE(our_peer_delay, e2e_delay * 2);
    ASSERT_TRUE(their_peer_delay) << "no peerMeanPathDelay from pmc";
    EXPECT_GE(*their_peer_delay, e2e_delay / 2);
    EXPECT_LE(*their_peer_delay, e2e_delay * 2);

    ASSERT_TRUE(request) << "no PDELAY_REQ of ours reached the peer";
    EXPECT_EQ(request->destination_address, PDELAY_GROUP);
    EXPECT_EQ(request->ttl, 1);
}

// The whole clock: it starts its helper (with --peer-delay) from the
// helper's namespace, which the thread entering it gives the clock's thread
// and every helper it starts.
TEST_F(PeerDelayWithPtp4l, TheClockInP2pModeLocks) {
    ASSERT_NO_FATAL_FAILURE(start_master(true));
    std::optional<Clock> clock;
    {
        std::expected<NetnsEntry, std::string> entry = NetnsEntry::enter(helper_netns());
        ASSERT_TRUE(entry) << entry.error();
        ClockOptions options;
        options.helper_path = helper_path();
        options.helper.interfaces = {link().helper_interface};
        options.slave.delay_mechanism = DelayMechanism::p2p;
        std::expected<Clock, std::string> opened = Clock::open(std::move(options));
        ASSERT_TRUE(opened) << opened.error();
        clock.emplace(std::move(*opened));
        ASSERT_TRUE(clock->start());
    }
    const auto end = std::chrono::steady_clock::now() + LOCK_BOUND;
    while (clock->now().state != ClockState::locked && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(clock->now().state, ClockState::locked) << master_->output();
    for (const ClockEvent& e : clock->take_events()) {
        EXPECT_NE(e.kind, ClockEvent::Kind::peer_delay_fault) << e.reason;
    }
    HelperEnd ended = clock->shutdown();
    EXPECT_EQ(ended.kind, HelperEndKind::orderly) << ended.reason;
}

}  // namespace
}  // namespace mivo_ptp::system_tests
