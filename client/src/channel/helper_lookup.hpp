// The helper lookup's rules as functions of given facts, so that tests can
// check them without an installation: where an installation puts the helper
// seen from a program beside it, the build tree's places, and why a user may
// not run an existing helper.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mivo_ptp {

/// Where an installation puts the helper seen from the directory of a
/// program installed beside it (<prefix>/bin to <prefix>/libexec/mivo-ptp),
/// so that a moved prefix (DESTDIR, /opt) still finds its own helper.
std::filesystem::path installed_helper_near(const std::filesystem::path& program_dir);

/// The same seen from the directory of the installed library
/// (<prefix>/lib to <prefix>/libexec/mivo-ptp), so that an application
/// anywhere finds the helper of the installation whose library it loaded,
/// also one installed with `cmake --install --prefix P`.
std::filesystem::path installed_helper_near_library(const std::filesystem::path& library_dir);

/// The build tree's rules, given the running program's directory: that
/// directory, then the tree's helpers/ptp when the program runs from
/// build/<dir>/<dir> (the monitor from build/tools/monitor).
std::vector<std::filesystem::path> build_tree_helpers(const std::filesystem::path& program_dir);

/// What exec_denied_reason() judges by, read from the system.
struct ExecAccess {
    bool executable = true;      // access(X_OK) succeeds
    std::string file_group;      // the group name of the file ("" if none)
    bool caller_in_group = false;  // effective or supplementary group
    std::string user;            // the caller's user name
};

/// The same judgement on given facts.
std::optional<std::string> judge_exec_access(const std::filesystem::path& path,
                                             const ExecAccess& access);

}  // namespace mivo_ptp
