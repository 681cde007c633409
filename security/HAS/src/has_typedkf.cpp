// Typed key files: the versions of one typed key, one of them active.  A
// 24-byte big-endian header, then one record per key (type, version, length,
// value) in the order the keys were added.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "has_mss.h"
#include "nodeutil/cu_error.h"
#include "qv/coding.h"
#include "ringlog/ringlog.h"

namespace {

// Runs a cancellation clean-up routine when the scope is left by thread
// cancellation (or any other unwinding) while still armed.
struct CleanupGuard {
    void (*routine)(void*);
    void* arg;
    bool armed = true;
    ~CleanupGuard() {
        if (armed) routine(arg);
    }
};

// An open key file; closed (and unlocked) by the guard unless the routine
// already did so.
struct KeyFile {
    int fd = -1;
    CleanupGuard guard{sec__thread_cleanup_rwfile, &fd};
    void close(const char* routine) {
        if (fd >= 0) {
            sec__unlock_file(fd, routine);
            sec__close_file(&fd);
        }
    }
};

// A key read from a file; its value is zeroed and freed unless handed on.
struct HeldKey {
    sec_key_desc key{};
    CleanupGuard guard{sec__thread_cleanup_key, &key};
    void wipe() { sec__thread_cleanup_key(&key); }
};

void tracePath(uint32_t id8, const char* path) {
    if (mss__api_level() != 8) return;
    const char* t = path ? path : "UNKNOWN";
    tr_record_data_1(MSS_TRACE_COMPONENT, id8, 1, t, int(std::strlen(t)));
}

void copyPath(char (&buffer)[SEC_TKF_PATH_BUFFER], const char* path) {
    std::strncpy(buffer, path, SEC_TKF_PATH_BUFFER - 1);
    buffer[SEC_TKF_PATH_BUFFER - 1] = 0;
}

// Keeps the message of the thread's error object but gives it a new code.
int recode(int code) {
    cu_error_t* err = nullptr;
    if (cu_get_error_1(&err) == 0 && err) {
        err->cu_error_id = code;
        cu_pset_error_1(err);
        cu_rel_error_1(err);
    }
    return code;
}

// The message of the thread's error object when it is one of the two that
// tell of a file system without room (2650-960 of the file utilities,
// 2650-997 of the key file routines), else 0.
int noSpaceMessage() {
    cu_error_t* err = nullptr;
    int msg = 0;
    if (cu_get_error_1(&err) == 0 && err) {
        if (err->cu_msg_cat && std::strcmp(err->cu_msg_cat, HAS_CATALOGUE) == 0 &&
            (err->cu_msg_num == HAS_MSG_NO_SPACE || err->cu_msg_num == HAS_MSG_TKF_RECORD))
            msg = err->cu_msg_num;
        cu_rel_error_1(err);
    }
    return msg;
}

// A change of a key file that failed for want of room ends with 2650-997
// naming the key file, whichever write, sync or new file met the full file
// system, so that callers can tell it from a corrupt file (both are 21).
int asNoRoom(int rc, const char* routine, const char* path) {
    if (rc && noSpaceMessage() == HAS_MSG_NO_SPACE)
        return has__error(rc, HAS_MSG_TKF_RECORD, routine, path);
    return rc;
}

// What a delete's new file adds to the key file's name before mkostemp's
// six letters or digits.  No operator names a copy this way, so the clean-up
// below can take every such file for one of ours: a plain ".XXXXXX" form
// also matched "<file>.backup" or "<file>.oldkey".
constexpr char kFreshMark[] = ".del-";
constexpr size_t kFreshMarkSize = sizeof kFreshMark - 1;
constexpr size_t kFreshRandom = 6;

// A name that mkostemp made of "<base>.del-XXXXXX".
bool isFreshName(const char* entry, const std::string& base) {
    const size_t n = base.size(), mark = n + kFreshMarkSize;
    if (std::strlen(entry) != mark + kFreshRandom || base.compare(0, n, entry, n) != 0 ||
        std::strncmp(entry + n, kFreshMark, kFreshMarkSize) != 0)
        return false;
    for (size_t i = mark; i < mark + kFreshRandom; ++i)
        if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
    return true;
}

// True for the new file of a delete of the key file `held` that died before
// its rename: a regular file of one link, of the key file's owner or this
// process's, whose mode is the new file's 0600 or the key file's, empty or
// beginning as every key file does.
bool isLeftover(int dir, const char* entry, const struct stat& held) {
    struct stat st {};
    if (fstatat(dir, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1 || (st.st_dev == held.st_dev && st.st_ino == held.st_ino) ||
        (st.st_uid != held.st_uid && st.st_uid != geteuid()))
        return false;
    const mode_t mode = st.st_mode & 07777;
    if (mode != 0600 && mode != (held.st_mode & 07777)) return false;
    const int fd = openat(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened {};
    uint8_t magic[4], start[4];
    qv::put_be32(magic, SEC_TKF_MAGIC);
    const bool same =
        fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    const ssize_t n = same ? has__read_full(fd, start, sizeof start) : -1;
    close(fd);
    return n >= 0 && std::memcmp(start, magic, size_t(n)) == 0;
}

// Removes what deletes of the key file that died left beside it: each such
// file holds keys, and nothing else would ever remove it.  Called with the
// write lock of the file the name gives, so no delete of it is under way;
// nothing but a leftover of that exact form is touched.
void removeLeftovers(const char* path, const struct stat& held) {
    const std::string dir = has__directory_of(path);
    const char* const slash = std::strrchr(path, '/');
    const std::string base = slash ? slash + 1 : path;
    // Closed however the scope is left, a cancelled thread included.
    const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), &closedir);
    if (!d) return;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d.get()))
        if (isFreshName(e->d_name, base)) names.emplace_back(e->d_name);
    for (const std::string& entry : names)
        if (isLeftover(dirfd(d.get()), entry.c_str(), held))
            unlinkat(dirfd(d.get()), entry.c_str(), 0);
}

