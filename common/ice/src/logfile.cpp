#include "ice/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

LogFile::LogFile(const char* path) : size(DEFAULT_BYTE_LIMIT), logFlag(true) {
    std::snprintf(logFile, sizeof logFile, "%s", path != nullptr ? path : "");
    // "<path>.old", cut to the field's size like the path itself.
    size_t n = std::strlen(logFile);
    if (n > sizeof oldLogFile - 5) n = sizeof oldLogFile - 5;
    std::memcpy(oldLogFile, logFile, n);
    std::memcpy(oldLogFile + n, ".old", 5);

    struct stat st;
    if (::stat(logFile, &st) == 0) ::rename(logFile, oldLogFile);
    openFresh();

    if (is_open()) {
        time_t now = ::time(nullptr);
        struct tm lt;
        ::localtime_r(&now, &lt);
        char line[64];
        std::snprintf(line, sizeof line, "%02d/%02d/%02d %02d:%02d:%02d\n", lt.tm_mon + 1,
                      lt.tm_mday, lt.tm_year % 100, lt.tm_hour, lt.tm_min, lt.tm_sec);
        *this << line << std::flush;
    }
}

LogFile::~LogFile() {
    if (is_open()) close();
}

bool open_fresh(std::ofstream& out, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) return false;
    ::close(fd);
    out.open(path, std::ios::out | std::ios::trunc);
    return out.is_open();
}

void LogFile::openFresh() {
    clear();
    open_fresh(*this, logFile);
}

int LogFile::checkLogSize() {
    if (!logFlag || !is_open()) return 0;
    std::streamoff pos = tellp();
    if (pos < 0 || pos < static_cast<std::streamoff>(size)) return 0;
    close();
    ::rename(logFile, oldLogFile);
    openFresh();
    return 0;
}
