/*
 * Base class of the class-based daemons: start-up (run and log directories,
 * resource limits, working space, trace file and levels, the "_SDK" trace
 * component, the controller channel, daemonising) and the controller
 * request loop, whose requests arrive at the virtual handlers.  One active
 * CDaemon per process.
 */
#ifndef TELK_BASE_CDAEMON_H
#define TELK_BASE_CDAEMON_H

#include <atomic>

namespace telk_base {

class CDaemon {
  public:
    CDaemon();
    ~CDaemon();
    CDaemon(const CDaemon&) = delete;
    CDaemon& operator=(const CDaemon&) = delete;

    /* Throws on failure; on return the process is a daemon with its
     * controller channel open.  Both specifications must be non-null. */
    void init(const char* runDir, const char* logDir, unsigned int traceSize, long spaceLimit,
              const char* specification, const char* detailedSpecification);

    /* The request loop; timeout in microseconds, 0 for none.  Returns the
     * exit code once a stop set it, -1 with errno ETIME when the time-out
     * passed first, -1 when waiting failed. */
    virtual int handleSRC(int timeout);
    virtual void stopNormal();
    virtual void stopForce();
    virtual void stopCancel(int signal);
    virtual void traceOn(int longTrace);
    virtual void traceOff();
    virtual void refresh();
    virtual void getStatus();
    virtual int otherRequest(short code, short parm1, short parm2, const void* data, int length);
    virtual int traceDetail(char* specification);
    virtual int debugControl(char* text);

    void doRequest();
    static int printShortStatus();
    static int printString(const char* format, ...) __attribute__((format(printf, 1, 2)));
    void setExitCode(int code);
    int isExiting();
    void switchDirectories(const char* runDir, const char* logDir);
    void setIgnoreStopFlag(int flag);
    int subsyshalt(const char* subsystem);

  private:
    [[noreturn]] void stopExecution(int status);
    int ManageWorkingSpace(const char* runDir, const char* logDir, long spaceLimit,
                           unsigned int traceSize);
    void openTraceFile(const char* logDir);

    struct DaemonData* pItsData;
};

/* The daemon that receives controller requests, or null. */
extern std::atomic<CDaemon*> pCDaemon;

/* Entries of the controller handler table. */
void stubStopNormal();
void stubStopForce();
void stubStopCancel(int signal);
void stubTraceOn(int longTrace);
void stubTraceOff();
void stubRefresh();
void stubGetStatus();
int stubOtherRequest(int code, int parm1, int parm2, char* data, int length);

/* Request codes of otherRequest. */
enum : short { kRequestTraceDetail = 1001, kRequestDebugControl = 1002 };

}  // namespace telk_base

#endif
