// The host's network interfaces as the helper will judge them, so that an
// -i the helper could not use (a typo, an interface that is down) ends the
// monitor at once with one message that names it and what there is instead,
// rather than a helper that starts and dies with "None of the selected
// network interfaces found".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mivo_ptp_monitor::interfaces {

struct HostInterface {
    std::string name;
    /// The first IPv4 address, dotted; the helper matches -i against it.
    std::optional<std::string> ipv4;
    bool up = false;
    bool loopback = false;
    bool multicast = false;

    /// What keeps the helper from using it ("loopback", "down", "no
    /// multicast", "no IPv4 address"); empty: usable.
    std::string unusable_because() const;
};

/// Every interface of this network namespace, in the system's order.
std::expected<std::vector<HostInterface>, std::string> host_interfaces();

/// Nothing when every selection names (by name or first IPv4 address) an
/// interface the helper can use; otherwise one line that names the ones it
/// cannot and lists the interfaces there are.
std::expected<void, std::string> check_selection(const std::vector<std::string>& selection,
                                                 const std::vector<HostInterface>& host);

}  // namespace mivo_ptp_monitor::interfaces
