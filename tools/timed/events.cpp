#include "events.hpp"

#include <string>


namespace mivo_ptp_timed {
namespace {

namespace m = mivo_ptp;

std::string master_text(const std::optional<m::MasterInfo>& master) {
    return master ? m::format_port_identity(master->port_identity) : "none";
}

}  // namespace

void log_event(const m::ClockEvent& e) {
    std::string_view name = m::clock_event_kind_name(e.kind);
    switch (e.kind) {
        case m::ClockEvent::Kind::state_changed:
            log(Level::info, "{} {} -> {}", name, m::clock_state_name(e.old_state), m::clock_state_name(e.new_state));
            return;
        case m::ClockEvent::Kind::master_changed:
            log(Level::info, "{} {}", name, master_text(e.master));
            return;
        case m::ClockEvent::Kind::step:
            log(Level::warning, "{} {} ns", name, e.step_ns);
            return;
        case m::ClockEvent::Kind::helper_failed:
            log(Level::error, "{}: {}", name, e.reason);
            return;
        case m::ClockEvent::Kind::helper_restarted:
        case m::ClockEvent::Kind::peer_delay_fault:
        case m::ClockEvent::Kind::other_domain:
        case m::ClockEvent::Kind::no_master:
            log(Level::warning, "{}: {}", name, e.reason);
            return;
    }
}

void log_record(const m::LogRecord& record, bool verbose) {
    if (!verbose && record.level > m::LEVEL_WARN) {
        return;
    }
    Level level = record.level <= m::LEVEL_ERROR  ? Level::error
                  : record.level <= m::LEVEL_WARN ? Level::warning
                  : record.level <= m::LEVEL_INFO ? Level::info
                                                        : Level::debug;
    log(level, "helper {} {}", m::level_name(record.level), record.text);
}

}  // namespace mivo_ptp_timed
