// Which interface changes leave the helper deaf. A link that goes down
// keeps the helper's sockets and memberships, but one that comes back up,
// is created (again), or gets another IPv4 address needs sockets made
// afresh: the helper opens them only at startup, so a new helper is
// started. Changes of interfaces the helper does not use are ignored.
#include <algorithm>
#include <fmt/format.h>

#include "driver/link_watch.hpp"

namespace mivo_ptp::detail {

LinkTracker::LinkTracker(std::vector<std::string> interfaces)
    : interfaces_(std::move(interfaces)) {}

bool LinkTracker::relevant(const std::string& name, const std::string& address) const {
    if (interfaces_.empty()) {
        return name != "lo";
    }
    return std::ranges::any_of(interfaces_, [&](const std::string& wanted) {
        return wanted == name || (!address.empty() && wanted == address);
    });
}

bool LinkTracker::relevant(const Link& link) const {
    if (relevant(link.name, "")) {
        return true;
    }
    return std::ranges::any_of(link.addresses,
                               [&](const std::string& a) { return relevant("", a); });
}

std::optional<std::string> LinkTracker::on_link(const LinkEvent& event) {
    auto known = links_.find(event.index);
    bool was_known = known != links_.end();
    bool was_up = was_known && known->second.up;
    Link& link = links_[event.index];
    link.name = event.name.empty() ? link.name : event.name;
    link.up = event.up;
    if (event.initial || !event.up || !relevant(link)) {
        return std::nullopt;
    }
    if (!was_known) {
        return fmt::format("interface {} appeared", link.name);
    }
    if (!was_up) {
        return fmt::format("interface {} came up", link.name);
    }
    return std::nullopt;
}

std::optional<std::string> LinkTracker::on_address(const LinkEvent& event) {
    Link& link = links_[event.index];
    if (link.name.empty()) {
        link.name = event.name;
    }
    bool added = event.kind == LinkEvent::Kind::address_added;
    bool matters = relevant(link) || relevant(event.name, event.address);
    if (added) {
        link.addresses.insert(event.address);
    } else {
        link.addresses.erase(event.address);
    }
    if (event.initial || !matters) {
        return std::nullopt;
    }
    return fmt::format("address {} {} {}", event.address, added ? "added on" : "removed from",
                       link.name.empty() ? event.name : link.name);
}

std::optional<std::string> LinkTracker::on_event(const LinkEvent& event) {
    switch (event.kind) {
    case LinkEvent::Kind::link:
        return on_link(event);
    case LinkEvent::Kind::link_deleted: {
        auto known = links_.find(event.index);
        Link link = known != links_.end() ? known->second : Link{event.name, false, {}};
        if (known != links_.end()) {
            links_.erase(known);
        }
        if (link.name.empty()) {
            link.name = event.name;
        }
        if (!relevant(link)) {
            return std::nullopt;
        }
        return fmt::format("interface {} deleted", link.name);
    }
    case LinkEvent::Kind::address_added:
    case LinkEvent::Kind::address_removed:
        return on_address(event);
    case LinkEvent::Kind::lost:
        return std::string("interface changes were lost (netlink overflow)");
    }
    return std::nullopt;
}

}  // namespace mivo_ptp::detail
