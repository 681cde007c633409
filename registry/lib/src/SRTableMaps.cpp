#include "regengine/SRTableMaps.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "map_files.h"
#include "map_syncs.h"
#include "read_latch.h"
#include "regengine/SRException.h"
#include "regengine/sr_codes.h"
#include "regengine/sr_layout.h"

using sr_files::OpenFailure;

namespace {

const char* const kMapSuffixes[4] = {".state", ".columns", ".rows", ".variable"};

SRPersistentMap* Persistent(SRMap* map) { return static_cast<SRPersistentMap*>(map); }

}  // namespace

SRTableMaps::SRTableMaps(unsigned stateSize, unsigned columnsSize, unsigned rowsSize,
                         unsigned variableSize) {
    try {
        state_ = new SRTransientMap(stateSize);
        columns_ = new SRTransientMap(columnsSize);
        rows_ = new SRTransientMap(rowsSize);
        variable_ = new SRTransientMap(variableSize);
    } catch (...) {
        delete state_;
        delete columns_;
        delete rows_;
        throw;
    }
}

SRTableMaps::SRTableMaps(unsigned stateSize, unsigned columnsSize, unsigned rowsSize,
                         unsigned variableSize, const SRString& base, Mode mode)
    : persistent_(1), base_(base) {
    keyPath_ = base + ".key";
    lockPath_ = base + ".lock";
    latchPath_ = base + ".latch";
    latch_ = new sr_latch::ReadLatch;
    struct stat st;
    if (mode == CreateNew && ::stat(keyPath_, &st) == 0) mode = OpenExisting;
    if (mode == CreateNew) {
        // Map files without a key are what a creation left that never
        // finished: nothing ever committed to them.
        for (const char* suffix : kMapSuffixes) {
            ::unlink(base + suffix + ".0");
            ::unlink(base + suffix + ".1");
        }
        ::unlink(keyPath_ + ".new");
        ::unlink(latchPath_);
        creating_ = 1;
    }
    const SRMapMode mapMode = mode == CreateNew ? SRMapMode::Create : SRMapMode::Open;
    const unsigned sizes[4] = {stateSize, columnsSize, rowsSize, variableSize};
    SRMap** maps[4] = {&state_, &columns_, &rows_, &variable_};
    try {
        for (int i = 0; i < 4; ++i) {
            *maps[i] = new SRPersistentMap(base + kMapSuffixes[i], sizes[i], mapMode);
        }
        if (mode == CreateNew) {
            const int fd = sr_files::OpenTableFile(lockPath_, O_RDWR | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                ::close(fd);
            } else if (errno != EEXIST) {
                throw SRException(OpenFailure(errno, SR_FILE_OPEN));
            }
        }
    } catch (...) {
        for (SRMap** m : maps) {
            delete *m;
            *m = nullptr;
        }
        delete latch_;
        throw;
    }
}

SRTableMaps::~SRTableMaps() {
    closeKey();
    if (persistent_ && deleted_) MarkRemoved(base_);
    for (int i = 0; i < 4; ++i) delete map(i);
    if (persistent_ && creating_) ::unlink(keyPath_ + ".new");
    delete latch_;
    if (persistent_ && deleted_) {
        ::unlink(latchPath_);
        ::unlink(keyPath_);
        ::unlink(lockPath_);
    }
}

SRMap* SRTableMaps::map(int i) const {
    switch (i) {
        case 0:
            return state_;
        case 1:
            return columns_;
        case 2:
            return rows_;
        default:
            return variable_;
    }
}

void SRTableMaps::closeKey() {
    if (keyDescriptor_ >= 0) {
        ::close(keyDescriptor_);
        keyDescriptor_ = -1;
    }
}

