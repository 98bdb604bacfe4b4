// A move-only owner of one file descriptor. The destructor closes without
// retrying on EINTR: on Linux the descriptor is gone after close() returns,
// whatever it reports, and a retry could close a descriptor reused meanwhile.
#pragma once

namespace mivo_ptp {

class OwnedFd {
public:
    OwnedFd() noexcept = default;
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    /// The descriptor, or -1 when nothing is owned.
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    /// Gives up ownership without closing.
    int release() noexcept;
    /// Closes what is owned and takes `fd` instead.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

}  // namespace mivo_ptp
