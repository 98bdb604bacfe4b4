// Where the monitor's lines go: text or JSON lines on one stream, each item
// stamped with the wall-clock time at which it is shown.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "slave_units.hpp"
#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/records.hpp"
#include "clock_view.hpp"
#include "options.hpp"
#include "stamp.hpp"
#include "summary.hpp"
#include "text_format.hpp"

namespace mivo_ptp_monitor::output {

/// Colour for `mode` on a stream: auto means a terminal that is not "dumb"
/// and no NO_COLOR in the environment.
bool use_color(options::ColorMode mode, std::FILE* stream);

/// What is shown: helper records at or above a level (numerically at or
/// below max_level); quiet leaves only summaries and errors.
struct Filter {
    bool quiet = false;
    std::uint8_t max_level = mivo_ptp::LEVEL_TRACE;
};

class Output {
public:
    Output(bool json, text_format::Style style, std::FILE* stream, Filter filter = {})
        : json_(json), style_(style), stream_(stream), filter_(filter) {}

    /// For decode: the lines say nothing of when they are shown (JSON time
    /// null); a frame's text line starts with its own monotonic stamp (a
    /// message's receive time, an acknowledgement's send time), a record's
    /// and the clock identity's with nothing.
    void without_wall_clock() { wall_clock_ = false; }
    /// A live run: the helper's own record "Using clock ID [...]" comes with
    /// its CLOCK_ID frame, so the text shows the identity once, in that
    /// record (in the identity format), and the frame's line only where
    /// info records are not shown. (decode of a saved stdout has no records.)
    void identity_with_records() { identity_with_records_ = true; }

    void record(const mivo_ptp::LogRecord& record);
    void clock_id(const mivo_ptp::ClockIdFrame& frame);
    void message(const message::ReceivedMessage& message);
    void send_time_ack(const mivo_ptp::SendTimeAckFrame& ack);
    void master(const slave::Master& master, std::uint8_t domain);
    void measurement(const slave::Measurement& measurement);
    void summary(const Summary& summary);

    void heard(const masters::Heard& heard, masters::Change change);
    void master_lost(std::uint8_t domain);
    void measurement(const slave::Measurement& measurement, const estimate::Update& update,
                     const ClockView& clock = {});
    /// The periodic line, and below it in text the network's (when the
    /// clock has an estimate); in JSON one object with "path".
    void interval(const tracking::Spread& spread, const std::optional<estimate::Fit>& fit,
                  const std::optional<PathView>& path = std::nullopt);
    /// p2p: a peer delay measured, and the interval's peer delays.
    void peer_delay(const mivo_ptp::peer_delay::Measured& measured, const ClockView& clock);
    void peer_interval(const tracking::Spread& spread,
                       const std::optional<PathView>& path = std::nullopt);
    void notice(std::uint8_t level, std::string_view text);
    /// The helper's hang-up record after the monitor closed its stdin: an
    /// info line in text; in JSON the line and the record as it came.
    void helper_ended(const mivo_ptp::LogRecord& record);

private:
    void write(const std::string& lines);
    void write_interval(const std::string& line, const std::optional<PathView>& path,
                        const Stamp& stamp);
    bool shown(std::uint8_t level) const;
    /// Now, or without the wall clock the given monotonic stamp (if any).
    Stamp stamp(std::optional<std::uint64_t> monotonic_ns = std::nullopt) const;

    bool json_;
    text_format::Style style_;
    std::FILE* stream_;
    Filter filter_;
    bool wall_clock_ = true;
    bool identity_with_records_ = false;
};

/// The helper's "Using clock ID [0, 17, 34, 255, 254, 170, 187, 204]" with
/// the identity as the monitor writes identities ("Using clock ID
/// 001122.fffe.aabbcc"); nullopt for any other text.
std::optional<std::string> clock_id_text(std::string_view text);

/// "the helper ended: its standard input was closed, as asked (it said:
/// Failed polling: Hang up …)": the orderly end in plain words, with the
/// helper's own (the record itself goes to JSON as it is).
std::string helper_end_text(const mivo_ptp::LogRecord& record);

}  // namespace mivo_ptp_monitor::output
