// Heap calls on the relay's hot paths. The relay runs under the counting
// shim; after a warm-up of each path the measurer takes a snapshot of the
// counts (SIGUSR1), drives a known number of datagrams or sent messages, and
// takes another. Startup and the warm-up are outside both deltas.
#include <array>
#include <fstream>
#include <signal.h>
#include <unistd.h>

#include "clock.hpp"
#include "mivo_ptp/ptp.hpp"
#include "relay_run.hpp"
#include "scenarios.hpp"
#include "stats.hpp"

namespace mivo_bench {

namespace {

using Counts = std::array<std::uint64_t, 4>;  // malloc calloc realloc free

// The warm-ups are small because they only have to exercise each path before its first snapshot.
// At the rates used below, 500 datagrams take about 50 ms and 5000 about 250 ms.
constexpr std::uint64_t RECEIVE_WARM_UP = 500;
constexpr std::uint64_t RECEIVE_COUNT = 5000;
constexpr std::uint64_t SEND_WARM_UP = 50;
constexpr std::uint64_t SEND_COUNT = 1000;

// Reads the whole file again on each call and gives the reports in file order. A file that cannot
// be opened gives an empty list, and a last group of fewer than four numbers is not counted.
std::vector<Counts> read_reports(const std::string& path) {
    std::vector<Counts> reports;
    std::ifstream in(path);
    Counts c{};
    while (in >> c[0] >> c[1] >> c[2] >> c[3]) {
        reports.push_back(c);
    }
    return reports;
}

// Holds a reference to the relay, which must therefore outlive the probe and stay where it is.
class AllocProbe {
public:
    AllocProbe(RelayRun& relay, std::string path) : relay_(relay), path_(std::move(path)) {}

