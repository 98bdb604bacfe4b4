/*
 * Checks the verdict on an operator's choice of interfaces against a fixed host list, so that its
 * exact error texts depend on nothing in the machine, and then that the real listing finds and
 * refuses the loopback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interfaces.hpp"

namespace mivo_ptp_monitor::interfaces {
namespace {

// The first flag is false for the interface reported as down, the second true for the loopback;
// the third is true throughout.
const std::vector<HostInterface> HOST = {
    {"lo", "127.0.0.1", true, true, true},
    {"eth0", "192.0.2.2", true, false, true},
    {"eth1", std::nullopt, true, false, true},
    {"veth9", "10.0.0.9", false, false, true},
};
constexpr const char* HERE =
    "the interfaces here: lo (loopback), eth0 (192.0.2.2), eth1 (no IPv4 address), veth9 (down)";

TEST(CheckSelection, NamesWhatTheHelperCannotUseAndWhatThereIs) {
    struct Case {
        std::vector<std::string> selection;
        std::string error;  // empty: usable
    };
    // An empty choice passes although the host has unusable entries. Matching is by exact name or
    // address, case included. With several faults the unknown names come first, whatever the order
    // given: `eth1`, `nosuch0` reports `nosuch0` before `eth1`.
    const Case cases[] = {
        {{}, ""},
        {{"eth0"}, ""},
        {{"192.0.2.2"}, ""},
        {{"nosuch0"}, std::string("-i: no interface nosuch0 here; ") + HERE},
        {{"nosuch0", "eth0", "nosuch1"}, std::string("-i: no interface nosuch0, nosuch1 here; ") + HERE},
        {{"192.0.2.3"}, std::string("-i: no interface 192.0.2.3 here; ") + HERE},
        {{"ETH0"}, std::string("-i: no interface ETH0 here; ") + HERE},
        {{"lo"}, std::string("-i: lo cannot carry PTP (loopback); ") + HERE},
        {{"10.0.0.9"}, std::string("-i: 10.0.0.9 (veth9) cannot carry PTP (down); ") + HERE},
        {{"eth1", "nosuch0"},
         std::string("-i: no interface nosuch0 here; eth1 cannot carry PTP (no IPv4 address); ") + HERE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.selection));
        std::expected<void, std::string> checked = interfaces::check_selection(c.selection, HOST);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            // Stops here on a wrongly accepted choice, since error() may not be read while a value
            // is held.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(HostInterfaces, ListsTheLoopbackOfThisNamespace) {
    std::expected<std::vector<HostInterface>, std::string> host = host_interfaces();
    ASSERT_TRUE(host.has_value()) << host.error();
    auto lo = std::ranges::find(*host, std::string("lo"), &HostInterface::name);
    ASSERT_NE(lo, host->end());
    EXPECT_EQ(lo->unusable_because(), "loopback");
}

}  // namespace
}  // namespace mivo_ptp_monitor::interfaces
