// The relay loop. One iteration: one wait; every ready socket drained (up to
// MAX_DATAGRAMS_PER_DRAIN datagrams each), each valid datagram forwarded as
// an EVENT or GENERAL frame; then at most one frame from the main process
// sent to the network and acknowledged. The times come from the stamp
// strategy (stamps.hpp): by default the clock read right after `recvfrom`
// and right before `sendto` (UserStamps), with --timestamps kernel the
// kernel's stamps (KernelStamps), where an acknowledgement may leave in a
// later iteration, once its send's stamp is known (always in send order).
// The frames of one receive leave in one write. Where a message of the main
// process goes is SendRoutes' decision (send_route.hpp); with --unicast each
// received datagram is framed with its sender (EVENT_FROM/GENERAL_FROM), and
// its sender is remembered there first.
#include "relay.hpp"

#include <cerrno>

#include "clock.hpp"
#include "kernel_stamps.hpp"
#include "log.hpp"
#include "panic.hpp"
#include "parse.hpp"
#include "stamps.hpp"
#include "user_stamps.hpp"

namespace mivo_ptp_helper {

using net::imp::UdpSocket;

namespace {

// The relay loop's state: the poller, the clock identity, the frame buffer,
// reused for every frame, the stamp strategy, which holds what it received,
// and the routes of outgoing messages.
template <StampStrategy Stamps>
class Relay {
public:
    Relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose,
          Stamps& stamps, SendRoutes& routes)
        : poll_(poll), interface_count_(interface_count), identity_(identity_number(identity)),
          verbose_(verbose), stamps_(stamps), routes_(routes) {}

    Error run_loop() {
        frame_buf_.fill(0);
        for (;;) {
            Result<void> r = iteration();
            if (!r) {
                stamps_.finish();
                return std::move(r.error());
            }
        }
    }

private:
    Result<void> iteration();
    Result<void> drain(const io::ReadySocket& ready, io::imp::Stdout out);
    Result<void> forward(const io::ReadySocket& ready, std::size_t count, io::imp::Stdout out);
    Result<void> forward_one(const io::ReadySocket& ready, io::imp::Stdout out);
    Result<void> forward_batch(const io::ReadySocket& ready, std::size_t count, io::imp::Stdout out);
    // With --unicast: the EVENT_FROM/GENERAL_FROM frame of datagram 0, whose
    // head does not fit in front of the largest datagram in the frame
    // buffer, as two pieces of one write.
    Result<void> forward_one_from(const io::ReadySocket& ready, io::imp::Stdout out);
    // The head of received datagram i's frame: EVENT/GENERAL, or with
    // --unicast EVENT_FROM/GENERAL_FROM with the sender and the flags.
    std::span<const std::uint8_t> frame_head(std::span<std::uint8_t, FROM_FRAME_HEAD_SIZE> buffer,
                                             const io::ReadySocket& ready, std::size_t i) const;
    // The checks of received datagram i, with their records: true when it is
    // to be forwarded.
    bool accepted(const io::ReadySocket& ready, std::size_t i) const;
    std::uint8_t position_byte(const io::ReadySocket& ready) const;
    Result<void> handle_stdin(const io::PollResult& result, io::imp::Stdin in);
    Result<void> write_due_acks(io::imp::Stdout out);
    Result<void> refuse(const Send& send, net::Ipv4Addr destination, io::imp::Stdout out);
    Result<void> write_ack(const SendAck& ack, io::imp::Stdout out);

