#include "report_table.hpp"

namespace mivo_bench {

namespace {

constexpr ReportRow ROWS[] = {
    {"a", "p50_us", "a. receive latency p50 @10k/s", "us", Target::RatioAtMost, 1.10, "a.p50"},
    {"a", "p99_us", "a. receive latency p99 @10k/s", "us", Target::RatioAtMost, 1.10, "a.p99"},
    {"a", "max_us", "a. receive latency max @10k/s", "us", Target::None, 0, ""},
    {"a", "loss_pct", "a. loss @10k/s", "%", Target::None, 0, ""},
    {"b", "relayed_rate", "b. flood: relayed rate", "msg/s", Target::RatioAtLeast, 0.95, "b.rate"},
    {"b", "generator_rate", "b. flood: generator rate", "msg/s", Target::None, 0, ""},
    {"b", "loss_pct", "b. flood: loss", "%", Target::None, 0, ""},
    {"c", "p50_us", "c. send latency p50 @2.5k/s", "us", Target::RatioAtMost, 1.10, "c.p50"},
    {"c", "p99_us", "c. send latency p99 @2.5k/s", "us", Target::None, 0, ""},
    {"c", "max_us", "c. send latency max @2.5k/s", "us", Target::None, 0, ""},
    {"c", "acks_per_frame", "c. acknowledgements per frame", "", Target::None, 0, ""},
    {"d1", "p50_us", "d. 1 interface: latency p50", "us", Target::None, 0, "d1.p50"},
    {"d1", "p99_us", "d. 1 interface: latency p99", "us", Target::None, 0, ""},
    {"d16", "p50_us", "d. 16 interfaces: latency p50", "us", Target::None, 0, "d16.p50"},
    {"d16", "p99_us", "d. 16 interfaces: latency p99", "us", Target::None, 0, ""},
    {"d64", "p50_us", "d. 64 interfaces: latency p50", "us", Target::None, 0, "d64.p50"},
    {"d64", "p99_us", "d. 64 interfaces: latency p99", "us", Target::None, 0, ""},
    {"alloc", "allocs_per_datagram", "heap allocations / relayed datagram", "", Target::Zero, 0, "alloc.rx"},
    {"alloc", "frees_per_datagram", "heap frees / relayed datagram", "", Target::Zero, 0, ""},
    {"alloc", "allocs_per_send", "heap allocations / sent message", "", Target::Zero, 0, "alloc.tx"},
    {"alloc", "frees_per_send", "heap frees / sent message", "", Target::Zero, 0, ""},
    {"sys", "recvfrom_per_datagram", "recvfrom / datagram (burst)", "", Target::None, 0, ""},
    {"sys", "write_per_datagram", "write / datagram (burst)", "", Target::None, 0, ""},
    {"sys", "poll_per_datagram", "poll / datagram (burst)", "", Target::None, 0, ""},
    {"sys", "other_per_datagram", "other syscalls / datagram (burst)", "", Target::None, 0, ""},
    {"sys", "total_per_datagram", "all syscalls / datagram (burst)", "", Target::None, 0, "sys"},
    {"instr", "instructions_per_datagram", "user instructions / datagram", "", Target::RatioAtMost, 1.5, "instr"},
    {"b", "peak_rss_kb", "peak RSS (VmHWM, after flood)", "kB", Target::None, 0, "rss"},
    {"size", "stripped_bytes", "stripped binary size", "bytes", Target::None, 0, "size"},
};

}  // namespace

std::span<const ReportRow> report_rows() { return ROWS; }

}  // namespace mivo_bench
