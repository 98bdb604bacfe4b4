// Command-line parsing and the diagnostic rendering of `Args`.
//
// Every argument is checked to be UTF-8 at the moment it is taken, so that the
// first problem on the command line, whatever its kind, is the one reported.
// The program name is discarded unchecked: it is never interpreted.
#include "args.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "log.hpp"
#include "panic.hpp"
#include "utf8.hpp"

namespace mivo_ptp_helper::args {

constexpr std::string_view MODULE_PATH = "mivo_ptp_helper::args";

namespace {

// The list the C entry point received; empty until `set_process_args`.
std::span<const char* const> process_args;

// The value of `c` as a digit in bases up to 36, or 36 if it is none.
constexpr unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<unsigned>(c - 'a') + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<unsigned>(c - 'A') + 10;
    }
    return 36;
}

template <typename T>
std::expected<T, IntParseError> parse_unsigned(std::string_view text, unsigned radix) {
    using Kind = IntParseError::Kind;
    if (radix < 2 || radix > 36) {
        fatal("Integer conversion with a base outside 2 to 36");
    }
    if (text.empty()) {
        return std::unexpected(IntParseError(Kind::Empty));
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) {
            return std::unexpected(IntParseError(Kind::InvalidDigit));
        }
    }
    constexpr T max = std::numeric_limits<T>::max();
    T value = 0;
    for (char c : text) {
        unsigned digit = digit_value(c);
        if (digit >= radix) {
            return std::unexpected(IntParseError(Kind::InvalidDigit));
        }
        // value * radix + digit <= max, checked without overflowing.
        if (value > (max - digit) / radix) {
            return std::unexpected(IntParseError(Kind::PosOverflow));
        }
        value = static_cast<T>(value * radix + digit);
    }
    return value;
}

// Hands out the arguments after the program name, each checked to be UTF-8.
class ArgCursor {
public:
    explicit ArgCursor(std::span<const char* const> argv) : rest_(argv) {
        if (!rest_.empty()) {
            rest_ = rest_.subspan(1);
        }
    }

    // The next argument, or nothing at the end of the list.
    Result<std::optional<std::string_view>> next() {
        if (rest_.empty()) {
            return std::nullopt;
        }
        std::string_view arg(rest_.front());
        rest_ = rest_.subspan(1);
        if (!utf8::is_valid(arg)) {
            return std::unexpected(Error::new_(
                fmt::format("Invalid UTF-8 in command-line argument {}", utf8::Escaped{arg})));
        }
        return arg;
    }

    // The value of an option: the next argument whatever it looks like.
    Result<std::string_view> value(std::string_view missing) {
        Result<std::optional<std::string_view>> arg = next();
        if (!arg) {
            return std::unexpected(std::move(arg.error()));
        }
        return context(std::move(*arg), missing);
    }

private:
    std::span<const char* const> rest_;
};

Result<std::uint64_t> parse_clock_id(std::string_view text) {
    if (!text.starts_with("0x") && !text.starts_with("0X")) {
        return std::unexpected(Error::new_("Clock ID not starting with 0x"));
    }
    return context(parse_u64(text.substr(2), 16), "Invalid clock ID");
}

Result<std::uint32_t> parse_ttl(std::string_view text) {
    return context(parse_u32(text, 10), "Invalid TTL value");
}

Result<TimestampMode> parse_timestamp_mode(std::string_view text) {
    if (text == "user") {
        return TimestampMode::User;
    }
    if (text == "kernel") {
        return TimestampMode::Kernel;
    }
    return std::unexpected(Error::new_(fmt::format("Invalid timestamps mode {}", text)));
}

// A DSCP in decimal, 0 to 63.
Result<std::uint8_t> parse_dscp(std::string_view text) {
    Result<std::uint32_t> value = context(parse_u32(text, 10), "Invalid DSCP value");
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if (*value > MAX_DSCP) {
        return std::unexpected(Error::new_(fmt::format("Invalid DSCP {}, not within 0 to {}", *value, MAX_DSCP)));
    }
    return static_cast<std::uint8_t>(*value);
}

