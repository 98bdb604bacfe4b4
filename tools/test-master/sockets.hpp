// The master's two UDP sockets on one interface, as a software-stamping
// master has them: the event socket (319) joined to the PTP group with the
// kernel's software receive and send stamps on, the general socket (320) for
// FOLLOW_UP, ANNOUNCE and DELAY_RESP. Stamps are CLOCK_REALTIME.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mivo_ptp/owned_fd.hpp"
#include "mivo_ptp/ptp.hpp"
#include "mivo_ptp/wire.hpp"

namespace mivo_test_master {

inline constexpr std::uint16_t EVENT_PORT = mivo_ptp::wire::EVENT_PORT;
inline constexpr std::uint16_t GENERAL_PORT = mivo_ptp::wire::GENERAL_PORT;

struct PtpSockets {
    mivo_ptp::OwnedFd event;
    mivo_ptp::OwnedFd general;
};

std::expected<PtpSockets, std::string> open_sockets(const std::string& interface);

/// Sends to 224.0.1.129:`port`.
std::expected<void, std::string> send_to_group(int fd, std::uint16_t port,
                                               std::span<const std::uint8_t> message);

/// The software send stamp (realtime ns) of the last message sent on `fd`,
/// waiting at most `timeout` for it on the error queue.
std::expected<std::int64_t, std::string> take_send_stamp(int fd, std::chrono::milliseconds timeout);

struct Received {
    std::vector<std::uint8_t> message;
    std::optional<std::int64_t> realtime_ns;  // the kernel's receive stamp
};

/// One datagram if one is waiting (the socket is non-blocking).
std::expected<std::optional<Received>, std::string> receive(int fd);

/// An EUI-64 made from the interface's MAC (ff:fe in the middle).
std::expected<mivo_ptp::ClockIdentity, std::string> identity_from_mac(const std::string& interface);

}  // namespace mivo_test_master
