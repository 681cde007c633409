// The trusted host list and host tokens.  The list is a headerless run of
// slots, one record each, all words big-endian; slots never shrink, and the
// file only grows.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "has_internal.h"
#include "qv/coding.h"

namespace {

// Ties host names to identifier tokens in a file, and makes, parses, prints and frees the tokens
// themselves. A lookup takes a read lock, scans the slots and builds a token from the record
// found. A store or delete goes through has__rewrite_thl, which locks the list, changes a copy and
// renames it into place. The slot routines share the file offset: the search leaves it at the
// matching slot, and the routines that change a slot start there. Records have two forms, wholly
// big-endian when built for writing and with a host-order header when read, and mixing them up
// breaks sizes and checks.
constexpr uint32_t kMinIdType = 256, kMaxIdType = 8194;
// No one has write permission in this mode, so has__rewrite_thl sets 0644 before it opens the list
// and puts this mode back at the end.
constexpr int kThlMode = 0444;

// Both ends are included: 256 and 8194 pass, 255 and 8195 do not. This is only a range check, so a
// type can pass here and still be printed as "?" by sec_print_host_token.
bool idTypeOk(uint32_t t) { return t >= kMinIdType && t <= kMaxIdType; }

// Updates of the list from several threads of this process run one at a
// time, like those of separate processes under the file lock.
std::mutex thlUpdateMutex;

// The slot's record length (whole record, size word included) of a record
// in file form.
uint32_t fileRecordLength(const sec_thl_entry_s* e) { return qv::get_be32(&e->thl_length); }

// Releases what a lookup left behind.
struct EntryGuard {
    // Must be a record read from the list, with its header in host order, because has__free_entry
    // takes the size to wipe from it. A record built by sec__create_thl_entry has to be freed by
    // its owner and cleared here first.
    sec_thl_entry_t entry = nullptr;
    ~EntryGuard() { has__free_entry(&entry); }
};

// Keeps the lock and the descriptor together so that every return path unlocks before closing.
// `locked` is set by the user of the guard, and only after the lock was really obtained.
struct FileGuard {
    int fd = -1;
    bool locked = false;
    const char* caller;
    explicit FileGuard(const char* c) : caller(c) {}
    ~FileGuard() {
        if (fd >= 0 && locked) sec__unlock_file(fd, caller);
        sec__close_file(&fd);
    }
    // For the normal path, where a failed unlock has to be reported, which a destructor cannot do.
    // Clearing `locked` keeps the destructor from unlocking a second time.
    int release() {
        int rc = 0;
        if (fd >= 0 && locked) rc = sec__unlock_file(fd, caller);
        locked = false;
        sec__close_file(&fd);
        return rc;
    }
};

// Owns the path that sec__get_thl_filename hands out. When that lookup fails the name may still be
// null, which free accepts.
struct PathGuard {
    char* name = nullptr;
    ~PathGuard() { std::free(name); }
};

}  // namespace

void has__free_entry(sec_thl_entry_t* entry) {
    if (!entry || !*entry) return;
    // The four extra bytes match the allocation in sec__read_entry_from_thl. The size word must be
    // in host order: on a little-endian machine a file-form record of 134 bytes (0x86) would be
    // taken for one of 0x86000000 bytes, and the wipe would run far past the buffer.
    sec__safe_free(*entry, size_t((*entry)->thl_recsize) + 4);
    *entry = nullptr;
}

int sec__get_thl_filename(char** name) {
    return has__store_path("QVSEC_TESTING_THL_FILE", SEC_THL_FILE, "sec__get_thl_filename", name);
}

