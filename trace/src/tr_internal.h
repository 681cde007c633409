// Process-wide state of the trace library and the operations its parts share.
#pragma once

#include <pthread.h>
#include <regex.h>
#include <sched.h>

#include <atomic>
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
    void unlock() { held_.store(false, std::memory_order_release); }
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

struct Anchor {
    // Alone on its cache line: the reserving threads write it all the time.
    alignas(64) SpinLock reserve;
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
void forget_thread_id();  // in a forked child

// Record a header at the file's header (mutex held, file mapped).
inline FileHeader* header() { return reinterpret_cast<FileHeader*>(anchor.map); }

// Default texts of set 1 of the library's catalogue, by message number.
const char* message_text(int msg);
extern const char* const kCatalogue;

}  // namespace tr
