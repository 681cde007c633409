// Opening trace files and the per-file reader threads.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ringdump.h"

namespace rd {

using tr::FileHeader;
using tr::RecordHeader;
using tr::shared_load;
using tr::shared_store;

namespace {

constexpr uint32_t kAttachRequest = 0x3FFFFFFF;
constexpr size_t kResumeBelow = 399999;

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const RecordHeader* rec_at(TraceFile& f, uint32_t off) {
    return reinterpret_cast<const RecordHeader*>(f.map + off);
}

// Reads a record's header fields once: the writer may change them.
struct Snapshot {
    uint32_t length;
    uint16_t type;
    uint32_t sequence;
};
Snapshot snap(TraceFile& f, uint32_t off) {
    const RecordHeader* r = rec_at(f, off);
    Snapshot s;
    s.length = __atomic_load_n(&r->length, __ATOMIC_ACQUIRE);
    s.type = __atomic_load_n(&r->type, __ATOMIC_ACQUIRE);
    s.sequence = __atomic_load_n(&r->sequence, __ATOMIC_ACQUIRE);
    return s;
}

class Reader {
  public:
    explicit Reader(TraceFile& f) : f_(f), first_(f.header()->first_record) {}

    void run() {
        FileHeader* h = f_.header();
        // Attach: ask the writer to hold, and wait briefly until it does.
        shared_store(h->request, kAttachRequest);
        for (int i = 0; i < 5 && (shared_load(h->writer_wait) & 0x8000) == 0; ++i) sleep_ms(10);
        if (!position()) {
            shared_store(h->request, 0u);
            f_.done = true;
            return;
        }
        prepare_start();
        shared_store(h->request, 0u);
        while (!f_.done && !f_.stop) {
            if (is_last()) {
                if (bad_) break;
                if (g_settings.follow) {
                    sleep_ms(100);
                    continue;
                }
                break;
            }
            Snapshot s = snap(f_, cur_);
            if (s.type == tr::kInProgress) s = wait_until_finished();
            // The header as read now is the one copied and followed: the
            // writer may have changed it since is_last() looked, and does
            // so for a record that was waited for.
            if (!followable(s)) break;
            if (s.type >= 1 && s.type <= 16 && selected(s)) {
                if (!queue(s)) break;
            }
            advance(s);
        }
        f_.done = true;
    }

  private:
    TraceFile& f_;
    uint32_t first_;
    uint32_t cur_ = 0;
    bool bad_ = false;

    // The writer's next write position.  One that is not a sound record
    // position (the header was damaged since it was checked) ends reading.
    uint32_t write_pos() {
        uint32_t w = shared_load(f_.header()->next_write);
        if (w == f_.length) return first_;
        if (w < first_ || w > f_.length || w % 4 != 0) {
            bad_ = true;
            return cur_;
        }
        return w;
    }

    uint32_t& tail() { return f_.header()->tail; }

    // A record before the write position that has no type yet is being
    // filled by a thread of the writer, which reserved it and fills it
    // without holding its lock.  Wait for its type as the writer waits for a
    // reader: polls in 5 ms naps for up to 2 s (the tail word keeps the
    // record from being written over meanwhile).  One still unfinished then
    // is skipped.  Returns the record's header as last read.
    Snapshot wait_until_finished() {
        Snapshot s = snap(f_, cur_);
        for (int i = 0; i < 100 && s.type == tr::kInProgress; ++i) {
            sched_yield();
            s = snap(f_, cur_);
        }
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        while (s.type == tr::kInProgress && !f_.stop) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >=
                2000)
                break;
            sleep_ms(5);
            s = snap(f_, cur_);
        }
        return s;
    }

    // True when the record at `off` can be followed: sound length within the
    // file.  A broken one is reported and ends reading of this file.
    bool sound(uint32_t off, const Snapshot& s) {
        if (off > f_.length || off + uint64_t{tr::kMinFreeRecord} > f_.length) {
            fprintf(stderr, kBadRecordPastEnd, off, off);
            bad_ = true;
            return false;
        }
        if (!tr::record_length_ok(off, s.length, s.type, f_.length)) {
            fprintf(stderr, kBadRecordLength, off, off, s.length, s.type, s.sequence, s.sequence);
            bad_ = true;
            return false;
        }
        return true;
    }

