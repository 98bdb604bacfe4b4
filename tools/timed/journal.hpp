// The daemon's log: one line per event on stderr, each with the level
// prefix journald reads ("<3>" error, "<4>" warning, "<6>" info, "<7>"
// debug), so that under systemd every line is a journal entry of its level
// and on a terminal it is still one readable line.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace mivo_ptp_timed {

enum class Level { error = 3, warning = 4, info = 6, debug = 7 };

/// Writes "<N>text\n" with one write, so that lines of other writers to the
/// same stream do not interleave within it.
void log_line(Level level, std::string_view text);

template <typename... Args>
void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
    log_line(level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace mivo_ptp_timed
