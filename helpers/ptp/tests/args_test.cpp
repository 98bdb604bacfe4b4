// Command-line parsing, number conversion, the diagnostic rendering of Args
// and the info record that a successful parse writes to standard error.
#include "args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_capture.hpp"

namespace mivo_ptp_helper::args {
namespace {

using Kind = IntParseError::Kind;
using mivo_ptp_helper::testing::capture_records;
using mivo_ptp_helper::testing::DecodedRecord;

// ---------------------------------------------------------------------------
// Helpers

// Parses with standard error captured; the records written land in `records`.
Result<Args> parse(const std::vector<std::string>& argv, std::vector<DecodedRecord>* records = nullptr) {
    // These pointers borrow from the strings in argv, which the caller keeps alive for the whole
    // call, so nothing has to be copied or freed here.
    std::vector<const char*> ptrs;
    // The loop variable must stay a reference. With a copy per iteration, c_str() would point into
    // a string that is destroyed before parse_args_from reads it.
    for (const std::string& a : argv) {
        ptrs.push_back(a.c_str());
    }
    // The optional starts empty so that the lambda can construct the result in place during the
    // capture, while the result itself outlives the lambda.
    std::optional<Result<Args>> r;
    // The parse has to run inside capture_records, because a successful one writes its info record
    // to standard error as a side effect. The lambda fills r by reference.
    std::vector<DecodedRecord> got = capture_records([&] { r.emplace(parse_args_from(ptrs)); });
    // Callers that pass no vector still have the output captured; the records are then simply
    // discarded with got.
    if (records != nullptr) {
        *records = std::move(got);
    }
    // Dereferencing r relies on capture_records having run the lambda before it returned. The move
    // hands the result over without copying the interface names.
    return std::move(*r);
}

// Compares the four fields that the plain command lines set. Timestamps, kernel_filter, unicast,
// peer_delay and the DSCP values are not looked at here; the tests for those options check them
// directly. EXPECT rather than ASSERT lets one run report each field that differs.
void expect_args(const Args& got, const Args& want) {
    EXPECT_EQ(got.interfaces, want.interfaces);
    EXPECT_EQ(got.verbose, want.verbose);
    EXPECT_EQ(got.clock_id, want.clock_id);
    EXPECT_EQ(got.ttl, want.ttl);
}

// This is 2^64 - 1, the largest clock id: sixteen hexadecimal digits f. One more,
// 0x10000000000000000, has to be reported as too large.
constexpr std::uint64_t U64_MAX = 18446744073709551615u;

// ---------------------------------------------------------------------------
// Rendering

TEST(ArgsRendering, ShowsOneFieldPerLine) {
    struct Case {
        const char* name;
        Args args;
        std::string want;
    };
    // The initializers follow the order interfaces, verbose, clock_id, ttl, and fields left out
    // keep their defaults, so {} yields ttl 1 and not 0. An empty list stays on one line as [],
    // while a filled one puts each name on its own line with a trailing comma.
    const Case cases[] = {
        {"one interface, ttl 2", {{"eth0"}, false, 0, 2},
         "Args {\n"
         "    interfaces: [\n"
         "        \"eth0\",\n"
         "    ],\n"
         "    verbose: false,\n"
         "    clock_id: 0,\n"
         "    ttl: 2,\n"
         "}"},
        {"defaults", {},
         "Args {\n"
         "    interfaces: [],\n"
         "    verbose: false,\n"
         "    clock_id: 0,\n"
         "    ttl: 1,\n"
         "}"},
        {"two names in order, extreme numbers", {{"b", "a"}, true, U64_MAX, 4294967295u},
         "Args {\n"
         "    interfaces: [\n"
         "        \"b\",\n"
         "        \"a\",\n"
         "    ],\n"
         "    verbose: true,\n"
         "    clock_id: 18446744073709551615,\n"
         "    ttl: 4294967295,\n"
         "}"},
        {"empty name", {{""}, false, 255, 0},
         "Args {\n"
         "    interfaces: [\n"
         "        \"\",\n"
         "    ],\n"
         "    verbose: false,\n"
         "    clock_id: 255,\n"
         "    ttl: 0,\n"
         "}"},
    };
    // The trace adds the case name to a failure message, since all cases share the same EXPECT
    // line. A failing case does not stop the ones after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fmt::format("{}", c.args), c.want);
    }
}

TEST(ArgsRendering, EscapesInterfaceNames) {
    struct Case {
        const char* name;
        std::string raw;
        std::string shown;
    };
    // Two spellings in this table matter. The NUL case gives the length 3 explicitly, as a plain
    // literal would end at the NUL. The literals split after \x01 and \xff stop the compiler from
    // reading the following b as a further hex digit of the escape.
    const Case cases[] = {
        {"double quote", "a\"b", "a\\\"b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"NUL", std::string("a\0b", 3), "a\\0b"},
        {"tab", "a\tb", "a\\tb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"line feed", "a\nb", "a\\nb"},
        {"other C0 control", "a\x01" "b\x1b", "a\\u{1}b\\u{1b}"},
        {"unit separator", "\x1f", "\\u{1f}"},
        {"DEL", "\x7f", "\\u{7f}"},
        {"C1 controls", "\u0080\u0085\u009f", "\\u{80}\\u{85}\\u{9f}"},
        {"bidirectional override", "eth\u202e0", "eth\\u{202e}0"},
        {"zero-width space", "eth\u200b0", "eth\\u{200b}0"},
        {"byte order mark", "\ufeffeth0", "\\u{feff}eth0"},
        {"tag character", "\U000E0041", "\\u{e0041}"},
        {"last code point", "\U0010FFFF", "\\u{10ffff}"},
        {"printable ASCII", " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~", " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"},
        {"printable non-ASCII", "\u00a0\u00e9\u20ac\u4e2d\U0001F600", "\u00a0\u00e9\u20ac\u4e2d\U0001F600"},
        {"byte that is not UTF-8", "a\xff" "b", "a\\xffb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args;
        args.interfaces.push_back(c.raw);
        // The text around the name is the rendering of a default Args, so a mismatch points to the
        // escaping and not to another field.
        std::string want = "Args {\n    interfaces: [\n        \"" + c.shown +
                           "\",\n    ],\n    verbose: false,\n    clock_id: 0,\n    ttl: 1,\n}";
        EXPECT_EQ(fmt::format("{}", args), want);
    }
}

// A bounded output must receive a plain prefix of the full text, while the formatter goes on
// counting what no longer fits. Both halves matter to a caller that detects truncation by
// comparing the reported size with its buffer.
TEST(ArgsRendering, IsCutCleanlyByABoundedOutput) {
    Args args{{"eth0"}, false, 0, 2};
    char buf[16];
    fmt::format_to_n_result<char*> r = fmt::format_to_n(buf, sizeof buf, "{}", args);
    // format_to_n reports the untruncated length here, not the 16 bytes written.
    EXPECT_EQ(r.size, fmt::format("{}", args).size());
    // The first line takes 7 bytes with its line feed, the indent 4 and "inter" 5, which makes 16.
    // No terminating NUL is written, so the view needs its explicit length.
    EXPECT_EQ(std::string_view(buf, sizeof buf), "Args {\n    inter");
}

// ---------------------------------------------------------------------------
// Parsing: accepted command lines

TEST(ParseArgs, AcceptsValidCommandLines) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        Args want;
    };
    // The first element is skipped as the program name, even when it is not UTF-8. An option takes
    // the next argument as its value whatever it looks like, so "-i -v" names an interface "-v"
    // and leaves verbose false. Repeated -i options accumulate in order with duplicates kept,
    // whereas a repeated clock id or ttl replaces the earlier one. After the prefix a single plus
    // is accepted: 0x+1f gives 1 * 16 + 15 = 31.
    const Case cases[] = {
        {"no list at all", {}, {}},
        {"program name only", {"helper"}, {}},
        {"interface and ttl", {"helper", "-i", "eth0", "--ttl", "2"}, {{"eth0"}, false, 0, 2}},
        {"value that looks like an option", {"helper", "-i", "-v"}, {{"-v"}, false, 0, 1}},
        {"long forms", {"helper", "--interface", "a", "--verbose", "--clock-id", "0x1"},
         {{"a"}, true, 1, 1}},
        {"order and duplicates kept", {"helper", "-i", "b", "-i", "a", "--interface", "b"},
         {{"b", "a", "b"}, false, 0, 1}},
        {"empty and non-ASCII names", {"helper", "-i", "", "-i", "\u00e9th0"}, {{"", "\u00e9th0"}, false, 0, 1}},
        {"-v twice", {"helper", "-v", "-v"}, {{}, true, 0, 1}},
        {"0X prefix, leading zeros", {"helper", "-c", "0X00ff"}, {{}, false, 255, 1}},
        {"clock id zero", {"helper", "-c", "0x0"}, {{}, false, 0, 1}},
        {"16 digits f", {"helper", "-c", "0xffffffffffffffff"}, {{}, false, U64_MAX, 1}},
        {"upper-case digits", {"helper", "-c", "0xFFFFFFFFFFFFFFFE"}, {{}, false, U64_MAX - 1, 1}},
        {"mixed-case digits", {"helper", "-c", "0x00AbCdEf12345678"}, {{}, false, 0xabcdef12345678u, 1}},
        {"zeros beyond 16 digits", {"helper", "-c", "0x00000000ffffffffffffffff"}, {{}, false, U64_MAX, 1}},
        {"plus after 0x", {"helper", "-c", "0x+1f"}, {{}, false, 31, 1}},
        {"later clock id wins", {"helper", "-c", "0x1", "-c", "0x2"}, {{}, false, 2, 1}},
        {"ttl 0", {"helper", "--ttl", "0"}, {{}, false, 0, 0}},
        {"ttl 300", {"helper", "--ttl", "300"}, {{}, false, 0, 300}},
        {"ttl +5", {"helper", "--ttl", "+5"}, {{}, false, 0, 5}},
        {"ttl max", {"helper", "--ttl", "4294967295"}, {{}, false, 0, 4294967295u}},
        {"ttl leading zeros", {"helper", "--ttl", "000000000000004294967295"}, {{}, false, 0, 4294967295u}},
        {"later ttl wins", {"helper", "--ttl", "7", "--ttl", "9"}, {{}, false, 0, 9}},
        {"program name not UTF-8", {"hel\xffper", "-v"}, {{}, true, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Args> r = parse(c.argv);
        // ASSERT is needed because *r below may be read only when a value is present. It also
        // leaves the test function, so cases after a failing one are not run.
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        expect_args(*r, c.want);
    }
}

// ---------------------------------------------------------------------------
// Parsing: rejected command lines

std::string caused_by(std::string_view message, std::string_view cause) {
    // The layout is the message, a blank line, the heading, another blank line and the cause
    // indented by two spaces. Errors without an underlying cause are just the message and one line
    // feed, which is why the table below spells those out.
    return std::string(message) + "\n\nCaused by:\n\n  " + std::string(cause) + "\n";
}

// These three are the cause lines of a failed number conversion, for no digits at all, a character
// outside the base, and a value beyond the target type. Clock id and TTL share them, so the
// message above the cause tells which option was wrong.
constexpr std::string_view EMPTY = "cannot parse integer from empty string";
constexpr std::string_view INVALID = "invalid digit found in string";
constexpr std::string_view TOO_LARGE = "number too large to fit in target type";

// Arguments are handled from left to right and the first failure ends the parse, so a line with
// several mistakes reports the earliest. The missing-value messages for the interface and the
// clock id name the short option even if the long one was typed.
TEST(ParseArgs, RejectsInvalidCommandLines) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string want;
    };
    // The 0x prefix of a clock id is checked before any conversion. "ff" and " 0x1" fail there
    // with no cause, while a bare "0x" passes that check and leaves an empty string, which the
    // conversion refuses. The limits are tested one step past the largest value: 17 digits for
    // 2^64, and 4294967296 = 2^32 for the TTL.
    const Case cases[] = {
        {"-i last", {"helper", "-i"}, "No interface following -i\n"},
        {"--interface last", {"helper", "-v", "--interface"}, "No interface following -i\n"},
        {"-c last", {"helper", "-c"}, "No clock-id following -c\n"},
        {"--clock-id last", {"helper", "--clock-id"}, "No clock-id following -c\n"},
        {"clock id without prefix", {"helper", "-c", "ff"}, "Clock ID not starting with 0x\n"},
        {"clock id empty", {"helper", "-c", ""}, "Clock ID not starting with 0x\n"},
        {"clock id lone 0", {"helper", "-c", "0"}, "Clock ID not starting with 0x\n"},
        {"clock id with blank before prefix", {"helper", "-c", " 0x1"}, "Clock ID not starting with 0x\n"},
        {"0x alone", {"helper", "-c", "0x"}, caused_by("Invalid clock ID", EMPTY)},
        {"17 significant digits", {"helper", "-c", "0x10000000000000000"}, caused_by("Invalid clock ID", TOO_LARGE)},
        {"17 digits f", {"helper", "-c", "0x1ffffffffffffffff"}, caused_by("Invalid clock ID", TOO_LARGE)},
        {"non-hex digit", {"helper", "-c", "0xfg"}, caused_by("Invalid clock ID", INVALID)},
        {"lone plus", {"helper", "-c", "0x+"}, caused_by("Invalid clock ID", INVALID)},
        {"two plus signs", {"helper", "-c", "0x++1"}, caused_by("Invalid clock ID", INVALID)},
        {"minus", {"helper", "-c", "0x-1"}, caused_by("Invalid clock ID", INVALID)},
        {"0x twice", {"helper", "-c", "0x0x1"}, caused_by("Invalid clock ID", INVALID)},
        {"blank inside", {"helper", "-c", "0x1 2"}, caused_by("Invalid clock ID", INVALID)},
        {"--ttl last", {"helper", "--ttl"}, "No TTL following --ttl\n"},
        {"ttl -1", {"helper", "--ttl", "-1"}, caused_by("Invalid TTL value", INVALID)},
        {"ttl empty", {"helper", "--ttl", ""}, caused_by("Invalid TTL value", EMPTY)},
        {"ttl lone plus", {"helper", "--ttl", "+"}, caused_by("Invalid TTL value", INVALID)},
        {"ttl hexadecimal", {"helper", "--ttl", "0x10"}, caused_by("Invalid TTL value", INVALID)},
        {"ttl trailing blank", {"helper", "--ttl", "5 "}, caused_by("Invalid TTL value", INVALID)},
        {"ttl above 32 bits", {"helper", "--ttl", "4294967296"}, caused_by("Invalid TTL value", TOO_LARGE)},
        {"joined with =", {"helper", "--ttl=5"}, "Unknown command-line argument --ttl=5\n"},
        {"short ttl form", {"helper", "-t", "5"}, "Unknown command-line argument -t\n"},
        {"case matters", {"helper", "-V"}, "Unknown command-line argument -V\n"},
        {"no clustering", {"helper", "-vi", "eth0"}, "Unknown command-line argument -vi\n"},
        {"joined short value", {"helper", "-ieth0"}, "Unknown command-line argument -ieth0\n"},
        {"positional", {"helper", "eth0"}, "Unknown command-line argument eth0\n"},
        {"empty argument", {"helper", ""}, "Unknown command-line argument \n"},
        {"inserted unchanged", {"helper", "a\"\\\tb"}, "Unknown command-line argument a\"\\\tb\n"},
        {"first failure wins: unknown before missing value", {"helper", "--bogus", "-c"},
         "Unknown command-line argument --bogus\n"},
        {"first failure wins: clock id before ttl", {"helper", "-c", "ff", "--ttl", "x"},
         "Clock ID not starting with 0x\n"},
        {"first failure wins: ttl before a later bad argument", {"helper", "--ttl", "x", "\xff"},
         caused_by("Invalid TTL value", INVALID)},
        {"first failure wins: unknown before invalid UTF-8", {"helper", "--bogus", "\xff"},
         "Unknown command-line argument --bogus\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing the records shows that the info record is not written piecemeal or early: a
        // line rejected at its last argument must leave the log untouched.
        std::vector<DecodedRecord> records;
        Result<Args> r = parse(c.argv, &records);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.want);
        EXPECT_TRUE(records.empty()) << "a failed parse logs nothing";
    }
}

// Each argument is checked for UTF-8 when the parser reaches it, before its meaning is considered.
// That is why "5" followed by a stray byte is reported as invalid UTF-8 and not as an invalid
// digit, and why a bad byte ahead of --bogus is reported first.
TEST(ParseArgs, RejectsArgumentsThatAreNotUtf8) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string want;
    };
    // The byte sequences cover distinct ways to be invalid: a lone byte, the overlong form c0 80,
    // the truncated sequence e2 82, the surrogate U+D800 as ed a0 80, and f4 90 80 80, which would
    // be U+110000, one past the last code point. The message escapes the offending bytes and
    // leaves valid text around them readable.
    const Case cases[] = {
        {"lone invalid byte", {"helper", "\xff"}, "Invalid UTF-8 in command-line argument \\xff\n"},
        {"before an unknown argument", {"helper", "\xfe", "--bogus"},
         "Invalid UTF-8 in command-line argument \\xfe\n"},
        {"interface name", {"helper", "-v", "-i", "eth\xc0\x80"},
         "Invalid UTF-8 in command-line argument eth\\xc0\\x80\n"},
        {"clock id value", {"helper", "-c", "0x1\xe2\x82"}, "Invalid UTF-8 in command-line argument 0x1\\xe2\\x82\n"},
        {"ttl value", {"helper", "--ttl", "5\x80"}, "Invalid UTF-8 in command-line argument 5\\x80\n"},
        {"encoded surrogate", {"helper", "-i", "a\xed\xa0\x80"},
         "Invalid UTF-8 in command-line argument a\\xed\\xa0\\x80\n"},
        {"above the last code point", {"helper", "-i", "\xf4\x90\x80\x80"},
         "Invalid UTF-8 in command-line argument \\xf4\\x90\\x80\\x80\n"},
        {"valid text kept around invalid byte", {"helper", "\u00e9\xff\u00e9"},
         "Invalid UTF-8 in command-line argument \u00e9\\xff\u00e9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DecodedRecord> records;
        Result<Args> r = parse(c.argv, &records);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.want);
        EXPECT_TRUE(records.empty());
    }
}

