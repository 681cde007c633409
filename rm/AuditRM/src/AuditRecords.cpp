// The record actions of Zyb.AuditLog: AddRecord, GetRecords and
// DeleteRecords (of one log and of the class), the walks over the chain,
// deletion with its RecordsRemoved ranges, pruning by retention and size,
// and the flush of the pages a change wrote.
//
// A record is on disk before AddRecord answers: its bytes, its neighbours'
// links and the heap's words are written through the file's descriptor (the
// mapping shows them), the writeback of the pages they lie on is started and
// one fdatasync waits for it, so the cost of a record does not grow with the
// file; records added at the same time share one flush (group commit).
#include "AuditRecords.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "AuditErrors.h"
#include "rmf/RMErrors.h"
#include "rmf/RMValues.h"

namespace logkeepd {

using auditfmt::get32;
using auditfmt::get64s;
using auditfmt::put32;
using auditfmt::put64;
using telk_rmf::lockRccp;

namespace {

const char kFile[] = "rm/AuditRM/AuditRecords";

enum ResourceAction : int { kGetRecords = 0, kDeleteRecords = 1, kAddRecord = 2 };
constexpr unsigned int kAddHeader = 4;  // Time, Category, TemplateId, SourceNode
constexpr unsigned int kOutHeader = 6;  // the common elements of a GetRecords answer
constexpr unsigned int kAnswerBatch = 10;
constexpr uint32_t kHandleBytes = 20;
constexpr uint32_t kArrayHead = 8;
constexpr uint32_t kCell = 8;
// The heap's block header, a free block's links and its size (CMemMap's
// layout, which the file format fixes).
constexpr uint32_t kFreeFields = 20;
constexpr uint32_t kPage = 4096;

uint64_t Pad4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

bool IsNumberArray(qv_data_type_t t) { return t >= QV_INT32_ARRAY && t <= QV_FLOAT64_ARRAY; }
bool IsWide(qv_data_type_t t) {
    return t == QV_INT64 || t == QV_UINT64 || t == QV_FLOAT64 || t == QV_INT64_ARRAY ||
           t == QV_UINT64_ARRAY || t == QV_FLOAT64_ARRAY;
}
// A word of the record file written through the heap's descriptor, not
// the mapping (CMemMap::write: the flush then costs the data alone).
void Store32(telk_base::CMemMap* heap, uint32_t offset, uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    heap->write(offset, b, sizeof b);
}

qv_data_type_t ElementType(qv_data_type_t array) {
    return static_cast<qv_data_type_t>(array - (QV_CHAR_PTR_ARRAY - QV_CHAR_PTR));
}

// The bytes one element of a string, binary or handle array takes after
// the cells (strings are not padded one by one).
uint64_t ElementBytes(qv_data_type_t element, const qv_value_t& v) {
    switch (element) {
        case QV_CHAR_PTR:
            return (v.ptr_char != nullptr ? std::strlen(v.ptr_char) : 0) + 1;
        case QV_BINARY_PTR:
            return 4 + Pad4(v.ptr_binary != nullptr ? v.ptr_binary->length : 0);
        default:
            return kHandleBytes;
    }
}

// The variable data of one value as the file lays it out.
uint64_t ValueBytes(qv_data_type_t t, const qv_value_t& v) {
    if (!auditfmt::isReference(t)) return 0;
    if (t == QV_CHAR_PTR || t == QV_BINARY_PTR || t == QV_RSRC_HANDLE_PTR)
        return Pad4(ElementBytes(t, v));
    const uint64_t n = v.ptr_array != nullptr ? v.ptr_array->element_count : 0;
    uint64_t bytes = kArrayHead + kCell * n;
    if (!IsNumberArray(t))
        for (uint64_t k = 0; k < n; ++k)
            bytes += ElementBytes(ElementType(t), v.ptr_array->elements[k]);
    return Pad4(bytes);
}

// Writes one element at `at`; returns its bytes.  The cell's second word
// holds the element's length, so that a reader can bound it.
uint32_t PutElement(uint8_t* at, qv_data_type_t element, const qv_value_t& v) {
    switch (element) {
        case QV_CHAR_PTR: {
            const char* s = v.ptr_char != nullptr ? v.ptr_char : "";
            const size_t n = std::strlen(s) + 1;
            std::memcpy(at, s, n);
            return uint32_t(n);
        }
        case QV_BINARY_PTR: {
            const uint32_t n = v.ptr_binary != nullptr ? v.ptr_binary->length : 0;
            put32(at, n);
            if (n != 0) std::memcpy(at + 4, v.ptr_binary->data, n);
            std::memset(at + 4 + n, 0, size_t(Pad4(n) - n));
            return uint32_t(4 + Pad4(n));
        }
        default:
            if (v.ptr_rsrc_handle != nullptr)
                std::memcpy(at, v.ptr_rsrc_handle, kHandleBytes);
            else
                std::memset(at, 0, kHandleBytes);
            return kHandleBytes;
    }
}

// Writes a value's slot and, for a reference type, its data at `data`
// bytes into the record image `rec`, whose record lies at `record` in the
// file (the slot holds the data's file offset); returns the data bytes
// written.
uint32_t PutValue(uint8_t* rec, uint32_t record, uint8_t* slot, uint32_t data, qv_data_type_t t,
                  const qv_value_t& v) {
    if (!auditfmt::isReference(t)) {
        if (IsWide(t)) {
            put64(slot, uint64_t(v.val_int64));
        } else {
            put32(slot, v.val_uint32);
            put32(slot + 4, 0);
        }
        return 0;
    }
    put32(slot, record + data);
    put32(slot + 4, 0);
    uint8_t* at = rec + data;
    const uint64_t total = ValueBytes(t, v);
    if (t == QV_CHAR_PTR || t == QV_BINARY_PTR || t == QV_RSRC_HANDLE_PTR) {
        const uint32_t n = PutElement(at, t, v);
        std::memset(at + n, 0, size_t(total - n));
        return uint32_t(total);
    }
    const uint32_t n = v.ptr_array != nullptr ? v.ptr_array->element_count : 0;
    put32(at, n);
    put32(at + 4, 0);
    uint32_t offset = kArrayHead + kCell * n;
    for (uint32_t k = 0; k < n; ++k) {
        uint8_t* cell = at + kArrayHead + kCell * k;
        const qv_value_t& e = v.ptr_array->elements[k];
        if (IsNumberArray(t)) {
            if (IsWide(t)) {
                put64(cell, uint64_t(e.val_int64));
            } else {
                put32(cell, e.val_uint32);
                put32(cell + 4, 0);
            }
            continue;
        }
        const uint32_t bytes = PutElement(at + offset, ElementType(t), e);
        put32(cell, offset);
        put32(cell + 4, bytes);
        offset += bytes;
    }
    std::memset(at + offset, 0, size_t(total - offset));
    return uint32_t(total);
}

// The error of an action, answered and traced; the response completes
// with the caller.
void Refuse(telk_rmf::RMActionResponse* resp, int actionId, cu_error_t* err) {
    resp->actionErrorResponse(actionId, err);
    cu_rel_error_1(err);
}

// Refuse for AddRecord's write: no ticket, nothing to commit.
uint64_t RefuseRecord(telk_rmf::RMActionResponse* resp, int actionId, cu_error_t* err) {
    Refuse(resp, actionId, err);
    return 0;
}

// The end of the checked bytes of the record at `at` when it can be read
// (inside the file and its block, "AUD2", its checked length covering its
// five common slots), else 0.
__attribute__((always_inline)) inline uint32_t RecordEnd(const uint8_t* base, uint64_t size,
                                                         uint32_t at) {
    if (at < auditfmt::kFirstBlock + auditfmt::kBlockHeader || at % 4 != 0 ||
        uint64_t(at) + auditfmt::kRecFixed > size)
        return 0;
    if (std::memcmp(base + at, auditfmt::kAud2, 4) != 0) return 0;
    const uint32_t block = at - auditfmt::kBlockHeader;
    const uint32_t next = get32(base + block + auditfmt::kBlockNext);
    const uint32_t length = get32(base + at + auditfmt::kRecLength);
    if (next <= at || next > size) return 0;
    if (length < auditfmt::kRecFixed - auditfmt::kRecSlots ||
        uint64_t(auditfmt::kRecSlots) + length > next - at)
        return 0;
    return at + auditfmt::kRecSlots + length;  // within the block: no wrap
}
__attribute__((always_inline)) inline bool RecordFits(const uint8_t* base, uint64_t size,
                                                      uint32_t at) {
    return RecordEnd(base, size, at) != 0;
}

// The word at `at` of a file of `size` bytes, 0 past its end: the mapping
// ends with the file, and a damaged block header may name its last bytes.
uint32_t WordWithin(const uint8_t* base, uint64_t size, uint64_t at) {
    return at + 4 <= size ? get32(base + at) : 0;
}

// Whether the link of the whole record at `record` at `field` (its previous
// or its next) is confirmed from its other end: it leads to a whole record
// whose opposite link leads back, or, when 0, the log header names this
// record as the chain's first or last (and a record it names so is confirmed
// only with a link of 0).  A walk that follows only such links
// steps to a neighbour each time and never leaves the file, and words
// written through them land in their own records, whatever a damaged file's
// links say.
bool LinkConfirmed(const uint8_t* base, uint64_t size, const uint8_t* hdr, uint32_t record,
                   uint32_t field) {
    const bool back = field == auditfmt::kRecPrev;
    const uint32_t to = get32(base + record + field);
    // The chain's first record has no record before it, whatever its link
    // says: a ring through it would have its deletion write through the
    // link and leave the header naming the freed block.
    const bool end = get32(hdr + (back ? auditfmt::kLogFirst : auditfmt::kLogLast)) == record;
    if (to == 0 || end) return to == 0 && end;
    return to != record && RecordFits(base, size, to) &&
           get32(base + to + (back ? auditfmt::kRecNext : auditfmt::kRecPrev)) == record;
}

// Whether each record a forward walk reaches is one it has not been at.  A
// step whose record's previous link leads back to the record before (or to
// 0 from the log header) is confirmed, and a walk of confirmed steps alone
// cannot come to a record twice: that record's previous link would name two
// different records before it.  Only after a step that is not confirmed (a
// previous link damaged, or a next link into the chain behind) does the walk
// keep the offsets it has been at, those before that step found again from
// the log header; a sound file costs a comparison a record.
class Onward {
  public:
    Onward(const uint8_t* base, uint64_t size, const uint8_t* hdr, uint64_t steps)
        : itsBase(base), itsSize(size), itsHdr(hdr), itsSteps(steps) {}
    ~Onward() { Drop(itsSeen); }
    // Whether the walk keeps the offsets it has been at (after a step that
    // was not confirmed).
    bool tracking() const { return itsSeen != nullptr; }
    Onward(const Onward&) = delete;
    Onward& operator=(const Onward&) = delete;
    // For the record at `to`, reached from the whole record at `from` (0:
    // from the log header), whether it is new to the walk.  One that cannot
    // be a record is left to the walk's own check of it.
    __attribute__((always_inline)) bool fresh(uint32_t to, uint32_t from) {
        if (uint64_t(to) + auditfmt::kRecFixed > itsSize) return true;
        if (itsSeen == nullptr && get32(itsBase + to + auditfmt::kRecPrev) == from) return true;
        return firstTime(to, from);
    }

