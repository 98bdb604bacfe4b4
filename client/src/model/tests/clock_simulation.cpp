// Events run in local-time order from one queue; the slave's deadlines are
// taken whenever they fall before the next event. Every random draw comes
// from one seeded engine, so a setup gives the same run every time.
#include "model/tests/clock_simulation.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <queue>
#include <random>

#include "slave/delay.hpp"
#include "model/estimate.hpp"
#include "mivo_ptp/frames.hpp"
#include "slave/masters.hpp"
#include "mivo_ptp/wire.hpp"

namespace mivo_ptp::simulation {
namespace {

// Timestamps carry up to 48 bits of seconds, which in ns would overflow 64 bits. Differences are
// also taken in this type, so no digit is lost before a conversion to double.
__extension__ typedef __int128 Wide;

constexpr Wide NS_PER_S = 1'000'000'000;
const ClockIdentity SLAVE = clock_identity_from_u64(0x02aabbfffeccddee);

Wide wide(const PtpTimestamp& t) { return Wide{static_cast<std::int64_t>(t.seconds)} * NS_PER_S + t.nanoseconds; }
Wide wide(const PtpTime& t) { return Wide{t.seconds} * NS_PER_S + t.nanoseconds; }

// Expects a time that is not negative, as the fields are unsigned. 1,500,000,007 ns becomes 1 s
// and 500,000,007 ns.
PtpTimestamp timestamp(Wide ns) {
    return {static_cast<std::uint64_t>(ns / NS_PER_S), static_cast<std::uint32_t>(ns % NS_PER_S)};
}

/// A queue's backlog over time (see Queue): bursts arrive and drain.
class QueueState {
public:
    // Schedules the first burst right away, so that wait() finds next_burst_ns_ ahead of the
    // start.
    QueueState(const Queue& queue, std::uint64_t start_ns, std::uint64_t seed)
        : queue_(queue), start_ns_(start_ns), engine_(seed), last_ns_(start_ns), next_burst_ns_(start_ns) {
        schedule();
    }

    /// The wait of a message that comes at `at_ns`. Times may come a little
    /// out of order (answers computed ahead): an earlier time sees the
    /// backlog as it is.
    double wait(std::uint64_t at_ns) {
        if (queue_.load <= 0 && queue_.switched_load <= 0) {
            return 0;
        }
        // Catches up on the bursts due since the last call, each time draining to the burst's
        // arrival before adding it. The backlog is capped at limit_ns, like a buffer that
        // overflows.
        while (next_burst_ns_ <= at_ns) {
            drain(next_burst_ns_);
            backlog_ns_ = std::min(
                backlog_ns_ + std::exponential_distribution<double>(1 / queue_.burst_mean_ns)(engine_),
                queue_.limit_ns);
            schedule();
        }
        drain(at_ns);
        return backlog_ns_;
    }

private:
    // Alternates between two loads in periods counted from the start: with a 10 s period, seconds
    // 0 to 10 use load, 10 to 20 switched_load, and so on. A period of 0 means a constant load and
    // also avoids dividing by it.
    double load_at(std::uint64_t t) const {
        if (queue_.switch_every_ns == 0) {
            return queue_.load;
        }
        return ((t - start_ns_) / queue_.switch_every_ns) % 2 == 0 ? queue_.load : queue_.switched_load;
    }
    // The mean gap is the mean burst divided by the load: bursts of 1,000 ns at load 0.5 come
    // 2,000 ns apart on average. The clamp keeps the rate above 0, which the distribution
    // requires, and the + 1 makes each burst later than the last, so the loop in wait() ends.
    void schedule() {
        double load = std::clamp(load_at(next_burst_ns_), 1e-6, 0.99);
        double gap = std::exponential_distribution<double>(load / queue_.burst_mean_ns)(engine_);
        next_burst_ns_ += static_cast<std::uint64_t>(gap) + 1;
    }
    // The queue works off 1 ns of backlog per ns of time: 3,000 ns left becomes 2,000 after 1,000
    // ns. A time before the last one changes nothing.
    void drain(std::uint64_t t) {
        if (t > last_ns_) {
            backlog_ns_ = std::max(0.0, backlog_ns_ - static_cast<double>(t - last_ns_));
            last_ns_ = t;
        }
    }

