// One-line renderings of frames for test failure output and the monitor.
#include <fmt/format.h>

#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp {
namespace {

std::string render(const ClockIdFrame& frame) {
    return fmt::format("CLOCK_ID {}", format_clock_identity(frame.clock_identity));
}

std::string render(const PacketFrame& frame) {
    std::string text = fmt::format("{} interface {} timestamp {}: {}-byte message",
                                   frame.general ? "GENERAL" : "EVENT", frame.interface_index,
                                   frame.timestamp, frame.message.size());
    if (frame.sender) {
        const std::array<std::uint8_t, 4>& a = frame.sender->ipv4;
        text += fmt::format(" from {}.{}.{}.{} ({})", a[0], a[1], a[2], a[3],
                            frame.sender->unicast ? "unicast" : "group");
    }
    if (std::optional<PtpHeaderView> view = read_ptp_header(frame.message)) {
        const PtpHeader& header = view->header;
        text += fmt::format(" {} sequence {} from {}", message_type_name(header.message_type),
                            header.sequence_id, format_port_identity(header.source_port_identity));
    }
    return text;
}

std::string render(const SendTimeAckFrame& frame) {
    return fmt::format("SEND_TIME_ACK send_time {} message_type {} domain {} sequence {}",
                       frame.send_time, frame.message_type, frame.domain_number,
                       frame.sequence_id);
}

}  // namespace

std::string describe(const Frame& frame) {
    return std::visit([](const auto& f) { return render(f); }, frame);
}

}  // namespace mivo_ptp
