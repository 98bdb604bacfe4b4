// One whole life of the helper under valgrind's memory checker: startup,
// relaying in both directions, the warning paths, and the end by hang-up.
// valgrind runs the helper in the same process (with the rights it was given,
// which the helper still drops), writes its own report to a file so that
// stderr carries nothing but records, and exits with its error code when it
// found an invalid access, a use of an undefined value or a leaked block.
// It checks the memcheck copy of the helper: the same program, locked the
// same way except for the system call filter, which would judge valgrind's
// own calls (see helpers/ptp/CMakeLists.txt).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_fixture.hpp"

namespace mivo_ptp::system_tests {
namespace {

constexpr int VALGRIND_ERROR_EXIT = 99;
// The helper runs many times slower under valgrind.
constexpr std::chrono::milliseconds VALGRIND_STEP_TIMEOUT{30'000};

// valgrind's report file, removed when the test is done with it.
class ReportFile {
public:
    ReportFile()
        : path_(std::filesystem::temp_directory_path() /
                ("mivo-valgrind-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".log")) {}
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    ~ReportFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    std::string path() const { return path_.string(); }
    std::string text() const {
        std::ifstream in(path_);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    static inline unsigned counter_ = 0;
    std::filesystem::path path_;
};

class HelperUnderValgrind : public FaultTest {};

TEST_F(HelperUnderValgrind, RelaysAndEndsWithoutMemoryErrorsOrLeaks) {
#ifdef __SANITIZE_ADDRESS__
    // One build makes the helper and the tests, so both carry the sanitizer,
    // whose shadow memory valgrind cannot run.
    GTEST_SKIP() << "the helper is built with AddressSanitizer";
#endif
    if (!run_command({"valgrind", "--version"})) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    ReportFile report;
    ASSERT_NO_FATAL_FAILURE(start_command({"valgrind", "--error-exitcode=" + std::to_string(VALGRIND_ERROR_EXIT),
                                           "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                                           "--log-file=" + report.path(), MIVO_MEMCHECK_HELPER_PATH, "-c",
                                           FAULT_HELPER_CLOCK_ID_ARG}));
    std::expected<Frame, WaitError> clock_id = helper().wait_for_frame(VALGRIND_STEP_TIMEOUT);
    ASSERT_TRUE(clock_id) << clock_id.error().message << "\n" << report.text();
    ASSERT_EQ(*clock_id, Frame(ClockIdFrame{clock_identity_from_u64(FAULT_HELPER_CLOCK_ID)}));

    std::expected<std::uint64_t, std::string> garbage = peer->send_to_group(Bytes(20, 0xEE));
    ASSERT_TRUE(garbage) << garbage.error();
    const Bytes sync = peer_sync(1);
    std::expected<std::uint64_t, std::string> sent = peer->send_to_group(sync);
    ASSERT_TRUE(sent) << sent.error();
    std::expected<Frame, WaitError> forwarded = helper().wait_for_frame(VALGRIND_STEP_TIMEOUT);
    ASSERT_TRUE(forwarded) << forwarded.error().message;
    const PacketFrame* packet = std::get_if<PacketFrame>(&*forwarded);
    ASSERT_NE(packet, nullptr) << describe(*forwarded);
    EXPECT_EQ(packet->message, sync);

    ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_raw_frame(0, CLOCK_ID, {})));
    ASSERT_NO_FATAL_FAILURE(send_to_helper(own_delay_req_frame(2)));
    std::expected<Frame, WaitError> ack = helper().wait_for_frame(VALGRIND_STEP_TIMEOUT);
    ASSERT_TRUE(ack) << ack.error().message;
    const SendTimeAckFrame* fields = std::get_if<SendTimeAckFrame>(&*ack);
    ASSERT_NE(fields, nullptr) << describe(*ack);
    EXPECT_EQ(fields->sequence_id, 2);
    std::expected<Datagram, std::string> datagram = peer->receive(VALGRIND_STEP_TIMEOUT);
    ASSERT_TRUE(datagram) << datagram.error();
    EXPECT_EQ(datagram->bytes, own_delay_req(2));

    helper().process().close_stdin();
    std::expected<SessionOutput, WaitError> output = helper().collect_until_exit(VALGRIND_STEP_TIMEOUT);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->exit, (ExitInfo{true, 0, 0})) << output->exit.describe() << "\n" << report.text();
    // The report shows that the helper really ran under the checker.
    EXPECT_NE(report.text().find("ERROR SUMMARY: 0 errors"), std::string::npos) << report.text();
    EXPECT_EQ(texts_at_level(output->records, LEVEL_WARN),
              (std::vector<std::string>{"Received invalid PTP message: Too short PTP message 20 < 34",
                                        "Unexpected stdin message type 2"}));
    expect_exit_with_error(*output, {"Failed polling", "Hang up during polling on stdin for interface 1"});
}

}  // namespace
}  // namespace mivo_ptp::system_tests