    Queue queue_;
    std::uint64_t start_ns_;
    // An engine of its own, so the bursts do not depend on how many draws the rest of the
    // simulation makes.
    std::mt19937_64 engine_;
    std::uint64_t last_ns_;
    std::uint64_t next_burst_ns_;
    double backlog_ns_ = 0;
};

// Ordered by time and then by insertion. The second key matters because a priority queue alone
// leaves equal times in no particular order, and runs would stop being predictable.
struct Event {
    std::uint64_t at = 0;
    std::uint64_t order = 0;
    std::function<void()> action;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
};

// Plays the network, the masters and the helper around one SlaveClock. Masters' messages become
// queued deliveries with a random delay; a delivery calls the clock, and carry_out() passes what
// the clock wants sent to send(), which queues the acknowledgement and the masters' answers as
// further events. Periodic reads compare the clock with the followed master's true time and
// collect in result_.
class Simulation {
public:
    explicit Simulation(const Scenario& scenario)
        : scenario_(scenario),
          engine_(scenario.seed),
          clock_(scenario.options, SlaveClock::uniform_draw(scenario.seed + 1)),
          to_slave_(scenario.queues.to_slave, scenario.local_start_ns, scenario.seed + 101),
          to_master_(scenario.queues.to_master, scenario.local_start_ns, scenario.seed + 202) {}

    Result run();

private:
    Wide master_time(std::size_t m, std::uint64_t local) const;
    bool sending(std::size_t m, std::uint64_t local) const;
    bool helper_up(std::uint64_t local) const;
    double one_way(bool to_slave, std::uint64_t sent_ns);
    void at(std::uint64_t when, std::function<void()> action);
    void deliver(std::uint64_t when, bool general, std::vector<std::uint8_t> message);
    void sync(std::size_t m, std::uint64_t local, std::uint16_t seq);
    void announce(std::size_t m, std::uint64_t local, std::uint16_t seq);
    void forge(const Forgery& f, std::size_t k);
    void send(const OutgoingMessage& out, std::uint64_t local);
    void read(std::uint64_t local);
    void exchange_done(std::uint64_t t3, const PtpTimestamp& t4);
    /// Sends the step's messages and keeps its events, as a driver would.
    void carry_out(ClockStep step, std::uint64_t local);
    std::size_t followed() const;

