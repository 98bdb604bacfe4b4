// How a helper ended, decided in one place for the library's supervisor,
// mivo-ptp-clock (through the clock's events) and the monitor: the helper's
// final error record ("Exited with error: " and its chain of causes) is
// split into its messages, and one table of end reasons, each known by the
// messages the helper writes for it, gives the kind (transient: a restart
// may mend it; permanent: a restart would end the same way) and the words
// for a person, with a hint where one helps. The helper's own texts are
// fixed; only the table knows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo_ptp/helper_options.hpp"
#include "mivo_ptp/process.hpp"
#include "mivo_ptp/records.hpp"

namespace mivo_ptp::helper_end {

/// The ends the table tells apart.
enum class Cause : std::uint8_t {
    /// Its stdin was closed: the usual end.
    stdin_closed,
    /// It refused its command line.
    refused_arguments,
    /// It may not bind the PTP ports or raise its priority.
    no_rights,
    /// An interface it was to use is not there (or none is).
    no_interface,
    /// Another program holds a PTP port without sharing it.
    port_in_use,
    /// Anything else, or no final error record.
    other,
};

/// "stdin_closed", "refused_arguments", "no_rights", "no_interface",
/// "port_in_use", "other".
std::string_view cause_name(Cause cause);

/// The chain of a final error record: its messages, outermost first; empty
/// for a record that is no "Exited with error: " record at error level.
std::vector<std::string_view> chain_of(const LogRecord& record);

/// The cause the table finds in a final record; `other` when none matches.
Cause cause_of(const LogRecord& record);

/// What the supervisor knows besides the records.
struct EndContext {
    /// It closed the helper's stdin (asked it to end).
    bool stdin_closed = false;
    /// A missing interface is waited for (restarted with the backoff)
    /// instead of ending the supervision.
    bool wait_for_interfaces = false;
    /// The helper's -i selection, for the hint that names what is missing.
    std::vector<std::string> interfaces;
};

/// The end's kind and its one line: "the helper failed: REASON" with the
/// helper's chain and, for rights and interfaces, what to do about it.
HelperEnd classify(const EndContext& context, const std::optional<LogRecord>& final_record,
                   const ExitInfo& exit);

/// What to do about an end of this cause, for a person; nullopt where the
/// helper's words say it all. `interfaces`: the helper's selection.
std::optional<std::string> hint(Cause cause, const std::vector<std::string>& interfaces);

/// The rights hint for any record that says the helper lacks them (the
/// monitor shows it below its error); nullopt for other records.
std::optional<std::string> rights_hint(const LogRecord& record);

}  // namespace mivo_ptp::helper_end
