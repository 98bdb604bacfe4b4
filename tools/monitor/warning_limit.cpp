#include "warning_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace mivo_ptp_monitor::warning_limit {

std::string_view kind_of(std::string_view text) {
    std::size_t colon = text.find(": ");
    return colon == std::string_view::npos ? text : text.substr(0, colon);
}

std::string WarningLimit::hidden_line(const Kind& k, Clock::time_point now) {
    std::chrono::duration<double> span = now - k.window_start;
    return fmt::format("{} more warnings \"{}\" in {:.1f} s", k.hidden, k.kind, span.count());
}

bool WarningLimit::admit(std::string_view text, Clock::time_point now) {
    std::string_view kind = kind_of(text);
    auto found = std::ranges::find(kinds_, kind, &Kind::kind);
    if (found == kinds_.end()) {
        if (kinds_.size() == KINDS) {
            auto oldest = std::ranges::min_element(kinds_, {}, &Kind::window_start);
            if (oldest->hidden > 0) {
                pending_.push_back(hidden_line(*oldest, now));
            }
            kinds_.erase(oldest);
        }
        kinds_.push_back(Kind{std::string(kind), now, 0, 0});
        found = kinds_.end() - 1;
    }
    if (now - found->window_start >= WINDOW) {
        if (found->hidden > 0) {
            pending_.push_back(hidden_line(*found, now));
        }
        *found = Kind{found->kind, now, 0, 0};
    }
    if (found->shown < PER_WINDOW) {
        ++found->shown;
        return true;
    }
    ++found->hidden;
    return false;
}

std::vector<std::string> WarningLimit::lapsed(Clock::time_point now, bool all) {
    std::vector<std::string> lines = std::exchange(pending_, {});
    for (Kind& k : kinds_) {
        if (k.hidden > 0 && (all || now - k.window_start >= WINDOW)) {
            lines.push_back(hidden_line(k, now));
            k = Kind{k.kind, now, 0, 0};
        }
    }
    return lines;
}

}  // namespace mivo_ptp_monitor::warning_limit
