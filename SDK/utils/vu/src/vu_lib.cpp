// Versioned objects: the version file, handles, recording and taking
// updates, the queries and the recovery of temporaries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "ringlog/ringlog.h"
#include "vu_internal.h"

namespace vu {

namespace {

constexpr char kCatalogue[] = "qv_vu.cat";
constexpr int kMessageSet = 1;
constexpr char kComponent[] = "_VUA";

// The one table of this library's message texts, by message number.
const char* const kMessages[] = {
    "Reserved: DO NOT USE!",
    "2641-200 Error %d returned from tr_register_component.\n",
    "2641-201 Object definition with id 0x%08x is not valid.\n",
    "2641-202 Attempt to allocate %d bytes failed.\n",
    "2641-203 Invalid handle passed to function.\n",
    "2641-204 Invalid version file path specified on call to vu_init().\n",
    "2641-205 Error %1$d was returned from open() for file %2$s.\n",
    "2641-206 Error %1$d was returned from stat() for file %2$s.\n",
    "2641-207 Error %1$d was returned from read() for file %2$s.\n",
    "2641-208 The object definition with id=%d is not compatible with the existing object.\n",
    "2641-209 Error %1$d was returned from write() for file %2$s.\n",
    "2641-210 The specified object identifier %1$d is not recognized.\n",
    "2641-211 Update buffer must be specified on call to vu_apply_updates.\n",
    "2641-212 Error %1$d was returned from rename() for file %2$s.\n",
    "2641-213 Error %1$d was returned from %2$s for table %3$s.\n",
    "2641-214 Error %1$d was returned from %2$s.\n",
    "2641-215 Requesting version 0x%1$016llx is greater than local version 0x%2$016llx.\n",
    "2641-216 Error from callback=%d while attempting to apply an update.\n",
    "2641-217 Error from callback=%d while attempting to commit an update.\n",
    "2641-218 Invalid callback identifier %d specified.\n",
    "2641-219 The update buffer is not valid at offset %1$d.\n",
    "2641-220 Object %1$d is too large for an update buffer.\n",
};
// Messages are looked up by their position in the table, so an entry may not be moved or removed:
// number 4, for instance, must stay the 2641-203 text. A new text goes at the end, and the count
// follows by itself.
constexpr int kMessageCount = int(sizeof kMessages / sizeof kMessages[0]);

// Trace detail by category, in the order of gCategories: element 0 for "Errors", element 1 for
// "Info". RegisterTrace() hands the array to the trace library, and the code here only reads it to
// skip trace calls while a category is at 0.
tr_detail_level_t gDetail[2];
tr_category_description_t gCategories[2] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};

bool InfoOn() { return gDetail[1] != 0; }

// Writes all of `n` bytes; false with errno set otherwise.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    // A write may take only part of the bytes, so the loop moves on by what was taken and repeats.
    // An interrupted call is retried. A result of 0 sets no errno of its own, so EIO is put there
    // for the callers that report errno.
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

int BadHandle() { return Fail(VU_BAD_HANDLE, kMsgBadHandle); }

// The error that is set carries VU_NO_MEMORY, but the value handed back is -1, so callers compare
// the result with VU_OK and not with one particular code.
int NoMemory(uint64_t size) {
    Fail(VU_NO_MEMORY, kMsgNoMemory, int(size));
    return -1;
}

// Expands `format` with a fresh copy of the caller's arguments.
bool Expand(char* out, const char* format, va_list args) {
    // Formatting uses up a va_list. Working on a copy leaves `args` at the first argument, so each
    // object path and the version path are all expanded from the same caller arguments. A result
    // that would not fit is refused and not cut short, since a cut path would name another file.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(out, kNameBuffer - 1, format, copy);
    va_end(copy);
    return n >= 0 && n < int(kNameBuffer - 1);
}

// Room for the longest temporary name ("/tmp" + P or P + "__tmp").
bool RoomForTemporaries(const char* path) {
    return std::strlen(path) + sizeof kTmpTableSuffix <= kNameBuffer;
}

// The checks of a version file read from disk: every entry and path inside.
bool ImageParses(const std::vector<uint8_t>& image) {
    if (image.size() < kImageHead) return false;
    // The count comes from the file and may be any 32-bit value. It is held in 64 bits so that the
    // multiplication below cannot wrap round to a small number and pass the size check.
    const uint64_t n = get_ne32(image.data() + 8);
    if (kImageHead + n * kImageEntry > image.size()) return false;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* e = image.data() + kImageHead + kImageEntry * i;
        // A path must start behind the entry table and have its terminating NUL inside the image.
        // Later code uses these paths as plain C strings and does no checks of its own.
        const uint32_t off = get_ne16(e + 6);
        if (off < kImageHead + n * kImageEntry || off >= image.size()) return false;
        if (std::memchr(image.data() + off, '\0', image.size() - off) == nullptr) return false;
    }
    return true;
}

// Starts a record: header, packed structured data; `start` is its offset.
int BeginRecord(Buffer& b, uint32_t kind, uint32_t id, const qv_structured_data_t* sd,
                uint32_t& start) {
    const uint64_t s = sd ? PackedSizeSd(sd) : 0;
    // The size is computed in 64 bits and bounded before it is narrowed to the 32-bit fields of
    // the header. The bound stays below the 32-bit limit to leave room for the header itself.
    if (s > 0xFFFF0000u) return Fail(VU_TOO_LARGE, kMsgTooLarge, int(id));
    if (!b.reserve(kRecordHeader + s)) return NoMemory(kRecordHeader + s);
    // The start is handed back as an offset and not as a pointer, so it still holds if a later
    // reserve() moves the buffer while the rest of the record is appended.
    start = b.used;
    uint8_t* r = b.at(start);
    // The length is not known yet. It stays 0 until EndRecord() fills it in, so each record that
    // is begun must either be ended or be cut off again by resetting `used`.
    put_ne32(r, 0);
    put_ne32(r + 4, kind);
    put_ne32(r + 8, id);
    put_ne32(r + 12, uint32_t(s));
    if (sd) PackSd(r + kRecordHeader, sd);
    b.used += kRecordHeader + uint32_t(s);
    return VU_OK;
}