// ---------------------------------------------------------------------------
// The info record of a successful parse

TEST(ParseArgs, LogsTheParsedArgumentsAsOneInfoRecord) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string text;
    };
    // The record holds the same multi-line rendering that the formatting tests check, behind a
    // fixed prefix. Its line feeds belong to one record's text and do not split it into several.
    const Case cases[] = {
        {"interface and ttl", {"helper", "-i", "eth0", "--ttl", "2"},
         "Running with arguments Args {\n"
         "    interfaces: [\n"
         "        \"eth0\",\n"
         "    ],\n"
         "    verbose: false,\n"
         "    clock_id: 0,\n"
         "    ttl: 2,\n"
         "}"},
        {"no arguments", {"helper"},
         "Running with arguments Args {\n"
         "    interfaces: [],\n"
         "    verbose: false,\n"
         "    clock_id: 0,\n"
         "    ttl: 1,\n"
         "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DecodedRecord> records;
        Result<Args> r = parse(c.argv, &records);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        // This must be an ASSERT, since the lines below index the first record. Exactly one is
        // expected, so a duplicate log call fails too.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 4);
        EXPECT_EQ(records[0].module_path, "mivo_ptp_helper::args");
        // Just the end of the path is compared, as the directory part depends on how the build
        // passes the source file to the compiler.
        EXPECT_TRUE(std::string_view(records[0].file).ends_with("args.cpp")) << records[0].file;
        // A nonzero line number is enough; an exact one would break this test with each edit of
        // args.cpp.
        EXPECT_GT(records[0].line, 0u);
        EXPECT_EQ(records[0].text, c.text);
    }
}

