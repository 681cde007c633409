// The record file at start: opened, checked, recovered from a damaged one or
// converted from the older format, or made, before any request is served.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "AuditErrors.h"
#include "AuditLog.h"
#include "rmf/RMErrors.h"

namespace logkeepd {

using telk_rmf::RMOperError;

namespace {

const char kFile[] = "rm/AuditRM/AuditLogFile";
constexpr int kLogHeaderLength = int(auditfmt::kLogHeaderSize);

bool Exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

void RemoveWorkFile() {
    if (unlink(kWorkFile) != 0 && errno != ENOENT)
        throw RMOperError("AuditLogRccp::prepareFile", __LINE__, kFile, "unlink", errno);
}

// The directory entry changes are on disk before the file is used.
void SyncDirectory() {
    const int fd = open(kRunDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The work file takes the log's name: a crash before the log's name goes
// leaves both files (the next start drops the work file), one after it
// leaves the work file alone (the next start takes it as the log).
void SwapWorkFileIn(const char* routine) {
    if (unlink(kLogFile) != 0 && errno != ENOENT)
        throw RMOperError(routine, __LINE__, kFile, "unlink", errno);
    if (link(kWorkFile, kLogFile) != 0) throw RMOperError(routine, __LINE__, kFile, "link", errno);
    if (unlink(kWorkFile) != 0) throw RMOperError(routine, __LINE__, kFile, "unlink", errno);
    SyncDirectory();
}

// The whole of a file read-only, whatever its length (a heap maps only whole
// pages; a file cut inside a page still has records in its last part).
class RawImage {
  public:
    explicit RawImage(const char* path) {
        // Not blocking: a FIFO at the path would hold the start for ever
        // waiting for a writer (it is refused below as no regular file).
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
        size = uint64_t(st.st_size) < auditfmt::kMaxFileSize ? uint64_t(st.st_size)
                                                             : auditfmt::kMaxFileSize;
        void* m = mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) {
            size = 0;
            return;
        }
        base = static_cast<const uint8_t*>(m);
    }
    ~RawImage() {
        if (base != nullptr) munmap(const_cast<uint8_t*>(base), size_t(size));
        if (fd >= 0) close(fd);
    }
    RawImage(const RawImage&) = delete;
    RawImage& operator=(const RawImage&) = delete;
    auditfmt::Image image() const { return {base, base != nullptr ? size : 0}; }
    const uint8_t* base = nullptr;
    uint64_t size = 0;

  private:
    int fd = -1;
};

// The heap a rebuild writes into.
class HeapWriter : public auditfmt::WorkHeap {
  public:
    explicit HeapWriter(telk_base::CMemMap* h) : heap(h) {}
    uint32_t alloc(uint32_t size) override {
        void* p = heap->alloc(size, 1);
        return p != nullptr ? uint32_t(heap->offset(p)) : 0;
    }
    uint8_t* base() override { return static_cast<uint8_t*>(heap->getPtr(0)); }
    uint32_t blockSize(uint32_t offset) override {
        return heap->getBlkSize(heap->getPtr(int(offset)));
    }

  private:
    telk_base::CMemMap* heap;
};

}  // namespace

// The logs and templates the class holds, as the walks ask for them.
class AuditSchema : public auditfmt::Schema {
  public:
    explicit AuditSchema(AuditLogRccp* c) : rccp(c) {}
    bool hasLog(uint32_t subsystem) const override {
        return rccp->getSSIndexEntry(subsystem) != nullptr;
    }
    bool templateTypes(uint32_t subsystem, uint32_t templateId,
                       std::vector<qv_data_type_t>& types) const override {
        AuditLogRcp* log = rccp->getSSIndexEntry(subsystem);
        AuditLogTemplateRcp* tpl = log != nullptr ? log->getTPIndexEntry(templateId) : nullptr;
        if (tpl == nullptr) return false;
        types = tpl->getFieldTypes();
        return true;
    }

  private:
    AuditLogRccp* rccp;
};

// The per-log figures a walk counts: record count, size (block sizes) and
// the oldest and newest times.
class RecordCounter : public auditfmt::Observer {
  public:
    explicit RecordCounter(AuditLogRccp* c) : rccp(c) {}
    void kept(uint32_t subsystem, int64_t time, uint32_t blockSize) override {
        if (subsystem >= figures.size()) figures.resize(size_t(subsystem) + 1);
        Figures& f = figures[subsystem];
        ++f.records;
        f.size += blockSize;
        if (time < f.oldest) f.oldest = time;
        if (time > f.newest) f.newest = time;
        ++total;
    }
    void dropped(uint32_t offset, uint32_t subsystem, uint32_t templateId, Reason why) override {
        static const char* const kWhy[] = {"no log of this subsystem id", "no such template",
                                           "a value outside the record",
                                           "too short for its template's fields"};
        ++droppedCount;
        traceLine(kTrDropped, "record at offset %u (subsystem %u, template %u) dropped: %s", offset,
                  subsystem, templateId, kWhy[why]);
    }
    // The figures become the logs' and the class's.
    void commit() {
        for (uint32_t id = 0; id < figures.size(); ++id) {
            AuditLogRcp* log = rccp->getSSIndexEntry(id);
            if (log == nullptr) continue;
            const Figures& f = figures[id];
            log->addNumRecords(f.records);
            log->incSize(f.size);
            if (f.records != 0) {
                rccp->updateSSTimes(id, f.oldest);
                rccp->updateSSTimes(id, f.newest);
            }
        }
        rccp->addNumRecords(total);
    }
    uint64_t total = 0;
    uint64_t droppedCount = 0;