// Closes the record begun at `start` by storing its full length, header included: with start at
// 100 and `used` at 180 the word becomes 80. It must run after the last append, because whatever
// is added later would not be counted.
int EndRecord(Buffer& b, uint32_t start, uint32_t id) {
    const uint64_t len = uint64_t(b.used) - start;
    if (len > 0xFFFFFFF0u) return Fail(VU_TOO_LARGE, kMsgTooLarge, int(id));
    put_ne32(b.at(start), uint32_t(len));
    return VU_OK;
}

// A row block header with `rows` rows; its rows follow through AppendRow.
int AppendRowBlock(Buffer& b, uint32_t id, char** names, const qv_data_type_t* types,
                   uint32_t columns, uint64_t rows) {
    uint64_t names_len = 0;
    // Layout of the block: 8 bytes of head, 4 bytes for each column (name offset and type), then
    // the names with their NULs, padded. For columns "a" and "bcd" the names take 2 + 4 = 6 bytes,
    // padded to 8, and the head takes 8 + 2 * 4 = 16. The names then sit at offsets 16 and 18 and
    // the block is 24 bytes long.
    for (uint32_t i = 0; i < columns; ++i) names_len += std::strlen(names[i]) + 1;
    names_len = pad4(names_len);
    const uint64_t head = 8 + 4 * uint64_t(columns);
    // Columns, rows, name length and name offsets are all stored in 16 bits, so anything larger
    // has to be refused here; the casts below would silently drop the upper bits.
    if (columns > 0xFFFF || rows > 0xFFFF || names_len > 0xFFFF || head + names_len > 0xFFFF)
        return Fail(VU_TOO_LARGE, kMsgTooLarge, int(id));
    if (!b.reserve(head + names_len)) return NoMemory(head + names_len);
    uint8_t* block = b.at(b.used);
    put_ne16(block, uint16_t(columns));
    put_ne16(block + 2, uint16_t(rows));
    put_ne16(block + 4, uint16_t(names_len));
    put_ne16(block + 6, 0);
    uint32_t at = uint32_t(head);
    for (uint32_t i = 0; i < columns; ++i) {
        put_ne16(block + 8 + 4 * i, uint16_t(at));
        put_ne16(block + 10 + 4 * i, uint16_t(types[i]));
        const size_t n = std::strlen(names[i]) + 1;
        std::memcpy(block + at, names[i], n);
        at += uint32_t(n);
    }
    // Clears the padding behind the last name, so that no earlier contents of the buffer travel
    // with the record.
    std::memset(block + at, 0, head + names_len - at);
    b.used += uint32_t(head + names_len);
    return VU_OK;
}

// Appends one row: a length word that counts itself, then the packed values in column order. The
// number of calls must match the row count given to AppendRowBlock(), which is written ahead of
// the rows and not corrected afterwards. Every pointer in `values` is dereferenced, so none may be
// null.
int AppendRow(Buffer& b, uint32_t id, qv_value_t* const* values, const qv_data_type_t* types,
              uint32_t columns) {
    uint64_t size = 4;
    for (uint32_t i = 0; i < columns; ++i) size += PackedSize(types[i], *values[i]);
    if (size > 0xFFFF0000u) return Fail(VU_TOO_LARGE, kMsgTooLarge, int(id));
    if (!b.reserve(size)) return NoMemory(size);
    uint8_t* row = b.at(b.used);
    put_ne32(row, uint32_t(size));
    uint32_t at = 4;
    for (uint32_t i = 0; i < columns; ++i) at += Pack(row + at, types[i], *values[i]);
    // `used` moves only when the whole row is in place, by the number of bytes Pack() reported,
    // not by the size reserved.
    b.used += at;
    return VU_OK;
}

// Appends a bare packed value with neither length nor type in front. A reader needs the type to
// decode it, which is why vu_set_fields_by_key_1 writes the type word first.
int AppendPacked(Buffer& b, uint32_t id, qv_data_type_t type, const qv_value_t& value) {
    const uint64_t size = PackedSize(type, value);
    if (size > 0xFFFF0000u) return Fail(VU_TOO_LARGE, kMsgTooLarge, int(id));
    if (!b.reserve(size)) return NoMemory(size);
    b.used += Pack(b.at(b.used), type, value);
    return VU_OK;
}

int AppendWord(Buffer& b, uint32_t word) {
    if (!b.reserve(4)) return NoMemory(4);
    put_ne32(b.at(b.used), word);
    b.used += 4;
    return VU_OK;
}

// The count is the number of distinct objects changed, not of records: three records for one
// object raise it once. vu_get_updates_1 sizes its list of versions by this count and fills it
// from the flags, so the two must always agree.
void MarkChanged(ChangeMap& map, uint32_t object) {
    if (!map.flags[object]) {
        map.flags[object] = 1;
        ++map.count;
    }
}

// The common frame of the record calls: the object check, the rollback of
// a failed record and the change flag.
template <typename Body>
int Record(vu_handle_t h, uint32_t id, uint32_t type, uint32_t enter, Body body,
           bool flagOnFailure = false) {
    TraceEnter(enter);
    if (h == nullptr) {
        TraceExit(enter + 1, VU_BAD_HANDLE);
        return BadHandle();
    }
    // The index found here is the object's position in the version image, and the type check keeps
    // a file call from recording against a table and the other way round. Both checks come before
    // anything is written to the buffer.
    const int object = h->find(id);
    if (object < 0 || h->typeOf(uint32_t(object)) != type) {
        TraceExit(enter + 1, VU_BAD_OBJECT);
        return Fail(VU_BAD_OBJECT, kMsgBadObject, int(id));
    }
    // The body may fail after appending part of a record. Going back to the noted length removes
    // that part, so the buffer holds complete records only, and the body needs no cleanup of the
    // buffer itself.
    const uint32_t noted = h->recording.used;
    int rc = body(uint32_t(object));
    if (rc != VU_OK) h->recording.used = noted;
    // With flagOnFailure, which the two replace calls set, an object is marked as changed even
    // though its record was rolled back. The next set of updates then lists a new version for it
    // without a record. An object that is too large is left unmarked.
    if (rc == VU_OK || (flagOnFailure && rc != VU_TOO_LARGE))
        MarkChanged(h->recordingMap, uint32_t(object));
    if (rc == VU_OK) cu_set_no_error_1();
    TraceExit(enter + 1, rc);
    return rc;
}

