// Fuzz target: the time page reader over arbitrary page bytes.
//
// Input: 8 bytes of the reader's CLOCK_MONOTONIC (little-endian), then the
// page as mapped (its length is the mapping's size, at most PAGE_SIZE). The
// reader must end (no hang on a generation stuck odd) and either give an
// error or a time that holds up:
//   - nanoseconds below 10^9, a known state, a bound that is a number unless
//     no mapping is known;
//   - "fresh" only for a live page before its deadline, a deadline at most
//     MAX_VALIDITY_NS after the update, an update not far in the future;
//   - the whole-body read agrees with the time read (an error of one is the
//     other's, but for the reserved bytes and the reader's time);
//   - a body that reads well survives the trip to a snapshot and back;
//   - the read with the path's quality gives the time read's reading (or
//     `content`, for a path that is not numbers), its numbers finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "model/time_page_cell.hpp"
#include "support.hpp"

namespace {

namespace tp = mivo_ptp::time_page;
using mivo_fuzz::check;

struct alignas(8) Page {
    std::byte bytes[tp::PAGE_SIZE] = {};
};

void check_reading(const tp::PageReading& r, std::uint64_t now) {
    check(r.reading.time.nanoseconds < 1'000'000'000, "nanoseconds below 10^9");
    check(static_cast<int>(r.reading.state) <= 3, "a known state");
    if (r.reading.bound_ns == mivo_ptp::UNBOUNDED_NS) {
        check(r.reading.time == mivo_ptp::PtpTime{}, "no time without a bound");
    }
    check(r.valid_until_ns >= r.updated_ns && r.valid_until_ns - r.updated_ns <= tp::MAX_VALIDITY_NS,
          "a deadline within MAX_VALIDITY_NS of the update");
    if (r.freshness == tp::Freshness::fresh) {
        check(now < r.valid_until_ns, "fresh only before the deadline", std::to_string(now));
    }
}

void check_round_trip(const tp::PageBody& body) {
    tp::PageBody again = tp::body_of(tp::snapshot_of(body), body.updated_ns,
                                     static_cast<tp::PageStatus>(body.page_status), body.writer_pid);
    again.valid_until_ns = body.valid_until_ns;
    check(std::memcmp(&again, &body, sizeof body) == 0, "a body survives the trip to a snapshot and back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) {
        return 0;
    }
    std::uint64_t now = 0;
    std::memcpy(&now, data, 8);
    std::size_t mapped = std::min(size - 8, tp::PAGE_SIZE);
    Page page;
    std::memcpy(page.bytes, data + 8, mapped);

    std::expected<tp::PageReading, tp::PageError> time = tp::read_time(page.bytes, mapped, now);
    std::expected<tp::PageBody, tp::PageError> body = tp::read_body(page.bytes, mapped);
    if (time) {
        check_reading(*time, now);
        check(body.has_value() || body.error() == tp::PageError::content,
              "a page with a time has a body unless its reserved bytes are set");
    } else if (time.error() != tp::PageError::content) {
        check(!body.has_value() && body.error() == time.error(), "both reads fail alike");
    }
    mivo_ptp::PathQuality to_slave, to_master;
    std::expected<tp::PageReading, tp::PageError> with_path = tp::read_time(page.bytes, mapped, now, to_slave, to_master);
    if (with_path) {
        check(time.has_value() && with_path->reading.time == time->reading.time &&
                  with_path->reading.bound_ns == time->reading.bound_ns && with_path->freshness == time->freshness,
              "the read with the path gives the time read's reading");
        for (const mivo_ptp::PathQuality& q : {to_slave, to_master}) {
            check(std::isfinite(q.floor_ns) && std::isfinite(q.queueing_p50_ns) && std::isfinite(q.queueing_p99_ns) &&
                      std::isfinite(q.share_used),
                  "the path's numbers are finite");
        }
    } else {
        check(with_path.error() == tp::PageError::content || (!time && time.error() == with_path.error()),
              "the read with the path fails as the time read, or on the path");
    }
    if (body) {
        check(time.has_value() || time.error() == tp::PageError::content,
              "a body that reads well gives a time unless written in the reader's future");
        check_round_trip(*body);
    }
    return 0;
}
