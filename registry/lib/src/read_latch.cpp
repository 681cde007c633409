#include "read_latch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "map_files.h"
#include "qv/shmfence.h"

namespace sr_latch {

namespace {

constexpr std::size_t kFileBytes = 4096;
constexpr std::size_t kSlotBytes = 64;
constexpr char kMagic[8] = {'Q', 'V', 'L', 'A', 'T', 'C', 'H', '1'};
constexpr std::size_t kBootAt = sizeof kMagic, kBootBytes = 36;

// The boot a latch was made in.  A slot held when the machine went down
// keeps its holder's mark in the file, and no thread of a later boot will
// ever release it or be found dead: a writer waiting for it would wait for
// ever.  So a latch serves the boot that made it only; a writer of a later
// boot makes a new one.  Empty when it cannot be read (then no latch).
const std::string& BootId() {
    static const std::string id = [] {
        char text[kBootBytes + 1] = {};
        const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::string();
        const ssize_t n = ::read(fd, text, kBootBytes);
        ::close(fd);
        return n == ssize_t(kBootBytes) ? std::string(text, kBootBytes) : std::string();
    }();
    return id;
}

}  // namespace

struct ReadLatch::Slot {
    pthread_mutex_t mutex;
    unsigned char filler[kSlotBytes - sizeof(pthread_mutex_t)];
};
static_assert(sizeof(pthread_mutex_t) <= kSlotBytes);
static_assert(kSlotBytes * (ReadLatch::kSlots + 1) <= kFileBytes);

namespace {

// The access-control list of `from`, if any, on `to` (and none on `to`
// otherwise, whatever the directory's default list gave it): a writer whose
// right to the table comes from such a list alone must be able to open the
// latch as well.  False when `from` has a list that `to` cannot take.
bool CopyAccessList(const char* from, int to) {
    static const char kName[] = "system.posix_acl_access";
    std::vector<char> list;
    for (;;) {
        const ssize_t n = ::getxattr(from, kName, nullptr, 0);
        if (n < 0) break;
        list.resize(std::size_t(n));
        const ssize_t got = ::getxattr(from, kName, list.data(), list.size());
        if (got >= 0) {
            list.resize(std::size_t(got));
            return ::fsetxattr(to, kName, list.data(), list.size(), 0) == 0;
        }
        if (errno != ERANGE) return false;  // else it grew between the two looks
    }
    if (errno != ENODATA && errno != ENOTSUP) return false;
    return ::fremovexattr(to, kName) == 0 || errno == ENODATA || errno == ENOTSUP;
}

// A new latch file, whole before anyone can open it: made without a name,
// filled, then linked under `path` (false when the file system cannot make
// nameless files, or someone else linked one first).  It has the owner, the
// group and the access rights (with any access-control list) of the table's
// state file `like`, so that whoever may write the table may use it: a
// writer who could not open it would commit without waiting for the readers
// inside it.  So only that owner makes it, or the superuser, who gives it to
// the owner.
bool Create(const std::string& path, const char* like) {
    if (BootId().empty() || like == nullptr) return false;
    struct stat st;
    if (::stat(like, &st) != 0) return false;
    const uid_t self = ::geteuid();
    if (self != 0 && self != st.st_uid) {
        errno = EPERM;
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const mode_t mode = st.st_mode & 0666;
    // The directory's name ends in '/' (or is "."), so a link there is
    // followed as before although OpenTableFile adds O_NOFOLLOW.
    const int fd = sr_files::OpenTableFile(dir.c_str(), O_TMPFILE | O_RDWR, mode);
    if (fd < 0) return false;
    if (::fchown(fd, self == 0 ? st.st_uid : uid_t(-1), st.st_gid) != 0 ||
        ::fchmod(fd, mode) != 0 || !CopyAccessList(like, fd)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    static unsigned char zeros[kFileBytes];
    bool ok = sr_files::WriteAll(fd, zeros, sizeof zeros, 0);
    void* p =
        ok ? ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (p != MAP_FAILED) {
        auto* bytes = static_cast<unsigned char*>(p);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        // The magic is written last: a latch with it has its slots made.
        for (unsigned i = 0; i < ReadLatch::kSlots; ++i)
            pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(bytes + kSlotBytes * (i + 1)),
                               &attr);
        pthread_mutexattr_destroy(&attr);
        std::memcpy(bytes + kBootAt, BootId().data(), kBootBytes);
        std::memcpy(bytes, kMagic, sizeof kMagic);
        ::munmap(p, kFileBytes);
    } else {
        ok = false;
    }
    // Synced before it has a name: a latch found after a power loss is whole
    // or refused (no magic), never a file of slots that are not robust.
    if (ok) ok = ::fdatasync(fd) == 0;
    if (ok) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        ok = ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ||
             (errno != EEXIST &&
              ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0);
    }
    ::close(fd);
    return ok;
}

// Whether `fd` is a whole latch made in this boot (its slots are made
// before its magic is written, and neither changes afterwards).
bool OfThisBoot(int fd) {
    struct stat st;
    unsigned char head[kBootAt + kBootBytes];
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == off_t(kFileBytes) &&
           ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) &&
           std::memcmp(head, kMagic, sizeof kMagic) == 0 &&
           std::memcmp(head + kBootAt, BootId().data(), kBootBytes) == 0;
}

}  // namespace

