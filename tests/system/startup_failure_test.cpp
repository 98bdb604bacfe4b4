// Startups that cannot complete: each ends with one exit record carrying the
// failing step's chain, exit status 0, and not a byte on stdout.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"

namespace mivo_ptp::system_tests {
namespace {

class HelperStartupFailure : public NetnsTest {
protected:
    void expect_silent_exit(const std::vector<std::string>& chain) {
        std::expected<SessionOutput, std::string> output = finish_helper();
        ASSERT_TRUE(output) << output.error();
        EXPECT_TRUE(output->frames.empty()) << describe(output->frames.front());
        expect_exit_with_error(*output, chain);
    }
};

TEST_F(HelperStartupFailure, EndsBeforeAnnouncingWithoutTheRightToRaiseItsPriority) {
    if (!run_command({"capsh", "--help"})) {
        GTEST_SKIP() << "capsh is not installed";
    }
    // capsh executes the "shell" in place, without CAP_SYS_NICE in any set.
    ASSERT_NO_FATAL_FAILURE(start_command(
        {"capsh", "--drop=cap_sys_nice", "--shell=" + helper_path(), "--", "-c", "0x0011223344556677"}));
    expect_silent_exit({"Failed to set thread priority", "Failed to set process priority",
                        "Permission denied (os error 13)"});
}

struct OccupiedPortCase {
    std::uint16_t port;
    const char* step;
};

TEST_F(HelperStartupFailure, EndsWhenAPtpPortIsTakenWithoutReuse) {
    const std::vector<OccupiedPortCase> cases = {
        {PTP_EVENT_PORT, "Failed creating event socket"},
        {PTP_GENERAL_PORT, "Failed creating general socket"},
    };
    for (const OccupiedPortCase& c : cases) {
        SCOPED_TRACE(c.port);
        std::expected<OwnedFd, std::string> holder = occupy_udp_port(helper_netns(), c.port);
        ASSERT_TRUE(holder) << holder.error();
        ASSERT_NO_FATAL_FAILURE(start_helper({"-c", "0x0011223344556677"}));
        expect_silent_exit(
            {c.step, "Failed to bind socket to port " + std::to_string(c.port), "Address already in use (os error 98)"});
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
