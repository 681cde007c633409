/*
 * Timed work inside a resource-manager daemon: the scheduler RMSchedule runs
 * named operations once at an absolute time or with a period; the attribute
 * monitor RMMonitor samples monitored dynamic attributes of class and
 * resource control points and has them reported, in its own thread or in an
 * update thread per entry.
 *
 * Both are threads: the constructor starts them, the destructor cancels and
 * joins them.
 */
#ifndef RMF_RMSCHEDULE_H
#define RMF_RMSCHEDULE_H

#include <pthread.h>
#include <time.h>

#include "telk_base/CRunnable.h"

namespace telk_rmf {

class RMRcp;
class RMRccp;
struct RMScheduleData;
struct RMMonitorData;
struct RMUpdThreadData;

class RMCallback {
  public:
    virtual ~RMCallback() = default;
    virtual void callback(void* arg) = 0;
};

/* Whether the monitor samples a dynamic attribute of this variable type and
 * these properties (counters, quantities, property bit 0x100). */
bool RMAttrSampled(int varType, unsigned int properties);

/* The cancellation clean-ups: unlock the mutex given. */
void ScheduleCleanupHandler(void* mutex);
void MonitorCleanupHandler(void* mutex);

class RMSchedule : public telk_base::CRunnable {
  public:
    RMSchedule();
    virtual ~RMSchedule();
    RMSchedule(const RMSchedule&) = delete;
    RMSchedule& operator=(const RMSchedule&) = delete;

    /* One-shot at the absolute time `when` (time of day); returns the token. */
    void* addOperation(const char* name, void (*func)(void*), void* arg, struct timespec* when);
    /* Periodic: first due `period` milliseconds from now; the next run is
     * measured from the end of the previous one. */
    void* addOperation(const char* name, void (*func)(void*), void* arg, unsigned int period);
    void* addOperation(const char* name, RMCallback* cb, void* arg, struct timespec* when);
    void* addOperation(const char* name, RMCallback* cb, void* arg, unsigned int period);

    /* The operation never runs again.  When it is running, the caller waits
     * for the end of that run, except on the scheduler thread itself; a
     * cancel of the caller meanwhile is taken after the return. */
    void removeOperation(void* token);
    /* Waits while an operation of one of the `count` names (const char*
     * arguments) runs; returns at once on the scheduler thread.  A cancel
     * of the caller meanwhile is taken after the return. */
    void waitOperation(unsigned int count, ...);

    void mutexLock();
    void mutexUnlock();

    void* run(void* arg) override;

  private:
    void* add(const char* name, void (*func)(void*), RMCallback* cb, void* arg, unsigned short kind,
              unsigned int period, const struct timespec* when, bool signal);
    RMScheduleData* pItsData;
};

class RMMonitor : public telk_base::CRunnable {
  public:
    RMMonitor();
    virtual ~RMMonitor();
    RMMonitor(const RMMonitor&) = delete;
    RMMonitor& operator=(const RMMonitor&) = delete;

    void* run(void* arg) override;
    virtual void addRcpAttribute(RMRcp* rcp, int interval, int attrId, unsigned int flags);
    virtual void addRccpAttribute(RMRccp* rccp, int interval, int attrId, unsigned int flags);
    virtual void removeRcpAttribute(RMRcp* rcp, int attrId);
    virtual void removeRccpAttribute(RMRccp* rccp, int attrId);

    /* interval in seconds; flags non-zero: report in an update thread. */
    void addAttribute(void* object, unsigned int isRccp, int interval, int attrId,
                      unsigned int flags);
    void removeAttribute(void* object, int attrId);
    /* Forgets every entry of a control point that is going away: no report
     * of it starts afterwards and none is running when this returns (except
     * one running on the calling thread itself). */
    void removeObject(void* object);

    /* For tests and status: entries of the object, ids of its first entry. */
    unsigned int countEntries(void* object);
    unsigned int entryIds(void* object, int interval, int* ids, unsigned int room,
                          unsigned int* capacity);

    void mutexLock();
    void mutexUnlock();

  private:
    RMMonitorData* pItsData;
};

/* Reports one monitor entry, from its own copy of the entry's ids. */
class RMUpdThread : public telk_base::CRunnable {
  public:
    RMUpdThread();
    virtual ~RMUpdThread();
    RMUpdThread(const RMUpdThread&) = delete;
    RMUpdThread& operator=(const RMUpdThread&) = delete;

    /* Takes a copy of the ids to report next. */
    void setJob(unsigned int isRccp, void* object, const int* ids, unsigned int count);
    void* run(void* arg) override;

  private:
    RMUpdThreadData* pItsData;
};

class lockMonitor {
  public:
    explicit lockMonitor(RMMonitor* monitor) : p(monitor) { p->mutexLock(); }
    ~lockMonitor() { p->mutexUnlock(); }
    lockMonitor(const lockMonitor&) = delete;
    lockMonitor& operator=(const lockMonitor&) = delete;

  private:
    RMMonitor* p;
};

}  // namespace telk_rmf

#endif /* RMF_RMSCHEDULE_H */