namespace {

std::uint32_t U32(const SRMap* m, unsigned at) {
    std::uint32_t v;
    std::memcpy(&v, m->locate(at), 4);
    return v;
}

// Reads the key byte; 0 or 1 in `key` (any byte but 0 selects the copies
// ".1"), -1 when the file holds no byte.
int ReadKey(int fd, unsigned char& key) {
    unsigned char byte;
    ssize_t n;
    do {
        n = ::pread(fd, &byte, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return SR_INTERNAL;
    key = byte ? 1 : 0;
    return SR_OK;
}

// Stamps no other writer can have used: a random word per process (drawn
// again in a child after fork, which shares every other byte of memory) and
// a count.
std::atomic<std::uint64_t> StampCount{0};
std::uint64_t StampNonce = 0;

std::uint64_t DrawNonce() {
    std::uint64_t v = 0;
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != ssize_t(sizeof v)) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        v = std::uint64_t(t.tv_nsec) * 0x9e3779b97f4a7c15ull ^ std::uint64_t(t.tv_sec) << 20 ^
            std::uint64_t(::getpid());
    }
    return v;
}

void NewStamp(unsigned char out[16]) {
    static const bool ready = [] {
        StampNonce = DrawNonce();
        ::pthread_atfork(nullptr, nullptr, [] { StampNonce = DrawNonce(); });
        return true;
    }();
    (void)ready;
    const std::uint64_t count = StampCount.fetch_add(1, std::memory_order_relaxed) + 1;
    std::memcpy(out, &StampNonce, 8);
    std::memcpy(out + 8, &count, 8);
}

}  // namespace

bool SRTableMaps::Stamp::operator==(const Stamp& o) const {
    return present && o.present && std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

SRTableMaps::Stamp SRTableMaps::stampOf(unsigned char copy) const {
    Stamp s;
    const auto* state = static_cast<const SRPersistentMap*>(state_);
    const unsigned char* p =
        state->mappedBytes(copy, sr_layout::CopyStampAt, sr_layout::CopyStampBytes);
    if (p != nullptr) {
        std::memcpy(s.bytes, p, sizeof s.bytes);
        s.present = true;
    }
    return s;
}

// The key still names the copy this object saw last, and that copy still
// carries the stamp it had then: no one has committed since, so its files
// kept their sizes and the mappings are current.
bool SRTableMaps::knownCurrent(unsigned char key) const {
    if (!known_ || knownKey_ != key) return false;
    for (int i = 0; i < 4; ++i) {
        if (!Persistent(map(i))->hasMapping(key)) return false;
    }
    return stampOf(key) == knownStamps_[key];
}

void SRTableMaps::learn(unsigned char key) {
    known_ = 1;
    knownKey_ = key;
    knownStamps_[key] = stampOf(key);
    knownStamps_[key ? 0 : 1] = Stamp{};
    forgetLag();
}

void SRTableMaps::forgetLag() {
    lagKnown_ = 0;
    for (int i = 0; i < 4; ++i) Persistent(map(i))->forgetLag();
}

void SRTableMaps::MarkRemoved(const SRString& base) {
    for (const char* copy : {".state.0", ".state.1"}) {
        const int fd = sr_files::OpenTableFile(base + copy, O_WRONLY);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 &&
            st.st_size >= off_t(sr_layout::CopyStampAt + sr_layout::CopyStampBytes)) {
            unsigned char stamp[sr_layout::CopyStampBytes];
            NewStamp(stamp);
            if (!sr_files::WriteAll(fd, stamp, sizeof stamp, sr_layout::CopyStampAt)) {
                // A table whose stamp cannot change is removed all the same;
                // its readers notice at their next look at the files.
            }
        }
        ::close(fd);
    }
}

// Readers only map a latch a writer made (a read creates no file); a writer
// makes it at its first write bracket, when it is missing.
void SRTableMaps::attachLatch(bool create) {
    if (latch_ == nullptr || latch_->attached()) return;
    const SRString like = base_ + ".state.0";
    latch_->attach(latchPath_.c_str(), create, like.c_str());
}

