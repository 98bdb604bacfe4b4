// Building the interface list from interface-address records: the tests of
// each record in their order, the entry rules, and the debug records.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "net.hpp"
#include "record_capture.hpp"

namespace mivo_ptp_helper::net::imp {
namespace {

// The tests hand artificial ifaddrs lists to interfaces_from and check both the interfaces it
// returns and the debug records it logs, which give the reason for most rejected records.
// FakeIfaddrs builds the list through chained calls, and discover runs the lookup under capture
// and splits the outcome into a Discovery. Records are judged in list order, so the order of the
// builder calls is part of each test. fake_index takes the place of the system's index lookup,
// which keeps the results independent of the host.
constexpr unsigned UP_MC = IFF_UP | IFF_MULTICAST;

// A hand-built list of interface-address records, as getifaddrs returns one.
class FakeIfaddrs {
public:
    // Adds one record and returns the list for chaining. An interface with a MAC and an IPv4
    // address therefore takes two calls with the same name, just as getifaddrs reports one record
    // per address.
    FakeIfaddrs& ipv4(const char* name, unsigned flags, const char* addr) {
        sockaddr_in& sin = storage_.emplace_back().in;
        sin.sin_family = AF_INET;
        ::inet_pton(AF_INET, addr, &sin.sin_addr);
        return add(name, flags, reinterpret_cast<sockaddr*>(&sin));
    }
    FakeIfaddrs& packet(const char* name, unsigned flags, std::vector<std::uint8_t> hw) {
        sockaddr_ll& sll = storage_.emplace_back().ll;
        sll.sll_family = AF_PACKET;
        // The length field keeps the size that was asked for, while the copy below stops at the
        // size of sll_addr. An empty vector gives length 0 and skips the copy.
        sll.sll_halen = static_cast<unsigned char>(hw.size());
        if (!hw.empty()) {
            std::memcpy(sll.sll_addr, hw.data(), std::min<std::size_t>(hw.size(), sizeof sll.sll_addr));
        }
        return add(name, flags, reinterpret_cast<sockaddr*>(&sll));
    }
    FakeIfaddrs& ipv6(const char* name, unsigned flags) {
        sockaddr_in6& sin6 = storage_.emplace_back().in6;
        sin6.sin6_family = AF_INET6;
        return add(name, flags, reinterpret_cast<sockaddr*>(&sin6));
    }
    FakeIfaddrs& no_addr(const char* name, unsigned flags) { return add(name, flags, nullptr); }