ReadLatch::~ReadLatch() { detach(); }

void ReadLatch::detach() {
    if (mapping_ != nullptr) ::munmap(mapping_, kFileBytes);
    mapping_ = nullptr;
    slots_ = nullptr;
}

bool ReadLatch::attach(const std::string& path, bool create, const char* like) {
    if (attached()) return true;
    forbidden_ = false;
    if (BootId().empty()) return false;
    void* p = MAP_FAILED;
    for (bool replaced = false;;) {
        int fd = sr_files::OpenTableFile(path.c_str(), O_RDWR);
        if (fd < 0 && errno == ENOENT && create && !createFailed_) {
            if (!Create(path, like)) createFailed_ = errno != EEXIST;
            fd = sr_files::OpenTableFile(path.c_str(), O_RDWR);
        }
        if (fd >= 0) {
            const bool ours = OfThisBoot(fd);
            if (ours) p = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ::close(fd);
            if (ours && p == MAP_FAILED) return false;
            if (ours) break;
        } else if (create && (errno == EACCES || errno == EPERM)) {
            // A writer who may not open it: when it is this boot's, readers
            // may be inside it whom this writer could not wait for.
            const int look = sr_files::OpenTableFile(path.c_str(), O_RDONLY);
            forbidden_ = look < 0 || OfThisBoot(look);
            if (look >= 0) ::close(look);
            if (forbidden_) return false;
        } else if (errno != ELOOP) {
            return false;
        }
        // A latch of an earlier boot, a file that is no whole latch (cut
        // short, no magic) or a link (never followed: the file it names is
        // not this table's) is replaced by a writer, who holds the table's
        // write lock here; no reader of this boot has it mapped, since none
        // takes such a file.
        if (!create || replaced || ::unlink(path.c_str()) != 0) return false;
        replaced = true;
    }
    mapping_ = p;
    slots_ = reinterpret_cast<Slot*>(static_cast<unsigned char*>(p) + kSlotBytes);
    return true;
}

namespace {

// A slot whose holder died (or was killed mid-read) is taken over: it
// guards no data of its own.
bool Taken(pthread_mutex_t* mutex, int rc) {
    if (rc == EOWNERDEAD) return pthread_mutex_consistent(mutex) == 0;
    return rc == 0;
}

unsigned FirstSlot() {
    static thread_local const unsigned first =
        unsigned(std::uint64_t(::gettid()) * 0x9e3779b97f4a7c15ull >> 59);
    return first;
}

}  // namespace

int ReadLatch::enter() {
    if (slots_ == nullptr) return -1;
    const unsigned first = FirstSlot();
    for (unsigned k = 0; k < 4; ++k) {
        const unsigned i = (first + k) % kSlots;
        pthread_mutex_t* m = &slots_[i].mutex;
        if (Taken(m, pthread_mutex_trylock(m))) return int(i);
    }
    return -1;
}

void ReadLatch::leave(int slot) {
    if (slot >= 0 && slots_ != nullptr) pthread_mutex_unlock(&slots_[slot].mutex);
}

void ReadLatch::waitForReaders() {
    // The new stamp is stored before any slot is looked at.
    qv::segment_fence(std::memory_order_seq_cst);
    if (slots_ == nullptr) return;
    for (unsigned i = 0; i < kSlots; ++i) {
        pthread_mutex_t* m = &slots_[i].mutex;
        // A slot no one can take any more holds no reader either.
        if (Taken(m, pthread_mutex_lock(m))) pthread_mutex_unlock(m);
    }
}

}  // namespace sr_latch
