// Stands in for the helper in the monitor's end-to-end tests. It takes (and
// ignores) the helper's options and plays what MIVO_FAKE_SCENARIO names:
//   two-step (default), one-step  a master in domain 0 (after an ANNOUNCE of
//        another master in domain 1): a SYNC (and FOLLOW_UP), then nothing
//        until it reads a frame, then a SYNC every SYNC_INTERVAL and in
//        between every frame read; a DELAY_REQ gets a SEND_TIME_ACK and a
//        DELAY_RESP. At end of stdin it logs the helper's
//        hang-up chain and exits 0, as the helper does.
//   p2p  the two-step master's SYNCs, and the peer delay mechanism of its
//        port: one PDELAY_REQ of its own at the start, which the monitor
//        must answer (PDELAY_RESP and FOLLOW_UP, checked field by field),
//        and per frame read a SEND_TIME_ACK, a PDELAY_REQ answered with a
//        PDELAY_RESP and a FOLLOW_UP that give PEER_DELAY_NS exactly. A
//        wrong answer ends it with an error record.
//   early-exit  a startup failure: one error record, exit 0 at once.
//   malformed   a CLOCK_ID, then a frame of type 9.
//   bad-end     the master, but at end of stdin no record and exit status 3.
//   no-rights   the helper's chain for a port it may not bind, exit 0.
// Its stamps are CLOCK_MONOTONIC readings, as the helper's are, and no frame
// goes out before the time it is stamped with: the monitor's slave clock
// holds them against its own clock (announce timeouts, request moments).
// MIVO_FAKE_CYCLE_MS slows the cycles down (default 0). MIVO_FAKE_EXTRAS
// adds, to the master scenarios: "debug" a debug record at startup,
// "own-identity" an ANNOUNCE from port 2 of the helper's own clock,
// "fallbacks" two kernel-timestamp fallback warnings; to p2p
// "second-responder" a second port answering every PDELAY_REQ too.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_master.hpp"
#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"
#include "mivo_ptp/records.hpp"

namespace {

namespace f = mivo_ptp_monitor::fake;
using mivo_ptp::ClockIdentity;
using mivo_ptp::PtpTimestamp;

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(ts.tv_nsec);
}

/// Waits until the monotonic clock has passed `at`.
void wait_for(std::uint64_t at) {
    for (std::uint64_t now = monotonic_ns(); now < at; now = monotonic_ns()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(at - now));
    }
}

const std::uint64_t FIRST_SYNC_AT = monotonic_ns() + 1'000'000;
/// Longer than the DELAY_REQ interval the DELAY_RESPs allow (2^-7 s), so
/// that the monitor answers each SYNC once its first exchange is done.
constexpr std::uint64_t SYNC_INTERVAL = 16'000'000;
constexpr std::uint64_t SEND_AFTER_SYNC = 300'000;

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::exit(4);
        done += static_cast<std::size_t>(n);
    }
}

