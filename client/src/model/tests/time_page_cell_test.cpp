// The time page's bytes: a snapshot survives the page whole, a reader never
// takes a torn copy while the writer publishes without pause, every broken
// page gives its error and no time, and the deadline and the page's status
// decide how fresh a reading is.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "mivo_ptp/time_page.hpp"
#include "model/time_page_cell.hpp"

namespace mivo_ptp::time_page {
namespace {

// Tests the time page on a plain buffer in this process, with no shared mapping and no real clock.
// The single-threaded tests turn locked_snapshot into a page through body_of and initialize, then
// take it back with read_body or read_time. Damage is written straight into the bytes, past
// publish, so that it is the reader's checks that meet it. The last test runs a writer thread
// against a reader and knows a mixed copy by rebuilding the body from the number it carries. NOW
// is when the page was updated and, unless a test says otherwise, the reader's time, so deadlines
// can be hit to the nanosecond.
constexpr std::uint64_t NOW = 50'000'000'000;

// A snapshot that passes every content check, so that a test which spoils one field sees the error
// of that field alone. Neighbouring fields mostly hold different values: two of them swapped on
// the way through the page would fail the comparison.
ClockSnapshot locked_snapshot() {
    ClockSnapshot s;
    // Not the sequence lock's counter: this number travels in the body as snapshot_generation,
    // while the header's generation is 2 after initialize.
    s.generation = 17;
    s.state = ClockState::locked;
    // The rejection cases below need this: time_fields_valid lets the mapping's fields hold
    // anything while the MAPPED flag is clear, so a NaN frequency would then pass.
    s.mapped = true;
    s.base_monotonic_ns = NOW - 300'000'000;
    s.base_time = {1'700'000'000, 123'456'789};
    s.frequency_ppb = -12'345.5;
    s.allowance_ns = 500;
    s.offset_bound_ns = 30;
    s.frequency_bound_ppb = 4;
    s.wander_ppb_per_s = 0.5;
    s.expected_offset_ns = 20;
    s.expected_frequency_ppb = 1.5;
    s.max_offset_ns = 400;
    s.to_slave = {true, 20'000, 300, 2'000, 0.4};
    // floor_found differs between the two paths, so path_flags is 1 here and exchanged bits would
    // show.
    s.to_master = {false, 21'000, 350, 2'500, 1};
    s.has_master = true;
    MasterInfo& m = s.master;
    m.port_identity = {{0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}, 7};
    m.grandmaster_identity = {1, 2, 3, 4, 5, 6, 7, 8};
    m.domain = 127;
    m.interface_index = 1;
    m.utc_offset = 37;
    m.utc_offset_valid = true;
    m.leap61 = true;
    m.timescale = Timescale::ptp;
    m.priority1 = 128;
    m.clock_class = 6;
    m.clock_accuracy = 0x21;
    m.priority2 = 127;
    m.offset_scaled_log_variance = 0x4e5d;
    m.steps_removed = 2;
    m.time_source = 0x20;
    return s;
}

// The page is read and written as 64-bit words through std::atomic_ref, which needs them aligned;
// an array of bytes alone would not promise that.
struct alignas(8) Buffer {
    std::byte bytes[PAGE_SIZE] = {};
};

// The page's update time is NOW. A live page gets the deadline NOW + VALIDITY_NS, one with another
// status gets NOW itself.
Buffer page_with(const ClockSnapshot& s, PageStatus status = PageStatus::live) {
    Buffer b;
    initialize(b.bytes, body_of(s, NOW, status, 4242));
    return b;
}

// The fields are compared one by one, so a field added to ClockSnapshot needs a line here as well
// as in body_of and snapshot_of.
TEST(TimePage, HoldsTheWholeSnapshot) {
    ClockSnapshot s = locked_snapshot();
    Buffer b = page_with(s);
    std::expected<PageBody, PageError> body = read_body(b.bytes, PAGE_SIZE);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->writer_pid, 4242u);
    EXPECT_EQ(body->valid_until_ns, NOW + VALIDITY_NS);
    ClockSnapshot back = snapshot_of(*body);
    EXPECT_EQ(back.generation, s.generation);
    EXPECT_EQ(back.state, s.state);
    EXPECT_EQ(back.mapped, s.mapped);
    EXPECT_EQ(back.base_monotonic_ns, s.base_monotonic_ns);
    EXPECT_EQ(back.base_time, s.base_time);
    EXPECT_EQ(back.frequency_ppb, s.frequency_ppb);
    EXPECT_EQ(back.allowance_ns, s.allowance_ns);
    EXPECT_EQ(back.offset_bound_ns, s.offset_bound_ns);
    EXPECT_EQ(back.frequency_bound_ppb, s.frequency_bound_ppb);
    EXPECT_EQ(back.wander_ppb_per_s, s.wander_ppb_per_s);
    EXPECT_EQ(back.expected_offset_ns, s.expected_offset_ns);
    EXPECT_EQ(back.expected_frequency_ppb, s.expected_frequency_ppb);
    EXPECT_EQ(back.max_offset_ns, s.max_offset_ns);
    EXPECT_EQ(back.to_slave, s.to_slave);
    EXPECT_EQ(back.to_master, s.to_master);
    EXPECT_EQ(back.has_master, s.has_master);
    EXPECT_EQ(back.master, s.master);
}

// read_time takes the fields from the copied words without building a snapshot, so its result is
// held against what the snapshot itself gives for the same moment.
TEST(TimePage, GivesTheSnapshotsTimeAndBound) {
    ClockSnapshot s = locked_snapshot();
    Buffer b = page_with(s);
    // The base lies 300 ms before NOW, so this is 1 s after it: long enough for the frequency of
    // -12,345.5 ppb to count for some 12 us. The master's seconds are then 1,700,000,001, and UTC
    // is 37 less, 1,699,999,964.
    std::uint64_t at = NOW + 700'000'000;
    std::expected<PageReading, PageError> r = read_time(b.bytes, PAGE_SIZE, at);
    ASSERT_TRUE(r.has_value());
    ClockReading want = s.at(at);
    EXPECT_EQ(r->reading.time, want.time);
    EXPECT_EQ(r->reading.bound_ns, want.bound_ns);
    EXPECT_EQ(r->reading.expected_error_ns, want.expected_error_ns);
    EXPECT_EQ(r->reading.max_error_ns, want.max_error_ns);
    EXPECT_EQ(r->reading.state, ClockState::locked);
    EXPECT_EQ(r->freshness, Freshness::fresh);
    EXPECT_TRUE(r->utc_valid);
    EXPECT_EQ(r->utc_offset, 37);
    EXPECT_EQ(r->reading.utc, want.utc);
    ASSERT_TRUE(r->reading.utc.has_value());
    EXPECT_TRUE(r->has_master);
    EXPECT_EQ(r->master, s.master.port_identity);
}

// The deadline itself is already stale, since fresh means strictly before it. An ended or replaced
// page is told by its status before the deadline is looked at, so it is never reported as merely
// stale.
TEST(TimePage, CallsAPageStaleFromItsDeadlineAndSaysHowItEnded) {
    struct Case {
        const char* name;
        PageStatus status;
        std::uint64_t at;
        Freshness want;
    };
    const std::vector<Case> cases = {
        {"live, just before the deadline", PageStatus::live, NOW + VALIDITY_NS - 1, Freshness::fresh},
        {"live, at the deadline", PageStatus::live, NOW + VALIDITY_NS, Freshness::stale},
        {"live, an hour on", PageStatus::live, NOW + 3'600'000'000'000, Freshness::stale},
        {"ended, at once", PageStatus::ended, NOW, Freshness::ended},
        {"replaced, at once", PageStatus::replaced, NOW, Freshness::replaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b = page_with(locked_snapshot(), c.status);
        std::expected<PageReading, PageError> r = read_time(b.bytes, PAGE_SIZE, c.at);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->freshness, c.want);
    }
}

TEST(TimePage, RejectsEveryBrokenPageWithItsError) {
    struct Case {
        const char* name;
        std::function<void(Buffer&)> spoil;
        std::size_t size;
        PageError want;
        /// The writer's time against the reader's: now() checks it, the
        /// whole body (which has no reader's time) cannot.
        bool reader_time_only = false;
    };
    // Rewrites one header field through a copy and leaves the body as it was. The member pointer
    // picks the field; the cast at the call gives the value the field's own width.
    auto header = [](Buffer& b, auto field, auto value) {
        PageHeader h;
        std::memcpy(&h, b.bytes, sizeof h);
        h.*field = value;
        std::memcpy(b.bytes, &h, sizeof h);
    };
    // Makes a spoiler that changes the body without publish. The header's generation stays even
    // and unchanged, so the copy succeeds and the bad field reaches the content checks instead of
    // ending as busy.
    auto body = [](auto change) {
        return [change](Buffer& b) {
            PageBody x;
            std::memcpy(&x, b.bytes + sizeof(PageHeader), sizeof x);
            change(x);
            std::memcpy(b.bytes + sizeof(PageHeader), &x, sizeof x);
        };
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first check to fail names the error: a mapping too short for the header, then magic,
    // version, size, the sequence counter, and the content last. The zeroed page also has a wrong
    // version, but its magic is met first. Two cases rest on unsigned arithmetic: seconds of -1
    // turn into 2^64 - 1, far past 48 bits, and a deadline 1 ns before the update gives that same
    // number as its distance, far past MAX_VALIDITY_NS.
    const std::vector<Case> cases = {
        {"magic of the other byte order", [&](Buffer& b) { header(b, &PageHeader::magic, 0x4D505450u); },
         PAGE_SIZE, PageError::magic},
        {"all zero", [](Buffer& b) { std::memset(b.bytes, 0, PAGE_SIZE); }, PAGE_SIZE, PageError::magic},
        {"version 2", [&](Buffer& b) { header(b, &PageHeader::version, std::uint16_t{2}); }, PAGE_SIZE,
         PageError::version},
        {"version 0", [&](Buffer& b) { header(b, &PageHeader::version, std::uint16_t{0}); }, PAGE_SIZE,
         PageError::version},
        {"size field 512", [&](Buffer& b) { header(b, &PageHeader::size, std::uint16_t{512}); }, PAGE_SIZE,
         PageError::size},
        {"size field 128", [&](Buffer& b) { header(b, &PageHeader::size, std::uint16_t{128}); }, PAGE_SIZE,
         PageError::size},
        {"mapping shorter than the page", [](Buffer&) {}, PAGE_SIZE - 8, PageError::size},
        {"mapping shorter than the header", [](Buffer&) {}, 8, PageError::size},
        {"generation stuck odd", [&](Buffer& b) { header(b, &PageHeader::generation, std::uint64_t{3}); },
         PAGE_SIZE, PageError::busy},
        {"state 4", body([](PageBody& x) { x.state = 4; }), PAGE_SIZE, PageError::content},
        {"an unknown flag", body([](PageBody& x) { x.flags |= 0x40; }), PAGE_SIZE, PageError::content},
        {"page status 3", body([](PageBody& x) { x.page_status = 3; }), PAGE_SIZE, PageError::content},
        {"nanoseconds 10^9", body([](PageBody& x) { x.base_nanoseconds = 1'000'000'000; }), PAGE_SIZE,
         PageError::content},
        {"seconds past 48 bits", body([](PageBody& x) { x.base_seconds = 1LL << 48; }), PAGE_SIZE,
         PageError::content},
        {"negative seconds", body([](PageBody& x) { x.base_seconds = -1; }), PAGE_SIZE, PageError::content},
        {"deadline before the update", body([](PageBody& x) { x.valid_until_ns = x.updated_ns - 1; }),
         PAGE_SIZE, PageError::content},
        {"deadline too far on", body([](PageBody& x) { x.valid_until_ns = x.updated_ns + MAX_VALIDITY_NS + 1; }),
         PAGE_SIZE, PageError::content},
        {"updated far in the reader's future",
         body([](PageBody& x) {
             x.updated_ns += 2 * MAX_VALIDITY_NS;
             // The deadline moves along with the update, so their distance stays valid and only
             // the comparison with the reader's clock can fail: NOW + 2 * MAX_VALIDITY_NS is past
             // NOW + MAX_VALIDITY_NS.
             x.valid_until_ns = x.updated_ns + VALIDITY_NS;
         }),
         PAGE_SIZE, PageError::content, true},
        {"frequency NaN", body([=](PageBody& x) { x.frequency_ppb = nan; }), PAGE_SIZE, PageError::content},
        {"frequency 2 %", body([](PageBody& x) { x.frequency_ppb = 2e7; }), PAGE_SIZE, PageError::content},
        {"allowance negative", body([](PageBody& x) { x.allowance_ns = -1; }), PAGE_SIZE, PageError::content},
        {"offset bound infinite", body([](PageBody& x) { x.offset_bound_ns = 1.0 / 0.0; }), PAGE_SIZE,
         PageError::content},
        {"frequency bound NaN", body([=](PageBody& x) { x.frequency_bound_ppb = nan; }), PAGE_SIZE,
         PageError::content},
        {"wander negative", body([](PageBody& x) { x.wander_ppb_per_s = -0.1; }), PAGE_SIZE,
         PageError::content},
        {"expected offset NaN", body([=](PageBody& x) { x.expected_offset_ns = nan; }), PAGE_SIZE,
         PageError::content},
        {"expected frequency negative", body([](PageBody& x) { x.expected_frequency_ppb = -1; }), PAGE_SIZE,
         PageError::content},
        {"maximum offset infinite", body([](PageBody& x) { x.max_offset_ns = 1.0 / 0.0; }), PAGE_SIZE,
         PageError::content},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b = page_with(locked_snapshot());
        c.spoil(b);
        // Reading at NOW, the moment of the update, keeps the reader's clock out of the other
        // cases.
        std::expected<PageReading, PageError> r = read_time(b.bytes, c.size, NOW);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.want) << page_error_name(r.error());
        if (c.reader_time_only) {
            continue;
        }
        std::expected<PageBody, PageError> whole = read_body(b.bytes, c.size);
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error(), c.want);
    }
}

// Only read_body looks at the reserved bytes. read_time copies no word from the reserved array on,
// so it cannot notice them.
TEST(TimePage, RefusesReservedBytesForTheWholeBody) {
    Buffer b = page_with(locked_snapshot());
    b.bytes[PAGE_SIZE - 1] = std::byte{1};
    EXPECT_EQ(read_body(b.bytes, PAGE_SIZE).error(), PageError::content);
}

// Every field of the n-th body follows from n, so a copy mixing two writes
// shows as fields that disagree.
PageBody nth_body(std::uint64_t n) {
    ClockSnapshot s = locked_snapshot();
    s.generation = n;
    s.base_monotonic_ns = n;
    // The remainders keep each body valid: nanoseconds stay below 10^9, and the frequency below
    // 10^6 ppb where 10^7 is the limit. Otherwise read_body would answer content for a whole copy,
    // and the reader's loop accepts no error but busy.
    s.base_time = {static_cast<std::int64_t>(n % 1'000'000), static_cast<std::uint32_t>(n % 1'000'000'000)};
    s.frequency_ppb = static_cast<double>(n % 1'000'000);
    s.allowance_ns = static_cast<double>(n);
    s.wander_ppb_per_s = static_cast<double>(n);
    // The narrow fields keep only the low bits of n: for n = 70,000 the port number is 4,464 and
    // the time source 112. Two writes 65,536 apart agree in them, but still differ in the
    // generation and the other wide fields.
    s.master.port_identity.port_number = static_cast<std::uint16_t>(n);
    s.master.steps_removed = static_cast<std::uint16_t>(n);
    s.master.time_source = static_cast<std::uint8_t>(n);
    return body_of(s, NOW + n, PageStatus::live, static_cast<std::uint32_t>(n));
}

// The number comes from the copy itself, so nothing has to be shared with the writer. If the
// number is the part from another write, the rest of the body disagrees with it just the same.
bool consistent(const PageBody& b) {
    std::uint64_t n = b.snapshot_generation;
    PageBody want = nth_body(n);
    return std::memcmp(&b, &want, sizeof b) == 0;
}

TEST(TimePage, ReaderNeverSeesATornBodyWhileTheWriterPublishesWithoutPause) {
    Buffer b;
    // Done before the thread starts: the header is written without the sequence lock, and a reader
    // must find it complete.
    initialize(b.bytes, nth_body(0));
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> writes{0};
    std::thread writer([&] {
        for (std::uint64_t n = 1; !done.load(std::memory_order_relaxed); ++n) {
            // This thread is the page's only writer. publish loads the generation and stores it
            // plus 1 and plus 2 in separate steps, which two writers would break.
            publish(b.bytes, nth_body(n));
            writes.store(n, std::memory_order_relaxed);
        }
    });
    // Reads until many writes have gone by and many of them were read whole
    // (bounded: a machine too busy to run both threads ends the loop too).
    std::uint64_t good = 0, busy = 0, torn = 0, last = 0, backwards = 0, distinct = 0;
    // Both conditions must be met to stop early: 100,000 writes alone could pass while the reader
    // found the page busy, and 1,000 bodies alone could come from a short run. Tries that end busy
    // count towards the bound too.
    for (long i = 0; i < 20'000'000 && (writes.load() < 100'000 || distinct < 1'000); ++i) {
        std::expected<PageBody, PageError> body = read_body(b.bytes, PAGE_SIZE);
        if (!body) {
            // Busy is a proper answer here: the writer got in the way of all READ_TRIES attempts.
            // Any other error would mean that a valid page was refused.
            ASSERT_EQ(body.error(), PageError::busy);
            ++busy;
            continue;
        }
        ++good;
        torn += consistent(*body) ? 0 : 1;
        // The same body read twice is fine; a lower number after a higher one would mean that the
        // reader went back to an older write.
        backwards += body->snapshot_generation < last ? 1 : 0;
        // Counts changes from the previous whole read. As last starts at 0, the body from
        // initialize is not counted.
        distinct += body->snapshot_generation != last ? 1 : 0;
        last = body->snapshot_generation;
    }
    done = true;
    // The thread uses the buffer and both atomics by reference, so it has to end before they go
    // out of scope.
    writer.join();
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(backwards, 0u);
    // Without this floor the two checks above would also hold for a run in which hardly any read
    // succeeded.
    EXPECT_GE(distinct, 1'000u) << good << " whole reads, " << busy << " found the writer busy, "
                                << writes.load() << " writes";
}

}  // namespace
}  // namespace mivo_ptp::time_page
