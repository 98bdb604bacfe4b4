// One log line per clock event and per helper record, at the level a
// journal reader filters by.
#pragma once

#include "journal.hpp"
#include "mivo_ptp/clock_events.hpp"
#include "mivo_ptp/records.hpp"

namespace mivo_ptp_timed {

void log_event(const mivo_ptp::ClockEvent& event);
/// Warnings and errors always; every record when `verbose`.
void log_record(const mivo_ptp::LogRecord& record, bool verbose);

}  // namespace mivo_ptp_timed