    // Links the records only now, when all of them are there, so it has to be called after the
    // last builder call. The last record keeps its null ifa_next. Writing i + 1 < size() instead
    // of i < size() - 1 avoids a wrap-around on an empty list, which gives a null head.
    const ifaddrs* head() {
        for (std::size_t i = 0; i + 1 < records_.size(); ++i) records_[i].ifa_next = &records_[i + 1];
        return records_.empty() ? nullptr : &records_[0];
    }

private:
    // One slot fits each of the three address families. The constructor clears the whole slot, so
    // fields that a builder leaves alone are zero.
    union Addr {
        sockaddr_in in;
        sockaddr_in6 in6;
        sockaddr_ll ll;
        Addr() { std::memset(this, 0, sizeof *this); }
    };
    FakeIfaddrs& add(const char* name, unsigned flags, sockaddr* addr) {
        names_.emplace_back(name);
        ifaddrs r{};
        r.ifa_name = names_.back().data();
        r.ifa_flags = flags;
        r.ifa_addr = addr;
        records_.push_back(r);
        return *this;
    }
    // Deques, because appending to one leaves its existing elements in place. The records hold raw
    // pointers into storage_ and names_, which a growing vector would leave dangling.
    std::deque<Addr> storage_;
    std::deque<std::string> names_;
    std::deque<ifaddrs> records_;
};

// Index lookup of the fake system: "noidx" has none, others get their length.
std::size_t fake_index(const char* name) { return std::string_view(name) == "noidx" ? 0 : std::strlen(name); }

struct Discovery {
    std::vector<InterfaceInfo> list;
    std::vector<std::string> debug;
};

// Also checks the level and module path of every captured record, so the tests themselves need to
// compare only the texts.
Discovery discover(FakeIfaddrs& f) {
    Discovery d;
    std::vector<testing::DecodedRecord> recs = testing::capture_records([&] { d.list = interfaces_from(f.head(), fake_index); });
    for (const testing::DecodedRecord& r : recs) {
        EXPECT_EQ(r.level, 5);
        EXPECT_EQ(r.module_path, "mivo_ptp_helper::net::imp");
        d.debug.push_back(r.text);
    }
    return d;
}

TEST(InterfaceDiscovery, RecordTestsInTheirOrder) {
    FakeIfaddrs f;
    f.ipv4("lo", IFF_LOOPBACK, "127.0.0.1")            // loopback even when down
        .packet("down0", IFF_MULTICAST, {0, 1, 2, 3, 4, 5})
        .ipv4("down0", IFF_MULTICAST, "10.0.0.1")
        .ipv6("down0", IFF_MULTICAST)
        .ipv4("nomc", IFF_UP, "10.0.1.1")
        .no_addr("noaddr", UP_MC)
        .ipv4("noidx", UP_MC, "10.0.2.1");
    Discovery d = discover(f);
    EXPECT_TRUE(d.list.empty());
    // Each name is stopped one test later than the one before: loopback, up, multicast, IPv4
    // address, index. lo is also down and lacks multicast but is reported as loopback, so that
    // test comes first. down0 is reported once per record, whatever the address family.
    std::vector<std::string> want = {
        "Interface lo is loopback interface",
        "Interface down0 is not up",
        "Interface down0 is not up",
        "Interface down0 is not up",
        "Interface nomc does not support multicast",
        "Interface noaddr has no IPv4 address",
        "Interface noidx has no valid interface index",
    };
    EXPECT_EQ(d.debug, want);
}

TEST(InterfaceDiscovery, EntryRules) {
    FakeIfaddrs f;
    f.packet("eth0", UP_MC, {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc})
        .ipv4("eth0", UP_MC, "192.168.1.10")
        .ipv4("eth0", UP_MC, "192.168.1.11")             // a later address is only logged
        .packet("eth0", UP_MC, {9, 9, 9, 9, 9, 9})        // so is a second MAC
        .packet("v6only", UP_MC, {1, 2, 3, 4, 5, 6})
        .ipv6("v6only", UP_MC)
        .ipv4("nohw", UP_MC | IFF_POINTOPOINT, "10.9.9.9")
        .packet("tun0", UP_MC, {})                        // link-layer address of length 0
        .ipv4("tun0", UP_MC, "10.1.1.1")
        .packet("long", UP_MC, std::vector<std::uint8_t>(8, 7))
        .ipv4("bcast", UP_MC, "255.255.255.255");
    Discovery d = discover(f);
    // The entries are eth0, nohw and tun0. v6only and long have no IPv4 address, and the address
    // of bcast is logged but makes no entry.
    ASSERT_EQ(d.list.size(), 3u);

    EXPECT_EQ(d.list[0].name, "eth0");
    // fake_index returns the length of the name, and "eth0" has four characters.
    EXPECT_EQ(d.list[0].index, 4u);
    EXPECT_EQ(d.list[0].ip_addr, (Ipv4Addr{{192, 168, 1, 10}}));
    ASSERT_TRUE(d.list[0].hw_addr);
    EXPECT_EQ(*d.list[0].hw_addr, (HwAddr{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));
    EXPECT_FALSE(d.list[0].other_name);

    EXPECT_EQ(d.list[1].name, "nohw");
    EXPECT_FALSE(d.list[1].hw_addr);
    EXPECT_EQ(d.list[2].name, "tun0");
    EXPECT_FALSE(d.list[2].hw_addr);

    // Eleven records give eight texts: the IPv6 address of v6only, the empty link-layer address of
    // tun0 and the eight-byte one of long leave none. MAC bytes are printed in decimal, so 0xaa
    // appears as 170.
    std::vector<std::string> want = {
        "Interface eth0 has MAC address [0, 17, 34, 170, 187, 204]",
        "Interface eth0 has IPv4 address 192.168.1.10",
        "Interface eth0 has IPv4 address 192.168.1.11",
        "Interface eth0 has MAC address [9, 9, 9, 9, 9, 9]",
        "Interface v6only has MAC address [1, 2, 3, 4, 5, 6]",
        "Interface nohw has IPv4 address 10.9.9.9",
        "Interface tun0 has IPv4 address 10.1.1.1",
        "Interface bcast has IPv4 address 255.255.255.255",
    };
    EXPECT_EQ(d.debug, want);
}

TEST(InterfaceDiscovery, OrderIsFirstOccurrenceOfEachName) {
    FakeIfaddrs f;
    // The first record of b carries only a MAC, yet it fixes the place of b ahead of a, although
    // the IPv4 address of b comes last.
    f.packet("b", UP_MC, {1, 1, 1, 1, 1, 1})
        .ipv4("a", UP_MC, "10.0.0.1")
        .ipv4("b", UP_MC, "10.0.0.2");
    Discovery d = discover(f);
    ASSERT_EQ(d.list.size(), 2u);
    EXPECT_EQ(d.list[0].name, "b");
    EXPECT_EQ(d.list[1].name, "a");
}

TEST(InterfaceDiscovery, SkipsANameThatIsNotUtf8) {
    FakeIfaddrs f;
    // The byte 0xff cannot occur in UTF-8.
    f.ipv4("bad\xff", UP_MC, "10.0.0.1").ipv4("good", UP_MC, "10.0.0.2");
    Discovery d = discover(f);
    ASSERT_EQ(d.list.size(), 1u);
    EXPECT_EQ(d.list[0].name, "good");
    ASSERT_EQ(d.debug.size(), 2u);
    // The offending byte is logged as the four characters \xff, which keeps the text itself valid.
    EXPECT_EQ(d.debug[0], "Interface bad\\xff skipped: its name is not valid UTF-8");
}

TEST(InterfaceDiscovery, EmptySystemListGivesEmptyResult) {
    FakeIfaddrs f;
    // head() is null here, so this covers a null list.
    EXPECT_TRUE(discover(f).list.empty());
}

}  // namespace
}  // namespace mivo_ptp_helper::net::imp