// Locks the key file `path` for a change (has__lock_named_file) and clears
// away what earlier deletes left.
int lockForChange(const char* path, const char* routine, int* fd,
                  const std::function<int(int* fd)>& openAndLock) {
    struct stat held {};
    const int rc = has__lock_named_file(path, routine, fd, &held, openAndLock);
    if (!rc) removeLeftovers(path, held);
    return rc;
}

// A failed test or open of a key file as the exported routine `routine`
// reports it.
int openFailure(int rc, const char* routine, const char* path) {
    switch (rc) {
        case SEC_S_MEMORY_ERR:
            return mss__error(SEC_S_MEMORY_ERR, MSS_MSG_TKF_MEMORY, routine, 0);
        case HAS_S_NO_ACCESS:
            return mss__error(MSS_S_KEYFILE_ACCESS, MSS_MSG_TKF_ACCESS, routine, path);
        case HAS_S_FILE_UNUSABLE:
            return mss__error(MSS_S_KEYFILE_MISSING, MSS_MSG_TKF_MISSING, routine, path);
        default:
            return mss__error(SEC_S_INTERNAL_ERR, MSS_MSG_TKF_INTERNAL, "sec__test_file", rc,
                              routine);
    }
}

// Test, open and lock a key file.
int openAndLock(const char* routine, const char* path, bool write, int* fd) {
    int rc = sec__test_file(path);
    if (!rc) rc = sec__open_file(path, write ? 1 : 0, fd);
    if (rc) return openFailure(rc, routine, path);
    const char* lockName = write ? "sec__typedkf_writelock" : "sec__typedkf_readlock";
    rc = write ? sec__writelock_file(*fd, routine) : sec__readlock_file(*fd, routine);
    if (rc) {
        sec__close_file(fd);
        if (rc == HAS_S_LOCK_TIMEOUT)
            return mss__error(MSS_S_LOCK_TIMEOUT, MSS_MSG_TKF_LOCK, lockName, path);
        return mss__error(SEC_S_INTERNAL_ERR, MSS_MSG_TKF_INTERNAL, lockName, rc, routine);
    }
    return 0;
}

// Test, open, lock and read the header: the common opening of the read and
// delete routines.  A delete replaces the file, so a writer locks the file
// the name gives once the lock is held (has__lock_named_file).
int openKeyFile(const char* routine, const char* path, bool write, KeyFile& file,
                sec_tkfhdr_s* hdr) {
    int rc;
    if (write) {
        rc = lockForChange(path, routine, &file.fd,
                           [&](int* fd) { return openAndLock(routine, path, true, fd); });
    } else {
        rc = openAndLock(routine, path, false, &file.fd);
    }
    return rc ? rc : sec__typedkf_read_hdr(path, file.fd, hdr);
}

// Reads the record at the current position, reporting as `routine`; a
// record that cannot be read makes the file corrupt (`corrupt` names the
// step).
int readRecord(const char* path, int fd, sec_key_t key, const char* routine, const char* corrupt) {
    const int rc = sec__typedkf_read_v1key(path, fd, key);
    if (rc == SEC_S_ARGS_ERR)
        return mss__error(SEC_S_INTERNAL_ERR, MSS_MSG_TKF_INTERNAL, "sec__typedkf_read_v1key", rc,
                          routine);
    if (rc == MSS_S_KEYFILE_CORRUPT)
        return mss__error(MSS_S_KEYFILE_CORRUPT, MSS_MSG_TKF_CORRUPT, corrupt, path);
    return rc;
}

