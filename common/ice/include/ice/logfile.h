// An output file that is moved aside to "<path>.old" once it has grown to
// its byte limit and then started afresh.  It is itself an output stream:
// writers insert text, end and flush each line, and afterwards call
// checkLogSize.  There is no lock inside; every owner serialises its writers.
#pragma once

#include <fstream>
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

    // Moves an existing file of that path to "<path>.old", opens the path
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
    long long bytesWritten() const { return counter.count; }

    const char* path() const { return logFile; }
    const char* oldPath() const { return oldLogFile; }

  private:
    // Sits in front of the file buffer and counts what passes, so the size
    // check needs no seek on the file for every line.
    struct CountingBuf : std::streambuf {
        std::streambuf* sink = nullptr;
        long long count = 0;

      protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;
    };

    void openFresh();

    CountingBuf counter;

    int size = DEFAULT_BYTE_LIMIT;
    bool logFlag;
    char logFile[128];
    char oldLogFile[128];
};
