// The fixture of the system tests: a helper namespace and a peer namespace,
// joined by veth links, made for each test and removed after it, and the
// built helper started inside the helper namespace through `ip netns exec`
// (which executes in place, so the session's pid is the helper's).
//
// Names carry the test process's pid and a counter, so that tests run in
// parallel processes never meet: namespaces mv<pid>x<n>h and mv<pid>x<n>p,
// interfaces mv<pid>x<n>h<k> and mv<pid>x<n>p<k> for link k.
//
// Methods that return nothing report problems as fatal test failures: call
// them inside ASSERT_NO_FATAL_FAILURE(...). Methods that make something
// return it as std::expected with the reason on failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"
#include "mivo_ptp/records.hpp"
#include "mivo_ptp/session.hpp"
#include "netns.hpp"
#include "peer_socket.hpp"
#include "receive_stamps.hpp"

namespace mivo_ptp::system_tests {

/// Bound of every single wait in the system tests.
inline constexpr std::chrono::milliseconds STEP_TIMEOUT{5000};

/// One veth pair from the helper's namespace to the peer's, on a /24 of its
/// own: the helper's end has .1, the peer's end .2.
struct VethLink {
    std::string helper_interface;
    std::string peer_interface;
    std::string helper_address;  // dotted decimal, without prefix length
    std::string peer_address;
};

/// The chain rendering of an error whose messages, outermost first, are
/// `messages`: the first line, then "\nCaused by:\n\n" and the indented lines
/// of each cause.
std::string error_chain(const std::vector<std::string>& messages);

/// Text of the helper's last record after an error: "Exited with error: " and
/// the chain rendering.
std::string exit_record_text(const std::vector<std::string>& messages);

/// The records of `records` at `level`, texts only, in order.
std::vector<std::string> texts_at_level(const std::vector<LogRecord>& records, std::uint8_t level);

class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Topology. SetUp makes both namespaces with lo up and link 0.
    const std::string& helper_netns() const noexcept { return helper_netns_->name(); }
    const std::string& peer_netns() const noexcept { return peer_netns_->name(); }
    const VethLink& link(std::size_t position = 0) const { return links_.at(position); }
    std::size_t link_count() const noexcept { return links_.size(); }

    /// Adds link number link_count(), both ends up, addressed and running.
    void add_link();
    /// Creates the veth pair of `l` again (as add_link made it), both ends up.
    void create_veth(const VethLink& l);
    /// Waits until both ends of the link are operational (IFF_RUNNING). The
    /// kernel turns a veth end's carrier on in deferred work, and until then
    /// drops what is sent from it.
    void wait_until_link_running(const VethLink& l);
    /// `ip -n <helper namespace> args...`
    void ip_in_helper_netns(const std::vector<std::string>& args);
    /// Sets the hardware address of the helper's end (e.g. "00:11:22:aa:bb:cc").
    void set_helper_mac(const VethLink& link, const std::string& mac);
    void set_helper_link_down(const VethLink& link);
    void set_helper_multicast_off(const VethLink& link);
    /// Removes the IPv4 address of the helper's end and gives it an IPv6 one.
    void make_helper_ipv6_only(const VethLink& link);
    /// Adds an IPv4 address ("10.1.2.3/24") to the helper's end.
    void add_helper_ipv4(const VethLink& link, const std::string& cidr);

    /// A PTP peer socket on the peer's end of link `position`.
    std::expected<PeerSocket, std::string> open_peer(std::uint16_t port, std::size_t position = 0) const;

    // The helper.
    /// Starts the helper with `args`; a running one is killed first.
    void start_helper(const std::vector<std::string>& args);
    /// Starts `command` in the helper's namespace: a wrapper such as capsh
    /// that executes the helper (helper_path()) in place.
    void start_command(const std::vector<std::string>& command);
    /// The built helper executable.
    static std::string helper_path();
    /// start_helper, then the CLOCK_ID frame; its identity is kept.
    void start_running_helper(const std::vector<std::string>& args);
    HelperSession& helper() { return *helper_; }
    /// The identity of the last CLOCK_ID taken by start_running_helper.
    const ClockIdentity& helper_clock_id() const noexcept { return helper_clock_id_; }

    /// Requires the first frame to be CLOCK_ID and returns its identity.
    std::expected<ClockIdentity, std::string> wait_for_clock_id();
    /// Writes frame bytes to the helper's stdin.
    void send_to_helper(std::span<const std::uint8_t> bytes);
    /// Waits until the helper has taken every byte written to its stdin.
    void wait_until_stdin_consumed();
    /// Closes the helper's stdin (if still open) and collects every event not
    /// yet taken, up to its exit.
    std::expected<SessionOutput, std::string> finish_helper();
    /// The helper exited with status 0, and its last record is the error-level
    /// exit record of module mivo_ptp_helper with the chain `messages`.
    void expect_exit_with_error(const SessionOutput& output, const std::vector<std::string>& messages);

protected:
    /// The helpers this test starts run with --unicast: their sessions read
    /// the frames of that mode as well.
    bool unicast_frames_ = false;

private:
    std::string interface_name(char side, std::size_t position) const;

    std::string tag_;
    std::optional<NamedNetns> helper_netns_;
    std::optional<NamedNetns> peer_netns_;
    std::optional<ReceiveStampsOn> receive_stamps_;
    std::vector<VethLink> links_;
    std::optional<HelperSession> helper_;
    ClockIdentity helper_clock_id_{};
};

}  // namespace mivo_ptp::system_tests
