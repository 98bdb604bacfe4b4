// What a main process needs to run the helper without knowing its command
// line: the helper's options as a typed value and the argv made from them,
// where the helper binary is found, and how to read the way a helper ended
// (an orderly end after its stdin was closed, a failure worth a restart, or
// a permanent error that a restart cannot mend).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo_ptp/process.hpp"
#include "mivo_ptp/ptp.hpp"
#include "mivo_ptp/records.hpp"

namespace mivo_ptp {

/// Where the helper's receive and send times come from: its own clock
/// readings right after recvfrom and before sendto (user), or the kernel's
/// software stamps (kernel).
enum class TimestampMode : std::uint8_t { user, kernel };

/// "user", "kernel".
std::string_view timestamp_mode_name(TimestampMode mode);
std::optional<TimestampMode> parse_timestamp_mode(std::string_view name);

/// The helper's command line as values. The defaults are the clock's: kernel
/// stamps and the in-kernel filter; a field left empty is not passed, so the
/// helper's own default holds. Options the helper gains later (unicast
/// masters, peer delay, DSCP) become fields here, each turned into its
/// spelling by helper_argv() alone.
struct HelperOptions {
    /// Names or IPv4 addresses; empty: every usable interface.
    std::vector<std::string> interfaces;
    /// "-c 0x..."; nullopt (or 0): the helper chooses one.
    std::optional<ClockIdentity> clock_identity;
    std::optional<std::uint32_t> ttl;
    /// Per-packet trace records.
    bool verbose = false;
    std::optional<TimestampMode> timestamps = TimestampMode::kernel;
    /// DELAY_REQs and others' DELAY_RESPs dropped in the kernel.
    bool kernel_filter = true;
    /// Received datagrams framed with their sender; sends to heard senders.
    bool unicast = false;
    /// The sockets also join the peer delay group 224.0.0.107.
    bool peer_delay = false;
    /// DSCP (0..63) of the event and the general socket; unset: not marked.
    std::optional<int> dscp_event, dscp_general;
};

/// The helper's argv for these options, `helper_path` first: -i per
/// interface in order, -c as 0x and 16 hexadecimal digits, --ttl,
/// --timestamps, -v, --kernel-filter, --unicast, --peer-delay,
/// --dscp-event, --dscp-general.
std::vector<std::string> helper_argv(const HelperOptions& options,
                                     const std::string& helper_path);

/// "0x0011223344556677": the clock identity as the helper's -c takes it.
std::string clock_id_argument(const ClockIdentity& identity);

inline constexpr const char* HELPER_NAME = "mivo-ptp-helper";

/// Where `make install` put the helper (<libexecdir>/mivo-ptp), compiled in,
/// as pkg-config's `helper` variable has it.
std::filesystem::path installed_helper();

/// An executable helper: `given` (looked up in PATH unless it holds a
/// slash); else the installed helper (near the program, then the compiled-in
/// path); else the build tree's. The error names every place tried, or says
/// why an existing helper may not be run (see exec_denied_reason()).
std::expected<std::filesystem::path, std::string> find_helper(const std::string& given);

/// Why the calling user may not execute `path` when its group is mivo-ptp
/// and the user is not a member: "you may not run PATH: not in group
/// mivo-ptp (usermod -aG mivo-ptp USER, then log in again)"; nullopt when
/// that is not the reason.
std::optional<std::string> exec_denied_reason(const std::filesystem::path& path);

/// How a helper ended, and what its supervisor should do about it.
enum class HelperEndKind : std::uint8_t {
    /// Its stdin was closed and it ended the way it does then.
    orderly,
    /// Anything else: it ended by itself, was killed, or could not start for
    /// a reason that may pass (an interface not there yet, a port in use).
    failure,
    /// It cannot be executed, or it refused its arguments: a restart would
    /// end the same way.
    permanent,
};

/// "orderly", "failure", "permanent".
std::string_view helper_end_kind_name(HelperEndKind kind);

struct HelperEnd {
    HelperEndKind kind = HelperEndKind::failure;
    /// One line for a person: what happened, with the helper's own words.
    std::string reason;
};

/// A spawn that failed: EACCES and ENOENT (and the other errors of exec
/// that no retry mends) are permanent, anything else a failure.
HelperEnd classify_spawn_failure(const SpawnError& error, const std::filesystem::path& helper);

/// A helper that has been reaped. `stdin_closed`: its supervisor closed its
/// stdin (asked it to end); `final_record`: the last log record it wrote.
HelperEnd classify_exit(bool stdin_closed, const std::optional<LogRecord>& final_record,
                        const ExitInfo& exit);

/// The final record of a helper that saw its stdin closed: at error level,
/// "Exited with error: Failed polling" over "Hang up during polling on stdin
/// for interface N".
bool is_stdin_hang_up(const LogRecord& record);

/// The final record of a helper that refused its command line: "Exited with
/// error: Failed parsing commandline parameters" and the chain below it.
bool is_argument_error(const LogRecord& record);

/// The helper's final record "Exited with error: ..." as one line: the
/// chain's messages joined with ": ".
std::string final_record_line(const LogRecord& record);

}  // namespace mivo_ptp
