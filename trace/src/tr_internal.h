// Process-wide state of the trace library and the operations its parts share.
#pragma once

#include <pthread.h>
#include <regex.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ringlog/ringlog.h"
#include "tr_file.h"

namespace tr {

constexpr size_t kMaxFileName = 4096;  // with the terminating NUL
constexpr unsigned kDefaultSize = 65536;
constexpr size_t kFormatBuffer = 1024;

struct Category {
    uint32_t id;
    std::string name;
    uint32_t default_level;
    uint32_t minimum_level;
};

struct Component {
    Component* next = nullptr;
    char id[8] = {};                      // up to four characters
    tr_detail_level_t* levels = nullptr;  // the caller's array
    unsigned count = 0;
    std::vector<Category> categories;
};

struct SpecEntry {
    SpecEntry* next = nullptr;
    SpecEntry* prev = nullptr;
    std::string component_pattern;
    std::string category_pattern;
    bool has_level = false;
    uint32_t level = 0xFFFFFFFFu;
};

// The lock of the record reservation.  Threads that trace at once meet
// here for the few dozen nanoseconds a reservation takes: a waiter spins
// rather than sleeping in the kernel, so that neither it nor the holder's
// release makes a system call (with a sleeping mutex eight threads spent
// most of their time waking each other).  A waiter whose holder does not
// run (more threads than processors) gives its processor away.
class SpinLock {
  public:
    void lock() {
        unsigned backoff = 4, spins = 0;
        for (;;) {
            if (!held_.load(std::memory_order_relaxed) &&
                !held_.exchange(true, std::memory_order_acquire))
                return;
            // Waiters that all pounce the moment it is free keep the line
            // from its holder: each waits a while longer after every miss.
            if (++spins > 64) {
                sched_yield();
                continue;
            }
            for (unsigned i = 0; i < backoff; ++i) relax();
            if (backoff < 1024) backoff *= 2;
        }
    }
    bool try_lock() {
        return !held_.load(std::memory_order_relaxed) &&
               !held_.exchange(true, std::memory_order_acquire);
    }
    void unlock() { held_.store(false, std::memory_order_release); }
    bool held() const { return held_.load(std::memory_order_relaxed); }
    // In a forked child, where the holder may not exist.
    void reset() { held_.store(false, std::memory_order_relaxed); }

  private:
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::atomic<bool> held_{false};
};

// A thread's request for a record's space, served by whichever thread holds
// the reservation lock (see reserve() in tr_records.cpp).  The record comes
// with it, written out beforehand: the holder copies it into the file and
// stores its type, so that a record's lines are written by one processor
// only.  A record too long for the image gets only its space, and its
// thread fills it.  The request's first line holds its state and the first
// bytes of the image (a 32-bit values record fits whole); only its thread
// and the lock holder write it.
struct alignas(64) Request {
    enum : uint32_t { kIdle = 0, kWaiting = 1, kServed = 2 };
    static constexpr uint32_t kImageEnd = 192;  // the longest record carried
    std::atomic<uint32_t> state{kIdle};
    uint32_t size = 0;  // asked for; the holder stores what was given
    uint16_t type = 0;  // of the carried record; 0: its thread fills it
    uint16_t unused = 0;
    // Bytes 12 to kImageEnd of the record: the image starts where its
    // header's own fields begin, so a record is laid out here as in the file
    // (the request's address is the record's).
    uint8_t image[kImageEnd - 12] = {};
    alignas(64) std::atomic<uint32_t> owner{0};  // thread id of its thread, 0 free
    RecordHeader* record = nullptr;              // of a record not carried; null: no space
};
static_assert(sizeof(std::atomic<uint32_t>) == 4, "the image must start at byte 12");
constexpr unsigned kRequests = 64;

struct Anchor {
    // Alone on its cache line: the reserving threads write it all the time.
    alignas(64) SpinLock reserve;
    // Requests [0, request_count) are looked at by the lock holder.
    alignas(64) std::atomic<unsigned> request_count{0};
    Request requests[kRequests];
    alignas(64) bool initialised = false;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Mapping state.
    uint8_t* map = nullptr;
    uint8_t* map_end = nullptr;
    uint32_t last_sequence = 0;
    uint8_t* write_ptr = nullptr;
    uint8_t* record_area = nullptr;
    uint32_t max_record = 0;
    long page_size = 0;
    Component* components = nullptr;
    char file_name[kMaxFileName] = {};
    unsigned requested_size = kDefaultSize;
    uint32_t mapped_length = 0;
    SpecEntry* spec_head = nullptr;
    SpecEntry* spec_tail = nullptr;
};

extern Anchor anchor;

// The maximum record size is read without the lock by a thread sizing its
// record (the lock holder checks it again), so it is stored whole.
inline void set_max_record(uint32_t v) {
    __atomic_store_n(&anchor.max_record, v, __ATOMIC_RELAXED);
}
inline uint32_t max_record_unlocked() {
    return __atomic_load_n(&anchor.max_record, __ATOMIC_RELAXED);
}

// Holds the library mutex for a scope, and with it the reservation lock, so
// that no record is reserved while the file is changed; a cancelled thread
// unwinds through the destructor, so neither is ever left held.
class Lock {
  public:
    Lock() : rc_(pthread_mutex_lock(&anchor.mutex)) {
        if (rc_ == 0) anchor.reserve.lock();
    }
    ~Lock() {
        if (rc_ != 0) return;
        anchor.reserve.unlock();
        pthread_mutex_unlock(&anchor.mutex);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    int error() const { return rc_; }

  private:
    int rc_;
};

// Holds the reservation lock alone: what a record writer needs.
class ReserveLock {
  public:
    ReserveLock() { anchor.reserve.lock(); }
    ~ReserveLock() { anchor.reserve.unlock(); }
    ReserveLock(const ReserveLock&) = delete;
    ReserveLock& operator=(const ReserveLock&) = delete;
};

// Error convention: sets the thread's error object and returns `code`.
int set_error(int code, int msg);
int set_error_int(int code, int msg, int insert);
int set_error_str(int code, int msg, const char* insert);
int ok();  // clears the thread's error object, returns 0

void init();
bool is_trace_on();
int start_trace();
void stop_trace(bool update_header);
void forget_thread_id();  // in a forked child, with the requests of its parent's threads

// Record a header at the file's header (mutex held, file mapped).
inline FileHeader* header() { return reinterpret_cast<FileHeader*>(anchor.map); }

// Default texts of set 1 of the library's catalogue, by message number.
const char* message_text(int msg);
extern const char* const kCatalogue;

}  // namespace tr
