// The table of the helper's end reasons: each final chain the helper writes
// for an end the supervisor tells apart, its cause, its kind with and
// without waiting for interfaces, and the words a person reads.
#include <gtest/gtest.h>

#include <string>

#include "channel/helper_end.hpp"

namespace mivo_ptp::helper_end {
namespace {

// The tests vary only the chain; level, file, module and line stay fixed. The chain gets the
// prefix "Exited with error: ", which the expected reasons do not show, so the code under test has
// to strip it.
LogRecord final_record(const std::string& chain) {
    return LogRecord{LEVEL_ERROR, "helpers/ptp/main.cpp", "mivo_ptp_helper", 40, "Exited with error: " + chain};
}

// Each chain is classified twice, once as at the start and once as while waiting for interfaces.
// The exit is status 0 in both runs, so the kind can come only from the record's text and the
// context, not from the exit status.
TEST(HelperEndTable, GivesEachEndReasonItsKindAndWords) {
    struct Case {
        const char* name;
        std::string chain;
        Cause cause;
        // The two kinds differ only in the no_interface rows: permanent at the start, but an
        // ordinary failure while waiting, since the interface may still appear.
        HelperEndKind kind;          // at the start, not waiting for interfaces
        HelperEndKind kind_waiting;  // waiting for them
        // Compared as a prefix, so a row can stop before text that depends on the machine, such as
        // the list of interfaces present.
        std::string reason_start;
        const char* hint_part;  // "": no hint
    };
    // The cause hangs on the whole chain, not on one line of it. Under a failed bind, os error 13
    // gives no_rights, 98 gives port_in_use and 99 falls through to other. The rows with error 13
    // share a cause although one fails at a bind and the other at the thread priority.
    const Case cases[] = {
        {"rights to bind 319",
         "Failed creating event socket\n\nCaused by:\n\n  Failed to bind socket to port 319\n\nCaused by:\n\n"
         "  Permission denied (os error 13)\n",
         Cause::no_rights, HelperEndKind::permanent, HelperEndKind::permanent,
         "the helper failed: Failed creating event socket: Failed to bind socket to port 319: Permission "
         "denied (os error 13); binding the PTP ports 319 and 320 needs root",
         "(README.md, section \"Deploying the helper\")"},
        {"rights to raise the priority",
         "Failed to set thread priority\n\nCaused by:\n\n  Failed to set process priority\n\nCaused by:\n\n"
         "  Permission denied (os error 13)\n",
         Cause::no_rights, HelperEndKind::permanent, HelperEndKind::permanent,
         "the helper failed: Failed to set thread priority: Failed to set process priority: Permission "
         "denied (os error 13); ",
         "cap_net_bind_service"},
        {"a port in use",
         "Failed creating general socket\n\nCaused by:\n\n  Failed to bind socket to port 320\n\nCaused by:\n\n"
         "  Address already in use (os error 98)\n",
         Cause::port_in_use, HelperEndKind::failure, HelperEndKind::failure,
         "the helper failed: Failed creating general socket: Failed to bind socket to port 320: Address "
         "already in use (os error 98)",
         ""},
        {"none of the selected interfaces",
         "Failed listing interfaces\n\nCaused by:\n\n  None of the selected network interfaces found\n",
         Cause::no_interface, HelperEndKind::permanent, HelperEndKind::failure,
         "the helper failed: Failed listing interfaces: None of the selected network interfaces found; "
         "no interface nosuch7 here; the interfaces here: ",
         "lo (loopback)"},
        {"not all of them",
         "Failed listing interfaces\n\nCaused by:\n\n  Not all selected network interfaces found\n",
         Cause::no_interface, HelperEndKind::permanent, HelperEndKind::failure,
         "the helper failed: Failed listing interfaces: Not all selected network interfaces found; ", "nosuch7"},
        {"no interface at all",
         "Failed listing interfaces\n\nCaused by:\n\n  No suitable network interfaces for PTP found\n",
         Cause::no_interface, HelperEndKind::permanent, HelperEndKind::failure,
         "the helper failed: Failed listing interfaces: No suitable network interfaces for PTP found; ", "here"},
        {"refused arguments",
         "Failed parsing commandline parameters\n\nCaused by:\n\n  Unknown command-line argument --bogus\n",
         Cause::refused_arguments, HelperEndKind::permanent, HelperEndKind::permanent,
         "the helper refuses its arguments: Failed parsing commandline parameters: Unknown command-line "
         "argument --bogus",
         ""},
        {"a send that failed",
         "Failed sending to event socket\n\nCaused by:\n\n  Network is unreachable (os error 101)\n",
         Cause::other, HelperEndKind::failure, HelperEndKind::failure,
         "the helper failed: Failed sending to event socket: Network is unreachable (os error 101)", ""},
        {"a bind refused for another reason",
         "Failed creating event socket\n\nCaused by:\n\n  Failed to bind socket to port 319\n\nCaused by:\n\n"
         "  Cannot assign requested address (os error 99)\n",
         Cause::other, HelperEndKind::failure, HelperEndKind::failure,
         "the helper failed: Failed creating event socket: Failed to bind socket to port 319: Cannot", ""},
    };
    // Exited normally, status 0, no signal: the state in which the record alone has to tell the
    // story.
    const ExitInfo clean{true, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecord record = final_record(c.chain);
        // Comparing the names makes a mismatch print words instead of raw enumerator values.
        EXPECT_EQ(cause_name(cause_of(record)), cause_name(c.cause));
        // The three context values are whether standard input was closed by us, whether the caller
        // is waiting for interfaces, and the selected interfaces. The name nosuch7 given here
        // comes back in the reason of the no_interface rows.
        HelperEnd end = classify(EndContext{false, false, {"nosuch7"}}, record, clean);
        EXPECT_EQ(end.kind, c.kind);
        EXPECT_TRUE(end.reason.starts_with(c.reason_start)) << end.reason;
        // An empty hint_part is found at position 0, so this check bears only on the rows that
        // name a part.
        EXPECT_NE(end.reason.find(c.hint_part), std::string::npos) << end.reason;
        // The chain itself has line breaks and "Caused by:" lines; the reason must join its parts
        // with ": " instead, so that it fits one log line.
        EXPECT_EQ(end.reason.find('\n'), std::string::npos) << "one line";
        // Only the waiting flag changes from the call above, so a different kind can come from
        // nothing else.
        EXPECT_EQ(classify(EndContext{false, true, {"nosuch7"}}, record, clean).kind, c.kind_waiting);
    }
}

// One hang-up record is judged under two contexts. The helper reports the same words whether or
// not we closed its input, so only the context can separate an orderly end from a failure.
TEST(HelperEndTable, TellsTheOrderlyEndOnlyAfterTheCloseAndWithStatusZero) {
    const LogRecord hang_up =
        final_record("Failed polling\n\nCaused by:\n\n  Hang up during polling on stdin for interface 0\n");
    // cause_of sees the record alone and names the cause either way; classify then weighs it
    // against the context.
    EXPECT_EQ(cause_of(hang_up), Cause::stdin_closed);
    HelperEnd orderly = classify(EndContext{true, false, {}}, hang_up, ExitInfo{true, 0, 0});
    EXPECT_EQ(orderly.kind, HelperEndKind::orderly);
    EXPECT_EQ(orderly.reason, "the helper ended: its standard input was closed");
    // Same record and same exit, but nobody closed the input: the end is a failure, and the reason
    // quotes the chain.
    HelperEnd unasked = classify(EndContext{false, false, {}}, hang_up, ExitInfo{true, 0, 0});
    EXPECT_EQ(unasked.kind, HelperEndKind::failure);
    EXPECT_EQ(unasked.reason,
              "the helper failed: Failed polling: Hang up during polling on stdin for interface 0");
    // The same words at warning level are no final error record.
    LogRecord warning = hang_up;
    // Only the level changes in the copy. The text would otherwise give an orderly end, as the
    // input is closed and the status is 0.
    warning.level = LEVEL_WARN;
    EXPECT_EQ(cause_of(warning), Cause::other);
    EXPECT_EQ(classify(EndContext{true, false, {}}, warning, ExitInfo{true, 0, 0}).reason,
              "the helper exited without a final error record");
}

// Both chains end in os error 13. Only the one that failed to bind a PTP port gets the hint,
// because root rights would not explain a refused write to stdout.
TEST(HelperEndTable, GivesTheRightsHintForTheRightsChainOnly) {
    // With value_or a missing hint becomes an empty string, which fails the prefix check instead
    // of reading an empty optional.
    EXPECT_TRUE(rights_hint(final_record("Failed creating event socket\n\nCaused by:\n\n  Failed to bind socket "
                                         "to port 320\n\nCaused by:\n\n  Permission denied (os error 13)\n"))
                    .value_or("")
                    .starts_with("hint: binding the PTP ports 319 and 320 needs root"));
    EXPECT_FALSE(rights_hint(final_record("Failed writing to stdout\n\nCaused by:\n\n  Permission denied (os "
                                          "error 13)\n")));
}

}  // namespace
}  // namespace mivo_ptp::helper_end
