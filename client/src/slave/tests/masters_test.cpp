#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "slave/masters.hpp"

namespace mivo_ptp::masters {
namespace {

using mivo_ptp::clock_identity_from_u64;

constexpr std::uint64_t SECOND = 1'000'000'000;

message::ReceivedMessage announce(std::uint64_t clock, std::uint8_t domain, std::uint64_t at,
                                  std::uint8_t priority_1 = 128, std::int8_t log_interval = 0) {
    mivo_ptp::AnnounceFields fields;
    fields.grandmaster_identity = clock_identity_from_u64(clock);
    fields.grandmaster_priority_1 = priority_1;
    std::vector<std::uint8_t> bytes =
        mivo_ptp::build_announce(clock_identity_from_u64(clock), 1, 0, domain, fields);
    bytes[33] = static_cast<std::uint8_t>(log_interval);
    bytes[7] = wire::FLAG_UTC_OFFSET_VALID;
    std::optional<message::ReceivedMessage> m =
        message::read_message(mivo_ptp::PacketFrame{true, 0, at, bytes});
    EXPECT_TRUE(m && m->announce);
    return *m;
}

TEST(ForeignMasters, ReadsTheAnnounceDataOfEachPort) {
    ForeignMasters masters;
    EXPECT_EQ(masters.hear(announce(0x11, 0, SECOND, 7)), Change::New);
    const Heard* h = masters.find({clock_identity_from_u64(0x11), 1}, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->announce.grandmaster_priority_1, 7);
    EXPECT_EQ(h->announce.current_utc_offset, 37);
    EXPECT_EQ(h->flag_field & wire::FLAG_UTC_OFFSET_VALID, wire::FLAG_UTC_OFFSET_VALID);
    EXPECT_EQ(masters.hear(announce(0x11, 0, 2 * SECOND, 7)), Change::None);
    EXPECT_EQ(masters.hear(announce(0x11, 0, 3 * SECOND, 8)), Change::Changed);
    EXPECT_EQ(masters.hear(announce(0x11, 3, 3 * SECOND, 8)), Change::New);
    EXPECT_EQ(masters.all().size(), 2u);
}

struct QualificationCase {
    const char* name;
    std::vector<std::uint64_t> announces_at;
    std::uint64_t now;
    bool qualified;
};

TEST(ForeignMasters, QualifiesAfterTwoAnnouncesAndLapsesAfterThreeIntervals) {
    // Announce interval 2^0 = 1 s.
    const QualificationCase cases[] = {
        {"one announce", {SECOND}, SECOND, false},
        {"two within four intervals", {SECOND, 5 * SECOND}, 5 * SECOND, true},
        {"two further apart", {SECOND, 5 * SECOND + 1}, 5 * SECOND + 1, false},
        {"three intervals after the last", {SECOND, 2 * SECOND}, 5 * SECOND, true},
        {"later than that", {SECOND, 2 * SECOND}, 5 * SECOND + 1, false},
    };
    for (const QualificationCase& c : cases) {
        SCOPED_TRACE(c.name);
        ForeignMasters masters;
        for (std::uint64_t at : c.announces_at) {
            masters.hear(announce(0x11, 0, at));
        }
        EXPECT_EQ(masters.best(0, c.now).has_value(), c.qualified);
    }
}

TEST(ForeignMasters, ChoosesTheBestOfTheDomainAndNamesTheDomainsHeard) {
    ForeignMasters masters;
    for (std::uint64_t at : {SECOND, 2 * SECOND}) {
        masters.hear(announce(0x22, 0, at, 200));
        masters.hear(announce(0x33, 0, at, 100));
        masters.hear(announce(0x44, 9, at, 1));
    }
    std::optional<Heard> best = masters.best(0, 2 * SECOND);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->port_identity.clock_identity, clock_identity_from_u64(0x33));
    EXPECT_FALSE(masters.best(5, 2 * SECOND));
    EXPECT_EQ(masters.domains(), (std::vector<std::uint8_t>{0, 9}));
}

}  // namespace
}  // namespace mivo_ptp::masters
