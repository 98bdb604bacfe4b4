// One relay under measurement (the helper or the baseline, possibly behind
// a wrapper such as strace, valgrind, env or taskset): started with pipes on
// its three streams, its frames decoded as they come, its log records read
// and dropped so that it never blocks on standard error, and its end awaited.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/process.hpp"

namespace mivo_bench {

class RelayRun {
public:
    using FrameHandler = std::function<void(const mivo_ptp::Frame&)>;

    static std::expected<RelayRun, std::string> start(const std::vector<std::string>& argv);

    // Waits for the first frame, which must be CLOCK_ID; gives the identity
    // as a big-endian number.
    std::expected<std::uint64_t, std::string> wait_clock_id(std::chrono::milliseconds timeout);

    // Waits at most `timeout_us` for output and hands every complete frame
    // to `on_frame`. False once standard output has ended or failed to decode.
    bool pump(std::int64_t timeout_us, const FrameHandler& on_frame);

    // Keeps pumping until `done()` holds or `quiet_ms` pass without a frame.
    void pump_until(const std::function<bool()>& done, std::int64_t quiet_ms, const FrameHandler& on_frame);

    std::expected<void, std::string> write_stdin(std::span<const std::uint8_t> bytes);

    // Closes standard input (the relay's signal to end) and reaps it.
    std::expected<mivo_ptp::ExitInfo, std::string> finish(std::chrono::milliseconds timeout);

    // The process that relays: the spawned one, or the innermost child of a
    // wrapper that forks (strace -f, perf stat).
    pid_t relay_pid() const;
    pid_t spawned_pid() const { return process_.pid(); }

private:
    explicit RelayRun(mivo_ptp::HelperProcess process) : process_(std::move(process)) {}
    void read_stdout(const FrameHandler& on_frame);
    void read_stderr();

    mivo_ptp::HelperProcess process_;
    mivo_ptp::FrameDecoder decoder_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1 << 16);
    bool stdout_open_ = true;
    bool stderr_open_ = true;
};

// CPU time a process has used so far, in ms.
struct CpuTime {
    double stat_ms = 0;       // utime + stime of /proc/PID/stat (clock ticks)
    double schedstat_ms = 0;  // time on a CPU, /proc/PID/schedstat (ns)
};
CpuTime cpu_time(pid_t pid);

// "VmHWM" of /proc/PID/status in kB, 0 if unreadable.
std::uint64_t peak_rss_kb(pid_t pid);

}  // namespace mivo_bench

namespace mivo_bench {

struct StartedRelay {
    RelayRun run;
    std::uint64_t clock_identity;
};

// Starts the relay and waits for its CLOCK_ID frame.
std::expected<StartedRelay, std::string> start_relay(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds timeout);

// Ends the relay; an error text unless it exited with status 0.
std::expected<void, std::string> end_relay(RelayRun& relay, std::chrono::milliseconds timeout);

}  // namespace mivo_bench
