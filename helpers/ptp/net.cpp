// Interface discovery over getifaddrs, and creation and configuration of the
// PTP sockets. All of this runs during startup, while the process still holds
// the rights to bind ports 319 and 320.
#include "net.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ffi.hpp"
#include "log.hpp"
#include "utf8.hpp"

namespace mivo_ptp_helper::net::imp {

// Turns the system's interface-address records into a list of usable interfaces, and opens, binds
// and configures the UDP sockets that run on them. `query_interfaces` fetches the records and
// `interfaces_from` filters them, merging the IPv4 and link-layer records of one name into one
// entry. An entry then goes to `create_udp_socket`, which sets the socket options before it binds,
// and to `join_multicast_v4`, which needs the finished socket. Failed reuse and device-binding
// options are only logged, while other failed system calls return an error built from errno.
constexpr std::string_view MODULE_PATH = "mivo_ptp_helper::net::imp";

// The value -1 marks an empty owner, so a second call, or the destructor of a moved-from object,
// closes nothing.
void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);  // not retried: the descriptor is gone even after EINTR
        fd_ = -1;
    }
}

namespace {

// `unique_ptr` calls this only for a non-null pointer, so an empty list never reaches
// `freeifaddrs`.
struct IfaddrsDeleter {
    void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};
// Owns the system's interface-address list; freed on every path.
using Ifaddrs = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

// Walks a list of interface-address records through `ifa_next`.
class IfaddrsIter {
public:
    explicit IfaddrsIter(const ifaddrs* head) : cur_(head) {}
    // Returns the current record and steps past it. Once the end is reached, or when the head was
    // null, each further call returns null.
    const ifaddrs* next() {
        const ifaddrs* r = cur_;
        if (r != nullptr) {
            cur_ = r->ifa_next;
        }
        return r;
    }

private:
    const ifaddrs* cur_;
};

// The pointer leads into the vector and holds only until the next `push_back`. Names stay unique
// because both add functions search here before they append.
InterfaceInfo* find_by_name(std::vector<InterfaceInfo>& list, std::string_view name) {
    for (InterfaceInfo& i : list) {
        if (i.name == name) {
            return &i;
        }
    }
    return nullptr;
}

// The usability tests of one record, in their order; false when the record
// is skipped (after its debug record).
bool usable_record(const ifaddrs& ifa, std::string_view name, std::size_t& index,
                   const IndexLookup& lookup) {
    if (ifa.ifa_flags & IFF_LOOPBACK) {
        MIVO_LOG(Debug, "Interface {} is loopback interface", name);
        return false;
    }
    if (!(ifa.ifa_flags & IFF_UP)) {
        MIVO_LOG(Debug, "Interface {} is not up", name);
        return false;
    }
    if (!(ifa.ifa_flags & IFF_MULTICAST)) {
        MIVO_LOG(Debug, "Interface {} does not support multicast", name);
        return false;
    }
    // The caller reads `ifa_addr->sa_family` right after this function returns true, so a record
    // without an address of any family has to stop here.
    if (ifa.ifa_addr == nullptr) {
        MIVO_LOG(Debug, "Interface {} has no IPv4 address", name);
        return false;
    }
    // Comes last so that records already ruled out by their flags or missing address cost no
    // lookup.
    index = lookup(ifa.ifa_name);
    if (index == 0) {
        MIVO_LOG(Debug, "Interface {} has no valid interface index", name);
        return false;
    }
    return true;
}

void add_ipv4(std::vector<InterfaceInfo>& list, std::string_view name, std::size_t index,
              const sockaddr_in& sin) {
    Ipv4Addr addr;
    std::memcpy(addr.octets.data(), &sin.sin_addr, 4);
    MIVO_LOG(Debug, "Interface {} has IPv4 address {}", name, addr);
    if (InterfaceInfo* entry = find_by_name(list, name)) {
        if (entry->ip_addr == NO_IPV4_ADDR) {
            entry->ip_addr = addr;
        }
        return;
    }
    list.push_back(InterfaceInfo{std::string(name), std::nullopt, index, addr, std::nullopt});
}

void add_hw(std::vector<InterfaceInfo>& list, std::string_view name, std::size_t index,
            const sockaddr_ll& sll) {
    // `HwAddr` holds exactly six bytes, so link-layer addresses of another length are left out.
    // The interface can still be listed through its IPv4 record.
    if (sll.sll_halen != 6) {
        return;
    }
    HwAddr hw;
    std::memcpy(hw.data(), sll.sll_addr, 6);
    MIVO_LOG(Debug, "Interface {} has MAC address {}", name, hw);
    if (InterfaceInfo* entry = find_by_name(list, name)) {
        if (!entry->hw_addr) {
            entry->hw_addr = hw;
        }
        return;
    }
    // The placeholder address lets a later IPv4 record complete this entry. If none comes,
    // `interfaces_from` drops it at the end.
    list.push_back(InterfaceInfo{std::string(name), std::nullopt, index, NO_IPV4_ADDR, hw});
}

}  // namespace

