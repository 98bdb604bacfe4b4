// The writing side of a time page (mivo_ptp/time_page.hpp): the daemon's
// one writer of /run/mivo-ptp/<instance>.
//
// create() builds the new page under a temporary name in the same directory
// (created with the mode asked for, sized, mapped, its header and a first
// body written), then renames it over the instance's name, so that a reader
// opening the name always finds a whole page, and marks the page it replaced
// (if any) `replaced`, so that readers still holding it notice. publish()
// writes a snapshot under the sequence lock; end() marks the page `ended`.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mivo_ptp/clock_types.hpp"

namespace mivo_ptp {

class TimePageWriter {
public:
    /// The page of `instance` (a name, no '/') in `directory`, readable as
    /// `mode` says (the umask does not narrow it).
    static std::expected<TimePageWriter, std::string> create(std::string_view directory,
                                                             std::string_view instance, mode_t mode);

    TimePageWriter(TimePageWriter&& other) noexcept;
    TimePageWriter& operator=(TimePageWriter&&) = delete;
    TimePageWriter(const TimePageWriter&) = delete;
    TimePageWriter& operator=(const TimePageWriter&) = delete;
    /// Unmaps; the page stays as last written (a writer that did not end()
    /// leaves a page that goes stale at its deadline).
    ~TimePageWriter();

    /// `snapshot` as of monotonic `now_ns`, valid for VALIDITY_NS.
    void publish(const ClockSnapshot& snapshot, std::uint64_t now_ns) noexcept;
    /// The last word: the page is no longer updated.
    void end(const ClockSnapshot& snapshot, std::uint64_t now_ns) noexcept;
    const std::string& path() const noexcept { return path_; }

private:
    TimePageWriter(std::string path, std::byte* page, std::uint32_t pid) noexcept;
    std::string path_;
    std::byte* page_ = nullptr;
    /// The writer's process, which each body names.
    std::uint32_t pid_ = 0;
};

}  // namespace mivo_ptp
