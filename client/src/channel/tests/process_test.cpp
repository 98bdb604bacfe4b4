// The child-process owner against real programs. Every wait has a generous
// bound so that a fault shows up as a failure, never as a hung test run.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mivo_ptp/process.hpp"
#include "wire/tests/test_bytes.hpp"

namespace mivo_ptp {
namespace {

using namespace std::chrono_literals;

// Reaching this bound means a fault; the waits that pass end as soon as the child acts.
constexpr std::chrono::milliseconds BOUND = 10s;

// ADD_FAILURE only records the fault and does not stop the test. As there is no process to hand
// back after a failed spawn, the run is aborted. On success ownership moves to the caller, whose
// object then kills and reaps the child.
HelperProcess spawn_ok(std::vector<std::string> argv, SpawnOptions options = {}) {
    std::expected<HelperProcess, std::string> process = HelperProcess::spawn(std::move(argv), options);
    if (!process) {
        ADD_FAILURE() << process.error();
        std::abort();
    }
    return std::move(*process);
}

// After a timeout the fault is recorded and a default ExitInfo is returned, so the test goes on to
// its end and the owner's destructor removes the child.
ExitInfo wait_ok(HelperProcess& process) {
    std::optional<ExitInfo> info = process.wait(BOUND);
    if (!info) {
        ADD_FAILURE() << "child still running after the bound";
        return ExitInfo{};
    }
    return *info;
}

// Reads until `count` bytes have arrived, end of file, or the bound.
std::string read_some(int fd, std::size_t count) {
    std::string text;
    char buffer[256];
    while (text.size() < count) {
        pollfd ready{fd, POLLIN, 0};
        // The bound holds for each poll and not for the whole call, so a child that keeps writing
        // slowly can make the call last longer.
        if (::poll(&ready, 1, static_cast<int>(BOUND.count())) <= 0) break;
        // Asks for up to 256 bytes whatever is still wanted, so the result can be longer than
        // count. Unexpected extra output thus shows up in an exact comparison.
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Only a view: the text must outlive the call it is passed to, which the string literals used here
// do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The iterator holds a descriptor of its own while it counts. It does so in each call, so two
// counts can be compared although neither is the exact number outside the call.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Sets a signal disposition in the test process for one test.
class ScopedDisposition {
public:
    ScopedDisposition(int signal_number, void (*handler)(int)) : signal_(signal_number) {
        previous_ = std::signal(signal_number, handler);
    }
    // Runs on an early return from a failed ASSERT too, so a changed disposition cannot leak into
    // the next test.
    ~ScopedDisposition() { std::signal(signal_, previous_); }

private:
    int signal_;
    void (*previous_)(int);
};

// The answer is read while stdin is still open, which shows that bytes pass through without
// waiting for the end of input. Closing stdin is then what lets cat finish.
TEST(HelperProcess, CopiesThroughCatAndExitsWithZeroAfterCloseStdin) {
    HelperProcess cat = spawn_ok({"/bin/cat"});
    EXPECT_GT(cat.pid(), 0);
    ASSERT_TRUE(cat.write_stdin(bytes_of("hello\n")).has_value());
    EXPECT_EQ(read_some(cat.stdout_fd(), 6), "hello\n");
    cat.close_stdin();
    EXPECT_EQ(cat.stdin_fd(), -1);
    ExitInfo info = wait_ok(cat);
    EXPECT_EQ(info, (ExitInfo{true, 0, 0}));
    EXPECT_EQ(info.describe(), "exited with status 0");
    // The child is gone, so this returns at once on end of file; one stray byte would be enough to
    // fail it.
    EXPECT_EQ(read_some(cat.stdout_fd(), 1), "") << "stdout must be at end of file";
}

TEST(HelperProcess, FindsTheProgramThroughPath) {
    HelperProcess cat = spawn_ok({"cat"});
    cat.close_stdin();
    EXPECT_EQ(wait_ok(cat).describe(), "exited with status 0");
}

// A shell would split the argument at the space and the semicolon and expand $HOME and the star.
// cat repeats the name in its error message, which shows what really arrived.
TEST(HelperProcess, PassesArgumentsWithoutAShell) {
    HelperProcess cat = spawn_ok({"/bin/cat", "/nonexistent dir/$HOME;*"});
    // Asks for more bytes than the message has, so that the read goes on to end of file and does
    // not stop at a first fragment.
    EXPECT_NE(read_some(cat.stderr_fd(), 1000).find("/nonexistent dir/$HOME;*"), std::string::npos);
    EXPECT_EQ(wait_ok(cat).describe(), "exited with status 1");
}

TEST(HelperProcess, ReportsExitStatusAndKillingSignal) {
    HelperProcess falsy = spawn_ok({"/bin/false"});
    EXPECT_EQ(wait_ok(falsy).describe(), "exited with status 1");

    const std::pair<int, std::string> signals[] = {
        {SIGABRT, "killed by signal 6 (SIGABRT)"},
        {SIGTERM, "killed by signal 15 (SIGTERM)"},
        {SIGKILL, "killed by signal 9 (SIGKILL)"},
    };
    for (const auto& [signal_number, want] : signals) {
        SCOPED_TRACE(want);
        // cat blocks on its open stdin, so it cannot end by itself before the signal arrives.
        HelperProcess cat = spawn_ok({"/bin/cat"});
        ASSERT_TRUE(cat.kill(signal_number).has_value());
        ExitInfo info = wait_ok(cat);
        EXPECT_FALSE(info.exited);
        EXPECT_EQ(info.signal, signal_number);
        EXPECT_EQ(info.describe(), want);
    }
}

TEST(HelperProcess, FailsToSpawnWhatDoesNotExist) {
    std::expected<HelperProcess, std::string> missing = HelperProcess::spawn({"/nonexistent/helper"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("/nonexistent/helper"), std::string::npos) << missing.error();
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos)
        << missing.error();
    // An empty argument list has no program to run and must be an error, not an access to a first
    // element that is not there.
    EXPECT_FALSE(HelperProcess::spawn({}).has_value());
}

// A zero timeout must neither block nor take a running child for an ended one. After the reap the
// result has to be kept, because the kernel hands out an exit status only once.
TEST(HelperProcess, WaitWithZeroTimeoutOnlyLooks) {
    HelperProcess cat = spawn_ok({"/bin/cat"});
    EXPECT_FALSE(cat.wait(0ms).has_value()) << "cat waits for input and cannot have ended";
    EXPECT_FALSE(cat.exit_info().has_value());
    cat.close_stdin();
    ExitInfo info = wait_ok(cat);
    EXPECT_EQ(cat.wait(0ms), info);
    EXPECT_EQ(cat.exit_info(), info);
    // Once a child is reaped its pid may belong to another process, so kill has to refuse instead
    // of passing the number on.
    EXPECT_FALSE(cat.kill(SIGTERM).has_value()) << "a reaped child must not be signalled";
}

TEST(HelperProcess, WriteToAChildThatIsGoneIsAnErrorNotASignal) {
    HelperProcess child = spawn_ok({"/bin/true"});
    // Waiting first makes the outcome certain: the read end of the pipe is closed before the
    // write. Otherwise the byte could still land in the pipe's buffer and the write would succeed.
    ASSERT_EQ(wait_ok(child).describe(), "exited with status 0");
    // By default a write to a pipe without a reader raises SIGPIPE, which would end the whole test
    // program here. The call must turn that into an error.
    std::expected<void, std::string> written = child.write_stdin(bytes_of("x"));
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("Broken pipe"), std::string::npos) << written.error();
    child.close_stdin();
    // With the descriptor already given up, a write still reports an error.
    EXPECT_FALSE(child.write_stdin(bytes_of("x")).has_value());
}

TEST(HelperProcess, ChildStartsWithDefaultSignalsWhateverTheParentHas) {
    // Ignored SIGPIPE and blocked SIGTERM would both be inherited through exec.
    ScopedDisposition ignore_pipe(SIGPIPE, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    // Blocked before both spawns and restored after them: a child takes its mask from the spawning
    // thread at that moment, and the test itself needs its old mask back.
    pthread_sigmask(SIG_BLOCK, &term, &previous);

    // The sibling is started first: a child spawned later still holds the
    // parent's close-on-exec descriptors for a moment after the spawn returns
    // (the kernel resumes the parent before it closes them), and could keep
    // the closed stdout's read end alive just when cat writes.
    HelperProcess terminated = spawn_ok({"/bin/cat"});
    HelperProcess reader_gone = spawn_ok({"/bin/cat"});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // Closes the last read end, so cat's write meets a broken pipe. With an inherited SIG_IGN cat
    // would see a write error and exit with a status; only the default disposition gives death by
    // signal 13.
    reader_gone.close_stdout();
    ASSERT_TRUE(reader_gone.write_stdin(bytes_of("x")).has_value());
    EXPECT_EQ(wait_ok(reader_gone).describe(), "killed by signal 13 (SIGPIPE)");
    // Had the block been inherited, SIGTERM would stay pending and the wait below would run into
    // its bound.
    ASSERT_TRUE(terminated.kill(SIGTERM).has_value());
    EXPECT_EQ(wait_ok(terminated).describe(), "killed by signal 15 (SIGTERM)");
}

// Each closed descriptor is proved from the child's side, by a read or write that fails, and from
// the parent's side, by a descriptor of -1.
TEST(HelperProcess, CanLeaveEachStandardDescriptorOfTheChildClosed) {
    HelperProcess no_stdin = spawn_ok({"/bin/cat"}, {.close_stdin_fd = true});
    EXPECT_EQ(no_stdin.stdin_fd(), -1);
    EXPECT_NE(read_some(no_stdin.stderr_fd(), 1000).find("Bad file descriptor"), std::string::npos);
    EXPECT_EQ(wait_ok(no_stdin).describe(), "exited with status 1");

    // The stand-in exits with 3 when a write fails.
    HelperProcess no_stdout = spawn_ok({MIVO_FAKE_HELPER, "out=00"}, {.close_stdout_fd = true});
    EXPECT_EQ(no_stdout.stdout_fd(), -1);
    EXPECT_EQ(wait_ok(no_stdout).describe(), "exited with status 3");

    HelperProcess no_stderr = spawn_ok({MIVO_FAKE_HELPER, "err=00"}, {.close_stderr_fd = true});
    EXPECT_EQ(no_stderr.stderr_fd(), -1);
    EXPECT_EQ(wait_ok(no_stderr).describe(), "exited with status 3");
}

// Had the second child inherited the write end of the first one's stdin, closing ours would not
// bring end of file and the first cat would never finish.
TEST(HelperProcess, ASecondChildDoesNotHoldThePipesOfTheFirst) {
    HelperProcess first = spawn_ok({"/bin/cat"});
    HelperProcess second = spawn_ok({"/bin/cat"});
    first.close_stdin();
    EXPECT_EQ(wait_ok(first).describe(), "exited with status 0");
    // The second child must still be running, or its descriptors would have been closed by its own
    // end and the check above would prove nothing.
    EXPECT_FALSE(second.wait(0ms).has_value());
}

TEST(HelperProcess, DestructorKillsAndReapsARunningChild) {
    pid_t pid = -1;
    {
        HelperProcess cat = spawn_ok({"/bin/cat"});
        pid = cat.pid();
    }
    int status = 0;
    // waitpid gives 0 for a child still running and the pid for one that ended but was not reaped.
    // Only -1 with ECHILD shows that the destructor did both jobs.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "the child must already be reaped";
    EXPECT_EQ(errno, ECHILD);
}

// Each round goes through four ways to release descriptors: a child already reaped, one killed by
// the destructor, one started with a descriptor closed, and a spawn that fails halfway. The
// objects die at the end of the round, so the count must return to its start.
TEST(HelperProcess, LeaksNoDescriptors) {
    std::size_t before = open_descriptors();
    for (int i = 0; i < 5; ++i) {
        HelperProcess ended = spawn_ok({"/bin/true"});
        wait_ok(ended);
        HelperProcess running = spawn_ok({"/bin/cat"});
        HelperProcess partly = spawn_ok({"/bin/cat"}, {.close_stdout_fd = true});
        EXPECT_FALSE(HelperProcess::spawn({"/nonexistent/helper"}).has_value());
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(HelperProcess, MovingKeepsOneOwner) {
    HelperProcess original = spawn_ok({"/bin/cat"});
    pid_t pid = original.pid();
    HelperProcess moved = std::move(original);
    // The moved-from object must hold nothing, or its destructor would kill the child that now
    // belongs to moved.
    EXPECT_EQ(original.pid(), -1);
    EXPECT_EQ(original.stdin_fd(), -1);
    EXPECT_EQ(moved.pid(), pid);
    HelperProcess target = spawn_ok({"/bin/cat"});
    pid_t replaced = target.pid();
    // The target already owns a running child. Assignment has to kill and reap that one before it
    // takes over the other, or it would be left without an owner.
    target = std::move(moved);
    int status = 0;
    EXPECT_EQ(::waitpid(replaced, &status, WNOHANG), -1) << "the replaced child must be reaped";
    // The child that was moved twice still answers to its owner: closing its input ends it
    // normally.
    target.close_stdin();
    EXPECT_EQ(wait_ok(target).describe(), "exited with status 0");
}

// Neither exited nor killed by a signal: the description has to say so and not report a status 0
// or a signal 0.
TEST(ExitInfo, DescribesAnUnknownEnd) {
    EXPECT_EQ((ExitInfo{false, 0, 0}).describe(), "exit status unknown");
    EXPECT_EQ((ExitInfo{true, 255, 0}).describe(), "exited with status 255");
}

}  // namespace
}  // namespace mivo_ptp