    io::imp::Poll& poll_;
    std::size_t interface_count_;
    std::uint64_t identity_;
    bool verbose_;
    Stamps& stamps_;
    SendRoutes& routes_;
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> frame_buf_;
    // A receive of several datagrams: their frame heads and the pieces of
    // their one write, each head followed by its datagram where it was
    // received.
    std::array<std::array<std::uint8_t, FROM_FRAME_HEAD_SIZE>, MAX_DATAGRAMS_PER_DRAIN> heads_{};
    std::array<iovec, 2 * MAX_DATAGRAMS_PER_DRAIN> pieces_{};
};

// A receive that failed otherwise than by would-block; out of the way of the
// per-datagram path.
[[gnu::cold, gnu::noinline]] Result<void> receive_error(const io::ReadySocket& ready, const IoError& error) {
    return std::unexpected(Error::new_(
        fmt::format("Failed reading from {} socket for interface {}", ready.type, ready.position), error));
}

// The end of draining a socket: would-block is the normal one.
Result<void> receive_failure(const io::ReadySocket& ready, const IoError& error) {
    int code = error.raw_os_error();
    if (code == EAGAIN || code == EWOULDBLOCK) {
        return {};
    }
    return receive_error(ready, error);
}

[[gnu::cold, gnu::noinline]] Error polling_failure(Error error) {
    return Error::new_("Failed polling", std::move(error));
}

// Wraps a failed write of a frame; out of the way of the per-datagram path.
[[gnu::cold, gnu::noinline]] Result<void> stdout_failure(const IoError& error) {
    return std::unexpected(Error::new_("Failed writing to stdout", error));
}

Result<void> written(std::expected<void, IoError> w) {
    if (!w) [[unlikely]] {
        return stdout_failure(w.error());
    }
    return {};
}

template <StampStrategy Stamps>
Result<void> Relay<Stamps>::iteration() {
    Result<io::PollResult> polled = poll_.poll();
    if (!polled) {
        return std::unexpected(polling_failure(std::move(polled.error())));
    }
    if (Result<void> woken = context(stamps_.wake_up(*polled), "Failed polling"); !woken) {
        return woken;
    }
    // Every ready socket first, in wait-set order; then the acknowledgements
    // whose send time has become known since (kernel mode), so that what
    // arrived while they waited goes ahead of them; then at most one frame
    // from the main process.
    for (const io::ReadySocket& ready : polled->ready_sockets()) {
        Result<void> r = drain(ready, polled->stdout());
        if (!r) {
            return r;
        }
    }
    if (Result<void> r = write_due_acks(polled->stdout()); !r) {
        return r;
    }
    if (std::optional<io::imp::Stdin> in = polled->stdin()) {
        return handle_stdin(*polled, *in);
    }
    return {};
}

// Receives until the socket would block, at most MAX_DATAGRAMS_PER_DRAIN
// datagrams.
template <StampStrategy Stamps>
Result<void> Relay<Stamps>::drain(const io::ReadySocket& ready, io::imp::Stdout out) {
    for (std::size_t taken = 0; taken < MAX_DATAGRAMS_PER_DRAIN;) {
        std::expected<std::size_t, IoError> got = stamps_.receive(ready);
        if (!got) {
            return receive_failure(ready, got.error());
        }
        Result<void> r = forward(ready, *got, out);
        if (!r || Stamps::RECEIVE_DRAINS) {
            return r;
        }
        taken += *got;
    }
    return {};
}

template <StampStrategy Stamps>
Result<void> Relay<Stamps>::forward(const io::ReadySocket& ready, std::size_t count, io::imp::Stdout out) {
    return count == 1 ? forward_one(ready, out) : forward_batch(ready, count, out);
}

template <StampStrategy Stamps>
Result<void> Relay<Stamps>::forward_one(const io::ReadySocket& ready, io::imp::Stdout out) {
    if (routes_.unicast()) {
        return forward_one_from(ready, out);
    }
    if (!accepted(ready, 0)) {
        return {};
    }
    std::span<const std::uint8_t> frame =
        assemble_packet_frame(frame_buf_, ready.type, position_byte(ready), stamps_.time(0), stamps_.datagram(0));
    return written(io::write_all(out, frame));
}

// The frames leave in the order of their datagrams, byte for byte as one
// frame per write would give them.
template <StampStrategy Stamps>
Result<void> Relay<Stamps>::forward_batch(const io::ReadySocket& ready, std::size_t count, io::imp::Stdout out) {
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!accepted(ready, i)) {
            continue;
        }
        std::span<const std::uint8_t> datagram = stamps_.datagram(i);
        std::span<const std::uint8_t> head = frame_head(heads_[i], ready, i);
        // writev only reads through the pieces.
        pieces_[pieces++] = iovec{const_cast<std::uint8_t*>(head.data()), head.size()};
        pieces_[pieces++] = iovec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    }
    return written(io::write_all_vectored(out, std::span(pieces_).first(pieces)));
}

template <StampStrategy Stamps>
Result<void> Relay<Stamps>::forward_one_from(const io::ReadySocket& ready, io::imp::Stdout out) {
    if (!accepted(ready, 0)) {
        return {};
    }
    std::span<const std::uint8_t> datagram = stamps_.datagram(0);
    std::span<const std::uint8_t> head = frame_head(heads_[0], ready, 0);
    // writev only reads through the pieces.
    std::array<iovec, 2> pieces{iovec{const_cast<std::uint8_t*>(head.data()), head.size()},
                                iovec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()}};
    return written(io::write_all_vectored(out, pieces));
}