// Gives a record in file form, ready for sec__write_host_to_thl: header, name, a zero byte,
// identifier. A name of 5 UTF-8 bytes and a 108-byte token give 28 + 5 + 1 + 100 = 134 bytes.
// *entry must be null on entry, so that no record is lost by overwriting its pointer. The caller
// frees the result with the size in its big-endian first word, with no extra bytes beyond it.
int sec__create_thl_entry(const char* host, sec_buffer_t token, sec_thl_entry_t* entry) {
    static const char* const me = "sec__create_thl_entry";
    if (!host || !*host) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, has__pv(host));
    if (!token || token->length < 8 || !token->value)
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, has__pv(token));
    if (!entry || *entry) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, has__pv(entry));
    if (int rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl)) return rc;
    size_t in_length = std::strlen(host) + 1, utf8_length = 0;
    char* utf8 = nullptr;
    if (int rc = sec__conv_str_to_utf8(host, &in_length, &utf8, &utf8_length)) return rc;
    // Measured on the converted name, not on `host`, because the lengths can differ: an accented
    // letter of one byte in ISO 8859-1 takes two in UTF-8.
    const size_t namelen = std::strlen(utf8);
    const size_t idlen = size_t(token->length) - 8;
    const size_t size = SEC_THL_HEADER + namelen + 1 + idlen;
    // Sizes are stored in 32-bit words and handed on as int elsewhere, so a record must not exceed
    // the largest positive int.
    if (size > 0x7fffffff) {
        sec__safe_free(utf8, utf8_length);
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, has__pv(host));
    }
    // The zero fill also supplies the byte that ends the name, since only `namelen` bytes are
    // copied.
    auto* e = static_cast<uint8_t*>(std::calloc(1, size));
    if (!e) {
        sec__safe_free(utf8, utf8_length);
        return has__memory_error(me, long(size));
    }
    // Slot size and record length start out equal. They part when a shorter record is later
    // written into an existing slot, which keeps its size word.
    qv::put_be32(e + 0, uint32_t(size));
    qv::put_be32(e + 4, uint32_t(size));
    qv::put_be32(e + 8, SEC_HOST_TOKEN_MAGIC);
    qv::put_be32(e + 12, SEC_THL_ACTIVE);
    std::memcpy(e + 16, static_cast<const uint8_t*>(token->value) + 4, 4);  // already big-endian
    qv::put_be32(e + 20, uint32_t(idlen));
    qv::put_be32(e + 24, uint32_t(namelen));
    std::memcpy(e + SEC_THL_HEADER, utf8, namelen);
    // The token's first 8 bytes are left out: its type has gone into the header above and its
    // magic word is written there separately.
    std::memcpy(e + SEC_THL_HEADER + namelen + 1, static_cast<const uint8_t*>(token->value) + 8,
                idlen);
    sec__safe_free(utf8, utf8_length);
    *entry = reinterpret_cast<sec_thl_entry_t>(e);
    return 0;
}

int sec__create_token_from_entry(const sec_thl_entry_s* entry, sec_buffer_t* token) {
    static const char* const me = "sec__create_token_from_entry";
    if (!entry) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, 0);
    if (!token) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, 0);
    // The identifier starts after the name and its zero byte. With a 5-byte name that is offset 28
    // + 6 = 34, and a 100-byte identifier ends at 134. The lengths must be in host order and
    // already checked against the slot, as sec__read_entry_from_thl does.
    const uint8_t* id =
        reinterpret_cast<const uint8_t*>(entry->thl_nameid) + entry->thl_namelen + 1;
    return sec__create_hostid_token(id, int(entry->thl_idlen), entry->thl_idtype, token) ==
                   SEC_S_MEMORY_ERR
               ? has__memory_error("sec_get_host_token", long(entry->thl_idlen) + 8)
               : 0;
}

