// The built helper as a process, without privileges or a network: a bad
// command line ends it with status 0 and exactly one error record whose text
// is the whole chain, and nothing else on either stream.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mivo_ptp/process.hpp"
#include "mivo_ptp/records.hpp"
#include "mivo_ptp/session.hpp"

namespace {

using namespace std::chrono_literals;

const std::string HELPER = MIVO_HELPER_PATH;

// Builds the expected text with one block per cause, outermost cause first. For {"Invalid TTL
// value", "invalid digit found in string"} the opening line is followed by two blocks, each an
// empty line, "Caused by:", another empty line and the cause indented by two spaces. The final
// newline belongs to the text, so the comparison covers it too.
std::string parse_failure(const std::vector<std::string>& causes) {
    std::string t = "Exited with error: Failed parsing commandline parameters\n";
    for (const std::string& c : causes) t += "\nCaused by:\n\n  " + c + "\n";
    return t;
}

struct Ended {
    mivo_ptp::SessionOutput output;
};

// Takes the arguments by value because the program's path is put in front of them. A failed start,
// or no end within 10 seconds, is reported as a test failure and gives an empty output, so the
// caller's own checks still run on a valid object.
mivo_ptp::SessionOutput run_helper(std::vector<std::string> args, mivo_ptp::SpawnOptions options = {}) {
    args.insert(args.begin(), HELPER);
    std::expected<mivo_ptp::HelperSession, std::string> s = mivo_ptp::HelperSession::start(args, options);
    // The ASSERT macros return without a value and so need a void function; here the failure is
    // recorded and the next line leaves by hand.
    EXPECT_TRUE(s) << s.error();
    if (!s) return {};
    std::expected<mivo_ptp::SessionOutput, mivo_ptp::WaitError> out = s->collect_until_exit(10s);
    EXPECT_TRUE(out) << out.error().message;
    return out ? std::move(*out) : mivo_ptp::SessionOutput{};
}

TEST(HelperProcess, BadCommandLineEndsWithOneExactRecord) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> causes;
    };
    // Causes are listed from the outside in. "0x" leaves no digits after the prefix, and
    // 0x10000000000000000 is 2^64, one more than 64 bits can hold. A missing value after
    // --clock-id is reported under the short name -c.
    std::vector<Case> cases = {
        {{"--ttl=5"}, {"Unknown command-line argument --ttl=5"}},
        {{"-c", "0x"}, {"Invalid clock ID", "cannot parse integer from empty string"}},
        {{"-c", "0x10000000000000000"}, {"Invalid clock ID", "number too large to fit in target type"}},
        {{"-c", "ff"}, {"Clock ID not starting with 0x"}},
        {{"--ttl", "-1"}, {"Invalid TTL value", "invalid digit found in string"}},
        {{"-v", "-i"}, {"No interface following -i"}},
        {{"--clock-id"}, {"No clock-id following -c"}},
        {{"--ttl"}, {"No TTL following --ttl"}},
        {{"eth0"}, {"Unknown command-line argument eth0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        mivo_ptp::SessionOutput out = run_helper(c.args);
        EXPECT_TRUE(out.exit.exited) << out.exit.describe();
        EXPECT_EQ(out.exit.code, 0);
        EXPECT_TRUE(out.frames.empty());
        EXPECT_TRUE(out.decode_failures.empty());
        // Must stop the test here, since the next line indexes the first record.
        ASSERT_EQ(out.records.size(), 1u);
        const mivo_ptp::LogRecord& r = out.records[0];
        EXPECT_EQ(r.level, mivo_ptp::LEVEL_ERROR);
        EXPECT_EQ(r.module_path, "mivo_ptp_helper");
        EXPECT_EQ(r.file, "helpers/ptp/main.cpp");
        EXPECT_EQ(r.text, parse_failure(c.causes));
    }
}

TEST(HelperProcess, ClosedStandardDescriptorsDoNotChangeTheEnd) {
    struct Case {
        const char* name;
        mivo_ptp::SpawnOptions options;
        std::size_t records;
    };
    // The record travels on standard error, so closing that stream is the one case that expects no
    // record. The exit status stays 0 in all three.
    Case cases[] = {
        {"stdin closed", {true, false, false}, 1},
        {"stdout closed", {false, true, false}, 1},
        {"stderr closed", {false, false, true}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_ptp::SessionOutput out = run_helper({"--ttl=5"}, c.options);
        EXPECT_TRUE(out.exit.exited) << out.exit.describe();
        EXPECT_EQ(out.exit.code, 0);
        EXPECT_EQ(out.records.size(), c.records);
        EXPECT_TRUE(out.frames.empty());
    }
}

}  // namespace
