// Debian's ptp4l as a PTP node that nobody here wrote: started without a
// shell through `ip netns exec` (which executes in place, so the pid is
// ptp4l's), with software time stamps over UDP/IPv4 and a management socket
// of its own, and killed when its owner goes.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "mivo_ptp/process.hpp"

namespace mivo_ptp::system_tests {

inline constexpr const char* PTP4L = "/usr/sbin/ptp4l";

/// A grandmaster that wins against any default clock, with Sync at 8/s,
/// Announce at 4/s and a short Announce receipt time-out, so that it takes
/// the master role well within a second. Delay_Req is allowed at 4/s. It
/// never adjusts the system clock, should it ever lose the master role.
const std::vector<std::string>& ptp4l_master_options();

/// A slave-only clock that never adjusts the system clock (both nodes share
/// it, and the test has no business steering it).
const std::vector<std::string>& ptp4l_slave_options();

/// Removes a path when it goes (ptp4l killed with SIGKILL leaves its socket).
class UnlinkOnExit {
public:
    explicit UnlinkOnExit(std::string path) : path_(std::move(path)) {}
    UnlinkOnExit(UnlinkOnExit&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    UnlinkOnExit& operator=(UnlinkOnExit&&) = delete;
    UnlinkOnExit(const UnlinkOnExit&) = delete;
    UnlinkOnExit& operator=(const UnlinkOnExit&) = delete;
    ~UnlinkOnExit();

    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

class Ptp4l {
public:
    /// Runs `ptp4l -S -4 -i <interface> -m --uds_address=/tmp/ptp4l-<tag>
    /// <options>` in `netns`. `tag` must be unique among running tests.
    static std::expected<Ptp4l, std::string> start(const std::string& netns, const std::string& interface,
                                                   const std::vector<std::string>& options, const std::string& tag);

    Ptp4l(Ptp4l&&) noexcept = default;
    Ptp4l& operator=(Ptp4l&&) = delete;
    Ptp4l(const Ptp4l&) = delete;
    Ptp4l& operator=(const Ptp4l&) = delete;
    ~Ptp4l() = default;

    /// Everything it has printed so far, for failure messages; notes its end
    /// if it has already ended.
    std::string output();

private:
    Ptp4l(UnlinkOnExit uds, HelperProcess process) : uds_(std::move(uds)), process_(std::move(process)) {}

    // Declared first so that it goes last, after the process is dead.
    UnlinkOnExit uds_;
    HelperProcess process_;
    std::string output_;
};

}  // namespace mivo_ptp::system_tests
