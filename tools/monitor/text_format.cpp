/*
 * Turns the monitor's records, messages, measurements and end-of-run summary into text for the
 * terminal. Each public format function builds a complete string, ending in a line feed where it
 * stands for a whole line, and keeps no state between calls. Colour goes through one helper that
 * leaves the text untouched when the style has it off. The summary is put together from section
 * helpers that return an empty string when they have nothing to report, so sections can be joined
 * without further checks.
 */
#include "text_format.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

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

// Callers pad the text before they paint it. Padding afterwards would count the escape characters
// as width and break the columns when colour is on.
std::string paint(std::string_view text, std::string_view escape, Style style) {
    if (!style.color || escape.empty()) {
        return std::string(text);
    }
    return fmt::format("{}{}{}", escape, text, RESET);
}

// A level outside the table gives an empty escape, which paint takes as a request for plain text.
std::string_view level_escape(std::uint8_t level) {
    for (const LevelColor& c : LEVEL_COLORS) {
        if (c.level == level) {
            return c.escape;
        }
    }
    return {};
}

// Only a count of exactly 1 is singular, so zero reads "0 exchanges".
std::string exchanges(std::size_t n) { return fmt::format("{} exchange{}", n, n == 1 ? "" : "s"); }
std::string outliers(std::size_t n) { return fmt::format("{} outlier{}", n, n == 1 ? "" : "s"); }

/// A spread, or an en dash where there is none (a single sample).
std::string spread_text(const std::optional<double>& value, const char* format) {
    // The format arrives as a parameter, so fmt cannot check it at compile time and needs the
    // runtime wrapper. It must suit a single double; a wrong one throws only when a value is
    // present.
    return value ? fmt::format(fmt::runtime(format), *value) : std::string("–");
}

// The residual line has three outcomes: figures when at least one residual exists, an explanation
// when there is a spread without residuals, and nothing when there is no spread. The frequency
// line depends only on the fit, so it can appear alone.
std::string format_summary_estimate(const Summary& summary) {
    std::string out;
    if (const std::optional<tracking::Spread>& r = summary.residuals; r && r->residuals > 0) {
        out += fmt::format(
            "  offset residual over {} (ns): rms {:.1f} max {:.1f}; {} left out\n",
            exchanges(r->residuals), r->residual_rms_ns, r->residual_max_ns, outliers(r->outliers));
    } else if (r) {
        out += fmt::format("  offset residual: none yet (each needs a line fitted to the exchanges "
                           "before it); {} left out\n",
                           outliers(r->outliers));
    }
    if (const std::optional<estimate::Fit>& f = summary.fit) {
        out += fmt::format("  freq {:+.4f} ± {:.4f} ppm over {} exchanges of the last master\n",
                           f->freq_ppm, f->freq_stderr_ppm, f->samples);
    }
    return out;
}

std::string format_summary_masters(const Summary& summary) {
    std::string out;
    if (!summary.masters.empty()) {
        out += "  masters heard:\n";
    }
    bool in_domain = false;
    for (const masters::Heard& h : summary.masters) {
        // The port identity alone does not decide: the same port heard in another domain is a
        // separate entry and must not be marked as followed.
        bool followed = summary.followed && summary.followed->port_identity == h.port_identity &&
                        h.domain == summary.domain;
        in_domain = in_domain || h.domain == summary.domain;
        out += fmt::format("    domain {} {} on if{}{}: {}\n", h.domain,
                           mivo_ptp::format_port_identity(h.port_identity), h.interface_index,
                           followed ? " (followed)" : "", format_announce_data(h));
    }
    // This hint appears only when masters were heard but none in the configured domain. With
    // nothing heard at all, the whole section stays empty.
    if (!in_domain && !summary.masters.empty()) {
        std::vector<int> domains;
        for (const masters::Heard& h : summary.masters) {
            domains.push_back(h.domain);
        }
        // std::unique removes only neighbouring duplicates, so the sort has to come first. Masters
        // in domains 5, 0 and 5 are reported as "0, 5".
        std::ranges::sort(domains);
        domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
        out += fmt::format("  no master in domain {}; heard masters in domain {} (see --domain)\n",
                           summary.domain, fmt::join(domains, ", "));
    }
    return out;
}

}  // namespace

// The returned views point into the caller's text, which must outlive them. Each pass takes one
// line off the front, and the loop stops when nothing remains, so a final line feed adds no empty
// line and an empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The carriage return goes only when a line feed follows it. On a last line without a line
        // feed it is kept as text.
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return lines;
}

