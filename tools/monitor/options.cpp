// CLI11 does the parsing and the --help text. The helper's own options are
// checked here as far as the helper would refuse them, so that a typo gets a
// usage message instead of a helper that exits at once.
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <string_view>

#include "mivo_ptp/clock_profile.hpp"

namespace mivo_ptp_monitor::options {
namespace {

constexpr const char* DESCRIPTION =
    "Starts mivo-ptp-helper, shows its log records and the PTP messages it relays, chooses the "
    "best master it hears and acts as a minimal end-to-end PTP slave of it: path delay, offset, "
    "and an estimate of the local monotonic clock against the master's. "
    "'mivo-ptp-monitor decode' turns a saved helper stream into the same lines.";

constexpr const char* FOOTER = R"(Measurements, per SYNC (and FOLLOW_UP, two-step) answered with a DELAY_REQ:
  delay  = ((t2 - t1) + (t4 - t3) - corrSync - corrResp) / 2
  offset = t1 + corrSync + delay - t2   (master time minus local monotonic time)
  t1: master's SYNC origin (FOLLOW_UP precise origin), t2: SYNC receive time,
  t3: DELAY_REQ send time (SEND_TIME_ACK), t4: master's DELAY_RESP receive time;
  corrSync: SYNC (+ FOLLOW_UP) correction, corrResp: DELAY_RESP correction.
  t2 and t3 are monotonic nanoseconds: the kernel's software stamps with
  --timestamps kernel (the default), the helper's own clock readings with user.

Estimate: a least-squares line through the offsets of the last 64 exchanges
against their t2. freq is its slope in ppm (the master gains freq us per second
of local time) +- its standard error (widened for correlated residuals, and
from 32 exchanges on at least a jackknife's over 8 blocks); the residual of an
exchange is its offset minus the line fitted to the exchanges before it, what
a clock steered by the estimate would still see; rms and max are over one
summary interval. The end summary fits every exchange since the last change
of master. Outliers:
an exchange whose delay exceeds the window's median delay by more than 5
median absolute deviations (x1.4826) and at least 10 us is left out of the fit
and the statistics. A new master starts a new estimate.

Master choice: the best master of --domain by IEEE 1588's data set comparison
among those qualified (2 ANNOUNCEs within 4 announce intervals, the latest
within 3). DELAY_REQs go at most once per interval the master's DELAY_RESP
names (logMessageInterval), or --delay-req-interval, each at a uniformly
random moment within that interval after its SYNC (and FOLLOW_UP).

The run ends after --duration, after --count measurements, or on SIGINT/SIGTERM:
the helper's stdin is closed and its end shown.
Exit status: 0 when the helper then ended as expected; 1 when it could not
start, ended early, wrote malformed output or did not end as expected (decode:
malformed input); 2 on a usage error.)";

constexpr const char* LEVEL_NAMES[] = {"error", "warn", "info", "debug", "trace"};
constexpr std::uint8_t LEVEL_VALUES[] = {1, 2, 4, 5, 7};

std::uint8_t level_value(const std::string& name) {
    for (std::size_t i = 0; i < std::size(LEVEL_NAMES); ++i) {
        if (name == LEVEL_NAMES[i]) {
            return LEVEL_VALUES[i];
        }
    }
    return LEVEL_VALUES[2];
}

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

// Two plain flags instead of CLI11's "--x,!--no-x", whose help reads
// "--x,--no-x{false}".
void add_switch(CLI::App& app, const char* on, const char* off, bool& value,
                const char* on_help, const char* off_help) {
    app.add_flag_callback(on, [&value] { value = true; }, on_help);
    app.add_flag_callback(off, [&value] { value = false; }, off_help);
}

void add_run_options(CLI::App& app, Options& o) {
    app.add_option("--summary-interval", o.summary_interval_s,
                   "Seconds between summary lines; 0: one per exchange (default 1)")
        ->type_name("S")
        ->check(CLI::Validator(
            [](std::string& v) {
                char* end = nullptr;
                double seconds = std::strtod(v.c_str(), &end);
                bool ok = end != v.c_str() && *end == '\0' && seconds >= 0;
                return ok ? std::string() : std::string("must be 0 or more seconds");
            },
            ""));
    app.add_flag("-q,--quiet", o.quiet, "Show only summaries and errors");
    app.add_option("--plot", o.plot,
                   "At the end, write an SVG of path delay and offset residual over time and a "
                   "histogram of the delays")
        ->type_name("FILE.svg");
}

void add_decode_command(CLI::App& app, Options& o, DecodeOptions& d, bool& frames,
                        bool& records) {
    CLI::App* decode = app.add_subcommand(
        "decode", "Decode a saved helper stream (stdout: frames, stderr: log records) into the "
                  "lines of a live run; the kind is guessed unless given");
    decode->add_flag("--json", o.json, "One JSON object per line instead of text");
    CLI::Option* f = decode->add_flag("--frames", frames, "The input is a helper's stdout");
    decode->add_flag("--records", records, "The input is a helper's stderr")->excludes(f);
    decode->add_option("FILE", d.file, "The saved stream, or - for standard input")
        ->required()
        ->type_name("FILE|-");
}

int usage_error(const CLI::ParseError& e) {
    std::fprintf(stderr, "mivo-ptp-monitor: %s\nTry 'mivo-ptp-monitor --help' for more information.\n",
                 e.what());
    return EXIT_USAGE;
}

}  // namespace

std::expected<Options, int> parse(int argc, char** argv) {
    Options o;
    std::uint32_t ttl = 1;
    unsigned domain = 0;
    std::string profile_name;
    std::string mechanism;
    int announce_timeout = 3;
    int dscp = 0;
    double duration = 0;
    std::uint64_t count = 0;
    int delay_req_interval = 0;
    std::string clock_id;
    std::string color = "auto";
    std::string level = "info";
    o.timestamps = "kernel";
    o.kernel_filter = true;
    DecodeOptions decode;
    bool frames = false;
    bool records = false;

    CLI::App app(DESCRIPTION, "mivo-ptp-monitor");
    app.footer(FOOTER);
    app.set_version_flag("--version", std::string("mivo-ptp-monitor ") + MIVO_VERSION);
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
    CLI::Option* verbose_opt =
        app.add_flag("-v,--verbose", o.verbose, "Helper writes per-packet trace records (and -l trace)");
    app.add_option("--timestamps", o.timestamps,
                   "Where the helper's receive and send times come from: kernel (its software "
                   "stamps, default) or user (the helper's own clock readings)")
        ->type_name("MODE")
        ->check(CLI::IsMember({"user", "kernel"}).description(""));
    add_switch(app, "--kernel-filter", "--no-kernel-filter", o.kernel_filter,
               "Helper drops DELAY_REQs and others' DELAY_RESPs in the kernel (default)",
               "Helper filters them in user space");
    app.add_option("--helper", o.helper,
                   "The helper binary (default: the installed mivo-ptp-helper, else the one next "
                   "to this program or in the build tree's helpers/ptp)")
        ->type_name("PATH");
    CLI::Option* profile_opt =
        app.add_option("--profile", profile_name,
                       "default, aes67 or smpte-2059-2: sets the domain, announce timeout, delay "
                       "mechanism and DSCP; the options of each override it")
            ->type_name("NAME")
            ->check(CLI::IsMember({"default", "aes67", "smpte-2059-2"}).description(""));
    CLI::Option* domain_opt =
        app.add_option("--domain", domain, "PTP domain to follow, 0 to 255 (default 0)")
            ->type_name("N")
            ->check(CLI::Range(0u, 255u).description(""));
    CLI::Option* mechanism_opt =
        app.add_option("--delay-mechanism", mechanism,
                       "e2e (default), hybrid (unicast DELAY_REQs to the master, multicast if it "
                       "does not answer) or p2p")
            ->type_name("M")
            ->check(CLI::IsMember({"e2e", "hybrid", "p2p"}).description(""));
    CLI::Option* announce_opt =
        app.add_option("--announce-timeout", announce_timeout,
                       "ANNOUNCE intervals before a master is lost, 2 to 10 (default 3)")
            ->type_name("N")
            ->check(CLI::Range(mivo_ptp::MIN_ANNOUNCE_RECEIPT_TIMEOUT, mivo_ptp::MAX_ANNOUNCE_RECEIPT_TIMEOUT)
                        .description(""));
    CLI::Option* dscp_opt =
        app.add_option("--dscp", dscp, "DSCP of the helper's packets, 0 to 63 (default: the profile's, "
                                       "else not marked)")
            ->type_name("N")
            ->check(CLI::Range(0, mivo_ptp::MAX_DSCP).description(""));
    add_switch(app, "--delay", "--no-delay", o.delay,
               "Measure path delay and offset to the chosen master (the default)",
               "Only show what the helper relays; send nothing");
    CLI::Option* interval_opt =
        app.add_option("--delay-req-interval", delay_req_interval,
                       "DELAY_REQ at most every 2^N s, whatever the master's DELAY_RESPs say "
                       "(-7 to 7)")
            ->type_name("N")
            ->check(CLI::Range(-7, 7).description(""));
    app.add_flag("--json", o.json, "One JSON object per line instead of text");
    CLI::Option* duration_opt =
        app.add_option("--duration", duration, "Stop after S seconds")
            ->type_name("S")
            ->check(CLI::PositiveNumber.description(""));
    CLI::Option* count_opt =
        app.add_option("--count", count, "Stop after N delay measurements")
            ->type_name("N")
            ->check(CLI::PositiveNumber.description(""));
    CLI::Option* level_opt =
        app.add_option("-l,--level", level,
                       "Show helper records at or above LEVEL: error, warn, info (default), debug, "
                       "trace")
            ->type_name("LEVEL")
            ->check(CLI::IsMember({"error", "warn", "info", "debug", "trace"}).description(""));
    app.add_option("--color", color, "Colour: auto (on a terminal), always or never")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}).description(""));
    add_run_options(app, o);
    add_decode_command(app, o, decode, frames, records);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return std::unexpected(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return std::unexpected(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return std::unexpected(app.exit(e));
    } catch (const CLI::ParseError& e) {
        return std::unexpected(usage_error(e));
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
    if (interval_opt->count() > 0) {
        o.delay_req_interval = static_cast<std::int8_t>(delay_req_interval);
    }
    o.max_level = level_opt->count() == 0 && verbose_opt->count() > 0 ? level_value("trace")
                                                                       : level_value(level);
    if (app.got_subcommand("decode")) {
        decode.input = frames ? DecodeInput::Frames : records ? DecodeInput::Records : DecodeInput::Auto;
        o.decode = decode;
    }
    if (profile_opt->count() > 0) {
        const mivo_ptp::ClockProfile& p = *mivo_ptp::find_clock_profile(profile_name);
        o.domain = p.domain;
        o.announce_receipt_timeout = p.announce_receipt_timeout;
        o.delay_mechanism = p.delay_mechanism;
        o.dscp_event = p.dscp_event;
        o.dscp_general = p.dscp_general;
    }
    if (domain_opt->count() > 0) {
        o.domain = static_cast<std::uint8_t>(domain);
    }
    if (mechanism_opt->count() > 0) {
        o.delay_mechanism = *mivo_ptp::parse_delay_mechanism(mechanism);
    }
    if (announce_opt->count() > 0) {
        o.announce_receipt_timeout = announce_timeout;
    }
    if (dscp_opt->count() > 0) {
        o.dscp_event = o.dscp_general = dscp;
    }
    o.color = color_mode(color);
    return o;
}

mivo_ptp::HelperOptions helper_options(const Options& options) {
    mivo_ptp::HelperOptions helper;
    helper.interfaces = options.interfaces;
    if (options.clock_id) {
        // parse() has checked it: 0x and 1 to 16 hexadecimal digits.
        helper.clock_identity = mivo_ptp::clock_identity_from_u64(
            std::stoull(options.clock_id->substr(2), nullptr, 16));
    }
    helper.ttl = options.ttl;
    helper.verbose = options.verbose;
    helper.timestamps = mivo_ptp::parse_timestamp_mode(options.timestamps);
    helper.kernel_filter = options.kernel_filter;
    helper.unicast = options.delay_mechanism == mivo_ptp::DelayMechanism::hybrid;
    helper.peer_delay = options.delay_mechanism == mivo_ptp::DelayMechanism::p2p;
    helper.dscp_event = options.dscp_event;
    helper.dscp_general = options.dscp_general;
    return helper;
}

std::vector<std::string> helper_argv(const Options& options, const std::string& helper_path) {
    return mivo_ptp::helper_argv(helper_options(options), helper_path);
}

}  // namespace mivo_ptp_monitor::options
