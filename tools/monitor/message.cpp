/*
 * Turns a relayed packet frame into a ReceivedMessage: the header is parsed first, and its message
 * type then decides which body fields are read.
 */
#include "message.hpp"

#include <algorithm>
#include <array>

namespace mivo_ptp_monitor::message {
namespace {

// Other types, such as the peer delay messages, keep an empty timestamp here, and message_json
// then omits the key.
constexpr std::array<std::uint8_t, 5> TIMESTAMPED_TYPES = {
    mivo_ptp::PTP_SYNC, mivo_ptp::PTP_DELAY_REQ, mivo_ptp::PTP_FOLLOW_UP,
    mivo_ptp::PTP_DELAY_RESP, mivo_ptp::PTP_ANNOUNCE};

}  // namespace

// Returns nullopt when no header can be read, which the monitor's run treats as a malformed frame
// and a failure.
std::optional<ReceivedMessage> read_message(const mivo_ptp::PacketFrame& frame) {
    std::optional<mivo_ptp::PtpHeaderView> view = mivo_ptp::read_ptp_header(frame.message);
    if (!view) {
        return std::nullopt;
    }
    ReceivedMessage message;
    message.interface_index = frame.interface_index;
    message.general = frame.general;
    message.receive_time = frame.timestamp;
    message.header = view->header;
    std::uint8_t type = message.header.message_type;
    if (std::ranges::find(TIMESTAMPED_TYPES, type) != TIMESTAMPED_TYPES.end()) {
        message.timestamp = mivo_ptp::read_timestamp(frame.message);
    }
    if (type == mivo_ptp::PTP_DELAY_RESP) {
        message.requesting_port_identity = mivo_ptp::read_requesting_port_identity(frame.message);
    }
    return message;
}

bool is_two_step(const mivo_ptp::PtpHeader& header) {
    return (header.flag_field & mivo_ptp::PTP_FLAG_TWO_STEP) != 0;
}

}  // namespace mivo_ptp_monitor::message