int SRTableMaps::beginLatchedRead() {
    if (!persistent_ || creating_ || writing_ || !known_ || latch_ == nullptr) return -1;
    const int slot = latch_->enter();
    if (slot < 0) return -1;
    // Inside the slot the stamp is read after every writer that changed it
    // before has waited for this slot, or it is the one of the committed
    // copy and stays so until the slot is left.
    if (!knownCurrent(knownKey_)) {
        latch_->leave(slot);
        return -1;
    }
    currentKey_ = knownKey_;
    lookedAtFiles_ = 0;
    showAll(knownKey_);
    if (checkState() != SR_OK) {
        latch_->leave(slot);
        return -1;
    }
    return slot;
}

void SRTableMaps::endLatchedRead(int slot) {
    if (latch_ != nullptr) latch_->leave(slot);
}

void SRTableMaps::showAll(unsigned char copy) {
    for (int i = 0; i < 4; ++i) Persistent(map(i))->show(copy);
}

// The key file stays open between brackets; `reopen` opens it again by its
// name, so that a key that was removed (the table deleted) or replaced is
// noticed.
int SRTableMaps::readKey(unsigned char& key, bool reopen) {
    if (reopen) closeKey();
    if (keyDescriptor_ < 0) {
        keyDescriptor_ = sr_files::OpenTableFile(keyPath_, O_RDWR);
        keyWritable_ = 1;
        if (keyDescriptor_ < 0 && errno == EACCES) {
            keyDescriptor_ = sr_files::OpenTableFile(keyPath_, O_RDONLY);
            keyWritable_ = 0;
        }
        if (keyDescriptor_ < 0) return errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN;
    }
    const int rc = ReadKey(keyDescriptor_, key);
    if (rc != SR_OK) closeKey();
    return rc;
}

// What a table's files must satisfy before any byte of them is used: the
// state is whole, every count agrees with its offset, and each offset lies
// inside its mapped file.  Damaged or foreign files are refused with 605 and
// left as they are.
int SRTableMaps::checkState() const {
    using namespace sr_layout;
    if (state_->totalBytes() < StateMapMinimum) return SR_FILES_DAMAGED;
    if (U32(state_, StateTotalBytesAt) != StateTotalBytes) return SR_FILES_DAMAGED;
    const std::uint64_t columns = U32(state_, TotalColumnsAt);
    const std::uint64_t rows = U32(state_, TotalRowsAt);
    if (columns == 0) return SR_FILES_DAMAGED;  // the system column is always there
    if (U32(state_, NewColumnOffsetAt) != columns * ColumnRecordBytes ||
        columns * ColumnRecordBytes > columns_->totalBytes()) {
        return SR_FILES_DAMAGED;
    }
    if (U32(state_, NewRowOffsetAt) != rows * columns * SlotBytes ||
        rows * columns * SlotBytes > rows_->totalBytes()) {
        return SR_FILES_DAMAGED;
    }
    const std::uint32_t used = U32(state_, VariableTotalBytesAt);
    if (used > variable_->totalBytes() || U32(state_, VariableUnusedBytesAt) > used) {
        return SR_FILES_DAMAGED;
    }
    if (U32(state_, KeyColumnIndexAt) >= columns ||
        U32(state_, RowChangeCounterColumnIndexAt) >= columns) {
        return SR_FILES_DAMAGED;
    }
    if (std::memchr(state_->locate(TableNameAt), 0, TableNameMax + 1) == nullptr) {
        return SR_FILES_DAMAGED;
    }
    return SR_OK;
}

int SRTableMaps::beginRead() {
    if (!persistent_) return SR_OK;
    if (creating_) {
        for (int i = 0; i < 4; ++i) {
            const int rc = map(i)->beginRead(0);
            if (rc != SR_OK) return rc;
        }
        return SR_OK;
    }
    // A committed copy whose stamp is as this object knew it is still the
    // committed one: every writer changes the stamp of the copy it replaces
    // before the key names another.
    if (known_ && knownCurrent(knownKey_)) {
        currentKey_ = knownKey_;
        lookedAtFiles_ = 0;
        showAll(knownKey_);
        return checkState();
    }
    lookedAtFiles_ = 1;
    unsigned char key;
    int rc = readKey(key, true);
    if (rc != SR_OK) return rc;
    currentKey_ = key;
    for (int i = 0; i < 4; ++i) {
        rc = map(i)->beginRead(key);
        if (rc != SR_OK) {
            known_ = 0;
            return rc;
        }
    }
    learn(key);
    // A reader without a latch looks for one here only: after a commit it
    // had not seen (a latch is made in a write bracket, so none can have
    // appeared while the committed copy stayed the one it knew), and only
    // when it may write the table (the latch has the table's rights; the
    // key was just opened for writing or not).
    if (keyWritable_) attachLatch(false);
    return checkState();
}

