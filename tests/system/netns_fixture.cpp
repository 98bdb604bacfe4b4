// Set-up and tear-down of the namespaces, and the helper's start and end.
// Tear-down order matters: the helper is killed and reaped before its
// namespace goes, so that `ip netns del` really frees the interfaces.
#include "netns_fixture.hpp"

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "mivo_ptp/owned_fd.hpp"

namespace mivo_ptp::system_tests {

namespace {

// Shared by next_tag and the sweep. remove_stale_namespaces expects this prefix, then the digits
// of a pid, then an "x", so a change to the form of the tag must be made there too.
constexpr const char* NAME_PREFIX = "mv";
// Interface names are limited to 15 bytes by the kernel.
constexpr std::size_t MAX_INTERFACE_NAME = 15;

// Process 12345 gets mv12345x0, then mv12345x1 and so on. The pid keeps test processes running at
// the same time apart, the counter the tests within one process.
std::string next_tag() {
    static unsigned counter = 0;
    return NAME_PREFIX + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// Descriptors the test process inherited from whatever started it would be
// passed on to every helper; the helper is to start with its three streams.
void stop_passing_inherited_descriptors() {
    // If the directory cannot be read, the iterator is simply empty and no descriptor is changed.
    std::error_code ec;
    std::vector<int> open;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        open.push_back(std::stoi(entry.path().filename().string()));
    }
    // A second pass, because the listing has a descriptor of its own open while it runs. That one
    // is in the list but closed by now, so F_GETFD gives -1 for it and it is skipped, as are the
    // three standard streams. The others stay open in this process and are closed only on exec.
    for (int fd : open) {
        int flags = fd > 2 ? ::fcntl(fd, F_GETFD) : -1;
        if (flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

void sweep_stale_namespaces_once() {
    static bool swept = false;
    if (!swept) {
        // Set before the sweep, so it is tried once per process whatever comes of it.
        swept = true;
        remove_stale_namespaces(NAME_PREFIX);
    }
}

// The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": blank
// lines are kept, but a final newline adds no empty line, and empty text gives none.
void split_lines(std::string_view text, std::vector<std::string_view>& lines) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        // Without a newline the rest was the last line, and end + 1 would wrap round to 0 and loop
        // for ever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

std::string describe_records(const HelperSession& session) {
    std::string text;
    for (const LogRecord& r : session.records_seen()) {
        text += describe(r) + "\n";
    }
    return text;
}

}  // namespace

// The messages "a" and "b" give "a", a blank line, "Caused by:", a blank line and "b" indented by
// two spaces, each line ended by a newline. The first message is taken whole and not indented; an
// empty list gives an empty string.
std::string error_chain(const std::vector<std::string>& messages) {
    std::string text = messages.empty() ? std::string() : messages.front() + "\n";
    for (std::size_t i = 1; i < messages.size(); ++i) {
        text += "\nCaused by:\n\n";
        std::vector<std::string_view> lines;
        split_lines(messages[i], lines);
        for (std::string_view line : lines) {
            text += "  " + std::string(line) + "\n";
        }
    }
    return text;
}

std::string exit_record_text(const std::vector<std::string>& messages) {
    return "Exited with error: " + error_chain(messages);
}

// Matches the level exactly, so more severe records are not included, and keeps the order of the
// log.
std::vector<std::string> texts_at_level(const std::vector<LogRecord>& records, std::uint8_t level) {
    std::vector<std::string> texts;
    for (const LogRecord& r : records) {
        if (r.level == level) {
            texts.push_back(r.text);
        }
    }
    return texts;
}

void NetnsTest::SetUp() {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "system tests need root for network namespaces";
    }
    sweep_stale_namespaces_once();
    stop_passing_inherited_descriptors();
    tag_ = next_tag();
    std::expected<NamedNetns, std::string> helper_ns = NamedNetns::create(tag_ + "h");
    if (!helper_ns) {
        // Failing to make the first namespace is taken to mean that the machine does not support
        // them, so the test is skipped. Once one has worked, failing to make the second is a real
        // failure.
        GTEST_SKIP() << "ip netns does not work here: " << helper_ns.error();
    }
    // Handed to the member at once, so that TearDown, which GoogleTest runs even after a failed or
    // skipped SetUp, removes it.
    helper_netns_.emplace(std::move(*helper_ns));
    std::expected<NamedNetns, std::string> peer_ns = NamedNetns::create(tag_ + "p");
    ASSERT_TRUE(peer_ns) << peer_ns.error();
    peer_netns_.emplace(std::move(*peer_ns));
    // The loopback interface of a new namespace starts out down.
    for (const std::string& ns : {helper_netns(), peer_netns()}) {
        std::expected<void, std::string> up = run_ip({"-n", ns, "link", "set", "lo", "up"});
        ASSERT_TRUE(up) << up.error();
    }
    // Kernel-mode helpers must find the kernel's receive stamping on from
    // their first datagram, however loaded the machine is.
    std::expected<ReceiveStampsOn, std::string> stamps = ReceiveStampsOn::wait(peer_netns(), STEP_TIMEOUT);
    ASSERT_TRUE(stamps) << stamps.error();
    // Kept for the whole test and released in TearDown before the peer's namespace, in which it
    // was set up.
    receive_stamps_.emplace(std::move(*stamps));
    ASSERT_NO_FATAL_FAILURE(add_link());
}

void NetnsTest::TearDown() {
    helper_.reset();
    // Only the names and addresses are dropped here; the interfaces themselves go with their
    // namespaces. Each step also works when SetUp stopped early and the member is still empty.
    links_.clear();
    receive_stamps_.reset();
    peer_netns_.reset();
    helper_netns_.reset();
}

std::string NetnsTest::interface_name(char side, std::size_t position) const {
    return tag_ + side + std::to_string(position);
}

namespace {

std::expected<bool, std::string> interface_running(const std::string& netns, const std::string& interface) {
    // Must stay alive until the socket exists, as a socket belongs to the namespace its thread was
    // in when it was created. On return the socket is closed first, then the thread goes back.
    std::expected<NetnsEntry, std::string> entry = NetnsEntry::enter(netns);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    // copy() adds no terminator; the zeroed struct supplies it, because the last byte is never
    // written.
    interface.copy(request.ifr_name, IFNAMSIZ - 1);
    if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) {
        return std::unexpected("cannot read the flags of " + interface + " in " + netns);
    }
    // IFF_RUNNING and not IFF_UP: an end that was set up but has no carrier yet, as a veth has
    // while its other end is down, does not count.
    return (request.ifr_flags & IFF_RUNNING) != 0;
}

}  // namespace

void NetnsTest::wait_until_link_running(const VethLink& l) {
    // One deadline for both ends together, not one for each.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + STEP_TIMEOUT;
    const std::vector<std::pair<std::string, std::string>> ends = {{helper_netns(), l.helper_interface},
                                                                   {peer_netns(), l.peer_interface}};
    for (const auto& [netns, interface] : ends) {
        for (;;) {
            std::expected<bool, std::string> running = interface_running(netns, interface);
            ASSERT_TRUE(running) << running.error();
            if (*running) {
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << interface << " never came up";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// The pair of `l` with its addresses, both ends up (not yet waited for).
void NetnsTest::create_veth(const VethLink& l) {
    // The order matters: the pair must exist before it gets addresses. Both ends are created
    // directly in their namespaces, so they never appear in the one the tests run in.
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", l.helper_interface, "netns", helper_netns(), "type", "veth", "peer", "name",
         l.peer_interface, "netns", peer_netns()},
        {"-n", helper_netns(), "addr", "add", l.helper_address + "/24", "dev", l.helper_interface},
        {"-n", peer_netns(), "addr", "add", l.peer_address + "/24", "dev", l.peer_interface},
        {"-n", helper_netns(), "link", "set", l.helper_interface, "up"},
        {"-n", peer_netns(), "link", "set", l.peer_interface, "up"},
    };
    for (const std::vector<std::string>& step : steps) {
        std::expected<void, std::string> r = run_ip(step);
        ASSERT_TRUE(r) << r.error();
    }
}

void NetnsTest::add_link() {
    // The number of links so far is the position of the new one, and goes into its names and its
    // subnet.
    std::size_t k = links_.size();
    VethLink l{interface_name('h', k), interface_name('p', k), {}, {}};
    // With a pid of seven digits, mv4194304x0h0 takes 13 bytes, which leaves room for two more
    // digits in the test counter or the link position.
    ASSERT_LE(l.helper_interface.size(), MAX_INTERFACE_NAME) << l.helper_interface;
    // Each namespace pair is private to one test, so the subnets only need
    // to differ between the links of one test.
    std::string subnet = "10." + std::to_string(100 + k) + "." + std::to_string(::getpid() % 250 + 1) + ".";
    l.helper_address = subnet + "1";
    l.peer_address = subnet + "2";
    ASSERT_NO_FATAL_FAILURE(create_veth(l));
    links_.push_back(std::move(l));
    // `l` has been moved from, so the wait uses the stored entry.
    ASSERT_NO_FATAL_FAILURE(wait_until_link_running(links_.back()));
}

void NetnsTest::ip_in_helper_netns(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-n", helper_netns()};
    full.insert(full.end(), args.begin(), args.end());
    std::expected<void, std::string> r = run_ip(full);
    ASSERT_TRUE(r) << r.error();
}

void NetnsTest::set_helper_mac(const VethLink& l, const std::string& mac) {
    ip_in_helper_netns({"link", "set", "dev", l.helper_interface, "address", mac});
}

void NetnsTest::set_helper_link_down(const VethLink& l) {
    ip_in_helper_netns({"link", "set", "dev", l.helper_interface, "down"});
}

void NetnsTest::set_helper_multicast_off(const VethLink& l) {
    ip_in_helper_netns({"link", "set", "dev", l.helper_interface, "multicast", "off"});
}

void NetnsTest::make_helper_ipv6_only(const VethLink& l) {
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"-4", "addr", "flush", "dev", l.helper_interface}));
    // The position comes from pointer arithmetic, so `l` must be the element of links_ itself and
    // not a copy of it.
    std::size_t position = static_cast<std::size_t>(&l - links_.data());
    // The first link gets fd00:1::1/64. With nodad the kernel skips duplicate address detection,
    // so the address is usable at once.
    ip_in_helper_netns({"addr", "add", "fd00:" + std::to_string(position + 1) + "::1/64", "dev",
                        l.helper_interface, "nodad"});
}

void NetnsTest::add_helper_ipv4(const VethLink& l, const std::string& cidr) {
    ip_in_helper_netns({"addr", "add", cidr, "dev", l.helper_interface});
}

std::expected<PeerSocket, std::string> NetnsTest::open_peer(std::uint16_t port, std::size_t position) const {
    return PeerSocket::open(peer_netns(), link(position).peer_interface, port);
}

std::string NetnsTest::helper_path() {
    return MIVO_HELPER_PATH;
}

void NetnsTest::start_helper(const std::vector<std::string>& args) {
    std::vector<std::string> command{helper_path()};
    command.insert(command.end(), args.begin(), args.end());
    // A fatal failure in here only returns from the function it happens in, so callers must wrap
    // the call in ASSERT_NO_FATAL_FAILURE, as start_running_helper does.
    start_command(command);
}

void NetnsTest::start_running_helper(const std::vector<std::string>& args) {
    ASSERT_NO_FATAL_FAILURE(start_helper(args));
    // This takes the CLOCK_ID frame, so the first frame a test then waits for is one that came
    // after it.
    std::expected<ClockIdentity, std::string> id = wait_for_clock_id();
    ASSERT_TRUE(id) << id.error();
    helper_clock_id_ = *id;
}

void NetnsTest::start_command(const std::vector<std::string>& command) {
    // The old helper goes before the new one starts, so that the two never compete for the same
    // ports and interface. Tests may therefore start helpers in a loop.
    helper_.reset();
    std::vector<std::string> argv{"ip", "netns", "exec", helper_netns()};
    argv.insert(argv.end(), command.begin(), command.end());
    std::expected<HelperSession, std::string> session =
        HelperSession::start(std::move(argv), {}, unicast_frames_);
    ASSERT_TRUE(session) << session.error();
    helper_.emplace(std::move(*session));
}

std::expected<ClockIdentity, std::string> NetnsTest::wait_for_clock_id() {
    std::expected<Frame, WaitError> frame = helper_->wait_for_frame(STEP_TIMEOUT);
    if (!frame) {
        return std::unexpected("no CLOCK_ID frame: " + frame.error().message + "\nrecords:\n" +
                               describe_records(*helper_));
    }
    const ClockIdFrame* id = std::get_if<ClockIdFrame>(&*frame);
    // Another frame in first place is an error and is not passed over.
    if (id == nullptr) {
        return std::unexpected("first frame is not CLOCK_ID: " + describe(*frame));
    }
    return id->clock_identity;
}

void NetnsTest::send_to_helper(std::span<const std::uint8_t> bytes) {
    std::expected<void, WaitError> sent = helper_->send(bytes, STEP_TIMEOUT);
    ASSERT_TRUE(sent) << sent.error().message;
}

// An empty queue means that the helper has read the bytes, not that it has acted on them yet.
void NetnsTest::wait_until_stdin_consumed() {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + STEP_TIMEOUT;
    for (;;) {
        int queued = 0;
        ASSERT_EQ(::ioctl(helper_->process().stdin_fd(), FIONREAD, &queued), 0);
        if (queued == 0) {
            return;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << queued << " bytes still unread on stdin";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::expected<SessionOutput, std::string> NetnsTest::finish_helper() {
    // The end of its input is what tells the helper to finish; without it the wait below would run
    // into its time-out.
    helper_->process().close_stdin();
    std::expected<SessionOutput, WaitError> output = helper_->collect_until_exit(STEP_TIMEOUT);
    if (!output) {
        return std::unexpected("helper did not end: " + output.error().message + "\nrecords:\n" +
                               describe_records(*helper_));
    }
    return std::move(*output);
}

void NetnsTest::expect_exit_with_error(const SessionOutput& output, const std::vector<std::string>& messages) {
    // The error is expected in the last record and not in the exit status, which is 0 here too.
    EXPECT_EQ(output.exit, (ExitInfo{true, 0, 0})) << output.exit.describe();
    // Has to be fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(output.records.empty()) << "no record after the last one taken";
    const LogRecord& last = output.records.back();
    EXPECT_EQ(last.level, LEVEL_ERROR);
    EXPECT_EQ(last.module_path, "mivo_ptp_helper");
    EXPECT_EQ(last.text, exit_record_text(messages));
    // GoogleTest evaluates the streamed part only when the check fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(output.decode_failures.empty()) << output.decode_failures.front().error.describe();
}

}  // namespace mivo_ptp::system_tests
