// The library clock's read path: what an application's now() costs, that is
// one CLOCK_MONOTONIC reading, one SnapshotCell::read() and one
// ClockSnapshot::at(). Times batches of 16 calls with CLOCK_MONOTONIC
// (a single call is shorter than the clock's own reading) and prints the
// per-call p50/p99 over the batches, with min-max over 5 rounds, once with
// the writer publishing 8 times a second (the slave's rate at SYNC 8/s) and
// once with a writer publishing without pause (readers then retry). Heap
// calls per now() come from bench/alloc_count.cpp, preloaded: the program
// starts itself again with it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "mivo_ptp/clock_types.hpp"
#include "read_path_fixture.hpp"
#include "model/snapshot_cell.hpp"

namespace {

constexpr int BATCH = 16;
constexpr int BATCHES = 200'000;
constexpr int ROUNDS = 5;

using mivo_ptp::bench::monotonic_ns;

/// What an application calls.
mivo_ptp::ClockReading now(const mivo_ptp::SnapshotCell& cell) {
    return cell.read().at(monotonic_ns());
}

/// Its parts alone, to tell the clock's reading from the library's share.
mivo_ptp::ClockReading clock_only(const mivo_ptp::SnapshotCell&) {
    return {{}, monotonic_ns(), mivo_ptp::ClockState::locked};
}

mivo_ptp::ClockReading snapshot_only(const mivo_ptp::SnapshotCell& cell) {
    static std::uint64_t t = 1'000;
    return cell.read().at(t += 100);
}

using Call = mivo_ptp::ClockReading (*)(const mivo_ptp::SnapshotCell&);

struct Figures {
    double p50 = 0, p99 = 0;
};

Figures round(const mivo_ptp::SnapshotCell& cell, Call call) {
    std::vector<double> per_call(BATCHES);
    std::uint64_t sink = 0;
    for (int b = 0; b < BATCHES; ++b) {
        std::uint64_t start = monotonic_ns();
        for (int i = 0; i < BATCH; ++i) {
            sink += call(cell).bound_ns;
        }
        per_call[static_cast<std::size_t>(b)] = static_cast<double>(monotonic_ns() - start) / BATCH;
    }
    std::ranges::sort(per_call);
    if (sink == 42) {
        std::puts("");
    }
    return {per_call[BATCHES / 2], per_call[BATCHES * 99 / 100]};
}

void measure(const char* name, Call call, bool busy_writer) {
    mivo_ptp::SnapshotCell cell;
    cell.publish(mivo_ptp::bench::locked_snapshot(1));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::uint64_t n = 2;
        while (!done.load(std::memory_order_relaxed)) {
            cell.publish(mivo_ptp::bench::locked_snapshot(n++));
            if (!busy_writer) {
                std::this_thread::sleep_for(std::chrono::milliseconds(125));
            }
        }
    });
    std::vector<double> p50, p99;
    for (int r = 0; r < ROUNDS; ++r) {
        Figures f = round(cell, call);
        p50.push_back(f.p50);
        p99.push_back(f.p99);
    }
    done = true;
    writer.join();
    std::ranges::sort(p50);
    std::ranges::sort(p99);
    std::printf("%s: p50 %.1f ns (%.1f-%.1f), p99 %.1f ns (%.1f-%.1f) per call\n", name,
                p50[ROUNDS / 2], p50.front(), p50.back(), p99[ROUNDS / 2], p99.front(), p99.back());
}

/// The counts the preloaded shim appends on SIGUSR1: malloc calloc realloc free.
std::vector<unsigned long> heap_calls(const char* file) {
    raise(SIGUSR1);
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line)) {
        last = line;
    }
    std::vector<unsigned long> counts;
    std::size_t pos = 0;
    while (pos < last.size()) {
        std::size_t used = 0;
        counts.push_back(std::stoul(last.substr(pos), &used));
        pos += used + 1;
    }
    return counts;
}

void count_heap_calls(const char* file) {
    constexpr int CALLS = 1'000'000;
    mivo_ptp::SnapshotCell cell;
    cell.publish(mivo_ptp::bench::locked_snapshot(1));
    std::uint64_t sink = 0;
    // The counting's own heap calls (the file's reading), measured empty.
    auto counted = [&](int n) {
        std::vector<unsigned long> before = heap_calls(file);
        for (int i = 0; i < n; ++i) {
            sink += now(cell).bound_ns;
        }
        std::vector<unsigned long> after = heap_calls(file);
        long calls = 0;
        for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
            calls += static_cast<long>(after[i] - before[i]);
        }
        return calls;
    };
    long own = counted(0);
    long calls = counted(CALLS) - own;
    std::printf("heap calls: %ld in %d now() calls (%.6f per call)%s\n", calls, CALLS,
                static_cast<double>(calls) / CALLS, sink == 42 ? " " : "");
}

}  // namespace

int main(int, char** argv) {
    const char* file = std::getenv("MIVO_ALLOC_COUNT_FILE");
    if (file == nullptr) {
        std::string path = "/tmp/clock-now-bench-" + std::to_string(getpid()) + ".alloc";
        setenv("MIVO_ALLOC_COUNT_FILE", path.c_str(), 1);
        setenv("LD_PRELOAD", MIVO_ALLOC_COUNT_SHIM, 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    measure("now(), writer at 8/s", now, false);
    measure("now(), writer without pause", now, true);
    measure("CLOCK_MONOTONIC reading alone", clock_only, false);
    measure("read() + at() alone, writer at 8/s", snapshot_only, false);
    count_heap_calls(file);
    unlink(file);
}