// The DSCP options: --dscp sets both sockets, --dscp-event and --dscp-general
// one each; whichever comes later wins for its socket.
Result<bool> apply_dscp(std::string_view arg, ArgCursor& rest, Args& args) {
    const bool event = arg == "--dscp" || arg == "--dscp-event";
    const bool general = arg == "--dscp" || arg == "--dscp-general";
    if (!event && !general) {
        return false;
    }
    Result<std::string_view> text = rest.value(fmt::format("No DSCP following {}", arg));
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    Result<std::uint8_t> dscp = parse_dscp(*text);
    if (!dscp) {
        return std::unexpected(std::move(dscp.error()));
    }
    if (event) {
        args.dscp_event = *dscp;
    }
    if (general) {
        args.dscp_general = *dscp;
    }
    return true;
}

// Converts an option's value and stores it; a later occurrence replaces an
// earlier one.
template <typename T>
Result<void> store(Result<std::string_view> value, Result<T> (*convert)(std::string_view), T& field) {
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    Result<T> converted = convert(*value);
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }
    field = *converted;
    return {};
}

// Applies one option, taking its value from `rest` where it has one.
Result<void> apply(std::string_view arg, ArgCursor& rest, Args& args) {
    if (arg == "-v" || arg == "--verbose") {
        args.verbose = true;
        return {};
    }
    if (arg == "-i" || arg == "--interface") {
        Result<std::string_view> name = rest.value("No interface following -i");
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        args.interfaces.emplace_back(*name);
        return {};
    }
    if (arg == "-c" || arg == "--clock-id") {
        return store(rest.value("No clock-id following -c"), parse_clock_id, args.clock_id);
    }
    if (arg == "--ttl") {
        return store(rest.value("No TTL following --ttl"), parse_ttl, args.ttl);
    }
    if (arg == "--timestamps") {
        return store(rest.value("No mode following --timestamps"), parse_timestamp_mode, args.timestamps);
    }
    if (arg == "--kernel-filter") {
        args.kernel_filter = true;
        return {};
    }
    if (arg == "--unicast") {
        args.unicast = true;
        return {};
    }
    if (arg == "--peer-delay") {
        args.peer_delay = true;
        return {};
    }
    Result<bool> dscp = apply_dscp(arg, rest, args);
    if (!dscp || *dscp) {
        return dscp ? Result<void>{} : std::unexpected(std::move(dscp.error()));
    }
    return std::unexpected(Error::new_(fmt::format("Unknown command-line argument {}", arg)));
}

}  // namespace

void set_process_args(int argc, const char* const* argv) {
    if (argc <= 0 || argv == nullptr) {
        process_args = {};
        return;
    }
    process_args = std::span<const char* const>(argv, static_cast<std::size_t>(argc));
}

Result<Args> parse_args() { return parse_args_from(process_args); }

Result<Args> parse_args_from(std::span<const char* const> argv) {
    Args args;
    ArgCursor rest(argv);
    for (;;) {
        Result<std::optional<std::string_view>> arg = rest.next();
        if (!arg) {
            return std::unexpected(std::move(arg.error()));
        }
        if (!*arg) {
            break;
        }
        Result<void> applied = apply(**arg, rest, args);
        if (!applied) {
            return std::unexpected(std::move(applied.error()));
        }
    }
    MIVO_LOG(Info, "Running with arguments {}", args);
    return args;
}

std::expected<std::uint64_t, IntParseError> parse_u64(std::string_view text, unsigned radix) {
    return parse_unsigned<std::uint64_t>(text, radix);
}

std::expected<std::uint32_t, IntParseError> parse_u32(std::string_view text, unsigned radix) {
    return parse_unsigned<std::uint32_t>(text, radix);
}

}  // namespace mivo_ptp_helper::args

