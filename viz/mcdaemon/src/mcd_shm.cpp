// Shared-memory segments of the resource managers (see mcd_shm.h).
//
// The hub only ever writes a segment's first page, once, before its id goes
// to the manager; afterwards it attaches the segment read-only, wherever the
// kernel places it, for each check.  A segment the hub did not make (another
// owner, another creator, a red zone that does not match) is never removed
// by it.
#include "mcd_shm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "mcd_messages.h"
#include "mcd_parts.h"
#include "qv/coding.h"

SegCtrlList seg_ctrl_list;
// Read once, at static initialisation. Unset or empty gives 10; text without leading digits gives
// 0, and with 0 keep_rz_dump deletes each dump as soon as it is written.
uint32_t rzdump_limit = [] {
    const char* v = std::getenv("MONITORD_RZDUMPS");
    return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 10u;
}();

// Attaching and detaching go through these two pointers, while shmget and shmctl are called
// directly. A replacement must keep shmat's contract: the pointer value -1 on failure, with errno
// set, because the callers log errno.
void* (*shm_attach)(int, const void*, int) = shmat;
int (*shm_detach)(const void*) = shmdt;

namespace {

// shmat reports failure with this value and not with null, so a null test would miss it.
void* const kAttachFailed = reinterpret_cast<void*>(-1);

uint64_t page_bytes() { return page_size > 0 ? static_cast<uint64_t>(page_size) : 4096; }

void log_call(const char* call, int err) {
    MCD_LOG_ERR(MSG_SYSCALL, call, err, std::strerror(err));
}

void detach(const void* address) {
    if (shm_detach(address) != 0) {
        // The mapping stays; nothing the hub reads depends on it going.
        int e = errno;
        log_call("shmdt", e);
    }
}

// A size read from a key file: whole pages within the limits, else none.
uint64_t usable_size(long long bytes) {
    // With 4096-byte pages a size of 10000 leaves a remainder of 1808 and becomes 0. Zero stands
    // for "no size of its own", and shm_seg_size then falls back to the default.
    if (bytes <= 0) return 0;
    auto b = static_cast<uint64_t>(bytes);
    uint64_t p = page_bytes();
    if (b % p != 0 || b / p < kShmMinPages || b / p > kShmMaxPages) return 0;
    return b;
}

void link_seg(seg_ctrl* s) {
    s->next = nullptr;
    s->prev = seg_ctrl_list.tail;
    if (seg_ctrl_list.tail != nullptr) {
        seg_ctrl_list.tail->next = s;
    } else {
        seg_ctrl_list.head = s;
    }
    seg_ctrl_list.tail = s;
}

// Where a neighbour is missing, the list's head or tail is moved instead. The segment must be on
// the list: one with neither neighbour is taken for the only entry and empties the list.
void unlink_seg(seg_ctrl* s) {
    (s->prev != nullptr ? s->prev->next : seg_ctrl_list.head) = s->next;
    (s->next != nullptr ? s->next->prev : seg_ctrl_list.tail) = s->prev;
    s->next = s->prev = nullptr;
}

// The manager must not have a segment yet, or its old record would stay on the list with nothing
// pointing back to it; both callers test shm_seg first. The record starts zeroed, so a new segment
// carries no damage flag.
seg_ctrl* make_seg_ctrl(rsrc_mgr_ctrl* rm, int id) {
    auto* s = static_cast<seg_ctrl*>(monitord_malloc_clear(sizeof(seg_ctrl)));
    s->eye = kSegEye;
    s->shm_id = id;
    s->rm = rm;
    link_seg(s);
    rm->shm_seg = s;
    rm->shm_id = id;
    return s;
}

// Segment 42 of 1 MiB reads "42 1048576". An id of -1 marks a file that only carries a size over
// to the manager's next segment.
std::string key_text(long long id, uint64_t size) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld %llu\n", id, static_cast<unsigned long long>(size));
    return text;
}

// The dumps written per manager in this daemon's life, oldest first.
std::map<uint16_t, std::deque<std::string>> rz_dumps;

