// Frames name interfaces by a one-byte position, so at most 256 interfaces can
// be relayed. With more usable interfaces the helper refuses to start, before
// any socket exists, and tells the user to select interfaces with -i.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"

namespace mivo_ptp::system_tests {
namespace {

class HelperInterfaceLimit : public NetnsTest {
protected:
    // Adds `pairs` veth pairs with both ends in the helper's namespace, up and
    // addressed: two usable interfaces per pair, names x<i> and y<i>.
    void add_interface_pairs(int pairs) {
        std::string path = "/tmp/mivo-limit-" + std::to_string(::getpid()) + ".batch";
        {
            std::ofstream batch(path);
            for (int i = 0; i < pairs; ++i) {
                batch << "link add x" << i << " type veth peer name y" << i << "\n"
                      << "addr add 10.200." << i << ".1/24 dev x" << i << "\n"
                      << "addr add 10.201." << i << ".1/24 dev y" << i << "\n"
                      << "link set x" << i << " up\n"
                      << "link set y" << i << " up\n";
            }
        }
        ip_in_helper_netns({"-batch", path});
        std::remove(path.c_str());
    }
};

TEST_F(HelperInterfaceLimit, RefusesMoreThan256Interfaces) {
    // Link 0 of the fixture and 128 pairs: 257 usable interfaces.
    ASSERT_NO_FATAL_FAILURE(add_interface_pairs(128));
    ASSERT_NO_FATAL_FAILURE(start_helper({"-c", "0x0011223344556677"}));
    std::expected<SessionOutput, std::string> output = finish_helper();
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->frames.empty());
    for (const LogRecord& r : output->records) {
        EXPECT_NE(r.text.rfind("Binding to interface", 0), 0u) << "a socket was opened: " << r.text;
    }
    expect_exit_with_error(*output, {"Failed listing interfaces",
                                     "Too many network interfaces for PTP: 257 found, at most 256 can be "
                                     "used; select the interfaces to use with -i"});
}

TEST_F(HelperInterfaceLimit, RunsWith256InterfacesAndWithASelectionAmongMore) {
    ASSERT_NO_FATAL_FAILURE(add_interface_pairs(127));  // with link 0: 255
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"link", "add", "z0", "type", "veth", "peer", "name", "z1"}));
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"addr", "add", "10.202.0.1/24", "dev", "z0"}));
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"link", "set", "z0", "up"}));  // 256 usable; z1 is down
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", "0x0011223344556677"}));
    std::expected<SessionOutput, std::string> all = finish_helper();
    ASSERT_TRUE(all) << all.error();
    expect_exit_with_error(*all, {"Failed polling", "Hang up during polling on stdin for interface 256"});

    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"link", "set", "z1", "up"}));
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"addr", "add", "10.202.1.1/24", "dev", "z1"}));
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", "0x0011223344556677", "-i", "x3", "-i", "10.201.7.1"}));
    std::expected<SessionOutput, std::string> two = finish_helper();
    ASSERT_TRUE(two) << two.error();
    expect_exit_with_error(*two, {"Failed polling", "Hang up during polling on stdin for interface 2"});
}

}  // namespace
}  // namespace mivo_ptp::system_tests
