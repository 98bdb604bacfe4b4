/*
 * Checks how the monitor's command line becomes an Options value and how that value becomes the
 * helper's command line. Most tests go through parse_args, which builds an argv for parse(); the
 * result holds either the options or an exit status. Some then hand the options to helper_argv and
 * compare the whole list, so the order of the helper's arguments counts as well. Tables of cases
 * mark both ends of the accepted ranges.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "options.hpp"

namespace mivo_ptp_monitor::options {
namespace {

// Takes the strings by value so that they live, and can be written to, while parse() runs. The
// pointers are gathered after the program name went in, because an insert could move the strings
// and leave earlier pointers dangling.
std::expected<Options, int> parse_args(std::vector<std::string> args) {
    args.insert(args.begin(), "mivo-ptp-monitor");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    return parse(static_cast<int>(argv.size()), argv.data());
}

// An empty optional means that the option was not given, which is kept apart from a given value
// such as 0.
TEST(ParseOptions, DefaultsFollowTheFirstMasterOfDomainZeroWithoutEnd) {
    std::expected<Options, int> o = parse_args({});
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->interfaces.empty());
    EXPECT_FALSE(o->clock_id);
    EXPECT_FALSE(o->ttl);
    EXPECT_FALSE(o->verbose);
    EXPECT_EQ(o->helper, "");
    EXPECT_EQ(o->domain, 0);
    EXPECT_TRUE(o->delay);
    EXPECT_FALSE(o->json);
    EXPECT_FALSE(o->duration_s);
    EXPECT_FALSE(o->count);
    EXPECT_EQ(o->color, ColorMode::Auto);
}

TEST(ParseOptions, TakesEveryOption) {
    std::expected<Options, int> o = parse_args(
        {"-i", "eth0", "--interface", "10.0.0.1", "-i", "eth0", "-c", "0x00112233445566ff",
         "--ttl", "4", "-v", "--helper", "/opt/h", "--domain", "255", "--no-delay", "--json",
         "--duration", "2.5", "--count", "30", "--color", "never"});
    ASSERT_TRUE(o.has_value());
    // A repeated interface is kept, and in the order given; parsing does not remove duplicates.
    EXPECT_EQ(o->interfaces, (std::vector<std::string>{"eth0", "10.0.0.1", "eth0"}));
    EXPECT_EQ(o->clock_id, "0x00112233445566ff");
    EXPECT_EQ(o->ttl, 4u);
    EXPECT_TRUE(o->verbose);
    EXPECT_EQ(o->helper, "/opt/h");
    // 255 is the highest domain taken; the refusals below begin at 256.
    EXPECT_EQ(o->domain, 255);
    EXPECT_FALSE(o->delay);
    EXPECT_TRUE(o->json);
    EXPECT_EQ(o->duration_s, 2.5);
    EXPECT_EQ(o->count, 30u);
    EXPECT_EQ(o->color, ColorMode::Never);
}

TEST(ParseOptions, RefusesWhatTheHelperOrTheMonitorCannotUse) {
    // Most entries lie one step outside a range: 256 for the domain, 1 and 11 for the announce
    // timeout (2 and 10 are taken), 64 for the six-bit DSCP, -8 and 8 for the intervals. A clock
    // id needs 0x and 1 to 16 hex digits, so the one with 17 fails. Names are case-sensitive,
    // which rules out P2P. A missing value and a stray argument are refused as well.
    const std::vector<std::vector<std::string>> cases = {
        {"--color", "blue"},
        {"--domain", "256"},
        {"--count", "0"},
        {"--duration", "0"},
        {"--duration", "-1"},
        {"-c", "ff"},
        {"-c", "0x"},
        {"-c", "0x00112233445566778"},
        {"-c", "0xg0"},
        {"--ttl", "-1"},
        {"--bogus"},
        {"-i"},
        {"-i", "eth0", "eth1"},
        {"--profile", "ptp"},
        {"--delay-mechanism", "P2P"},
        {"--announce-timeout", "1"},
        {"--announce-timeout", "11"},
        {"--dscp", "64"},
        {"--dscp", "-1"},
        {"--delay-req-interval", "-8"},
        {"--pdelay-req-interval", "8"},
        {"--pdelay-req-interval", "x"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::expected<Options, int> o = parse_args(args);
        ASSERT_FALSE(o.has_value());
        // Status 0 is what --help gives, so a refusal must be told from it by a nonzero status.
        EXPECT_NE(o.error(), 0);
    }
}

TEST(ParseOptions, TakesTheRequestIntervals) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Empty stands for following the master's rate, so it must stay distinct from 0, which
        // would be a rate of its own.
        std::optional<std::int8_t> delay_req;
        std::int8_t pdelay_req;
    };
    // The values are base-2 logarithms of seconds: -7 is 128 requests a second, -3 is 8 a second,
    // 0 is one a second and 7 is one every 128 seconds. The two options are independent, and their
    // order does not matter.
    const Case cases[] = {
        {"neither: the master's DELAY_REQ rate, PDELAY_REQ 1/s", {}, std::nullopt, 0},
        {"the fastest", {"--delay-req-interval", "-7", "--pdelay-req-interval", "-7"}, -7, -7},
        {"the slowest", {"--pdelay-req-interval", "7", "--delay-req-interval", "7"}, 7, 7},
        {"PDELAY_REQ alone", {"--delay-mechanism", "p2p", "--pdelay-req-interval", "-3"}, std::nullopt, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<Options, int> o = parse_args(c.args);
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->delay_req_interval, c.delay_req);
        EXPECT_EQ(o->pdelay_req_interval, c.pdelay_req);
    }
}

// The profile first, whatever the order; each setting given on its own
// over it. The helper gets the DSCP and what the mechanism needs.
TEST(ParseOptions, AppliesTheProfileThenTheSettingsOfItsOwn) {
    using mivo_ptp::DelayMechanism;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int domain;
        DelayMechanism mechanism;
        int announce_timeout;
        std::vector<std::string> helper_tail;  // after --timestamps kernel --kernel-filter
    };
    using Tail = std::vector<std::string>;
    // In the override case --domain 5 stands before a profile that sets 127, and 5 still wins. The
    // one --dscp sets both the event and the general value, and a given 0 is passed on, whereas
    // without a profile or --dscp no DSCP option appears at all. Hybrid adds --unicast and p2p
    // adds --peer-delay, both ahead of the DSCP options.
    const Case cases[] = {
        {"nothing", {}, 0, DelayMechanism::e2e, 3, {}},
        {"default", {"--profile", "default"}, 0, DelayMechanism::e2e, 3, {}},
        {"aes67", {"--profile", "aes67"}, 0, DelayMechanism::e2e, 3,
         Tail{"--dscp-event", "46", "--dscp-general", "46"}},
        {"smpte-2059-2", {"--profile", "smpte-2059-2"}, 127, DelayMechanism::e2e, 3,
         Tail{"--dscp-event", "46", "--dscp-general", "0"}},
        {"overrides before and after the profile",
         {"--domain", "5", "--profile", "smpte-2059-2", "--announce-timeout", "10", "--dscp", "0",
          "--delay-mechanism", "hybrid"},
         5, DelayMechanism::hybrid, 10, Tail{"--unicast", "--dscp-event", "0", "--dscp-general", "0"}},
        {"p2p", {"--delay-mechanism", "p2p", "--announce-timeout", "2"}, 0, DelayMechanism::p2p, 2,
         Tail{"--peer-delay"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<Options, int> o = parse_args(c.args);
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->domain, c.domain);
        EXPECT_EQ(o->delay_mechanism, c.mechanism);
        EXPECT_EQ(o->announce_receipt_timeout, c.announce_timeout);
        // The list is compared whole, so it also shows that domain, mechanism name and announce
        // timeout are not handed to the helper.
        std::vector<std::string> want = {"/h", "--timestamps", "kernel", "--kernel-filter"};
        want.insert(want.end(), c.helper_tail.begin(), c.helper_tail.end());
        EXPECT_EQ(helper_argv(*o, "/h"), want);
    }
}

TEST(ParseOptions, HelpEndsWithStatusZero) {
    std::expected<Options, int> o = parse_args({"--help"});
    // Help yields no options either, so a caller has to look at the status to tell it from a
    // refusal.
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), 0);
}

TEST(HelperArgv, PassesTheHelpersOptionsInItsOwnSpelling) {
    Options o;
    // Options built directly give the bare path, while parsed ones add --timestamps and
    // --kernel-filter. Those defaults come from parsing and not from the struct.
    EXPECT_EQ(helper_argv(o, "/h"), (std::vector<std::string>{"/h"}));
    o.interfaces = {"eth0", "veth1"};
    o.clock_id = "0x0A";
    o.ttl = 3;
    o.verbose = true;
    o.json = true;
    o.domain = 9;
    // The clock id is padded to 16 digits and put in lower case, so 0x0A becomes
    // 0x000000000000000a. The json and domain settings were filled in to show that they stay with
    // the monitor.
    EXPECT_EQ(helper_argv(o, "/h"), (std::vector<std::string>{"/h", "-i", "eth0", "-i", "veth1",
                                                              "-c", "0x000000000000000a", "--ttl", "3", "-v"}));
}

TEST(Timestamps, KernelStampsAndFilterUnlessToldOtherwiseAndPassedToTheHelper) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {"default", {}, "kernel"},
        {"user to compare", {"--timestamps", "user"}, "user"},
        {"kernel named", {"--timestamps", "kernel"}, "kernel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<Options, int> o = parse_args(c.args);
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->timestamps, c.want);
        EXPECT_EQ(helper_argv(*o, "/h"),
                  (std::vector<std::string>{"/h", "--timestamps", c.want, "--kernel-filter"}));
    }
    std::expected<Options, int> unfiltered = parse_args({"--no-kernel-filter"});
    ASSERT_TRUE(unfiltered.has_value());
    // Switching the filter off just leaves the flag out; the helper gets no opposite option.
    EXPECT_EQ(helper_argv(*unfiltered, "/h"), (std::vector<std::string>{"/h", "--timestamps", "kernel"}));
    std::expected<Options, int> bad = parse_args({"--timestamps", "hardware"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error(), 0);
}

}  // namespace
}  // namespace mivo_ptp_monitor::options
