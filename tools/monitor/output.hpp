// Where the monitor's lines go: text or JSON lines on one stream, each item
// stamped with the wall-clock time at which it is shown.
#pragma once

#include <cstdio>
#include <string>

#include "message.hpp"
#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/records.hpp"
#include "options.hpp"
#include "slave.hpp"
#include "summary.hpp"
#include "text_format.hpp"

namespace mivo_ptp_monitor::output {

/// Colour for `mode` on a stream: auto means a terminal that is not "dumb"
/// and no NO_COLOR in the environment.
bool use_color(options::ColorMode mode, std::FILE* stream);

class Output {
public:
    Output(bool json, text_format::Style style, std::FILE* stream)
        : json_(json), style_(style), stream_(stream) {}

    void record(const mivo_ptp::LogRecord& record);
    void clock_id(const mivo_ptp::ClockIdFrame& frame);
    void message(const message::ReceivedMessage& message);
    void send_time_ack(const mivo_ptp::SendTimeAckFrame& ack);
    void master(const slave::Master& master, std::uint8_t domain);
    void measurement(const slave::Measurement& measurement);
    void summary(const Summary& summary);

private:
    void write(const std::string& lines);

    bool json_;
    text_format::Style style_;
    std::FILE* stream_;
};

}  // namespace mivo_ptp_monitor::output
