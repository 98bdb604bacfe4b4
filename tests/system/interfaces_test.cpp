// Interface discovery and selection as the helper reports them: every
// address record it passes over or takes is logged at debug level, every
// interface the selection drops at info level, and the selected interfaces are
// bound in the order of the system's list.
//
// The record sequences below are written for the order in which the system
// library lists interface addresses: first one link-layer record per
// interface, then every IPv4 address, then every IPv6 address, interfaces by
// kernel index (the order they were made in) within each group. lo is up in
// the helper's namespace, so it has all three kinds of record.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "topology_extra.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

// One record as compared here: level, module path and text (file and line
// are the implementation's own).
std::string line(std::uint8_t level, std::string_view module, std::string_view text) {
    // Level, module and text become one string, so whole record sequences can be compared as
    // vectors and a mismatch prints readably.
    return std::string(level_name(level)) + " " + std::string(module) + " | " + std::string(text);
}

std::string net_debug(std::string_view text) {
    // The module path is part of the comparison: the same text logged from another module does not
    // match.
    return line(LEVEL_DEBUG, "mivo_ptp_helper::net::imp", text);
}

std::string main_info(std::string_view text) {
    return line(LEVEL_INFO, "mivo_ptp_helper", text);
}

std::string exit_line(const std::vector<std::string>& chain) {
    // The chain goes from the outer error to its cause, as in "Failed listing interfaces" followed
    // by the reason.
    return line(LEVEL_ERROR, "mivo_ptp_helper", exit_record_text(chain));
}

// The command-line record for -i options only (no -v, -c or --ttl).
std::string running_line(const std::vector<std::string>& interfaces) {
    // An empty selection prints as "[]" on one line. Otherwise each name stands on its own line,
    // quoted, indented by eight spaces and followed by a comma, also after the last one. Names are
    // inserted without escaping, so a name with a quote or backslash would need more work here.
    std::string list = "[";
    if (!interfaces.empty()) {
        list += "\n";
        for (const std::string& name : interfaces) {
            list += "        \"" + name + "\",\n";
        }
        list += "    ";
    }
    list += "]";
    // The other three values are fixed text, so this line fits only helpers started without
    // options that change them.
    return line(LEVEL_INFO, "mivo_ptp_helper::args",
                "Running with arguments Args {\n    interfaces: " + list +
                    ",\n    verbose: false,\n    clock_id: 0,\n    ttl: 1,\n}");
}

std::vector<std::string> lines_of(const std::vector<LogRecord>& records) {
    std::vector<std::string> lines;
    for (const LogRecord& r : records) {
        // Keeps the order of the records, which the tests compare along with the texts.
        lines.push_back(line(r.level, r.module_path, r.text));
    }
    return lines;
}

