// Whether the calling user may start a helper binary, and if not, why, in
// words an operator can act on. An installed helper is root:mivo-ptp 0750:
// a user outside the group gets "you may not run PATH: not in group
// mivo-ptp (usermod -aG mivo-ptp USER, then log in again)" instead of a bare
// "Permission denied" from the spawn. Every program that starts the helper
// asks this first, so that all of them say the same.
#pragma once

#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mivo_ptp {

/// What decides the access: the file's mode, owner and group.
struct ExecutableFile {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    /// The group's name, or its number when it has none.
    std::string group_name;
};

/// Who asks: effective user, effective and supplementary groups of this
/// process, and whether the group database already lists the user in the
/// file's group (added, but not yet in this login's groups).
struct AccessingUser {
    uid_t uid = 0;
    std::vector<gid_t> groups;
    bool listed_in_file_group = false;
};

/// Nothing when `path` may be executed by the calling process; otherwise
/// why not, starting "you may not run PATH: " or "cannot run PATH: ".
std::expected<void, std::string> check_helper_access(const std::string& path);

/// The same judgement on given facts (the part that needs no system).
std::expected<void, std::string> judge_helper_access(const std::string& path,
                                                     const ExecutableFile& file,
                                                     const AccessingUser& caller);

}  // namespace mivo_ptp