std::size_t if_nametoindex_retrying(const char* name) {
    unsigned int index;
    do {
        // A result of 0 covers both an unknown name and an interruption, and only errno tells them
        // apart. Clearing it keeps an EINTR left by an earlier call from repeating the loop.
        errno = 0;
        index = ::if_nametoindex(name);
    } while (index == 0 && errno == EINTR);
    return index;
}

// The records of one interface may come in either order. A link-layer record for eth0 followed by
// its IPv4 record gives the same entry as the reverse, and the list keeps the order in which names
// first appeared.
std::vector<InterfaceInfo> interfaces_from(const ifaddrs* head, const IndexLookup& lookup) {
    std::vector<InterfaceInfo> list;
    IfaddrsIter it(head);
    while (const ifaddrs* ifa = it.next()) {
        // Must precede the `string_view`, whose constructor measures the string and cannot take
        // null.
        if (ifa->ifa_name == nullptr) {
            continue;
        }
        std::string_view name(ifa->ifa_name);
        if (!utf8::is_valid(name)) {
            MIVO_LOG(Debug, "Interface {} skipped: its name is not valid UTF-8", utf8::Escaped{name});
            continue;
        }
        std::size_t index = 0;
        if (!usable_record(*ifa, name, index, lookup)) {
            continue;
        }
        switch (ifa->ifa_addr->sa_family) {
        case AF_INET:
            add_ipv4(list, name, index, *reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr));
            break;
        case AF_PACKET:
            add_hw(list, name, index, *reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr));
            break;
        default:
            break;
        }
    }
    // Entries still holding the placeholder had only a link-layer record, so there is no IPv4
    // address to run on.
    std::erase_if(list, [](const InterfaceInfo& i) { return i.ip_addr == NO_IPV4_ADDR; });
    return list;
}

Result<std::vector<InterfaceInfo>> query_interfaces() {
    ifaddrs* raw = nullptr;
    int rc;
    do {
        rc = ::getifaddrs(&raw);
    } while (rc != 0 && errno == EINTR);
    // The list is owned only from here on, since a failed call leaves nothing to free.
    if (rc != 0) {
        return std::unexpected(
            Error::new_("Failed getting interface addresses", IoError::last_os_error()));
    }
    Ifaddrs owner(raw);
    // The entries hold copies of the names and addresses, so they outlive the system's list, which
    // is freed on return.
    return interfaces_from(owner.get(), if_nametoindex_retrying);
}

std::expected<void, IoError> set_int_option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return {};
}

void set_reuse(int fd) {
    if (!set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
        MIVO_LOG(Warn, "Failed to set SO_REUSEADDR on socket");
    }
    if (!set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1)) {
        MIVO_LOG(Warn, "Failed to set SO_REUSEPORT on socket");
    }
}

void bind_to_interface(int fd, const InterfaceInfo& interface) {
    // The index started as an `unsigned int` in `if_nametoindex_retrying`, so narrowing it back to
    // 32 bits loses nothing.
    if (set_int_option(fd, SOL_SOCKET, ffi::SO_BINDTOIFINDEX_OPT,
                       static_cast<int>(static_cast<std::uint32_t>(interface.index)))) {
        return;
    }
    MIVO_LOG(Warn, "Failed to set SO_BINDTOIFINDEX on socket, trying SO_BINDTODEVICE");
    // One byte must remain for the terminating zero, so a name that fills the whole buffer is
    // refused.
    if (interface.name.size() >= ffi::IFNAMSIZ_BYTES) {
        MIVO_LOG(Warn, "Interface name '{}' too long for SO_BINDTODEVICE", interface.name);
        return;
    }
    char device[ffi::IFNAMSIZ_BYTES] = {};
    std::memcpy(device, interface.name.data(), interface.name.size());
    // The length includes the terminator: "eth0" is passed as 5 bytes.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device,
                     static_cast<socklen_t>(interface.name.size() + 1)) != 0) {
        MIVO_LOG(Warn, "Failed to set SO_BINDTODEVICE on socket");
    }
}

