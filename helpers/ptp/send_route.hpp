// Where a message of the main process goes, and what the relay remembers to
// decide it. By default every message goes to the PTP group with the
// socket's TTL. With --peer-delay the peer-delay messages (PDELAY_REQ,
// PDELAY_RESP, PDELAY_RESP_FOLLOW_UP) go to the link-local peer-delay group
// with TTL 1, whatever --ttl says. With --unicast an EVENT_TO/GENERAL_TO
// frame goes to its destination, but only to a sender heard on that
// interface within the last minute (unicast_peers.hpp); otherwise it is
// refused. Decided once per frame, before the send time is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "frame.hpp"
#include "net.hpp"
#include "parse.hpp"
#include "unicast_peers.hpp"

namespace mivo_ptp_helper {

struct RouteOptions {
    bool unicast = false;
    bool peer_delay = false;
};

// The TTL of every packet to the peer-delay group: it is link-local.
inline constexpr int PEER_DELAY_TTL = 1;

// Whether a message is one of the peer delay mechanism's three.
bool is_peer_delay_message(parse::PtpMessageType type);

class SendRoutes {
public:
    SendRoutes(RouteOptions options, std::size_t interface_count);

    bool unicast() const { return options_.unicast; }

    // A datagram that parsed came from `sender` on interface `position` at
    // monotonic time `now`. Remembered with --unicast only.
    void heard(std::size_t position, net::Ipv4Addr sender, std::uint64_t now) {
        if (options_.unicast) {
            peers_.at(position).heard(sender, now);
        }
    }

    // The destination of `frame`, whose message has type `type`; nothing
    // when its unicast destination was not heard from on its interface
    // within UNICAST_PEER_LIFETIME_NS of `now`.
    std::optional<net::imp::Destination> route(const StdinFrame& frame, parse::PtpMessageType type,
                                               std::uint64_t now) const;

private:
    RouteOptions options_;
    UnicastPeerTables peers_;
};

}  // namespace mivo_ptp_helper
