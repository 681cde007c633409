// The update buffer, the versions buffer and the packed form of values.
// Every integer is in the writer's host byte order and is read and written
// through put/get (memcpy), never through a struct laid over the bytes.
#ifndef TABVERSIONS_VU_FORMAT_H
#define TABVERSIONS_VU_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nodeutil/qv_value.h"
#include "qv/coding.h"

namespace vu {

// Layouts, for their sizes and offsets only.
struct BufferHeader {
    uint32_t total;
    uint8_t zero;
    uint8_t one;
    uint16_t unset;
};
struct RecordHeader {
    uint32_t length;
    uint32_t kind;
    uint32_t id;
    uint32_t sdLength;
};
struct RowBlockHeader {
    uint16_t columns;
    uint16_t rows;
    uint16_t namesLength;
    uint16_t unset;
};
struct ColumnEntry {
    uint16_t nameOffset;
    uint16_t type;
};
struct __attribute__((packed)) VersionEntry {
    uint32_t id;
    uint64_t version;
};
struct __attribute__((packed)) VersionsRecordHead {
    RecordHeader header;
    uint64_t storeVersion;
    uint32_t count;
};
struct __attribute__((packed)) VersionsBufferHead {
    BufferHeader header;
    uint64_t committed;
    uint32_t count;
};
static_assert(sizeof(BufferHeader) == 8);
static_assert(sizeof(RecordHeader) == 16);
static_assert(sizeof(RowBlockHeader) == 8);
static_assert(sizeof(ColumnEntry) == 4);
static_assert(sizeof(VersionEntry) == 12);
static_assert(sizeof(VersionsRecordHead) == 28);
static_assert(offsetof(VersionsRecordHead, storeVersion) == 16);
static_assert(sizeof(VersionsBufferHead) == 20);
static_assert(offsetof(VersionsBufferHead, committed) == 8);

constexpr uint32_t kBufferHeader = sizeof(BufferHeader);
constexpr uint32_t kRecordHeader = sizeof(RecordHeader);
constexpr uint32_t kVersionsRecordHead = sizeof(VersionsRecordHead);
constexpr uint32_t kVersionEntry = sizeof(VersionEntry);
constexpr uint32_t kVersionsBufferHead = sizeof(VersionsBufferHead);

enum Kind : uint32_t {
    kRepFile = 1,
    kRepTable = 2,
    kAddRow = 3,
    kSetByKey = 4,
    kSetByIndex = 5,
    kDeleteRows = 6,
    kVersions = 7
};

using qv::get_ne16;
using qv::get_ne32;
using qv::get_ne64;
using qv::put_ne16;
using qv::put_ne32;
using qv::put_ne64;
inline uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }
inline uint64_t pad4(uint64_t n) { return (n + 3u) & ~uint64_t(3); }

// A growing byte area with its used length.  It grows in steps of 4096 and
// keeps its bytes when cleared, so batches reuse it.
class Buffer {
  public:
    // Room for `n` more bytes behind the used length; a first call writes the
    // 8-byte header.  False when memory runs out.
    bool reserve(uint64_t n);
    uint8_t* at(uint32_t offset) { return data_.data() + offset; }
    uint8_t* data() { return data_.data(); }
    bool empty() const { return data_.empty(); }
    uint32_t used = 0;

  private:
    std::vector<uint8_t> data_;
};

// Packed sizes: exactly the bytes pack() writes.  Sizes are 64-bit so that a
// caller's huge value cannot wrap them.
uint64_t PackedSize(qv_data_type_t type, const qv_value_t& value);
uint64_t PackedSizeSd(const qv_structured_data_t* sd);
// Writes the packed value at p; returns the bytes written.
uint32_t Pack(uint8_t* p, qv_data_type_t type, const qv_value_t& value);
uint32_t PackSd(uint8_t* p, const qv_structured_data_t* sd);

// Checks a received update buffer against its own total-length word.  On a
// fault gives false and the offset of the record (or header) at fault.
bool CheckUpdateBuffer(const uint8_t* buffer, uint32_t& badOffset);
// A selection text from a buffer may hold `$` only inside a quoted literal:
// a directive outside one would read arguments the call never gets.
bool SelectionIsPlain(const char* text);

// Unpacking of a checked buffer: values of types 2 to 7 are copied, texts,
// binaries and handles point into the buffer, arrays and structured data are
// allocated (release with FreeUnpacked).  `used` receives the bytes read;
// false when memory runs out (what was allocated for the value is freed).
bool Unpack(const uint8_t* p, qv_data_type_t type, qv_value_t& out, uint32_t& used);
void FreeUnpacked(qv_data_type_t type, qv_value_t& value);

// A checked row block, read back.
struct RowBlock {
    uint32_t columns = 0;
    uint32_t rows = 0;
    std::vector<char*> names;
    std::vector<qv_data_type_t> types;
    uint32_t firstRow = 0;  // offset of the first row inside the record
    uint32_t end = 0;       // offset behind the last row inside the record
};
// Reads the row block at `offset` of a checked record.
RowBlock ReadRowBlock(uint8_t* record, uint32_t offset);

}  // namespace vu

#endif