// A record of one row (addition or field change) and what follows the row.
template <typename Tail>
int RecordRow(vu_handle_t h, uint32_t id, uint32_t kind, uint32_t enter, char** names,
              qv_value_t** values, qv_data_type_t* types, uint32_t count,
              const qv_structured_data_t* sd, Tail tail) {
    // The order is fixed: header, a block for exactly one row, the row, then what the tail adds
    // (nothing, a key or a row index). EndRecord() comes last so that the tail is part of the
    // record's length. The first step that fails skips the others, and Record() cuts off what was
    // written.
    return Record(h, id, VU_OBJECT_TABLE, enter, [&](uint32_t) {
        Buffer& b = h->recording;
        uint32_t start = 0;
        int rc = BeginRecord(b, kind, id, sd, start);
        if (rc == VU_OK) rc = AppendRowBlock(b, id, names, types, count, 1);
        if (rc == VU_OK) rc = AppendRow(b, id, values, types, count);
        if (rc == VU_OK) rc = tail(b);
        return rc == VU_OK ? EndRecord(b, start, id) : rc;
    });
}

// Accepts null and a handle whose version file was never opened, so vu_init_1 can use it on any of
// its failure paths.
void FreeHandle(vu_handle_t h) {
    if (h == nullptr) return;
    if (h->fd >= 0) ::close(h->fd);
    delete h;
}

// Builds a new version image from the given objects, keeping the versions
// of the ids the old image has, and writes it.
int Rebuild(vu_handle_t h, const vu_object_t* objects, uint32_t count,
            const std::vector<std::string>& paths) {
    std::vector<uint8_t> old;
    // The old image is moved aside, not dropped, since its versions are still looked up below. It
    // is empty when there was no usable version file; the committed version and all object
    // versions then start at 0.
    old.swap(h->image);
    const bool had = !old.empty();
    uint64_t size = kImageHead + uint64_t(kImageEntry) * count;
    for (const auto& p : paths) size += p.size() + 1;
    try {
        h->image.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return Fail(VU_NO_MEMORY, kMsgNoMemory, int(size));
    }
    put_ne64(h->image.data(), had ? get_ne64(old.data()) : 0);
    put_ne32(h->image.data() + 8, count);
    uint64_t off = kImageHead + uint64_t(kImageEntry) * count;
    for (uint32_t i = 0; i < count; ++i) {
        // An entry stores the offset of its path in 16 bits, so each path has to begin at or below
        // 0xFFFF. The check is on the start of the path, and it comes before the narrowing below.
        if (off > 0xFFFF) return Fail(VU_TOO_LARGE, kMsgTooLarge, int(objects[i].id));
        uint8_t* e = h->entry(i);
        put_ne32(e, objects[i].id);
        put_ne16(e + 4, uint16_t(objects[i].type));
        put_ne16(e + 6, uint16_t(off));
        // An id that the old image did not have begins at version 0, and an id that is no longer
        // in the caller's list is dropped with its version. With old ids 1 and 2 and new ids 2 and
        // 3, object 2 keeps its version and 3 gets 0.
        uint64_t version = 0;
        if (had) {
            const uint32_t n = get_ne32(old.data() + 8);
            for (uint32_t j = 0; j < n; ++j) {
                const uint8_t* oe = old.data() + kImageHead + kImageEntry * j;
                if (get_ne32(oe) == objects[i].id) version = get_ne64(oe + 8);
            }
        }
        put_ne64(e + 8, version);
        std::memcpy(h->image.data() + off, paths[i].c_str(), paths[i].size() + 1);
        off += paths[i].size() + 1;
    }
    return WriteVersionFile(h);
}

}  // namespace

// Gives a fixed text for a number outside the table, so a format string is there whatever number
// is passed.
const char* MessageText(int number) {
    return number >= 0 && number < kMessageCount ? kMessages[number]
                                                 : "Bad message id for message set vu_msg_set";
}

// Sets the current error and returns `result`, so that a caller can report and return in one
// statement. The extra arguments must match the placeholders of the chosen text in number, order
// and type, which is why sizes and ids are cast to int at the calls. The error becomes current
// only if it could be built.
int Fail(int result, int number, ...) {
    va_list ap;
    va_start(ap, number);
    cu_error_t* e = nullptr;
    if (cu_vpkg_error_1(&e, result, nullptr, kCatalogue, kMessageSet, number, MessageText(number),
                        ap) == result &&
        e != nullptr)
        cu_pset_error_1(e);
    cu_rel_error_1(e);
    va_end(ap);
    if (InfoOn()) tr_record_error_1(kComponent, 0, "vu", __LINE__, __FILE_NAME__, nullptr);
    return result;
}

void TraceEnter(uint32_t id) {
    if (InfoOn()) tr_record_id_1(kComponent, id);
}

void TraceExit(uint32_t id, int32_t value) {
    if (InfoOn()) tr_record_values_32_1(kComponent, id, 1, value);
}

int RegisterTrace() { return tr_register_component_1(kComponent, gDetail, gCategories, 2); }

// Opening can be interrupted by a signal and is then tried again. O_CLOEXEC is added for every
// caller so that the descriptors are not inherited by programs the process starts. `mode` matters
// only together with O_CREAT.
int OpenRetry(const char* path, int flags, unsigned mode) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A rename survives a power failure only once the directory holding the name has been synced too.
// "a/b" syncs "a", "/b" syncs "/", and a bare "b" syncs ".". This is best effort: the rename has
// already happened, so a failure here is not reported.
void SyncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const int fd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

