// The sequence lock's orderings are those of snapshot_cell.cpp: the
// writer's first increment is seen before any of its word stores (release
// fence after it), a reader's word loads are done before its second read of
// the generation (acquire fence before it).
//
// The checks are what makes a page of any content safe to read: a field out
// of its range is `content`, so no time is computed from bytes that no
// writer wrote. A body whose deadline is more than MAX_VALIDITY_NS after its
// update, or whose update lies that far after the reader's clock, is no
// writer's either: a live page can never look fresh for longer than that.
#include "model/time_page_cell.hpp"

#include "model/clock_mapping.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace mivo_ptp::time_page {
namespace {

constexpr std::size_t WORD = sizeof(std::uint64_t);
constexpr std::size_t BODY_WORDS = sizeof(PageBody) / WORD;
constexpr std::size_t BODY_AT = sizeof(PageHeader) / WORD;
// The words read_time needs: up to the master's port identity and UTC offset;
// with the path's quality, up to its end (path_flags lie in between).
constexpr std::size_t TIME_WORDS = offsetof(PageBody, grandmaster_identity) / WORD;
constexpr std::size_t PATH_WORDS = offsetof(PageBody, reserved) / WORD;
constexpr double MAX_FREQUENCY_PPB = 1e7;   // 1 %: far beyond any oscillator
constexpr std::int64_t MAX_SECONDS = 1LL << 48;  // PTP seconds are 48-bit
constexpr std::uint32_t NS_PER_S = 1'000'000'000;

std::atomic_ref<std::uint64_t> word(const std::byte* page, std::size_t i) noexcept {
    // The mapping is read-only for readers; a load through the reference
    // never writes.
    auto* words = reinterpret_cast<std::uint64_t*>(const_cast<std::byte*>(page));
    return std::atomic_ref<std::uint64_t>(words[i]);
}

std::atomic_ref<std::uint64_t> generation(const std::byte* page) noexcept {
    return word(page, offsetof(PageHeader, generation) / WORD);
}

std::expected<void, PageError> check_header(const std::byte* page, std::size_t size) noexcept {
    if (size < sizeof(PageHeader)) {
        return std::unexpected(PageError::size);
    }
    PageHeader header;
    std::memcpy(&header, page, sizeof header);
    if (header.magic != MAGIC) {
        return std::unexpected(PageError::magic);
    }
    if (header.version != VERSION) {
        return std::unexpected(PageError::version);
    }
    if (header.size != PAGE_SIZE || size < PAGE_SIZE) {
        return std::unexpected(PageError::size);
    }
    return {};
}

/// The first N words of the body, under the sequence lock. N is a
/// constant, so that the loop unrolls into loads kept in registers.
template <std::size_t N>
bool copy_words(const std::byte* page, std::array<std::uint64_t, N>& out) noexcept {
    for (int tries = 0; tries < READ_TRIES; ++tries) {
        std::uint64_t before = generation(page).load(std::memory_order_acquire);
        if (before % 2 == 1) {
            continue;
        }
#pragma GCC unroll 32
        for (std::size_t i = 0; i < N; ++i) {
            out[i] = word(page, BODY_AT + i).load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (generation(page).load(std::memory_order_relaxed) == before) {
            return true;
        }
    }
    return false;
}

std::expected<PageBody, PageError> copy_body(const std::byte* page) noexcept {
    std::array<std::uint64_t, BODY_WORDS> words;
    if (!copy_words(page, words)) {
        return std::unexpected(PageError::busy);
    }
    PageBody body;
    std::memcpy(&body, words.data(), sizeof body);
    return body;
}

/// The fields of the first TIME_WORDS words, which time_fields_valid checks.
struct TimeFields {
    std::uint64_t updated_ns, valid_until_ns;
    ClockMapping mapping;
    std::uint8_t state, flags, page_status;
    std::int16_t utc_offset;
    PortIdentity master;
};

/// The field at `offset` of the body, from its words: a word, or the
/// bytes of one (the host's order, the page's). Taken from a register, not
/// from memory: the words were just loaded.
template <typename T>
T field(const std::uint64_t* words, std::size_t offset) noexcept {
    static_assert(sizeof(T) <= WORD);
    std::uint64_t w = words[offset / WORD];
    static_assert(std::endian::native == std::endian::little, "the page is read as little-endian words");
    auto bits = w >> (8 * (offset % WORD));
    if constexpr (sizeof(T) == WORD) {
        return std::bit_cast<T>(bits);
    } else {
        using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                        std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>;
        return std::bit_cast<T>(static_cast<Bits>(bits));
    }
}

[[gnu::always_inline]] inline TimeFields time_fields(const std::uint64_t* w) noexcept {
    TimeFields f;
    f.updated_ns = field<std::uint64_t>(w, offsetof(PageBody, updated_ns));
    f.valid_until_ns = field<std::uint64_t>(w, offsetof(PageBody, valid_until_ns));
    ClockMapping& m = f.mapping;
    m.base_monotonic_ns = field<std::uint64_t>(w, offsetof(PageBody, base_monotonic_ns));
    m.base_time = {field<std::int64_t>(w, offsetof(PageBody, base_seconds)),
                   field<std::uint32_t>(w, offsetof(PageBody, base_nanoseconds))};
    m.frequency_ppb = field<double>(w, offsetof(PageBody, frequency_ppb));
    m.allowance_ns = field<double>(w, offsetof(PageBody, allowance_ns));
    m.offset_bound_ns = field<double>(w, offsetof(PageBody, offset_bound_ns));
    m.frequency_bound_ppb = field<double>(w, offsetof(PageBody, frequency_bound_ppb));
    m.wander_ppb_per_s = field<double>(w, offsetof(PageBody, wander_ppb_per_s));
    m.expected_offset_ns = field<double>(w, offsetof(PageBody, expected_offset_ns));
    m.expected_frequency_ppb = field<double>(w, offsetof(PageBody, expected_frequency_ppb));
    m.max_offset_ns = field<double>(w, offsetof(PageBody, max_offset_ns));
    f.state = field<std::uint8_t>(w, offsetof(PageBody, state));
    f.flags = field<std::uint8_t>(w, offsetof(PageBody, flags));
    f.page_status = field<std::uint8_t>(w, offsetof(PageBody, page_status));
    f.utc_offset = field<std::int16_t>(w, offsetof(PageBody, utc_offset));
    f.master.clock_identity = std::bit_cast<ClockIdentity>(field<std::uint64_t>(w, offsetof(PageBody, master_clock_identity)));
    f.master.port_number = field<std::uint16_t>(w, offsetof(PageBody, master_port_number));
    return f;
}

/// The bound's, expected and maximum error's terms: none negative (the
/// least not below 0), none infinite or NaN (their sum finite: a NaN or an
/// infinity anywhere makes it one, and NaN fails every comparison). Two
/// comparisons for the seven terms: the checks are part of every read.
bool bound_terms_valid(const ClockMapping& m) noexcept {
    const double terms[] = {m.allowance_ns, m.offset_bound_ns, m.frequency_bound_ppb, m.wander_ppb_per_s,
                            m.expected_offset_ns, m.expected_frequency_ppb, m.max_offset_ns};
    double least = terms[0];
    double sum = terms[0];
    for (std::size_t i = 1; i < std::size(terms); ++i) {
        least = std::min(least, terms[i]);
        sum += terms[i];
    }
    return least >= 0 && sum <= std::numeric_limits<double>::max();
}

// Every check is taken, joined by & rather than &&: one branch for the
// lot, not one per field (the checks are part of every read; a page's
// fields are numbers whatever they hold, so checking a mapping that is
// not there is harmless).
[[gnu::always_inline]] inline bool time_fields_valid(const TimeFields& f) noexcept {
    const ClockMapping& m = f.mapping;
    bool header = (f.state <= static_cast<std::uint8_t>(ClockState::holdover)) & ((f.flags & ~KNOWN_FLAGS) == 0) &
                  (f.page_status <= static_cast<std::uint8_t>(PageStatus::replaced)) &
                  (f.valid_until_ns - f.updated_ns <= MAX_VALIDITY_NS);  // unsigned: a deadline before fails too
    bool mapping = (m.base_time.nanoseconds < NS_PER_S) &
                   (static_cast<std::uint64_t>(m.base_time.seconds) < static_cast<std::uint64_t>(MAX_SECONDS)) &
                   (std::abs(m.frequency_ppb) <= MAX_FREQUENCY_PPB) & bound_terms_valid(m);
    return header & (mapping | ((f.flags & MAPPED) == 0));
}

bool reserved_zero(const PageBody& b) noexcept {
    for (std::uint8_t byte : b.reserved) {
        if (byte != 0) {
            return false;
        }
    }
    return b.reserved0 == 0 && b.reserved1 == 0 && (b.path_flags & ~3) == 0;
}

Freshness freshness_at(std::uint8_t page_status, std::uint64_t valid_until_ns, std::uint64_t monotonic_ns) noexcept {
    switch (static_cast<PageStatus>(page_status)) {
        case PageStatus::ended:
            return Freshness::ended;
        case PageStatus::replaced:
            return Freshness::replaced;
        case PageStatus::live:
            break;
    }
    return monotonic_ns < valid_until_ns ? Freshness::fresh : Freshness::stale;
}

/// Only the fields that the time needs.
ClockSnapshot time_snapshot(const PageBody& b) noexcept {
    ClockSnapshot s;
    s.generation = b.snapshot_generation;
    s.state = static_cast<ClockState>(b.state);
    s.mapped = (b.flags & MAPPED) != 0;
    s.base_monotonic_ns = b.base_monotonic_ns;
    s.base_time = {b.base_seconds, b.base_nanoseconds};
    s.frequency_ppb = b.frequency_ppb;
    s.allowance_ns = b.allowance_ns;
    s.offset_bound_ns = b.offset_bound_ns;
    s.frequency_bound_ppb = b.frequency_bound_ppb;
    s.wander_ppb_per_s = b.wander_ppb_per_s;
    s.expected_offset_ns = b.expected_offset_ns;
    s.expected_frequency_ppb = b.expected_frequency_ppb;
    s.max_offset_ns = b.max_offset_ns;
    return s;
}

PortIdentity master_port(const PageBody& b) noexcept {
    PortIdentity port;
    std::memcpy(port.clock_identity.data(), b.master_clock_identity, port.clock_identity.size());
    port.port_number = b.master_port_number;
    return port;
}

std::uint8_t flags_of(const ClockSnapshot& s) noexcept {
    const MasterInfo& m = s.master;
    return static_cast<std::uint8_t>((s.mapped ? MAPPED : 0) | (s.has_master ? HAS_MASTER : 0) |
                                     (m.utc_offset_valid ? UTC_OFFSET_VALID : 0) |
                                     (m.leap61 ? LEAP61 : 0) | (m.leap59 ? LEAP59 : 0) |
                                     (m.timescale == Timescale::ptp ? TIMESCALE_PTP : 0));
}

[[gnu::always_inline]] inline void fill_reading(const TimeFields& f, std::uint64_t monotonic_ns, PageReading& t) noexcept {
    if ((f.flags & MAPPED) != 0) [[likely]] {
        map_time(f.mapping, static_cast<ClockState>(f.state), monotonic_ns, t.reading);
    } else {
        unmapped_reading(static_cast<ClockState>(f.state), t.reading);
    }
    t.freshness = freshness_at(f.page_status, f.valid_until_ns, monotonic_ns);
    t.monotonic_ns = monotonic_ns;
    t.updated_ns = f.updated_ns;
    t.valid_until_ns = f.valid_until_ns;
    t.has_master = (f.flags & HAS_MASTER) != 0;
    t.utc_valid = t.has_master && (f.flags & TIMESCALE_PTP) != 0 && (f.flags & UTC_OFFSET_VALID) != 0;
    t.utc_offset = f.utc_offset;
    if (t.utc_valid && (f.flags & MAPPED) != 0) {
        t.reading.utc = PtpTime{t.reading.time.seconds - f.utc_offset, t.reading.time.nanoseconds};
    }
    t.master = f.master;
}

void put_path(const PathQuality& q, double (&out)[4]) noexcept {
    out[0] = q.floor_ns;
    out[1] = q.queueing_p50_ns;
    out[2] = q.queueing_p99_ns;
    out[3] = q.share_used;
}

PathQuality path_of(const double (&in)[4], bool floor_found) noexcept {
    return {floor_found, in[0], in[1], in[2], in[3]};
}

}  // namespace

std::string_view page_error_name(PageError error) {
    switch (error) {
        case PageError::magic:
            return "wrong magic";
        case PageError::version:
            return "unknown version";
        case PageError::size:
            return "wrong size";
        case PageError::busy:
            return "writer busy";
        case PageError::content:
            return "invalid content";
    }
    return "unknown error";
}

std::string_view freshness_name(Freshness freshness) {
    switch (freshness) {
        case Freshness::fresh:
            return "fresh";
        case Freshness::stale:
            return "stale";
        case Freshness::ended:
            return "ended";
        case Freshness::replaced:
            return "replaced";
    }
    return "unknown";
}

PageBody body_of(const ClockSnapshot& s, std::uint64_t now_ns, PageStatus status,
                 std::uint32_t writer_pid) noexcept {
    PageBody b{};
    const MasterInfo& m = s.master;
    b.updated_ns = now_ns;
    b.valid_until_ns = status == PageStatus::live ? now_ns + VALIDITY_NS : now_ns;
    b.snapshot_generation = s.generation;
    b.base_monotonic_ns = s.base_monotonic_ns;
    b.base_seconds = s.base_time.seconds;
    b.base_nanoseconds = s.base_time.nanoseconds;
    b.state = static_cast<std::uint8_t>(s.state);
    b.flags = flags_of(s);
    b.page_status = static_cast<std::uint8_t>(status);
    b.domain = m.domain;
    b.frequency_ppb = s.frequency_ppb;
    b.allowance_ns = s.allowance_ns;
    b.offset_bound_ns = s.offset_bound_ns;
    b.frequency_bound_ppb = s.frequency_bound_ppb;
    b.wander_ppb_per_s = s.wander_ppb_per_s;
    b.expected_offset_ns = s.expected_offset_ns;
    b.expected_frequency_ppb = s.expected_frequency_ppb;
    b.max_offset_ns = s.max_offset_ns;
    std::memcpy(b.master_clock_identity, m.port_identity.clock_identity.data(), 8);
    b.master_port_number = m.port_identity.port_number;
    b.utc_offset = m.utc_offset;
    b.interface_index = m.interface_index;
    b.priority1 = m.priority1;
    b.clock_class = m.clock_class;
    b.clock_accuracy = m.clock_accuracy;
    std::memcpy(b.grandmaster_identity, m.grandmaster_identity.data(), 8);
    b.offset_scaled_log_variance = m.offset_scaled_log_variance;
    b.steps_removed = m.steps_removed;
    b.time_source = m.time_source;
    b.priority2 = m.priority2;
    b.path_flags = static_cast<std::uint8_t>((s.to_slave.floor_found ? 1 : 0) | (s.to_master.floor_found ? 2 : 0));
    put_path(s.to_slave, b.to_slave);
    put_path(s.to_master, b.to_master);
    b.writer_pid = writer_pid;
    return b;
}

ClockSnapshot snapshot_of(const PageBody& b) noexcept {
    ClockSnapshot s = time_snapshot(b);
    s.has_master = (b.flags & HAS_MASTER) != 0;
    MasterInfo& m = s.master;
    m.port_identity = master_port(b);
    std::memcpy(m.grandmaster_identity.data(), b.grandmaster_identity, 8);
    m.domain = b.domain;
    m.interface_index = b.interface_index;
    m.utc_offset = b.utc_offset;
    m.utc_offset_valid = (b.flags & UTC_OFFSET_VALID) != 0;
    m.leap61 = (b.flags & LEAP61) != 0;
    m.leap59 = (b.flags & LEAP59) != 0;
    m.timescale = (b.flags & TIMESCALE_PTP) != 0 ? Timescale::ptp : Timescale::arbitrary;
    m.priority1 = b.priority1;
    m.clock_class = b.clock_class;
    m.clock_accuracy = b.clock_accuracy;
    m.priority2 = b.priority2;
    m.offset_scaled_log_variance = b.offset_scaled_log_variance;
    m.steps_removed = b.steps_removed;
    m.time_source = b.time_source;
    s.to_slave = path_of(b.to_slave, (b.path_flags & 1) != 0);
    s.to_master = path_of(b.to_master, (b.path_flags & 2) != 0);
    return s;
}

void initialize(std::byte* page, const PageBody& body) noexcept {
    PageHeader header{MAGIC, VERSION, static_cast<std::uint16_t>(PAGE_SIZE), 0};
    std::memcpy(page, &header, sizeof header);
    publish(page, body);
}

void publish(std::byte* page, const PageBody& body) noexcept {
    std::uint64_t words[BODY_WORDS];
    std::memcpy(words, &body, sizeof body);
    std::uint64_t before = generation(page).load(std::memory_order_relaxed);
    generation(page).store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < BODY_WORDS; ++i) {
        word(page, BODY_AT + i).store(words[i], std::memory_order_relaxed);
    }
    generation(page).store(before + 2, std::memory_order_release);
}

