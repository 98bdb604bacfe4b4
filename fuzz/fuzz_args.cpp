// Fuzz target: the command line. The input, split at NUL bytes, is the
// argument vector (program name first); it goes through `parse_args_from`,
// and an accepted one through the multi-line rendering of `Args`.
//
// The outcome is judged against the command-line rules walked here on their
// own: the same values on success, the same first failure otherwise. The
// rendering is read back: its frame and field lines, and each quoted name
// unescaped must give the name again, with no raw control character, quote
// or backslash left in it and no printable ASCII character escaped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "format.hpp"
#include "support.hpp"

namespace {

using mivo_ptp_helper::Error;
using mivo_ptp_helper::Result;
using mivo_ptp_helper::TextScratch;
using mivo_ptp_helper::args::Args;
using mivo_fuzz::check;

// The code point of the UTF-8 sequence at `s[i]`, advancing `i`; nothing
// for an invalid sequence (overlong, surrogate, above U+10FFFF, cut short).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    // The caller keeps `i` below `s.size()`. The byte goes through `unsigned char` so that values
    // from 0x80 up stay positive in the comparisons and shifts.
    unsigned c = static_cast<unsigned char>(s[i]);
    // Count of continuation bytes by the lead byte's high bits; 9 marks a byte that cannot start a
    // sequence, such as 0x80 or 0xFF.
    std::size_t follow = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
    if (follow == 9 || i + follow >= s.size()) {
        return std::nullopt;
    }
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    char32_t cp = follow == 0 ? c : c & (0x3Fu >> follow);
    for (std::size_t k = 1; k <= follow; ++k) {
        unsigned b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point for each sequence length, indexed by `follow`. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[follow] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    // `i` moves on success alone; after a failure it still stands at the bad sequence.
    i += follow + 1;
    return cp;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (!next_code_point(s, i)) {
            return false;
        }
    }
    return true;
}

