#include "text_format.hpp"

#include <fmt/format.h>

#include <vector>

namespace mivo_ptp_monitor::text_format {
namespace {

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view BOLD = "\x1b[1m";

struct LevelColor {
    std::uint8_t level;
    std::string_view escape;
};

constexpr LevelColor LEVEL_COLORS[] = {
    {mivo_ptp::LEVEL_ERROR, "\x1b[1;31m"}, {mivo_ptp::LEVEL_WARN, "\x1b[33m"},
    {mivo_ptp::LEVEL_INFO, "\x1b[32m"},    {mivo_ptp::LEVEL_DEBUG, "\x1b[36m"},
    {mivo_ptp::LEVEL_TRACE, "\x1b[2m"},
};

std::string paint(std::string_view text, std::string_view escape, Style style) {
    if (!style.color || escape.empty()) {
        return std::string(text);
    }
    return fmt::format("{}{}{}", escape, text, RESET);
}

std::string_view level_escape(std::uint8_t level) {
    for (const LevelColor& c : LEVEL_COLORS) {
        if (c.level == level) {
            return c.escape;
        }
    }
    return {};
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return lines;
}

std::string format_monotonic(std::uint64_t ns) {
    return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
}

std::string format_record(std::string_view time, const mivo_ptp::LogRecord& record, Style style) {
    std::vector<std::string_view> lines = split_lines(record.text);
    std::string level = fmt::format("{:<5}", mivo_ptp::level_name(record.level));
    std::string out = fmt::format("{} {} {} {}:{}", time,
                                  paint(level, level_escape(record.level), style),
                                  record.module_path, record.file, record.line);
    if (!lines.empty()) {
        out += fmt::format(" {}", lines.front());
    }
    out += '\n';
    std::string indent(time.size() + 1 + CONTINUATION_INDENT, ' ');
    for (std::size_t i = 1; i < lines.size(); ++i) {
        out += lines[i].empty() ? "\n" : fmt::format("{}{}\n", indent, lines[i]);
    }
    return out;
}

std::string format_message(std::string_view time, const message::ReceivedMessage& message,
                           Style style) {
    const mivo_ptp::PtpHeader& header = message.header;
    std::string type = fmt::format("{:<10}", mivo_ptp::message_type_name(header.message_type));
    return fmt::format("{} if{} {:<7} {} domain {} seq {} from {} rx {}\n", time,
                       message.interface_index, message.general ? "general" : "event",
                       paint(type, BOLD, style), header.domain_number, header.sequence_id,
                       mivo_ptp::format_port_identity(header.source_port_identity),
                       format_monotonic(message.receive_time));
}

std::string format_clock_id(std::string_view time, const mivo_ptp::ClockIdFrame& frame,
                            Style) {
    return fmt::format("{} helper clock identity {}\n", time,
                       mivo_ptp::format_clock_identity(frame.clock_identity));
}

std::string format_send_time_ack(std::string_view time, const mivo_ptp::SendTimeAckFrame& ack,
                                 Style) {
    return fmt::format("{} sent {} domain {} seq {} at {}\n", time,
                       mivo_ptp::message_type_name(ack.message_type), ack.domain_number,
                       ack.sequence_id, format_monotonic(ack.send_time));
}

std::string format_master(std::string_view time, const slave::Master& master,
                          std::uint8_t domain, Style style) {
    std::string text = fmt::format("master {} on if{} in domain {}",
                                   mivo_ptp::format_port_identity(master.port_identity),
                                   master.interface_index, domain);
    return fmt::format("{} {}\n", time, paint(text, BOLD, style));
}

std::string format_measurement(std::string_view time, const slave::Measurement& measurement,
                               Style style) {
    std::string text = fmt::format("path delay {:.1f} ns", measurement.result.mean_path_delay_ns);
    return fmt::format("{} {}, offset {} ns (DELAY_REQ seq {}, SYNC seq {})\n", time,
                       paint(text, BOLD, style), measurement.result.offset_ns,
                       measurement.sequence_id, measurement.sync_sequence_id);
}

std::string format_summary(const Summary& summary, Style style) {
    std::string out = paint("summary", BOLD, style) + '\n';
    for (std::size_t type = 0; type < summary.counts.by_type.size(); ++type) {
        if (std::uint64_t n = summary.counts.by_type[type]; n != 0) {
            out += fmt::format("  {:<22}{:>8}\n",
                               mivo_ptp::message_type_name(static_cast<std::uint8_t>(type)), n);
        }
    }
    out += fmt::format("  {:<22}{:>8}\n", "SEND_TIME_ACK", summary.counts.send_time_acks);
    if (const std::optional<stats::DelayStats>& d = summary.delay) {
        out += fmt::format(
            "  path delay over {} measurements (ns): min {:.1f} median {:.1f} p99 {:.1f} "
            "max {:.1f} stddev {:.1f}\n",
            d->count, d->min, d->median, d->p99, d->max, d->stddev);
    } else {
        out += "  path delay: no measurements\n";
    }
    if (!summary.timestamps.empty()) {
        out += fmt::format("  timestamps: {}; {} stamps fell back to user-space readings\n", summary.timestamps,
                           summary.stamp_fallbacks);
    }
    out += fmt::format("  stop: {}; helper {}\n", summary.stop_reason, summary.helper_exit);
    return out;
}

}  // namespace mivo_ptp_monitor::text_format
