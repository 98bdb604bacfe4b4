// Waiting until the kernel stamps received packets (receive_stamps.hpp).
#include "receive_stamps.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "netns.hpp"

namespace mivo_ptp::system_tests {

namespace {

// Shows that receive stamping is active by sending datagrams from a loopback socket to itself
// until one comes back stamped. ReceiveStampsOn::wait enters the namespace, opens the socket and
// repeats probe until a stamp, an error or the deadline. On success the same socket moves into the
// returned object, which keeps its request for stamps in force. Failure texts are built from
// errno, so this must be called before anything else can change it.
std::string os_failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Whether the control data of one received datagram holds a software stamp.
bool has_software_stamp(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING) {
            timespec stamps[3];
            // Copied out because the control buffer's bytes are not timespec objects; the first of
            // the three holds the software stamp.
            std::memcpy(stamps, CMSG_DATA(c), sizeof stamps);
            // The kernel leaves an entry at zero when it has no such stamp, so a control message
            // alone proves nothing.
            return stamps[0].tv_sec != 0 || stamps[0].tv_nsec != 0;
        }
    }
    return false;
}

// Sends one byte to the socket itself and reports whether it came back
// stamped; nothing when it did not come back within the receive timeout.
std::expected<bool, std::string> probe(int fd, const sockaddr_in& self) {
    const char byte = 'x';
    if (::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 1) {
        return std::unexpected(os_failure("sendto"));
    }
    char data = 0;
    iovec io{&data, 1};
    // Aligned for cmsghdr because the CMSG macros read headers straight out of this buffer.
    alignas(cmsghdr) std::array<char, 256> control{};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    if (::recvmsg(fd, &message, 0) != 1) {
        return std::unexpected(os_failure("recvmsg"));
    }
    return has_software_stamp(message);
}

std::expected<OwnedFd, std::string> stamped_loopback_socket(sockaddr_in& self) {
    OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(os_failure("socket"));
    }
    self = sockaddr_in{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets bind pick a free port; getsockname then writes the real one into self, which is
    // the address probe sends to. It must therefore come after bind.
    socklen_t length = sizeof self;
    // The first flag asks for stamps to be made on receipt, the second for them to be reported
    // with the datagram.
    const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    const timeval wait{1, 0};
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
        return std::unexpected(os_failure("a stamped loopback socket"));
    }
    return fd;
}

}  // namespace

std::expected<ReceiveStampsOn, std::string> ReceiveStampsOn::wait(const std::string& netns,
                                                                   std::chrono::milliseconds timeout) {
    // Must come before the socket is created, since a socket belongs to the namespace its thread
    // is in at that moment.
    std::expected<NetnsEntry, std::string> entry = NetnsEntry::enter(netns);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    sockaddr_in self{};
    std::expected<OwnedFd, std::string> fd = stamped_loopback_socket(self);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::expected<bool, std::string> stamped = probe(fd->get(), self);
        if (!stamped) {
            return std::unexpected(stamped.error());
        }
        if (*stamped) {
            return ReceiveStampsOn(std::move(*fd));
        }
        // Checked after a probe, so even a zero timeout gets one attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected("the kernel did not stamp received packets within the timeout");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace mivo_ptp::system_tests
