// The fatal-error path, run in forked children: exactly one error record
// "Panicked. panicked at FILE:LINE:COLUMN:\nTEXT", then death by SIGABRT.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <new>
#include <stdexcept>
#include <string>

#include "fatal_child.hpp"
#include "panic.hpp"
#include "record_capture.hpp"

// The C library's assertion entry, also when assertions are compiled out here.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                           const char* function) noexcept;

namespace mivo_ptp_helper {
namespace {

using testing::ChildEnd;
using testing::run_child;

// Each test lets a child process die in one particular way, then judges its wait status and,
// except where descriptor 2 is closed, the log records it left on standard error. The child is
// needed because the abort would otherwise end the test program. This helper holds the checks that
// most tests share and takes the text as a prefix and a suffix, so the part between them may vary.
// Its ASSERT lines leave only the helper, not the calling test.
void expect_panic(const ChildEnd& end, const std::string& text_prefix, const std::string& text_suffix) {
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(WTERMSIG(end.status), SIGABRT);
    std::vector<testing::DecodedRecord> recs = testing::decode_records(end.stderr_bytes);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, 1);
    EXPECT_EQ(recs[0].module_path, "mivo_ptp_helper");
    EXPECT_EQ(recs[0].file, "helpers/ptp/panic.cpp");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(recs[0].text.rfind(text_prefix, 0), 0u) << recs[0].text;
    EXPECT_TRUE(recs[0].text.ends_with(text_suffix)) << recs[0].text;
}

TEST(Panic, FatalErrorLogsItsLocationAndMessageThenAborts) {
    ChildEnd end = run_child([] { fatal("Too big stdout buffer"); });
    // The line and column of the fatal call lie between prefix and suffix, so edits to this file
    // do not break the test.
    expect_panic(end, "Panicked. panicked at helpers/ptp/tests/panic_test.cpp:", ":\nToo big stdout buffer");
}

TEST(Panic, LocationIsFileLineColumn) {
    ChildEnd end = run_child([] { fatal_at("text", "a/b.cpp", 12, 34); });
    // The location is passed in, so the prefix can hold the whole text and the suffix stays empty.
    expect_panic(end, "Panicked. panicked at a/b.cpp:12:34:\ntext", "");
}

TEST(Panic, MessageIsOptional) {
    ChildEnd end = run_child([] { fatal_at("", "f.cpp", 1, 2); });
    ASSERT_TRUE(WIFSIGNALED(end.status));
    std::vector<testing::DecodedRecord> recs = testing::decode_records(end.stderr_bytes);
    ASSERT_EQ(recs.size(), 1u);
    // Compared as a whole, because a prefix test would not notice a leftover colon and line feed
    // after the column.
    EXPECT_EQ(recs[0].text, "Panicked. panicked at f.cpp:1:2");
}

TEST(Panic, UncaughtExceptionsGoThroughTheHook) {
    ChildEnd end = run_child([] { throw std::runtime_error("boom"); });
    // The message is the exception's what(); the location is left open.
    expect_panic(end, "Panicked. panicked at ", ":\nboom");
}

TEST(Panic, AllocationFailureGoesThroughTheHook) {
    ChildEnd end = run_child([] { throw std::bad_alloc(); });
    expect_panic(end, "Panicked. panicked at ", ":\nstd::bad_alloc");
}

TEST(Panic, CLibraryAssertionsGoThroughTheHook) {
    ChildEnd end = run_child([] {
        __assert_fail("zero == 1", "lib.c", 7, "f");
    });
    // File and line come from the assertion's arguments, while the column after "7:" is left open.
    expect_panic(end, "Panicked. panicked at lib.c:7:", ":\nzero == 1");
}

TEST(Panic, ClosedStandardErrorStillAborts) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(2);
        // This child is forked by hand, so it has to install the hook itself before the fatal
        // call.
        set_panic_hook(panic_hook);
        fatal("nowhere to go");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only the signal can be checked, since the record had nowhere to go; a failed write must not
    // keep the process from aborting.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

}  // namespace
}  // namespace mivo_ptp_helper