// This test goes through the path of the real program: set_process_args records the argument count
// and array, and parse_args() then works from that record instead of from a list handed to it.
TEST(ParseArgs, ReadsTheRecordedProcessArguments) {
    const char* const argv[] = {"helper", "--ttl", "7", "-i", "lo", nullptr};
    // The count is 5 and leaves out the terminating null pointer, as with the argc and argv of
    // main.
    set_process_args(5, argv);
    std::optional<Result<Args>> r;
    EXPECT_EQ(capture_records([&] { r.emplace(parse_args()); }).size(), 1u);
    ASSERT_TRUE(r->has_value()) << r->error().to_string();
    expect_args(**r, {{"lo"}, false, 0, 7});

    // A null array with count 0 must parse like an empty command line and yield the defaults. It
    // also replaces the recorded arguments, so a later parse_args() in this process does not work
    // from this test's local array.
    set_process_args(0, nullptr);
    // The second emplace destroys the earlier result, so the checks below cannot pass on
    // leftovers. The captured records are dropped because their number was checked above.
    capture_records([&] { r.emplace(parse_args()); });
    ASSERT_TRUE(r->has_value());
    expect_args(**r, {});
}

// ---------------------------------------------------------------------------
// Number conversion

TEST(ParseUnsigned, ConvertsTo64Bits) {
    struct Case {
        const char* name;
        std::string_view text;
        unsigned radix;
        // Holds either the value or the expected error kind, so one table covers both outcomes.
        std::expected<std::uint64_t, Kind> want;
    };
    // Digits are judged from left to right and the first problem wins: twenty nines exceed 2^64 -
    // 1 before the x is reached, whereas a leading x is met first. A lone plus is an invalid
    // digit, not an empty input, and a minus is refused even for -0. Overflow depends on the value
    // and not on the length, so many leading zeros are fine. In base 36 letters of either case
    // count up to 35, so "zZ" is 35 * 36 + 35 = 1295.
    const Case cases[] = {
        {"empty", "", 16, std::unexpected(Kind::Empty)},
        {"lone plus", "+", 16, std::unexpected(Kind::InvalidDigit)},
        {"plus digit", "+a", 16, 10},
        {"minus", "-1", 10, std::unexpected(Kind::InvalidDigit)},
        {"minus zero", "-0", 10, std::unexpected(Kind::InvalidDigit)},
        {"hex max", "ffffffffffffffff", 16, U64_MAX},
        {"hex max plus one", "10000000000000000", 16, std::unexpected(Kind::PosOverflow)},
        {"hex with many leading zeros", "0000000000000000000000ffffffffffffffff", 16, U64_MAX},
        {"decimal max", "18446744073709551615", 10, U64_MAX},
        {"decimal max plus one", "18446744073709551616", 10, std::unexpected(Kind::PosOverflow)},
        {"decimal far above", "99999999999999999999", 10, std::unexpected(Kind::PosOverflow)},
        {"digit outside base 10", "1a", 10, std::unexpected(Kind::InvalidDigit)},
        {"digit outside base 2", "102", 2, std::unexpected(Kind::InvalidDigit)},
        {"base 2", "1011", 2, 11},
        {"base 36", "zZ", 36, 35 * 36 + 35},
        {"non-ASCII byte", "1\xc3\xa9", 16, std::unexpected(Kind::InvalidDigit)},
        {"overflow found before a later bad digit", "99999999999999999999x", 10,
         std::unexpected(Kind::PosOverflow)},
        {"bad digit found before a later overflow", "x99999999999999999999", 10,
         std::unexpected(Kind::InvalidDigit)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<std::uint64_t, IntParseError> got = parse_u64(c.text, c.radix);
        // Once both sides are known to agree on success or failure, the branches below can read
        // the value or the error from each of them.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_EQ(got.error().kind(), c.want.error());
        }
    }
}

