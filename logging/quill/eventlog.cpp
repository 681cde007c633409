#include "quill/eventlog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr uint8_t kSwtClass = 0xBB;
constexpr uint8_t kHwClass = 0xBC;
constexpr uint8_t kMicrocodeClass = 0xBD;
constexpr uint8_t kPrimaryBlock = 3;
constexpr uint8_t kRefcodeBlock = 0xF2;

const char* const kResource = "com/zyb/tracelog/swtevent";
const char* const kOpenFailed = "EventLogFile::Error open the log file";
const char* const kSwtFailed = "  SNSwtHWErrLog: xlog_record caught exception sys_rc = ";
const char* const kHwFailed = "  SNHWErrLog: xlog_record caught exception sys_rc = ";
const char* const kMicrocodeFailed =
    "  SNMicrocodeLog: xlog_microcode_log2 caught exception sys_rc = ";
const char* const kSyseventFailed = "  SNSystemEventLog: xlog_sysevent caught exception sys_rc = ";

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

void set_name(char (&field)[12], const char* name) {
    std::memset(field, 0, sizeof field);
    if (name != nullptr) std::strncpy(field, name, sizeof field - 1);
}

void fill_block(EventLogBlock& b, uint8_t id, const std::string& text, const unsigned char* extra,
                unsigned int extra_len) {
    b.bytes.assign(text.begin(), text.end());
    if (extra != nullptr && extra_len != 0) b.bytes.insert(b.bytes.end(), extra, extra + extra_len);
    b.hdr = xlog_record_data{};
    b.hdr.data_size = static_cast<uint32_t>(b.bytes.size());
    b.hdr.block_id = id;
    b.hdr.data_block_ptr = b.bytes.data();
    b.hdr.next_block = nullptr;
}

// The caller's extra blocks (size, id, pointer triples), linked in order.
std::vector<xlog_record_data> extra_blocks(int count, va_list ap) {
    std::vector<xlog_record_data> v(count > 0 ? count : 0);
    for (auto& b : v) {
        b.data_size = static_cast<uint32_t>(va_arg(ap, int));
        b.block_id = static_cast<uint8_t>(va_arg(ap, int));
        b.data_block_ptr = va_arg(ap, void*);
    }
    for (size_t i = 0; i + 1 < v.size(); ++i) v[i].next_block = &v[i + 1];
    return v;
}

[[noreturn]] void fail(const char* text, int sys_rc, int log_rc) {
    std::string line = text + std::to_string(sys_rc) + " log_rc = " + std::to_string(log_rc) + "\n";
    vnm_logging_log.logLine(line.c_str());
    throw sys_rc;
}

void log_record(xlog_record_interface& r, const char* failure) {
    int log_rc = 0;
    int sys_rc = xlog_record(&r, &log_rc);
    if (sys_rc != 0) fail(failure, sys_rc, log_rc);
}

uint16_t record_options(unsigned int logOption) {
    return static_cast<uint16_t>(logOption != 0 ? logOption + 0x200 : 0);
}

// Header fields and chain of the two record-interface classes.
void build_record(xlog_record_interface& r, uint8_t cls, unsigned char logType,
                  unsigned short errorId, unsigned int logOption, const char* eventName,
                  EventLogBlock& primary, EventLogBlock& f2, std::vector<xlog_record_data>& extra) {
    std::memset(&r, 0, sizeof r);
    r.options = record_options(logOption);
    r.eventid.log_class = cls;
    r.eventid.type = logType;
    r.eventid.user = errorId;
    set_name(r.event_name, eventName);
    r.data_ptr = &primary.hdr;
    primary.hdr.next_block = &f2.hdr;
    f2.hdr.next_block = extra.empty() ? nullptr : extra.data();
}

}  // namespace

EventLogFile vnm_logging_log("/tmp/vnmerrlog.log");

EventLogFile::EventLogFile(const char* s) {
    std::memset(logFile, 0, sizeof logFile);
    std::strncpy(logFile, s, 123);
    snprintf(oldLogFile, sizeof oldLogFile, "%.123s.old", logFile);
    open_file();
}

