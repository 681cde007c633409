/*
 * Converts a trace record to and from its fixed image of TRACE_REC_SIZE bytes. Both directions
 * walk the same field list and copy each field's bytes at its offset in trace_rec_t. Byte order is
 * not converted, so both ends must share it.
 */
#include "jotter/trace_rec.h"

#include <cstring>

namespace {

// Calls op(offset, field) for every field of the record, in wire order; one
// list serves both directions so they cannot drift apart.
template <typename Rec, typename Op>
void each_field(Rec& r, Op op) {
    op(offsetof(trace_rec_t, trace_type), r.trace_type);
    op(offsetof(trace_rec_t, file_version), r.file_version);
    op(offsetof(trace_rec_t, detail_level), r.detail_level);
    op(offsetof(trace_rec_t, entity_id), r.entity_id);
    op(offsetof(trace_rec_t, location_id), r.location_id);
    op(offsetof(trace_rec_t, file_name), r.file_name);
    op(offsetof(trace_rec_t, appl_name), r.appl_name);
    op(offsetof(trace_rec_t, line_number), r.line_number);
    op(offsetof(trace_rec_t, hostname), r.hostname);
    op(offsetof(trace_rec_t, TOD), r.TOD);
    op(offsetof(trace_rec_t, appl_ts), r.appl_ts.tv_sec);
    // The time stamp goes out as two fields, the microseconds four bytes after the start of the
    // seconds.
    op(offsetof(trace_rec_t, appl_ts) + 4, r.appl_ts.tv_usec);
    op(offsetof(trace_rec_t, BPA_ts), r.BPA_ts);
    op(offsetof(trace_rec_t, data_len), r.data_len);
    op(offsetof(trace_rec_t, data), r.data);
    op(offsetof(trace_rec_t, trace_msg), r.trace_msg);
    op(offsetof(trace_rec_t, port_number), r.port_number);
}

}  // namespace

void trace_rec_encode(const trace_rec_t& r, uint8_t out[TRACE_REC_SIZE]) {
    // Bytes that no field covers, such as padding, go out as zero instead of leftover memory.
    std::memset(out, 0, TRACE_REC_SIZE);
    each_field(r, [out](size_t off, const auto& v) { std::memcpy(out + off, &v, sizeof v); });
}

void trace_rec_decode(const uint8_t in[TRACE_REC_SIZE], trace_rec_t& r) {
    std::memset(&r, 0, sizeof r);
    // v is a reference, so for a text field sizeof gives the whole array, not a pointer's size.
    each_field(r, [in](size_t off, auto& v) { std::memcpy(&v, in + off, sizeof v); });
}
