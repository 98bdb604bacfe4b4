// The C structs as soname 0 lays them out on x86-64: a program built
// against an earlier header passes them to this library, so no offset may
// move, and no size either but where the struct carries its own (`size`,
// `struct_size`): those only grow, by fields appended. The figures are
// those of the 0.1 header; both parts of the split header are included, as
// a program that includes mivo_ptp.h gets them.
#include <gtest/gtest.h>

#include <cstddef>

#include "mivo_ptp_channel.h"
#include "mivo_ptp_clock.h"
#include "mivo_ptp_time.h"

namespace {

// Compares the field offsets and sizes of the C structs, as the headers give them now, with a
// table of recorded figures. The compiler works out the left side of each row through sizeof or
// offsetof, so the test needs the headers alone and calls no library function. One loop walks the
// table: a row must match its figure exactly unless it is marked as growing, and then the figure
// is a lower bound. A row that differs means that the header has moved something under programs
// already built.
struct Layout {
    // Printed through the trace when the row fails; the two numbers alone would not tell which
    // struct or field they belong to.
    const char* name;
    // Worked out by the compiler from the headers this test is built with, so it follows a header
    // change without an edit here. Both sizeof and offsetof give std::size_t, and so the braces of
    // the table need no cast.
    std::size_t value;
    // Written by hand and kept fixed. When a row fails, the struct has to go back to this figure;
    // changing the figure would hide the break from programs that were compiled with the old
    // offset. A new field gets a new row instead.
    std::size_t want;
    /// A struct with its own size: at least `want`.
    bool grows = false;
};

// Goes through the structs field by field, because a size alone can stay the same while two fields
// change places. Take mivo_ptp_exit, with fields at 0, 4 and 8 and a size of 12: another four-byte
// field put before `code` would move `code` to 8 and `signal` to 12 and make the size 16, so three
// rows fail. The same field put at the end would fail the size row alone.
TEST(CApiLayout, EveryStructKeepsTheSizeAndOffsetsOfSoname0) {
#if !defined(__x86_64__)
    // GTEST_SKIP returns from the test body, so on other targets the loop below is not reached.
    // The table is still compiled there, and a renamed or removed field breaks the build on each
    // of them. The figures hold for eight-byte pointers: `message` in mivo_ptp_frame takes the
    // bytes from 16 up to `message_size` at 24.
    GTEST_SKIP() << "the figures are those of x86-64";
#endif
    // Padding counts as part of the layout. In mivo_ptp_time the last 0.1 field stands at 48 and
    // the struct ended at 56, so the first appended field starts at 56. Put into the padding at
    // 52, it would lie within the size of 56 that an older program states, though that program
    // knows nothing of it. The later rows follow by addition: to_slave at 72 plus the 40 bytes of
    // a path quality gives to_master at 112. Rows that leave out the fourth value keep `grows`
    // false.
    const Layout cases[] = {
        {"sizeof(mivo_ptp_exit)", sizeof(mivo_ptp_exit), 12},
        {"mivo_ptp_exit.exited", offsetof(mivo_ptp_exit, exited), 0},
        {"mivo_ptp_exit.code", offsetof(mivo_ptp_exit, code), 4},
        {"mivo_ptp_exit.signal", offsetof(mivo_ptp_exit, signal), 8},
        {"sizeof(mivo_ptp_frame)", sizeof(mivo_ptp_frame), 56},
        {"mivo_ptp_frame.type", offsetof(mivo_ptp_frame, type), 0},
        {"mivo_ptp_frame.interface_index", offsetof(mivo_ptp_frame, interface_index), 1},
        {"mivo_ptp_frame.timestamp", offsetof(mivo_ptp_frame, timestamp), 8},
        {"mivo_ptp_frame.message", offsetof(mivo_ptp_frame, message), 16},
        {"mivo_ptp_frame.message_size", offsetof(mivo_ptp_frame, message_size), 24},
        {"mivo_ptp_frame.clock_identity", offsetof(mivo_ptp_frame, clock_identity), 32},
        {"mivo_ptp_frame.send_time", offsetof(mivo_ptp_frame, send_time), 40},
        {"mivo_ptp_frame.message_type", offsetof(mivo_ptp_frame, message_type), 48},
        {"mivo_ptp_frame.domain_number", offsetof(mivo_ptp_frame, domain_number), 49},
        {"mivo_ptp_frame.sequence_id", offsetof(mivo_ptp_frame, sequence_id), 50},
        {"sizeof(mivo_ptp_header)", sizeof(mivo_ptp_header), 48, true},
        {"mivo_ptp_header.struct_size", offsetof(mivo_ptp_header, struct_size), 0},
        {"mivo_ptp_header.transport_specific", offsetof(mivo_ptp_header, transport_specific), 8},
        {"mivo_ptp_header.message_type", offsetof(mivo_ptp_header, message_type), 9},
        {"mivo_ptp_header.version", offsetof(mivo_ptp_header, version), 10},
        {"mivo_ptp_header.message_length", offsetof(mivo_ptp_header, message_length), 12},
        {"mivo_ptp_header.domain_number", offsetof(mivo_ptp_header, domain_number), 14},
        {"mivo_ptp_header.flag_field", offsetof(mivo_ptp_header, flag_field), 16},
        {"mivo_ptp_header.correction_field", offsetof(mivo_ptp_header, correction_field), 24},
        {"mivo_ptp_header.source_clock_identity", offsetof(mivo_ptp_header, source_clock_identity), 32},
        {"mivo_ptp_header.source_port_number", offsetof(mivo_ptp_header, source_port_number), 40},
        {"mivo_ptp_header.sequence_id", offsetof(mivo_ptp_header, sequence_id), 42},
        {"mivo_ptp_header.control_field", offsetof(mivo_ptp_header, control_field), 44},
        {"mivo_ptp_header.log_message_interval", offsetof(mivo_ptp_header, log_message_interval), 45},
        {"sizeof(mivo_ptp_record)", sizeof(mivo_ptp_record), 64},
        {"mivo_ptp_record.level", offsetof(mivo_ptp_record, level), 0},
        {"mivo_ptp_record.file", offsetof(mivo_ptp_record, file), 8},
        {"mivo_ptp_record.file_size", offsetof(mivo_ptp_record, file_size), 16},
        {"mivo_ptp_record.module_path", offsetof(mivo_ptp_record, module_path), 24},
        {"mivo_ptp_record.module_path_size", offsetof(mivo_ptp_record, module_path_size), 32},
        {"mivo_ptp_record.line", offsetof(mivo_ptp_record, line), 40},
        {"mivo_ptp_record.text", offsetof(mivo_ptp_record, text), 48},
        {"mivo_ptp_record.text_size", offsetof(mivo_ptp_record, text_size), 56},
        {"sizeof(mivo_ptp_clock_options)", sizeof(mivo_ptp_clock_options), 112, true},
        {"mivo_ptp_clock_options.size", offsetof(mivo_ptp_clock_options, size), 0},
        {"mivo_ptp_clock_options.helper_path", offsetof(mivo_ptp_clock_options, helper_path), 8},
        {"mivo_ptp_clock_options.interfaces", offsetof(mivo_ptp_clock_options, interfaces), 16},
        {"mivo_ptp_clock_options.has_clock_identity", offsetof(mivo_ptp_clock_options, has_clock_identity), 24},
        {"mivo_ptp_clock_options.clock_identity", offsetof(mivo_ptp_clock_options, clock_identity), 28},
        {"mivo_ptp_clock_options.ttl", offsetof(mivo_ptp_clock_options, ttl), 36},
        {"mivo_ptp_clock_options.verbose", offsetof(mivo_ptp_clock_options, verbose), 40},
        {"mivo_ptp_clock_options.timestamps", offsetof(mivo_ptp_clock_options, timestamps), 44},
        {"mivo_ptp_clock_options.kernel_filter", offsetof(mivo_ptp_clock_options, kernel_filter), 48},
        {"mivo_ptp_clock_options.domain", offsetof(mivo_ptp_clock_options, domain), 52},
        {"mivo_ptp_clock_options.watch_links", offsetof(mivo_ptp_clock_options, watch_links), 56},
        {"mivo_ptp_clock_options.restart_base_ms", offsetof(mivo_ptp_clock_options, restart_base_ms), 60},
        {"mivo_ptp_clock_options.restart_max_ms", offsetof(mivo_ptp_clock_options, restart_max_ms), 64},
        {"mivo_ptp_clock_options.on_record", offsetof(mivo_ptp_clock_options, on_record), 72},
        {"mivo_ptp_clock_options.on_record_context", offsetof(mivo_ptp_clock_options, on_record_context), 80},
        {"mivo_ptp_clock_options.delay_mechanism", offsetof(mivo_ptp_clock_options, delay_mechanism), 88},
        {"mivo_ptp_clock_options.announce_receipt_timeout", offsetof(mivo_ptp_clock_options, announce_receipt_timeout), 92},
        {"mivo_ptp_clock_options.dscp_event", offsetof(mivo_ptp_clock_options, dscp_event), 96},
        {"mivo_ptp_clock_options.dscp_general", offsetof(mivo_ptp_clock_options, dscp_general), 100},
        {"mivo_ptp_clock_options.delay_req_log_interval", offsetof(mivo_ptp_clock_options, delay_req_log_interval), 104},
        {"mivo_ptp_clock_options.pdelay_req_log_interval", offsetof(mivo_ptp_clock_options, pdelay_req_log_interval), 108},
        {"sizeof(mivo_ptp_time)", sizeof(mivo_ptp_time), 56, true},
        {"mivo_ptp_time.size", offsetof(mivo_ptp_time, size), 0},
        {"mivo_ptp_time.seconds", offsetof(mivo_ptp_time, seconds), 8},
        {"mivo_ptp_time.nanoseconds", offsetof(mivo_ptp_time, nanoseconds), 16},
        {"mivo_ptp_time.bound_ns", offsetof(mivo_ptp_time, bound_ns), 24},
        {"mivo_ptp_time.state", offsetof(mivo_ptp_time, state), 32},
        {"mivo_ptp_time.utc_valid", offsetof(mivo_ptp_time, utc_valid), 36},
        {"mivo_ptp_time.utc_seconds", offsetof(mivo_ptp_time, utc_seconds), 40},
        {"mivo_ptp_time.utc_nanoseconds", offsetof(mivo_ptp_time, utc_nanoseconds), 48},
        // Appended after 0.1, each where the struct ended before it.
        {"mivo_ptp_time.expected_error_ns", offsetof(mivo_ptp_time, expected_error_ns), 56},
        {"mivo_ptp_time.max_error_ns", offsetof(mivo_ptp_time, max_error_ns), 64},
        {"mivo_ptp_time.to_slave", offsetof(mivo_ptp_time, to_slave), 72},
        {"mivo_ptp_time.to_master", offsetof(mivo_ptp_time, to_master), 112},
        {"sizeof(mivo_ptp_path_quality)", sizeof(mivo_ptp_path_quality), 40},
        {"sizeof(mivo_ptp_master_info)", sizeof(mivo_ptp_master_info), 64, true},
        {"mivo_ptp_master_info.size", offsetof(mivo_ptp_master_info, size), 0},
        {"mivo_ptp_master_info.clock_identity", offsetof(mivo_ptp_master_info, clock_identity), 8},
        {"mivo_ptp_master_info.port_number", offsetof(mivo_ptp_master_info, port_number), 16},
        {"mivo_ptp_master_info.grandmaster_identity", offsetof(mivo_ptp_master_info, grandmaster_identity), 18},
        {"mivo_ptp_master_info.domain", offsetof(mivo_ptp_master_info, domain), 26},
        {"mivo_ptp_master_info.interface_index", offsetof(mivo_ptp_master_info, interface_index), 27},
        {"mivo_ptp_master_info.utc_offset", offsetof(mivo_ptp_master_info, utc_offset), 28},
        {"mivo_ptp_master_info.utc_offset_valid", offsetof(mivo_ptp_master_info, utc_offset_valid), 32},
        {"mivo_ptp_master_info.leap61", offsetof(mivo_ptp_master_info, leap61), 36},
        {"mivo_ptp_master_info.leap59", offsetof(mivo_ptp_master_info, leap59), 40},
        {"mivo_ptp_master_info.timescale", offsetof(mivo_ptp_master_info, timescale), 44},
        {"mivo_ptp_master_info.priority1", offsetof(mivo_ptp_master_info, priority1), 48},
        {"mivo_ptp_master_info.clock_class", offsetof(mivo_ptp_master_info, clock_class), 49},
        {"mivo_ptp_master_info.clock_accuracy", offsetof(mivo_ptp_master_info, clock_accuracy), 50},
        {"mivo_ptp_master_info.priority2", offsetof(mivo_ptp_master_info, priority2), 51},
        {"mivo_ptp_master_info.offset_scaled_log_variance", offsetof(mivo_ptp_master_info, offset_scaled_log_variance), 52},
        {"mivo_ptp_master_info.steps_removed", offsetof(mivo_ptp_master_info, steps_removed), 54},
        {"mivo_ptp_master_info.time_source", offsetof(mivo_ptp_master_info, time_source), 56},
        {"sizeof(mivo_ptp_clock_event)", sizeof(mivo_ptp_clock_event), 64, true},
        {"mivo_ptp_clock_event.size", offsetof(mivo_ptp_clock_event, size), 0},
        {"mivo_ptp_clock_event.kind", offsetof(mivo_ptp_clock_event, kind), 8},
        {"mivo_ptp_clock_event.monotonic_ns", offsetof(mivo_ptp_clock_event, monotonic_ns), 16},
        {"mivo_ptp_clock_event.old_state", offsetof(mivo_ptp_clock_event, old_state), 24},
        {"mivo_ptp_clock_event.new_state", offsetof(mivo_ptp_clock_event, new_state), 28},
        {"mivo_ptp_clock_event.has_master", offsetof(mivo_ptp_clock_event, has_master), 32},
        {"mivo_ptp_clock_event.master_clock_identity", offsetof(mivo_ptp_clock_event, master_clock_identity), 36},
        {"mivo_ptp_clock_event.master_port_number", offsetof(mivo_ptp_clock_event, master_port_number), 44},
        {"mivo_ptp_clock_event.step_ns", offsetof(mivo_ptp_clock_event, step_ns), 48},
        {"mivo_ptp_clock_event.reason", offsetof(mivo_ptp_clock_event, reason), 56},
        // The time page's reading (mivo_ptp_time.h), held from its first
        // release on; the path's quality appended after max_error_ns.
        {"sizeof(mivo_ptp_time_reading)", sizeof(mivo_ptp_time_reading), 200, true},
        {"mivo_ptp_time_reading.size", offsetof(mivo_ptp_time_reading, size), 0},
        {"mivo_ptp_time_reading.monotonic_ns", offsetof(mivo_ptp_time_reading, monotonic_ns), 8},
        {"mivo_ptp_time_reading.seconds", offsetof(mivo_ptp_time_reading, seconds), 16},
        {"mivo_ptp_time_reading.nanoseconds", offsetof(mivo_ptp_time_reading, nanoseconds), 24},
        {"mivo_ptp_time_reading.bound_ns", offsetof(mivo_ptp_time_reading, bound_ns), 32},
        {"mivo_ptp_time_reading.state", offsetof(mivo_ptp_time_reading, state), 40},
        {"mivo_ptp_time_reading.status", offsetof(mivo_ptp_time_reading, status), 44},
        {"mivo_ptp_time_reading.updated_ns", offsetof(mivo_ptp_time_reading, updated_ns), 48},
        {"mivo_ptp_time_reading.valid_until_ns", offsetof(mivo_ptp_time_reading, valid_until_ns), 56},
        {"mivo_ptp_time_reading.utc_valid", offsetof(mivo_ptp_time_reading, utc_valid), 64},
        {"mivo_ptp_time_reading.utc_seconds", offsetof(mivo_ptp_time_reading, utc_seconds), 72},
        {"mivo_ptp_time_reading.utc_nanoseconds", offsetof(mivo_ptp_time_reading, utc_nanoseconds), 80},
        {"mivo_ptp_time_reading.has_master", offsetof(mivo_ptp_time_reading, has_master), 84},
        {"mivo_ptp_time_reading.master_clock_identity", offsetof(mivo_ptp_time_reading, master_clock_identity), 88},
        {"mivo_ptp_time_reading.master_port_number", offsetof(mivo_ptp_time_reading, master_port_number), 96},
        {"mivo_ptp_time_reading.expected_error_ns", offsetof(mivo_ptp_time_reading, expected_error_ns), 104},
        {"mivo_ptp_time_reading.max_error_ns", offsetof(mivo_ptp_time_reading, max_error_ns), 112},
        {"mivo_ptp_time_reading.to_slave", offsetof(mivo_ptp_time_reading, to_slave), 120},
        {"mivo_ptp_time_reading.to_master", offsetof(mivo_ptp_time_reading, to_master), 160},
    };
    // The checks in the loop are EXPECT, not ASSERT, so a failing row does not end the run and one
    // run lists each figure that moved. Within a struct, the failing row with the lowest offset
    // shows where the change began; those after it may just have been pushed along.
    for (const Layout& c : cases) {
        // The trace lasts for one pass of the loop and adds the row's name to a failure in it.
        // Without it each failure would read `c.value` against `c.want` with the same source
        // position.
        SCOPED_TRACE(c.name);
        // Set on sizeof rows alone. The offsets inside a growing struct still take the exact
        // branch, since appending at the end leaves the earlier fields where they were.
        if (c.grows) {
            // A lower bound lets fields be appended without touching the old figure: mivo_ptp_time
            // now reaches at least 112 + 40 = 152 bytes and passes against 56. Falling below the
            // figure still fails, as it would mean that a field known to older programs has gone.
            EXPECT_GE(c.value, c.want);
        } else {
            // Structs without a size of their own must match to the byte, because the caller
            // provides the storage and has no way to say how large it is. If mivo_ptp_frame grew
            // from 56 to 64, a library filling it would write eight bytes past an older program's
            // variable. The size of mivo_ptp_path_quality is fixed for another reason: it is
            // embedded twice, and growing it from 40 to 48 would move to_master in mivo_ptp_time
            // from 112 to 120.
            EXPECT_EQ(c.value, c.want);
        }
    }
}

}  // namespace
