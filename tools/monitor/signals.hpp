// SIGINT and SIGTERM as readable events of the monitor's poll loop: both are
// blocked and read from a signalfd, so a stop request is handled between two
// events like any other input, never inside a handler. The helper does not
// inherit the blocked mask (the client library resets it for the child).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "mivo_ptp/owned_fd.hpp"

namespace mivo_ptp_monitor::signals {

class StopSignals {
public:
    static std::expected<StopSignals, std::string> install();

    int fd() const noexcept { return fd_.get(); }
    /// The name of a pending signal ("SIGINT", "SIGTERM"), if one was read.
    std::optional<std::string> take();

private:
    explicit StopSignals(mivo_ptp::OwnedFd fd) : fd_(std::move(fd)) {}
    mivo_ptp::OwnedFd fd_;
};

}  // namespace mivo_ptp_monitor::signals