namespace mivo_ptp_helper::args {

namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

// Characters of an interface name shown as \u{..}. Besides the C0 and C1
// controls and DEL these are characters that a display does not show as a
// glyph: invisible formatting marks, line and paragraph separators and the
// bidirectional controls that reorder the text around them, private-use and
// tag characters. Left as they are, two different names could look the same
// in the log, or a name could disguise the text that follows it.
constexpr std::array<CodeRange, 15> NOT_PRINTABLE = {{
    {0x0000, 0x001F},    // C0 controls
    {0x007F, 0x009F},    // DEL and C1 controls
    {0x00AD, 0x00AD},    // soft hyphen
    {0x061C, 0x061C},    // Arabic letter mark
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero-width space, joiners, direction marks
    {0x2028, 0x202E},    // line and paragraph separators, embeddings, overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates
    {0xE000, 0xF8FF},    // private use
    {0xFDD0, 0xFDEF},    // noncharacters
    {0xFEFF, 0xFEFF},    // zero-width no-break space
    {0xFFF9, 0xFFFB},    // interlinear annotation controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0xE0000, 0xE007F},  // tag characters
    {0xF0000, 0x10FFFF}, // supplementary private use
}};

constexpr bool is_printable(char32_t c) {
    if ((c & 0xFFFE) == 0xFFFE) {
        return false;  // the noncharacters at the end of every plane
    }
    return std::none_of(NOT_PRINTABLE.begin(), NOT_PRINTABLE.end(),
                        [c](const CodeRange& r) { return c >= r.first && c <= r.last; });
}

static_assert(is_printable(U' ') && is_printable(U'~') && is_printable(U'\u00e9'));
static_assert(!is_printable(U'\x7f') && !is_printable(U'\u0085') && !is_printable(U'\u202e'));

// The code point of one valid UTF-8 sequence.
constexpr char32_t decode(std::string_view seq) {
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(seq[i])); };
    switch (seq.size()) {
    case 1:
        return b(0);
    case 2:
        return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
        return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
        return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

fmt::appender put(fmt::appender out, std::string_view s) { return std::copy(s.begin(), s.end(), out); }

// \u{hex}: lower-case digits, no leading zeros.
fmt::appender put_unicode_escape(fmt::appender out, char32_t c) {
    std::array<char, 8> digits{};
    std::size_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out = put(out, "\\u{");
    while (n > 0) {
        *out++ = digits[--n];
    }
    *out++ = '}';
    return out;
}

// One character, given as its code point and its UTF-8 bytes.
fmt::appender put_char(fmt::appender out, char32_t c, std::string_view bytes) {
    switch (c) {
    case U'"':
        return put(out, "\\\"");
    case U'\\':
        return put(out, "\\\\");
    case U'\0':
        return put(out, "\\0");
    case U'\t':
        return put(out, "\\t");
    case U'\r':
        return put(out, "\\r");
    case U'\n':
        return put(out, "\\n");
    default:
        return is_printable(c) ? put(out, bytes) : put_unicode_escape(out, c);
    }
}

// The inside of a quoted name. Arguments are checked to be UTF-8 when they are
// parsed; a byte that is not (an `Args` built by other means) is shown as \xNN
// rather than passed on raw.
fmt::appender put_name(fmt::appender out, std::string_view name) {
    while (!name.empty()) {
        std::size_t n = utf8::sequence_length(name);
        if (n == 0) {
            out = fmt::format_to(out, "\\x{:02x}", static_cast<std::uint8_t>(name.front()));
            name.remove_prefix(1);
            continue;
        }
        std::string_view seq = name.substr(0, n);
        out = put_char(out, decode(seq), seq);
        name.remove_prefix(n);
    }
    return out;
}

}  // namespace

}  // namespace mivo_ptp_helper::args

fmt::format_context::iterator fmt::formatter<mivo_ptp_helper::args::Args>::format(
    const mivo_ptp_helper::args::Args& args, fmt::format_context& ctx) const {
    using mivo_ptp_helper::args::put;
    fmt::appender out = put(ctx.out(), "Args {\n    interfaces: [");
    if (!args.interfaces.empty()) {
        out = put(out, "\n");
        for (const std::string& name : args.interfaces) {
            out = put(out, "        \"");
            out = mivo_ptp_helper::args::put_name(out, name);
            out = put(out, "\",\n");
        }
        out = put(out, "    ");
    }
    out = put(out, "],\n");
    out = fmt::format_to(out, "    verbose: {},\n    clock_id: {},\n    ttl: {},\n", args.verbose,
                         args.clock_id, args.ttl);
    if (args.timestamps == mivo_ptp_helper::args::TimestampMode::Kernel) {
        out = put(out, "    timestamps: kernel,\n");
    }
    if (args.kernel_filter) {
        out = put(out, "    kernel_filter: true,\n");
    }
    if (args.unicast) {
        out = put(out, "    unicast: true,\n");
    }
    if (args.peer_delay) {
        out = put(out, "    peer_delay: true,\n");
    }
    if (args.dscp_event) {
        out = fmt::format_to(out, "    dscp_event: {},\n", *args.dscp_event);
    }
    if (args.dscp_general) {
        out = fmt::format_to(out, "    dscp_general: {},\n", *args.dscp_general);
    }
    return put(out, "}");
}