std::expected<PageBody, PageError> read_body(const std::byte* page, std::size_t size) noexcept {
    if (std::expected<void, PageError> header = check_header(page, size); !header) {
        return std::unexpected(header.error());
    }
    std::expected<PageBody, PageError> body = copy_body(page);
    std::uint64_t words[BODY_WORDS];
    if (body) {
        std::memcpy(words, &*body, sizeof words);
    }
    if (body && (!time_fields_valid(time_fields(words)) || !reserved_zero(*body))) {
        return std::unexpected(PageError::content);
    }
    return body;
}

namespace {

/// The path's quality from the words of a read that reached it: the
/// writer's numbers, which must be numbers (they are printed as such).
bool path_from(const std::uint64_t* w, PathQuality& to_slave, PathQuality& to_master) noexcept {
    auto flags = field<std::uint8_t>(w, offsetof(PageBody, path_flags));
    double slave[4], master[4];
    bool finite = (flags & ~3) == 0;
    for (std::size_t i = 0; i < 4; ++i) {
        slave[i] = field<double>(w, offsetof(PageBody, to_slave) + i * WORD);
        master[i] = field<double>(w, offsetof(PageBody, to_master) + i * WORD);
        finite = finite && std::isfinite(slave[i]) && std::isfinite(master[i]);
    }
    to_slave = path_of(slave, (flags & 1) != 0);
    to_master = path_of(master, (flags & 2) != 0);
    return finite;
}

// The reader's fast path: the words it needs (the first N: the time's, or
// with the path's quality when `path` is not null), copied into a buffer
// of their own and taken apart field by field at the layout's offsets (a
// whole body and a snapshot built from it cost more than the clock's own
// reading). The checks are the whole body's, for these fields. Inlined by
// force, as are its helpers: used twice, the compiler would call them,
// with the fields passed through memory (some 3 ns of a read, measured
// with bench/time_page_bench.cpp).
template <std::size_t N>
[[gnu::always_inline]] inline std::expected<PageReading, PageError> read_words(const std::byte* page, std::size_t size,
                                                                             std::uint64_t monotonic_ns,
                                                                             PathQuality* path) noexcept {
    // One result, built in place and returned on every path (so the
    // compiler builds it in the caller's slot): a reading assembled aside
    // and copied stalls on every wide load of narrow stores, which costs
    // more than the whole reading.
    std::expected<PageReading, PageError> result(std::in_place);
    std::array<std::uint64_t, N> words;
    if (std::expected<void, PageError> header = check_header(page, size); !header) {
        result = std::unexpected(header.error());
    } else if (!copy_words(page, words)) {
        result = std::unexpected(PageError::busy);
    } else if (TimeFields f = time_fields(words.data());
               !time_fields_valid(f) | (f.updated_ns > monotonic_ns + MAX_VALIDITY_NS)) [[unlikely]] {
        result = std::unexpected(PageError::content);
    } else if (path != nullptr && !path_from(words.data(), path[0], path[1])) {
        result = std::unexpected(PageError::content);
    } else {
        fill_reading(f, monotonic_ns, *result);
    }
    return result;
}

}  // namespace

// No stack guard: the read's one array is indexed by constants alone.
[[gnu::no_stack_protector]] std::expected<PageReading, PageError> read_time(const std::byte* page, std::size_t size,
                                                                          std::uint64_t monotonic_ns) noexcept {
    return read_words<TIME_WORDS>(page, size, monotonic_ns, nullptr);
}

std::expected<PageReading, PageError> read_time(const std::byte* page, std::size_t size, std::uint64_t monotonic_ns,
                                             PathQuality& to_slave, PathQuality& to_master) noexcept {
    PathQuality path[2];
    std::expected<PageReading, PageError> r = read_words<PATH_WORDS>(page, size, monotonic_ns, path);
    if (r) {
        to_slave = path[0];
        to_master = path[1];
    }
    return r;
}

}  // namespace mivo_ptp::time_page
