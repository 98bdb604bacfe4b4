// The monitor's side of the peer delay mechanism (p2p): the library's peer
// delay port, with what the monitor keeps of its steps for the lines it
// shows, the peer delays of the current summary interval and whether a
// fault (several ports answering one PDELAY_REQ) starts a spell of them,
// which is warned about once, as the library clock does.
#pragma once

#include <cstdint>
#include <vector>

#include "slave/peer_delay.hpp"
#include "tracking.hpp"

namespace mivo_ptp_monitor::peer_link {

namespace peer_delay = mivo_ptp::peer_delay;

class PeerLink {
public:
    PeerLink(std::uint8_t domain, std::int8_t log_interval) : port_(domain, log_interval) {}

    peer_delay::PeerDelayPort& port() noexcept { return port_; }
    const peer_delay::PeerDelayPort& port() const noexcept { return port_; }

    /// Notes what `step` measured; true when its fault is the first of a spell
    /// (a measured delay ends the spell).
    bool take(const peer_delay::Step& step);

    /// The peer delays since the last call, as a spread without residuals
    /// (none is an outlier); clears them.
    tracking::Spread take_interval();
    /// Every peer delay of the run, for the plot.
    const std::vector<tracking::Point>& points() const noexcept { return points_; }

private:
    peer_delay::PeerDelayPort port_;
    std::vector<tracking::Point> interval_;
    std::vector<tracking::Point> points_;
    bool fault_ = false;
};

}  // namespace mivo_ptp_monitor::peer_link
