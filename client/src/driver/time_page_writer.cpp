// The order of create() matters: the new file is whole before it gets the
// name (rename is atomic within a directory), and the old file is opened
// before the rename, while the name still leads to it, so that the page it
// holds can be marked `replaced` afterwards.
#include "driver/time_page_writer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "channel/os_error.hpp"
#include "driver/event_set.hpp"
#include "mivo_ptp/owned_fd.hpp"
#include "mivo_ptp/time_page.hpp"
#include "model/time_page_cell.hpp"

namespace mivo_ptp {
namespace {

namespace tp = time_page;

std::expected<std::byte*, std::string> map_writable(int fd, const std::string& path) {
    void* map = ::mmap(nullptr, tp::PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return std::unexpected(detail::os_error(fmt::format("Failed to map {}", path), errno));
    }
    return static_cast<std::byte*>(map);
}

/// The new page under `temporary`, mapped, with its first body.
std::expected<std::byte*, std::string> new_page(const std::string& temporary, mode_t mode, std::uint32_t pid) {
    ::unlink(temporary.c_str());  // left by a writer of this pid that died
    OwnedFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) {
        return std::unexpected(detail::os_error(fmt::format("Failed to create {}", temporary), errno));
    }
    if (::fchmod(fd.get(), mode) != 0) {
        return std::unexpected(detail::os_error(fmt::format("Failed to set the mode of {}", temporary), errno));
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(tp::PAGE_SIZE)) != 0) {
        return std::unexpected(detail::os_error(fmt::format("Failed to size {}", temporary), errno));
    }
    std::expected<std::byte*, std::string> page = map_writable(fd.get(), temporary);
    if (page) {
        tp::initialize(*page, tp::body_of(ClockSnapshot{}, detail::monotonic_now_ns(), tp::PageStatus::live, pid));
    }
    return page;
}

/// Marks the page behind `old` (if it is one) replaced; a file that is no
/// page is left as it is.
void mark_replaced(const OwnedFd& old, const std::string& path) {
    struct stat st {};
    if (!old || ::fstat(old.get(), &st) != 0 || static_cast<std::size_t>(st.st_size) != tp::PAGE_SIZE) {
        return;
    }
    std::expected<std::byte*, std::string> page = map_writable(old.get(), path);
    if (!page) {
        return;
    }
    if (std::expected<tp::PageBody, tp::PageError> body = tp::read_body(*page, tp::PAGE_SIZE)) {
        body->page_status = static_cast<std::uint8_t>(tp::PageStatus::replaced);
        tp::publish(*page, *body);
    }
    ::munmap(*page, tp::PAGE_SIZE);
}

}  // namespace

std::expected<TimePageWriter, std::string> TimePageWriter::create(std::string_view directory,
                                                                  std::string_view instance, mode_t mode) {
    if (instance.empty() || instance == "." || instance == ".." || instance.find('/') != std::string_view::npos) {
        return std::unexpected(fmt::format("'{}' is no instance name (a file name without '/')", instance));
    }
    std::string path = fmt::format("{}/{}", directory, instance);
    auto pid = static_cast<std::uint32_t>(::getpid());
    std::string temporary = fmt::format("{}/.{}.{}.new", directory, instance, pid);
    std::expected<std::byte*, std::string> page = new_page(temporary, mode, pid);
    if (!page) {
        ::unlink(temporary.c_str());  // a file made before the step that failed
        return std::unexpected(page.error());
    }
    OwnedFd old(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::munmap(*page, tp::PAGE_SIZE);
        ::unlink(temporary.c_str());
        return std::unexpected(detail::os_error(fmt::format("Failed to rename {} to {}", temporary, path), error));
    }
    mark_replaced(old, path);
    return TimePageWriter(std::move(path), *page, pid);
}

TimePageWriter::TimePageWriter(std::string path, std::byte* page, std::uint32_t pid) noexcept
    : path_(std::move(path)), page_(page), pid_(pid) {}

TimePageWriter::TimePageWriter(TimePageWriter&& other) noexcept
    : path_(std::move(other.path_)), page_(std::exchange(other.page_, nullptr)), pid_(other.pid_) {}

TimePageWriter::~TimePageWriter() {
    if (page_ != nullptr) {
        ::munmap(page_, tp::PAGE_SIZE);
    }
}

void TimePageWriter::publish(const ClockSnapshot& snapshot, std::uint64_t now_ns) noexcept {
    tp::publish(page_, tp::body_of(snapshot, now_ns, tp::PageStatus::live, pid_));
}

void TimePageWriter::end(const ClockSnapshot& snapshot, std::uint64_t now_ns) noexcept {
    tp::publish(page_, tp::body_of(snapshot, now_ns, tp::PageStatus::ended, pid_));
}

}  // namespace mivo_ptp
