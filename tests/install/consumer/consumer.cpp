// Starts the installed helper with an argument it refuses and prints what the
// library decoded: each log record's text and how the helper ended. Needs no
// rights: the helper fails before it opens a socket. With --find-helper it
// prints the helper the library finds by itself.
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

#include "mivo_ptp/helper_options.hpp"
#include "mivo_ptp/session.hpp"

int main(int argc, char** argv) {
    // The library's own lookup, as an application that names no helper.
    if (argc > 1 && std::string(argv[1]) == "--find-helper") {
        std::expected<std::filesystem::path, std::string> found = mivo_ptp::find_helper("");
        std::printf("%s\n", found ? found->c_str() : found.error().c_str());
        return found ? 0 : 1;
    }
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
