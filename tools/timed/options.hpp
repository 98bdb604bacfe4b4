// The daemon's command line: the library clock's options as mivo-ptp-clock
// takes them (interfaces, clock id, TTL, timestamps, kernel filter, helper,
// profile and its settings, request intervals), then the page's (instance,
// directory, mode) and the chrony socket.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "mivo_ptp/clock.hpp"

namespace mivo_ptp_timed {

inline constexpr int EXIT_USAGE = 2;

struct Options {
    mivo_ptp::ClockOptions clock;
    std::string instance{"default"};
    std::string page_dir{"/run/mivo-ptp"};
    mode_t page_mode = 0644;
    /// chrony's SOCK refclock socket; empty: chrony is not fed.
    std::string chrony_sock;
};

/// The options, or the exit status to end with at once (0 after --help or
/// --version, EXIT_USAGE after a usage error, both already printed).
std::expected<Options, int> parse(int argc, char** argv);

}  // namespace mivo_ptp_timed