uint64_t NewVersion(uint64_t old, uint32_t now) {
    // The upper half is a counter and the lower half the time. From 0x0000000560000010 with the
    // time at 0x60000000 comes 0x0000000660000000: greater than before although the clock went
    // back. The mask makes the counter wrap within its 32 bits.
    const uint64_t upper = ((old >> 32) + 1) & 0xFFFFFFFFu;
    return (upper << 32) + uint64_t(int64_t(int32_t(now)));
}

namespace {

// An image that fits in one sector is written over the file in place: one
// write at offset 0 that a device makes whole or not at all (and a killed
// process cannot cut), synced for its data only, since the file keeps its
// size.  Any other image, a file of another size, or one that is no longer
// the version file (another process renamed a new one over it) goes
// through a temporary and a rename.
constexpr size_t kInPlaceImage = 512;

bool WrittenInPlace(vu_handle_t h) {
    struct stat st;
    if (h->fd < 0 || h->image.size() > kInPlaceImage || ::fstat(h->fd, &st) != 0 ||
        st.st_nlink == 0 || st.st_size != off_t(h->image.size()))
        return false;
    ssize_t w;
    do w = ::pwrite(h->fd, h->image.data(), h->image.size(), 0);
    while (w < 0 && errno == EINTR);
    // A short write or a failed sync also gives false, and WriteVersionFile() then writes the
    // whole image again through a temporary. The caller therefore never has to tell "not possible"
    // from "went wrong".
    return w == ssize_t(h->image.size()) && ::fdatasync(h->fd) == 0;
}

}  // namespace

int WriteVersionFile(vu_handle_t h) {
    if (WrittenInPlace(h)) return VU_OK;
    const std::string tmp = h->versionPath + kTmpFileSuffix;
    // O_NOFOLLOW makes the open fail if a symbolic link stands under the temporary name, instead
    // of truncating and writing whatever it points to.
    const int fd = OpenRetry(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) return Fail(VU_OPEN_FAILED, kMsgOpen, errno, tmp.c_str());
    // The contents are synced before the rename. In the other order a crash could leave the
    // version file's name on a file whose data never reached the disk.
    if (!WriteAll(fd, h->image.data(), h->image.size()) || ::fsync(fd) != 0) {
        // errno is saved first because close() and unlink() may change it before the message is
        // built.
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return Fail(VU_WRITE_FAILED, kMsgWrite, err, tmp.c_str());
    }
    if (::rename(tmp.c_str(), h->versionPath.c_str()) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return Fail(VU_WRITE_FAILED, kMsgWrite, err, h->versionPath.c_str());
    }
    SyncDirectoryOf(h->versionPath);
    // The descriptor of the temporary now refers to the version file itself, because a rename
    // changes the name and not the file. It is kept for the next write in place, and the old
    // descriptor is closed only after everything before has succeeded.
    if (h->fd >= 0) ::close(h->fd);
    h->fd = fd;
    return VU_OK;
}

namespace {

// A step of recovery that failed: the caller's result stays as it is (a
// recovery runs after the real failure, or in vu_init_1 where the object is
// left for the next one), but the failure goes into "Errors".
void TraceRecoveryFailure(int number, ...) {
    if (gDetail[0] == 0) return;
    va_list ap;
    va_start(ap, number);
    cu_error_t* e = nullptr;
    cu_vpkg_error_1(&e, number == kMsgRename ? VU_RENAME_FAILED : VU_REGISTRY_FAILED, nullptr,
                    kCatalogue, kMessageSet, number, MessageText(number), ap);
    if (e != nullptr) tr_record_error_1(kComponent, 0, "Recover", __LINE__, __FILE_NAME__, &e);
    cu_rel_error_1(e);
    va_end(ap);
}

}  // namespace

// Drops the updates noted as applied, then settles each object from what is found under its real
// and its temporary name. If the real one is there, the temporary is a leftover and is deleted. If
// only the temporary is there, it takes the real name. If neither is there, the object is lost and
// its version is reset. Versions change only in memory here.
void Recover(vu_handle_t h, sr_opaque_handle_t tree) {
    std::fill(h->applied.begin(), h->applied.end(), 0);
    h->appliedStore = 0;
    h->deferred.clear();
    char tmp[kNameBuffer];
    for (uint32_t i = 0; i < h->count(); ++i) {
        const char* p = h->pathOf(i);
        bool reset = false;
        if (h->typeOf(i) == VU_OBJECT_FILE) {
            std::snprintf(tmp, sizeof tmp, "%s%s", p, kTmpFileSuffix);
            struct stat st;
            // lstat() looks at the name itself, so a symbolic link counts as present even when its
            // target is missing.
            if (::lstat(p, &st) == 0) {
                ::unlink(tmp);
            } else if (::lstat(tmp, &st) == 0) {
                if (::rename(tmp, p) == 0) {
                    SyncDirectoryOf(p);
                } else {
                    TraceRecoveryFailure(kMsgRename, errno, tmp);
                    reset = true;
                }
            } else {
                reset = true;
            }
        } else {
            // Without a tree nothing can be known of the tables: leave them.
            if (tree == 0) continue;
            std::snprintf(tmp, sizeof tmp, "%s%s", p, kTmpTableSuffix);
            sr_opaque_handle_t t = 0;
            // The table is opened only to learn whether it exists. A result other than success or
            // "not found" says nothing certain, so table, temporary and version are then left
            // alone.
            const int rc = sr_open_table(tree, const_cast<char*>(p), 1, &t);
            if (rc == SR_OK) {
                sr_close_table(t);
                sr_delete_table(tree, tmp);
            } else if (rc == SR_TABLE_NOT_FOUND) {
                const int moved = sr_move_entry(tree, tmp, const_cast<char*>(p), 1);
                // Neither the table nor its temporary: nothing was left to move.
                if (moved != SR_OK && moved != SR_NO_ENTRY && moved != SR_TABLE_NOT_FOUND)
                    TraceRecoveryFailure(kMsgRegistry, moved, "sr_move_entry", tmp);
                if (moved != SR_OK) reset = true;
            }
        }
        // The committed version goes to 0 with the object's version, as the set of objects no
        // longer matches the state that number stood for. An object already at 0 has nothing to
        // lose, so it does not pull down the committed version.
        if (reset && h->versionOf(i) != 0) {
            h->setVersion(i, 0);
            h->setCommitted(0);
        }
    }
}

