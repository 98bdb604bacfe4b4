/*
 * Checks who may run the helper program, first on made-up data and then on real files.
 * judge_helper_access gets the file and the user as plain values, so cases such as root or a
 * foreign group need no special rights to test. check_helper_access gets only a path and finds out
 * the rest itself. A refusal is compared as full text, so rewording a message means changing the
 * expectations here too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "mivo_ptp/helper_access.hpp"

namespace mivo_ptp {
namespace {

constexpr const char* HELPER = "/usr/libexec/mivo-ptp/mivo-ptp-helper";
constexpr uid_t ROOT = 0;
constexpr uid_t ALICE = 1000;
constexpr gid_t ALICE_GROUP = 1000;
constexpr gid_t MIVO = 990;

// The file type bits go into the mode as well, because anything but a regular file is refused
// before permissions matter.
ExecutableFile installed(mode_t mode) { return {S_IFREG | mode, ROOT, MIVO, "mivo-ptp"}; }

// Only the first class that matches counts. With mode 0701 a group member is refused although
// others may execute, and with 0075 the owner is refused although the group may. Root needs just
// one execute bit in any class, so 0750 passes and 0640 does not.
TEST(HelperAccess, JudgesByOwnerThenGroupThenOthers) {
    struct Case {
        const char* name;
        ExecutableFile file;
        AccessingUser user;
        const char* error;  // nullptr: may run it
    };
    // A user is given as id, groups of the running login, and whether the user has been added to
    // the file's group. When the last is true but the groups lack it, the advice is to log in
    // again instead of usermod.
    const Case cases[] = {
        {"member of the group", installed(0750), {ALICE, {ALICE_GROUP, MIVO}, true}, nullptr},
        {"outside the group", installed(0750), {ALICE, {ALICE_GROUP}, false},
         "you may not run /usr/libexec/mivo-ptp/mivo-ptp-helper: not in group mivo-ptp "
         "(usermod -aG mivo-ptp USER, then log in again)"},
        {"added, not logged in again", installed(0750), {ALICE, {ALICE_GROUP}, true},
         "you may not run /usr/libexec/mivo-ptp/mivo-ptp-helper: not in group mivo-ptp in this "
         "login (you have been added to it: log in again)"},
        {"root, group may", installed(0750), {ROOT, {0}, false}, nullptr},
        {"root, nobody may", installed(0640), {ROOT, {0}, false},
         "you may not run /usr/libexec/mivo-ptp/mivo-ptp-helper: permission denied (mode 0640, "
         "no one may execute it)"},
        {"plain install", installed(0755), {ALICE, {ALICE_GROUP}, false}, nullptr},
        {"member, group may not", installed(0701), {ALICE, {MIVO}, true},
         "you may not run /usr/libexec/mivo-ptp/mivo-ptp-helper: permission denied (mode 0701, "
         "group mivo-ptp)"},
        {"owner without owner bit", {S_IFREG | 0075, ALICE, MIVO, "mivo-ptp"}, {ALICE, {MIVO}, true},
         "you may not run /usr/libexec/mivo-ptp/mivo-ptp-helper: permission denied (mode 0075, "
         "you own it)"},
        {"a directory", {S_IFDIR | 0755, ROOT, MIVO, "mivo-ptp"}, {ALICE, {MIVO}, true},
         "cannot run /usr/libexec/mivo-ptp/mivo-ptp-helper: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<void, std::string> judged = judge_helper_access(HELPER, c.file, c.user);
        if (c.error == nullptr) {
            EXPECT_TRUE(judged.has_value()) << judged.error();
        } else {
            ASSERT_FALSE(judged.has_value());
            EXPECT_EQ(judged.error(), c.error);
        }
    }
}

TEST(HelperAccess, ReadsTheFileAndTheProcessItRunsAs) {
    std::filesystem::path dir = testing::TempDir();
    std::filesystem::path program = dir / "helper_access_test_program";
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before its mode is set.
    std::ofstream(program) << "#!/bin/sh\n";
    // Mode 0700 leaves only the owner's execute bit, which is enough because this process created
    // the file.
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    EXPECT_TRUE(check_helper_access(program.string()).has_value());

    std::expected<void, std::string> missing = check_helper_access((dir / "no-such").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "cannot run " + (dir / "no-such").string() + ": No such file or directory");
    // A directory usually has execute bits too, so the message shows that the refusal rests on its
    // type.
    std::expected<void, std::string> directory = check_helper_access(dir.string());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), "cannot run " + dir.string() + ": not a regular file");
    std::filesystem::remove(program);
}

}  // namespace
}  // namespace mivo_ptp
