// The test master's command line. Parsing is separate from running so that
// the usage errors have a table test.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"

namespace mivo_test_master {

/// Small integers are ints here (CLI11 reads 8-bit types as characters);
/// their ranges are checked while parsing.
struct Options {
    std::string interface;
    int log_sync_interval = 0;       // SYNC every 2^N s
    int log_announce_interval = 0;   // ANNOUNCE every 2^N s
    int log_delay_req_interval = 0;  // asked of slaves in each DELAY_RESP
    double ppm = 0;
    std::int64_t step_ns = 0;
    std::optional<double> step_at_s;  // seconds after start
    std::optional<std::int64_t> start_realtime_ns;
    std::optional<std::int64_t> base_ns;
    int priority1 = 128;
    int priority2 = 128;
    int clock_class = 248;
    int domain = 0;
    int utc_offset = 37;
    std::optional<std::uint64_t> clock_id;
    std::optional<std::string> mapping_file;
    double duration_s = 0;  // 0: until SIGINT or SIGTERM
};

using mivo_tools::ParseExit;

std::expected<Options, ParseExit> parse_options(const std::vector<std::string>& args);

}  // namespace mivo_test_master
