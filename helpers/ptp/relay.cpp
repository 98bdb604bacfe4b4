// The relay core. `run` performs the startup in its fixed order: parse the
// command line, select the interfaces, open and join their sockets, fix the
// clock identity, raise the priority, drop every capability, build the poller
// and announce the clock identity. The order matters: the ports below 1024
// are bound and the priority is raised while the rights are still held, and
// no message is relayed before they are gone.
#include "relay.hpp"

#include <cerrno>
#include <charconv>

#include <netinet/in.h>
#include <sys/ioctl.h>

#include "args.hpp"
#include "clock.hpp"
#include "io.hpp"
#include "log.hpp"
#include "panic.hpp"
#include "parse.hpp"
#include "privileges.hpp"
#include "rand.hpp"
#include "thread.hpp"

namespace mivo_ptp_helper {

using net::InterfaceInfo;
using net::imp::UdpSocket;

inline constexpr std::uint16_t PTP_EVENT_PORT = 319;
inline constexpr std::uint16_t PTP_GENERAL_PORT = 320;

std::optional<net::Ipv4Addr> parse_strict_ipv4(std::string_view s) {
    if (s.size() > 15) {
        return std::nullopt;
    }
    net::Ipv4Addr addr{};
    for (std::size_t part = 0; part < 4; ++part) {
        std::size_t end = part < 3 ? s.find('.') : s.size();
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view num = s.substr(0, end);
        if (num.empty() || num.size() > 3 || (num.size() > 1 && num[0] == '0')) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (char c : num) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) {
            return std::nullopt;
        }
        addr.octets[part] = static_cast<std::uint8_t>(value);
        s.remove_prefix(part < 3 ? end + 1 : end);
    }
    return addr;
}

namespace {
bool selected_by(const InterfaceInfo& i, std::string_view s) {
    if (s == i.name || (i.other_name && s == *i.other_name)) {
        return true;
    }
    std::optional<net::Ipv4Addr> addr = parse_strict_ipv4(s);
    return addr && *addr == i.ip_addr;
}
}  // namespace

std::vector<InterfaceInfo> select_interfaces(std::vector<InterfaceInfo> list,
                                             std::span<const std::string> selection) {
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

Result<UdpSocket> create_socket(std::uint16_t port, const InterfaceInfo& interface, std::uint32_t ttl) {
    Result<UdpSocket> socket =
        with_context(net::imp::create_udp_socket(net::imp::UNSPECIFIED_ADDR, port, &interface),
                     [&] { return fmt::format("Failed to bind socket to port {}", port); });
    if (!socket) {
        return socket;
    }
    int fd = socket->fd();
    int on = 1;
    if (::ioctl(fd, FIONBIO, &on) != 0) {
        return std::unexpected(Error::new_("Failed setting socket non-blocking", IoError::last_os_error()));
    }
    // The kernel takes the TTL as an int, as it was given.
    int ttl_value = static_cast<int>(ttl);
    Result<void> r = context(net::imp::set_int_option(fd, IPPROTO_IP, IP_TTL, ttl_value),
                             "Failed setting TTL on socket");
    if (r) {
        r = context(net::imp::set_int_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl_value),
                    "Failed to set multicast TTL on socket");
    }
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    return socket;
}

ClockIdentity choose_clock_identity(std::uint64_t clock_id, std::span<const InterfaceInfo> interfaces) {
    ClockIdentity id{};
    if (clock_id != 0) {
        for (std::size_t i = 0; i < 8; ++i) {
            id[i] = static_cast<std::uint8_t>(clock_id >> (56 - 8 * i));
        }
        return id;
    }
    for (const InterfaceInfo& i : interfaces) {
        if (i.hw_addr) {
            const net::imp::HwAddr& m = *i.hw_addr;
            return ClockIdentity{m[0], m[1], m[2], 0xFF, 0xFE, m[3], m[4], m[5]};
        }
    }
    return rand::rand();
}

namespace {

std::uint64_t identity_number(const ClockIdentity& id) {
    std::uint64_t v = 0;
    for (std::uint8_t b : id) {
        v = (v << 8) | b;
    }
    return v;
}

// The relay loop's state: the poller, the clock identity and the two fixed
// buffers, reused for every datagram and frame.
class Relay {
public:
    Relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose)
        : poll_(poll), interface_count_(interface_count), identity_(identity_number(identity)),
          verbose_(verbose) {}