std::vector<std::string> selection_args(const std::vector<std::string>& selection) {
    std::vector<std::string> args;
    for (const std::string& s : selection) {
        args.insert(args.end(), {"-i", s});
    }
    return args;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (std::vector<std::string>& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The same text is expected for each record of lo, whichever address family it has. As lo comes
// first in every group, each LO in the lists below opens a group: link-layer, IPv4, IPv6. It must
// stay defined above the lists that copy it, because objects at namespace scope in one file are
// initialised in the order of their definitions.
const std::string LO = net_debug("Interface lo is loopback interface");

// A plain usable interface.
const ExtraInterface OK0{"ok0", DeviceKind::Tap, true, true, "02:00:00:00:01:01", {"10.61.0.1/24"}, {}};
// The log shows the bytes of the MAC address in decimal, without leading zeros.
const std::string OK0_MAC = net_debug("Interface ok0 has MAC address [2, 0, 0, 0, 1, 1]");
const std::string OK0_IPV4 = net_debug("Interface ok0 has IPv4 address 10.61.0.1");
// The clock ID is the MAC address with 255, 254 put between its third and fourth byte:
// 02:00:00:00:01:01 becomes 2, 0, 0, 255, 254, 0, 1, 1. The first byte stays 2; no bit of it is
// flipped.
const std::string OK0_CLOCK = main_info("Using clock ID [2, 0, 0, 255, 254, 0, 1, 1]");

// Two usable interfaces, a0 made before b0.
const std::vector<ExtraInterface> A0_B0 = {
    {"a0", DeviceKind::Tap, true, true, "02:00:00:00:02:01", {"10.66.0.1/24"}, {}},
    {"b0", DeviceKind::Tap, true, true, "02:00:00:00:02:02", {"10.66.1.1/24"}, {}},
};
// Three groups: lo, a0, b0 by MAC address, the same three by IPv4 address, then lo alone, as
// neither tap is given an IPv6 address.
const std::vector<std::string> A0_B0_DISCOVERY = {
    LO,
    net_debug("Interface a0 has MAC address [2, 0, 0, 0, 2, 1]"),
    net_debug("Interface b0 has MAC address [2, 0, 0, 0, 2, 2]"),
    LO,
    net_debug("Interface a0 has IPv4 address 10.66.0.1"),
    net_debug("Interface b0 has IPv4 address 10.66.1.1"),
    LO,
};

// One interface with two IPv4 addresses, 10.64.0.1 first.
const std::vector<ExtraInterface> MULTI0 = {
    {"multi0", DeviceKind::Tap, true, true, "02:00:00:00:01:05", {"10.64.0.1/24", "10.64.1.1/24"}, {}},
};
// The second address adds a record to the IPv4 group but none to the link-layer group, which has
// one record per interface.
const std::vector<std::string> MULTI0_DISCOVERY = {
    LO,
    net_debug("Interface multi0 has MAC address [2, 0, 0, 0, 1, 5]"),
    LO,
    net_debug("Interface multi0 has IPv4 address 10.64.0.1"),
    net_debug("Interface multi0 has IPv4 address 10.64.1.1"),
    LO,
};

// The helper's namespace without the fixture's veth link: only lo and what
// each case makes.
class InterfaceDiscovery : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A failure or skip in the base SetUp does not leave this function by itself, and link(0)
        // may not exist then.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Deleting one end of a veth pair removes the other as well. Left in place, the link would
        // add records to every expected list and would be a usable interface in the cases that
        // expect none.
        ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"link", "del", link(0).helper_interface}));
    }

    // The records from the first one through "Using clock ID ...", once the
    // helper has announced its identity.
    std::vector<std::string> startup_lines(const std::vector<std::string>& args) {
        start_running_helper(args);
        // ASSERT macros cannot be used in a function that returns a value, so a failed start is
        // detected here and answered with an empty list. The caller's comparison then fails too.
        if (HasFatalFailure()) {
            return {};
        }
        // Waiting for this record first makes sure that all records before it have been read when
        // the list is taken below.
        std::expected<LogRecord, WaitError> clock =
            helper().wait_for_record(text_contains("Using clock ID"), STEP_TIMEOUT);
        EXPECT_TRUE(clock) << clock.error().message;
        // If the clock record never came, nothing is cut off and the comparison shows everything
        // that was logged instead.
        std::vector<std::string> lines = lines_of(helper().records_seen());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find("Using clock ID") != std::string::npos) {
                // Records read after the clock ID are dropped, so the result does not depend on
                // how far the reading had got.
                lines.resize(i + 1);
                break;
            }
        }
        return lines;
    }

    // Every record of a helper that ends during startup; it must end with
    // status 0 and without writing a frame.
    std::vector<std::string> failed_startup_lines(const std::vector<std::string>& args) {
        start_helper(args);
        // Same pattern as in startup_lines: no ASSERT is possible here, so the caller gets an
        // empty list.
        if (HasFatalFailure()) {
            return {};
        }
        std::expected<SessionOutput, std::string> output = finish_helper();
        EXPECT_TRUE(output) << output.error();
        if (output) {
            // The status is 0 although the last record is an error, so the failure can be seen
            // only in the log.
            EXPECT_EQ(output->exit, (ExitInfo{true, 0, 0})) << output->exit.describe();
            // The message is evaluated only when the check fails, that is when there is a frame,
            // so front() is never called on an empty list.
            EXPECT_TRUE(output->frames.empty()) << describe(output->frames.front());
            EXPECT_TRUE(output->decode_failures.empty());
        }
        // Returned even if finishing failed, so that the caller's comparison still shows how far
        // the helper came.
        return lines_of(helper().records_seen());
    }
};

