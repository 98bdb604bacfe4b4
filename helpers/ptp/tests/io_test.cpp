// Whole-buffer reads and writes on raw handles, and the poller's evaluation
// of a wait.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "io.hpp"

namespace mivo_ptp_helper::io {
namespace {

using imp::Poll;
using imp::Stdin;
using imp::Stdout;

// Owns both ends and lets a test close either one early, to bring about an end of input or a
// broken pipe. A closed end is set to -1, so the destructor does not close its number again after
// the system may have given it to another file.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        r = p[0];
        w = p[1];
    }
    ~Pipe() {
        close_r();
        close_w();
    }
    void close_r() {
        if (r >= 0) ::close(r);
        r = -1;
    }
    void close_w() {
        if (w >= 0) ::close(w);
        w = -1;
    }
    void put(std::string_view s) const { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

// Copies the text into a string while the scratch buffer it may point into still exists.
std::string text_of(const IoError& e) {
    char scratch[128];
    return std::string(e.text(TextScratch(scratch)));
}

TEST(ReadExact, FailsAtEndOfInputBeforeTheBufferIsFull) {
    Pipe p;
    p.put("abc");
    // Without this the read would wait for more input forever instead of seeing the end after
    // three of eight bytes.
    p.close_w();
    std::uint8_t buf[8];
    std::expected<void, IoError> r = read_exact(Stdin(p.r), buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), "failed to fill whole buffer");
    EXPECT_EQ(r.error().raw_os_error(), 0);
}

// The pause makes it likely that the first read returns only "abc", so that read_exact has to go
// on at offset 3. The result is the same if both pieces are already there.
TEST(ReadExact, CollectsPiecesAcrossReads) {
    Pipe p;
    p.put("abc");
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.put("defgh");
    });
    std::uint8_t buf[8];
    std::expected<void, IoError> r = read_exact(Stdin(p.r), buf);
    later.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "abcdefgh");
}

// Descriptor -1 would make a read or write fail with EBADF, so success shows that neither was
// tried.
TEST(ReadExact, EmptyBufferMakesNoSystemCall) {
    std::span<std::uint8_t> none;
    EXPECT_TRUE(read_exact(Stdin(-1), none));
    EXPECT_TRUE(write_all(Stdout(-1), std::span<const std::uint8_t>()));
}

TEST(ReadExact, ReturnsOtherErrorsUnchanged) {
    std::uint8_t buf[1];
    std::expected<void, IoError> r = read_exact(Stdin(-1), buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().raw_os_error(), EBADF);
}

// A real handler is needed, if an empty one: a signal set to SIG_IGN would not interrupt the read.
extern "C" void ignore_signal(int) {}

// The alarm fires after about 20 ms, while the read is blocked, and the data arrives at about 100
// ms. An EINTR passed on to the caller would fail the test before the data is written.
TEST(ReadExact, RepeatsAReadInterruptedBySignal) {
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;  // no SA_RESTART: the read returns EINTR
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
    Pipe p;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p.put("xy");
    });
    itimerval t{};
    // 20,000 microseconds; the interval stays zero, so the timer fires once.
    t.it_value.tv_usec = 20000;
    ::setitimer(ITIMER_REAL, &t, nullptr);
    std::uint8_t buf[2];
    std::expected<void, IoError> r = read_exact(Stdin(p.r), buf);
    later.join();
    ::sigaction(SIGALRM, &old, nullptr);
    ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_EQ(buf[0], 'x');
}

