#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "slave/masters.hpp"

namespace mivo_ptp::masters {
namespace {

using mivo_ptp::clock_identity_from_u64;

constexpr std::uint64_t SECOND = 1'000'000'000;

message::ReceivedMessage announce(std::uint64_t clock, std::uint8_t domain, std::uint64_t at,
                                  std::uint8_t priority_1 = 128, std::int8_t log_interval = 0,
                                  std::uint16_t sequence_id = 0, std::uint8_t interface_index = 0) {
    mivo_ptp::AnnounceFields fields;
    fields.grandmaster_identity = clock_identity_from_u64(clock);
    fields.grandmaster_priority_1 = priority_1;
    std::vector<std::uint8_t> bytes =
        mivo_ptp::build_announce(clock_identity_from_u64(clock), 1, sequence_id, domain, fields);
    bytes[33] = static_cast<std::uint8_t>(log_interval);
    bytes[7] = wire::FLAG_UTC_OFFSET_VALID;
    std::optional<message::ReceivedMessage> m =
        message::read_message(mivo_ptp::PacketFrame{true, interface_index, at, bytes});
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

// The receipt timeout is announceReceiptTimeout times the interval the
// ANNOUNCEs name; one that names none (0x7F, a hybrid master's) is timed by
// the port's own interval, not read as 2^127 (held to 2^7) seconds.
TEST(ForeignMasters, TimesAnAnnounceWithoutAnIntervalByThePortsOwn) {
    struct Case {
        const char* name;
        std::int8_t announce_interval;
        std::int8_t own_interval;
        std::uint64_t expires_after;  // since the last ANNOUNCE
    };
    const Case cases[] = {
        {"named 2^1 s", 1, -2, 6 * SECOND},
        {"named 2^-3 s", -3, 1, 3 * SECOND / 8},
        {"none named, own 2^1 s", wire::LOG_INTERVAL_UNSET, 1, 6 * SECOND},
        {"none named, own 2^-2 s", wire::LOG_INTERVAL_UNSET, -2, 3 * SECOND / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForeignMasters masters(ANNOUNCE_RECEIPT_TIMEOUT, c.own_interval);
        masters.hear(announce(0x11, 0, SECOND, 128, c.announce_interval));
        masters.hear(announce(0x11, 0, SECOND + SECOND / 8, 128, c.announce_interval));
        const std::uint64_t last = SECOND + SECOND / 8;
        EXPECT_TRUE(masters.best(0, last + c.expires_after).has_value());
        EXPECT_FALSE(masters.best(0, last + c.expires_after + 1).has_value());
        const Heard* h = masters.find({clock_identity_from_u64(0x11), 1}, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->expiry(ANNOUNCE_RECEIPT_TIMEOUT), last + c.expires_after + 1);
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

// One ANNOUNCE of the master, heard on interfaces 0 and 1 (one segment),
// the copies in either order as a bridge delivers them.
message::ReceivedMessage on(std::uint8_t interface_index, std::uint16_t sequence_id,
                            std::uint64_t at) {
    return announce(0x11, 0, at, 128, 0, sequence_id, interface_index);
}

struct TwoPathCase {
    const char* name;
    /// Interface of the first copy of each ANNOUNCE; 2: only interface 1 hears it.
    std::vector<std::uint8_t> first;
    std::uint8_t followed;
    std::vector<Change> changes;
};

TEST(ForeignMasters, OneMasterOnTwoInterfacesIsOneEntryFollowedOnOneWithTheOtherAsFallback) {
    const TwoPathCase cases[] = {
        {"copies in either order", {0, 1, 1, 0, 1, 0}, 0, {}},
        {"interface 1 first", {1, 0, 1, 0}, 1, {}},
        // Interface 0 falls silent after the second ANNOUNCE: interface 1
        // takes over after the receipt timeout (3 s), once.
        {"the followed interface falls silent", {0, 0, 2, 2, 2, 2, 2}, 1, {Change::Changed}},
    };
    for (const TwoPathCase& c : cases) {
        SCOPED_TRACE(c.name);
        ForeignMasters masters;
        std::vector<Change> changes;
        for (std::size_t i = 0; i < c.first.size(); ++i) {
            auto seq = static_cast<std::uint16_t>(i);
            std::uint64_t at = (i + 1) * SECOND;
            std::vector<std::uint8_t> order = c.first[i] == 2 ? std::vector<std::uint8_t>{1}
                                              : c.first[i] == 0 ? std::vector<std::uint8_t>{0, 1}
                                                                : std::vector<std::uint8_t>{1, 0};
            for (std::uint8_t interface_index : order) {
                Change change = masters.hear(on(interface_index, seq, at + interface_index * 1000));
                if (change != Change::None && !(i == 0 && change == Change::New)) {
                    changes.push_back(change);
                }
                // Qualified from the second ANNOUNCE on, whichever path is silent.
                if (i >= 1) {
                    EXPECT_TRUE(masters.best(0, at + 2000).has_value());
                }
            }
        }
        ASSERT_EQ(masters.all().size(), 1u);
        const Heard& h = masters.all().front();
        EXPECT_EQ(h.interface_index, c.followed);
        // Each ANNOUNCE counted once, whatever the number of its copies.
        EXPECT_EQ(h.announces, c.first.size());
        EXPECT_EQ(h.paths.size(), 2u);
        EXPECT_EQ(changes, c.changes);
    }
}

// ANNOUNCEs from ever new identities (one each, 1000 a second) beside a
// qualified master: the table stays at its bound, the master stays the
// best, and every entry that stopped is gone after the receipt timeout.
TEST(ForeignMasters, StaysBoundedUnderAFloodOfFreshIdentitiesAndForgetsWhatStopped) {
    ForeignMasters masters;
    masters.hear(announce(0x11, 0, 0, 200, 0, 1000));
    std::size_t largest = 0;
    for (std::uint64_t i = 0; i < 100'000; ++i) {
        std::uint64_t at = SECOND + i * 1'000'000;
        if (i % 1000 == 0) {
            masters.hear(announce(0x11, 0, at, 200, 0, static_cast<std::uint16_t>(i / 1000)));
        }
        masters.hear(announce(0x1000 + i, 0, at, 1));
        largest = std::max(largest, masters.all().size());
    }
    EXPECT_LE(largest, MAX_FOREIGN_MASTERS);
    std::uint64_t end = SECOND + 100'000 * 1'000'000ull;
    std::optional<Heard> best = masters.best(0, end);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->port_identity.clock_identity, clock_identity_from_u64(0x11));
    // A fresh identity heard twice still finds a place and qualifies.
    masters.hear(announce(0x99, 0, end, 1, 0, 0));
    masters.hear(announce(0x99, 0, end + 1, 1, 0, 1));
    ASSERT_TRUE(masters.best(0, end + 1));
    EXPECT_EQ(masters.best(0, end + 1)->port_identity.clock_identity, clock_identity_from_u64(0x99));
    masters.expire(end + 1 + 5 * SECOND);
    EXPECT_TRUE(masters.all().empty());
}

}  // namespace
}  // namespace mivo_ptp::masters
