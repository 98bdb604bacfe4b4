// Frame decoding and encoding behind the C API: the C++ FrameDecoder in a
// handle, its decoded frames flattened into mivo_ptp_frame.
#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <variant>

#include "c_api/support_c.hpp"
#include "mivo_ptp.h"
#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"
#include "mivo_ptp/wire.hpp"

// The C header cannot include the wire's C++ header; its copies of the frame
// type codes are tied to the wire here.
static_assert(MIVO_PTP_EVENT == mivo_ptp::wire::FRAME_EVENT);
static_assert(MIVO_PTP_GENERAL == mivo_ptp::wire::FRAME_GENERAL);
static_assert(MIVO_PTP_CLOCK_ID == mivo_ptp::wire::FRAME_CLOCK_ID);
static_assert(MIVO_PTP_SEND_TIME_ACK == mivo_ptp::wire::FRAME_SEND_TIME_ACK);
// mivo_ptp_build_delay_req() copies the builder's whole message into a C array of this size, so
// the two constants must agree.
static_assert(MIVO_PTP_DELAY_REQ_SIZE == mivo_ptp::wire::DELAY_REQ_SIZE);

// The opaque handle of the C functions below. Bytes go in through feed() in pieces of any size,
// next() reports whether a whole frame is ready, and current() then gives the frame that to_c()
// flattens; finish() is called once the input has ended.
struct mivo_ptp_frame_decoder : mivo_ptp::c_api::PushDecoder<mivo_ptp::FrameDecoder, mivo_ptp::Frame> {};

namespace {

/// The largest PTP message an EVENT or GENERAL frame can carry (size field 16 bits).
constexpr std::size_t MAX_FRAMED_MESSAGE = 0xFFFF - mivo_ptp::PACKET_FIELDS_SIZE;

// Fills only the fields that belong to the frame's type and leaves the others zero, so a reader
// has to look at out.type first. The message is not copied: out.message points into the given
// frame and is valid only as long as that frame keeps its bytes.
mivo_ptp_frame to_c(const mivo_ptp::Frame& frame) {
    mivo_ptp_frame out{};
    std::visit(
        [&out](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, mivo_ptp::PacketFrame>) {
                out.type = f.general ? MIVO_PTP_GENERAL : MIVO_PTP_EVENT;
                out.interface_index = f.interface_index;
                out.timestamp = f.timestamp;
                out.message = f.message.data();
                out.message_size = f.message.size();
            } else if constexpr (std::is_same_v<F, mivo_ptp::ClockIdFrame>) {
                out.type = MIVO_PTP_CLOCK_ID;
                std::copy(f.clock_identity.begin(), f.clock_identity.end(), out.clock_identity);
            } else {
                // This branch takes whatever is neither a packet nor a clock identity, so a new
                // kind of frame needs its own branch above it.
                out.type = MIVO_PTP_SEND_TIME_ACK;
                out.send_time = f.send_time;
                out.message_type = f.message_type;
                out.domain_number = f.domain_number;
                out.sequence_id = f.sequence_id;
            }
        },
        frame);
    return out;
}

}  // namespace

extern "C" {

// The nothrow form gives NULL when memory runs out, where plain new would throw into C code.
mivo_ptp_frame_decoder* mivo_ptp_frame_decoder_new(void) {
    return new (std::nothrow) mivo_ptp_frame_decoder{};
}

void mivo_ptp_frame_decoder_free(mivo_ptp_frame_decoder* decoder) { delete decoder; }

// NULL input is judged by valid_bytes() together with its size, and refused bytes never reach the
// decoder.
int mivo_ptp_frame_decoder_feed(mivo_ptp_frame_decoder* decoder, const uint8_t* bytes, size_t size) {
    if (decoder == nullptr || !mivo_ptp::c_api::valid_bytes(bytes, size)) {
        return mivo_ptp::c_api::invalid(-1);
    }
    return decoder->feed(bytes, size);
}

int mivo_ptp_frame_decoder_next(mivo_ptp_frame_decoder* decoder, mivo_ptp_frame* frame) {
    if (decoder == nullptr || frame == nullptr) {
        return mivo_ptp::c_api::invalid(-1);
    }
    int got = decoder->next();
    // The caller's frame is written only when the result is 1; for other results it keeps its old
    // content. Its message pointer is borrowed from the decoder, so use or copy the message before
    // the decoder is called again or freed.
    if (got == 1) {
        *frame = to_c(decoder->current());
    }
    return got;
}

int mivo_ptp_frame_decoder_finish(mivo_ptp_frame_decoder* decoder) {
    return decoder == nullptr ? mivo_ptp::c_api::invalid(-1) : decoder->finish();
}

const char* mivo_ptp_frame_decoder_error(const mivo_ptp_frame_decoder* decoder, uint64_t* offset) {
    return decoder == nullptr ? mivo_ptp::c_api::invalid<const char*>(nullptr) : decoder->error(offset);
}

// Returns the size of the whole frame, or 0 on failure. A result larger than out_size means that
// nothing was written and tells how much room is needed, so a caller can ask with out_size 0,
// allocate, and call again.
size_t mivo_ptp_encode_packet_frame(int general, uint8_t interface_index, uint64_t timestamp,
                                    const uint8_t* message, size_t message_size, uint8_t* out,
                                    size_t out_size) {
    // Checked first because the frame's size field has 16 bits and also counts the packet fields;
    // a longer message could not be described by it.
    if (message_size > MAX_FRAMED_MESSAGE) {
        return 0;
    }
    if (!mivo_ptp::c_api::valid_bytes(message, message_size)) {
        return mivo_ptp::c_api::invalid<size_t>(0);
    }
    std::size_t whole = mivo_ptp::FRAME_HEADER_SIZE + mivo_ptp::PACKET_FIELDS_SIZE + message_size;
    // Stands before the NULL test on `out`, so that a size query may pass NULL; a NULL buffer that
    // claims enough room is an error.
    if (out_size < whole) {
        return whole;
    }
    if (out == nullptr) {
        return mivo_ptp::c_api::invalid<size_t>(0);
    }
    try {
        std::vector<std::uint8_t> frame = mivo_ptp::encode_packet_frame(
            general != 0, interface_index, timestamp,
            std::span<const std::uint8_t>(message, message_size));
        std::memcpy(out, frame.data(), frame.size());
        return frame.size();
    } catch (...) {
        return 0;
    }
}

// Returns 0 with the message in `out`, or -1. If the arguments are NULL `out` is not touched, but
// if building fails it is zeroed and errno is ENOMEM.
int mivo_ptp_build_delay_req(const uint8_t clock_identity[8], uint16_t port_number,
                             uint16_t sequence_id, uint8_t domain_number,
                             uint8_t out[MIVO_PTP_DELAY_REQ_SIZE]) {
    if (clock_identity == nullptr || out == nullptr) {
        return mivo_ptp::c_api::invalid(-1);
    }
    mivo_ptp::ClockIdentity id{};
    // Copies as many bytes as the C++ identity holds, so the caller's array must have all 8.
    std::copy(clock_identity, clock_identity + id.size(), id.begin());
    // The builder's only allocation is of 44 bytes; if even that fails the
    // caller gets zeros rather than an exception through C.
    try {
        std::vector<std::uint8_t> m =
            mivo_ptp::build_delay_req(id, port_number, sequence_id, domain_number, {});
        std::memcpy(out, m.data(), m.size());
    } catch (...) {
        std::memset(out, 0, MIVO_PTP_DELAY_REQ_SIZE);
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

}  // extern "C"
