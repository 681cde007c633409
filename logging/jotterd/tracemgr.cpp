#include "tracemgr.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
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

// Two lower-case hexadecimal digits for each byte value, as the two bytes
// of a 16-bit word in the order they are written.
constexpr std::array<uint16_t, 256> kHexPairs = [] {
    std::array<uint16_t, 256> t{};
    const char digits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
        const auto hi = static_cast<uint8_t>(digits[b >> 4]),
                   lo = static_cast<uint8_t>(digits[b & 0xF]);
        t[b] = std::endian::native == std::endian::little ? uint16_t(hi | lo << 8)
                                                          : uint16_t(hi << 8 | lo);
    }
    return t;
}();

char* put(char* p, const char* s, size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}

template <size_t N>
char* put(char* p, const char (&s)[N]) {
    return put(p, s, N - 1);
}

// The first byte of a text field below `Below` or DEL (a zero byte among
// them), or N when there is none.  Eight bytes a step, in line: the fields
// are short, and a call of strnlen for each of the six was a third of the
// formatting.  Of the bytes a word marks, the lowest is always one of them
// (a borrow marks only bytes above it).
template <uint8_t Below, size_t N>
size_t first_below(const char (&f)[N]) {
    if constexpr (std::endian::native == std::endian::little && N % 8 == 0) {
        constexpr uint64_t kLow = 0x0101010101010101u, kHigh = 0x8080808080808080u;
        for (size_t i = 0; i < N; i += 8) {
            uint64_t w;
            std::memcpy(&w, f + i, sizeof w);
            const uint64_t del = w ^ (kLow * 0x7F);
            if (const uint64_t hit =
                    ((w - kLow * Below) & ~w & kHigh) | ((del - kLow) & ~del & kHigh);
                hit != 0)
                return i + static_cast<size_t>(std::countr_zero(hit)) / 8;
        }
        return N;
    } else {
        for (size_t i = 0; i < N; ++i)
            if (static_cast<uint8_t>(f[i]) < Below || f[i] == 0x7F) return i;
        return N;
    }
}

// A text field up to its first zero byte (n, printf's "%.*s" with the
// width), every byte below Below or DEL from `from` on made With (a tab kept
// with KeepTab): a record's text never breaks its line, starts a line of its
// own (a forged header or record), or carries a terminal's control sequence
// into the file.
// The whole width is copied, a copy of a size known here being a few moves
// where one of the text's own length was a call: the line's buffer has
// room past any line (TRACE_LINE_MAX), and what follows overwrites the rest.
template <uint8_t Below, char With, bool KeepTab, size_t N>
char* put_text(char* p, const char (&f)[N], size_t from, size_t n) {
    std::memcpy(p, f, N);
    for (size_t i = from; i < n; ++i) {
        const auto c = static_cast<uint8_t>(p[i]);
        if ((c < Below || c == 0x7F) && !(KeepTab && c == '\t')) p[i] = With;
    }
    return p + n;
}

// A name field: one word of the line, each blank or control byte made '_'
// as the trace client does with blanks.
template <size_t N>
char* put_field(char* p, const char (&f)[N]) {
    const size_t at = first_below<0x21>(f);
    if (at == N || f[at] == '\0') {  // the common case: nothing to change
        std::memcpy(p, f, N);
        return p + at;
    }
    return put_text<0x21, '_', false>(p, f, at, strnlen(f, N));
}

// printf's "%d" and "%ld" (std::to_chars writes no more than a number's
// digits and sign; the line's buffer has room past any line).
char* put_signed(char* p, int64_t v) { return std::to_chars(p, p + 20, v).ptr; }
char* put_unsigned(char* p, uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

// printf's "%llx": lower-case digits without leading zeros.
char* put_hex(char* p, uint64_t v) { return std::to_chars(p, p + 16, v, 16).ptr; }

// The level words by the lowest set bit of a detail_level; none for no bit
// among bits 0 to 7.
constexpr const char* kLevelNames[9] = {"trace_notify",   "status_report",  "comments",
                                        "warning",        "user_error",     "config_error",
                                        "software_error", "hardware_error", ""};

int level_bit(uint32_t level) { return (level & 0xFF) ? std::countr_zero(level & 0xFF) : 8; }

// Each word with the blank after it, padded for one copy of a known size,
// and its length with the blank.
struct LevelWord {
    char text[16];
    uint8_t length;
};
constexpr std::array<LevelWord, 9> kLevelWords = [] {
    std::array<LevelWord, 9> t{};
    for (size_t i = 0; i < t.size(); ++i) {
        uint8_t n = 0;
        while (kLevelNames[i][n] != '\0') {
            t[i].text[n] = kLevelNames[i][n];
            ++n;
        }
        t[i].text[n] = ' ';
        t[i].length = static_cast<uint8_t>(n + 1);
    }
    return t;
}();

// The level word of a detail_level and a blank.
char* put_level(char* p, uint32_t level) {
    const LevelWord& w = kLevelWords[static_cast<size_t>(level_bit(level))];
    std::memcpy(p, w.text, sizeof w.text);
    return p + w.length;
}

}  // namespace

const char* trace_level_name(uint32_t level) { return kLevelNames[level_bit(level)]; }

