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

// The orderings of the lock and the rings, told to ThreadSanitizer apart
// from the atomics that make them.  A thread cancelled inside a blocking call
// the sanitizer intercepts (nanosleep, poll, sem_wait, epoll_wait: a callback
// thread waiting for work) keeps, for the rest of its life, a sanitizer state
// in which its atomic operations order nothing, while its plain accesses are
// still checked; its exit then places its posts under the lock, and every
// access of that hold looked unordered with the other holders'.  These calls
// still count in that state; elsewhere they repeat what the atomics say.
#if defined(__SANITIZE_THREAD__)
#define TR_TSAN_ORDERING 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TR_TSAN_ORDERING 1
#endif
#endif
#if defined(TR_TSAN_ORDERING)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// After the atomic that acquires at `a`.
inline void ordered_after(const volatile void* a) { __tsan_acquire(const_cast<void*>(a)); }
// Before the atomic that releases at `a`.
inline void ordered_before(const volatile void* a) { __tsan_release(const_cast<void*>(a)); }
#else
inline void ordered_after(const volatile void*) {}
inline void ordered_before(const volatile void*) {}
#endif

// The lock of the record reservation.  Threads that trace at once meet
// here for the few dozen nanoseconds a reservation takes: a waiter spins
// rather than sleeping in the kernel, so that neither it nor the holder's
// release makes a system call (with a sleeping mutex eight threads spent
// most of their time waking each other).  A waiter whose holder does not
// run (more threads than processors) gives its processor away.
class SpinLock {
  public:
    // Takes the lock only when it is free.  Sequentially consistent: a
    // thread that posted a record and then finds the lock held knows that
    // the holder looks at the posts after its release (unlock_and_look).
    bool try_lock() {
        const bool taken = !held_.load() && !held_.exchange(true);
        if (taken) ordered_after(&held_);
        return taken;
    }
    bool held() const { return held_.load(); }
    void lock() {
        unsigned backoff = 4, spins = 0;
        for (;;) {
            if (!held_.load(std::memory_order_relaxed) &&
                !held_.exchange(true, std::memory_order_acquire)) {
                ordered_after(&held_);
                return;
            }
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
    void unlock() {
        ordered_before(&held_);
        held_.store(false, std::memory_order_release);
    }
    // The release that a later look at the posted records must follow.
    void unlock_and_look() {
        ordered_before(&held_);
        held_.store(false);
    }
    // In a forked child, where the holder may not exist.
    void reset() { held_.store(false, std::memory_order_relaxed); }

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

  private:
    std::atomic<bool> held_{false};
};

// Records that threads posted while another held the reservation lock:
// one ring per posting thread, on cache lines of its own, written by its
// thread and emptied by whoever holds the lock.
constexpr unsigned kPostRings = 64;
constexpr uint32_t kRingBytes = 4096;  // a power of two
constexpr uint32_t kPostBytes = 256;   // the longest record that is posted

struct PostRing {
    // The owner's line: it writes head, and keeps its last look at tail.
    // Both count bytes, from the ring's first use on.  The holders read head
    // and, on the same line, the owner's thread id, which every record
    // posted here carries.
    alignas(64) std::atomic<uint32_t> head{0};
    uint32_t seen_tail = 0;
    std::atomic<uint32_t> thread_id{0};
    // The holders' line.
    alignas(64) std::atomic<uint32_t> tail{0};
    std::atomic<bool> claimed{false};
    // Record images one after another (PostImage): what of a record only
    // its thread knows.  An image does not wrap: a first word 0 says the
    // ring's end was skipped.
    alignas(64) uint8_t bytes[kRingBytes];
};

// A posted record in its ring: the record's length and type, component and
// trace point, then its payload.  The holder that places it gives it its
// place, sequence number and time, and the ring's thread id: the image is
// 20 bytes shorter than the record, and those are bytes that every record
// would carry from its thread's processor to the holder's.
struct PostImage {
    uint16_t length;  // of the record; the image is 20 bytes shorter
    uint16_t type;
    char component[4];
    uint32_t trace_point;
};
static_assert(sizeof(PostImage) == 12);
constexpr uint32_t kImageShorter = kRecordHeaderSize - sizeof(PostImage);

struct Anchor {
    // Alone on its cache line: the reserving threads write it all the time.
    alignas(64) SpinLock reserve;
    // Threads waiting for the reservation lock, or for room to post.
    alignas(64) std::atomic<unsigned> waiting{0};
    // Written by the lock holder for every record.
    alignas(64) uint32_t last_sequence = 0;
    uint8_t* write_ptr = nullptr;
    // The time counter of the record placed last: no record placed after it
    // carries a lower one (placed_time).
    uint64_t last_time = 0;
    // Other threads' records the last hold placed: a hint for the holder's
    // release (how long it waits for a poster), written by every holder and
    // read by the next, also by a thread's exit (ring_exit) and by a
    // release's later rounds.  Relaxed: no ordering rests on it (any value
    // only changes a wait), and as a plain field ThreadSanitizer saw it
    // raced between an exiting thread's hold and the main thread's.
    std::atomic<unsigned> last_placed{0};
    // Read by every record, written only by the control operations.
    alignas(64) std::atomic<unsigned> rings_in_use{0};
    // The most threads that have had rings at once: raised under the lock,
    // never lowered, so that a holder that saw too few to post knows no
    // thread posts before its release.
    std::atomic<unsigned> contenders{0};
    // Rings from the first up to this one may be in use.
    std::atomic<unsigned> ring_limit{0};
    // The processors the thread that claimed a ring last may run on.
    std::atomic<unsigned> processors{1};
    // The maximum record size as posting threads read it, without the lock.
    std::atomic<uint32_t> post_max{0};
    // Set by a holder that has placed others' records for long: the next
    // thread that posts waits for the lock, to take its place.
    std::atomic<bool> hand_off{false};
    bool initialised = false;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Mapping state.
    uint8_t* map = nullptr;
    uint8_t* map_end = nullptr;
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

// Counts the thread as waiting for the reservation lock for a scope: a
// holder may leave posted records to it.
struct Waiting {
    Waiting() { anchor.waiting.fetch_add(1); }
    ~Waiting() { anchor.waiting.fetch_sub(1); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};
inline void wait_for_reserve() {
    Waiting waiting;
    anchor.reserve.lock();
}

// Reservation lock held: writes the records that threads posted into the
// file, this thread's own first and whole, then at most `budget` of other
// threads' (all when it is ~0u).
__attribute__((visibility("hidden"))) void place_posts(unsigned budget);
// Releases the reservation lock, then places what was posted meanwhile, so
// that no posted record waits for a next record.
__attribute__((visibility("hidden"))) void release_reserve();
// In a forked child: the posted records are the parent's, the other
// threads' rings no one's.
__attribute__((visibility("hidden"))) void forget_posts();
// The maximum record size, also for posting threads (lock held).
__attribute__((visibility("hidden"))) void set_max_record(uint32_t max);

// Holds the library mutex for a scope, and with it the reservation lock, so
// that no record is reserved while the file is changed; a cancelled thread
// unwinds through the destructor, so neither is ever left held.
class Lock {
  public:
    // What was posted before goes to the file as it was: the operation may
    // change the file, stop tracing or read the file.
    Lock() : rc_(pthread_mutex_lock(&anchor.mutex)) {
        if (rc_ != 0) return;
        wait_for_reserve();
        place_posts(~0u);
    }
    ~Lock() {
        if (rc_ != 0) return;
        release_reserve();
        pthread_mutex_unlock(&anchor.mutex);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    int error() const { return rc_; }

  private:
    int rc_;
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

}  // namespace tr
