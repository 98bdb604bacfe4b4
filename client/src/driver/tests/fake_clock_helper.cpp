// A stand-in helper for the clock driver's tests. The clock starts it with
// the helper's options, which it ignores except for logging them; what it
// does comes from MIVO_FAKE_PLAN, comma-separated steps done in order:
//   id=HEX16      write a CLOCK_ID frame with that identity
//   fail=TEXT     log "Exited with error: TEXT" at error level, exit 0
//   refuse        log the helper's refusal of an unknown argument, exit 0
//   end=NAME      log the helper's final chain of one startup failure, exit
//                 0: norights (bind 319: EACCES), nointerface (none of the
//                 selected found), portinuse (bind 320: EADDRINUSE)
//   announce=D    write two ANNOUNCE frames of a master in domain D
//   serve         read stdin to its end, log the hang-up chain, exit 0
//   drain         read stdin to its end
//   sleep=MS      wait
//   warn=N        log N warnings "Received invalid PTP message: test N", as
//                 the helper does for every datagram of a flood
//   exit=N        exit with status N
// MIVO_FAKE_LOG, when set, names a file to which each start appends its
// arguments as one line, so that a test can see every helper's command line.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"
#include "mivo_ptp/records.hpp"

namespace {

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::exit(4);
        done += static_cast<std::size_t>(n);
    }
}

void log_error(const std::string& text) {
    write_all(2, mivo_ptp::encode_log_record(
                     {mivo_ptp::LEVEL_ERROR, "helpers/ptp/main.cpp", "mivo_ptp_helper", 40,
                      "Exited with error: " + text}));
}

void drain_stdin() {
    char buffer[4096];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
}

void log_arguments(int argc, char** argv) {
    const char* path = std::getenv("MIVO_FAKE_LOG");
    if (path == nullptr) return;
    std::ofstream log(path, std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
    log << "\n";
}

// Stamped with the monotonic clock, as the helper stamps what it receives.
std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void announce(std::uint8_t domain) {
    mivo_ptp::ClockIdentity master = mivo_ptp::clock_identity_from_u64(0x001122fffe334455);
    mivo_ptp::AnnounceFields fields;
    fields.grandmaster_identity = master;
    for (std::uint16_t seq = 0; seq < 2; ++seq) {
        write_all(1, mivo_ptp::encode_frame(mivo_ptp::PacketFrame{
                         true, 0, monotonic_ns(), mivo_ptp::build_announce(master, 1, seq, domain, fields)}));
    }
}

// The helper's own chains for the ends the supervisor tells apart.
int log_startup_failure(std::string_view name) {
    struct Chain {
        std::string_view name;
        const char* text;
    };
    static constexpr Chain CHAINS[] = {
        {"norights",
         "Failed creating event socket\n\nCaused by:\n\n  Failed to bind socket to port 319\n\n"
         "Caused by:\n\n  Permission denied (os error 13)\n"},
        {"nointerface",
         "Failed listing interfaces\n\nCaused by:\n\n  None of the selected network interfaces found\n"},
        {"portinuse",
         "Failed creating general socket\n\nCaused by:\n\n  Failed to bind socket to port 320\n\n"
         "Caused by:\n\n  Address already in use (os error 98)\n"},
    };
    for (const Chain& c : CHAINS) {
        if (c.name == name) {
            log_error(c.text);
            return 0;
        }
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    log_arguments(argc, argv);
    const char* plan_env = std::getenv("MIVO_FAKE_PLAN");
    std::string_view plan = plan_env != nullptr ? plan_env : "";
    while (!plan.empty()) {
        std::size_t comma = plan.find(',');
        std::string step(plan.substr(0, comma));
        plan = comma == std::string_view::npos ? std::string_view{} : plan.substr(comma + 1);
        if (step.starts_with("id=")) {
            mivo_ptp::ClockIdentity id =
                mivo_ptp::clock_identity_from_u64(std::stoull(step.substr(3), nullptr, 16));
            write_all(1, mivo_ptp::encode_frame(mivo_ptp::ClockIdFrame{id}));
        } else if (step.starts_with("fail=")) {
            log_error(step.substr(5));
            return 0;
        } else if (step == "refuse") {
            log_error("Failed parsing commandline parameters\n\nCaused by:\n\n  Unknown "
                      "command-line argument --bogus\n");
            return 0;
        } else if (step.starts_with("announce=")) {
            announce(static_cast<std::uint8_t>(std::stoi(step.substr(9))));
        } else if (step.starts_with("end=")) {
            return log_startup_failure(step.substr(4));
        } else if (step == "serve") {
            drain_stdin();
            log_error("Failed polling\n\nCaused by:\n\n  Hang up during polling on stdin for "
                      "interface 0\n");
            return 0;
        } else if (step == "drain") {
            drain_stdin();
        } else if (step.starts_with("warn=")) {
            for (int i = std::stoi(step.substr(5)); i > 0; --i) {
                write_all(2, mivo_ptp::encode_log_record(
                                 {mivo_ptp::LEVEL_WARN, "helpers/ptp/relay.cpp", "mivo_ptp_helper::relay",
                                  239, "Received invalid PTP message: test " + std::to_string(i)}));
            }
        } else if (step.starts_with("sleep=")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.substr(6))));
        } else if (step.starts_with("exit=")) {
            return std::stoi(step.substr(5));
        } else {
            return 2;
        }
    }
    return 0;
}
