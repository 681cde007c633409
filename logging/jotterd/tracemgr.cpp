#include "tracemgr.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>

#include "fd_reserve.h"
#include "messages.h"

using namespace jotterd_msg;

namespace {

void err_line(const std::string& text) { std::cerr << text << std::endl; }

// Room for the lines gathered between two writes to the file.
constexpr size_t kBufSize = 256 * 1024;
// Longest time a line stays in the buffer while records keep coming.
constexpr auto kFlushEvery = std::chrono::milliseconds(100);
// How often the file itself is examined for changes made from outside.
constexpr auto kLookEvery = std::chrono::seconds(1);
// How often a trace file that could not be opened is tried again.
constexpr auto kRetryEvery = std::chrono::seconds(1);

// Two lower-case hexadecimal digits for each byte value.
constexpr std::array<char, 512> kHexPairs = [] {
    std::array<char, 512> t{};
    const char digits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
        t[2 * b] = digits[b >> 4];
        t[2 * b + 1] = digits[b & 0xF];
    }
    return t;
}();

// A text field's length up to its first zero byte, never beyond its width.
template <size_t N>
int flen(const char (&f)[N]) {
    return static_cast<int>(strnlen(f, N));
}

char* put(char* p, const char* s, size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}

template <size_t N>
char* put(char* p, const char (&s)[N]) {
    return put(p, s, N - 1);
}

}  // namespace

const char* trace_level_name(uint32_t level) {
    static const char* const names[8] = {"trace_notify",   "status_report", "comments",
                                         "warning",        "user_error",    "config_error",
                                         "software_error", "hardware_error"};
    for (int bit = 0; bit < 8; ++bit)
        if (level & (1u << bit)) return names[bit];
    return "";
}

size_t format_trace_line(const trace_rec_t& rec, const timeval& now, char* out) {
    const loc_id_t loc = loc_id_t::from_u32(rec.location_id);
    // Every field is bounded, so the head (at most a few hundred bytes)
    // always fits.
    int head = snprintf(
        out, TRACE_LINE_MAX,
        "%ld.%ld %ld.%ld %s %.*s %d %d %d %d %d %d %.*s %d %.*s %.*s %.*s %d %llx %llx ",
        static_cast<long>(rec.appl_ts.tv_sec), static_cast<long>(rec.appl_ts.tv_usec),
        static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec),
        trace_level_name(rec.detail_level), flen(rec.entity_id), rec.entity_id, int(loc.network),
        int(loc.plane), int(loc.type), int(loc.frame), int(loc.uid), int(loc.chip),
        flen(rec.hostname), rec.hostname, int(rec.port_number), flen(rec.appl_name), rec.appl_name,
        flen(rec.file_name), rec.file_name, flen(rec.file_version), rec.file_version,
        int(rec.line_number), static_cast<unsigned long long>(rec.TOD),
        static_cast<unsigned long long>(rec.BPA_ts));
    char* p = out + head;

    if (const int m = flen(rec.trace_msg); m != 0) {
        *p++ = '"';
        p = put(p, rec.trace_msg, m);
        p = put(p, "\" ");
    } else {
        p = put(p, "(NULL) ");
    }
    if (rec.trace_type & TRACE_TYPE_HS_PACKET)
        p = put(p, "hs_packet ");
    else
        p = put(p, "unknown_format ");

    if (rec.data_len == 0) {
        p = put(p, "0 (NULL) ");
    } else {
        const uint32_t n = rec.data_len > TRACE_DATA_MAX ? TRACE_DATA_MAX : rec.data_len;
        p += snprintf(p, 16, "%u 0x", rec.data_len);
        // Four bytes and a blank at a time.
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            for (uint32_t k = 0; k < 4; ++k) p = put(p, &kHexPairs[2 * rec.data[i + k]], 2);
            *p++ = ' ';
        }
        if (i < n) {
            for (; i < n; ++i) p = put(p, &kHexPairs[2 * rec.data[i]], 2);
            *p++ = ' ';
        }
    }
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

std::string format_trace_line(const trace_rec_t& rec, const timeval& now) {
    char line[TRACE_LINE_MAX];
    return std::string(line, format_trace_line(rec, now, line));
}

TraceMgr::TraceMgr(const std::string& path)
    : traceFile(path), oldTraceFile(path + ".old"), buf(new char[kBufSize]) {
    openTraceFile();
}

TraceMgr::~TraceMgr() { close_file(); }

