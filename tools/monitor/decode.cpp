/*
 * Turns the bytes of a saved stream into output lines. The whole input is read into memory first,
 * then one of two decoders is chosen, by a guess if the caller left it open, and a shared loop
 * drains it into the output. Items are shown as they are decoded, so lines may already be out when
 * an error is found. Errors are printed to stderr where they are noticed and travel up as the exit
 * status.
 */
#include "decode.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "slave_units.hpp"
#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/records.hpp"

namespace mivo_ptp_monitor::decode {
namespace {

constexpr std::uint8_t CLOCK_ID_HEADER[] = {0x00, 0x08, 0x02};

// Returns the failure status, so that a caller can report and leave in one statement.
int malformed(const std::string& name, const char* what, const mivo_ptp::DecodeError& error) {
    std::fprintf(stderr, "mivo-ptp-monitor: decode: %s: malformed %s: %s\n", name.c_str(), what,
                 error.describe().c_str());
    return options::EXIT_FAILURE_STATUS;
}

// A packet from which read_message gets no message shows nothing and is not an error: the exit
// status does not change.
void show(const mivo_ptp::Frame& frame, output::Output& output) {
    if (const auto* id = std::get_if<mivo_ptp::ClockIdFrame>(&frame)) {
        output.clock_id(*id);
    } else if (const auto* ack = std::get_if<mivo_ptp::SendTimeAckFrame>(&frame)) {
        output.send_time_ack(*ack);
    } else if (std::optional<message::ReceivedMessage> m =
                   message::read_message(std::get<mivo_ptp::PacketFrame>(frame))) {
        output.message(*m);
    }
}

// Both decoders have one shape: feed all, take until nothing is left, then
// check that nothing was left half-done.
template <typename Decoder, typename Show>
int drain(Decoder& decoder, std::span<const std::uint8_t> bytes, const std::string& name,
          const char* what, Show show_one) {
    decoder.feed(bytes);
    for (;;) {
        auto next = decoder.next();
        // The result has two layers: an error outside means malformed input, an empty value inside
        // means that no whole item is left. Hence the double dereference below.
        if (!next) {
            return malformed(name, what, next.error());
        }
        if (!*next) {
            break;
        }
        show_one(**next);
    }
    // Catches input that stops in the middle of an item, such as a file cut short.
    if (std::expected<void, mivo_ptp::DecodeError> done = decoder.finish(); !done) {
        return malformed(name, what, done.error());
    }
    return options::EXIT_OK;
}

std::expected<std::vector<std::uint8_t>, std::string> read_all(const std::string& file) {
    std::FILE* in = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        return std::unexpected(file + ": " + std::strerror(errno));
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, in)) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // fread returns 0 at the end and on an error alike, so the stream must be asked which it was,
    // and before fclose ends it.
    bool failed = std::ferror(in) != 0;
    // stdin was not opened here, so it is left open.
    if (in != stdin) {
        std::fclose(in);
    }
    if (failed) {
        return std::unexpected(file + ": read failed");
    }
    return bytes;
}

}  // namespace

options::DecodeInput guess_input(std::span<const std::uint8_t> bytes) {
    // The size is tested first so that memcmp does not read past a shorter input; an empty file
    // therefore counts as records.
    bool clock_id = bytes.size() >= 3 && std::memcmp(bytes.data(), CLOCK_ID_HEADER, 3) == 0;
    return clock_id ? options::DecodeInput::Frames : options::DecodeInput::Records;
}

int decode_bytes(std::span<const std::uint8_t> bytes, options::DecodeInput input,
                 output::Output& output, const std::string& name) {
    // guess_input returns Frames or Records, so Auto is settled before the choice below.
    if (input == options::DecodeInput::Auto) {
        input = guess_input(bytes);
    }
    if (input == options::DecodeInput::Frames) {
        mivo_ptp::FrameDecoder frames;
        return drain(frames, bytes, name, "frame",
                     [&](const mivo_ptp::Frame& f) { show(f, output); });
    }
    mivo_ptp::RecordDecoder records;
    return drain(records, bytes, name, "log record",
                 [&](const mivo_ptp::LogRecord& r) { output.record(r); });
}

int run(const options::DecodeOptions& options, output::Output& output) {
    std::expected<std::vector<std::uint8_t>, std::string> bytes = read_all(options.file);
    if (!bytes) {
        std::fprintf(stderr, "mivo-ptp-monitor: decode: %s\n", bytes.error().c_str());
        return options::EXIT_FAILURE_STATUS;
    }
    return decode_bytes(*bytes, options.input, output, options.file == "-" ? "stdin" : options.file);
}

}  // namespace mivo_ptp_monitor::decode
