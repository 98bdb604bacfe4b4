// mivo-ptp-test-master: parse, open the sockets, fix the timeline, write its
// parameters, run until the duration or a signal, print what was sent.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "master.hpp"

namespace {

std::int64_t realtime_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Without a given start or base, both are the current realtime, so master time equals
// CLOCK_REALTIME at the start and drifts from there at the chosen rate.
mivo_test_master::MasterClockParameters timeline(const mivo_test_master::Options& o) {
    mivo_test_master::MasterClockParameters p;
    p.start_realtime_ns = o.start_realtime_ns.value_or(realtime_now());
    p.base_ns = o.base_ns.value_or(p.start_realtime_ns);
    p.ppm = o.ppm;
    p.step_ns = o.step_ns;
    if (o.step_at_s) {
        // The step is given in seconds after the start, on the realtime axis and not on the
        // master's: 2.5 becomes start + 2,500,000,000 ns.
        p.step_at_realtime_ns = p.start_realtime_ns + static_cast<std::int64_t>(*o.step_at_s * 1e9);
    }
    return p;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "mivo-ptp-test-master: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mivo_test_master;
    std::expected<Options, ParseExit> options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fputs(options.error().text.c_str(), options.error().code == 0 ? stdout : stderr);
        return options.error().code;
    }
    std::expected<PtpSockets, std::string> sockets = open_sockets(options->interface);
    if (!sockets) {
        return fail(sockets.error());
    }
    std::expected<mivo_ptp::ClockIdentity, std::string> identity =
        options->clock_id ? std::expected<mivo_ptp::ClockIdentity, std::string>(
                                mivo_ptp::clock_identity_from_u64(*options->clock_id))
                          : identity_from_mac(options->interface);
    if (!identity) {
        return fail(identity.error());
    }
    MasterClock clock(timeline(*options));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> mapping(nullptr, std::fclose);
    if (options->mapping_file) {
        mapping.reset(std::fopen(options->mapping_file->c_str(), "a"));
        if (!mapping) {
            return fail("cannot open " + *options->mapping_file);
        }
        std::fprintf(mapping.get(), "%s\n", parameters_json(clock, *identity, options->utc_offset).c_str());
    }
    mivo_tools::install_stop_handlers();
    TestMaster master(*options, std::move(*sockets), *identity, clock, mapping.get());
    std::expected<MasterCounts, std::string> counts = master.run(mivo_tools::stop_requested);
    if (!counts) {
        return fail(counts.error());
    }
    std::printf("syncs %llu\nfollow_ups %llu\nannounces %llu\ndelay_resps %llu\n"
                "send_stamp_misses %llu\nreceive_stamp_misses %llu\n",
                static_cast<unsigned long long>(counts->syncs), static_cast<unsigned long long>(counts->follow_ups),
                static_cast<unsigned long long>(counts->announces),
                static_cast<unsigned long long>(counts->delay_resps),
                static_cast<unsigned long long>(counts->send_stamp_misses),
                static_cast<unsigned long long>(counts->receive_stamp_misses));
    return 0;
}
