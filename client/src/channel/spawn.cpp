// Starting the child. posix_spawnp does what a shell would not be trusted
// with: argv goes to the program unchanged, and PATH lookup is that of execvp.
// The pipes are created close-on-exec at both ends; the dup2 onto 0, 1 and 2
// in the child clears the flag on those three copies only.
#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "mivo_ptp/process.hpp"
#include "channel/os_error.hpp"

// POSIX leaves this declaration to the program; the child gets this process's environment through
// it.
extern char** environ;

namespace mivo_ptp {
namespace {

// Ties the destroy call to scope, so that each early return in launch frees the actions. Copying
// is off because two copies would destroy the same object.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Same scheme as FileActions, for the spawn attributes.
class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

struct Pipe {
    OwnedFd read_end;
    OwnedFd write_end;
};

// pipe2 sets close-on-exec in the same step that creates the pipe. With a separate fcntl, a child
// started by another thread in between could inherit a write end, and the reader would not see end
// of input while that child lived.
std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(detail::os_error("pipe2", errno));
    }
    return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

std::expected<void, std::string> set_nonblocking(int fd) {
    // Reads the present flags first, because F_SETFL replaces the whole set.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(detail::os_error("fcntl O_NONBLOCK", errno));
    }
    return {};
}

// The parent's end of one of the child's standard descriptors, and the
// child's end, which must stay open until posix_spawnp has copied it.
struct Wiring {
    OwnedFd parent_end;
    OwnedFd child_end;
};

// Either closes `target` in the child, or makes a pipe whose child end is
// moved onto `target` there.
std::expected<Wiring, std::string> wire_stream(FileActions& actions, int target,
                                               bool close_in_child) {
    if (close_in_child) {
        // The posix_spawn family returns its error number instead of setting errno, so rc goes
        // into the message here and below.
        int rc = posix_spawn_file_actions_addclose(actions.get(), target);
        if (rc != 0) {
            return std::unexpected(detail::os_error("posix_spawn_file_actions_addclose", rc));
        }
        // A closed stream has no pipe, so neither end is filled in.
        return Wiring{};
    }
    std::expected<Pipe, std::string> pipe = make_pipe();
    if (!pipe) {
        return std::unexpected(pipe.error());
    }
    // Only stdin carries data towards the child: for target 0 the child gets the read end, for 1
    // and 2 the write end.
    bool child_reads = target == STDIN_FILENO;
    Wiring wiring{child_reads ? std::move(pipe->write_end) : std::move(pipe->read_end),
                  child_reads ? std::move(pipe->read_end) : std::move(pipe->write_end)};
    int rc = posix_spawn_file_actions_adddup2(actions.get(), wiring.child_end.get(), target);
    if (rc != 0) {
        return std::unexpected(detail::os_error("posix_spawn_file_actions_adddup2", rc));
    }
    // Only the parent's end becomes nonblocking. The two ends of a pipe have separate status
    // flags, so the child keeps ordinary blocking reads and writes.
    if (std::expected<void, std::string> nb = set_nonblocking(wiring.parent_end.get()); !nb) {
        return std::unexpected(nb.error());
    }
    return wiring;
}

// Blocked and ignored signals would otherwise pass through exec into the child, so it starts with
// an empty mask and default handling whatever the linking program has set. A new session also
// detaches it from the terminal, so that Ctrl-C there does not reach it.
std::expected<void, std::string> reset_signals(SpawnAttributes& attributes, bool new_session) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(attributes.get(), &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes.get(), &all);
    // The mask and the default set take effect only with these flags; without them posix_spawnp
    // ignores both.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) {
        flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(attributes.get(), flags);
    }
    if (rc != 0) {
        return std::unexpected(detail::os_error("posix_spawnattr", rc));
    }
    return {};
}

}  // namespace

// Same as launch, but keeps only the message and drops the error number.
std::expected<HelperProcess, std::string> HelperProcess::spawn(std::vector<std::string> argv,
                                                               SpawnOptions options) {
    std::expected<HelperProcess, SpawnError> process = launch(std::move(argv), options);
    if (!process) {
        return std::unexpected(std::move(process.error().message));
    }
    return std::move(*process);
}

// Wires the three streams, prepares the signals and starts the program. The number in the error is
// EINVAL for an empty argv, 0 when the preparation failed, and otherwise the code from
// posix_spawnp. On each early return the pipes made so far are closed by their owners.
std::expected<HelperProcess, SpawnError> HelperProcess::launch(std::vector<std::string> argv,
                                                               SpawnOptions options) {
    if (argv.empty()) {
        return std::unexpected(SpawnError{"Failed spawning: empty argument list", EINVAL});
    }
    FileActions actions;
    SpawnAttributes attributes;
    const bool close_flags[3] = {options.close_stdin_fd, options.close_stdout_fd,
                                 options.close_stderr_fd};
    Wiring wirings[3];
    // The index is the child's descriptor number, so wirings[0] belongs to stdin, 1 to stdout and
    // 2 to stderr.
    for (int target = 0; target < 3; ++target) {
        std::expected<Wiring, std::string> wiring =
            wire_stream(actions, target, close_flags[target]);
        if (!wiring) {
            return std::unexpected(
                SpawnError{fmt::format("Failed spawning {}: {}", argv[0], wiring.error()), 0});
        }
        wirings[target] = std::move(*wiring);
    }
    if (std::expected<void, std::string> reset = reset_signals(attributes, options.new_session);
        !reset) {
        return std::unexpected(
            SpawnError{fmt::format("Failed spawning {}: {}", argv[0], reset.error()), 0});
    }
    // Holds pointers into the strings of argv, which must therefore stay unchanged until
    // posix_spawnp returns. The closing null pointer marks the end of the list.
    std::vector<char*> c_argv;
    for (std::string& arg : argv) {
        c_argv.push_back(arg.data());
    }
    c_argv.push_back(nullptr);
    pid_t pid = -1;
    // The first argument serves both as the program to look up in PATH and as the child's argv[0].
    int rc = posix_spawnp(&pid, c_argv[0], actions.get(), attributes.get(), c_argv.data(), environ);
    if (rc != 0) {
        return std::unexpected(SpawnError{
            fmt::format("Failed spawning {}: {}", argv[0], detail::os_error("posix_spawnp", rc)),
            rc});
    }
    // The child ends in `wirings` close here; only the child holds them now.
    return HelperProcess(pid, std::move(wirings[0].parent_end), std::move(wirings[1].parent_end),
                         std::move(wirings[2].parent_end));
}

}  // namespace mivo_ptp
