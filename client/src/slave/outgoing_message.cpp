/*
 * Encodes a message for the helper as a unicast frame when it has a destination and as an ordinary
 * packet frame otherwise.
 */
#include "slave/outgoing_message.hpp"

#include "mivo_ptp/frames.hpp"

namespace mivo_ptp {

std::vector<std::uint8_t> encode_outgoing_frame(const OutgoingMessage& out) {
    return out.destination ? encode_unicast_packet_frame(out.general, out.interface_index, 0,
                                                         *out.destination, out.message)
                           : encode_packet_frame(out.general, out.interface_index, 0, out.message);
}

}  // namespace mivo_ptp