    // A record before the write position must end by it.
    bool crosses_write_pos(uint32_t wp, const Snapshot& s) {
        if (!(cur_ < wp && uint64_t{cur_} + s.length > wp)) return false;
        fprintf(stderr, kBadRecordLength, cur_, cur_, s.length, s.type, s.sequence, s.sequence);
        bad_ = true;
        return true;
    }

    // True when the current record, as read in s, can be copied and
    // followed; a broken one is reported and ends reading.
    bool followable(const Snapshot& s) {
        const uint32_t wp = write_pos();
        return !bad_ && !crosses_write_pos(wp, s) && sound(cur_, s);
    }

    uint32_t next_of(uint32_t off, const Snapshot& s) {
        uint32_t n = off + s.length;
        return n >= f_.length ? first_ : n;
    }

    bool position() {
        cur_ = write_pos();
        Snapshot s = snap(f_, cur_);
        if (!sound(cur_, s)) return false;
        shared_store(tail(), s.sequence);
        // Skip free and unfinished records, at most once around the file.
        const uint32_t start = cur_;
        while (s.type == tr::kFree || s.type == tr::kInProgress) {
            cur_ = next_of(cur_, s);
            if (cur_ == start || cur_ == write_pos()) break;
            s = snap(f_, cur_);
            if (!sound(cur_, s)) return false;
            shared_store(tail(), s.sequence);
        }
        return true;
    }

    // Walks from the current record to the write position; calls fn for each
    // record.  Bounded by the number of records the file can hold.
    template <class Fn>
    void walk(Fn fn) {
        uint32_t off = cur_;
        const uint32_t wp = write_pos();
        for (uint32_t steps = 0; steps <= f_.length / tr::kMinFreeRecord; ++steps) {
            Snapshot s = snap(f_, off);
            if (!tr::record_length_ok(off, s.length, s.type, f_.length)) return;
            fn(off, s);
            off = next_of(off, s);
            if (off == wp) return;
        }
    }

    void prepare_start() {
        const StartSelection& sel = g_settings.start;
        switch (sel.kind) {
            case StartKind::None:
                f_.mode = StartMode::All;
                break;
            case StartKind::PlusRecords:
                f_.mode = StartMode::Count;
                f_.count_threshold = sel.n;
                break;
            case StartKind::PlusSeconds: {
                int64_t sec;
                int32_t nsec;
                record_time(f_.reader_speed, *rec_at(f_, cur_), sec, nsec);
                f_.mode = StartMode::Time;
                f_.start_sec = sec + static_cast<int64_t>(sel.n);
                f_.start_nsec = nsec;
                break;
            }
            case StartKind::MinusRecords: {
                uint64_t c = 0;
                walk([&](uint32_t, const Snapshot& s) {
                    if (s.type != 0) ++c;
                });
                f_.mode = StartMode::Count;
                f_.count_threshold = c > sel.n ? c - sel.n : c;
                break;
            }
            case StartKind::MinusSeconds: {
                uint32_t newest = cur_;
                walk([&](uint32_t off, const Snapshot&) { newest = off; });
                int64_t sec;
                int32_t nsec;
                record_time(f_.reader_speed, *rec_at(f_, newest), sec, nsec);
                f_.mode = StartMode::Time;
                if (sec < static_cast<int64_t>(sel.n)) {
                    f_.start_sec = 0;
                    f_.start_nsec = 0;
                } else {
                    f_.start_sec = sec - static_cast<int64_t>(sel.n);
                    f_.start_nsec = nsec;
                }
                break;
            }
            case StartKind::Now:
            case StartKind::Absolute:
                f_.mode = StartMode::Time;
                f_.start_sec = sel.sec;
                f_.start_nsec = sel.nsec;
                break;
        }
    }

