// The generator's command line: `send` (a schedule towards one address) or
// `sink` (reads and counts what arrives). Parsing is separate from running so
// that the usage errors have a table test.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "schedule.hpp"

namespace mivo_cross_traffic {

enum class Mode { send, sink };

struct Options {
    Mode mode = Mode::send;
    std::string to;             // send: IPv4 address
    int port = 9000;            // send: destination; sink: bound
    ScheduleParameters schedule;
    double duration_s = 0;      // 0: until SIGINT or SIGTERM
};

using mivo_tools::ParseExit;

std::expected<Options, ParseExit> parse_options(const std::vector<std::string>& args);

}  // namespace mivo_cross_traffic