// Appends the whole source file to `b` as one record. After a failure part of the record may
// remain in the buffer, so the caller has to restore `used`, as Record() does.
int RecordReplaceFile(vu_handle_t h, Buffer& b, uint32_t object, const char* source,
                      const qv_structured_data_t* sd) {
    const uint32_t id = h->idOf(object);
    const int fd = OpenRetry(source, O_RDONLY);
    if (fd < 0) return Fail(VU_OPEN_FAILED, kMsgOpen, errno, source);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(VU_STAT_FAILED, kMsgStat, err, source);
    }
    const uint64_t f = uint64_t(st.st_size);
    uint32_t start = 0;
    int rc = f > 0xF0000000u ? Fail(VU_TOO_LARGE, kMsgTooLarge, int(id))
                             : BeginRecord(b, kRepFile, id, sd, start);
    if (rc == VU_OK) {
        // A 4-byte length, then the contents padded to a multiple of 8: a file of 10 bytes takes 4
        // + 16 = 20, an empty one just 4. The length word keeps the true size, so a reader can
        // tell the padding from the contents.
        const uint64_t room = 4 + ((f + 7) & ~uint64_t(7));
        if (!b.reserve(room)) {
            rc = NoMemory(room);
        } else {
            put_ne32(b.at(b.used), uint32_t(f));
            uint8_t* into = b.at(b.used + 4);
            std::memset(into, 0, room - 4);
            uint64_t got = 0;
            // Reads straight into the reserved room, up to the size seen by fstat(). Bytes added
            // to the file since then are not picked up, and a file that has become shorter ends
            // the loop early and fails the record.
            while (got < f) {
                const ssize_t n = ::read(fd, into + got, f - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += uint64_t(n);
            }
            if (got < f) {
                rc = Fail(VU_READ_FAILED, kMsgRead, errno, source);
            } else {
                b.used += uint32_t(room);
                rc = EndRecord(b, start, id);
            }
        }
    }
    ::close(fd);
    TraceExit(38, rc);
    return rc;
}

// Appends all rows of the source table to `b` as one record. As with a file, part of the record
// may be left behind on failure, and the caller restores `used`.
int RecordReplaceTable(vu_handle_t h, Buffer& b, uint32_t object, const char* source,
                       sr_opaque_handle_t tree, const qv_structured_data_t* sd) {
    const uint32_t id = h->idOf(object);
    char* path = const_cast<char*>(source);
    sr_opaque_handle_t source_table = 0;
    int rc = sr_open_table(tree, path, 1, &source_table);
    if (rc != SR_OK) return Fail(VU_REGISTRY_FAILED, kMsgRegistry, rc, "sr_open_table", source);
    // The rows are read from one snapshot of the table, taken under one read
    // lock: a writer between two rows can neither tear the image nor make
    // every row cost a lock of its own.
    sr_opaque_handle_t t = 0;
    rc = sr_select(source_table, nullptr, 0, &t, nullptr);
    sr_close_table(source_table);
    if (rc != SR_OK) return Fail(VU_REGISTRY_FAILED, kMsgRegistry, rc, "sr_select", source);
    sr_table_metadata_t* md = nullptr;
    rc = sr_get_table_metadata(t, 1, &md);
    if (rc != SR_OK) {
        sr_close_table(t);
        return Fail(VU_REGISTRY_FAILED, kMsgRegistry, rc, "sr_get_table_metadata", source);
    }
    std::vector<char*> names;
    std::vector<qv_data_type_t> types;
    for (uint32_t i = 0; i < md->number_of_columns; ++i) {
        // System columns are left out of the record, so the column count sent can be lower than
        // the table's own. The names are not copied but point into `md`, which must therefore
        // outlive the last row.
        if (md->column_definitions[i].qualifier == SR_SYSTEM) continue;
        names.push_back(md->column_definitions[i].name);
        types.push_back(md->column_definitions[i].type);
    }
    const uint32_t columns = uint32_t(names.size());
    const uint64_t rows = md->number_of_rows;
    uint32_t start = 0;
    // The row count has only 16 bits in the row block, so a larger table is refused before
    // anything is appended.
    rc = rows > 0xFFFF ? Fail(VU_TOO_LARGE, kMsgTooLarge, int(id))
                       : BeginRecord(b, kRepTable, id, sd, start);
    if (rc == VU_OK) rc = AppendRowBlock(b, id, names.data(), types.data(), columns, rows);
    std::vector<qv_value_t> values(columns);
    std::vector<qv_value_t*> pointers(columns);
    for (uint32_t c = 0; c < columns; ++c) pointers[c] = &values[c];
    for (uint64_t r = 0; rc == VU_OK && r < rows; ++r) {
        // Pointers left from the previous row were freed at the end of its turn. Clearing the
        // values keeps those stale pointers from being seen again.
        std::memset(values.data(), 0, values.size() * sizeof(qv_value_t));
        const int got = sr_get_fields_by_index(t, int(r), names.data(), pointers.data(), columns);
        if (got != SR_OK) {
            rc = Fail(VU_REGISTRY_FAILED, kMsgRegistry, got, "sr_get_fields_by_index", source);
            break;
        }
        rc = AppendRow(b, id, pointers.data(), types.data(), columns);
        // Values of the pointer types were allocated for this fetch. AppendRow() has packed their
        // contents into the buffer by now, and they are freed whether that worked or not, so
        // memory does not grow with the number of rows.
        for (uint32_t c = 0; c < columns; ++c)
            if (types[c] >= QV_CHAR_PTR) std::free(values[c].ptr_char);
    }
    if (rc == VU_OK) rc = EndRecord(b, start, id);
    // The result is settled before the metadata and the snapshot are released; nothing after this
    // point uses the column names.
    return KeepingError(rc, [&] {
        sr_free_table_metadata(md);
        sr_close_table(t);
    });
}

}  // namespace vu

