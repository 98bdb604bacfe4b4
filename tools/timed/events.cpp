#include "events.hpp"

#include <string>


namespace mivo_ptp_timed {
namespace {

namespace m = mivo_ptp;

std::string master_text(const std::optional<m::MasterInfo>& master) {
    return master ? m::format_port_identity(master->port_identity) : "none";
}

}  // namespace

// The kinds with data of their own; every other one (a helper restarted,
// a peer delay fault, no master, ...) is a warning with its reason, so that
// a kind added to the clock is logged without a change here.
void log_event(const m::ClockEvent& e) {
    std::string_view name = m::clock_event_kind_name(e.kind);
    using Kind = m::ClockEvent::Kind;
    if (e.kind == Kind::state_changed) {
        log(Level::info, "{} {} -> {}", name, m::clock_state_name(e.old_state), m::clock_state_name(e.new_state));
    } else if (e.kind == Kind::master_changed) {
        log(Level::info, "{} {}", name, master_text(e.master));
    } else if (e.kind == Kind::step) {
        log(Level::warning, "{} {} ns", name, e.step_ns);
    } else if (e.kind == Kind::helper_failed) {
        log(Level::error, "{}: {}", name, e.reason);
    } else {
        log(Level::warning, "{}: {}", name, e.reason);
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
