// ringdump: shows trace files as text, merged by time.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "ringdump.h"

namespace rd {

Settings g_settings;

namespace {

// Signals that end the program through the normal clean-up.  They stay
// blocked in every thread and the main loop takes them synchronously, so no
// clean-up work runs inside a signal handler.
const int kEndSignals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};
const int kFaultSignals[] = {SIGILL, SIGFPE, SIGBUS, SIGSEGV};

sigset_t g_end_set;
struct sigaction g_previous[NSIG];

// Mappings the fault handler releases (each entry set once, before the
// next file is opened).
constexpr int kMaxFiles = 256;
uint8_t* volatile g_maps[kMaxFiles];
volatile int g_map_count = 0;

// A fault: let the writers go (plain stores into the shared mappings, which
// is all a handler may safely do here), restore the previous action and
// return, so that the fault ends the process as it would have.
void on_fault(int sig) {
    for (int i = 0; i < g_map_count; ++i) {
        uint8_t* m = g_maps[i];
        if (m == nullptr) continue;
        auto* h = reinterpret_cast<tr::FileHeader*>(m);
        __atomic_store_n(&h->request, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&h->tail, 0xFFFFFFFFu, __ATOMIC_RELAXED);
    }
    sigaction(sig, &g_previous[sig], nullptr);
}

bool set_up_signals() {
    sigemptyset(&g_end_set);
    for (int s : kEndSignals) sigaddset(&g_end_set, s);
    if (pthread_sigmask(SIG_BLOCK, &g_end_set, nullptr) != 0) {
        print_sys_msg(49, errno, g_program.c_str());
        return false;
    }
    for (int s : kFaultSignals) {
        struct sigaction sa {};
        sa.sa_handler = on_fault;
        sigfillset(&sa.sa_mask);
        sigaction(s, &sa, &g_previous[s]);
    }
    return true;
}

// True when an ending signal arrived (waiting up to `ms` for one).
bool end_signal(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    siginfo_t info;
    for (;;) {
        int s = sigtimedwait(&g_end_set, &info, &ts);
        if (s > 0) return true;
        if (errno == EINTR) continue;
        return false;
    }
}

bool earlier(int64_t s1, int32_t n1, int64_t s2, int32_t n2) {
    return s1 < s2 || (s1 == s2 && n1 < n2);
}

void run(std::vector<std::unique_ptr<TraceFile>>& files) {
    const size_t count = files.size();
    for (;;) {
        if (end_signal(0)) return;
        TraceFile* best = nullptr;
        int64_t best_sec = 0;
        int32_t best_nsec = 0;
        bool unread = false;  // a file still being read has nothing queued
        // The list runs from the file opened last, which wins equal times.
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            TraceFile& f = **it;
            // Read before the queue: once done, what is queued is all.
            const bool finished = f.done;
            pthread_mutex_lock(&f.mutex);
            bool have = !f.queue.empty();
            int64_t sec = 0;
            int32_t nsec = 0;
            if (have) {
                const Queued& q = f.queue.front();
                if (q.bytes.size() >= tr::kRecordHeaderSize)
                    record_time(f.speed, *reinterpret_cast<const tr::RecordHeader*>(q.bytes.data()),
                                sec, nsec);
            }
            pthread_mutex_unlock(&f.mutex);
            if (!have && !finished) unread = true;
            if (have && (best == nullptr || earlier(sec, nsec, best_sec, best_nsec))) {
                best = &f;
                best_sec = sec;
                best_nsec = nsec;
            }
        }
        // Without -f whole files are merged: a record is taken only when
        // every file still being read has one queued, else the records of a
        // reader slow to start (a loaded machine) would follow later ones.
        // Following, a quiet file must not hold up the others.
        if (best != nullptr && unread && !g_settings.follow) {
            if (end_signal(1)) return;
            continue;
        }
        if (best != nullptr) {
            // The reader only appends at the other end, so the front entry
            // is ours to read without the mutex.
            pthread_mutex_lock(&best->mutex);
            const Queued& q = best->queue.front();
            pthread_mutex_unlock(&best->mutex);
            format_record(*best, q, count);
            after_format(*best, q.cost());
            continue;
        }
        fflush(stdout);
        if (!g_settings.follow) {
            bool all_done = true;
            for (auto& f : files) all_done = all_done && f->done;
            if (all_done) {
                bool empty = true;
                for (auto& f : files) {
                    pthread_mutex_lock(&f->mutex);
                    empty = empty && f->queue.empty();
                    pthread_mutex_unlock(&f->mutex);
                }
                if (empty) return;
                continue;
            }
        }
        if (end_signal(100)) return;
    }
}

}  // namespace

