// CLI11 does the parsing and the --help text. The helper's own options are
// checked here as far as the helper would refuse them, so that a typo gets a
// usage message instead of a helper that exits at once.
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace mivo_ptp_monitor::options {
namespace {

namespace fs = std::filesystem;

constexpr const char* DESCRIPTION =
    "Starts mivo-ptp-helper, shows its log records and every PTP message it relays, and acts as "
    "a minimal end-to-end PTP slave of the first master it hears, measuring the mean path delay "
    "and the offset of the master's clock from the local monotonic clock.";

constexpr const char* FOOTER = R"(Measurements, per SYNC (and FOLLOW_UP, two-step) answered with a DELAY_REQ:
  delay  = ((t2 - t1) + (t4 - t3) - corrSync - corrResp) / 2
  offset = t1 + corrSync + delay - t2   (master time minus local monotonic time)
  t1: master's SYNC origin (FOLLOW_UP precise origin), t2: SYNC receive time,
  t3: DELAY_REQ send time (SEND_TIME_ACK), t4: master's DELAY_RESP receive time;
  corrSync: SYNC (+ FOLLOW_UP) correction, corrResp: DELAY_RESP correction.
  t2 and t3 are monotonic nanoseconds: the kernel's software stamps with
  --timestamps kernel (the default), the helper's own clock readings with user.

The run ends after --duration, after --count measurements, or on SIGINT/SIGTERM:
the helper's stdin is closed and its final record shown. Exit status 0 when the
helper then ended as expected, 1 when it could not start, ended early, wrote
malformed output or did not end as expected.)";

std::string check_clock_id(const std::string& value) {
    std::string_view v = value;
    if (!v.starts_with("0x") && !v.starts_with("0X")) {
        return "clock id must start with 0x";
    }
    std::string_view digits = v.substr(2);
    if (digits.empty() || digits.size() > 16 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return "clock id must be 0x followed by 1 to 16 hexadecimal digits";
    }
    return {};
}

ColorMode color_mode(const std::string& name) {
    if (name == "always") {
        return ColorMode::Always;
    }
    return name == "never" ? ColorMode::Never : ColorMode::Auto;
}

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> search_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        std::size_t colon = dirs.find(':');
        fs::path dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        if (fs::path candidate = (dir.empty() ? fs::path(".") : dir) / name;
            is_executable_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<Options, int> parse(int argc, char** argv) {
    Options o;
    std::uint32_t ttl = 1;
    unsigned domain = 0;
    double duration = 0;
    std::uint64_t count = 0;
    std::string clock_id;
    std::string color = "auto";
    o.timestamps = "kernel";

    CLI::App app(DESCRIPTION, "mivo-ptp-monitor");
    app.footer(FOOTER);
    app.add_option("-i,--interface", o.interfaces,
                   "Interface name or IPv4 address for the helper (repeatable; default: every "
                   "usable interface)")
        ->type_name("NAME")
        ->allow_extra_args(false);
    CLI::Option* clock_opt =
        app.add_option("-c,--clock-id", clock_id, "Helper's clock identity: 0x and up to 16 hex digits")
            ->type_name("0xHEX")
            ->check(CLI::Validator(check_clock_id, ""));
    CLI::Option* ttl_opt =
        app.add_option("--ttl", ttl, "TTL of the helper's outgoing packets")->type_name("N");
    app.add_flag("-v,--verbose", o.verbose, "Helper writes per-packet trace records");
    app.add_option("--timestamps", o.timestamps,
                   "Where the helper's receive and send times come from: kernel (its software "
                   "stamps, default) or user (the helper's own clock readings)")
        ->type_name("MODE")
        ->check(CLI::IsMember({"user", "kernel"}).description(""));
    app.add_option("--helper", o.helper,
                   "The helper binary (default: mivo-ptp-helper next to this program, or in the "
                   "build tree's helpers/ptp)")
        ->type_name("PATH");
    app.add_option("--domain", domain, "PTP domain to follow, 0 to 255 (default 0)")
        ->type_name("N")
        ->check(CLI::Range(0u, 255u).description(""));
    app.add_flag("--delay,!--no-delay", o.delay,
                 "Measure the path delay to the first master seen (default: on)");
    app.add_flag("--json", o.json, "One JSON object per line instead of text");
    CLI::Option* duration_opt =
        app.add_option("--duration", duration, "Stop after S seconds")
            ->type_name("S")
            ->check(CLI::PositiveNumber.description(""));
    CLI::Option* count_opt =
        app.add_option("--count", count, "Stop after N delay measurements")
            ->type_name("N")
            ->check(CLI::PositiveNumber.description(""));
    app.add_option("--color", color, "Colour: auto (on a terminal), always or never")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}).description(""));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return std::unexpected(app.exit(e));
    }
    if (clock_opt->count() > 0) {
        o.clock_id = clock_id;
    }
    if (ttl_opt->count() > 0) {
        o.ttl = ttl;
    }
    if (duration_opt->count() > 0) {
        o.duration_s = duration;
    }
    if (count_opt->count() > 0) {
        o.count = count;
    }
    o.domain = static_cast<std::uint8_t>(domain);
    o.color = color_mode(color);
    return o;
}

std::vector<std::string> helper_argv(const Options& options, const std::string& helper_path) {
    std::vector<std::string> argv{helper_path};
    for (const std::string& name : options.interfaces) {
        argv.insert(argv.end(), {"-i", name});
    }
    if (options.clock_id) {
        argv.insert(argv.end(), {"-c", *options.clock_id});
    }
    if (options.ttl) {
        argv.insert(argv.end(), {"--ttl", std::to_string(*options.ttl)});
    }
    if (!options.timestamps.empty()) {
        argv.insert(argv.end(), {"--timestamps", options.timestamps});
    }
    if (options.verbose) {
        argv.emplace_back("-v");
    }
    return argv;
}

std::vector<fs::path> helper_candidates(const fs::path& monitor_dir) {
    return {monitor_dir / HELPER_NAME,
            (monitor_dir / ".." / ".." / "helpers" / "ptp" / HELPER_NAME).lexically_normal()};
}

std::expected<fs::path, std::string> find_helper(const std::string& given) {
    if (!given.empty()) {
        if (given.find('/') == std::string::npos) {
            if (std::optional<fs::path> found = search_path(given)) {
                return *found;
            }
            return std::unexpected("helper " + given + " not found in PATH");
        }
        if (is_executable_file(given)) {
            return fs::path(given);
        }
        return std::unexpected("helper " + given + " is not an executable file");
    }
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected("cannot read /proc/self/exe to find the helper: " + ec.message() +
                               "; give --helper PATH");
    }
    std::string tried;
    for (const fs::path& candidate : helper_candidates(self.parent_path())) {
        if (is_executable_file(candidate)) {
            return candidate;
        }
        tried += (tried.empty() ? "" : ", ") + candidate.string();
    }
    return std::unexpected("cannot find " + std::string(HELPER_NAME) + " (looked for " + tried +
                           "); give --helper PATH");
}

}  // namespace mivo_ptp_monitor::options
