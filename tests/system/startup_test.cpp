// A helper that has started: the identity it announces first, and what the
// process looks like once the announcement is out (no rights left, raised
// priority, nothing open but the standard streams and the PTP sockets).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "proc_info.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

class HelperStartup : public NetnsTest {};

struct IdentityCase {
    const char* name;
    std::vector<std::string> args;
    // Two bytes of body size, one of type, then the identity: 00 08 counts the 8 identity bytes
    // only, so the whole frame is 11 bytes.
    Bytes frame;  // the CLOCK_ID frame expected first on stdout
    // The same identity as in the frame, in decimal: 0x11 is 17 and 0xAA is 170.
    const char* record;
};

// Link 0 has 00:11:22:aa:bb:cc and link 1 02:00:00:00:00:01 in every case.
TEST_F(HelperStartup, AnnouncesItsClockIdentityFirst) {
    ASSERT_NO_FATAL_FAILURE(add_link());
    // Both addresses are set before a helper starts, since it derives its identity during startup.
    // They differ so that the identity shows which interface it came from.
    ASSERT_NO_FATAL_FAILURE(set_helper_mac(link(0), "00:11:22:aa:bb:cc"));
    ASSERT_NO_FATAL_FAILURE(set_helper_mac(link(1), "02:00:00:00:00:01"));
    // The derived identity is the MAC with FF FE put in its middle: 00:11:22:aa:bb:cc gives 00 11
    // 22 FF FE AA BB CC. The first byte is kept as it is, with no bit flipped, so 02 stays 02.
    const std::vector<IdentityCase> cases = {
        {"from -c", {"-c", "0x0011223344556677"},
         {0x00, 0x08, 0x02, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
         "Using clock ID [0, 17, 34, 51, 68, 85, 102, 119]"},
        {"EUI-64 of the first interface's MAC", {},
         {0x00, 0x08, 0x02, 0x00, 0x11, 0x22, 0xFF, 0xFE, 0xAA, 0xBB, 0xCC},
         "Using clock ID [0, 17, 34, 255, 254, 170, 187, 204]"},
        {"-c 0x0 counts as none", {"-c", "0x0"},
         {0x00, 0x08, 0x02, 0x00, 0x11, 0x22, 0xFF, 0xFE, 0xAA, 0xBB, 0xCC},
         "Using clock ID [0, 17, 34, 255, 254, 170, 187, 204]"},
        {"selection order does not reorder", {"-i", link(1).helper_interface, "-i", link(0).helper_interface},
         {0x00, 0x08, 0x02, 0x00, 0x11, 0x22, 0xFF, 0xFE, 0xAA, 0xBB, 0xCC},
         "Using clock ID [0, 17, 34, 255, 254, 170, 187, 204]"},
        {"only the second interface selected", {"-i", link(1).helper_interface},
         {0x00, 0x08, 0x02, 0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x01},
         "Using clock ID [2, 0, 0, 255, 254, 0, 0, 1]"},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Not start_running_helper, which already takes the announcement from stdout; here it has
        // to be left for the wait below.
        ASSERT_NO_FATAL_FAILURE(start_helper(c.args));
        std::expected<Frame, WaitError> first = helper().wait_for_frame(STEP_TIMEOUT);
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(wire_form(*first), c.frame) << hex(wire_form(*first));
        std::expected<LogRecord, WaitError> record =
            helper().wait_for_record(text_contains("Using clock ID"), STEP_TIMEOUT);
        ASSERT_TRUE(record) << record.error().message;
        EXPECT_EQ(record->text, c.record);
        EXPECT_EQ(record->level, LEVEL_INFO);
        EXPECT_EQ(record->module_path, "mivo_ptp_helper");
    }
}

TEST_F(HelperStartup, HoldsNoCapabilityOnceAnnounced) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", "0x0011223344556677"}));
    // Each field is a 64-bit mask printed as 16 hex digits, so a single capability left in a set
    // changes the text. The values mean something only after the announcement, as the helper still
    // holds rights while it starts.
    for (const char* set : {"CapInh", "CapPrm", "CapEff"}) {
        SCOPED_TRACE(set);
        std::expected<std::string, std::string> value = proc_status_field(helper().process().pid(), set);
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(*value, "0000000000000000");
    }
}

TEST_F(HelperStartup, RunsAtNiceMinusFiveOnceAnnounced) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", "0x0011223344556677"}));
    std::expected<int, std::string> nice = proc_nice_value(helper().process().pid());
    ASSERT_TRUE(nice) << nice.error();
    // Going below nice 0 needs CAP_SYS_NICE, so the helper has to raise its priority before it
    // gives up its capabilities.
    EXPECT_EQ(*nice, -5);
}

TEST_F(HelperStartup, KeepsOnlyStandardStreamsAndTwoSocketsPerInterfaceOpen) {
    for (std::size_t interfaces : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(interfaces) + " interfaces");
        // Links stay from one round to the next, so the second round adds just one.
        while (link_count() < interfaces) {
            ASSERT_NO_FATAL_FAILURE(add_link());
        }
        // Without -i the helper serves every link, which is why the expected count grows with the
        // links.
        ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", "0x0011223344556677"}));
        std::expected<std::vector<OpenDescriptor>, std::string> open =
            proc_open_descriptors(helper().process().pid());
        ASSERT_TRUE(open) << open.error();
        // Three standard streams plus an event and a general socket per interface: 5 descriptors
        // for one interface, 7 for two. A leaked descriptor makes the count too high.
        ASSERT_EQ(open->size(), 3 + 2 * interfaces);
        for (std::size_t i = 0; i < open->size(); ++i) {
            SCOPED_TRACE((*open)[i].target);
            if (i < 3) {
                // Relies on the list being in ascending order of descriptor number, so that the
                // first three entries are 0, 1 and 2. The numbers of the sockets are left open.
                EXPECT_EQ((*open)[i].number, static_cast<int>(i));
            } else {
                EXPECT_TRUE((*open)[i].target.starts_with("socket:"));
            }
        }
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
