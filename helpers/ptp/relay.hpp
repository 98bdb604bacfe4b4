// The relay core: the startup sequence that turns the command line into
// joined sockets, a clock identity, dropped rights and a poller, and the relay
// loop that moves PTP messages between the network and the main process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "frame.hpp"
#include "net.hpp"

namespace mivo_ptp_helper {

// Positions on the channel are one byte wide.
inline constexpr std::size_t MAX_INTERFACES = 256;

// Datagrams taken from one ready socket per iteration of the relay loop.
// Bounding the drain keeps a flood on one socket from holding back the other
// sockets and standard input; a socket left with queued datagrams is still
// readable and is drained further in the next iteration.
inline constexpr std::size_t MAX_DATAGRAMS_PER_DRAIN = 64;

// The usable interfaces, filtered by the -i selections.
Result<std::vector<net::InterfaceInfo>> list_interfaces(std::span<const std::string> selection);

// Keeps the interfaces that a selection string names; logs the others.
std::vector<net::InterfaceInfo> select_interfaces(std::vector<net::InterfaceInfo> list,
                                                  std::span<const std::string> selection);

// True for an IPv4 address in strict dotted-decimal form.
std::optional<net::Ipv4Addr> parse_strict_ipv4(std::string_view s);

// An event (319) or general (320) socket for one interface, configured.
Result<net::imp::UdpSocket> create_socket(std::uint16_t port, const net::InterfaceInfo& interface,
                                          std::uint32_t ttl);

// The clock identity: from -c, else EUI-64 of the first hardware address,
// else random.
ClockIdentity choose_clock_identity(std::uint64_t clock_id,
                                    std::span<const net::InterfaceInfo> interfaces);

// Runs the helper; returns only with the error that ended it.
Error run();

}  // namespace mivo_ptp_helper
