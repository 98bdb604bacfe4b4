// Drained bursts: the relay is stopped (SIGSTOP), the generator queues a
// burst of SYNC messages on its event socket, and the relay is let go
// (SIGCONT) to drain the whole queue in one go. Run under strace or
// callgrind, once with bursts and once without; the difference of the two
// runs divided by the relayed datagrams is the cost of one datagram, the
// wait and the final would-block receive amortised over the burst.
#include <fstream>
#include <signal.h>
#include <unistd.h>

#include "clock.hpp"
#include "relay_run.hpp"
#include "scenarios.hpp"
#include "stats.hpp"

namespace mivo_bench {

namespace {

char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// True once the relay sleeps in its wait (poll or ppoll on x86-64), so
// that a burst queued after the stop is drained by a wake-up of its own and
// not by a receive loop that the stop happened to interrupt.
bool wait_in_poll(pid_t pid) {
    const std::uint64_t deadline = now_ns() + 5'000'000'000u;
    while (now_ns() < deadline) {
        std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        if ((syscall >> number) && (number == 7 || number == 271) && process_state(pid) == 'S') {
            return true;
        }
        usleep(500);
    }
    return false;
}

bool wait_stopped(pid_t pid) {
    const std::uint64_t deadline = now_ns() + 5'000'000'000u;
    while (now_ns() < deadline) {
        char s = process_state(pid);
        if (s == 'T' || s == 't') {
            return true;
        }
        usleep(1000);
    }
    return false;
}

}  // namespace

ScenarioResult run_burst(const MeasureOptions& o) {
    std::expected<StartedRelay, std::string> relay = start_relay(o.relay, std::chrono::seconds(60));
    if (!relay) {
        return std::unexpected(relay.error());
    }
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    const RelayRun::FrameHandler on_frame = [&](const mivo_ptp::Frame& f) {
        received += std::holds_alternative<mivo_ptp::PacketFrame>(f) ? 1 : 0;
    };
    for (std::uint64_t b = 0; b < o.bursts; ++b) {
        pid_t pid = relay->run.relay_pid();
        if (!wait_in_poll(pid)) {
            return std::unexpected("the relay did not go back to its wait");
        }
        ::kill(pid, SIGSTOP);
        if (!wait_stopped(pid)) {
            return std::unexpected("the relay did not stop");
        }
        std::expected<Loadgen, std::string> gen = Loadgen::start(o.peer, 0, o.count, 10'000);
        std::expected<LoadgenResult, std::string> end = gen ? gen->wait(15'000) : std::unexpected(gen.error());
        if (!end) {
            return std::unexpected(end.error());
        }
        sent += end->sent;
        usleep(20'000);  // the burst's way through the veth into the socket queue
        ::kill(pid, SIGCONT);
        relay->run.pump_until([&] { return received >= sent; }, 3000, on_frame);
    }
    emit("sent", static_cast<double>(sent));
    emit("relayed", static_cast<double>(received));
    return end_relay(relay->run, std::chrono::seconds(60));
}

}  // namespace mivo_bench
