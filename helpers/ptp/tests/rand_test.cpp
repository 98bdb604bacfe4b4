// Tests of the random byte sources and of the order in which they are tried.
#include "rand.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace mivo_ptp_helper::rand {
namespace {

// Reduces a result to one string, so a table can hold success and error texts in the same column.
// "ok" says nothing about the bytes, which the tests compare separately.
std::string outcome(const std::expected<void, IoError>& r) { return r ? "ok" : fmt::to_string(r.error()); }
std::string outcome(const std::expected<Bytes, IoError>& r) { return r ? "ok" : fmt::to_string(r.error()); }

// The count includes the descriptor that the directory iterator itself holds while it runs. That
// extra one is there at each call, so only the difference between two counts means anything.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const std::filesystem::directory_entry& e :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// A reader that plays a script: each step hands out that many bytes (taken
// from a running counter, so the order of the bytes shows) or fails with an
// error number. It records the size of every span it is asked to fill.
struct ScriptedReader {
    // A nonzero error makes the step fail and its count is ignored; with error 0 the step delivers
    // count bytes, and a count of 0 plays the end of data.
    struct Step {
        std::size_t count;
        int error;
    };
    explicit ScriptedReader(std::vector<Step> script) : steps(std::move(script)) {}

    std::vector<Step> steps;
    // Index of the next step, and so also the number of reads made so far.
    std::size_t next = 0;
    std::vector<std::size_t> asked;
    std::uint8_t counter = 0;

