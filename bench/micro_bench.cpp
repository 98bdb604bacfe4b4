// Micro-benchmarks of the pieces on the helper's per-message paths: the PTP
// parser per message type, log record building (the warning path and the
// -v trace paths) and the assembly of the frames it writes.
#include <array>
#include <vector>

#include <benchmark/benchmark.h>

#include "frame.hpp"
#include "log.hpp"
#include "mivo_ptp/ptp.hpp"
#include "parse.hpp"

namespace {

using mivo_ptp_helper::parse::PtpMessage;

const mivo_ptp::ClockIdentity SOURCE = mivo_ptp::clock_identity_from_u64(0x001122fffe334455);
const mivo_ptp::PortIdentity REQUESTER{mivo_ptp::clock_identity_from_u64(0x0a0b0cfffe0d0e0f), 1};

// Gives the benchmarks a well-formed message for a type. A type without a case of its own gets the
// default message, whose type is 12 whatever was asked for.
std::vector<std::uint8_t> message_of_type(int type) {
    switch (type) {
    case mivo_ptp::PTP_SYNC:
        return mivo_ptp::build_sync(SOURCE, 1, 7, 0, {12, 34});
    case mivo_ptp::PTP_DELAY_REQ:
        return mivo_ptp::build_delay_req(SOURCE, 1, 7, 0, {12, 34});
    case mivo_ptp::PTP_FOLLOW_UP:
        return mivo_ptp::build_follow_up(SOURCE, 1, 7, 0, {12, 34});
    case mivo_ptp::PTP_DELAY_RESP:
        return mivo_ptp::build_delay_resp(SOURCE, 1, 7, 0, {12, 34}, REQUESTER);
    case mivo_ptp::PTP_ANNOUNCE:
        return mivo_ptp::build_announce(SOURCE, 1, 7, 0, {});
    default: {
        // A message whose body the parser does not read (signaling, 12).
        mivo_ptp::PtpHeader h = mivo_ptp::make_header(12, {SOURCE, 1}, 7, 0);
        std::array<std::uint8_t, 10> body{};
        // The length field counts header and body together: 34 + 10 = 44 bytes.
        h.message_length = static_cast<std::uint16_t>(mivo_ptp::PTP_HEADER_SIZE + body.size());
        return mivo_ptp::build_message(h, body);
    }
    }
}

// The type comes from the Arg values registered below. The message is built before the loop, so
// the timed part is the parse and the making and destroying of its result.
void BM_PtpMessageParse(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = message_of_type(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::expected<PtpMessage, mivo_ptp_helper::IoError> m = PtpMessage::parse(bytes);
        // Makes the compiler treat the result as used; otherwise it could drop a parse whose
        // outcome nobody reads.
        benchmark::DoNotOptimize(m);
    }
    state.SetLabel(std::string(mivo_ptp::message_type_name(static_cast<std::uint8_t>(state.range(0)))));
}
// Registers one run per type. The last one, 12, takes the default branch of message_of_type and
// shows the cost for a message whose body is left unread.
BENCHMARK(BM_PtpMessageParse)
    ->Arg(mivo_ptp::PTP_SYNC)
    ->Arg(mivo_ptp::PTP_DELAY_REQ)
    ->Arg(mivo_ptp::PTP_FOLLOW_UP)
    ->Arg(mivo_ptp::PTP_DELAY_RESP)
    ->Arg(mivo_ptp::PTP_ANNOUNCE)
    ->Arg(12);

// Times the rejecting path: 20 bytes are fewer than the 34 of a PTP header, so the result is an
// error, and building that error is part of the time.
void BM_PtpMessageParseTooShort(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes(20, 0);
    for (auto _ : state) {
        std::expected<PtpMessage, mivo_ptp_helper::IoError> m = PtpMessage::parse(bytes);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_PtpMessageParseTooShort);

// Shared by the three record benchmarks and overwritten in each iteration. Being static, it adds
// neither allocation nor clearing to the timed loops.
std::array<std::uint8_t, mivo_ptp_helper::LOG_BUFFER_SIZE> record_buffer;

// The warning written for an invalid datagram.
void BM_BuildRecordWarning(benchmark::State& state) {
    // A named variable and not a literal in the call, because make_format_args takes its arguments
    // by reference.
    const std::string_view reason = "Too short PTP message 20 < 34";
    for (auto _ : state) {
        std::size_t n = mivo_ptp_helper::build_record(
            record_buffer, mivo_ptp_helper::LogLevel::Warn, "helpers/ptp/relay.cpp", "mivo_ptp_helper", 210,
            "Received invalid PTP message: {}", fmt::make_format_args(reason));
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BuildRecordWarning);

// The first -v trace record of a received datagram.
void BM_BuildRecordReceiveTrace(benchmark::State& state) {
    // The five values are set up outside the loop, so the time is that of formatting a mix of
    // numbers and strings into the record.
    std::size_t bytes = 44;
    std::string_view socket = "EventSocket";
    std::size_t position = 0;
    std::string_view from = "10.200.1.2:319";
    std::uint64_t t = 123'456'789'012'345;
    for (auto _ : state) {
        std::size_t n = mivo_ptp_helper::build_record(
            record_buffer, mivo_ptp_helper::LogLevel::Trace, "helpers/ptp/relay.cpp", "mivo_ptp_helper", 200,
            "Received {} bytes from {} socket for interface {} from {} at {}",
            fmt::make_format_args(bytes, socket, position, from, t));
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BuildRecordReceiveTrace);

// The second -v trace record: the multi-line dump of a parsed Sync.
void BM_BuildRecordMessageDump(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = message_of_type(mivo_ptp::PTP_SYNC);
    // Parsed once, ahead of the loop, so that only the formatting of m is timed. The dereference
    // relies on the parser accepting what build_sync makes; an error here would leave no message
    // to read.
    const PtpMessage m = *PtpMessage::parse(bytes);
    for (auto _ : state) {
        std::size_t n = mivo_ptp_helper::build_record(record_buffer, mivo_ptp_helper::LogLevel::Trace,
                                                      "helpers/ptp/relay.cpp", "mivo_ptp_helper", 212,
                                                      "Received PTP message {}", fmt::make_format_args(m));
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BuildRecordMessageDump);

// Shared by the packet and acknowledgement benchmarks. The clock id benchmark has a small buffer
// of its own, sized to its frame.
std::array<std::uint8_t, mivo_ptp_helper::STDIO_BUFFER_SIZE> frame_buffer;

// The datagram is prepared once; the loop times putting it into a frame, with the socket type, the
// interface position and the time held constant.
void BM_AssemblePacketFrame(benchmark::State& state) {
    const std::vector<std::uint8_t> datagram = message_of_type(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::span<const std::uint8_t> f = mivo_ptp_helper::assemble_packet_frame(
            frame_buffer, mivo_ptp_helper::io::SocketType::EventSocket, 0, 123'456'789, datagram);
        benchmark::DoNotOptimize(f);
    }
    // Lets the library report bytes per second. 12 bytes are added to the datagram, so a Sync of
    // 44 bytes counts as 56 per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (datagram.size() + 12)));
}
// A Sync and the longer Announce show how the cost changes with the length of the datagram.
BENCHMARK(BM_AssemblePacketFrame)->Arg(mivo_ptp::PTP_SYNC)->Arg(mivo_ptp::PTP_ANNOUNCE);

// This frame carries no datagram, so there is nothing to vary and one run without arguments is
// enough.
void BM_AssembleSendTimeAckFrame(benchmark::State& state) {
    for (auto _ : state) {
        std::span<const std::uint8_t> f =
            mivo_ptp_helper::assemble_send_time_ack_frame(frame_buffer, 123'456'789, 1, 0, 258);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_AssembleSendTimeAckFrame);

// The identity is fixed and the buffer lives outside the loop, which leaves the assembly as the
// timed work.
void BM_AssembleClockIdFrame(benchmark::State& state) {
    std::array<std::uint8_t, mivo_ptp_helper::CLOCK_ID_FRAME_SIZE> buffer{};
    const mivo_ptp_helper::ClockIdentity id{0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    for (auto _ : state) {
        std::span<const std::uint8_t> f = mivo_ptp_helper::assemble_clock_id_frame(buffer, id);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_AssembleClockIdFrame);

}  // namespace

// Expands to a main that reads the library's own flags, such as --benchmark_filter, and runs what
// the BENCHMARK lines registered.
BENCHMARK_MAIN();
