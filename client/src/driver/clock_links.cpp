// Interface changes under the clock: each event the tracker finds relevant
// schedules a new helper after the settle time. An earlier restart that is
// already due (a backoff ending sooner) is kept.
#include "driver/clock_impl.hpp"

namespace mivo_ptp {

void Clock::Impl::read_links(std::uint64_t now_ns) {
    if (!links) {
        return;
    }
    for (const detail::LinkEvent& event : links->read()) {
        if (std::optional<std::string> why = tracker.on_event(event)) {
            schedule_restart(now_ns + static_cast<std::uint64_t>(options.timing.link_settle.count()),
                             *why);
        }
    }
}

}  // namespace mivo_ptp
