// The relay loop. One iteration: one wait; every ready socket drained (up to
// MAX_DATAGRAMS_PER_DRAIN datagrams each), each valid datagram forwarded as
// an EVENT or GENERAL frame; then at most one frame from the main process
// sent to the network and acknowledged. By default the receive time is read
// right after `recvfrom` and the send time right before `sendto`; with
// --timestamps kernel, KernelStamps takes them from the kernel's stamps, and
// since each datagram then carries its own, a ready socket is drained in one
// `recvmmsg` and its frames leave in one `writev` (drain_batch).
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
    Result<void> wake_up(const io::PollResult&) { return {}; }

    std::expected<std::size_t, IoError> receive(const io::ReadySocket& ready, std::span<std::uint8_t> buf,
                                                net::imp::SocketAddrV4& from, std::uint64_t& t) {
        std::expected<std::size_t, IoError> n = ready.socket->recv_from(buf, from);
        // The receive time is read before anything else happens to the datagram.
        t = clock::time();
        return n;
    }

    std::expected<std::uint64_t, IoError> send(const UdpSocket& socket, bool, std::size_t,
                                               std::span<const std::uint8_t> bytes, std::uint16_t port,
                                               const parse::PtpMessage&) {
        // Only the building of the destination lies between this reading and the send.
        std::uint64_t send_time = clock::time();
        std::expected<std::size_t, IoError> sent = socket.send_to(bytes, net::PTP_MULTICAST_ADDR, port);
        if (!sent) {
            return std::unexpected(sent.error());
        }
        return send_time;
    }
};

// The relay loop's state: the poller, the clock identity, the two fixed
// buffers, reused for every datagram and frame, and the steps that take the
// times (UserStamps or KernelStamps).
template <typename Stamps>
class Relay {
public:
    Relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose,
          Stamps& stamps)
        : poll_(poll), interface_count_(interface_count), identity_(identity_number(identity)),
          verbose_(verbose), stamps_(stamps) {}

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
                         std::uint64_t t, io::imp::Stdout out);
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
    std::array<std::uint8_t, SOCKET_BUFFER_SIZE> recv_buf_;
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> frame_buf_;
    // Batched receive: the frame heads of one drain and the pieces of its
    // one write, each head followed by its datagram where it was received.
    std::array<std::array<std::uint8_t, PACKET_FRAME_HEAD_SIZE>, MAX_DATAGRAMS_PER_DRAIN> heads_{};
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
            std::uint64_t t = 0;
            std::expected<std::size_t, IoError> n = stamps_.receive(ready, recv_buf_, from, t);
            if (!n) {
                return receive_failure(ready, n.error());
            }
            Result<void> r = forward(ready, *n, from, t, out);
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
        if (!accepted(ready, datagram, batch.sender(i), t)) {
            continue;
        }
        std::span<const std::uint8_t> head =
            assemble_packet_frame_head(heads_[i], ready.type, position_byte(ready), t, datagram.size());
        // writev only reads through the pieces.
        pieces_[pieces++] = iovec{const_cast<std::uint8_t*>(head.data()), head.size()};
        pieces_[pieces++] = iovec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    }
    return context(io::write_all_vectored(out, std::span(pieces_).first(pieces)), "Failed writing to stdout");
}

template <typename Stamps>
Result<void> Relay<Stamps>::forward(const io::ReadySocket& ready, std::size_t n, const net::imp::SocketAddrV4& from,
                                    std::uint64_t t, io::imp::Stdout out) {
    std::span<const std::uint8_t> datagram(recv_buf_.data(), n);
    if (!accepted(ready, datagram, from, t)) {
        return {};
    }
    std::span<const std::uint8_t> frame = assemble_packet_frame(frame_buf_, ready.type, position_byte(ready), t, datagram);
    return context(io::write_all(out, frame), "Failed writing to stdout");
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
    const UdpSocket* socket = nullptr;
    std::uint16_t port = 0;
    switch (frame.type) {
    case FrameType::EVENT:
        socket = &result.event_socket(frame.interface_index);
        port = net::PTP_EVENT_PORT;
        break;
    case FrameType::GENERAL:
        socket = &result.general_socket(frame.interface_index);
        port = net::PTP_GENERAL_PORT;
        break;
    default:
        fatal("internal error: entered unreachable code");
    }
    std::expected<std::uint64_t, IoError> sent =
        stamps_.send(*socket, event, frame.interface_index, frame.ptp_message, port, *msg);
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

Error relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose) {
    UserStamps stamps;
    Relay<UserStamps> r(poll, interface_count, identity, verbose, stamps);
    return r.run_loop();
}

Error relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose,
            KernelStamps& stamps) {
    Relay<KernelStamps> r(poll, interface_count, identity, verbose, stamps);
    return r.run_loop();
}

}  // namespace mivo_ptp_helper
