// libhostperf: the data groups (system information, kernel statistics,
// login summary, load averages) and the per-interface network counters.
#include "hostperf/hostperf.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
const char* procstatPath = "/proc/stat";
const char* loadavgPath = "/proc/loadavg";
const char* netdevPath = "/proc/net/dev";
const char* utmpPath = "/var/run/utmp";
const char* vmstatPath = "/proc/vmstat";
FILE* statfp = nullptr;
}

namespace {

// ---- layouts -------------------------------------------------------------------------

// Group 1: eight counters in this order.
enum KstatField { kIdle, kUser, kKernel, kWait, kPageIn, kPageOut, kSwapIn, kSwapOut, kKstatN };
static_assert(kKstatN * 8 == MT_KSTAT_SIZE, "kernel statistics group");
// Group 2: users at 0, boot time at 4 (packed).
constexpr size_t kLoginUsers = 0, kLoginBoot = 4;
static_assert(kLoginBoot + 8 == MT_LOGIN_SIZE, "login summary group");
static_assert(3 * sizeof(double) == MT_LOADAVG_SIZE, "load average group");

// The device record: name, handle, nine counters.
enum NddField {
    kRecErrors,
    kRecDrops,
    kXmitDrops,
    kXmitErrors,
    kXmitFifo,
    kRecBytes,
    kRecPackets,
    kXmitBytes,
    kXmitPackets,
    kNddCounters
};
constexpr size_t kNddHandle = MT_NDD_NAME_SIZE;
constexpr size_t kNddCounter0 = kNddHandle + 8;
static_assert(kNddCounter0 + 8 * kNddCounters == MT_NDDSTAT_SIZE, "device record");

// The login record of the C library: 384 bytes, type at 0, user name at 44
// (32 bytes), time-stamp seconds at 340.
constexpr size_t kUtmpRecord = 384, kUtmpType = 0, kUtmpUser = 44, kUtmpSeconds = 340;
constexpr size_t kUtmpBlock = 16 * kUtmpRecord;
constexpr int kBootTime = 2, kUserProcess = 7;

uint64_t Get64(const void* base, size_t offset) {
    uint64_t v;
    std::memcpy(&v, static_cast<const char*>(base) + offset, 8);
    return v;
}
void Put64(void* base, size_t offset, uint64_t v) {
    std::memcpy(static_cast<char*>(base) + offset, &v, 8);
}
double GetDouble(const void* base, int index) {
    double v;
    std::memcpy(&v, static_cast<const char*>(base) + 8 * index, 8);
    return v;
}

// ---- library state --------------------------------------------------------------------

std::mutex g_lock;
long g_pageSize = 4096;
std::string g_statOpenedOn;  // the path statfp was opened on

struct Device {
    std::string name;  // at most 31 characters
};
// Entries by handle - 1; never removed before mt_term, so a handle stays
// valid and an interface that comes back keeps its handle.
std::vector<Device> g_devices;

struct NetText {
    std::vector<char> buffer;  // the text, NUL-terminated
    size_t length = 0;
    bool held = false;
    timeval readAt{};
    size_t headerEnd = 0;  // offset of the newline ending the two header lines
    bool headerKnown = false;
    int columns[16] = {};  // counter code per data column (0: unused)
    int usedColumns = 0;
    std::string header;  // the header text the column map was made from
} g_net;

// Label tables of the column line: label, counter code (0 none).
struct Label {
    const char* text;
    int code;
};
const Label kReceiveLabels[8] = {{"bytes", 1}, {"packets", 2}, {"errs", 3},       {"drop", 4},
                                 {"fifo", 0},  {"frame", 0},   {"compressed", 0}, {"multicast", 0}};
const Label kTransmitLabels[8] = {{"bytes", 5}, {"packets", 6}, {"errs", 7},    {"drop", 8},
                                  {"fifo", 9},  {"colls", 0},   {"carrier", 0}, {"compressed", 0}};
// Record field of each counter code 1 to 9.
const NddField kCodeField[10] = {kNddCounters, kRecBytes,    kRecPackets, kRecErrors, kRecDrops,
                                 kXmitBytes,   kXmitPackets, kXmitErrors, kXmitDrops, kXmitFifo};

int OpenRetry(const char* path) {
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t ReadRetry(int fd, void* p, size_t n) {
    ssize_t r;
    do r = ::read(fd, p, n);
    while (r < 0 && errno == EINTR);
    return r;
}

// ---- group 1 -----------------------------------------------------------------------------

// The kernel statistics stream, (re)opened when its path changed.
FILE* StatStream() {
    if (statfp != nullptr && g_statOpenedOn == procstatPath) {
        std::rewind(statfp);
        return statfp;
    }
    if (statfp != nullptr) std::fclose(statfp);
    statfp = std::fopen(procstatPath, "re");
    g_statOpenedOn = statfp != nullptr ? procstatPath : "";
    return statfp;
}

// Splits a line on tabs and blanks.
std::vector<std::string> Tokens(const char* line) {
    std::vector<std::string> out;
    const char* p = line;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
        out.emplace_back(start, size_t(p - start));
    }
    return out;
}

uint64_t Number(const std::vector<std::string>& t, size_t i) {
    return i < t.size() ? std::strtoull(t[i].c_str(), nullptr, 10) : 0;
}

// Reads whole lines of a stream (a longer line than the buffer is joined).
bool NextLine(FILE* f, std::string& line) {
    line.clear();
    char piece[128];
    while (std::fgets(piece, sizeof piece, f) != nullptr) {
        line += piece;
        if (!line.empty() && line.back() == '\n') return true;
    }
    return !line.empty();
}

// The paging counters from the virtual-memory counters file, for kernels
// whose statistics file has no "page" and "swap" lines.  Called with the
// mutex held.
void VmstatPaging(void* buf, bool needPage, bool needSwap) {
    FILE* f = std::fopen(vmstatPath, "re");
    if (f == nullptr) return;
    // pgpgin and pgpgout count kilobytes, the counters of the group (and the
    // "page" line, and pswpin and pswpout) pages: as they stood, the paging
    // rates came out four times too high on a host of 4 KiB pages.
    const uint64_t kbPerPage = g_pageSize >= 1024 ? uint64_t(g_pageSize) / 1024 : 1;
    std::string line;
    while (NextLine(f, line)) {
        const std::vector<std::string> t = Tokens(line.c_str());
        if (t.size() < 2) continue;
        if (needPage && t[0] == "pgpgin") Put64(buf, 8 * kPageIn, Number(t, 1) / kbPerPage);
        if (needPage && t[0] == "pgpgout") Put64(buf, 8 * kPageOut, Number(t, 1) / kbPerPage);
        if (needSwap && t[0] == "pswpin") Put64(buf, 8 * kSwapIn, Number(t, 1));
        if (needSwap && t[0] == "pswpout") Put64(buf, 8 * kSwapOut, Number(t, 1));
    }
    std::fclose(f);
}

// Samples group 1; with `btime` also the boot time of the statistics file
// (0 when it has none).  Called with the mutex held.
int SampleKstat(void* buf, int64_t* btime) {
    FILE* f = StatStream();
    if (f == nullptr) return -1;
    bool page = false, swap = false;
    std::string line;
    while (NextLine(f, line)) {
        const std::vector<std::string> t = Tokens(line.c_str());
        if (t.empty()) continue;
        if (t[0] == "cpu") {
            // user nice system idle iowait irq softirq: niced time is user
            // time, interrupt time kernel time, and waiting for I/O is wait.
            Put64(buf, 8 * kUser, Number(t, 1) + Number(t, 2));
            Put64(buf, 8 * kKernel, Number(t, 3) + Number(t, 6) + Number(t, 7));
            Put64(buf, 8 * kIdle, Number(t, 4));
            Put64(buf, 8 * kWait, Number(t, 5));
        } else if (t[0] == "page") {
            Put64(buf, 8 * kPageIn, Number(t, 1));
            Put64(buf, 8 * kPageOut, Number(t, 2));
            page = true;
        } else if (t[0] == "swap") {
            Put64(buf, 8 * kSwapIn, Number(t, 1));
            Put64(buf, 8 * kSwapOut, Number(t, 2));
            swap = true;
        } else if (t[0] == "btime" && btime != nullptr) {
            *btime = int64_t(Number(t, 1));
        }
    }
    if (!page || !swap) VmstatPaging(buf, !page, !swap);
    return 0;
}

// ---- group 2 ---------------------------------------------------------------------------

int SampleLogin(void* buf) {
    int32_t users = 0;
    int64_t boot = 0;
    std::memcpy(static_cast<char*>(buf) + kLoginUsers, &users, 4);
    std::memcpy(static_cast<char*>(buf) + kLoginBoot, &boot, 8);
    const int fd = OpenRetry(utmpPath);
    if (fd < 0) return -1;
    std::vector<char> block(kUtmpBlock);
    size_t held = 0;  // bytes of a record split between two reads
    int rc = 0;
    for (;;) {
        const ssize_t n = ReadRetry(fd, block.data() + held, block.size() - held);
        if (n < 0) {
            rc = -1;
            break;
        }
        if (n == 0) break;
        held += size_t(n);
        size_t at = 0;
        for (; at + kUtmpRecord <= held; at += kUtmpRecord) {
            const char* r = block.data() + at;
            int16_t type;
            std::memcpy(&type, r + kUtmpType, 2);
            if (type == kBootTime) {
                int32_t seconds;
                std::memcpy(&seconds, r + kUtmpSeconds, 4);
                boot = seconds;
            } else if (type == kUserProcess && r[kUtmpUser] != '\0') {
                ++users;
            }
        }
        std::memmove(block.data(), block.data() + at, held - at);
        held -= at;
    }
    ::close(fd);
    std::memcpy(static_cast<char*>(buf) + kLoginUsers, &users, 4);
    std::memcpy(static_cast<char*>(buf) + kLoginBoot, &boot, 8);
    return rc;
}

// ---- group 3 ------------------------------------------------------------------------------

int SampleLoad(void* buf) {
    const int fd = OpenRetry(loadavgPath);
    if (fd < 0) return -1;
    char text[129];
    const ssize_t n = ReadRetry(fd, text, 128);
    ::close(fd);
    if (n < 0) return -1;
    text[n] = '\0';
    double v[3];
    if (std::sscanf(text, "%lf %lf %lf", &v[0], &v[1], &v[2]) != 3) return -1;
    std::memcpy(buf, v, sizeof v);
    return 3;
}

// ---- the network text ---------------------------------------------------------------------

bool IsLabel(const char* p, size_t n, const Label& l) {
    return std::strlen(l.text) == n && std::memcmp(p, l.text, n) == 0;
}

// The header: its end (the newline after the column line) and the column map.
void ParseHeader() {
    const char* text = g_net.buffer.data();
    const char* colon = std::strchr(text, ':');
    const char* end = colon != nullptr ? colon : text + g_net.length;
    size_t headerEnd = 0;
    const char* columnLine = text;
    for (const char* p = text; p < end; ++p)
        if (*p == '\n') {
            if (headerEnd == 0) columnLine = p + 1;
            headerEnd = size_t(p - text);
        }
    g_net.headerEnd = headerEnd;
    std::memset(g_net.columns, 0, sizeof g_net.columns);
    g_net.usedColumns = 0;
    const char* p = columnLine;
    const char* lineEnd = text + headerEnd;
    while (p < lineEnd && *p != '|') ++p;
    if (p < lineEnd) ++p;
    const Label* labels = kReceiveLabels;
    int column = 0;
    while (p < lineEnd) {
        if (*p == '|') {
            labels = kTransmitLabels;
            ++p;
            continue;
        }
        if (*p == ' ' || *p == '\t') {
            ++p;
            continue;
        }
        const char* start = p;
        while (p < lineEnd && *p != ' ' && *p != '\t' && *p != '|') ++p;
        const size_t n = size_t(p - start);
        if (column < 16) {
            for (int i = 0; i < 8; ++i)
                if (IsLabel(start, n, labels[i])) {
                    g_net.columns[column] = labels[i].code;
                    if (labels[i].code != 0) g_net.usedColumns = column + 1;
                    break;
                }
        }
        ++column;
    }
    g_net.headerKnown = true;
}

// The whole text, re-read when the held one is a second old or more.
// Called with the mutex held; false when it cannot be read.
bool ReadNetText() {
    timeval now{};
    gettimeofday(&now, nullptr);
    if (g_net.held) {
        const long long age = (long long)(now.tv_sec - g_net.readAt.tv_sec) * 1000000 +
                              (now.tv_usec - g_net.readAt.tv_usec);
        if (age >= 0 && age < 1000000) return true;
    }
    if (g_net.buffer.empty()) g_net.buffer.resize(1024);
    const int fd = OpenRetry(netdevPath);
    if (fd < 0) return false;
    size_t length = 0;
    bool ok = true;
    for (;;) {
        const size_t room = g_net.buffer.size() - 1 - length;
        const ssize_t n = ReadRetry(fd, g_net.buffer.data() + length, room);
        if (n < 0) {
            ok = false;
            break;
        }
        length += size_t(n);
        if (n == 0) break;
        // A full buffer is doubled; a short read goes on until the read
        // that says the end.
        if (size_t(n) == room) g_net.buffer.resize(g_net.buffer.size() * 2);
    }
    ::close(fd);
    if (!ok) {
        g_net.held = false;
        return false;
    }
    g_net.buffer[length] = '\0';
    g_net.length = length;
    g_net.held = true;
    g_net.readAt = now;
    // The header is parsed again only when its text changed (a header of
    // the same length may still name its columns in another order).
    if (!g_net.headerKnown || g_net.headerEnd >= length || g_net.buffer[g_net.headerEnd] != '\n' ||
        g_net.header.compare(0, std::string::npos, g_net.buffer.data(), g_net.headerEnd) != 0) {
        ParseHeader();
        g_net.header.assign(g_net.buffer.data(), g_net.headerEnd);
    }
    return true;
}

// One interface line: [start, end) and its name.
struct Line {
    const char* start;
    const char* end;  // the newline or the end of the text
    const char* name;
    size_t nameLength;
    const char* afterColon;
    bool wellFormed;
};

// The interface lines after the header.
std::vector<Line> Lines() {
    std::vector<Line> out;
    const char* text = g_net.buffer.data();
    const char* p = text + g_net.headerEnd;
    const char* textEnd = text + g_net.length;
    if (p < textEnd && *p == '\n') ++p;
    while (p < textEnd) {
        const char* end = static_cast<const char*>(std::memchr(p, '\n', size_t(textEnd - p)));
        if (end == nullptr) end = textEnd;
        Line l{p, end, nullptr, 0, nullptr, false};
        const char* q = p;
        while (q < end && (*q == ' ' || *q == '\t')) ++q;
        const char* colon = static_cast<const char*>(std::memchr(q, ':', size_t(end - q)));
        if (colon != nullptr) {
            l.name = q;
            l.nameLength = size_t(colon - q);
            l.afterColon = colon + 1;
            l.wellFormed = true;
        }
        out.push_back(l);
        p = end < textEnd ? end + 1 : end;
    }
    return out;
}

void ndd_parse_stats(const Line& l, void* record, uint64_t handle, const std::string& name) {
    char* r = static_cast<char*>(record);
    std::memset(r, 0, MT_NDD_NAME_SIZE);
    std::memcpy(r, name.data(), std::min(name.size(), size_t(MT_NDD_NAME_SIZE - 1)));
    Put64(r, kNddHandle, handle);
    const char* p = l.afterColon;
    for (int column = 0; column < g_net.usedColumns; ++column) {
        while (p < l.end && (*p == ' ' || *p == '\t')) ++p;
        if (p >= l.end) break;
        const char* start = p;
        while (p < l.end && *p != ' ' && *p != '\t') ++p;
        const int code = g_net.columns[column];
        if (code == 0) continue;
        const std::string token(start, size_t(p - start));
        Put64(r, kNddCounter0 + 8 * size_t(kCodeField[code]),
              uint64_t(std::strtoll(token.c_str(), nullptr, 10)));
    }
}

// The handle of a name (made when it was never listed).
uint64_t HandleOf(const char* name, size_t length) {
    const std::string n(name, std::min(length, size_t(MT_NDD_NAME_SIZE - 1)));
    for (size_t i = 0; i < g_devices.size(); ++i)
        if (g_devices[i].name == n) return i + 1;
    g_devices.push_back({n});
    return g_devices.size();
}

}  // namespace

