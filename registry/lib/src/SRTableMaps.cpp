#include "regengine/SRTableMaps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "map_files.h"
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
            const int fd = ::open(lockPath_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
        throw;
    }
}

SRTableMaps::~SRTableMaps() {
    closeKey();
    for (int i = 0; i < 4; ++i) delete map(i);
    if (persistent_ && creating_) ::unlink(keyPath_ + ".new");
    if (persistent_ && deleted_) {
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

}  // namespace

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
    const int fd = ::open(keyPath_, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN;
    const int rc = ReadKey(fd, currentKey_);
    ::close(fd);
    if (rc != SR_OK) return rc;
    for (int i = 0; i < 4; ++i) {
        const int mapped = map(i)->beginRead(currentKey_);
        if (mapped != SR_OK) return mapped;
    }
    return checkState();
}

int SRTableMaps::mapsForWrite(unsigned char copy) {
    for (int i = 0; i < 4; ++i) {
        const int rc = Persistent(map(i))->mapForWrite(copy);
        if (rc != SR_OK) return rc;
    }
    return SR_OK;
}

int SRTableMaps::beginWrite() {
    if (!persistent_) return SR_OK;
    if (creating_) {
        currentKey_ = 0;
        return mapsForWrite(0);
    }
    closeKey();
    keyDescriptor_ = ::open(keyPath_, O_RDWR | O_CLOEXEC);
    if (keyDescriptor_ < 0) return errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN;
    unsigned char committed;
    int rc = ReadKey(keyDescriptor_, committed);
    if (rc == SR_OK) rc = mapsForWrite(committed);
    if (rc == SR_OK) rc = checkState();
    try {
        for (int i = 0; i < 4 && rc == SR_OK; ++i) rc = Persistent(map(i))->snapshotToOther();
    } catch (...) {
        closeKey();
        throw;
    }
    if (rc != SR_OK) {
        closeKey();
        return rc;
    }
    // From here the key names the snapshot; the changes go to `committed`.
    currentKey_ = committed ? 0 : 1;
    if (!sr_files::WriteAll(keyDescriptor_, &currentKey_, 1, 0)) {
        const int error = errno;
        closeKey();
        return sr_files::WriteFailure(error);
    }
    if (::fdatasync(keyDescriptor_) != 0) {
        closeKey();
        return SR_INTERNAL;
    }
    return SR_OK;
}

int SRTableMaps::commitWrite(unsigned stateSize, unsigned columnsSize, unsigned rowsSize,
                             unsigned variableSize) {
    if (persistent_ && !creating_) currentKey_ = currentKey_ ? 0 : 1;
    try {
        if (persistent_) {
            for (int i = 0; i < 4; ++i) {
                const int rc = map(i)->commitWrite(currentKey_);
                if (rc != SR_OK) {
                    closeKey();
                    return rc;
                }
            }
        }
        const std::pair<SRMap*, unsigned> cuts[4] = {{state_, stateSize},
                                                     {rows_, rowsSize},
                                                     {columns_, columnsSize},
                                                     {variable_, variableSize}};
        for (const auto& [m, size] : cuts) {
            const int rc = m->truncateTo(size, currentKey_);
            if (rc != SR_OK) {
                closeKey();
                return rc;
            }
        }
    } catch (...) {
        closeKey();
        throw;
    }
    if (!persistent_) return SR_OK;
    if (creating_) return publish();
    if (!sr_files::WriteAll(keyDescriptor_, &currentKey_, 1, 0)) {
        const int error = errno;
        closeKey();
        return sr_files::WriteFailure(error);
    }
    const int synced = ::fdatasync(keyDescriptor_);
    closeKey();
    return synced == 0 ? SR_OK : SR_INTERNAL;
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
    const int fd = ::open(newKey, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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

int SRTableMaps::cancelWrite() {
    if (persistent_) closeKey();
    return SR_OK;
}

void SRTableMaps::markDeleted() {
    for (int i = 0; i < 4; ++i) map(i)->markDeleted();
    deleted_ = 1;
}