struct DiscoveryCase {
    const char* name;
    // The order matters: interfaces are made in this order, which sets their kernel index and
    // thereby the order of their records.
    std::vector<ExtraInterface> interfaces;
    // With lo down, one of its three records is missing from the expected list.
    bool loopback_up;
    std::vector<std::string> records;  // from the first record through "Using clock ID"
};

std::vector<DiscoveryCase> discovery_cases() {
    // Differs from a usable interface only in not being up. With a MAC, an IPv4 and an IPv6
    // address it appears once in each group, so the "not up" record is expected three times.
    const ExtraInterface down0{"down0", DeviceKind::Tap, false, true, "02:00:00:00:01:02",
                               {"10.61.1.1/24"}, {"fd00:61::1/64"}};
    // The counterpart of down0: up, but without multicast, and again present in all three groups.
    const ExtraInterface nomc0{"nomc0", DeviceKind::Tap, true, false, "02:00:00:00:01:03",
                               {"10.61.2.1/24"}, {"fd00:62::1/64"}};
    // No IPv4 address. Its IPv6 record is expected to log nothing, so the list for this case ends
    // its discovery part with the LO of the IPv6 group.
    const ExtraInterface v6only0{"v6only0", DeviceKind::Tap, true, true, "02:00:00:00:01:04", {},
                                 {"fd00:63::1/64"}};
    // A tun has no MAC address, so it cannot supply a clock ID; its case expects the one of ok0.
    const ExtraInterface tun0{"tun0", DeviceKind::Tun, true, true, std::nullopt, {"10.65.0.1/24"}, {}};
    // Each list reads as arguments, the three discovery groups, bindings, clock ID. In the tun
    // case tun0 is made before ok0 but bound after it: ok0 takes its place at its link-layer
    // record, while tun0 takes one only at its IPv4 record, which comes later. The last case has
    // two LO entries instead of three, as lo has no IPv6 record while it is down.
    return {
        {"a down interface is passed over once for each of its records", {OK0, down0}, true,
         {running_line({}), LO, OK0_MAC, net_debug("Interface down0 is not up"), LO, OK0_IPV4,
          net_debug("Interface down0 is not up"), LO, net_debug("Interface down0 is not up"),
          main_info("Binding to interface ok0"), OK0_CLOCK}},
        {"an interface without multicast is passed over once for each of its records", {OK0, nomc0}, true,
         {running_line({}), LO, OK0_MAC, net_debug("Interface nomc0 does not support multicast"), LO, OK0_IPV4,
          net_debug("Interface nomc0 does not support multicast"), LO,
          net_debug("Interface nomc0 does not support multicast"), main_info("Binding to interface ok0"),
          OK0_CLOCK}},
        {"an IPv6-only interface has its MAC address logged but is not used", {v6only0, OK0}, true,
         {running_line({}), LO, net_debug("Interface v6only0 has MAC address [2, 0, 0, 0, 1, 4]"), OK0_MAC, LO,
          OK0_IPV4, LO, main_info("Binding to interface ok0"), OK0_CLOCK}},
        {"every IPv4 address of an interface is logged, the interface bound once", MULTI0, true,
         concat({{running_line({})}, MULTI0_DISCOVERY,
                 {main_info("Binding to interface multi0"),
                  main_info("Using clock ID [2, 0, 0, 255, 254, 0, 1, 5]")}})},
        {"a tun has a link record without an address and is listed at its IPv4 record", {tun0, OK0}, true,
         {running_line({}), LO, net_debug("Interface tun0 has no IPv4 address"), OK0_MAC, LO,
          net_debug("Interface tun0 has IPv4 address 10.65.0.1"), OK0_IPV4, LO,
          main_info("Binding to interface ok0"), main_info("Binding to interface tun0"), OK0_CLOCK}},
        {"a loopback interface that is down is still reported as loopback", {OK0}, false,
         {running_line({}), LO, OK0_MAC, LO, OK0_IPV4, main_info("Binding to interface ok0"), OK0_CLOCK}},
    };
}