namespace {
// Only the port is byte-swapped, as the octets are already in network order. Port 319 (0x013F) is
// stored as the bytes 01 3F.
sockaddr_in socket_address(Ipv4Addr address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, address.octets.data(), 4);
    return sa;
}

ip_mreqn multicast_request(Ipv4Addr group, const InterfaceInfo& interface) {
    ip_mreqn req{};
    std::memcpy(&req.imr_multiaddr, group.octets.data(), 4);
    std::memcpy(&req.imr_address, UNSPECIFIED_ADDR.octets.data(), 4);
    // A nonzero index selects the interface by itself, which is why `imr_address` can stay
    // unspecified.
    req.imr_ifindex = static_cast<int>(interface.index);
    return req;
}
}  // namespace

std::expected<UdpSocket, IoError> create_udp_socket(Ipv4Addr address, std::uint16_t port,
                                                    const InterfaceInfo* interface) {
    int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (raw < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    Fd fd(raw);  // closes the descriptor on every failure below
    // Address and port reuse is checked at bind time, so these options must be set before `bind`.
    set_reuse(fd.get());
    if (interface != nullptr) {
        bind_to_interface(fd.get(), *interface);
    }
    sockaddr_in sa = socket_address(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // The error is captured before `fd` goes out of scope, so the `close` in its destructor
        // cannot overwrite errno first.
        return std::unexpected(IoError::last_os_error());
    }
    return UdpSocket(std::move(fd));
}

Result<void> join_multicast_v4(const UdpSocket& socket, Ipv4Addr group,
                               const InterfaceInfo& interface) {
    auto failed = [&]() {
        // Read before the message is formatted, because allocation there could change errno.
        IoError os = IoError::last_os_error();
        return std::unexpected(Error::new_(
            fmt::format("Failed joining multicast group for interface {}", interface.name), os));
    };
    ip_mreqn join = multicast_request(group, interface);
    if (::setsockopt(socket.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        return failed();
    }
    // Outgoing multicast leaves through this interface.
    ip_mreqn out = multicast_request(UNSPECIFIED_ADDR, interface);
    // A failure here leaves the membership from the first call in place until the socket is
    // closed.
    if (::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
        return failed();
    }
    return {};
}

std::expected<std::size_t, IoError> UdpSocket::recv_from(std::span<std::uint8_t> buf,
                                                         SocketAddrV4& from) const {
    // Not zero-filled: only the family is looked at before the kernel's
    // address is used.
    sockaddr_storage ss;
    ss.ss_family = AF_UNSPEC;
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss),
                           &len);
    if (n < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    // Written only on success, so after an error the caller's `from` keeps its old value. A result
    // of 0 is an empty datagram, not an end of stream.
    from = sender_address(ss);
    return static_cast<std::size_t>(n);
}

SocketAddrV4 sender_address(const sockaddr_storage& ss) {
    SocketAddrV4 from{UNSPECIFIED_ADDR, 0};
    if (ss.ss_family == AF_INET) {
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        std::memcpy(from.ip.octets.data(), &sin->sin_addr, 4);
        from.port = ntohs(sin->sin_port);
    }
    return from;
}

// The `Destination` overload comes here when its `ttl` is 0, so the socket's own TTL applies.
std::expected<std::size_t, IoError> UdpSocket::send_to(std::span<const std::uint8_t> buf,
                                                       Ipv4Addr addr, std::uint16_t port) const {
    sockaddr_in sa = socket_address(addr, port);
    ssize_t n = ::sendto(fd_.get(), buf.data(), buf.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return static_cast<std::size_t>(n);
}

}  // namespace mivo_ptp_helper::net::imp