// An empty time yields no separator either, so a line without a time does not start with a space.
std::string lead(std::string_view time) {
    return time.empty() ? std::string() : fmt::format("{} ", time);
}

std::string format_monotonic(std::uint64_t ns) {
    return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
}

std::string format_record(std::string_view time, const mivo_ptp::LogRecord& record, Style style) {
    std::vector<std::string_view> lines = split_lines(record.text);
    std::string level = fmt::format("{:<5}", mivo_ptp::level_name(record.level));
    std::string out = fmt::format("{}{} {} {}:{}", lead(time),
                                  paint(level, level_escape(record.level), style),
                                  record.module_path, record.file, record.line);
    // A record with empty text has no lines, and front() on an empty vector is undefined, hence
    // the check. It also keeps a trailing space off the head line.
    if (!lines.empty()) {
        out += fmt::format(" {}", lines.front());
    }
    out += '\n';
    // The width is taken from the same lead that starts the head line, so further lines keep their
    // place whether or not a time is shown. Escape sequences do not enter into it.
    std::string indent(lead(time).size() + CONTINUATION_INDENT, ' ');
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Blank lines are written without the indent so that they carry no trailing spaces.
        out += lines[i].empty() ? "\n" : fmt::format("{}{}\n", indent, lines[i]);
    }
    return out;
}

std::string format_message(std::string_view time, const message::ReceivedMessage& message,
                           Style style) {
    const mivo_ptp::PtpHeader& header = message.header;
    // The name is padded here, ahead of paint, so that the domain column lines up with and without
    // colour.
    std::string type = fmt::format("{:<10}", mivo_ptp::message_type_name(header.message_type));
    return fmt::format("{}if{} {:<7} {} domain {} seq {} from {} rx {}\n", lead(time),
                       message.interface_index, message.general ? "general" : "event",
                       paint(type, BOLD, style), header.domain_number, header.sequence_id,
                       mivo_ptp::format_port_identity(header.source_port_identity),
                       format_monotonic(message.receive_time));
}

std::string format_clock_id(std::string_view time, const mivo_ptp::ClockIdFrame& frame,
                            Style) {
    return fmt::format("{}helper clock identity {}\n", lead(time),
                       mivo_ptp::format_clock_identity(frame.clock_identity));
}

std::string format_send_time_ack(std::string_view time, const mivo_ptp::SendTimeAckFrame& ack,
                                 Style) {
    // The send time is a nanosecond count, so 1'500'000'000 is shown as 1.500000000.
    return fmt::format("{}sent {} domain {} seq {} at {}\n", lead(time),
                       mivo_ptp::message_type_name(ack.message_type), ack.domain_number,
                       ack.sequence_id, format_monotonic(ack.send_time));
}

std::string format_master(std::string_view time, const slave::Master& master,
                          std::uint8_t domain, Style style) {
    std::string text = fmt::format("following master {} on if{} in domain {}, the best qualified "
                                   "by the data set comparison",
                                   mivo_ptp::format_port_identity(master.port_identity),
                                   master.interface_index, domain);
    return fmt::format("{} {}\n", time, paint(text, BOLD, style));
}

std::string format_measurement(std::string_view time, const slave::Measurement& measurement,
                               Style style, const ClockView& clock) {
    std::string text = fmt::format("path delay {:.1f} ns", measurement.result.mean_path_delay_ns);
    // The offset is taken from the clock view, not from the measurement's own result, and it may
    // be absent before the clock has an estimate. The plus flag prints a sign for positive values
    // too, so the direction is explicit.
    std::string offset = clock.offset_from_estimate_ns
                             ? fmt::format("offset {:+} ns from the clock's estimate",
                                           *clock.offset_from_estimate_ns)
                             : std::string("offset not yet estimated");
    std::string state(mivo_ptp::clock_state_name(clock.state));
    // The bound is optional and is added to the state only when known, giving for example "locked,
    // bound 5312 ns".
    if (clock.bound_ns) {
        state += fmt::format(", bound {} ns", *clock.bound_ns);
    }
    return fmt::format("{} {}, {} ({}; DELAY_REQ seq {}, SYNC seq {})\n", time,
                       paint(text, BOLD, style), offset, state, measurement.sequence_id,
                       measurement.sync_sequence_id);
}

