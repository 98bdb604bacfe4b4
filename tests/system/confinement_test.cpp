// What is left of the privileged process once it relays: no descriptor it
// did not open itself, and (see the locking tests below) no way back to
// rights and no way in for its own user.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "proc_info.hpp"

namespace mivo_ptp::system_tests {
namespace {

class HelperConfinement : public NetnsTest {};

// A starting process that leaks descriptors 10 and 251 (as a shell's
// redirections do) into the helper it executes in place.
std::vector<std::string> with_leaked_descriptors(const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"bash", "-c", "exec 10</dev/null 251>/dev/null; exec \"$0\" \"$@\""};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

TEST_F(HelperConfinement, ClosesDescriptorsLeakedByItsStarter) {
    for (std::size_t interfaces : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(interfaces) + " interfaces");
        while (link_count() < interfaces) {
            ASSERT_NO_FATAL_FAILURE(add_link());
        }
        ASSERT_NO_FATAL_FAILURE(start_command(with_leaked_descriptors({helper_path(), "-c", "0x0011223344556677"})));
        std::expected<ClockIdentity, std::string> id = wait_for_clock_id();
        ASSERT_TRUE(id) << id.error();
        std::expected<std::vector<OpenDescriptor>, std::string> open =
            proc_open_descriptors(helper().process().pid());
        ASSERT_TRUE(open) << open.error();
        ASSERT_EQ(open->size(), 3 + 2 * interfaces);
        for (std::size_t i = 0; i < open->size(); ++i) {
            const OpenDescriptor& d = (*open)[i];
            SCOPED_TRACE(std::to_string(d.number) + " " + d.target);
            EXPECT_EQ(d.number, static_cast<int>(i));
            if (i >= 3) {
                EXPECT_TRUE(d.target.starts_with("socket:"));
            }
        }
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