EventLogFile::~EventLogFile() {
    if (stream != nullptr) fclose(stream);
}

// A fixed name in /tmp, where anyone may plant something first: a link is
// never followed, and only a regular file of our own effective user is
// written (created private).  A pipe, a device or another user's file is
// left alone; the lines then go to standard error, with one warning.
// O_NONBLOCK keeps the open of a planted pipe from waiting for its reader.
void EventLogFile::open_file() {
    int fd =
        open(logFile,
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0)) {
        close(fd);
        fd = -1;
    }
    stream = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (stream == nullptr) {
        if (fd >= 0) close(fd);
        if (!warned) fprintf(stderr, "%s %s\n", kOpenFailed, logFile);
        warned = true;
    } else {
        warned = false;
    }
}

std::string EventLogFile::timestamp() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
             tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void EventLogFile::printTimestamp() { write(timestamp().c_str()); }

namespace {

// How long a line waits at most for the lock of a rotation (about 0.1 s).
constexpr int kRotationLockTries = 100;
constexpr long kRotationLockNapNs = 1000000;

bool lock_for_rotation(int fd) {
    for (int i = 0; i < kRotationLockTries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        // Where the file system has no such locks the rotation goes on
        // without, as it would with one process.
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        timespec nap{0, kRotationLockNapNs};
        nanosleep(&nap, nullptr);
    }
    return false;
}

}  // namespace

void EventLogFile::checkLogSize() {
    // Whatever stood in the way may have been cleared away meanwhile.
    if (stream == nullptr) {
        open_file();
        return;
    }
    // The name is shared by every process of the library: one that rotated
    // first moved the file this stream is on to ".old".  Its lines go on at
    // the name: moving the file found there would throw away the generation
    // just kept in ".old".  The size is the file's own, all writers' lines.
    // The look and the rotation are made holding the file's lock, so that
    // processes finding it at its limit at once rotate it once: the second
    // sees the name taken by the first one's new file and reopens.  Both
    // rotating, the second moved that new file over the generation the first
    // had just kept.  A lock held elsewhere for long (a process stopped
    // meanwhile) leaves the rotation to a later line rather than hold this
    // one.
    const int fd = fileno(stream);
    if (!lock_for_rotation(fd)) return;
    struct stat ours, named;
    if (fstat(fd, &ours) != 0) {
        flock(fd, LOCK_UN);
        return;
    }
    if (stat(logFile, &named) != 0 || named.st_dev != ours.st_dev || named.st_ino != ours.st_ino) {
        fclose(stream);  // gives the lock back
        stream = nullptr;
        open_file();
        return;
    }
    if (ours.st_size < size) {
        flock(fd, LOCK_UN);
        return;
    }
    rename(logFile, oldLogFile);
    fclose(stream);
    stream = nullptr;
    open_file();
}

