/*
 * Runs the relay as a child process, decodes the frames it writes and reads its processor time and
 * memory from /proc. The work centres on pump, which waits for output on both pipes, hands decoded
 * frames to a handler and throws error output away; wait_clock_id, pump_until and finish are loops
 * around it. The relay can stall on a full pipe whenever nobody pumps. start_relay takes the clock
 * identity off the stream first, and end_relay closes the relay's input and demands a clean exit.
 */
#include "relay_run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "clock.hpp"

namespace mivo_bench {

namespace {
// A larger pipe lets a flood run without the measurer's reads pacing the relay.
constexpr int STDOUT_PIPE_SIZE = 1 << 20;
}  // namespace

std::expected<RelayRun, std::string> RelayRun::start(const std::vector<std::string>& argv) {
    std::expected<mivo_ptp::HelperProcess, std::string> p = mivo_ptp::HelperProcess::spawn(argv);
    if (!p) {
        return std::unexpected(p.error());
    }
    (void)fcntl(p->stdout_fd(), F_SETPIPE_SZ, STDOUT_PIPE_SIZE);
    RelayRun run(std::move(*p));
    // A helper with --unicast frames what it receives with the sender.
    run.decoder_ = mivo_ptp::FrameDecoder(std::find(argv.begin(), argv.end(), "--unicast") != argv.end());
    return run;
}

std::expected<std::uint64_t, std::string> RelayRun::wait_clock_id(std::chrono::milliseconds timeout) {
    std::optional<mivo_ptp::Frame> first;
    const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(timeout.count()) * 1'000'000u;
    // Waits in slices of at most 10 ms, so that the deadline is checked even if the relay stays
    // silent.
    while (!first && now_ns() < deadline) {
        if (!pump(10'000, [&](const mivo_ptp::Frame& f) { first = f; })) {
            break;
        }
    }
    // Tests the frame and not the result of pump, which can deliver a frame and find the end of
    // the output in the same call.
    if (!first) {
        return std::unexpected("the relay wrote no frame");
    }
    const mivo_ptp::ClockIdFrame* id = std::get_if<mivo_ptp::ClockIdFrame>(&*first);
    if (id == nullptr) {
        return std::unexpected("the relay's first frame is not CLOCK_ID: " + mivo_ptp::describe(*first));
    }
    std::uint64_t v = 0;
    // Puts the first byte on top: 00 11 22 ff fe 33 44 55 becomes 0x001122fffe334455.
    for (std::uint8_t b : id->clock_identity) {
        v = (v << 8) | b;
    }
    return v;
}

// Returns false once the relay's output has ended or could not be decoded. A timeout returns true,
// so callers have to keep their own deadline.
bool RelayRun::pump(std::int64_t timeout_us, const FrameHandler& on_frame) {
    if (!stdout_open_) {
        return false;
    }
    // poll skips a negative descriptor. Without the -1, an ended error pipe would report its
    // hang-up at once in every call, and the wait would turn into a busy loop.
    pollfd fds[2] = {{process_.stdout_fd(), POLLIN, 0}, {stderr_open_ ? process_.stderr_fd() : -1, POLLIN, 0}};
    // Splits microseconds into seconds and nanoseconds: 1,500,000 becomes 1 s and 500,000,000 ns.
    timespec t{static_cast<time_t>(timeout_us / 1'000'000), static_cast<long>(timeout_us % 1'000'000) * 1000};
    int rc = ppoll(fds, 2, &t, nullptr);
    // A wait cut short by a signal is treated like a timeout; the caller simply pumps again.
    if (rc <= 0) {
        return true;
    }
    if (fds[1].revents != 0) {
        read_stderr();
    }
    // Tests for any event and not just POLLIN, since a hang-up must also lead to a read, whose
    // result of 0 marks the end.
    if (fds[0].revents != 0) {
        read_stdout(on_frame);
    }
    return stdout_open_;
}

// Reads until the pipe is empty, which needs a non-blocking descriptor. The handler runs inside
// this loop, so a slow one delays the emptying of the pipe.
void RelayRun::read_stdout(const FrameHandler& on_frame) {
    for (;;) {
        ssize_t n = read(process_.stdout_fd(), buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        if (n <= 0) {
            stdout_open_ = false;
            return;
        }
        decoder_.feed(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
        for (;;) {
            std::expected<std::optional<mivo_ptp::Frame>, mivo_ptp::DecodeError> f = decoder_.next();
            if (!f) {
                std::fprintf(stderr, "measure: bad frame from the relay: %s\n", f.error().message.c_str());
                // A decoding error is handled like the end of the output: later calls of pump
                // return false at once.
                stdout_open_ = false;
                return;
            }
            // No complete frame is left; the decoder needs more bytes, so go back to reading.
            if (!*f) {
                break;
            }
            on_frame(**f);
        }
    }
}

void RelayRun::read_stderr() {
    std::uint8_t sink[4096];
    for (;;) {
        ssize_t n = read(process_.stderr_fd(), sink, sizeof sink);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a real error closes the stream for good; EAGAIN just means empty for now.
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            stderr_open_ = false;
        }
        if (n <= 0) {
            return;
        }
    }
}

// Stops when done says so, when the output ends, or when no frame has come for quiet_ms. done is
// asked between pumps, so the handler may see more frames than were needed.
void RelayRun::pump_until(const std::function<bool()>& done, std::int64_t quiet_ms, const FrameHandler& on_frame) {
    std::uint64_t last = now_ns();
    const FrameHandler counting = [&](const mivo_ptp::Frame& f) {
        // Restarts the quiet period, so a slow relay is not cut off while frames keep coming.
        last = now_ns();
        on_frame(f);
    };
    while (!done() && now_ns() - last < static_cast<std::uint64_t>(quiet_ms) * 1'000'000u) {
        if (!pump(5'000, counting)) {
            return;
        }
    }
}

std::expected<void, std::string> RelayRun::write_stdin(std::span<const std::uint8_t> bytes) {
    return process_.write_stdin(bytes);
}

// Closing the input tells the relay to end. The loop keeps reading and drops the frames, because a
// relay blocked on a full output pipe could not exit.
std::expected<mivo_ptp::ExitInfo, std::string> RelayRun::finish(std::chrono::milliseconds timeout) {
    process_.close_stdin();
    const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(timeout.count()) * 1'000'000u;
    while (now_ns() < deadline) {
        pump(10'000, [](const mivo_ptp::Frame&) {});
        if (std::optional<mivo_ptp::ExitInfo> e = process_.wait(std::chrono::milliseconds(0))) {
            return *e;
        }
    }
    return std::unexpected("the relay did not end after its standard input was closed");
}

// The spawned process may be a wrapper with the relay as its child, so this follows the first
// child down to a process without one: 100 with child 101 gives 101. If the list cannot be read,
// the pid reached so far is returned.
pid_t RelayRun::relay_pid() const {
    pid_t pid = process_.pid();
    for (;;) {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t child = 0;
        if (!(children >> child) || child <= 0) {
            return pid;
        }
        pid = child;
    }
}

// Call it before the process has been waited for, because its /proc entry is gone afterwards. The
// same holds for peak_rss_kb.
CpuTime cpu_time(pid_t pid) {
    CpuTime t;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    // Skips fields 3 to 13, so that the next two reads get field 14, user time, and field 15,
    // system time.
    for (int i = 3; i < 14 && rest >> field; ++i) {
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    rest >> utime >> stime;
    // Clock ticks are coarse: at 100 per second, 25 + 5 ticks make 300 ms, in steps of 10 ms. The
    // value from schedstat below is in nanoseconds and resolves short runs better.
    t.stat_ms = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long on_cpu_ns = 0;
    sched >> on_cpu_ns;
    t.schedstat_ms = static_cast<double>(on_cpu_ns) / 1e6;
    return t;
}

std::uint64_t peak_rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel's high-water mark of resident memory, so one reading late in the run covers
        // its whole length. The number ends at the blank before the unit.
        if (line.starts_with("VmHWM:")) {
            std::istringstream in(line.substr(6));
            std::uint64_t kb = 0;
            in >> kb;
            return kb;
        }
    }
    return 0;
}

}  // namespace mivo_bench

namespace mivo_bench {

// On success the clock identity frame has already been consumed, so the caller's first pump starts
// with what follows it.
std::expected<StartedRelay, std::string> start_relay(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds timeout) {
    std::expected<RelayRun, std::string> run = RelayRun::start(argv);
    if (!run) {
        return std::unexpected(run.error());
    }
    std::expected<std::uint64_t, std::string> id = run->wait_clock_id(timeout);
    if (!id) {
        return std::unexpected(id.error());
    }
    return StartedRelay{std::move(*run), *id};
}

std::expected<void, std::string> end_relay(RelayRun& relay, std::chrono::milliseconds timeout) {
    std::expected<mivo_ptp::ExitInfo, std::string> e = relay.finish(timeout);
    if (!e) {
        return std::unexpected(e.error());
    }
    // Turns a death by signal or a non-zero status into an error, so a relay that crashed while
    // closing down does not count as a good run.
    if (!e->exited || e->code != 0) {
        return std::unexpected("relay " + e->describe());
    }
    return {};
}

}  // namespace mivo_bench