// A write changes only the copies the key does not name.  They first become
// equal to the committed ones: from the pages the last commit changed when
// this object wrote that commit and no one wrote either copy since (both
// stamps are as it left them), else by comparing every page.  No sync is
// needed here: until the key names them, these copies are nobody's.
int SRTableMaps::beginWrite() {
    if (!persistent_) return SR_OK;
    if (creating_) {
        currentKey_ = 0;
        writeCopy_ = 0;
        for (int i = 0; i < 4; ++i) {
            const int rc = map(i)->beginWrite(0);
            if (rc != SR_OK) return rc;
        }
        writing_ = 1;
        Stamp fresh;
        NewStamp(fresh.bytes);
        std::ptrdiff_t displacement;
        return state_->set(sr_layout::CopyStampAt, fresh.bytes, sizeof fresh.bytes, displacement);
    }
    unsigned char committed = knownKey_;
    const bool current = known_ && knownCurrent(committed) && keyDescriptor_ >= 0;
    int rc = current ? SR_OK : readKey(committed, true);
    if (rc != SR_OK) return rc;
    if (!keyWritable_) return SR_NO_PERMISSION;
    currentKey_ = committed;
    const unsigned char other = committed ? 0 : 1;
    auto fail = [&](int code) {
        showAll(committed);
        known_ = 0;
        forgetLag();
        return code;
    };
    if (current) {
        showAll(committed);
    } else {
        for (int i = 0; i < 4; ++i) {
            rc = map(i)->beginRead(committed);
            if (rc != SR_OK) return fail(rc);
        }
        learn(committed);
    }
    rc = checkState();
    if (rc != SR_OK) return fail(rc);
    // Made here (files that are whole), not in the commit, whose calls are
    // the crash protocol's.  A writer who may not open the latch there is
    // (the table's rights changed and the latch's did not) could not wait
    // for the readers inside it: refused like one who may not write the key.
    attachLatch(true);
    if (latch_ != nullptr && latch_->forbidden()) return fail(SR_NO_PERMISSION);
    const bool lagKnown = current && lagKnown_ && stampOf(other) == knownStamps_[other];
    try {
        for (int i = 0; i < 4; ++i) {
            auto* m = Persistent(map(i));
            rc = lagKnown && m->hasMapping(other, true) ? SR_OK : m->mapForWrite(other);
            if (rc == SR_OK) rc = m->bringUp(committed, other, !lagKnown);
            if (rc != SR_OK) return fail(rc);
            m->startWrite(other);
        }
    } catch (...) {
        fail(SR_OK);
        throw;
    }
    // From here this copy differs from the committed one: it carries a stamp
    // no one used before.
    Stamp fresh;
    NewStamp(fresh.bytes);
    fresh.present = true;
    std::ptrdiff_t displacement;
    rc = state_->set(sr_layout::CopyStampAt, fresh.bytes, sizeof fresh.bytes, displacement);
    if (rc != SR_OK) return fail(rc);
    knownStamps_[other] = fresh;
    lagKnown_ = 0;
    writeCopy_ = other;
    writing_ = 1;
    return SR_OK;
}

