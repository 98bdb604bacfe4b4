// A reader of an instance's time page (mivo_ptp/time_page.hpp): the time of
// a clock that another process (mivo-ptp-timed) runs, with no right to
// change it. open() maps the file read-only and checks it; now() is a copy
// under the page's sequence lock and the snapshot's arithmetic: no lock, no
// allocation, no system call beyond the vDSO's CLOCK_MONOTONIC, from any
// thread. A page of any content gives an error or a time, never a wild one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mivo_ptp/clock_types.hpp"
#include "mivo_ptp/time_page.hpp"

namespace mivo_ptp {

/// "<DIRECTORY>/<name>" for an instance name, `name` itself when it holds
/// a '/' (a path); an error for "", "." and "..".
std::expected<std::string, std::string> time_page_path(std::string_view name);

class TimeReader {
public:
    /// Opens and maps the page of instance `name` (or at a path, see
    /// time_page_path); fails with the path and the reason.
    static std::expected<TimeReader, std::string> open(std::string_view name);

    TimeReader(TimeReader&& other) noexcept;
    TimeReader& operator=(TimeReader&& other) noexcept;
    TimeReader(const TimeReader&) = delete;
    TimeReader& operator=(const TimeReader&) = delete;
    ~TimeReader();

    std::expected<time_page::PageReading, time_page::PageError> now() const noexcept;
    std::expected<time_page::PageReading, time_page::PageError> at(std::uint64_t monotonic_ns) const noexcept;
    /// now() and at(), with the path's quality per direction (as in the
    /// snapshot) from the same write of the page: a longer copy than the
    /// time's alone. The path is left as it was on an error.
    std::expected<time_page::PageReading, time_page::PageError> now(PathQuality& to_slave,
                                                                    PathQuality& to_master) const noexcept;
    std::expected<time_page::PageReading, time_page::PageError> at(std::uint64_t monotonic_ns, PathQuality& to_slave,
                                                                   PathQuality& to_master) const noexcept;
    /// The whole snapshot, the master's data included.
    std::expected<ClockSnapshot, time_page::PageError> snapshot() const noexcept;
    /// Maps the file that has the name now (after `replaced`, or a writer
    /// that started again); the old mapping stays if that fails.
    std::expected<void, std::string> reopen();
    const std::string& path() const noexcept { return path_; }

private:
    TimeReader(std::string path, const std::byte* page, std::size_t size) noexcept;
    std::string path_;
    const std::byte* page_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace mivo_ptp
