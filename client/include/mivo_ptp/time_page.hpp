// The time page: one instance's clock snapshot in a small shared-memory file
// (/run/mivo-ptp/<instance>), written by mivo-ptp-timed alone and read by any
// process that may read the file, without a lock or a system call.
//
// The page never leaves the host, so its numbers are in the host's byte
// order (little-endian on x86-64); MAGIC's bytes read "MPTP" in the file, so
// a reader of the other byte order sees a wrong magic, never wrong numbers.
// Every field has an explicit size and a fixed offset (checked below); the
// layout is docs/time-page.md's, version 1.
//
// Concurrency: `generation` is a sequence lock. The writer makes it odd,
// stores the body, and makes it even again; a reader copies the body between
// two reads of it and retries (a bounded number of times) if they differ or
// are odd. The header's other fields are written once, before the file gets
// its name.
//
// Freshness: the writer rewrites the body at least once a second (after each
// SYNC, else on a timer) with `valid_until_ns`, a CLOCK_MONOTONIC deadline
// VALIDITY_NS after the update; a reader whose clock is past it calls the
// page stale, so a writer that died is noticed within that time. A writer
// that ends cleanly marks its page `ended`; one that starts again creates a
// new file, renames it over the old name and marks the old page `replaced`,
// so a reader still holding the old mapping learns to open the name again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mivo_ptp/clock_types.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp::time_page {

inline constexpr std::uint32_t MAGIC = 0x5054504D;  // "MPTP" in memory, little-endian
inline constexpr std::uint16_t VERSION = 1;
inline constexpr std::size_t PAGE_SIZE = 256;
/// A page's deadline lies this far after its update.
inline constexpr std::uint64_t VALIDITY_NS = 2'000'000'000;
/// The most a valid page's deadline may lie after its update.
inline constexpr std::uint64_t MAX_VALIDITY_NS = 10'000'000'000;
/// The writer's period when no SYNC comes.
inline constexpr std::uint64_t REFRESH_NS = 1'000'000'000;
/// Where instances' pages live, and the default instance.
inline constexpr std::string_view DIRECTORY = "/run/mivo-ptp";
inline constexpr std::string_view DEFAULT_INSTANCE = "default";

/// The page's life, in the body's `page_status`.
enum class PageStatus : std::uint8_t { live = 0, ended = 1, replaced = 2 };

/// Bits of the body's `flags`.
enum PageFlag : std::uint8_t {
    MAPPED = 1 << 0,            // a mapping is known: the base and bound terms hold
    HAS_MASTER = 1 << 1,        // the master fields hold
    UTC_OFFSET_VALID = 1 << 2,  // the master's currentUtcOffsetValid
    LEAP61 = 1 << 3,
    LEAP59 = 1 << 4,
    TIMESCALE_PTP = 1 << 5,     // the master's PTP_TIMESCALE (else arbitrary)
};
inline constexpr std::uint8_t KNOWN_FLAGS = 0x3F;

struct PageHeader {
    std::uint32_t magic;
    std::uint16_t version;
    std::uint16_t size;  // PAGE_SIZE
    std::uint64_t generation;
};

/// What the sequence lock guards: the snapshot (mivo_ptp/clock_types.hpp)
/// and the page's own times.
struct PageBody {
    std::uint64_t updated_ns;      // the writer's CLOCK_MONOTONIC at this write
    std::uint64_t valid_until_ns;  // stale from here on
    std::uint64_t snapshot_generation;
    std::uint64_t base_monotonic_ns;
    std::int64_t base_seconds;
    std::uint32_t base_nanoseconds;
    std::uint8_t state;        // ClockState
    std::uint8_t flags;        // PageFlag bits
    std::uint8_t page_status;  // PageStatus
    std::uint8_t domain;       // the master's
    double frequency_ppb;
    double allowance_ns;
    double offset_bound_ns;
    double frequency_bound_ppb;
    double wander_ppb_per_s;
    double expected_offset_ns;
    double expected_frequency_ppb;
    double max_offset_ns;
    std::uint8_t master_clock_identity[8];
    std::uint16_t master_port_number;
    std::int16_t utc_offset;
    std::uint8_t interface_index;
    std::uint8_t priority1;
    std::uint8_t clock_class;
    std::uint8_t clock_accuracy;
    std::uint8_t grandmaster_identity[8];
    std::uint16_t offset_scaled_log_variance;
    std::uint16_t steps_removed;
    std::uint8_t time_source;
    std::uint8_t priority2;
    std::uint8_t path_flags;  // bit 0: to_slave's floor found, bit 1: to_master's
    std::uint8_t reserved0;   // 0
    std::uint32_t writer_pid;
    std::uint32_t reserved1;  // 0
    /// The path's quality (PathQuality), to the slave and to the master:
    /// floor, queueing at p50 and p99, share used; as the writer gave them.
    double to_slave[4];
    double to_master[4];
    std::uint8_t reserved[24];  // 0: room for later versions
};

struct Page {
    PageHeader header;
    PageBody body;
};

static_assert(sizeof(PageHeader) == 16);
static_assert(offsetof(PageBody, base_nanoseconds) == 40);
static_assert(offsetof(PageBody, frequency_ppb) == 48);
static_assert(offsetof(PageBody, max_offset_ns) == 104);
static_assert(offsetof(PageBody, master_clock_identity) == 112);
static_assert(offsetof(PageBody, grandmaster_identity) == 128);
static_assert(offsetof(PageBody, writer_pid) == 144);
static_assert(offsetof(PageBody, to_slave) == 152);
static_assert(offsetof(PageBody, reserved) == 216);
static_assert(sizeof(Page) == PAGE_SIZE);

/// Why a page gives no time.
enum class PageError : std::uint8_t {
    magic,    // not a time page (or another byte order)
    version,  // a layout this reader does not know
    size,     // the file or its size field is not PAGE_SIZE
    busy,     // the generation stayed odd (or kept moving) through every retry
    content,  // a field out of its range: never a time from it
};

/// "wrong magic", "unknown version", "wrong size", "writer busy",
/// "invalid content".
std::string_view page_error_name(PageError error);

/// How far a reader may trust a page that read well.
enum class Freshness : std::uint8_t {
    fresh,     // live, before its deadline
    stale,     // live, past its deadline: the writer stopped updating it
    ended,     // the writer ended cleanly
    replaced,  // a new writer's page has this name now: open it again
};

/// "fresh", "stale", "ended", "replaced".
std::string_view freshness_name(Freshness freshness);

/// A reader's time from a page, and how far to trust it.
struct PageReading {
    /// Each member takes its default; the object is not zeroed first as a
    /// value-initialized aggregate would be (a cost the size of the read).
    PageReading() noexcept {}
    ClockReading reading;
    Freshness freshness = Freshness::stale;
    std::uint64_t monotonic_ns = 0;  // CLOCK_MONOTONIC of the reading
    std::uint64_t updated_ns = 0;    // the writer's last update
    std::uint64_t valid_until_ns = 0;
    /// The master's UTC offset applies (PTP timescale, offset valid).
    bool utc_valid = false;
    std::int16_t utc_offset = 0;
    bool has_master = false;
    PortIdentity master;
};

}  // namespace mivo_ptp::time_page
