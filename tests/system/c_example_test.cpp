// The C main process of docs/protocol.md (client/example/mivo_ptp_example.c),
// run in the helper's namespace against a real PTP master: it must print the
// helper's clock identity, the master's SYNC, and the SEND_TIME_ACK of the
// DELAY_REQ it answered with, and end with the helper's orderly exit.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "ptp4l_peer.hpp"

namespace mivo_ptp::system_tests {
namespace {

// ptp4l takes the master role within about a second, and then syncs 8 times
// a second; the example gives up after 20 s.
constexpr std::chrono::seconds RUN_TIMEOUT{30};

// Everything the process writes to stdout until it closes it, within `timeout`.
std::string read_stdout(HelperProcess& process, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{process.stdout_fd(), POLLIN, 0};
        ::poll(&p, 1, 200);
        ssize_t n = ::read(process.stdout_fd(), buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return out;
}

class CExample : public NetnsTest {};

TEST_F(CExample, PrintsClockIdentitySyncAndTheSendTimeAckOfItsDelayReq) {
    std::expected<Ptp4l, std::string> master =
        Ptp4l::start(peer_netns(), link().peer_interface, ptp4l_master_options(), helper_netns());
    ASSERT_TRUE(master) << master.error();
    std::expected<HelperProcess, std::string> example = HelperProcess::spawn(
        {"ip", "netns", "exec", helper_netns(), MIVO_C_EXAMPLE, helper_path(), "-i",
         link().helper_interface, "-c", "0x0011223344556677"});
    ASSERT_TRUE(example) << example.error();

    std::string out = read_stdout(*example, RUN_TIMEOUT);
    std::optional<ExitInfo> exit = example->wait(STEP_TIMEOUT);
    ASSERT_TRUE(exit) << out;
    EXPECT_EQ(*exit, (ExitInfo{true, 0, 0})) << out << "\nptp4l:\n" << master->output();
    // Each line: its start, and a part its remainder must hold.
    struct Wanted {
        std::string start;
        std::string part;
    } wanted[] = {
        {"clock identity 0011223344556677", ""},
        {"SYNC from ", " domain 0 interface 0 received "},
        {"SEND_TIME_ACK type 1 sequence 7 domain 0 sent ", ""},
        {"record ERROR: Exited with error: ", ""},
        {"helper exited with status 0", ""},
    };
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const Wanted& w : wanted) {
        bool found = std::any_of(lines.begin(), lines.end(), [&w](const std::string& line) {
            return line.starts_with(w.start) && line.find(w.part, w.start.size()) != std::string::npos;
        });
        EXPECT_TRUE(found) << w.start << "..." << w.part << "\nin:\n" << out;
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
