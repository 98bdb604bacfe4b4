// The monitor's human-readable output: one line per frame, one or more per
// log record (a multi-line text continues on indented lines), the closing
// summary. Every function returns whole lines, each ended by a line feed.
// Colour is a parameter, so that what a terminal and a pipe get is the same
// text apart from the escape sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clock_view.hpp"
#include "slave_units.hpp"
#include "mivo_ptp/frames.hpp"
#include "slave/peer_delay.hpp"
#include "mivo_ptp/records.hpp"
#include "summary.hpp"
#include "tracking.hpp"

namespace mivo_ptp_monitor::text_format {

struct Style {
    bool color = false;
};

/// Blanks in front of each further line of a record's text, after as many
/// blanks as the time of day takes and one more.
inline constexpr std::size_t CONTINUATION_INDENT = 4;

/// Lines of a log record's text: a line ends at a line feed (a carriage
/// return before it is dropped), and a final line feed (an error chain ends
/// with one) does not start an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

/// Monotonic nanoseconds as seconds with nine decimals: "1234.000000567".
std::string format_monotonic(std::uint64_t ns);

std::string format_record(std::string_view time, const mivo_ptp::LogRecord& record, Style style);
std::string format_message(std::string_view time, const message::ReceivedMessage& message,
                           Style style);
std::string format_clock_id(std::string_view time, const mivo_ptp::ClockIdFrame& frame,
                            Style style);
std::string format_send_time_ack(std::string_view time, const mivo_ptp::SendTimeAckFrame& ack,
                                 Style style);
std::string format_master(std::string_view time, const slave::Master& master,
                          std::uint8_t domain, Style style);
/// The exchange with its offset against the library clock's estimate.
std::string format_measurement(std::string_view time, const slave::Measurement& measurement,
                               Style style, const ClockView& clock = {});
/// A peer delay measured (p2p): "peer delay 800.5 ns to … on interface 0"
/// and the library clock's state.
std::string format_peer_delay(std::string_view time, const mivo_ptp::peer_delay::Measured& measured,
                              Style style, const ClockView& clock = {});
std::string format_summary(const Summary& summary, Style style);

/// A master's ANNOUNCE data on one line: "gm … p1 … p2 … class … ".
std::string format_announce_data(const masters::Heard& heard);
std::string format_heard(std::string_view time, const masters::Heard& heard,
                         masters::Change change, Style style);
std::string format_master_lost(std::string_view time, std::uint8_t domain, Style style);
/// The periodic line: "summary rms … max … freq … ± … ppm delay … ± … ns".
std::string format_interval(std::string_view time, const tracking::Spread& spread,
                            const std::optional<estimate::Fit>& fit, Style style);
/// The network beside the periodic line, per direction: "path SYNC: floor
/// 40100 ns, queueing p50 120 p99 2300 ns, 13 % used (at the floor);
/// DELAY_REQ: …" (in p2p the second is the "peer delay" link).
std::string format_path(std::string_view time, const PathView& path, Style style);
/// One direction of it: "floor … ns, queueing p50 … p99 … ns, … % used (…)".
std::string format_path_leg(const mivo_ptp::PathQuality& leg);
/// The periodic line in p2p, where there are no exchanges to fit:
/// "summary peer delay … ± … ns".
std::string format_peer_interval(std::string_view time, const tracking::Spread& spread, Style style);
/// A line of the monitor's own at a log level: the orderly end, hints,
/// warnings about what it sees.
std::string format_notice(std::string_view time, std::uint8_t level, std::string_view text,
                          Style style);

}  // namespace mivo_ptp_monitor::text_format