// A peer delay concerns the link to one responder and yields no clock offset here, so the line
// names that port and interface where format_measurement gives the offset and sequence numbers.
std::string format_peer_delay(std::string_view time, const mivo_ptp::peer_delay::Measured& measured,
                              Style style, const ClockView& clock) {
    std::string text = fmt::format("peer delay {:.1f} ns", measured.delay_ns);
    std::string state(mivo_ptp::clock_state_name(clock.state));
    if (clock.bound_ns) {
        state += fmt::format(", bound {} ns", *clock.bound_ns);
    }
    return fmt::format("{} {} to {} on interface {} ({})\n", time, paint(text, BOLD, style),
                       mivo_ptp::format_port_identity(measured.responder), measured.interface_index,
                       state);
}

std::string format_path_leg(const mivo_ptp::PathQuality& leg) {
    // A share of zero or less means that no sample has been used, so the other figures of the leg
    // are not printed.
    if (leg.share_used <= 0) {
        return "none yet";
    }
    return fmt::format("floor {:.0f} ns, queueing p50 {:.0f} p99 {:.0f} ns, {:.0f} % used ({})",
                       leg.floor_ns, leg.queueing_p50_ns, leg.queueing_p99_ns,
                       leg.share_used * 100, leg.floor_found ? "at the floor" : "averaged");
}

namespace {

std::string path_text(const PathView& path) {
    // The second leg is named after the mechanism that measured it. Both format_path and the clock
    // section of the summary use this text, so they stay in step.
    return fmt::format("SYNC: {}; {}: {}", format_path_leg(path.to_slave),
                       path.peer_delay ? "peer delay" : "DELAY_REQ", format_path_leg(path.to_master));
}

}  // namespace

std::string format_path(std::string_view time, const PathView& path, Style) {
    return fmt::format("{} path {}\n", time, path_text(path));
}

std::string format_summary_clock(const Summary& summary) {
    if (!summary.clock) {
        // Without a clock the section vanishes, and format_summary can append the result
        // unconditionally.
        return {};
    }
    const ClockSummary& c = *summary.clock;
    std::string out = fmt::format("  clock: {}", mivo_ptp::clock_state_name(c.state));
    if (c.bound_ns) {
        out += fmt::format(", bound {} ns", *c.bound_ns);
    }
    if (const std::optional<mivo_ptp::MasterInfo>& m = c.master) {
        out += fmt::format(", master {} on interface {} (grandmaster {}, {} timescale",
                           mivo_ptp::format_port_identity(m->port_identity), m->interface_index,
                           mivo_ptp::format_clock_identity(m->grandmaster_identity),
                           mivo_ptp::timescale_name(m->timescale));
        // The UTC offset is shown only for a master on the PTP timescale, together with whether
        // the master marks it valid. The bracket opened above is closed after this in either case.
        if (m->timescale == mivo_ptp::Timescale::ptp) {
            out += fmt::format(", UTC offset {} {}", m->utc_offset,
                               m->utc_offset_valid ? "valid" : "not valid");
        }
        out += ")";
    } else {
        out += ", no master";
    }
    out += "\n";
    if (c.path) {
        out += fmt::format("  path: {}\n", path_text(*c.path));
    }
    return out;
}

std::string format_summary(const Summary& summary, Style style) {
    std::string out = paint("summary", BOLD, style) + '\n';
    // The index into by_type is itself the message type, which is why it can be turned into a
    // name. Types with a zero count are skipped, whereas the acknowledgement row below is printed
    // even at zero.
    for (std::size_t type = 0; type < summary.counts.by_type.size(); ++type) {
        if (std::uint64_t n = summary.counts.by_type[type]; n != 0) {
            out += fmt::format("  {:<22}{:>8}\n",
                               mivo_ptp::message_type_name(static_cast<std::uint8_t>(type)), n);
        }
    }
    out += fmt::format("  {:<22}{:>8}\n", "SEND_TIME_ACK", summary.counts.send_time_acks);
    const char* delay = summary.peer_delay ? "peer delay" : "path delay";
    if (const std::optional<stats::DelayStats>& d = summary.delay) {
        out += fmt::format(
            "  {} over {} measurement{} (ns): min {:.1f} median {:.1f} p99 {:.1f} "
            "max {:.1f} stddev {}\n",
            delay, d->count, d->count == 1 ? "" : "s", d->min, d->median, d->p99, d->max,
            spread_text(d->stddev, "{:.1f}"));
    } else {
        out += fmt::format("  {}: no measurements\n", delay);
    }
    out += format_summary_estimate(summary);
    out += format_summary_clock(summary);
    out += format_summary_masters(summary);
    // An empty mode means that it is not known, and then the fallback count is left out with it.
    if (!summary.timestamps.empty()) {
        out += fmt::format("  timestamps: {}; {} stamps fell back to user-space readings\n", summary.timestamps,
                           summary.stamp_fallbacks);
    }
    if (summary.plot) {
        out += fmt::format("  plot: {}\n", *summary.plot);
    }
    out += fmt::format("  stop: {}; helper {}\n", summary.stop_reason, summary.helper_exit);
    return out;
}