int writeHeader(const char* path, int fd, const sec_tkfhdr_s* hdr, const char* routine) {
    off_t end = 0;
    const int rc = sec__typedkf_write_v1hdr(path, fd, hdr, &end);
    if (rc == SEC_S_ARGS_ERR)
        return mss__error(SEC_S_INTERNAL_ERR, MSS_MSG_TKF_INTERNAL, "sec__typedkf_write_v1hdr", rc,
                          routine);
    return rc;
}

int seekTo(int fd, off_t offset, const char* routine) {
    return sec__seek_in_file(fd, offset, 0, routine, nullptr);
}

// Copies the first `length` bytes of the file open at `from` to the start of
// `to`, leaving `to` positioned after them; the buffer, which holds key
// values, is cleared.
int copyRange(const char* path, int from, int to, off_t length, const char* routine) {
    uint8_t buf[1024];
    int rc = seekTo(from, 0, routine);
    if (!rc) rc = seekTo(to, 0, routine);
    for (off_t done = 0; !rc && done < length;) {
        const size_t want = size_t(std::min<off_t>(length - done, off_t(sizeof buf)));
        const ssize_t n = has__read_full(from, buf, want);
        if (n != ssize_t(want))
            rc = n < 0 ? has__internal_error("read", errno, routine)
                       : mss__error(MSS_S_KEYFILE_CORRUPT, MSS_MSG_TKF_CORRUPT, routine, path);
        else
            rc = sec__write_to_file(path, to, buf, want, routine);
        done += off_t(want);
    }
    explicit_bzero(buf, sizeof buf);
    return rc;
}

// The header as the file holds it, with the one magic this library writes.
void encodeHeader(const sec_tkfhdr_s& hdr, uint8_t (&buf)[SEC_TKF_HEADER]) {
    const uint32_t words[6] = {SEC_TKF_MAGIC,           hdr.sth_ktype,
                               uint32_t(hdr.sth_count), uint32_t(hdr.sth_lastv),
                               uint32_t(hdr.sth_first), uint32_t(hdr.sth_fsize)};
    for (int i = 0; i < 6; ++i) qv::put_be32(buf + 4 * i, words[i]);
}

int64_t fileSize(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

// The opening of every exported routine: set-up, a clear error object and
// the entry trace records (the arguments, then the path's characters).
void enterApi(uint32_t id1, uint32_t id8, std::initializer_list<uint32_t> args, uint32_t pathId,
              const char* path) {
    mss__init();
    cu_set_no_error_1();
    mss__trace(id1, id8, args);
    tracePath(pathId, path);
}

int computeSchedule(sec_key_t key) {
    return mss__state.e_algos[mss__family_slot(key->type)].compute_schedule(key);
}

}  // namespace

// ------------------------------------------------ cancellation clean-up

void sec__thread_cleanup_key(void* arg) {
    auto* key = static_cast<sec_key_t>(arg);
    if (!key || !key->value) return;
    if (key->length > 0) explicit_bzero(key->value, size_t(key->length));
    std::free(key->value);
    key->value = nullptr;
    key->length = 0;
}

void sec__thread_cleanup_keylist(void* arg) {
    auto* list = static_cast<sec_keylist_s*>(arg);
    if (!list) return;
    for (int i = 0; list->keys && i < list->placed; ++i) sec__thread_cleanup_key(&list->keys[i]);
    list->size = 0;
}

void sec__thread_cleanup_rofile(void* arg) { sec__thread_cleanup_rwfile(arg); }

void sec__thread_cleanup_rwfile(void* arg) {
    int* fd = static_cast<int*>(arg);
    if (!fd || *fd < 0) return;
    sec__unlock_file(*fd, "sec__thread_cleanup_rwfile");
    sec__close_file(fd);
}

void sec__thread_cleanup_buffer(void* arg) {
    if (arg) mss__release_buffer(static_cast<sec_buffer_t>(arg));
}

// ------------------------------------------------------ file primitives

bool sec__typedkf_check_type(uint32_t type) { return mss__key_type_valid(type); }

