// Receive-stamp latency: the generator stamps each SYNC with its send time,
// the relay stamps the frame with its receive time; the difference is the
// time from the generator's clock reading to the relay's, through the veth,
// the socket queue and the relay's wake-up.
#include "relay_run.hpp"
#include "scenarios.hpp"
#include "stats.hpp"
#include "sync_stamp.hpp"

namespace mivo_bench {

namespace {
// The first messages meet cold caches and a relay that has just started.
constexpr std::size_t WARM_UP_MESSAGES = 200;
}  // namespace

ScenarioResult run_latency(const MeasureOptions& o) {
    std::expected<StartedRelay, std::string> relay = start_relay(o.relay, std::chrono::seconds(10));
    if (!relay) {
        return std::unexpected(relay.error());
    }
    std::vector<std::int64_t> samples;
    samples.reserve(o.rate * o.duration_ms / 1000 + 1000);
    std::uint64_t received = 0;
    const RelayRun::FrameHandler on_frame = [&](const mivo_ptp::Frame& f) {
        const mivo_ptp::PacketFrame* p = std::get_if<mivo_ptp::PacketFrame>(&f);
        if (p == nullptr || p->general) {
            return;
        }
        std::optional<std::uint64_t> sent = sync_send_time(p->message);
        if (sent && ++received > WARM_UP_MESSAGES) {
            samples.push_back(static_cast<std::int64_t>(p->timestamp - *sent));
        }
    };
    std::expected<Loadgen, std::string> gen = Loadgen::start(o.peer, o.rate, UINT64_MAX, o.duration_ms);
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
    const std::uint64_t sent = (*end)->sent;
    relay->run.pump_until([&] { return received >= sent; }, 300, on_frame);
    Distribution d = distribution(samples);
    emit("sent", static_cast<double>(sent));
    emit("received", static_cast<double>(received));
    emit("loss_pct", sent > 0 ? 100.0 * static_cast<double>(sent - std::min(sent, received)) / static_cast<double>(sent) : 0);
    emit("p50_us", d.p50_us);
    emit("p99_us", d.p99_us);
    emit("max_us", d.max_us);
    append_samples(o.samples_file, samples);
    return end_relay(relay->run, std::chrono::seconds(10));
}

}  // namespace mivo_bench
