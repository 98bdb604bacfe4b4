// Kernel-stamp mode (--timestamps kernel): the stamp strategy (stamps.hpp)
// that takes its times from the kernel's software stamps instead of the
// helper's own clock readings. Chosen once at startup.
//
// Receive: a ready socket is drained in one `recvmmsg`, every datagram with
// its SCM_TIMESTAMPING stamp (realtime), converted to monotonic time with the
// offset read at each wake-up; the relay loop writes the frames of one
// receive in one write. The wait: a waiting transmit stamp makes a socket
// report POLLERR, and the clock-set timer is watched, so the strategy extends
// the poller (io::imp::WaitExtension). Send: on event sockets of interfaces
// with software transmit stamps, the stamp of a send is taken from the
// socket's error queue, matched by the key the kernel counts per send
// (OPT_ID). The loop does not wait for it: the send joins the queue of sends
// awaiting their acknowledgement (send_queue.hpp), and its acknowledgement
// leaves when the stamp comes or its deadline passes, which bounds the wait
// of the poller. A stamp that cannot be right falls back to the user-space
// reading, with a rate-limited warning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "io.hpp"
#include "net.hpp"
#include "parse.hpp"
#include "send_queue.hpp"
#include "stamps.hpp"
#include "timestamp.hpp"

namespace mivo_ptp_helper {

// Bound of the wait for a transmit stamp. On a veth the stamp is queued when
// `sendto` returns; behind a queueing qdisc it came 1.8-8.6 ms later. A
// fallback after queueing puts the queueing time into the main process's
// send time, so the bound errs on the long side; it delays only the
// acknowledgements of that send and of those behind it, when a stamp never
// comes (the qdisc dropped the packet), not the relay loop.
inline constexpr std::uint64_t SEND_STAMP_WAIT_NS = 10'000'000;

// Switches stamping on for every socket and asks every interface, while the
// rights are still held, whether it stamps sends in software. Returns, per
// interface position, whether its event socket stamps sends; an interface
// that does not says so once in a warning. An event socket that stamps sends
// no longer loops them back to the host (see stop_multicast_loopback).
Result<std::vector<bool>> enable_kernel_stamps(std::span<const io::SocketPair> pairs,
                                               std::span<const net::InterfaceInfo> interfaces);

class KernelStamps final : public io::imp::WaitExtension {
public:
    // Runs enable_kernel_stamps and creates the timer that fires when the
    // realtime clock is set. Called during startup, while rights are held.
    // `created`: a monotonic reading taken before the sockets were created,
    // which no receive stamp can precede (0: not known).
    static Result<KernelStamps> new_(std::span<const io::SocketPair> pairs,
                                     std::span<const net::InterfaceInfo> interfaces, std::uint64_t created = 0);
    KernelStamps(KernelStamps&&) = default;

    // Hands the poller this strategy's part of the wait. The strategy must
    // not move afterwards.
    void prepare(io::imp::Poll& poll) { poll.extend(*this); }

    // The descriptor the poller watches for sets of the realtime clock.
    int clock_set_fd() const { return clock_set_timer_.get(); }

    // The wait's part: the clock-set timer, and the error queue of a socket
    // that reported POLLERR, read where the wait meets it. A queue that holds
    // nothing is the poll error (with the read's own failure as its cause
    // when the read failed otherwise than for an empty queue), so the first
    // entry with an error or a hang-up decides, as in the default mode. The
    // wait lasts until the next deadline of an awaited stamp at most, and
    // while the queue of sends is full, standard input is not read.
    int watched_fd() const override { return clock_set_timer_.get(); }
    Result<void> socket_error(const io::ReadySocket& socket, std::size_t i, std::size_t len) override;
    int wait_timeout_ms() const override;
    bool wants_stdin() const override { return !sends_.full(); }

    // After each wait: notes a set of the clock, reads the offset, judges
    // the stamps that came and the deadlines that passed, and reports the
    // fallbacks whose warnings the rate limit held back once their interval
    // has lapsed.
    Result<void> wake_up(const io::PollResult& polled);
    // At the end of the relay loop: reports every fallback still held back.
    void finish() { report_held(0, true); }

    // One `recvmmsg` of up to MAX_DATAGRAMS_PER_DRAIN datagrams, each with its
    // own kernel stamp, so a batch costs no accuracy; it drains the socket
    // for this iteration. EAGAIN when none was queued.
    std::expected<std::size_t, IoError> receive(const io::ReadySocket& ready);
    static constexpr bool RECEIVE_DRAINS = true;
    std::span<const std::uint8_t> datagram(std::size_t i) const { return batch_.datagram(i); }
    net::imp::SocketAddrV4 sender(std::size_t i) const { return batch_.sender(i); }
    std::uint64_t time(std::size_t i) const { return batch_times_[i]; }
    net::Ipv4Addr destination(std::size_t i) const { return batch_.destination(i); }

    // Sends the message; its acknowledgement joins the queue (none is
    // returned at once, so that they all leave in send order).
    std::expected<std::optional<std::uint64_t>, IoError> send(const Send& send);
    // A refused send's acknowledgement (send time 0) joins the queue too.
    std::optional<std::uint64_t> refuse(const Send& send);
    // The oldest acknowledgement, once its send time is judged.
    std::optional<SendAck> next_ack();

private:
    // A send that fell back, as its warning names it.
    struct FallenBackSend {
        std::uint8_t message_type = 0;
        std::uint16_t sequence_id = 0;
        std::size_t position = 0;
    };

    KernelStamps(std::vector<bool> send_stamps, net::imp::Fd timer, std::uint64_t created);

    // Reads the error queue of `socket`, one of interface `position`, until
    // it is empty; a stamp that a queued send awaits lands in its entry, every
    // other one is dropped (its send's wait has expired). Returns the entries
    // read, or the failure of the first read when it failed otherwise than
    // for an empty queue.
    std::expected<std::size_t, IoError> drain_error_queue(const net::imp::UdpSocket& socket, std::size_t position);
    // Judges the stamps of the queued sends that came, and gives up those
    // whose deadline has passed at `now`, oldest first.
    void judge_sends(std::uint64_t now);
    // The monotonic receive time of a stamp, or `user` (read after the
    // receive) with a rate-limited warning when the stamp cannot be used.
    std::uint64_t receive_time(const net::imp::ReceiveStamp& stamp, std::uint64_t user);
    void warn_receive(timestamp::Fallback reason, std::uint64_t count) const;
    void warn_send(timestamp::Fallback reason, const FallenBackSend& send, std::uint64_t count) const;
    // Warns of the fallbacks held back: those whose interval has lapsed at
    // `now`, or with `all` every one.
    void report_held(std::uint64_t now, bool all);

    std::vector<bool> send_stamps_;
    std::vector<std::uint32_t> next_key_;  // per event socket, counted like the kernel's
    net::imp::Fd clock_set_timer_;
    timestamp::RealtimeToMonotonic offset_;
    std::array<timestamp::RateLimit, timestamp::FALLBACK_KINDS> receive_warnings_{};
    std::array<timestamp::RateLimit, timestamp::FALLBACK_KINDS> send_warnings_{};
    std::array<FallenBackSend, timestamp::FALLBACK_KINDS> last_fallen_back_{};
    std::uint64_t created_;
    SendQueue sends_;
    net::imp::ReceiveBatch batch_;
    std::vector<std::uint64_t> batch_times_;
};

static_assert(StampStrategy<KernelStamps>);

}  // namespace mivo_ptp_helper
