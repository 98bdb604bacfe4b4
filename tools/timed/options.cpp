// CLI11 parses; each value is checked as mivo-ptp-clock checks it (the same
// ranges and names), and the profile is applied before the settings given
// on their own, whatever their order on the command line.
#include "options.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "mivo_ptp/clock_profile.hpp"
#include "mivo_ptp/time_page.hpp"

namespace mivo_ptp_timed {
namespace {

namespace m = mivo_ptp;

// Turns the command line into an Options in two stages. During the parse CLI11 writes plain
// strings and flags straight into Options, while values that need a conversion or a fixed order
// wait in Given; number options check their range in their callbacks. Then parse runs apply_texts
// and apply_settings, which convert what Given holds and write it over the defaults. A failure at
// either stage comes back as an exit status with its message already printed, so the caller only
// has to return it.
constexpr const char* DESCRIPTION =
    "Runs one library clock (which starts mivo-ptp-helper) and publishes every snapshot of it to "
    "a time page, /run/mivo-ptp/INSTANCE, that any process may read without a system call "
    "(mivo_ptp_time_open(), mivo-ptp-clock --service INSTANCE).";

// Printed at the end of --help. The exit statuses named here are those parse and run return, so a
// change there needs one here.
constexpr const char* FOOTER = R"(The page is rewritten after every round of the clock's work and at least once
a second, each time valid for 2 s: a reader calls it stale after that. On
SIGTERM or SIGINT the helper is ended the orderly way and the page marked as
no longer updated. Log lines on stderr carry journald's level prefixes.
Exit status: 0 after SIGTERM/SIGINT; 1 when the clock or the page cannot be
set up or the clock fails for good; 2 on a usage error.)";

/// The values as given, applied after parsing.
struct Given {
    // Optional, so that an option left out differs from one given with the default's value:
    // --domain 0 beside a profile still overrides the profile's domain.
    std::optional<std::string> clock_id, timestamps, profile, delay_mechanism, page_mode;
    // One wide type for every number; apply_settings narrows each to its field's type.
    std::optional<long long> ttl, domain, announce_timeout, dscp, delay_req_interval, pdelay_req_interval;
};

// Returns the status so that a caller can print and fail in one expression.
int usage_error(const std::string& text) {
    std::fprintf(stderr, "mivo-ptp-timed: %s\nTry 'mivo-ptp-timed --help' for more information.\n",
                 text.c_str());
    return EXIT_USAGE;
}

// Short input fills the low end: 0x1a2b gives six zero bytes, then 1a and 2b.
std::optional<m::ClockIdentity> clock_identity(std::string_view text) {
    // The prefix is checked and cut off by hand because from_chars with base 16 does not accept
    // one.
    if (!text.starts_with("0x") && !text.starts_with("0X")) {
        return std::nullopt;
    }
    std::string_view digits = text.substr(2);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // from_chars stops quietly at the first character that is no digit, so 0x12zz is caught only
    // by comparing `end`. The length check also refuses 17 zeros, which would parse as 0 without
    // an overflow.
    if (digits.empty() || digits.size() > 16 || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    m::ClockIdentity id{};
    for (int i = 0; i < 8; ++i) {
        // Most significant byte first whatever the host's byte order: i = 0 shifts by 56, i = 7 by
        // 0.
        id[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    }
    return id;
}

/// A number option: its value within [low, high] lands in `slot`.
struct NumberOption {
    const char* name;
    long long low, high;
    // A pointer to member, so that the constant table can name its target before any Given exists.
    std::optional<long long> Given::*slot;
    const char* help;
};

// A new number option needs a row here, a field in Given and a line in apply_settings; without the
// last it is accepted and has no effect.
constexpr NumberOption NUMBERS[] = {
    {"--ttl", 0, 255, &Given::ttl, "TTL of the helper's outgoing packets"},
    {"--domain", 0, 255, &Given::domain, "PTP domain to follow (default 0)"},
    {"--announce-timeout", 2, 10, &Given::announce_timeout,
     "ANNOUNCE intervals before a master is lost (default 3)"},
    {"--dscp", 0, 63, &Given::dscp, "DSCP of the helper's packets (default: the profile's, else not marked)"},
    {"--delay-req-interval", -7, 7, &Given::delay_req_interval,
     "e2e, hybrid: a DELAY_REQ at most every 2^N s (default: as often as the master allows)"},
    {"--pdelay-req-interval", -7, 7, &Given::pdelay_req_interval, "p2p: a PDELAY_REQ every 2^N s (default 0)"},
};

// The callbacks keep a reference to `g`, which must outlive the parse, but copy `n`.
void add_numbers(CLI::App& app, Given& g) {
    for (const NumberOption& n : NUMBERS) {
        std::string help = fmt::format("{}, {} to {}", n.help, n.low, n.high);
        // Taken as text, so that the strict parse below and its message apply instead of CLI11's
        // own conversion.
        app.add_option_function<std::string>(
               n.name,
               [&g, n](const std::string& text) {
                   long long value = 0;
                   auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
                   // The whole text must be the number: 5x leaves `end` short of the end, and +5
                   // fails because from_chars takes no plus sign.
                   if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
                       value < n.low || value > n.high) {
                       // Thrown from within app.parse; as a ParseError it reaches the last handler
                       // in parse and ends as a usage error.
                       throw CLI::ValidationError(
                           fmt::format("{} {}: must be a number from {} to {}", n.name, text, n.low, n.high));
                   }
                   g.*n.slot = value;
               },
               help)
            ->type_name("N");
    }
}

void add_texts(CLI::App& app, Options& o, Given& g) {
    m::HelperOptions& h = o.clock.helper;
    // A vector option would otherwise also take the words that follow its value; this way each -i
    // takes exactly one name.
    app.add_option("-i,--interface", h.interfaces,
                   "Interface name or IPv4 address for the helper (repeatable; default: every usable one)")
        ->type_name("NAME")
        ->allow_extra_args(false);
    app.add_option("-c,--clock-id", g.clock_id, "Our clock identity, 0x and 1 to 16 hex digits")->type_name("0xHEX");
    app.add_flag("-v,--verbose", h.verbose, "The helper writes per-packet trace records; every helper record is logged");
    app.add_option("--timestamps", g.timestamps, "kernel (default) or user")->type_name("MODE");
    app.add_flag_callback("--kernel-filter", [&h] { h.kernel_filter = true; }, "The helper filters in the kernel (default)");
    app.add_flag_callback("--no-kernel-filter", [&h] { h.kernel_filter = false; }, "The helper filters in user space");
    app.add_option("--helper", o.clock.helper_path, "The helper binary (default: the installed one, else the build tree's)")
        ->type_name("PATH");
    app.add_option("--profile", g.profile,
                   "default, aes67 or smpte-2059-2: sets the domain, announce timeout, delay mechanism and DSCP "
                   "(the options of their own override it, in any order)")
        ->type_name("NAME");
    app.add_option("--delay-mechanism", g.delay_mechanism, "e2e (default), hybrid or p2p")->type_name("M");
    app.add_option("--instance", o.instance, "The instance: the page's name (default default)")->type_name("NAME");
    app.add_option("--page-dir", o.page_dir, "Where the page is made (default /run/mivo-ptp)")->type_name("DIR");
    // Kept as text because apply_texts reads it in base 8, where 640 and 0640 are the same mode.
    app.add_option("--page-mode", g.page_mode, "The page's file mode, octal (default 0644)")->type_name("MODE");
    // Not checked during parsing: ChronySock::open refuses an unusable path later, in run, which
    // ends with status 1 and not 2.
    app.add_option("--chrony-sock", o.chrony_sock,
                   "Send each SYNC's offset of the system clock from PTP time to chrony's SOCK refclock at PATH")
        ->type_name("PATH");
}

// Stops at the first bad value and may leave `o` partly changed; parse then drops it.
std::expected<void, std::string> apply_texts(const Given& g, Options& o) {
    m::HelperOptions& h = o.clock.helper;
    if (g.clock_id) {
        h.clock_identity = clock_identity(*g.clock_id);
        // A refused text leaves the field as empty as an option never given, so the test has to be
        // made here, where the option is known to be present.
        if (!h.clock_identity) {
            return std::unexpected(
                fmt::format("--clock-id {}: must be 0x followed by 1 to 16 hexadecimal digits", *g.clock_id));
        }
    }
    if (g.timestamps) {
        h.timestamps = m::parse_timestamp_mode(*g.timestamps);
        if (!h.timestamps) {
            return std::unexpected(fmt::format("--timestamps {}: must be kernel or user", *g.timestamps));
        }
    }
    if (g.page_mode) {
        unsigned mode = 0;
        const std::string& t = *g.page_mode;
        auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), mode, 8);
        // 0888 stops after its first 0 and fails the `end` comparison. The upper bound leaves only
        // the nine permission bits, so set-user-ID, set-group-ID and sticky are refused.
        if (t.empty() || error != std::errc() || end != t.data() + t.size() || mode > 0777) {
            return std::unexpected(fmt::format("--page-mode {}: must be an octal mode from 0 to 0777", t));
        }
        o.page_mode = static_cast<mode_t>(mode);
    }
    // Checked even when not given; the default passes. The instance names a file in page_dir, and
    // these values would name a directory or a path elsewhere.
    if (o.instance.empty() || o.instance == "." || o.instance == ".." || o.instance.find('/') != std::string::npos) {
        return std::unexpected(fmt::format("--instance {}: must be a file name without '/'", o.instance));
    }
    return {};
}