// Room is made before the new path is added, so with a limit of 10 the eleventh dump deletes the
// first. The paths are relative, so unlink finds them only while the working directory stays the
// same.
void keep_rz_dump(const rsrc_mgr_ctrl* rm, const std::string& path) {
    std::deque<std::string>& kept = rz_dumps[rm->rm_id];
    if (rzdump_limit == 0) {
        unlink(path.c_str());
        return;
    }
    while (kept.size() >= rzdump_limit) {
        unlink(kept.front().c_str());
        kept.pop_front();
    }
    kept.push_back(path);
}

// Reclaims one key file's segment (the name between "RM" and "SHM").
void reclaim_one(const std::string& file, const std::string& rm_name, uid_t uid, gid_t gid) {
    const std::string path = std::string(kShmKeyDir) + "/" + file;
    // O_NOFOLLOW makes the open fail on a symbolic link; the unlink below then removes the link
    // itself and not its target.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log_error_num_text(TMPL_SHM_KEY_FILE, __FILE_NAME__, __LINE__, errno, path.c_str());
        unlink(path.c_str());
        return;
    }
    // At most 31 of the 32 bytes are read, so the text always ends in a zero for strtoll.
    char text[32] = {};
    ssize_t n = read(fd, text, 31);
    int err = errno;
    close(fd);
    if (n <= 0) {
        log_call("read", n < 0 ? err : 0);
        unlink(path.c_str());
        return;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good id look unparsed.
    errno = 0;
    long long id = std::strtoll(text, &end, 10);
    bool parsed = end != text && errno == 0;
    long long size = 0;
    if (parsed && *end == ' ') size = std::strtoll(end + 1, nullptr, 10);
    int rm_id = cdbi_get_rm_id(rm_name.c_str());
    rsrc_mgr_ctrl* rm =
        rm_id >= 0 && rsrc_mgr_ctrl_ptrs != nullptr ? rsrc_mgr_ctrl_ptrs[rm_id] : nullptr;
    // The size is taken over before the id is judged. A file reading "-1 2097152" thus still hands
    // its 2 MiB to the manager, although the negative id gets the file deleted just below.
    if (rm != nullptr) rm->shm_size = usable_size(size);
    MCD_TRACE(TRC_SHM, 1, "shm: key file %s: id %lld size %lld\n", file.c_str(), id, size);
    if (!parsed || id < 0 || id > INT32_MAX) {
        unlink(path.c_str());
        return;
    }
    struct shmid_ds ds {};
    const int shmid = static_cast<int>(id);
    // Only a segment the hub made: its user and group, created by root, at
    // least a page, and not attached by more than its manager.
    if (shmctl(shmid, IPC_STAT, &ds) != 0 || ds.shm_perm.uid != uid || ds.shm_perm.gid != gid ||
        ds.shm_perm.cuid != 0 || ds.shm_segsz < page_bytes() || ds.shm_nattch > 1) {
        MCD_TRACE(TRC_SHM, 1, "shm: segment %d of %s not ours\n", shmid, rm_name.c_str());
        unlink(path.c_str());
        return;
    }
    void* at = shm_attach(shmid, nullptr, SHM_RDONLY);
    if (at == kAttachFailed) {
        int e = errno;
        // EINVAL is what shmat gives for an id that no longer exists. The segment may have gone
        // since the IPC_STAT above, so this is not logged as an error.
        if (e != EINVAL) log_call("shmat", e);
        unlink(path.c_str());
        return;
    }
    int intact = check_red_zone(static_cast<const uint8_t*>(at), rm_name.c_str());
    detach(at);
    if (!intact) {
        MCD_TRACE(TRC_SHM, 1, "shm: segment %d: red zone not for %s\n", shmid, rm_name.c_str());
        unlink(path.c_str());
        return;
    }
    // Only past the red zone check may the segment be removed. That happens here when no manager
    // of that name is known, or when the manager already has a segment.
    if (rm == nullptr || rm->shm_seg != nullptr) {
        shmctl(shmid, IPC_RMID, nullptr);
        unlink(path.c_str());
        return;
    }
    // The key file stays, since it still names a live segment.
    make_seg_ctrl(rm, shmid);
    MCD_TRACE(TRC_SHM, 1, "shm: %s: segment %d reclaimed\n", rm->name, shmid);
}

}  // namespace