// Encodes without a range test; `check_rendering` compares the result with the real name, so a
// wrong escape shows up there. 0x85 gives C2 85: 0xC0 | 2, then 0x80 | 5.
std::string utf8_of(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The outcome the rules call for: the values, or the failure's message and
// the text of its cause (empty when it has none).
struct Outcome {
    // After a failure these hold whatever the arguments before it had set; they are compared with
    // the parser's after `ok` has been checked.
    Args args;
    bool ok = true;
    std::string message;
    std::string cause;
};

// Unsigned conversion: optional '+', digits of the base, left to right,
// the first problem reported.
std::string conversion_problem(std::string_view text, unsigned radix, std::uint64_t max, std::uint64_t& value) {
    if (text.empty()) {
        return "cannot parse integer from empty string";
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
    }
    // A lone '+' counts as a bad digit, not as an empty text. One sign is removed, so the second
    // '+' of "++1" fails in the loop.
    if (text.empty()) {
        return "invalid digit found in string";
    }
    value = 0;
    for (char c : text) {
        unsigned digit = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                         : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                                : 99;
        // 99 is above both bases in use, so a character that is no digit fails here, as does 'a'
        // (10) in base 10.
        if (digit >= radix) {
            return "invalid digit found in string";
        }
        // Tested before multiplying, so the 64-bit arithmetic cannot wrap. For max 4294967295,
        // value 429496729 takes a last digit 5 (4294967290 <= 4294967290) but not 6. In
        // "99999999999x" the overflow comes before the 'x' and is what gets reported.
        if (value > max / radix || value * radix > max - digit) {
            return "number too large to fit in target type";
        }
        value = value * radix + digit;
    }
    return {};
}

// Walks the arguments once, left to right, and stops at the first failure. It refers to the
// caller's vector, which must outlive it, and `out_` gathers the result, so each walk needs a
// fresh object.
class RulesWalk {
public:
    explicit RulesWalk(const std::vector<std::string>& argv) : argv_(argv) {}

    Outcome run() {
        // Starts past the program name, which is therefore not checked for UTF-8; an empty vector
        // or a lone name gives the defaults. The loop has no increment because `take` moves
        // `pos_`, once more when an option has a value.
        for (pos_ = 1; pos_ < argv_.size();) {
            std::optional<std::string> arg = take();
            if (!arg) {
                return out_;
            }
            if (!apply(*arg)) {
                return out_;
            }
        }
        return out_;
    }

private:
    // Returns false so that `apply` can record a failure and report it in one return statement.
    bool failed(std::string message, std::string cause = {}) {
        out_.ok = false;
        out_.message = std::move(message);
        out_.cause = std::move(cause);
        return false;
    }

    // The next argument, checked to be UTF-8; nothing on failure.
    std::optional<std::string> take() {
        // The check happens as an argument is reached, which keeps the first failure first: an
        // unknown option ahead of an ill-formed argument is the one reported.
        const std::string& arg = argv_[pos_++];
        if (!valid_utf8(arg)) {
            failed("Invalid UTF-8 in command-line argument");
            return std::nullopt;
        }
        return arg;
    }

    // Takes the next argument whatever it looks like, so "-i -v" names an interface "-v". Running
    // out of arguments and an ill-formed value are separate failures.
    std::optional<std::string> value(const char* missing) {
        if (pos_ == argv_.size()) {
            failed(missing);
            return std::nullopt;
        }
        return take();
    }

    // Returns false exactly when a failure was recorded. Options match as whole strings, so
    // "--ttl=5" ends up as an unknown argument.
    bool apply(const std::string& arg) {
        if (arg == "-v" || arg == "--verbose") {
            out_.args.verbose = true;
            return true;
        }
        if (arg == "-i" || arg == "--interface") {
            std::optional<std::string> name = value("No interface following -i");
            if (name) {
                // Names add up in order, with duplicates and empty ones kept, whereas a repeated
                // option with a single value overwrites the earlier one.
                out_.args.interfaces.push_back(*name);
            }
            return name.has_value();
        }
        if (arg == "-c" || arg == "--clock-id") {
            std::optional<std::string> id = value("No clock-id following -c");
            if (!id) {
                return false;
            }
            // The prefix is judged before the digits, so "0x" alone passes here and fails as an
            // empty integer. A '+' may follow the prefix: "0x+1F" is 31.
            if (!id->starts_with("0x") && !id->starts_with("0X")) {
                return failed("Clock ID not starting with 0x");
            }
            std::string problem =
                conversion_problem(std::string_view(*id).substr(2), 16, UINT64_MAX, out_.args.clock_id);
            return problem.empty() || failed("Invalid clock ID", problem);
        }
        if (arg == "--ttl") {
            std::optional<std::string> ttl = value("No TTL following --ttl");
            if (!ttl) {
                return false;
            }
            std::uint64_t v = 0;
            std::string problem = conversion_problem(*ttl, 10, UINT32_MAX, v);
            // The cast loses nothing: the conversion keeps `v` within UINT32_MAX even when it
            // stops at a problem.
            out_.args.ttl = static_cast<std::uint32_t>(v);
            return problem.empty() || failed("Invalid TTL value", problem);
        }
        if (arg == "--timestamps") {
            std::optional<std::string> mode = value("No mode following --timestamps");
            if (!mode) {
                return false;
            }
            if (*mode != "user" && *mode != "kernel") {
                return failed("Invalid timestamps mode " + *mode);
            }
            out_.args.timestamps = *mode == "kernel" ? mivo_ptp_helper::args::TimestampMode::Kernel
                                                     : mivo_ptp_helper::args::TimestampMode::User;
            return true;
        }
        if (arg == "--kernel-filter") {
            out_.args.kernel_filter = true;
            return true;
        }
        if (arg == "--unicast") {
            out_.args.unicast = true;
            return true;
        }
        if (arg == "--peer-delay") {
            out_.args.peer_delay = true;
            return true;
        }
        if (arg == "--dscp" || arg == "--dscp-event" || arg == "--dscp-general") {
            return apply_dscp(arg);
        }
        return failed("Unknown command-line argument " + arg);
    }

    // A DSCP in decimal, 0 to 63; --dscp sets both sockets' value, the other
    // two one each.
    bool apply_dscp(const std::string& arg) {
        // The message names the option as it was typed. The temporary string lives until the call
        // returns, and `failed` copies the text.
        std::optional<std::string> text = value(("No DSCP following " + arg).c_str());
        if (!text) {
            return false;
        }
        std::uint64_t v = 0;
        // Converted with the 32-bit limit, not 63, because the two refusals differ: 64 gives the
        // range message, 4294967296 gives "Invalid DSCP value" with the overflow as its cause.
        std::string problem = conversion_problem(*text, 10, UINT32_MAX, v);
        if (!problem.empty()) {
            return failed("Invalid DSCP value", problem);
        }
        if (v > 63) {
            return failed("Invalid DSCP " + std::to_string(v) + ", not within 0 to 63");
        }
        // Both tests exclude the other socket's option, so --dscp passes both. "--dscp 46
        // --dscp-event 10" leaves event 10 and general 46.
        if (arg != "--dscp-general") {
            out_.args.dscp_event = static_cast<std::uint8_t>(v);
        }
        if (arg != "--dscp-event") {
            out_.args.dscp_general = static_cast<std::uint8_t>(v);
        }
        return true;
    }

    const std::vector<std::string>& argv_;
    // Index of the next unread argument; it equals the size once they are used up.
    std::size_t pos_ = 1;
    Outcome out_;
};

void check_failure(const Outcome& want, const Error& got) {
    // Here the message goes on after the fixed text with details the walk does not predict, so
    // just the prefix and the space after it are compared.
    if (want.message.starts_with("Invalid UTF-8")) {
        check(got.message().starts_with(want.message + " "), "invalid UTF-8 refused", got.message());
    } else {
        check(got.message() == want.message, "failure message", got.message() + " != " + want.message);
    }
    char scratch[128];
    // An error without a source counts as an empty cause, matching `Outcome`. The text is copied
    // into a string of its own, apart from the scratch buffer.
    std::string cause = got.source() == nullptr ? "" : std::string(got.source()->text(TextScratch(scratch)));
    check(cause == want.cause, "failure cause", cause + " != " + want.cause);
}

// The inside of one quoted name, unescaped; fails on anything the rendering
// must never hold.
std::string unescape(std::string_view q) {
    std::string out;
    for (std::size_t i = 0; i < q.size();) {
        unsigned char c = static_cast<unsigned char>(q[i]);
        check(c >= 0x20 && c != 0x7F && c != '"', "no raw control or quote in a name", q);
        if (c != '\\') {
            out += q[i++];
            continue;
        }
        check(i + 1 < q.size(), "escape complete", q);
        char e = q[i + 1];
        i += 2;
        switch (e) {
        case '"': out += '"'; continue;
        case '\\': out += '\\'; continue;
        case '0': out += '\0'; continue;
        case 't': out += '\t'; continue;
        case 'r': out += '\r'; continue;
        case 'n': out += '\n'; continue;
        default: break;
        }
        check(e == 'u' && i < q.size() && q[i] == '{', "known escape", q);
        std::size_t close = q.find('}', i);
        check(close != std::string_view::npos && close > i + 1 && close - i - 1 <= 6, "\\u{} escape", q);
        std::string_view hex = q.substr(i + 1, close - i - 1);
        check(hex.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
                  (hex.size() == 1 || hex[0] != '0'),
              "lower-case hexadecimal without leading zeros", q);
        // `std::stoul` cannot throw here: the checks above leave one to six hexadecimal digits.
        char32_t cp = static_cast<char32_t>(std::stoul(std::string(hex), nullptr, 16));
        check(cp != 0 && cp != '\t' && cp != '\r' && cp != '\n' && (cp < 0x20 || cp >= 0x7F),
              "only characters without a short form or glyph escaped", q);
        out += utf8_of(cp);
        i = close + 1;
    }
    return out;
}

// The views point into `text`, which must outlive them. A final newline would give an empty last
// line, so the frame check on "}" also rules one out.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        // At the last line `end` is npos; the count is then huge and `substr` cuts it to what is
        // left.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return lines;
        }
        start = end + 1;
    }
}

