// The trace file: starting and stopping, finding space, and the record
// functions.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nodeutil/cu_info.h"
#include "tr_format.h"
#include "tr_internal.h"

namespace tr {

namespace {

constexpr uint32_t kMaxBlocks = 16;
constexpr int kMaxBlockLength = 1048576;
constexpr unsigned kMaxStrings = 32;
constexpr uint32_t kAllBits = 0xFFFFFFFFu;
constexpr char kStartComponent[4] = {'_', '_', '_', '_'};

// A nap of a wait in poll_until, with cancellation held off (see there).
// Out of line: the waits sit in the path of every record.
__attribute__((noinline)) void sleep_ms(long ms) {
    int old = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    pthread_setcancelstate(old, nullptr);
}

long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Checks `done` every `step_ms` until it holds (true) or `limit_ms` passed.
// The limit is clock time, not a count of naps: on a loaded machine each nap
// runs long (400 naps of 5 ms took over 5 s), and a reader that does not
// move must not hold the traced program longer than the limit.
// Every wait here holds the reservation lock.  A thread cancelled in a nap
// would leave it taken where no destructor gives it back (a poster's own
// hold, a control operation placing the posts before its body: every thread
// that traces then waits forever), or end inside the destructor that gives
// it back (the process is terminated).  So its naps are no cancellation
// points: a cancel is acted upon at the thread's next one instead.
template <class Done>
bool poll_until(Done done, long step_ms, long limit_ms) {
    const long until = monotonic_ms() + limit_ms;
    for (;;) {
        if (done()) return true;
        if (monotonic_ms() >= until) return false;
        sleep_ms(step_ms);
    }
}

uint32_t offset_of(const uint8_t* p) { return static_cast<uint32_t>(p - anchor.map); }
RecordHeader* rec_at(uint8_t* p) { return reinterpret_cast<RecordHeader*>(p); }

// Closes the descriptor and unmaps when start_trace does not finish, also
// when the thread is cancelled inside it.
struct StartGuard {
    int fd = -1;
    void* map = nullptr;
    size_t length = 0;
    ~StartGuard() {
        if (fd >= 0) close(fd);
        if (map != nullptr) {
            if (anchor.map == map) {  // not committed: forget the mapping
                anchor.map = anchor.map_end = anchor.write_ptr = anchor.record_area = nullptr;
                set_max_record(0);
                anchor.mapped_length = 0;
            }
            munmap(map, length);
        }
    }
};

void program_name(char out[32]) {
    std::memset(out, 0, 32);
    char args[256];
    if (cu_get_proc_args_1(getpid(), args, sizeof args) >= 0)
        std::memcpy(out, args, strnlen(args, 31));
}

uint16_t node_number() {
    cu_cluster_info_t info{};
    if (cu_get_cluster_info_1(&info) != 0) return 0;
    return static_cast<uint16_t>(info.cu_node_number);
}

// Walks the existing records from the next write position once around the
// file; true when the contents can be continued (then the last sequence
// number and the write pointer are set).
bool continue_contents(uint32_t length) {
    FileHeader* h = header();
    shared_store(h->writer_wait, uint16_t{0});
    uint32_t start = h->next_write;
    if (start < kHeaderSize || start > length || start % 4 != 0) return false;
    if (start == length) start = kHeaderSize;
    uint32_t pos = start;
    uint32_t last = 0;
    uint64_t last_time = 0;
    // At most one step per 28 bytes: a corrupt file cannot loop forever.
    for (uint32_t steps = 0; steps <= length / kMinFreeRecord + 1; ++steps) {
        RecordHeader* r = rec_at(anchor.map + pos);
        uint32_t len = r->length;
        if (len == 0 || len % 4 != 0 || len < kMinFreeRecord || len > length - pos) return false;
        if (r->sequence % 2 == 1 && r->sequence != kFreeSequence) return false;
        if (pos < start && pos + len > start) {
            if (start - pos < kMinFreeRecord) return false;
            r->type = kFree;
            r->sequence = kFreeSequence;
            r->length = start - pos;
            start = pos;
            h->next_write = start;
            break;
        }
        // A record left unfinished by an earlier run will never be finished:
        // it becomes free space, so that no writer waits for it.
        if (r->type == kInProgress) r->type = kFree;
        if (r->sequence != kFreeSequence) last = r->sequence;
        if (r->sequence != kFreeSequence && r->type != kFree) last_time = record_time(*r);
        pos += len;
        if (pos == length) pos = kHeaderSize;
        if (pos == start) break;
        if (steps == length / kMinFreeRecord + 1) return false;
    }
    anchor.last_sequence = last;
    anchor.last_time = last_time;
    anchor.write_ptr = anchor.map + start;
    return true;
}

void new_contents(uint32_t length, const char* prog) {
    FileHeader* h = header();
    std::memset(h, 0, sizeof *h);
    h->flags = host_little_endian() ? kFlagLittleEndian : 0;
    h->platform = kPlatformLinuxIntel;
    h->version = kFileVersion;
    h->node_number = node_number();
    h->first_record = kHeaderSize;
    h->tail = 1;
    h->request = 0;
    h->file_length = length;
    cu_procspeed_t speed{};
    cu_get_procspeed_1(&speed);
    std::memcpy(h->speed, &speed, sizeof h->speed);
    h->machine_id = 0;
    h->next_write = kHeaderSize;
    std::memcpy(h->program, prog, 32);
    RecordHeader* r = rec_at(anchor.map + kHeaderSize);
    std::memset(r, 0, kMinFreeRecord);
    r->length = length - kHeaderSize;
    r->type = kFree;
    r->sequence = 0;
    anchor.last_sequence = 0;
    anchor.last_time = 0;
    anchor.write_ptr = anchor.map + kHeaderSize;
}

void wait_for_tail(uint32_t sequence) {
    FileHeader* h = header();
    if (!poll_until([&] { return shared_load(h->tail) != sequence; }, 5, 2000))
        shared_store(h->tail, 1u);
}

void wait_for_reader_request() {
    FileHeader* h = header();
    shared_store(h->writer_wait, kWriterWaiting);
    if (poll_until([&] { return shared_load(h->request) == 0; }, 25, 500)) {
        shared_store(h->writer_wait, uint16_t{0});
        return;
    }
    shared_store(h->request, 0u);
    shared_store(h->tail, 1u);
}

// The kernel thread id, asked once per thread: the system call costs more
// than the rest of a record.  A forked child forgets it (forget_thread_id).
// Reached at a fixed offset from the thread pointer, not through a call per
// use (the default in a shared library): four bytes of the static block.
thread_local uint32_t t_thread_id __attribute__((tls_model("initial-exec"))) = 0;

uint32_t thread_id() {
    if (t_thread_id == 0) t_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_thread_id;
}

uint64_t now() { return cu_ctr_now(); }

// A clock that runs more than this far behind the record placed last is
// read again before the record takes that record's time: it may have been
// set back.
constexpr uint64_t kClockStepNs = 10000000;  // 10 ms

// The time a record placed now carries (reservation lock held), from the
// time its thread read before it reached the lock.  A thread that read the
// clock earlier than the thread placed last (it then waited for the lock,
// was preempted, or posted its record for a holder to place) takes that
// record's time: records' times never fall in file order, which the report
// tool's positioning and its merge of files by time rely on, and each time
// lies between the moment its trace point was reached and the moment its
// space was allocated.  A clock set back is followed: the time read under
// the lock is then below the last record's, which no wait explains.
inline uint64_t placed_time(uint64_t read) {
    if (read >= anchor.last_time) return anchor.last_time = read;
    if (anchor.last_time - read > kClockStepNs) {
        const uint64_t current = now();
        if (current < anchor.last_time) return anchor.last_time = current;
    }
    return anchor.last_time;
}

void stamp_time(RecordHeader* r) { qv::put_ne64(r->time, placed_time(now())); }

uint16_t load_type(const RecordHeader* r) {
    const uint16_t type = __atomic_load_n(&r->type, __ATOMIC_ACQUIRE);
    ordered_after(&r->type);
    return type;
}

// A long record is reserved under the reservation lock and filled by its
// thread after the lock is released; its type, stored last, says when it is
// whole.  Before its space is used again (a full lap of the file by the
// other threads) or the file is unmapped, the thread must have finished: this waits, first
// briefly at full speed (filling takes well under a microsecond), then in
// naps, up to the bound the writer allows a reader.  False when the record
// is still unfinished: it is this thread's own (a signal handler traced in
// the middle of a record), or its thread did not get to run in time.
bool wait_until_finished(const RecordHeader* r) {
    if (load_type(r) != kInProgress) return true;
    if (r->thread_id == thread_id()) return false;
    for (int i = 0; i < 200; ++i) {
        sched_yield();
        if (load_type(r) != kInProgress) return true;
    }
    return poll_until([&] { return load_type(r) != kInProgress; }, 1, 2000);
}

// Makes the record at `first` of *size bytes out of the `sum` bytes walked
// up to `end`: a rest too short for a free record of its own is the
// record's, a longer one a free record behind it.
inline RecordHeader* claim(uint8_t* first, uint8_t* end, uint32_t sum, uint32_t* size) {
    uint32_t s = *size;
    RecordHeader* rec = rec_at(first);
    __atomic_store_n(&rec->type, uint16_t{kInProgress}, __ATOMIC_RELAXED);
    anchor.last_sequence += 2;
    rec->sequence = anchor.last_sequence;
    rec->thread_id = thread_id();
    if (sum - s < kMinFreeRecord) {
        s = sum;
        rec->length = s;
        anchor.write_ptr = end == anchor.map_end ? anchor.record_area : end;
    } else {
        rec->length = s;
        RecordHeader* f = rec_at(first + s);
        f->length = sum - s;
        f->sequence = kFreeSequence;
        f->type = kFree;
        anchor.write_ptr = first + s;
    }
    // The record's length and sequence number are in place before a reader
    // can see the new write position.
    shared_store(header()->next_write, offset_of(anchor.write_ptr));
    *size = s;
    return rec;
}

// Finds room for a record of *size bytes (a multiple of 4) at the write
// pointer; returns the record (type 0xFFFF) or null when no space is given.
// Out of line: allocate_space takes the common case before it.
__attribute__((noinline)) RecordHeader* walk_for_space(uint32_t* size) {
    FileHeader* h = header();
    uint32_t s = *size;
    uint32_t request = shared_load(h->request);
    if (uint64_t{request} + s > anchor.max_record) {
        if (request == 0) return nullptr;
        wait_for_reader_request();
        if (s > anchor.max_record) return nullptr;
    }
    const uint32_t length = anchor.mapped_length;
    uint8_t* first = anchor.write_ptr;
    uint8_t* p = first;
    uint32_t sum = 0;
    bool start_overwritten = false;
    uint32_t old_pid = 0;
    uint8_t old_speed[16];
    while (sum < s) {
        if (p == anchor.map_end) {
            // Not enough room before the end: cover what was walked with one
            // free record and start again at the front.
            RecordHeader* f = rec_at(first);
            f->type = kInProgress;
            f->length = sum;
            anchor.last_sequence += 2;
            f->sequence = anchor.last_sequence;
            qv::put_ne64(f->time, anchor.last_time);
            __atomic_store_n(&f->type, uint16_t{kFree}, __ATOMIC_RELEASE);
            first = p = anchor.record_area;
            shared_store(h->next_write, kHeaderSize);
            sum = 0;
            continue;
        }
        RecordHeader* r = rec_at(p);
        uint32_t off = offset_of(p);
        if (!record_length_ok(off, r->length, kFree, length)) {
            // Our own file was written over from outside: the rest of it
            // becomes free space rather than being followed.
            r->length = length - off;
            r->type = kFree;
            r->sequence = kFreeSequence;
        }
        if (!wait_until_finished(r)) {
            // Never write over a record that is still being filled: this
            // record is dropped instead, and the walk so far left as it is.
            anchor.write_ptr = first;
            shared_store(h->next_write, offset_of(first));
            return nullptr;
        }
        if (r->sequence == shared_load(h->tail)) wait_for_tail(r->sequence);
        if (r->type == kProcessStart && r->length >= kProcessStartSize) {
            start_overwritten = true;
            old_pid = qv::get_ne32(p + kRecordHeaderSize);
            std::memcpy(old_speed, p + kRecordHeaderSize + 4, 16);
        }
        sum += r->length;
        p += r->length;
    }
    RecordHeader* rec = claim(first, p, sum, size);
    if (start_overwritten) {
        std::memcpy(h->speed, old_speed, 16);
        h->pid = old_pid;
    }
    return rec;
}

// Most records fit in the one record at the write pointer: free space ahead
// of it, or once the file has come round, a finished record at least as
// long.  That case without the walk's state; null when the walk is needed
// (the record is unfinished, the reader's tail, a process start whose pid
// and speed the header keeps, too short, or damaged).
__attribute__((always_inline)) inline RecordHeader* allocate_space_ahead(uint32_t* size) {
    FileHeader* h = header();
    const uint32_t s = *size;
    if (uint64_t{shared_load(h->request)} + s > anchor.max_record) return nullptr;
    uint8_t* p = anchor.write_ptr;
    if (p == anchor.map_end) return nullptr;
    const RecordHeader* r = rec_at(p);
    const uint32_t len = r->length;
    if (len < s || !record_length_ok(offset_of(p), len, kFree, anchor.mapped_length))
        return nullptr;
    const uint16_t type = load_type(r);
    if (type == kInProgress || type == kProcessStart) return nullptr;
    if (r->sequence == shared_load(h->tail)) return nullptr;
    return claim(p, p + len, len, size);
}

__attribute__((always_inline)) inline RecordHeader* allocate_space(uint32_t* size) {
    RecordHeader* r = allocate_space_ahead(size);
    return r != nullptr ? r : walk_for_space(size);
}

// A component id's bytes up to its end or the fourth, the rest zero.  Ids
// are a few bytes: a loop costs less than measuring and copying by calls.
inline void copy_component(char out[4], const char* id) {
    char b[4] = {};
    if ((b[0] = id[0]) != '\0' && (b[1] = id[1]) != '\0' && (b[2] = id[2]) != '\0') b[3] = id[3];
    std::memcpy(out, b, 4);
}

// Stores the component, trace point and time; the type is stored by finish().
void fill_header(RecordHeader* r, const char* component, uint32_t trace_point, uint64_t time) {
    qv::put_ne64(r->time, time);
    copy_component(r->component, component);
    r->trace_point = trace_point;
}

void finish(RecordHeader* r, uint16_t type) {
    ordered_before(&r->type);
    __atomic_store_n(&r->type, type, __ATOMIC_RELEASE);
}

void write_process_start() {
    uint32_t size = kProcessStartSize;
    RecordHeader* r = allocate_space(&size);
    if (r == nullptr) return;
    stamp_time(r);
    std::memcpy(r->component, kStartComponent, 4);
    uint8_t* p = reinterpret_cast<uint8_t*>(r);
    qv::put_ne32(p + kRecordHeaderSize, static_cast<uint32_t>(getpid()));
    cu_procspeed_t speed{};
    cu_get_procspeed_1(&speed);
    std::memcpy(p + kRecordHeaderSize + 4, &speed, 16);
    finish(r, kProcessStart);
}

bool bad_id(const char* component) { return component == nullptr || *component == '\0'; }

// ---- posted records -----------------------------------------------------------
//
// A thread that finds the reservation lock taken does not wait for it: it
// writes its whole record (time, text, every field but the place and the
// sequence number) into a ring of its own and returns; whoever holds the
// lock writes the posted records into the file, in file order, each type
// word stored last as for its own.  The lock, the write state and the
// file's lines at the write position then stay on one processor for many
// records instead of moving for each.  A thread's records keep its order:
// a holder places its own posted records before its new one.
//
// No post is left behind when every writer has returned: a poster tries the
// lock after posting, and a holder looks at the posts again after its
// release (both sequentially consistent, so one of them sees the other) and
// leaves them only to a thread that is waiting for the lock.  A full ring,
// or a record too long for a ring, waits for the lock.

PostRing g_rings[kPostRings];

struct ThreadPosts {
    PostRing* ring;
    unsigned claim_retry;  // records until a thread left without a ring tries again
    bool posting;          // filling a slot: a signal handler that traces then waits
    bool new_ring;         // claimed on this call: counted once the lock is held
};
thread_local ThreadPosts t_posts __attribute__((tls_model("initial-exec"))) = {};

pthread_key_t g_ring_key;
pthread_once_t g_ring_key_once = PTHREAD_ONCE_INIT;

// Other threads' records a holder places per hold, and the holds it takes
// after its release: what keeps its own caller from being held up long.
// After kLookRounds it leaves the rest to a thread that waits for the lock,
// if there is one; after kHandOffRounds it asks the next poster to wait.
// A hold places as many as seven busy threads post meanwhile (a smaller
// budget handed the lock on every few hundred records, and eight threads
// recorded a third less).
constexpr unsigned kPlaceBudget = 1024;
constexpr unsigned kLookRounds = 2;
constexpr unsigned kHandOffRounds = 16;
// The moment a holder gives a poster to take the lock after its release,
// unless its hold placed this many of others' records (grace_spins).
constexpr unsigned kGraceSpins = 16;
constexpr unsigned kBusyHold = 200;
// Threads post once two have had rings at once: a post costs its thread
// no clock read and moves 20 bytes less than a record, so two threads
// record more posting than handing the lock to each other for every
// record.
constexpr unsigned kPostingThreads = 2;

// Writes one posted image into the file (lock held), with its thread's id
// and the time the holder read after it saw the image posted: a time at
// which the trace point had been reached, before the record's allocation.
void place_image(const uint8_t* img, uint32_t thread, uint64_t time) {
    const PostImage* im = reinterpret_cast<const PostImage*>(img);
    if (anchor.max_record == 0) return;
    const uint32_t length = im->length;
    uint32_t size = length;
    RecordHeader* r = walk_for_space(&size);
    if (r == nullptr) return;
    std::memcpy(r->component, im->component, sizeof r->component);
    r->thread_id = thread;
    qv::put_ne64(r->time, placed_time(time));
    r->trace_point = im->trace_point;
    std::memcpy(reinterpret_cast<uint8_t*>(r) + kRecordHeaderSize, img + sizeof(PostImage),
                length - kRecordHeaderSize);
    finish(r, im->type);
}

// Starts fetching the images between byte counts t and h of `ring`.
void prefetch_images(const PostRing& ring, uint32_t t, uint32_t h) {
    for (uint32_t d = 0; d < h - t && d < 1024; d += 64)
        __builtin_prefetch(ring.bytes + (t + d) % kRingBytes);
}

// Places the images of `ring` from byte count t up to h, or `budget`
// records, with the time `time`; returns the byte count reached.
uint32_t place_images(const PostRing& ring, uint32_t t, uint32_t h, unsigned& budget,
                      uint64_t time) {
    const uint32_t thread = ring.thread_id.load(std::memory_order_relaxed);
    while (t != h && budget != 0) {
        const uint32_t at = t % kRingBytes;
        if (qv::get_ne32(ring.bytes + at) == 0) {  // the end of the ring was skipped
            t += kRingBytes - at;
            continue;
        }
        place_image(ring.bytes + at, thread, time);
        t += reinterpret_cast<const PostImage*>(ring.bytes + at)->length - kImageShorter;
        --budget;
    }
    return t;
}

// Gives the ring's bytes up to byte count t back to its owner.
void release_images(PostRing& ring, uint32_t t) {
    ordered_before(&ring.tail);
    ring.tail.store(t, std::memory_order_release);
}

unsigned place_ring(PostRing& ring, unsigned budget) {
    const uint32_t t = ring.tail.load(std::memory_order_relaxed);
    const uint32_t h = ring.head.load();
    if (t == h) return 0;
    ordered_after(&ring.head);
    prefetch_images(ring, t, h);
    const unsigned before = budget;
    // Read after the head: every record up to it was posted by then.
    const uint64_t time = now();
    release_images(ring, place_images(ring, t, h, budget, time));
    return before - budget;
}

// At the exit of a thread that had a ring: its posts go to the file, and
// the ring to the next thread that needs one.
void ring_exit(void* p) {
    PostRing* ring = static_cast<PostRing*>(p);
    wait_for_reserve();
    place_posts(~0u);
    place_ring(*ring, ~0u);
    if (t_posts.ring == ring) t_posts.ring = nullptr;
    ordered_before(&ring->claimed);
    ring->claimed.store(false);
    anchor.rings_in_use.fetch_sub(1);
    release_reserve();
}

void make_ring_key() { pthread_key_create(&g_ring_key, ring_exit); }

// The ring of this thread, claimed the first time it finds the lock held.
// Null on that call, which waits for the lock: a holder that saw no ring in
// use then releases before any post of this thread (release_reserve).
PostRing* own_ring() {
    if (t_posts.ring != nullptr) return t_posts.ring;
    if (t_posts.claim_retry != 0) {
        --t_posts.claim_retry;
        return nullptr;
    }
    pthread_once(&g_ring_key_once, make_ring_key);
    for (PostRing& r : g_rings) {
        bool free = false;
        if (r.claimed.load(std::memory_order_relaxed) ||
            !r.claimed.compare_exchange_strong(free, true))
            continue;
        ordered_after(&r.claimed);
        r.seen_tail = r.tail.load(std::memory_order_acquire);
        ordered_after(&r.tail);
        anchor.rings_in_use.fetch_add(1);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
            anchor.processors.store(static_cast<unsigned>(CPU_COUNT(&cpus)),
                                    std::memory_order_relaxed);
        const unsigned limit = static_cast<unsigned>(&r - g_rings) + 1;
        unsigned seen = anchor.ring_limit.load();
        while (seen < limit && !anchor.ring_limit.compare_exchange_weak(seen, limit)) {
        }
        t_posts.ring = &r;
        t_posts.new_ring = true;
        pthread_setspecific(g_ring_key, &r);
        return nullptr;
    }
    t_posts.claim_retry = 4096;  // all taken: wait for the lock a while
    return nullptr;
}

enum class Posted { kDone, kWait, kLockHeld };

// Lock taken by another: posts the record instead of waiting.  kDone when
// the call is over (`rc` its result), kWait when the caller must wait for
// the lock, kLockHeld when it has it.  `fill` runs only for a posted record.
template <class SizeOf, class Fill>
Posted post(const char* component, uint32_t trace_point, uint16_t type, SizeOf& size_of, Fill& fill,
            int& rc) {
    rc = 0;
    const uint32_t max = anchor.post_max.load(std::memory_order_relaxed);
    if (max == 0) return Posted::kDone;
    uint32_t size = 0;
    rc = size_of(max, size);
    if (rc != 0) return Posted::kDone;
    if (size > kPostBytes || t_posts.posting) return Posted::kWait;
    PostRing* ring = own_ring();
    if (ring == nullptr || anchor.contenders.load(std::memory_order_acquire) < kPostingThreads)
        return Posted::kWait;
    const uint32_t h = ring->head.load(std::memory_order_relaxed);
    const uint32_t at = h % kRingBytes;
    const uint32_t bytes = size - kImageShorter;
    const uint32_t skip = at + bytes > kRingBytes ? kRingBytes - at : 0;
    const uint32_t need = skip + bytes;
    if (h + need - ring->seen_tail > kRingBytes) {
        // A full ring: room comes when a holder takes this thread's records,
        // or this thread takes the lock and places them itself.  Counted as
        // waiting until then, and the post's own try of the lock follows.
        Waiting waiting;
        for (unsigned spins = 0;; ++spins) {
            ring->seen_tail = ring->tail.load(std::memory_order_acquire);
            ordered_after(&ring->tail);
            if (h + need - ring->seen_tail <= kRingBytes) break;
            if (anchor.reserve.try_lock()) return Posted::kLockHeld;
            if (spins >= 64)
                sched_yield();
            else
                SpinLock::relax();
        }
    }
    t_posts.posting = true;
    if (skip != 0) qv::put_ne32(ring->bytes + at, 0);
    uint8_t* img = ring->bytes + (h + skip) % kRingBytes;
    PostImage* im = reinterpret_cast<PostImage*>(img);
    im->length = static_cast<uint16_t>(size);
    im->type = type;
    copy_component(im->component, component);
    im->trace_point = trace_point;
    fill(img + sizeof(PostImage), size);
    if (ring->thread_id.load(std::memory_order_relaxed) != t_thread_id)
        ring->thread_id.store(t_thread_id, std::memory_order_relaxed);
    ordered_before(&ring->head);
    ring->head.store(h + need);
    t_posts.posting = false;
    if (anchor.reserve.try_lock()) {
        place_posts(kPlaceBudget);
        release_reserve();
    } else if (anchor.hand_off.load(std::memory_order_relaxed)) {
        wait_for_reserve();
        anchor.hand_off.store(false, std::memory_order_relaxed);
        place_posts(kPlaceBudget);
        release_reserve();
    }
    return Posted::kDone;
}

}  // namespace

void forget_thread_id() { t_thread_id = 0; }

void set_max_record(uint32_t max) {
    anchor.max_record = max;
    anchor.post_max.store(max, std::memory_order_relaxed);
}

// True when a ring in use holds posted records.  Sequentially consistent,
// after the release: a poster that then found the lock held stored its head
// before.
static bool any_posts() {
    const unsigned limit = anchor.ring_limit.load();
    for (unsigned i = 0; i < limit; ++i)
        if (g_rings[i].head.load() != g_rings[i].tail.load(std::memory_order_relaxed)) return true;
    return false;
}

void place_posts(unsigned budget) {
    if (t_posts.ring != nullptr) place_ring(*t_posts.ring, ~0u);
    // The lines of the other threads' rings are on their processors: all
    // rings are looked at, and all their records fetched, before the first
    // is placed, so that the fetches overlap instead of following each other.
    struct Taken {
        PostRing* ring;
        uint32_t tail, head;
    } taken[kPostRings];
    unsigned rings = 0;
    const unsigned limit = anchor.ring_limit.load();
    for (unsigned i = 0; i < limit; ++i) {
        PostRing& ring = g_rings[i];
        const uint32_t t = ring.tail.load(std::memory_order_relaxed);
        const uint32_t h = ring.head.load();
        if (h == t) continue;
        ordered_after(&ring.head);
        prefetch_images(ring, t, h);
        taken[rings++] = {&ring, t, h};
    }
    anchor.last_placed.store(0, std::memory_order_relaxed);
    if (rings == 0) return;
    // One clock read for all of them, after their heads: each was posted
    // before it, and placed after.
    const uint64_t time = now();
    const unsigned before = budget;
    for (unsigned k = 0; k < rings; ++k) {
        const Taken& q = taken[k];
        release_images(*q.ring, place_images(*q.ring, q.tail, q.head, budget, time));
    }
    anchor.last_placed.store(before - budget, std::memory_order_relaxed);
}

// How long a holder that finds posts after its release waits for a poster
// to take the lock.  A hold that placed many of others' records
// (kBusyHold) shows threads posting faster than one holder places them;
// where every posting thread has a processor of its own, such a poster is
// running and tries the lock at once, so the holder takes the lock back at
// once (eight threads on eight processors recorded 45-48 M records/s
// waiting, 50-55 M not).  Otherwise it waits: a thread that posts seldom
// then places its records itself, from its own lines, when it takes the
// lock (two threads 13 M waiting, 6.5 M not; printf records of eight
// threads, posted at a third of the rate, 16-25 M waiting, 15-18 M not),
// and with more threads than processors a holder may lose its processor
// while it holds the lock (eight threads on two processors 12 M waiting,
// 8 M not).
static unsigned grace_spins(unsigned placed) {
    const unsigned posters = anchor.rings_in_use.load(std::memory_order_relaxed);
    const bool busy =
        placed >= kBusyHold && posters <= anchor.processors.load(std::memory_order_relaxed);
    return busy ? 0 : kGraceSpins;
}

void release_reserve() {
    // No thread posts yet: none can post before this release (contenders).
    if (anchor.contenders.load(std::memory_order_relaxed) < kPostingThreads) {
        anchor.reserve.unlock();
        return;
    }
    for (unsigned round = 0;; ++round) {
        const unsigned placed = anchor.last_placed.load(std::memory_order_relaxed);
        anchor.reserve.unlock_and_look();
        if (!any_posts()) {
            if (round >= kHandOffRounds) anchor.hand_off.store(false, std::memory_order_relaxed);
            return;
        }
        // A poster tries the lock after posting: given a moment, it places
        // them itself, from its own lines, or another holder has the lock
        // and places them.
        bool taken = false;
        const unsigned grace = grace_spins(placed);
        for (unsigned i = 0; i < grace && !taken; ++i) {
            SpinLock::relax();
            taken = anchor.reserve.held();
        }
        if (taken || !any_posts()) return;
        // A waiting thread takes the lock after this release: it places them.
        if (round >= kLookRounds && anchor.waiting.load() != 0) return;
        // Others post as fast as this thread places: the next of them waits
        // for the lock instead, and this one leaves once it is waiting.
        if (round == kHandOffRounds) anchor.hand_off.store(true);
        if (!anchor.reserve.try_lock()) return;  // the holder looks after its release
        place_posts(kPlaceBudget);
    }
}

void forget_posts() {
    unsigned in_use = 0;
    for (PostRing& r : g_rings) {
        // Only what differs is written: the child's pages stay shared.
        const uint32_t h = r.head.load(std::memory_order_relaxed);
        if (r.tail.load(std::memory_order_relaxed) != h) r.tail.store(h, std::memory_order_relaxed);
        if (&r == t_posts.ring) {
            r.seen_tail = h;
            ++in_use;
        } else if (r.claimed.load(std::memory_order_relaxed)) {
            r.claimed.store(false, std::memory_order_relaxed);
        }
    }
    anchor.rings_in_use.store(in_use);
    anchor.waiting.store(0);
    anchor.hand_off.store(false);
}

int start_trace() {
    if (anchor.map != nullptr) return 0;
    StartGuard g;
    int fd;
    // Never follow a symbolic link: the file is written with our rights.
    do {
        fd = open(anchor.file_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        if (e == EFAULT || e == EINVAL) return set_error_str(TR_BAD_FILENAME, 17, anchor.file_name);
        if (e == ENOSPC) return set_error(TR_NO_SPACE, 36);
        return set_error_int(TR_OPEN_FAILED, 18, e);
    }
    g.fd = fd;
    struct statfs fs {};
    if (fstatfs(fd, &fs) == 0 && fs.f_type == 0) return set_error(TR_STAT_FAILED, 35);
    struct stat st {};
    int src = fstat(fd, &st);
    if (src != 0) return set_error_int(TR_STAT_FAILED, 19, src);
    if (!S_ISREG(st.st_mode)) return set_error_str(TR_NOT_REGULAR_FILE, 20, anchor.file_name);
    const uint64_t page = static_cast<uint64_t>(anchor.page_size);
    uint64_t want = (uint64_t{anchor.requested_size} + page - 1) / page * page;
    if (want < 4096) want = 4096;
    uint64_t cur = static_cast<uint64_t>(st.st_size);
    bool fresh = false;
    if (want != cur) {
        fresh = true;
        struct statfs sfs {};
        if (fstatfs(fd, &sfs) != 0) return set_error_int(TR_RESIZE_FAILED, 22, errno);
        uint64_t reserve = static_cast<uint64_t>(sfs.f_blocks) / 100;
        uint64_t avail = static_cast<uint64_t>(sfs.f_bfree) < reserve
                             ? 0
                             : static_cast<uint64_t>(sfs.f_bsize) *
                                   (static_cast<uint64_t>(sfs.f_bfree) - reserve);
        if (avail < 4096)
            want = 4096;
        else if (avail < want)
            want = avail / 4 * 4;
        if (want > cur) {
            uint8_t buf[512];
            uint64_t pos = cur;
            while (pos < want) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - pos));
                for (size_t k = 0; k < n; ++k) buf[k] = static_cast<uint8_t>((pos + k) % 256);
                ssize_t w = pwrite(fd, buf, n, static_cast<off_t>(pos));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && (errno == ENOSPC || errno == EDQUOT)) {
                    want = pos / page * page;
                    if (want < 4096) return set_error(TR_NO_SPACE, 36);
                    if (ftruncate(fd, static_cast<off_t>(want)) != 0)
                        return set_error_int(TR_RESIZE_FAILED, 22, errno);
                    break;
                }
                if (w <= 0) return set_error_int(TR_CLEAR_FAILED, 23, w < 0 ? errno : EIO);
                pos += static_cast<uint64_t>(w);
            }
        } else {
            want = cur;  // an existing larger file is used whole
        }
        fsync(fd);
    }
    if (want > 0xFFFFFFFFull - page) want = (0xFFFFFFFFull - page) / page * page;
    void* m = mmap(nullptr, static_cast<size_t>(want), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return set_error_int(TR_MMAP_FAILED, 21, errno);
    g.map = m;
    g.length = static_cast<size_t>(want);
    close(fd);
    g.fd = -1;
    const uint32_t length = static_cast<uint32_t>(want);
    anchor.map = static_cast<uint8_t*>(m);
    anchor.map_end = anchor.map + length;
    anchor.record_area = anchor.map + kHeaderSize;
    anchor.mapped_length = length;
    char prog[32];
    program_name(prog);
    FileHeader* h = header();
    bool continued = !fresh && h->flags == (host_little_endian() ? kFlagLittleEndian : 0) &&
                     (h->flags & kFlag64Bit) == 0 && strncmp(h->program, prog, 32) == 0 &&
                     h->version == kFileVersion && h->file_length == length &&
                     h->node_number == node_number() && continue_contents(length);
    if (!continued) new_contents(length, prog);
    set_max_record((length - kHeaderSize) / 2 / 4 * 4);
    h->pid = static_cast<uint32_t>(getpid());
    std::memcpy(h->program, prog, 32);
    g.map = nullptr;  // the mapping is the library's now
    write_process_start();
    return 0;
}

