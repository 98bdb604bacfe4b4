// The command line: what is taken, and the usage errors a typo gets.
#include <gtest/gtest.h>

#include "options.hpp"

namespace mivo_test_master {
namespace {

// Calls parse_options with argument lists as a shell would split them, without the program's name,
// and inspects the Options or the ParseExit that comes back. Success cases read the fields,
// failure cases the exit code and a piece of the text. The first test gives every option a value
// other than its default, so an option bound to the wrong field shows up, and it includes negative
// numbers that must be read as values, not as option names.
TEST(TestMasterOptions, TakesEveryOption) {
    std::expected<Options, ParseExit> o = parse_options(
        {"-i", "veth0", "--log-sync-interval", "-3", "--log-announce-interval", "-2",
         "--log-delay-req-interval", "-3", "--ppm", "-50", "--step-ns", "1000000", "--step-at", "30",
         "--start-realtime-ns", "1766300000000000000", "--base-ns", "42", "--priority1", "10",
         "--priority2", "20", "--clock-class", "6", "--domain", "3", "--utc-offset", "36", "-c",
         "0x00aabbfffe000001", "--mapping", "/tmp/m.jsonl", "--duration", "12.5"});
    // Ends the test before o-> is used on a failed parse, and prints the parser's message to show
    // why.
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->interface, "veth0");
    EXPECT_EQ(o->log_sync_interval, -3);
    EXPECT_EQ(o->log_announce_interval, -2);
    EXPECT_EQ(o->log_delay_req_interval, -3);
    EXPECT_EQ(o->ppm, -50.0);
    EXPECT_EQ(o->step_ns, 1'000'000);
    EXPECT_EQ(o->step_at_s, 30.0);
    EXPECT_EQ(o->start_realtime_ns, 1'766'300'000'000'000'000);
    EXPECT_EQ(o->base_ns, 42);
    EXPECT_EQ(o->priority1, 10);
    EXPECT_EQ(o->priority2, 20);
    EXPECT_EQ(o->clock_class, 6);
    EXPECT_EQ(o->domain, 3);
    EXPECT_EQ(o->utc_offset, 36);
    EXPECT_EQ(o->clock_id, 0x00aabbfffe000001u);
    EXPECT_EQ(o->mapping_file, "/tmp/m.jsonl");
    EXPECT_EQ(o->duration_s, 12.5);
}

// Gives only the required interface. The optionals must stay unset and not hold a zero, since
// later code can tell "not given" from a value only that way.
TEST(TestMasterOptions, DefaultsToAFreeRunningOrdinaryClock) {
    std::expected<Options, ParseExit> o = parse_options({"-i", "veth0"});
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->ppm, 0.0);
    EXPECT_EQ(o->step_ns, 0);
    EXPECT_FALSE(o->step_at_s);
    EXPECT_FALSE(o->clock_id);
    EXPECT_EQ(o->priority1, 128);
    EXPECT_EQ(o->duration_s, 0.0);
}

TEST(TestMasterOptions, RefusesWhatCannotRun) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    // Every row has one mistake in an otherwise valid line. The program's own messages are matched
    // by their wording, while for most errors phrased by CLI11 only the option's name is expected.
    // The limits are probed just outside: 1001 ppm, exponent 5, priority 256, domain 128.
    const Case cases[] = {
        {"no interface", {"--ppm", "5"}, "--interface is required"},
        {"a step without its moment", {"-i", "v", "--step-ns", "5"}, "--step-ns needs --step-at"},
        {"a moment without a step", {"-i", "v", "--step-at", "5"}, "--step-at needs a non-zero --step-ns"},
        {"a rate beyond 1000 ppm", {"-i", "v", "--ppm", "1001"}, "--ppm"},
        {"a SYNC interval beyond 2^4 s", {"-i", "v", "--log-sync-interval", "5"}, "--log-sync-interval"},
        {"a priority beyond a byte", {"-i", "v", "--priority1", "256"}, "--priority1"},
        {"a domain beyond 127", {"-i", "v", "--domain", "128"}, "--domain"},
        {"a clock id without 0x", {"-i", "v", "-c", "1234"}, "clock id must start with 0x"},
        {"a negative duration", {"-i", "v", "--duration", "-1"}, "--duration"},
        {"an unknown option", {"-i", "v", "--rate", "8"}, "--rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<Options, ParseExit> o = parse_options(c.args);
        ASSERT_FALSE(o);
        // Usage errors of both origins, CLI11's and cross_check's, have to end with the same
        // status.
        EXPECT_EQ(o.error().code, 2);
        EXPECT_NE(o.error().text.find(c.says), std::string::npos) << o.error().text;
    }
}

// Help must win over the missing --interface, which is otherwise required. It travels through the
// error side of the result, with code 0 setting it apart from a usage error.
TEST(TestMasterOptions, HelpExitsZeroAndExplainsTheTimeline) {
    std::expected<Options, ParseExit> o = parse_options({"--help"});
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().code, 0);
    // The formula is the start of the footer text in options.cpp, so rewording it there means
    // changing this string too.
    EXPECT_NE(o.error().text.find("Master time = base + (realtime - start) * (1 + ppm * 1e-6)"),
              std::string::npos);
}

}  // namespace
}  // namespace mivo_test_master
