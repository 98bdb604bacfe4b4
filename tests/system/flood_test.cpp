// The helper under a flood: two threads of the test send datagrams from the
// peer's namespace as fast as the link takes them, one on each PTP port, a
// mix of messages to forward, messages to drop and datagrams that do not
// parse; meanwhile the test, as the main process, sends its own messages one
// after the other and reads both output streams. Every forwarded datagram
// must be one that was sent, unchanged and of a kind that passes; every sent
// message must be acknowledged in order. Datagrams may be lost in the
// kernel's queues; that is counted, not failed. The time from writing a
// frame to reading its acknowledgement is printed, never asserted: it is what
// bounding the drain of each socket buys.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "fault_fixture.hpp"
#include "flood_check.hpp"
#include "flood_tap.hpp"
#include "flood_traffic.hpp"

namespace mivo_ptp::system_tests {
namespace {

constexpr std::uint64_t MIN_DATAGRAMS_PER_SENDER = 100'000;
// A slow build of the test reads more slowly than the helper writes, which
// stretches the own messages' round trips; these bounds keep the flood, and
// so the test, short all the same.
constexpr std::uint64_t MAX_DATAGRAMS_PER_SENDER = 2'000'000;
constexpr std::chrono::seconds MAX_FLOOD_TIME{10};
constexpr std::uint16_t OWN_MESSAGES = 2000;

struct FloodControl {
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
};

struct SenderTally {
    FloodCounts sent{};
    std::uint64_t refused = 0;  // ENOBUFS: not sent, so not counted
    int error = 0;              // errno of a failure that stopped the sender
    std::chrono::steady_clock::duration elapsed{};
};

bool keep_sending(std::uint32_t index, const FloodControl& control, std::chrono::steady_clock::time_point deadline) {
    if (index >= MAX_DATAGRAMS_PER_SENDER) {
        return false;
    }
    if (index >= MIN_DATAGRAMS_PER_SENDER && control.stop.load(std::memory_order_relaxed)) {
        return false;
    }
    return index % 1024 != 0 || std::chrono::steady_clock::now() < deadline;
}

// Sends until told to stop, but at least the minimum and within the bounds.
void flood(const PeerSocket& peer, std::uint16_t sender, FloodControl& control, SenderTally& tally) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(peer.port());
    ::inet_pton(AF_INET, PTP_MULTICAST_GROUP, &group.sin_addr);
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point deadline = start + MAX_FLOOD_TIME;
    for (std::uint32_t index = 0; keep_sending(index, control, deadline); ++index) {
        Bytes datagram = flood_datagram(sender, index, FAULT_HELPER_CLOCK_ID);
        if (::sendto(peer.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                     sizeof group) >= 0) {
            ++tally.sent[static_cast<std::size_t>(flood_kind(index))];
        } else if (errno == ENOBUFS || errno == EAGAIN) {
            ++tally.refused;
        } else {
            tally.error = errno;
            break;
        }
    }
    tally.elapsed = std::chrono::steady_clock::now() - start;
    control.running.fetch_sub(1);
}

std::uint64_t total(const FloodCounts& counts) {
    std::uint64_t sum = 0;
    for (std::uint64_t c : counts) {
        sum += c;
    }
    return sum;
}

double percentile(const std::vector<double>& sorted_values, double p) {
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted_values.size()));
    return sorted_values[std::min(sorted_values.size() - 1, at)];
}

struct FloodFigures {
    FloodCounts sent{};
    FloodCounts forwarded{};
    std::uint64_t invalid_warnings = 0;
    std::chrono::steady_clock::duration flood_time{};
    std::vector<double> ack_latencies_us;  // write of the frame to read of its ack
    std::size_t acks_under_flood = 0;      // read while a sender was still sending
};

void property(const char* name, double value) {
    ::testing::Test::RecordProperty(name, std::to_string(value));
}

