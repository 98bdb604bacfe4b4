// The time page's read path against a bare CLOCK_MONOTONIC reading, side by
// side: a reader's now() is one CLOCK_MONOTONIC reading, a copy under the
// page's sequence lock and the snapshot's arithmetic. Times batches of 16
// calls with CLOCK_MONOTONIC (one call is shorter than the clock's own
// reading) and prints the per-call p50/p99 over the batches: first on one
// CPU, rounds alternating between the two, with the writer publishing 8
// times a second (the daemon's rate at SYNC 8/s) and without pause; then
// with one reader pinned to every CPU at once. Heap calls per now() come
// from bench/alloc_count.cpp, preloaded: the program starts itself again
// with it.
//
//   time-page-bench                 the figures above
//   time-page-bench --loop N PAGE   N calls of now() on PAGE (-: a page of its
//                                   own, written 8 times a second), nothing else
//                                   (for strace: the system calls of N = 10
//                                   and of N = 10^7 are the same)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/time_page_writer.hpp"
#include "mivo_ptp/time_reader.hpp"
#include "read_path_fixture.hpp"

namespace {

namespace m = mivo_ptp;

constexpr int BATCH = 16;
constexpr int BATCHES = 100'000;
constexpr int ROUNDS = 5;

using mivo_ptp::bench::monotonic_ns;

/// A page in a directory of its own, and a writer thread on it.
class Publisher {
public:
    Publisher(const std::string& dir, bool busy)
        : page_(*m::TimePageWriter::create(dir, "bench", 0644)), thread_([this, busy] { run(busy); }) {}
    ~Publisher() {
        done_ = true;
        thread_.join();
    }
    const std::string& path() const { return page_.path(); }

private:
    void run(bool busy) {
        for (std::uint64_t n = 1; !done_.load(std::memory_order_relaxed); ++n) {
            page_.publish(mivo_ptp::bench::locked_snapshot(n), monotonic_ns());
            if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(125));
        }
    }
    m::TimePageWriter page_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::uint64_t sink = 0;

struct Figures {
    double p50 = 0, p99 = 0;
};

template <typename Call>
Figures round(Call call) {
    std::vector<double> per_call(BATCHES);
    for (int b = 0; b < BATCHES; ++b) {
        std::uint64_t start = monotonic_ns();
        for (int i = 0; i < BATCH; ++i) sink += call();
        per_call[static_cast<std::size_t>(b)] = static_cast<double>(monotonic_ns() - start) / BATCH;
    }
    std::ranges::sort(per_call);
    return {per_call[BATCHES / 2], per_call[BATCHES * 99 / 100]};
}

std::uint64_t page_now(const m::TimeReader& r) {
    std::expected<m::time_page::PageReading, m::time_page::PageError> t = r.now();
    return t ? t->reading.bound_ns : 1;
}

/// Rounds alternating between now() and the bare reading.
struct SideBySide {
    std::vector<Figures> page, bare;
};

SideBySide side_by_side(const m::TimeReader& reader, int rounds) {
    SideBySide s;
    for (int r = 0; r < rounds; ++r) {
        s.page.push_back(round([&] { return page_now(reader); }));
        s.bare.push_back(round([] { return monotonic_ns(); }));
    }
    return s;
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

void print_side_by_side(const char* name, const SideBySide& s) {
    std::vector<double> p50, p99, b50, b99, r50, r99;
    for (std::size_t i = 0; i < s.page.size(); ++i) {
        p50.push_back(s.page[i].p50);
        p99.push_back(s.page[i].p99);
        b50.push_back(s.bare[i].p50);
        b99.push_back(s.bare[i].p99);
        r50.push_back(s.page[i].p50 / s.bare[i].p50);
        r99.push_back(s.page[i].p99 / s.bare[i].p99);
    }
    auto range = [](std::vector<double> v) {
        std::ranges::sort(v);
        return std::pair{v.front(), v.back()};
    };
    std::printf("%s:\n  now()            p50 %6.1f ns  p99 %6.1f ns\n  CLOCK_MONOTONIC  p50 %6.1f ns  p99 %6.1f ns\n"
                "  ratio            p50 %.2f (%.2f-%.2f)  p99 %.2f (%.2f-%.2f) over %zu rounds\n",
                name, median(p50), median(p99), median(b50), median(b99), median(r50), range(r50).first,
                range(r50).second, median(r99), range(r99).first, range(r99).second, s.page.size());
}

void on_every_cpu(const std::string& page) {
    unsigned cpus = std::thread::hardware_concurrency();
    std::vector<SideBySide> results(cpus);
    std::vector<std::thread> readers;
    for (unsigned c = 0; c < cpus; ++c) {
        readers.emplace_back([&, c] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(c, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            m::TimeReader reader = *m::TimeReader::open(page);
            results[c] = side_by_side(reader, 3);
        });
    }
    for (std::thread& t : readers) t.join();
    SideBySide all;
    for (const SideBySide& r : results) {
        all.page.insert(all.page.end(), r.page.begin(), r.page.end());
        all.bare.insert(all.bare.end(), r.bare.begin(), r.bare.end());
    }
    std::string name = "readers on all " + std::to_string(cpus) + " CPUs at once, writer at 8/s (rounds of every CPU)";
    print_side_by_side(name.c_str(), all);
}

/// The counts the preloaded shim appends on SIGUSR1: malloc calloc realloc free.
long heap_calls(const char* file) {
    raise(SIGUSR1);
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    long total = 0;
    for (std::size_t pos = 0, used = 0; pos < last.size(); pos += used + 1) total += std::stol(last.substr(pos), &used);
    return total;
}

void count_heap_calls(const char* file, const m::TimeReader& reader) {
    constexpr int CALLS = 1'000'000;
    auto counted = [&](int n) {
        long before = heap_calls(file);
        for (int i = 0; i < n; ++i) sink += page_now(reader);
        return heap_calls(file) - before;
    };
    long own = counted(0);  // the counting's own heap calls
    long calls = counted(CALLS) - own;
    std::printf("heap calls: %ld in %d now() calls\n", calls, CALLS);
}

int loop(long n, std::string page) {
    // "-": a page of this program's own, written 8 times a second.
    std::string dir = (std::filesystem::temp_directory_path() / ("time-page-loop-" + std::to_string(getpid()))).string();
    std::optional<Publisher> own;
    if (page == "-") {
        std::filesystem::create_directory(dir);
        own.emplace(dir, false);
        page = own->path();
    }
    std::expected<m::TimeReader, std::string> reader = m::TimeReader::open(page);
    if (!reader) {
        std::fprintf(stderr, "%s\n", reader.error().c_str());
        return 1;
    }
    for (long i = 0; i < n; ++i) sink += page_now(*reader);
    std::printf("%ld calls\n", n + static_cast<long>(sink == 42));
    own.reset();
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--loop") return loop(std::atol(argv[2]), argv[3]);
    const char* file = std::getenv("MIVO_ALLOC_COUNT_FILE");
    if (file == nullptr) {
        std::string path = "/tmp/time-page-bench-" + std::to_string(getpid()) + ".alloc";
        setenv("MIVO_ALLOC_COUNT_FILE", path.c_str(), 1);
        setenv("LD_PRELOAD", MIVO_ALLOC_COUNT_SHIM, 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    std::string dir = (std::filesystem::temp_directory_path() / ("time-page-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directory(dir);
    {
        Publisher slow(dir, false);
        m::TimeReader reader = *m::TimeReader::open(slow.path());
        print_side_by_side("one reader, writer at 8/s", side_by_side(reader, ROUNDS));
        count_heap_calls(file, reader);
        on_every_cpu(slow.path());
    }
    {
        Publisher busy(dir, true);
        m::TimeReader reader = *m::TimeReader::open(busy.path());
        print_side_by_side("one reader, writer without pause", side_by_side(reader, ROUNDS));
    }
    std::filesystem::remove_all(dir);
    unlink(file);
}
