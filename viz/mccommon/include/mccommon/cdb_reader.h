// Checking and reading class-definition database files in place.
//
// A file comes from outside the reading process, so nothing of it is used
// before it has been checked: the header, the checksum of the file's role,
// every dsect descriptor against the file, and every offset, count, string
// and stored value of the records against their record and area (64-bit
// arithmetic throughout).  A file that passes `check_file` can be read with
// the views below without any further bounds check.
//
// The assembler checks each ".cdef" input with Role::Cdef and skips the ones
// that fail; the daemon checks "mc.cdb" with Role::Assembled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mccommon/cdb_format.h"

namespace mccdb {

enum class Role {
    Assembled,  // "mc.cdb": its checksum leaves the time words out
    Cdef,       // a per-class input: its checksum covers them
};

enum class Flaw : uint8_t {
    None,
    // The header.
    ShortFile,
    BadFormat,
    LengthPastFile,
    LengthBelowHeader,
    BadChecksum,
    // The dsect table.
    DirectoryPastEnd,
    DsectPastEnd,
    DsectOverlap,
    TypeAbove7,
    // One record.
    RecordShort,
    StringBad,
    TablePast,
    AreaPast,
    ListPast,
    ValuePast,
    BadDataType,
    NestedData,
    VarietyAbove64,
    VarIdNoAttr,
    // The assembled database as a whole.
    RmIdAbove,
    RmIdTaken,
    RmNameTwice,
    ClassIdAbove,
    ClassIdTaken,
    CmmapNoClass,
    CmmapNoRm,
    CmmapTwice,
    ClassNoCmmap,
    VarNoClass,
};

// What is wrong with a file, and where.
struct Problem {
    Flaw flaw = Flaw::None;
    int64_t dsect = -1;  // index in the dsect table; -1: the header
    uint32_t type = 0;   // that dsect's type
    std::string where;   // the part of the record, e.g. "dynamic resource attribute 2 name"
    uint64_t value = 0;  // the number the text names

    explicit operator bool() const { return flaw != Flaw::None; }
    // One line without a newline; for the header flaws the assembler's own
    // reasons ("invalid checksum").
    std::string text() const;
};

// The end of the bytes a header describes: its covered length + 4, at most
// the file.  The dsects must lie below it.
uint64_t covered_end(const uint8_t* file, uint64_t size);

// The header: size, format word, covered length, checksum of the role.  An
// assembled database may have a covered length equal to the file size (bytes
// past the end count as 0); a ".cdef" must have its length word + 4 within
// the file.
Problem check_header(const uint8_t* file, uint64_t size, Role role);

// The records, one at a time (`rec` holds `len` bytes).  A variable class is
// checked against the class it belongs to when `owner` is given (its ids'
// indexes must name dynamic attributes of that class).
Problem check_rm(const uint8_t* rec, uint32_t len);
Problem check_class(const uint8_t* rec, uint32_t len);
Problem check_var_class(const uint8_t* rec, uint32_t len, const ClassHead* owner);
Problem check_cmmap(const uint8_t* rec, uint32_t len);

// The whole file: the header, the dsect table (copied to `dir` when given)
// and every record of types 3 to 6.  A ".cdef" checks its variable classes
// against its first class record; an assembled database also checks that
// it holds together (ids in range and unique, one class map per class that
// names a present manager, variable ids of present classes and attributes)
// and has no dsect type above 7.  Other types are left alone.
Problem check_file(const uint8_t* file, uint64_t size, Role role,
                   std::vector<Descriptor>* dir = nullptr);

// Views of records that passed their check.
class ClassView {
  public:
    ClassView(const uint8_t* rec, uint32_t len);

    const ClassHead& head() const { return head_; }
    const char* name() const { return string(head_.slots[kSlotName]); }
    // Entries of a table: none where its slot is -1.
    uint32_t count(ClassTable t) const;
    const uint8_t* entry(ClassTable t, uint32_t i) const;
    // An area's bytes (null when its slot is -1) and length.
    const uint8_t* area(ClassArea a) const;
    uint32_t area_length(ClassArea a) const;
    // The string area, to the end of the record.
    const uint8_t* strings() const { return rec_ + strings_; }
    uint32_t strings_length() const { return len_ - strings_; }
    // A string of the string area; null for -1.
    const char* string(Slot s) const;

  private:
    const uint8_t* rec_;
    uint32_t len_;
    uint32_t strings_;
    ClassHead head_;
};

const char* rm_name(const uint8_t* rec);
const char* var_class_name(const uint8_t* rec);
// The variable ids of a variable class: `var_count` words from here.
uint32_t var_ids_offset(const uint8_t* rec);
// A class map's catalogue name; null when it has none.
const char* cmmap_catalog(const uint8_t* rec, uint32_t len);

// The name of a dsect type ("CLASS"), or "type N".
std::string dsect_type_name(uint32_t type);

}  // namespace mccdb