TEST(ParseUnsigned, ConvertsTo32Bits) {
    struct Case {
        const char* name;
        std::string_view text;
        std::expected<std::uint32_t, Kind> want;
    };
    // The two overflow cases cross the limit at different steps. For 4294967296, 429496729 * 10 =
    // 4294967290 still fits and adding 6 goes past 4294967295; for 9999999999 the multiplication
    // 999999999 * 10 is already too large. Both must be reported and not wrap around.
    const Case cases[] = {
        {"empty", "", std::unexpected(Kind::Empty)},
        {"lone plus", "+", std::unexpected(Kind::InvalidDigit)},
        {"zero", "0", 0},
        {"plus five", "+5", 5},
        {"max", "4294967295", 4294967295u},
        {"max plus one", "4294967296", std::unexpected(Kind::PosOverflow)},
        {"ten digits above", "9999999999", std::unexpected(Kind::PosOverflow)},
        {"leading zeros", "00000000000000000000000000001", 1},
        {"blank", " 1", std::unexpected(Kind::InvalidDigit)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<std::uint32_t, IntParseError> got = parse_u32(c.text, 10);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_EQ(got.error().kind(), c.want.error());
        }
    }
}

// ---------------------------------------------------------------------------
// The timestamps mode

TEST(ParseArgs, ReadsTheTimestampsMode) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<TimestampMode> want;  // nothing: the parse fails with `error`
        std::string error;
    };
    // Mode names must match exactly, in lower case. In the last case -v is consumed as the value,
    // so the error names an invalid mode and not a missing one. The error text is ignored where a
    // mode is expected.
    const Case cases[] = {
        {"default", {"helper", "-i", "eth0"}, TimestampMode::User, ""},
        {"user", {"helper", "--timestamps", "user"}, TimestampMode::User, ""},
        {"kernel", {"helper", "--timestamps", "kernel", "-v"}, TimestampMode::Kernel, ""},
        {"later one wins", {"helper", "--timestamps", "kernel", "--timestamps", "user"}, TimestampMode::User, ""},
        {"missing value", {"helper", "--timestamps"}, std::nullopt, "No mode following --timestamps\n"},
        {"case matters", {"helper", "--timestamps", "Kernel"}, std::nullopt, "Invalid timestamps mode Kernel\n"},
        {"empty", {"helper", "--timestamps", ""}, std::nullopt, "Invalid timestamps mode \n"},
        {"option as value", {"helper", "--timestamps", "-v"}, std::nullopt, "Invalid timestamps mode -v\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Args> r = parse(c.argv);
        if (!c.want) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().to_string(), c.error);
            // Skips the success checks, which would read a value that a failed parse does not
            // have.
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->timestamps, *c.want);
    }
}