void check_rendering(const Args& args) {
    std::string text = fmt::format("{}", args);
    std::vector<std::string_view> lines = lines_of(text);
    std::size_t names = args.interfaces.size();
    // The lines after ttl show only what is not the default.
    const bool kernel = args.timestamps == mivo_ptp_helper::args::TimestampMode::Kernel;
    // Six lines are the two of the frame, the empty list, verbose, clock_id and ttl. A filled list
    // takes two lines plus one per name: two names and unicast make 7 + 2 + 1 = 10.
    std::size_t expected = (names == 0 ? 6 : 7 + names) + (kernel ? 1 : 0) + (args.kernel_filter ? 1 : 0) +
                           (args.unicast ? 1 : 0) + (args.peer_delay ? 1 : 0) + (args.dscp_event ? 1 : 0) +
                           (args.dscp_general ? 1 : 0);
    // Comes before the indexing below, which relies on this count to stay in range. A raw newline
    // in a name would also show up here as an extra line.
    check(lines.size() == expected, "line count of the rendering", text);
    check(lines.front() == "Args {" && lines.back() == "}", "rendering frame", text);
    // `at` is the next line to read, so the order of the checks below fixes the order of the
    // fields.
    std::size_t at = 1;
    if (names == 0) {
        check(lines[at++] == "    interfaces: [],", "empty interface list", text);
    } else {
        check(lines[at++] == "    interfaces: [", "interface list opened", text);
        for (const std::string& name : args.interfaces) {
            std::string_view line = lines[at++];
            // 11 is eight spaces, the opening quote, the closing quote and the comma. Without the
            // size test, a line with a single quote could serve as both opening and closing.
            check(line.starts_with("        \"") && line.ends_with("\",") && line.size() >= 11, "name line", line);
            // For eth0 the line has 15 characters, and the 4 from index 9 are the name; an empty
            // name leaves 0.
            check(unescape(line.substr(9, line.size() - 11)) == name, "a rendered name reads back", line);
        }
        check(lines[at++] == "    ],", "interface list closed", text);
    }
    check(lines[at++] == (args.verbose ? "    verbose: true," : "    verbose: false,"), "verbose line", text);
    check(lines[at++] == fmt::format("    clock_id: {},", args.clock_id), "clock_id line", text);
    check(lines[at++] == fmt::format("    ttl: {},", args.ttl), "ttl line", text);
    if (kernel) {
        check(lines[at++] == "    timestamps: kernel,", "timestamps line", text);
    }
    if (args.kernel_filter) {
        check(lines[at++] == "    kernel_filter: true,", "kernel_filter line", text);
    }
    if (args.unicast) {
        check(lines[at++] == "    unicast: true,", "unicast line", text);
    }
    if (args.peer_delay) {
        check(lines[at++] == "    peer_delay: true,", "peer_delay line", text);
    }
    // Tests whether a value is present, not whether it is nonzero: a DSCP of 0 given on the
    // command line has its line.
    if (args.dscp_event) {
        check(lines[at++] == fmt::format("    dscp_event: {},", *args.dscp_event), "dscp_event line", text);
    }
    if (args.dscp_general) {
        check(lines[at++] == fmt::format("    dscp_general: {},", *args.dscp_general), "dscp_general line", text);
    }
}