    Error run_loop() {
        recv_buf_.fill(0);
        frame_buf_.fill(0);
        for (;;) {
            Result<void> r = iteration();
            if (!r) {
                return std::move(r.error());
            }
        }
    }

private:
    Result<void> iteration();
    Result<void> drain(const io::ReadySocket& ready, io::imp::Stdout out);
    Result<void> forward(const io::ReadySocket& ready, std::size_t n, const net::imp::SocketAddrV4& from,
                         std::uint64_t t, io::imp::Stdout out);
    Result<void> handle_stdin(const io::PollResult& result, io::imp::Stdin in);

    io::imp::Poll& poll_;
    std::size_t interface_count_;
    std::uint64_t identity_;
    bool verbose_;
    std::array<std::uint8_t, SOCKET_BUFFER_SIZE> recv_buf_;
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> frame_buf_;
};

Result<void> Relay::iteration() {
    Result<io::PollResult> polled = context(poll_.poll(), "Failed polling");
    if (!polled) {
        return std::unexpected(std::move(polled.error()));
    }
    // Every ready socket first, in wait-set order; then at most one frame
    // from the main process.
    for (const io::ReadySocket& ready : polled->ready_sockets()) {
        Result<void> r = drain(ready, polled->stdout());
        if (!r) {
            return r;
        }
    }
    if (std::optional<io::imp::Stdin> in = polled->stdin()) {
        return handle_stdin(*polled, *in);
    }
    return {};
}

Result<void> Relay::drain(const io::ReadySocket& ready, io::imp::Stdout out) {
    for (std::size_t i = 0; i < MAX_DATAGRAMS_PER_DRAIN; ++i) {
        net::imp::SocketAddrV4 from{};
        std::expected<std::size_t, IoError> n = ready.socket->recv_from(recv_buf_, from);
        // The receive time is read before anything else happens to the datagram.
        std::uint64_t t = clock::time();
        if (!n) {
            int code = n.error().raw_os_error();
            if (code == EAGAIN || code == EWOULDBLOCK) {
                return {};
            }
            return std::unexpected(Error::new_(
                fmt::format("Failed reading from {} socket for interface {}", ready.type, ready.position),
                n.error()));
        }
        Result<void> r = forward(ready, *n, from, t, out);
        if (!r) {
            return r;
        }
    }
    return {};
}

Result<void> Relay::forward(const io::ReadySocket& ready, std::size_t n, const net::imp::SocketAddrV4& from,
                            std::uint64_t t, io::imp::Stdout out) {
    if (verbose_) {
        MIVO_LOG(Trace, "Received {} bytes from {} socket for interface {} from {} at {}", n, ready.type,
                 ready.position, from, t);
    }
    std::span<const std::uint8_t> datagram(recv_buf_.data(), n);
    std::expected<parse::PtpMessage, IoError> msg = parse::PtpMessage::parse(datagram);
    if (!msg) {
        MIVO_LOG(Warn, "Received invalid PTP message: {}", msg.error());
        return {};
    }
    if (verbose_) {
        MIVO_LOG(Trace, "Received PTP message {}", *msg);
    }
    if (msg->message_type == parse::PtpMessageType::DELAY_REQ) {
        if (verbose_) {
            MIVO_LOG(Trace, "Ignoring our own PTP message");
        }
        return {};
    }
    if (const parse::DelayResp* resp = std::get_if<parse::DelayResp>(&msg->message_payload)) {
        if (resp->requesting_port_identity.clock_identity != identity_) {
            if (verbose_) {
                MIVO_LOG(Trace, "Ignoring PTP DELAY_RESP message for a different clock");
            }
            return {};
        }
    }
    if (ready.position >= interface_count_) {
        fatal("Receiving socket position outside the interface list");
    }
    std::span<const std::uint8_t> frame = assemble_packet_frame(
        frame_buf_, ready.type, static_cast<std::uint8_t>(ready.position), t, datagram);
    return context(io::write_all(out, frame), "Failed writing to stdout");
}