// The default mode is left out of the rendering, so the output for command lines without the
// option is the same four fields as in the tests above.
TEST(ArgsRendering, ShowsTheKernelModeAfterTtlAndHidesTheDefault) {
    Args args{{"eth0"}, false, 0, 2};
    // The common part stops before the closing brace, so that the extra line can be placed between
    // the ttl line and the brace.
    const std::string head = "Args {\n    interfaces: [\n        \"eth0\",\n    ],\n    verbose: false,\n"
                             "    clock_id: 0,\n    ttl: 2,\n";
    EXPECT_EQ(fmt::format("{}", args), head + "}");
    args.timestamps = TimestampMode::Kernel;
    EXPECT_EQ(fmt::format("{}", args), head + "    timestamps: kernel,\n}");
}

// ---------------------------------------------------------------------------
// --kernel-filter

TEST(ParseArgs, TakesKernelFilterAsAFlagRenderedOnlyWhenGiven) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool want;
        const char* want_tail;  // the rendering after the ttl line
    };
    // Optional lines appear in a fixed order that does not depend on the command line:
    // --kernel-filter given before --timestamps is still shown after it. Giving the flag twice has
    // the same effect as giving it once.
    const Case cases[] = {
        {"absent", {"helper", "-i", "eth0"}, false, "    ttl: 1,\n}"},
        {"given", {"helper", "--kernel-filter"}, true, "    ttl: 1,\n    kernel_filter: true,\n}"},
        {"given twice, among others", {"helper", "--kernel-filter", "-v", "--kernel-filter", "--ttl", "3"}, true,
         "    ttl: 3,\n    kernel_filter: true,\n}"},
        {"after the timestamps mode", {"helper", "--kernel-filter", "--timestamps", "kernel"}, true,
         "    ttl: 1,\n    timestamps: kernel,\n    kernel_filter: true,\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Args> r = parse(c.argv);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->kernel_filter, c.want);
        // The expected tail begins at the ttl line and runs to the brace, so an unexpected field
        // between them would fail the check as well.
        EXPECT_TRUE(fmt::format("{}", *r).ends_with(c.want_tail)) << fmt::format("{}", *r);
    }
    // Option names have to match in full: a name that merely begins with a known flag is rejected
    // as unknown.
    Result<Args> r = parse({"helper", "--kernel-filters"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Unknown command-line argument --kernel-filters\n");
}

}  // namespace
}  // namespace mivo_ptp_helper::args