// The configured value counts pages and the result is bytes. It is both the default segment size
// and the step by which shm_update_seg_size grows one.
uint64_t shm_alloc_unit() {
    uint64_t pages = shm_alloc_size > 0 ? static_cast<uint64_t>(shm_alloc_size) : kShmDefaultPages;
    if (pages < kShmMinPages) pages = kShmMinPages;
    if (pages > kShmMaxPages) pages = kShmMaxPages;
    return pages * page_bytes();
}

uint64_t shm_seg_size(const rsrc_mgr_ctrl* rm) {
    return rm->shm_size != 0 ? rm->shm_size : shm_alloc_unit();
}

std::string shm_key_path(const char* rm_name) {
    return std::string(kShmKeyDir) + "/RM" + rm_name + "SHM";
}

// The page must be attached writable and be page_bytes() long. check_red_zone repeats this layout
// and the counter's formula, so a change here must be made there too, and segments written earlier
// will then no longer match.
void write_red_zone(uint8_t* page, const char* rm_name) {
    const uint64_t len = page_bytes();
    std::memset(page, 0, kRzPatternAt);
    std::memcpy(page, kShmMagic, sizeof kShmMagic);
    std::memcpy(page + kRzVersionAt, "2000", 4);
    std::snprintf(reinterpret_cast<char*>(page + kRzClusterAt), kRzFieldLen, "%s", cluster_id);
    std::snprintf(reinterpret_cast<char*>(page + kRzNameAt), kRzFieldLen, "%s", rm_name);
    // For a 4096-byte page the counter starts at 3540 / 4 + 1 = 886 and falls by one with each
    // 4-byte word up to the page's end.
    uint32_t count = static_cast<uint32_t>((len - 556) / 4) + 1;
    for (uint64_t at = kRzPatternAt; at + 4 <= len; at += 4) qv::put_le32(page + at, count--);
}

int check_red_zone(const uint8_t* page, const char* rm_name) {
    const uint64_t len = page_bytes();
    if (std::memcmp(page, kShmMagic, sizeof kShmMagic) != 0) return 0;
    if (std::memcmp(page + kRzVersionAt, "2000", 4) != 0) return 0;
    auto field_is = [&](uint32_t at, const char* text) {
        size_t n = std::strlen(text);
        // The field must hold the text and then nothing but zeros, so a longer name that merely
        // begins with this one does not match.
        if (n >= kRzFieldLen || std::memcmp(page + at, text, n) != 0) return false;
        for (uint32_t i = static_cast<uint32_t>(n); i < kRzFieldLen; ++i)
            if (page[at + i] != 0) return false;
        return true;
    };
    if (!field_is(kRzClusterAt, cluster_id) || !field_is(kRzNameAt, rm_name)) return 0;
    if (qv::get_le32(page + kRzZeroAt) != 0) return 0;
    uint32_t count = static_cast<uint32_t>((len - 556) / 4) + 1;
    for (uint64_t at = kRzPatternAt; at + 4 <= len; at += 4)
        if (qv::get_le32(page + at) != count--) return 0;
    return 1;
}

int mk_key_file(const char* path, const char* text) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_error_num_text(TMPL_SHM_KEY_FILE, __FILE_NAME__, __LINE__, errno, path);
        return -1;
    }
    // A file left by an earlier life may have had another mode.
    fchmod(fd, 0600);
    size_t len = std::strlen(text);
    ssize_t n = write(fd, text, len);
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(len)) {
        // A short write sets no errno, so it is logged as a full disk.
        log_call("write", n < 0 ? err : ENOSPC);
        unlink(path);
        return -1;
    }
    return 0;
}

