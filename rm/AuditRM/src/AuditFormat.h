/*
 * The bytes of the audit log file: the heap the file is laid out as, the
 * 20-byte log header, the records ("AUD2") and their slots, the older "AUDT"
 * records, and the walks over them (the chain check, the recovery scan and
 * the conversion) written against a file image and a work heap, so that the
 * daemon and the parser's fuzz target run the same code.
 *
 * Integers are in the host's byte order and read and written through
 * explicit 4- and 8-byte accessors at fixed offsets; an offset is a byte
 * offset from the start of the file, 0 meaning none.  Every offset read from
 * a file is checked against the record's block and the image before it is
 * used.
 */
#ifndef AUDITRM_AUDITFORMAT_H
#define AUDITRM_AUDITFORMAT_H

#include <stdint.h>

#include <span>
#include <vector>

#include "nodeutil/qv_value.h"
#include "qv/coding.h"

namespace auditfmt {

// The heap (telk_base::CMemMap's layout).
inline constexpr uint32_t kHeapMagic = 0x0AB00FE0;
inline constexpr uint32_t kHeapFirstBlock = 8;
inline constexpr uint32_t kHeapHeader = 56;
inline constexpr uint32_t kBlockHeader = 8;
inline constexpr uint32_t kBlockNext = 4;
inline constexpr uint32_t kFreeBit = 0x80000000u;

// The log header, the heap's 20-byte user header at 56.
inline constexpr uint32_t kLogHeader = kHeapHeader;
inline constexpr uint32_t kLogHeaderSize = 20;
inline constexpr uint32_t kLogMagic = 0;
inline constexpr uint32_t kLogLastSeq = 4;
inline constexpr uint32_t kLogFirst = 12;
inline constexpr uint32_t kLogLast = 16;
inline constexpr uint32_t kFirstBlock = kLogHeader + kLogHeaderSize;  // 76

// A record ("AUD2"), at its block's data.
inline constexpr uint32_t kRecMagic = 0;
inline constexpr uint32_t kRecNext = 4;
inline constexpr uint32_t kRecPrev = 8;
inline constexpr uint32_t kRecLength = 12;  // bytes from kRecSlots the checksum covers
inline constexpr uint32_t kRecSum = 16;
inline constexpr uint32_t kRecSlots = 20;
inline constexpr uint32_t kSlotSize = 8;
inline constexpr uint32_t kCommonSlots = 5;
inline constexpr uint32_t kRecFixed = kRecSlots + kCommonSlots * kSlotSize;  // 60
// The common slots.
inline constexpr uint32_t kSlotTime = 0;
inline constexpr uint32_t kSlotSubsystem = 1;
inline constexpr uint32_t kSlotSequence = 2;
inline constexpr uint32_t kSlotCategory = 3;
inline constexpr uint32_t kSlotTemplate = 4;

// An old record ("AUDT" log): next, prev, then the slots.
inline constexpr uint32_t kOldNext = 0;
inline constexpr uint32_t kOldPrev = 4;
inline constexpr uint32_t kOldSlots = 8;

// Offsets keep bit 31 free (the heap's free flag): the file stays below 2 GiB.
inline constexpr uint64_t kMaxFileSize = 0x80000000ull;

inline constexpr char kAud2[4] = {'A', 'U', 'D', '2'};
inline constexpr char kAudt[4] = {'A', 'U', 'D', 'T'};

static_assert(kFirstBlock == 76, "the first block follows the log header");
static_assert(kRecFixed == 60, "a record's five common slots end at 60");

// The file is in the writer's byte order.
inline uint32_t get32(const uint8_t* p) { return qv::get_ne32(p); }
inline int64_t get64s(const uint8_t* p) { return int64_t(qv::get_ne64(p)); }
inline void put32(uint8_t* p, uint32_t v) { qv::put_ne32(p, v); }
inline void put64(uint8_t* p, uint64_t v) { qv::put_ne64(p, v); }

/* The sum of the bytes, each unsigned, in wrapping 32-bit arithmetic. */
uint32_t chkSum(const uint8_t* data, uint32_t length);

/* Types whose slot holds the offset of a value in the variable data (asked
 * of every field of every record a walk reads). */
inline bool isReference(qv_data_type_t t) {
    return t == QV_CHAR_PTR || t == QV_BINARY_PTR || t == QV_RSRC_HANDLE_PTR ||
           (t >= QV_INT32_ARRAY && t <= QV_RSRC_HANDLE_PTR_ARRAY);
}
/* Types a template field may have (2 to 10, 13 to 21). */
bool isFieldType(qv_data_type_t type);

/* Whether every reference-typed slot of a record points at a value that
 * lies wholly in [dataStart, end) of the image; `slots` is the offset of
 * slot 0, `types` the types of the template fields (slots 5 on).  A slot of
 * offset 0 is an absent value. */
bool slotsSound(const uint8_t* base, uint64_t size, uint32_t slots, uint32_t dataStart,
                uint32_t end, const std::vector<qv_data_type_t>& types);
/* A reference-typed template field: its position among the fields, its type. */
struct Reference {
    uint32_t field;
    qv_data_type_t type;
};
/* The reference-typed fields of `types`, in field order. */
std::vector<Reference> referencesOf(const std::vector<qv_data_type_t>& types);
/* Whether the value of type `t` at `at` lies wholly in [at, end). */
bool valueFits(const uint8_t* base, qv_data_type_t t, uint64_t at, uint64_t end);
/* Whether template field `field`, of reference type `t`, is absent or lies
 * wholly in [dataStart, end); inline, as a walk asks it of every record. */
inline bool referenceSound(const uint8_t* base, uint32_t slots, uint32_t dataStart, uint32_t end,
                           uint32_t field, qv_data_type_t t) {
    const uint32_t at = get32(base + slots + (kCommonSlots + field) * kSlotSize);
    if (at == 0) return true;  // absent
    if (at < dataStart) return false;
    // A record's data most often ends in a terminator or zero padding,
    // which ends every string of the record without a search.
    if (t == QV_CHAR_PTR && at < end && base[end - 1] == 0) return true;
    return valueFits(base, t, at, end);
}
/* Whether each reference-typed template field of `refs` (referencesOf its
 * types, found once for the template) is absent or lies wholly in
 * [dataStart, end): slotsSound for a walk that has found the record within
 * the image and its slots ending at dataStart, no later than end. */
inline bool referencesSound(const uint8_t* base, uint32_t slots, uint32_t dataStart, uint32_t end,
                            std::span<const Reference> refs) {
    for (const Reference& r : refs)
        if (!referenceSound(base, slots, dataStart, end, r.field, r.type)) return false;
    return true;
}
/* Whether referencesSound holds for the record without a look at its
 * values: each field of `refs` absent, or a string beginning in
 * [dataStart, end) of a record whose data ends in a zero byte (the end of
 * every such string).  False says nothing: referencesSound decides. */
__attribute__((always_inline)) inline bool stringsEnded(const uint8_t* base, uint32_t slots,
                                                        uint32_t dataStart, uint32_t end,
                                                        std::span<const Reference> refs) {
    const bool ended = base[end - 1] == 0;
    for (const Reference& r : refs) {
        const uint32_t at = get32(base + slots + (kCommonSlots + r.field) * kSlotSize);
        if (at != 0 && (r.type != QV_CHAR_PTR || !ended || at < dataStart || at >= end))
            return false;
    }
    return true;
}
/* Moves every reference-typed template slot by `delta`. */
void relocateSlots(uint8_t* base, uint32_t slots, const std::vector<qv_data_type_t>& types,
                   int64_t delta);

/* What the walks know of the logs. */
class Schema {
  public:
    virtual ~Schema() = default;
    virtual bool hasLog(uint32_t subsystem) const = 0;
    /* The field types of a log's template in field order; false when the log
     * has no such template. */
    virtual bool templateTypes(uint32_t subsystem, uint32_t templateId,
                               std::vector<qv_data_type_t>& types) const = 0;
};

/* What the walks tell: records kept (their log, time and block size) and
 * records left out (their offset and why). */
class Observer {
  public:
    virtual ~Observer() = default;
    virtual void kept(uint32_t subsystem, int64_t time, uint32_t blockSize) = 0;
    enum Reason { kUnknownLog, kUnknownTemplate, kBadSlots, kTooShort };
    virtual void dropped(uint32_t offset, uint32_t subsystem, uint32_t templateId, Reason why) = 0;
};

/* The heap a recovery or a conversion writes: allocating may move it (the
 * file grows and is mapped again), so the walks keep offsets only. */
class WorkHeap {
  public:
    virtual ~WorkHeap() = default;
    /* The offset of the data of a new block of at least `size` bytes, or 0. */
    virtual uint32_t alloc(uint32_t size) = 0;
    virtual uint8_t* base() = 0;
    virtual uint32_t blockSize(uint32_t dataOffset) = 0;
};

/* A file image: its bytes and its size. */
struct Image {
    const uint8_t* base;
    uint64_t size;
};

/* The block-count argument of checkChain when the heap itself is damaged. */
inline constexpr int64_t kHeapCorrupt = -1;

/* The check of a log's chain: from the header's first record, each record
 * inside its allocated block, linked back to the one before, "AUD2", of a
 * known log and template, its slots sound and its checksum good, its sequence
 * number not above the header's last one, the last one the header's last
 * record; true when all hold and the records walked are
 * the heap's `blockCount`.  Every record walked is passed to `seen` (the
 * caller counts only when the whole check holds). */
bool checkChain(const Image& file, int64_t blockCount, const Schema& schema, Observer& seen);

/* The recovery scan: every position from 76 to the end that holds a whole
 * record (magic, a length of the five common slots at least, the record and
 * 8 more bytes inside the file, its checksum) of a known log and template
 * with sound slots is copied into `work`, relocated, given a fresh checksum
 * and linked into the work chain by time (records of equal time by sequence
 * number); the work header's last sequence number is raised to the highest
 * kept.  The caller has written the work header.  False when the work heap
 * refused a block. */
bool recoverRecords(const Image& file, WorkHeap& work, const Schema& schema, Observer& observer);

/* The conversion of an "AUDT" log: its chain walked from the header's first
 * record (ending at a next of 0, an offset outside the file or a record not
 * linked back to the one before), each record of a known log and template
 * with sound slots copied into `work` as an "AUD2" record and appended to
 * the work chain in the old order.  False when the work heap refused a
 * block. */
bool convertRecords(const Image& file, WorkHeap& work, const Schema& schema, Observer& observer);

/* Writes a fresh log header ("AUD2", the sequence number, no records). */
void writeLogHeader(uint8_t* base, int64_t lastSequence);

}  // namespace auditfmt

#endif