  private:
    using Seen = std::unordered_set<uint32_t>;
    // Out of line, so that a sound walk's frame holds no set to destroy (an
    // inline one cost a tenth of GetRecords' time a record).
    __attribute__((noinline)) static void Drop(Seen* seen) { delete seen; }
    __attribute__((noinline)) bool firstTime(uint32_t to, uint32_t from) {
        if (itsSeen == nullptr) {
            itsSeen = new Seen;
            // The confirmed steps so far: the chain from the header to
            // `from` (a record a deletion took out is unlinked from it, and
            // ends a walk that comes to it again).
            uint64_t steps = itsSteps;
            for (uint32_t r = get32(itsHdr + auditfmt::kLogFirst);
                 from != 0 && r != 0 && steps-- > 0 && RecordFits(itsBase, itsSize, r);
                 r = get32(itsBase + r + auditfmt::kRecNext)) {
                itsSeen->insert(r);
                if (r == from) break;
            }
        }
        return itsSeen->insert(to).second;
    }

    const uint8_t* const itsBase;
    const uint64_t itsSize;
    const uint8_t* const itsHdr;
    const uint64_t itsSteps;
    // The offsets the walk has been at, from its first step that is not
    // confirmed on.
    Seen* itsSeen = nullptr;
};

}  // namespace

// ---- sizes -------------------------------------------------------------------------

uint64_t recordSize(const AuditLogTemplateRcp* tpl, const qv_structured_data_t* sd) {
    const std::vector<qv_data_type_t>& types = tpl->getFieldTypes();
    uint64_t size = auditfmt::kRecFixed + uint64_t(auditfmt::kSlotSize) * types.size();
    for (size_t j = 0; j < types.size(); ++j)
        size += ValueBytes(types[j], sd->elements[kAddHeader + j].value);
    return size < auditfmt::kMaxFileSize ? size : 0;
}

// ---- the language of a client ------------------------------------------------------------

int languageOf(AuditLogRccp* logs, const char* locale) {
    char* utf8 = nullptr;
    if (locale != nullptr && cu_get_utf8_locale_1(locale, &utf8) != 0) utf8 = nullptr;
    const char* language = utf8 != nullptr ? utf8 : locale != nullptr ? locale : "C";
    const int index = logs->getLangIndex(language);
    if (utf8 != nullptr) cu_rel_utf8_locale_1(utf8);
    return index;
}

// ---- selections ------------------------------------------------------------------------

namespace {

// The common fields, sorted by name for the binary search.
const struct CommonField {
    const char* name;
    qv_data_type_t type;
    uint32_t id;
} kCommon[auditfmt::kCommonSlots] = {{"Category", QV_UINT32, auditfmt::kSlotCategory},
                                     {"SequenceNumber", QV_INT64, auditfmt::kSlotSequence},
                                     {"Subsystem", QV_CHAR_PTR, auditfmt::kSlotSubsystem},
                                     {"TemplateId", QV_UINT32, auditfmt::kSlotTemplate},
                                     {"Time", QV_INT64, auditfmt::kSlotTime}};

}  // namespace

Selection::~Selection() {
    if (itsExpr != nullptr) cu_free_expr_1(itsExpr);
}

int Selection::resolveCommon(void*, char* name, unsigned int, unsigned int parent,
                             cu_validate_data* out) {
    if (parent != 0xFFFFFFFFu) return 1;
    const CommonField* end = kCommon + auditfmt::kCommonSlots;
    const CommonField* f = std::lower_bound(
        kCommon, end, name,
        [](const CommonField& c, const char* n) { return std::strcmp(c.name, n) < 0; });
    if (f == end || std::strcmp(f->name, name) != 0) return 1;
    out->type = f->type;
    out->id = f->id;
    return 0;
}

int Selection::resolveLog(void* context, char* name, unsigned int, unsigned int parent,
                          cu_validate_data* out) {
    auto* self = static_cast<Selection*>(context);
    if (parent != 0xFFFFFFFFu) return 1;
    const int id = self->itsLog->findField(name);
    if (id < 0) return 1;
    out->type = self->itsLog->getFieldType(id);
    out->id = uint32_t(id);
    if (size_t(id) / 8 >= self->itsBits.size()) self->itsBits.resize(size_t(id) / 8 + 1, 0);
    self->itsBits[size_t(id) / 8] |= static_cast<unsigned char>(1u << (id % 8));
    if (id + 1 > self->itsBitCount) self->itsBitCount = id + 1;
    self->itsTypes.emplace_back(id, out->type);
    return 0;
}

// Whether each field the text names has, in `tpl`, the type it was compiled
// with.  The text is compiled before the walk takes the log lock: a template
// undefined meanwhile frees its fields' ids and one defined after it may
// give one to a field of another type, whose slot the expression would then
// read as the type it was compiled with (a number as a string's offset).
bool Selection::typesAgree(const AuditLogTemplateRcp* tpl) const {
    if (tpl == itsJudged) return itsAgrees;
    const std::vector<FieldPosition>& map = tpl->getFieldMap();
    const std::vector<qv_data_type_t>& types = tpl->getFieldTypes();
    bool agree = true;
    for (const auto& [id, type] : itsTypes) {
        const int32_t slot = size_t(id) < map.size() ? map[size_t(id)].position : -1;
        // The common fields (slots 0 to 4, and Subsystem, -1) never change.
        if (slot < int32_t(auditfmt::kCommonSlots)) continue;
        const size_t j = size_t(slot) - auditfmt::kCommonSlots;
        if (j >= types.size() || types[j] != type) agree = false;
    }
    itsJudged = tpl;
    itsAgrees = agree;
    return agree;
}

cu_error_t* Selection::compile(const char* text, AuditLogRcp* log) {
    if (text == nullptr) return nullptr;
    while (*text == ' ' || *text == '\t') ++text;
    if (*text == '\0') return nullptr;
    itsLog = log;
    const int rc =
        cu_comp_expr_1(text, 0, log != nullptr ? resolveLog : resolveCommon, this, &itsExpr);
    if (rc == 0) return nullptr;
    itsExpr = nullptr;
    cu_error_t* err = nullptr;
    if (cu_get_error_1(&err) != 0 || err == nullptr)
        cu_pkg_error_1(&err, rc, nullptr, nullptr, 0, 0, "selection refused");
    return err;
}

bool Selection::matches(const AuditLogTemplateRcp* tpl, const uint8_t* base,
                        const uint8_t* slots) const {
    if (itsExpr == nullptr) return true;
    if (itsLog != nullptr &&
        (!tpl->checkFieldCompat(itsBits.data(), itsBitCount) || !typesAgree(tpl)))
        return false;
    const std::vector<FieldPosition>& map = tpl->getFieldMap();
    int result = 0;
    if (cu_exec_expr_1(itsExpr, CU_EXEC_SLOTS | CU_EXEC_POSMAP, slots, unsigned(map.size()),
                       &result, base, map.data()) != 0)
        return false;
    return result != 0;
}

// ---- durability ------------------------------------------------------------------------

void AuditLogRccp::noteDirty(uint64_t offset, uint64_t length) {
    if (length == 0) return;
    const uint64_t last = (offset + length - 1) / kPage;
    for (uint64_t page = offset / kPage; page <= last; ++page) itsDirty.push_back(uint32_t(page));
    if (itsDirty.size() > 8192) {
        std::sort(itsDirty.begin(), itsDirty.end());
        itsDirty.erase(std::unique(itsDirty.begin(), itsDirty.end()), itsDirty.end());
    }
}

void AuditLogRccp::syncDirty() {
    if (itsHeap == nullptr) return;
    if (itsWholeFlush || itsGrown) {
        // A growth rewrote the heap's last blocks and mapped the file anew.
        itsDirty.clear();
        itsGrown = false;
        syncFile(true);
        return;
    }
    std::vector<uint32_t> pages;
    pages.swap(itsDirty);
    flushPages(pages, itsHeap->getTotalSize());
}

void AuditLogRccp::syncFile(bool whole) {
    std::lock_guard<std::mutex> g(itsSyncMutex);
    const int fd = itsHeap->getFd();
    int err = 0;
    if (whole || fd < 0) {
        if (!itsHeap->sync()) err = errno != 0 ? errno : EIO;
    } else if (fdatasync(fd) != 0) {
        // Retrying is no remedy: the pages the device lost are clean now.
        err = errno;
    }
    if (err != 0) {
        itsSyncErrno = err;
        ++itsSyncFailures;
        traceLine(kTrRecord, "the flush of the record file failed: %s", strerror(err));
    }
}

void AuditLogRccp::checkStored(uint64_t failuresBefore, const char* routine) const {
    if (itsSyncFailures.load() != failuresBefore)
        throw telk_rmf::RMOperError(routine, __LINE__, kFile, "fdatasync", itsSyncErrno.load());
}

void AuditLogRccp::flushPages(std::vector<uint32_t>& dirty, uint64_t total) {
    if (dirty.empty()) return;
    // Each run of pages written is started on its own; one fdatasync then
    // waits for them and for the device once.  An msync per run waited for
    // the device every time, and one msync over their span walks the whole
    // span's pages (on tmpfs a cost that grew with the file).  Only the
    // file's descriptor is used, never the mapping.
    std::sort(dirty.begin(), dirty.end());
    dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
    const int fd = itsHeap->getFd();
    const uint64_t pages = total / kPage;
    for (size_t i = 0; i < dirty.size() && fd >= 0;) {
        size_t j = i + 1;
        while (j < dirty.size() && dirty[j] == dirty[j - 1] + 1) ++j;
        if (dirty[i] < pages) {
            const uint64_t end = std::min<uint64_t>(uint64_t(dirty[j - 1]) + 1, pages);
            sync_file_range(fd, off64_t(dirty[i]) * kPage, off64_t(end - dirty[i]) * kPage,
                            SYNC_FILE_RANGE_WRITE);
        }
        i = j;
    }
    syncFile(false);
}

void AuditLogRccp::commitWritten(uint64_t ticket) {
    ++itsWaiting;
    struct Waiting {
        std::atomic<unsigned int>& n;
        ~Waiting() { --n; }
    } waiting{itsWaiting};
    for (;;) {
        // The count of flush ends is read before the covered ticket: a
        // flush's end raises it after it sets what it covered, so a ticket
        // not covered yet is covered, or given another try, at the next end.
        const uint32_t ends = itsFlushEnds.load();
        if (itsDurable.load() >= ticket) return;
        std::unique_lock<std::mutex> lk(itsCommitMutex);
        if (itsFlushEnds.load() != ends) continue;
        // While several adders wait for flushes together, a flush waits
        // for the records of as many as the last flush's end saw waiting:
        // else each flush covers only what was written during the one
        // before it, and a fast device leaves that at one or two records.
        // The records counted are those no flush covers yet, not the adders
        // waiting, which also count those a flush's end answered and that
        // have not yet left: an adder whose record came too late for one
        // flush flushed at the end of it again nearly alone, and the adders
        // stayed split into groups.  The first adder waits, at most what a
        // flush takes, for the record that completes them, whose adder
        // flushes at once (waking the first to flush cost a wake-up a
        // flush); the others wait for the flush's end.  One adder alone
        // never waits; those that do not come within the wait are not
        // waited for again until a flush's end sees them.
        if (!itsFlushing && itsTogether > 1 &&
            itsWritten.load() - itsDurable.load() < itsTogether) {
            if (itsGathering) {
                lk.unlock();
                itsFlushEnds.wait(ends);
                continue;
            }
            itsGathering = true;
            const auto bound =
                std::min<std::chrono::nanoseconds>(itsLastFlush, std::chrono::milliseconds(1));
            if (itsGatherCv.wait_for(lk, bound, [&] { return itsFlushEnds.load() != ends; }))
                continue;  // the flush's end let the gathering go
            itsGathering = false;
            itsTogether = itsWaiting;
        }
        if (itsFlushing) {
            lk.unlock();
            itsFlushEnds.wait(ends);
            continue;
        }
        itsFlushing = true;
        lk.unlock();
        flushWritten();
    }
}

void AuditLogRccp::flushWritten() {
    // However the flush ends, the next waiter may flush.
    uint64_t covered = 0;
    struct Done {
        AuditLogRccp* c;
        const uint64_t& covered;
        const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        ~Done() {
            {
                std::lock_guard<std::mutex> g(c->itsCommitMutex);
                c->itsFlushing = false;
                c->itsGathering = false;
                c->itsLastFlush = std::chrono::steady_clock::now() - start;
                if (covered > c->itsDurable.load()) c->itsDurable = covered;
                // At a flush's end every adder that keeps adding waits, for
                // this flush or the next: the next flushes gather that many.
                c->itsTogether = std::max(c->itsTogether, c->itsWaiting.load());
                ++c->itsFlushEnds;
            }
            c->itsFlushEnds.notify_all();
            c->itsGatherCv.notify_all();
        }
    } done{this, covered};
    // The pages written so far, taken under the log lock (no writer runs
    // under it for reading, and this flush is the only one taking the note
    // there); the flush itself runs without the lock, so that adders write
    // their records meanwhile and share the next flush.
    std::vector<uint32_t> pages;
    uint64_t upto = 0, total = 0;
    {
        LogLock hold(this, false);
        upto = itsWritten;
        if (itsWholeFlush || itsGrown) {
            syncDirty();
            covered = upto;
            return;
        }
        pages.swap(itsDirty);
        total = itsHeap->getTotalSize();
    }
    flushPages(pages, total);  // a failure is counted for its adders to see
    covered = upto;
}

// ---- walking and deleting --------------------------------------------------------------

namespace {

RecordScan scanOf(AuditLogRcp* log, int64_t templateId, const Selection* selection, bool deleting,
                  const AuditLogRccp::RecordVisit& visit) {
    RecordScan scan;
    scan.log = log;
    scan.templateId = templateId;
    scan.selection = selection;
    scan.deleting = deleting;
    scan.visit = visit;
    return scan;
}

}  // namespace

void AuditLogRccp::scanAllRecords(const Selection* selection, bool deleting,
                                  const RecordVisit& visit) {
    RecordScan scan = scanOf(nullptr, -1, selection, deleting, visit);
    scanRecords(scan);
}

void AuditLogRccp::scanSSRecords(AuditLogRcp* log, const Selection* selection, bool deleting,
                                 const RecordVisit& visit) {
    RecordScan scan = scanOf(log, -1, selection, deleting, visit);
    scanRecords(scan);
}

void AuditLogRccp::scanTPRecords(AuditLogRcp* log, unsigned int templateId, bool deleting,
                                 const RecordVisit& visit) {
    RecordScan scan = scanOf(log, templateId, nullptr, deleting, visit);
    scanRecords(scan);
}

void AuditLogRccp::scanRecords(RecordScan& scan) { walkRecords(scan, scan.visit); }

namespace {
// A plain step's answer for a record it leaves to the full step (any other
// answer is the record's next link).
constexpr uint64_t kNotPlain = uint64_t(1) << 32;
// How far on in the file a step asks for the bytes a later step will
// read: about one run of records (Runs), so that the memory brings in
// the next run while this one is answered, which reads only what the walk
// has just read (records mostly lie in the order they were added; a
// prefetch never faults).  Without it a walk over more records than the
// cache holds waited for the memory at every run: 10^6 records took 12 ms
// in process against 7 ms with the answers made record by record.
constexpr uint32_t kReadAhead = 8192;
}  // namespace

template <typename Visit>
void AuditLogRccp::walkRecords(RecordScan& scan, Visit&& visit) {
    auto* base = static_cast<uint8_t*>(itsHeap->getPtr(0));
    const uint64_t size = itsHeap->getTotalSize();
    const uint8_t* hdr = getMapHdr();
    if (scan.deleting) {
        if (scan.log != nullptr) {
            resetSSTimes(scan.log->getId());
        } else {
            lockRccp hold(this);
            for (SSEntry& e : itsIndex) e.oldest = INT64_MAX, e.newest = 0;
        }
    }
    // A sound chain has one record per block: more steps than blocks is a
    // loop, which ends the walk.
    uint64_t steps = uint64_t(itsHeap->getBlockCount()) + 1;
    // Records come in runs of one log and template: the pair last found
    // serves the next record of the same ids without the two index locks.
    // Only a found template is kept: it stays while the scan holds the log
    // lock (its undefine takes it), and so does its log, which cannot be
    // undefined while it has a template.
    uint32_t lastSubsystem = 0, lastTemplateId = 0;
    AuditLogRcp* lastLog = nullptr;
    AuditLogTemplateRcp* lastTpl = nullptr;
    // What the check reads of that template, kept beside it: the visit is a
    // call that may change any memory, so every record would read them
    // anew through the template.
    uint32_t lastFields = 0;
    std::span<const auditfmt::Reference> lastRefs;
    // The scan's terms, fixed for the walk, for the same reason.
    AuditLogRcp* const only = scan.log;
    const int64_t onlyTemplate = scan.templateId;
    const Selection* const selection = scan.selection;
    const bool deleting = scan.deleting;
    const bool filtered = onlyTemplate >= 0 || selection != nullptr;  // one test a record
    // Each step goes to a record the walk has not been at: a next link into
    // the chain behind, damaged in the file, ends it.  The step from a
    // record is judged before its visit, which may unlink it.
    Onward onward(base, size, hdr, steps);
    const uint32_t first = get32(hdr + auditfmt::kLogFirst);
    if (first != 0) onward.fresh(first, 0);
    // The step of the common record of a walk that neither filters nor
    // deletes: of the template last found, its next link confirmed from the
    // record after (or none), its values within it.  Its loop makes no call
    // but the visit's, so its state stays in registers; a record it does
    // not take goes through the full step below, which reads it anew.
    const bool plain = !filtered && !deleting;
    const auto readAhead = [&](uint32_t at) __attribute__((always_inline)) {
        if (uint64_t(at) + kReadAhead < size) __builtin_prefetch(base + at + kReadAhead);
    };
    const auto plainStep = [&](uint32_t at) __attribute__((always_inline))->uint64_t {
        readAhead(at);
        const uint32_t end = RecordEnd(base, size, at);
        if (end == 0) return kNotPlain;
        const uint32_t next = get32(base + at + auditfmt::kRecNext);
        if (next != 0 && uint64_t(next) + auditfmt::kRecFixed <= size &&
            get32(base + next + auditfmt::kRecPrev) != at)
            return kNotPlain;
        const uint8_t* slots = base + at + auditfmt::kRecSlots;
        if (get32(slots + auditfmt::kSlotSubsystem * auditfmt::kSlotSize) != lastSubsystem ||
            get32(slots + auditfmt::kSlotTemplate * auditfmt::kSlotSize) != lastTemplateId)
            return kNotPlain;
        const uint64_t dataStart =
            uint64_t(at) + auditfmt::kRecFixed + uint64_t(auditfmt::kSlotSize) * lastFields;
        if (dataStart > end || !auditfmt::stringsEnded(base, at + auditfmt::kRecSlots,
                                                       uint32_t(dataStart), end, lastRefs))
            return kNotPlain;
        visit(at, lastLog, lastTpl);
        return next;
    };
    for (uint32_t at = first; at != 0 && steps-- > 0;) {
        if (plain && lastTpl != nullptr && !onward.tracking()) {
            for (uint64_t next; (next = plainStep(at)) != kNotPlain; at = uint32_t(next))
                if (next == 0 || steps-- == 0) return;
        }
        readAhead(at);
        const uint32_t end = RecordEnd(base, size, at);
        if (end == 0) {
            traceLine(kTrRecord, "the walk ends at offset %u: no whole record there", at);
            break;
        }
        uint32_t next = get32(base + at + auditfmt::kRecNext);
        if (next != 0 && !onward.fresh(next, at)) {
            traceLine(kTrRecord,
                      "the walk ends at offset %u: answered before (the next link of %u)", next,
                      at);
            next = 0;
        }
        const uint8_t* slots = base + at + auditfmt::kRecSlots;
        const uint32_t subsystem = get32(slots + auditfmt::kSlotSubsystem * auditfmt::kSlotSize);
        const uint32_t templateId = get32(slots + auditfmt::kSlotTemplate * auditfmt::kSlotSize);
        // The pair last found passed the scan's log term when it was kept.
        const bool same =
            lastTpl != nullptr && subsystem == lastSubsystem && templateId == lastTemplateId;
        AuditLogRcp* log = lastLog;
        AuditLogTemplateRcp* tpl = lastTpl;
        if (!same) {
            log = getSSIndexEntry(subsystem);
            if (only != nullptr && log != only) {
                at = next;
                continue;
            }
            tpl = log != nullptr ? log->getTPIndexEntry(templateId) : nullptr;
            if (tpl != nullptr) {
                lastSubsystem = subsystem;
                lastTemplateId = templateId;
                lastLog = log;
                lastTpl = tpl;
                lastFields = tpl->getNumFields();
                lastRefs = tpl->getReferences();
            }
        }
        // The record lies in its block (RecordEnd), its slots end where its
        // data begins: what is left are the template's slots within the
        // record and their values.
        const uint64_t dataStart =
            uint64_t(at) + auditfmt::kRecFixed + uint64_t(auditfmt::kSlotSize) * lastFields;
        if (tpl == nullptr || dataStart > end ||
            !auditfmt::referencesSound(base, at + auditfmt::kRecSlots, uint32_t(dataStart), end,
                                       lastRefs)) {
            traceLine(kTrRecord, "record at offset %u (log %u, template %u) skipped: %s", at,
                      subsystem, templateId,
                      log == nullptr   ? "no such log"
                      : tpl == nullptr ? "no such template"
                                       : "a value outside its record");
            at = next;
            continue;
        }
        bool removed = false;
        if (!filtered || ((onlyTemplate < 0 || int64_t(templateId) == onlyTemplate) &&
                          (selection == nullptr || selection->matches(tpl, base, slots))))
            removed = visit(at, log, tpl) == 1;
        if (deleting && !removed) updateSSTimes(subsystem, get64s(slots));
        at = next;
    }
}

int AuditLogRccp::deleteRecordsCB(DeleteRecordsCBToken_t& token, uint32_t record,
                                  AuditLogRcp* log) {
    auto* base = static_cast<uint8_t*>(itsHeap->getPtr(0));
    uint8_t* hdr = getMapHdr();
    uint8_t* rec = base + record;
    // The unlink writes through both links: one damaged in the file would
    // put a word into another record's bytes, or leave the record before
    // linked to the freed block, which ends every later walk there.  Such a
    // record stays, as the walks leave it (the next start's check recovers
    // the chain).
    const uint32_t total = itsHeap->getTotalSize();
    if (!LinkConfirmed(base, total, hdr, record, auditfmt::kRecPrev) ||
        !LinkConfirmed(base, total, hdr, record, auditfmt::kRecNext)) {
        traceLine(kTrRecord,
                  "record at offset %u kept: its links (previous %u, next %u) do not lead back",
                  record, get32(rec + auditfmt::kRecPrev), get32(rec + auditfmt::kRecNext));
        return 0;
    }
    const uint32_t block = itsHeap->getBlkSize(rec);
    log->decSize(block);
    decNumRecords();
    log->decNumRecords();
    if (log->isMonitored(kRecordsRemoved)) {
        const int64_t seq = get64s(rec + auditfmt::kRecSlots + auditfmt::kSlotSequence * 8);
        if (token.used == token.capacity) flushDeletes(token);
        DeleteRecordsCBToken_t::Range* last =
            token.used != 0 ? &token.ranges[token.used - 1] : nullptr;
        if (last != nullptr && last->log == log && last->last == seq - 1)
            last->last = seq;
        else
            token.ranges[token.used++] = DeleteRecordsCBToken_t::Range{seq, seq, log};
    }
    const uint32_t prev = get32(rec + auditfmt::kRecPrev);
    const uint32_t next = get32(rec + auditfmt::kRecNext);
    const auto hdrAt = uint32_t(hdr - base);
    Store32(itsHeap, prev != 0 ? prev + auditfmt::kRecNext : hdrAt + auditfmt::kLogFirst, next);
    Store32(itsHeap, next != 0 ? next + auditfmt::kRecPrev : hdrAt + auditfmt::kLogLast, prev);
    noteDirty(prev + auditfmt::kRecNext, 4);
    noteDirty(next + auditfmt::kRecPrev, 4);
    Store32(itsHeap, record + auditfmt::kRecMagic, 0);
    Store32(itsHeap, record + auditfmt::kRecLength, 0);
    // What the heap's free rewrites: this block, the blocks beside it (a
    // merge), the free block after it and its free-list neighbours, the
    // head of the free list.
    const uint32_t b = record - auditfmt::kBlockHeader;
    noteDirty(b, kFreeFields);
    const uint32_t before = get32(base + b) & ~auditfmt::kFreeBit;
    if (before != 0) noteDirty(before, kFreeFields);
    // The next block's words are read only within the file.
    const auto word = [&](uint64_t at) { return WordWithin(base, total, at); };
    const uint32_t after = get32(base + b + auditfmt::kBlockNext);
    if (after < total) {
        noteDirty(after, kFreeFields);
        if (word(after) & auditfmt::kFreeBit) {
            for (uint32_t link : {word(uint64_t(after) + 8), word(uint64_t(after) + 12)})
                if (link != 0 && link < total) noteDirty(link, kFreeFields);
            const uint32_t beyond = word(uint64_t(after) + auditfmt::kBlockNext);
            if (beyond < total) noteDirty(beyond, 4);
        }
    }
    const uint32_t head = get32(base + 4);
    if (head != 0 && head < total) noteDirty(head, kFreeFields);
    noteDirty(0, auditfmt::kFirstBlock);
    itsHeap->free(rec);
    ++token.deleted;
    return 1;
}

void AuditLogRccp::flushDeletes(DeleteRecordsCBToken_t& token) {
    while (token.used != 0) {
        AuditLogRcp* log = token.ranges[0].log;
        std::vector<int64_t> pairs;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < token.used; ++i) {
            const DeleteRecordsCBToken_t::Range& r = token.ranges[i];
            if (r.log == log) {
                pairs.push_back(r.first);
                pairs.push_back(r.last);
            } else {
                token.ranges[kept++] = r;
            }
        }
        token.used = kept;
        if (log->isMonitored(kRecordsRemoved)) log->reportRemoved(pairs);
    }
}