Result<void> Relay::handle_stdin(const io::PollResult& result, io::imp::Stdin in) {
    Result<std::optional<StdinFrame>> read = read_stdin_frame(in, frame_buf_, interface_count_);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    if (!*read) {
        return {};  // dropped with a warning
    }
    const StdinFrame& frame = **read;
    const bool event = frame.type == FrameType::EVENT;
    const char* word = event ? "event" : "general";
    if (verbose_) {
        MIVO_LOG(Trace, "Received {} bytes for {} socket for interface {} from stdin", frame.size, word,
                 frame.interface_index);
    }
    std::uint64_t received_at = frame.timestamp;
    Result<parse::PtpMessage> msg =
        context(parse::PtpMessage::parse(frame.ptp_message), "Parsing PTP message from main process");
    if (!msg) {
        return std::unexpected(std::move(msg.error()));
    }
    if (msg->source_port_identity.clock_identity != identity_) {
        return std::unexpected(Error::new_("PTP message with unexpected clock identity on stdin"));
    }
    if (verbose_) {
        MIVO_LOG(Trace, "Received PTP message from stdin {}", *msg);
    }
    // Only the choice of socket lies between this reading and the send.
    std::uint64_t send_time = clock::time();
    const UdpSocket* socket = nullptr;
    std::uint16_t port = 0;
    switch (frame.type) {
    case FrameType::EVENT:
        socket = &result.event_socket(frame.interface_index);
        port = PTP_EVENT_PORT;
        break;
    case FrameType::GENERAL:
        socket = &result.general_socket(frame.interface_index);
        port = PTP_GENERAL_PORT;
        break;
    default:
        fatal("internal error: entered unreachable code");
    }
    std::expected<std::size_t, IoError> sent = socket->send_to(frame.ptp_message, net::PTP_MULTICAST_ADDR, port);
    if (!sent) {
        return std::unexpected(Error::new_(fmt::format("Failed sending to {} socket", word), sent.error()));
    }
    std::uint8_t message_type = static_cast<std::uint8_t>(msg->message_type);
    if (verbose_) {
        MIVO_LOG(Trace,
                 "Sending SEND_TIME_ACK for message type {}, domain number {}, seqnum {} received at {} at {}",
                 message_type, msg->domain_number, msg->sequence_id, received_at, send_time);
    }
    std::span<const std::uint8_t> ack = assemble_send_time_ack_frame(
        frame_buf_, send_time, message_type, msg->domain_number, msg->sequence_id);
    return context(io::write_all(result.stdout(), ack), "Failed writing to stdout");
}

// Opens, configures and joins both sockets of every interface, in list order.
// On failure the pairs built so far are closed when the vector goes.
Result<std::vector<io::SocketPair>> open_sockets(std::span<const InterfaceInfo> interfaces, std::uint32_t ttl) {
    std::vector<io::SocketPair> pairs;
    pairs.reserve(interfaces.size());
    for (const InterfaceInfo& interface : interfaces) {
        MIVO_LOG(Info, "Binding to interface {}", interface.name);
        Result<UdpSocket> event = context(create_socket(PTP_EVENT_PORT, interface, ttl), "Failed creating event socket");
        if (!event) {
            return std::unexpected(std::move(event.error()));
        }
        Result<UdpSocket> general =
            context(create_socket(PTP_GENERAL_PORT, interface, ttl), "Failed creating general socket");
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
        pairs.push_back(io::SocketPair{std::move(*event), std::move(*general)});
    }
    return pairs;
}

}  // namespace

Error run() {
    Result<args::Args> args = context(args::parse_args(), "Failed parsing commandline parameters");
    if (!args) {
        return std::move(args.error());
    }
    Result<std::vector<InterfaceInfo>> interfaces =
        context(list_interfaces(args->interfaces), "Failed listing interfaces");
    if (!interfaces) {
        return std::move(interfaces.error());
    }
    Result<std::vector<io::SocketPair>> sockets = open_sockets(*interfaces, args->ttl);
    if (!sockets) {
        return std::move(sockets.error());
    }
    ClockIdentity identity = choose_clock_identity(args->clock_id, *interfaces);
    MIVO_LOG(Info, "Using clock ID {}", identity);
    // Lowering the nice value may need the very rights that are dropped next.
    if (Result<void> r = context(thread::set_priority(), "Failed to set thread priority"); !r) {
        return std::move(r.error());
    }
    if (Result<void> r = context(privileges::drop(), "Failed dropping privileges"); !r) {
        return std::move(r.error());
    }
    Result<io::imp::Poll> poll = context(io::imp::Poll::new_(std::move(*sockets)), "Failed creating poller");
    if (!poll) {
        return std::move(poll.error());
    }
    std::array<std::uint8_t, CLOCK_ID_FRAME_SIZE> clock_frame{};
    std::span<const std::uint8_t> announce = assemble_clock_id_frame(clock_frame, identity);
    if (Result<void> r = context(io::write_all(poll->stdout(), announce), "Failed writing to stdout"); !r) {
        return std::move(r.error());
    }
    Relay relay(*poll, interfaces->size(), identity, args->verbose);
    return relay.run_loop();
}

}  // namespace mivo_ptp_helper
