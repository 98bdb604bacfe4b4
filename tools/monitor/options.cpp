// CLI11 does the parsing and the --help text. The helper's own options are
// checked here as far as the helper would refuse them, so that a typo gets a
// usage message instead of a helper that exits at once.
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <string_view>

#include "option_values.hpp"

namespace mivo_ptp_monitor::options {
namespace {

// Handed to the CLI::App constructor in parse(), which prints it at the head of the --help text.
constexpr const char* DESCRIPTION =
    "Starts mivo-ptp-helper, shows its log records and the PTP messages it relays, chooses the "
    "best master it hears and acts as a minimal end-to-end PTP slave of it: path delay, offset, "
    "and an estimate of the local monotonic clock against the master's. "
    "'mivo-ptp-monitor decode' turns a saved helper stream into the same lines.";

// A raw string, so its line breaks and indentation reach the terminal as typed. The figures in it
// (64 exchanges, 5 deviations, 10 us and so on) are plain text not tied to any constant: a change
// to the estimate, the master choice or the EXIT_ values has to be carried over here by hand.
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


// Two plain flags instead of CLI11's "--x,!--no-x", whose help reads
// "--x,--no-x{false}".
void add_switch(CLI::App& app, const char* on, const char* off, bool& value,
                const char* on_help, const char* off_help) {
    // Both callbacks hold value by reference, so it has to live until app.parse() has run. A
    // callback runs when its flag was given; with neither flag, value keeps what the caller set
    // beforehand, which makes the caller's initial value the default.
    app.add_flag_callback(on, [&value] { value = true; }, on_help);
    app.add_flag_callback(off, [&value] { value = false; }, off_help);
}

// A value option read as the text given; checked afterwards (option_values).
CLI::Option* add_value(CLI::App& app, const char* names, std::optional<std::string>& value,
                       const char* help, const char* type) {
    // Asking CLI11 for a std::string keeps it from converting or rejecting numbers, so a bad value
    // such as "--ttl abc" gets past the parser and is left to option_values::apply(). An option
    // that was not given leaves the optional empty, which keeps "not given" apart from "given with
    // the default value". The reference must outlive app.parse().
    return app.add_option_function<std::string>(names, [&value](const std::string& v) { value = v; },
                                                help)
        ->type_name(type);
}

// Split off from parse(), which calls it after registering its own options. The two value options
// land in g as text for the later check, while --quiet is a bare flag with nothing to check and is
// written straight into o.
void add_run_options(CLI::App& app, Options& o, option_values::Given& g) {
    add_value(app, "--summary-interval", g.summary_interval,
              "Seconds between summary lines; 0: one per exchange (default 1)", "S");
    app.add_flag("-q,--quiet", o.quiet, "Show only summaries and errors");
    add_value(app, "--plot", g.plot,
              "At the end, write an SVG of path delay and offset residual over time and a "
              "histogram of the delays (the path is checked at the start)",
              "FILE.svg");
}

// Everything bound here is a local of parse() taken by reference; parse() reads the results after
// app.parse() and copies d into o.decode.
void add_decode_command(CLI::App& app, Options& o, DecodeOptions& d, bool& frames,
                        bool& records) {
    CLI::App* decode = app.add_subcommand(
        "decode", "Decode a saved helper stream (stdout: frames, stderr: log records) into the "
                  "lines of a live run; the kind is guessed unless given");
    // Bound to the same field as the main command's --json, so the flag has the same effect before
    // or after the word decode.
    decode->add_flag("--json", o.json, "One JSON object per line instead of text");
    CLI::Option* f = decode->add_flag("--frames", frames, "The input is a helper's stdout");
    // CLI11 reports --frames together with --records as a parse error, which ends in the usage
    // message. So at most one of the two bools is true when parse() picks the input kind; with
    // neither, the kind stays Auto.
    decode->add_flag("--records", records, "The input is a helper's stderr")->excludes(f);
    // Required of the subcommand alone: a live run, which does not name decode, needs no FILE.
    decode->add_option("FILE", d.file, "The saved stream, or - for standard input")
        ->required()
        ->type_name("FILE|-");
}

// Used for CLI11's own errors and for values refused by option_values::apply(), so both look alike
// to the user. It returns the status instead of exiting, which leaves the end of the process to
// parse()'s caller.
int usage_error(const std::string& text) {
    std::fprintf(stderr, "mivo-ptp-monitor: %s\nTry 'mivo-ptp-monitor --help' for more information.\n",
                 text.c_str());
    return EXIT_USAGE;
}

}  // namespace

// Works in three steps: register the options against the locals below, let CLI11 fill them, then
// check and convert the collected texts into o. The locals are declared before app because its
// callbacks refer to them.
std::expected<Options, int> parse(int argc, char** argv) {
    Options o;
    option_values::Given given;
    // A default-constructed Options has an empty timestamps and kernel_filter off, which suits
    // code that fills the struct itself. The command line has other defaults, and they must be set
    // before app.parse() so that a given option can override them.
    o.timestamps = "kernel";
    o.kernel_filter = true;
    DecodeOptions decode;
    bool frames = false;
    bool records = false;

    CLI::App app(DESCRIPTION, "mivo-ptp-monitor");
    app.footer(FOOTER);
    app.set_version_flag("--version", std::string("mivo-ptp-monitor ") + MIVO_VERSION);
    // For a vector, CLI11 would otherwise let one -i take several words. With extra arguments off,
    // "-i eth0 eth1" does not quietly add a second interface: each name needs its own -i.
    app.add_option("-i,--interface", o.interfaces,
                   "Interface name or IPv4 address for the helper (repeatable; default: every "
                   "usable interface)")
        ->type_name("NAME")
        ->allow_extra_args(false);
    add_value(app, "-c,--clock-id", given.clock_id,
              "Helper's clock identity: 0x and up to 16 hex digits", "0xHEX");
    add_value(app, "--ttl", given.ttl, "TTL of the helper's outgoing packets, 1 to 255 (default 1)",
              "N");
    app.add_flag("-v,--verbose", o.verbose, "Helper writes per-packet trace records (and -l trace)");
    add_value(app, "--timestamps", given.timestamps,
              "Where the helper's receive and send times come from: kernel (its software "
              "stamps, default) or user (the helper's own clock readings)",
              "MODE");
    add_switch(app, "--kernel-filter", "--no-kernel-filter", o.kernel_filter,
               "Helper drops DELAY_REQs and others' DELAY_RESPs in the kernel (default)",
               "Helper filters them in user space");
    app.add_option("--helper", o.helper,
                   "The helper binary (default: the installed mivo-ptp-helper, else the one next "
                   "to this program or in the build tree's helpers/ptp)")
        ->type_name("PATH");
    add_value(app, "--profile", given.profile,
              "default, aes67 or smpte-2059-2: sets the domain, announce timeout, delay mechanism "
              "and DSCP; each of those options overrides it, in any order",
              "NAME");
    add_value(app, "--domain", given.domain, "PTP domain to follow, 0 to 255 (default 0)", "N");
    add_value(app, "--delay-mechanism", given.delay_mechanism,
              "e2e (default), hybrid (unicast DELAY_REQs to the master, multicast if it does not "
              "answer) or p2p",
              "M");
    add_value(app, "--announce-timeout", given.announce_timeout,
              "ANNOUNCE intervals before a master is lost, 2 to 10 (default 3)", "N");
    add_value(app, "--dscp", given.dscp,
              "DSCP of the helper's packets, 0 to 63 (default: the profile's, else not marked)", "N");
    // The default comes from Options itself, where delay starts as true; --no-delay is what turns
    // it off.
    add_switch(app, "--delay", "--no-delay", o.delay,
               "Measure path delay and offset to the chosen master (the default)",
               "Only show what the helper relays; send nothing");
    add_value(app, "--delay-req-interval", given.delay_req_interval,
              "DELAY_REQ at most every 2^N s, whatever the master's DELAY_RESPs say (-7 to 7)", "N");
    add_value(app, "--pdelay-req-interval", given.pdelay_req_interval,
              "p2p: the clock's PDELAY_REQ every 2^N s (-7 to 7, default 0)", "N");
    app.add_flag("--json", o.json, "One JSON object per line instead of text");
    add_value(app, "--duration", given.duration, "Stop after S seconds (more than 0)", "S");
    add_value(app, "--count", given.count, "Stop after N delay measurements (1 or more)", "N");
    add_value(app, "-l,--level", given.level,
              "Show helper records at or above LEVEL: error, warn, info (default), debug, trace",
              "LEVEL");
    add_value(app, "--color", given.color, "Colour: auto (on a terminal), always or never", "WHEN");
    add_run_options(app, o, given);
    add_decode_command(app, o, decode, frames, records);

    try {
        // CLI11 reports --help and --version by throwing as well, so the normal way out of this
        // call is a run or decode command line that parsed.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // The help and version exceptions derive from CLI::ParseError, so their handlers have to
        // stand before that one; otherwise --help would end as a usage error with status 2. Here
        // app.exit() prints the requested text and gives 0.
        return std::unexpected(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return std::unexpected(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return std::unexpected(app.exit(e));
    } catch (const CLI::ParseError& e) {
        // app.exit() is not used for real errors because it would return CLI11's own error codes
        // instead of the documented 2.
        return std::unexpected(usage_error(e.what()));
    }
    // Runs after the whole command line is read, so the order of the options does not matter:
    // "--domain 5 --profile aes67" and the reverse fill given with the same texts.
    if (std::expected<void, std::string> applied = option_values::apply(given, o); !applied) {
        return std::unexpected(usage_error(applied.error()));
    }
    if (app.got_subcommand("decode")) {
        // Has to come before the assignment below, which copies decode into o; a later change to
        // the local would not reach the caller.
        decode.input = frames ? DecodeInput::Frames : records ? DecodeInput::Records : DecodeInput::Auto;
        o.decode = decode;
    }
    return o;
}

// Carries over what concerns the helper process; the monitor's own settings, such as domain or
// count, stay behind. An unset clock_id leaves the library's default identity in place.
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
    // The three-way mechanism becomes two flags of which at most one is true: hybrid sets unicast,
    // p2p sets peer_delay, and e2e leaves both false.
    helper.unicast = options.delay_mechanism == mivo_ptp::DelayMechanism::hybrid;
    helper.peer_delay = options.delay_mechanism == mivo_ptp::DelayMechanism::p2p;
    helper.dscp_event = options.dscp_event;
    helper.dscp_general = options.dscp_general;
    return helper;
}

// The library builds the argument list from the converted options. options.helper is not consulted
// here, so the caller has to settle which binary to run and pass its path.
std::vector<std::string> helper_argv(const Options& options, const std::string& helper_path) {
    return mivo_ptp::helper_argv(helper_options(options), helper_path);
}

}  // namespace mivo_ptp_monitor::options