void AuditLogRccp::deleteOldest(AuditLogRcp* log,
                                const std::function<bool(uint32_t record)>& goes) {
    DeleteRecordsCBToken_t token;
    auto* base = static_cast<uint8_t*>(itsHeap->getPtr(0));
    const uint64_t size = itsHeap->getTotalSize();
    bool left = false;
    uint64_t steps = uint64_t(itsHeap->getBlockCount()) + 1;
    const uint8_t* hdr = getMapHdr();
    Onward onward(base, size, hdr, steps);
    const uint32_t first = get32(hdr + auditfmt::kLogFirst);
    if (first != 0) onward.fresh(first, 0);
    for (uint32_t at = first; at != 0 && steps-- > 0;) {
        if (!RecordFits(base, size, at)) break;
        uint32_t next = get32(base + at + auditfmt::kRecNext);
        if (next != 0 && !onward.fresh(next, at)) next = 0;
        const uint8_t* slots = base + at + auditfmt::kRecSlots;
        if (get32(slots + auditfmt::kSlotSubsystem * auditfmt::kSlotSize) == log->getId()) {
            if (!goes(at)) {
                // The chain is in time order: this one is the log's oldest.
                lockRccp hold(this);
                if (log->getId() < itsIndex.size()) itsIndex[log->getId()].oldest = get64s(slots);
                left = true;
                break;
            }
            deleteRecordsCB(token, at, log);
        }
        at = next;
    }
    if (!left) resetSSTimes(log->getId());
    flushDeletes(token);
}