void report(FloodFigures f) {
    std::sort(f.ack_latencies_us.begin(), f.ack_latencies_us.end());
    std::uint64_t passing = 0;
    std::cout << "[ figures  ] flood, datagrams by kind (sent / forwarded):\n";
    for (std::size_t k = 0; k < FLOOD_KIND_COUNT; ++k) {
        FloodKind kind = static_cast<FloodKind>(k);
        passing += flood_kind_passes(kind) ? f.sent[k] : 0;
        std::cout << "[ figures  ]   " << flood_kind_name(kind) << ": " << f.sent[k] << " / " << f.forwarded[k]
                  << "\n";
    }
    double seconds = std::chrono::duration<double>(f.flood_time).count();
    double p50 = percentile(f.ack_latencies_us, 0.50);
    double p99 = percentile(f.ack_latencies_us, 0.99);
    double max = f.ack_latencies_us.back();
    std::uint64_t lost = passing - total(f.forwarded);
    std::cout << "[ figures  ] sent " << total(f.sent) << " in " << seconds << " s, to forward " << passing
              << ", forwarded " << total(f.forwarded) << ", lost in kernel queues " << lost
              << ", invalid-datagram warnings " << f.invalid_warnings << "\n"
              << "[ figures  ] ack latency over " << f.ack_latencies_us.size() << " frames (" << f.acks_under_flood
              << " under the flood): p50 " << p50 << " us, p99 " << p99 << " us, max " << max << " us\n";
    property("datagrams_sent", static_cast<double>(total(f.sent)));
    property("datagrams_forwarded", static_cast<double>(total(f.forwarded)));
    property("datagrams_lost", static_cast<double>(lost));
    property("acks_under_flood", static_cast<double>(f.acks_under_flood));
    property("ack_p50_us", p50);
    property("ack_p99_us", p99);
    property("ack_max_us", max);
}

// Declared after the sender threads, so that it tells them to stop before
// they are joined, on every way out of the scope.
struct StopOnExit {
    FloodControl& control;
    ~StopOnExit() { control.stop = true; }
};

