// The steps of startup before rights are dropped: selecting the interfaces,
// opening and joining their PTP sockets, and fixing the clock identity.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "frame.hpp"
#include "io.hpp"
#include "net.hpp"

namespace mivo_ptp_helper {

// Positions on the channel are one byte wide.
inline constexpr std::size_t MAX_INTERFACES = 256;

// The usable interfaces, filtered by the -i selections.
Result<std::vector<net::InterfaceInfo>> list_interfaces(std::span<const std::string> selection);

// Keeps the interfaces that a selection string names; logs the others.
std::vector<net::InterfaceInfo> select_interfaces(std::vector<net::InterfaceInfo> list,
                                                  std::span<const std::string> selection);

// An IPv4 address in strict dotted-decimal form, or nothing.
std::optional<net::Ipv4Addr> parse_strict_ipv4(std::string_view s);

// What the opt-in modes add to one socket: a DSCP (--dscp...), and the
// destination address of each datagram (--unicast).
struct SocketModes {
    std::optional<std::uint8_t> dscp;
    bool destinations = false;
};

// What the opt-in modes add to every socket pair.
struct SocketOptions {
    std::optional<std::uint8_t> dscp_event;
    std::optional<std::uint8_t> dscp_general;
    bool unicast = false;
    // --peer-delay: both sockets also join the peer-delay group.
    bool peer_delay = false;
};

// An event (319) or general (320) socket for one interface, configured.
Result<net::imp::UdpSocket> create_socket(std::uint16_t port, const net::InterfaceInfo& interface,
                                          std::uint32_t ttl, SocketModes modes = {});

// Both sockets of every interface, in list order, joined to the PTP group
// (and with --peer-delay to the peer-delay group).
Result<std::vector<io::SocketPair>> open_sockets(std::span<const net::InterfaceInfo> interfaces,
                                                 std::uint32_t ttl, const SocketOptions& options = {});

// The clock identity: from -c, else EUI-64 of the first hardware address,
// else random.
ClockIdentity choose_clock_identity(std::uint64_t clock_id,
                                    std::span<const net::InterfaceInfo> interfaces);

// Attaches the kernel filter of --kernel-filter to both sockets of every
// interface. It needs the clock identity, so it comes after that is chosen;
// it needs no right. A socket left without it only costs wake-ups: the relay
// drops the same datagrams itself, so a failure is a warning.
void attach_kernel_filters(std::span<const io::SocketPair> sockets, const ClockIdentity& identity);

}  // namespace mivo_ptp_helper