// Reads the slot at the current offset and leaves the offset at the next one. A return of 0 with
// *entry still null means the end of the list, so callers have to test both. The record returned
// belongs to the caller, who frees it with has__free_entry.
int sec__read_entry_from_thl(int fd, sec_thl_entry_t* entry, int* bytes_read) {
    static const char* const me = "sec__read_entry_from_thl";
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, unsigned(fd));
    if (!entry) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, 0);
    *entry = nullptr;
    if (bytes_read) *bytes_read = 0;
    uint8_t word[4];
    const ssize_t n = has__read_full(fd, word, 4);
    // Nothing left at a slot boundary is the normal end of the list. One to three bytes are a
    // broken size word and count as corruption below.
    if (n == 0) return 0;
    if (n < 0) return has__internal_error("read", errno, me);
    const int corrupt = HAS_S_FILE_UNUSABLE;
    if (n < 4) return has__error(corrupt, HAS_MSG_THL_CORRUPT, kThlMode);
    const uint32_t size = qv::get_be32(word);
    // A slot has to hold at least the header. The test also protects the subtraction of 4 further
    // down, which would wrap to a huge value for a size below 4.
    if (size < SEC_THL_HEADER) return has__error(corrupt, HAS_MSG_THL_CORRUPT, kThlMode);
    // The slot must lie within the file before its buffer is allocated.
    struct stat st {};
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &st) != 0 || at < 0) return has__internal_error("fstat", errno, me);
    // The offset is already past the size word, so 4 is taken off the size. In a file of 134 bytes
    // a first slot of 134 needs 130 more and has 130, which fits; a size of 135 would need 131 and
    // is rejected. Without this test a damaged size word could ask for up to 4 GiB.
    if (int64_t(size) - 4 > int64_t(st.st_size) - int64_t(at))
        return has__error(corrupt, HAS_MSG_THL_CORRUPT, kThlMode);
    // The four zero bytes after the slot end the name for strcasecmp even when a damaged slot has
    // no zero byte of its own.
    auto* buf = static_cast<uint8_t*>(std::calloc(1, size_t(size) + 4));
    if (!buf) return has__memory_error("sec__read_entry_from_thl(2)", long(size) + 4);
    std::memcpy(buf, word, 4);
    const ssize_t m = has__read_full(fd, buf + 4, size - 4);
    if (m != ssize_t(size - 4)) {
        sec__safe_free(buf, size_t(size) + 4);
        if (m < 0) return has__internal_error("read", errno, me);
        return has__error(corrupt, HAS_MSG_THL_CORRUPT, kThlMode);
    }
    // The seven header words, big-endian in the file, in host order in place.
    uint32_t words[7];
    for (int i = 0; i < 7; ++i) words[i] = qv::get_be32(buf + 4 * i);
    std::memcpy(buf, words, sizeof words);
    auto* e = reinterpret_cast<sec_thl_entry_t>(buf);
    // Added up in 64 bits because the lengths come from the file: a name length of 0xffffffff plus
    // 1 would wrap to 0 in 32 bits and pass. A struck-out slot, with both lengths 0, needs 29
    // bytes and has a record length of 0, so it is accepted here and passed over by the search.
    const uint64_t need = uint64_t(SEC_THL_HEADER) + e->thl_namelen + 1 + e->thl_idlen;
    if (need > size || e->thl_length > size) {
        sec__safe_free(buf, size_t(size) + 4);
        return has__error(corrupt, HAS_MSG_THL_CORRUPT, kThlMode);
    }
    *entry = e;
    // Counts the bytes after the size word, so a slot of 134 bytes gives 130.
    if (bytes_read) *bytes_read = int(size - 4);
    return 0;
}

// Scans from the start of the file whatever the current offset, and the first active record with
// the name wins. On success the offset is back at the start of that slot, which the routines that
// change a slot in place rely on, and the caller owns *entry. At the end of the list the result is
// HAS_S_HOST_UNKNOWN.
int sec__find_host_in_thl(const char* host, int fd, sec_thl_entry_t* entry) {
    static const char* const me = "sec__find_host_in_thl";
    if (!host || !*host) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, has__pv(host));
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, unsigned(fd));
    if (!entry || *entry) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, has__pv(entry));
    size_t in_length = std::strlen(host) + 1, utf8_length = 0;
    char* utf8 = nullptr;
    if (int rc = sec__conv_str_to_utf8(host, &in_length, &utf8, &utf8_length)) return rc;
    off_t slot = 0;
    int rc = sec__seek_in_file(fd, 0, 0, me, &slot);
    while (rc == 0) {
        sec_thl_entry_t e = nullptr;
        rc = sec__read_entry_from_thl(fd, &e, nullptr);
        if (rc) break;
        if (!e) {
            rc = has__error(HAS_S_HOST_UNKNOWN, HAS_MSG_NO_HOST, host);
            break;
        }
        // Two kinds of slot are passed over: struck-out ones, whose record length is 0, and
        // deleted ones, which keep their name and length but are marked inactive. Names are
        // compared without regard to case, so "NODE1" finds "node1".
        if (e->thl_length != 0 && e->thl_active != SEC_THL_INACTIVE &&
            strcasecmp(e->thl_nameid, utf8) == 0) {
            // Reading moved the offset past the slot. If it cannot be moved back the record is
            // freed and not returned, since a caller would then change the wrong place.
            rc = sec__seek_in_file(fd, slot, 0, me, nullptr);
            if (rc == 0)
                *entry = e;
            else
                has__free_entry(&e);
            break;
        }
        has__free_entry(&e);
        // A move of 0 from the current position only asks where the next slot starts, so that its
        // offset is known if it turns out to match.
        rc = sec__seek_in_file(fd, 0, 1, me, &slot);
    }
    sec__safe_free(utf8, utf8_length);
    return rc;
}