class HelperFlood : public FaultTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FaultTest::SetUp());
        if (IsSkipped()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(start_helper_with_identity());
        std::expected<PeerSocket, std::string> event = open_peer(PTP_EVENT_PORT);
        ASSERT_TRUE(event) << event.error();
        std::expected<PeerSocket, std::string> general = open_peer(PTP_GENERAL_PORT);
        ASSERT_TRUE(general) << general.error();
        event_peer_.emplace(std::move(*event));
        general_peer_.emplace(std::move(*general));
        ASSERT_NO_FATAL_FAILURE(take_startup_records());
    }

    // Provokes a warning and takes every record up to it, so that the tap
    // starts on a quiet helper with nothing of the startup left to read.
    void take_startup_records() {
        ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_raw_frame(0, CLOCK_ID, {})));
        for (;;) {
            SessionEvent event = helper().next_event(STEP_TIMEOUT);
            const RecordEvent* record = std::get_if<RecordEvent>(&event);
            ASSERT_NE(record, nullptr) << describe(event);
            if (record->record.text == "Unexpected stdin message type 2") {
                return;
            }
            ASSERT_TRUE(record->record.level == LEVEL_INFO || record->record.level == LEVEL_DEBUG)
                << describe(record->record);
        }
    }

    // The main process's part: one own message after the other, each
    // awaited. The tap reads everything else meanwhile.
    void send_own_messages(StreamTap& tap, const FloodControl& control, FloodFigures& figures) {
        for (std::uint16_t seq = 0; seq < OWN_MESSAGES; ++seq) {
            std::chrono::steady_clock::time_point written = std::chrono::steady_clock::now();
            std::uint64_t before = monotonic_ns();
            std::expected<void, std::string> sent = helper().process().write_stdin(own_delay_req_frame(seq), STEP_TIMEOUT);
            ASSERT_TRUE(sent) << "own message " << seq << ": " << sent.error();
            std::expected<AckArrival, std::string> ack = tap.wait_for_ack(seq, STEP_TIMEOUT);
            ASSERT_TRUE(ack) << "own message " << seq << ": " << ack.error();
            figures.ack_latencies_us.push_back(
                std::chrono::duration<double, std::micro>(ack->read_at - written).count());
            figures.acks_under_flood += control.running.load() > 0 ? 1 : 0;
            ASSERT_EQ(ack->ack, (SendTimeAckFrame{ack->ack.send_time, PTP_DELAY_REQ, 0, seq}))
                << "acknowledgements out of order at " << seq;
            ASSERT_GE(ack->ack.send_time, before);
        }
    }

    // Runs the flood with the own messages in its midst.
    void flood_and_send(StreamTap& tap, FloodFigures& figures) {
        FloodControl control;
        control.running = 2;
        SenderTally event_tally;
        SenderTally general_tally;
        {
            std::jthread event_sender(flood, std::cref(*event_peer_), FLOOD_EVENT_SENDER, std::ref(control),
                                      std::ref(event_tally));
            std::jthread general_sender(flood, std::cref(*general_peer_), FLOOD_GENERAL_SENDER, std::ref(control),
                                        std::ref(general_tally));
            StopOnExit stop_senders{control};
            ASSERT_NO_FATAL_FAILURE(send_own_messages(tap, control, figures));
        }
        ASSERT_EQ(event_tally.error, 0) << "event sender: " << std::strerror(event_tally.error);
        ASSERT_EQ(general_tally.error, 0) << "general sender: " << std::strerror(general_tally.error);
        for (std::size_t k = 0; k < FLOOD_KIND_COUNT; ++k) {
            figures.sent[k] = event_tally.sent[k] + general_tally.sent[k];
        }
        figures.flood_time = std::max(event_tally.elapsed, general_tally.elapsed);
        ASSERT_GE(total(figures.sent), 2 * MIN_DATAGRAMS_PER_SENDER) << "the flood was cut short by its time bound";
    }

    // Once what was still queued has come out, one marker per port shows
    // that nothing more is on its way.
    void drain_the_rest(StreamTap& tap) {
        std::expected<void, std::string> quiet = tap.wait_for_quiet(std::chrono::milliseconds(300), STEP_TIMEOUT);
        ASSERT_TRUE(quiet) << quiet.error();
        for (const PeerSocket* peer : {&*event_peer_, &*general_peer_}) {
            std::expected<std::uint64_t, std::string> sent = peer->send_to_group(flood_marker(peer->port()));
            ASSERT_TRUE(sent) << sent.error();
        }
        std::expected<void, std::string> markers = tap.wait_for_markers(2, STEP_TIMEOUT);
        ASSERT_TRUE(markers) << markers.error();
    }

    std::optional<PeerSocket> event_peer_;
    std::optional<PeerSocket> general_peer_;
};

TEST_F(HelperFlood, ForwardsOnlyWhatPassesAndAcknowledgesEveryMessageInOrder) {
    FloodFigures figures;
    StreamTap tap(helper().process().stdout_fd(), helper().process().stderr_fd(), FLOOD_MARKER_SENDER);
    ASSERT_NO_FATAL_FAILURE(flood_and_send(tap, figures));
    ASSERT_NO_FATAL_FAILURE(drain_the_rest(tap));
    ASSERT_FALSE(helper().process().wait(std::chrono::milliseconds(0)).has_value())
        << "the helper has gone: " << helper().process().exit_info()->describe();

    TapOutput output = tap.stop();
    std::expected<FloodVerdict, std::string> verdict = check_flood_output(output, FAULT_HELPER_CLOCK_ID, OWN_MESSAGES);
    ASSERT_TRUE(verdict) << verdict.error();
    figures.forwarded = verdict->forwarded;
    figures.invalid_warnings = verdict->invalid_warnings;
    for (std::size_t k = 0; k < FLOOD_KIND_COUNT; ++k) {
        EXPECT_LE(figures.forwarded[k], figures.sent[k]) << flood_kind_name(static_cast<FloodKind>(k));
    }
    report(std::move(figures));

    std::expected<SessionOutput, std::string> end = finish_helper();
    ASSERT_TRUE(end) << end.error();
    EXPECT_TRUE(end->frames.empty()) << describe(end->frames.front());
    expect_exit_with_error(*end, {"Failed polling", "Hang up during polling on stdin for interface 1"});
}

}  // namespace
}  // namespace mivo_ptp::system_tests
