// A stand-in helper for the clock driver's tests. The clock starts it with
// the helper's options, which it ignores except for logging them; what it
// does comes from MIVO_FAKE_PLAN, comma-separated steps done in order:
//   id=HEX16      write a CLOCK_ID frame with that identity
//   fail=TEXT     log "Exited with error: TEXT" at error level, exit 0
//   refuse        log the helper's refusal of an unknown argument, exit 0
//   serve         read stdin to its end, log the hang-up chain, exit 0
//   drain         read stdin to its end
//   sleep=MS      wait
//   exit=N        exit with status N
// MIVO_FAKE_LOG, when set, names a file to which each start appends its
// arguments as one line, so that a test can see every helper's command line.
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
        } else if (step == "serve") {
            drain_stdin();
            log_error("Failed polling\n\nCaused by:\n\n  Hang up during polling on stdin for "
                      "interface 0\n");
            return 0;
        } else if (step == "drain") {
            drain_stdin();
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
