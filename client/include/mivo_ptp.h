/* The client library's C API, all of its parts: the helper channel
 * (mivo_ptp_channel.h: the helper process, frames, log records, PTP
 * messages, how a helper ended), the library clock (mivo_ptp_clock.h) and
 * the reader of a time page (mivo_ptp_time.h). A program may include this
 * header, or only the part it uses.
 *
 * One convention for every struct added from now on, in any part: the
 * clock's. A struct the caller allocates starts with `size_t size`, set to
 * sizeof(the struct) (by an _init function where there is one); the library
 * reads and writes only the fields that fit in `size`. The channel's structs
 * of before keep what they have (mivo_ptp_header's `struct_size`, the others
 * no size), so that programs built against them keep working.
 * Link: -lmivo_ptp_client (pkg-config mivo-ptp). */
#ifndef MIVO_PTP_H
#define MIVO_PTP_H

#include "mivo_ptp_channel.h"
#include "mivo_ptp_clock.h"
#include "mivo_ptp_time.h"

#endif /* MIVO_PTP_H */
