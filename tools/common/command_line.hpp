// What the project's small tools share around CLI11: a command line parsed
// into what to print and the exit status when it does not run (so that the
// usage errors have table tests), and SIGINT/SIGTERM as a flag a run loop
// polls (no SA_RESTART: sleeps and polls return at once).
#pragma once

#include <CLI/CLI.hpp>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo_tools {

struct ParseExit {
    int code = 2;  // 0 for --help
    std::string text;
};

/// A usage error: "PROGRAM: PROBLEM", status 2.
inline ParseExit usage_error(std::string_view program, std::string_view problem) {
    return ParseExit{2, std::string(program) + ": " + std::string(problem) + "\n"};
}

/// Parses `args` (without the program's name) into `app`'s options; nullopt
/// when the command is to run.
inline std::optional<ParseExit> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                                   std::string_view program) {
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, app.help()};
    } catch (const CLI::ParseError& e) {
        return usage_error(program, std::string(e.what()) + "\nRun with --help for more information.");
    }
    return std::nullopt;
}

inline volatile std::sig_atomic_t stop_requested = 0;

inline void install_stop_handlers() {
    struct sigaction sa{};
    sa.sa_handler = [](int) { stop_requested = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace mivo_tools