// Changes only the activity word, the fourth of the header at offset 12; for a slot at 134 that is
// bytes 146 to 149. The offset must be at the start of the slot and is returned there. Name,
// identifier and lengths stay in the slot, which the search skips from then on.
int sec__deactivate_thl_entry(const char* name, int fd) {
    static const char* const me = "sec__deactivate_thl_entry";
    if (!name || !*name) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, has__pv(name));
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, unsigned(fd));
    off_t slot = 0;
    uint8_t word[4];
    qv::put_be32(word, SEC_THL_INACTIVE);
    int rc = sec__seek_in_file(fd, 0, 1, me, &slot);
    if (!rc) rc = sec__seek_in_file(fd, slot + 12, 0, me, nullptr);
    if (!rc) rc = sec__write_to_file(name, fd, word, 4, me);
    if (!rc) rc = sec__seek_in_file(fd, slot, 0, me, nullptr);
    return rc;
}

// Clears the record length at offset 4 and everything from offset 16 to the end of the slot, that
// is 118 bytes for a slot of 134. The size word has to stay, because a scan uses it to reach the
// next slot. `slot_size` must be the slot's size and not the record's length: too small a value
// leaves old bytes behind, too large a one runs into the next slot.
int sec__strikeout_thl_entry(uint32_t slot_size, const char* name, int fd) {
    static const char* const me = "sec__strikeout_thl_entry";
    if (slot_size < SEC_THL_HEADER) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, slot_size);
    if (!name || !*name) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, has__pv(name));
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, unsigned(fd));
    off_t slot = 0;
    int rc = sec__seek_in_file(fd, 0, 1, me, &slot);
    if (rc) return rc;
    const uint8_t zero4[4] = {};
    rc = sec__seek_in_file(fd, slot + 4, 0, "sec__strikeout_thl_entry(1)", nullptr);
    if (!rc) rc = sec__write_to_file(name, fd, zero4, 4, "sec__strikeout_thl_entry(1)");
    if (!rc) rc = sec__seek_in_file(fd, slot + 16, 0, "sec__strikeout_thl_entry(2)", nullptr);
    if (!rc) {
        // The check on `slot_size` above guarantees at least 12 bytes here, so the subtraction
        // cannot wrap.
        auto* zeros = static_cast<uint8_t*>(std::calloc(1, slot_size - 16));
        if (!zeros) return has__memory_error(me, long(slot_size) - 16);
        rc = sec__write_to_file(name, fd, zeros, slot_size - 16, "sec__strikeout_thl_entry(2)");
        std::free(zeros);
    }
    if (!rc) rc = sec__seek_in_file(fd, slot, 0, "sec__strikeout_thl_entry(3)", nullptr);
    return rc;
}

// Takes a record in file form and lets the offset decide: at the end of the file a new slot is
// added, anywhere else the slot found there is filled. The slot must then be at least as large as
// the record, which is not checked here. A record of 150 bytes in a slot of 200 leaves a size word
// of 200, a record length of 150 and 50 bytes of tail.
int sec__write_host_to_thl(const sec_thl_entry_s* entry, const char* name, int fd) {
    static const char* const me = "sec__write_host_to_thl";
    if (!entry || qv::get_be32(&entry->thl_magic) != SEC_HOST_TOKEN_MAGIC)
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, has__pv(entry));
    if (!name || !*name) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, has__pv(name));
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, unsigned(fd));
    const uint32_t length = fileRecordLength(entry);
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry);
    off_t at = 0, end = 0;
    int rc = sec__seek_in_file(fd, 0, 1, me, &at);
    if (!rc) rc = sec__seek_in_file(fd, 0, 2, me, &end);
    if (rc) return rc;
    if (at >= end) {
        // Only an append makes the file longer, so only this branch asks for space first.
        rc = sec__test_filesys_space(name, fd, int64_t(length));
        if (!rc) rc = sec__write_to_file(name, fd, bytes, length, "sec__write_host_to_thl(1)");
    } else {
        // An old slot: its size word and zero-filled tail stay.
        rc = sec__seek_in_file(fd, at + 4, 0, me, nullptr);
        if (!rc)
            rc = sec__write_to_file(name, fd, bytes + 4, length - 4, "sec__write_host_to_thl(2)");
    }
    // The offset returns to the start of the record even after a failed write, and the write's
    // error takes precedence over one from this move.
    const int back = sec__seek_in_file(fd, at, 0, me, nullptr);
    return rc ? rc : back;
}

