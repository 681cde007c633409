// Event-log record classes of the switch-management programs.  Each object
// builds its entry in its constructor and logs it at once through the
// console framework's event-log library; when that call fails, a line goes
// to the fallback file "/tmp/vnmerrlog.log" and the constructor throws the
// failure code as an int.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "xlog/xlog.h"

// The fallback log file: appended to, rotated to ".old" at its byte limit.
// Used only when it is a regular file of the effective user; otherwise the
// lines go to standard error.
class EventLogFile {
  public:
    explicit EventLogFile(const char* s);
    ~EventLogFile();
    EventLogFile(const EventLogFile&) = delete;
    EventLogFile& operator=(const EventLogFile&) = delete;

    void printTimestamp();
    void checkLogSize();
    void setByteLimit(int n) { size = n; }
    // Writes text as it is, in one piece (callers end their lines).
    void write(const char* text);
    // One whole entry (size check, time stamp, text) under the file's lock.
    void logLine(const char* text);

  private:
    void open_file();
    static std::string timestamp();

    int size = 1000000;
    char logFile[128];
    char oldLogFile[128];
    FILE* stream = nullptr;
    // The file was found unusable and standard error was told so; set
    // again only once a usable file was open in between.
    bool warned = false;
    std::mutex lock;
};

extern EventLogFile vnm_logging_log;

// Storage of one data block of an entry chain.
struct EventLogBlock {
    xlog_record_data hdr{};
    std::vector<uint8_t> bytes;
};

class SNSwtHWErrLog {
  public:
    SNSwtHWErrLog(unsigned char logType, unsigned short errorId, unsigned int logOption,
                  unsigned long long refcodeExt, const char* eventName,
                  const unsigned char* primaryData, unsigned int primaryDataLen);
    SNSwtHWErrLog(unsigned char logType, unsigned short errorId, unsigned int logOption,
                  unsigned long long refcodeExt, const char* eventName,
                  const unsigned char* primaryData, unsigned int primaryDataLen, int numDataBlks,
                  ...);
    xlog_record_interface record_interface;

  private:
    EventLogBlock primary, f2;
};

class SNHWErrLog {
  public:
    SNHWErrLog(unsigned char logType, unsigned short errorId, unsigned int logOption, int SRC,
               unsigned long long refcodeExt, const char* eventName,
               const unsigned char* primaryData, unsigned int primaryDataLen);
    SNHWErrLog(unsigned char logType, unsigned short errorId, unsigned int logOption, int SRC,
               unsigned long long refcodeExt, const char* eventName,
               const unsigned char* primaryData, unsigned int primaryDataLen, int numDataBlks, ...);
    xlog_record_interface record_interface;

  private:
    EventLogBlock primary, f2;
};

class SNMicrocodeLog {
  public:
    SNMicrocodeLog(unsigned char logType, unsigned short errorId, unsigned int logOption,
                   unsigned long long refcodeExt, const char* eventName,
                   const unsigned char* primaryData, unsigned int primaryDataLen);
    SNMicrocodeLog(unsigned char logType, unsigned short errorId, unsigned int logOption,
                   unsigned long long refcodeExt, const char* eventName,
                   const unsigned char* primaryData, unsigned int primaryDataLen, int numDataBlks,
                   ...);
    xlog_microcode_block logBlk;

  private:
    std::vector<char> primaryText;
    EventLogBlock f2;
};

class SNSystemEventLog {
  public:
    SNSystemEventLog(unsigned short eventId, const char* eventName);
    SNSystemEventLog(unsigned short eventId, const char* eventName, int numSubVars, ...);
    xlog_sysevent_struct sysevent;
};
