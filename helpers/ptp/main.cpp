// The process entry. Before anything can write, descriptors 0 to 2 are made
// valid (a closed one is opened on /dev/null, so that frames and log records
// never land in a socket or file that happens to get its number) and SIGPIPE
// is ignored (a gone reader shows as EPIPE, not as death by signal).
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "args.hpp"
#include "log.hpp"
#include "panic.hpp"
#include "relay.hpp"

namespace mivo_ptp_helper {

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
    open_missing_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
    mivo_ptp_helper::args::set_process_args(argc, argv);
    mivo_ptp_helper::main();
    return 0;
}