// The two records are in different forms: the old one comes from sec__find_host_in_thl with a
// host-order header, the new one from sec__create_thl_entry in big-endian. The magic checks read
// each in its own form and so reject swapped arguments on a little-endian machine. The offset must
// be at the old slot.
int sec__replace_host_in_thl(const sec_thl_entry_s* old_entry, const sec_thl_entry_s* new_entry,
                             const char* name, int fd) {
    static const char* const me = "sec__replace_host_in_thl";
    if (!old_entry || old_entry->thl_magic != SEC_HOST_TOKEN_MAGIC)
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, has__pv(old_entry));
    if (!new_entry || qv::get_be32(&new_entry->thl_magic) != SEC_HOST_TOKEN_MAGIC)
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, has__pv(new_entry));
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, unsigned(fd));
    // Marking comes first because striking out leaves the activity word alone. If the new record
    // does not fit, the old slot stays behind both inactive and empty.
    int rc = sec__deactivate_thl_entry(name, fd);
    if (!rc) rc = sec__strikeout_thl_entry(old_entry->thl_recsize, name, fd);
    // The record fits when the slot is at least as long. With a slot of 134 bytes, a record of 120
    // or 134 goes into it, while one of 166 is appended and the old slot stays as a gap.
    if (!rc && old_entry->thl_recsize < fileRecordLength(new_entry))
        rc = sec__seek_in_file(fd, 0, 2, me, nullptr);
    if (!rc) rc = sec__write_host_to_thl(new_entry, name, fd);
    return rc;
}

int sec__modify_thl(const char* host, const sec_thl_entry_s* entry, unsigned options) {
    PathGuard path;
    if (int rc = sec__get_thl_filename(&path.name)) return rc;
    return sec__modify_thl_file(path.name, host, entry, options);
}

int has__rewrite_thl(const char* name, const char* caller, unsigned options, int io_error,
                     const std::function<int(int current, int fresh)>& fill) {
    if (!name || !*name) return has__arg_error(SEC_S_INTERNAL_ERR, caller, 0, has__pv(name));
    // Held until the function returns, so the mode change at the end is covered too. The mutex is
    // not recursive: a `fill` that called back into this function would deadlock.
    std::lock_guard<std::mutex> serial(thlUpdateMutex);
    // The name stays in the list's own directory, so the rename does not cross file systems.
    const std::string fresh = std::string(name) + ".tmp";
    int rc = 0;
    {
        FileGuard file(caller);
        struct stat held {};
        rc = has__lock_named_file(name, caller, &file.fd, &held, [&](int* fd) {
            // The new list is read-only until it is opened for the next change.
            if (int rc = sec__change_file_perms(name, 0644)) return rc;
            if (int rc = sec__open_file(name, 1, fd)) return rc;
            const int rc = sec__writelock_file(*fd, caller);
            if (rc) sec__close_file(fd);
            return rc;
        });
        // Set only on success, because the guard unlocks whatever is marked as locked.
        file.locked = rc == 0;
        int tfd = -1;
        if (!rc) {
            // Only the lock's holder makes the new list: what is there
            // already was left by a writer that died.
            ::unlink(fresh.c_str());
            // O_EXCL makes the open fail if the name still exists, so the result of the unlink
            // above needs no check, and nothing already there is written to, not even through a
            // symbolic link. The file is opened for reading as well because `fill` searches the
            // copy it has just written.
            tfd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (tfd < 0) rc = io_error ? io_error : has__internal_error("open", errno, caller);
        }
        // From here on the new file's descriptor and its removal after a failure are the business
        // of has__install_file. The current list is wound back to its start before `fill` runs, so
        // a copy begins with the first slot.
        if (!rc)
            rc = has__install_file(name, fresh.c_str(), tfd, held, kThlMode,
                                   (options & SEC_THL_FORCE) != 0, io_error, caller, [&](int t) {
                                       int rc = sec__seek_in_file(file.fd, 0, 0, caller, nullptr);
                                       return rc ? rc : fill(file.fd, t);
                                   });
        // The lock is given up only after the rename, so the next writer starts from the new list.
        // An unlock error is reported only when everything before it succeeded, and by then the
        // new list is already in place.
        const int released = file.release();
        if (!rc) rc = released;
    }
    // Runs after failures too, since the list may still have the 0644 mode given to it for
    // opening. An earlier error takes precedence over one from here.
    const int restored = sec__change_file_perms(name, kThlMode);
    return rc ? rc : restored;
}

