// The relay loop. One iteration: one wait; every ready socket drained (up to
// MAX_DATAGRAMS_PER_DRAIN datagrams each), each valid datagram forwarded as
// an EVENT or GENERAL frame; then at most one frame from the main process
// sent to the network and acknowledged. By default the receive time is read
// right after `recvfrom` and the send time right before `sendto`; with
// --timestamps kernel, KernelStamps takes them from the kernel's stamps, and
// since each datagram then carries its own, a ready socket is drained in one
// `recvmmsg` and its frames leave in one `writev` (drain_batch). Where a
// message of the main process goes is SendRoutes' decision (send_route.hpp);
// with --unicast each received datagram is framed with its sender
// (EVENT_FROM/GENERAL_FROM) and its sender is remembered there first.
#include "relay.hpp"

#include <cerrno>

#include "clock.hpp"
#include "kernel_stamps.hpp"
#include "log.hpp"
#include "panic.hpp"
#include "parse.hpp"

namespace mivo_ptp_helper {

using net::imp::UdpSocket;

namespace {

// The steps that take the times, in the default mode: the monotonic clock
// read right after `recvfrom` and right before `sendto`. The other mode's
// steps are KernelStamps (kernel_stamps.hpp), with the same three calls.
struct UserStamps {
    // With --unicast the receive also asks for the destination address.
    bool destinations = false;

    Result<void> wake_up(const io::PollResult&) { return {}; }

    std::expected<std::size_t, IoError> receive(const io::ReadySocket& ready, std::span<std::uint8_t> buf,
                                                net::imp::SocketAddrV4& from, net::Ipv4Addr& to,
                                                std::uint64_t& t) {
        std::expected<std::size_t, IoError> n =
            destinations ? ready.socket->recv_from_to(buf, from, to) : ready.socket->recv_from(buf, from);
        // The receive time is read before anything else happens to the datagram.
        t = clock::time();
        return n;
    }

    std::expected<std::uint64_t, IoError> send(const UdpSocket& socket, bool, std::size_t,
                                               std::span<const std::uint8_t> bytes,
                                               const net::imp::Destination& to, const parse::PtpMessage&) {
        // Only the building of the destination lies between this reading and the send.
        std::uint64_t send_time = clock::time();
        std::expected<std::size_t, IoError> sent = socket.send_to(bytes, to);
        if (!sent) {
            return std::unexpected(sent.error());
        }
        return send_time;
    }
};

// The relay loop's state: the poller, the clock identity, the two fixed
// buffers, reused for every datagram and frame, the steps that take the
// times (UserStamps or KernelStamps) and the routes of outgoing messages.
template <typename Stamps>
class Relay {
public:
    Relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose,
          Stamps& stamps, SendRoutes& routes)
        : poll_(poll), interface_count_(interface_count), identity_(identity_number(identity)),
          verbose_(verbose), stamps_(stamps), routes_(routes) {}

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
    Result<void> drain_batch(const io::ReadySocket& ready, io::imp::Stdout out);
    Result<void> forward(const io::ReadySocket& ready, std::size_t n, const net::imp::SocketAddrV4& from,
                         net::Ipv4Addr to, std::uint64_t t, io::imp::Stdout out);
    // The head of a received datagram's frame: EVENT/GENERAL, or with
    // --unicast EVENT_FROM/GENERAL_FROM with the sender and the flags.
    std::span<const std::uint8_t> frame_head(std::span<std::uint8_t, FROM_FRAME_HEAD_SIZE> buffer,
                                             const io::ReadySocket& ready, std::uint64_t t,
                                             const net::imp::SocketAddrV4& from, net::Ipv4Addr to,
                                             std::size_t size) const;
    // A unicast destination not heard from: a warning and a SEND_TIME_ACK
    // whose send time is 0, so the main process can match the refusal.
    Result<void> refuse(const io::PollResult& result, const StdinFrame& frame, const parse::PtpMessage& msg);
    // The checks of one received datagram, with their records: true when it
    // is to be forwarded.
    bool accepted(const io::ReadySocket& ready, std::span<const std::uint8_t> datagram,
                  const net::imp::SocketAddrV4& from, std::uint64_t t) const;
    std::uint8_t position_byte(const io::ReadySocket& ready) const;
    Result<void> handle_stdin(const io::PollResult& result, io::imp::Stdin in);