int SRTableMaps::commitWrite(unsigned stateSize, unsigned columnsSize, unsigned rowsSize,
                             unsigned variableSize) {
    const unsigned char copy = writeCopy_;
    auto fail = [&](int code) {
        writing_ = 0;
        if (!creating_) {
            showAll(currentKey_);
            known_ = 0;
            forgetLag();
        }
        return code;
    };
    try {
        // A new table's first commit syncs both copies of every map when it
        // publishes them (after the truncations): syncing its changed maps
        // here as well would flush each of them twice.
        if (persistent_ && !creating_) {
            const int rc = syncChangedMaps();
            if (rc != SR_OK) return fail(rc);
        }
        const std::pair<SRMap*, unsigned> cuts[4] = {{state_, stateSize},
                                                     {rows_, rowsSize},
                                                     {columns_, columnsSize},
                                                     {variable_, variableSize}};
        for (const auto& [m, size] : cuts) {
            const int rc = m->truncateTo(size, copy);
            if (rc != SR_OK) return fail(rc);
        }
    } catch (...) {
        fail(SR_OK);
        throw;
    }
    if (!persistent_) return SR_OK;
    writing_ = 0;
    if (creating_) {
        const int rc = publish();
        if (rc == SR_OK) {
            // Both copies are equal now: nothing lags.
            known_ = 1;
            knownKey_ = 0;
            knownStamps_[0] = knownStamps_[1] = stampOf(0);
            lagKnown_ = 1;
        }
        return rc;
    }
    if (!keyWritable_ || keyDescriptor_ < 0) return fail(SR_FILE_OPEN);
    // The copy the key names until now gets a new stamp first, so that no
    // process takes it for committed once the key names the other (the
    // stamp lies in its filler: its contents stay as committed).
    Stamp superseded;
    NewStamp(superseded.bytes);
    superseded.present = true;
    if (Persistent(state_)->stamp(currentKey_, superseded.bytes) != SR_OK) return fail(SR_INTERNAL);
    knownStamps_[currentKey_] = superseded;
    // Readers without the file lock may still be inside the superseded copy:
    // the next bracket changes its pages and may shrink its files.  A latch
    // another writer made since this object looked is found here.
    attachLatch(false);
    latch_->waitForReaders();
    if (!sr_files::WriteAll(keyDescriptor_, &copy, 1, 0)) {
        const int error = errno;
        fail(SR_OK);
        return sr_files::WriteFailure(error);
    }
    // The key names the new copies from here, whether or not its sync works.
    currentKey_ = copy;
    knownKey_ = copy;
    if (::fdatasync(keyDescriptor_) != 0) {
        known_ = 0;
        forgetLag();
        return SR_INTERNAL;
    }
    for (int i = 0; i < 4; ++i) Persistent(map(i))->keepLag();
    lagKnown_ = 1;
    return SR_OK;
}

// Every map this bracket changed must be on the device before the key
// names its copy: the crash protocol's first ordering stage (the key's sync
// is the second).  Among themselves the maps have no order.  On a memory
// file system each is synced in turn (a sync returns at once).  On a disk
// the writes of all but the first start at once (without waiting), so that
// each sync finds its pages already on their way.  Where a data sync
// flushes the whole device's cache (ext2/3/4), the maps whose files this
// object has synced since they last changed size are only written and
// waited for, and one full sync of another changed map comes after them:
// its flush makes their pages durable too, so the stage costs one flush
// however many maps changed.  A map whose file grew, shrank or is not known
// this way gets a full sync of its own (its size and new blocks are
// metadata that only its own sync commits).
int SRTableMaps::syncChangedMaps() {
    SRPersistentMap* changed[4];
    unsigned count = 0;
    for (int i = 0; i < 4; ++i) {
        SRPersistentMap* m = Persistent(map(i));
        void* base;
        std::size_t length;
        if (m->pendingSync(base, length)) changed[count++] = m;
    }
    if (count > 1 && syncKind_ < 0) {
        const std::string base(base_.c_str());
        const std::size_t slash = base.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : base.substr(0, slash + 1);
        syncKind_ = static_cast<signed char>(sr_files::KindOfFileSystem(dir.c_str()));
    }
    using sr_files::SyncKind;
    // A single map is synced in full wherever it lies.
    const auto kind = count > 1 ? static_cast<SyncKind>(syncKind_) : SyncKind::Disk;
    // The stage's order: the maps only written and waited for, then those
    // synced in full (at least one, whose flush comes last).
    const bool shareFlush = kind == SyncKind::DiskFlushedAsAWhole;
    SRPersistentMap* order[4];
    unsigned n = 0;
    for (bool settled : {true, false})
        for (unsigned i = 0; i < count; ++i)
            if ((shareFlush && changed[i]->settled()) == settled) order[n++] = changed[i];
    unsigned written = 0;
    while (shareFlush && written < count && order[written]->settled()) ++written;
    if (count > 0 && written == count) --written;
    if (kind != SyncKind::Memory)
        for (unsigned i = 1; i < count; ++i) order[i]->startWriteOut();
    for (unsigned i = 0; i < count; ++i) {
        const int rc =
            i < written ? order[i]->writeOut() : order[i]->commitWrite(order[i]->currentCopy());
        if (rc != SR_OK) return rc;
    }
    return SR_OK;
}