extern "C" {

int mt_init(void) {
    const long page = sysconf(_SC_PAGESIZE);
    std::lock_guard<std::mutex> hold(g_lock);
    g_pageSize = page > 0 ? page : 4096;
    return 0;
}

int mt_term(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_net = NetText();
    g_devices.clear();
    if (statfp != nullptr) std::fclose(statfp);
    statfp = nullptr;
    g_statOpenedOn.clear();
    return 0;
}

unsigned int mt_get_datagroup_size(int group) {
    switch (group) {
        case MT_GROUP_SYSINFO:
            // The record the call fills, whatever its size on this platform.
            return sizeof(struct sysinfo);
        case MT_GROUP_KSTAT:
            return MT_KSTAT_SIZE;
        case MT_GROUP_LOGIN:
            return MT_LOGIN_SIZE;
        case MT_GROUP_LOADAVG:
            return MT_LOADAVG_SIZE;
        default:
            return 0;
    }
}

int mt_get_datagroup(int group, void** buffers) {
    if (buffers == nullptr || group < 0 || group >= MT_GROUP_COUNT || buffers[group] == nullptr)
        return -1;
    switch (group) {
        case MT_GROUP_SYSINFO: {
            std::lock_guard<std::mutex> hold(g_lock);
            return sysinfo(static_cast<struct sysinfo*>(buffers[group]));
        }
        case MT_GROUP_KSTAT: {
            std::lock_guard<std::mutex> hold(g_lock);
            return SampleKstat(buffers[group], nullptr);
        }
        case MT_GROUP_LOGIN: {
            const int rc = SampleLogin(buffers[group]);
            if (rc != 0) return rc;
            int64_t boot;
            std::memcpy(&boot, static_cast<char*>(buffers[group]) + kLoginBoot, 8);
            if (boot <= 0 || boot > int64_t(time(nullptr))) {
                // No boot record (a host without one in its login records),
                // or one no boot can have written (damaged, or stamped by a
                // clock that was ahead and has been set back since; UpTime
                // would be negative): the kernel's own boot time, which is
                // measured back from the current clock.
                unsigned char kstat[MT_KSTAT_SIZE] = {};
                int64_t btime = 0;
                std::lock_guard<std::mutex> hold(g_lock);
                if (SampleKstat(kstat, &btime) == 0 && btime > 0)
                    std::memcpy(static_cast<char*>(buffers[group]) + kLoginBoot, &btime, 8);
            }
            return 0;
        }
        default:
            return SampleLoad(buffers[group]);
    }
}

int64_t mt_get_boottime(void) {
    unsigned char login[MT_LOGIN_SIZE] = {};
    void* buffers[MT_GROUP_COUNT] = {nullptr, nullptr, login, nullptr};
    int64_t boot = 0;
    if (mt_get_datagroup(MT_GROUP_LOGIN, buffers) == 0) std::memcpy(&boot, login + kLoginBoot, 8);
    if (boot > 0) return boot;
    unsigned char kstat[MT_KSTAT_SIZE] = {};
    int64_t btime = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (SampleKstat(kstat, &btime) == 0 && btime > 0) return btime;
    return -1;
}

// ---- accessors ----------------------------------------------------------------------------

static const struct sysinfo* Info(void** b) { return static_cast<const struct sysinfo*>(b[0]); }
static uint64_t Pages(void** b, unsigned long v) {
    return uint64_t(v) * Info(b)->mem_unit / uint64_t(g_pageSize);
}

uint64_t mt_get_total_ram(void** b) { return uint64_t(Info(b)->totalram) * Info(b)->mem_unit; }
uint64_t mt_get_total_pages(void** b) { return Pages(b, Info(b)->totalram); }
uint64_t mt_get_free_pages(void** b) { return Pages(b, Info(b)->freeram); }
uint64_t mt_get_total_swap(void** b) { return Pages(b, Info(b)->totalswap); }
uint64_t mt_get_free_swap(void** b) { return Pages(b, Info(b)->freeswap); }

int mt_get_total_cputimes(void** b, mt_cpu_times* t) {
    t->idle = Get64(b[1], 8 * kIdle);
    t->user = Get64(b[1], 8 * kUser);
    t->kernel = Get64(b[1], 8 * kKernel);
    t->wait = Get64(b[1], 8 * kWait);
    return 0;
}
uint64_t mt_get_pagein_count(void** b) { return Get64(b[1], 8 * kPageIn); }
uint64_t mt_get_pageout_count(void** b) { return Get64(b[1], 8 * kPageOut); }
uint64_t mt_get_pgsp_pagein_count(void** b) { return Get64(b[1], 8 * kSwapIn); }
uint64_t mt_get_pgsp_pageout_count(void** b) { return Get64(b[1], 8 * kSwapOut); }
int32_t mt_get_num_users(void** b) {
    int32_t users;
    std::memcpy(&users, static_cast<const char*>(b[2]) + kLoginUsers, 4);
    return users;
}
double mt_get_load_avg_1(void** b) { return GetDouble(b[3], 0); }
double mt_get_load_avg_5(void** b) { return GetDouble(b[3], 1); }
double mt_get_load_avg_15(void** b) { return GetDouble(b[3], 2); }

// ---- network statistics ------------------------------------------------------------------

unsigned int mt_get_nddstat_size(void) { return MT_NDDSTAT_SIZE; }

int mt_get_num_nddstats(int* count) {
    *count = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!ReadNetText()) return -1;
    *count = int(Lines().size());
    return 0;
}

