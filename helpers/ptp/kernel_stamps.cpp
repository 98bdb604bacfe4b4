// The receive and send steps of kernel-stamp mode, and their setup.
#include "kernel_stamps.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "clock.hpp"
#include "drain.hpp"
#include "frame.hpp"
#include "log.hpp"

namespace mivo_ptp_helper {

using net::imp::UdpSocket;
using timestamp::Fallback;

namespace {

// A far expiry of the clock-set timer (year 2223): it exists only to be
// cancelled when the realtime clock is set.
constexpr time_t CLOCK_SET_TIMER_EXPIRY = 8'000'000'000;

// Error-queue entries read in one go.
constexpr std::size_t MAX_ERROR_QUEUE_READS = 256;

constexpr std::array<std::string_view, 4> EVENT_MESSAGE_NAMES = {"SYNC", "DELAY_REQ", "PDELAY_REQ",
                                                                  "PDELAY_RESP"};

// A name for the warnings; only event messages are stamped on sending.
std::string_view message_name(std::uint8_t type) {
    return type < EVENT_MESSAGE_NAMES.size() ? EVENT_MESSAGE_NAMES[type] : "message";
}

Result<void> enable_on(const UdpSocket& socket, std::uint32_t flags, std::string_view word,
                       const net::InterfaceInfo& interface) {
    std::expected<void, IoError> r = net::imp::set_stamping(socket.fd(), flags);
    if (!r) {
        return std::unexpected(Error::new_(
            fmt::format("Failed enabling kernel timestamps on {} socket for interface {}", word, interface.name),
            r.error()));
    }
    return {};
}

// A socket's multicast sends are by default also delivered to the host's own
// members of the group, and the kernel delivers that copy inside `sendto`
// before the packet reaches the device where its transmit stamp is taken. On
// a bridge that put the stamp 17-25 us later into `sendto` and shortened the
// measured slave-to-master leg by 5-10 us, which showed as an offset error of
// half that. So an event socket whose sends are stamped does not loop them.
Result<void> stop_multicast_loopback(const UdpSocket& socket, const net::InterfaceInfo& interface) {
    std::expected<void, IoError> r = net::imp::set_int_option(socket.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, 0);
    if (!r) {
        return std::unexpected(Error::new_(
            fmt::format("Failed disabling multicast loopback on event socket for interface {}", interface.name),
            r.error()));
    }
    return {};
}

bool interface_stamps_sends(const UdpSocket& socket, const net::InterfaceInfo& interface) {
    std::expected<std::uint32_t, IoError> caps = net::imp::query_stamp_capabilities(socket.fd(), interface.name);
    if (caps && net::imp::has_send_stamps(*caps)) {
        return true;
    }
    MIVO_LOG(Warn, "Interface {} has no software transmit timestamps; its send times stay user-space readings",
             interface.name);
    return false;
}

}  // namespace

Result<std::vector<bool>> enable_kernel_stamps(std::span<const io::SocketPair> pairs,
                                               std::span<const net::InterfaceInfo> interfaces) {
    std::vector<bool> send_stamps;
    send_stamps.reserve(pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        bool sends = interface_stamps_sends(pairs[k].event, interfaces[k]);
        std::uint32_t event_flags = net::imp::receive_stamp_flags() | (sends ? net::imp::send_stamp_flags() : 0);
        Result<void> r = enable_on(pairs[k].event, event_flags, "event", interfaces[k]);
        if (r && sends) {
            r = stop_multicast_loopback(pairs[k].event, interfaces[k]);
        }
        if (r) {
            r = enable_on(pairs[k].general, net::imp::receive_stamp_flags(), "general", interfaces[k]);
        }
        if (!r) {
            return std::unexpected(std::move(r.error()));
        }
        send_stamps.push_back(sends);
    }
    return send_stamps;
}

KernelStamps::KernelStamps(std::vector<bool> send_stamps, net::imp::Fd timer, std::uint64_t created)
    : send_stamps_(std::move(send_stamps)), next_key_(send_stamps_.size(), 0),
      clock_set_timer_(std::move(timer)), created_(created), batch_(MAX_DATAGRAMS_PER_DRAIN, SOCKET_BUFFER_SIZE),
      batch_times_(MAX_DATAGRAMS_PER_DRAIN, 0) {}

Result<KernelStamps> KernelStamps::new_(std::span<const io::SocketPair> pairs,
                                        std::span<const net::InterfaceInfo> interfaces, std::uint64_t created) {
    Result<std::vector<bool>> send_stamps = enable_kernel_stamps(pairs, interfaces);
    if (!send_stamps) {
        return std::unexpected(std::move(send_stamps.error()));
    }
    net::imp::Fd timer(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (timer.get() < 0) {
        return std::unexpected(Error::new_("Failed creating the clock-set timer", IoError::last_os_error()));
    }
    itimerspec expiry{};
    expiry.it_value.tv_sec = CLOCK_SET_TIMER_EXPIRY;
    if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &expiry, nullptr) != 0) {
        return std::unexpected(Error::new_("Failed arming the clock-set timer", IoError::last_os_error()));
    }
    return KernelStamps(std::move(*send_stamps), std::move(timer), created);
}