void AuditLogRccp::deleteSSRecordsByTime(AuditLogRcp* log, int64_t threshold) {
    auto* base = static_cast<uint8_t*>(itsHeap->getPtr(0));
    deleteOldest(log, [&](uint32_t record) {
        return get64s(base + record + auditfmt::kRecSlots) <= threshold;
    });
}

void AuditLogRccp::deleteSSRecordsBySize(AuditLogRcp* log, int64_t amount) {
    // At least one record goes: an add on a file that cannot grow asks for
    // its size less the free bytes, 0 or less when those are in pieces too
    // small for it, and only the blocks that a deletion frees beside them
    // make one piece that fits.
    bool first = true;
    deleteOldest(log, [&](uint32_t record) {
        if (amount <= 0 && !first) return false;
        first = false;
        amount -= int64_t(itsHeap->getBlkSize(itsHeap->getPtr(int(record))));
        return true;
    });
}

void AuditLogRccp::pruneByTime(int subsystemId) {
    LogLock hold(this, true);
    std::vector<AuditLogRcp*> logs;
    if (subsystemId >= 0) {
        if (AuditLogRcp* log = getSSIndexEntry(unsigned(subsystemId))) logs.push_back(log);
    } else {
        lockRccp holdClass(this);
        for (SSEntry& e : itsIndex)
            if (e.inUse && e.log != nullptr) logs.push_back(e.log);
    }
    for (AuditLogRcp* log : logs) {
        if (log->getRetentionPeriod() == 0) continue;
        const int64_t threshold = log->getThresholdTime();
        if (threshold >= getOldestTime(log->getId())) deleteSSRecordsByTime(log, threshold);
    }
}

