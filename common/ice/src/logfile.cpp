#include "ice/logfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "jotter/trace_rec.h"
#include "jotter/traceit.h"

namespace {
constexpr const char* PATH_TOO_LONG = "LogFile: path longer than 123 characters refused: ";

// Held lines go out once this much is held, or once the oldest has waited
// this long.
constexpr size_t kHeldEnough = 64 * 1024;
constexpr long long kHeldWaitMs = 100;
// How long writeAllHeld(false) tries a lock that another thread holds.
constexpr std::chrono::milliseconds kTryLocksFor{500};
constexpr long long kPage = 4096;

long long monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A process killed in a write to its log can be stopped at a page of the
// file, inside a line (no writer can prevent it: the kernel checks for the
// kill between pages).  The file a log moves aside gets the line end that
// was cut off, so that its last line reads as one and a reader that takes
// the file line by line does not join it to whatever comes after.
void endCutLine(int fd, const char* path) {
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n')
        return;
    const int out = ::open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (out < 0) return;
    struct stat ost {};
    // Only the file looked at, should the path have been replaced since.
    if (::fstat(out, &ost) == 0 && ost.st_dev == st.st_dev && ost.st_ino == st.st_ino)
        (void)!::write(out, "\n", 1);
    ::close(out);
}

}  // namespace

// The logs that hold lines, and the thread that writes what has waited its
// time.  Never destroyed: logs may write at exit, after static destructors
// began.  Lock order: list, then a log's own lock, then wake; a writer
// takes wake only after letting go of its log's lock.
struct HeldLogs {
    std::mutex list;
    std::vector<LogFile*> logs;
    std::mutex wake;
    std::condition_variable cv;
    bool woken = false;
    bool running = false;
    bool quit = false;
    std::thread thread;

    static HeldLogs& get() {
        static HeldLogs* h = [] {
            auto* held = new HeldLogs;
            ::pthread_atfork(&HeldLogs::beforeFork, &HeldLogs::afterFork, &HeldLogs::inChild);
            std::atexit(&HeldLogs::atExit);
            return held;
        }();
        return *h;
    }

    void add(LogFile* log) {
        std::lock_guard<std::mutex> g(list);
        logs.push_back(log);
    }
    void remove(LogFile* log) {
        std::lock_guard<std::mutex> g(list);
        logs.erase(std::remove(logs.begin(), logs.end(), log), logs.end());
    }

    // A log has begun holding: the thread writes it within its time.
    void held() {
        std::lock_guard<std::mutex> g(wake);
        woken = true;
        if (!running) {
            running = true;
            thread = std::thread([this] { run(); });
        }
        cv.notify_one();
    }

    // Writes every held line and ends the thread; the next held line starts
    // it again.
    void stop() {
        {
            std::lock_guard<std::mutex> g(wake);
            if (!running) return;
            quit = woken = true;
            cv.notify_one();
        }
        thread.join();
        std::lock_guard<std::mutex> g(wake);
        running = quit = false;
    }

    void run() {
        long long next = -1;
        for (;;) {
            bool last = false;
            {
                std::unique_lock<std::mutex> l(wake);
                if (next < 0) {
                    cv.wait(l, [this] { return woken; });
                } else {
                    const auto due =
                        std::chrono::steady_clock::time_point(std::chrono::milliseconds(next));
                    cv.wait_until(l, due, [this] { return woken; });
                }
                woken = false;
                last = quit;
            }
            if (last) {
                writeAll(true);
                return;
            }
            std::lock_guard<std::mutex> g(list);
            next = -1;
            const long long now = monotonicMs();
            for (LogFile* log : logs) {
                std::lock_guard<std::mutex> lg(log->counter.lock);
                const long long at = log->counter.writeIfDue(now);
                if (at >= 0 && (next < 0 || at < next)) next = at;
            }
        }
    }

    // Whatever is held reaches the file before a fork, so that neither
    // process writes it twice; every lock is taken across the fork, so
    // that the child finds none held by a thread it does not have.
    static void beforeFork() {
        HeldLogs& h = get();
        h.list.lock();
        for (LogFile* log : h.logs) {
            log->counter.lock.lock();
            log->counter.writeOut();
        }
        h.wake.lock();
    }
    static void afterFork() {
        HeldLogs& h = get();
        h.wake.unlock();
        for (LogFile* log : h.logs) log->counter.lock.unlock();
        h.list.unlock();
    }
    static void inChild() {
        HeldLogs& h = get();
        // The thread is not in the child, and a line half written belongs
        // to a writer of the parent.
        h.running = false;
        h.woken = false;
        h.quit = false;
        // Nor is its handle of use here: it is forgotten, not detached.
        new (&h.thread) std::thread;
        // The parent's thread may have been waiting on it: a condition
        // variable with a waiter that is not in this process can block its
        // next signal for ever.  A fresh one replaces it (the old one is
        // left as it is, never destroyed).
        new (&h.cv) std::condition_variable;
        h.wake.unlock();
        for (LogFile* log : h.logs) {
            log->counter.held.clear();
            log->counter.firstMs = -1;
            log->counter.lock.unlock();
        }
        h.list.unlock();
    }
    static void atExit() { writeAll(true); }

