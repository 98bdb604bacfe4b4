// The process is the client's HelperProcess: no shell, pipes for its output,
// SIGKILL and reaping in its destructor.
#include "ptp4l_peer.hpp"

#include <cerrno>

#include <unistd.h>

namespace mivo_ptp::system_tests {

// Starts ptp4l inside a network namespace and gathers what it prints. The option lists are built
// once and handed out by reference; start puts the chosen list after its fixed arguments. Output
// may be called repeatedly, since text read by earlier calls is kept.
const std::vector<std::string>& ptp4l_master_options() {
    static const std::vector<std::string> options = {
        "--free_running=1", "--priority1=1", "--logSyncInterval=-3", "--logAnnounceInterval=-2",
        "--announceReceiptTimeout=2", "--logMinDelayReqInterval=-2",
    };
    return options;
}

const std::vector<std::string>& ptp4l_slave_options() {
    static const std::vector<std::string> options = {
        "-s", "--free_running=1", "--logAnnounceInterval=-2", "--announceReceiptTimeout=2",
        "--logMinDelayReqInterval=-2",
    };
    return options;
}

// A moved-from object has an empty path, so only the last holder in a chain of moves removes the
// socket.
UnlinkOnExit::~UnlinkOnExit() {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

std::expected<Ptp4l, std::string> Ptp4l::start(const std::string& netns, const std::string& interface,
                                               const std::vector<std::string>& options, const std::string& tag) {
    // Exists before the spawn, so the early return on a failed spawn removes the path as well.
    UnlinkOnExit uds("/tmp/ptp4l-" + tag);
    std::vector<std::string> argv = {"ip", "netns", "exec", netns, PTP4L, "-S", "-4", "-i", interface, "-m",
                                     "--uds_address=" + uds.path()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::expected<HelperProcess, std::string> process = HelperProcess::spawn(std::move(argv));
    if (!process) {
        return std::unexpected(process.error());
    }
    return Ptp4l(std::move(uds), std::move(*process));
}

std::string Ptp4l::output() {
    char buffer[4096];
    for (int fd : {process_.stdout_fd(), process_.stderr_fd()}) {
        ssize_t n = 0;
        // An interrupted read returns -1, appends nothing and is retried; end of file or another
        // error moves on to the next pipe.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            output_.append(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
        }
    }
    std::optional<ExitInfo> exit = process_.wait(std::chrono::milliseconds(0));
    // The exit note goes into the returned copy only, so output_ keeps nothing but ptp4l's own
    // text.
    return exit ? output_ + "[ptp4l " + exit->describe() + "]" : output_;
}

}  // namespace mivo_ptp::system_tests
