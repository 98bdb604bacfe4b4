// mivo-ptp-monitor: a main process for mivo-ptp-helper that shows what the
// helper relays and measures the path delay to a PTP master.
#include <cstdio>
#include <expected>

#include "decode.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "output.hpp"

int main(int argc, char** argv) {
    namespace m = mivo_ptp_monitor;
    std::expected<m::options::Options, int> options = m::options::parse(argc, argv);
    if (!options) {
        return options.error();
    }
    bool color = !options->json && m::output::use_color(options->color, stdout);
    m::output::Output output(options->json, {color}, stdout,
                             {options->quiet, options->max_level});
    if (options->decode) {
        output.without_wall_clock();
        return m::decode::run(*options->decode, output);
    }
    output.identity_with_records();
    return m::monitor::run(*options, output);
}
