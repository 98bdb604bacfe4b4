// Why the slave clock follows no master: after the receipt timeout without
// one, an event says whether masters were heard only in other domains or
// nothing at all, once per spell; a master followed says nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/slave_clock.hpp"
#include "mivo_ptp/wire.hpp"

namespace mivo_ptp {
namespace {

constexpr std::uint64_t S = 1'000'000'000;
const ClockIdentity HELPER = clock_identity_from_u64(0x02aabbfffeccddee);

PacketFrame announce_frame(std::uint64_t clock, std::uint8_t domain, std::uint16_t seq, std::uint64_t at) {
    AnnounceFields f;
    f.grandmaster_identity = clock_identity_from_u64(clock);
    std::vector<std::uint8_t> a = build_announce(clock_identity_from_u64(clock), 1, seq, domain, f);
    a[wire::LOG_MESSAGE_INTERVAL_AT] = static_cast<std::uint8_t>(-2);
    return PacketFrame{true, 0, at, a};
}

TEST(MasterSearch, SaysOncePerSpellWhetherOtherDomainsOrNothingWasHeard) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> announce_domains;  // two ANNOUNCEs each, at 0.1 and 0.3 s
        std::optional<ClockEvent::Kind> want;
        const char* want_reason;
    };
    const Case cases[] = {
        {"nothing heard", {}, ClockEvent::Kind::no_master,
         "no master heard: no ANNOUNCE in any domain for 0.8 s (looking for domain 0)"},
        {"masters of other domains", {7, 3}, ClockEvent::Kind::other_domain,
         "no master in domain 0; heard masters in domain 3, 7"},
        {"a master of our domain", {0}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlaveOptions options;
        options.log_announce_interval = -2;  // patience: 3 x 0.25 s
        SlaveClock clock(options);
        clock.on_helper_started(HELPER, 0);
        ASSERT_EQ(clock.next_deadline(), 750'000'000u);
        for (std::uint8_t d : c.announce_domains) {
            std::uint64_t clock_id = 0x001122fffe330000u + d;
            clock.on_packet(announce_frame(clock_id, d, 0, S / 10), S / 10);
            clock.on_packet(announce_frame(clock_id, d, 1, 3 * S / 10), 3 * S / 10);
        }
        std::vector<ClockEvent> early = clock.take_events();
        for (const ClockEvent& e : early) {
            EXPECT_NE(e.kind, ClockEvent::Kind::no_master);
            EXPECT_NE(e.kind, ClockEvent::Kind::other_domain);
        }
        clock.on_time(800'000'000);
        std::vector<ClockEvent> told;
        for (ClockEvent& e : clock.take_events()) {
            if (e.kind == ClockEvent::Kind::no_master || e.kind == ClockEvent::Kind::other_domain) {
                told.push_back(std::move(e));
            }
        }
        ASSERT_EQ(told.size(), c.want ? 1u : 0u);
        if (c.want) {
            EXPECT_EQ(told[0].kind, *c.want);
            EXPECT_EQ(told[0].reason, c.want_reason);
        }
        // Said once: later looks and messages of the same spell say nothing more.
        clock.on_time(2 * S);
        clock.on_packet(announce_frame(0x0a, 9, 0, 2 * S), 2 * S);
        for (const ClockEvent& e : clock.take_events()) {
            EXPECT_NE(e.kind, ClockEvent::Kind::no_master);
            if (c.want == ClockEvent::Kind::other_domain) {
                EXPECT_NE(e.kind, ClockEvent::Kind::other_domain);
            }
        }
    }
}

// A spell ends with a helper that stops (listening says nothing then) and
// begins again with the next one.
TEST(MasterSearch, StartsAgainWithEachHelper) {
    SlaveOptions options;
    options.log_announce_interval = -2;
    SlaveClock clock(options);
    clock.on_helper_started(HELPER, 0);
    clock.on_helper_stopped(S / 2);
    EXPECT_EQ(clock.next_deadline(), std::nullopt);
    clock.on_helper_started(HELPER, S);
    EXPECT_EQ(clock.next_deadline(), S + 750'000'000u);
    clock.on_time(S + 750'000'000u);
    std::vector<ClockEvent> events = clock.take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, ClockEvent::Kind::no_master);
}

}  // namespace
}  // namespace mivo_ptp