// Each failure undoes the steps before it: without a key file the segment is removed, and without
// an attach both go. A manager that already has a segment keeps it, and the call succeeds.
int shm_new_shm_seg(rsrc_mgr_ctrl* rm) {
    if (rm->shm_seg != nullptr) return 0;
    // A manager's name is never made a path of another directory.
    if (std::strchr(rm->name, '/') != nullptr) {
        MCD_TRACE(TRC_SHM, 1, "shm: %s: no segment for a name with \"/\"\n", rm->name);
        return -1;
    }
    const uint64_t size = shm_seg_size(rm);
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
        log_call("shmget", errno);
        return -1;
    }
    const std::string key = shm_key_path(rm->name);
    if (mk_key_file(key.c_str(), key_text(id, size).c_str()) != 0) {
        shmctl(id, IPC_RMID, nullptr);
        return -1;
    }
    void* at = shm_attach(id, nullptr, 0);
    if (at == kAttachFailed) {
        log_call("shmat", errno);
        unlink(key.c_str());
        shmctl(id, IPC_RMID, nullptr);
        return -1;
    }
    // The red zone is written before the segment joins the list, because shm_chk_shm_segs checks
    // what is listed and would report an unwritten page as damaged.
    write_red_zone(static_cast<uint8_t*>(at), rm->name);
    detach(at);
    make_seg_ctrl(rm, id);
    rm->shm_size = size;
    rm->flags &= ~kRmShmDamaged;
    MCD_TRACE(TRC_SHM, 1, "shm: %s: segment %d of %llu bytes\n", rm->name, id,
              static_cast<unsigned long long>(size));
    return 0;
}

// A negative id means the manager reports no segment, so one is made unless the hub already holds
// one for it. An id other than ours drops our segment together with its key file and its size
// record there, and returns -1.
int shm_get_shm_seg(rsrc_mgr_ctrl* rm, int32_t id) {
    if (id < 0) return shm_new_shm_seg(rm);
    if (rm->shm_seg == nullptr) return -1;
    if (static_cast<seg_ctrl*>(rm->shm_seg)->shm_id == id) return 0;
    MCD_TRACE(TRC_SHM, 1, "shm: %s: reports segment %d, ours is %d\n", rm->name, id, rm->shm_id);
    shm_del_shm_seg_keep(rm, false);
    return -1;
}

// Frees the control record, so a caller walking seg_ctrl_list must fetch the next entry first. The
// manager's shm_size is left alone and sizes its next segment. A process still attached keeps its
// mapping, since IPC_RMID destroys a segment only after the last detach.
void shm_del_shm_seg_keep(rsrc_mgr_ctrl* rm, bool keep_size) {
    auto* s = static_cast<seg_ctrl*>(rm->shm_seg);
    if (s == nullptr) return;
    MCD_ASSERT(s->eye == kSegEye, s->eye, rm->rm_id, "segment control");
    shmctl(s->shm_id, IPC_RMID, nullptr);
    const std::string key = shm_key_path(rm->name);
    // The key file survives only for a size that differs from the default. With a 1 MiB unit and a
    // 2 MiB segment it is rewritten as "-1 2097152"; in the other cases, or when the rewrite
    // fails, it is deleted.
    if (!keep_size || rm->shm_size == 0 || rm->shm_size == shm_alloc_unit() ||
        mk_key_file(key.c_str(), key_text(-1, rm->shm_size).c_str()) != 0)
        unlink(key.c_str());
    MCD_TRACE(TRC_SHM, 1, "shm: %s: segment %d removed\n", rm->name, s->shm_id);
    unlink_seg(s);
    s->eye = 0;
    monitord_free(s);
    rm->shm_seg = nullptr;
    rm->shm_id = -1;
}

void shm_del_shm_seg(rsrc_mgr_ctrl* rm) { shm_del_shm_seg_keep(rm, true); }

// shm_update_seg_size raises the wanted size without touching the segment, so a 1 MiB segment with
// 2 MiB now wanted fails the comparison and is not kept.
bool shm_keep_for_reconnect(const rsrc_mgr_ctrl* rm) {
    const auto* seg = static_cast<const seg_ctrl*>(rm->shm_seg);
    if (seg == nullptr || (seg->flags & kSegDamaged)) return false;
    struct shmid_ds ds {};
    if (shmctl(seg->shm_id, IPC_STAT, &ds) != 0) return false;
    // A segment reported exhausted makes way for a larger one.
    return ds.shm_segsz == shm_seg_size(rm);
}

