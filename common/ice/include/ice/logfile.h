// An output file that is moved aside to "<path>.old" once it has grown to
// its byte limit and then started afresh.  It is itself an output stream:
// writers insert text, end and flush each line, and afterwards call
// checkLogSize.  There is no lock inside; every owner serialises its writers.
//
// A log written line by line from a daemon's busy path may instead hold its
// lines (holdLines): a line end or flush then no longer costs a system call
// each.  Held lines reach the file whole, many in one write: once 64 KB are
// held, with the first line ended 100 ms or more after the oldest held one,
// from a flushing thread at the latest about 100 ms after a line was held,
// on writeHeld (with a line not yet ended), before a fork, at rotation and at exit.  A process
// killed outright loses at most the last 100 ms of lines; a line it tore (only one that crosses
// into the next page of the file can be) is ended when the log is next opened.  Writing into a held
// log, checking its size and the flushing thread are serialised inside; its owners still serialise
// their own writers.
#pragma once

#include <atomic>
#include <fstream>
#include <mutex>
#include <streambuf>
#include <string>

// Opens path for writing, created or emptied with mode 0664 (less the
// creation mask); a stream alone cannot choose the mode of what it creates.
// A file that cannot be opened leaves a closed stream whose writes have no
// effect.
bool open_fresh(std::ofstream& out, const std::string& path);

class LogFile : public std::ofstream {
  public:
    static constexpr int DEFAULT_BYTE_LIMIT = 2000000;
    // The longest path kept: room is left for ".old" and the terminator.
    static constexpr size_t PATH_MAX_LEN = 123;

    // Rotation on; opens the path as openLogFile does.
    explicit LogFile(const char* path);
    // Rotation and opening as `enable` says: with false nothing is opened
    // and checkLogSize never acts (until openLogFile is called).
    LogFile(const char* path, bool enable);
    ~LogFile() override;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Moves an existing file of that path to "<path>.old" (a last line that
    // a kill cut short ended first), opens the path
    // afresh (mode 0664), writes the local time as its first line and sets
    // the byte limit to its default.  A file that cannot be opened, or a path
    // longer than PATH_MAX_LEN (refused, and traced), leaves a usable object
    // whose output is lost.
    void openLogFile(const char* path);

    void setByteLimit(int n) { size = n; }
    int byteLimit() const { return size; }

    // Rotates the file when the bytes written since it was opened have
    // reached the byte limit; the new file starts with the stream's default
    // format and no time line.  Always returns 0.
    int checkLogSize();

    // Bytes handed to the file since it was last opened afresh.
    long long bytesWritten() const { return counter.count.load(std::memory_order_relaxed); }

    // Whole lines, n bytes, written at once: in writes that a kill can stop
    // only at a line end, or inside a line that crosses into the next page
    // of the file.
    void writeLines(const char* s, size_t n);

    // From now on lines are held as described above.
    void holdLines();
    bool holdsLines() const { return counter.hold; }
    // Writes all that is held now, a line not yet ended too (for a task
    // about to wait: what it wrote is in the file, as without holding).
    void writeHeld();
    // writeHeld for every log that holds lines, for a program about to end
    // without exit handlers (_exit).  With `wait` false a log whose lock
    // another thread holds for more than half a second is passed over:
    // that thread may be stuck.
    static void writeAllHeld(bool wait = true);
    // Writes every held line and ends the flushing thread until a line is
    // held again: a program about to fork a child that goes on alone
    // (daemon) forks a process of one thread, which every library expects
    // after a fork.
    static void stopFlushing();

    const char* path() const { return logFile; }
    const char* oldPath() const { return oldLogFile; }

  private:
    // Sits in front of the file buffer and counts what passes, so the size
    // check needs no seek on the file for every line.
    struct CountingBuf : std::streambuf {
        std::streambuf* sink = nullptr;
        // Read by other threads (a size check, a benchmark): atomic.
        std::atomic<long long> count{0};
        bool hold = false;
        // Held mode only: the lock over held, firstMs and sink.
        std::mutex lock;
        std::string held;
        // When the oldest held byte was written (monotonic ms), or -1.
        long long firstMs = -1;

        // With lock taken: the whole lines held go to the file in one
        // write; a line not yet ended stays held unless `all`.
        void writeOut(bool all = false);
        // With the file buffer empty: n bytes of lines into the file, the
        // first at byte `at` of it, one write a page; what was put.
        std::streamsize putPaged(const char* s, size_t n, long long at);
        // With lock taken: writeOut once enough is held or the oldest
        // held line has waited long enough; the next time that is due.
        long long writeIfDue(long long now);

      protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;
    };

    void openFresh();
    // Locked when the lines are held (the flushing thread writes to the
    // file), else not taken.
    std::unique_lock<std::mutex> guard();

    friend struct HeldLogs;
    CountingBuf counter;

    int size = DEFAULT_BYTE_LIMIT;
    bool logFlag;
    char logFile[128];
    char oldLogFile[128];
};
