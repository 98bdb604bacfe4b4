/*
 * Passes a descriptor from one owner to the next; reset closes the one held before it stores
 * another, with -1 for none.
 */
#include "mivo_ptp/owned_fd.hpp"

#include <unistd.h>

namespace mivo_ptp {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int OwnedFd::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void OwnedFd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace mivo_ptp