void AuditLogRccp::pruneLog(AuditLogRcp* log) {
    LogLock hold(this, true);
    if (log->getRetentionPeriod() != 0) {
        const int64_t threshold = log->getThresholdTime();
        if (threshold >= getOldestTime(log->getId())) deleteSSRecordsByTime(log, threshold);
    }
    if (int64_t(log->getSize()) > log->getMaxSize())
        deleteSSRecordsBySize(log, int64_t(log->getSize()) - log->getMaxSize());
    syncDirty();
}

void AuditLogRcp::deleteAllRecords(unsigned int templateId) {
    DeleteRecordsCBToken_t token;
    itsRccp->scanTPRecords(this, templateId, true,
                           [&](uint32_t record, AuditLogRcp* log, AuditLogTemplateRcp*) {
                               return itsRccp->deleteRecordsCB(token, record, log);
                           });
    itsRccp->flushDeletes(token);
    itsRccp->syncDirty();
}

void AuditLogRcp::reportRemoved(const std::vector<int64_t>& pairs) {
    std::unique_ptr<qv_array_t, void (*)(void*)> ranges(
        static_cast<qv_array_t*>(std::calloc(
            1, offsetof(qv_array_t, elements) + sizeof(qv_value_t) * (pairs.size() + 1))),
        std::free);
    if (ranges == nullptr)
        throw telk_rmf::RMOperError("AuditLogRcp::reportRemoved", __LINE__, kFile, "malloc",
                                    ENOMEM);
    ranges->element_count = uint32_t(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) ranges->elements[i].val_int64 = pairs[i];
    std::unique_ptr<qv_structured_data_t, void (*)(void*)> removed(
        telk_rmf::RMMakeSdImm(3, unsigned(QV_UINT32), unsigned(getNumRecords()),
                              unsigned(QV_UINT32), unsigned(pairs.size()), unsigned(QV_INT64_ARRAY),
                              ranges.get()),
        std::free);
    if (removed == nullptr)
        throw telk_rmf::RMOperError("AuditLogRcp::reportRemoved", __LINE__, kFile, "malloc",
                                    ENOMEM);
    rm_attribute_value_t v{};
    v.rm_attribute_id = kRecordsRemoved;
    v.rm_data_type = QV_SD_PTR;
    v.rm_value.ptr_sd = removed.get();
    notifyDynamicResourceAttrsModified(&v, 1);
}

// ---- the actions -----------------------------------------------------------------------

void AuditLogRcp::invokeAction(telk_rmf::RMActionResponse* resp, int actionId,
                               qv_structured_data_t* sd) {
    try {
        switch (actionId) {
            case kGetRecords:
                if (getRetentionPeriod() != 0) itsRccp->pruneByTime(int(itsId));
                getRecords(resp, actionId, sd);
                break;
            case kDeleteRecords:
                deleteRecords(resp, actionId, sd);
                break;
            case kAddRecord:
                addRecord(resp, sd);
                break;
            default:
                Refuse(resp, actionId,
                       auditError("AuditLogRcp::invokeAction", 0x1000E, kMsgBadAction, actionId,
                                  "Zyb.AuditLog"));
                break;
        }
    } catch (std::exception& e) {
        Refuse(resp, actionId, telk_rmf::RMMapExceptionToError(e));
    }
    resp->responseComplete();
}

void AuditLogRccp::invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                                     qv_structured_data_t* sd) {
    try {
        switch (actionId) {
            case kGetRecords:
                pruneByTime(-1);
                getRecords(resp, actionId, sd);
                break;
            case kDeleteRecords:
                deleteRecords(resp, actionId, sd);
                break;
            default:
                Refuse(resp, actionId,
                       auditError("AuditLogRccp::invokeClassAction", 0x1000E, kMsgBadAction,
                                  actionId, "Zyb.AuditLog"));
                break;
        }
    } catch (std::exception& e) {
        Refuse(resp, actionId, telk_rmf::RMMapExceptionToError(e));
    }
    resp->responseComplete();
}

void AuditLogRcp::addRecord(telk_rmf::RMActionResponse* resp, qv_structured_data_t* sd) {
    // Answered (by the caller, after this returns) only once on disk.
    uint64_t failures = 0;
    if (const uint64_t ticket = writeRecord(resp, sd, failures)) {
        itsRccp->commitWritten(ticket);
        itsRccp->checkStored(failures, "AuditLogRcp::addRecord");
    }
}