bool read_exact(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::read(0, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void log(std::uint8_t level, std::string text) {
    write_all(2, mivo_ptp::encode_log_record({level, "helpers/ptp/main.cpp", "mivo_ptp_helper", 65,
                                              std::move(text)}));
}

void packet(bool general, std::uint64_t at, const std::vector<std::uint8_t>& message) {
    wait_for(at);
    write_all(1, mivo_ptp::encode_frame(mivo_ptp::PacketFrame{general, 0, at, message}));
}

PtpTimestamp master_time(std::uint64_t monotonic, std::int64_t minus_ns) {
    std::int64_t ns = static_cast<std::int64_t>(monotonic) + f::OFFSET_NS - minus_ns;
    return PtpTimestamp{static_cast<std::uint64_t>(ns / 1'000'000'000),
                        static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

std::vector<std::uint8_t> with_correction(std::vector<std::uint8_t> message, std::int64_t c,
                                          bool two_step) {
    for (int i = 0; i < 8; ++i) {
        message[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(c) >> (56 - 8 * i));
    }
    message[6] = two_step ? 0x02 : 0x00;
    return message;
}

void hang_up_record() {
    log(mivo_ptp::LEVEL_ERROR,
        "Exited with error: Failed polling\n\nCaused by:\n\n"
        "  Hang up during polling on stdin for interface 1\n");
}

[[noreturn]] void refuse(const char* what) {
    log(mivo_ptp::LEVEL_ERROR, std::string("Exited with error: ") + what + " on stdin\n");
    std::exit(0);
}

/// One frame from stdin, as the helper reads it.
struct Input {
    bool general = false;
    std::vector<std::uint8_t> message;
    mivo_ptp::PtpHeader header;
};

// At end of input the helper's hang-up (or, for bad-end, a bare status 3).
Input read_input(bool clean_end) {
    std::uint8_t header[3];
    if (!read_exact(header, 3)) {
        if (clean_end) hang_up_record();
        std::exit(clean_end ? 0 : 3);
    }
    std::vector<std::uint8_t> body(static_cast<std::size_t>(header[0] << 8 | header[1]));
    if (!read_exact(body.data(), body.size())) std::exit(5);
    Input input{header[2] == 1, std::vector<std::uint8_t>(body.begin() + 9, body.end()), {}};
    std::optional<mivo_ptp::PtpHeaderView> view = mivo_ptp::read_ptp_header(input.message);
    if (!view) refuse("PTP message shorter than its header");
    if (view->header.source_port_identity.clock_identity !=
        mivo_ptp::clock_identity_from_u64(f::HELPER_CLOCK)) {
        refuse("PTP message with unexpected clock identity");
    }
    input.header = view->header;
    return input;
}

void acknowledge(const Input& input, std::uint64_t send_time) {
    wait_for(send_time);
    write_all(1, mivo_ptp::encode_frame(mivo_ptp::SendTimeAckFrame{
                     send_time, input.header.message_type, input.header.domain_number,
                     input.header.sequence_id}));
}

// Whether a frame can be read from stdin before `until` (or its end).
bool input_before(std::uint64_t until) {
    for (std::uint64_t now = monotonic_ns(); now < until; now = monotonic_ns()) {
        pollfd in{0, POLLIN, 0};
        auto left_ms = static_cast<int>((until - now + 999'999) / 1'000'000);
        if (::poll(&in, 1, left_ms) > 0) {
            return true;
        }
    }
    return false;
}

// One DELAY_REQ frame from stdin answered: sent as it is read.
void answer_delay_req(bool clean_end) {
    Input input = read_input(clean_end);
    std::optional<mivo_ptp::PtpHeaderView> req = mivo_ptp::read_ptp_header(input.message);
    if (req->header.message_type != mivo_ptp::PTP_DELAY_REQ) return;
    std::uint64_t t3 = monotonic_ns();
    std::uint16_t seq = req->header.sequence_id;
    write_all(1, mivo_ptp::encode_frame(
                     mivo_ptp::SendTimeAckFrame{t3, mivo_ptp::PTP_DELAY_REQ, 0, seq}));
    std::vector<std::uint8_t> resp = mivo_ptp::build_delay_resp(
        mivo_ptp::clock_identity_from_u64(f::MASTER_CLOCK), 1, seq, 0,
        master_time(t3, -f::RESP_PATH_NS), req->header.source_port_identity);
    // A DELAY_REQ per SYNC is what this master allows (2^-7 s at most).
    resp[33] = static_cast<std::uint8_t>(-7);
    packet(true, t3 + 2 * f::RESP_PATH_NS, with_correction(resp, f::RESP_CORRECTION, false));
}

void announce(std::uint64_t clock, std::uint8_t domain, std::uint64_t at) {
    packet(true, at, mivo_ptp::build_announce(mivo_ptp::clock_identity_from_u64(clock), 1, 0,
                                              domain, {}));
}

bool extra(std::string_view name) {
    const char* extras = std::getenv("MIVO_FAKE_EXTRAS");
    return extras != nullptr && std::string_view(extras).find(name) != std::string_view::npos;
}

void play_extras() {
    if (extra("debug")) {
        log(mivo_ptp::LEVEL_DEBUG, "Skipping interface lo: no multicast");
    }
    if (extra("own-identity")) {
        packet(true, FIRST_SYNC_AT - 4,
               mivo_ptp::build_announce(mivo_ptp::clock_identity_from_u64(f::HELPER_CLOCK), 2, 0, 0, {}));
    }
    if (extra("fallbacks")) {
        for (int i = 0; i < 2; ++i) {
            log(mivo_ptp::LEVEL_WARN, "Using the user-space receive time: no kernel stamp (1 datagrams "
                                      "since the last such warning)");
        }
    }
}

// The SYNCs name no interval (logMessageInterval 0x7F): the monitor's first
// DELAY_REQ goes at a moment within its profile's default interval, the
// others within the DELAY_RESPs' (2^-7 s).
std::vector<std::uint8_t> sync_message(ClockIdentity master, std::uint16_t seq, PtpTimestamp t1,
                                       std::int64_t correction, bool two_step) {
    std::vector<std::uint8_t> sync = with_correction(mivo_ptp::build_sync(master, 1, seq, 0, t1), correction, two_step);
    sync[mivo_ptp::wire::LOG_MESSAGE_INTERVAL_AT] = 0x7F;
    return sync;
}

void announce_masters() {
    // Two ANNOUNCEs qualify the master; one per second keeps it qualified.
    announce(f::OTHER_DOMAIN_CLOCK, 1, FIRST_SYNC_AT - 3);
    announce(f::MASTER_CLOCK, 0, FIRST_SYNC_AT - 2);
    announce(f::MASTER_CLOCK, 0, FIRST_SYNC_AT - 1);
}

// The master's SYNC (and FOLLOW_UP) of one cycle; its receive time.
std::uint64_t play_sync(std::uint16_t seq, bool two_step) {
    ClockIdentity master = mivo_ptp::clock_identity_from_u64(f::MASTER_CLOCK);
    // Every frame before went out after its stamp: this one is the latest.
    wait_for(FIRST_SYNC_AT);
    std::uint64_t t2 = monotonic_ns();
    if (seq % 8 == 7) {
        announce(f::MASTER_CLOCK, 0, t2 - 1);
    }
    PtpTimestamp t1 = master_time(t2, f::SYNC_PATH_NS);
    if (two_step) {
        packet(false, t2, sync_message(master, seq, {}, f::SYNC_CORRECTION, true));
        packet(true, t2 + 10'000,
               with_correction(mivo_ptp::build_follow_up(master, 1, seq, 0, t1),
                               f::FOLLOW_UP_CORRECTION, false));
    } else {
        packet(false, t2, sync_message(master, seq, t1, f::ONE_STEP_SYNC_CORRECTION, false));
    }
    return t2;
}

[[noreturn]] void play_master(bool two_step, bool clean_end, int cycle_ms) {
    play_extras();
    announce_masters();
    std::uint64_t next_sync = FIRST_SYNC_AT;
    for (std::uint16_t seq = 0;; ++seq) {
        wait_for(next_sync);
        next_sync = play_sync(seq, two_step) + SYNC_INTERVAL + static_cast<std::uint64_t>(cycle_ms) * 1'000'000;
        if (seq == 0) {
            answer_delay_req(clean_end);  // nothing more until the monitor answers
        }
        while (input_before(next_sync)) {
            answer_delay_req(clean_end);
        }
    }
}

// The peer delay side of the master's port (p2p). Its clock is the master's
// (master_time); the link's turnaround inside it is 20 us.
constexpr std::uint64_t TURNAROUND = 20'000;
const std::uint64_t NEIGHBOUR_REQUEST_AT = FIRST_SYNC_AT - 1;
/// When our answer to the neighbour's request left.
const std::uint64_t ANSWER_SENT_AT = FIRST_SYNC_AT + 7'777;

mivo_ptp::PortIdentity neighbour_port(std::uint16_t port_number = 1) {
    return {mivo_ptp::clock_identity_from_u64(f::MASTER_CLOCK), port_number};
}

PtpTimestamp local_timestamp(std::uint64_t ns) {
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

void neighbour_request() {
    std::vector<std::uint8_t> req = mivo_ptp::build_pdelay_req(
        neighbour_port().clock_identity, 1, f::NEIGHBOUR_REQUEST_SEQ, 0, {});
    packet(false, NEIGHBOUR_REQUEST_AT, with_correction(req, f::PDELAY_REQ_CORRECTION, false));
}

// A PDELAY_RESP and its FOLLOW_UP from `port` for our request, sent at t1.
void respond(const Input& req, std::uint64_t t1, std::uint16_t port) {
    mivo_ptp::PortIdentity me = neighbour_port(port);
    std::uint64_t t4 = t1 + TURNAROUND + f::PEER_ROUND_TRIP_NS;
    // Only t3 - t2 counts: the neighbour's clock is never compared with ours.
    PtpTimestamp t2 = master_time(t1, 0);
    PtpTimestamp t3 = master_time(t1 + TURNAROUND, 0);
    std::uint16_t seq = req.header.sequence_id;
    packet(false, t4, with_correction(mivo_ptp::build_pdelay_resp(me.clock_identity, me.port_number, seq, 0, t2,
                                                                  req.header.source_port_identity),
                                      f::PDELAY_RESP_CORRECTION, true));
    packet(true, t4 + 5'000,
           with_correction(mivo_ptp::build_pdelay_resp_follow_up(me.clock_identity, me.port_number, seq, 0, t3,
                                                                 req.header.source_port_identity),
                           f::PDELAY_FOLLOW_UP_CORRECTION, false));
}

// Our answer to the neighbour's request, as the mechanism has it.
void check_answer(const Input& in, bool follow_up, const PtpTimestamp& expected_time) {
    if (in.general != follow_up || in.header.sequence_id != f::NEIGHBOUR_REQUEST_SEQ ||
        mivo_ptp::read_requesting_port_identity(in.message) != neighbour_port() ||
        mivo_ptp::read_timestamp(in.message) != expected_time) {
        refuse(follow_up ? "unexpected PDELAY_RESP_FOLLOW_UP" : "unexpected PDELAY_RESP");
    }
    std::int64_t correction = follow_up ? f::PDELAY_REQ_CORRECTION : 0;
    if (in.header.correction_field != correction) {
        refuse("unexpected correction in a peer delay answer");
    }
}

void answer_peer_frame(std::uint64_t sync_at) {
    Input in = read_input(true);
    std::uint64_t sent_at = sync_at + SEND_AFTER_SYNC;
    switch (in.header.message_type) {
        case mivo_ptp::PTP_PDELAY_REQ:
            acknowledge(in, sent_at);
            respond(in, sent_at, 1);
            if (extra("second-responder")) {
                respond(in, sent_at, 2);
            }
            return;
        case mivo_ptp::PTP_PDELAY_RESP:
            check_answer(in, false, local_timestamp(NEIGHBOUR_REQUEST_AT));
            acknowledge(in, ANSWER_SENT_AT);
            return;
        case mivo_ptp::PTP_PDELAY_RESP_FOLLOW_UP:
            check_answer(in, true, local_timestamp(ANSWER_SENT_AT));
            acknowledge(in, sent_at);
            return;
        default:
            acknowledge(in, sent_at);
    }
}

[[noreturn]] void play_p2p(int cycle_ms) {
    announce_masters();
    neighbour_request();
    for (std::uint16_t seq = 0;; ++seq) {
        answer_peer_frame(play_sync(seq, true));
        std::this_thread::sleep_for(std::chrono::milliseconds(cycle_ms));
    }
}

}  // namespace

int main() {
    const char* env = std::getenv("MIVO_FAKE_SCENARIO");
    std::string_view scenario = env != nullptr ? env : "two-step";
    const char* cycle = std::getenv("MIVO_FAKE_CYCLE_MS");
    int cycle_ms = cycle != nullptr ? std::atoi(cycle) : 0;
    if (scenario == "no-rights") {
        log(mivo_ptp::LEVEL_ERROR,
            "Exited with error: Failed creating event socket\n\nCaused by:\n\n"
            "  Failed to bind socket to port 319\n\nCaused by:\n\n  Permission denied (os error 13)\n");
        return 0;
    }
    if (scenario == "early-exit") {
        log(mivo_ptp::LEVEL_ERROR,
            "Exited with error: Failed listing interfaces\n\nCaused by:\n\n"
            "  No usable interface found\n");
        return 0;
    }
    write_all(1, mivo_ptp::encode_frame(
                     mivo_ptp::ClockIdFrame{mivo_ptp::clock_identity_from_u64(f::HELPER_CLOCK)}));
    log(mivo_ptp::LEVEL_INFO, "Using clock ID [2, 170, 187, 255, 254, 204, 221, 238]");
    if (scenario == "malformed") {
        write_all(1, {0x00, 0x01, 0x09, 0x00});
        std::vector<std::uint8_t> rest(4096);
        while (::read(0, rest.data(), rest.size()) > 0) {
        }
        hang_up_record();
        return 0;
    }
    if (scenario == "p2p") {
        play_p2p(cycle_ms);
    }
    play_master(scenario != "one-step", scenario != "bad-end", cycle_ms);
}