std::vector<std::string> split_at_nul(std::span<const std::uint8_t> input) {
    std::vector<std::string> argv;
    // Empty input means no arguments at all, not even a program name; the loop below would give
    // one empty string instead.
    if (input.empty()) {
        return argv;
    }
    std::string_view rest(reinterpret_cast<const char*>(input.data()), input.size());
    for (;;) {
        std::size_t nul = rest.find('\0');
        // Empty pieces are kept, so a trailing NUL adds an empty last argument. Without a further
        // NUL, `substr` takes the whole rest.
        argv.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) {
            return argv;
        }
        rest.remove_prefix(nul + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    mivo_fuzz::quiet_stderr(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> argv = split_at_nul(std::span<const std::uint8_t>(data, size));
    // The pointers refer to the strings in `argv`, which must not change while they are in use.
    // The split left no NUL inside a string, so the parser sees the same text as the walk.
    std::vector<const char*> c_argv;
    for (const std::string& a : argv) {
        c_argv.push_back(a.c_str());
    }
    Result<Args> got = mivo_ptp_helper::args::parse_args_from(c_argv);
    Outcome want = RulesWalk(argv).run();
    // Acceptance is compared in both directions: a refusal needs a failed walk with the same
    // message and cause, an acceptance a walk without failure and equal values.
    if (!got) {
        check(!want.ok, "a command line the rules accept is accepted", got.error().message());
        check_failure(want, got.error());
        return 0;
    }
    check(want.ok, "a command line the rules refuse is refused", want.message);
    check(got->interfaces == want.args.interfaces, "interfaces in command-line order");
    check(got->verbose == want.args.verbose && got->clock_id == want.args.clock_id && got->ttl == want.args.ttl,
          "verbose, clock_id and ttl");
    check(got->timestamps == want.args.timestamps, "timestamps mode");
    check(got->kernel_filter == want.args.kernel_filter, "kernel filter");
    check(got->unicast == want.args.unicast && got->peer_delay == want.args.peer_delay, "unicast and peer delay");
    check(got->dscp_event == want.args.dscp_event && got->dscp_general == want.args.dscp_general, "DSCP values");
    // Runs last, on values already found equal to the walk's, so the names it reads back are known
    // to be valid UTF-8.
    check_rendering(*got);
    return 0;
}