uint64_t AuditLogRcp::writeRecord(telk_rmf::RMActionResponse* resp, qv_structured_data_t* sd,
                                  uint64_t& failuresBefore) {
    const char* const routine = "AuditLogRcp::addRecord";
    LogLock hold(itsRccp, true);
    failuresBefore = itsRccp->syncFailures();
    const char* name = getName();
    if (sd == nullptr || sd->element_count < kAddHeader)
        return RefuseRecord(resp, kAddRecord, auditError(routine, 13, kMsgRecordFields, name));
    static const qv_data_type_t kHeader[kAddHeader] = {QV_INT64, QV_UINT32, QV_UINT32, QV_UINT32};
    for (unsigned i = 0; i < kAddHeader; ++i)
        if (sd->elements[i].data_type != kHeader[i])
            return RefuseRecord(resp, kAddRecord,
                                auditError(routine, 13, kMsgCommonFieldType, name));
    const int64_t time = sd->elements[0].value.val_int64;
    const uint32_t category = sd->elements[1].value.val_uint32;
    const uint32_t templateId = sd->elements[2].value.val_uint32;
    AuditLogTemplateRcp* tpl = getTPIndexEntry(templateId);
    if (tpl == nullptr)
        return RefuseRecord(resp, kAddRecord,
                            auditError(routine, 13, kMsgNoTemplate, int(templateId), name));
    const std::vector<qv_data_type_t>& types = tpl->getFieldTypes();
    if (sd->element_count != kAddHeader + types.size())
        return RefuseRecord(resp, kAddRecord, auditError(routine, 13, kMsgRecordFields, name));
    for (unsigned j = 0; j < types.size(); ++j)
        if (sd->elements[kAddHeader + j].data_type != types[j])
            return RefuseRecord(
                resp, kAddRecord,
                auditError(routine, 13, kMsgFieldType, int(kAddHeader + j), int(templateId), name));

    telk_base::CMemMap* heap = itsRccp->getMemMap();
    const uint64_t size = recordSize(tpl, sd);
    const int64_t maxSize = getMaxSize();
    if (size == 0 || int64_t(size) > maxSize)
        return RefuseRecord(resp, kAddRecord, auditError(routine, 14, kMsgNoRoom));
    // Nothing is past the period while the log's oldest record is not: the
    // walk, which passes the older records of other logs, is left out.
    if (getRetentionPeriod() != 0) {
        const int64_t threshold = getThresholdTime();
        if (threshold >= itsRccp->getOldestTime(itsId))
            itsRccp->deleteSSRecordsByTime(this, threshold);
    }
    bool pruned = false;
    if (int64_t(getSize()) > maxSize - int64_t(size)) {
        itsRccp->deleteSSRecordsBySize(this, int64_t(size) - (maxSize - int64_t(getSize())));
        pruned = true;
    }
    const uint32_t totalBefore = heap->getTotalSize();
    void* block = nullptr;
    if (heap->getFreeSize() >= size) {
        block = heap->alloc(unsigned(size), 0);
        if (block == nullptr) block = heap->alloc(unsigned(size), 0);
    }
    if (block == nullptr) block = heap->alloc(unsigned(size), 1);
    // A heap found damaged allocates nothing: a deletion would lose records
    // for no room.
    for (int tries = 0;
         block == nullptr && !pruned && getSize() >= size && tries < 2 && !heap->isCorrupted();
         ++tries) {
        itsRccp->deleteSSRecordsBySize(this, int64_t(size) - int64_t(heap->getFreeSize()));
        block = heap->alloc(unsigned(size), 0);
    }
    if (block == nullptr) {
        itsRccp->syncDirty();
        return RefuseRecord(resp, kAddRecord, auditError(routine, 14, kMsgNoRoom));
    }
    if (heap->getTotalSize() != totalBefore) itsRccp->itsGrown = true;

    auto* base = static_cast<uint8_t*>(heap->getPtr(0));
    uint8_t* hdr = itsRccp->getMapHdr();
    const auto record = uint32_t(static_cast<uint8_t*>(block) - base);
    // What the allocation rewrote beside the block: the free block split off
    // behind it and the free-list neighbours it was unlinked from (their
    // offsets still stand in the block's first words).
    {
        const uint32_t total = heap->getTotalSize();
        const uint32_t b = record - auditfmt::kBlockHeader;
        for (uint32_t link : {get32(base + record), get32(base + record + 4)})
            if (link != 0 && link < total) itsRccp->noteDirty(link, kFreeFields);
        // The next block's words are read only within the file.
        const auto word = [&](uint64_t at) { return WordWithin(base, total, at); };
        const uint32_t after = get32(base + b + auditfmt::kBlockNext);
        if (after < total) {
            itsRccp->noteDirty(after, kFreeFields);
            const uint32_t beyond = word(uint64_t(after) + auditfmt::kBlockNext);
            if (beyond < total) itsRccp->noteDirty(beyond, 4);
            const uint32_t oldHead = word(uint64_t(after) + 12);
            if ((word(after) & auditfmt::kFreeBit) && oldHead != 0 && oldHead < total)
                itsRccp->noteDirty(oldHead, kFreeFields);
        }
        itsRccp->noteDirty(b, auditfmt::kBlockHeader);
    }

    // Into the chain after the last record that is not later.  The walk back
    // starts at the header's last record and follows only links confirmed
    // from their other ends, a step a block at most: a link damaged in the
    // file (to the record itself, to a later record, outside the file) ends
    // it, and the record goes after the last record it reached, or first
    // when it reached none.
    const uint32_t fileSize = heap->getTotalSize();
    uint32_t prev = get32(hdr + auditfmt::kLogLast);
    if (prev != 0 && !(RecordFits(base, fileSize, prev) &&
                       LinkConfirmed(base, fileSize, hdr, prev, auditfmt::kRecNext))) {
        traceLine(kTrRecord, "the walk back ends at the log header: no chain ends at offset %u",
                  prev);
        prev = 0;
    }
    uint32_t next = prev != 0 ? get32(base + prev + auditfmt::kRecNext) : 0;
    for (uint64_t steps = uint64_t(heap->getBlockCount());
         prev != 0 && get64s(base + prev + auditfmt::kRecSlots) > time;) {
        if (steps-- == 0 || !LinkConfirmed(base, fileSize, hdr, prev, auditfmt::kRecPrev)) {
            traceLine(kTrRecord,
                      "the walk back ends at offset %u: its previous link %u does not lead back",
                      prev, get32(base + prev + auditfmt::kRecPrev));
            break;
        }
        next = prev;
        prev = get32(base + prev + auditfmt::kRecPrev);
    }
    if (prev == 0 && next == 0) {
        next = get32(hdr + auditfmt::kLogFirst);
        if (next != 0 && !RecordFits(base, fileSize, next)) next = 0;
    }
    // The record is made in memory and written whole, before the links
    // that lead to it.
    std::vector<uint8_t> image(size, 0);
    uint8_t* rec = image.data();
    put32(rec + auditfmt::kRecNext, next);
    put32(rec + auditfmt::kRecPrev, prev);

    const int64_t sequence = get64s(hdr + auditfmt::kLogLastSeq) + 1;
    uint8_t* slots = rec + auditfmt::kRecSlots;
    put64(slots + auditfmt::kSlotTime * 8, uint64_t(time));
    put32(slots + auditfmt::kSlotSubsystem * 8, itsId);
    put32(slots + auditfmt::kSlotSubsystem * 8 + 4, 0);
    put64(slots + auditfmt::kSlotSequence * 8, uint64_t(sequence));
    put32(slots + auditfmt::kSlotCategory * 8, category);
    put32(slots + auditfmt::kSlotCategory * 8 + 4, 0);
    put32(slots + auditfmt::kSlotTemplate * 8, templateId);
    put32(slots + auditfmt::kSlotTemplate * 8 + 4, 0);
    uint32_t data = auditfmt::kRecFixed + uint32_t(auditfmt::kSlotSize * types.size());
    for (unsigned j = 0; j < types.size(); ++j)
        data += PutValue(rec, record, slots + (auditfmt::kCommonSlots + j) * 8, data, types[j],
                         sd->elements[kAddHeader + j].value);
    const uint32_t length = uint32_t(size) - auditfmt::kRecSlots;
    std::memcpy(rec + auditfmt::kRecMagic, auditfmt::kAud2, 4);
    put32(rec + auditfmt::kRecLength, length);
    put32(rec + auditfmt::kRecSum, auditfmt::chkSum(slots, length));
    heap->write(record, rec, uint32_t(size));

    const auto hdrAt = uint32_t(hdr - base);
    if (prev != 0) Store32(heap, prev + auditfmt::kRecNext, record);
    static_assert(auditfmt::kLogLastSeq + 8 == auditfmt::kLogFirst &&
                      auditfmt::kLogFirst + 4 == auditfmt::kLogLast,
                  "the last sequence number, the first and the last link are one run");
    uint8_t run[auditfmt::kLogLast + 4 - auditfmt::kLogLastSeq];
    put64(run, uint64_t(sequence));
    if (next != 0) {
        if (prev == 0) Store32(heap, hdrAt + auditfmt::kLogFirst, record);
        Store32(heap, next + auditfmt::kRecPrev, record);
        heap->write(hdrAt + auditfmt::kLogLastSeq, run, 8);
    } else {
        // The record is the last (the common case): the log header's
        // changes are written at once.
        put32(run + (auditfmt::kLogFirst - auditfmt::kLogLastSeq),
              prev != 0 ? get32(hdr + auditfmt::kLogFirst) : record);
        put32(run + (auditfmt::kLogLast - auditfmt::kLogLastSeq), record);
        heap->write(hdrAt + auditfmt::kLogLastSeq, run, sizeof run);
    }
    itsRccp->noteDirty(prev + auditfmt::kRecNext, prev != 0 ? 4 : 0);
    itsRccp->noteDirty(next + auditfmt::kRecPrev, next != 0 ? 4 : 0);
    itsRccp->noteDirty(record, size);
    itsRccp->noteDirty(0, auditfmt::kFirstBlock);

    itsRccp->updateSSTimes(itsId, time);
    incNumRecords();
    incSize(heap->getBlkSize(block));
    itsRccp->incNumRecords();
    int added = kRecordsAdded;
    reportDynAttributeValues(&added, 1, nullptr);
    traceLine(kTrRecord, "log \"%s\": record %lld added, %llu records in %llu bytes", name,
              static_cast<long long>(sequence), static_cast<unsigned long long>(getNumRecords()),
              static_cast<unsigned long long>(getSize()));
    return itsRccp->takeTicket();
}

