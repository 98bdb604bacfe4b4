// One thread, one poll on the event socket with the time to the next due
// message as its timeout. Waiting for a SYNC's send stamp (a few µs on a
// veth) holds DELAY_REQs in the socket buffer, which does not matter: their
// receive stamps were taken by the kernel on arrival.
#include "master.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <poll.h>

namespace mivo_test_master {
namespace {

constexpr std::int64_t NS_PER_S = 1'000'000'000;
// Upper bound on how long one SYNC may hold up the loop while its send stamp is awaited.
constexpr std::chrono::milliseconds SEND_STAMP_WAIT{20};

std::int64_t read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::int64_t{ts.tv_sec} * NS_PER_S + ts.tv_nsec;
}

// The interval is a power of two in seconds: 1 gives 2 s, 0 gives 1 s, -3 gives 125,000,000 ns.
// The sign selects the shift direction because a shift by a negative count is undefined.
std::int64_t interval_ns(int log_interval) {
    return log_interval >= 0 ? NS_PER_S << log_interval : NS_PER_S >> -log_interval;
}

}  // namespace

// The step instant is turned into text first, so that a missing one appears as a bare JSON null.
// Doubled braces are fmt's escape for a literal brace. The rate is written both as given and as
// the integer applied: 12.5 ppm is 12,500,000 ppt.
std::string parameters_json(const MasterClock& clock, const mivo_ptp::ClockIdentity& identity, int utc_offset) {
    const MasterClockParameters& p = clock.parameters();
    std::string step_at = p.step_at_realtime_ns ? std::to_string(*p.step_at_realtime_ns) : "null";
    return fmt::format(
        R"({{"kind":"parameters","start_realtime_ns":{},"base_ns":{},"ppm":{},"rate_ppt":{},)"
        R"("step_at_realtime_ns":{},"step_ns":{},"utc_offset":{},"clock_identity":"{}"}})",
        p.start_realtime_ns, p.base_ns, p.ppm, clock.rate_ppt(), step_at, p.step_ns, utc_offset,
        mivo_ptp::format_clock_identity(identity));
}

TestMaster::TestMaster(const Options& options, PtpSockets sockets, const mivo_ptp::ClockIdentity& identity,
                       const MasterClock& clock, std::FILE* mapping)
    : options_(options), sockets_(std::move(sockets)), builder_(options, identity), clock_(clock),
      mapping_(mapping) {}