int sec__typedkf_read_hdr(const char* path, int fd, sec_tkfhdr_s* hdr) {
    static const char* const me = "sec__typedkf_read_hdr";
    if (!path || !*path) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(path));
    if (fd < 0) return has__arg_error(SEC_S_ARGS_ERR, me, 2, unsigned(fd));
    if (!hdr) return has__arg_error(SEC_S_ARGS_ERR, me, 3, 0);
    auto corrupt = [&](const char* step, int err) {
        return has__error(MSS_S_KEYFILE_CORRUPT, HAS_MSG_TKF_CORRUPT, path, 600, step, err);
    };
    uint8_t word[4];
    errno = 0;
    if (lseek(fd, 0, SEEK_SET) != 0 || has__read_full(fd, word, 4) != 4)
        return corrupt("sec__typedkf_read_hdr(1)", errno);
    const uint32_t magic = qv::get_be32(word);
    if (magic <= SEC_TKF_FAMILY || magic > SEC_TKF_MAGIC)
        return corrupt("sec__typedkf_read_hdr(2)", 0);
    uint32_t w[5];
    for (uint32_t& v : w) {
        errno = 0;
        if (has__read_full(fd, word, 4) != 4) return corrupt("sec__typedkf_read_hdr(3)", errno);
        v = qv::get_be32(word);
    }
    const sec_tkfhdr_s h{magic, w[0], int32_t(w[1]), int32_t(w[2]), int32_t(w[3]), int32_t(w[4])};
    if (!sec__typedkf_check_type(h.sth_ktype) || h.sth_count < 0 || h.sth_first <= 23)
        return corrupt("sec__typedkf_read_hdr(3)", 0);
    *hdr = h;
    return 0;
}

int sec__typedkf_write_v1hdr(const char* path, int fd, const sec_tkfhdr_s* hdr, off_t* end) {
    static const char* const me = "sec__typedkf_write_v1hdr";
    if (!path || !*path) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(path));
    if (fd < 0) return has__arg_error(SEC_S_ARGS_ERR, me, 2, unsigned(fd));
    if (!hdr) return has__arg_error(SEC_S_ARGS_ERR, me, 3, 0);
    if (!end) return has__arg_error(SEC_S_ARGS_ERR, me, 4, 0);
    uint8_t buf[SEC_TKF_HEADER];
    encodeHeader(*hdr, buf);
    int rc = seekTo(fd, 0, me);
    if (!rc) rc = sec__write_to_file(path, fd, buf, sizeof buf, me);
    if (!rc) rc = sec__seek_in_file(fd, 0, 1, me, end);
    return rc;
}

int sec__typedkf_read_v1key(const char* path, int fd, sec_key_t key) {
    static const char* const me = "sec__typedkf_read_v1key";
    if (!path || !*path) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(path));
    if (fd < 0) return has__arg_error(SEC_S_ARGS_ERR, me, 2, unsigned(fd));
    if (!key) return has__arg_error(SEC_S_ARGS_ERR, me, 3, 0);
    uint8_t head[SEC_TKF_RECORD_HEAD];
    if (has__read_full(fd, head, sizeof head) != ssize_t(sizeof head)) return MSS_S_KEYFILE_CORRUPT;
    const int32_t length = int32_t(qv::get_be32(head + 8));
    // The value must lie within the file before its buffer is allocated.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const int64_t size = fileSize(fd);
    if (length < 0 || at < 0 || size < 0 || int64_t(length) > size - int64_t(at))
        return has__error(MSS_S_KEYFILE_CORRUPT, HAS_MSG_TKF_CORRUPT, path, 600, me, 0);
    auto* value = static_cast<uint8_t*>(std::calloc(1, length ? size_t(length) : 1));
    if (!value) return has__memory_error(me, length);
    if (has__read_full(fd, value, size_t(length)) != ssize_t(length)) {
        sec__safe_free(value, size_t(length));
        return has__error(MSS_S_KEYFILE_CORRUPT, HAS_MSG_TKF_CORRUPT, path, 600, me, 0);
    }
    key->type = qv::get_be32(head);
    key->version = int32_t(qv::get_be32(head + 4));
    key->length = length;
    key->value = value;
    return 0;
}

