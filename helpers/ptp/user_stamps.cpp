// The send step of the default stamp strategy.
#include "user_stamps.hpp"

namespace mivo_ptp_helper {

std::expected<std::optional<std::uint64_t>, IoError> UserStamps::send(const Send& send) {
    // Only the building of the destination lies between this reading and the send.
    std::uint64_t send_time = clock::time();
    std::expected<std::size_t, IoError> sent = send.socket.send_to(send.bytes, send.to);
    if (!sent) {
        return std::unexpected(sent.error());
    }
    return send_time;
}

}  // namespace mivo_ptp_helper
