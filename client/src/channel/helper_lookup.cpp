// Finding the helper binary. An installed helper belongs to root and group
// mivo-ptp with mode 0750, so a user outside the group finds it but may not
// execute it: that case gets its own message (the fix is one usermod away),
// instead of a bare "Permission denied" or a silent move on to the next
// candidate.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "mivo_ptp/helper_options.hpp"
#include "channel/helper_lookup.hpp"

namespace mivo_ptp {
namespace {

namespace fs = std::filesystem;

// Compared with the name of the file's group and printed in the usermod advice, so it must be the
// group the installation uses.
constexpr std::string_view HELPER_GROUP = "mivo-ptp";

// The error_code overload turns a missing or unreachable path into false instead of an exception.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The file check is needed because a directory can pass X_OK too.
bool is_executable_file(const fs::path& path) {
    return is_file(path) && ::access(path.c_str(), X_OK) == 0;
}

// Returns the first executable match and passes over files that cannot be run. Without PATH it
// searches /usr/bin and then /bin.
std::optional<fs::path> search_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        std::size_t colon = dirs.find(':');
        fs::path dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        // An empty entry means the current directory: "/a::/b" tries /a, then ".", then /b.
        if (fs::path candidate = (dir.empty() ? fs::path(".") : dir) / name;
            is_executable_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> group_name(gid_t gid) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    // getgrgid_r returns 0 with a null result when the group has no entry, so both are checked.
    // The name lies in the buffer and is copied out before that is freed.
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(found->gr_name);
}

std::string user_name() {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        // Without an account entry the numeric user id stands in, so the message still names
        // someone.
        return std::to_string(geteuid());
    }
    return found->pw_name;
}

bool in_group(gid_t gid) {
    // Checked on its own because getgroups need not list the effective group.
    if (getegid() == gid) {
        return true;
    }
    // The first call only asks for the number of groups, the second fills the list. If the second
    // fails it returns -1 and the loop does not run.
    int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
    count = getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<std::size_t>(i)] == gid) {
            return true;
        }
    }
    return false;
}

fs::path running_program_dir() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // An unreadable link gives an empty path, which candidates() takes as a sign to skip the
    // places derived from the program.
    return ec ? fs::path() : self.parent_path();
}

/// The directory of the file this code was loaded from: the shared library
/// (or, linked statically, the program itself).
fs::path own_file_dir() {
    // Any function defined in this file would do as the address to look up; dladdr names the
    // object that contains it. That name may be relative or a symlink, so it is made canonical
    // before its directory is taken.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&installed_helper), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::error_code ec;
    fs::path file = fs::canonical(info.dli_fname, ec);
    return ec ? fs::path() : file.parent_path();
}

// The program's own installation first, then the library's (an
// application elsewhere that links an installed library: the helper that
// installation put beside it, wherever its prefix was moved), then the
// prefix compiled in.
std::vector<fs::path> candidates() {
    std::vector<fs::path> list;
    fs::path dir = running_program_dir();
    if (!dir.empty()) {
        list.push_back(installed_helper_near(dir));
    }
    if (fs::path lib = own_file_dir(); !lib.empty()) {
        fs::path near_library = installed_helper_near_library(lib);
        // A program and a library in one prefix lead to the same helper, which should appear once
        // in the list. Comparing works because both paths are normalized.
        if (std::ranges::find(list, near_library) == list.end()) {
            list.push_back(std::move(near_library));
        }
    }
    list.push_back(installed_helper());
    // Build tree places come last, so an installed helper wins over a freshly built one.
    if (!dir.empty()) {
        for (fs::path& p : build_tree_helpers(dir)) {
            list.push_back(std::move(p));
        }
    }
    return list;
}

}  // namespace

fs::path installed_helper() { return fs::path(MIVO_HELPER_INSTALL_PATH); }

fs::path installed_helper_near(const fs::path& program_dir) {
    // Normalizing works on the text alone, so the path need not exist.
    return (program_dir / MIVO_HELPER_FROM_BINDIR / HELPER_NAME).lexically_normal();
}

fs::path installed_helper_near_library(const fs::path& library_dir) {
    return (library_dir / MIVO_HELPER_FROM_LIBDIR / HELPER_NAME).lexically_normal();
}

std::vector<fs::path> build_tree_helpers(const fs::path& program_dir) {
    // From build/tools/monitor the second path goes up two levels to build/helpers/ptp.
    return {program_dir / HELPER_NAME,
            (program_dir / ".." / ".." / "helpers" / "ptp" / HELPER_NAME).lexically_normal()};
}

// Blames the group only when the file belongs to it and the caller does not. nullopt means there
// is nothing to explain this way, not that the file can be run.
std::optional<std::string> judge_exec_access(const fs::path& path, const ExecAccess& access) {
    if (access.executable || access.file_group != HELPER_GROUP || access.caller_in_group) {
        return std::nullopt;
    }
    return fmt::format("you may not run {}: not in group {} (usermod -aG {} {}, then log in again)",
                       path.string(), HELPER_GROUP, HELPER_GROUP, access.user);
}

std::optional<std::string> exec_denied_reason(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    ExecAccess access;
    access.executable = ::access(path.c_str(), X_OK) == 0;
    if (access.executable) {
        return std::nullopt;
    }
    // A group without a name becomes "", which differs from HELPER_GROUP, so no usermod advice is
    // given for it.
    access.file_group = group_name(st.st_gid).value_or("");
    access.caller_in_group = in_group(st.st_gid);
    access.user = user_name();
    return judge_exec_access(path, access);
}

// A name without a slash is searched in PATH, one with a slash is taken as a path, and an empty
// one goes through candidates(). A given helper that fails ends in an error and is never replaced
// by a candidate.
std::expected<fs::path, std::string> find_helper(const std::string& given) {
    if (!given.empty()) {
        if (given.find('/') == std::string::npos) {
            if (std::optional<fs::path> found = search_path(given)) {
                return *found;
            }
            return std::unexpected("helper " + given + " not found in PATH");
        }
        if (is_executable_file(given)) {
            return fs::path(given);
        }
        if (std::optional<std::string> denied = exec_denied_reason(given)) {
            return std::unexpected(*denied);
        }
        std::error_code ec;
        if (!fs::exists(given, ec)) {
            return std::unexpected("helper " + given + " does not exist");
        }
        return std::unexpected("helper " + given + " is not an executable file");
    }
    std::string tried;
    for (const fs::path& candidate : candidates()) {
        if (is_executable_file(candidate)) {
            return candidate;
        }
        // Only a denial explained by the group stops the search. A candidate that is missing, or
        // not executable for another reason, is noted in `tried` for the final message.
        if (std::optional<std::string> denied = exec_denied_reason(candidate)) {
            return std::unexpected(*denied);
        }
        tried += (tried.empty() ? "" : ", ") + candidate.string();
    }
    return std::unexpected(fmt::format("cannot find {} (looked for {})", HELPER_NAME, tried));
}

}  // namespace mivo_ptp