// One MiB is more than a pipe holds by default, so the reader must run alongside; without it
// write_all would block for good.
TEST(WriteAll, DeliversALargeBufferThroughPartialWrites) {
    Pipe p;
    std::vector<std::uint8_t> data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> got;
    std::thread reader([&] {
        std::uint8_t buf[4096];
        for (ssize_t n; (n = ::read(p.r, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
    });
    EXPECT_TRUE(write_all(Stdout(p.w), data));
    // Closing the write end gives the reader its end of input, so it has to come before the join.
    // The received bytes are compared only once the thread is done.
    p.close_w();
    reader.join();
    EXPECT_EQ(got, data);
}

TEST(WriteAll, ReportsABrokenPipe) {
    // By default SIGPIPE would end the whole test process; ignored, it lets the write return error
    // 32.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe p;
    p.close_r();
    std::uint8_t b[3] = {1, 2, 3};
    std::expected<void, IoError> r = write_all(Stdout(p.w), b);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), "Broken pipe (os error 32)");
}

TEST(WriteAllVectored, DeliversEveryPieceInOrderThroughPartialWrites) {
    Pipe p;
    // A small pipe makes writev stop inside pieces and between them.
    ASSERT_GT(::fcntl(p.w, F_SETPIPE_SZ, 4096), 0);
    // Empty pieces stand at the start, in the middle and at the end, where skipping finished
    // pieces is easiest to get wrong. The sizes add up to 20,297 bytes against a pipe of 4096, so
    // the data cannot go out in one go.
    const std::size_t sizes[] = {0, 12, 44, 0, 12, 8192, 12, 3000, 0, 12, 1, 12, 9000, 0};
    std::vector<std::vector<std::uint8_t>> pieces;
    std::vector<iovec> iov;
    std::vector<std::uint8_t> want;
    for (std::size_t n : sizes) {
        std::vector<std::uint8_t> piece(n);
        // The piece is not stored yet, so pieces.size() is its own index. Each piece starts 31
        // higher than the one before, modulo 256, so swapped or repeated pieces show up in the
        // comparison.
        for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<std::uint8_t>(pieces.size() * 31 + i);
        want.insert(want.end(), piece.begin(), piece.end());
        pieces.push_back(std::move(piece));
    }
    for (std::vector<std::uint8_t>& piece : pieces) iov.push_back(iovec{piece.data(), piece.size()});
    std::vector<std::uint8_t> got;
    std::thread reader([&] {
        std::uint8_t buf[1000];
        for (ssize_t n; (n = ::read(p.r, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
    });
    EXPECT_TRUE(write_all_vectored(Stdout(p.w), iov));
    p.close_w();
    reader.join();
    EXPECT_EQ(got, want);
}

TEST(WriteAllVectored, WritesNothingForNoOrOnlyEmptyPieces) {
    Pipe p;
    std::uint8_t byte = 0;
    std::vector<iovec> empty = {iovec{&byte, 0}, iovec{&byte, 0}};
    EXPECT_TRUE(write_all_vectored(Stdout(p.w), {}));
    EXPECT_TRUE(write_all_vectored(Stdout(p.w), empty));
    // With the write end closed the read returns 0 for an empty pipe; left open, it would block.
    p.close_w();
    EXPECT_EQ(::read(p.r, &byte, 1), 0);
}

// A poller over `pairs` unbound UDP sockets; the wait set is evaluated with
// returned events set by the test.
struct PollFixture {
    // Declared before the poller, so the descriptors the poller uses are closed after it is
    // destroyed.
    Pipe in;
    std::optional<Poll> poll;
    explicit PollFixture(std::size_t pairs) {
        std::vector<SocketPair> sockets;
        for (std::size_t i = 0; i < pairs; ++i) {
            sockets.push_back(SocketPair{UdpSocket(net::imp::Fd(::socket(AF_INET, SOCK_DGRAM, 0))),
                                         UdpSocket(net::imp::Fd(::socket(AF_INET, SOCK_DGRAM, 0)))});
        }
        poll.emplace(std::move(*Poll::new_(std::move(sockets), Stdin(in.r), Stdout(in.w))));
        // Fills the wait set without waiting, so that tests can set returned events by hand and
        // call evaluate directly.
        poll->rebuild_wait_set();
    }
    // Changes only the entries it is given. Events set by an earlier call have to be cleared by
    // naming the entry with 0.
    Result<PollResult> with(std::initializer_list<std::pair<std::size_t, short>> events) {
        for (auto [i, ev] : events) poll->wait_set()[i].revents = ev;
        return poll->evaluate();
    }
};

// Three interfaces give 2 × 3 + 1 = 7 entries. Interface i has its event socket at 2i and its
// general socket at 2i + 1, and standard input comes last, here at 6.
TEST(Poll, WaitSetHasBothSocketsPerInterfaceThenStdin) {
    PollFixture f(3);
    std::span<pollfd> set = f.poll->wait_set();
    ASSERT_EQ(set.size(), 7u);
    EXPECT_EQ(set[6].fd, f.in.r);
    for (const pollfd& p : set) {
        EXPECT_EQ(p.events, POLLIN);
        EXPECT_EQ(p.revents, 0);
    }
    EXPECT_NE(set[0].fd, set[1].fd);
}

// Entries are judged in order and the first failing one decides, whether by error or hang-up;
// within one entry the error comes first. The interface number is the entry's index halved, so
// standard input at entry 4 is reported as interface 2 although only 0 and 1 exist. A hang-up
// counts even when input is readable.
TEST(Poll, ErrorsAndHangUpsInWaitSetOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, short>> events;
        const char* want;
    };
    std::vector<Case> cases = {
        {"error on second general socket", {{3, POLLERR}}, "Poll error on general socket for interface 1\n"},
        {"invalid descriptor", {{0, POLLNVAL}}, "Poll error on event socket for interface 0\n"},
        {"hang-up on stdin", {{4, POLLHUP | POLLIN}}, "Hang up during polling on stdin for interface 2\n"},
        {"error wins on one entry", {{2, POLLERR | POLLHUP}}, "Poll error on event socket for interface 1\n"},
        {"earlier hang-up wins over later error", {{1, POLLHUP}, {3, POLLERR}},
         "Hang up during polling on general socket for interface 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PollFixture f(2);
        std::vector<std::pair<std::size_t, short>> ev = c.events;
        for (auto [i, e] : ev) f.poll->wait_set()[i].revents = e;
        Result<PollResult> r = f.poll->evaluate();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.want);
    }
}

TEST(Poll, ReadyListInWaitSetOrderWithStdin) {
    PollFixture f(2);
    // Events are given out of order on purpose; the ready list must still follow the wait set.
    // Entry 3 is 2 × 1 + 1, the general socket of pair 1. Standard input shows up separately and
    // not in the list.
    Result<PollResult> r = f.with({{3, POLLIN}, {0, POLLIN}, {4, POLLIN}});
    ASSERT_TRUE(r);
    std::span<const ReadySocket> ready = r->ready_sockets();
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0].position, 0u);
    EXPECT_EQ(ready[0].type, SocketType::EventSocket);
    EXPECT_EQ(ready[0].socket, &r->event_socket(0));
    EXPECT_EQ(ready[1].position, 1u);
    EXPECT_EQ(ready[1].type, SocketType::GeneralSocket);
    EXPECT_EQ(ready[1].socket, &r->general_socket(1));
    EXPECT_TRUE(r->stdin().has_value());
}

TEST(Poll, StdinAbsentWhenNotReadable) {
    PollFixture f(1);
    Result<PollResult> r = f.with({{1, POLLIN}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->stdin().has_value());
    EXPECT_EQ(r->ready_sockets().size(), 1u);
}

// A wait extension that records the socket errors it is handed and takes
// them, or refuses those of one entry.
struct RecordingExtension final : imp::WaitExtension {
    int fd = -1;
    // The wait-set entry whose error is turned down; empty means that every error is taken.
    std::optional<std::size_t> refused;
    std::vector<std::size_t> seen;
    int timeout_ms = -1;
    bool stdin_wanted = true;
    int watched_fd() const override { return fd; }
    int wait_timeout_ms() const override { return timeout_ms; }
    bool wants_stdin() const override { return stdin_wanted; }
    // An empty success takes the error and lets evaluation go on; a returned error ends the wait.
    // The check ties both descriptions of the socket together: position 1 and general must be
    // entry 3. The entry is recorded before it can be refused, so a refused one is in the list
    // too.
    Result<void> socket_error(const ReadySocket& s, std::size_t i, std::size_t len) override {
        EXPECT_EQ(2 * s.position + (s.type == SocketType::GeneralSocket ? 1 : 0), i);
        seen.push_back(i);
        if (refused == i) {
            return std::unexpected(Poll::poll_error(i, len));
        }
        return {};
    }
};

// Only POLLERR on a socket goes to the extension; POLLNVAL and errors on standard input remain
// fatal. Taking an error does not hide a hang-up on the same entry. In the refused case entry 2 is
// never handed over, because entry 1 has already ended the evaluation.
TEST(Poll, WithAnExtensionHandsSocketErrorsToItInWaitSetOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, short>> events;
        std::optional<std::size_t> refused;
        std::vector<std::size_t> seen;  // wait-set entries handed over
        const char* error;              // or the error that ends the wait
    };
    std::vector<Case> cases = {
        {"error on two sockets", {{1, POLLERR}, {2, POLLERR | POLLIN}}, std::nullopt, {1, 2}, nullptr},
        {"invalid descriptor stays an error", {{0, POLLNVAL}}, std::nullopt, {},
         "Poll error on event socket for interface 0\n"},
        {"error on stdin stays an error", {{4, POLLERR}}, std::nullopt, {}, "Poll error on stdin for interface 2\n"},
        {"a taken error leaves the hang-up of its entry", {{3, POLLERR | POLLHUP}}, std::nullopt, {3},
         "Hang up during polling on general socket for interface 1\n"},
        {"a refused error ends the wait at its entry", {{1, POLLERR}, {2, POLLERR}, {4, POLLHUP}}, 1, {1},
         "Poll error on general socket for interface 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PollFixture f(2);
        RecordingExtension extension;
        extension.refused = c.refused;
        f.poll->extend(extension);
        for (auto [i, e] : c.events) f.poll->wait_set()[i].revents = e;
        Result<PollResult> r = f.poll->evaluate();
        // Checked before the outcome, so the cases that end in an error also prove which entries
        // were handed over.
        EXPECT_EQ(extension.seen, c.seen);
        if (c.error != nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->ready_sockets().size(), 1u) << "POLLIN is still reported";
        EXPECT_FALSE(r->watched_ready());
    }
}

TEST(Poll, WatchesTheExtensionsDescriptorAfterStdin) {
    PollFixture f(1);
    Pipe timer;
    RecordingExtension extension;
    extension.fd = timer.r;
    f.poll->extend(extension);
    // The fixture built its set before the extension was added, so it is rebuilt before entry 3 is
    // used: two sockets, standard input, then the watched descriptor.
    f.poll->rebuild_wait_set();
    std::span<pollfd> set = f.poll->wait_set();
    ASSERT_EQ(set.size(), 4u);
    EXPECT_EQ(set[2].fd, f.in.r);
    EXPECT_EQ(set[3].fd, timer.r);
    Result<PollResult> quiet = f.with({{2, POLLIN}});
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->watched_ready());
    EXPECT_TRUE(quiet->stdin().has_value());
    // The 0 clears the POLLIN left on standard input by the previous call, so only the watched
    // descriptor is ready.
    Result<PollResult> set_seen = f.with({{2, 0}, {3, POLLIN}});
    ASSERT_TRUE(set_seen);
    EXPECT_TRUE(set_seen->watched_ready());
    EXPECT_FALSE(set_seen->stdin().has_value());
}

// The poller asks the extension anew for each wait, so changing its fields between calls takes
// effect. The object itself is used, not a copy, and must outlive the last wait.
TEST(Poll, AnExtensionBoundsTheWaitAndCanLeaveStdinUnread) {
    PollFixture f(1);
    RecordingExtension extension;
    extension.timeout_ms = 1;
    extension.stdin_wanted = false;
    f.poll->extend(extension);
    f.in.put("x");
    // Standard input holds a byte but is not asked: the wait ends by its bound.
    Result<PollResult> timed_out = f.poll->poll();
    ASSERT_TRUE(timed_out) << timed_out.error().to_string();
    // Standard input keeps its place in the set but asks for no events, so the indices of other
    // entries do not shift.
    EXPECT_EQ(f.poll->wait_set()[2].events, 0);
    EXPECT_FALSE(timed_out->stdin().has_value());
    EXPECT_TRUE(timed_out->ready_sockets().empty());
    extension.stdin_wanted = true;
    // Polling does not consume input, so the byte from before is still there and ends this wait.
    Result<PollResult> readable = f.poll->poll();
    ASSERT_TRUE(readable);
    EXPECT_TRUE(readable->stdin().has_value());
    // A hang-up is still seen while standard input is not asked.
    extension.stdin_wanted = false;
    f.in.close_w();
    // The system reports POLLHUP whether or not it was asked for, so an entry with no requested
    // events still shows it.
    Result<PollResult> hup = f.poll->poll();
    ASSERT_FALSE(hup);
    EXPECT_EQ(hup.error().to_string(), "Hang up during polling on stdin for interface 1\n");
}

TEST(Poll, RealWaitSeesStdinThenItsHangUp) {
    PollFixture f(1);
    f.in.put("x");
    Result<PollResult> r = f.poll->poll();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stdin().has_value());
    EXPECT_TRUE(r->ready_sockets().empty());
    f.in.close_w();
    // Unread bytes do not hold back the hang-up.
    Result<PollResult> hup = f.poll->poll();
    ASSERT_FALSE(hup);
    EXPECT_EQ(hup.error().to_string(), "Hang up during polling on stdin for interface 1\n");
}

// The second argument is the length of the wait set. The last entry is standard input, even when
// it is the only one; before it, even indices are event sockets and odd ones general sockets.
TEST(Poll, FdNames) {
    EXPECT_EQ(Poll::fd_name(0, 3), "event socket");
    EXPECT_EQ(Poll::fd_name(1, 3), "general socket");
    EXPECT_EQ(Poll::fd_name(2, 3), "stdin");
    EXPECT_EQ(Poll::fd_name(0, 1), "stdin");
}

TEST(PollResultDeathTest, OutOfRangePairIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PollFixture f(1);
    Result<PollResult> r = f.with({});
    ASSERT_TRUE(r);
    // With one pair the only valid position is 0, so 1 is the first one out of range.
    EXPECT_DEATH((void)r->event_socket(1), "");
    EXPECT_DEATH((void)r->general_socket(5), "");
}

}  // namespace
}  // namespace mivo_ptp_helper::io