int sec__typedkf_write_v1key(const char* path, int fd, const sec_key_desc* key, off_t* end) {
    static const char* const me = "sec__typedkf_write_v1key";
    if (!path || !*path) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(path));
    if (fd < 0) return has__arg_error(SEC_S_ARGS_ERR, me, 2, unsigned(fd));
    if (!key || key->length < 0 || (key->length && !key->value))
        return has__arg_error(SEC_S_ARGS_ERR, me, 3, has__pv(key));
    if (!end) return has__arg_error(SEC_S_ARGS_ERR, me, 4, 0);
    off_t start = 0;
    if (int rc = sec__seek_in_file(fd, 0, 1, me, &start)) return rc;
    uint8_t head[SEC_TKF_RECORD_HEAD];
    qv::put_be32(head, key->type);
    qv::put_be32(head + 4, uint32_t(key->version));
    qv::put_be32(head + 8, uint32_t(key->length));
    int rc = sec__write_to_file(path, fd, head, sizeof head, me);
    if (!rc) {
        rc = sec__write_to_file(path, fd, key->value, size_t(key->length), me);
        if (rc) {
            // No half record stays behind.
            lseek(fd, start, SEEK_SET);
            if (ftruncate(fd, start) !=
                0) { /* the failure already reported is the one that counts */
            }
        }
    }
    if (rc == MSS_S_KEYFILE_CORRUPT) return has__error(rc, HAS_MSG_TKF_RECORD, me, path);
    if (rc) return rc;
    return sec__seek_in_file(fd, 0, 1, me, end);
}

int sec__typedkf_v1create(const char* path, uint32_t type) {
    static const char* const me = "sec__typedkf_v1create";
    if (!path || !*path) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(path));
    if (!sec__typedkf_check_type(type)) return has__arg_error(SEC_S_ARGS_ERR, me, 2, type);
    // O_EXCL: a file that appeared meanwhile is never truncated.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        switch (err) {
            case ENOENT:
            case ENOTDIR:
            case ELOOP:
                return has__error(MSS_S_KEYFILE_MISSING, HAS_MSG_TKF_DIR, me, path, err);
            case EACCES:
                return has__error(MSS_S_KEYFILE_ACCESS, HAS_MSG_TKF_DIR2, me, path, err);
            case ENOMEM:
                return has__memory_error("creat", 0);
            default:
                return has__internal_error("creat", err, me);
        }
    }
    const sec_tkfhdr_s hdr{SEC_TKF_MAGIC, type, 0, -1, SEC_TKF_HEADER, 0};
    off_t end = 0;
    int rc = sec__typedkf_write_v1hdr(path, fd, &hdr, &end);
    close(fd);
    // The keys the caller adds next are synced with the file, but its name
    // lives in the directory: unsynced, a power cut could take the whole file
    // away after the first add was reported done.
    if (!rc) rc = has__sync_directory_of(path, 0, me);
    if (rc) {
        unlink(path);
        if (rc == MSS_S_KEYFILE_CORRUPT)
            return has__error(MSS_S_KEYFILE_MISSING, HAS_MSG_TKF_RECORD, me, path);
        return recode(SEC_S_INTERNAL_ERR);
    }
    return 0;
}

// ------------------------------------------------------- version 1 files

int sec__read_v1_typed_key(const char* path, int fd, const sec_tkfhdr_s* hdr, int version,
                           sec_key_t key) {
    static const char* const me = "sec__read_typed_key";
    if (hdr->sth_count == 0)
        return mss__error(MSS_S_KEYFILE_MISSING, MSS_MSG_TKF_EMPTY, "sec_read_typed_key", path);
    const int wanted = version == -1 ? hdr->sth_lastv : version;
    if (int rc = seekTo(fd, hdr->sth_first, me)) return rc;
    for (int i = 0; i < hdr->sth_count; ++i) {
        HeldKey held;
        if (int rc = readRecord(path, fd, &held.key, me, "sec__read_typed_key(1)")) return rc;
        if (held.key.version != wanted) continue;
        if (!mss__key_valid2(&held.key))
            return mss__error(MSS_S_KEYFILE_CORRUPT, MSS_MSG_TKF_CORRUPT, "sec__read_typed_key(1)",
                              path);
        if (int rc = computeSchedule(&held.key)) {
            sec_release_typed_key(&held.key);
            return rc;
        }
        *key = held.key;
        held.key = sec_key_desc{};
        return 0;
    }
    if (version == -1)
        return mss__error(MSS_S_KEYFILE_CORRUPT, MSS_MSG_TKF_CORRUPT, "sec__read_typed_key(2)",
                          path);
    return mss__error(MSS_S_NO_KEY_VERSION, MSS_MSG_TKF_NO_VERSION, "sec_read_typed_key", path,
                      version);
}

