// Fuzz target: the client library's stream decoders, the frame decoder of
// the helper's standard output and the record decoder of its standard error.
//
// Input: byte 0 (low three bits) says how many chunk sizes follow, one byte
// each; the rest is the stream, fed to both decoders in pieces of those sizes
// in turn (all at once when there are none). For each decoder:
//   - every unit it returns, encoded again, is the stream's bytes at the
//     position it was taken from, and the position advances by its size;
//   - the outcome does not depend on the piece sizes: the stream fed whole
//     gives the same units and the same error;
//   - the outcome is the one the layout calls for, walked here on its own:
//     units while the headers are valid, the error at the first invalid one,
//     or a remainder that is left buffered;
//   - an error stays: later calls return it, later bytes are ignored, and
//     finishing the stream reports it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/records.hpp"
#include "mivo_ptp/wire.hpp"
#include "support.hpp"

namespace {

using mivo_fuzz::check;
using mivo_ptp::DecodeError;

using Bytes = std::span<const std::uint8_t>;

std::size_t be(Bytes d, std::size_t at, std::size_t width) {
    std::size_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        v = (v << 8) | d[at + i];
    }
    return v;
}

// What a whole run of one decoder came to.
struct Run {
    std::vector<std::vector<std::uint8_t>> units;  // each unit re-encoded
    std::optional<DecodeError> error;
    std::size_t buffered = 0;
    bool operator==(const Run&) const = default;
};

std::vector<std::uint8_t> encode(const mivo_ptp::Frame& f) { return mivo_ptp::encode_frame(f); }
std::vector<std::uint8_t> encode(const mivo_ptp::LogRecord& r) { return mivo_ptp::encode_log_record(r); }

std::size_t describe_size(const mivo_ptp::Frame& f) { return mivo_ptp::describe(f).size(); }
std::size_t describe_size(const mivo_ptp::LogRecord& r) { return mivo_ptp::describe(r).size(); }

// Takes every unit the decoder has; checks each against the stream.
template <typename Decoder>
void drain(Decoder& d, Bytes stream, Run& run) {
    for (;;) {
        std::uint64_t before = d.offset();
        auto got = d.next();
        if (!got) {
            check(got.error().offset == before, "an error names the position of its unit");
            run.error = got.error();
            return;
        }
        if (!got->has_value()) {
            return;
        }
        std::vector<std::uint8_t> bytes = encode(**got);
        check(before + bytes.size() <= stream.size() &&
                  std::equal(bytes.begin(), bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(before)),
              "a decoded unit encodes to the bytes it came from");
        check(d.offset() == before + bytes.size(), "the position advances by the unit");
        check(describe_size(**got) > 0, "a unit can be described");
        run.units.push_back(std::move(bytes));
    }
}

template <typename Decoder>
Run decode(Bytes stream, const std::vector<std::size_t>& chunks) {
    Decoder d;
    Run run;
    std::size_t at = 0;
    for (std::size_t k = 0; at < stream.size() && !run.error; ++k) {
        std::size_t n = chunks.empty() ? stream.size() : std::min(chunks[k % chunks.size()], stream.size() - at);
        d.feed(stream.subspan(at, n));
        at += n;
        drain(d, stream, run);
    }
    // Once failed, the decoder takes no more bytes, so what it holds then
    // depends on where the pieces ended; it is compared only without error.
    run.buffered = run.error ? 0 : d.buffered();
    if (run.error) {
        std::size_t held = d.buffered();
        d.feed(stream.first(std::min<std::size_t>(stream.size(), 7)));
        check(d.buffered() == held && d.failed(), "a failed decoder ignores new bytes");
        auto again = d.next();
        check(!again && again.error() == *run.error, "a failed decoder repeats its error");
        auto end = d.finish();
        check(!end && end.error() == *run.error, "finishing a failed decoder reports its error");
    } else {
        check(d.offset() + d.buffered() == stream.size(), "every byte is taken or buffered");
        check(d.finish().has_value() == (d.buffered() == 0), "finishing fails exactly on a partial unit");
    }
    return run;
}

