#include "helper_end.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "channel/helper_end.hpp"
#include "mivo_ptp/helper_options.hpp"
#include "text_format.hpp"

namespace mivo_ptp_monitor::helper_end {

bool is_stdin_hang_up(const mivo_ptp::LogRecord& record) {
    // The namespace must be written out, since the bare name would also find this function.
    return mivo_ptp::is_stdin_hang_up(record);
}

// nullopt means that the end was orderly; a string is the complaint to show.
std::optional<std::string> check_stopped_end(const std::optional<mivo_ptp::LogRecord>& final_record,
                                             const mivo_ptp::ExitInfo& exit) {
    if (mivo_ptp::classify_exit(true, final_record, exit).kind == mivo_ptp::HelperEndKind::orderly) {
        return std::nullopt;
    }
    return fmt::format("the helper did not end as expected after its stdin was closed: it {}; {}",
                       exit.describe(), describe_final_record(final_record));
}

std::optional<std::string> rights_hint(const mivo_ptp::LogRecord& record) {
    return mivo_ptp::helper_end::rights_hint(record);
}

// Reads the count from a warning that stands for several: a text ending in " (12 since the last
// such warning)" gives 12. A record of another level or wording gives 0.
std::uint64_t stamp_fallbacks(const mivo_ptp::LogRecord& record) {
    constexpr std::string_view PREFIX = "Using the user-space ";
    constexpr std::string_view TAIL = " since the last such warning)";
    const std::string& t = record.text;
    // The last " (" is taken, so an earlier bracket in the text does no harm.
    std::size_t open = t.rfind(" (");
    if (record.level != mivo_ptp::LEVEL_WARN || !t.starts_with(PREFIX) || !t.ends_with(TAIL) ||
        open == std::string::npos) {
        return 0;
    }
    std::uint64_t n = 0;
    // Starts after the two characters of " (" and stops at the first non-digit: '1' gives 1, then
    // '2' gives 1 * 10 + 2 = 12.
    for (std::size_t i = open + 2; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        n = n * 10 + static_cast<std::uint64_t>(t[i] - '0');
    }
    return n;
}

std::string describe_final_record(const std::optional<mivo_ptp::LogRecord>& final_record) {
    if (!final_record) {
        return "it wrote no log record";
    }
    const mivo_ptp::LogRecord& r = *final_record;
    std::string out = fmt::format("its final record ({} {} {}:{}):", mivo_ptp::level_name(r.level),
                                  r.module_path, r.file, r.line);
    for (std::string_view line : text_format::split_lines(r.text)) {
        // An empty line stays empty instead of becoming four trailing spaces.
        out += line.empty() ? "\n" : fmt::format("\n    {}", line);
    }
    return out;
}

std::string describe_early_end(const std::optional<mivo_ptp::LogRecord>& final_record,
                               const mivo_ptp::ExitInfo& exit) {
    std::vector<std::string_view> chain =
        final_record ? mivo_ptp::helper_end::chain_of(*final_record) : std::vector<std::string_view>{};
    if (chain.empty()) {
        return fmt::format("the helper ended early: it {}; {}", exit.describe(),
                           describe_final_record(final_record));
    }
    std::string line = fmt::format("{}", fmt::join(chain, ": "));
    bool orderly = exit.exited && exit.code == 0;
    return orderly ? fmt::format("the helper ended early: {}", line)
                   : fmt::format("the helper ended early: {} (then {})", line, exit.describe());
}

}  // namespace mivo_ptp_monitor::helper_end
