// Interface selection and the choice of the clock identity.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "bpf_filter.hpp"
#include "record_capture.hpp"
#include "startup.hpp"

namespace mivo_ptp_helper {
namespace {

using net::InterfaceInfo;
using net::imp::Ipv4Addr;

TEST(StrictIpv4, AcceptsOnlyPlainDottedDecimal) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Forms that looser parsers such as inet_aton take must fail here: fewer than four parts, as
    // in 1.2.3, and leading zeros, which those read as octal, so that 010 would mean 8. A lone 0
    // is still a valid part.
    Case cases[] = {
        {"192.168.1.10", true},   {"0.0.0.0", true},         {"255.255.255.255", true},
        {"192.168.001.010", false}, {"01.2.3.4", false},     {"256.1.1.1", false},
        {"1.2.3", false},         {"1.2.3.4.5", false},      {" 1.2.3.4", false},
        {"1.2.3.4 ", false},      {"1..3.4", false},         {"+1.2.3.4", false},
        {"", false},              {"1.2.3.a", false},        {"1000.1.1.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_strict_ipv4(c.text).has_value(), c.ok);
    }
    EXPECT_EQ(*parse_strict_ipv4("10.0.200.3"), (Ipv4Addr{{10, 0, 200, 3}}));
}

std::vector<InterfaceInfo> sample() {
    std::vector<InterfaceInfo> l;
    l.push_back({"eth0", std::nullopt, 2, {{192, 168, 1, 10}}, std::nullopt});
    l.push_back({"eth1", std::string("uplink"), 3, {{10, 0, 0, 1}}, std::nullopt});
    l.push_back({"eth2", std::nullopt, 4, {{10, 0, 0, 1}}, std::nullopt});
    return l;
}

std::vector<std::string> names(const std::vector<InterfaceInfo>& l) {
    std::vector<std::string> n;
    for (const InterfaceInfo& i : l) n.push_back(i.name);
    return n;
}

TEST(SelectInterfaces, KeepsDiscoveryOrderAndLogsEachDroppedOne) {
    struct Case {
        const char* name;
        std::vector<std::string> selection;
        std::vector<std::string> kept;
        std::vector<std::string> logged;
    };
    std::vector<Case> cases = {
        {"by name, reversed selection", {"eth2", "eth0"}, {"eth0", "eth2"}, {"Interface eth1 filtered out"}},
        {"by other name", {"uplink"}, {"eth1"}, {"Interface eth0 filtered out", "Interface eth2 filtered out"}},
        {"by address matching two", {"10.0.0.1"}, {"eth1", "eth2"}, {"Interface eth0 filtered out"}},
        {"case and blanks matter", {"ETH0", " eth0", "192.168.001.010"}, {},
         {"Interface eth0 filtered out", "Interface eth1 filtered out", "Interface eth2 filtered out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<InterfaceInfo> kept;
        std::vector<testing::DecodedRecord> recs =
            testing::capture_records([&] { kept = select_interfaces(sample(), c.selection); });
        EXPECT_EQ(names(kept), c.kept);
        std::vector<std::string> logged;
        for (const testing::DecodedRecord& r : recs) {
            EXPECT_EQ(r.level, 4);
            EXPECT_EQ(r.module_path, "mivo_ptp_helper");
            logged.push_back(r.text);
        }
        EXPECT_EQ(logged, c.logged);
    }
}

TEST(ClockIdentity, FromCommandLineThenHardwareAddressThenRandom) {
    std::vector<InterfaceInfo> l = sample();
    // A non-zero first argument wins and is written with its most significant byte first; 0 stands
    // for no identity given.
    EXPECT_EQ(choose_clock_identity(0x0011223344556677, l),
              (ClockIdentity{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    // eth0 stays without an address while eth1 and eth2 both get one, so the expected identity
    // shows that the earlier of the two is used. 00:11:22:aa:bb:cc grows to eight bytes by putting
    // FF FE between its halves; the first byte stays as it is.
    l[1].hw_addr = net::imp::HwAddr{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    l[2].hw_addr = net::imp::HwAddr{0x02, 0, 0, 0, 0, 1};
    // The first interface with a hardware address, even when it is not the first.
    EXPECT_EQ(choose_clock_identity(0, l), (ClockIdentity{0x00, 0x11, 0x22, 0xFF, 0xFE, 0xaa, 0xbb, 0xcc}));
    std::vector<InterfaceInfo> none = sample();
    ClockIdentity a = choose_clock_identity(0, none);
    ClockIdentity b = choose_clock_identity(0, none);
    // The inputs are the same in both calls, so an identity derived from the interface list would
    // fail here.
    EXPECT_NE(a, b);
}

// Instructions of the filter attached to `fd`, -1 when there is none.
int attached_filter_length(int fd) {
    // With a length of 0 and no buffer Linux copies nothing and only reports the filter's length,
    // counted in instructions and not in bytes, which is why it can be compared with
    // PROGRAM_LENGTH.
    socklen_t length = 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &length) != 0) {
        return -1;
    }
    return static_cast<int>(length);
}

net::imp::UdpSocket udp_socket() { return net::imp::UdpSocket(net::imp::Fd(::socket(AF_INET, SOCK_DGRAM, 0))); }

TEST(KernelFilters, AttachToEverySocketAndWarnAboutOneThatRefuses) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[1]);
    std::vector<io::SocketPair> pairs;
    pairs.push_back(io::SocketPair{udp_socket(), udp_socket()});
    // Not a socket: the kernel refuses the filter with ENOTSOCK.
    pairs.push_back(io::SocketPair{udp_socket(), net::imp::UdpSocket(net::imp::Fd(pipe_fds[0]))});
    std::vector<testing::DecodedRecord> records =
        testing::capture_records([&] { attach_kernel_filters(pairs, ClockIdentity{1, 2, 3, 4, 5, 6, 7, 8}); });

    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 2);
    EXPECT_TRUE(records[0].text.starts_with("Failed to attach kernel filter to GeneralSocket socket for interface 1: "))
        << records[0].text;
    EXPECT_TRUE(records[0].text.ends_with("(os error 88)")) << records[0].text;
    const int length = static_cast<int>(bpf_filter::PROGRAM_LENGTH);
    // The partner of the refused socket is checked too: one refusal must leave the filters of the
    // other three in place.
    EXPECT_EQ(attached_filter_length(pairs[0].event.fd()), length);
    EXPECT_EQ(attached_filter_length(pairs[0].general.fd()), length);
    EXPECT_EQ(attached_filter_length(pairs[1].event.fd()), length);
}

}  // namespace
}  // namespace mivo_ptp_helper