TEST_F(InterfaceDiscovery, LogsEveryAddressRecordAndBindsTheUsableInterfaces) {
    for (const DiscoveryCase& c : discovery_cases()) {
        SCOPED_TRACE(c.name);
        // Set in every round, because all cases share one namespace and a case that takes lo down
        // would otherwise affect those after it.
        std::expected<void, std::string> lo = set_loopback(helper_netns(), c.loopback_up);
        ASSERT_TRUE(lo) << lo.error();
        // Scoped to one round: later cases make interfaces with the same names, such as ok0, so
        // these must not outlive their case.
        ExtraInterfaces extra(helper_netns());
        std::expected<void, std::string> made = extra.add(c.interfaces);
        ASSERT_TRUE(made) << made.error();
        // EXPECT rather than ASSERT, so that one wrong list does not keep the remaining cases from
        // running.
        EXPECT_EQ(startup_lines({}), c.records);
    }
}

// The discovery records are kept apart from the rest because a selection does not change them: all
// interfaces are examined first, and the filter is applied to the result.
struct SelectionCase {
    const char* name;
    std::vector<ExtraInterface> interfaces;
    std::vector<std::string> discovery;  // the debug records
    std::vector<std::string> selection;
    // Dropped interfaces come first, then the bindings, then the clock ID.
    std::vector<std::string> after_discovery;  // the records after them
};

TEST_F(InterfaceDiscovery, KeepsTheSelectedInterfacesInDiscoveryOrder) {
    // The clock ID follows the first interface that is bound, not the first one found: selecting
    // only b0 gives b0_clock, and selecting both gives a0_clock even when b0 is named first.
    const std::string a0_clock = main_info("Using clock ID [2, 0, 0, 255, 254, 0, 2, 1]");
    const std::string b0_clock = main_info("Using clock ID [2, 0, 0, 255, 254, 0, 2, 2]");
    // Names and addresses can be mixed in one selection. In the fourth case both interfaces are
    // kept, so there is no "filtered out" record, and a0 is still bound before b0.
    const std::vector<SelectionCase> cases = {
        {"by name", A0_B0, A0_B0_DISCOVERY, {"b0"},
         {main_info("Interface a0 filtered out"), main_info("Binding to interface b0"), b0_clock}},
        {"by address", A0_B0, A0_B0_DISCOVERY, {"10.66.1.1"},
         {main_info("Interface a0 filtered out"), main_info("Binding to interface b0"), b0_clock}},
        {"by the first interface's name", A0_B0, A0_B0_DISCOVERY, {"a0"},
         {main_info("Interface b0 filtered out"), main_info("Binding to interface a0"), a0_clock}},
        {"both, in reverse order, by name and by address", A0_B0, A0_B0_DISCOVERY, {"b0", "10.66.0.1"},
         {main_info("Binding to interface a0"), main_info("Binding to interface b0"), a0_clock}},
        {"by the first of several addresses", MULTI0, MULTI0_DISCOVERY, {"10.64.0.1"},
         {main_info("Binding to interface multi0"), main_info("Using clock ID [2, 0, 0, 255, 254, 0, 1, 5]")}},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExtraInterfaces extra(helper_netns());
        std::expected<void, std::string> made = extra.add(c.interfaces);
        ASSERT_TRUE(made) << made.error();
        // The comparison covers the complete log up to the clock ID, so an additional or misplaced
        // record fails it as well.
        EXPECT_EQ(startup_lines(selection_args(c.selection)),
                  concat({{running_line(c.selection)}, c.discovery, c.after_discovery}));
    }
}

struct SelectionFailureCase {
    const char* name;
    std::vector<ExtraInterface> interfaces;
    std::vector<std::string> selection;
    std::vector<std::string> discovery;     // the debug records
    // Empty where the selection keeps every interface found, or where none was found at all.
    std::vector<std::string> filtered_out;  // names, in the order of their records
    const char* error;                      // under "Failed listing interfaces"
};