// The line as "%ld.%ld %ld.%ld %s %.*s %d %d %d %d %d %d %.*s %d %.*s %.*s
// %.*s %d %llx %llx " would give it, written field by field: the writer
// spends most of its time here, and printf's parsing of the format was the
// better part of that for short records.
size_t format_trace_line(const trace_rec_t& rec, const timeval& now, char* out) {
    const loc_id_t loc = loc_id_t::from_u32(rec.location_id);
    // Every field is bounded, so the line always fits (TRACE_LINE_MAX).
    char* p = out;
    auto number = [&p](int64_t v) {
        p = put_signed(p, v);
        *p++ = ' ';
    };
    p = put_signed(p, rec.appl_ts.tv_sec);
    *p++ = '.';
    number(rec.appl_ts.tv_usec);
    p = put_signed(p, static_cast<long>(now.tv_sec));
    *p++ = '.';
    number(static_cast<long>(now.tv_usec));
    p = put_level(p, rec.detail_level);
    p = put_field(p, rec.entity_id);
    *p++ = ' ';
    for (int v : {int(loc.network), int(loc.plane), int(loc.type), int(loc.frame), int(loc.uid),
                  int(loc.chip)})
        number(v);
    p = put_field(p, rec.hostname);
    *p++ = ' ';
    number(int(rec.port_number));
    p = put_field(p, rec.appl_name);
    *p++ = ' ';
    p = put_field(p, rec.file_name);
    *p++ = ' ';
    p = put_field(p, rec.file_version);
    *p++ = ' ';
    number(static_cast<int>(rec.line_number));
    p = put_hex(p, rec.TOD);
    *p++ = ' ';
    p = put_hex(p, rec.BPA_ts);
    *p++ = ' ';

    // The message keeps its blanks and tabs; a line end or another control
    // byte in it becomes a blank.
    if (rec.trace_msg[0] != '\0') {
        const size_t at = first_below<0x20>(rec.trace_msg);
        *p++ = '"';
        if (at == sizeof rec.trace_msg || rec.trace_msg[at] == '\0') {
            std::memcpy(p, rec.trace_msg, sizeof rec.trace_msg);
            p += at;
        } else {
            p = put_text<0x20, ' ', true>(p, rec.trace_msg, at,
                                          strnlen(rec.trace_msg, sizeof rec.trace_msg));
        }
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
        p = put_unsigned(p, rec.data_len);
        p = put(p, " 0x");
        // Four bytes and a blank at a time: the eight digits go out as one
        // word (the store of each pair was what the dump cost).
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            uint64_t w;
            if constexpr (std::endian::native == std::endian::little)
                w = uint64_t(kHexPairs[rec.data[i]]) | uint64_t(kHexPairs[rec.data[i + 1]]) << 16 |
                    uint64_t(kHexPairs[rec.data[i + 2]]) << 32 |
                    uint64_t(kHexPairs[rec.data[i + 3]]) << 48;
            else
                w = uint64_t(kHexPairs[rec.data[i]]) << 48 |
                    uint64_t(kHexPairs[rec.data[i + 1]]) << 32 |
                    uint64_t(kHexPairs[rec.data[i + 2]]) << 16 |
                    uint64_t(kHexPairs[rec.data[i + 3]]);
            std::memcpy(p, &w, sizeof w);
            p[8] = ' ';
            p += 9;
        }
        if (i < n) {
            for (; i < n; ++i) {
                std::memcpy(p, &kHexPairs[rec.data[i]], 2);
                p += 2;
            }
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
int TraceMgr::checkLog(Clock::time_point t) {
    if (fd < 0) return 0;
    int rc = 0;
    if (t - last_look >= kLookEvery) rc = lookOutside();
    if (rc < 0 || fd < 0 || size < static_cast<long long>(byte_limit)) return rc;

    flush();
    rc = FdReserve::get().close(fd);
    fd = -1;
    if (rc != 0) {
        err_line(std::string(kFcloseFailed) + traceFile + kFailedErrno + errno_text(errno));
        open_append();
        return -1;
    }
    // A file removed or moved away from outside has nothing to rename: at
    // its limit a new file at the name takes the lines.  Written on beyond
    // the limit, a removed file grew without bound, its space never given
    // back until the daemon ended.  One removed since the last look is
    // found so here.
    if (!gone && rename(traceFile.c_str(), oldTraceFile.c_str()) != 0 && errno != ENOENT) {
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
    // On the file just opened, never by its name: a link planted under the
    // name since the open would pass the mode to the file it points to.
    if (fchmod(fd, 0644) != 0) {
        err_line(std::string(kChmodFailed) + traceFile + kFailedErrno + errno_text(errno));
        return -1;
    }
    return 0;
}

// The steady clock is read again only when the time of day moved on a
// millisecond or more since the last reading, or went back: the checks it
// serves (the look outside once a second, the flush every 100 ms) need no
// finer, and two clock readings a line were a tenth of the writer's time
// with short records.
TraceMgr::Clock::time_point TraceMgr::steady_for(const timeval& now) {
    const long long moved = (static_cast<long long>(now.tv_sec) - steady_wall.tv_sec) * 1000000 +
                            (now.tv_usec - steady_wall.tv_usec);
    if (moved < 0 || moved >= 1000) {
        steady_at = Clock::now();
        steady_wall = now;
    }
    return steady_at;
}

bool TraceMgr::writeTrace(const trace_rec_t& rec) {
    timeval now;
    gettimeofday(&now, nullptr);
    const Clock::time_point t = steady_for(now);
    if (checkLog(t) < 0) err_line(kCheckFailed);
    if (fd < 0) return false;
    if (kBufSize - used < TRACE_LINE_MAX) flush();
    const size_t n = format_trace_line(rec, now, buf.get() + used);
    used += n;
    size += static_cast<long long>(n);
    if (t - last_flush >= kFlushEvery) flush();
    return true;
}