int mt_get_nddstats(void* records, int capacity, int* count) {
    *count = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!ReadNetText()) return -1;
    int filled = 0;
    for (const Line& l : Lines()) {
        if (!l.wellFormed) return -1;
        const uint64_t handle = HandleOf(l.name, l.nameLength);
        if (filled < capacity && records != nullptr) {
            ndd_parse_stats(l, static_cast<char*>(records) + size_t(filled) * MT_NDDSTAT_SIZE,
                            handle, g_devices[handle - 1].name);
            ++filled;
        }
        ++*count;
    }
    return 0;
}

int mt_get_nddstat(void* record, uint64_t handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (handle == 0 || handle > g_devices.size() || record == nullptr) return -1;
    if (!ReadNetText()) return -1;
    const std::string& name = g_devices[handle - 1].name;
    for (const Line& l : Lines()) {
        if (!l.wellFormed) continue;
        if (l.nameLength == name.size() && std::memcmp(l.name, name.data(), name.size()) == 0) {
            ndd_parse_stats(l, record, handle, name);
            return 0;
        }
    }
    return -1;
}

const char* mt_get_nddstat_name(const void* records, int index) {
    return static_cast<const char*>(records) + size_t(index) * MT_NDDSTAT_SIZE;
}

uint64_t mt_get_nddstat_handle(const void* records, int index) {
    return Get64(static_cast<const char*>(records) + size_t(index) * MT_NDDSTAT_SIZE, kNddHandle);
}

static int64_t Counter(const void* r, NddField f) {
    return int64_t(Get64(r, kNddCounter0 + 8 * size_t(f)));
}
int64_t mt_get_nddstat_ierrors(const void* r) { return Counter(r, kRecErrors); }
int64_t mt_get_nddstat_oerrors(const void* r) { return Counter(r, kXmitErrors); }
int64_t mt_get_nddstat_ipackets_drop(const void* r) { return Counter(r, kRecDrops); }
int64_t mt_get_nddstat_opackets_drop(const void* r) { return Counter(r, kXmitDrops); }
int64_t mt_get_nddstat_ibytes(const void* r) { return Counter(r, kRecBytes); }
int64_t mt_get_nddstat_obytes(const void* r) { return Counter(r, kXmitBytes); }
int64_t mt_get_nddstat_ipackets(const void* r) { return Counter(r, kRecPackets); }
int64_t mt_get_nddstat_opackets(const void* r) { return Counter(r, kXmitPackets); }
int64_t mt_get_nddstat_xmitque_ovf(const void*) { return 0; }

}  // extern "C"