    unix::ReadResult read(std::span<std::uint8_t> buffer) {
        asked.push_back(buffer.size());
        // at() throws when the code under test reads more often than the script foresees, so a
        // surplus read fails the test instead of running past the vector.
        Step s = steps.at(next++);
        if (s.error != 0) {
            return std::unexpected(IoError::os(s.error));
        }
        // The script must not hand out more bytes than were asked for, because indexing the span
        // is not checked. The counter is raised before it is stored, so the first byte ever
        // delivered is 1.
        for (std::size_t i = 0; i < s.count; ++i) {
            buffer[i] = ++counter;
        }
        return s.count;
    }
};

ScriptedReader::Step bytes(std::size_t n) { return {n, 0}; }
ScriptedReader::Step fails(int error) { return {0, error}; }

TEST(RandFillBuffer, FollowsTheScriptOfReads) {
    struct Case {
        std::string name;
        std::vector<ScriptedReader::Step> steps;
        std::string want;
        std::vector<std::size_t> want_asked;
    };
    // The last column follows from what is still missing: after reads of 3 and 1 bytes the
    // requests are 8, 8 - 3 = 5 and 5 - 1 = 4. EINTR delivers nothing, so the same size is asked
    // for again, while EAGAIN and EIO end the loop at once.
    const Case cases[] = {
        {"one read", {bytes(8)}, "ok", {8}},
        {"short reads ask for the rest", {bytes(3), bytes(1), bytes(4)}, "ok", {8, 5, 4}},
        {"interrupted reads are repeated", {fails(EINTR), bytes(2), fails(EINTR), fails(EINTR), bytes(6)}, "ok",
         {8, 8, 6, 6, 6}},
        {"end of data at once", {bytes(0)}, "failed to fill whole buffer", {8}},
        {"end of data after a short read", {bytes(5), bytes(0)}, "failed to fill whole buffer", {8, 3}},
        {"other error", {bytes(2), fails(EIO)}, "Input/output error (os error 5)", {8, 6}},
        {"would block is no interruption", {fails(EINTR), fails(EAGAIN)},
         "Resource temporarily unavailable (os error 11)", {8, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReader reader(c.steps);
        Bytes buffer{};
        EXPECT_EQ(outcome(unix::fill_buffer(reader, buffer)), c.want);
        EXPECT_EQ(reader.asked, c.want_asked);
        // The whole script must have been played; stopping early would leave steps over.
        EXPECT_EQ(reader.next, c.steps.size());
        if (c.want == "ok") {
            // The running counter shows that each short read was stored right behind the one
            // before, without gaps or overwriting.
            EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
        }
    }
}

TEST(RandFillBuffer, EndOfDataIsAnErrorWithoutNumber) {
    ScriptedReader reader({bytes(0)});
    Bytes buffer{};
    std::expected<void, IoError> r = unix::fill_buffer(reader, buffer);
    ASSERT_FALSE(r);
    // The end of data comes from no failed system call, so there is no error number to report and
    // 0 stands for none.
    EXPECT_EQ(r.error().raw_os_error(), 0);
}

TEST(RandGetrandom, DeliversFreshBytesEachCall) {
    std::expected<Bytes, IoError> a = unix::getrandom();
    std::expected<Bytes, IoError> b = unix::getrandom();
    ASSERT_EQ(outcome(a), "ok");
    ASSERT_EQ(outcome(b), "ok");
    // Two independent draws of eight random bytes agree with a chance of 1 in 2^64, so equality
    // means that the bytes are not fresh.
    EXPECT_NE(*a, *b);
}

TEST(RandDevUrandom, DeliversFreshBytesAndClosesTheDevice) {
    std::size_t before = open_descriptors();
    std::expected<Bytes, IoError> a = unix::dev_urandom();
    std::expected<Bytes, IoError> b = unix::dev_urandom();
    // Checked before the assertions on the results, so a leak is reported even when a read has
    // failed.
    EXPECT_EQ(open_descriptors(), before);
    ASSERT_EQ(outcome(a), "ok");
    ASSERT_EQ(outcome(b), "ok");
    EXPECT_NE(*a, *b);
}

TEST(RandDevUrandom, ReadsTheFirstEightBytesOfTheDevice) {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/rand_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char content[] = "0123456789";
    // Ten bytes leave out the terminating zero of the array. The file is longer than the eight
    // bytes wanted, so reading too far or from the wrong position would show.
    ASSERT_EQ(write(fd, content, 10), 10);
    close(fd);
    std::expected<Bytes, IoError> r = unix::dev_urandom_at(path);
    // Removed before the result is checked, so a failed assertion leaves no file behind.
    unlink(path);
    ASSERT_EQ(outcome(r), "ok");
    EXPECT_EQ(*r, (Bytes{'0', '1', '2', '3', '4', '5', '6', '7'}));
}

TEST(RandDevUrandom, FailuresLeaveNoDescriptorOpen) {
    struct Case {
        std::string name;
        const char* path;
        std::string want;
    };
    // Each path fails at a different step: the first cannot be opened, the second opens but
    // delivers no bytes, and the third is a directory, which opens for reading but refuses the
    // read. The last two have a descriptor to give back.
    const Case cases[] = {
        {"missing device", "/nonexistent/urandom", "No such file or directory (os error 2)"},
        {"device at its end", "/dev/null", "failed to fill whole buffer"},
        {"read refused", "/", "Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = open_descriptors();
        EXPECT_EQ(outcome(unix::dev_urandom_at(c.path)), c.want);
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST(RandFallbackMix, MixesTimeBytesWithTheProcessId) {
    struct Case {
        std::string name;
        U128 nanos;
        std::uint32_t pid;
        Bytes want;
    };
    // Byte i is the time's byte i counted from the least significant end, XORed with its byte i
    // counted from the most significant end of the upper 64 bits and with byte i % 4 of the
    // process id, most significant first. In the worked example 4660 is 0x1234, so the id bytes
    // are 00 00 12 34; the low time bytes start 15 CD 85 3D, and 85 ^ 12 = 97 and 3D ^ 34 = 09.
    // The upper half is zero there.
    const Case cases[] = {
        {"worked example", 0x17979CFE3D85CD15u, 4660, {0x15, 0xCD, 0x97, 0x09, 0xFE, 0x9C, 0x85, 0x23}},
        {"time zero shows the process id twice", 0, 0x01020304u, {0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}},
        {"low time bytes least significant first", 0x0102030405060708u, 0,
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"high time bytes most significant first", static_cast<U128>(0xA1A2A3A4A5A6A7A8u) << 64, 0,
         {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}},
        {"mirrored halves cancel", (static_cast<U128>(0x8877665544332211u) << 64) | 0x1122334455667788u, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fallback_mix(c.nanos, c.pid), c.want);
    }
}

TEST(RandNanosSinceEpoch, CountsWholeNanosecondsAndClampsEarlierTimes) {
    struct Case {
        std::string name;
        timespec t;
        U128 want;
    };
    // 20,000,000,000 s are 2 * 10^19 ns, above the 64-bit limit of about 1.8 * 10^19, so the
    // product must be formed in 128 bits. {-1, 999'999'999} is one nanosecond before the epoch and
    // already counts as 0.
    const Case cases[] = {
        {"epoch", {0, 0}, 0},
        {"5 s and 7 ns", {5, 7}, 5'000'000'007u},
        {"beyond 64 bits", {20'000'000'000, 1}, static_cast<U128>(20'000'000'000u) * 1'000'000'000u + 1},
        {"before the epoch", {-1, 999'999'999}, 0},
        {"long before the epoch", {-1'000'000'000, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(nanos_since_epoch(c.t) == c.want);
    }
}

// Cuts the time to 64 bits, the width that unmix gives back, so the two can be compared directly.
// Nanoseconds since 1970 fit into 64 bits until the year 2554.
std::uint64_t wall_nanos() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::uint64_t>(nanos_since_epoch(t));
}

// Undoes the mix with `pid`, giving back the low 64 bits of the time.
std::uint64_t unmix(const Bytes& b, std::uint32_t pid) {
    std::uint64_t nanos = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // XOR with the same process id byte undoes the mix. i % 4 = 0 selects the top byte (shift
        // 24) and 3 the lowest (shift 0), while the time byte goes back to position i from the
        // bottom. This holds as long as the upper 64 bits of the time are zero.
        std::uint8_t p = static_cast<std::uint8_t>(pid >> (8 * (3 - i % 4)));
        nanos |= static_cast<std::uint64_t>(b[i] ^ p) << (8 * i);
    }
    return nanos;
}

// Whether `b` is what the fallback gave between `before` and `after`.
bool looks_like_fallback(const Bytes& b, std::uint64_t before, std::uint64_t after) {
    // The process id is read here, so this must run in the same process that made the bytes; a
    // parent cannot judge the bytes of its child.
    std::uint64_t nanos = unmix(b, static_cast<std::uint32_t>(getpid()));
    return before <= nanos && nanos <= after;
}

TEST(RandFallback, MixesTheWallClockWithTheProcessId) {
    // The two clock readings enclose the call, so the time hidden in the bytes must lie between
    // them. This relies on the wall clock not being set back in between.
    std::uint64_t before = wall_nanos();
    Bytes b = fallback_rand();
    std::uint64_t after = wall_nanos();
    EXPECT_TRUE(looks_like_fallback(b, before, after));
}

TEST(RandFrom, TriesTheSourcesInOrderAndStopsAtTheFirstThatWorks) {
    // Each source delivers its own constant, so the result alone shows which source it came from.
    const Bytes from_syscall = {1, 1, 1, 1, 1, 1, 1, 1};
    const Bytes from_device = {2, 2, 2, 2, 2, 2, 2, 2};
    const Bytes from_fallback = {3, 3, 3, 3, 3, 3, 3, 3};
    struct Case {
        std::string name;
        bool syscall_works;
        bool device_works;
        Bytes want;
        std::string want_calls;
    };
    const Case cases[] = {
        {"system call works", true, true, from_syscall, "S"},
        {"system call fails", false, true, from_device, "SD"},
        {"both fail", false, false, from_fallback, "SDF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string calls;
        // Makes a source that logs its letter and then works or fails. The returned lambda copies
        // name, works and b, which end with this call, but shares calls by reference so that all
        // sources write into one log.
        auto source = [&](char name, bool works, Bytes b) {
            return [&calls, name, works, b]() -> std::expected<Bytes, IoError> {
                calls += name;
                if (!works) {
                    return std::unexpected(IoError::os(ENOSYS));
                }
                return b;
            };
        };
        Bytes got = rand_from(source('S', c.syscall_works, from_syscall), source('D', c.device_works, from_device),
                              [&] {
                                  calls += 'F';
                                  return from_fallback;
                              });
        EXPECT_EQ(got, c.want);
        // The log proves both the order and that no later source is touched after a success: "SD"
        // means that the fallback was not run.
        EXPECT_EQ(calls, c.want_calls);
    }
}

TEST(RandFrom, FallingBackToTheDeviceClosesIt) {
    std::size_t before = open_descriptors();
    bool fell_back = false;
    // The first source fails by itself, so no system call filter is needed here, and the real
    // device reader is the second one.
    Bytes got = rand_from([]() -> std::expected<Bytes, IoError> { return std::unexpected(IoError::os(ENOSYS)); },
                          unix::dev_urandom, [&] {
                              fell_back = true;
                              return Bytes{};
                          });
    EXPECT_FALSE(fell_back);
    EXPECT_EQ(open_descriptors(), before);
    // The substitute fallback gives zero bytes, which the device delivers with a chance of 1 in
    // 2^64.
    EXPECT_NE(got, Bytes{});
}

using testing::Denial;
using testing::deny_syscalls;
using testing::in_child;
using testing::NATIVE_AUDIT_ARCH;

// The real sources made unavailable by a system call filter in a child.
TEST(Rand, WithoutTheSystemCallReadsTheDevice) {
    if (NATIVE_AUDIT_ARCH == 0) {
        GTEST_SKIP() << "no system call filter for this architecture";
    }
    // A system call filter cannot be taken off again, so it is installed in a child, which sends
    // its findings back as one string.
    std::string report = in_child([] {
        if (!deny_syscalls({{SYS_getrandom, ENOSYS}})) {
            return std::string("filter not installed");
        }
        // The direct call shows that the denial is in force; without it, rand() could have used
        // the system call unnoticed.
        std::string direct = outcome(unix::getrandom());
        std::size_t fds = open_descriptors();
        std::uint64_t before = wall_nanos();
        Bytes b = rand();
        std::uint64_t after = wall_nanos();
        // Bytes that do not decode to a time within the short span between the two clock readings
        // are taken as coming from the device.
        return direct + (open_descriptors() == fds ? ", none left open" : ", descriptor leaked") +
               (looks_like_fallback(b, before, after) ? ", from the fallback" : ", from the device");
    });
    EXPECT_EQ(report, "Function not implemented (os error 38), none left open, from the device");
}

TEST(Rand, WithoutTheSystemCallAndTheDeviceFallsBack) {
    if (NATIVE_AUDIT_ARCH == 0) {
        GTEST_SKIP() << "no system call filter for this architecture";
    }
    std::string report = in_child([] {
        // Opening a file can reach the kernel as openat or as open, depending on the C library, so
        // both are denied where the architecture has both. With these denied, /proc/self/fd cannot
        // be listed either, so this test does not count descriptors.
        std::vector<Denial> denials = {{SYS_getrandom, ENOSYS}, {SYS_openat, ENOENT}};
#ifdef SYS_open
        denials.push_back({SYS_open, ENOENT});
#endif
        if (!deny_syscalls(denials)) {
            return std::string("filter not installed");
        }
        // Confirms that the device is really out of reach before rand() is judged.
        std::string device = outcome(unix::dev_urandom());
        std::uint64_t before = wall_nanos();
        Bytes b = rand();
        std::uint64_t after = wall_nanos();
        return device + (looks_like_fallback(b, before, after) ? ", from the fallback" : ", not from the fallback");
    });
    EXPECT_EQ(report, "No such file or directory (os error 2), from the fallback");
}

}  // namespace
}  // namespace mivo_ptp_helper::rand