// Only the wanted size changes; it takes effect when shm_new_shm_seg next makes a segment. Growth
// is by one unit at a time, so a 1 MiB unit gives 2 MiB, then 3 MiB. A step that would pass the
// maximum is not taken in part.
void shm_update_seg_size(rsrc_mgr_ctrl* rm) {
    const uint64_t unit = shm_alloc_unit();
    const uint64_t most = uint64_t{kShmMaxPages} * page_bytes();
    uint64_t size = shm_seg_size(rm);
    // At the most a segment may have, the size stays.
    rm->shm_size = size + unit <= most ? size + unit : (size > most ? most : size);
    MCD_TRACE(TRC_SHM, 1, "shm: %s: segment exhausted, next %llu bytes\n", rm->name,
              static_cast<unsigned long long>(rm->shm_size));
}

// The manager table must be filled before this runs: an intact segment whose manager is not found
// is removed, not reclaimed. The effective ids are used because the kernel records those as a new
// segment's owner.
void shm_reclaim_shm_segs() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    DIR* dir = opendir(kShmKeyDir);
    if (dir == nullptr) {
        int e = errno;
        MCD_LOG_ERR(MSG_DIRCALL, "opendir", kShmKeyDir, e, std::strerror(e));
        return;
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        struct dirent* d = readdir(dir);
        if (d == nullptr) {
            if (errno != 0) {
                int e = errno;
                MCD_LOG_ERR(MSG_DIRCALL, "readdir", kShmKeyDir, e, std::strerror(e));
            }
            break;
        }
        std::string name = d->d_name;
        // Six characters are the two prefixes' five and at least one of the name. "RMABCSHM" has
        // eight, and the substr below takes three from position 2, "ABC".
        if (name.size() < 6 || name.compare(0, 2, "RM") != 0 ||
            name.compare(name.size() - 3, 3, "SHM") != 0)
            continue;
        reclaim_one(name, name.substr(2, name.size() - 5), uid, gid);
    }
    closedir(dir);
}

// The name is returned even when the file could not be opened; only a manager name with a slash
// gives an empty one. O_EXCL keeps an existing dump, so a second one for the same manager and
// second fails to open.
std::string shm_dump_red_zone(rsrc_mgr_ctrl* rm, const uint8_t* page, uint32_t len, long when) {
    if (std::strchr(rm->name, '/') != nullptr) return "";
    char name[320];
    std::snprintf(name, sizeof name, "rzdump.RM%s.%ld", rm->name, when);
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_error_num_text(TMPL_SHM_DUMP_FILE, __FILE_NAME__, __LINE__, errno, name);
        return name;
    }
    uint32_t done = 0;
    while (done < len) {
        // A write may take only part of the page, so the rest is tried again. On a real error the
        // loop ends and the partial dump is kept.
        ssize_t w = write(fd, page + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<uint32_t>(w);
    }
    close(fd);
    log_error_num_text(TMPL_SHM_DAMAGED, __FILE_NAME__, __LINE__, rm->shm_id, name);
    keep_rz_dump(rm, name);
    return name;
}

// The damage flag stays on the record, so a segment is reported and dumped once and skipped on
// later rounds. The manager's flag is cleared when shm_new_shm_seg makes its replacement.
void shm_chk_shm_segs() {
    for (seg_ctrl* s = seg_ctrl_list.head; s != nullptr; s = s->next) {
        if (s->flags & kSegDamaged) continue;
        void* at = shm_attach(s->shm_id, nullptr, SHM_RDONLY);
        if (at == kAttachFailed) {
            // A segment that cannot be read cannot be trusted: it fails its
            // check (logged once) instead of ending the daemon.
            log_syscall_err(__FILE_NAME__, __LINE__, kMcdVersion, "shmat", errno);
            s->flags |= kSegDamaged;
            s->rm->flags |= kRmShmDamaged;
            continue;
        }
        const auto* page = static_cast<const uint8_t*>(at);
        if (!check_red_zone(page, s->rm->name)) {
            s->flags |= kSegDamaged;
            s->rm->flags |= kRmShmDamaged;
            MCD_TRACE(TRC_SHM, 1, "shm: %s: red zone of segment %d damaged\n", s->rm->name,
                      s->shm_id);
            // The dump reads straight from the mapping, so it must come before the detach.
            shm_dump_red_zone(s->rm, page, static_cast<uint32_t>(page_bytes()),
                              static_cast<long>(time(nullptr)));
        }
        detach(at);
    }
}
