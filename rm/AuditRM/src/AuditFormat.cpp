// The audit log file's layout and the walks over it.  Nothing here trusts a
// byte of the file: every offset is checked against the record's block and
// the image before anything is read through it.
#include "AuditFormat.h"

#include <algorithm>
#include <cstring>

namespace auditfmt {

uint32_t chkSum(const uint8_t* data, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += data[i];
    return sum;
}

bool isFieldType(qv_data_type_t t) {
    return (t >= QV_INT32 && t <= QV_RSRC_HANDLE_PTR) ||
           (t >= QV_INT32_ARRAY && t <= QV_RSRC_HANDLE_PTR_ARRAY);
}

namespace {

constexpr uint32_t kHandleSize = 20;
constexpr uint32_t kArrayHead = 8;
constexpr uint32_t kCell = 8;

bool Fits(uint64_t at, uint64_t length, uint64_t end) { return at <= end && length <= end - at; }

// A terminated string wholly in [at, end): as in slotsSound, a zero that
// ends the record's data ends the string.
bool StringFits(const uint8_t* base, uint64_t at, uint64_t end) {
    return at < end &&
           (base[end - 1] == 0 || std::memchr(base + at, 0, size_t(end - at)) != nullptr);
}

// One element of a string, binary or handle array, `at` its offset.
bool ElementFits(const uint8_t* base, qv_data_type_t base_type, uint64_t at, uint64_t end) {
    switch (base_type) {
        case QV_CHAR_PTR:
            return StringFits(base, at, end);
        case QV_BINARY_PTR:
            return Fits(at, 4, end) && Fits(at + 4, get32(base + at), end);
        default:
            return Fits(at, kHandleSize, end);
    }
}

bool ValueFits(const uint8_t* base, qv_data_type_t t, uint64_t at, uint64_t end) {
    switch (t) {
        case QV_CHAR_PTR:
        case QV_BINARY_PTR:
        case QV_RSRC_HANDLE_PTR:
            return ElementFits(base, t, at, end);
        default:
            break;
    }
    if (!Fits(at, kArrayHead, end)) return false;
    const uint64_t count = get32(base + at);
    const uint64_t cells = at + kArrayHead;
    if (!Fits(cells, count * kCell, end)) return false;
    if (t <= QV_FLOAT64_ARRAY) return true;  // numbers, in the cells
    const qv_data_type_t element =
        static_cast<qv_data_type_t>(t - (QV_CHAR_PTR_ARRAY - QV_CHAR_PTR));
    const uint64_t after = cells + count * kCell;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t rel = get32(base + cells + i * kCell);
        // Elements follow the cells, inside the record.
        if (at + rel < after || !ElementFits(base, element, at + rel, end)) return false;
    }
    return true;
}

uint32_t SlotAt(uint32_t slots, uint32_t index) { return slots + index * kSlotSize; }

}  // namespace

std::vector<Reference> referencesOf(const std::vector<qv_data_type_t>& types) {
    std::vector<Reference> refs;
    for (size_t j = 0; j < types.size(); ++j)
        if (isReference(types[j])) refs.push_back({uint32_t(j), types[j]});
    return refs;
}

bool valueFits(const uint8_t* base, qv_data_type_t t, uint64_t at, uint64_t end) {
    return ValueFits(base, t, at, end);
}

bool slotsSound(const uint8_t* base, uint64_t size, uint32_t slots, uint32_t dataStart,
                uint32_t end, const std::vector<qv_data_type_t>& types) {
    if (end > size || dataStart > end) return false;
    if (uint64_t{SlotAt(slots, kCommonSlots)} + types.size() * kSlotSize > dataStart) return false;
    for (size_t j = 0; j < types.size(); ++j)
        if (isReference(types[j]) &&
            !referenceSound(base, slots, dataStart, end, uint32_t(j), types[j]))
            return false;
    return true;
}

void relocateSlots(uint8_t* base, uint32_t slots, const std::vector<qv_data_type_t>& types,
                   int64_t delta) {
    for (size_t j = 0; j < types.size(); ++j) {
        if (!isReference(types[j])) continue;
        uint8_t* slot = base + SlotAt(slots, uint32_t(kCommonSlots + j));
        const uint32_t at = get32(slot);
        if (at != 0) put32(slot, uint32_t(int64_t(at) + delta));
    }
}

void writeLogHeader(uint8_t* base, int64_t lastSequence) {
    uint8_t* h = base + kLogHeader;
    std::memcpy(h + kLogMagic, kAud2, 4);
    put64(h + kLogLastSeq, uint64_t(lastSequence));
    put32(h + kLogFirst, 0);
    put32(h + kLogLast, 0);
}