// The profile, then the settings given on their own.
std::expected<void, std::string> apply_settings(const Given& g, Options& o) {
    m::ClockOptions& c = o.clock;
    if (g.profile) {
        const m::ClockProfile* p = m::find_clock_profile(*g.profile);
        if (p == nullptr) {
            return std::unexpected(fmt::format("--profile {}: must be default, aes67 or smpte-2059-2", *g.profile));
        }
        // Has to come before everything below, which overwrites single fields: aes67 with --domain
        // 5 keeps the profile's other settings and follows domain 5.
        m::apply_clock_profile(*p, c);
    }
    if (g.delay_mechanism) {
        std::optional<m::DelayMechanism> d = m::parse_delay_mechanism(*g.delay_mechanism);
        if (!d) {
            return std::unexpected(fmt::format("--delay-mechanism {}: must be e2e, hybrid or p2p", *g.delay_mechanism));
        }
        c.slave.delay_mechanism = *d;
    }
    // The casts lose nothing: the ranges in NUMBERS were enforced during the parse, 0 to 255 for
    // the unsigned bytes and -7 to 7 for the signed ones.
    if (g.ttl) c.helper.ttl = static_cast<std::uint32_t>(*g.ttl);
    if (g.domain) c.slave.domain = static_cast<std::uint8_t>(*g.domain);
    if (g.announce_timeout) c.slave.announce_receipt_timeout = static_cast<int>(*g.announce_timeout);
    // One option marks both of the helper's packet classes alike.
    if (g.dscp) c.helper.dscp_event = c.helper.dscp_general = static_cast<int>(*g.dscp);
    if (g.delay_req_interval) c.slave.delay_req_log_interval = static_cast<std::int8_t>(*g.delay_req_interval);
    if (g.pdelay_req_interval) c.slave.pdelay_req_log_interval = static_cast<std::int8_t>(*g.pdelay_req_interval);
    return {};
}

}  // namespace