// Copies from the current offset of `from` to the end of that file, so the caller has to position
// it first. `name` names the file being written to in the error reports of the write.
int has__copy_thl(const char* name, int from, int to, const char* caller) {
    // On the heap: the list's writers run on resource managers' dispatch
    // threads, whose stacks are a few dozen pages (and a sanitized build's
    // frames are larger still); a chunk this size on the stack overflowed them.
    constexpr size_t kChunk = 65536;
    std::unique_ptr<uint8_t, decltype(&std::free)> buf(static_cast<uint8_t*>(std::malloc(kChunk)),
                                                       &std::free);
    if (!buf) return has__memory_error(caller, long(kChunk));
    for (;;) {
        const ssize_t n = has__read_full(from, buf.get(), kChunk);
        if (n < 0) return has__internal_error("read", errno, caller);
        if (n == 0) break;
        if (int rc = sec__write_to_file(name, to, buf.get(), size_t(n), caller)) return rc;
        // has__read_full returns less than asked only at the end of the file, so a short chunk is
        // the last one. A list of 150000 bytes is copied as 65536, 65536 and 18928; one of exactly
        // 131072 needs a third read, which returns 0.
        if (size_t(n) < kChunk) break;
    }
    return sec__seek_in_file(to, 0, 0, caller, nullptr);
}

int has__change_thl_at(const char* name, int fd, const char* host, const sec_thl_entry_s* entry,
                       unsigned op) {
    static const char* const me = "sec__modify_thl";
    EntryGuard found;
    // The result of the search selects the case below, and its offset is where the change is made.
    // Errors other than an unknown host fall through and are returned unchanged.
    int rc = sec__find_host_in_thl(host, fd, &found.entry);
    if (op == SEC_THL_DELETE) {
        // Deleting only marks the record inactive, so the slot keeps its place and its size. For a
        // host that is not in the list the search's HAS_S_HOST_UNKNOWN becomes the result.
        if (!rc) rc = sec__deactivate_thl_entry(name, fd);
    } else if (rc == 0) {
        rc = sec__replace_host_in_thl(found.entry, entry, name, fd);
    } else if (rc == HAS_S_HOST_UNKNOWN) {
        // A host without an active record gets a new slot at the end, even if a deleted slot of
        // the same name exists. The old end is remembered so that the offset finishes at the new
        // record.
        off_t end = 0;
        rc = sec__seek_in_file(fd, 0, 2, me, &end);
        if (!rc) rc = sec__write_host_to_thl(entry, name, fd);
        if (!rc) rc = sec__seek_in_file(fd, end, 0, me, nullptr);
    }
    return rc;
}

int sec__modify_thl_file(const char* name, const char* host, const sec_thl_entry_s* entry,
                         unsigned options) {
    static const char* const me = "sec__modify_thl";
    // Positions are counted as in sec__modify_thl, which has no file argument: the file is 0, the
    // host 1, the record 2 and the options 3.
    if (!name || !*name) return has__arg_error(SEC_S_INTERNAL_ERR, me, 0, has__pv(name));
    if (!host || !*host) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, has__pv(host));
    // Exactly one of the two operations must be chosen: neither (0) and both (3) are refused.
    // SEC_THL_FORCE is masked out here and acted on in has__rewrite_thl.
    const unsigned op = options & (SEC_THL_STORE | SEC_THL_DELETE);
    if (op != SEC_THL_STORE && op != SEC_THL_DELETE)
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, options);
    if (op == SEC_THL_STORE && !entry) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, 0);
    if (int rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl)) return rc;
    // The change is made to the copy, so any error, including the delete of an unknown host, drops
    // the copy and leaves the list untouched.
    return has__rewrite_thl(name, me, options, 0, [&](int current, int fresh) {
        int rc = has__copy_thl(name, current, fresh, me);
        if (!rc) rc = has__change_thl_at(name, fresh, host, entry, op);
        return rc;
    });
}

// ------------------------------------------------------------ host tokens

int sec_create_host_token(const char* host, int id_length, const void* id, uint32_t id_type,
                          sec_buffer_t* token) {
    static const char* const me = "sec_create_host_token";
    if (!host || !*host) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(host));
    // A token is 8 bytes longer than its identifier and its length is an int, so 2147483639 is the
    // largest identifier accepted.
    if (id_length <= 0 || id_length > 0x7fffffff - 8)
        return has__arg_error(SEC_S_ARGS_ERR, me, 2, unsigned(id_length));
    if (!id) return has__arg_error(SEC_S_ARGS_ERR, me, 3, 0);
    if (!idTypeOk(id_type)) return has__arg_error(SEC_S_ARGS_ERR, me, 4, id_type);
    // A pointer that is already set is refused, so an earlier token is not lost by overwriting it.
    if (!token || *token) return has__arg_error(SEC_S_ARGS_ERR, me, 5, has__pv(token));
    if (sec__create_hostid_token(id, id_length, id_type, token) != 0)
        return has__memory_error(me, long(id_length) + 8);
    return 0;
}

