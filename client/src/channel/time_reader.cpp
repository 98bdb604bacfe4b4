// Opening a time page: the file is opened read-only, its size checked
// before it is mapped (a mapping past the end of a file faults on access),
// and its header checked once here so that a wrong file is an error at
// open. Every now() checks the header again: it is a few loads, and a
// mapping outlives anything the reader saw at open.
//
// The writer replaces a page by renaming a new file over the name and never
// shortens a live one, so the mapping stays whole for as long as it is held.
#include "mivo_ptp/time_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "channel/os_error.hpp"
#include "mivo_ptp/owned_fd.hpp"
#include "model/time_page_cell.hpp"

namespace mivo_ptp {
namespace {

namespace tp = time_page;

struct Mapping {
    const std::byte* page;
    std::size_t size;
};

std::uint64_t monotonic_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::expected<Mapping, std::string> map_page(const std::string& path) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return std::unexpected(detail::os_error(fmt::format("Failed to open the time page {}", path), errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(detail::os_error(fmt::format("Failed to inspect the time page {}", path), errno));
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != tp::PAGE_SIZE) {
        return std::unexpected(fmt::format("The time page {} is not a time page: {} bytes, not {}", path,
                                           st.st_size, tp::PAGE_SIZE));
    }
    void* map = ::mmap(nullptr, tp::PAGE_SIZE, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) {
        return std::unexpected(detail::os_error(fmt::format("Failed to map the time page {}", path), errno));
    }
    Mapping mapping{static_cast<const std::byte*>(map), tp::PAGE_SIZE};
    if (std::expected<tp::PageBody, tp::PageError> body = tp::read_body(mapping.page, mapping.size); !body) {
        ::munmap(map, tp::PAGE_SIZE);
        return std::unexpected(
            fmt::format("The time page {} is not usable: {}", path, tp::page_error_name(body.error())));
    }
    return mapping;
}

}  // namespace

std::expected<std::string, std::string> time_page_path(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(fmt::format("'{}' is no instance name", name));
    }
    if (name.find('/') != std::string_view::npos) {
        return std::string(name);
    }
    return fmt::format("{}/{}", tp::DIRECTORY, name);
}

std::expected<TimeReader, std::string> TimeReader::open(std::string_view name) {
    std::expected<std::string, std::string> path = time_page_path(name);
    if (!path) {
        return std::unexpected(path.error());
    }
    std::expected<Mapping, std::string> mapping = map_page(*path);
    if (!mapping) {
        return std::unexpected(mapping.error());
    }
    return TimeReader(std::move(*path), mapping->page, mapping->size);
}

TimeReader::TimeReader(std::string path, const std::byte* page, std::size_t size) noexcept
    : path_(std::move(path)), page_(page), size_(size) {}

TimeReader::TimeReader(TimeReader&& other) noexcept
    : path_(std::move(other.path_)),
      page_(std::exchange(other.page_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

TimeReader& TimeReader::operator=(TimeReader&& other) noexcept {
    if (this != &other) {
        this->~TimeReader();
        new (this) TimeReader(std::move(other));
    }
    return *this;
}

TimeReader::~TimeReader() {
    if (page_ != nullptr) {
        ::munmap(const_cast<std::byte*>(page_), size_);
    }
}

std::expected<tp::PageReading, tp::PageError> TimeReader::now() const noexcept { return at(monotonic_ns()); }

std::expected<tp::PageReading, tp::PageError> TimeReader::at(std::uint64_t monotonic_ns) const noexcept {
    return tp::read_time(page_, size_, monotonic_ns);
}

std::expected<tp::PageReading, tp::PageError> TimeReader::now(PathQuality& to_slave,
                                                              PathQuality& to_master) const noexcept {
    return at(monotonic_ns(), to_slave, to_master);
}

std::expected<tp::PageReading, tp::PageError> TimeReader::at(std::uint64_t monotonic_ns, PathQuality& to_slave,
                                                             PathQuality& to_master) const noexcept {
    return tp::read_time(page_, size_, monotonic_ns, to_slave, to_master);
}

std::expected<ClockSnapshot, tp::PageError> TimeReader::snapshot() const noexcept {
    std::expected<tp::PageBody, tp::PageError> body = tp::read_body(page_, size_);
    if (!body) {
        return std::unexpected(body.error());
    }
    return tp::snapshot_of(*body);
}

std::expected<void, std::string> TimeReader::reopen() {
    std::expected<Mapping, std::string> mapping = map_page(path_);
    if (!mapping) {
        return std::unexpected(mapping.error());
    }
    ::munmap(const_cast<std::byte*>(page_), size_);
    page_ = mapping->page;
    size_ = mapping->size;
    return {};
}

}  // namespace mivo_ptp