using namespace vu;

namespace {
template <typename T, typename Get>
int Query(vu_handle_t h, uint32_t enter, T* out, Get get) {
    TraceEnter(enter);
    if (h == nullptr) {
        TraceExit(enter + 2, VU_BAD_HANDLE);
        return BadHandle();
    }
    const int rc = out == nullptr ? Fail(VU_BAD_HANDLE, kMsgBadHandle) : get(*out);
    if (rc == VU_OK) cu_set_no_error_1();
    TraceExit(rc == VU_OK ? enter + 1 : enter + 2, rc);
    return rc;
}
// The versions buffer of the handle's version image as it stands.
std::vector<uint8_t> VersionsOf(vu_handle_t h) {
    // The size depends on the number of objects alone, so every buffer built for one handle has
    // the same length. vu_get_versions_1 relies on this when it copies a new one over the old.
    std::vector<uint8_t> out(kVersionsBufferHead + size_t(kVersionEntry) * h->count(), 0);
    uint8_t* v = out.data();
    put_ne32(v, uint32_t(out.size()));
    v[5] = 1;
    put_ne64(v + 8, h->committed());
    put_ne32(v + 16, h->count());
    for (uint32_t i = 0; i < h->count(); ++i) {
        put_ne32(v + kVersionsBufferHead + kVersionEntry * i, h->idOf(i));
        put_ne64(v + kVersionsBufferHead + kVersionEntry * i + 4, h->versionOf(i));
    }
    return out;
}

// A query of one object's field, by id.
template <typename T, typename Field>
int ObjectQuery(vu_handle_t h, uint32_t enter, uint32_t id, T* out, Field field) {
    return Query(h, enter, out, [&](T& o) {
        // An unknown id leaves the caller's output untouched and reports the bad object.
        const int i = h->find(id);
        if (i < 0) return Fail(VU_BAD_OBJECT, kMsgBadObject, int(id));
        o = field(uint32_t(i));
        return int(VU_OK);
    });
}
}  // namespace

