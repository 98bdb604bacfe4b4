// How a helper is expected to end when its main process closes its stdin:
// its poll reports the hang-up, it logs the chain "Failed polling" / "Hang up
// during polling on stdin for interface N" at error level and exits with
// status 0. Anything else after a stop is reported as a failure. Which end
// is which is the library's table (channel/helper_end.hpp); here is how the
// monitor words it.
#pragma once

#include <optional>
#include <string>

#include "mivo_ptp/process.hpp"
#include "mivo_ptp/records.hpp"

namespace mivo_ptp_monitor::helper_end {

/// A record that says the helper could not bind a PTP port for want of
/// rights, and what to do about it ("hint: ..."); nullopt for any other
/// record. The library's table of end reasons decides (channel/helper_end).
std::optional<std::string> rights_hint(const mivo_ptp::LogRecord& record);

/// The final record of a helper that saw its stdin closed.
bool is_stdin_hang_up(const mivo_ptp::LogRecord& record);

/// Empty when the end was the expected one, else why it was not.
std::optional<std::string> check_stopped_end(const std::optional<mivo_ptp::LogRecord>& final_record,
                                             const mivo_ptp::ExitInfo& exit);

/// The number of stamps that a helper warning says fell back to user-space
/// readings ("Using the user-space ... (N datagrams|sends since the last such
/// warning)"); 0 for any other record.
std::uint64_t stamp_fallbacks(const mivo_ptp::LogRecord& record);

/// The final record as the user should see it in an error message, or a note
/// that there was none.
std::string describe_final_record(const std::optional<mivo_ptp::LogRecord>& final_record);

/// Why a helper ended before it was stopped, in one line when it can be:
/// its "Exited with error: ..." chain joined by ": " (the exit status left
/// out when it is the orderly 0), else the exit and the final record.
std::string describe_early_end(const std::optional<mivo_ptp::LogRecord>& final_record,
                               const mivo_ptp::ExitInfo& exit);

}  // namespace mivo_ptp_monitor::helper_end
