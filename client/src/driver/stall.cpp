/*
 * Works out how long a helper may stay silent and reads a process's state letter, from which its
 * caller tells a stopped helper from a silent network.
 */
#include "driver/stall.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace mivo_ptp::detail {

std::uint64_t stall_after_ns(std::optional<std::int8_t> sync_log_interval) {
    std::uint64_t interval =
        sync_log_interval
            ? static_cast<std::uint64_t>(std::ldexp(1e9, std::clamp<int>(*sync_log_interval, -7, 7)))
            : STALL_UNKNOWN_INTERVAL_NS;
    // An interval of 2^0 s allows 4 s of silence; 2^-5 s would allow 125 ms and is raised to 250
    // ms.
    return std::max(STALL_SYNC_INTERVALS * interval, MIN_STALL_NS);
}

// The command name in parentheses may hold any byte, ')' included: the
// state follows the last one.
std::optional<char> process_state(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    std::string stat = text.str();
    std::size_t close = stat.rfind(')');
    // The state is two past the parenthesis, after a space.
    if (!file || close == std::string::npos || close + 2 >= stat.size()) {
        return std::nullopt;
    }
    return stat[close + 2];
}

bool stopped_state(char state) { return state == 'T' || state == 't'; }

}  // namespace mivo_ptp::detail