namespace {

// The fields of a record's common slots.
struct Common {
    int64_t time;
    uint32_t subsystem;
    int64_t sequence;
    uint32_t templateId;
};

Common CommonOf(const uint8_t* base, uint32_t slots) {
    return {get64s(base + SlotAt(slots, kSlotTime)), get32(base + SlotAt(slots, kSlotSubsystem)),
            get64s(base + SlotAt(slots, kSlotSequence)),
            get32(base + SlotAt(slots, kSlotTemplate))};
}

// The checks shared by every walk once the record's extent is known: its log
// and template, room for the template's slots, and the slots themselves.
// `types` is filled; false names the reason in `why`.
bool Known(const uint8_t* base, uint64_t size, uint32_t slots, uint32_t end, const Common& c,
           const Schema& schema, std::vector<qv_data_type_t>& types, Observer::Reason* why) {
    if (!schema.hasLog(c.subsystem)) {
        *why = Observer::kUnknownLog;
        return false;
    }
    if (!schema.templateTypes(c.subsystem, c.templateId, types)) {
        *why = Observer::kUnknownTemplate;
        return false;
    }
    const uint64_t dataStart = uint64_t{SlotAt(slots, kCommonSlots)} + types.size() * kSlotSize;
    if (dataStart > end) {
        *why = Observer::kTooShort;
        return false;
    }
    if (!slotsSound(base, size, slots, uint32_t(dataStart), end, types)) {
        *why = Observer::kBadSlots;
        return false;
    }
    return true;
}

// The work chain, kept in the work heap's own header and records.
class Chain {
  public:
    explicit Chain(WorkHeap& w) : work(w) {}
    uint8_t* hdr() { return work.base() + kLogHeader; }
    uint8_t* rec(uint32_t r) { return work.base() + r; }
    int64_t time(uint32_t r) { return get64s(rec(r) + kRecSlots + kSlotTime * kSlotSize); }
    int64_t seq(uint32_t r) { return get64s(rec(r) + kRecSlots + kSlotSequence * kSlotSize); }

    // After the last record that comes before it: by time, equal times by
    // sequence number (the order in which they were added), equal both in
    // the order given.  The records are linked by linkByTime once all are
    // given: a walk back from the chain's end for each took as many steps as
    // records later than it, and a log that pruning had wrapped round its
    // file (its newest records in the blocks of its oldest, ahead of them)
    // walked half the chain for each record of its older half.
    void insertByTime(uint32_t r) { byTime.push_back({time(r), seq(r), r}); }
    void linkByTime() {
        std::stable_sort(byTime.begin(), byTime.end(), [](const Placed& a, const Placed& b) {
            return a.time < b.time || (a.time == b.time && a.sequence < b.sequence);
        });
        for (const Placed& p : byTime) append(p.offset);
        byTime.clear();
    }
    void append(uint32_t r) { linkAfter(get32(hdr() + kLogLast), r); }

    void raiseSequence(int64_t s) {
        if (s > get64s(hdr() + kLogLastSeq)) put64(hdr() + kLogLastSeq, uint64_t(s));
    }

  private:
    // `at` 0: at the head.
    void linkAfter(uint32_t at, uint32_t r) {
        const uint32_t next = at == 0 ? get32(hdr() + kLogFirst) : get32(rec(at) + kRecNext);
        put32(rec(r) + kRecPrev, at);
        put32(rec(r) + kRecNext, next);
        if (at == 0)
            put32(hdr() + kLogFirst, r);
        else
            put32(rec(at) + kRecNext, r);
        if (next == 0)
            put32(hdr() + kLogLast, r);
        else
            put32(rec(next) + kRecPrev, r);
    }
    WorkHeap& work;
    struct Placed {
        int64_t time, sequence;
        uint32_t offset;
    };
    std::vector<Placed> byTime;
};

// A copy of `length` bytes of slots and variable data into a new record of
// the work heap: relocated, with its magic, length and checksum; its offset,
// or 0 when the heap refused.
uint32_t CopyRecord(WorkHeap& work, const uint8_t* from, uint32_t fromOffset, uint32_t length,
                    const std::vector<qv_data_type_t>& types) {
    const uint32_t r = work.alloc(length + kRecSlots);
    if (r == 0) return 0;
    uint8_t* base = work.base();
    std::memcpy(base + r + kRecSlots, from, length);
    relocateSlots(base, r + kRecSlots, types, int64_t(r) + kRecSlots - int64_t(fromOffset));
    std::memcpy(base + r + kRecMagic, kAud2, 4);
    put32(base + r + kRecLength, length);
    put32(base + r + kRecSum, chkSum(base + r + kRecSlots, length));
    return r;
}

uint32_t RoundUp4(uint64_t v) { return uint32_t((v + 3) & ~uint64_t{3}); }

}  // namespace