int sec_set_host_token(const char* hex, uint32_t id_type, sec_buffer_t* token) {
    static const char* const me = "sec_set_host_token";
    if (!hex) return has__arg_error(SEC_S_ARGS_ERR, me, 1, 0);
    if (!idTypeOk(id_type)) return has__arg_error(SEC_S_ARGS_ERR, me, 2, id_type);
    if (!token) return has__arg_error(SEC_S_ARGS_ERR, me, 3, 0);
    const size_t chars = std::strlen(hex);
    // An odd number of digits has its own code, so a caller can tell a cut-off string from other
    // bad arguments.
    if (chars % 2) return has__arg_error(HAS_S_ODD_HEX, me, 1, has__pv(hex));
    if (chars / 2 > size_t(0x7fffffff - 8))
        return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(hex));
    // A pair that is not two hexadecimal digits stores the value of its
    // leading digits (0 when there are none).
    std::vector<uint8_t> id(chars / 2);
    for (size_t i = 0; i < id.size(); ++i) {
        // The zero after the two characters stops strtoul at the end of the pair; on the string
        // itself it would run on through the following digits. "1f" gives 31.
        const char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        id[i] = uint8_t(std::strtoul(pair, nullptr, 16));
    }
    const int rc = sec__create_hostid_token(id.data(), int(id.size()), id_type, token);
    // explicit_bzero is not optimised away as a plain memset before the vector's release could be.
    // The test avoids passing the pointer of an empty vector, which may be null.
    if (!id.empty()) explicit_bzero(id.data(), id.size());
    if (rc == SEC_S_MEMORY_ERR) return has__memory_error(me, long(id.size()) + 8);
    return rc;
}

int sec_release_host_token(sec_buffer_t* token) {
    if (!token || !*token) return 0;
    // The descriptor is forgotten while it is still valid. After the free its address could
    // already belong to a new token.
    has__take_back(*token);
    has__free_token(*token);
    *token = nullptr;
    return 0;
}

// Hands out a separate copy in one block, with magic and type in host order and the identifier
// bytes as they were; the token itself is not changed. *id_length counts the identifier only, so a
// 108-byte token gives 100. The caller frees the copy with sec_release_parsed_token.
int sec_parse_host_token(sec_buffer_t token, int* id_length, sec_host_token_t* parsed) {
    static const char* const me = "sec_parse_host_token";
    if (!token || token->length == 0 || !token->value)
        return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(token));
    if (!id_length) return has__arg_error(SEC_S_ARGS_ERR, me, 2, 0);
    if (!parsed) return has__arg_error(SEC_S_ARGS_ERR, me, 5, 0);
    *parsed = nullptr;
    if (token->length < 8) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(token));
    // At least the size of the descriptor type is allocated, so that a short token still has a
    // complete structure behind the pointer. The excess is zero.
    const size_t size = size_t(token->length) < sizeof(sec_host_token_desc)
                            ? sizeof(sec_host_token_desc)
                            : size_t(token->length);
    auto* copy = static_cast<sec_host_token_t>(std::calloc(1, size));
    if (!copy) return has__memory_error(me, long(size));
    std::memcpy(copy, token->value, size_t(token->length));
    copy->sht_magic = qv::get_be32(&copy->sht_magic);
    copy->sht_type = qv::get_be32(&copy->sht_type);
    // The upper half of the magic word must match that of the host token magic and the lower half
    // must be 1. The type is checked too, so a parsed token always has one within the accepted
    // range.
    if ((copy->sht_magic >> 16) != (SEC_HOST_TOKEN_MAGIC >> 16) ||
        (copy->sht_magic & 0xffff) != 1 || !idTypeOk(copy->sht_type)) {
        sec__safe_free(copy, size);
        return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(token));
    }
    *id_length = token->length - 8;
    *parsed = copy;
    return 0;
}

int sec_release_parsed_token(sec_host_token_t* parsed) {
    if (parsed && *parsed) {
        std::free(*parsed);
        *parsed = nullptr;
    }
    return 0;
}