template <StampStrategy Stamps>
std::span<const std::uint8_t> Relay<Stamps>::frame_head(std::span<std::uint8_t, FROM_FRAME_HEAD_SIZE> buffer,
                                                        const io::ReadySocket& ready, std::size_t i) const {
    const std::size_t size = stamps_.datagram(i).size();
    if (!routes_.unicast()) {
        return assemble_packet_frame_head(buffer.template first<PACKET_FRAME_HEAD_SIZE>(), ready.type,
                                          position_byte(ready), stamps_.time(i), size);
    }
    const std::uint8_t flags = net::imp::is_unicast_destination(stamps_.destination(i)) ? FROM_FLAG_UNICAST : 0;
    return assemble_from_frame_head(buffer, ready.type, position_byte(ready), stamps_.time(i), stamps_.sender(i).ip,
                                    flags, size);
}

template <StampStrategy Stamps>
bool Relay<Stamps>::accepted(const io::ReadySocket& ready, std::size_t i) const {
    std::span<const std::uint8_t> datagram = stamps_.datagram(i);
    if (verbose_) {
        MIVO_LOG(Trace, "Received {} bytes from {} socket for interface {} from {} at {}", datagram.size(),
                 ready.type, ready.position, stamps_.sender(i), stamps_.time(i));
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
    routes_.heard(ready.position, stamps_.sender(i).ip, stamps_.time(i));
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

template <StampStrategy Stamps>
std::uint8_t Relay<Stamps>::position_byte(const io::ReadySocket& ready) const {
    if (ready.position >= interface_count_) {
        fatal("Receiving socket position outside the interface list");
    }
    return static_cast<std::uint8_t>(ready.position);
}

template <StampStrategy Stamps>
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
    // The clock is read for the heard-sender check only; the send time is
    // taken by the strategy, right before the send.
    const std::uint64_t now = frame.destination ? clock::time() : 0;
    const std::optional<net::imp::Destination> to = routes_.route(frame, msg->message_type, now);
    const Send send{*socket, to.value_or(net::imp::Destination{net::imp::UNSPECIFIED_ADDR, 0}), frame.interface_index,
                    event, frame.ptp_message, *msg, received_at};
    if (!to) {
        return refuse(send, *frame.destination, result.stdout());
    }
    std::expected<std::optional<std::uint64_t>, IoError> sent = stamps_.send(send);
    if (!sent) {
        return std::unexpected(Error::new_(fmt::format("Failed sending to {} socket", word), sent.error()));
    }
    if (!*sent) {
        // Acknowledged once its send time is known, after those before it.
        return write_due_acks(result.stdout());
    }
    return write_ack(ack_of(send, **sent), result.stdout());
}

// A unicast destination not heard from: nothing is sent; a warning, and a
// SEND_TIME_ACK whose send time is 0, in its place among the others, so that
// the main process can match the refusal to its message.
template <StampStrategy Stamps>
Result<void> Relay<Stamps>::refuse(const Send& send, net::Ipv4Addr destination, io::imp::Stdout out) {
    MIVO_LOG(Warn, "Refused unicast destination {} on interface {}: not heard from within {} s", destination,
             send.position, UNICAST_PEER_LIFETIME_NS / 1'000'000'000);
    if (std::optional<std::uint64_t> at = stamps_.refuse(send)) {
        return write_ack(ack_of(send, *at), out);
    }
    return write_due_acks(out);
}

template <StampStrategy Stamps>
Result<void> Relay<Stamps>::write_due_acks(io::imp::Stdout out) {
    while (std::optional<SendAck> ack = stamps_.next_ack()) {
        if (Result<void> r = write_ack(*ack, out); !r) {
            return r;
        }
    }
    return {};
}

template <StampStrategy Stamps>
Result<void> Relay<Stamps>::write_ack(const SendAck& ack, io::imp::Stdout out) {
    if (verbose_) {
        MIVO_LOG(Trace,
                 "Sending SEND_TIME_ACK for message type {}, domain number {}, seqnum {} received at {} at {}",
                 ack.message_type, ack.domain_number, ack.sequence_id, ack.received_at, ack.send_time);
    }
    std::span<const std::uint8_t> frame = assemble_send_time_ack_frame(
        frame_buf_, ack.send_time, ack.message_type, ack.domain_number, ack.sequence_id);
    return written(io::write_all(out, frame));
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
    UserStamps stamps(routes.unicast());
    Relay<UserStamps> r(poll, interface_count, identity, verbose, stamps, routes);
    return r.run_loop();
}

Error relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose,
            KernelStamps& stamps, SendRoutes& routes) {
    Relay<KernelStamps> r(poll, interface_count, identity, verbose, stamps, routes);
    return r.run_loop();
}

}  // namespace mivo_ptp_helper