bool checkChain(const Image& file, int64_t blockCount, const Schema& schema, Observer& seen) {
    if (blockCount < 0 || file.size < kFirstBlock || file.size > kMaxFileSize) return false;
    const uint8_t* base = file.base;
    const uint8_t* hdr = base + kLogHeader;
    const uint32_t first = get32(hdr + kLogFirst), last = get32(hdr + kLogLast);
    // Sequence numbers are given on from the header's last one: a record
    // above it would have its number given again to a new record.
    const int64_t lastSequence = get64s(hdr + kLogLastSeq);
    uint32_t prev = 0, r = first;
    int64_t count = 0;
    std::vector<qv_data_type_t> types;
    while (r != 0) {
        // More records than blocks: a link that loops back ends here too.
        if (count >= blockCount) return false;
        if (r < kFirstBlock + kBlockHeader || uint64_t{r} + kRecFixed > file.size) return false;
        const uint32_t block = r - kBlockHeader;
        const uint32_t blockEnd = get32(base + block + kBlockNext);
        if ((get32(base + block) & kFreeBit) != 0 || blockEnd <= r || blockEnd > file.size)
            return false;
        if (std::memcmp(base + r + kRecMagic, kAud2, 4) != 0) return false;
        if (get32(base + r + kRecPrev) != prev) return false;
        const uint32_t length = get32(base + r + kRecLength);
        if (length < kRecFixed - kRecSlots || uint64_t{r} + kRecSlots + length > blockEnd)
            return false;
        const Common c = CommonOf(base, r + kRecSlots);
        Observer::Reason why;
        if (!Known(base, file.size, r + kRecSlots, r + kRecSlots + length, c, schema, types, &why))
            return false;
        if (chkSum(base + r + kRecSlots, length) != get32(base + r + kRecSum)) return false;
        if (c.sequence > lastSequence) return false;
        seen.kept(c.subsystem, c.time, blockEnd - block);
        ++count;
        prev = r;
        r = get32(base + r + kRecNext);
    }
    return prev == last && count == blockCount;
}

bool recoverRecords(const Image& file, WorkHeap& work, const Schema& schema, Observer& observer) {
    const uint8_t* base = file.base;
    const uint64_t size = file.size < kMaxFileSize ? file.size : kMaxFileSize;
    Chain chain(work);
    std::vector<qv_data_type_t> types;
    uint64_t pos = kFirstBlock;
    while (pos + kRecFixed <= size) {
        const uint8_t* p = base + pos;
        const uint32_t length = get32(p + kRecLength);
        // A record: its magic, at least the five common slots, the record and
        // the next block's header inside the file, and its checksum.
        if (std::memcmp(p + kRecMagic, kAud2, 4) != 0 || length < kRecFixed - kRecSlots ||
            pos + kRecSlots + length + kBlockHeader > size ||
            chkSum(p + kRecSlots, length) != get32(p + kRecSum)) {
            pos += 4;
            continue;
        }
        const uint32_t at = uint32_t(pos);
        const uint32_t end = uint32_t(pos + kRecSlots + length);
        const uint64_t after = pos + kRecSlots + RoundUp4(length);
        const Common c = CommonOf(base, at + kRecSlots);
        Observer::Reason why;
        if (!Known(base, size, at + kRecSlots, end, c, schema, types, &why)) {
            observer.dropped(at, c.subsystem, c.templateId, why);
            pos = after;
            continue;
        }
        const uint32_t r = CopyRecord(work, p + kRecSlots, at + kRecSlots, length, types);
        if (r == 0) return false;
        chain.insertByTime(r);
        chain.raiseSequence(c.sequence);
        observer.kept(c.subsystem, c.time, work.blockSize(r));
        pos = after;
    }
    chain.linkByTime();
    return true;
}

bool convertRecords(const Image& file, WorkHeap& work, const Schema& schema, Observer& observer) {
    const uint8_t* base = file.base;
    const uint64_t size = file.size < kMaxFileSize ? file.size : kMaxFileSize;
    if (size < kFirstBlock) return true;
    Chain chain(work);
    std::vector<qv_data_type_t> types;
    uint32_t prev = 0;
    uint32_t r = get32(base + kLogHeader + kLogFirst);
    // Each record takes a block of 20 bytes at least: a bound on the walk.
    for (uint64_t walked = 0; r != 0 && walked <= size / 20; ++walked) {
        if (r < kFirstBlock + kBlockHeader || uint64_t{r} + kOldSlots > size) break;
        if (get32(base + r + kOldPrev) != prev) break;
        const uint32_t block = r - kBlockHeader;
        const uint32_t blockEnd = get32(base + block + kBlockNext);
        if ((get32(base + block) & kFreeBit) != 0 || blockEnd <= r + kOldSlots || blockEnd > size)
            break;
        const uint32_t next = get32(base + r + kOldNext);
        const uint32_t length = blockEnd - (r + kOldSlots);  // the slots and variable data
        if (length < kRecFixed - kRecSlots) {
            observer.dropped(r, 0, 0, Observer::kTooShort);
        } else {
            const Common c = CommonOf(base, r + kOldSlots);
            Observer::Reason why;
            if (!Known(base, size, r + kOldSlots, blockEnd, c, schema, types, &why)) {
                observer.dropped(r, c.subsystem, c.templateId, why);
            } else {
                const uint32_t n =
                    CopyRecord(work, base + r + kOldSlots, r + kOldSlots, length, types);
                if (n == 0) return false;
                chain.append(n);
                chain.raiseSequence(c.sequence);
                observer.kept(c.subsystem, c.time, work.blockSize(n));
            }
        }
        prev = r;
        r = next;
    }
    return true;
}

}  // namespace auditfmt
