// The bounded tables of heard senders. A linear scan: 64 entries of 12
// bytes are fewer cache lines than any index over them would touch.
#include "unicast_peers.hpp"

#include <algorithm>

#include "panic.hpp"

namespace mivo_ptp_helper {

void UnicastPeers::heard(net::Ipv4Addr sender, std::uint64_t now) {
    if (sender == net::imp::UNSPECIFIED_ADDR) {
        return;
    }
    std::size_t oldest = 0;
    for (std::size_t i = 0; i < used_; ++i) {
        if (entries_[i].address == sender) {
            // Receive times of different sockets can arrive out of order:
            // the latest hearing counts.
            entries_[i].last_heard = std::max(entries_[i].last_heard, now);
            return;
        }
        if (entries_[i].last_heard < entries_[oldest].last_heard) {
            oldest = i;
        }
    }
    if (used_ < entries_.size()) {
        entries_[used_++] = Entry{sender, now};
        return;
    }
    entries_[oldest] = Entry{sender, now};
}

bool UnicastPeers::permits(net::Ipv4Addr destination, std::uint64_t now) const {
    for (std::size_t i = 0; i < used_; ++i) {
        if (entries_[i].address == destination) {
            // A hearing stamped after `now` (a kernel stamp a little ahead
            // of the reading) is recent.
            return now <= entries_[i].last_heard || now - entries_[i].last_heard <= UNICAST_PEER_LIFETIME_NS;
        }
    }
    return false;
}

UnicastPeers& UnicastPeerTables::at(std::size_t position) {
    if (position >= tables_.size()) {
        fatal("Unicast peer table position outside the interface list");
    }
    return tables_[position];
}

const UnicastPeers& UnicastPeerTables::at(std::size_t position) const {
    if (position >= tables_.size()) {
        fatal("Unicast peer table position outside the interface list");
    }
    return tables_[position];
}

}  // namespace mivo_ptp_helper
