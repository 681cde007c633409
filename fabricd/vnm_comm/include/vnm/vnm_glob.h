// Process-wide state of the switch network manager daemon: own address and
// host name, the hardware server's registration list, the master flag, the
// option flags, the daemon log and the trace client, and the logging
// operations every thread writes through.  All members are static.
//
// Locks: `lock` guards the daemon log file only and is the innermost lock
// (nothing run under it logs; it is not recursive); `reglock` guards the
// registration list.  A thread that holds one of the daemon's table locks
// marks it with a TableHold: its log lines still go to the file at once, in
// order, but their trace records wait and go out to the trace daemon when
// the thread gives back its last table lock, so a stalled trace daemon
// never holds a table.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ice/logfile.h"
#include "ice/thread.h"
#include "jotter/traceit.h"
#include "qv/table_hold.h"
#include "vnm/hw_hdr.h"
#include "vnm/msg.h"

class HW_MSG;
struct XFER_MSG;
class Sys_Task;
class Input_Task;
class Comm_Task;
class Init_Task;
class Route_Task;
class Recov_Task;
class Diags_Task;
class Ext_Task;

// A program that must not touch the daemon log unless it may run (the
// daemon takes its single-instance lock here) defines this hook.  It runs
// during static construction, just before the log file opens; when it
// returns false the log is left closed and log lines go to standard error.
extern "C" bool vnm_claim_before_log() __attribute__((weak));

// One entry of the hardware server's registration list; the first entry is
// the master network manager.
struct HsRegisterItem {
    uint32_t ip;    // IPv4 address, host byte order
    timeval start;  // that manager's start time
};

// Registration reply payload: 12-byte entries, least significant byte first.
constexpr size_t HS_REG_ENTRY_SIZE = 12;
constexpr size_t HS_REG_MAX_ENTRIES = 32;

// Settings read from the console configuration file by startup; the
// transfer layer takes its request lifetime and busy delay from them.
struct PymSettings {
    int xfer_timeout = 120;  // "PYM_APP_TIMEOUT", seconds
    int busy_delay = 30;     // "CSP_MESSAGE_TIMEOUT", seconds
};

class VNM_Glob {
  public:
    static constexpr const char* LOG_PATH = "/var/vyt/log/VNM_Comm.log";
    static constexpr const char* CONFIG_PATH = "/opt/vyt/data/pymconfig.def";
    static constexpr int LOG_BYTE_LIMIT = 24657920;
    static constexpr const char* TRACE_APPL_NAME = "VNM_COMM";

    // The task objects; their threads are started by the daemon's start-up.
    // The daemon defines them (the runtime includes no task header), so a
    // program of the runtime alone has none.
    static Input_Task VNM_Input;
    static Comm_Task VNM_Commlayer;
    static Init_Task VNM_Init;
    static Sys_Task VNM_Sys;
    static Recov_Task VNM_Recov;
    static Route_Task VNM_Route;
    static Diags_Task VNM_Diags;
    static Ext_Task VNM_Ext;

    static uint32_t myip;
    static char hostname[64];
    static std::vector<HsRegisterItem> HsRegLst;
    static Mutex reglock;
    static Mutex lock;
    static Traceit tr;
    static int filedes[2];
    static LogFile logfile;
    static bool traceoption;
    static bool frameoption;
    static bool commonlyoption;
    static bool mpresetoption;
    static bool swrecovoption;
    static bool cspoption;
    static PymSettings pym;

    // Once, on the main thread, before the options are parsed.
    static int startup();

    static bool isaSNM() { return isSNM.load(); }
    static void setSNM(bool on) { isSNM.store(on); }
    static bool isMyIp(unsigned int ip) { return ip == myip; }
    static bool getNewTopology() { return handleNewTopology.load(); }
    static void setNewTopology(bool on) { handleNewTopology.store(on); }
    // The task whose internal failure stops the daemon (a name with static
    // storage); the first one recorded stays.  Null when none asked.
    static void setInternalStop(const char* task) {
        const char* none = nullptr;
        stoppedBy.compare_exchange_strong(none, task);
    }
    static const char* internalStop() { return stoppedBy.load(); }

    // Replaces the registration list by the entries of a registration reply
    // (its header and payload) and dumps it into the log.
    static void SetHsRegLst(const HW_HDR& hw, const uint8_t* payload);
    // The same from a registration reply message.
    static void SetHsRegLst(HW_MSG* m);
    static void GetHsRegLst(std::vector<HsRegisterItem>& out);
    // Writes the globals and the registration list (takes `reglock`).
    static void Dump(std::ostream& os);

    // Made, before the lock it marks, by a thread that takes a table lock
    // (so that it ends after the lock is given back): while the thread
    // holds one, the trace records of its log lines wait; the last hold to
    // end sends them, in the order made.
    using TableHold = qv::TableHold;

    // Made by a thread about to send a request, after the transfer lock:
    // while the thread holds one, the lines it logs (and their trace
    // records) wait, and are made and written in their order when the last
    // one ends, so that the packet dump and the lines before the send are
    // made while the request is on its way.  Every line read in the
    // transfer lock comes after them, as before.
    class LogAfter {
      public:
        LogAfter();
        ~LogAfter();
        LogAfter(const LogAfter&) = delete;
        LogAfter& operator=(const LogAfter&) = delete;
    };

    // The trace records name this header and the line of the operation.
    static void Trace(std::string text) { trace_line(text); }
    static void Log(std::string text) { log_line(Kind::Log, text, __FILE__, __LINE__, 0); }
    static void Err(std::string text) { log_line(Kind::Err, text, __FILE__, __LINE__, 0); }
    static void Fatal(std::string text) {
        int saved = errno;  // before anything can change it
        log_line(Kind::Fatal, text, __FILE__, __LINE__, saved);
    }
    // Dump of a packet sent (sent true) or received: its header, the
    // request's lifetime and `length` payload bytes.
    static void LogXfer(const HW_HDR& hw, const timeval& life, const uint8_t* payload, bool sent) {
        log_xfer(hw, life, payload, sent, __FILE__, __LINE__);
    }
    // The same from the transfer buffer.
    static void LogXfer(XFER_MSG& x, bool sent);
    // A log line for a thread that must not hang on the way out: it waits at
    // most `patience` for the logging lock and sends no trace record.  False
    // when the line was not written.
    static bool LogNoWait(const std::string& text, std::chrono::milliseconds patience);
    static void LogMsg(MSG* m) { log_msg(m, __FILE__, __LINE__); }

    // The decimal integer at the start of text (blanks and a sign allowed);
    // 0 when it does not start with a number.
    static int DecStringToInt(const std::string& text);
    // Applies one line of the configuration file to `pym`.
    static void ApplyConfigLine(const std::string& line);

  private:
    enum class Kind { Log, Err, Fatal };
    static void trace_line(const std::string& text);
    static void log_line(Kind kind, const std::string& text, const char* file, unsigned line,
                         int err);
    static void log_xfer(const HW_HDR& hw, const timeval& life, const uint8_t* payload, bool sent,
                         const char* file, unsigned line);
    static void log_msg(MSG* m, const char* file, unsigned line);
    static void write_line(const std::string& line);
    // Sends one trace record, at once or once the thread holds no table.
    static void trace_record(unsigned level, unsigned char type, const char* file,
                             const char* version, unsigned line, std::string data,
                             std::string text);

    static std::atomic<bool> isSNM;
    static std::atomic<bool> handleNewTopology;
    static std::atomic<const char*> stoppedBy;
};
