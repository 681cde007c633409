// Shared by the units of the VPD database: tracing and the table scan.
#pragma once

#include <cstdint>
#include <vector>

#include "partdata/vpddb.h"

namespace partdata {

// Formats the message into the unit's buffer and traces it under the
// application "VNM_VPD".
void vpd_trace(unsigned level, const char* entity, loc_id_t loc, unsigned line, const char* fmt,
               ...) __attribute__((format(printf, 5, 6)));

// Record n of the table, read whole under a read lock of its range; false
// when no whole record stands there (end of file, a trailing partial record
// or a read error).
bool read_record(vpdDB::Table& t, size_t n, std::vector<uint8_t>& buf);

// Reads the table from its first record and hands each whole record, in
// file order, to fn until fn returns true.  Returns the records read.
template <typename Rec, typename Fn>
size_t scan_table(vpdDB::Table& t, Fn&& fn) {
    std::vector<uint8_t> buf;
    size_t n = 0;
    while (read_record(t, n, buf)) {
        ++n;
        Rec rec;
        decode(buf.data(), rec);
        if (fn(rec)) break;
    }
    return n;
}

}  // namespace partdata
