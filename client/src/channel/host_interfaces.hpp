// The host's network interfaces as the helper will judge them, so that an
// interface the helper could not use (a typo, an interface that is down) is
// named with what there is instead, rather than only the helper's "None of
// the selected network interfaces found": the monitor checks its -i before
// it starts a helper, and the end of a helper that found none says it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mivo_ptp::host_interfaces {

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
/// cannot and lists the interfaces there are ("no interface eth7 here; the
/// interfaces here: eth0 (10.0.0.1), lo (loopback)").
std::expected<void, std::string> check_selection(const std::vector<std::string>& selection,
                                                 const std::vector<HostInterface>& host);

/// "the interfaces here: eth0 (10.0.0.1), lo (loopback)" ("none" when empty).
std::string list_present(const std::vector<HostInterface>& host);

}  // namespace mivo_ptp::host_interfaces