namespace mivo_ptp_helper::args {
namespace {

// ---------------------------------------------------------------------------
// --unicast, --peer-delay and the DSCP options

TEST(ParseArgs, TakesUnicastAndPeerDelayAsFlagsRenderedOnlyWhenGiven) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool unicast;
        bool peer_delay;
        const char* want_tail;  // the rendering after the ttl line
    };
    // The last case mixes the order on purpose. The rendering must still list timestamps,
    // kernel_filter, unicast and peer_delay in this sequence, and the repeated --unicast must
    // neither toggle the flag off nor add a second line.
    const Case cases[] = {
        {"neither", {"helper", "-i", "eth0"}, false, false, "    ttl: 1,\n}"},
        {"unicast", {"helper", "--unicast"}, true, false, "    ttl: 1,\n    unicast: true,\n}"},
        {"peer delay", {"helper", "--peer-delay"}, false, true, "    ttl: 1,\n    peer_delay: true,\n}"},
        {"both, twice, after the kernel modes",
         {"helper", "--peer-delay", "--unicast", "--kernel-filter", "--unicast", "--timestamps", "kernel"}, true,
         true, "    ttl: 1,\n    timestamps: kernel,\n    kernel_filter: true,\n    unicast: true,\n"
               "    peer_delay: true,\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Args> r = parse(c.argv);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->unicast, c.unicast);
        EXPECT_EQ(r->peer_delay, c.peer_delay);
        EXPECT_TRUE(fmt::format("{}", *r).ends_with(c.want_tail)) << fmt::format("{}", *r);
    }
}

// --dscp writes both fields and the specific options write one, each overwriting what came before.
// "--dscp 46 --dscp-general 8" goes from 46/46 to 46/8, while "--dscp-event 10 --dscp 63" ends at
// 63/63 because the general form came last.
TEST(ParseArgs, ReadsTheDscpOfEachSocketAndTheLaterOptionWins) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        // An empty optional means that the option was not given, which has to stay distinct from a
        // DSCP of 0: the former is left out of the rendering, the latter is shown as 0.
        std::optional<std::uint8_t> event;
        std::optional<std::uint8_t> general;
        const char* want_tail;
    };
    const Case cases[] = {
        {"unset", {"helper"}, std::nullopt, std::nullopt, "    ttl: 1,\n}"},
        {"both sockets", {"helper", "--dscp", "46"}, 46, 46, "    ttl: 1,\n    dscp_event: 46,\n    dscp_general: 46,\n}"},
        {"event only", {"helper", "--dscp-event", "+46"}, 46, std::nullopt, "    ttl: 1,\n    dscp_event: 46,\n}"},
        {"general only, 0", {"helper", "--dscp-general", "0"}, std::nullopt, 0, "    ttl: 1,\n    dscp_general: 0,\n}"},
        {"one socket after both", {"helper", "--dscp", "46", "--dscp-general", "8"}, 46, 8,
         "    ttl: 1,\n    dscp_event: 46,\n    dscp_general: 8,\n}"},
        {"both after one socket", {"helper", "--dscp-event", "10", "--dscp", "63"}, 63, 63,
         "    ttl: 1,\n    dscp_event: 63,\n    dscp_general: 63,\n}"},
        {"after the other flags", {"helper", "--dscp-event", "34", "--unicast"}, 34, std::nullopt,
         "    ttl: 1,\n    unicast: true,\n    dscp_event: 34,\n}"},
        {"leading zeros", {"helper", "--dscp", "00046"}, 46, 46, "    dscp_general: 46,\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Args> r = parse(c.argv);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->dscp_event, c.event);
        EXPECT_EQ(r->dscp_general, c.general);
        EXPECT_TRUE(fmt::format("{}", *r).ends_with(c.want_tail)) << fmt::format("{}", *r);
    }
}

