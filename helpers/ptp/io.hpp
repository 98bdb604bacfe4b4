// The poller: the one wait of the relay loop over every PTP socket and
// standard input. Standard output is never waited on; frames are written to
// it directly through the handles of streams.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <poll.h>

#include "error.hpp"
#include "net.hpp"
#include "streams.hpp"

namespace mivo_ptp_helper::io {

// Which of an interface's two PTP sockets.
enum class SocketType : std::uint8_t {
    EventSocket = 0,    // port 319
    GeneralSocket = 1,  // port 320
};

constexpr std::string_view socket_type_name(SocketType t) {
    return t == SocketType::EventSocket ? "EventSocket" : "GeneralSocket";
}

}  // namespace mivo_ptp_helper::io

template <>
struct fmt::formatter<mivo_ptp_helper::io::SocketType> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(mivo_ptp_helper::io::SocketType t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(mivo_ptp_helper::io::socket_type_name(t), ctx);
    }
};

namespace mivo_ptp_helper::io {

using net::imp::UdpSocket;

// The two PTP sockets of one interface.
struct SocketPair {
    UdpSocket event;
    UdpSocket general;
};

// One readable socket found by a wait.
struct ReadySocket {
    std::size_t position;  // place of the interface in the selected list
    SocketType type;
    const UdpSocket* socket;
};

// What one wait found. Refers into the poller and is valid until its next wait.
class PollResult {
public:
    PollResult(std::span<const ReadySocket> ready, std::span<const SocketPair> sockets,
               imp::Stdout out, std::optional<imp::Stdin> in,
               std::span<const ReadySocket> error_queues = {}, bool clock_set = false)
        : ready_(ready), sockets_(sockets), stdout_(out), stdin_(in), error_queues_(error_queues),
          clock_set_(clock_set) {}

    std::span<const ReadySocket> ready_sockets() const { return ready_; }
    std::span<const SocketPair> sockets() const { return sockets_; }
    // A position outside the pair list is a fatal internal error.
    const UdpSocket& event_socket(std::size_t k) const;
    const UdpSocket& general_socket(std::size_t k) const;
    std::optional<imp::Stdin> stdin() const { return stdin_; }
    imp::Stdout stdout() const { return stdout_; }
    // Kernel-stamp mode only: the sockets that reported POLLERR, whose error
    // queues the caller must read (see Poll::accept_error_queues), and
    // whether the clock-set timer fired.
    std::span<const ReadySocket> error_queues() const { return error_queues_; }
    bool clock_set() const { return clock_set_; }

private:
    std::span<const ReadySocket> ready_;
    std::span<const SocketPair> sockets_;
    imp::Stdout stdout_;
    std::optional<imp::Stdin> stdin_;
    std::span<const ReadySocket> error_queues_;
    bool clock_set_;
};

}  // namespace mivo_ptp_helper::io

namespace mivo_ptp_helper::io::imp {

class Poll {
public:
    // Takes ownership of the pairs; reserves the wait set (2n+1 entries) and
    // the ready list (2n entries) once, so that waiting never allocates.
    static Result<Poll> new_(std::vector<SocketPair> sockets, Stdin in = Stdin::acquire(),
                             Stdout out = Stdout::acquire());

    Result<PollResult> poll();
    Stdout stdout() const { return stdout_; }

    // Name of wait-set entry i of a set of len entries.
    static std::string_view fd_name(std::size_t i, std::size_t len);
    // "Poll error on {} for interface {}" for entry i of a set of len entries.
    static Error poll_error(std::size_t i, std::size_t len);

    // Kernel-stamp mode, chosen once before the first wait. A waiting
    // transmit stamp makes a socket report POLLERR: with error queues
    // accepted, POLLERR on a socket is handed to the caller in
    // `PollResult::error_queues` instead of ending the wait with an error,
    // and the caller decides (an empty queue is still the poll error).
    void accept_error_queues() { accept_error_queues_ = true; }
    // Adds descriptor `fd` (not owned) after standard input; its readiness
    // shows as `PollResult::clock_set`.
    void watch_clock_set(int fd) { clock_set_fd_ = fd; }

    // The two halves of a wait around the `poll` call, open to tests:
    // rebuilding the wait set in place, and evaluating the returned events.
    void rebuild_wait_set();
    Result<PollResult> evaluate();
    std::span<pollfd> wait_set() { return poll_fds_; }

private:
    Poll(std::vector<SocketPair> sockets, Stdin in, Stdout out);
    // The ready-list entry of socket entry i of the wait set.
    ReadySocket ready_entry(std::size_t i) const;

    std::vector<SocketPair> sockets_;
    std::vector<pollfd> poll_fds_;
    std::vector<ReadySocket> ready_;
    std::vector<ReadySocket> error_queues_;
    Stdin stdin_;
    Stdout stdout_;
    bool accept_error_queues_ = false;
    int clock_set_fd_ = -1;
};

}  // namespace mivo_ptp_helper::io::imp
