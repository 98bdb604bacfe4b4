// The steps of startup that turn the command line into usable sockets: the
// selection of interfaces, the configuration of each PTP socket, and the
// choice of the clock identity.
#include "startup.hpp"

#include <netinet/in.h>
#include <sys/ioctl.h>

#include "bpf_filter.hpp"
#include "log.hpp"
#include "rand.hpp"

namespace mivo_ptp_helper {

using net::InterfaceInfo;
using net::imp::UdpSocket;

// 15 characters is the longest valid form, four parts of three digits and three dots. On every
// path that returns nothing, the partly filled address is discarded.
std::optional<net::Ipv4Addr> parse_strict_ipv4(std::string_view s) {
    if (s.size() > 15) {
        return std::nullopt;
    }
    net::Ipv4Addr addr{};
    for (std::size_t part = 0; part < 4; ++part) {
        // The fourth part takes all that remains, so a surplus dot or trailing text lands in `num`
        // and fails the length or digit check. A missing dot in the first three parts shows up as
        // npos.
        std::size_t end = part < 3 ? s.find('.') : s.size();
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view num = s.substr(0, end);
        // At most three digits keeps `value` at 999 or less, so the sum below cannot overflow. A
        // lone "0" passes, but "07" is refused, since some parsers would read it as octal.
        if (num.empty() || num.size() > 3 || (num.size() > 1 && num[0] == '0')) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (char c : num) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            // For "207" the value runs 2, 20, 207; "256" reaches 256 and is refused below.
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) {
            return std::nullopt;
        }
        addr.octets[part] = static_cast<std::uint8_t>(value);
        // The first three parts also drop their dot. The last has none, and removing end + 1
        // characters there would run past the view.
        s.remove_prefix(part < 3 ? end + 1 : end);
    }
    return addr;
}

namespace {
bool selected_by(const InterfaceInfo& i, std::string_view s) {
    // Names are compared before the string is tried as an address. A string that is not a strict
    // address gives nothing and so matches no interface by address.
    if (s == i.name || (i.other_name && s == *i.other_name)) {
        return true;
    }
    std::optional<net::Ipv4Addr> addr = parse_strict_ipv4(s);
    return addr && *addr == i.ip_addr;
}
}  // namespace

std::vector<InterfaceInfo> select_interfaces(std::vector<InterfaceInfo> list,
                                             std::span<const std::string> selection) {
    // An interface stays at the first selection that names it, and the list order is kept whatever
    // the order of the selections. An empty selection would remove every interface, so
    // list_interfaces calls this only when there is one.
    std::erase_if(list, [&](const InterfaceInfo& i) {
        for (const std::string& s : selection) {
            if (selected_by(i, s)) {
                return false;
            }
        }
        MIVO_LOG(Info, "Interface {} filtered out", i.name);
        return true;
    });
    return list;
}

Result<std::vector<InterfaceInfo>> list_interfaces(std::span<const std::string> selection) {
    Result<std::vector<InterfaceInfo>> list =
        context(net::imp::query_interfaces(), "Failed to query network interfaces");
    if (!list) {
        return list;
    }
    if (list->empty()) {
        return std::unexpected(Error::new_("No suitable network interfaces for PTP found"));
    }
    if (!selection.empty()) {
        *list = select_interfaces(std::move(*list), selection);
        if (list->empty()) {
            return std::unexpected(Error::new_("None of the selected network interfaces found"));
        }
        // This compares counts, not individual matches. Naming one interface twice, by name and by
        // address, leaves 1 entry against 2 selections and ends here too.
        if (list->size() != selection.size()) {
            return std::unexpected(Error::new_("Not all selected network interfaces found"));
        }
    }
    // Frames name interfaces by a one-byte position; more could not be told apart.
    if (list->size() > MAX_INTERFACES) {
        return std::unexpected(Error::new_(fmt::format(
            "Too many network interfaces for PTP: {} found, at most {} can be used; "
            "select the interfaces to use with -i",
            list->size(), MAX_INTERFACES)));
    }
    return list;
}

namespace {
// The options of the opt-in modes, after the TTL.
Result<void> set_modes(int fd, const SocketModes& modes) {
    // An unset DSCP makes no call, which leaves the socket's default marking in place.
    if (modes.dscp) {
        if (Result<void> r = context(net::imp::set_dscp(fd, *modes.dscp), "Failed setting DSCP on socket"); !r) {
            return r;
        }
    }
    if (modes.destinations) {
        return context(net::imp::enable_destination_addresses(fd), "Failed enabling destination addresses on socket");
    }
    return {};
}
}  // namespace

Result<UdpSocket> create_socket(std::uint16_t port, const InterfaceInfo& interface, std::uint32_t ttl,
                                SocketModes modes) {
    Result<UdpSocket> socket =
        with_context(net::imp::create_udp_socket(net::imp::UNSPECIFIED_ADDR, port, &interface),
                     [&] { return fmt::format("Failed to bind socket to port {}", port); });
    if (!socket) {
        return socket;
    }
    int fd = socket->fd();
    int on = 1;
    // The receive side reads until EAGAIN, so a blocking socket would stall the relay loop once
    // its queue is empty.
    if (::ioctl(fd, FIONBIO, &on) != 0) {
        return std::unexpected(Error::new_("Failed setting socket non-blocking", IoError::last_os_error()));
    }
    // The kernel takes the TTL as an int, as it was given.
    int ttl_value = static_cast<int>(ttl);
    // Linux keeps separate TTLs for unicast and multicast packets, so both options are set. Each
    // later step runs only while `r` holds no error, so the first failure is the one reported.
    Result<void> r = context(net::imp::set_int_option(fd, IPPROTO_IP, IP_TTL, ttl_value),
                             "Failed setting TTL on socket");
    if (r) {
        r = context(net::imp::set_int_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl_value),
                    "Failed to set multicast TTL on socket");
    }
    if (r) {
        r = set_modes(fd, modes);
    }
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    return socket;
}