std::vector<SelectionFailureCase> selection_failure_cases() {
    // The two errors differ in what the filter leaves. This one is expected when no interface is
    // left, the next one when some are left but their number differs from the number of -i values:
    // {"a0", "a0"} keeps one interface for two values.
    const char* none = "None of the selected network interfaces found";
    const char* not_all = "Not all selected network interfaces found";
    // The opposite mismatch: a single -i value keeps two interfaces, which is an error too and
    // does not bind both.
    const std::vector<ExtraInterface> shared_address = {
        {"c0", DeviceKind::Tap, true, true, "02:00:00:00:03:01", {"10.67.0.1/24"}, {}},
        {"d0", DeviceKind::Tap, true, true, "02:00:00:00:03:02", {"10.67.0.1/24"}, {}},
    };
    const std::vector<std::string> shared_address_discovery = {
        LO,
        net_debug("Interface c0 has MAC address [2, 0, 0, 0, 3, 1]"),
        net_debug("Interface d0 has MAC address [2, 0, 0, 0, 3, 2]"),
        LO,
        net_debug("Interface c0 has IPv4 address 10.67.0.1"),
        net_debug("Interface d0 has IPv4 address 10.67.0.1"),
        LO,
    };
    // Expected with and without a selection: when discovery finds nothing usable, naming lo does
    // not change the error.
    const char* no_suitable = "No suitable network interfaces for PTP found";
    // An interface answers to its name and to its first IPv4 address only. The second address of
    // multi0 therefore matches nothing: alone it leaves no interface, and next to the name it is
    // one value too many.
    std::vector<SelectionFailureCase> cases = {
        {"only lo", {}, {}, {LO, LO, LO}, {}, no_suitable},
        {"only lo, with a selection", {}, {"lo"}, {LO, LO, LO}, {}, no_suitable},
        {"a name that no interface has", A0_B0, {"nosuch0"}, A0_B0_DISCOVERY, {"a0", "b0"}, none},
        {"name and address of the same interface", A0_B0, {"a0", "10.66.0.1"}, A0_B0_DISCOVERY, {"b0"},
         not_all},
        {"the same name twice", A0_B0, {"a0", "a0"}, A0_B0_DISCOVERY, {"b0"}, not_all},
        {"an interface's second address", MULTI0, {"10.64.1.1"}, MULTI0_DISCOVERY, {"multi0"}, none},
        {"an interface's name and its second address", MULTI0, {"multi0", "10.64.1.1"}, MULTI0_DISCOVERY, {},
         not_all},
        {"one address that two interfaces carry", shared_address, {"10.67.0.1"}, shared_address_discovery, {},
         not_all},
    };
    // Near misses of a0 and of its address 10.66.0.1 match nothing.
    for (const char* miss : {"A0", " a0", "a0 ", "a", "10.66.0.01", "010.66.0.1", "10.66.0.1 ", "10.66.0"}) {
        cases.push_back({miss, A0_B0, {miss}, A0_B0_DISCOVERY, {"a0", "b0"}, none});
    }
    return cases;
}

TEST_F(InterfaceDiscovery, FailsWhenTheSelectionDoesNotNameExactlyTheInterfacesFound) {
    for (const SelectionFailureCase& c : selection_failure_cases()) {
        SCOPED_TRACE(std::string("selection case: ") + c.name);
        ExtraInterfaces extra(helper_netns());
        std::expected<void, std::string> made = extra.add(c.interfaces);
        ASSERT_TRUE(made) << made.error();
        // For "nosuch0" this makes eleven lines: the arguments, seven discovery records, two
        // filtered out interfaces and the error. No "Binding to interface" line is among them, so
        // the helper must give up before it binds anything.
        std::vector<std::string> want = concat({{running_line(c.selection)}, c.discovery});
        for (const std::string& name : c.filtered_out) {
            want.push_back(main_info("Interface " + name + " filtered out"));
        }
        // The error comes after the filter's records, since the count is checked only once the
        // filter has run.
        want.push_back(exit_line({"Failed listing interfaces", c.error}));
        EXPECT_EQ(failed_startup_lines(selection_args(c.selection)), want);
    }
}

