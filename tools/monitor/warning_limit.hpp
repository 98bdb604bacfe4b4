// The monitor's own lines for repeated helper warnings. The helper warns
// once per invalid datagram (those records are its own and stay as they
// are); a flood of them would bury everything else the monitor shows. So of
// one kind of warning (its text up to the first ": ") at most PER_WINDOW
// are shown per WINDOW, and once the window is over one line tells how many
// were not shown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mivo_ptp_monitor::warning_limit {

class WarningLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t PER_WINDOW = 5;
    static constexpr std::chrono::seconds WINDOW{1};
    /// Kinds followed at a time; the one heard least lately gives way.
    static constexpr std::size_t KINDS = 8;

    /// Whether to show this warning now; counted either way.
    bool admit(std::string_view text, Clock::time_point now);
    /// The lines for the windows over by `now` (all of them when `all`):
    /// "N more warnings "KIND" in S s".
    std::vector<std::string> lapsed(Clock::time_point now, bool all = false);

private:
    struct Kind {
        std::string kind;
        Clock::time_point window_start;
        std::size_t shown = 0;
        std::uint64_t hidden = 0;
    };
    static std::string hidden_line(const Kind& k, Clock::time_point now);

    std::vector<Kind> kinds_;
    /// Lines of kinds that gave way, not yet handed out.
    std::vector<std::string> pending_;
};

/// The text up to its first ": ", or the whole text.
std::string_view kind_of(std::string_view text);

}  // namespace mivo_ptp_monitor::warning_limit