// A clock_id of 0 means that none was given, so an all-zero identity cannot be requested. The
// search below takes the first interface that has a hardware address, which makes the result
// depend on list order.
ClockIdentity choose_clock_identity(std::uint64_t clock_id, std::span<const InterfaceInfo> interfaces) {
    ClockIdentity id{};
    if (clock_id != 0) {
        for (std::size_t i = 0; i < 8; ++i) {
            // The most significant byte goes first: the shift is 56 for i = 0 and 0 for i = 7, so
            // 0x0102030405060708 becomes 01 02 03 04 05 06 07 08.
            id[i] = static_cast<std::uint8_t>(clock_id >> (56 - 8 * i));
        }
        return id;
    }
    for (const InterfaceInfo& i : interfaces) {
        if (i.hw_addr) {
            const net::imp::HwAddr& m = *i.hw_addr;
            // FF FE goes between the two halves: AA BB CC DD EE F0 becomes AA BB CC FF FE DD EE
            // F0. The universal/local bit is not inverted, unlike in IPv6 interface identifiers.
            return ClockIdentity{m[0], m[1], m[2], 0xFF, 0xFE, m[3], m[4], m[5]};
        }
    }
    return rand::rand();
}

// Opens, configures and joins both sockets of every interface, in list order.
// On failure the pairs built so far are closed when the vector goes.
namespace {
// The peer-delay group on both sockets of one interface.
Result<void> join_peer_delay_group(const io::SocketPair& pair, const InterfaceInfo& interface) {
    // The list holds pointers because the sockets belong to `pair` and are only borrowed here.
    for (const UdpSocket* socket : {&pair.event, &pair.general}) {
        Result<void> joined = context(join_multicast_v4(*socket, net::PTP_PDELAY_MULTICAST_ADDR, interface),
                                      "Failed to join peer delay multicast group");
        if (!joined) {
            return joined;
        }
    }
    return {};
}
}  // namespace

// Entry k of the result belongs to interface k, the position by which frames and routes name it.
// One failure at any interface fails the whole call, so no interface is ever skipped and positions
// cannot shift.
Result<std::vector<io::SocketPair>> open_sockets(std::span<const InterfaceInfo> interfaces, std::uint32_t ttl,
                                                 const SocketOptions& options) {
    std::vector<io::SocketPair> pairs;
    pairs.reserve(interfaces.size());
    // The two sockets differ only in port and DSCP; the destination option is the same for both.
    const SocketModes event_modes{options.dscp_event, options.unicast};
    const SocketModes general_modes{options.dscp_general, options.unicast};
    for (const InterfaceInfo& interface : interfaces) {
        MIVO_LOG(Info, "Binding to interface {}", interface.name);
        Result<UdpSocket> event = context(create_socket(net::PTP_EVENT_PORT, interface, ttl, event_modes),
                                          "Failed creating event socket");
        if (!event) {
            return std::unexpected(std::move(event.error()));
        }
        Result<UdpSocket> general = context(create_socket(net::PTP_GENERAL_PORT, interface, ttl, general_modes),
                                            "Failed creating general socket");
        if (!general) {
            return std::unexpected(std::move(general.error()));
        }
        Result<void> joined = context(join_multicast_v4(*event, net::PTP_MULTICAST_ADDR, interface),
                                      "Failed to join multicast group");
        if (joined) {
            joined = context(join_multicast_v4(*general, net::PTP_MULTICAST_ADDR, interface),
                             "Failed to join multicast group");
        }
        if (!joined) {
            return std::unexpected(std::move(joined.error()));
        }
        // From here on `event` and `general` are moved from, so later steps must go through
        // `pair`.
        io::SocketPair pair{std::move(*event), std::move(*general)};
        if (options.peer_delay) {
            if (Result<void> r = join_peer_delay_group(pair, interface); !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

// The program depends only on the identity and the buffer size, so one is built and attached to
// all sockets. A failed attach is logged with the interface's position, and the loop goes on to
// the next socket.
void attach_kernel_filters(std::span<const io::SocketPair> sockets, const ClockIdentity& identity) {
    const bpf_filter::Program program =
        bpf_filter::relay_drop_program(identity_number(identity), SOCKET_BUFFER_SIZE);
    for (std::size_t k = 0; k < sockets.size(); ++k) {
        for (const auto& [type, socket] : {std::pair{io::SocketType::EventSocket, &sockets[k].event},
                                           std::pair{io::SocketType::GeneralSocket, &sockets[k].general}}) {
            if (std::expected<void, IoError> r = bpf_filter::attach(socket->fd(), program); !r) {
                MIVO_LOG(Warn, "Failed to attach kernel filter to {} socket for interface {}: {}", type, k,
                         r.error());
            }
        }
    }
}

}  // namespace mivo_ptp_helper
