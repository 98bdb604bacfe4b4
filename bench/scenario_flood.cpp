// Flood: the generator sends as fast as its socket takes messages; the rate
// is the relay's, from the stamps of its first and last frames, and the loss
// is what the kernel dropped in front of it (its socket queue overflowing).
// When the relay keeps up, the rate is the generator's; its CPU time per
// relayed datagram (and the share of a CPU it used) then tells how far it is
// from its own limit.
#include <algorithm>

#include "relay_run.hpp"
#include "scenarios.hpp"
#include "stats.hpp"

namespace mivo_bench {

ScenarioResult run_flood(const MeasureOptions& o) {
    std::expected<StartedRelay, std::string> relay = start_relay(o.relay, std::chrono::seconds(10));
    if (!relay) {
        return std::unexpected(relay.error());
    }
    std::uint64_t received = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    const RelayRun::FrameHandler on_frame = [&](const mivo_ptp::Frame& f) {
        const mivo_ptp::PacketFrame* p = std::get_if<mivo_ptp::PacketFrame>(&f);
        if (p == nullptr) {
            return;
        }
        first = received++ == 0 ? p->timestamp : first;
        last = p->timestamp;
    };
    const CpuTime before = cpu_time(relay->run.relay_pid());
    std::expected<Loadgen, std::string> gen = Loadgen::start(o.peer, 0, UINT64_MAX, o.duration_ms);
    if (!gen) {
        return std::unexpected(gen.error());
    }
    std::optional<std::expected<LoadgenResult, std::string>> end;
    while (!(end = gen->poll_end())) {
        relay->run.pump(2'000, on_frame);
    }
    if (!*end) {
        return std::unexpected(end->error());
    }
    const LoadgenResult sent = **end;
    relay->run.pump_until([&] { return received >= sent.sent; }, 300, on_frame);
    const double cpu_ms = cpu_time(relay->run.relay_pid()).schedstat_ms - before.schedstat_ms;
    const double span_s = static_cast<double>(last - first) / 1e9;
    emit("sent", static_cast<double>(sent.sent));
    emit("received", static_cast<double>(received));
    emit("generator_rate", static_cast<double>(sent.sent) * 1e9 / static_cast<double>(std::max<std::uint64_t>(sent.elapsed_ns, 1)));
    emit("relayed_rate", span_s > 0 ? static_cast<double>(received - 1) / span_s : 0);
    emit("loss_pct", sent.sent > 0 ? 100.0 * static_cast<double>(sent.sent - std::min(sent.sent, received)) / static_cast<double>(sent.sent) : 0);
    emit("cpu_us_per_relayed", received > 0 ? cpu_ms * 1000.0 / static_cast<double>(received) : 0);
    emit("cpu_share_pct", 100.0 * cpu_ms / static_cast<double>(std::max<std::uint64_t>(o.duration_ms, 1)));
    emit("peak_rss_kb", static_cast<double>(peak_rss_kb(relay->run.relay_pid())));
    return end_relay(relay->run, std::chrono::seconds(10));
}

}  // namespace mivo_bench