extern "C" {

// Opens or creates the version file, checks it against the caller's objects and recovers what an
// interrupted commit left. The trailing arguments are for the printf-style paths: every object
// path and the version path are expanded from the first argument on. `*out` is null after a
// failure.
int vu_init_1(vu_object_t* objects, uint32_t count, char* versionPath, uint64_t tree,
              vu_handle_t* out, ...) {
    TraceEnter(0);
    va_list args;
    va_start(args, out);
    // All returns go through here, so that the argument list is ended, a half-built handle is
    // freed and `*out` is set on each path. The error passed in as `rc` is already built by then,
    // so freeing the handle cannot disturb it.
    auto finish = [&](int rc, vu_handle_t h) {
        va_end(args);
        if (rc != VU_OK) {
            FreeHandle(h);
            h = nullptr;
        } else {
            cu_set_no_error_1();
        }
        if (out) *out = h;
        TraceExit(1, rc);
        return rc;
    };
    const int reg = RegisterTrace();
    if (reg != 0 && reg != 35) return finish(Fail(VU_TRACE_REGISTER, kMsgTrace, reg), nullptr);
    if (versionPath == nullptr || versionPath[0] == '\0' || (count > 0 && objects == nullptr))
        return finish(Fail(VU_BAD_VERSION_PATH, kMsgBadVersionPath), nullptr);
    std::vector<std::string> paths;
    char name[kNameBuffer];
    for (uint32_t i = 0; i < count; ++i) {
        const vu_object_t& o = objects[i];
        if ((o.type != VU_OBJECT_FILE && o.type != VU_OBJECT_TABLE) || o.path_p == nullptr)
            return finish(Fail(VU_BAD_OBJECT, kMsgBadObject, int(o.id)), nullptr);
        if (!Expand(name, o.path_p, args))
            return finish(Fail(VU_BAD_VERSION_PATH, kMsgBadVersionPath), nullptr);
        if (!RoomForTemporaries(name))
            return finish(Fail(VU_BAD_OBJECT, kMsgBadObject, int(o.id)), nullptr);
        paths.emplace_back(name);
    }
    if (!Expand(name, versionPath, args) || name[0] == '\0' || !RoomForTemporaries(name))
        return finish(Fail(VU_BAD_VERSION_PATH, kMsgBadVersionPath), nullptr);

    vu_handle_t h = new (std::nothrow) vu_handle_state;
    if (h == nullptr) return finish(Fail(VU_NO_MEMORY, kMsgNoMemory, int(sizeof *h)), nullptr);
    h->versionPath = name;

    // A version file written but not yet renamed when the process died.
    ::unlink((h->versionPath + kTmpFileSuffix).c_str());
    bool rebuild = false;
    h->fd = OpenRetry(name, O_RDWR | O_NOFOLLOW);
    if (h->fd < 0) {
        // Only a missing file may be replaced by a new one. With any other failure the file may
        // well exist, and building a new one would throw away its versions.
        if (errno != ENOENT) return finish(Fail(VU_OPEN_FAILED, kMsgOpen, errno, name), h);
        rebuild = true;
    } else {
        struct stat st;
        if (::fstat(h->fd, &st) != 0) return finish(Fail(VU_STAT_FAILED, kMsgStat, errno, name), h);
        // A file too small to hold an object, or above 64 MiB, is not read at all. The image stays
        // empty, so Rebuild() starts with all versions at 0.
        if (uint64_t(st.st_size) <= kSmallestImage || st.st_size > (64 << 20)) {
            rebuild = true;
        } else {
            h->image.resize(size_t(st.st_size));
            size_t got = 0;
            while (got < h->image.size()) {
                const ssize_t n = ::read(h->fd, h->image.data() + got, h->image.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += size_t(n);
            }
            if (got < h->image.size())
                return finish(Fail(VU_READ_FAILED, kMsgRead, errno, name), h);
            // A version file that does not parse is rebuilt with no versions:
            // peers then send every object again.
            if (!ImageParses(h->image)) {
                h->image.clear();
                rebuild = true;
            }
        }
    }
    if (!rebuild) {
        if (h->count() != count) rebuild = true;
        // An object missing on either side leads to a rebuild that keeps the versions of the ids
        // in common. With ids 1 and 2 in the file and 1 and 3 from the caller the counts agree,
        // and only this search finds the difference. A known id with another path or type is an
        // error instead, since its version would describe something else.
        for (uint32_t i = 0; i < h->count(); ++i) {
            uint32_t j = 0;
            while (j < count && objects[j].id != h->idOf(i)) ++j;
            if (j == count) {
                rebuild = true;
                continue;
            }
            if (paths[j] != h->pathOf(i) || objects[j].type != h->typeOf(i))
                return finish(Fail(VU_INCOMPATIBLE_OBJECT, kMsgIncompatible, int(h->idOf(i))), h);
        }
    }
    if (rebuild) {
        const int rc = Rebuild(h, objects, count, paths);
        if (rc != VU_OK) return finish(rc, h);
    }
    // From here on the order and number of objects are those of the image. Without a rebuild the
    // order may differ from the caller's array, so the flag arrays are indexed by position in the
    // image.
    const uint32_t n = h->count();
    try {
        h->applied.assign(n, 0);
        h->recordingMap.flags.assign(n, 0);
        h->outgoingMap.flags.assign(n, 0);
        h->versions = VersionsOf(h);
    } catch (const std::bad_alloc&) {
        return finish(Fail(VU_NO_MEMORY, kMsgNoMemory, int(n * 12)), h);
    }
    if (!h->recording.reserve(0)) return finish(Fail(VU_NO_MEMORY, kMsgNoMemory, 4096), h);
    // Recovery also runs before the first commit: that one can be cut short
    // too.  A version image changed by it is written at the next commit.
    Recover(h, tree);
    return finish(VU_OK, h);
}

// Accepts null. Buffers handed out by vu_get_updates_1 and vu_get_versions_1 belong to the handle
// and must not be used after this call.
int vu_term_1(vu_handle_t h) {
    TraceEnter(2);
    FreeHandle(h);
    if (InfoOn()) tr_record_id_1("_VUA", 3);
    return VU_OK;
}

int vu_add_row_1(vu_handle_t h, uint32_t id, char** names, qv_value_t** values,
                 qv_data_type_t* types, uint32_t count, qv_structured_data_t* sd) {
    return RecordRow(h, id, kAddRow, 39, names, values, types, count, sd,
                     [](Buffer&) { return int(VU_OK); });
}

int vu_set_fields_by_key_1(vu_handle_t h, uint32_t id, qv_value_t key, qv_data_type_t keyType,
                           char** names, qv_value_t** values, qv_data_type_t* types, uint32_t count,
                           qv_structured_data_t* sd) {
    // Behind the row come the type of the key and then the packed key, which tell the receiver
    // which row to change.
    return RecordRow(h, id, kSetByKey, 41, names, values, types, count, sd, [&](Buffer& b) {
        const int rc = AppendWord(b, uint32_t(keyType));
        return rc == VU_OK ? AppendPacked(b, id, keyType, key) : rc;
    });
}

int vu_set_fields_by_index_1(vu_handle_t h, uint32_t id, int32_t rowIndex, char** names,
                             qv_value_t** values, qv_data_type_t* types, uint32_t count,
                             qv_structured_data_t* sd) {
    // The index is stored as its bit pattern, so -1 goes out as 0xFFFFFFFF and turns back into -1
    // when read as signed.
    return RecordRow(h, id, kSetByIndex, 43, names, values, types, count, sd,
                     [&](Buffer& b) { return AppendWord(b, uint32_t(rowIndex)); });
}

int vu_delete_rows_1(vu_handle_t h, uint32_t id, char* selection, qv_structured_data_t* sd) {
    return Record(h, id, VU_OBJECT_TABLE, 45, [&](uint32_t) {
        Buffer& b = h->recording;
        uint32_t start = 0;
        int rc = BeginRecord(b, kDeleteRows, id, sd, start);
        if (rc != VU_OK) return rc;
        // A null selection is recorded as an empty string, so the record always carries a
        // terminated text. "x==1" takes 5 bytes with its NUL and 8 with the padding, which is
        // cleared first.
        const char* text = selection ? selection : "";
        const uint64_t n = std::strlen(text) + 1;
        if (n > 0xF0000000u) return Fail(VU_TOO_LARGE, kMsgTooLarge, int(id));
        if (!b.reserve(pad4(n))) return NoMemory(pad4(n));
        std::memset(b.at(b.used), 0, pad4(n));
        std::memcpy(b.at(b.used), text, n);
        b.used += uint32_t(pad4(n));
        return EndRecord(b, start, id);
    });
}

int vu_replace_table_1(vu_handle_t h, uint32_t id, char* sourcePath, uint64_t tree,
                       qv_structured_data_t* sd) {
    return Record(
        h, id, VU_OBJECT_TABLE, 49,
        [&](uint32_t object) {
            return RecordReplaceTable(h, h->recording, object, sourcePath, tree, sd);
        },
        true);
}

int vu_replace_file_1(vu_handle_t h, uint32_t id, char* sourcePath, qv_structured_data_t* sd) {
    return Record(
        h, id, VU_OBJECT_FILE, 37,
        [&](uint32_t object) {
            if (sourcePath == nullptr) return Fail(VU_OPEN_FAILED, kMsgOpen, ENOENT, "");
            return RecordReplaceFile(h, h->recording, object, sourcePath, sd);
        },
        true);
}

int vu_get_updates_1(vu_handle_t h, void** buffer, uint32_t* length) {
    TraceEnter(4);
    if (h == nullptr) {
        TraceExit(6, VU_BAD_HANDLE);
        return BadHandle();
    }
    // There are two buffers: records gather in one while the other is handed out. They change
    // places only when the outgoing one has been cleared, so calling again before
    // vu_clear_updates_1 gives the same records, and what is recorded meanwhile waits for its
    // turn.
    if (h->outgoingMap.count == 0) {
        std::swap(h->recording, h->outgoing);
        std::swap(h->recordingMap, h->outgoingMap);
    }
    if (h->outgoingMap.count == 0) {
        *buffer = nullptr;
        *length = 0;
        cu_set_no_error_1();
        TraceExit(5, 0);
        return VU_OK;
    }
    Buffer& b = h->outgoing;
    const uint32_t m = h->outgoingMap.count;
    const uint64_t len = kVersionsRecordHead + uint64_t(kVersionEntry) * m;
    // Room must be reserved before the address is taken, as the buffer may move. On failure the
    // outgoing records stay where they are, and a later call can try again.
    if (!b.reserve(len)) {
        TraceExit(6, VU_NO_MEMORY);
        return NoMemory(len);
    }
    const uint32_t now = uint32_t(std::time(nullptr));
    // The list of versions is written behind the records but `used` is not moved. A repeated call
    // therefore overwrites it with a fresh one instead of adding a second, and only the length
    // stored in the buffer and returned to the caller includes it.
    uint8_t* r = b.at(b.used);
    put_ne32(r, uint32_t(len));
    put_ne32(r + 4, kVersions);
    put_ne32(r + 8, 0);
    put_ne32(r + 12, 0);
    // The versions are computed for the receiver only. The handle's own committed and object
    // versions do not change here.
    put_ne64(r + 16, NewVersion(h->committed(), now));
    put_ne32(r + 24, m);
    uint8_t* e = r + kVersionsRecordHead;
    for (uint32_t i = 0; i < h->count(); ++i) {
        if (!h->outgoingMap.flags[i]) continue;
        put_ne32(e, h->idOf(i));
        put_ne64(e + 4, NewVersion(h->versionOf(i), now));
        e += kVersionEntry;
    }
    put_ne32(b.data(), b.used + uint32_t(len));
    *buffer = b.data();
    *length = b.used + uint32_t(len);
    cu_set_no_error_1();
    TraceExit(5, int32_t(*length));
    return VU_OK;
}

int vu_clear_updates_1(vu_handle_t h) {
    TraceEnter(7);
    if (h == nullptr) {
        TraceExit(9, VU_BAD_HANDLE);
        return BadHandle();
    }
    // With nothing handed out yet, this call brings the recorded updates over to the outgoing
    // side, and they are then discarded below. Clearing without a vu_get_updates_1 before it thus
    // drops everything recorded so far.
    if (h->outgoingMap.count == 0) {
        void* b;
        uint32_t n;
        const int rc = vu_get_updates_1(h, &b, &n);
        if (rc != VU_OK) {
            TraceExit(9, rc);
            return rc;
        }
    }
    // The storage is kept for reuse and only the header stays in use. Buffer, count and flags must
    // all be reset together, because the next exchange makes them the recording side again.
    if (!h->outgoing.empty()) h->outgoing.used = kBufferHeader;
    h->outgoingMap.count = 0;
    std::fill(h->outgoingMap.flags.begin(), h->outgoingMap.flags.end(), 0);
    cu_set_no_error_1();
    if (InfoOn()) tr_record_id_1("_VUA", 8);
    return VU_OK;
}

int vu_get_committed_version_1(vu_handle_t h, vu_version_t* v) {
    return Query(h, 10, v, [&](vu_version_t& o) {
        o = h->committed();
        return int(VU_OK);
    });
}

int vu_get_applied_version_1(vu_handle_t h, vu_version_t* v) {
    return Query(h, 13, v, [&](vu_version_t& o) {
        o = h->appliedStore;
        return int(VU_OK);
    });
}

int vu_get_object_version_1(vu_handle_t h, uint32_t id, vu_version_t* v) {
    return ObjectQuery(h, 16, id, v, [&](uint32_t i) { return h->versionOf(i); });
}

int vu_get_object_type_1(vu_handle_t h, uint32_t id, uint32_t* type) {
    return ObjectQuery(h, 19, id, type, [&](uint32_t i) { return h->typeOf(i); });
}

// The pointer is passed on as pathOf() gives it, without a copy for the caller to free.
int vu_get_object_path_1(vu_handle_t h, uint32_t id, char** path) {
    return ObjectQuery(h, 22, id, path, [&](uint32_t i) { return h->pathOf(i); });
}

int vu_get_num_objects_1(vu_handle_t h, uint32_t* count) {
    return Query(h, 25, count, [&](uint32_t& o) {
        o = h->count();
        return int(VU_OK);
    });
}

int vu_get_versions_1(vu_handle_t h, void** buffer, uint32_t* length) {
    return Query(h, 28, buffer, [&](void*& o) {
        if (length == nullptr) return Fail(VU_BAD_HANDLE, kMsgBadHandle);
        // Filled aside and written over the handle's only where it differs:
        // two readers between the same commits write nothing.
        std::vector<uint8_t> fresh;
        try {
            fresh = VersionsOf(h);
        } catch (const std::bad_alloc&) {
            return NoMemory(kVersionsBufferHead + uint64_t(kVersionEntry) * h->count());
        }
        {
            std::lock_guard<std::mutex> hold(h->versionsLock);
            // The contents are replaced in place and the vector is never resized, so a pointer
            // from an earlier call stays valid, although what it shows changes with the versions.
            // The lock keeps two callers from comparing and copying at the same time.
            if (fresh != h->versions) std::copy(fresh.begin(), fresh.end(), h->versions.begin());
        }
        o = h->versions.data();
        *length = uint32_t(h->versions.size());
        return int(VU_OK);
    });
}

}  // extern "C"
