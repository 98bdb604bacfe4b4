/*
 * Turns each item of a run into text or JSON and writes it to one stream. Most methods take the
 * same path: the filter decides whether the item is shown, a stamp is taken, and the JSON or text
 * formatter builds the string that `write` sends out. The two interval methods and `summary` skip
 * the filter, because quiet mode still shows them. The settings for decoding and for the helper's
 * identity record change how later calls behave, so they must be made before the first item. Free
 * functions at the end reword two of the helper's own records.
 */
#include "output.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

#include "helper_end.hpp"
#include "json_format.hpp"
#include "stamp.hpp"

namespace mivo_ptp_monitor::output {

namespace tf = text_format;
namespace jf = json_format;

// `Always` and `Never` win over the environment; NO_COLOR and TERM count only for `Auto`. NO_COLOR
// turns colour off even when set to an empty value, and an unset TERM does not.
bool use_color(options::ColorMode mode, std::FILE* stream) {
    if (mode != options::ColorMode::Auto) {
        return mode == options::ColorMode::Always;
    }
    const char* term = std::getenv("TERM");
    return ::isatty(fileno(stream)) == 1 && std::getenv("NO_COLOR") == nullptr &&
           (term == nullptr || std::string_view(term) != "dumb");
}

// Adds no newline, so the string must bring its own. The flush makes each item reach a pipe or
// file at once instead of waiting in the stdio buffer.
void Output::write(const std::string& lines) {
    std::fwrite(lines.data(), 1, lines.size(), stream_);
    std::fflush(stream_);
}

// The monotonic time is used only when the wall clock is off; in a live run the argument is
// ignored.
Stamp Output::stamp(std::optional<std::uint64_t> monotonic_ns) const {
    if (wall_clock_) {
        return stamp_now();
    }
    return Stamp{monotonic_ns ? tf::format_monotonic(*monotonic_ns) : std::string(), std::nullopt};
}

// Lower numbers are more severe. Both limits must hold, so quiet never shows a record that
// `max_level` already hides.
bool Output::shown(std::uint8_t level) const {
    return level <= filter_.max_level && (!filter_.quiet || level <= mivo_ptp::LEVEL_ERROR);
}

void Output::record(const mivo_ptp::LogRecord& record) {
    if (!shown(record.level)) {
        return;
    }
    Stamp s = stamp();
    if (json_) {
        // JSON keeps the helper's wording; only the text output rewrites the identity record.
        write(jf::to_line(jf::record_json(s, record)));
    } else if (std::optional<std::string> text = clock_id_text(record.text)) {
        mivo_ptp::LogRecord shown_record = record;
        shown_record.text = std::move(*text);
        write(tf::format_record(s.time_of_day, shown_record, style_));
    } else {
        write(tf::format_record(s.time_of_day, record, style_));
    }
}

void Output::clock_id(const mivo_ptp::ClockIdFrame& frame) {
    // In text the frame's line gives way only if the info record carrying the identity will itself
    // be shown. With `max_level` below info that record is hidden, so the frame's line appears
    // instead.
    if (filter_.quiet || (!json_ && identity_with_records_ && shown(mivo_ptp::LEVEL_INFO))) {
        return;
    }
    Stamp s = stamp();
    write(json_ ? jf::to_line(jf::clock_id_json(s, frame))
                : tf::format_clock_id(s.time_of_day, frame, style_));
}

void Output::message(const message::ReceivedMessage& message) {
    if (filter_.quiet) {
        return;
    }
    Stamp s = stamp(message.receive_time);
    write(json_ ? jf::to_line(jf::message_json(s, message))
                : tf::format_message(s.time_of_day, message, style_));
}

void Output::send_time_ack(const mivo_ptp::SendTimeAckFrame& ack) {
    if (filter_.quiet) {
        return;
    }
    Stamp s = stamp(ack.send_time);
    write(json_ ? jf::to_line(jf::send_time_ack_json(s, ack))
                : tf::format_send_time_ack(s.time_of_day, ack, style_));
}

void Output::master(const slave::Master& master, std::uint8_t domain) {
    if (filter_.quiet) {
        return;
    }
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::master_json(s, master, domain))
                : tf::format_master(s.time_of_day, master, domain, style_));
}

void Output::measurement(const slave::Measurement& measurement) {
    this->measurement(measurement, {});
}

void Output::measurement(const slave::Measurement& measurement, const estimate::Update& update,
                         const ClockView& clock) {
    if (filter_.quiet) {
        return;
    }
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::measurement_json(s, measurement, update, clock))
                : tf::format_measurement(s.time_of_day, measurement, style_, clock));
}

