// Numbers are read whole (no trailing text, no blanks) and the texts are
// compared exactly, as the helper compares its own arguments.
#include "option_values.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "mivo_ptp/clock_profile.hpp"

namespace mivo_ptp_monitor::option_values {
namespace {

namespace fs = std::filesystem;

/// Longest interface name the kernel takes (IFNAMSIZ without its NUL).
constexpr std::size_t MAX_INTERFACE_NAME = 15;

// from_chars takes a leading minus but no plus and no leading blanks, and stops at the first
// character that doesn't fit, so "12x" leaves `at` short of `end` and is refused. A value too
// large for long long comes back as an error, so callers see it as nullopt just like plain text.
std::optional<long long> whole_number(std::string_view text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Unlike whole_number this takes a std::string, because strtod needs the terminating NUL.
std::optional<double> number(const std::string& text) {
    char* end = nullptr;
    // strtod sets errno on a range error but doesn't clear it on success, so an older ERANGE would
    // make a good value look bad.
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    // Each test catches a different case: `end` short of the text is trailing text as in "5s",
    // ERANGE is an overflow such as "1e999", and isfinite refuses "inf" and "nan", which strtod
    // reads without complaint.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

/// A whole number within [low, high], or the option's one line.
std::expected<long long, std::string> in_range(const char* option, const std::string& text,
                                               long long low, long long high,
                                               const char* must_be) {
    std::optional<long long> n = whole_number(text);
    // Text that isn't a number and a number outside the bounds get the same message, so `must_be`
    // has to describe the whole rule. For --ttl, both "abc" and "300" give "--ttl must be 1–255".
    if (!n || *n < low || *n > high) {
        return std::unexpected(fmt::format("{} must be {}", option, must_be));
    }
    return *n;
}

/// A DELAY_REQ or PDELAY_REQ interval, log2 s.
std::expected<long long, std::string> request_interval(const char* option, const std::string& text) {
    // The bounds come from the library's constants but the message spells them out, so a change to
    // either has to be made in both.
    return in_range(option, text, mivo_ptp::MIN_LOG_REQUEST_INTERVAL, mivo_ptp::MAX_LOG_REQUEST_INTERVAL,
                    "a whole number from -7 to 7");
}

// Separates text that is no number, which the message quotes, from a number with an unusable sign
// or size. `zero_allowed` decides both the test and the wording, so "0" passes for
// --summary-interval but gives "--duration must be more than 0 seconds".
std::expected<double, std::string> seconds(const char* option, const std::string& text,
                                           bool zero_allowed) {
    std::optional<double> s = number(text);
    if (!s) {
        return std::unexpected(fmt::format("{} must be a number of seconds, not '{}'", option, text));
    }
    if (*s < 0 || (*s == 0 && !zero_allowed)) {
        return std::unexpected(fmt::format("{} must be {} seconds", option,
                                           zero_allowed ? "0 or more" : "more than 0"));
    }
    return *s;
}

// On a match the caller gets its own text back, now known to equal one of the names exactly, case
// included. Otherwise the error is built from the same list that was searched, so the two can't
// drift apart.
std::expected<std::string, std::string> one_of(const char* option, const std::string& text,
                                               const std::vector<std::string_view>& names) {
    for (std::string_view name : names) {
        if (text == name) {
            return text;
        }
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before each name: nothing before the first, " or " before the last, a
        // comma elsewhere. {"auto", "always", "never"} becomes "auto, always or never", and
        // {"user", "kernel"} becomes "user or kernel".
        list += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
        list += names[i];
    }
    return std::unexpected(fmt::format("{} must be {}", option, list));
}

std::expected<void, std::string> check_clock_id(const std::string& value) {
    std::string_view v = value;
    if (!v.starts_with("0x") && !v.starts_with("0X")) {
        return std::unexpected("--clock-id must start with 0x");
    }
    // The prefix test above guarantees at least two characters, so substr(2) can't throw. A bare
    // "0x" leaves no digits and is refused below.
    std::string_view digits = v.substr(2);
    // Sixteen hexadecimal digits are 64 bits; shorter values are accepted without padding.
    if (digits.empty() || digits.size() > 16 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return std::unexpected("--clock-id must be 0x followed by 1 to 16 hexadecimal digits");
    }
    return {};
}

// An empty list passes, since there is nothing to refuse. The first bad name ends the check.
std::expected<void, std::string> check_interfaces(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name.empty()) {
            return std::unexpected("--interface must name an interface or an IPv4 address, not ''");
        }
        // The length limit holds for names only. Text made up of digits and dots may be an IPv4
        // address and is exempt, so a single letter in a text of 16 bytes is enough to have it
        // refused.
        if (name.size() > MAX_INTERFACE_NAME && name.find_first_not_of("0123456789.") != std::string::npos) {
            return std::unexpected(fmt::format(
                "--interface {}: longer than an interface name can be ({} bytes)", name,
                MAX_INTERFACE_NAME));
        }
    }
    return {};
}

// The plot is written at the end of a run, which may be hours away: a path
// that cannot be written is refused now. The file itself is not created.
std::expected<void, std::string> check_plot(const std::string& path) {
    std::error_code ec;
    fs::path file(path);
    // A bare name such as "plot.svg" has no parent path; it belongs to the current directory, so
    // "." is what gets tested.
    fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    // A path ending in a slash, such as "out/", has an empty filename and is refused along with
    // the empty path.
    if (path.empty() || file.filename().empty()) {
        return std::unexpected(fmt::format("--plot must name a file, not '{}'", path));
    }
    // The overloads taking `ec` report trouble as false instead of throwing, so a failed lookup
    // carries on to the tests below.
    if (fs::is_directory(file, ec)) {
        return std::unexpected(fmt::format("--plot {}: is a directory", path));
    }
    const char* reason = nullptr;
    if (!fs::is_directory(dir, ec)) {
        // This reason is fixed text because is_directory leaves its error in `ec`, not reliably in
        // errno.
        reason = "no such directory";
    } else if (fs::exists(file, ec) ? ::access(file.c_str(), W_OK) != 0
                                    : ::access(dir.c_str(), W_OK | X_OK) != 0) {
        // An existing file must itself be writable, while a new one needs write and search
        // permission on its directory. Whichever access call ran last has just set errno, so it
        // has to be read here before another call can change it.
        reason = std::strerror(errno);
    }
    if (reason != nullptr) {
        return std::unexpected(fmt::format("--plot {}: cannot write it: {}", path, reason));
    }
    return {};
}

// The two arrays are matched by position: "debug" is at index 3 and so yields 5. A new level needs
// an entry at the same index in both, and also in the list apply_output_values passes to one_of.
constexpr std::string_view LEVEL_NAMES[] = {"error", "warn", "info", "debug", "trace"};
constexpr std::uint8_t LEVEL_VALUES[] = {1, 2, 4, 5, 7};

std::uint8_t level_value(std::string_view name) {
    for (std::size_t i = 0; i < std::size(LEVEL_NAMES); ++i) {
        if (name == LEVEL_NAMES[i]) {
            return LEVEL_VALUES[i];
        }
    }
    // Falls back to the value of "info". The callers here pass either a name one_of has accepted
    // or "trace", so they don't reach it.
    return LEVEL_VALUES[2];
}

options::ColorMode color_mode(std::string_view name) {
    if (name == "always") {
        return options::ColorMode::Always;
    }
    // Whatever is neither "always" nor "never" becomes Auto; the caller has already narrowed the
    // text to the three names.
    return name == "never" ? options::ColorMode::Never : options::ColorMode::Auto;
}

// The options the helper gets: each as the helper would take it.
std::expected<void, std::string> apply_helper_values(const Given& g, options::Options& o) {
    // The interfaces are already in the options and not in `Given`, so they are checked in place
    // and nothing is copied.
    if (std::expected<void, std::string> ok = check_interfaces(o.interfaces); !ok) {
        return ok;
    }
    if (g.clock_id) {
        if (std::expected<void, std::string> ok = check_clock_id(*g.clock_id); !ok) {
            return ok;
        }
        // Kept as the text that was given, with its prefix and letter case, and not converted to a
        // number.
        o.clock_id = *g.clock_id;
    }
    if (g.ttl) {
        std::expected<long long, std::string> ttl = in_range("--ttl", *g.ttl, 1, 255, "1–255");
        if (!ttl) {
            return std::unexpected(ttl.error());
        }
        // The range check has already bounded the value to 1 to 255, so the narrowing cast can't
        // change it. The other casts after in_range rely on the same order.
        o.ttl = static_cast<std::uint32_t>(*ttl);
    }
    if (g.timestamps) {
        std::expected<std::string, std::string> mode = one_of("--timestamps", *g.timestamps, {"user", "kernel"});
        if (!mode) {
            return std::unexpected(mode.error());
        }
        o.timestamps = *mode;
    }
    return {};
}

// The profile first, then each of its settings given on its own.
std::expected<void, std::string> apply_profile_values(const Given& g, options::Options& o) {
    if (g.profile) {
        const mivo_ptp::ClockProfile* p = mivo_ptp::find_clock_profile(*g.profile);
        if (p == nullptr) {
            return std::unexpected("--profile must be default, aes67 or smpte-2059-2");
        }
        // Overwrites all five settings at once, which is why the profile has to come before the
        // single options. Done later, it would undo a --dscp or --announce-timeout given beside
        // it.
        o.domain = p->domain;
        o.announce_receipt_timeout = p->announce_receipt_timeout;
        o.delay_mechanism = p->delay_mechanism;
        o.dscp_event = p->dscp_event;
        o.dscp_general = p->dscp_general;
    }
    if (g.delay_mechanism) {
        std::optional<mivo_ptp::DelayMechanism> m = mivo_ptp::parse_delay_mechanism(*g.delay_mechanism);
        if (!m) {
            return std::unexpected("--delay-mechanism must be e2e, hybrid or p2p");
        }
        o.delay_mechanism = *m;
    }
    if (g.announce_timeout) {
        std::expected<long long, std::string> n =
            in_range("--announce-timeout", *g.announce_timeout, mivo_ptp::MIN_ANNOUNCE_RECEIPT_TIMEOUT,
                     mivo_ptp::MAX_ANNOUNCE_RECEIPT_TIMEOUT, "2–10");
        if (!n) {
            return std::unexpected(n.error());
        }
        o.announce_receipt_timeout = static_cast<int>(*n);
    }
    if (g.dscp) {
        std::expected<long long, std::string> n = in_range("--dscp", *g.dscp, 0, mivo_ptp::MAX_DSCP, "0–63");
        if (!n) {
            return std::unexpected(n.error());
        }
        // One option sets both values, so --dscp 46 replaces the profile's separate event and
        // general settings with 46 each.
        o.dscp_event = o.dscp_general = static_cast<int>(*n);
    }
    return {};
}

std::expected<void, std::string> apply_run_values(const Given& g, options::Options& o) {
    // Must run before the --domain step below, because a profile sets the domain too. With
    // --profile and --domain 5 together, the domain ends up as 5.
    if (std::expected<void, std::string> ok = apply_profile_values(g, o); !ok) {
        return ok;
    }
    if (g.domain) {
        std::expected<long long, std::string> d = in_range("--domain", *g.domain, 0, 255, "0–255");
        if (!d) {
            return std::unexpected(d.error());
        }
        o.domain = static_cast<std::uint8_t>(*d);
    }
    if (g.delay_req_interval) {
        std::expected<long long, std::string> n =
            request_interval("--delay-req-interval", *g.delay_req_interval);
        if (!n) {
            return std::unexpected(n.error());
        }
        o.delay_req_interval = static_cast<std::int8_t>(*n);
    }
    if (g.pdelay_req_interval) {
        std::expected<long long, std::string> n =
            request_interval("--pdelay-req-interval", *g.pdelay_req_interval);
        if (!n) {
            return std::unexpected(n.error());
        }
        o.pdelay_req_interval = static_cast<std::int8_t>(*n);
    }
    if (g.duration) {
        std::expected<double, std::string> s = seconds("--duration", *g.duration, false);
        if (!s) {
            return std::unexpected(s.error());
        }
        o.duration_s = *s;
    }
    if (g.count) {
        // Read without in_range because there is no upper bound to name, and so that "abc" and "0"
        // can get different messages.
        std::optional<long long> n = whole_number(*g.count);
        if (!n) {
            return std::unexpected(
                fmt::format("--count must be a whole number of measurements, not '{}'", *g.count));
        }
        // Refusing values below 1 also keeps a negative number from turning into a huge count in
        // the unsigned cast.
        if (*n < 1) {
            return std::unexpected("--count must be 1 or more measurements");
        }
        o.count = static_cast<std::uint64_t>(*n);
    }
    if (g.summary_interval) {
        std::expected<double, std::string> s = seconds("--summary-interval", *g.summary_interval, true);
        if (!s) {
            return std::unexpected(s.error());
        }
        o.summary_interval_s = *s;
    }
    if (g.plot) {
        if (std::expected<void, std::string> ok = check_plot(*g.plot); !ok) {
            return ok;
        }
        o.plot = *g.plot;
    }
    return {};
}

std::expected<void, std::string> apply_output_values(const Given& g, options::Options& o) {
    if (g.level) {
        std::expected<std::string, std::string> level = one_of(
            "--level", *g.level, {LEVEL_NAMES[0], LEVEL_NAMES[1], LEVEL_NAMES[2], LEVEL_NAMES[3], LEVEL_NAMES[4]});
        if (!level) {
            return std::unexpected(level.error());
        }
        // An explicit --level wins over the verbose flag, which is looked at only when no level
        // was given. With neither, max_level keeps the value it came with.
        o.max_level = level_value(*level);
    } else if (o.verbose) {
        o.max_level = level_value("trace");
    }
    if (g.color) {
        std::expected<std::string, std::string> color = one_of("--color", *g.color, {"auto", "always", "never"});
        if (!color) {
            return std::unexpected(color.error());
        }
        o.color = color_mode(*color);
    }
    return {};
}

}  // namespace

// The order of the three groups decides which error is reported when several values are bad: a
// wrong --ttl comes out before a wrong --level. Values are written as they pass, so after an error
// `options` may be partly changed, for example with the clock id set but the TTL not.
std::expected<void, std::string> apply(const Given& given, options::Options& options) {
    if (std::expected<void, std::string> ok = apply_helper_values(given, options); !ok) {
        return ok;
    }
    if (std::expected<void, std::string> ok = apply_run_values(given, options); !ok) {
        return ok;
    }
    return apply_output_values(given, options);
}

}  // namespace mivo_ptp_monitor::option_values
