// An output file that is moved aside to "<path>.old" once it has grown to
// its byte limit and then started afresh.  It is itself an output stream:
// writers insert text, end and flush each line, and afterwards call
// checkLogSize.  There is no lock inside; every owner serialises its writers.
#pragma once

#include <fstream>
#include <string>

// Opens path for writing, created or emptied with mode 0664 (less the
// creation mask); a stream alone cannot choose the mode of what it creates.
// A file that cannot be opened leaves a closed stream whose writes have no
// effect.
bool open_fresh(std::ofstream& out, const std::string& path);

class LogFile : public std::ofstream {
  public:
    static constexpr int DEFAULT_BYTE_LIMIT = 2000000;

    // Moves an existing file of that path to "<path>.old", opens the path
    // afresh (mode 0664) and writes the local time as its first line.  A file
    // that cannot be opened leaves a usable object whose output is lost.
    explicit LogFile(const char* path);
    ~LogFile() override;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void setByteLimit(int n) { size = n; }
    int byteLimit() const { return size; }

    // Rotates the file when its write position has reached the byte limit.
    // Always returns 0.
    int checkLogSize();

    const char* path() const { return logFile; }
    const char* oldPath() const { return oldLogFile; }

  private:
    void openFresh();

    int size;
    bool logFlag;
    char logFile[128];
    char oldLogFile[128];
};