void Output::heard(const masters::Heard& heard, masters::Change change) {
    if (filter_.quiet) {
        return;
    }
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::heard_json(s, heard, change))
                : tf::format_heard(s.time_of_day, heard, change, style_));
}

void Output::master_lost(std::uint8_t domain) {
    if (filter_.quiet) {
        return;
    }
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::master_lost_json(s, domain))
                : tf::format_master_lost(s.time_of_day, domain, style_));
}

// In JSON the path is already inside the object, so only text gets the second line, sharing the
// first one's stamp.
void Output::write_interval(const std::string& line, const std::optional<PathView>& path,
                            const Stamp& s) {
    write(path && !json_ ? line + tf::format_path(s.time_of_day, *path, style_) : line);
}

void Output::interval(const tracking::Spread& spread, const std::optional<estimate::Fit>& fit,
                      const std::optional<PathView>& path) {
    Stamp s = stamp_now();
    write_interval(json_ ? jf::to_line(jf::interval_json(s, spread, fit, path))
                         : tf::format_interval(s.time_of_day, spread, fit, style_),
                   path, s);
}

void Output::peer_delay(const mivo_ptp::peer_delay::Measured& measured, const ClockView& clock) {
    if (filter_.quiet) {
        return;
    }
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::peer_delay_json(s, measured, clock))
                : tf::format_peer_delay(s.time_of_day, measured, style_, clock));
}

void Output::peer_interval(const tracking::Spread& spread, const std::optional<PathView>& path) {
    Stamp s = stamp_now();
    write_interval(json_ ? jf::to_line(jf::peer_interval_json(s, spread, path))
                         : tf::format_peer_interval(s.time_of_day, spread, style_),
                   path, s);
}

void Output::notice(std::uint8_t level, std::string_view text) {
    if (!shown(level)) {
        return;
    }
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::notice_json(s, level, text))
                : tf::format_notice(s.time_of_day, level, text, style_));
}

// Info level gates both lines; the record's own level is not consulted, as it would be in
// `record`.
void Output::helper_ended(const mivo_ptp::LogRecord& record) {
    notice(mivo_ptp::LEVEL_INFO, helper_end_text(record));
    if (json_ && shown(mivo_ptp::LEVEL_INFO)) {
        write(jf::to_line(jf::record_json(stamp_now(), record)));
    }
}

std::optional<std::string> clock_id_text(std::string_view text) {
    constexpr std::string_view PREFIX = "Using clock ID [";
    // The prefix ends in "[" and the text must end in "]", so a match is longer than the prefix
    // and the length computed below cannot wrap.
    if (!text.starts_with(PREFIX) || !text.ends_with("]")) {
        return std::nullopt;
    }
    std::string_view list = text.substr(PREFIX.size(), text.size() - PREFIX.size() - 1);
    mivo_ptp::ClockIdentity id{};
    std::size_t n = 0;
    while (!list.empty() && n < id.size()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(list.data(), list.data() + list.size(), value);
        // Values that do not fit a byte are refused: 255 passes, 256 does not. A minus sign fails
        // too, since the target is unsigned.
        if (ec != std::errc{} || value > 255) {
            return std::nullopt;
        }
        id[n++] = static_cast<std::uint8_t>(value);
        list.remove_prefix(static_cast<std::size_t>(end - list.data()));
        if (list.starts_with(", ")) {
            list.remove_prefix(2);
        } else if (!list.empty()) {
            return std::nullopt;
        }
    }
    // Seven numbers leave `n` at 7; a ninth stops the loop at 8 with text left over. Both are
    // refused, as is an empty list.
    if (n != id.size() || !list.empty()) {
        return std::nullopt;
    }
    return "Using clock ID " + mivo_ptp::format_clock_identity(id);
}

std::string helper_end_text(const mivo_ptp::LogRecord& record) {
    // The exit information is a fixed value, not a status read from the child, so the sentence can
    // be built from the record alone.
    return mivo_ptp::classify_exit(true, record, mivo_ptp::ExitInfo{true, 0, 0}).reason +
           ", as asked (it said: " + mivo_ptp::final_record_line(record) + ")";
}

void Output::summary(const Summary& summary) {
    Stamp s = stamp_now();
    write(json_ ? jf::to_line(jf::summary_json(s, summary))
                : tf::format_summary(summary, style_));
}

}  // namespace mivo_ptp_monitor::output