int sec__read_v1_typed_keyfile(const char* path, int fd, const sec_tkfhdr_s* hdr, int* size,
                               sec_key_t keys, sec_keylist_s* list) {
    static const char* const me = "sec__read_typed_keyfile";
    const int count = hdr->sth_count;
    if (count == 0)
        return mss__error(MSS_S_KEYFILE_MISSING, MSS_MSG_TKF_EMPTY, "sec_read_typed_keyfile", path);
    const int64_t need = int64_t(count) * int64_t(sizeof(sec_key_desc));
    // A count that the file's records cannot hold is corruption; the caller
    // would otherwise allocate for it.
    const int64_t room = fileSize(fd) - hdr->sth_first;
    if (need > INT_MAX || int64_t(count) * SEC_TKF_RECORD_HEAD > room)
        return mss__error(MSS_S_KEYFILE_CORRUPT, MSS_MSG_TKF_CORRUPT, me, path);
    if (*size == 0) {
        *size = int(need);
        return 0;
    }
    if (*size < need) {
        *size = int(need);
        return SEC_S_MEMORY_ERR;
    }
    std::memset(keys, 0, size_t(need));
    *list = {0, *size, keys};
    CleanupGuard guard{sec__thread_cleanup_keylist, list};
    auto fail = [&](int rc) {
        for (int i = 0; i < count; ++i) sec_release_typed_key(&keys[i]);
        list->placed = 0;
        return rc;
    };
    if (int rc = seekTo(fd, hdr->sth_first, me)) return fail(rc);
    int next = 1;
    bool active = false;
    for (int i = 0; i < count; ++i) {
        HeldKey held;
        if (int rc = readRecord(path, fd, &held.key, me, "sec__read_typed_keyfile(1)"))
            return fail(rc);
        if (!mss__key_valid2(&held.key))
            return fail(mss__error(MSS_S_KEYFILE_CORRUPT, MSS_MSG_TKF_CORRUPT,
                                   "sec__read_typed_keyfile(1)", path));
        int slot;
        if (held.key.version == hdr->sth_lastv) {
            if (active)
                return fail(mss__error(MSS_S_KEYFILE_CORRUPT, MSS_MSG_TKF_CORRUPT, me, path));
            active = true;
            slot = 0;
        } else {
            if (next >= count)
                return fail(mss__error(MSS_S_KEYFILE_CORRUPT, MSS_MSG_TKF_CORRUPT, me, path));
            slot = next++;
        }
        if (int rc = computeSchedule(&held.key)) {
            sec_release_typed_key(&held.key);
            return fail(rc);
        }
        keys[slot] = held.key;
        held.key = sec_key_desc{};
        list->placed = count;  // every slot is either placed or still all zero
    }
    guard.armed = false;
    if (!active) return fail(mss__error(MSS_S_KEYFILE_CORRUPT, MSS_MSG_TKF_CORRUPT, me, path));
    *size = count;
    return 0;
}

int sec__write_v1_typed_key(const char* path, int fd, sec_key_t key, sec_tkfhdr_s* hdr) {
    static const char* const me = "sec__write_typed_key";
    if (key->type != hdr->sth_ktype)
        return mss__error(MSS_S_KEY_TYPE_ERR, MSS_MSG_TKF_WRONG_TYPE, me, path, key->type);
    if (key->version == -1 && hdr->sth_lastv == INT_MAX)
        return mss__error(MSS_S_NO_KEY_VERSION, MSS_MSG_TKF_VERSION_USED, "sec__read_write_key",
                          path, INT_MAX);
    const int version = key->version == -1 ? hdr->sth_lastv + 1 : key->version;
    if (int rc = seekTo(fd, hdr->sth_first, me)) return rc;
    for (int i = 0; i < hdr->sth_count; ++i) {
        HeldKey held;
        if (int rc = readRecord(path, fd, &held.key, me, me)) return rc;
        if (held.key.version == version)
            return mss__error(MSS_S_NO_KEY_VERSION, MSS_MSG_TKF_VERSION_USED, "sec__read_write_key",
                              path, version);
    }
    const off_t start = off_t(hdr->sth_first) + hdr->sth_fsize;
    if (int rc = seekTo(fd, start, me)) return rc;
    sec_key_desc record = *key;
    record.version = version;
    off_t end = 0;
    if (int rc = sec__typedkf_write_v1key(path, fd, &record, &end)) return rc;
    sec_tkfhdr_s next = *hdr;
    next.sth_fsize = int32_t(end - hdr->sth_first);
    next.sth_lastv = version;
    next.sth_count += 1;
    // The record is on disk before the header that counts it, and the header
    // before the add is reported: written without a sync between, a power
    // cut could keep the new header and lose the record, and the file was
    // refused as corrupt from then on, every key in it with it.
    bool headerWritten = false;
    int rc = has__sync_data(path, fd, me);
    if (!rc) {
        headerWritten = true;
        rc = writeHeader(path, fd, &next, me);
    }
    if (!rc) rc = has__sync_data(path, fd, me);
    if (rc) {
        // Taken back: the old header, then the file cut where the record
        // began.  The failure already reported is the one that counts.
        uint8_t old[SEC_TKF_HEADER];
        encodeHeader(*hdr, old);
        if (headerWritten) (void)!pwrite(fd, old, sizeof old, 0);
        (void)!ftruncate(fd, start);
        return rc;
    }
    *hdr = next;
    if (key->version == -1) key->version = version;
    return 0;
}

