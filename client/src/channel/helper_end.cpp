// Reading how a helper ended. Its last log record says why it gave up
// ("Exited with error: " and its error chain), its exit status whether it
// did so itself (0) or was killed; together with whether its supervisor had
// closed its stdin that is enough to tell the ends apart. The chain's
// messages are matched against one table: an end that no restart mends
// (refused arguments, missing rights, by default a missing interface) is
// permanent, every other one (a port in use, a send that failed, a crash)
// may pass. Errors of exec that no retry mends are permanent too.
#include "channel/helper_end.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>

#include "channel/host_interfaces.hpp"

namespace mivo_ptp {
namespace helper_end {
namespace {

constexpr std::string_view EXIT_PREFIX = "Exited with error: ";
constexpr std::string_view CAUSED_BY = "Caused by:";

/// One end reason as the helper's chain shows it: its first message (empty:
/// any), a later message that starts with `later` (empty: none needed), and
/// its last message (empty: any). The first row that matches decides.
struct Reason {
    Cause cause;
    std::string_view first;
    std::string_view later;
    std::string_view last;
};

constexpr std::string_view PERMISSION_DENIED = "Permission denied (os error 13)";

constexpr Reason REASONS[] = {
    {Cause::stdin_closed, "Failed polling", "Hang up during polling on stdin for interface ", ""},
    {Cause::refused_arguments, "Failed parsing commandline parameters", "", ""},
    {Cause::no_rights, "", "Failed to bind socket to port ", PERMISSION_DENIED},
    {Cause::no_rights, "", "Failed to set process priority", PERMISSION_DENIED},
    {Cause::port_in_use, "", "Failed to bind socket to port ", "Address already in use (os error 98)"},
    {Cause::no_interface, "Failed listing interfaces", "None of the selected network interfaces found", ""},
    {Cause::no_interface, "Failed listing interfaces", "Not all selected network interfaces found", ""},
    {Cause::no_interface, "Failed listing interfaces", "No suitable network interfaces for PTP found", ""},
};

/// What a cause means for the supervision, a missing interface waited for
/// only when the application asks.
HelperEndKind kind_of(Cause cause, const EndContext& context) {
    switch (cause) {
    case Cause::refused_arguments:
    case Cause::no_rights:
        return HelperEndKind::permanent;
    case Cause::no_interface:
        return context.wait_for_interfaces ? HelperEndKind::failure : HelperEndKind::permanent;
    default:
        return HelperEndKind::failure;
    }
}

bool matches(const Reason& reason, const std::vector<std::string_view>& chain) {
    if (chain.empty() || (!reason.first.empty() && chain.front() != reason.first) ||
        (!reason.last.empty() && chain.back() != reason.last)) {
        return false;
    }
    return reason.later.empty() ||
           std::any_of(chain.begin() + 1, chain.end(),
                       [&](std::string_view m) { return m.starts_with(reason.later); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

/// The messages of a chain's text, without the "Caused by:" lines.
std::vector<std::string_view> messages(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view part = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!part.empty() && part != CAUSED_BY) {
            out.push_back(part);
        }
    }
    return out;
}

std::string joined(const std::vector<std::string_view>& chain) {
    return fmt::format("{}", fmt::join(chain, ": "));
}

std::string interfaces_hint(const std::vector<std::string>& selection) {
    std::expected<std::vector<host_interfaces::HostInterface>, std::string> host =
        host_interfaces::host_interfaces();
    if (!host) {
        return host.error();
    }
    if (std::expected<void, std::string> checked = host_interfaces::check_selection(selection, *host);
        !checked) {
        return checked.error();
    }
    return host_interfaces::list_present(*host);
}

}  // namespace

std::string_view cause_name(Cause cause) {
    constexpr std::string_view NAMES[] = {"stdin_closed", "refused_arguments", "no_rights",
                                          "no_interface", "port_in_use",       "other"};
    return NAMES[static_cast<std::size_t>(cause)];
}

std::vector<std::string_view> chain_of(const LogRecord& record) {
    std::string_view text = record.text;
    if (record.level != LEVEL_ERROR || !text.starts_with(EXIT_PREFIX)) {
        return {};
    }
    return messages(text.substr(EXIT_PREFIX.size()));
}

Cause cause_of(const LogRecord& record) {
    std::vector<std::string_view> chain = chain_of(record);
    for (const Reason& r : REASONS) {
        if (matches(r, chain)) {
            return r.cause;
        }
    }
    return Cause::other;
}

std::optional<std::string> hint(Cause cause, const std::vector<std::string>& interfaces) {
    if (cause == Cause::no_rights) {
        return "binding the PTP ports 319 and 320 needs root or the capability "
               "cap_net_bind_service: run as root, or run the installed helper, which has its "
               "capabilities (README.md, section \"Deploying the helper\")";
    }
    if (cause == Cause::no_interface) {
        return interfaces_hint(interfaces);
    }
    return std::nullopt;
}

std::optional<std::string> rights_hint(const LogRecord& record) {
    if (cause_of(record) != Cause::no_rights) {
        return std::nullopt;
    }
    return "hint: " + *hint(Cause::no_rights, {});
}

HelperEnd classify(const EndContext& context, const std::optional<LogRecord>& final_record,
                   const ExitInfo& exit) {
    const bool exited_cleanly = exit.exited && exit.code == 0;
    const std::vector<std::string_view> chain =
        final_record ? chain_of(*final_record) : std::vector<std::string_view>{};
    const Cause cause = final_record ? cause_of(*final_record) : Cause::other;
    if (cause == Cause::stdin_closed && context.stdin_closed && exited_cleanly) {
        return HelperEnd{HelperEndKind::orderly, "the helper ended: its standard input was closed"};
    }
    if (chain.empty()) {
        return HelperEnd{HelperEndKind::failure,
                         exited_cleanly ? std::string("the helper exited without a final error record")
                                        : fmt::format("the helper {}{}: it wrote no final error record",
                                                      exit.exited ? "" : "was ", exit.describe())};
    }
    if (!exited_cleanly) {
        // Killed or aborted after its record, or a status the helper never uses.
        return HelperEnd{HelperEndKind::failure, fmt::format("the helper {}{}: {}", exit.exited ? "" : "was ",
                                                             exit.describe(), joined(chain))};
    }
    HelperEndKind kind = kind_of(cause, context);
    std::string reason = cause == Cause::refused_arguments
                             ? "the helper refuses its arguments: " + joined(chain)
                             : "the helper failed: " + joined(chain);
    if (std::optional<std::string> h = hint(cause, context.interfaces)) {
        reason += "; " + *h;
    }
    if (cause == Cause::no_interface && context.wait_for_interfaces) {
        reason += "; waiting for the interface";
    }
    return HelperEnd{kind, std::move(reason)};
}

}  // namespace helper_end

namespace {

/// exec's errors that say the file cannot be run as it is.
constexpr int PERMANENT_EXEC_ERRORS[] = {EACCES, ENOENT, ENOEXEC, ENOTDIR, EPERM, ELOOP,
                                         ENAMETOOLONG, EISDIR, ELIBBAD};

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
    return helper_end::cause_of(record) == helper_end::Cause::stdin_closed;
}

bool is_argument_error(const LogRecord& record) {
    return helper_end::cause_of(record) == helper_end::Cause::refused_arguments;
}

std::string final_record_line(const LogRecord& record) {
    std::string_view text = record.text;
    if (text.starts_with(helper_end::EXIT_PREFIX)) {
        text.remove_prefix(helper_end::EXIT_PREFIX.size());
    }
    return helper_end::joined(helper_end::messages(text));
}

HelperEnd classify_spawn_failure(const SpawnError& error, const std::filesystem::path& helper) {
    if (error.error_number == EACCES) {
        if (std::optional<std::string> denied = exec_denied_reason(helper)) {
            return HelperEnd{HelperEndKind::permanent, *denied};
        }
    }
    if (std::ranges::find(PERMANENT_EXEC_ERRORS, error.error_number) != std::end(PERMANENT_EXEC_ERRORS)) {
        return HelperEnd{HelperEndKind::permanent, "cannot run the helper: " + error.message};
    }
    return HelperEnd{HelperEndKind::failure, "cannot start the helper: " + error.message};
}

HelperEnd classify_exit(bool stdin_closed, const std::optional<LogRecord>& final_record,
                        const ExitInfo& exit) {
    return helper_end::classify(helper_end::EndContext{stdin_closed, false, {}}, final_record, exit);
}

}  // namespace mivo_ptp
