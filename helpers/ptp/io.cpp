// The poller.
#include "io.hpp"

#include "panic.hpp"

namespace mivo_ptp_helper::io {

// `k` is the interface's place in the pair list, as in `ReadySocket::position`, not an index into
// the wait set.
const UdpSocket& PollResult::event_socket(std::size_t k) const {
    if (k >= sockets_.size()) {
        fatal("event socket position out of range");
    }
    return sockets_[k].event;
}

const UdpSocket& PollResult::general_socket(std::size_t k) const {
    if (k >= sockets_.size()) {
        fatal("general socket position out of range");
    }
    return sockets_[k].general;
}

}  // namespace mivo_ptp_helper::io

namespace mivo_ptp_helper::io::imp {

// The sizes are taken from the member, since the parameter has been moved from. The two extra
// entries are standard input and the extension's descriptor.
Poll::Poll(std::vector<SocketPair> sockets, Stdin in, Stdout out)
    : sockets_(std::move(sockets)), stdin_(in), stdout_(out) {
    poll_fds_.reserve(2 * sockets_.size() + 2);
    ready_.reserve(2 * sockets_.size());
}

Result<Poll> Poll::new_(std::vector<SocketPair> sockets, Stdin in, Stdout out) {
    return Poll(std::move(sockets), in, out);
}

// Standard input is tested first because its index, 2n, is even and would pass for an event
// socket. With two interfaces `len` is 5: entry 3 is a general socket, entry 4 standard input.
std::string_view Poll::fd_name(std::size_t i, std::size_t len) {
    if (i + 1 == len) {
        return "stdin";
    }
    return i % 2 == 0 ? "event socket" : "general socket";
}

Error Poll::poll_error(std::size_t i, std::size_t len) {
    return Error::new_(fmt::format("Poll error on {} for interface {}", fd_name(i, len), i / 2));
}

Error Poll::poll_error(std::size_t i, std::size_t len, const IoError& cause) {
    return Error::new_(fmt::format("Poll error on {} for interface {}", fd_name(i, len), i / 2), cause);
}

// The order is fixed: event and general socket per interface, standard input, then the extension's
// descriptor. `evaluate`, `fd_name` and `ready_entry` derive their meaning from the index alone.
// Clearing keeps the reserved storage.
void Poll::rebuild_wait_set() {
    poll_fds_.clear();
    for (const SocketPair& pair : sockets_) {
        poll_fds_.push_back(pollfd{pair.event.fd(), POLLIN, 0});
        poll_fds_.push_back(pollfd{pair.general.fd(), POLLIN, 0});
    }
    // With no events requested, poll still reports errors and hang-ups, so a closed standard input
    // is noticed while frames are held back.
    const short stdin_events = extension_ != nullptr && !extension_->wants_stdin() ? 0 : POLLIN;
    poll_fds_.push_back(pollfd{stdin_.fd(), stdin_events, 0});
    if (extension_ != nullptr && extension_->watched_fd() >= 0) {
        poll_fds_.push_back(pollfd{extension_->watched_fd(), POLLIN, 0});
    }
}

Result<PollResult> Poll::poll() {
    rebuild_wait_set();
    // Asked anew before each wait, as the extension's bound may change; without an extension the
    // wait is unbounded.
    const int timeout = extension_ != nullptr ? extension_->wait_timeout_ms() : -1;
    int rc;
    do {
        // A signal restarts the wait with the full timeout, so an interrupted wait can last longer
        // than the extension's bound.
        rc = ::poll(poll_fds_.data(), poll_fds_.size(), timeout);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        return std::unexpected(Error::new_("Failed polling", IoError::last_os_error()));
    }
    // With a bound, 0 means that the time ran out, and `evaluate` then yields a result with
    // nothing ready.
    if (rc == 0 && timeout < 0) {
        fatal("poll returned without a ready entry although it has no timeout");
    }
    return evaluate();
}

Result<PollResult> Poll::evaluate() {
    // Sockets and standard input; the extension's descriptor, if any, comes after.
    const std::size_t len = 2 * sockets_.size() + 1;
    // One scan: the first entry with an error or a hang-up decides, before
    // any later entry is looked at; the ready list of a wait that ends so is
    // of no use.
    ready_.clear();
    // The bound stops before standard input, which is handled after the loop.
    for (std::size_t i = 0; i + 1 < len; ++i) {
        const short ev = poll_fds_[i].revents;
        if (ev & (POLLERR | POLLNVAL | POLLHUP)) [[unlikely]] {
            if (Result<void> r = judge_trouble(i, len, ev); !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        // Also reached when the extension took the entry's error, so a socket with both a stamp
        // and a datagram is still listed as ready.
        if (ev & POLLIN) {
            ready_.push_back(ready_entry(i));
        }
    }
    const short stdin_ev = poll_fds_[len - 1].revents;
    // Trouble goes first here too: a hang-up ends the wait even if POLLIN is set with it.
    if (stdin_ev & (POLLERR | POLLNVAL | POLLHUP)) [[unlikely]] {
        if (Result<void> r = judge_trouble(len - 1, len, stdin_ev); !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    std::optional<Stdin> in;
    if (stdin_ev & POLLIN) {
        in = stdin_;
    }
    // The size test comes first because the entry may be absent. Any event counts, an error
    // included.
    bool watched_ready = poll_fds_.size() > len && poll_fds_[len].revents != 0;
    // The result holds views of `ready_` and `sockets_`, not copies; the next wait clears the
    // ready list under it.
    return PollResult(ready_, sockets_, stdout_, in, watched_ready);
}

// On one entry the error wins over the hang-up. A socket's POLLERR is first
// the extension's to read (kernel-stamp mode).
Result<void> Poll::judge_trouble(std::size_t i, std::size_t len, short ev) {
    // POLLNVAL excludes the extension, and so does the last entry, standard input, which has no
    // `ReadySocket`.
    if (extension_ != nullptr && i + 1 < len && (ev & (POLLERR | POLLNVAL)) == POLLERR) {
        if (Result<void> taken = extension_->socket_error(ready_entry(i), i, len); !taken) {
            return taken;
        }
        // Only the error is settled: with POLLERR and POLLHUP both set, the hang-up remains and
        // still ends the wait below.
        ev = static_cast<short>(ev & ~POLLERR);
    }
    if (ev & (POLLERR | POLLNVAL)) {
        return std::unexpected(poll_error(i, len));
    }
    if (ev & POLLHUP) {
        return std::unexpected(
            Error::new_(fmt::format("Hang up during polling on {} for interface {}", fd_name(i, len), i / 2)));
    }
    return {};
}

// Inverts the layout of the wait set: entry 5 is the general socket of interface 2. Valid for
// socket entries only; the index of standard input would point past the pairs.
ReadySocket Poll::ready_entry(std::size_t i) const {
    const SocketPair& pair = sockets_[i / 2];
    if (i % 2 == 0) {
        return ReadySocket{i / 2, SocketType::EventSocket, &pair.event};
    }
    return ReadySocket{i / 2, SocketType::GeneralSocket, &pair.general};
}

}  // namespace mivo_ptp_helper::io::imp