// The text in one write(2) on the file opened for appending, which the
// kernel places whole at the end: other processes append to the same file
// at the same time, and a stream may split what it is given.
void EventLogFile::write(const char* text) {
    FILE* out = stream != nullptr ? stream : stderr;
    fflush(out);
    const int fd = fileno(out);
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void EventLogFile::logLine(const char* text) {
    std::lock_guard<std::mutex> g(lock);
    checkLogSize();
    // Time stamp and text together: written apart, another process's line
    // came between them.
    write((timestamp() + text).c_str());
}

// ---- SNSwtHWErrLog ---------------------------------------------------------

static void build_swt(xlog_record_interface& r, EventLogBlock& primary, EventLogBlock& f2,
                      unsigned char logType, unsigned short errorId, unsigned int logOption,
                      unsigned long long refcodeExt, const char* eventName,
                      const unsigned char* data, unsigned int len,
                      std::vector<xlog_record_data>& extra) {
    fill_block(primary, kPrimaryBlock,
               format("\nEventId=%02X%02X%04X\nRefcode=%02X%02X%04X\nRefcodeExt=%016llX\n",
                      kSwtClass, logType, errorId, kSwtClass, logType, errorId, refcodeExt),
               data, len);
    fill_block(f2, kRefcodeBlock,
               format("%02X%02X%04X %016llX", kSwtClass, logType, errorId, refcodeExt), nullptr, 0);
    build_record(r, kSwtClass, logType, errorId, logOption, eventName, primary, f2, extra);
    log_record(r, kSwtFailed);
}

SNSwtHWErrLog::SNSwtHWErrLog(unsigned char logType, unsigned short errorId, unsigned int logOption,
                             unsigned long long refcodeExt, const char* eventName,
                             const unsigned char* primaryData, unsigned int primaryDataLen)
    : SNSwtHWErrLog(logType, errorId, logOption, refcodeExt, eventName, primaryData, primaryDataLen,
                    0) {}

SNSwtHWErrLog::SNSwtHWErrLog(unsigned char logType, unsigned short errorId, unsigned int logOption,
                             unsigned long long refcodeExt, const char* eventName,
                             const unsigned char* primaryData, unsigned int primaryDataLen,
                             int numDataBlks, ...) {
    va_list ap;
    va_start(ap, numDataBlks);
    std::vector<xlog_record_data> extra = extra_blocks(numDataBlks, ap);
    va_end(ap);
    build_swt(record_interface, primary, f2, logType, errorId, logOption, refcodeExt, eventName,
              primaryData, primaryDataLen, extra);
    // The extra blocks lived only for the call.
    if (!extra.empty()) f2.hdr.next_block = nullptr;
}

// ---- SNHWErrLog ------------------------------------------------------------

static void build_hw(xlog_record_interface& r, EventLogBlock& primary, EventLogBlock& f2,
                     unsigned char logType, unsigned short errorId, unsigned int logOption, int SRC,
                     unsigned long long refcodeExt, const char* eventName,
                     const unsigned char* data, unsigned int len,
                     std::vector<xlog_record_data>& extra) {
    const unsigned src = static_cast<unsigned>(SRC);
    fill_block(primary, kPrimaryBlock,
               format("\nEventId=%02X%02X%04X\nRefcode=%08X\nRefcodeExt=%016llX\n", kHwClass,
                      logType, errorId, src, refcodeExt),
               data, len);
    fill_block(f2, kRefcodeBlock, format("%08X %016llX", src, refcodeExt), nullptr, 0);
    build_record(r, kHwClass, logType, errorId, logOption, eventName, primary, f2, extra);
    log_record(r, kHwFailed);
}

SNHWErrLog::SNHWErrLog(unsigned char logType, unsigned short errorId, unsigned int logOption,
                       int SRC, unsigned long long refcodeExt, const char* eventName,
                       const unsigned char* primaryData, unsigned int primaryDataLen)
    : SNHWErrLog(logType, errorId, logOption, SRC, refcodeExt, eventName, primaryData,
                 primaryDataLen, 0) {}

SNHWErrLog::SNHWErrLog(unsigned char logType, unsigned short errorId, unsigned int logOption,
                       int SRC, unsigned long long refcodeExt, const char* eventName,
                       const unsigned char* primaryData, unsigned int primaryDataLen,
                       int numDataBlks, ...) {
    va_list ap;
    va_start(ap, numDataBlks);
    std::vector<xlog_record_data> extra = extra_blocks(numDataBlks, ap);
    va_end(ap);
    build_hw(record_interface, primary, f2, logType, errorId, logOption, SRC, refcodeExt, eventName,
             primaryData, primaryDataLen, extra);
    if (!extra.empty()) f2.hdr.next_block = nullptr;
}

// ---- SNMicrocodeLog --------------------------------------------------------

static void build_microcode(xlog_microcode_block& b, std::vector<char>& text, EventLogBlock& f2,
                            unsigned char logType, unsigned short errorId, unsigned int logOption,
                            unsigned long long refcodeExt, const char* eventName,
                            const unsigned char* data, unsigned int len,
                            std::vector<xlog_record_data>& extra) {
    std::memset(&b, 0, sizeof b);
    b.type = logType;
    b.options = logOption;
    set_name(b.event_name, eventName);
    b.error_id = errorId;
    b.error_reason = static_cast<uint32_t>(refcodeExt & 0xFFFFFFFFull);

    std::string head =
        format("\nEventId=%02X%02X%04X\nRefcode=%02X%02X%04X\nRefcodeExt=%016llX\n",
               kMicrocodeClass, logType, 0, kMicrocodeClass, logType, errorId, refcodeExt);
    text.assign(head.begin(), head.end());
    if (data != nullptr && len != 0) text.insert(text.end(), data, data + len);
    text.push_back('\0');
    b.data = text.data();
    b.data_length = static_cast<uint32_t>(std::strlen(text.data()));

    fill_block(f2, kRefcodeBlock,
               format("%02X%02X%04X %016llX", kMicrocodeClass, logType, errorId, refcodeExt),
               nullptr, 0);
    b.secondary_data_ptr = &f2.hdr;
    f2.hdr.next_block = extra.empty() ? nullptr : extra.data();

    int log_rc = 0;
    int sys_rc = xlog_microcode_log2(&b, kMicrocodeClass, &log_rc);
    if (sys_rc != 0) fail(kMicrocodeFailed, sys_rc, log_rc);
}

SNMicrocodeLog::SNMicrocodeLog(unsigned char logType, unsigned short errorId,
                               unsigned int logOption, unsigned long long refcodeExt,
                               const char* eventName, const unsigned char* primaryData,
                               unsigned int primaryDataLen)
    : SNMicrocodeLog(logType, errorId, logOption, refcodeExt, eventName, primaryData,
                     primaryDataLen, 0) {}

SNMicrocodeLog::SNMicrocodeLog(unsigned char logType, unsigned short errorId,
                               unsigned int logOption, unsigned long long refcodeExt,
                               const char* eventName, const unsigned char* primaryData,
                               unsigned int primaryDataLen, int numDataBlks, ...) {
    va_list ap;
    va_start(ap, numDataBlks);
    std::vector<xlog_record_data> extra = extra_blocks(numDataBlks, ap);
    va_end(ap);
    build_microcode(logBlk, primaryText, f2, logType, errorId, logOption, refcodeExt, eventName,
                    primaryData, primaryDataLen, extra);
    if (!extra.empty()) f2.hdr.next_block = nullptr;
}

// ---- SNSystemEventLog ------------------------------------------------------

static void log_sysevent(xlog_sysevent_struct& e, unsigned short eventId, const char* eventName,
                         xlog_substitute_vars* vars) {
    std::memset(&e, 0, sizeof e);
    e.event = eventId;
    set_name(e.event_name, eventName);
    e.resource_ptr = kResource;
    e.substitute_vars = vars;
    int log_rc = 0;
    int sys_rc = xlog_sysevent(&e, &log_rc);
    e.substitute_vars = nullptr;  // they lived only for the call
    if (sys_rc != 0) fail(kSyseventFailed, sys_rc, log_rc);
}

SNSystemEventLog::SNSystemEventLog(unsigned short eventId, const char* eventName)
    : SNSystemEventLog(eventId, eventName, 0) {}

SNSystemEventLog::SNSystemEventLog(unsigned short eventId, const char* eventName, int numSubVars,
                                   ...) {
    std::vector<xlog_substitute_vars> vars(numSubVars > 0 ? numSubVars : 0);
    va_list ap;
    va_start(ap, numSubVars);
    for (auto& v : vars) {
        v.var_type = static_cast<uint32_t>(va_arg(ap, int));
        v.var_size = static_cast<uint16_t>(va_arg(ap, int));
        v.var_data = va_arg(ap, void*);
    }
    va_end(ap);
    for (size_t i = 0; i + 1 < vars.size(); ++i) vars[i].next_var = &vars[i + 1];
    log_sysevent(sysevent, eventId, eventName, vars.empty() ? nullptr : vars.data());
}
