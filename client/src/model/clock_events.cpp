// The names of the clock's event kinds, as the driver's C API and the commands print them.
#include "mivo_ptp/clock_events.hpp"

namespace mivo_ptp {

std::string_view clock_event_kind_name(ClockEvent::Kind kind) {
    switch (kind) {
        case ClockEvent::Kind::master_changed:
            return "master_changed";
        case ClockEvent::Kind::state_changed:
            return "state_changed";
        case ClockEvent::Kind::step:
            return "step";
        case ClockEvent::Kind::helper_restarted:
            return "helper_restarted";
        case ClockEvent::Kind::helper_failed:
            return "helper_failed";
        case ClockEvent::Kind::peer_delay_fault:
            return "peer_delay_fault";
        case ClockEvent::Kind::other_domain:
            return "other_domain";
        case ClockEvent::Kind::no_master:
            return "no_master";
        case ClockEvent::Kind::time_conflict:
            return "time_conflict";
    }
    return "unknown";
}

}  // namespace mivo_ptp
