// Read-only queries of who wrote a trace file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "tr_internal.h"

// Opens a trace file read-only, maps its first page and answers from the header there which
// process, program and platform wrote it. A successful open enters the handle in a process-wide
// set, and the queries and the close look it up there before they use it. The mutex covers the
// set, not the use of a handle after the lookup, so a handle must not be closed while another
// thread still queries it.
struct tr_query_handle {
    char tag[4];
    // Stays -1 in an open handle: the mapping outlives the descriptor, which is closed before the
    // open returns.
    int fd;
    uint32_t size;
    uint8_t* start;
    // One past the mapped page, not the end of the file; the close takes the length to unmap from
    // it.
    uint8_t* end;
};

namespace {

constexpr char kTag[4] = {'_', 'T', 'R', '_'};

// Handles are checked against the set of open ones before their tag is
// read, so a stale or foreign pointer is refused without being read.
std::mutex g_mutex;
// Call with g_mutex held. The set is never deleted, so it can still be used while static objects
// are destroyed at exit.
std::set<const void*>& live() {
    static auto* s = new std::set<const void*>;
    return *s;
}

// Takes g_mutex itself, and that mutex is not recursive: a caller must not hold it already.
bool valid(const tr_query_handle* h) {
    if (h == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    return live().count(h) != 0 && std::memcmp(h->tag, kTag, 4) == 0;
}

const tr::FileHeader* header_of(const tr_query_handle* h) {
    return reinterpret_cast<const tr::FileHeader*>(h->start);
}

}  // namespace

using namespace tr;

extern "C" {

// *out is written only on success; after a failure the caller's pointer is as it was.
int tr_open_query_1(const char* path, tr_query_handle_t** out) {
    auto* h = static_cast<tr_query_handle*>(calloc(1, sizeof(tr_query_handle)));
    if (h == nullptr) return set_error(TR_NO_MEMORY, 14);
    struct Free {
        tr_query_handle* h;
        ~Free() { free(h); }
    } guard{h};
    if (path == nullptr || *path == '\0') return set_error_str(TR_BAD_FILENAME, 17, "");
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EFAULT || errno == EINVAL) return set_error_str(TR_BAD_FILENAME, 17, path);
        return set_error_int(TR_OPEN_FAILED, 18, errno);
    }
    // Runs on success as well as on failure, since a mapping does not need its descriptor.
    struct Close {
        int fd;
        ~Close() { close(fd); }
    } closer{fd};
    struct statfs fs {};
    if (fstatfs(fd, &fs) == 0 && fs.f_type == 0) return set_error(TR_STAT_FAILED, 35);
    struct stat st {};
    int src = fstat(fd, &st);
    if (src != 0) return set_error_int(TR_STAT_FAILED, 19, src);
    if (!S_ISREG(st.st_mode)) return set_error_str(TR_NOT_REGULAR_FILE, 20, path);
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    // With pages of 4096 bytes, a file of 4095 is refused and one of 4096 accepted: touching a
    // mapped page wholly past the file's end would raise SIGBUS.
    if (st.st_size < page) return set_error_str(TR_INVALID_FILE, 37, path);
    void* m = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return set_error_int(TR_MMAP_FAILED, 21, errno);
    std::memcpy(h->tag, kTag, 4);
    h->fd = -1;
    h->size = static_cast<uint32_t>(st.st_size);
    h->start = static_cast<uint8_t*>(m);
    h->end = h->start + page;
    // The insertion may throw, and no guard covers the mapping, so it is undone by hand here; the
    // handle itself is freed by its guard.
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        live().insert(h);
    } catch (const std::bad_alloc&) {
        munmap(m, static_cast<size_t>(page));
        return set_error(TR_NO_MEMORY, 14);
    }
    if (out != nullptr) *out = h;
    // The handle is the caller's now: the guard then frees null, which does nothing.
    guard.h = nullptr;
    return ok();
}

int tr_close_query_1(tr_query_handle_t* h) {
    if (!valid(h)) return set_error(TR_BAD_QUERY_HANDLE, 38);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Leaves the set before its memory is freed; otherwise a later check of the same pointer
        // would read freed memory.
        live().erase(h);
    }
    std::memcpy(h->tag, "    ", 4);
    munmap(h->start, static_cast<size_t>(h->end - h->start));
    free(h);
    return ok();
}

int tr_query_pid_1(tr_query_handle_t* h, unsigned int* pid) {
    if (!valid(h)) return set_error(TR_BAD_QUERY_HANDLE, 38);
    if (pid != nullptr) *pid = header_of(h)->pid;
    return ok();
}

// The name is a copy that the caller must free; it stays valid after the handle is closed.
int tr_query_prog_1(tr_query_handle_t* h, char** name) {
    if (!valid(h)) return set_error(TR_BAD_QUERY_HANDLE, 38);
    const char* prog = header_of(h)->program;
    // Bounded by the field's size, so a name that fills it without a NUL is not read past its end.
    char* copy = strndup(prog, strnlen(prog, sizeof header_of(h)->program));
    if (copy == nullptr) return set_error(TR_NO_MEMORY, 14);
    if (name != nullptr)
        *name = copy;
    else
        free(copy);
    return ok();
}

int tr_query_platform_1(tr_query_handle_t* h, unsigned int* platform) {
    if (!valid(h)) return set_error(TR_BAD_QUERY_HANDLE, 38);
    if (platform != nullptr) *platform = header_of(h)->platform;
    return ok();
}

}  // extern "C"
