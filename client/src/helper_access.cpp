// The helper's file decides who may start it, by its mode bits in the order
// the kernel applies them: owner, then group, then others; root may execute
// any file with one execute bit. Only the facts are read from the system
// (stat, the process's groups, the group database); the judgement is a pure
// function, so that it can be checked for every case without changing users.
#include "mivo_ptp/helper_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "os_error.hpp"

namespace mivo_ptp {
namespace {

bool may_execute(const ExecutableFile& file, const AccessingUser& caller) {
    if (caller.uid == 0) {
        return (file.mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    }
    if (caller.uid == file.owner) {
        return (file.mode & S_IXUSR) != 0;
    }
    if (std::ranges::count(caller.groups, file.group) > 0) {
        return (file.mode & S_IXGRP) != 0;
    }
    return (file.mode & S_IXOTH) != 0;
}

std::string group_name(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

// The group database lists the user as a member (or the user's primary
// group is it), whatever this process's groups are.
bool listed_in_group(uid_t uid, gid_t gid) {
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &user, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    if (found->pw_gid == gid) {
        return true;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::ranges::count(groups, gid) > 0;
}

std::vector<gid_t> process_groups() {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    groups.push_back(::getegid());
    return groups;
}

}  // namespace

std::expected<void, std::string> judge_helper_access(const std::string& path,
                                                     const ExecutableFile& file,
                                                     const AccessingUser& caller) {
    if (!S_ISREG(file.mode)) {
        return std::unexpected(fmt::format("cannot run {}: not a regular file", path));
    }
    if (may_execute(file, caller)) {
        return {};
    }
    bool owner = caller.uid == file.owner;
    bool in_group = std::ranges::count(caller.groups, file.group) > 0;
    // Only membership would help: the group may, others may not.
    if (!owner && !in_group && (file.mode & S_IXGRP) != 0) {
        if (caller.listed_in_file_group) {
            return std::unexpected(fmt::format(
                "you may not run {}: not in group {} in this login (you have been added to it: "
                "log in again)",
                path, file.group_name));
        }
        return std::unexpected(fmt::format(
            "you may not run {}: not in group {} (usermod -aG {} USER, then log in again)", path,
            file.group_name, file.group_name));
    }
    std::string whose = (file.mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 ? "no one may execute it"
                        : owner                                           ? "you own it"
                                                                          : "group " + file.group_name;
    return std::unexpected(fmt::format("you may not run {}: permission denied (mode {:04o}, {})",
                                       path, file.mode & 07777, whose));
}

std::expected<void, std::string> check_helper_access(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(detail::os_error(fmt::format("cannot run {}", path), errno));
    }
    ExecutableFile file{st.st_mode, st.st_uid, st.st_gid, group_name(st.st_gid)};
    AccessingUser caller{::geteuid(), process_groups(), false};
    caller.listed_in_file_group = listed_in_group(caller.uid, file.group);
    return judge_helper_access(path, file, caller);
}

}  // namespace mivo_ptp