Result<void> KernelStamps::socket_error(const io::ReadySocket& socket, std::size_t i, std::size_t len) {
    std::expected<std::size_t, IoError> read = drain_error_queue(*socket.socket, socket.position);
    if (!read) {
        return std::unexpected(io::imp::Poll::poll_error(i, len, read.error()));
    }
    if (*read == 0) {
        return std::unexpected(io::imp::Poll::poll_error(i, len));
    }
    return {};
}

Result<void> KernelStamps::wake_up(const io::PollResult& polled) {
    if (polled.watched_ready()) {
        // Fails with ECANCELED after a set; either way it is acknowledged.
        std::uint64_t ticks = 0;
        [[maybe_unused]] ssize_t n = ::read(clock_set_timer_.get(), &ticks, sizeof ticks);
    }
    offset_.wake_up(polled.watched_ready());
    const std::uint64_t now = clock::time();
    judge_sends(now);
    report_held(now, false);
    return {};
}

int KernelStamps::wait_timeout_ms() const {
    std::optional<std::uint64_t> deadline = sends_.next_deadline();
    if (!deadline) {
        // A judged acknowledgement still queued leaves without a wait.
        return !sends_.empty() && !sends_[0].awaiting ? 0 : -1;
    }
    std::uint64_t now = clock::time();
    if (*deadline <= now) {
        return 0;
    }
    // Rounded up: a wake-up before the deadline would find it not passed.
    return static_cast<int>((*deadline - now + 999'999) / 1'000'000);
}

void KernelStamps::report_held(std::uint64_t now, bool all) {
    for (std::size_t k = 0; k < timestamp::FALLBACK_KINDS; ++k) {
        const Fallback reason = static_cast<Fallback>(k);
        if (std::uint64_t n = all ? receive_warnings_[k].rest() : receive_warnings_[k].lapsed(now)) {
            warn_receive(reason, n);
        }
        if (std::uint64_t n = all ? send_warnings_[k].rest() : send_warnings_[k].lapsed(now)) {
            warn_send(reason, last_fallen_back_[k], n);
        }
    }
}

void KernelStamps::warn_receive(Fallback reason, std::uint64_t count) const {
    MIVO_LOG(Warn, "Using the user-space receive time: {} ({} datagrams since the last such warning)",
             timestamp::fallback_reason(reason), count);
}

void KernelStamps::warn_send(Fallback reason, const FallenBackSend& send, std::uint64_t count) const {
    if (reason == Fallback::Missing) {
        MIVO_LOG(Warn,
                 "Using the user-space send time for {} sequence id {} on interface {}: no kernel stamp "
                 "within {} us ({} sends since the last such warning)",
                 message_name(send.message_type), send.sequence_id, send.position, SEND_STAMP_WAIT_NS / 1000, count);
    } else {
        MIVO_LOG(Warn,
                 "Using the user-space send time for {} sequence id {} on interface {}: {} ({} sends since "
                 "the last such warning)",
                 message_name(send.message_type), send.sequence_id, send.position, timestamp::fallback_reason(reason),
                 count);
    }
}

std::uint64_t KernelStamps::receive_time(const net::imp::ReceiveStamp& stamp, std::uint64_t user) {
    timestamp::Stamp s = offset_.convert_receive(stamp.real, stamp.truncated, user, created_);
    if (s.fallback != Fallback::None) {
        if (std::uint64_t count = receive_warnings_[static_cast<std::size_t>(s.fallback)].occur(user)) {
            warn_receive(s.fallback, count);
        }
    }
    return s.mono;
}

std::expected<std::size_t, IoError> KernelStamps::receive(const io::ReadySocket& ready) {
    std::expected<std::size_t, IoError> n = ready.socket->recv_stamped_batch(batch_);
    // One reading bounds every stamp of the batch and stands in for any of them.
    std::uint64_t user = clock::time();
    if (!n) {
        return std::unexpected(n.error());
    }
    for (std::size_t i = 0; i < *n; ++i) {
        batch_times_[i] = receive_time(batch_.stamp(i), user);
    }
    return n;
}

std::expected<std::optional<std::uint64_t>, IoError> KernelStamps::send(const Send& send) {
    std::uint64_t before = clock::time();
    std::expected<std::size_t, IoError> sent = send.socket.send_to(send.bytes, send.to);
    if (!sent) {
        return std::unexpected(sent.error());  // no key was used
    }
    PendingSend pending{ack_of(send, before), send.position};
    if (send.event && send_stamps_[send.position]) {
        pending.key = next_key_[send.position]++;
        pending.awaiting = true;
        // The deadline starts when `sendto` has returned.
        pending.deadline = clock::time() + SEND_STAMP_WAIT_NS;
    }
    sends_.push(pending);
    if (pending.awaiting) {
        // On a veth the stamp is queued by the time `sendto` returns. A read
        // that fails leaves the socket reporting POLLERR; the wait judges it.
        (void)drain_error_queue(send.socket, send.position);
        judge_sends(clock::time());
    }
    return std::nullopt;
}

std::optional<std::uint64_t> KernelStamps::refuse(const Send& send) {
    sends_.push(PendingSend{ack_of(send, REFUSED_SEND_TIME), send.position});
    return std::nullopt;
}

std::optional<SendAck> KernelStamps::next_ack() {
    if (sends_.empty() || sends_[0].awaiting) {
        return std::nullopt;
    }
    SendAck ack = sends_[0].ack;
    sends_.pop();
    return ack;
}

void KernelStamps::judge_sends(std::uint64_t now) {
    for (std::size_t i = 0; i < sends_.size(); ++i) {
        PendingSend& p = sends_[i];
        if (!p.awaiting || (p.real == 0 && now < p.deadline)) {
            continue;
        }
        p.awaiting = false;
        const std::uint64_t before = p.ack.send_time;
        timestamp::Stamp s = offset_.convert(p.real, false, before, p.real != 0 ? p.read_at : now, before);
        p.ack.send_time = s.mono;
        if (s.fallback == Fallback::None) {
            continue;
        }
        const std::size_t k = static_cast<std::size_t>(s.fallback);
        last_fallen_back_[k] = FallenBackSend{p.ack.message_type, p.ack.sequence_id, p.position};
        if (std::uint64_t count = send_warnings_[k].occur(now)) {
            warn_send(s.fallback, last_fallen_back_[k], count);
        }
    }
}

std::expected<std::size_t, IoError> KernelStamps::drain_error_queue(const UdpSocket& socket, std::size_t position) {
    std::size_t entries = 0;
    // Bounded: what is left keeps the socket reporting POLLERR, and the next
    // wake-up reads on.
    while (entries < MAX_ERROR_QUEUE_READS) {
        std::expected<net::imp::ErrorQueueEntry, IoError> entry = socket.read_error_queue();
        if (!entry) {
            const int code = entry.error().raw_os_error();
            if (entries > 0 || code == EAGAIN || code == EWOULDBLOCK) {
                return entries;  // empty, or the failure is met again by the next read
            }
            return std::unexpected(entry.error());
        }
        ++entries;
        if (!entry->is_send_stamp) {
            continue;
        }
        if (PendingSend* p = sends_.awaiting(position, entry->key)) {
            p->real = entry->real;
            p->read_at = clock::time();
        }
    }
    return entries;
}

}  // namespace mivo_ptp_helper
