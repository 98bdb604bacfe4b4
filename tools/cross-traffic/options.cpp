// CLI11 does the parsing and --help; the checks that span two options (a
// second load needs its period) come after it.
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <optional>

namespace mivo_cross_traffic {
namespace {

// parse_options declares the two subcommands, lets CLI11 fill an Options and two local numbers,
// and then checks what involves two options at once. Ranges and formats are refused during the
// parse, so cross_check sees only values that are valid on their own. The caller gets either
// Options with the rate in bits per second and the period in nanoseconds, or the text and status
// to end with.
constexpr const char* PROGRAM = "mivo-cross-traffic";
constexpr const char* DESCRIPTION =
    "Bursty UDP cross traffic for test beds: `send` sends bursts of back-to-back datagrams "
    "(a geometric number, mean --burst-mean, of 64-, 576- and 1514-byte frames, 30/20/50 %) "
    "with exponential gaps, so that the offered load is --load of --link-mbit; `sink` reads "
    "and counts them. Each prints one JSON line of counts at the end.";

constexpr const char* FOOTER = R"(With --alternate-load and --switch-every the load in force switches between
the two every S seconds, starting with --load. Frame bytes include the
Ethernet, IPv4 and UDP headers, as a rate limiter on a veth counts them.)";

// CLI11 keeps references to the variables and writes to them during the parse, after this function
// has returned. So both numbers belong to the caller and have to outlive the parse.
void add_schedule(CLI::App& send, ScheduleParameters& s, double& link_mbit, double& switch_every_s) {
    send.add_option("--link-mbit", link_mbit, "The link's rate the load is a share of, Mbit/s (default 100)")
        ->check(CLI::Range(0.001, 100000.0))
        ->type_name("R");
    send.add_option("--load", s.load, "Offered load, a share of the link's rate (default 0.5)")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("L");
    send.add_option("--alternate-load", s.alternate_load, "The second load, with --switch-every")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("L");
    send.add_option("--switch-every", switch_every_s, "Seconds of each load")
        ->check(CLI::Range(0.001, 1e6))
        ->type_name("S");
    send.add_option("--burst-mean", s.burst_mean, "Mean datagrams per burst (default 8)")
        ->check(CLI::Range(1.0, 1000.0))
        ->type_name("N");
    send.add_option("--seed", s.seed, "Seed of the schedule (default 1)")->type_name("N");
}

// A period of 0 means that --switch-every was not given, as its range starts at 0.001. The second
// load is an optional instead, because 0 is a valid load.
std::optional<std::string> cross_check(const Options& o, double switch_every_s) {
    if (o.schedule.alternate_load && switch_every_s == 0) {
        return "--alternate-load needs --switch-every";
    }
    if (switch_every_s != 0 && !o.schedule.alternate_load) {
        return "--switch-every needs --alternate-load";
    }
    return std::nullopt;
}

}  // namespace

std::expected<Options, ParseExit> parse_options(const std::vector<std::string>& args) {
    CLI::App app(DESCRIPTION, PROGRAM);
    app.footer(FOOTER);
    // Exactly one of send and sink has to be given.
    app.require_subcommand(1);
    Options o;
    double link_mbit = 100;
    double switch_every_s = 0;
    CLI::App* send = app.add_subcommand("send", "Send the schedule to --to:--port");
    send->add_option("--to", o.to, "Destination IPv4 address")->required()->check(CLI::ValidIPV4);
    add_schedule(*send, o.schedule, link_mbit, switch_every_s);
    CLI::App* sink = app.add_subcommand("sink", "Read and count datagrams on --port");
    // Both subcommands write to the same two fields, which cannot clash since only one of them is
    // parsed.
    for (CLI::App* sub : {send, sink}) {
        sub->add_option("--port", o.port, "UDP port (default 9000)")->check(CLI::Range(1, 65535));
        sub->add_option("--duration", o.duration_s, "Seconds to run; 0: until SIGINT/SIGTERM (default)")
            ->check(CLI::NonNegativeNumber)
            ->type_name("S");
    }
    if (std::optional<ParseExit> exit = mivo_tools::parse_command_line(app, args, PROGRAM)) {
        return std::unexpected(*exit);
    }
    o.mode = sink->parsed() ? Mode::sink : Mode::send;
    // Passes for sink, which has neither option and so leaves both values at their defaults.
    if (std::optional<std::string> problem = cross_check(o, switch_every_s)) {
        return std::unexpected(mivo_tools::usage_error(PROGRAM, *problem));
    }
    o.schedule.link_bits_per_s = link_mbit * 1e6;
    // 20 s become 20000000000 ns; the longest period allowed, 1e6 s, is 1e15 ns and fits the
    // integer. The cast drops any fraction of a nanosecond.
    o.schedule.switch_every_ns = static_cast<std::int64_t>(switch_every_s * 1e9);
    return o;
}

}  // namespace mivo_cross_traffic