    std::expected<Counts, std::string> snapshot() {
        // Counted before the signal is sent: a report written quickly would otherwise pass for an
        // old one and the wait would run into its deadline.
        std::size_t before = read_reports(path_).size();
        ::kill(relay_.relay_pid(), SIGUSR1);
        const std::uint64_t deadline = now_ns() + 3'000'000'000u;
        while (now_ns() < deadline) {
            std::vector<Counts> r = read_reports(path_);
            if (r.size() > before) {
                return r.back();
            }
            // Waits up to 1 ms for output between two looks at the file, and keeps the relay's
            // pipes drained meanwhile. Frames that arrive here are dropped and count towards no
            // total.
            relay_.pump(1'000, [](const mivo_ptp::Frame&) {});
        }
        return std::unexpected("no report from the allocation counter in " + path_);
    }

private:
    RelayRun& relay_;
    std::string path_;
};

// Sums the growth of the first three counters; frees are reported separately. From {10, 2, 1, 9}
// to {14, 2, 2, 12} it gives 4 + 0 + 1 = 5.
std::uint64_t allocations(const Counts& from, const Counts& to) {
    return (to[0] - from[0]) + (to[1] - from[1]) + (to[2] - from[2]);
}

// Sends `count` SYNC messages paced at `rate` and waits for their frames.
std::expected<std::uint64_t, std::string> relay_datagrams(const MeasureOptions& o, RelayRun& relay,
                                                          std::uint64_t rate, std::uint64_t count) {
    std::uint64_t received = 0;
    const RelayRun::FrameHandler on_frame = [&](const mivo_ptp::Frame& f) {
        received += std::holds_alternative<mivo_ptp::PacketFrame>(f) ? 1 : 0;
    };
    // The message count is meant to end the generator; the 60 s duration is far above what either
    // call needs.
    std::expected<Loadgen, std::string> gen = Loadgen::start(o.peer, rate, count, 60'000);
    if (!gen) {
        return std::unexpected(gen.error());
    }
    std::optional<std::expected<LoadgenResult, std::string>> end;
    // An empty result means the generator is still running. Pumping in the meantime keeps the
    // relay from blocking on a full output pipe.
    while (!(end = gen->poll_end())) {
        relay.pump(2'000, on_frame);
    }
    if (!*end) {
        return std::unexpected(end->error());
    }
    // Frames may still be under way when the generator ends. A lost datagram would never arrive,
    // so 300 ms without a frame also ends the wait, and the result may be below the number sent.
    relay.pump_until([&] { return received >= (*end)->sent; }, 300, on_frame);
    return received;
}

// Sends `count` DELAY_REQ messages through the relay, one at a time.
std::expected<std::uint64_t, std::string> send_messages(RelayRun& relay, std::uint64_t identity,
                                                        std::uint64_t count) {
    std::uint64_t acks = 0;
    const RelayRun::FrameHandler on_frame = [&](const mivo_ptp::Frame& f) {
        acks += std::holds_alternative<mivo_ptp::SendTimeAckFrame>(f) ? 1 : 0;
    };
    for (std::uint64_t i = 0; i < count; ++i) {
        // The loop index is the sequence number, cut to 16 bits; the counts used here stay far
        // below the wrap at 65536.
        std::vector<std::uint8_t> msg = mivo_ptp::build_delay_req(mivo_ptp::clock_identity_from_u64(identity), 1,
                                                                  static_cast<std::uint16_t>(i), 0, {});
        if (std::expected<void, std::string> w = relay.write_stdin(mivo_ptp::encode_packet_frame(false, 0, 0, msg));
            !w) {
            return std::unexpected(w.error());
        }
        // Message i is done when i + 1 acknowledgements have come, so the first waits for one.
        // This keeps a single message in flight; a second without frames ends the wait without an
        // error.
        relay.pump_until([&] { return acks > i; }, 1000, on_frame);
    }
    return acks;
}

}  // namespace

// Each step runs only if the one before succeeded and otherwise passes its error on, so checking
// the last snapshot covers them all, and the earlier results may be dereferenced after it.
ScenarioResult run_alloc(const MeasureOptions& o) {
    std::expected<StartedRelay, std::string> relay = start_relay(o.relay, std::chrono::seconds(10));
    if (!relay) {
        return std::unexpected(relay.error());
    }
    AllocProbe probe(relay->run, o.alloc_file);
    std::expected<std::uint64_t, std::string> warm = relay_datagrams(o, relay->run, 10'000, RECEIVE_WARM_UP);
    std::expected<Counts, std::string> c1 = warm ? probe.snapshot() : std::unexpected(warm.error());
    std::expected<std::uint64_t, std::string> relayed =
        c1 ? relay_datagrams(o, relay->run, 20'000, RECEIVE_COUNT) : std::unexpected(c1.error());
    std::expected<Counts, std::string> c2 = relayed ? probe.snapshot() : std::unexpected(relayed.error());
    std::expected<std::uint64_t, std::string> warm_sent =
        c2 ? send_messages(relay->run, relay->clock_identity, SEND_WARM_UP) : std::unexpected(c2.error());
    // A fresh snapshot instead of reusing c2, because the heap calls of the send warm-up lie
    // between the two.
    std::expected<Counts, std::string> c3 = warm_sent ? probe.snapshot() : std::unexpected(warm_sent.error());
    std::expected<std::uint64_t, std::string> sent =
        c3 ? send_messages(relay->run, relay->clock_identity, SEND_COUNT) : std::unexpected(c3.error());
    std::expected<Counts, std::string> c4 = sent ? probe.snapshot() : std::unexpected(sent.error());
    if (!c4) {
        return std::unexpected(c4.error());
    }
    // Gives 0 for a count of 0 instead of dividing by it. Five allocations over 5000 datagrams
    // give 0.001.
    auto per = [](std::uint64_t n, std::uint64_t d) { return d > 0 ? static_cast<double>(n) / static_cast<double>(d) : 0.0; };
    emit("relayed", static_cast<double>(*relayed));
    // The divisor is what the relay delivered, not what the generator sent, so datagrams lost
    // before the relay do not lower the figure.
    emit("allocs_per_datagram", per(allocations(*c1, *c2), *relayed));
    emit("frees_per_datagram", per((*c2)[3] - (*c1)[3], *relayed));
    emit("sent", static_cast<double>(*sent));
    emit("allocs_per_send", per(allocations(*c3, *c4), *sent));
    emit("frees_per_send", per((*c4)[3] - (*c3)[3], *sent));
    return end_relay(relay->run, std::chrono::seconds(10));
}

}  // namespace mivo_bench