// ---- GetRecords ----------------------------------------------------------------------

namespace {

// Checks GetRecords' input; null when it holds.
cu_error_t* GetInputError(const qv_structured_data_t* sd, const char* routine) {
    if (sd == nullptr || sd->element_count < 2) return auditError(routine, 15, kMsgGetCount);
    if (sd->elements[0].data_type != QV_CHAR_PTR || sd->elements[1].data_type != QV_UINT32)
        return auditError(routine, 15, kMsgGetTypes);
    if (sd->elements[1].value.val_uint32 > 1) return auditError(routine, 15, kMsgGetDetail);
    return nullptr;
}

cu_error_t* DeleteInputError(const qv_structured_data_t* sd, const char* routine) {
    if (sd == nullptr || sd->element_count < 1) return auditError(routine, 16, kMsgDeleteCount);
    if (sd->elements[0].data_type != QV_CHAR_PTR) return auditError(routine, 15, kMsgDeleteTypes);
    return nullptr;
}

// The answers of one GetRecords request: its own structured data (never a
// template's, which other requests may fill at the same time) and what one
// record's values point at until the record is answered.
class Answers {
  public:
    Answers(telk_rmf::RMActionResponse* resp, int actionId, bool detail, int language)
        : itsResp(resp), itsAction(actionId), itsDetail(detail), itsLanguage(language) {}

    // Answers the records at `records` (n of them, in the walk's order),
    // all of `log` and `tpl`.  What a record needs beyond its own bytes is
    // read once for the run: the response is a call that may change any
    // memory, and read again for every record it cost more loads than the
    // record's values.
    void answer(const uint8_t* base, const uint32_t* records, unsigned n, AuditLogRcp* log,
                const AuditLogTemplateRcp* tpl) {
        const Frame& f = frame(log, tpl);
        if (f.formatKept && f.inPlace)
            answerEach<true>(f, base, records, n, log, tpl);
        else
            answerEach<false>(f, base, records, n, log, tpl);
    }

  private:
    // How a field's value is answered, found once for the template.
    enum Kind : uint8_t { kNarrow, kWide, kInFile, kMessage, kBuilt };
    // The structured data of a template's records, built at its first
    // record with what a template and its log keep for life (its types,
    // SubsystemName, TemplateId, and the format text when the request keeps
    // it); the record's own values are set for each record.
    struct Frame {
        const AuditLogTemplateRcp* tpl = nullptr;
        std::vector<unsigned char> buffer;
        qv_structured_data_t* sd = nullptr;
        bool formatKept = false;
        std::vector<Kind> kinds;  // per answered field
        bool inPlace = true;      // every kind is answered from the record alone
    };
    // The value of a field of kind kNarrow, kWide or kInFile.
    __attribute__((always_inline)) static void setInPlace(Kind kind, const uint8_t* base,
                                                          const uint8_t* slot, qv_value_t& v) {
        if (kind == kNarrow) {
            v = qv_value_t{};
            v.val_uint32 = get32(slot);
        } else if (kind == kWide) {
            v.val_int64 = get64s(slot);
        } else {
            v.ptr_char = reinterpret_cast<char*>(const_cast<uint8_t*>(valueAt(base, slot)));
        }
    }
    static Kind KindOf(const AuditLogTemplateRcp* tpl, unsigned j) {
        const qv_data_type_t t = tpl->getFieldTypes()[j];
        if (tpl->isMessageField(j)) return kMessage;
        if (!auditfmt::isReference(t)) return IsWide(t) ? kWide : kNarrow;
        if (t == QV_CHAR_PTR || t == QV_BINARY_PTR || t == QV_RSRC_HANDLE_PTR) return kInFile;
        return kBuilt;
    }
    const Frame& frame(AuditLogRcp* log, const AuditLogTemplateRcp* tpl) {
        if (itsFrame != nullptr && itsFrame->tpl == tpl) return *itsFrame;
        Frame& f = itsFrames[tpl];
        if (f.sd == nullptr) {
            f.tpl = tpl;
            unsigned fields = tpl->getNumFields();
            if (!itsDetail) fields = std::min(fields, tpl->getInsertCount());
            const unsigned count = kOutHeader + fields;
            f.buffer.assign(offsetof(qv_structured_data_t, elements) +
                                sizeof(qv_structured_data_element_t) * count,
                            0);
            f.sd = reinterpret_cast<qv_structured_data_t*>(f.buffer.data());
            f.sd->element_count = count;
            const std::vector<qv_data_type_t>& skeleton = tpl->getSkeleton();
            for (unsigned i = 0; i < count; ++i) f.sd->elements[i].data_type = skeleton[i];
            f.sd->elements[1].value.ptr_char = const_cast<char*>(log->getName());
            f.sd->elements[4].value.val_uint32 = tpl->getId();
            f.sd->elements[5].value.ptr_char =
                text(log, tpl->getFormatMsgId(), tpl->getDefMsgText(), &f.formatKept);
            for (unsigned j = 0; j < fields; ++j) {
                f.kinds.push_back(KindOf(tpl, j));
                if (f.kinds.back() == kMessage || f.kinds.back() == kBuilt) f.inPlace = false;
            }
        }
        itsFrame = &f;
        return f;
    }

    // answer for a frame whose records make no text or array of their own
    // (kPlain: the format text kept, every field answered in place) or any
    // frame.  A plain run calls nothing but the response.
    template <bool kPlain>
    void answerEach(const Frame& f, const uint8_t* base, const uint32_t* records, unsigned n,
                    AuditLogRcp* log, const AuditLogTemplateRcp* tpl) {
        qv_structured_data_t* const sd = f.sd;
        const unsigned fields = sd->element_count - kOutHeader;
        const Kind* const kinds = f.kinds.data();
        telk_rmf::RMActionResponse* const resp = itsResp;
        const int action = itsAction;
        unsigned batched = itsBatched;
        qv_structured_data_element_t* const values = sd->elements + kOutHeader;
        for (const uint32_t *r = records, *last = records + n; r != last; ++r) {
            const uint8_t* slots = base + *r + auditfmt::kRecSlots;
            // What the last record held goes (a plain run holds nothing
            // after its first record).
            if (itsHolding && (!kPlain || r == records)) {
                itsTexts.clear();
                itsArrays.clear();
                itsHolding = false;
            }
            sd->elements[0].value.val_int64 = get64s(slots + auditfmt::kSlotTime * 8);
            sd->elements[2].value.val_int64 = get64s(slots + auditfmt::kSlotSequence * 8);
            sd->elements[3].value.val_uint32 = get32(slots + auditfmt::kSlotCategory * 8);
            if constexpr (kPlain) {
                for (unsigned j = 0; j < fields; ++j)
                    setInPlace(kinds[j], base, slots + (auditfmt::kCommonSlots + j) * 8,
                               values[j].value);
            } else {
                if (!f.formatKept)
                    sd->elements[5].value.ptr_char =
                        text(log, tpl->getFormatMsgId(), tpl->getDefMsgText());
                for (unsigned j = 0; j < fields; ++j) {
                    const uint8_t* slot = slots + (auditfmt::kCommonSlots + j) * 8;
                    qv_value_t& v = values[j].value;
                    if (kinds[j] == kMessage)
                        v.ptr_char = text(log, get32(slot), "");
                    else if (kinds[j] == kBuilt)
                        v = arrayValue(base, slot, tpl->getFieldTypes()[j]);
                    else
                        setInPlace(kinds[j], base, slot, v);
                }
            }
            resp->actionResponse(action, sd);
            if (++batched == kAnswerBatch) {
                batched = 0;
                resp->sendResponse();
            }
        }
        itsBatched = batched;
    }

