// HelperOptions in the helper's own spelling. The order is fixed so that a
// command line can be compared as a whole in tests and logs.
#include <fmt/format.h>

#include "mivo_ptp/helper_options.hpp"

namespace mivo_ptp {
namespace {

struct ModeName {
    TimestampMode mode;
    std::string_view name;
};

// Both lookups below read this one table, so a name written into a command line parses back to the
// same mode.
constexpr ModeName MODE_NAMES[] = {
    {TimestampMode::user, "user"},
    {TimestampMode::kernel, "kernel"},
};

}  // namespace

std::string_view timestamp_mode_name(TimestampMode mode) {
    for (const ModeName& m : MODE_NAMES) {
        if (m.mode == mode) {
            return m.name;
        }
    }
    // Reached only for a value outside the table.
    return "user";
}

// The match is exact and case-sensitive: "kernel" is found, "Kernel" gives nullopt.
std::optional<TimestampMode> parse_timestamp_mode(std::string_view name) {
    for (const ModeName& m : MODE_NAMES) {
        if (m.name == name) {
            return m.mode;
        }
    }
    return std::nullopt;
}

// Padding keeps the width at 16 digits, so the value 1 becomes 0x0000000000000001.
std::string clock_id_argument(const ClockIdentity& identity) {
    return fmt::format("0x{:016x}", clock_identity_to_u64(identity));
}

// The path comes first as argv[0], and each value is its own element, so nothing needs quoting.
// Interfaces eth0 and eth1 with a TTL of 1 give: path, -i, eth0, -i, eth1, --ttl, 1.
std::vector<std::string> helper_argv(const HelperOptions& options,
                                     const std::string& helper_path) {
    std::vector<std::string> argv{helper_path};
    for (const std::string& name : options.interfaces) {
        argv.insert(argv.end(), {"-i", name});
    }
    if (options.clock_identity) {
        argv.insert(argv.end(), {"-c", clock_id_argument(*options.clock_identity)});
    }
    // Tests whether a value is set, not the value itself, so a TTL of 0 is still passed on.
    if (options.ttl) {
        argv.insert(argv.end(), {"--ttl", std::to_string(*options.ttl)});
    }
    if (options.timestamps) {
        argv.insert(argv.end(), {"--timestamps", std::string(timestamp_mode_name(*options.timestamps))});
    }
    if (options.verbose) {
        argv.emplace_back("-v");
    }
    if (options.kernel_filter) {
        argv.emplace_back("--kernel-filter");
    }
    if (options.unicast) {
        argv.emplace_back("--unicast");
    }
    if (options.peer_delay) {
        argv.emplace_back("--peer-delay");
    }
    if (options.dscp_event) {
        argv.insert(argv.end(), {"--dscp-event", std::to_string(*options.dscp_event)});
    }
    if (options.dscp_general) {
        argv.insert(argv.end(), {"--dscp-general", std::to_string(*options.dscp_general)});
    }
    return argv;
}

}  // namespace mivo_ptp
