// Starts the installed helper with an argument it refuses and prints what the
// library decoded: each log record's text and how the helper ended. Needs no
// rights: the helper fails before it opens a socket.
#include <chrono>
#include <cstdio>
#include <expected>
#include <string>

#include "mivo_ptp/session.hpp"

int main(int argc, char** argv) {
#ifdef MIVO_HELPER
    std::string helper = argc > 1 ? argv[1] : MIVO_HELPER;
#else
    if (argc < 2) {
        std::fprintf(stderr, "usage: consumer HELPER\n");
        return 2;
    }
    std::string helper = argv[1];
#endif
    std::expected<mivo_ptp::HelperSession, std::string> session =
        mivo_ptp::HelperSession::start({helper, "--no-such-option"});
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().c_str());
        return 1;
    }
    std::expected<mivo_ptp::SessionOutput, mivo_ptp::WaitError> output =
        session->collect_until_exit(std::chrono::seconds(10));
    if (!output) {
        std::fprintf(stderr, "%s\n", output.error().message.c_str());
        return 1;
    }
    for (const mivo_ptp::LogRecord& record : output->records) {
        std::printf("record: %s\n", record.text.c_str());
    }
    std::printf("helper %s\n", output->exit.describe().c_str());
    return 0;
}
