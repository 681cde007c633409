#include "partdata/vpddb.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "jotter/traceit.h"
#include "qv/coding.h"
#include "vpd_internal.h"
#include "vpd_texts.h"

const char* const VPD_CHASSIS_FILE = "/opt/vyt/data/chassis_vpd.db";
const char* const VPD_BPA_FILE = "/opt/vyt/data/bpa_vpd.db";
const char* const VPD_SMA_FILE = "/opt/vyt/data/sma_vpd.db";

// The unit's trace client, host name and message buffer.
Traceit vpd_tr;
char vpd_hostname[256];
char trace_msg[256];

namespace partdata {

namespace {
// How long a lock is waited for before it counts as kept by someone else.
constexpr std::chrono::seconds kLockPatience{2};
}  // namespace

void vpd_trace(unsigned level, const char* entity, loc_id_t loc, unsigned line, const char* fmt,
               ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(trace_msg, sizeof trace_msg, fmt, ap);
    va_end(ap);
    timeval now{};
    gettimeofday(&now, nullptr);
    vpd_tr.Trace(level, 1, entity, loc, 0, vpdtext::kAppl, __FILE_NAME__, vpdtext::kVersion, line,
                 vpd_hostname, 0, now, 0, 0, nullptr, "%s", trace_msg);
}

// Takes an open-file-description lock of the byte range (F_UNLCK releases
// it).  The lock belongs to the open file, so the writer and every reader
// (other processes, or other objects of this one) exclude each other; each
// holds its lock for one record's read or write.  A lock that stays taken
// for kLockPatience is kept by someone else (any user who may read a table
// may lock it against the writer): the caller then goes on without it, and
// does not wait for that kind of lock of the table again until it is had
// at once.  So one who keeps a lock slows the stores or queries once, and
// never holds them.
bool lock_range(vpdDB::Table& t, short type, off_t off, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off;
    fl.l_len = len;
    fl.l_pid = 0;
    const unsigned kind = type == F_WRLCK ? 2u : type == F_RDLCK ? 1u : 0u;
    const auto until = std::chrono::steady_clock::now() + kLockPatience;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (fcntl(t.fd, F_OFD_SETLK, &fl) == 0) {
            t.kept_locks &= ~kind;
            return true;
        }
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EACCES) || type == F_UNLCK) return false;
        if ((t.kept_locks & kind) != 0) return false;
        if (std::chrono::steady_clock::now() >= until) {
            t.kept_locks |= kind;
            vpd_trace(64, "lockRange", loc_id_t{}, __LINE__, vpdtext::kLockKept, t.name,
                      int(kLockPatience.count()));
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

ssize_t pread_all(int fd, uint8_t* p, size_t n, off_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, p + got, n - got, off + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

ssize_t pwrite_all(int fd, const uint8_t* p, size_t n, off_t off) {
    size_t put = 0;
    while (put < n) {
        ssize_t r = pwrite(fd, p + put, n - put, off + static_cast<off_t>(put));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        put += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(put);
}

namespace {

void read_hostname() {
    std::memset(vpd_hostname, 0, sizeof vpd_hostname);
    gethostname(vpd_hostname, 255);
}

}  // namespace

// One whole record at index n, read under a read lock of its range; false
// when the file holds no whole record there.
bool read_record(vpdDB::Table& t, size_t n, std::vector<uint8_t>& buf) {
    buf.resize(t.size);
    const off_t off = static_cast<off_t>(n * t.size);
    lock_range(t, F_RDLCK, off, static_cast<off_t>(t.size));
    ssize_t got = pread_all(t.fd, buf.data(), t.size, off);
    lock_range(t, F_UNLCK, off, static_cast<off_t>(t.size));
    return got == static_cast<ssize_t>(t.size);
}

}  // namespace partdata

using partdata::lock_range;
using partdata::pwrite_all;
using partdata::vpd_trace;

vpdDB::vpdDB() {
    partdata::read_hostname();
    // A table whose previous set cannot be kept as ".old" (something else
    // stands at that name) is not started afresh: emptying it would lose the
    // only copy of its records.  It counts as a table that cannot be opened.
    const std::pair<const char*, const char*> order[] = {{VPD_CHASSIS_FILE, vpdtext::kOpenChassis},
                                                         {VPD_BPA_FILE, vpdtext::kOpenBpa},
                                                         {VPD_SMA_FILE, vpdtext::kOpenSma}};
    for (const auto& [path, msg] : order)
        if (!renameFiles(path)) {
            vpd_trace(64, "vpdDB", loc_id_t{}, __LINE__, vpdtext::kOldNotKept, path);
            vpd_trace(64, "vpdDB", loc_id_t{}, __LINE__, "%s", msg);
            throw 1;
        }
    open_all(true);
}

vpdDB::vpdDB(int) {
    partdata::read_hostname();
    open_all(false);
}

vpdDB::~vpdDB() {
    for (Table* t : {&chassisTbl, &bpaTbl, &smaTbl})
        if (t->fd >= 0) close(t->fd);
}

void vpdDB::open_all(bool write) {
    chassisTbl = {-1, chassisVPD::SIZE, VPD_CHASSIS_FILE, "chassisTbl"};
    bpaTbl = {-1, bpaVPD::SIZE, VPD_BPA_FILE, "bpaTbl"};
    smaTbl = {-1, smaVPD::SIZE, VPD_SMA_FILE, "smaTbl"};
    const std::pair<Table*, const char*> order[] = {{&chassisTbl, vpdtext::kOpenChassis},
                                                    {&bpaTbl, vpdtext::kOpenBpa},
                                                    {&smaTbl, vpdtext::kOpenSma}};
    // Without O_NONBLOCK a pipe put in a table's place would hold the open
    // for ever; only a regular file is a table (a device such as /dev/zero
    // would never end a scan).
    // The writer's fresh table is always a new file: whatever stood at its
    // name was moved aside, and a symbolic link or a file put there since is
    // not written through nor emptied (the daemon would create or truncate
    // any file the link names).
    const int flags = write ? (O_RDWR | O_CREAT | O_EXCL) : O_RDONLY;
    for (const auto& [t, msg] : order) {
        t->fd = open(t->path, flags | O_NONBLOCK | O_CLOEXEC, 0664);
        struct stat st {};
        if (t->fd >= 0 && (fstat(t->fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(t->fd);
            t->fd = -1;
        }
        if (t->fd < 0) {
            vpd_trace(64, "vpdDB", loc_id_t{}, __LINE__, "%s", msg);
            // The files opened before close with the partly built object.
            for (Table* o : {&chassisTbl, &bpaTbl, &smaTbl})
                if (o->fd >= 0) {
                    close(o->fd);
                    o->fd = -1;
                }
            throw 1;
        }
    }
}

bool vpdDB::renameFiles(const char* table_name) {
    // Whatever stands at the name is moved aside as it is: a pipe without
    // waiting for a writer of it, a symbolic link (also one that leads
    // nowhere) as the link.
    struct stat st {};
    if (lstat(table_name, &st) != 0) return errno == ENOENT;
    std::string old = std::string(table_name) + ".old";
    // A table gone meanwhile has nothing left to keep.
    return rename(table_name, old.c_str()) == 0 || errno == ENOENT;
}

vpdDB::Table* vpdDB::table_of(unsigned type) {
    switch (type) {
        case SMA:
            return &smaTbl;
        case BPA:
            return &bpaTbl;
        case CHASSIS:
            return &chassisTbl;
        default:
            return nullptr;
    }
}

int vpdDB::putVPD(loc_id_t loc_id, const void* vpd_data) {
    Table* t = table_of(loc_id.type);
    if (t == nullptr) {
        vpd_trace(1, "putVPD", loc_id, __LINE__, vpdtext::kUnknownType, int(loc_id.type));
        return 0;
    }
    const char* read_msg = t == &smaTbl   ? vpdtext::kReadSma
                           : t == &bpaTbl ? vpdtext::kReadBpa
                                          : vpdtext::kReadChassis;
    const char* write_msg = t == &smaTbl   ? vpdtext::kWriteSma
                            : t == &bpaTbl ? vpdtext::kWriteBpa
                                           : vpdtext::kWriteChassis;
    std::vector<uint8_t> image(t->size);
    switch (loc_id.type) {
        case SMA:
            partdata::encode(*static_cast<const smaVPD*>(vpd_data), image.data());
            break;
        case BPA:
            partdata::encode(*static_cast<const bpaVPD*>(vpd_data), image.data());
            break;
        default:
            partdata::encode(*static_cast<const chassisVPD*>(vpd_data), image.data());
            break;
    }

    // A partial record at the end (a write cut short) would shift every
    // record appended after it: cut the file back to its whole records.
    struct stat st {};
    if (fstat(t->fd, &st) == 0 && static_cast<size_t>(st.st_size) % t->size != 0) {
        const size_t whole = static_cast<size_t>(st.st_size) / t->size;
        vpd_trace(64, "putVPD", loc_id, __LINE__, vpdtext::kPartial, t->name,
                  int(static_cast<size_t>(st.st_size) % t->size), int(whole));
        lock_range(*t, F_WRLCK, static_cast<off_t>(whole * t->size), 0);
        int rc = ftruncate(t->fd, static_cast<off_t>(whole * t->size));
        lock_range(*t, F_UNLCK, static_cast<off_t>(whole * t->size), 0);
        if (rc != 0) {
            vpd_trace(64, "putVPD", loc_id, __LINE__, "%s", write_msg);
            return 1;
        }
    }

    // The first record of the same device (frame and cage, and the chip in
    // the adapter table) is overwritten; otherwise the record is appended.
    std::vector<uint8_t> buf;
    size_t n = 0;
    for (;; ++n) {
        if (!partdata::read_record(*t, n, buf)) {
            vpd_trace(64, "putVPD", loc_id, __LINE__, "%s", read_msg);
            break;
        }
        loc_id_t stored = loc_id_t::from_u32(qv::get_le32(buf.data()));
        if (stored.frame == loc_id.frame && stored.uid == loc_id.uid &&
            (t != &smaTbl || stored.chip == loc_id.chip))
            break;
    }
    const off_t off = static_cast<off_t>(n * t->size);
    lock_range(*t, F_WRLCK, off, static_cast<off_t>(t->size));
    ssize_t put = pwrite_all(t->fd, image.data(), t->size, off);
    lock_range(*t, F_UNLCK, off, static_cast<off_t>(t->size));
    if (put != static_cast<ssize_t>(t->size)) {
        vpd_trace(64, "putVPD", loc_id, __LINE__, "%s", write_msg);
        return 1;
    }
    return 0;
}