std::string format_announce_data(const masters::Heard& h) {
    const mivo_ptp::AnnounceFields& a = h.announce;
    // Reduces a flag bit to 0 or 1, whatever its position in the field, so that it can be printed
    // directly.
    auto flag = [&](std::uint16_t bit) { return (h.flag_field & bit) != 0 ? 1 : 0; };
    // The outer test asks whether the value is known and the inner one what it is. Testing only
    // the optional would report a known "no" as "yes".
    std::string two_step = h.two_step ? (*h.two_step ? "yes" : "no") : "unknown";
    return fmt::format(
        "gm {} p1 {} p2 {} class {} accuracy 0x{:02x} variance 0x{:04x} steps {} utc offset {} "
        "({}) source 0x{:02x} leap61 {} leap59 {} two-step {}",
        mivo_ptp::format_clock_identity(a.grandmaster_identity), a.grandmaster_priority_1,
        a.grandmaster_priority_2, a.clock_class, a.clock_accuracy, a.offset_scaled_log_variance,
        a.steps_removed, a.current_utc_offset,
        flag(mivo_ptp::wire::FLAG_UTC_OFFSET_VALID) != 0 ? "valid" : "not valid", a.time_source,
        flag(mivo_ptp::wire::FLAG_LEAP_61), flag(mivo_ptp::wire::FLAG_LEAP_59), two_step);
}

std::string format_heard(std::string_view time, const masters::Heard& h, masters::Change change,
                         Style) {
    return fmt::format("{} {} master {} in domain {} on if{}: {}\n", time,
                       change == masters::Change::New ? "new" : "changed",
                       mivo_ptp::format_port_identity(h.port_identity), h.domain,
                       h.interface_index, format_announce_data(h));
}

std::string format_master_lost(std::string_view time, std::uint8_t domain, Style style) {
    std::string text = fmt::format("no qualified master in domain {} any more", domain);
    return fmt::format("{} {}\n", time, paint(text, BOLD, style));
}

std::string format_interval(std::string_view time, const tracking::Spread& s,
                            const std::optional<estimate::Fit>& fit, Style style) {
    // Each of the three parts has its own placeholder, because residuals, fit and delay can be
    // missing independently early in a run.
    std::string residual = s.residuals == 0 ? "rms - max -"
                                            : fmt::format("rms {:.0f} max {:.0f}", s.residual_rms_ns,
                                                          s.residual_max_ns);
    std::string freq = fit ? fmt::format("freq {:+.3f} ± {:.3f} ppm", fit->freq_ppm,
                                         fit->freq_stderr_ppm)
                           : std::string("freq - ppm");
    // When every exchange was an outlier there is no delay to average. The comparison also covers
    // an interval with no exchanges, where both counts are zero. With 3 exchanges and 1 outlier
    // the mean is shown, and the brackets still report all 3.
    std::string delay = s.exchanges == s.outliers
                            ? std::string("delay -")
                            : fmt::format("delay {:.0f} ± {} ns", s.delay_mean_ns,
                                          spread_text(s.delay_stddev_ns, "{:.0f}"));
    std::string text = fmt::format("summary {} {} {}", residual, freq, delay);
    return fmt::format("{} {} ({}, {})\n", time, paint(text, BOLD, style), exchanges(s.exchanges),
                       outliers(s.outliers));
}

std::string format_peer_interval(std::string_view time, const tracking::Spread& s, Style style) {
    // The mean is printed as it stands, with no placeholder for an interval without exchanges;
    // only the spread can turn into a dash.
    std::string text = fmt::format("summary peer delay {:.0f} ± {} ns", s.delay_mean_ns,
                                   spread_text(s.delay_stddev_ns, "{:.0f}"));
    return fmt::format("{} {} ({})\n", time, paint(text, BOLD, style), exchanges(s.exchanges));
}

std::string format_notice(std::string_view time, std::uint8_t level, std::string_view text,
                          Style style) {
    // The level has the same width and colour as in format_record, so the monitor's own notices
    // line up with the helper's records.
    std::string name = fmt::format("{:<5}", mivo_ptp::level_name(level));
    return fmt::format("{} {} {}\n", time, paint(name, level_escape(level), style), text);
}

}  // namespace mivo_ptp_monitor::text_format