  private:
    struct Figures {
        uint64_t records = 0;
        uint64_t size = 0;
        int64_t oldest = INT64_MAX;
        int64_t newest = 0;
    };
    AuditLogRccp* rccp;
    std::vector<Figures> figures;
};

void AuditLogRccp::clearRecordFigures() {
    itsNumRecords = 0;
    for (unsigned id = 0; id < itsIndex.size(); ++id) {
        if (!itsIndex[id].inUse || itsIndex[id].log == nullptr) continue;
        itsIndex[id].log->clrNumRecords();
        itsIndex[id].log->resetSize();
        resetSSTimes(id);
    }
}

void AuditLogRccp::prepareFile() {
    // 1. A work file alone is a rebuild that ended after the log's name went.
    const bool haveLog = Exists(kLogFile), haveWork = Exists(kWorkFile);
    if (!haveLog && haveWork) {
        SwapWorkFileIn("AuditLogRccp::prepareFile");
        traceLine(kTrFile, "the work file became the log");
    } else if (haveWork) {
        RemoveWorkFile();
    }
    // A log whose heap header is damaged, or one cut below a page (the heap
    // only ever writes whole pages), would be opened as an empty heap: its
    // records are recovered, or converted, from the file as it stands instead.
    {
        RawImage raw(kLogFile);
        const bool cut = raw.size < uint64_t(sysconf(_SC_PAGESIZE));
        if (raw.base != nullptr && raw.size >= auditfmt::kFirstBlock &&
            (cut || auditfmt::get32(raw.base) != auditfmt::kHeapMagic)) {
            const uint8_t* magic = raw.base + auditfmt::kLogHeader;
            const char* what =
                cut ? "the log is cut below a page" : "the log's heap header is damaged";
            if (std::memcmp(magic, auditfmt::kAud2, 4) == 0) {
                traceLine(kTrFile, "%s: recovering", what);
                recoverLog();
                return;
            }
            if (std::memcmp(magic, auditfmt::kAudt, 4) == 0) {
                traceLine(kTrFile, "%s: converting", what);
                convertLog();
                return;
            }
        }
    }
    // 2. The heap (made, or rewritten as an empty one, when it has to be).
    itsHeap = new telk_base::CMemMap(kLogFile, kLogHeaderLength, 0, nullptr);
    // 3. By the log header's magic.
    const uint8_t* hdr = getMapHdr();
    if (std::memcmp(hdr, auditfmt::kAudt, 4) == 0) {
        convertLog();
    } else if (std::memcmp(hdr, auditfmt::kAud2, 4) == 0) {
        if (!checkLogOk()) recoverLog();
    } else {
        auditfmt::writeLogHeader(static_cast<uint8_t*>(itsHeap->getPtr(0)), 0);
        itsHeap->sync();
        traceLine(kTrFile, "a new log");
    }
}

int AuditLogRccp::checkLogOk() {
    if (itsHeap == nullptr || itsHeap->isCorrupted()) {
        traceLine(kTrFile, "the log's heap is damaged");
        return 0;
    }
    AuditSchema schema(this);
    RecordCounter counter(this);
    const auditfmt::Image image{static_cast<const uint8_t*>(itsHeap->getPtr(0)),
                                itsHeap->getTotalSize()};
    if (!auditfmt::checkChain(image, itsHeap->getBlockCount(), schema, counter)) {
        traceLine(kTrFile, "the log's chain is broken");
        return 0;
    }
    counter.commit();
    traceLine(kTrFile, "the log holds %llu records",
              static_cast<unsigned long long>(counter.total));
    return 1;
}

void AuditLogRccp::recoverLog() { rebuild(false, "AuditLogRccp::recoverLog"); }

void AuditLogRccp::convertLog() { rebuild(true, "AuditLogRccp::convertLog"); }

void AuditLogRccp::rebuild(bool convert, const char* routine) {
    RemoveWorkFile();
    clearRecordFigures();
    RawImage raw(kLogFile);
    const auditfmt::Image image = raw.image();
    int64_t sequence = 0;
    if (image.size >= auditfmt::kFirstBlock)
        sequence = auditfmt::get64s(image.base + auditfmt::kLogHeader + auditfmt::kLogLastSeq);
    std::unique_ptr<telk_base::CMemMap> work(
        new telk_base::CMemMap(kWorkFile, kLogHeaderLength, 0, nullptr));
    auditfmt::writeLogHeader(static_cast<uint8_t*>(work->getPtr(0)), sequence);
    // Room for what the old file held, in one growth instead of many.
    if (image.size > work->getTotalSize())
        work->extend(unsigned(image.size - work->getTotalSize()));
    AuditSchema schema(this);
    RecordCounter counter(this);
    HeapWriter writer(work.get());
    const bool whole = convert ? auditfmt::convertRecords(image, writer, schema, counter)
                               : auditfmt::recoverRecords(image, writer, schema, counter);
    if (!whole) {
        work.reset();
        RemoveWorkFile();
        throw RMOperError(routine, __LINE__, kFile, "CMemMap::alloc", ENOSPC);
    }
    // A work file the device did not take is no copy of the records: the
    // old log, whose bytes still hold them, keeps its name.
    if (!work->sync()) {
        const int err = errno != 0 ? errno : EIO;
        work.reset();
        RemoveWorkFile();
        throw RMOperError(routine, __LINE__, kFile, "msync", err);
    }
    delete itsHeap;
    itsHeap = nullptr;
    SwapWorkFileIn(routine);
    itsHeap = work.release();
    counter.commit();
    traceLine(kTrFile, "%s: %llu records kept, %llu dropped", convert ? "converted" : "recovered",
              static_cast<unsigned long long>(counter.total),
              static_cast<unsigned long long>(counter.droppedCount));
}

}  // namespace logkeepd
