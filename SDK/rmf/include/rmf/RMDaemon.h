/*
 * The daemon shell of a resource manager: RMDaemon sets up the process
 * (trace, locale, leftovers of an earlier run, cluster facts, run and log
 * directories), runs the controller loop while an optional initialisation
 * thread prepares the resource manager, and answers the controller's long
 * status and debug control.
 *
 * A daemon's main constructs its RMDaemon subclass, then its RMRmcp
 * subclass and class control points, starts the dispatch threads and ends
 * in handleSRC.
 */
#ifndef RMF_RMDAEMON_H
#define RMF_RMDAEMON_H

#include "nodeutil/cu_error.h"
#include "telk_base/CDaemon.h"
#include "telk_base/CRunnable.h"

namespace telk_rmf {

class RMRcp;
class RMRccp;
struct RMDaemonData;

/* Runs the daemon's mainInitThread once and keeps its error. */
class RMInitThread : public telk_base::CRunnable {
  public:
    RMInitThread(unsigned int stackSize, char ownStack, unsigned int guardSize, int blockSignals);
    virtual ~RMInitThread();
    void setUserParm(void* parm);
    /* A copy of the stored error (the caller releases it), or null. */
    cu_error_t* getError();
    void* run(void* daemon) override;

  private:
    cu_error_t* itsError;
    void* itsUserParm;
};

class RMDaemon : public telk_base::CDaemon {
  public:
    /* clusterAware 0: the daemon serves no cluster ("IW" directories). */
    RMDaemon(const char* rmName, unsigned int traceFileSize, unsigned int workingSpaceLimit,
             const char* traceSpec, const char* traceSpecOn, unsigned int clusterAware);
    virtual ~RMDaemon();

    int handleSRC(int timeoutUsec) override;
    void getStatus() override;
    int debugControl(char* options) override;
    virtual void mainInitThread(void* parm);

    void startInitThread(void* parm);
    void refreshClusterInfo(const char* name);
    const char* getClusterId();
    const char* getClusterName();
    int getNodeNumber();

    void outputBasicStatus();
    void outputStatusString();
    void outputMemoryStatus();
    void outputResourceInfo();
    /* Null clears the text; returns the new text or null. */
    const char* setStatusString(const char* format, ...) __attribute__((format(printf, 2, 3)));

    /* Debug flags: bit 0 memory map, bit 1 allocation list. */
    unsigned int getDebugFlags();
    unsigned int getAllocThreshold();

    [[noreturn]] void exitNoRestart(int code);
    int stopNoRestart();

  private:
    RMDaemonData* pItsData;
};

extern RMDaemon* pRMDaemon;

int RcpCallback(void* arg, RMRcp* rcp, int last);
int RccpCallback(void* arg, RMRccp* rccp, int last);
int compareOption(const void* key, const void* entry);
/* Kills processes left by an earlier run of this program: orphans (parent
 * 1) of the same command name, executable and real user as this process.
 * The killed ids come back in *pids (the caller frees them; null: freed
 * here). */
void cleanup_threads(int** pids, unsigned int* count);

}  // namespace telk_rmf

#endif /* RMF_RMDAEMON_H */