bool TraceMgr::open_append() {
    fd = FdReserve::get().open([&] {
        return open(traceFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    0664);
    });
    last_open = Clock::now();
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        dev = st.st_dev;
        ino = st.st_ino;
        size = st.st_size;
    }
    used = 0;
    gone = false;
    last_look = Clock::now();
    return true;
}

void TraceMgr::close_file() {
    flush();
    if (fd >= 0) FdReserve::get().close(fd);
    fd = -1;
}

// A file that cannot be opened (a link planted under its name is refused,
// the directory is missing, no descriptor is left) is told once; the
// writer keeps its records and this is tried again, at most once a second,
// until the file opens.
void TraceMgr::openTraceFile() {
    if (!open_append()) {
        const int e = errno;
        if (!open_failure_told) {
            err_line(kOpenError + traceFile + ", errno " + errno_text(e));
            err_line(kOpenException);
        }
        open_failure_told = true;
        return;
    }
    open_failure_told = false;
    printHeader();
}

bool TraceMgr::ready() {
    if (fd < 0 && Clock::now() - last_open >= kRetryEvery) openTraceFile();
    return fd >= 0;
}

std::chrono::milliseconds TraceMgr::untilRetry() const {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(last_open + kRetryEvery - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

void TraceMgr::printHeader() {
    const int n = snprintf(buf.get() + used, kBufSize - used, "%s\n%s\n", kHeader1, kHeader2);
    used += n;
    size += n;
    flush();
}

void TraceMgr::flush() {
    last_flush = Clock::now();
    if (fd < 0 || used == 0) {
        used = 0;
        return;
    }
    // A line that cannot be written is lost, as it would be in a failed
    // stream; the writer goes on with the next.
    for (size_t done = 0; done < used;) {
        ssize_t w = write(fd, buf.get() + done, used - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    used = 0;
}

int TraceMgr::lookOutside() {
    last_look = Clock::now();
    struct stat st;
    if (stat(traceFile.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            // Removed or moved away: lines go on into our file, as before.
            gone = true;
            return 0;
        }
        err_line(std::string(kStatFailed) + traceFile + kFailedErrno + errno_text(errno));
        return -1;
    }
    if (st.st_dev != dev || st.st_ino != ino) {
        // Rotated from outside: the lines follow the file now at the name.
        close_file();
        if (!open_append()) {
            err_line(std::string(kReopenFailed) + traceFile + ", errno: " + errno_text(errno));
            open_failure_told = true;
            return -1;
        }
        printHeader();
        return 0;
    }
    gone = false;
    const long long on_disk = size - static_cast<long long>(used);
    if (st.st_size < on_disk) size = st.st_size + static_cast<long long>(used);  // cut short
    return 0;
}

// A rotation that fails half-way keeps writing to the current file (or tries
// to reopen it) so records are not thrown away; without a file the writer
// waits for it (ready()).
int TraceMgr::checkLog() {
    if (fd < 0) return 0;
    int rc = 0;
    if (Clock::now() - last_look >= kLookEvery) rc = lookOutside();
    if (rc < 0 || fd < 0 || gone || size < static_cast<long long>(byte_limit)) return rc;

    flush();
    rc = FdReserve::get().close(fd);
    fd = -1;
    if (rc != 0) {
        err_line(std::string(kFcloseFailed) + traceFile + kFailedErrno + errno_text(errno));
        open_append();
        return -1;
    }
    if (rename(traceFile.c_str(), oldTraceFile.c_str()) != 0) {
        err_line(std::string(kRenameFailed) + traceFile + kRenameFailedB + errno_text(errno));
        open_append();
        return -1;
    }
    if (!open_append()) {
        err_line(std::string(kReopenFailed) + traceFile + ", errno: " + errno_text(errno));
        open_failure_told = true;
        return -1;
    }
    printHeader();
    if (chmod(traceFile.c_str(), 0644) != 0) {
        err_line(std::string(kChmodFailed) + traceFile + kFailedErrno + errno_text(errno));
        return -1;
    }
    return 0;
}

bool TraceMgr::writeTrace(const trace_rec_t& rec) {
    timeval now;
    gettimeofday(&now, nullptr);
    if (checkLog() < 0) err_line(kCheckFailed);
    if (fd < 0) return false;
    if (kBufSize - used < TRACE_LINE_MAX) flush();
    const size_t n = format_trace_line(rec, now, buf.get() + used);
    used += n;
    size += static_cast<long long>(n);
    if (Clock::now() - last_flush >= kFlushEvery) flush();
    return true;
}
