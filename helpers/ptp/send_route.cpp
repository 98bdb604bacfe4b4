// The choice of destination for the main process's messages.
#include "send_route.hpp"

namespace mivo_ptp_helper {

bool is_peer_delay_message(parse::PtpMessageType type) {
    return type == parse::PtpMessageType::PDELAY_REQ || type == parse::PtpMessageType::PDELAY_RESP ||
           type == parse::PtpMessageType::PDELAY_RESP_FOLLOW_UP;
}

// Without unicast the peer tables have size 0, so every peers_.at() must stay behind a check of
// options_.unicast, as here and in heard().
SendRoutes::SendRoutes(RouteOptions options, std::size_t interface_count)
    : options_(options), peers_(options.unicast ? interface_count : 0) {}

std::optional<net::imp::Destination> SendRoutes::route(const StdinFrame& frame, parse::PtpMessageType type,
                                                       std::uint64_t now) const {
    const std::uint16_t port = is_event_frame(frame.type) ? net::PTP_EVENT_PORT : net::PTP_GENERAL_PORT;
    // A destination in the frame settles the route before the peer-delay test, so a peer-delay
    // message that carries one goes there with no TTL override.
    if (frame.destination) {
        if (!options_.unicast || !peers_.at(frame.interface_index).permits(*frame.destination, now)) {
            return std::nullopt;
        }
        return net::imp::Destination{*frame.destination, port};
    }
    // Only frames without a destination get this far, and event or general still picks the port.
    if (options_.peer_delay && is_peer_delay_message(type)) {
        return net::imp::Destination{net::PTP_PDELAY_MULTICAST_ADDR, port, PEER_DELAY_TTL};
    }
    return net::imp::Destination{net::PTP_MULTICAST_ADDR, port};
}

}  // namespace mivo_ptp_helper
