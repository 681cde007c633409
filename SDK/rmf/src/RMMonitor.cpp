// The attribute monitor.  An entry grows only under the monitor mutex; an
// update thread reports from its own copy of the entry's ids, so growing an
// entry never moves memory a report reads.  A control point that goes away
// removes its entries (removeObject); an entry that cannot be freed at that
// moment (the report that deletes it runs on the monitor or the entry's own
// update thread) is emptied and left for the monitor thread to free.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <vector>

#include "RMForcedUnwind.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMValues.h"
#include "telk_base/CTraceComponent.h"

namespace telk_rmf {

namespace {

const char kFile[] = "SDK/rmf/RMMonitor";
constexpr time_t kWeek = 604800;
constexpr long kDueSlackNs = 200000;

struct MonEntry {
    MonEntry* next;
    unsigned int isRccp;
    void* object;  // null: forgotten, freed by the monitor thread
    int interval;
    struct timespec due;
    RMUpdThread* pUpdThread;
    unsigned int flags;
    unsigned int count;
    unsigned int capacity;
    int* ids;
};

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void Report(unsigned int isRccp, void* object, int* ids, unsigned int count) {
    if (isRccp) {
        static_cast<RMRccp*>(object)->reportDynAttributeValues(ids, count, nullptr);
    } else {
        auto* rcp = static_cast<RMRcp*>(object);
        if (!rcp->isDeleted()) rcp->reportDynAttributeValues(ids, count, nullptr);
    }
}

void TraceReportError(std::exception& e) {
    cu_error_t* err = RMMapExceptionToError(e);
    if (pRmfTrace != nullptr && err != nullptr)
        pRmfTrace->recordError(kRmfErrors, 1, 1, "RMMonitor::run()", __LINE__, kFile, &err);
    cu_rel_error_1(err);
}

void ReportCaught(unsigned int isRccp, void* object, int* ids, unsigned int count) {
    // No catch-all: cancellation (abi::__forced_unwind) must pass.
    try {
        Report(isRccp, object, ids, count);
    } catch (std::exception& e) {
        TraceReportError(e);
    }
}

void FreeEntry(MonEntry* e) {
    if (e->pUpdThread != nullptr) {
        // The entry is out of the list already: a caller (a dispatcher that
        // stops monitoring) unwound in the join by a cancel of its own would
        // leave the update thread reporting, joined by no one, after the
        // control point and the monitor are gone.
        NoCancel noCancel;
        e->pUpdThread->syncStop();
        delete e->pUpdThread;
    }
    free(e->ids);
    free(e);
}

// The thread the monitor's mutex is held by while it reports in its own
// thread, and the update thread reporting now (per thread).
thread_local RMMonitor* tlsReporting = nullptr;
thread_local RMUpdThread* tlsUpdThread = nullptr;

// Whether the caller is inside a report that `e` is used by: in the
// monitor thread (`onMonitor`), which walks the entry on after the report,
// or in the entry's own update thread, which cannot join or delete itself.
// Such an entry is emptied, and freed by the monitor thread later.
bool InUseByCaller(const MonEntry* e, bool onMonitor) {
    return onMonitor || (e->pUpdThread != nullptr && e->pUpdThread == tlsUpdThread);
}

}  // namespace

struct RMMonitorData {
    MonEntry* pItsEntries;
    pthread_cond_t itsCond;
    pthread_mutex_t itsMutex;
    pthread_t itsThread;
    bool itsStarted;
};

struct RMUpdThreadData {
    unsigned int isRccp;
    void* object;
    std::vector<int> ids;
};

void MonitorCleanupHandler(void* mutex) {
    // None: the mutex was held by the caller's caller, who lets it go.
    if (mutex != nullptr) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

// ---- update thread ----------------------------------------------------------

RMUpdThread::RMUpdThread() : telk_base::CRunnable(0, 0, 1, 0), pItsData(new RMUpdThreadData{}) {}

RMUpdThread::~RMUpdThread() {
    syncStop();
    delete pItsData;
}

void RMUpdThread::setJob(unsigned int isRccp, void* object, const int* ids, unsigned int count) {
    pItsData->isRccp = isRccp;
    pItsData->object = object;
    pItsData->ids.assign(ids, ids + count);
}

void* RMUpdThread::run(void*) {
    tlsUpdThread = this;
    ReportCaught(pItsData->isRccp, pItsData->object, pItsData->ids.data(),
                 unsigned(pItsData->ids.size()));
    tlsUpdThread = nullptr;
    return nullptr;
}

// ---- monitor ------------------------------------------------------------------

RMMonitor::RMMonitor() : telk_base::CRunnable(0, 0, 1, 1), pItsData(nullptr) {
    auto* d = static_cast<RMMonitorData*>(calloc(1, sizeof(RMMonitorData)));
    if (d == nullptr) throw RMOperError("RMMonitor::RMMonitor", __LINE__, kFile, "malloc", 0);
    int rc = pthread_mutex_init(&d->itsMutex, nullptr);
    if (rc != 0) {
        free(d);
        throw RMOperError("RMMonitor::RMMonitor", __LINE__, kFile, "pthread_mutex_init", rc);
    }
    rc = pthread_cond_init(&d->itsCond, nullptr);
    if (rc != 0) {
        pthread_mutex_destroy(&d->itsMutex);
        free(d);
        throw RMOperError("RMMonitor::RMMonitor", __LINE__, kFile, "pthread_cond_init", rc);
    }
    pItsData = d;
    d->itsThread = start(nullptr);
    d->itsStarted = true;
}

RMMonitor::~RMMonitor() {
    if (pItsData->itsStarted) syncStop();
    for (MonEntry* e = pItsData->pItsEntries; e != nullptr;) {
        MonEntry* next = e->next;
        FreeEntry(e);
        e = next;
    }
    pthread_cond_destroy(&pItsData->itsCond);
    pthread_mutex_destroy(&pItsData->itsMutex);
    free(pItsData);
}

void RMMonitor::mutexLock() {
    const int rc = pthread_mutex_lock(&pItsData->itsMutex);
    if (rc != 0)
        throw RMOperError("RMMonitor::mutexLock", __LINE__, kFile, "pthread_mutex_lock", rc);
}

void RMMonitor::mutexUnlock() {
    const int rc = pthread_mutex_unlock(&pItsData->itsMutex);
    if (rc != 0)
        RMTraceError("RMMonitor::mutexUnlock", __LINE__, kFile, ~0u, 0x18001, nullptr, "qv_rmf.cat",
                     1, 1, "%1$s failed with %2$d.\n", "pthread_mutex_unlock", rc);
}

void RMMonitor::addRcpAttribute(RMRcp* rcp, int interval, int attrId, unsigned int flags) {
    if (pRmfTrace != nullptr) pRmfTrace->recordMultUint32(kRmfInfo, 1, 29, 2, attrId, interval);
    addAttribute(rcp, 0, interval, attrId, flags);
}

void RMMonitor::addRccpAttribute(RMRccp* rccp, int interval, int attrId, unsigned int flags) {
    if (pRmfTrace != nullptr) pRmfTrace->recordMultUint32(kRmfInfo, 1, 30, 2, attrId, interval);
    addAttribute(rccp, 1, interval, attrId, flags);
}

void RMMonitor::removeRcpAttribute(RMRcp* rcp, int attrId) {
    if (pRmfTrace != nullptr) pRmfTrace->recordUint32(kRmfInfo, 1, 31, uint32_t(attrId));
    removeAttribute(rcp, attrId);
}

void RMMonitor::removeRccpAttribute(RMRccp* rccp, int attrId) {
    if (pRmfTrace != nullptr) pRmfTrace->recordUint32(kRmfInfo, 1, 32, uint32_t(attrId));
    removeAttribute(rccp, attrId);
}

void RMMonitor::addAttribute(void* object, unsigned int isRccp, int interval, int attrId,
                             unsigned int flags) {
    // An entry due every 0 seconds would keep the thread reporting without
    // a pause.
    if (interval < 1) interval = 1;
    {
        lockMonitor hold(this);
        MonEntry* e = pItsData->pItsEntries;
        while (e != nullptr &&
               !(e->object == object && e->isRccp == isRccp && e->interval == interval))
            e = e->next;
        if (e != nullptr) {
            if (e->count == e->capacity) {
                auto* grown =
                    static_cast<int*>(realloc(e->ids, sizeof(int) * size_t(e->capacity) * 2));
                if (grown == nullptr)
                    throw RMOperError("RMMonitor::addAttribute", __LINE__, kFile, "malloc", 0);
                e->ids = grown;
                e->capacity *= 2;
            }
            e->ids[e->count++] = attrId;
        } else {
            e = static_cast<MonEntry*>(calloc(1, sizeof(MonEntry)));
            int* ids = static_cast<int*>(malloc(sizeof(int) * 8));
            if (e == nullptr || ids == nullptr) {
                free(e);
                free(ids);
                throw RMOperError("RMMonitor::addAttribute", __LINE__, kFile, "malloc", 0);
            }
            e->isRccp = isRccp;
            e->object = object;
            e->interval = interval;
            RMGetCurrentTime(&e->due);
            e->due.tv_sec += interval;
            e->flags = flags;
            e->capacity = 8;
            e->ids = ids;
            e->ids[e->count++] = attrId;
            e->next = pItsData->pItsEntries;
            pItsData->pItsEntries = e;
        }
    }
    const int rc = pthread_cond_signal(&pItsData->itsCond);
    if (rc != 0)
        throw RMOperError("RMMonitor::addAttribute", __LINE__, kFile, "pthread_cond_signal", rc);
}

void RMMonitor::removeAttribute(void* object, int attrId) {
    // A report may end the monitoring of what it reports, in the monitor
    // thread (which holds the mutex already) or in the entry's own update
    // thread: that entry stays, emptied, until no report of it runs.
    const bool onMonitor = tlsReporting == this;
    if (!onMonitor) mutexLock();
    pthread_cleanup_push(MonitorCleanupHandler, onMonitor ? nullptr : &pItsData->itsMutex);
    for (MonEntry** p = &pItsData->pItsEntries; *p != nullptr; p = &(*p)->next) {
        MonEntry* e = *p;
        if (e->object != object) continue;
        unsigned i = 0;
        while (i < e->count && e->ids[i] != attrId) ++i;
        if (i == e->count) continue;
        memmove(&e->ids[i], &e->ids[i + 1], sizeof(int) * (e->count - i - 1));
        if (--e->count == 0) {
            if (InUseByCaller(e, onMonitor)) {
                e->object = nullptr;
            } else {
                *p = e->next;
                FreeEntry(e);
            }
        }
        break;
    }
    pthread_cleanup_pop(0);
    if (!onMonitor) mutexUnlock();
}

void RMMonitor::removeObject(void* object) {
    const bool onMonitor = tlsReporting == this;  // the mutex is held by this thread
    if (!onMonitor) mutexLock();
    bool changed = false;
    for (MonEntry** p = &pItsData->pItsEntries; *p != nullptr;) {
        MonEntry* e = *p;
        if (e->object != object) {
            p = &e->next;
            continue;
        }
        changed = true;
        if (InUseByCaller(e, onMonitor)) {
            // In use by the caller: emptied now, freed by the monitor thread.
            e->object = nullptr;
            e->count = 0;
            p = &e->next;
            continue;
        }
        *p = e->next;
        FreeEntry(e);
    }
    if (!onMonitor) mutexUnlock();
    // An object that was never monitored (most resources of a class) leaves
    // the monitor thread asleep.
    if (changed) pthread_cond_signal(&pItsData->itsCond);
}

unsigned int RMMonitor::countEntries(void* object) {
    lockMonitor hold(this);
    unsigned n = 0;
    for (MonEntry* e = pItsData->pItsEntries; e != nullptr; e = e->next) n += e->object == object;
    return n;
}

unsigned int RMMonitor::entryIds(void* object, int interval, int* ids, unsigned int room,
                                 unsigned int* capacity) {
    lockMonitor hold(this);
    for (MonEntry* e = pItsData->pItsEntries; e != nullptr; e = e->next) {
        if (e->object != object || e->interval != interval) continue;
        for (unsigned i = 0; i < e->count && i < room; ++i) ids[i] = e->ids[i];
        if (capacity) *capacity = e->capacity;
        return e->count;
    }
    if (capacity) *capacity = 0;
    return 0;
}

namespace {

struct MonHeld {
    pthread_mutex_t* m;
    ~MonHeld() {
        tlsReporting = nullptr;
        pthread_mutex_unlock(m);
    }
};

}  // namespace

void* RMMonitor::run(void*) {
    RMMonitorData* d = pItsData;
    mutexLock();
    // Cancelled at its wait, which returns holding the mutex.
    MonHeld held{&d->itsMutex};
    tlsReporting = this;
    for (;;) {
        timespec now;
        RMGetCurrentTime(&now);
        timespec deadline = now;
        deadline.tv_sec += kWeek;
        for (MonEntry** p = &d->pItsEntries; *p != nullptr;) {
            MonEntry* e = *p;
            timespec edge = now;
            edge.tv_nsec += kDueSlackNs;
            if (edge.tv_nsec >= 1000000000L) {
                edge.tv_nsec -= 1000000000L;
                edge.tv_sec += 1;
            }
            if (e->object == nullptr) {
                // Forgotten while in use: free it once its thread has ended.
                if (e->pUpdThread == nullptr || !e->pUpdThread->getRunning()) {
                    *p = e->next;
                    FreeEntry(e);
                    continue;
                }
                timespec soon = now;
                soon.tv_sec += 1;
                if (Before(soon, deadline)) deadline = soon;
            } else if (Before(e->due, edge)) {
                if (e->flags != 0) {
                    RMUpdThread* t = e->pUpdThread;
                    if (t == nullptr || !t->getRunning()) {
                        if (t == nullptr) {
                            t = new RMUpdThread();
                            e->pUpdThread = t;
                        } else {
                            t->syncStop();
                        }
                        t->setJob(e->isRccp, e->object, e->ids, e->count);
                        t->start(e);
                    }
                } else {
                    ReportCaught(e->isRccp, e->object, e->ids, e->count);
                }
                RMGetCurrentTime(&now);
                e->due = now;
                e->due.tv_sec += e->interval;
            } else if (e->pUpdThread != nullptr && !e->pUpdThread->getRunning()) {
                e->pUpdThread->syncStop();
                delete e->pUpdThread;
                e->pUpdThread = nullptr;
            }
            if (e->object != nullptr && Before(e->due, deadline)) deadline = e->due;
            p = &e->next;
        }
        const int rc = pthread_cond_timedwait(&d->itsCond, &d->itsMutex, &deadline);
        if (rc != 0 && rc != EINTR && rc != ETIMEDOUT)
            throw RMOperError("RMMonitor::run", __LINE__, kFile, "pthread_cond_timedwait", rc);
    }
    return nullptr;
}

}  // namespace telk_rmf
