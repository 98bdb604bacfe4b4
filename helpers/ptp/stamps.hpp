// The stamp strategy: how the relay loop takes the times it reports, the
// receive time of each datagram and the send time of each message. Two ways
// exist, chosen once at startup: UserStamps (user_stamps.hpp), the helper's
// own clock readings right after `recvfrom` and right before `sendto`, and
// KernelStamps (kernel_stamps.hpp, --timestamps kernel), the kernel's
// software stamps. The relay loop (relay.cpp) is written once against this
// concept; what a strategy needs from the wait, it hands to the poller itself
// at startup (io::imp::WaitExtension).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "error.hpp"
#include "io.hpp"
#include "net.hpp"
#include "parse.hpp"

namespace mivo_ptp_helper {

// One message from the main process, checked and ready to leave.
struct Send {
    const net::imp::UdpSocket& socket;
    // The group and port (or with --unicast the address heard from), and a
    // TTL of its own for the peer-delay group (send_route.hpp).
    net::imp::Destination to;
    std::size_t position;  // of the interface
    bool event;            // an EVENT frame, for the event socket
    std::span<const std::uint8_t> bytes;
    const parse::PtpMessage& message;
    std::uint64_t received_at;  // the frame's timestamp field, for the trace record
};

// The send time of the SEND_TIME_ACK that answers a refused unicast send:
// no reading of the monotonic clock after startup is 0.
inline constexpr std::uint64_t REFUSED_SEND_TIME = mivo_ptp::wire::REFUSED_SEND_TIME;

// A SEND_TIME_ACK to write, with what its trace record shows.
struct SendAck {
    std::uint64_t send_time = 0;
    std::uint64_t received_at = 0;
    std::uint8_t message_type = 0;
    std::uint8_t domain_number = 0;
    std::uint16_t sequence_id = 0;
};

inline SendAck ack_of(const Send& send, std::uint64_t send_time) {
    return SendAck{send_time, send.received_at, static_cast<std::uint8_t>(send.message.message_type),
                   send.message.domain_number, send.message.sequence_id};
}

template <typename S>
concept StampStrategy = requires(S& s, const S& cs, const io::PollResult& polled, const io::ReadySocket& ready,
                                 std::size_t i, const Send& send) {
    // After each wait, before any socket is read.
    { s.wake_up(polled) } -> std::same_as<Result<void>>;
    // Receives from a ready socket: the number of datagrams taken (at least
    // one), readable through the strategy until its next receive; EAGAIN
    // when nothing is waiting.
    { s.receive(ready) } -> std::same_as<std::expected<std::size_t, IoError>>;
    // Whether one receive takes all that this iteration takes from the
    // socket; otherwise the relay loop receives again until it would block
    // or the drain bound is reached.
    { S::RECEIVE_DRAINS } -> std::convertible_to<bool>;
    // Datagram i of the last receive, its sender and its receive time.
    { cs.datagram(i) } -> std::same_as<std::span<const std::uint8_t>>;
    { cs.sender(i) } -> std::convertible_to<net::imp::SocketAddrV4>;
    { cs.time(i) } -> std::same_as<std::uint64_t>;
    // Its destination address, with --unicast (the unspecified address
    // otherwise).
    { cs.destination(i) } -> std::convertible_to<net::Ipv4Addr>;
    // Sends the message to the group and returns its send time, or nothing
    // when its acknowledgement leaves later, through next_ack.
    { s.send(send) } -> std::same_as<std::expected<std::optional<std::uint64_t>, IoError>>;
    // A message refused instead of sent (a unicast destination not heard
    // from): acknowledged with the send time REFUSED_SEND_TIME, now or, after
    // the acknowledgements before it, through next_ack.
    { s.refuse(send) } -> std::same_as<std::optional<std::uint64_t>>;
    // The next acknowledgement that is due, in send order.
    { s.next_ack() } -> std::same_as<std::optional<SendAck>>;
    // When the relay loop ends, before its error is reported.
    { s.finish() } -> std::same_as<void>;
};

}  // namespace mivo_ptp_helper
