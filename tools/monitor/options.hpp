// The monitor's command line, and the helper's options taken from it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mivo_ptp/helper_options.hpp"
#include "mivo_ptp/slave_options.hpp"

namespace mivo_ptp_monitor::options {

enum class ColorMode { Auto, Always, Never };
enum class DecodeInput { Auto, Frames, Records };

/// `mivo-ptp-monitor decode`: a saved helper stream turned into lines.
struct DecodeOptions {
    std::string file;  // "-": standard input
    DecodeInput input = DecodeInput::Auto;
};

/// Exit statuses, as --help and the manual page list them.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;
inline constexpr int EXIT_USAGE = 2;

struct Options {
    /// Passed to the helper.
    std::vector<std::string> interfaces;
    std::optional<std::string> clock_id;
    std::optional<std::uint32_t> ttl;
    bool verbose = false;
    /// "user" or "kernel" for the helper's --timestamps; empty: not passed.
    /// The command line gives "kernel" unless told otherwise.
    std::string timestamps;
    /// Pass --kernel-filter to the helper; the command line sets it unless
    /// told --no-kernel-filter.
    bool kernel_filter = false;
    /// The helper binary; empty: the installed one, else the build tree's.
    std::string helper;

    /// --profile first, then --domain, --delay-mechanism, --announce-timeout
    /// and --dscp over it.
    std::uint8_t domain = 0;
    mivo_ptp::DelayMechanism delay_mechanism = mivo_ptp::DelayMechanism::e2e;
    int announce_receipt_timeout = 3;
    std::optional<int> dscp_event, dscp_general;
    bool delay = true;
    bool json = false;
    std::optional<double> duration_s;
    std::optional<std::uint64_t> count;
    ColorMode color = ColorMode::Auto;

    /// Seconds between summary lines; 0: one per exchange.
    double summary_interval_s = 1;
    /// Only summaries and errors.
    bool quiet = false;
    /// Helper records at or above this level (numerically at or below it).
    std::uint8_t max_level = 4;
    /// log2 seconds between DELAY_REQs instead of the master's.
    std::optional<std::int8_t> delay_req_interval;
    /// p2p: log2 seconds between the clock's PDELAY_REQs.
    std::int8_t pdelay_req_interval = 0;
    std::optional<std::string> plot;

    std::optional<DecodeOptions> decode;
};

/// The options, or the exit status to end with at once: 0 after --help or
/// --version, 2 after a usage error (one line on stderr and the pointer to
/// --help).
std::expected<Options, int> parse(int argc, char** argv);

/// The helper's options as the library takes them.
mivo_ptp::HelperOptions helper_options(const Options& options);

/// The helper's command line for these options (program path first).
std::vector<std::string> helper_argv(const Options& options, const std::string& helper_path);

}  // namespace mivo_ptp_monitor::options
