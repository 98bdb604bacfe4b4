// The default stamp strategy: the monotonic clock read right after `recvfrom`
// and right before `sendto`. One datagram per receive, into a buffer of its
// own; the poller is used as it is. With --unicast the receive is a
// `recvmsg` that also gives the datagram's destination address.
#pragma once

#include <array>

#include "clock.hpp"
#include "frame.hpp"
#include "stamps.hpp"

namespace mivo_ptp_helper {

class UserStamps {
public:
    explicit UserStamps(bool destinations = false) : destinations_(destinations) {}

    Result<void> wake_up(const io::PollResult&) { return {}; }

    // One datagram per receive, and so one `recvfrom` per datagram.
    static constexpr bool RECEIVE_DRAINS = false;

    // Inline: it is the default mode's per-datagram path.
    std::expected<std::size_t, IoError> receive(const io::ReadySocket& ready) {
        std::expected<std::size_t, IoError> n =
            destinations_ ? ready.socket->recv_from_to(buf_, from_, to_) : ready.socket->recv_from(buf_, from_);
        if (n) {
            // The receive time is read before anything else happens to the datagram.
            time_ = clock::time();
            size_ = *n;
            *n = 1;  // one datagram, of size_ bytes
        }
        return n;
    }
    std::span<const std::uint8_t> datagram(std::size_t) const { return {buf_.data(), size_}; }
    const net::imp::SocketAddrV4& sender(std::size_t) const { return from_; }
    std::uint64_t time(std::size_t) const { return time_; }
    net::Ipv4Addr destination(std::size_t) const { return to_; }

    // Every acknowledgement leaves right after its send.
    std::expected<std::optional<std::uint64_t>, IoError> send(const Send& send);
    std::optional<std::uint64_t> refuse(const Send&) { return REFUSED_SEND_TIME; }
    std::optional<SendAck> next_ack() { return std::nullopt; }
    void finish() {}

private:
    std::array<std::uint8_t, SOCKET_BUFFER_SIZE> buf_{};
    std::size_t size_ = 0;
    net::imp::SocketAddrV4 from_{};
    net::Ipv4Addr to_ = net::imp::UNSPECIFIED_ADDR;
    std::uint64_t time_ = 0;
    bool destinations_ = false;
};

static_assert(StampStrategy<UserStamps>);

}  // namespace mivo_ptp_helper
