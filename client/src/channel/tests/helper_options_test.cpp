// The helper's command line made from HelperOptions, the places the helper
// is looked for, and the reading of how a helper ended.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "mivo_ptp/helper_options.hpp"
#include "channel/helper_lookup.hpp"

namespace mivo_ptp {
namespace {

using Argv = std::vector<std::string>;

// Whole argument vectors are compared, so a changed order, an extra option or a missing one fails
// the row as surely as a wrong spelling.
TEST(HelperArgv, SpellsEachOptionTheWayTheHelperReadsIt) {
    struct Case {
        const char* name;
        HelperOptions options;
        Argv want;
    };
    // A default HelperOptions already asks for kernel timestamps and the kernel filter, as the
    // first row shows. Both have to be switched off to get a command line that holds nothing but
    // the program.
    HelperOptions plain;
    plain.timestamps.reset();
    plain.kernel_filter = false;
    HelperOptions all = plain;
    all.interfaces = {"eth0", "10.0.0.1"};
    all.clock_identity = clock_identity_from_u64(0x0011223344556677);
    all.ttl = 3;
    all.verbose = true;
    all.timestamps = TimestampMode::user;
    all.kernel_filter = true;
    all.unicast = true;
    all.peer_delay = true;
    // Zero is a real DSCP value and differs from an unset one: dscp_general = 0 must still produce
    // "--dscp-general 0", while plain, which sets neither, produces no DSCP option. A truth test
    // on the number would lose it.
    all.dscp_event = 46;
    all.dscp_general = 0;
    // 63 is the largest value that fits the six bits of a DSCP. Set alone, it must not bring a
    // --dscp-general with it.
    HelperOptions event_only = plain;
    event_only.dscp_event = 63;
    // The order of the arguments is fixed by helper_argv, not by the order of assignment above:
    // verbose is set before timestamps, yet -v follows them. Each interface gets its own -i.
    const Case cases[] = {
        {"the clock's defaults", HelperOptions{}, {"/h", "--timestamps", "kernel", "--kernel-filter"}},
        {"nothing passed", plain, {"/h"}},
        {"everything",
         all,
         {"/h", "-i", "eth0", "-i", "10.0.0.1", "-c", "0x0011223344556677", "--ttl", "3",
          "--timestamps", "user", "-v", "--kernel-filter", "--unicast", "--peer-delay",
          "--dscp-event", "46", "--dscp-general", "0"}},
        {"one DSCP alone", event_only, {"/h", "--dscp-event", "63"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helper_argv(c.options, "/h"), c.want);
    }
}

// Leading zeros are kept: 0xA has one significant digit and is padded with fifteen zeros. The
// second value has all 64 bits set and checks that the top digit is neither cut nor read as a
// sign.
TEST(HelperArgv, ClockIdentityHasAllSixteenDigits) {
    EXPECT_EQ(clock_id_argument(clock_identity_from_u64(0xA)), "0x000000000000000a");
    EXPECT_EQ(clock_id_argument(clock_identity_from_u64(~0ULL)), "0xffffffffffffffff");
}

// Every name that timestamp_mode_name gives for these modes must be readable by
// parse_timestamp_mode, so the two functions have to change together. An unknown word gives no
// value rather than a default mode.
TEST(TimestampMode, NamesRoundTrip) {
    for (TimestampMode m : {TimestampMode::user, TimestampMode::kernel}) {
        EXPECT_EQ(parse_timestamp_mode(timestamp_mode_name(m)), m);
    }
    EXPECT_FALSE(parse_timestamp_mode("hardware"));
}

// The order of the result is the order of the search. From /b/tools/monitor the second candidate
// lies two directories up, in /b, and then down into helpers/ptp.
TEST(FindHelper, LooksInTheBuildTreeAfterTheProgramsOwnDirectory) {
    EXPECT_EQ(build_tree_helpers("/b/tools/monitor"),
              (std::vector<std::filesystem::path>{"/b/tools/monitor/mivo-ptp-helper",
                                                  "/b/helpers/ptp/mivo-ptp-helper"}));
}

// The program's directory and the library's directory are siblings under one prefix, so /opt/m/bin
// and /opt/m/lib must lead to the same helper below /opt/m/libexec.
TEST(FindHelper, KnowsWhereAnInstallationPutsTheHelper) {
    EXPECT_EQ(installed_helper_near("/opt/m/bin"),
              std::filesystem::path("/opt/m/libexec/mivo-ptp/mivo-ptp-helper"));
    EXPECT_EQ(installed_helper_near_library("/opt/m/lib"),
              std::filesystem::path("/opt/m/libexec/mivo-ptp/mivo-ptp-helper"));
    // The prefix of the compiled-in place depends on the build, so only its form is checked:
    // absolute, and ending in the helper's name.
    EXPECT_TRUE(installed_helper().is_absolute());
    EXPECT_EQ(installed_helper().filename(), "mivo-ptp-helper");
}

// Covers a path that does not exist, a path that exists but cannot be run, a bare name that is
// searched for in PATH, and a usable program. Each error must name what was tried, since a person
// has to act on it.
TEST(FindHelper, NamesWhatItCouldNotUse) {
    std::expected<std::filesystem::path, std::string> missing = find_helper("/nonexistent/helper");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("/nonexistent/helper"), std::string::npos);
    EXPECT_EQ(missing.error(), "helper /nonexistent/helper does not exist");
    // The root directory exists and normally has its execute bits set, so a check of existence or
    // of permission bits alone would accept it.
    EXPECT_EQ(find_helper("/").error(), "helper / is not an executable file");
    std::expected<std::filesystem::path, std::string> unknown = find_helper("no-such-helper-name");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().find("PATH"), std::string::npos);
    // A usable path comes back as it was given.
    EXPECT_EQ(find_helper(MIVO_FAKE_HELPER), std::filesystem::path(MIVO_FAKE_HELPER));
}

// The values of ExecAccess are whether the user may run the file, the file's group, whether the
// user is in that group, and the user's name. Advice to join the group helps only when all three
// conditions hold: no access, group mivo-ptp, and not yet a member.
TEST(ExecAccess, NamesTheGroupAndTheFixOnlyForAnOutsiderOfMivoPtp) {
    struct Case {
        const char* name;
        ExecAccess access;
        std::optional<std::string> want;
    };
    // Each row after the first breaks one of the three conditions and so must give no message. A
    // member who still cannot run the file, for example, would gain nothing from joining again.
    const Case cases[] = {
        {"not in the group", {false, "mivo-ptp", false, "ada"},
         "you may not run /usr/libexec/mivo-ptp/mivo-ptp-helper: not in group mivo-ptp (usermod -aG "
         "mivo-ptp ada, then log in again)"},
        {"may run it", {true, "mivo-ptp", false, "ada"}, std::nullopt},
        {"in the group but not executable", {false, "mivo-ptp", true, "ada"}, std::nullopt},
        {"another group", {false, "staff", false, "ada"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge_exec_access("/usr/libexec/mivo-ptp/mivo-ptp-helper", c.access), c.want);
    }
}

// Unlike final_record in the end table, this adds no "Exited with error: "; the constants below
// carry it, and the last test passes a text without it.
LogRecord error_record(std::string text) {
    return LogRecord{LEVEL_ERROR, "helpers/ptp/main.cpp", "mivo_ptp_helper", 40, std::move(text)};
}

const std::string HANG_UP =
    "Exited with error: Failed polling\n\nCaused by:\n\n  Hang up during polling on stdin for "
    "interface 0\n";
const std::string BAD_ARGS =
    "Exited with error: Failed parsing commandline parameters\n\nCaused by:\n\n  Unknown "
    "command-line argument --bogus\n";
// This wording is none of the three interface errors of the end table, so it is expected to count
// as an ordinary failure and not as a permanent one.
const std::string NO_INTERFACE =
    "Exited with error: Failed listing interfaces\n\nCaused by:\n\n  No usable interface\n";

// classify_exit takes the three facts known after an end: whether we closed the input, the final
// record if there was one, and the exit. An orderly end needs all three to agree; the next three
// rows each spoil one or more of them.
TEST(ClassifyExit, TellsOrderlyEndsFailuresAndRefusedArguments) {
    struct Case {
        const char* name;
        bool stdin_closed;
        // Empty when the helper died without writing a final record, as after a SIGKILL.
        std::optional<LogRecord> record;
        ExitInfo exit;
        HelperEndKind want;
        const char* reason_part;
    };
    const ExitInfo clean{true, 0, 0};
    // The last row carries the text of a refused argument at info level. At error level the same
    // text is permanent, so the level has to be checked before the words are.
    const Case cases[] = {
        {"stdin closed, hang-up chain, status 0", true, error_record(HANG_UP), clean,
         HelperEndKind::orderly, "standard input was closed"},
        {"hang-up without our closing", false, error_record(HANG_UP), clean, HelperEndKind::failure,
         "Failed polling: Hang up"},
        {"closed but status 3", true, error_record(HANG_UP), ExitInfo{true, 3, 0},
         HelperEndKind::failure, "exited with status 3"},
        {"closed but killed", true, std::nullopt, ExitInfo{false, 0, 9}, HelperEndKind::failure,
         "the helper was killed by signal 9 (SIGKILL): it wrote no final error record"},
        {"refused arguments", false, error_record(BAD_ARGS), clean, HelperEndKind::permanent,
         "refuses its arguments: Failed parsing commandline parameters: Unknown command-line "
         "argument --bogus"},
        {"no interface yet", false, error_record(NO_INTERFACE), clean, HelperEndKind::failure,
         "Failed listing interfaces: No usable interface"},
        {"argument chain at info level is no error", false,
         LogRecord{LEVEL_INFO, "", "", 0, BAD_ARGS}, clean, HelperEndKind::failure, "exited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperEnd end = classify_exit(c.stdin_closed, c.record, c.exit);
        EXPECT_EQ(end.kind, c.want) << end.reason;
        EXPECT_NE(end.reason.find(c.reason_part), std::string::npos) << end.reason;
    }
}

// A missing file, a missing right or a wrong format will be the same at the next try, so these are
// permanent. EMFILE and EAGAIN report a shortage that can pass, and 0, no known error, is likewise
// left open to a retry.
TEST(ClassifySpawnFailure, ExecErrorsArePermanentOthersNot) {
    struct Case {
        int error_number;
        HelperEndKind want;
    };
    const Case cases[] = {{ENOENT, HelperEndKind::permanent}, {EACCES, HelperEndKind::permanent},
                          {ENOEXEC, HelperEndKind::permanent}, {EMFILE, HelperEndKind::failure},
                          {EAGAIN, HelperEndKind::failure},   {0, HelperEndKind::failure}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_number);
        // The message and the error number are passed separately: the number decides the kind, and
        // the message must reach the reason unchanged.
        HelperEnd end = classify_spawn_failure(SpawnError{"Failed spawning /x: boom", c.error_number},
                                               "/nonexistent/x");
        EXPECT_EQ(end.kind, c.want);
        EXPECT_NE(end.reason.find("Failed spawning /x: boom"), std::string::npos);
    }
}

// Feeds the classification with a real failure in place of a made-up one. It uses launch, whose
// error carries the error number; the error of spawn is only a string.
TEST(ClassifySpawnFailure, SpawningAMissingHelperIsPermanent) {
    std::expected<HelperProcess, SpawnError> p = HelperProcess::launch({"/nonexistent/mivo-ptp-helper"});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().error_number, ENOENT);
    EXPECT_EQ(classify_spawn_failure(p.error(), "/nonexistent/mivo-ptp-helper").kind,
              HelperEndKind::permanent);
}

// The prefix and the "Caused by:" lines go, and the parts are joined with ": ". A text without
// either passes through unchanged.
TEST(FinalRecordLine, JoinsTheChainOnOneLine) {
    EXPECT_EQ(final_record_line(error_record(NO_INTERFACE)),
              "Failed listing interfaces: No usable interface");
    EXPECT_EQ(final_record_line(error_record("plain text")), "plain text");
}

}  // namespace
}  // namespace mivo_ptp
