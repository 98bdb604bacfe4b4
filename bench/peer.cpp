/*
 * Runs the peer's half of a measurement: it starts the load generator as a child process and notes
 * when the relay's messages arrive. Loadgen gathers the child's output in output_ while it is
 * polled and parses it after a clean exit. PeerReceiver does its work on a thread of its own,
 * which reports through state_. Call ready before traffic starts, and stop before reading the
 * arrivals, because the table and the counter are plain members that the thread writes without a
 * lock.
 */
#include "peer.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clock.hpp"
#include "mivo_ptp/owned_fd.hpp"
#include "sync_stamp.hpp"

namespace mivo_bench {

std::expected<Loadgen, std::string> Loadgen::start(const PeerSide& peer, std::uint64_t rate,
                                                   std::uint64_t count, std::uint64_t duration_ms,
                                                   bool storm) {
    std::vector<std::string> argv{"ip", "netns", "exec", peer.netns};
    // Splits at blanks, so "taskset -c 3 gen" becomes four arguments. Quotes have no special
    // meaning here.
    std::istringstream command(peer.loadgen);
    for (std::string word; command >> word;) {
        argv.push_back(word);
    }
    argv.insert(argv.end(), {"-i", peer.interface, "--rate", std::to_string(rate), "--count", std::to_string(count), "--duration-ms",
                             std::to_string(duration_ms), "--storm", storm ? "1" : "0"});
    std::expected<mivo_ptp::HelperProcess, std::string> p = mivo_ptp::HelperProcess::spawn(argv);
    if (!p) {
        return std::unexpected(p.error());
    }
    p->close_stdin();
    return Loadgen(std::move(*p));
}

// Has to be called repeatedly during a run, as it also empties the generator's output pipe. It
// relies on that pipe being non-blocking; otherwise the first read would hold the caller until
// output or end of file.
std::optional<std::expected<LoadgenResult, std::string>> Loadgen::poll_end() {
    char chunk[256];
    ssize_t n;
    while ((n = read(process_.stdout_fd(), chunk, sizeof chunk)) > 0) {
        output_.append(chunk, static_cast<std::size_t>(n));
    }
    std::optional<mivo_ptp::ExitInfo> e = process_.wait(std::chrono::milliseconds(0));
    if (!e) {
        return std::nullopt;
    }
    // Reads once more after the exit: the generator may have written its figures between the last
    // read above and its end, and they would be lost.
    while ((n = read(process_.stdout_fd(), chunk, sizeof chunk)) > 0) {
        output_.append(chunk, static_cast<std::size_t>(n));
    }
    if (!e->exited || e->code != 0) {
        return std::unexpected("load generator " + e->describe());
    }
    return result();
}

// Polls about once a millisecond. Running out of time gives an error but does not stop the
// generator here.
std::expected<LoadgenResult, std::string> Loadgen::wait(std::int64_t timeout_ms) {
    const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(timeout_ms) * 1'000'000u;
    while (now_ns() < deadline) {
        if (std::optional<std::expected<LoadgenResult, std::string>> r = poll_end()) {
            return *r;
        }
        usleep(1000);
    }
    return std::unexpected("load generator did not end in time");
}

// Looks for two keys and the number after each; other words are skipped. "sent 200 elapsed_ns
// 5000" gives 200 and 5000, and a key that is absent leaves its field at 0.
std::expected<LoadgenResult, std::string> Loadgen::result() {
    std::istringstream in(output_);
    std::string key;
    LoadgenResult r;
    while (in >> key) {
        if (key == "sent") {
            in >> r.sent;
        } else if (key == "elapsed_ns") {
            in >> r.elapsed_ns;
        }
    }
    return r;
}

// The thread may run before the constructor returns. That works because thread_ is declared last
// in the class, so the members that run uses are already built.
PeerReceiver::PeerReceiver(PeerSide peer) : peer_(std::move(peer)), thread_([this] { run(); }) {}

// Destroying a thread that is still joinable would end the program, so the destructor joins it if
// the caller has not.
PeerReceiver::~PeerReceiver() { stop(); }

std::expected<void, std::string> PeerReceiver::ready() {
    while (state_.load() == 0) {
        usleep(1000);
    }
    if (state_.load() < 0) {
        return std::unexpected(error_);
    }
    return {};
}

// May be called more than once, since a joined thread is no longer joinable. The thread sees the
// flag at the latest when its 20 ms receive timeout expires.
void PeerReceiver::stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PeerReceiver::run() {
    auto fail = [this](const std::string& what) {
        // Must be written before state_ turns negative, because ready reads it as soon as it sees
        // that value.
        error_ = what + ": " + std::strerror(errno);
        state_ = -1;
    };
    // setns moves only this thread; the socket stays in the peer namespace.
    mivo_ptp::OwnedFd ns(open(("/run/netns/" + peer_.netns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) {
        return fail("setns " + peer_.netns);
    }
    // Interface names are looked up in the calling thread's namespace, so this has to follow
    // setns, as does opening the socket.
    unsigned index = if_nametoindex(peer_.interface.c_str());
    mivo_ptp::OwnedFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    // recv gives up after 20 ms without a datagram, which lets the loop look at stop_ even when
    // nothing arrives.
    timeval tick{0, 20'000};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(PTP_EVENT_PORT);
    ip_mreqn join{};
    join.imr_multiaddr.s_addr = htonl(PTP_GROUP);
    join.imr_ifindex = static_cast<int>(index);
    if (index == 0 || !fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) != 0 ||
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        return fail("peer socket on " + peer_.interface);
    }
    // Set after bind and join, so a message sent once ready has returned finds the socket
    // listening.
    state_ = 1;
    std::uint8_t buf[1500];
    while (!stop_) {
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        // Taken straight after recv, so that the work below does not add to the measured latency.
        std::uint64_t t = now_ns();
        constexpr std::size_t SEQ = mivo_ptp::wire::SEQUENCE_ID_AT;
        // Also drops the -1 of a timeout. The cast keeps the comparison signed; as an unsigned
        // value, -1 would pass as a huge length.
        if (n >= static_cast<ssize_t>(mivo_ptp::wire::PTP_HEADER_SIZE)) {
            // The id is stored high byte first: 0x01 0x02 gives 258. Sixteen bits cannot exceed
            // the 65536 entries. A repeated id overwrites the earlier time, yet still adds to
            // received_.
            arrivals_[static_cast<std::uint16_t>((buf[SEQ] << 8) | buf[SEQ + 1])] = t;
            ++received_;
        }
    }
}

}  // namespace mivo_bench