    // A message of the log's catalogue in the request's language, looked up
    // once a request: a text the catalogue lacks is not kept by the log (a
    // catalogue installed later is read at the next request), and each look
    // opens the catalogue, which for every record of a large answer cost
    // forty times the rest of the record.  Past kTextsKept different texts
    // the rest are looked up each time; they stay until the record is
    // answered.
    char* text(AuditLogRcp* log, unsigned int number, const char* fallback, bool* kept = nullptr) {
        if (kept != nullptr) *kept = true;
        // Most records repeat the texts of the one before: a few kept
        // answers spare building and hashing the key.
        Recent& r = itsRecent[(number * 31u + log->getId()) % kRecentKept];
        if (r.text != nullptr && r.log == log->getId() && r.number == number &&
            std::strcmp(r.fallback.c_str(), fallback) == 0)
            return r.text;
        std::string key = std::to_string(log->getId()) + ':' + std::to_string(number) + ':';
        key += fallback;
        auto at = itsLooked.find(key);
        if (at == itsLooked.end()) {
            std::string found = log->getMessage(itsLanguage, number, fallback);
            if (itsLooked.size() >= kTextsKept) {
                if (kept != nullptr) *kept = false;
                itsTexts.push_back(std::move(found));
                itsHolding = true;
                return const_cast<char*>(itsTexts.back().c_str());
            }
            at = itsLooked.emplace(std::move(key), std::move(found)).first;
        }
        r = {log->getId(), number, fallback, const_cast<char*>(at->second.c_str())};
        return r.text;
    }

    // Where a reference-typed slot's value lies.  An offset of 0 is none
    // (the walk's check lets it pass): it reads as the absent form of every
    // type, which is zeros (an empty string, a length or count of 0, a handle
    // of zeros), never as the file's first bytes.
    static const uint8_t* valueAt(const uint8_t* base, const uint8_t* slot) {
        alignas(qv_array_t) static const uint8_t kNone[24] = {};
        const uint32_t at = get32(slot);
        return at != 0 ? base + at : kNone;
    }

    // An array field's value (the kBuilt kind; numbers and single values
    // are answered in place by their kinds).
    qv_value_t arrayValue(const uint8_t* base, const uint8_t* slot, qv_data_type_t t) {
        qv_value_t v{};
        auto* at = const_cast<uint8_t*>(valueAt(base, slot));
        const uint32_t n = get32(at);
        if (IsNumberArray(t) && reinterpret_cast<uintptr_t>(at) % alignof(qv_array_t) == 0) {
            v.ptr_array = reinterpret_cast<qv_array_t*>(at);  // the array as it stands
            return v;
        }
        // Element addresses of a string, binary or handle array, or a
        // number array that is not aligned for the client's form.
        itsArrays.emplace_back(offsetof(qv_array_t, elements) / sizeof(qv_value_t) + n + 1);
        itsHolding = true;
        auto* a = reinterpret_cast<qv_array_t*>(itsArrays.back().data());
        a->element_count = n;
        for (uint32_t k = 0; k < n; ++k) {
            const uint8_t* cell = at + kArrayHead + kCell * k;
            if (IsNumberArray(t))
                std::memcpy(&a->elements[k], cell, kCell);
            else
                a->elements[k].ptr_char = reinterpret_cast<char*>(at + get32(cell));
        }
        v.ptr_array = a;
        return v;
    }

    telk_rmf::RMActionResponse* itsResp;
    int itsAction;
    bool itsDetail;
    int itsLanguage;
    unsigned itsBatched = 0;  // answered since the last send
    std::unordered_map<const AuditLogTemplateRcp*, Frame> itsFrames;
    const Frame* itsFrame = nullptr;   // the last record's
    std::deque<std::string> itsTexts;  // grows without moving the texts answered
    static constexpr size_t kTextsKept = 4096;
    std::unordered_map<std::string, std::string> itsLooked;
    // Texts of itsLooked (which keeps them while the request runs).
    struct Recent {
        unsigned int log = 0, number = 0;
        std::string fallback;
        char* text = nullptr;
    };
    static constexpr size_t kRecentKept = 64;
    Recent itsRecent[kRecentKept];
    std::vector<std::vector<qv_value_t>> itsArrays;
    // Whether itsTexts or itsArrays hold anything of the last record: most
    // records make neither, and the test is one flag, not both containers.
    bool itsHolding = false;
};

// The records a GetRecords walk takes, answered a run of one template at a
// time: with the response's call out of the walk's loop, the walk's state
// stays in registers from record to record instead of being stored and
// read back around every answer.  The file does not change under the log
// lock the request holds, so a record is answered as the walk found it.
class Runs {
  public:
    Runs(Answers& answers, const uint8_t* base) : itsAnswers(answers), itsBase(base) {}
    __attribute__((always_inline)) void add(uint32_t record, AuditLogRcp* log,
                                            const AuditLogTemplateRcp* tpl) {
        if (tpl != itsTpl || itsCount == kKept) {
            answer();
            itsLog = log;
            itsTpl = tpl;
        }
        itsRecords[itsCount++] = record;
    }
    // Answers the records gathered.
    __attribute__((noinline)) void answer() {
        if (itsCount != 0) itsAnswers.answer(itsBase, itsRecords, itsCount, itsLog, itsTpl);
        itsCount = 0;
    }

  private:
    static constexpr unsigned kKept = 64;
    Answers& itsAnswers;
    const uint8_t* const itsBase;
    AuditLogRcp* itsLog = nullptr;
    const AuditLogTemplateRcp* itsTpl = nullptr;
    unsigned itsCount = 0;
    uint32_t itsRecords[kKept];
};

}  // namespace

void AuditLogRccp::getRecords(telk_rmf::RMActionResponse* resp, int actionId,
                              qv_structured_data_t* sd, AuditLogRcp* log) {
    if (cu_error_t* err = GetInputError(
            sd, log != nullptr ? "AuditLogRcp::getRecords" : "AuditLogRccp::getRecords"))
        return Refuse(resp, actionId, err);
    Selection selection;
    if (cu_error_t* err = selection.compile(sd->elements[0].value.ptr_char, log))
        return Refuse(resp, actionId, err);
    Answers answers(resp, actionId, sd->elements[1].value.val_uint32 == 1,
                    clientLanguage(this, resp));
    LogLock hold(this, false);
    const uint8_t* base = static_cast<uint8_t*>(itsHeap->getPtr(0));
    Runs runs(answers, base);
    const auto answer = [&](uint32_t record, AuditLogRcp* of, AuditLogTemplateRcp* tpl) {
        runs.add(record, of, tpl);
        return 0;
    };
    RecordScan scan = scanOf(log, -1, selection.empty() ? nullptr : &selection, false, {});
    walkRecords(scan, answer);
    runs.answer();
}

void AuditLogRcp::getRecords(telk_rmf::RMActionResponse* resp, int actionId,
                             qv_structured_data_t* sd) {
    itsRccp->getRecords(resp, actionId, sd, this);
}

// ---- DeleteRecords -------------------------------------------------------------------

namespace {

void AnswerDeleted(telk_rmf::RMActionResponse* resp, int actionId, uint32_t deleted) {
    std::unique_ptr<qv_structured_data_t, void (*)(void*)> out(
        telk_rmf::RMMakeSdImm(1, unsigned(QV_UINT32), deleted), std::free);
    if (out == nullptr)
        throw telk_rmf::RMOperError("deleteRecords", __LINE__, kFile, "malloc", ENOMEM);
    resp->actionResponse(actionId, out.get());
}

}  // namespace

void AuditLogRccp::deleteRecords(telk_rmf::RMActionResponse* resp, int actionId,
                                 qv_structured_data_t* sd, AuditLogRcp* log) {
    if (cu_error_t* err = DeleteInputError(
            sd, log != nullptr ? "AuditLogRcp::deleteRecords" : "AuditLogRccp::deleteRecords"))
        return Refuse(resp, actionId, err);
    Selection selection;
    if (cu_error_t* err = selection.compile(sd->elements[0].value.ptr_char, log))
        return Refuse(resp, actionId, err);
    DeleteRecordsCBToken_t token;
    if (!selection.empty()) {
        LogLock hold(this, true);
        const uint64_t failures = syncFailures();
        const RecordVisit remove = [&](uint32_t record, AuditLogRcp* of, AuditLogTemplateRcp*) {
            return deleteRecordsCB(token, record, of);
        };
        if (log != nullptr)
            scanSSRecords(log, &selection, true, remove);
        else
            scanAllRecords(&selection, true, remove);
        flushDeletes(token);
        syncDirty();
        checkStored(failures,
                    log != nullptr ? "AuditLogRcp::deleteRecords" : "AuditLogRccp::deleteRecords");
    }
    AnswerDeleted(resp, actionId, token.deleted);
}

void AuditLogRcp::deleteRecords(telk_rmf::RMActionResponse* resp, int actionId,
                                qv_structured_data_t* sd) {
    itsRccp->deleteRecords(resp, actionId, sd, this);
}

void AuditLogRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    // Pruning takes the log lock, which is never waited for under the
    // class lock: it runs first.
    pruneByTime(-1);
    rmshell::StdRccp::refreshConfig(resp);
}

}  // namespace logkeepd