std::expected<Options, int> parse(int argc, char** argv) {
    // Both are declared before `app`, whose options hold references into them.
    Options o;
    Given g;
    CLI::App app(DESCRIPTION, "mivo-ptp-timed");
    app.footer(FOOTER);
    app.set_version_flag("--version", std::string("mivo-ptp-timed ") + MIVO_VERSION);
    add_texts(app, o, g);
    add_numbers(app, g);
    try {
        // Help and version also arrive as exceptions derived from ParseError, so their handlers
        // must stand before the general one, or --help would end with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        std::fputs(app.help().c_str(), stdout);
        // Still the error side although the status is 0: main must return without starting the
        // daemon.
        return std::unexpected(0);
    } catch (const CLI::CallForVersion&) {
        std::printf("mivo-ptp-timed %s\n", MIVO_VERSION);
        return std::unexpected(0);
    } catch (const CLI::ParseError& e) {
        return std::unexpected(usage_error(e.what()));
    }
    // The two share a signature so that one loop can run them and report only the first failure.
    for (auto* step : {&apply_texts, &apply_settings}) {
        if (std::expected<void, std::string> ok = (*step)(g, o); !ok) {
            return std::unexpected(usage_error(ok.error()));
        }
    }
    return o;
}

}  // namespace mivo_ptp_timed
