// mivo-cross-traffic: parse, run the sender or the sink until the duration
// or a signal, print the counts.
#include <cstdio>
#include <string>
#include <vector>

#include "traffic.hpp"

// Turns the arguments into Options, runs the chosen mode and prints its counts as one JSON line.
int main(int argc, char** argv) {
    using namespace mivo_cross_traffic;
    std::expected<Options, ParseExit> options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        // Help that was asked for is output; a usage error is not.
        std::fputs(options.error().text.c_str(), options.error().code == 0 ? stdout : stderr);
        return options.error().code;
    }
    // Must come before the run: from here a signal sets the flag instead of ending the process, so
    // the counts can still be printed.
    mivo_tools::install_stop_handlers();
    std::expected<Counts, std::string> counts = options->mode == Mode::send
                                                    ? run_sender(*options, mivo_tools::stop_requested)
                                                    : run_sink(*options, mivo_tools::stop_requested);
    if (!counts) {
        std::fprintf(stderr, "mivo-cross-traffic: %s\n", counts.error().c_str());
        return 1;
    }
    std::printf("%s\n", counts_json(options->mode, *counts).c_str());
    return 0;
}
