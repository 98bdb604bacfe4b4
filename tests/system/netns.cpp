// Commands run without a shell through posix_spawn, their output gathered for
// the failure message; every wait is bounded so that a hanging tool fails the
// test instead of stalling the run.
#include "netns.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mivo_ptp::system_tests {

namespace {

// A bound against a hanging command, not a timing requirement: creating a
// hundred veth pairs in one batch took over 10 s on a machine with every CPU
// busy.
constexpr std::chrono::seconds COMMAND_TIMEOUT{30};

std::string join(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv) {
        line += line.empty() ? a : " " + a;
    }
    return line;
}

std::string os_error(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Reads the child's output until it closes the pipe or the time is up.
// Returns false on time-out.
bool read_output(int fd, std::string& output, std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

std::expected<pid_t, std::string> spawn_with_output(const std::vector<std::string>& argv, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return pid;
}

int wait_for_exit(pid_t pid, bool kill_first) {
    if (kill_first) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

std::expected<void, std::string> run_command(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(os_error("pipe2"));
    }
    OwnedFd read_end(fds[0]);
    OwnedFd write_end(fds[1]);
    std::expected<pid_t, std::string> pid = spawn_with_output(argv, write_end.get());
    write_end.reset();
    if (!pid) {
        return std::unexpected(pid.error());
    }
    std::string output;
    bool finished = read_output(read_end.get(), output, std::chrono::steady_clock::now() + COMMAND_TIMEOUT);
    int status = wait_for_exit(*pid, !finished);
    if (!finished) {
        return std::unexpected(join(argv) + ": no end within " + std::to_string(COMMAND_TIMEOUT.count()) +
                               " s; output: " + output);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(join(argv) + ": failed (status " + std::to_string(status) + "): " + output);
    }
    return {};
}

std::expected<void, std::string> run_ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

std::expected<NamedNetns, std::string> NamedNetns::create(std::string name) {
    std::expected<void, std::string> added = run_ip({"netns", "add", name});
    if (!added) {
        return std::unexpected(added.error());
    }
    return NamedNetns(std::move(name));
}

NamedNetns& NamedNetns::operator=(NamedNetns&& other) noexcept {
    if (this != &other) {
        remove();
        name_ = std::move(other.name_);
        other.name_.clear();
    }
    return *this;
}

void NamedNetns::remove() noexcept {
    if (!name_.empty()) {
        // Nothing sensible is left to do when the removal fails; a later
        // run's stale-namespace sweep takes it away.
        (void)run_ip({"netns", "del", name_});
        name_.clear();
    }
}

std::expected<NetnsEntry, std::string> NetnsEntry::enter(const std::string& name) {
    OwnedFd original(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!original) {
        return std::unexpected(os_error("open /proc/self/ns/net"));
    }
    std::string path = "/run/netns/" + name;
    OwnedFd target(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!target) {
        return std::unexpected(os_error("open " + path));
    }
    if (::setns(target.get(), CLONE_NEWNET) != 0) {
        return std::unexpected(os_error("setns " + path));
    }
    return NetnsEntry(std::move(original));
}

NetnsEntry::~NetnsEntry() {
    if (original_ && ::setns(original_.get(), CLONE_NEWNET) != 0) {
        // A thread stuck in a test namespace would put every later socket
        // and spawned helper there; nothing after that could be trusted.
        std::abort();
    }
}

void remove_stale_namespaces(const std::string& prefix) {
    std::error_code ec;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator("/run/netns", ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) {
            continue;
        }
        std::size_t digits_end = name.find_first_not_of("0123456789", prefix.size());
        if (digits_end == prefix.size() || digits_end == std::string::npos || name[digits_end] != 'x') {
            continue;
        }
        pid_t owner = static_cast<pid_t>(std::stol(name.substr(prefix.size(), digits_end - prefix.size())));
        if (::kill(owner, 0) != 0 && errno == ESRCH) {
            (void)run_ip({"netns", "del", name});
        }
    }
}

}  // namespace mivo_ptp::system_tests