int parse_start(const char* text, StartSelection& out) {
    out = StartSelection{};
    size_t i = 0;
    while (text[i] == ' ') ++i;
    if (text[i] == '\0') {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        out.kind = StartKind::Now;
        out.sec = now.tv_sec;
        out.nsec = static_cast<int32_t>(now.tv_nsec);
        return 0;
    }
    if (text[0] == '+' || text[0] == '-') {
        const char* p = text + 1;
        if (*p < '0' || *p > '9') return 52;
        uint64_t n = 0;
        while (*p >= '0' && *p <= '9') {
            if (n > 1000000000000ULL) return 52;
            n = n * 10 + static_cast<uint64_t>(*p - '0');
            ++p;
        }
        if ((*p != 'r' && *p != 's') || p[1] != '\0') return 52;
        bool plus = text[0] == '+';
        out.kind = *p == 'r' ? (plus ? StartKind::PlusRecords : StartKind::MinusRecords)
                             : (plus ? StartKind::PlusSeconds : StartKind::MinusSeconds);
        out.n = n;
        return 0;
    }
    struct tm tm {};
    const char* rest = strptime(text, "%Ex %EX", &tm);
    if (rest == nullptr) {
        time_t now = time(nullptr);
        localtime_r(&now, &tm);
        rest = strptime(text, "%EX", &tm);
        if (rest == nullptr) return 53;
    }
    int32_t nsec = 0;
    if (*rest == '.') {
        ++rest;
        int digits = 0;
        int32_t scale = 100000000;
        while (*rest >= '0' && *rest <= '9') {
            if (++digits > 9) return 53;
            nsec += (*rest - '0') * scale;
            scale /= 10;
            ++rest;
        }
        if (digits == 0) return 53;
    }
    if (*rest != '\0') return 53;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return 53;
    out.kind = StartKind::Absolute;
    out.sec = t;
    out.nsec = nsec;
    return 0;
}

}  // namespace rd

using namespace rd;

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    if (argc > 0 && argv[0] != nullptr) g_program = argv[0];
    bool usage = false;
    bool have_start = false;
    bool have_t = false;
    std::string tpath;
    int opt;
    opterr = 0;
    while ((opt = getopt(argc, argv, "fhbro:t:s:")) != -1) {
        switch (opt) {
            case 'f':
                g_settings.follow = true;
                break;
            case 'b':
                g_settings.brief = true;
                break;
            case 'r':
                g_settings.raw = true;
                break;
            case 'o': {
                std::string fields;
                bool ok = true;
                for (const char* p = optarg; *p != '\0'; ++p) {
                    if (std::strchr("dticfso", *p) == nullptr)
                        ok = false;
                    else if (fields.find(*p) == std::string::npos)
                        fields += *p;
                }
                if (ok)
                    g_settings.fields = fields;
                else
                    usage = true;
                break;
            }
            case 't':
                have_t = true;
                tpath = optarg;
                break;
            case 's': {
                int rc = parse_start(optarg, g_settings.start);
                if (rc != 0) {
                    print_msg(stderr, rc, g_program.c_str());
                    usage = true;
                }
                have_start = true;
                break;
            }
            default:
                usage = true;
                break;
        }
    }
    if (usage || optind >= argc) {
        print_usage();
        return 0;
    }
    bool unreadable = false;
    for (int i = optind; i < argc; ++i) {
        if (access(argv[i], R_OK) != 0) {
            print_sys_msg(2, errno, g_program.c_str(), argv[i]);
            unreadable = true;
        }
    }
    if (unreadable) return 0;
    if (g_settings.follow && !have_start) {
        g_settings.start.kind = StartKind::MinusRecords;
        g_settings.start.n = 0;
    }
    const std::string default_path = g_settings.template_path;
    if (have_t) {
        g_settings.template_path = tpath + ":" + default_path;
    } else if (const char* env = getenv("QV_TR_TEMPLATE_PATH")) {
        g_settings.template_path = std::string(env) + ":" + default_path;
    }
    if (!set_up_signals()) return 0;
    std::vector<std::unique_ptr<TraceFile>> files;
    bool failed = false;
    for (int i = optind; i < argc && !failed; ++i) {
        auto f = std::make_unique<TraceFile>();
        f->path = argv[i];
        f->index = i - optind;
        if (!open_trace_file(*f)) failed = true;
        if (f->map != nullptr && g_map_count < kMaxFiles) {
            g_maps[g_map_count] = f->map;
            g_map_count = g_map_count + 1;
        }
        files.push_back(std::move(f));
    }
    if (!failed) run(files);
    fflush(stdout);
    for (auto& f : files) close_trace_file(*f);
    g_map_count = 0;
    return 0;
}