// A value passes two checks with different messages. Conversion to 32 bits comes first and fails
// with a cause line, as for 4294967296; then the range 0 to 63 is checked, and 64 or 4294967295 is
// quoted in the message. The range check has to see the wide number, since 256 narrowed to eight
// bits would become 0 and be accepted.
TEST(ParseArgs, RejectsBadDscpValues) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        const char* error;
    };
    // Unlike the interface and clock id errors, the missing-value message here repeats the exact
    // option typed. The last case shows that 99 is refused before the parser notices that --ttl
    // has no value.
    const Case cases[] = {
        {"missing after --dscp", {"helper", "--dscp"}, "No DSCP following --dscp\n"},
        {"missing after --dscp-event", {"helper", "--dscp-event"}, "No DSCP following --dscp-event\n"},
        {"missing after --dscp-general", {"helper", "--dscp-general"}, "No DSCP following --dscp-general\n"},
        {"64", {"helper", "--dscp", "64"}, "Invalid DSCP 64, not within 0 to 63\n"},
        {"u32 max", {"helper", "--dscp-event", "4294967295"}, "Invalid DSCP 4294967295, not within 0 to 63\n"},
        {"past u32", {"helper", "--dscp-general", "4294967296"},
         "Invalid DSCP value\n\nCaused by:\n\n  number too large to fit in target type\n"},
        {"negative", {"helper", "--dscp", "-1"}, "Invalid DSCP value\n\nCaused by:\n\n  invalid digit found in string\n"},
        {"empty", {"helper", "--dscp", ""},
         "Invalid DSCP value\n\nCaused by:\n\n  cannot parse integer from empty string\n"},
        {"a name", {"helper", "--dscp", "EF"}, "Invalid DSCP value\n\nCaused by:\n\n  invalid digit found in string\n"},
        {"joined with =", {"helper", "--dscp=46"}, "Unknown command-line argument --dscp=46\n"},
        {"stops at the first failure", {"helper", "--dscp", "99", "--ttl"}, "Invalid DSCP 99, not within 0 to 63\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Args> r = parse(c.argv);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace mivo_ptp_helper::args
