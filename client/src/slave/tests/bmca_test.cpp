/*
 * Checks compare(), which ranks two DataSets by the sign of its result: negative when the first is
 * the better master, positive when the second is, zero for a tie. Each test starts from base() and
 * changes single fields. Two different grandmasters are ranked by their announced quality fields,
 * and one grandmaster seen twice is ranked by the path that leads to it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "slave/bmca.hpp"

namespace mivo_ptp::bmca {
namespace {

DataSet base() {
    DataSet d;
    d.announce.grandmaster_identity = mivo_ptp::clock_identity_from_u64(0x10);
    d.sender = {mivo_ptp::clock_identity_from_u64(0x10), 1};
    return d;
}

struct Case {
    const char* name;
    std::function<void(DataSet&)> make_better;
};

TEST(DataSetComparison, EachFieldDecidesInItsOrder) {
    const Case cases[] = {
        {"lower priority1", [](DataSet& d) { d.announce.grandmaster_priority_1 = 127; }},
        {"lower clock class", [](DataSet& d) { d.announce.clock_class = 6; }},
        {"lower clock accuracy", [](DataSet& d) { d.announce.clock_accuracy = 0x21; }},
        {"lower variance", [](DataSet& d) { d.announce.offset_scaled_log_variance = 0x4000; }},
        {"lower priority2", [](DataSet& d) { d.announce.grandmaster_priority_2 = 1; }},
        {"lower grandmaster identity",
         [](DataSet& d) { d.announce.grandmaster_identity = mivo_ptp::clock_identity_from_u64(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataSet a = base();
        DataSet b = base();
        // A second identity (0x20 against 0x10) makes these two grandmasters; with equal
        // identities compare() would go by topology and ignore the fields tested here.
        b.announce.grandmaster_identity = mivo_ptp::clock_identity_from_u64(0x20);
        c.make_better(a);
        // Both argument orders are checked, so the sign must flip when the sides are swapped.
        EXPECT_LT(compare(a, b), 0);
        EXPECT_GT(compare(b, a), 0);
    }
}

TEST(DataSetComparison, PriorityOneOutranksEverythingAfterIt) {
    DataSet a = base();
    DataSet b = base();
    b.announce.grandmaster_identity = mivo_ptp::clock_identity_from_u64(0x20);
    a.announce.grandmaster_priority_1 = 100;
    b.announce.clock_class = 6;
    b.announce.clock_accuracy = 0x20;
    EXPECT_LT(compare(a, b), 0);
}

TEST(DataSetComparison, OneGrandmasterByTwoPathsGoesByTopology) {
    const Case cases[] = {
        {"fewer steps removed", [](DataSet& d) { d.announce.steps_removed = 0; }},
        {"lower sender identity",
         [](DataSet& d) { d.sender.clock_identity = mivo_ptp::clock_identity_from_u64(0x01); }},
        {"lower sender port", [](DataSet& d) { d.sender.port_number = 1; }},
        {"lower receiving interface", [](DataSet& d) { d.receiver = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataSet a = base();
        a.announce.steps_removed = 1;
        a.sender.port_number = 2;
        a.receiver = 1;
        // The copy is taken before the case improves a, so b keeps 1 step, port 2 and interface 1,
        // each leaving room for a lower value in a.
        DataSet b = a;
        // Worse grandmaster fields on the better path do not count: the
        // grandmaster is the same one.
        c.make_better(a);
        a.announce.grandmaster_priority_1 = 255;
        EXPECT_LT(compare(a, b), 0);
    }
    EXPECT_EQ(compare(base(), base()), 0);
}

}  // namespace
}  // namespace mivo_ptp::bmca
