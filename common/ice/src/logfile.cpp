#include "ice/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "jotter/trace_rec.h"
#include "jotter/traceit.h"

namespace {
constexpr const char* PATH_TOO_LONG = "LogFile: path longer than 123 characters refused: ";
}  // namespace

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
    if (is_open()) close();

    if (path == nullptr) path = "";
    if (std::strlen(path) > PATH_MAX_LEN) {
        // A cut path would name another file; stay closed instead.
        logFile[0] = oldLogFile[0] = '\0';
        counter.count = 0;
        clear();
        setstate(std::ios::badbit);
        Traceit tr;
        timeval tv;
        ::gettimeofday(&tv, nullptr);
        tr.Trace(TRACE_NOTIFY, 1, "LogFile", loc_id_t{}, 0, "LogFile", __FILE__, "1", __LINE__,
                 nullptr, 0, tv, 0, 0, nullptr, "%s%.80s", PATH_TOO_LONG, path);
        return;
    }
    std::snprintf(logFile, sizeof logFile, "%s", path);
    std::snprintf(oldLogFile, sizeof oldLogFile, "%s.old", path);

    char line[64];
    std::snprintf(line, sizeof line, "%02d/%02d/%02d %02d:%02d:%02d\n", lt.tm_mon + 1, lt.tm_mday,
                  lt.tm_year % 100, lt.tm_hour, lt.tm_min, lt.tm_sec);

    int probe = ::open(logFile, O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        ::rename(logFile, oldLogFile);
    }
    openFresh();
    if (is_open()) *this << line << std::flush;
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
    if (!logFlag || !is_open()) return 0;
    if (counter.count < static_cast<long long>(size)) return 0;
    close();
    ::rename(logFile, oldLogFile);
    openFresh();
    return 0;
}