// The fixture's two veth links, selected in reverse order: positions on the
// channel follow discovery order in both directions.
class InterfaceOrder : public NetnsTest {};

TEST_F(InterfaceOrder, NumbersTheInterfacesInDiscoveryOrderNotSelectionOrder) {
    // The second link is made after link 0, so it has the higher kernel index, and link numbers
    // equal discovery positions in this test.
    ASSERT_NO_FATAL_FAILURE(add_link());
    // Fixed addresses, set before the helper starts, make the clock ID checked below predictable.
    ASSERT_NO_FATAL_FAILURE(set_helper_mac(link(0), "02:00:00:00:04:01"));
    ASSERT_NO_FATAL_FAILURE(set_helper_mac(link(1), "02:00:00:00:04:02"));
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-i", link(1).helper_interface, "-i", link(0).helper_interface}));
    // Built from the MAC address of link 0, although link 1 is named first on the command line.
    EXPECT_EQ(helper_clock_id(), (ClockIdentity{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x04, 0x01}));
    std::vector<std::string> bindings;
    for (const std::string& text : texts_at_level(helper().records_seen(), LEVEL_INFO)) {
        // Other records at info level, such as the arguments and the clock ID, are left out.
        if (text.starts_with("Binding to interface ")) {
            bindings.push_back(text);
        }
    }
    EXPECT_EQ(bindings, (std::vector<std::string>{"Binding to interface " + link(0).helper_interface,
                                                  "Binding to interface " + link(1).helper_interface}));

    // Each round checks one position in both directions: a SYNC from the peer must arrive with it,
    // and a request sent to it must leave by the same link.
    for (std::size_t position : {1u, 0u}) {
        SCOPED_TRACE("position " + std::to_string(position));
        std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT, position);
        ASSERT_TRUE(peer) << peer.error();
        // 101 and 100, so a message left over from the other round would not equal the expected
        // one.
        const std::uint16_t sequence_id = static_cast<std::uint16_t>(100 + position);
        Bytes sync = build_sync(clock_identity_from_u64(0x0A0B0CFFFE0D0E0F), 1, sequence_id, 0, PtpTimestamp{});
        std::expected<std::uint64_t, std::string> sent = peer->send_to_group(sync);
        ASSERT_TRUE(sent) << sent.error();
        std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
        ASSERT_TRUE(frame) << frame.error().message;
        const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
        // get_if gives null for any other kind of frame, so this must stop the test before the
        // pointer is used.
        ASSERT_NE(packet, nullptr) << describe(*frame);
        EXPECT_EQ(packet->interface_index, position);
        EXPECT_EQ(packet->message, sync);

        // Carries the helper's own clock ID as its source, unlike the SYNC above, which comes from
        // a foreign clock.
        Bytes request = build_delay_req(helper_clock_id(), 1, sequence_id, 0, PtpTimestamp{});
        ASSERT_NO_FATAL_FAILURE(
            send_to_helper(encode_packet_frame(false, static_cast<std::uint8_t>(position), 0, request)));
        // This also takes the acknowledgement off the channel; left there, it would be the first
        // frame the next round reads in place of its SYNC.
        std::expected<Frame, WaitError> ack = helper().wait_for_frame(STEP_TIMEOUT);
        ASSERT_TRUE(ack) << ack.error().message;
        EXPECT_TRUE(std::holds_alternative<SendTimeAckFrame>(*ack)) << describe(*ack);
        std::expected<Datagram, std::string> datagram = peer->receive(STEP_TIMEOUT);
        ASSERT_TRUE(datagram) << datagram.error();
        EXPECT_EQ(datagram->bytes, request);
        // Together with the arrival at this link's peer, the source address shows that the request
        // left by the interface at this position.
        EXPECT_EQ(datagram->source_address, link(position).helper_address);
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
