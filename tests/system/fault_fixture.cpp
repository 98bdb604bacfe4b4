// The shared checks of the fault and flood tests. Each expectation compares
// whole frames with bytes spelled out in wire.hpp, so a frame that is cut,
// shifted or stamped at the wrong moment fails here.
#include "fault_fixture.hpp"

#include <csignal>
#include <fstream>
#include <thread>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include "mivo_ptp/owned_fd.hpp"
#include "netns.hpp"
#include "proc_info.hpp"

namespace mivo_ptp::system_tests {

// The sequence id is the only input that varies, so a check can rebuild the expected bytes from it
// and need not keep what was sent.
Bytes own_delay_req(std::uint16_t sequence_id) {
    return build_delay_req(clock_identity_from_u64(FAULT_HELPER_CLOCK_ID), 1, sequence_id, 0, PtpTimestamp{});
}

Bytes own_delay_req_frame(std::uint16_t sequence_id, std::uint8_t position) {
    return encode_packet_frame(false, position, sequence_id, own_delay_req(sequence_id));
}

// The id goes into the header and also into the timestamp: id 3 carries {3, 7}, so two Syncs with
// different ids differ in both places.
Bytes peer_sync(std::uint16_t sequence_id) {
    return build_sync(clock_identity_from_u64(PEER_CLOCK_ID), 1, sequence_id, 0, PtpTimestamp{sequence_id, 7});
}

std::expected<void, std::string> wait_for_process_state(pid_t pid, char state, std::chrono::milliseconds timeout) {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    // The deadline is tested before each read, so a zero timeout fails without looking at the
    // process once, and the message then shows an empty state.
    while (std::chrono::steady_clock::now() < deadline) {
        std::expected<std::string, std::string> field = proc_status_field(pid, "State");
        if (!field) {
            return std::unexpected(field.error());
        }
        // The kernel writes the state as a letter and a word, such as "T (stopped)", so only the
        // first character is compared; front() needs the empty check before it.
        if (!field->empty() && field->front() == state) {
            return {};
        }
        last = *field;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::unexpected("process " + std::to_string(pid) + " still in state '" + last + "', not '" + state +
                           "'");
}


// /proc/PID/syscall of a sleeping task starts with the call's number and its
// first argument in hex ("1 0x1 ..."); of a running one it is "running".
bool blocked_on_stdout(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string first_argument;
    in >> number >> first_argument;
    // "running" does not parse as a number and leaves the stream failed, as does a file that could
    // not be opened, so testing `in` first turns both into false. The answer is a snapshot: the
    // task may wake right after it.
    return in && number == SYS_write && first_argument == "0x1";
}


void FaultTest::start_helper_with_identity(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", FAULT_HELPER_CLOCK_ID_ARG};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_NO_FATAL_FAILURE(start_running_helper(all));
    // The DELAY_REQs built here carry the fixed identity, so a helper that took another one has to
    // fail now and not in some later comparison.
    ASSERT_EQ(helper_clock_id(), clock_identity_from_u64(FAULT_HELPER_CLOCK_ID));
}


std::expected<PacketFrame, std::string> FaultTest::next_packet_frame() {
    std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
    if (!frame) {
        return std::unexpected(frame.error().message);
    }
    if (const PacketFrame* packet = std::get_if<PacketFrame>(&*frame)) {
        return *packet;
    }
    return std::unexpected("not a packet frame: " + describe(*frame));
}

void FaultTest::expect_ack(std::uint16_t sequence_id, std::uint64_t not_before) {
    std::expected<Frame, WaitError> ack = helper().wait_for_frame(STEP_TIMEOUT);
    // Read before any check runs, so that the upper bound on the send time stays close to the
    // arrival.
    std::uint64_t arrived = monotonic_ns();
    ASSERT_TRUE(ack) << ack.error().message;
    const SendTimeAckFrame* fields = std::get_if<SendTimeAckFrame>(&*ack);
    ASSERT_NE(fields, nullptr) << describe(*ack);
    // The send time can't be known beforehand, so the frame's own value is put into the expected
    // bytes. This comparison therefore proves every other field, and the two bounds below judge
    // the time.
    EXPECT_EQ(wire_form(*ack), send_time_ack_bytes(fields->send_time, PTP_DELAY_REQ, 0, sequence_id))
        << hex(wire_form(*ack));
    EXPECT_GE(fields->send_time, not_before);
    EXPECT_LE(fields->send_time, arrived);
}

void FaultTest::expect_sent_and_acknowledged(const PeerSocket& peer, std::uint16_t sequence_id) {
    // Taken before the frame is written: a later reading could exceed a correct send time and fail
    // the lower bound.
    std::uint64_t before = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(send_to_helper(own_delay_req_frame(sequence_id)));
    ASSERT_NO_FATAL_FAILURE(expect_ack(sequence_id, before));
    // The acknowledgement has been taken off the helper's output by now, so the next frame read
    // there belongs to whatever the test does next.
    std::expected<Datagram, std::string> datagram = peer.receive(STEP_TIMEOUT);
    ASSERT_TRUE(datagram) << datagram.error();
    EXPECT_EQ(datagram->bytes, own_delay_req(sequence_id)) << hex(datagram->bytes);
}

void FaultTest::expect_forwarded(const PeerSocket& peer, const Bytes& sync) {
    std::expected<std::uint64_t, std::string> sent = peer.send_to_group(sync);
    ASSERT_TRUE(sent) << sent.error();
    std::expected<PacketFrame, std::string> frame = next_packet_frame();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->message, sync) << hex(frame->message);
    // The port the peer sends on decides the frame type expected: GENERAL for the general port,
    // EVENT otherwise.
    EXPECT_EQ(frame->general, peer.port() == PTP_GENERAL_PORT);
    EXPECT_GE(frame->timestamp, *sent);
}

void FaultTest::stop_helper() {
    std::expected<void, std::string> sent = helper().process().kill(SIGSTOP);
    ASSERT_TRUE(sent) << sent.error();
    // kill() returns once the signal is generated, which may be before the process has stopped, so
    // the state is polled until it shows 'T'.
    std::expected<void, std::string> stopped = wait_for_process_state(helper().process().pid(), 'T', STEP_TIMEOUT);
    ASSERT_TRUE(stopped) << stopped.error();
}

}  // namespace mivo_ptp::system_tests
