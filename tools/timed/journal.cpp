#include "journal.hpp"

#include <unistd.h>

#include <string>

namespace mivo_ptp_timed {

void log_line(Level level, std::string_view text) {
    std::string line = fmt::format("<{}>{}\n", static_cast<int>(level), text);
    // A line that cannot be written has nowhere else to go.
    [[maybe_unused]] ssize_t written = ::write(2, line.data(), line.size());
}

}  // namespace mivo_ptp_timed
