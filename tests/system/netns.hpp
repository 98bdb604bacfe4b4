// Network namespaces for the system tests: running the `ip` tool, owning a
// named namespace (removed with everything in it when the owner goes), and
// entering one for a moment from the calling thread, so that a socket can be
// created in it. A socket keeps the namespace it was created in after the
// thread has gone back.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "mivo_ptp/owned_fd.hpp"

namespace mivo_ptp::system_tests {

/// Runs argv[0] (looked up in PATH) and waits for it, at most 10 seconds.
/// Fails with the command line and its combined output unless it exits 0.
std::expected<void, std::string> run_command(const std::vector<std::string>& argv);

/// Runs `ip` with the given arguments.
std::expected<void, std::string> run_ip(const std::vector<std::string>& args);

/// Owner of one named namespace (`ip netns add`); `ip netns del` on release,
/// which also removes the interfaces that live in it.
class NamedNetns {
public:
    static std::expected<NamedNetns, std::string> create(std::string name);

    NamedNetns(NamedNetns&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }
    NamedNetns& operator=(NamedNetns&& other) noexcept;
    NamedNetns(const NamedNetns&) = delete;
    NamedNetns& operator=(const NamedNetns&) = delete;
    ~NamedNetns() { remove(); }

    const std::string& name() const noexcept { return name_; }

private:
    explicit NamedNetns(std::string name) : name_(std::move(name)) {}
    void remove() noexcept;

    std::string name_;
};

/// While it lives, the calling thread is in the named namespace; on release
/// the thread goes back to the namespace it was in before.
class NetnsEntry {
public:
    static std::expected<NetnsEntry, std::string> enter(const std::string& name);

    NetnsEntry(NetnsEntry&& other) noexcept = default;
    NetnsEntry& operator=(NetnsEntry&&) = delete;
    NetnsEntry(const NetnsEntry&) = delete;
    NetnsEntry& operator=(const NetnsEntry&) = delete;
    ~NetnsEntry();

private:
    explicit NetnsEntry(OwnedFd original) : original_(std::move(original)) {}

    OwnedFd original_;
};

/// Removes namespaces left behind by test processes that died before their
/// clean-up ran (names made by the fixture, with the pid of a gone process).
void remove_stale_namespaces(const std::string& prefix);

}  // namespace mivo_ptp::system_tests