    // Held by reference: the scenario must outlive the run, and queued forgeries refer into it as
    // well.
    const Scenario& scenario_;
    std::mt19937_64 engine_;
    SlaveClock clock_;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
    std::uint64_t order_ = 0;
    // The helper's state as of the last check in run(). Packets and acknowledgements due while it
    // is false are lost.
    bool up_ = false;
    Result result_;
    /// The followed master's latest SYNC (t1, t2) for the exchange-only fit.
    std::vector<std::pair<PtpTimestamp, std::uint64_t>> last_sync_;
    // A second estimator fed only by completed exchanges. Its error is recorded beside the clock's
    // in each read for comparison.
    estimate::Estimator exchange_fit_;
    QueueState to_slave_;
    QueueState to_master_;
};

// The master's true time at a local moment. Only the frequency's share passes through double, so
// the elapsed time stays exact: 10 ppm over 1 s adds 10,000 ns. A step applies in full from its
// moment on.
Wide Simulation::master_time(std::size_t m, std::uint64_t local) const {
    const Master& master = scenario_.masters[m];
    auto elapsed = static_cast<std::int64_t>(local - scenario_.local_start_ns);
    Wide t = wide(master.start) + elapsed +
             std::llround(static_cast<double>(elapsed) * master.frequency_ppm * 1e-6);
    if (master.step_at_ns && local >= scenario_.local_start_ns + *master.step_at_ns) {
        t += master.step_ns;
    }
    return t;
}

// The master's sending span includes on_ns and excludes off_ns, both counted from the start of the
// run.
bool Simulation::sending(std::size_t m, std::uint64_t local) const {
    const Master& master = scenario_.masters[m];
    std::uint64_t since = local - scenario_.local_start_ns;
    return since >= master.on_ns && since < master.off_ns;
}

bool Simulation::helper_up(std::uint64_t local) const {
    std::uint64_t since = local - scenario_.local_start_ns;
    return std::ranges::none_of(scenario_.helper_down,
                                [&](const auto& d) { return since >= d.first && since < d.second; });
}

// Draws the delay of one message. The asymmetry is split so that the mean of both ways stays at
// the base: 1,000 ns adds 500 towards the slave and takes 500 off towards the master. The draws
// share one engine, so changing their number or order changes the rest of a seeded run.
double Simulation::one_way(bool to_slave, std::uint64_t sent_ns) {
    const Link& l = scenario_.link;
    double queued = (to_slave ? to_slave_ : to_master_).wait(sent_ns);
    double d = l.base_delay_ns + (to_slave ? l.asymmetry_ns : -l.asymmetry_ns) / 2 +
               std::normal_distribution<double>(0, l.stamp_sigma_ns)(engine_);
    if (l.wander_ns != 0) {
        double turns =
            static_cast<double>(sent_ns - scenario_.local_start_ns) / static_cast<double>(l.wander_period_ns);
        d += l.wander_ns * std::sin(2 * std::numbers::pi * turns);
    }
    if (l.queue_mean_ns > 0) {
        d += std::exponential_distribution<double>(1 / l.queue_mean_ns)(engine_);
    }
    if (std::uniform_real_distribution<double>(0, 1)(engine_) < l.spike_probability) {
        d += std::uniform_real_distribution<double>(l.spike_min_ns, l.spike_max_ns)(engine_);
    }
    // The clamp comes before the queue's wait is added, so that jitter around a short link can
    // neither make a message arrive before it was sent nor cancel time spent queueing.
    return std::max(d, 0.0) + queued;
}

void Simulation::at(std::uint64_t when, std::function<void()> action) {
    queue_.push(Event{when, order_++, std::move(action)});
}

void Simulation::deliver(std::uint64_t when, bool general, std::vector<std::uint8_t> message) {
    at(when, [this, when, general, message = std::move(message)] {
        // Tested at arrival, not at sending: a message under way when the helper stops is lost,
        // and one sent before the helper starts can still be received.
        if (!up_) {
            return;
        }
        std::optional<PtpHeaderView> view = read_ptp_header(message);
        if (view && view->header.message_type == PTP_SYNC && read_timestamp(message)) {
            // Two-step SYNCs are paired at their FOLLOW_UP below.
            if ((view->header.flag_field & PTP_FLAG_TWO_STEP) == 0) {
                last_sync_.emplace_back(*read_timestamp(message), when);
            }
        }
        carry_out(clock_.on_packet(PacketFrame{general, 0, when, message}, when), when);
    });
}

// Sends one SYNC and queues the next. The chain goes on while the master is silent, so its
// sequence numbers keep counting and it can fall silent or return at any time. The check against
// the end of the run is what lets the event queue run empty.
void Simulation::sync(std::size_t m, std::uint64_t local, std::uint16_t seq) {
    const Master& master = scenario_.masters[m];
    if (sending(m, local)) {
        ClockIdentity id = clock_identity_from_u64(master.identity);
        PtpTimestamp t1 = timestamp(master_time(m, local));
        auto arrival = local + static_cast<std::uint64_t>(one_way(true, local));
        if (master.two_step) {
            // The SYNC goes out without its send time; the FOLLOW_UP brings t1 30 us after the
            // arrival.
            deliver(arrival, false, build_sync(id, 1, seq, scenario_.options.domain, {}));
            deliver(arrival + 30'000, true, build_follow_up(id, 1, seq, scenario_.options.domain, t1));
            // Queued after the FOLLOW_UP for the same moment, so the clock handles that message
            // before the pair is recorded.
            at(arrival + 30'000, [this, t1, arrival] { last_sync_.emplace_back(t1, arrival); });
        } else {
            // build_sync() makes two-step SYNCs.
            std::vector<std::uint8_t> s = build_sync(id, 1, seq, scenario_.options.domain, t1);
            // The flag constant spans both octets of the field, and the two-step bit sits in the
            // first, hence the shift by 8. Once it is cleared, t1 is taken from the SYNC itself.
            s[wire::FLAG_FIELD_AT] = static_cast<std::uint8_t>(s[wire::FLAG_FIELD_AT] & ~(wire::FLAG_TWO_STEP >> 8));
            deliver(arrival, false, s);
        }
    }
    std::uint64_t next = local + master.sync_interval_ns;
    if (next < scenario_.local_start_ns + scenario_.duration_ns) {
        at(next, [this, m, next, seq] { sync(m, next, static_cast<std::uint16_t>(seq + 1)); });
    }
}

void Simulation::announce(std::size_t m, std::uint64_t local, std::uint16_t seq) {
    const Master& master = scenario_.masters[m];
    if (sending(m, local)) {
        ClockIdentity id = clock_identity_from_u64(master.identity);
        AnnounceFields f;
        f.origin_timestamp = timestamp(master_time(m, local));
        f.grandmaster_identity = id;
        f.grandmaster_priority_1 = master.priority1;
        std::vector<std::uint8_t> a = build_announce(id, 1, seq, scenario_.options.domain, f);
        std::uint16_t flags = wire::FLAG_UTC_OFFSET_VALID |
                              (master.ptp_timescale ? wire::FLAG_PTP_TIMESCALE : 0);
        // The timescale and UTC flags belong to the second octet of the flag field, so they are
        // merged there and the first stays as built.
        a[wire::FLAG_FIELD_AT + 1] = static_cast<std::uint8_t>(a[wire::FLAG_FIELD_AT + 1] | flags);
        // The field is a signed log2 in one octet, so a negative exponent is stored in two's
        // complement: -3 goes out as 253.
        a[wire::LOG_MESSAGE_INTERVAL_AT] = static_cast<std::uint8_t>(
            std::lround(std::log2(static_cast<double>(master.announce_interval_ns) / S)));
        deliver(local + static_cast<std::uint64_t>(one_way(true, local)), true, a);
    }
    std::uint64_t next = local + master.announce_interval_ns;
    if (next < scenario_.local_start_ns + scenario_.duration_ns) {
        at(next, [this, m, next, seq] { announce(m, next, static_cast<std::uint16_t>(seq + 1)); });
    }
}

// The forger's pairs go out like the master's two-step ones, with sequence
// ids of their own.
void Simulation::forge(const Forgery& f, std::size_t k) {
    std::uint64_t local = scenario_.local_start_ns + f.start_ns + k * f.interval_ns;
    ClockIdentity id = clock_identity_from_u64(scenario_.masters[f.master].identity);
    // The forged t1 is the real master's time shifted by offset_ns, so the pair is plausible in
    // everything but its time.
    PtpTimestamp t1 = timestamp(master_time(f.master, local) + f.offset_ns);
    // The master's own ids start at 0, so the two series stay apart until it has counted up to
    // 40,000.
    auto seq = static_cast<std::uint16_t>(40'000 + k);
    auto arrival = local + static_cast<std::uint64_t>(one_way(true, local));
    deliver(arrival, false, build_sync(id, 1, seq, scenario_.options.domain, {}));
    deliver(arrival + 30'000, true, build_follow_up(id, 1, seq, scenario_.options.domain, t1));
}

// The helper stamps the send 5 us after the request and acknowledges it;
// every master that hears the request answers it.
void Simulation::send(const OutgoingMessage& out, std::uint64_t local) {
    // Only DELAY_REQs get a reaction; other messages the clock hands out go nowhere.
    std::optional<PtpHeaderView> view = read_ptp_header(out.message);
    if (!view || view->header.message_type != PTP_DELAY_REQ) {
        return;
    }
    std::uint64_t t3 = local + 5'000;
    std::uint16_t seq = view->header.sequence_id;
    // The acknowledgement comes 20 us after the request was handed out, 15 us after the stamp it
    // carries, and is lost if the helper has gone by then.
    at(t3 + 15'000, [this, t3, seq] {
        if (up_) {
            carry_out(clock_.on_send_time_ack(
                          SendTimeAckFrame{t3, PTP_DELAY_REQ, scenario_.options.domain, seq}, t3 + 15'000),
                      t3 + 15'000);
        }
    });
    // Drawn once, before the loop, so every master receives the request at the same moment, as
    // with one multicast message.
    auto arrival = t3 + static_cast<std::uint64_t>(one_way(false, t3));
    for (std::size_t m = 0; m < scenario_.masters.size(); ++m) {
        const Master& master = scenario_.masters[m];
        if (!sending(m, arrival)) {
            continue;
        }
        PtpTimestamp t4 = timestamp(master_time(m, arrival));
        // From forged_from_ns on the answer carries either a fixed t4 or the true one plus
        // t4_error_ns; forged_t4 wins when set.
        if (arrival >= scenario_.local_start_ns + master.forged_from_ns) {
            t4 = master.forged_t4.value_or(timestamp(master_time(m, arrival) + master.t4_error_ns));
        }
        std::vector<std::uint8_t> resp = build_delay_resp(clock_identity_from_u64(master.identity), 1,
                                                          seq, scenario_.options.domain, t4, {SLAVE, 1});
        resp[wire::LOG_MESSAGE_INTERVAL_AT] = static_cast<std::uint8_t>(master.log_delay_resp_interval);
        // The master takes 40 us to answer, and the response meets the queue as it is at that
        // later time.
        auto back = arrival + 40'000 + static_cast<std::uint64_t>(one_way(true, arrival + 40'000));
        deliver(back, true, resp);
        // Judged when the request is sent: a change of master before the response arrives does not
        // alter which exchange is fitted.
        if (m == followed()) {
            at(back, [this, t3, t4] { exchange_done(t3, t4); });
        }
    }
}

// The previous estimator's exchange: the latest SYNC before the request.
void Simulation::exchange_done(std::uint64_t t3, const PtpTimestamp& t4) {
    // Searches backwards from the newest recorded pair for one that had arrived by t3. SYNCs that
    // came in while the exchange was under way are passed over; with none before t3 the exchange
    // is dropped.
    auto sync = std::ranges::find_if(last_sync_.rbegin(), last_sync_.rend(),
                                     [&](const auto& s) { return s.second <= t3; });
    if (sync == last_sync_.rend()) {
        return;
    }
    delay::EndToEndExchange e;
    e.t1 = sync->first;
    e.t2 = sync->second;
    e.t3 = t3;
    e.t4 = t4;
    delay::Result r = delay::compute(e);
    exchange_fit_.add({e.t2, r.offset_ns, r.mean_path_delay_ns});
}

// Finds the snapshot's master among the scenario's by clock identity. Without one, or with an
// identity the scenario does not list, master 0 serves as the reference.
std::size_t Simulation::followed() const {
    const ClockSnapshot& s = clock_.snapshot();
    for (std::size_t m = 0; m < scenario_.masters.size(); ++m) {
        if (s.has_master &&
            s.master.port_identity.clock_identity == clock_identity_from_u64(scenario_.masters[m].identity)) {
            return m;
        }
    }
    return 0;
}

void Simulation::read(std::uint64_t local) {
    ClockReading reading = clock_.snapshot().at(local);
    Read r;
    r.elapsed_ns = local - scenario_.local_start_ns;
    r.state = reading.state;
    r.bound_ns = reading.bound_ns;
    r.expected_error_ns = reading.expected_error_ns;
    r.max_error_ns = reading.max_error_ns;
    Wide truth = master_time(followed(), local);
    // An unbounded reading claims no time, so it gets no error and the statistics below leave it
    // out.
    if (reading.bound_ns != UNBOUNDED_NS) {
        // Subtracted as integers first: near 1.7e18 ns neighbouring doubles are 256 ns apart,
        // which would swamp the errors being measured.
        r.error_ns = static_cast<double>(wide(reading.time) - truth);
    }
    if (std::optional<estimate::Fit> f = exchange_fit_.fit()) {
        // The difference is made signed before it becomes a double, as a read may lie before the
        // fit's origin.
        double x = static_cast<double>(static_cast<std::int64_t>(local - f->origin_ns)) / 1e9;
        double offset = static_cast<double>(f->origin_offset_ns) + f->mean_y_ns +
                        f->slope_ns_per_s * (x - f->mean_x_s);
        // The fitted offset is master minus local time, so local plus offset is the estimate that
        // is held against the truth.
        r.exchange_fit_error_ns = static_cast<double>(Wide{static_cast<std::int64_t>(local)} +
                                                      std::llround(offset) - truth);
    }
    if (reading.state == ClockState::locked && !result_.first_locked_ns) {
        result_.first_locked_ns = r.elapsed_ns;
    }
    result_.reads.push_back(r);
}

// Messages are not delivered here: send() only queues what follows from them, so the clock is not
// called again from within its own step.
void Simulation::carry_out(ClockStep step, std::uint64_t local) {
    for (const OutgoingMessage& out : step.outgoing) {
        send(out, local);
    }
    for (ClockEvent& e : step.events) {
        result_.events.push_back(std::move(e));
    }
}

Result Simulation::run() {
    std::uint64_t start = scenario_.local_start_ns;
    std::uint64_t end = start + scenario_.duration_ns;
    for (std::size_t m = 0; m < scenario_.masters.size(); ++m) {
        // Masters do not tick in step with each other or with the reads.
        std::uint64_t phase = 7 * MS + 13 * MS * m;
        // Master 0 starts 7 ms into the run, master 1 at 20 ms, and each one's ANNOUNCEs trail its
        // SYNCs by 3 ms.
        at(start + phase, [this, m, t = start + phase] { sync(m, t, 0); });
        at(start + phase + 3 * MS, [this, m, t = start + phase + 3 * MS] { announce(m, t, 0); });
    }
    for (const Forgery& f : scenario_.forgeries) {
        for (std::size_t k = 0; k < f.count; ++k) {
            at(start + f.start_ns + k * f.interval_ns, [this, &f, k] { forge(f, k); });
        }
    }
    // Reads are queued before the helper's checks, so at an equal time the read sees the clock as
    // it was before a start or stop.
    for (std::uint64_t t = start; t < end; t += scenario_.read_interval_ns) {
        at(t, [this, t] { read(t); });
    }
    for (std::uint64_t t = start; t < end; t += 10 * MS) {
        // The helper's state, checked every 10 ms.
        at(t, [this, t] {
            bool up = helper_up(t);
            ClockStep step;
            // Only a change reaches the clock; the first check counts as a start because up_
            // begins false.
            if (up && !up_) {
                step = clock_.on_helper_started(SLAVE, t);
            } else if (!up && up_) {
                step = clock_.on_helper_stopped(t);
            }
            // Set before the step is carried out, so whatever it triggers meets the new state.
            up_ = up;
            carry_out(std::move(step), t);
        });
    }
    while (!queue_.empty()) {
        // Copied, not referenced, since pop() destroys the stored event before its action runs.
        Event e = queue_.top();
        std::optional<std::uint64_t> deadline = clock_.next_deadline();
        // A deadline strictly before the next event is served first, with the event left in the
        // queue; at a tie the event goes first.
        if (deadline && *deadline < e.at) {
            carry_out(clock_.on_time(*deadline), *deadline);
            // If the deadline moved, the loop looks again, because serving it may have queued
            // something earlier. If it did not move, the event is run all the same, or the loop
            // would never advance.
            if (clock_.next_deadline() != deadline) {
                continue;
            }
        }
        queue_.pop();
        e.action();
    }
    if (clock_.snapshot().mapped) {
        result_.final_frequency_ppb = clock_.snapshot().frequency_ppb;
    }
    result_.final_snapshot = clock_.snapshot();
    return result_;
}

}  // namespace

Result run(const Scenario& scenario) { return Simulation(scenario).run(); }

// Takes the nearest rank upwards, without interpolation: p = 0.5 over 10 errors gives rank 5,
// index 4. Reads before from_ns, in another state or without an error are left out. A result of 0
// can also mean that nothing matched, so a test should make sure there were reads.
double abs_error_quantile(const Result& result, double p, std::uint64_t from_ns,
                          std::optional<ClockState> state, bool exchange_fit) {
    std::vector<double> errors;
    for (const Read& r : result.reads) {
        const std::optional<double>& e = exchange_fit ? r.exchange_fit_error_ns : r.error_ns;
        if (r.elapsed_ns >= from_ns && e && (!state || r.state == *state)) {
            errors.push_back(std::abs(*e));
        }
    }
    if (errors.empty()) {
        return 0;
    }
    std::ranges::sort(errors);
    auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(errors.size()))) ;
    return errors[std::min(index == 0 ? 0 : index - 1, errors.size() - 1)];
}

namespace {

// The limit is a pointer to the member to compare with, so one loop serves both the bound and the
// maximum error. Only reads with an error count in the denominator, and an error equal to its
// limit is within it.
double share_within(const Result& result, std::uint64_t from_ns, std::uint64_t Read::*limit) {
    std::size_t bounded = 0;
    std::size_t within = 0;
    for (const Read& r : result.reads) {
        if (r.elapsed_ns >= from_ns && r.error_ns) {
            ++bounded;
            within += std::abs(*r.error_ns) <= static_cast<double>(r.*limit) ? 1 : 0;
        }
    }
    // With no such read the share is 0, so a check for a high share fails instead of passing on no
    // data.
    return bounded == 0 ? 0 : static_cast<double>(within) / static_cast<double>(bounded);
}

}  // namespace

double share_within_bound(const Result& result, std::uint64_t from_ns) {
    return share_within(result, from_ns, &Read::bound_ns);
}

double share_within_max_error(const Result& result, std::uint64_t from_ns) {
    return share_within(result, from_ns, &Read::max_error_ns);
}

double bound_quantile(const Result& result, double p, std::uint64_t from_ns) {
    std::vector<double> bounds;
    for (const Read& r : result.reads) {
        if (r.elapsed_ns >= from_ns && r.error_ns) {
            bounds.push_back(static_cast<double>(r.bound_ns));
        }
    }
    if (bounds.empty()) {
        return 0;
    }
    std::ranges::sort(bounds);
    // Truncates p * n, so p = 0.5 over 10 bounds picks index 5, one rank above what
    // abs_error_quantile() picks. The cap keeps p = 1 on the last element.
    return bounds[std::min(static_cast<std::size_t>(p * static_cast<double>(bounds.size())), bounds.size() - 1)];
}

// Keeps the sign, so errors of +100 and -100 ns average to 0: it shows a lasting bias, not the
// scatter.
double mean_error(const Result& result, std::uint64_t from_ns) {
    double sum = 0;
    std::size_t n = 0;
    for (const Read& r : result.reads) {
        if (r.elapsed_ns >= from_ns && r.error_ns) {
            sum += *r.error_ns;
            ++n;
        }
    }
    return n == 0 ? 0 : sum / static_cast<double>(n);
}

}  // namespace mivo_ptp::simulation
