#include "output.hpp"

#include <cstdlib>
#include <string_view>
#include <unistd.h>

#include "json_format.hpp"
#include "stamp.hpp"

namespace mivo_ptp_monitor::output {

namespace tf = text_format;
namespace jf = json_format;

bool use_color(options::ColorMode mode, std::FILE* stream) {
    if (mode != options::ColorMode::Auto) {
        return mode == options::ColorMode::Always;
    }
    const char* term = std::getenv("TERM");
    return ::isatty(fileno(stream)) == 1 && std::getenv("NO_COLOR") == nullptr &&
           (term == nullptr || std::string_view(term) != "dumb");
}

void Output::write(const std::string& lines) {
    std::fwrite(lines.data(), 1, lines.size(), stream_);
    std::fflush(stream_);
}

void Output::record(const mivo_ptp::LogRecord& record) {
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::record_json(s, record))
                : tf::format_record(s.time_of_day, record, style_));
}

void Output::clock_id(const mivo_ptp::ClockIdFrame& frame) {
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::clock_id_json(s, frame))
                : tf::format_clock_id(s.time_of_day, frame, style_));
}

void Output::message(const message::ReceivedMessage& message) {
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::message_json(s, message))
                : tf::format_message(s.time_of_day, message, style_));
}

void Output::send_time_ack(const mivo_ptp::SendTimeAckFrame& ack) {
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::send_time_ack_json(s, ack))
                : tf::format_send_time_ack(s.time_of_day, ack, style_));
}

void Output::master(const slave::Master& master, std::uint8_t domain) {
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::master_json(s, master, domain))
                : tf::format_master(s.time_of_day, master, domain, style_));
}

void Output::measurement(const slave::Measurement& measurement) {
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::measurement_json(s, measurement))
                : tf::format_measurement(s.time_of_day, measurement, style_));
}

void Output::summary(const Summary& summary) {
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::summary_json(s, summary))
                : tf::format_summary(summary, style_));
}

}  // namespace mivo_ptp_monitor::output
