/*
 * Phrases how a child process ended, telling a normal exit from a signal.
 */
#include <fmt/format.h>

#include <cstring>

#include "mivo_ptp/process.hpp"

namespace mivo_ptp {

std::string ExitInfo::describe() const {
    if (exited) {
        return fmt::format("exited with status {}", code);
    }
    if (signal == 0) {
        return "exit status unknown";
    }
    // Null for a number without a name; 9 gives "killed by signal 9 (SIGKILL)".
    const char* abbreviation = sigabbrev_np(signal);
    return fmt::format("killed by signal {} (SIG{})", signal,
                       abbreviation != nullptr ? abbreviation : "?");
}

}  // namespace mivo_ptp