int sec__delete_v1_typed_key(const char* path, int fd, sec_tkfhdr_s* hdr, int version) {
    static const char* const me = "sec_delete_typed_key";
    if (int rc = seekTo(fd, hdr->sth_first, me)) return rc;
    off_t readAt = hdr->sth_first, found = -1;
    int index = -1;
    for (int i = 0; i < hdr->sth_count && index < 0; ++i) {
        HeldKey held;
        const off_t start = readAt;
        if (int rc = readRecord(path, fd, &held.key, me, me)) return rc;
        readAt = start + SEC_TKF_RECORD_HEAD + held.key.length;
        if (held.key.version == version) {
            index = i;
            found = start;
        }
    }
    if (index < 0)
        return mss__error(MSS_S_NO_KEY_VERSION, MSS_MSG_TKF_DELETE_NONE, me, path, version);
    // The file without the record is written whole into a new file that is
    // then renamed over it: moved down in place, a crash or a full disk in
    // the middle left records half overwritten under a header that still
    // counted them, and the keys that were to stay were lost.
    struct stat held {};
    if (fstat(fd, &held) != 0) return has__internal_error("fstat", errno, me);
    std::string fresh = std::string(path) + kFreshMark + std::string(kFreshRandom, 'X');
    const int tfd = mkostemp(fresh.data(), O_CLOEXEC);
    if (tfd < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM || err == EROFS)
            return mss__error(MSS_S_KEYFILE_ACCESS, MSS_MSG_TKF_ACCESS, me, path);
        if (has__no_room(err))
            return has__error(MSS_S_KEYFILE_CORRUPT, HAS_MSG_TKF_RECORD, me, path);
        return has__internal_error("mkostemp", err, me);
    }
    const int rc = has__install_file(
        path, fresh.c_str(), tfd, held, held.st_mode & 07777, true, 0, me, [&](int out) {
            // What comes before the record, header included, as it is; then every
            // later record in its order, as the move wrote them.
            int rc = copyRange(path, fd, out, found, me);
            off_t writeAt = found;
            for (int i = index + 1; !rc && i < hdr->sth_count; ++i) {
                HeldKey moved;
                rc = seekTo(fd, readAt, me);
                if (!rc) rc = readRecord(path, fd, &moved.key, me, me);
                if (rc) break;
                readAt += SEC_TKF_RECORD_HEAD + moved.key.length;
                rc = sec__typedkf_write_v1key(path, out, &moved.key, &writeAt);
            }
            if (rc) return rc;
            sec_tkfhdr_s next = *hdr;
            next.sth_fsize = int32_t(writeAt - hdr->sth_first);
            next.sth_count -= 1;
            rc = writeHeader(path, out, &next, me);
            if (!rc) *hdr = next;
            return rc;
        });
    if (rc == HAS_S_NO_ACCESS) return recode(MSS_S_KEYFILE_ACCESS);
    return rc;
}

// ---------------------------------------------------------- exported

int sec_read_typed_key(const char* path, int version, sec_key_t key) {
    static const char* const me = "sec_read_typed_key";
    enterApi(344, 345, {mss__tv(path), uint32_t(version), mss__tv(key)}, 347, path);
    int rc;
    if (!path || !*path) {
        rc = mss__arg_error(me, 1, has__pv(path));
    } else if (!key) {
        rc = mss__arg_error(me, 3, 0);
    } else {
        char name[SEC_TKF_PATH_BUFFER];
        copyPath(name, path);
        KeyFile file;
        sec_tkfhdr_s hdr{};
        rc = openKeyFile(me, name, false, file, &hdr);
        if (!rc) rc = sec__read_v1_typed_key(name, file.fd, &hdr, version, key);
        file.close(me);
    }
    mss__trace(348, 349, {uint32_t(rc)});
    return rc;
}