    static void writeAll(bool wait) {
        HeldLogs& h = get();
        // Without waiting, a lock is still tried for a while: the flushing
        // thread holds them for a moment at every pass, and passing over
        // it would lose the last lines before an _exit.
        const auto until = std::chrono::steady_clock::now() + kTryLocksFor;
        auto take = [&](std::unique_lock<std::mutex>& l) {
            if (wait) {
                l.lock();
                return true;
            }
            while (!l.try_lock()) {
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        };
        std::unique_lock<std::mutex> g(h.list, std::defer_lock);
        if (!take(g)) return;
        for (LogFile* log : h.logs) {
            std::unique_lock<std::mutex> lg(log->counter.lock, std::defer_lock);
            if (take(lg)) log->counter.writeOut(true);
        }
    }
};

LogFile::LogFile(const char* path) : LogFile(path, true) {}

LogFile::LogFile(const char* path, bool enable) : logFlag(enable) {
    logFile[0] = oldLogFile[0] = '\0';
    counter.sink = std::ofstream::rdbuf();
    std::ios::rdbuf(&counter);
    if (enable) openLogFile(path);
}

void LogFile::openLogFile(const char* path) {
    time_t now = ::time(nullptr);
    struct tm lt;
    ::localtime_r(&now, &lt);
    size = DEFAULT_BYTE_LIMIT;
    auto g = guard();
    if (counter.hold) counter.writeOut(true);
    if (is_open()) close();

    if (path == nullptr) path = "";
    if (std::strlen(path) > PATH_MAX_LEN) {
        // A cut path would name another file; stay closed instead.
        logFile[0] = oldLogFile[0] = '\0';
        counter.count = 0;
        clear();
        setstate(std::ios::badbit);
        if (g.owns_lock()) g.unlock();
        Traceit tr;
        timeval tv;
        ::gettimeofday(&tv, nullptr);
        tr.Trace(TRACE_NOTIFY, 1, "LogFile", loc_id_t{}, 0, "LogFile", __FILE_NAME__, "1", __LINE__,
                 nullptr, 0, tv, 0, 0, nullptr, "%s%.80s", PATH_TOO_LONG, path);
        return;
    }
    std::snprintf(logFile, sizeof logFile, "%s", path);
    std::snprintf(oldLogFile, sizeof oldLogFile, "%s.old", path);

    char line[64];
    std::snprintf(line, sizeof line, "%02d/%02d/%02d %02d:%02d:%02d\n", lt.tm_mon + 1, lt.tm_mday,
                  lt.tm_year % 100, lt.tm_hour, lt.tm_min, lt.tm_sec);

    // A pipe at the path is moved aside like a file, not waited on for a
    // writer.
    int probe = ::open(logFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe >= 0) {
        endCutLine(probe, logFile);
        ::close(probe);
        ::rename(logFile, oldLogFile);
    }
    openFresh();
    if (g.owns_lock()) g.unlock();
    if (is_open()) *this << line << std::flush;
}

LogFile::~LogFile() {
    if (counter.hold) {
        HeldLogs::get().remove(this);
        std::lock_guard<std::mutex> g(counter.lock);
        counter.writeOut(true);
    }
    if (is_open()) close();
}

void LogFile::writeAllHeld(bool wait) { HeldLogs::writeAll(wait); }

void LogFile::stopFlushing() { HeldLogs::get().stop(); }

std::unique_lock<std::mutex> LogFile::guard() {
    return counter.hold ? std::unique_lock<std::mutex>(counter.lock)
                        : std::unique_lock<std::mutex>();
}

void LogFile::holdLines() {
    if (counter.hold) return;
    {
        std::lock_guard<std::mutex> g(counter.lock);
        if (counter.sink != nullptr) counter.sink->pubsync();
        counter.hold = true;
    }
    HeldLogs::get().add(this);
}

void LogFile::writeHeld() {
    if (!counter.hold) return;
    std::lock_guard<std::mutex> g(counter.lock);
    counter.writeOut(true);
}

bool open_fresh(std::ofstream& out, const std::string& path) {
    // A pipe that no one reads is refused rather than waited on for ever.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0664);
    if (fd < 0) return false;
    ::close(fd);
    out.open(path, std::ios::out | std::ios::trunc);
    return out.is_open();
}

LogFile::CountingBuf::int_type LogFile::CountingBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (hold) {
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    int_type r = sink->sputc(traits_type::to_char_type(c));
    if (!traits_type::eq_int_type(r, traits_type::eof()))
        count.fetch_add(1, std::memory_order_relaxed);
    return r;
}

std::streamsize LogFile::CountingBuf::xsputn(const char* s, std::streamsize n) {
    if (hold) {
        if (n <= 0) return 0;
        bool first = false;
        {
            std::lock_guard<std::mutex> g(lock);
            if (firstMs < 0) {
                firstMs = monotonicMs();
                first = true;
            }
            held.append(s, static_cast<size_t>(n));
            count.fetch_add(n, std::memory_order_relaxed);
        }
        if (first) HeldLogs::get().held();
        return n;
    }
    std::streamsize r = sink->sputn(s, n);
    if (r > 0) count.fetch_add(r, std::memory_order_relaxed);
    return r;
}

int LogFile::CountingBuf::sync() {
    if (!hold) return sink->pubsync();
    std::lock_guard<std::mutex> g(lock);
    writeIfDue(monotonicMs());
    return 0;
}

void LogFile::CountingBuf::writeOut(bool all) {
    const size_t end = all ? held.size() : held.rfind('\n') + 1;  // npos + 1 is 0
    if (end == 0) return;
    sink->pubsync();
    putPaged(held.data(), end,
             count.load(std::memory_order_relaxed) - static_cast<long long>(held.size()));
    held.erase(0, end);
    firstMs = held.empty() ? -1 : monotonicMs();
}

// A process killed in a write can be stopped at a page of the file: each
// write ends at a line end, and a write that crosses a page boundary does
// so only inside its first line (which the next open ends when a kill cut
// it), ending at the next page's last line end: one write a page.  The
// file buffer is empty on entry, so that each piece is one write of its
// own.
std::streamsize LogFile::CountingBuf::putPaged(const char* s, size_t n, long long at) {
    const std::string_view text(s, n);
    std::streamsize put = 0;
    for (size_t from = 0; from < n;) {
        const size_t room = static_cast<size_t>(kPage - at % kPage);
        size_t to = from + room >= n ? n : text.rfind('\n', from + room - 1) + 1;
        if (to <= from) {
            // The line that crosses goes with the lines after it, up to the
            // next page's last line end: a kill stops it only inside the
            // crossing line, which is ended at the next open.
            const size_t next = from + room + static_cast<size_t>(kPage);
            to = next >= n ? n : text.rfind('\n', next - 1) + 1;
            if (to <= from + room) {  // a line longer than a page goes whole
                to = text.find('\n', from + room);
                to = to == std::string_view::npos || to >= n ? n : to + 1;
            }
        }
        put += sink->sputn(s + from, static_cast<std::streamsize>(to - from));
        sink->pubsync();
        at += static_cast<long long>(to - from);
        from = to;
    }
    return put;
}

void LogFile::writeLines(const char* s, size_t n) {
    if (counter.hold) {
        write(s, static_cast<std::streamsize>(n));
        return;
    }
    counter.sink->pubsync();
    const std::streamsize put = counter.putPaged(s, n, counter.count);
    if (put > 0) counter.count.fetch_add(put, std::memory_order_relaxed);
}

long long LogFile::CountingBuf::writeIfDue(long long now) {
    if (firstMs < 0) return -1;
    if (held.size() >= kHeldEnough || now - firstMs >= kHeldWaitMs) writeOut();
    return firstMs < 0 ? -1 : firstMs + kHeldWaitMs;
}

void LogFile::openFresh() {
    clear();
    // Whatever a writer left set (width, fill, precision, base) must not
    // reach the next file.
    flags(std::ios::skipws | std::ios::dec);
    width(0);
    precision(6);
    fill(' ');
    open_fresh(*this, logFile);
    counter.sink = std::ofstream::rdbuf();
    counter.count = 0;
    // Rebinding the stream's buffer also clears its state, as clear() did.
    std::ios::rdbuf(&counter);
    if (!is_open()) setstate(std::ios::badbit);
}

int LogFile::checkLogSize() {
    if (!logFlag) return 0;
    auto g = guard();
    if (!is_open()) return 0;
    if (counter.count < static_cast<long long>(size)) return 0;
    if (counter.hold) counter.writeOut(true);
    close();
    ::rename(logFile, oldLogFile);
    openFresh();
    return 0;
}
