// What the fault and flood tests share: a helper started with a fixed clock
// identity, the main process's messages (DELAY_REQs carrying that identity),
// and the checks that a message was sent and acknowledged exactly, that a
// datagram was forwarded exactly, and that the helper has really stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <sys/types.h>

#include "netns_fixture.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {

inline constexpr std::uint64_t FAULT_HELPER_CLOCK_ID = 0x0011223344556677;
inline constexpr const char* FAULT_HELPER_CLOCK_ID_ARG = "0x0011223344556677";

/// A DELAY_REQ of the helper's own identity, port 1, domain 0.
Bytes own_delay_req(std::uint16_t sequence_id);

/// That DELAY_REQ in an EVENT frame for interface `position`.
Bytes own_delay_req_frame(std::uint16_t sequence_id, std::uint8_t position = 0);

/// A Sync of the peer's identity, distinct for each sequence id.
Bytes peer_sync(std::uint16_t sequence_id);

/// Waits until the State line of /proc/PID/status starts with `state`
/// ('T' for stopped, 'S' for sleeping).
std::expected<void, std::string> wait_for_process_state(pid_t pid, char state, std::chrono::milliseconds timeout);

/// Whether the process sleeps inside a write(2) to its descriptor 1: its
/// stdout pipe is full and nobody reads it.
bool blocked_on_stdout(pid_t pid);

class FaultTest : public NetnsTest {
protected:
    /// Starts the helper with the fixed identity (and `args` after it) and
    /// takes its CLOCK_ID.
    void start_helper_with_identity(const std::vector<std::string>& args = {});

    /// The next frame, which must be an EVENT or GENERAL frame.
    std::expected<PacketFrame, std::string> next_packet_frame();

    /// The next frame, which must be the SEND_TIME_ACK of an own DELAY_REQ
    /// with `sequence_id`, in its exact 15 bytes, stamped no earlier than
    /// `not_before` (monotonic ns) and no later than its arrival here.
    void expect_ack(std::uint16_t sequence_id, std::uint64_t not_before);

    /// Writes an own DELAY_REQ frame, expects its exact acknowledgement and
    /// the message, byte for byte, at `peer`.
    void expect_sent_and_acknowledged(const PeerSocket& peer, std::uint16_t sequence_id);

    /// Sends `sync` from `peer` and expects it as the next frame, unchanged.
    void expect_forwarded(const PeerSocket& peer, const Bytes& sync);

    /// Stops the helper with SIGSTOP and waits until it is stopped.
    void stop_helper();
};

}  // namespace mivo_ptp::system_tests
