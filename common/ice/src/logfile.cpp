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

LogFile::CountingBuf::int_type LogFile::CountingBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    int_type r = sink->sputc(traits_type::to_char_type(c));
    if (!traits_type::eq_int_type(r, traits_type::eof())) ++count;
    return r;
}

std::streamsize LogFile::CountingBuf::xsputn(const char* s, std::streamsize n) {
    std::streamsize r = sink->sputn(s, n);
    if (r > 0) count += r;
    return r;
}

int LogFile::CountingBuf::sync() { return sink->pubsync(); }

void LogFile::openFresh() {
    clear();
    open_fresh(*this, logFile);
    counter.sink = std::ofstream::rdbuf();
    counter.count = 0;
    // Rebinding the stream's buffer also clears its state, as clear() did.
    std::ios::rdbuf(&counter);
    if (!is_open()) setstate(std::ios::badbit);
}

int LogFile::checkLogSize() {
    if (!logFlag || !is_open()) return 0;
    if (counter.count < static_cast<long long>(size)) return 0;
    close();
    ::rename(logFile, oldLogFile);
    openFresh();
    return 0;
}
