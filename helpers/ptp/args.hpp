// The command line: the interfaces to serve, the clock identity, the TTL of
// outgoing packets, whether per-packet trace records are wanted, and the
// opt-in modes (kernel stamps and filter, unicast, peer delay, DSCP). Parsing is
// strict: exact, case-sensitive option names, an option's value is always the
// next argument, and the first problem ends the parse with an `Error`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "format.hpp"

namespace mivo_ptp_helper::args {

// Where the receive and send times of PTP messages come from: the helper's own
// monotonic-clock reading next to the system call (`User`, the default), or
// the software stamps the kernel takes in its network stack (`Kernel`).
enum class TimestampMode : std::uint8_t {
    User,
    Kernel,
};

struct Args {
    // Names given with -i/--interface, in command-line order, duplicates kept.
    std::vector<std::string> interfaces;
    // Whether the relay loop writes its per-packet trace records.
    bool verbose = false;
    // 0 means that no clock identity was given.
    std::uint64_t clock_id = 0;
    // Passed to socket setup unchecked.
    std::uint32_t ttl = 1;
    // "--timestamps user|kernel"; a later occurrence replaces an earlier one.
    TimestampMode timestamps = TimestampMode::User;
    // Whether each socket gets the kernel filter that discards what the
    // relay would discard silently (--kernel-filter).
    bool kernel_filter = false;
    // --unicast: received datagrams are framed with their sender and whether
    // they came to the group or to this host, and the main process may send
    // to a unicast address it has heard from.
    bool unicast = false;
    // --peer-delay: the sockets also join the peer-delay group, and the
    // peer-delay messages of the main process go there.
    bool peer_delay = false;
    // The DSCP of the event and the general socket (0 to 63), from
    // --dscp, --dscp-event and --dscp-general; unset: the system's default.
    std::optional<std::uint8_t> dscp_event = std::nullopt;
    std::optional<std::uint8_t> dscp_general = std::nullopt;
};

// The largest DSCP: the code point is the upper six bits of the TOS byte.
inline constexpr std::uint8_t MAX_DSCP = 63;

// Records the process's argument list. Called once by the process entry,
// before anything reads the command line; the strings must outlive the process
// (they are the ones the C entry point received).
void set_process_args(int argc, const char* const* argv);

// Parses the recorded process arguments and logs the result at info level.
Result<Args> parse_args();

// As `parse_args`, on a given list whose first element is the program name
// (the list may be empty).
Result<Args> parse_args_from(std::span<const char* const> argv);

// Unsigned conversion in bases 2 to 36: one optional leading '+', then at
// least one digit of the base; leading zeros are allowed and never overflow.
// The text is read left to right and the first problem found is reported.
std::expected<std::uint64_t, IntParseError> parse_u64(std::string_view text, unsigned radix);
std::expected<std::uint32_t, IntParseError> parse_u32(std::string_view text, unsigned radix);

}  // namespace mivo_ptp_helper::args

// The diagnostic rendering of `Args`, one field per line:
//
//   Args {
//       interfaces: [
//           "eth0",
//       ],
//       verbose: false,
//       clock_id: 0,
//       ttl: 2,
//   }
//
// A field that keeps its default and was added after ttl (timestamps,
// kernel_filter, unicast, peer_delay, dscp_event, dscp_general) is not
// shown, so the rendering of a default command line stays what it always
// was; otherwise it follows ttl, in that order, e.g. "    timestamps: kernel,",
// "    kernel_filter: true,", "    unicast: true,", "    peer_delay: true,",
// "    dscp_event: 46," and "    dscp_general: 0,".
// Inside the quotes, '"' and '\\' are preceded by a backslash, NUL, tab, CR and
// LF appear as \0 \t \r \n, and every other character that is not printable
// as \u{hex}. Written straight into the output, without an intermediate text.
template <>
struct fmt::formatter<mivo_ptp_helper::args::Args> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    fmt::format_context::iterator format(const mivo_ptp_helper::args::Args& args,
                                         fmt::format_context& ctx) const;
};