    bool selected(const Snapshot&) {
        if (f_.mode == StartMode::Count) {
            ++f_.seen;
            if (f_.seen < f_.count_threshold) return false;
            f_.mode = StartMode::All;
        } else if (f_.mode == StartMode::Time) {
            int64_t sec;
            int32_t nsec;
            record_time(f_.reader_speed, *rec_at(f_, cur_), sec, nsec);
            if (!(sec > f_.start_sec || (sec == f_.start_sec && nsec > f_.start_nsec)))
                return false;
            f_.mode = StartMode::All;
        }
        return true;
    }

    bool queue(const Snapshot& s) {
        pthread_mutex_lock(&f_.mutex);
        bool ok = true;
        if (!f_.discard) {
            try {
                Queued q;
                q.offset = cur_;
                q.bytes.assign(f_.map + cur_, f_.map + cur_ + s.length);
                // The copy carries the length read before, whatever the
                // writer did since.
                qv::put_ne32(q.bytes.data(), s.length);
                f_.queued_bytes += q.cost();
                f_.queue.push_back(std::move(q));
                if (f_.queued_bytes >= 2 * size_t{f_.length}) {
                    f_.discard = true;
                    Queued marker;
                    marker.bytes.assign(28, 0);
                    qv::put_ne32(marker.bytes.data(), 28);
                    qv::put_ne16(marker.bytes.data() + 4, tr::kDiscardMarker);
                    f_.queued_bytes += marker.cost();
                    f_.queue.push_back(std::move(marker));
                }
            } catch (const std::bad_alloc&) {
                print_sys_msg(4, ENOMEM, g_program.c_str());
                ok = false;
            }
        }
        pthread_mutex_unlock(&f_.mutex);
        return ok;
    }

    void advance(const Snapshot& s) {
        if (!(s.type == tr::kFree && s.sequence == tr::kFreeSequence))
            shared_store(tail(), shared_load(tail()) + 2);
        cur_ = next_of(cur_, s);
    }

    bool is_last() {
        const uint32_t wp = write_pos();
        if (bad_) return true;
        if (cur_ > f_.length || cur_ + uint64_t{tr::kMinFreeRecord} > f_.length) {
            fprintf(stderr, kBadRecordPastEnd, cur_, cur_);
            bad_ = true;
            return true;
        }
        Snapshot s = snap(f_, cur_);
        if (crosses_write_pos(wp, s)) return true;
        // Free space with the free sequence number at the write position is
        // no new record, and passing it moves no tail: a file holding
        // nothing else was walked round and round.
        if (cur_ == wp && (s.sequence != shared_load(tail()) || s.type == tr::kInProgress ||
                           (s.type == tr::kFree && s.sequence == tr::kFreeSequence)))
            return true;
        // Anything else must be sound to be followed.
        if (!sound(cur_, s)) return true;
        return false;
    }
};

}  // namespace

