/*
 * Supplies the constant table that drives the bench report. The report program walks the rows in
 * order, joins each row's scenario and metric with a relay name to look up the samples, and judges
 * the medians by the row's target and bound. Nothing here is computed or changed at run time, so
 * adding, moving or retuning a figure is an edit to the table alone. The lookup is by exact text,
 * so a row whose names match no line of the results file is dropped from the output without a
 * message.
 */
#include "report_table.hpp"

namespace mivo_bench {

namespace {

// Fields are given by position, and six of the eight are strings, so two swapped ones would still
// compile. The bound is read for the two ratio targets only; elsewhere 0 fills the place. Latency
// and CPU use an upper bound and rates a lower one: 96000 msg/s against a baseline of 100000 is
// 0.96 and meets 0.95. The same scenario and metric may occur twice, as relayed_rate does: both
// rows read the same samples, but the second judges the --kernel-filter helper. Any `judged` text
// other than "helper-kf" is treated as the default helper.
constexpr ReportRow ROWS[] = {
    {"a", "p50_us", "a. receive latency p50 @10k/s", "us", Target::RatioAtMost, 1.10, "a.p50", "helper"},
    {"a", "p99_us", "a. receive latency p99 @10k/s", "us", Target::RatioAtMost, 1.10, "a.p99", "helper"},
    {"a", "max_us", "a. receive latency max @10k/s", "us", Target::None, 0, "", "helper"},
    {"a", "loss_pct", "a. loss @10k/s", "%", Target::None, 0, "", "helper"},
    {"b", "relayed_rate", "b. flood: relayed rate", "msg/s", Target::RatioAtLeast, 0.95, "b.rate", "helper"},
    {"b", "generator_rate", "b. flood: generator rate", "msg/s", Target::None, 0, "", "helper"},
    {"b", "loss_pct", "b. flood: loss", "%", Target::None, 0, "", "helper"},
    {"b", "cpu_us_per_relayed", "b. flood: CPU / relayed datagram", "us", Target::None, 0, "", "helper"},
    {"b", "cpu_share_pct", "b. flood: CPU share over the run", "%", Target::None, 0, "", "helper"},
    {"c", "p50_us", "c. send latency p50 @2.5k/s", "us", Target::RatioAtMost, 1.10, "c.p50", "helper"},
    {"c", "p99_us", "c. send latency p99 @2.5k/s", "us", Target::None, 0, "", "helper"},
    {"c", "max_us", "c. send latency max @2.5k/s", "us", Target::None, 0, "", "helper"},
    {"c", "acks_per_frame", "c. acknowledgements per frame", "", Target::None, 0, "", "helper"},
    {"d1", "p50_us", "d. 1 interface: latency p50", "us", Target::None, 0, "d1.p50", "helper"},
    {"d1", "p99_us", "d. 1 interface: latency p99", "us", Target::None, 0, "", "helper"},
    {"d16", "p50_us", "d. 16 interfaces: latency p50", "us", Target::None, 0, "d16.p50", "helper"},
    {"d16", "p99_us", "d. 16 interfaces: latency p99", "us", Target::None, 0, "", "helper"},
    {"d64", "p50_us", "d. 64 interfaces: latency p50", "us", Target::None, 0, "d64.p50", "helper"},
    {"d64", "p99_us", "d. 64 interfaces: latency p99", "us", Target::None, 0, "", "helper"},
    {"alloc", "allocs_per_datagram", "heap allocations / relayed datagram", "", Target::Zero, 0, "alloc.rx", "helper"},
    {"alloc", "frees_per_datagram", "heap frees / relayed datagram", "", Target::Zero, 0, "", "helper"},
    {"alloc", "allocs_per_send", "heap allocations / sent message", "", Target::Zero, 0, "alloc.tx", "helper"},
    {"alloc", "frees_per_send", "heap frees / sent message", "", Target::Zero, 0, "", "helper"},
    {"sys", "recvfrom_per_datagram", "recvfrom / datagram (burst)", "", Target::None, 0, "", "helper"},
    {"sys", "write_per_datagram", "write / datagram (burst)", "", Target::None, 0, "", "helper"},
    {"sys", "poll_per_datagram", "poll / datagram (burst)", "", Target::None, 0, "", "helper"},
    {"sys", "other_per_datagram", "other syscalls / datagram (burst)", "", Target::None, 0, "", "helper"},
    {"sys", "total_per_datagram", "all syscalls / datagram (burst)", "", Target::None, 0, "sys", "helper"},
    {"instr", "instructions_per_datagram", "user instructions / datagram", "", Target::RatioAtMost, 1.5, "instr", "helper"},
    {"b", "peak_rss_kb", "peak RSS (VmHWM, after flood)", "kB", Target::None, 0, "rss", "helper"},
    {"size", "stripped_bytes", "stripped binary size", "bytes", Target::None, 0, "size", "helper"},
    {"b", "relayed_rate", "b. flood: relayed rate, kernel stamps + filter", "msg/s", Target::RatioAtLeast, 1.5,
     "kf.b.rate", "helper-kf"},
    {"alloc", "allocs_per_datagram", "heap allocations / datagram, kernel stamps + filter", "", Target::Zero, 0,
     "kf.alloc.rx", "helper-kf"},
    {"sys", "total_per_datagram", "all syscalls / datagram, kernel stamps + filter", "", Target::None, 0, "kf.sys",
     "helper-kf"},
    {"storm", "cpu_ms_per_s", "storm: CPU / s (proc stat)", "ms", Target::RatioAtMost, 0.2, "kf.storm.cpu", "helper-kf"},
    {"storm", "sched_cpu_ms_per_s", "storm: CPU / s (schedstat)", "ms", Target::None, 0, "", "helper-kf"},
    {"storm", "cpu_us_per_dropped", "storm: CPU / dropped datagram", "us", Target::None, 0, "", "helper-kf"},
    {"storm", "p50_us", "storm: SYNC latency p50", "us", Target::None, 0, "kf.storm.p50", "helper-kf"},
    {"storm", "p99_us", "storm: SYNC latency p99", "us", Target::None, 0, "", "helper-kf"},
    {"quiet", "sched_cpu_ms_per_s", "no storm: CPU / s (schedstat)", "ms", Target::None, 0, "", "helper-kf"},
    {"quiet", "p50_us", "no storm: SYNC latency p50", "us", Target::None, 0, "kf.quiet.p50", "helper-kf"},
    {"quiet", "p99_us", "no storm: SYNC latency p99", "us", Target::None, 0, "", "helper-kf"},
};

}  // namespace

// The span refers to the table itself, which has static storage, so callers may keep it and its
// string views for the whole run. Its length comes from the array, so a new row needs no count to
// be updated.
std::span<const ReportRow> report_rows() { return ROWS; }

}  // namespace mivo_bench
