// Send path: DELAY_REQ messages with the relay's own clock identity, framed
// as EVENT on its standard input at a paced rate. The latency is from the
// send time the relay reports in SEND_TIME_ACK to the peer's reading of the
// clock right after its recvfrom, matched by sequence id.
#include <algorithm>

#include <unistd.h>

#include "clock.hpp"
#include "mivo_ptp/ptp.hpp"
#include "relay_run.hpp"
#include "scenarios.hpp"
#include "stats.hpp"

namespace mivo_bench {

namespace {

// A 16-bit sequence id has 65536 values, so no id repeats within a run and each one can index a
// table of this size directly.
constexpr std::size_t MAX_SEQUENCE_IDS = 65536;

// Frame i carries sequence id i, so one index finds the frame, its acknowledgement and its
// arrival. All frames are encoded before the paced loop, which keeps that work out of the send
// timing.
std::vector<std::vector<std::uint8_t>> delay_req_frames(std::uint64_t identity, std::size_t count) {
    std::vector<std::vector<std::uint8_t>> frames;
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> msg = mivo_ptp::build_delay_req(mivo_ptp::clock_identity_from_u64(identity), 1,
                                                                  static_cast<std::uint16_t>(i), 0, {});
        frames.push_back(mivo_ptp::encode_packet_frame(false, 0, i, msg));
    }
    return frames;
}

}  // namespace

ScenarioResult run_send(const MeasureOptions& o) {
    PeerReceiver receiver(o.peer);
    if (std::expected<void, std::string> r = receiver.ready(); !r) {
        return std::unexpected(r.error());
    }
    std::expected<StartedRelay, std::string> relay = start_relay(o.relay, std::chrono::seconds(10));
    if (!relay) {
        return std::unexpected(relay.error());
    }
    // At 1000 per second for 5000 ms this gives 5000 frames. At 20000 per second it would give
    // 100000, so the cap applies and the run ends after about 3.3 s.
    const std::size_t count = std::min<std::size_t>(o.rate * o.duration_ms / 1000, MAX_SEQUENCE_IDS);
    const std::vector<std::vector<std::uint8_t>> frames = delay_req_frames(relay->clock_identity, count);
    // Zero marks an id without an acknowledgement; the sampling loop below relies on it.
    std::vector<std::uint64_t> ack_time(MAX_SEQUENCE_IDS, 0);
    std::uint64_t acks = 0;
    const RelayRun::FrameHandler on_frame = [&](const mivo_ptp::Frame& f) {
        if (const mivo_ptp::SendTimeAckFrame* a = std::get_if<mivo_ptp::SendTimeAckFrame>(&f)) {
            ack_time[a->sequence_id] = a->send_time;
            ++acks;
        }
    };
    // Whole nanoseconds between sends: rate 3000 gives 333333. The max keeps a rate of 0 from
    // dividing by zero.
    const std::uint64_t interval = 1'000'000'000u / std::max<std::uint64_t>(o.rate, 1);
    const std::uint64_t start = now_ns();
    for (std::size_t i = 0; i < count; ++i) {
        if (std::expected<void, std::string> w = relay->run.write_stdin(frames[i]); !w) {
            return std::unexpected("writing to the relay: " + w.error());
        }
        // Deadlines count from the start, not from the previous send, so one late write does not
        // shift all later ones. When a deadline has already passed, the next frame goes out at
        // once.
        const std::uint64_t next = start + (i + 1) * interval;
        // The wait is spent taking in acknowledgements. Below 1000 ns the division gives a timeout
        // of 0, so the last microsecond is polled.
        for (std::uint64_t now = now_ns(); now < next; now = now_ns()) {
            relay->run.pump(static_cast<std::int64_t>((next - now) / 1000), on_frame);
        }
    }
    relay->run.pump_until([&] { return acks >= count; }, 300, on_frame);
    usleep(50'000);  // the last messages' way to the peer
    receiver.stop();
    std::vector<std::int64_t> samples;
    for (std::size_t s = 0; s < count; ++s) {
        std::uint64_t arrival = receiver.arrivals()[s];
        // A message counts only if both ends of its path were seen. The unsigned difference is
        // cast to signed, so an arrival 50 ns before the reported send time gives -50, not a huge
        // number.
        if (arrival != 0 && ack_time[s] != 0) {
            samples.push_back(static_cast<std::int64_t>(arrival - ack_time[s]));
        }
    }
    Distribution d = distribution(samples);
    emit("frames", static_cast<double>(count));
    emit("acks_per_frame", count > 0 ? static_cast<double>(acks) / static_cast<double>(count) : 0);
    emit("peer_received", static_cast<double>(receiver.received()));
    emit("p50_us", d.p50_us);
    emit("p99_us", d.p99_us);
    emit("max_us", d.max_us);
    return end_relay(relay->run, std::chrono::seconds(10));
}

}  // namespace mivo_bench