void stop_trace(bool update_header) {
    if (anchor.map == nullptr) return;
    bool unmap = true;
    if (update_header) {
        // Threads may still be filling records they reserved: the mapping
        // goes only once they are done.  One that does not finish in time
        // keeps it (a mapping left behind rather than a thread writing into
        // freed memory).  A forked child has no such threads.
        for (uint8_t* p = anchor.record_area; p < anchor.map_end;) {
            RecordHeader* r = rec_at(p);
            if (!record_length_ok(offset_of(p), r->length, kFree, anchor.mapped_length)) break;
            if (!wait_until_finished(r)) unmap = false;
            p += r->length;
        }
        shared_store(header()->writer_wait, uint16_t{0});
        msync(anchor.map, anchor.mapped_length, MS_SYNC);
    }
    if (unmap) munmap(anchor.map, anchor.mapped_length);
    anchor.map = anchor.map_end = anchor.write_ptr = anchor.record_area = nullptr;
    set_max_record(0);
    anchor.mapped_length = 0;
}

}  // namespace tr

using namespace tr;

namespace {

// The longest record filled under the reservation lock.  A record's lines
// are then written by one processor only: filled after the lock, the end of
// one record was written by its thread while the next thread wrote the
// header after it on the same line, and each waited for the line in turn
// (eight threads recorded a third of what one did).  Longer records, rare,
// would keep the lock too long.
constexpr uint32_t kFillUnderLock = 256;

// Writes one record, reserved under the reservation lock.  `size_of(max,
// size)` decides the record's size from the maximum record size (or returns
// a record code); `fill(payload, size)` stores the payload (from offset 32
// of the record); the type is
// stored last, with release order.
template <class SizeOf, class Fill>
int write_record(const char* component, uint32_t trace_point, uint16_t type, SizeOf size_of,
                 Fill fill) {
    thread_id();  // asked before the lock is taken
    // So is the time, while threads do not post: reading the clock costs as
    // much as the rest of a small record, and they hand the lock to each
    // other for every record.  The record has the time its trace point was
    // reached, or the later time of the record placed before it
    // (placed_time).  A record that is posted takes the time its holder
    // reads when it places it (the time of its allocation), so a posting
    // thread reads the clock only once it has the lock.
    const bool timed = anchor.contenders.load(std::memory_order_relaxed) < kPostingThreads;
    uint64_t time = timed ? now() : 0;
    if (!anchor.reserve.try_lock()) {
        int rc = 0;
        switch (post(component, trace_point, type, size_of, fill, rc)) {
            case Posted::kDone:
                return rc;
            case Posted::kWait:
                wait_for_reserve();
                if (t_posts.new_ring) {
                    t_posts.new_ring = false;
                    const unsigned rings = anchor.rings_in_use.load();
                    if (rings > anchor.contenders.load(std::memory_order_relaxed))
                        anchor.contenders.store(rings, std::memory_order_release);
                }
                break;
            case Posted::kLockHeld:
                break;
        }
    }
    RecordHeader* r;
    uint32_t size = 0;
    {
        // Until enough threads have found the lock taken, none posts.
        const bool posters = anchor.contenders.load(std::memory_order_relaxed) >= kPostingThreads;
        struct Release {
            bool posters;
            ~Release() {
                if (posters)
                    release_reserve();
                else
                    anchor.reserve.unlock();
            }
        } release{posters};
        if (posters) place_posts(kPlaceBudget);
        if (anchor.max_record == 0) return 0;
        int rc = size_of(anchor.max_record, size);
        if (rc != 0) return rc;
        // The record at the write pointer is tried first only while no
        // thread posts: with posting threads a holder that left sooner had
        // two threads take the lock from each other for nearly every record
        // instead of one placing the other's posts (two threads recorded a
        // quarter less).
        r = posters ? walk_for_space(&size) : allocate_space(&size);
        if (r == nullptr) return 0;
        time = placed_time(timed ? time : now());
        if (size <= kFillUnderLock) {
            fill_header(r, component, trace_point, time);
            fill(reinterpret_cast<uint8_t*>(r) + kRecordHeaderSize, size);
            finish(r, type);
            return 0;
        }
    }
    fill_header(r, component, trace_point, time);
    fill(reinterpret_cast<uint8_t*>(r) + kRecordHeaderSize, size);
    finish(r, type);
    return 0;
}

// Records of n 32-bit or 64-bit values (T is uint32_t or uint64_t), the
// count cut to what fits the maximum record size.
template <class T>
int record_values(const char* component, uint32_t trace_point, unsigned n, va_list ap) {
    if (bad_id(component)) return TR_NO_COMPONENT_ID;
    constexpr uint32_t width = sizeof(T);
    unsigned kept = 0;
    return write_record(
        component, trace_point, width == 4 ? kValues32 : kValues64,
        [&](uint32_t max, uint32_t& size) {
            kept = std::min<unsigned>(n, (max - 36) / width);
            size = 36 + width * kept;
            return 0;
        },
        [&](uint8_t* payload, uint32_t) {
            qv::put_ne32(payload, kept);
            for (unsigned i = 0; i < kept; ++i) {
                T v = va_arg(ap, T);
                std::memcpy(payload + 4 + width * i, &v, width);
            }
        });
}

int record_data(const char* component, uint32_t trace_point, unsigned n, va_list ap) {
    if (bad_id(component)) return TR_NO_COMPONENT_ID;
    if (n > kMaxBlocks) return TR_TOO_MANY_BLOCKS;
    const void* ptr[kMaxBlocks];
    int len[kMaxBlocks];
    for (unsigned i = 0; i < n; ++i) {
        ptr[i] = va_arg(ap, const void*);
        len[i] = va_arg(ap, int);
    }
    unsigned kept = 0;
    return write_record(
        component, trace_point, kData,
        [&](uint32_t max, uint32_t& size) {
            for (unsigned i = 0; i < n; ++i) {
                if (ptr[i] == nullptr) return static_cast<int>(TR_NULL_BLOCK);
                if (len[i] < 0 || len[i] > kMaxBlockLength)
                    return static_cast<int>(TR_BAD_BLOCK_LENGTH);
            }
            uint64_t total = 36;
            for (kept = 0; kept < n; ++kept) {
                uint64_t next = total + 4 + round4(static_cast<uint32_t>(len[kept]));
                if (next > max) break;
                total = next;
            }
            size = static_cast<uint32_t>(total);
            return 0;
        },
        [&](uint8_t* payload, uint32_t) {
            qv::put_ne32(payload, kept);
            uint8_t* p = payload + 4;
            for (unsigned i = 0; i < kept; ++i) {
                qv::put_ne32(p, static_cast<uint32_t>(len[i]));
                std::memcpy(p + 4, ptr[i], static_cast<size_t>(len[i]));
                p += 4 + round4(static_cast<uint32_t>(len[i]));
            }
        });
}

int record_strings(const char* component, uint32_t trace_point, unsigned n,
                   const char* const* strs) {
    size_t lens[kMaxStrings];
    for (unsigned i = 0; i < n; ++i) lens[i] = std::strlen(strs[i]) + 1;
    unsigned kept = 0;
    uint32_t bytes = 0;
    return write_record(
        component, trace_point, kStrings,
        [&](uint32_t max, uint32_t& size) {
            // Only whole strings, and only as many as keep the record within
            // the maximum record size, so that the record is written.
            uint64_t sum = 0;
            for (kept = 0; kept < n; ++kept) {
                if (40 + round4(sum + lens[kept]) > max) break;
                sum += lens[kept];
            }
            bytes = static_cast<uint32_t>(sum);
            size = 40 + round4(sum);
            return 0;
        },
        [&](uint8_t* payload, uint32_t) {
            qv::put_ne32(payload, kept);
            qv::put_ne32(payload + 4, bytes);
            uint8_t* p = payload + 8;
            for (unsigned i = 0; i < kept; ++i) {
                std::memcpy(p, strs[i], lens[i]);
                p += lens[i];
            }
        });
}

int record_strings_v(const char* component, uint32_t trace_point, unsigned n, va_list ap) {
    if (bad_id(component)) return TR_NO_COMPONENT_ID;
    if (n < 1 || n > kMaxStrings) return TR_TOO_MANY_STRINGS;
    const char* strs[kMaxStrings];
    for (unsigned i = 0; i < n; ++i) {
        strs[i] = va_arg(ap, const char*);
        if (strs[i] == nullptr || *strs[i] == '\0') return TR_NULL_STRING;
    }
    return record_strings(component, trace_point, n, strs);
}

int record_vfmt(const char* component, uint32_t trace_point, const char* format, va_list ap) {
    if (bad_id(component)) return TR_NO_COMPONENT_ID;
    if (format == nullptr || *format == '\0') return TR_NULL_FORMAT;
    // Formatted before the lock is taken, into this thread's own buffer:
    // the text's length decides the record's size.
    thread_local char text[kFormatBuffer];
    int t = format_text(text, kFormatBuffer, format, ap);
    if (t < 0) t = 0;
    uint32_t text_len = std::min<uint32_t>(static_cast<uint32_t>(t), kFormatBuffer - 1);
    return write_record(
        component, trace_point, kStrings,
        [&](uint32_t max, uint32_t& size) {
            size = 40 + round4(text_len + 1);
            if (size > max) {
                size = max;
                text_len = max - 41;
            }
            return 0;
        },
        [&](uint8_t* payload, uint32_t) {
            qv::put_ne32(payload, 1);
            qv::put_ne32(payload + 4, text_len + 1);
            std::memcpy(payload + 8, text, text_len);
            payload[8 + text_len] = '\0';
        });
}

}  // namespace

