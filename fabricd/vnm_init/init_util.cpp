#include "init_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "init_texts.h"
#include "vnm/msgtypes.h"
#include "vnm/pktlib.h"

namespace t = init_text;

// A program that takes its single-instance lock before its logs open
// defines this; when it answers false the log is neither moved nor opened.
extern "C" bool vnm_claim_before_log() __attribute__((weak));

namespace {

const char* init_log_path() {
    if (vnm_claim_before_log != nullptr && !vnm_claim_before_log()) return "";
    return INIT_LOG_PATH;
}

// Four task threads write this log; each text goes in whole.
std::mutex& log_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

LogFile initLog(init_log_path());

void traceit(const char* text) {
    std::lock_guard<std::mutex> g(log_lock());
    initLog << text << std::flush;
}

void initLogSetByteLimit(int limit) {
    std::lock_guard<std::mutex> g(log_lock());
    initLog.setByteLimit(limit);
}

int initLogCheckSize() {
    std::lock_guard<std::mutex> g(log_lock());
    return initLog.checkLogSize();
}

void sysevent(const char* text) {
    char line[256];
    std::snprintf(line, sizeof line, t::SYSEVENT, text);
    // A cut line still ends the line.
    size_t n = std::strlen(line);
    if (n == sizeof line - 1 && line[n - 1] != '\n') line[n - 1] = '\n';
    traceit(line);
}

void syseventf(const char* fmt, ...) {
    char buf[240];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    sysevent(buf);
}

void tstamp(char* buf) {
    time_t now = ::time(nullptr);
    struct tm lt;
    ::localtime_r(&now, &lt);
    // 18 characters for any real date; the caller's buffer holds 20.
    char full[64];
    std::snprintf(full, sizeof full, t::TSTAMP, lt.tm_mon + 1, lt.tm_mday, lt.tm_year % 100,
                  lt.tm_hour, lt.tm_min, lt.tm_sec);
    std::snprintf(buf, 20, "%.19s", full);
}

void printbytes(const char* label, const unsigned char* bytes, int count) {
    std::string line(label);
    line += ": ";
    char one[8];
    for (int i = 0; i < count; ++i) {
        std::snprintf(one, sizeof one, " %x", bytes[i]);
        line += one;
    }
    if (line.size() > 1022) line.resize(1022);
    line += "\n";
    traceit(line.c_str());
}

void PrintScomVecPlain(std::vector<MP_Regs_Cmd_t>& v) {
    char line[256];
    std::snprintf(line, sizeof line, t::SCOM_SIZE, int(v.size()));
    traceit(line);
    for (const MP_Regs_Cmd_t& r : v) {
        std::snprintf(line, sizeof line, t::SCOM_ROW, r.isValid, r.cmd, r.chipSelectMode, r.chipID,
                      r.SCOMaddr, static_cast<unsigned long long>(r.regval),
                      static_cast<unsigned long long>(r.dataMask));
        traceit(line);
    }
}

void PrintDCAscratch(loc_id_t& l, DCAscratch& d) {
    std::string eps;
    if (d.nw_pl != 0) {
        for (int i = 0; i < 16; ++i)
            if (d.epmask & (1u << (15 - i))) eps += " " + std::to_string(d.scn_low + i);
    }
    char line[512];
    std::snprintf(line, sizeof line, t::DCA_SCRATCH, int(l.frame), int(l.uid), d.getNetwork(),
                  d.getPlane(), int(d.scn_low), int(d.switch_number), d.epmask, eps.c_str());
    traceit(line);
}

void resetDCAscratch(unsigned int frame, unsigned int cage) {
    DCAscratch s;
    s.scn_low = 0;
    loc_id_t loc{};
    loc.frame = frame & 0xFFF;
    loc.uid = cage & 0xFF;
    PktLib p(INIT_MSGQ);
    p.WriteFsm(loc, s);
    p.QueueRequests(0);
}

// The initialisation task's request builder; the device-database library
// binds it from here.
PktLib pkt(INIT_MSGQ);
