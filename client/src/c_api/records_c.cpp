// Log-record decoding behind the C API: the C++ RecordDecoder in a handle,
// its records handed out as pointers into the record it keeps.
#include <new>

#include "c_api/support_c.hpp"
#include "mivo_ptp.h"
#include "mivo_ptp/records.hpp"

// Decodes a byte stream into log records for C: bytes go in through feed, records come out one by
// one through next, and finish checks the end of the stream. The handle adds nothing to
// PushDecoder, which keeps the current record and the first error. After each feed, next is called
// until it returns 0; -1 leads to the error text and its offset.
struct mivo_ptp_record_decoder
    : mivo_ptp::c_api::PushDecoder<mivo_ptp::RecordDecoder, mivo_ptp::LogRecord> {};

extern "C" {

mivo_ptp_record_decoder* mivo_ptp_record_decoder_new(void) {
    // Returns null when the allocation fails, since an exception must not reach C.
    return new (std::nothrow) mivo_ptp_record_decoder{};
}

void mivo_ptp_record_decoder_free(mivo_ptp_record_decoder* decoder) { delete decoder; }

int mivo_ptp_record_decoder_feed(mivo_ptp_record_decoder* decoder, const uint8_t* bytes, size_t size) {
    if (decoder == nullptr || !mivo_ptp::c_api::valid_bytes(bytes, size)) {
        return mivo_ptp::c_api::invalid(-1);
    }
    return decoder->feed(bytes, size);
}

// Returns 1 with a record, 0 when none is complete yet, and -1 on an error; `record` is written
// only for 1.
int mivo_ptp_record_decoder_next(mivo_ptp_record_decoder* decoder, mivo_ptp_record* record) {
    if (decoder == nullptr || record == nullptr) {
        return mivo_ptp::c_api::invalid(-1);
    }
    int got = decoder->next();
    if (got == 1) {
        // The sizes go with the pointers, so a text with a NUL inside is not cut short for a
        // caller who uses them.
        const mivo_ptp::LogRecord& r = decoder->current();
        *record = mivo_ptp_record{r.level,       r.file.c_str(), r.file.size(),
                                  r.module_path.c_str(), r.module_path.size(), r.line,
                                  r.text.c_str(), r.text.size()};
    }
    return got;
}

int mivo_ptp_record_decoder_finish(mivo_ptp_record_decoder* decoder) {
    return decoder == nullptr ? mivo_ptp::c_api::invalid(-1) : decoder->finish();
}

// Null means no error so far, or a null decoder, which also sets errno. `offset` may be null and
// is written only when there is an error.
const char* mivo_ptp_record_decoder_error(const mivo_ptp_record_decoder* decoder, uint64_t* offset) {
    return decoder == nullptr ? mivo_ptp::c_api::invalid<const char*>(nullptr) : decoder->error(offset);
}

const char* mivo_ptp_level_name(uint8_t level) {
    // level_name returns views of string literals, which are NUL-terminated.
    return mivo_ptp::level_name(level).data();
}

}  // extern "C"
