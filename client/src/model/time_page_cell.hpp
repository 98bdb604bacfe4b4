// The time page's bytes as the writer and the readers see them: the body
// made from a clock snapshot and back, the sequence lock over the mapped
// bytes, and the checks that keep a reader from taking a time out of a page
// that is not one (mivo_ptp/time_page.hpp has the layout). Pure: the page is
// memory the caller mapped (or, in tests and the fuzz target, a buffer).
//
// The page must be 8-byte aligned (a mapping always is): its words are read
// and written as relaxed atomics, so a copy taken during a write is no data
// race, only a copy the generation check throws away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "mivo_ptp/clock_types.hpp"
#include "mivo_ptp/time_page.hpp"

namespace mivo_ptp::time_page {

/// Tries of a reader before it reports `busy`: a write is a few dozen
/// stores, so only a writer stopped in the middle of one exhausts them.
inline constexpr int READ_TRIES = 1000;

/// The body for `snapshot`, written at monotonic `now_ns`, valid until
/// now_ns + VALIDITY_NS.
PageBody body_of(const ClockSnapshot& snapshot, std::uint64_t now_ns, PageStatus status,
                 std::uint32_t writer_pid) noexcept;

/// The snapshot a body holds (its generation is the writer's).
ClockSnapshot snapshot_of(const PageBody& body) noexcept;

/// Writes the header (generation 0) and `body`: a page before it has a name.
void initialize(std::byte* page, const PageBody& body) noexcept;

/// One write under the sequence lock; one writer at a time.
void publish(std::byte* page, const PageBody& body) noexcept;

/// The whole body of a page of `size` bytes, checked field by field.
std::expected<PageBody, PageError> read_body(const std::byte* page, std::size_t size) noexcept;

/// The time at `monotonic_ns` from the page: copies only the words it needs
/// (the time, the page's times, the master's identity), checks them, and
/// does the snapshot's arithmetic. No allocation, no system call.
std::expected<PageReading, PageError> read_time(const std::byte* page, std::size_t size,
                                             std::uint64_t monotonic_ns) noexcept;

/// read_time(), and the path's quality from the same write: more words
/// under the lock, so a read of its own. The path's numbers must be
/// finite (else `content`); unchanged on an error.
std::expected<PageReading, PageError> read_time(const std::byte* page, std::size_t size, std::uint64_t monotonic_ns,
                                             PathQuality& to_slave, PathQuality& to_master) noexcept;

}  // namespace mivo_ptp::time_page