// The first commit of a new table: both copies of every map are written and
// synced under their temporary names, renamed into place, and the key file
// comes last, so a table exists exactly when its key does.
int SRTableMaps::publish() {
    for (int i = 0; i < 4; ++i) {
        const int rc = Persistent(map(i))->prepareToPublish();
        if (rc != SR_OK) return rc;
    }
    const SRString newKey = keyPath_ + ".new";
    ::unlink(newKey);
    const int fd = sr_files::OpenTableFile(newKey, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return OpenFailure(errno, SR_FILE_OPEN);
    const unsigned char key = 0;
    if (!sr_files::WriteAll(fd, &key, 1, 0)) {
        const int error = errno;
        ::close(fd);
        return sr_files::WriteFailure(error);
    }
    const int synced = ::fdatasync(fd);
    ::close(fd);
    if (synced != 0) return SR_INTERNAL;
    for (int i = 0; i < 4; ++i) {
        const int rc = Persistent(map(i))->publish();
        if (rc != SR_OK) return rc;
    }
    if (sr_files::SyncDirectoryOf(keyPath_) != 0) return SR_INTERNAL;
    const int e = sr_files::RenameNoReplace(newKey, keyPath_);
    if (e != 0) return e == EEXIST ? SR_TABLE_EXISTS : OpenFailure(e, SR_INTERNAL);
    creating_ = 0;
    currentKey_ = 0;
    return sr_files::SyncDirectoryOf(keyPath_) == 0 ? SR_OK : SR_INTERNAL;
}

int SRTableMaps::cancelWrite(bool intact) {
    if (persistent_ && writing_ && !creating_) {
        showAll(currentKey_);
        if (intact) {
            // beginWrite made the written copies equal to the committed
            // ones (and stamped them, a stamp this object knows): they lag
            // where the bracket changed them, as after a commit.
            for (int i = 0; i < 4; ++i) Persistent(map(i))->keepLag();
            lagKnown_ = 1;
        } else {
            forgetLag();
        }
    }
    writing_ = 0;
    return SR_OK;
}

bool SRTableMaps::changedNothingBut(unsigned offset, unsigned count) const {
    if (!persistent_ || !writing_ || creating_) return false;
    for (int i = 1; i < 4; ++i)
        if (Persistent(map(i))->changedInBracket()) return false;
    const auto* state = static_cast<const SRPersistentMap*>(state_);
    const unsigned bytes = sr_layout::StateMapMinimum;
    const unsigned char* now = state->mappedBytes(writeCopy_, 0, bytes);
    const unsigned char* was = state->mappedBytes(currentKey_, 0, bytes);
    if (now == nullptr || was == nullptr || offset + count > bytes) return false;
    return std::memcmp(now, was, offset) == 0 &&
           std::memcmp(now + offset + count, was + offset + count, bytes - offset - count) == 0;
}

void SRTableMaps::markDeleted() {
    for (int i = 0; i < 4; ++i) map(i)->markDeleted();
    deleted_ = 1;
}
