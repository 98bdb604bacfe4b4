// The process entry and the startup sequence. First every descriptor above 2
// that the starting process leaked is closed. Before anything can write,
// descriptors 0 to 2 are made valid (a closed one is opened on /dev/null, so
// that frames and log records never land in a socket or file that happens to
// get its number) and SIGPIPE is ignored (a gone reader shows as EPIPE, not as
// death by signal). Then `run` starts up in a fixed order and relays: the
// ports below 1024 are bound and the priority is raised while the rights are
// still held, and no message is relayed before they are gone and the
// process is locked (sandbox.hpp).
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "args.hpp"
#include "clock.hpp"
#include "descriptors.hpp"
#include "kernel_stamps.hpp"
#include "log.hpp"
#include "panic.hpp"
#include "relay.hpp"
#include "sandbox.hpp"
#include "startup.hpp"
#include "thread.hpp"

namespace mivo_ptp_helper {

using net::InterfaceInfo;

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
    // No kernel stamp of a datagram can precede this reading.
    const std::uint64_t sockets_created = clock::time();
    const SocketOptions socket_options{args->dscp_event, args->dscp_general, args->unicast, args->peer_delay};
    Result<std::vector<io::SocketPair>> sockets = open_sockets(*interfaces, args->ttl, socket_options);
    if (!sockets) {
        return std::move(sockets.error());
    }
    // Asking the interfaces for their stamping needs no right today, but it
    // is done while they are held, like the rest of the socket setup.
    std::optional<KernelStamps> kernel_stamps;
    if (args->timestamps == args::TimestampMode::Kernel) {
        Result<KernelStamps> k =
            context(KernelStamps::new_(*sockets, *interfaces, sockets_created), "Failed enabling kernel timestamps");
        if (!k) {
            return std::move(k.error());
        }
        kernel_stamps.emplace(std::move(*k));
    }
    ClockIdentity identity = choose_clock_identity(args->clock_id, *interfaces);
    MIVO_LOG(Info, "Using clock ID {}", identity);
    // Before any datagram is relayed; datagrams queued before this point
    // still meet the relay's own checks.
    if (args->kernel_filter) {
        attach_kernel_filters(*sockets, identity);
    }
    // Lowering the nice value may need the very rights that are dropped next.
    if (Result<void> r = context(thread::set_priority(), "Failed to set thread priority"); !r) {
        return std::move(r.error());
    }
    // Root's securebits first: setting them needs CAP_SETPCAP, which the
    // drop removes.
    if (Result<void> r = sandbox::drop_rights(); !r) {
        return std::move(r.error());
    }
    // The kernel-timestamp mode also reads its clock-set timer.
    const int clock_set_timer = kernel_stamps ? kernel_stamps->clock_set_fd() : -1;
    sandbox::LockExtras lock_extras{std::span<const int>(&clock_set_timer, kernel_stamps ? 1 : 0),
                                    kernel_stamps.has_value(), args->unicast, args->peer_delay};
    if (Result<void> r = context(sandbox::lock(lock_extras), "Failed locking the relay loop"); !r) {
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
    SendRoutes routes(RouteOptions{args->unicast, args->peer_delay}, interfaces->size());
    if (kernel_stamps) {
        kernel_stamps->prepare(*poll);
        return relay(*poll, interfaces->size(), identity, args->verbose, *kernel_stamps, routes);
    }
    return relay(*poll, interfaces->size(), identity, args->verbose, routes);
}

void main() {
    set_panic_hook(panic_hook);
    Error error = run();
    MIVO_LOG(Error, "Exited with error: {}", error);
}

}  // namespace mivo_ptp_helper

namespace {

void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is taken, which is `fd` since the ones
        // below it are open by now.
        if (::open("/dev/null", O_RDWR) != fd) {
            std::abort();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    mivo_ptp_helper::descriptors::close_inherited();
    open_missing_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
    mivo_ptp_helper::args::set_process_args(argc, argv);
    mivo_ptp_helper::main();
    return 0;
}
