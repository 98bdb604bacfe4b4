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
               imp::Stdout out, std::optional<imp::Stdin> in, bool watched_ready = false)
        : ready_(ready), sockets_(sockets), stdout_(out), stdin_(in), watched_ready_(watched_ready) {}

    std::span<const ReadySocket> ready_sockets() const { return ready_; }
    std::span<const SocketPair> sockets() const { return sockets_; }
    // A position outside the pair list is a fatal internal error.
    const UdpSocket& event_socket(std::size_t k) const;
    const UdpSocket& general_socket(std::size_t k) const;
    std::optional<imp::Stdin> stdin() const { return stdin_; }
    imp::Stdout stdout() const { return stdout_; }
    // Whether the wait extension's own descriptor became ready (kernel-stamp
    // mode: its clock-set timer fired).
    bool watched_ready() const { return watched_ready_; }

private:
    std::span<const ReadySocket> ready_;
    std::span<const SocketPair> sockets_;
    imp::Stdout stdout_;
    std::optional<imp::Stdin> stdin_;
    bool watched_ready_;
};

}  // namespace mivo_ptp_helper::io

namespace mivo_ptp_helper::io::imp {

// What a stamp strategy adds to the wait (kernel-stamp mode; the default mode
// adds nothing). A waiting transmit stamp makes a socket report POLLERR, so a
// socket's error is first the strategy's to read.
class WaitExtension {
public:
    // A descriptor of the extension's own (not owned), watched after standard
    // input, or -1; its readiness shows as PollResult::watched_ready.
    virtual int watched_fd() const = 0;
    // POLLERR without POLLNVAL on socket entry `i` of a set of `len` entries,
    // met in wait-set order, before the entry's hang-up and before any later
    // entry is looked at. Success lets the wait go on as if the entry had no
    // error; a failure ends the wait with it.
    virtual Result<void> socket_error(const ReadySocket& socket, std::size_t i, std::size_t len) = 0;
    // The longest the next wait may last, in milliseconds; -1 for no bound.
    virtual int wait_timeout_ms() const = 0;
    // Whether the next wait asks standard input for a frame. Without, the
    // entry still reports a hang-up or an error.
    virtual bool wants_stdin() const = 0;

protected:
    ~WaitExtension() = default;
};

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
    // "Poll error on {} for interface {}" for entry i of a set of len
    // entries, without a cause or with the failure that showed it.
    static Error poll_error(std::size_t i, std::size_t len);
    static Error poll_error(std::size_t i, std::size_t len, const IoError& cause);

    // Hands in what a stamp strategy adds to the wait, once before the first
    // wait; without it the wait is exactly the one described above.
    void extend(WaitExtension& extension) { extension_ = &extension; }

    // The two halves of a wait around the `poll` call, open to tests:
    // rebuilding the wait set in place, and evaluating the returned events.
    void rebuild_wait_set();
    Result<PollResult> evaluate();
    std::span<pollfd> wait_set() { return poll_fds_; }

private:
    Poll(std::vector<SocketPair> sockets, Stdin in, Stdout out);
    // The ready-list entry of socket entry i of the wait set.
    ReadySocket ready_entry(std::size_t i) const;
    // Entry i reported `ev` with an error or a hang-up: the error that ends
    // the wait, or success when the extension took a socket's error.
    [[gnu::cold]] Result<void> judge_trouble(std::size_t i, std::size_t len, short ev);

    std::vector<SocketPair> sockets_;
    std::vector<pollfd> poll_fds_;
    std::vector<ReadySocket> ready_;
    Stdin stdin_;
    Stdout stdout_;
    WaitExtension* extension_ = nullptr;
};

}  // namespace mivo_ptp_helper::io::imp