std::expected<MasterCounts, std::string> TestMaster::run(const volatile std::sig_atomic_t& stop) {
    // The schedule runs on the monotonic clock, so setting the system time neither bunches nor
    // delays messages. Timestamps come from CLOCK_REALTIME, the input that the master clock
    // expects.
    const std::int64_t start = read_clock(CLOCK_MONOTONIC);
    const std::int64_t end = options_.duration_s > 0
                                 ? start + static_cast<std::int64_t>(options_.duration_s * 1e9)
                                 : INT64_MAX;
    // ANNOUNCE goes halfway between two SYNCs: sent just before one, it would
    // hold that SYNC in the queues of every hop on the way, and only that one.
    std::int64_t next_sync = start, next_mapping = start;
    // With SYNC every second and ANNOUNCE every two, announces are due at 0.5 s, 2.5 s, 4.5 s and
    // so on.
    std::int64_t next_announce = start + interval_ns(options_.log_sync_interval) / 2;
    while (stop == 0) {
        std::int64_t now = read_clock(CLOCK_MONOTONIC);
        if (now >= end) {
            break;
        }
        if (now >= next_announce) {
            if (auto ok = send_announce(); !ok) return std::unexpected(ok.error());
            // Each due time advances from the previous due time and not from now, so lateness does
            // not add up. After a long stall, missed messages go out one per pass until the
            // schedule has caught up.
            next_announce += interval_ns(options_.log_announce_interval);
        }
        if (now >= next_sync) {
            if (auto ok = send_sync(); !ok) return std::unexpected(ok.error());
            next_sync += interval_ns(options_.log_sync_interval);
        }
        if (now >= next_mapping) {
            write_mapping("mapping");
            next_mapping += NS_PER_S;
        }
        std::int64_t due = std::min({next_sync, next_announce, next_mapping, end});
        now = read_clock(CLOCK_MONOTONIC);
        // Rounded up to whole milliseconds: 1,200,000 ns left gives 2 ms. Rounding down would wake
        // the loop early and spin it with a zero timeout until the due time. The mapping's due
        // time is at most a second ahead, which keeps the value well within int even with no end
        // set.
        int timeout_ms = due > now ? static_cast<int>((due - now + 999'999) / 1'000'000) : 0;
        pollfd p{sockets_.event.get(), POLLIN, 0};
        // An interrupted poll is not an error: the loop goes round and its condition sees the stop
        // flag.
        if (poll(&p, 1, timeout_ms) < 0 && errno != EINTR) {
            return std::unexpected(std::string("poll: ") + std::strerror(errno));
        }
        if ((p.revents & POLLIN) != 0) {
            if (auto ok = answer_requests(); !ok) return std::unexpected(ok.error());
        }
    }
    // Reached by the duration and by a stop, but not by the error returns above.
    write_mapping("end");
    return counts_;
}

std::expected<void, std::string> TestMaster::send_sync() {
    // SYNC and FOLLOW_UP carry the same number, by which a slave pairs them. It wraps from 65535
    // to 0.
    const std::uint16_t seq = sync_sequence_++;
    // This origin time is read before sending and is only approximate; the precise one follows
    // from the send stamp.
    std::vector<std::uint8_t> sync =
        builder_.sync(seq, to_ptp_timestamp(clock_.master_ns(read_clock(CLOCK_REALTIME))));
    if (auto sent = send_to_group(sockets_.event.get(), EVENT_PORT, sync); !sent) {
        return sent;
    }
    ++counts_.syncs;
    std::expected<std::int64_t, std::string> stamp = take_send_stamp(sockets_.event.get(), SEND_STAMP_WAIT);
    // A missing stamp does not end the run. Only the first is reported on stderr, later ones are
    // just counted.
    if (!stamp) {
        // A slave must not get a FOLLOW_UP with a guessed time: it would take it as precise.
        if (counts_.send_stamp_misses++ == 0) {
            std::fprintf(stderr, "mivo-ptp-test-master: SYNC %u without FOLLOW_UP: %s\n", seq,
                         stamp.error().c_str());
        }
        return {};
    }
    std::vector<std::uint8_t> follow_up = builder_.follow_up(seq, to_ptp_timestamp(clock_.master_ns(*stamp)));
    if (auto sent = send_to_group(sockets_.general.get(), GENERAL_PORT, follow_up); !sent) {
        return sent;
    }
    ++counts_.follow_ups;
    return {};
}

std::expected<void, std::string> TestMaster::send_announce() {
    std::vector<std::uint8_t> announce = builder_.announce(
        announce_sequence_++, to_ptp_timestamp(clock_.master_ns(read_clock(CLOCK_REALTIME))));
    if (auto sent = send_to_group(sockets_.general.get(), GENERAL_PORT, announce); !sent) {
        return sent;
    }
    ++counts_.announces;
    return {};
}

// Drains the socket until receive() has nothing more to give, so one wake-up can answer several
// requests.
std::expected<void, std::string> TestMaster::answer_requests() {
    for (;;) {
        std::expected<std::optional<Received>, std::string> got = receive(sockets_.event.get());
        if (!got) {
            return std::unexpected(got.error());
        }
        if (!*got) {
            return {};
        }
        const Received& r = **got;
        std::int64_t at = r.realtime_ns.value_or(0);
        if (!r.realtime_ns) {
            at = read_clock(CLOCK_REALTIME);
        }
        // The builder returns nothing for messages that are not a DELAY_REQ of this domain, and
        // those are passed over.
        std::optional<std::vector<std::uint8_t>> resp =
            builder_.delay_resp(r.message, to_ptp_timestamp(clock_.master_ns(at)));
        if (!resp) {
            continue;
        }
        // Counted only once the message has proved to be a request, so other traffic without a
        // stamp does not raise the figure.
        counts_.receive_stamp_misses += r.realtime_ns ? 0 : 1;
        if (auto sent = send_to_group(sockets_.general.get(), GENERAL_PORT, *resp); !sent) {
            return sent;
        }
        ++counts_.delay_resps;
    }
}

void TestMaster::write_mapping(const char* kind) {
    if (mapping_ == nullptr) {
        return;
    }
    // One reading serves both columns, so each line is an exact pair under the clock's formula.
    std::int64_t realtime = read_clock(CLOCK_REALTIME);
    std::fprintf(mapping_, "{\"kind\":\"%s\",\"realtime_ns\":%lld,\"master_ns\":%lld}\n", kind,
                 static_cast<long long>(realtime), static_cast<long long>(clock_.master_ns(realtime)));
    // Flushed per line, so a script can follow the file while the master runs.
    std::fflush(mapping_);
}

}  // namespace mivo_test_master