    io::imp::Poll& poll_;
    std::size_t interface_count_;
    std::uint64_t identity_;
    bool verbose_;
    Stamps& stamps_;
    SendRoutes& routes_;
    std::array<std::uint8_t, SOCKET_BUFFER_SIZE> recv_buf_;
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> frame_buf_;
    // Batched receive: the frame heads of one drain and the pieces of its
    // one write, each head followed by its datagram where it was received.
    std::array<std::array<std::uint8_t, FROM_FRAME_HEAD_SIZE>, MAX_DATAGRAMS_PER_DRAIN> heads_{};
    std::array<std::uint8_t, FROM_FRAME_HEAD_SIZE> head_{};
    std::array<iovec, 2 * MAX_DATAGRAMS_PER_DRAIN> pieces_{};
};

// The end of draining a socket: would-block is the normal one.
Result<void> receive_failure(const io::ReadySocket& ready, const IoError& error) {
    int code = error.raw_os_error();
    if (code == EAGAIN || code == EWOULDBLOCK) {
        return {};
    }
    return std::unexpected(Error::new_(
        fmt::format("Failed reading from {} socket for interface {}", ready.type, ready.position), error));
}

template <typename Stamps>
Result<void> Relay<Stamps>::iteration() {
    Result<io::PollResult> polled = context(poll_.poll(), "Failed polling");
    if (!polled) {
        return std::unexpected(std::move(polled.error()));
    }
    if (Result<void> woken = context(stamps_.wake_up(*polled), "Failed polling"); !woken) {
        return woken;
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

template <typename Stamps>
Result<void> Relay<Stamps>::drain(const io::ReadySocket& ready, io::imp::Stdout out) {
    if constexpr (requires { stamps_.receive_batch(ready); }) {
        return drain_batch(ready, out);
    } else {
        for (std::size_t i = 0; i < MAX_DATAGRAMS_PER_DRAIN; ++i) {
            net::imp::SocketAddrV4 from{};
            net::Ipv4Addr to = net::imp::UNSPECIFIED_ADDR;
            std::uint64_t t = 0;
            std::expected<std::size_t, IoError> n = stamps_.receive(ready, recv_buf_, from, to, t);
            if (!n) {
                return receive_failure(ready, n.error());
            }
            Result<void> r = forward(ready, *n, from, to, t, out);
            if (!r) {
                return r;
            }
        }
        return {};
    }
}

// One drain in one `recvmmsg` and one `writev`: the frames leave in the
// order of their datagrams, byte for byte as one frame per write would give
// them.
template <typename Stamps>
Result<void> Relay<Stamps>::drain_batch(const io::ReadySocket& ready, io::imp::Stdout out) {
    std::expected<std::size_t, IoError> n = stamps_.receive_batch(ready);
    if (!n) {
        return receive_failure(ready, n.error());
    }
    const net::imp::ReceiveBatch& batch = stamps_.batch();
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < *n; ++i) {
        std::span<const std::uint8_t> datagram = batch.datagram(i);
        const std::uint64_t t = stamps_.batch_time(i);
        const net::imp::SocketAddrV4 from = batch.sender(i);
        if (!accepted(ready, datagram, from, t)) {
            continue;
        }
        const net::Ipv4Addr to = routes_.unicast() ? batch.destination(i) : net::imp::UNSPECIFIED_ADDR;
        std::span<const std::uint8_t> head = frame_head(heads_[i], ready, t, from, to, datagram.size());
        // writev only reads through the pieces.
        pieces_[pieces++] = iovec{const_cast<std::uint8_t*>(head.data()), head.size()};
        pieces_[pieces++] = iovec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    }
    return context(io::write_all_vectored(out, std::span(pieces_).first(pieces)), "Failed writing to stdout");
}

template <typename Stamps>
Result<void> Relay<Stamps>::forward(const io::ReadySocket& ready, std::size_t n, const net::imp::SocketAddrV4& from,
                                    net::Ipv4Addr to, std::uint64_t t, io::imp::Stdout out) {
    std::span<const std::uint8_t> datagram(recv_buf_.data(), n);
    if (!accepted(ready, datagram, from, t)) {
        return {};
    }
    if (routes_.unicast()) {
        // The longer head does not fit in front of the largest datagram in
        // the frame buffer, so head and datagram leave as two pieces.
        std::span<const std::uint8_t> head = frame_head(head_, ready, t, from, to, n);
        std::array<iovec, 2> pieces{iovec{const_cast<std::uint8_t*>(head.data()), head.size()},
                                    iovec{recv_buf_.data(), n}};
        return context(io::write_all_vectored(out, pieces), "Failed writing to stdout");
    }
    std::span<const std::uint8_t> frame = assemble_packet_frame(frame_buf_, ready.type, position_byte(ready), t, datagram);
    return context(io::write_all(out, frame), "Failed writing to stdout");
}

template <typename Stamps>
std::span<const std::uint8_t> Relay<Stamps>::frame_head(std::span<std::uint8_t, FROM_FRAME_HEAD_SIZE> buffer,
                                                        const io::ReadySocket& ready, std::uint64_t t,
                                                        const net::imp::SocketAddrV4& from, net::Ipv4Addr to,
                                                        std::size_t size) const {
    if (!routes_.unicast()) {
        return assemble_packet_frame_head(buffer.template first<PACKET_FRAME_HEAD_SIZE>(), ready.type,
                                          position_byte(ready), t, size);
    }
    const std::uint8_t flags = net::imp::is_unicast_destination(to) ? FROM_FLAG_UNICAST : 0;
    return assemble_from_frame_head(buffer, ready.type, position_byte(ready), t, from.ip, flags, size);
}

template <typename Stamps>
bool Relay<Stamps>::accepted(const io::ReadySocket& ready, std::span<const std::uint8_t> datagram,
                             const net::imp::SocketAddrV4& from, std::uint64_t t) const {
    if (verbose_) {
        MIVO_LOG(Trace, "Received {} bytes from {} socket for interface {} from {} at {}", datagram.size(),
                 ready.type, ready.position, from, t);
    }
    std::expected<parse::PtpMessage, IoError> msg = parse::PtpMessage::parse(datagram);
    if (!msg) {
        MIVO_LOG(Warn, "Received invalid PTP message: {}", msg.error());
        return false;
    }
    if (verbose_) {
        MIVO_LOG(Trace, "Received PTP message {}", *msg);
    }
    // Before the drops: a sender heard only through messages the relay drops
    // is still one that speaks PTP here.
    routes_.heard(ready.position, from.ip, t);
    switch (silent_drop(*msg, identity_)) {
    case SilentDrop::DelayReq:
        if (verbose_) {
            MIVO_LOG(Trace, "Ignoring our own PTP message");
        }
        return false;
    case SilentDrop::ForeignDelayResp:
        if (verbose_) {
            MIVO_LOG(Trace, "Ignoring PTP DELAY_RESP message for a different clock");
        }
        return false;
    case SilentDrop::None:
        break;
    }
    return true;
}

template <typename Stamps>
std::uint8_t Relay<Stamps>::position_byte(const io::ReadySocket& ready) const {
    if (ready.position >= interface_count_) {
        fatal("Receiving socket position outside the interface list");
    }
    return static_cast<std::uint8_t>(ready.position);
}

template <typename Stamps>
Result<void> Relay<Stamps>::handle_stdin(const io::PollResult& result, io::imp::Stdin in) {
    Result<std::optional<StdinFrame>> read = read_stdin_frame(in, frame_buf_, interface_count_, routes_.unicast());
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    if (!*read) {
        return {};  // dropped with a warning
    }
    const StdinFrame& frame = **read;
    const bool event = is_event_frame(frame.type);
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
    // The clock is read for the heard-sender check only; the send time is
    // read later, right before the send.
    const std::uint64_t now = frame.destination ? clock::time() : 0;
    std::optional<net::imp::Destination> to = routes_.route(frame, msg->message_type, now);
    if (!to) {
        return refuse(result, frame, *msg);
    }
    const UdpSocket* socket = nullptr;
    switch (frame.type) {
    case FrameType::EVENT:
    case FrameType::EVENT_TO:
        socket = &result.event_socket(frame.interface_index);
        break;
    case FrameType::GENERAL:
    case FrameType::GENERAL_TO:
        socket = &result.general_socket(frame.interface_index);
        break;
    default:
        fatal("internal error: entered unreachable code");
    }
    std::expected<std::uint64_t, IoError> sent =
        stamps_.send(*socket, event, frame.interface_index, frame.ptp_message, *to, *msg);
    if (!sent) {
        return std::unexpected(Error::new_(fmt::format("Failed sending to {} socket", word), sent.error()));
    }
    std::uint64_t send_time = *sent;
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

template <typename Stamps>
Result<void> Relay<Stamps>::refuse(const io::PollResult& result, const StdinFrame& frame,
                                   const parse::PtpMessage& msg) {
    MIVO_LOG(Warn, "Refused unicast destination {} on interface {}: not heard from within {} s",
             *frame.destination, frame.interface_index, UNICAST_PEER_LIFETIME_NS / 1'000'000'000);
    std::uint8_t message_type = static_cast<std::uint8_t>(msg.message_type);
    std::span<const std::uint8_t> ack =
        assemble_send_time_ack_frame(frame_buf_, REFUSED_SEND_TIME, message_type, msg.domain_number, msg.sequence_id);
    return context(io::write_all(result.stdout(), ack), "Failed writing to stdout");
}

}  // namespace

SilentDrop silent_drop(const parse::PtpMessage& msg, std::uint64_t identity) {
    if (msg.message_type == parse::PtpMessageType::DELAY_REQ) {
        return SilentDrop::DelayReq;
    }
    if (const parse::DelayResp* resp = std::get_if<parse::DelayResp>(&msg.message_payload)) {
        if (resp->requesting_port_identity.clock_identity != identity) {
            return SilentDrop::ForeignDelayResp;
        }
    }
    return SilentDrop::None;
}

Error relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose,
            SendRoutes& routes) {
    UserStamps stamps{routes.unicast()};
    Relay<UserStamps> r(poll, interface_count, identity, verbose, stamps, routes);
    return r.run_loop();
}

Error relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose,
            KernelStamps& stamps, SendRoutes& routes) {
    Relay<KernelStamps> r(poll, interface_count, identity, verbose, stamps, routes);
    return r.run_loop();
}

}  // namespace mivo_ptp_helper
