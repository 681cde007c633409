#include "vnm_stop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "vnm/vnm_glob.h"
#include "vnm_daemon_texts.h"

namespace vnm_stop {

namespace {

namespace t = vnm_text;
using namespace std::chrono;

// Bytes on the watchdog's pipe.
constexpr char INTERRUPT = 'i';
constexpr char BEGUN = 'b';
constexpr char DONE = 'd';

// The write end is read by the quit handler.  It runs on the main thread
// only (every other thread blocks the quit signals), as does stand_down.
std::atomic<int> wake_fd{-1};
int watch_fd = -1;
std::thread watcher;
// When the stop began, in nanoseconds of the monotonic clock; 0 not yet.
// Written from the signal handler too, hence a lock-free atomic.
std::atomic<int64_t> begun_ns{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);

int64_t mono_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Records the start of the stop once; returns when it began.
int64_t mark_begun() {
    int64_t none = 0, now = mono_ns();
    return begun_ns.compare_exchange_strong(none, now) ? now : none;
}

void tell(char c) {
    int fd = wake_fd.load();
    if (fd < 0) return;
    // Never blocks (the pipe is non-blocking); a full pipe already holds a
    // wake-up.
    ssize_t r = ::write(fd, &c, 1);
    (void)r;
}

[[noreturn]] void end_now(const char* why) {
    // The logging lock may be held by a thread that is itself stuck: wait for
    // it only briefly, and write the line without the trace record, whose
    // daemon may be what hangs.
    VNM_Glob::LogNoWait(why, milliseconds(500));
    LogFile::writeAllHeld(false);
    ::_exit(OVERRUN_STATUS);
}

void watch(int rd) {
    const int64_t limit_ns = duration_cast<nanoseconds>(TASK_TIME + LAST_STEPS).count();
    int interrupts = 0;
    for (;;) {
        int wait_ms = -1;
        if (int64_t b = begun_ns.load(); b != 0) {
            int64_t left = b + limit_ns - mono_ns();
            if (left <= 0) end_now(t::STOP_OVERRUN);
            wait_ms = int((left + 999999) / 1000000);
        }
        pollfd p{rd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) continue;  // time-out or EINTR: look again
        char c = 0;
        ssize_t n = ::read(rd, &c, 1);
        if (n == 0) return;
        if (n < 0) continue;
        if (c == DONE) return;
        if (c == INTERRUPT && ++interrupts >= 2) end_now(t::STOP_QUIT_AGAIN);
    }
}

}  // namespace

int start() {
    if (watcher.joinable()) return 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    sigset_t quit, old;
    sigemptyset(&quit);
    for (int sig : QUIT_SIGNALS) sigaddset(&quit, sig);
    ::pthread_sigmask(SIG_BLOCK, &quit, &old);
    int rc = 0;
    try {
        watcher = std::thread(watch, fds[0]);
    } catch (...) {
        rc = -1;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    watch_fd = fds[0];
    wake_fd = fds[1];
    return 0;
}

void interrupted() {
    mark_begun();
    tell(INTERRUPT);
}

timespec begin() {
    int64_t begun = mark_begun();
    int64_t since = mono_ns() - begun;
    tell(BEGUN);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    int64_t at = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec +
                 duration_cast<nanoseconds>(TASK_TIME).count() - since;
    return timespec{time_t(at / 1000000000), long(at % 1000000000)};
}

void stand_down() {
    if (!watcher.joinable()) return;
    tell(DONE);
    watcher.join();
    ::close(wake_fd.exchange(-1));
    ::close(watch_fd);
    watch_fd = -1;
}

}  // namespace vnm_stop
