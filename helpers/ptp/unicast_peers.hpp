// The table of heard senders of --unicast: per interface, the IPv4 addresses
// from which a PTP message that parsed arrived, with the time it arrived.
// The helper sends unicast only to an address heard on the sending
// interface within UNICAST_PEER_LIFETIME_NS, so a main process cannot aim
// PTP traffic at a host that never spoke PTP there.
//
// Each table is bounded (UNICAST_PEERS_PER_INTERFACE entries, fixed at
// startup, never growing): when a new sender finds it full, the least
// recently heard entry goes. A hundred senders on a link therefore cost a
// lookup over 64 entries, and a flood of forged senders can only push the
// real ones out, never make the helper send anywhere it did not hear from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net.hpp"

namespace mivo_ptp_helper {

inline constexpr std::size_t UNICAST_PEERS_PER_INTERFACE = 64;
// How long a sender stays a permitted destination after it was last heard.
inline constexpr std::uint64_t UNICAST_PEER_LIFETIME_NS = 60'000'000'000;

// The senders heard on one interface.
class UnicastPeers {
public:
    // A datagram from `sender` parsed at monotonic time `now`. The
    // unspecified address (a sender the kernel did not name) is not kept.
    void heard(net::Ipv4Addr sender, std::uint64_t now);
    // Whether `destination` was heard at most UNICAST_PEER_LIFETIME_NS before `now`.
    bool permits(net::Ipv4Addr destination, std::uint64_t now) const;
    // Entries in use, expired ones included until they are reused.
    std::size_t size() const { return used_; }

private:
    struct Entry {
        net::Ipv4Addr address;
        std::uint64_t last_heard;
    };
    std::array<Entry, UNICAST_PEERS_PER_INTERFACE> entries_{};
    std::size_t used_ = 0;
};

// One table per interface position.
class UnicastPeerTables {
public:
    explicit UnicastPeerTables(std::size_t interface_count) : tables_(interface_count) {}
    // A position outside the interface list is a fatal internal error.
    UnicastPeers& at(std::size_t position);
    const UnicastPeers& at(std::size_t position) const;

private:
    std::vector<UnicastPeers> tables_;
};

}  // namespace mivo_ptp_helper
