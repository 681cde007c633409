// A table's files at the storage level, for the tests: a valid state with
// given counts and used parts filled from a seed, and the used bytes of the
// four maps as one string to compare versions by.
#ifndef REGENGINE_TEST_MAPS_FIXTURE_H
#define REGENGINE_TEST_MAPS_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "regengine/SRTableMaps.h"
#include "regengine/sr_layout.h"

namespace mapsfx {

struct Shape {
    std::uint32_t columns = 1;
    std::uint32_t rows = 0;
    std::uint32_t variable = 16;
    std::uint64_t counter = 0;
    const char* name = "t";
};

inline void Put(SRMap* m, unsigned at, const void* v, unsigned n) {
    std::ptrdiff_t d;
    if (m->set(at, v, n, d) != 0) throw std::string("set failed");
}
inline void Put32(SRMap* m, unsigned at, std::uint32_t v) { Put(m, at, &v, 4); }
inline std::uint32_t Get32(const SRMap* m, unsigned at) {
    std::uint32_t v;
    std::memcpy(&v, m->locate(at), 4);
    return v;
}
inline std::uint64_t Get64(const SRMap* m, unsigned at) {
    std::uint64_t v;
    std::memcpy(&v, m->locate(at), 8);
    return v;
}

// Writes the state and fills the used parts of the other maps (inside a
// write bracket the caller opened).
inline void Fill(SRTableMaps& t, const Shape& s, unsigned seed) {
    using namespace sr_layout;
    SRMap* st = t.state();
    const std::string clear(StateMapMinimum, '\0');
    Put(st, 0, clear.data(), StateMapMinimum);
    Put32(st, StateTotalBytesAt, StateTotalBytes);
    Put32(st, StateUnusedBytesAt, 0);
    Put32(st, TotalColumnsAt, s.columns);
    Put32(st, TotalRowsAt, s.rows);
    Put(st, TableChangeCounterAt, &s.counter, 8);
    Put32(st, VariableTotalBytesAt, s.variable);
    Put32(st, VariableUnusedBytesAt, 0);
    Put32(st, RowChangeCounterColumnIndexAt, 0);
    Put32(st, KeyColumnIndexAt, 0);
    const unsigned char zero = 0;
    Put(st, KeyColumnIsEstablishedAt, &zero, 1);
    Put32(st, NewColumnOffsetAt, s.columns * ColumnRecordBytes);
    Put32(st, NewRowOffsetAt, s.rows * s.columns * SlotBytes);
    Put(st, CommitOperationIsInProgressAt, &zero, 1);
    Put32(st, VersionAt, 0);
    Put(st, TableNameAt, s.name, unsigned(std::strlen(s.name)) + 1);
    const std::pair<SRMap*, unsigned> parts[3] = {{t.columns(), s.columns * ColumnRecordBytes},
                                                  {t.rows(), s.rows * s.columns * SlotBytes},
                                                  {t.variable(), s.variable}};
    unsigned k = 0;
    for (const auto& [m, n] : parts) {
        std::string bytes(n, '\0');
        for (unsigned i = 0; i < n; ++i) bytes[i] = char((i * 131 + seed * 7 + k) & 0xff);
        Put(m, 0, bytes.data(), n);
        ++k;
    }
}

// The used bytes of the four maps (the state with the name's last byte).
inline std::string Contents(const SRTableMaps& t) {
    using namespace sr_layout;
    const SRMap* st = t.state();
    std::string out(reinterpret_cast<const char*>(st->locate(0)), StateMapMinimum);
    const std::uint32_t columns = Get32(st, TotalColumnsAt), rows = Get32(st, TotalRowsAt);
    out.append(reinterpret_cast<const char*>(t.columns()->locate(0)), columns * ColumnRecordBytes);
    out.append(reinterpret_cast<const char*>(t.rows()->locate(0)), rows * columns * SlotBytes);
    out.append(reinterpret_cast<const char*>(t.variable()->locate(0)),
               Get32(st, VariableTotalBytesAt));
    return out;
}

inline SRTableMaps* Create(const std::string& base) {
    using namespace sr_layout;
    return new SRTableMaps(InitialStateBytes, InitialColumnsBytes, InitialRowsBytes,
                           InitialVariableBytes, base.c_str(), SRTableMaps::CreateNew);
}

inline SRTableMaps* Open(const std::string& base) {
    using namespace sr_layout;
    return new SRTableMaps(InitialStateBytes, InitialColumnsBytes, InitialRowsBytes,
                           InitialVariableBytes, base.c_str());
}

// A new table of the given shape, committed.
inline void Make(const std::string& base, const Shape& s, unsigned seed) {
    SRTableMaps* t = Create(base);
    if (t->beginWrite() != 0) throw std::string("beginWrite");
    Fill(*t, s, seed);
    const int rc = t->commitWrite(0, 0, 0, 0);
    delete t;
    if (rc != 0) throw std::string("commit ") + std::to_string(rc);
}

}  // namespace mapsfx

#endif
