// The whole sans-I/O slave of the library clock: master selection, the
// delay measurement and its scheduling, the estimator and the clock model.
// It only decides: the caller feeds it the helper's frames, acknowledgements
// and the time, sends the messages it hands out, passes its events on and
// publishes its snapshot; it owns no socket, thread or clock, so every case
// can be driven by a test.
//
// Locked: by the estimate's own uncertainty, not by how the points
// scatter. The state is `locked` once, for the followed master, the fit
// holds at least lock_min_samples (32) SYNC points, or lock_min_span_samples
// (8) over lock_min_span_ns (8 s) at low rates, lock_min_exchanges (3) delay
// exchanges have completed, the offset's uncertainty (3 standard errors of
// the line and the delay, plus what the selection of packets may leave) is
// at most lock_max_offset_error_ns (30 us), and the frequency's standard
// error at most lock_max_frequency_error_ppb (1 ppm). A locked clock falls
// back to locking when either uncertainty exceeds twice its limit, on a
// step, and with a new master. In the simulation: about 5 s after the start
// at SYNC 8/s, 11 s at 1/s, 9 s behind loaded queues; a link with 100 us of
// jitter locks once its window has filled (about 60 s).
//
// Peer delay (delay_mechanism p2p): no DELAY_REQ goes out; the port
// answers every neighbour's PDELAY_REQ and measures the peer delay of the
// link towards the master (peer_delay.hpp), and each SYNC's offset is
// t1 + corrections + that delay - t2, the corrections carrying what
// peer-to-peer transparent clocks on the way added for their links and
// residence. The peer delays take the exchanges' place in the estimator and
// in the lock criteria. The helper must run with --peer-delay.
//
// Bound: see clock_types.hpp. The allowance (default 5 us) is what a slave
// cannot see: a path that is slower one way than the other, and the bias of
// the receive and send stamps (measured +2 to +4 us in kernel-stamp mode).
// The statistical terms are confidence_sigmas (default 3) standard errors of
// the fitted line's offset and slope; the selection term what the packets
// near the floors may still carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "mivo_ptp/slave_options.hpp"
#include "model/estimator.hpp"
#include "slave/outgoing_message.hpp"
#include "mivo_ptp/clock_events.hpp"
#include "mivo_ptp/clock_types.hpp"
#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp {

class SlaveClock {
public:
    /// Draws the wait before a DELAY_REQ, in [0, interval_ns).
    using DrawDelay = std::function<std::uint64_t(std::uint64_t interval_ns)>;
    /// Uniform draws seeded from std::random_device.
    static DrawDelay random_draw();
    /// Uniform draws from a std::mt19937_64 with the given seed.
    static DrawDelay uniform_draw(std::uint64_t seed);

    explicit SlaveClock(SlaveOptions options, DrawDelay draw = random_draw());
    ~SlaveClock();
    SlaveClock(SlaveClock&&) noexcept;
    SlaveClock& operator=(SlaveClock&&) noexcept;

    /// The helper's CLOCK_ID frame: our DELAY_REQs carry this identity.
    void on_helper_started(const ClockIdentity& clock_identity, std::uint64_t now_ns);
    /// The helper is gone: holdover until it is back and a master is heard.
    void on_helper_stopped(std::uint64_t now_ns);
    void on_packet(const PacketFrame& frame, std::uint64_t now_ns);
    void on_send_time_ack(const SendTimeAckFrame& ack, std::uint64_t now_ns);
    /// Sends due DELAY_REQs and notices announce timeouts.
    void on_time(std::uint64_t now_ns);
    /// Monotonic ns of the next on_time needed; nullopt: none until a frame.
    std::optional<std::uint64_t> next_deadline() const;
    std::vector<OutgoingMessage> take_outgoing();
    std::vector<ClockEvent> take_events();
    const ClockSnapshot& snapshot() const noexcept;
    /// The filtered path delay the estimate adds to each SYNC, ns (e2e:
    /// from the exchanges, p2p: the peer delay); nullopt without an estimate.
    std::optional<double> path_delay_ns() const;
    /// The log2 seconds between the followed master's SYNCs, once known.
    std::optional<std::int8_t> sync_log_interval() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mivo_ptp
