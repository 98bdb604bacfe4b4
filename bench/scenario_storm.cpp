// Storm: what a multicast end-to-end network of many slaves sends past a
// helper, DELAY_REQ to port 319 and DELAY_RESP for other clocks to port 320,
// each at --storm-rate per second, beside a paced SYNC stream at --rate. The
// relay forwards only the SYNC messages. Its CPU time over the run (user and
// system, from /proc/PID/stat in clock ticks and from /proc/PID/schedstat in
// nanoseconds) gives the cost per second and per dropped datagram; the SYNC
// stamps give the receive latency under the storm. --storm-rate 0 is the
// same run without the storm.
#include "relay_run.hpp"
#include "scenarios.hpp"
#include "stats.hpp"
#include "sync_stamp.hpp"

namespace mivo_bench {

ScenarioResult run_storm(const MeasureOptions& o) {
    std::expected<StartedRelay, std::string> relay = start_relay(o.relay, std::chrono::seconds(10));
    if (!relay) {
        return std::unexpected(relay.error());
    }
    std::vector<std::int64_t> samples;
    samples.reserve(o.rate * o.duration_ms / 1000 + 100);
    std::uint64_t received = 0;
    const RelayRun::FrameHandler on_frame = [&](const mivo_ptp::Frame& f) {
        const mivo_ptp::PacketFrame* p = std::get_if<mivo_ptp::PacketFrame>(&f);
        std::optional<std::uint64_t> sent = p != nullptr && !p->general ? sync_send_time(p->message) : std::nullopt;
        if (sent) {
            ++received;
            samples.push_back(static_cast<std::int64_t>(p->timestamp - *sent));
        }
    };
    const pid_t pid = relay->run.relay_pid();
    const CpuTime before = cpu_time(pid);
    std::expected<Loadgen, std::string> syncs = Loadgen::start(o.peer, o.rate, UINT64_MAX, o.duration_ms);
    std::optional<Loadgen> storm;
    if (syncs && o.storm_rate > 0) {
        std::expected<Loadgen, std::string> s = Loadgen::start(o.peer, o.storm_rate, UINT64_MAX, o.duration_ms, true);
        if (!s) {
            return std::unexpected(s.error());
        }
        storm.emplace(std::move(*s));
    }
    if (!syncs) {
        return std::unexpected(syncs.error());
    }
    std::optional<std::expected<LoadgenResult, std::string>> sync_end;
    std::optional<std::expected<LoadgenResult, std::string>> storm_end;
    while (!sync_end || (storm && !storm_end)) {
        relay->run.pump(2'000, on_frame);
        sync_end = sync_end ? sync_end : syncs->poll_end();
        storm_end = storm && !storm_end ? storm->poll_end() : storm_end;
    }
    if (!*sync_end) {
        return std::unexpected(sync_end->error());
    }
    if (storm && !*storm_end) {
        return std::unexpected(storm_end->error());
    }
    const std::uint64_t sent = (*sync_end)->sent;
    relay->run.pump_until([&] { return received >= sent; }, 300, on_frame);
    const CpuTime after = cpu_time(pid);
    const double seconds = static_cast<double>(o.duration_ms) / 1000.0;
    // Each storm step is one DELAY_REQ and one DELAY_RESP.
    const double dropped = storm ? 2.0 * static_cast<double>((*storm_end)->sent) : 0;
    Distribution d = distribution(samples);
    emit("sync_sent", static_cast<double>(sent));
    emit("sync_received", static_cast<double>(received));
    emit("storm_sent", dropped);
    emit("p50_us", d.p50_us);
    emit("p99_us", d.p99_us);
    emit("cpu_ms_per_s", (after.stat_ms - before.stat_ms) / seconds);
    emit("sched_cpu_ms_per_s", (after.schedstat_ms - before.schedstat_ms) / seconds);
    if (dropped > 0) {
        emit("cpu_us_per_dropped", (after.schedstat_ms - before.schedstat_ms) * 1000.0 / dropped);
    }
    return end_relay(relay->run, std::chrono::seconds(10));
}

}  // namespace mivo_bench
