// Reading how a helper ended. The helper's last log record says why it
// gave up ("Exited with error: " and its error chain), its exit status
// whether it did so itself (0) or was killed; together with whether its
// supervisor had closed its stdin that is enough to tell the three cases
// apart. Errors of exec that no retry mends are permanent; every other
// failure (a missing interface, a port in use, a send that failed) may pass.
#include <fmt/format.h>

#include <cerrno>

#include "mivo_ptp/helper_options.hpp"

namespace mivo_ptp {
namespace {

constexpr std::string_view EXIT_PREFIX = "Exited with error: ";
constexpr std::string_view POLL_FAILURE = "Exited with error: Failed polling\n";
constexpr std::string_view HANG_UP_ON_STDIN = "Hang up during polling on stdin for interface ";
constexpr std::string_view ARGUMENT_FAILURE =
    "Exited with error: Failed parsing commandline parameters";

/// exec's errors that say the file cannot be run as it is.
constexpr int PERMANENT_EXEC_ERRORS[] = {EACCES, ENOENT, ENOEXEC, ENOTDIR, EPERM, ELOOP,
                                         ENAMETOOLONG, EISDIR, ELIBBAD};

bool is_permanent_exec_error(int error_number) {
    for (int e : PERMANENT_EXEC_ERRORS) {
        if (e == error_number) {
            return true;
        }
    }
    return false;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view helper_end_kind_name(HelperEndKind kind) {
    switch (kind) {
    case HelperEndKind::orderly:
        return "orderly";
    case HelperEndKind::failure:
        return "failure";
    case HelperEndKind::permanent:
        return "permanent";
    }
    return "failure";
}

bool is_stdin_hang_up(const LogRecord& record) {
    return record.level == LEVEL_ERROR && record.text.starts_with(POLL_FAILURE) &&
           record.text.find(HANG_UP_ON_STDIN) != std::string::npos;
}

bool is_argument_error(const LogRecord& record) {
    return record.level == LEVEL_ERROR && record.text.starts_with(ARGUMENT_FAILURE);
}

std::string final_record_line(const LogRecord& record) {
    std::string_view text = record.text;
    if (text.starts_with(EXIT_PREFIX)) {
        text.remove_prefix(EXIT_PREFIX.size());
    }
    std::string line;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view part = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (part.empty() || part == "Caused by:") {
            continue;
        }
        line += line.empty() ? "" : ": ";
        line += part;
    }
    return line;
}

HelperEnd classify_spawn_failure(const SpawnError& error, const std::filesystem::path& helper) {
    if (error.error_number == EACCES) {
        if (std::optional<std::string> denied = exec_denied_reason(helper)) {
            return HelperEnd{HelperEndKind::permanent, *denied};
        }
    }
    if (is_permanent_exec_error(error.error_number)) {
        return HelperEnd{HelperEndKind::permanent, "cannot run the helper: " + error.message};
    }
    return HelperEnd{HelperEndKind::failure, "cannot start the helper: " + error.message};
}

HelperEnd classify_exit(bool stdin_closed, const std::optional<LogRecord>& final_record,
                        const ExitInfo& exit) {
    bool exited_cleanly = exit.exited && exit.code == 0;
    if (stdin_closed && exited_cleanly && final_record && is_stdin_hang_up(*final_record)) {
        return HelperEnd{HelperEndKind::orderly, "the helper ended: its standard input was closed"};
    }
    if (exited_cleanly && final_record && is_argument_error(*final_record)) {
        return HelperEnd{HelperEndKind::permanent,
                         "the helper refuses its arguments: " + final_record_line(*final_record)};
    }
    std::string why = final_record && final_record->text.starts_with(EXIT_PREFIX)
                          ? final_record_line(*final_record)
                          : std::string("it wrote no final error record");
    return HelperEnd{HelperEndKind::failure, fmt::format("the helper {}{}: {}",
                                                         exit.exited ? "" : "was ",
                                                         exit.describe(), why)};
}

}  // namespace mivo_ptp