// Gives the identifier as lower-case hexadecimal without the token's 8 leading bytes, the form
// sec_set_host_token reads back. Both strings are allocated with the C allocator and belong to the
// caller. The outputs are set only after both allocations succeeded, so a failure leaves them
// alone.
int sec_print_host_token(sec_buffer_t token, char** hex, char** method) {
    static const char* const me = "sec_print_host_token";
    if (!token || token->length < 8 || !token->value)
        return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(token));
    if (!hex) return has__arg_error(SEC_S_ARGS_ERR, me, 2, 0);
    if (!method) return has__arg_error(SEC_S_ARGS_ERR, me, 3, 0);
    const auto* v = static_cast<const uint8_t*>(token->value);
    const uint32_t type = qv::get_be32(v + 4);
    char* name = static_cast<char*>(std::calloc(1, 16));
    if (!name) return has__memory_error(me, 16);
    std::strcpy(name, type == SEC_HOSTID_RSA512    ? "rsa512"
                      : type == SEC_HOSTID_RSA1024 ? "rsa1024"
                                                   : "?");
    const size_t idlen = size_t(token->length) - 8;
    // Two digits for each byte and the closing zero: an identifier of 64 bytes needs 129.
    char* text = static_cast<char*>(std::malloc(2 * idlen + 1));
    if (!text) {
        std::free(name);
        return has__memory_error(me, long(2 * idlen + 1));
    }
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < idlen; ++i) {
        // The high half of the byte comes first, so 0x3a is written as "3" and then "a".
        text[2 * i] = digits[v[8 + i] >> 4];
        text[2 * i + 1] = digits[v[8 + i] & 15];
    }
    text[2 * idlen] = 0;
    *hex = text;
    *method = name;
    return 0;
}

int sec_get_host_token(const char* host, sec_buffer_t* token) {
    static const char* const me = "sec_get_host_token";
    if (!host || !*host) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(host));
    if (!token || *token) return has__arg_error(SEC_S_ARGS_ERR, me, 2, has__pv(token));
    PathGuard path;
    if (int rc = sec__get_thl_filename(&path.name)) return rc;
    if (int rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl)) return rc;
    EntryGuard found;
    FileGuard file(me);
    int rc = sec__open_file(path.name, 0, &file.fd);
    if (!rc) rc = sec__readlock_file(file.fd, me);
    if (!rc) {
        file.locked = true;
        rc = sec__find_host_in_thl(host, file.fd, &found.entry);
    }
    // The record found is a copy in memory, so the lock can go before the token is built and
    // writers wait no longer than the scan. If the unlock fails, the lookup fails and no token is
    // made.
    const int released = file.release();
    if (!rc) rc = released;
    if (!rc) rc = sec__create_token_from_entry(found.entry, token);
    return rc;
}

int sec_store_host_token(const char* host, sec_buffer_t token) {
    PathGuard path;
    if (int rc = sec__get_thl_filename(&path.name)) return rc;
    return sec__store_host_token_file(path.name, host, token);
}

// Builds the record before the list is locked, so a bad name or a lack of memory is reported
// without touching the file. Storing a host that is already listed replaces its token.
int sec__store_host_token_file(const char* file, const char* host, sec_buffer_t token) {
    static const char* const me = "sec_store_host_token";
    if (!host || !*host) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(host));
    if (!token || token->length < 8 || !token->value)
        return has__arg_error(SEC_S_ARGS_ERR, me, 2, has__pv(token));
    EntryGuard record;
    int rc = sec__create_thl_entry(host, token, &record.entry);
    if (!rc) rc = sec__modify_thl_file(file, host, record.entry, SEC_THL_STORE | SEC_THL_FORCE);
    // Runs after failures as well. The record is freed by hand and the pointer cleared because the
    // guard would read its big-endian size as a host-order one and add four bytes that were never
    // allocated for it.
    if (record.entry) {  // file form: its size is the big-endian first word
        sec__safe_free(record.entry, qv::get_be32(record.entry));
        record.entry = nullptr;
    }
    return rc;
}

int sec_delete_host_token(const char* host) {
    PathGuard path;
    if (int rc = sec__get_thl_filename(&path.name)) return rc;
    return sec__delete_host_token_file(path.name, host);
}

int sec__delete_host_token_file(const char* file, const char* host) {
    if (!host || !*host)
        return has__arg_error(SEC_S_ARGS_ERR, "sec_delete_host_token", 1, has__pv(host));
    // No record is needed for a delete, hence the null. SEC_THL_FORCE has the directory synced
    // too, so a completed delete is not undone by a power cut.
    return sec__modify_thl_file(file, host, nullptr, SEC_THL_DELETE | SEC_THL_FORCE);
}