int sec_read_typed_keyfile(const char* path, sec_key_t keys, int* size, sec_key_t* first) {
    static const char* const me = "sec_read_typed_keyfile";
    enterApi(350, 351, {mss__tv(path), mss__tv(keys), mss__tv(size), mss__tv(first)}, 353, path);
    if (mss__api_level() == 8) {
        const uint32_t v = size ? uint32_t(*size) : uint32_t(-1);
        tr_record_data_1(MSS_TRACE_COMPONENT, 354, 1, &v, 4);
    }
    int rc;
    if (!path || !*path) {
        rc = mss__arg_error(me, 1, has__pv(path));
    } else if (!size) {
        rc = mss__arg_error(me, 3, 0);
    } else if (!first) {
        rc = mss__arg_error(me, 4, 0);
    } else if (keys && *size <= 0) {
        rc = mss__arg_error(me, 3, has__pv(size));
    } else if (!keys && *size != 0) {
        rc = mss__arg_error(me, 2, 0);
    } else {
        char name[SEC_TKF_PATH_BUFFER];
        copyPath(name, path);
        KeyFile file;
        sec_tkfhdr_s hdr{};
        sec_keylist_s list{};
        rc = openKeyFile(me, name, false, file, &hdr);
        if (!rc) rc = sec__read_v1_typed_keyfile(name, file.fd, &hdr, size, keys, &list);
        file.close(me);
        if (!rc && keys) *first = keys;
    }
    mss__trace(355, 356, {uint32_t(rc)});
    return rc;
}

int sec_write_typed_key(const char* path, sec_key_t key) {
    static const char* const me = "sec_write_typed_key";
    enterApi(357, 358, {mss__tv(path), mss__tv(key)}, 360, path);
    int rc;
    if (!path || !*path) {
        rc = mss__arg_error(me, 1, has__pv(path));
    } else if (!key) {
        rc = mss__arg_error(me, 2, 0);
    } else if (!mss__key_type_valid(key->type) || !key->value || !mss__key_valid2(key)) {
        // A value that does not fit its type would make the file unreadable.
        rc = mss__arg_error(me, 2, has__pv(key));
    } else {
        char name[SEC_TKF_PATH_BUFFER];
        copyPath(name, path);
        KeyFile file;
        rc = lockForChange(name, me, &file.fd, [&](int* fd) {
            int rc = sec__test_file(name);
            if (rc == HAS_S_FILE_UNUSABLE) {
                rc = sec__typedkf_v1create(name, key->type);
                if (!rc) cu_set_no_error_1();
            }
            if (!rc) {
                rc = sec__open_file(name, 1, fd);
                if (rc == HAS_S_NO_ACCESS)
                    rc = recode(MSS_S_KEYFILE_ACCESS);
                else if (rc == HAS_S_FILE_UNUSABLE)
                    rc = recode(MSS_S_KEYFILE_MISSING);
            }
            if (!rc) {
                rc = sec__writelock_file(*fd, me);
                if (rc) sec__close_file(fd);
            }
            return rc;
        });
        sec_tkfhdr_s hdr{};
        if (!rc) rc = sec__typedkf_read_hdr(name, file.fd, &hdr);
        if (!rc) rc = sec__write_v1_typed_key(name, file.fd, key, &hdr);
        file.close(me);
        rc = asNoRoom(rc, me, name);
    }
    mss__trace(361, 362, {uint32_t(rc)});
    return rc;
}

int sec_typedkf_no_space(void) { return noSpaceMessage() != 0; }

int sec_delete_typed_key(const char* path, int traced, uint32_t type, int version) {
    static const char* const me = "sec_delete_typed_key";
    enterApi(363, 364, {mss__tv(path), uint32_t(traced), type, uint32_t(version)}, 366, path);
    int rc;
    if (!path || !*path) {
        rc = mss__arg_error(me, 1, has__pv(path));
    } else if (!mss__key_type_valid(type)) {
        rc = mss__arg_error(me, 3, type);
    } else if (version < 0) {
        rc = mss__arg_error(me, 4, uint32_t(version));
    } else {
        char name[SEC_TKF_PATH_BUFFER];
        copyPath(name, path);
        KeyFile file;
        sec_tkfhdr_s hdr{};
        rc = openKeyFile(me, name, true, file, &hdr);
        if (!rc && hdr.sth_ktype != type)
            rc = mss__error(SEC_S_ARGS_ERR, MSS_MSG_TKF_DELETE_TYPE, me, name, type);
        if (!rc && version == hdr.sth_lastv)
            rc = mss__error(MSS_S_NO_KEY_VERSION, MSS_MSG_TKF_DELETE_ACTIVE, me, name, version);
        if (!rc) rc = sec__delete_v1_typed_key(name, file.fd, &hdr, version);
        file.close(me);
        rc = asNoRoom(rc, me, name);
    }
    mss__trace(367, 368, {uint32_t(rc)});
    return rc;
}