// The layout's outcome: unit sizes, and where an error is met (the stream
// offset) or how many bytes are left over.
struct Walk {
    std::vector<std::size_t> sizes;
    std::optional<std::size_t> error_at;
    std::size_t left = 0;
};

bool frame_header_valid(std::size_t size, std::uint8_t type) {
    namespace wire = mivo_ptp::wire;
    switch (type) {
    case wire::FrameType::EVENT:
    case wire::FrameType::GENERAL:
        return size >= wire::MIN_PACKET_BODY_SIZE && size <= wire::PACKET_FIELDS_SIZE + wire::SOCKET_BUFFER_SIZE;
    case wire::FrameType::CLOCK_ID:
        return size == wire::CLOCK_ID_BODY_SIZE;
    case wire::FrameType::SEND_TIME_ACK:
        return size == wire::SEND_TIME_ACK_BODY_SIZE;
    default:
        return false;
    }
}

Walk walk_frames(Bytes s) {
    Walk w;
    std::size_t at = 0;
    while (s.size() - at >= 3) {
        std::size_t size = be(s, at, 2);
        if (!frame_header_valid(size, s[at + 2])) {
            w.error_at = at;
            return w;
        }
        if (s.size() - at - 3 < size) {
            break;
        }
        w.sizes.push_back(3 + size);
        at += 3 + size;
    }
    w.left = s.size() - at;
    return w;
}

Walk walk_records(Bytes s) {
    Walk w;
    std::size_t at = 0;
    while (s.size() - at >= 2) {
        std::size_t length = be(s, at, 2);
        std::size_t have = s.size() - at - 2;
        bool level_bad = have >= 1 && !(s[at + 2] == 1 || s[at + 2] == 2 || s[at + 2] == 4 || s[at + 2] == 5 ||
                                         s[at + 2] == 7);
        if (length < 9 || length > 8190 || level_bad) {
            w.error_at = at;
            return w;
        }
        if (have < length) {
            break;
        }
        std::size_t file_length = be(s, at + 3, 2);
        std::size_t module_length = 9 + file_length <= length ? be(s, at + 5 + file_length, 2) : 0;
        if (9 + file_length + module_length > length) {
            w.error_at = at;
            return w;
        }
        w.sizes.push_back(2 + length);
        at += 2 + length;
    }
    w.left = s.size() - at;
    return w;
}

void check_walk(const Run& run, const Walk& walk, const char* what) {
    check(run.units.size() == walk.sizes.size(), what, "number of units");
    for (std::size_t i = 0; i < walk.sizes.size(); ++i) {
        check(run.units[i].size() == walk.sizes[i], what, "unit size");
    }
    check(run.error.has_value() == walk.error_at.has_value(), what, run.error ? run.error->describe() : "no error");
    if (run.error) {
        check(run.error->offset == *walk.error_at, what, "error position");
    } else {
        check(run.buffered == walk.left, what, "bytes left over");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes input(data, size);
    std::size_t count = input.empty() ? 0 : input[0] & 7u;
    count = std::min(count, input.size() - std::min<std::size_t>(input.size(), 1));
    std::vector<std::size_t> chunks;
    for (std::size_t i = 0; i < count; ++i) {
        // Sizes from 1 byte to about 16 kB, most of them small.
        std::size_t b = input[1 + i];
        chunks.push_back(1 + b + (b >= 200 ? (b - 200) * 300 : 0));
    }
    Bytes stream = input.subspan(std::min<std::size_t>(input.size(), 1 + count));

    Run frames = decode<mivo_ptp::FrameDecoder>(stream, chunks);
    check(frames == decode<mivo_ptp::FrameDecoder>(stream, {}), "frames do not depend on the piece sizes");
    check_walk(frames, walk_frames(stream), "frames follow the layout");

    Run records = decode<mivo_ptp::RecordDecoder>(stream, chunks);
    check(records == decode<mivo_ptp::RecordDecoder>(stream, {}), "records do not depend on the piece sizes");
    check_walk(records, walk_records(stream), "records follow the layout");
    return 0;
}
