// Where a slave's DELAY_REQs go. End-to-end: always to the group. Hybrid:
// by unicast to the followed master's address, learned from its SYNCs, so
// that the master answers by unicast too and no other slave has to read
// our exchange; a master that does not answer that way (it ignores unicast
// requests, or a firewall drops its answers) would leave the slave without
// a delay, so after MAX_MISSES requests in a row without a DELAY_RESP
// within their interval (a send the helper refused counts at once) the
// requests go to the group again, until the master changes.
//
// A request's miss is noticed when the next request is routed (or an
// answer comes), not on a timer of its own: only the next request's route
// depends on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "mivo_ptp/frames.hpp"
#include "slave/outgoing_message.hpp"

namespace mivo_ptp::slave {


class DelayRoute {
public:
    static constexpr int MAX_MISSES = 3;
    /// Unicast requests remembered until answered; the oldest beyond this
    /// count as missed.
    static constexpr std::size_t MAX_PENDING = 8;

    explicit DelayRoute(bool hybrid = false) : hybrid_(hybrid) {}

    /// A new master, or none: unicast again, to an address not known yet.
    void reset();
    /// A SYNC of the followed master; a helper without --unicast gives no
    /// sender, and the requests stay multicast.
    void on_master_sync(const std::optional<PacketSender>& sender);
    /// The destination of the request `sequence_id` sent at `now_ns`
    /// (nullopt: the group). A unicast one must be answered within
    /// `interval_ns`.
    std::optional<Ipv4Address> route(std::uint16_t sequence_id, std::uint64_t now_ns,
                                     std::uint64_t interval_ns);
    /// The master's DELAY_RESP to `sequence_id`, received at `receive_ns`.
    void on_answer(std::uint16_t sequence_id, std::uint64_t receive_ns);
    /// The helper refused to send `sequence_id` (SEND_TIME_ACK with 0).
    void on_refused(std::uint16_t sequence_id);

    bool hybrid() const noexcept { return hybrid_; }
    /// Hybrid, but back on multicast for this master.
    bool fell_back() const noexcept { return fell_back_; }
    const std::optional<Ipv4Address>& master_address() const noexcept { return address_; }

private:
    struct Pending {
        std::uint16_t sequence_id = 0;
        std::uint64_t deadline_ns = 0;
    };
    /// Every pending request whose deadline is not after `now_ns` missed.
    void expire(std::uint64_t now_ns);
    void miss();

    bool hybrid_;
    std::optional<Ipv4Address> address_;
    bool fell_back_ = false;
    int misses_ = 0;
    std::deque<Pending> pending_;
};

}  // namespace mivo_ptp::slave