// The two entry points of a record kind that takes a count and then its
// items: as arguments, or as a variable-argument list.
#define TR_COUNTED_RECORD(name, inner)                                                  \
    int name##_1(const char* component_id, uint32_t trace_point, unsigned int n, ...) { \
        va_list ap;                                                                     \
        va_start(ap, n);                                                                \
        int rc = inner(component_id, trace_point, n, ap);                               \
        va_end(ap);                                                                     \
        return rc;                                                                      \
    }                                                                                   \
    int name##_v_1(const char* component_id, uint32_t trace_point, unsigned int n,      \
                   va_list items) {                                                     \
        va_list ap;                                                                     \
        va_copy(ap, items);                                                             \
        int rc = inner(component_id, trace_point, n, ap);                               \
        va_end(ap);                                                                     \
        return rc;                                                                      \
    }

extern "C" {

int tr_record_id_1(const char* component_id, uint32_t trace_point) {
    if (bad_id(component_id)) return TR_NO_COMPONENT_ID;
    return write_record(
        component_id, trace_point, kId,
        [](uint32_t, uint32_t& size) {
            size = kRecordHeaderSize;
            return 0;
        },
        [](uint8_t*, uint32_t) {});
}

TR_COUNTED_RECORD(tr_record_data, record_data)

TR_COUNTED_RECORD(tr_record_values_32, record_values<uint32_t>)

int tr_record_int32_1(const char* c, uint32_t tp, int32_t v) {
    return tr_record_values_32_1(c, tp, 1, v);
}
int tr_record_uint32_1(const char* c, uint32_t tp, uint32_t v) {
    return tr_record_values_32_1(c, tp, 1, v);
}
int tr_record_int32_2_1(const char* c, uint32_t tp, int32_t a, int32_t b) {
    return tr_record_values_32_1(c, tp, 2, a, b);
}
int tr_record_uint32_2_1(const char* c, uint32_t tp, uint32_t a, uint32_t b) {
    return tr_record_values_32_1(c, tp, 2, a, b);
}

TR_COUNTED_RECORD(tr_record_values_64, record_values<uint64_t>)

int tr_record_int64_1(const char* c, uint32_t tp, int64_t v) {
    return tr_record_values_64_1(c, tp, 1, static_cast<uint64_t>(v));
}
int tr_record_uint64_1(const char* c, uint32_t tp, uint64_t v) {
    return tr_record_values_64_1(c, tp, 1, v);
}
int tr_record_int64_2_1(const char* c, uint32_t tp, int64_t a, int64_t b) {
    return tr_record_values_64_1(c, tp, 2, static_cast<uint64_t>(a), static_cast<uint64_t>(b));
}
int tr_record_uint64_2_1(const char* c, uint32_t tp, uint64_t a, uint64_t b) {
    return tr_record_values_64_1(c, tp, 2, a, b);
}

TR_COUNTED_RECORD(tr_record_strings, record_strings_v)

int tr_record_string_1(const char* component_id, const char* string) {
    if (bad_id(component_id)) return TR_NO_COMPONENT_ID;
    if (string == nullptr || *string == '\0') return TR_NULL_STRING;
    return record_strings(component_id, kAllBits, 1, &string);
}

int tr_record_fmt_string_1(const char* component_id, uint32_t trace_point, const char* format,
                           ...) {
    va_list ap;
    va_start(ap, format);
    int rc = record_vfmt(component_id, trace_point, format, ap);
    va_end(ap);
    return rc;
}

int tr_record_vfmt_string_1(const char* component_id, uint32_t trace_point, const char* format,
                            va_list args) {
    va_list ap;
    va_copy(ap, args);
    int rc = record_vfmt(component_id, trace_point, format, ap);
    va_end(ap);
    return rc;
}

int tr_record_printf_1(const char* component_id, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int rc = record_vfmt(component_id, kAllBits, format, ap);
    va_end(ap);
    return rc;
}

int tr_record_vprintf_1(const char* component_id, const char* format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    int rc = record_vfmt(component_id, kAllBits, format, ap);
    va_end(ap);
    return rc;
}

int tr_record_error_1(const char* component_id, uint32_t trace_point, const char* routine,
                      uint32_t line, const char* file, cu_error_t** error) {
    if (bad_id(component_id)) return TR_NO_COMPONENT_ID;
    cu_error_t* err = nullptr;
    bool fetched = false;
    if (error != nullptr && *error != nullptr) {
        err = *error;
    } else {
        if (cu_get_error_1(&err) != 0 || err == nullptr) return 0;
        fetched = true;
    }
    int rc = 0;
    if (err->cu_error_id != 0) {
        // Strings are measured before the lock is taken.
        const char* strs[5] = {routine, file, err->cu_ffdc_id, err->cu_msg_cat,
                               err->cu_msg_default};
        uint64_t size = kErrorFixedSize + uint64_t{kErrorArgSize} * err->cu_arg_cnt;
        for (const char* s : strs)
            if (s != nullptr) size += std::strlen(s) + 1;
        for (unsigned i = 0; i < err->cu_arg_cnt; ++i)
            if (err->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR &&
                err->cu_args[i].cu_arg_value.cu_arg_char_str)
                size += std::strlen(err->cu_args[i].cu_arg_value.cu_arg_char_str) + 1;
        if (size <= 0xFFFFFF00ull) {
            rc = write_record(
                component_id, trace_point, kError,
                [&](uint32_t, uint32_t& sz) {
                    sz = round4(size);
                    return 0;
                },
                [&](uint8_t* payload, uint32_t) {
                    // Offsets of the record's fields from its start.
                    auto field = [&](uint32_t offset) {
                        return payload + (offset - kRecordHeaderSize);
                    };
                    uint32_t at = kErrorFixedSize + kErrorArgSize * err->cu_arg_cnt;
                    auto copy = [&](const char* s) -> uint32_t {
                        if (s == nullptr) return 0;
                        uint32_t off = at;
                        size_t n = std::strlen(s) + 1;
                        std::memcpy(field(at), s, n);
                        at += static_cast<uint32_t>(n);
                        return off;
                    };
                    qv::put_ne32(field(kErrId), static_cast<uint32_t>(err->cu_error_id));
                    qv::put_ne32(field(kErrLine), line);
                    qv::put_ne32(field(kErrRoutine), copy(routine));
                    qv::put_ne32(field(kErrFile), copy(file));
                    qv::put_ne32(field(kErrFfdc), copy(err->cu_ffdc_id));
                    qv::put_ne32(field(kErrSet), static_cast<uint32_t>(err->cu_msg_set));
                    qv::put_ne32(field(kErrNum), static_cast<uint32_t>(err->cu_msg_num));
                    qv::put_ne32(field(kErrCatalogue), copy(err->cu_msg_cat));
                    qv::put_ne32(field(kErrDefault), copy(err->cu_msg_default));
                    qv::put_ne32(field(kErrArgCount), err->cu_arg_cnt);
                    for (unsigned i = 0; i < err->cu_arg_cnt; ++i) {
                        const cu_error_arg_t& a = err->cu_args[i];
                        uint8_t* slot = field(kErrArgs + kErrorArgSize * i);
                        qv::put_ne32(slot, static_cast<uint32_t>(a.cu_arg_type));
                        std::memset(slot + 4, 0, 8);
                        switch (a.cu_arg_type) {
                            case CU_ERROR_ARG_INT:
                                qv::put_ne32(slot + 4,
                                             static_cast<uint32_t>(a.cu_arg_value.cu_arg_int));
                                break;
                            case CU_ERROR_ARG_LONG:
                                qv::put_ne64(slot + 4,
                                             static_cast<uint64_t>(a.cu_arg_value.cu_arg_long));
                                break;
                            case CU_ERROR_ARG_LONG_LONG:
                                qv::put_ne64(slot + 4, static_cast<uint64_t>(
                                                           a.cu_arg_value.cu_arg_long_long));
                                break;
                            case CU_ERROR_ARG_DOUBLE:
                                std::memcpy(slot + 4, &a.cu_arg_value.cu_arg_double, 8);
                                break;
                            case CU_ERROR_ARG_LONG_DOUBLE: {
                                // Eight value bytes: a long double is kept as a double.
                                double d = static_cast<double>(a.cu_arg_value.cu_arg_long_double);
                                std::memcpy(slot + 4, &d, 8);
                                break;
                            }
                            case CU_ERROR_ARG_CHAR_STR:
                                qv::put_ne32(slot + 4, copy(a.cu_arg_value.cu_arg_char_str));
                                break;
                            case CU_ERROR_ARG_VOID_PTR:
                                qv::put_ne64(slot + 4, reinterpret_cast<uintptr_t>(
                                                           a.cu_arg_value.cu_arg_void_ptr));
                                break;
                        }
                    }
                });
        }
    }
    if (fetched) {
        if (error == nullptr)
            cu_rel_error_1(err);
        else
            *error = err;
    }
    return rc;
}

}  // extern "C"
