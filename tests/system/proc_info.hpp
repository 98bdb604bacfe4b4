// What /proc tells about a running process: its capability sets, its nice
// value and its open descriptors.
#pragma once

#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mivo_ptp::system_tests {

/// The value of one "Name:\tvalue" line of /proc/PID/status, e.g. "CapEff".
std::expected<std::string, std::string> proc_status_field(pid_t pid, const std::string& name);

/// Field 19 of /proc/PID/stat (counted from 1, the pid).
std::expected<int, std::string> proc_nice_value(pid_t pid);

struct OpenDescriptor {
    int number = 0;
    std::string target;  // readlink of /proc/PID/fd/N, e.g. "socket:[1234]"
};

/// Every open descriptor of the process, by number.
std::expected<std::vector<OpenDescriptor>, std::string> proc_open_descriptors(pid_t pid);

}  // namespace mivo_ptp::system_tests
