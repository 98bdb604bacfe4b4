/*
 * Turns the command line into a MeasureOptions in one pass from left to right: the scenario, then
 * pairs of option and value up to "--", then the relay command word for word. An error ends the
 * parse with a text, so the caller gets either a full set of options or none. Options that are not
 * given keep the defaults of the struct.
 */
#include "measure_options.hpp"

#include <cstdlib>
#include <string_view>

namespace mivo_bench {

std::expected<MeasureOptions, std::string> parse_measure_options(int argc, char** argv) {
    MeasureOptions o;
    if (argc < 2) {
        return std::unexpected("no scenario");
    }
    o.scenario = argv[1];
    int i = 2;
    for (; i < argc; ++i) {
        std::string_view opt = argv[i];
        if (opt == "--") {
            // Steps over "--", so that the loop below begins with the relay's program; with "flood
            // --rate 5 -- relay", i goes from 4 to 5.
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            return std::unexpected("no value for " + std::string(opt));
        }
        std::string value = argv[++i];
        // Converted before the option is known; the options that take text leave the number
        // unused.
        std::uint64_t number = std::strtoull(value.c_str(), nullptr, 10);
        if (opt == "--peer-ns") {
            o.peer.netns = value;
        } else if (opt == "--peer-if") {
            o.peer.interface = value;
        } else if (opt == "--loadgen") {
            o.peer.loadgen = value;
        } else if (opt == "--rate") {
            o.rate = number;
        } else if (opt == "--duration-ms") {
            o.duration_ms = number;
        } else if (opt == "--count") {
            o.count = number;
        } else if (opt == "--bursts") {
            o.bursts = number;
        } else if (opt == "--storm-rate") {
            o.storm_rate = number;
        } else if (opt == "--samples") {
            o.samples_file = value;
        } else if (opt == "--alloc-file") {
            o.alloc_file = value;
        } else {
            return std::unexpected("unknown option " + std::string(opt));
        }
    }
    for (; i < argc; ++i) {
        o.relay.emplace_back(argv[i]);
    }
    // Reached both when "--" is absent and when nothing follows it.
    if (o.relay.empty()) {
        return std::unexpected("no relay command after --");
    }
    return o;
}

}  // namespace mivo_bench
