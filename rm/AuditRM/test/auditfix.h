// A writer and a reader of audit log files for the tests, written from the
// file's layout alone and sharing no code with the daemon: files of given
// records in the current ("AUD2") and the older ("AUDT") format, laid out
// as the heap of the daemon foundation lays them out, and a reader that
// walks a file's heap and chain and decodes every record it can.
#pragma once

#include <stdint.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace auditfix {

// Data type codes of the value model.
enum Type : uint32_t {
    kInt32 = 2,
    kUint32 = 3,
    kInt64 = 4,
    kUint64 = 5,
    kFloat32 = 6,
    kFloat64 = 7,
    kString = 8,
    kBinary = 9,
    kHandle = 10,
    kInt32Array = 13,
    kUint32Array = 14,
    kInt64Array = 15,
    kUint64Array = 16,
    kFloat32Array = 17,
    kFloat64Array = 18,
    kStringArray = 19,
    kBinaryArray = 20,
    kHandleArray = 21
};

inline bool isArray(uint32_t t) { return t >= kInt32Array && t <= kHandleArray; }
inline uint32_t baseOf(uint32_t t) { return isArray(t) ? t - 11 : t; }
inline bool isBytes(uint32_t t) {
    const uint32_t b = baseOf(t);
    return b == kString || b == kBinary || b == kHandle;
}
inline bool isFourByte(uint32_t t) {
    const uint32_t b = baseOf(t);
    return b == kInt32 || b == kUint32 || b == kFloat32;
}

// A field value: numbers (their bits) for numeric types, byte strings for
// strings, binaries and handles (20 bytes); one element unless an array.
struct Value {
    uint32_t type = kInt32;
    std::vector<uint64_t> numbers;
    std::vector<std::string> bytes;
    bool operator==(const Value& o) const {
        return type == o.type && numbers == o.numbers && bytes == o.bytes;
    }
};

inline Value number(uint32_t type, uint64_t v) { return Value{type, {v}, {}}; }
inline Value text(const std::string& s) { return Value{kString, {}, {s}}; }
inline Value binary(const std::string& s) { return Value{kBinary, {}, {s}}; }
// A handle's 20 bytes from a shorter text.
inline std::string handle(std::string s) {
    s.resize(20, '\0');
    return s;
}
inline Value numbers(uint32_t type, std::vector<uint64_t> v) {
    return Value{type, std::move(v), {}};
}
inline Value texts(uint32_t type, std::vector<std::string> v) {
    return Value{type, {}, std::move(v)};
}

struct Record {
    int64_t time = 0;
    uint32_t subsystem = 0;
    int64_t sequence = 0;
    uint32_t category = 0;
    uint32_t templateId = 0;
    std::vector<Value> fields;
    bool operator==(const Record& o) const {
        return time == o.time && subsystem == o.subsystem && sequence == o.sequence &&
               category == o.category && templateId == o.templateId && fields == o.fields;
    }
};

// The field types of each (subsystem, template).
using Templates = std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>>;

// A written file: its bytes and where each record (its data) and its block
// landed.
struct Written {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> records;
    std::vector<uint32_t> blocks;
};

enum class Format { Aud2, Audt };

// The file of these records, chained in the order given.
Written write(const std::vector<Record>& records, int64_t lastSequence,
              Format format = Format::Aud2, uint32_t pageSize = 4096);

// What a reader finds in a file.
struct Read {
    bool heapMagic = false;
    std::string logMagic;  // the four characters at 56
    int64_t lastSequence = 0;
    uint32_t first = 0, last = 0;
    uint64_t size = 0;
    std::vector<Record> records;    // the chain, decoded, oldest first
    std::vector<uint32_t> offsets;  // where each lies
    size_t allocatedBlocks = 0;     // blocks not marked free, walking the heap
    bool chainSound = false;        // links, magics, checksums, the header's last, the block count
    std::vector<std::string> problems;
};

// Reads an "AUD2" file's chain; records whose template is not in
// `templates` are reported as problems.
Read read(const std::vector<uint8_t>& bytes, const Templates& templates);

// The sum of the bytes, as the file's checksums are.
uint32_t checksum(const uint8_t* data, size_t length);

// Little helpers on file bytes.
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
inline void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    std::memcpy(b.data() + at, &v, 8);
}

std::string describe(const Record& r);
// How GoogleTest prints a record.
inline void PrintTo(const Record& r, std::ostream* os) { *os << describe(r); }

}  // namespace auditfix