bool open_trace_file(TraceFile& f) {
    const char* prog = g_program.c_str();
    f.fd = open(f.path.c_str(), O_RDWR | O_CLOEXEC);
    if (f.fd < 0) {
        print_sys_msg(3, errno, prog, f.path.c_str());
        return false;
    }
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(f.fd, F_SETLK, &lk) != 0) {
        if (errno == EACCES || errno == EAGAIN) {
            print_msg(stdout, 60, prog, f.path.c_str());
            fflush(stdout);
        } else {
            print_sys_msg(61, errno, prog);
        }
        return false;
    }
    struct stat st {};
    if (fstat(f.fd, &st) != 0) {
        print_sys_msg(5, errno, prog, f.path.c_str());
        return false;
    }
    if (st.st_size <= static_cast<off_t>(tr::kHeaderSize - 1) || st.st_size > 0xFFFFFFFFLL) {
        print_msg(stderr, st.st_size <= 83 ? 6 : 8, prog, f.path.c_str());
        return false;
    }
    f.length = static_cast<uint32_t>(st.st_size);
    void* m = mmap(nullptr, f.length, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    if (m == MAP_FAILED) {
        print_sys_msg(7, errno, prog, f.path.c_str());
        return false;
    }
    f.map = static_cast<uint8_t*>(m);
    const FileHeader* h = f.header();
    // Beyond the header's own marks, the positions the reader follows must
    // lie inside the file.
    bool valid = h->platform == tr::kPlatformLinuxIntel && (h->flags & 0x3F) == 0 &&
                 h->version <= 1 && h->file_length == f.length &&
                 h->first_record >= tr::kHeaderSize && h->first_record < f.length &&
                 h->next_write >= h->first_record && h->next_write <= f.length &&
                 h->first_record % 4 == 0 && h->next_write % 4 == 0 &&
                 f.length - h->first_record >= tr::kMinFreeRecord;
    if (!valid) {
        // Not a trace file: its bytes are no reader's words to reset.
        munmap(f.map, f.length);
        f.map = nullptr;
        print_msg(stderr, 8, prog, f.path.c_str());
        return false;
    }
    std::memcpy(&f.speed, h->speed, 16);
    f.reader_speed = f.speed;
    f.file64 = (h->flags & tr::kFlag64Bit) != 0;
    std::string text;
    char prog_name[33] = {};
    std::memcpy(prog_name, h->program, 32);
    print_msg(stdout, 9, f.path.c_str(), prog_name);
    print_msg(stdout, (h->flags & tr::kFlagLittleEndian) ? 10 : 11);
    print_msg(stdout, f.file64 ? 12 : 13);
    print_msg(stdout, 14);
    int platform_msg = 63;
    switch (h->platform) {
        case 1:
            platform_msg = 64;
            break;
        case 2:
            platform_msg = 66;
            break;
        case 3:
            platform_msg = 65;
            break;
        case 4:
            platform_msg = 67;
            break;
        case 5:
            platform_msg = 68;
            break;
    }
    fputs(msg(platform_msg), stdout);
    fputc('\n', stdout);
    print_msg(stdout, 15, h->version);
    print_msg(stdout, 16, h->node_number);
    print_msg(stdout, 17, h->pid);
    print_msg(stdout, 18, h->machine_id);
    fflush(stdout);
    // Only the main thread takes the terminating signals.
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGCHLD, SIGCONT})
        sigaddset(&block, s);
    for (int s = 20; s <= 30; ++s) sigaddset(&block, s);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int rc = pthread_create(&f.thread, nullptr, reader_main, &f);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        print_sys_msg(50, rc, prog, f.path.c_str());
        f.done = true;  // nothing will read it: do not wait for it
        return true;
    }
    f.thread_started = true;
    return true;
}

void* reader_main(void* arg) {
    auto* f = static_cast<TraceFile*>(arg);
    Reader(*f).run();
    return nullptr;
}

void close_trace_file(TraceFile& f) {
    f.stop = true;
    if (f.thread_started) {
        pthread_join(f.thread, nullptr);
        f.thread_started = false;
    }
    f.queue.clear();
    f.queued_bytes = 0;
    if (f.map != nullptr) {
        shared_store(f.header()->request, 0u);
        shared_store(f.header()->tail, 0xFFFFFFFFu);
        munmap(f.map, f.length);
        f.map = nullptr;
    }
    if (f.fd >= 0) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_NOW;
        if (f.latest_known) {
            times[1].tv_sec = static_cast<time_t>(f.latest_sec);
            times[1].tv_nsec = f.latest_nsec;
        } else {
            times[1].tv_sec = 0;
            times[1].tv_nsec = UTIME_OMIT;  // nothing read: leave it
        }
        futimens(f.fd, times);
        close(f.fd);
        f.fd = -1;
    }
}

// Called by the main thread after formatting; resumes queueing once the
// backlog has shrunk.
void after_format(TraceFile& f, size_t cost) {
    pthread_mutex_lock(&f.mutex);
    f.queue.pop_front();
    f.queued_bytes -= cost;
    if (f.queued_bytes <= kResumeBelow && f.discard) f.discard = false;
    pthread_mutex_unlock(&f.mutex);
}

}  // namespace rd
