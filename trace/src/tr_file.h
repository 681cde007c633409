// Byte layout of a trace file, shared by the writer (libringlog) and the
// report tool.  All multi-byte fields are in the writer's byte order; the
// header's flag byte says which.  The layout is that of the original 32-bit
// writers, so every field has a fixed width and offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qv/coding.h"

namespace tr {

// ---- file header (84 bytes) -------------------------------------------------
struct FileHeader {
    uint8_t flags;         // 0x80 little-endian writer, 0x40 64-bit writer
    uint8_t platform;      // 2
    uint16_t version;      // 1
    uint16_t writer_wait;  // 0x8000 while a writer waits for a reader
    uint16_t node_number;
    uint32_t first_record;  // 84
    uint32_t tail;          // reader's next sequence number; 1 matches nothing
    uint32_t request;       // reader-request word
    uint32_t file_length;
    uint8_t speed[16];    // cu_procspeed_t of the writer
    uint32_t machine_id;  // 0
    uint32_t next_write;  // offset of the next write position (oldest record)
    uint32_t pid;
    char program[32];
};
static_assert(sizeof(FileHeader) == 84);
static_assert(offsetof(FileHeader, writer_wait) == 4);
static_assert(offsetof(FileHeader, node_number) == 6);
static_assert(offsetof(FileHeader, tail) == 12);
static_assert(offsetof(FileHeader, request) == 16);
static_assert(offsetof(FileHeader, file_length) == 20);
static_assert(offsetof(FileHeader, speed) == 24);
static_assert(offsetof(FileHeader, machine_id) == 40);
static_assert(offsetof(FileHeader, next_write) == 44);
static_assert(offsetof(FileHeader, pid) == 48);
static_assert(offsetof(FileHeader, program) == 52);

constexpr uint32_t kHeaderSize = 84;
constexpr uint8_t kFlagLittleEndian = 0x80;
constexpr uint8_t kFlag64Bit = 0x40;
constexpr uint8_t kPlatformLinuxIntel = 2;
constexpr uint16_t kFileVersion = 1;
constexpr uint16_t kWriterWaiting = 0x8000;

// ---- record header (32 bytes) -------------------------------------------------
struct RecordHeader {
    uint32_t length;  // whole record, a multiple of 4
    uint16_t type;
    uint16_t unused;
    uint32_t sequence;
    char component[4];
    uint32_t thread_id;
    uint32_t time[2];  // the 8-byte counter, stored as one host-order uint64
    uint32_t trace_point;
};
static_assert(sizeof(RecordHeader) == 32);
static_assert(offsetof(RecordHeader, time) == 20);
static_assert(offsetof(RecordHeader, trace_point) == 28);

constexpr uint32_t kRecordHeaderSize = 32;
// The smallest free record that an allocation splits off.
constexpr uint32_t kMinFreeRecord = 28;
constexpr uint32_t kFreeSequence = 4095;

enum RecordType : uint16_t {
    kFree = 0,
    kId = 1,
    kOldString = 2,
    kData = 3,
    kOldInt32 = 4,
    kOldInt32Pair = 5,
    kOldUint32 = 6,
    kOldUint32Pair = 7,
    kOldInt64 = 8,
    kOldInt64Pair = 9,
    kOldUint64 = 10,
    kOldUint64Pair = 11,
    kValues32 = 12,
    kValues64 = 13,
    kError = 14,
    kStrings = 15,
    kProcessStart = 16,
    kDiscardMarker = 0xFFFE,
    kInProgress = 0xFFFF,
};

constexpr uint32_t kProcessStartSize = 52;  // header, pid, speed block
constexpr uint32_t kErrorFixedSize = 72;    // header and error fields
constexpr uint32_t kErrorArgSize = 12;      // type and 8 value bytes
constexpr uint32_t kErrorArgString = 5;     // argument type of a string

// Offsets inside an error record.
enum ErrorOffsets : uint32_t {
    kErrId = 32,
    kErrLine = 36,
    kErrRoutine = 40,
    kErrFile = 44,
    kErrFfdc = 48,
    kErrSet = 52,
    kErrNum = 56,
    kErrCatalogue = 60,
    kErrDefault = 64,
    kErrArgCount = 68,
    kErrArgs = 72,
};

inline constexpr uint32_t round4(uint64_t n) {
    return static_cast<uint32_t>((n + 3) & ~uint64_t{3});
}

// Words shared with a process on the other side of the mapping: read and
// written whole, never cached across a poll.
inline uint32_t shared_load(const uint32_t& w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
inline void shared_store(uint32_t& w, uint32_t v) { __atomic_store_n(&w, v, __ATOMIC_RELEASE); }
inline uint16_t shared_load(const uint16_t& w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
inline void shared_store(uint16_t& w, uint16_t v) { __atomic_store_n(&w, v, __ATOMIC_RELEASE); }

inline uint64_t record_time(const RecordHeader& r) { return qv::get_ne64(r.time); }

inline bool host_little_endian() {
    const uint16_t one = 1;
    uint8_t b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

// True when a record of `length` bytes at `offset` is sound within a file of
// `file_length` bytes: long enough for its kind, a multiple of 4, inside.
inline bool record_length_ok(uint32_t offset, uint32_t length, uint16_t type,
                             uint32_t file_length) {
    uint32_t min = (type == kFree || type == kInProgress) ? kMinFreeRecord : kRecordHeaderSize;
    return length >= min && length % 4 == 0 && offset <= file_length &&
           length <= file_length - offset;
}

}  // namespace tr
