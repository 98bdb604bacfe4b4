// CLI11 does the parsing and --help; the checks that span two options (a step
// needs its moment) come after it.
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <string_view>

namespace mivo_test_master {
namespace {

constexpr const char* PROGRAM = "mivo-ptp-test-master";
// Turns the argument list into either a filled Options or the text and exit status to leave with.
// The add_ functions bind options by reference to one Options object, so parsing writes and
// range-checks its fields in place. Only the clock id takes a detour through a string, which is
// validated during parsing and converted to a number at the end. The order matters: register,
// parse, check the options that depend on each other, then convert.
constexpr const char* DESCRIPTION =
    "A PTP master for measurements: two-step SYNC + FOLLOW_UP, ANNOUNCE (PTP timescale) and "
    "DELAY_RESP over UDP/IPv4 on one interface, from a clock that runs at --ppm against "
    "CLOCK_REALTIME and jumps once by --step-ns. Its SYNC send times and DELAY_REQ receive "
    "times are the kernel's software stamps. The system clock is only read.";

constexpr const char* FOOTER = R"(Master time = base + (realtime - start) * (1 + ppm * 1e-6), plus step-ns from
start + step-at on. start defaults to the realtime at start-up, base to start.
Give the same --start-realtime-ns and --base-ns to a second run to continue
the same timeline. --mapping writes JSON lines: the parameters first, then
one (realtime_ns, master_ns) pair per second and one at the end.
Needs ports 319 and 320 (root, or a network namespace of its own).)";

// Follows the CLI11 validator convention: returned text refuses the value and becomes part of the
// error, an empty result accepts it.
std::string check_clock_id(const std::string& value) {
    std::string_view v = value;
    if (!v.starts_with("0x") && !v.starts_with("0X")) {
        return "clock id must start with 0x";
    }
    std::string_view digits = v.substr(2);
    // Sixteen hexadecimal digits are 64 bits, so this bound keeps the later std::stoull in range.
    // A bare "0x" leaves no digits and is refused here too.
    if (digits.empty() || digits.size() > 16 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return "clock id must be 0x followed by 1 to 16 hexadecimal digits";
    }
    return {};
}

// CLI11 keeps references to the fields, so `o` must outlive app.parse(). The values are exponents:
// -3 means 2^-3 s, or 125 ms.
void add_intervals(CLI::App& app, Options& o) {
    app.add_option("--log-sync-interval", o.log_sync_interval, "SYNC every 2^N s (default 0)")
        ->check(CLI::Range(-7, 4))
        ->type_name("N");
    app.add_option("--log-announce-interval", o.log_announce_interval,
                   "ANNOUNCE every 2^N s (default 0)")
        ->check(CLI::Range(-3, 4))
        ->type_name("N");
    app.add_option("--log-delay-req-interval", o.log_delay_req_interval,
                   "DELAY_REQ interval asked of slaves, 2^N s (default 0)")
        ->check(CLI::Range(-7, 6))
        ->type_name("N");
}

void add_timeline(CLI::App& app, Options& o) {
    app.add_option("--ppm", o.ppm, "Rate of the master's clock against CLOCK_REALTIME (default 0)")
        ->check(CLI::Range(-1000.0, 1000.0))
        ->type_name("PPM");
    // Any signed 64-bit value is taken, and a negative one moves the time back. Zero is the same
    // as not giving the option, which cross_check relies on.
    app.add_option("--step-ns", o.step_ns, "Jump the master's time by N ns at --step-at")
        ->type_name("N");
    // The target is an optional, so an explicit 0 (a step right at the start) stays distinct from
    // no --step-at at all.
    app.add_option("--step-at", o.step_at_s, "Seconds after start of the step")
        ->check(CLI::Range(0.0, 1e6))
        ->type_name("S");
    app.add_option("--start-realtime-ns", o.start_realtime_ns,
                   "Realtime instant of the timeline's start (default: now)")
        ->type_name("NS");
    app.add_option("--base-ns", o.base_ns, "Master time at start, ns since the PTP epoch (default: start)")
        ->check(CLI::NonNegativeNumber)
        ->type_name("NS");
}

// The ranges keep each int within the field it is meant for: 0 to 255 fits an unsigned byte,
// -32768 to 32767 a signed 16-bit integer. `clock_id` is bound by reference like the fields and
// must live until parsing is done.
void add_identity(CLI::App& app, Options& o, std::string& clock_id) {
    app.add_option("--priority1", o.priority1, "ANNOUNCE priority1 (default 128)")->check(CLI::Range(0, 255));
    app.add_option("--priority2", o.priority2, "ANNOUNCE priority2 (default 128)")->check(CLI::Range(0, 255));
    app.add_option("--clock-class", o.clock_class, "ANNOUNCE clockClass (default 248)")->check(CLI::Range(0, 255));
    app.add_option("--domain", o.domain, "Domain number (default 0)")->check(CLI::Range(0, 127));
    app.add_option("--utc-offset", o.utc_offset, "ANNOUNCE currentUtcOffset, valid (default 37)")
        ->check(CLI::Range(-32768, 32767));
    app.add_option("-c,--clock-id", clock_id, "Clock identity (default: from the interface's MAC)")
        ->check(CLI::Validator(check_clock_id, "0xHEX"));
}

// Runs after parsing because either option may come first on the command line. An explicit
// --step-ns 0 without --step-at passes, while --step-at 5 with --step-ns 0 is refused.
std::optional<std::string> cross_check(const Options& o) {
    if (o.step_ns != 0 && !o.step_at_s) {
        return "--step-ns needs --step-at";
    }
    if (o.step_at_s && o.step_ns == 0) {
        return "--step-at needs a non-zero --step-ns";
    }
    return std::nullopt;
}

}  // namespace

std::expected<Options, ParseExit> parse_options(const std::vector<std::string>& args) {
    CLI::App app(DESCRIPTION, PROGRAM);
    app.footer(FOOTER);
    Options o;
    std::string clock_id;
    app.add_option("-i,--interface", o.interface, "The interface to serve")->required();
    add_intervals(app, o);
    add_timeline(app, o);
    add_identity(app, o, clock_id);
    app.add_option("--mapping", o.mapping_file, "Write the (realtime, master time) mapping here")
        ->type_name("FILE");
    app.add_option("--duration", o.duration_s, "Seconds to run; 0: until SIGINT/SIGTERM (default)")
        ->check(CLI::NonNegativeNumber)
        ->type_name("S");
    if (std::optional<ParseExit> exit = mivo_tools::parse_command_line(app, args, PROGRAM)) {
        return std::unexpected(*exit);
    }
    if (std::optional<std::string> problem = cross_check(o)) {
        return std::unexpected(mivo_tools::usage_error(PROGRAM, *problem));
    }
    if (!clock_id.empty()) {
        o.clock_id = std::stoull(clock_id.substr(2), nullptr, 16);
    }
    return o;
}

}  // namespace mivo_test_master
