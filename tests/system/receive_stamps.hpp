// The kernel's software receive stamps, held on for a test.
//
// The kernel stamps arriving packets only while some socket of the host has
// asked for receive stamps, and it turns the stamping on through deferred
// work: the first such socket after none schedules a work item, and packets
// that arrive before a worker has run it carry no stamp. On a loaded machine
// that window lasts milliseconds, long enough for the first datagram a test
// sends a freshly started kernel-mode helper; the helper then rightly falls
// back to its own reading with a warning, and a test that expects no warning
// fails. A test holds a `ReceiveStampsOn` while it runs a helper, so that the
// stamping is on before the helper starts and stays on while it runs.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "mivo_ptp/owned_fd.hpp"

namespace mivo_ptp::system_tests {

class ReceiveStampsOn {
public:
    /// Opens a socket with receive stamps on the loopback of `netns` and
    /// waits until a datagram it sends itself comes back stamped.
    static std::expected<ReceiveStampsOn, std::string> wait(const std::string& netns,
                                                            std::chrono::milliseconds timeout);

private:
    explicit ReceiveStampsOn(OwnedFd fd) : fd_(std::move(fd)) {}

    OwnedFd fd_;
};

}  // namespace mivo_ptp::system_tests
