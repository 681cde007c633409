// The scheduler thread.  Records leave the list only in the scheduler's own
// sweep: removeOperation marks them, so the record the scheduler walks to
// after a run (its successor) is never freed under it.
#include "rmf/RMSchedule.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <vector>

#include "RMForcedUnwind.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMValues.h"
#include "telk_base/CTraceComponent.h"

namespace telk_rmf {

namespace {

// Runs named operations once at a given time or repeatedly at a period, on one thread that walks a
// mutex-guarded linked list. Callers queue a record through addOperation and get a token. The
// thread calls what is due with the mutex released, then frees finished records and sleeps until
// the earliest due time. One condition wakes the scheduler early, the other tells removeOperation
// and waitOperation that a run has ended. The constructor prepares all of this before starting the
// thread, and the destructor stops the thread before freeing anything.
const char kFile[] = "SDK/rmf/RMSchedule";
constexpr time_t kWeek = 604800;
constexpr long kDueSlackNs = 20000;  // a wake-up this early still runs the operation

enum : unsigned short { kOneShot = 1, kPeriodic = 2 };
// These are bits in OpRecord::state and can be set together: an operation removed during its own
// run carries both until the run ends.
enum : unsigned short { kRunning = 1, kFinished = 2 };

// One queued operation. Either func or callback is set, and run picks by testing func. The record
// and its name share one allocation, so a single free releases both.
struct OpRecord {
    OpRecord* next;
    char* name;
    void (*func)(void*);
    RMCallback* callback;
    void* arg;
    unsigned short kind;
    unsigned short state;
    unsigned int period;
    // Absolute time of the next run; for a periodic operation it is moved forward after each run.
    struct timespec due;
    // Identifies the record to callers in place of its address, so a token kept after the record
    // was freed is merely not found.
    uint32_t token;
};

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Adds the whole seconds and the rest apart, then carries once. With 1500 ms on 10.7 s, tv_sec
// becomes 11 and tv_nsec 1200000000, which carries to 12.2 s. One carry is enough because both
// parts are below a second.
void AddMs(timespec* t, unsigned int ms) {
    t->tv_sec += ms / 1000;
    t->tv_nsec += long(ms % 1000) * 1000000L;
    if (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        t->tv_sec += 1;
    }
}

// Compares against now plus 20000 ns. With now at 10 s, a due time of 10.000015 s counts as
// reached, while 10.000020 s does not, since the comparison is strict.
bool DueAt(const timespec& due, const timespec& now) {
    timespec edge = now;
    edge.tv_nsec += kDueSlackNs;
    if (edge.tv_nsec >= 1000000000L) {
        edge.tv_nsec -= 1000000000L;
        edge.tv_sec += 1;
    }
    return Before(due, edge);
}

void Rec(unsigned id, const char* name) {
    if (pRmfTrace == nullptr || RMInfoLevel() < 3) return;
    if (name)
        pRmfTrace->recordData(kRmfInfo, 3, id, 1, name, int(strlen(name) + 1));
    else
        pRmfTrace->recordId(kRmfInfo, 3, id);
}

}  // namespace

// State shared by the scheduler thread and its callers. The list, the current record and the token
// counter are read and changed under itsMutex once the thread runs.
struct RMScheduleData {
    OpRecord* pItsOps;
    pthread_cond_t itsWorkCond;
    pthread_mutex_t itsMutex;
    pthread_t itsThread;
    pthread_cond_t itsDoneCond;
    // The record whose function is being called, or null between runs. It is set before the mutex
    // is released for the call, so a waiter holding the mutex can't miss a run in progress.
    OpRecord* pItsCurrent;
    uint32_t itsNextToken;
    bool itsStarted;
};

// Cleanup handler for a thread that is cancelled while it holds the mutex. On the normal path it
// is popped without being run, and mutexUnlock does the release instead.
void ScheduleCleanupHandler(void* mutex) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

RMSchedule::RMSchedule() : telk_base::CRunnable(0, 0, 1, 1), pItsData(nullptr) {
    // Zeroed memory gives an empty list, no current operation and itsStarted false without further
    // assignments.
    auto* d = static_cast<RMScheduleData*>(calloc(1, sizeof(RMScheduleData)));
    if (d == nullptr) throw RMOperError("RMSchedule::RMSchedule", __LINE__, kFile, "malloc", 0);
    int rc = pthread_mutex_init(&d->itsMutex, nullptr);
    if (rc != 0) {
        free(d);
        throw RMOperError("RMSchedule::RMSchedule", __LINE__, kFile, "pthread_mutex_init", rc);
    }
    rc = pthread_cond_init(&d->itsWorkCond, nullptr);
    // Each failure undoes just what was already initialised: a failed second condition destroys
    // the first, then the mutex and the memory go.
    if (rc == 0) {
        rc = pthread_cond_init(&d->itsDoneCond, nullptr);
        if (rc != 0) pthread_cond_destroy(&d->itsWorkCond);
    }
    if (rc != 0) {
        pthread_mutex_destroy(&d->itsMutex);
        free(d);
        throw RMOperError("RMSchedule::RMSchedule", __LINE__, kFile, "pthread_cond_init", rc);
    }
    // Tokens start at 1 because waitOperation uses 0 to mean that no listed operation is running.
    d->itsNextToken = 1;
    // This must be set before start, as run reads pItsData as soon as the new thread enters it.
    pItsData = d;
    d->itsThread = start(nullptr);
    d->itsStarted = true;
}

RMSchedule::~RMSchedule() {
    // The thread has to be gone before the loop below, because run walks these same records and
    // waits on these conditions.
    if (pItsData->itsStarted) syncStop();
    for (OpRecord* r = pItsData->pItsOps; r != nullptr;) {
        OpRecord* next = r->next;
        free(r);
        r = next;
    }
    pthread_cond_destroy(&pItsData->itsWorkCond);
    pthread_cond_destroy(&pItsData->itsDoneCond);
    pthread_mutex_destroy(&pItsData->itsMutex);
    free(pItsData);
}

void RMSchedule::mutexLock() {
    const int rc = pthread_mutex_lock(&pItsData->itsMutex);
    if (rc != 0)
        throw RMOperError("RMSchedule::mutexLock", __LINE__, kFile, "pthread_mutex_lock", rc);
}

void RMSchedule::mutexUnlock() {
    // A failed unlock is traced and not thrown, so an error that add is about to throw is not
    // replaced by this one.
    const int rc = pthread_mutex_unlock(&pItsData->itsMutex);
    if (rc != 0)
        RMTraceError("RMSchedule::mutexUnlock", __LINE__, kFile, ~0u, 0x18001, nullptr,
                     "qv_rmf.cat", 1, 1, "%1$s failed with %2$d.\n", "pthread_mutex_unlock", rc);
}

// Common path of the four addOperation overloads, which have already rejected a null name and a
// null function or callback. A one-shot needs a non-null when, which is copied; a periodic one
// ignores it and first runs one full period, in milliseconds, from now.
void* RMSchedule::add(const char* name, void (*func)(void*), RMCallback* cb, void* arg,
                      unsigned short kind, unsigned int period, const struct timespec* when,
                      bool signal) {
    if (pRmfTrace != nullptr && RMInfoLevel() >= 3) {
        const uint64_t f =
            func ? reinterpret_cast<uintptr_t>(func) : reinterpret_cast<uintptr_t>(cb);
        const uint64_t a = reinterpret_cast<uintptr_t>(arg);
        const char* n = name ? name : "";
        pRmfTrace->recordData(kRmfInfo, 3, 22, 3, n, int(strlen(n) + 1), &f, 8, &a, 8);
    }
    const size_t len = strlen(name) + 1;
    mutexLock();
    auto* r = static_cast<OpRecord*>(calloc(1, sizeof(OpRecord) + len));
    if (r == nullptr) {
        mutexUnlock();
        throw RMOperError("RMSchedule::addOperation", __LINE__, kFile, "malloc", 0);
    }
    // The name is copied into the space right behind the record, so the caller's string need not
    // outlive the call.
    r->name = reinterpret_cast<char*>(r + 1);
    memcpy(r->name, name, len);
    r->func = func;
    r->callback = cb;
    r->arg = arg;
    r->kind = kind;
    r->period = period;
    r->token = pItsData->itsNextToken++;
    if (kind == kPeriodic) {
        RMGetCurrentTime(&r->due);
        AddMs(&r->due, period);
    } else {
        r->due = *when;
    }
    // Inserting at the head means a pass already under way doesn't reach the new record, as it
    // only moves forward. The sweep after that pass does see it and takes its due time into
    // account.
    r->next = pItsData->pItsOps;
    pItsData->pItsOps = r;
    if (signal) {
        const int rc = pthread_cond_signal(&pItsData->itsWorkCond);
        if (rc != 0) {
            mutexUnlock();
            throw RMOperError("RMSchedule::addOperation", __LINE__, kFile, "pthread_cond_signal",
                              rc);
        }
    }
    Rec(23, nullptr);
    // The token is read while the mutex is still held. After the unlock the scheduler may run a
    // one-shot and free the record at once.
    void* token = reinterpret_cast<void*>(uintptr_t(r->token));
    mutexUnlock();
    return token;
}

void* RMSchedule::addOperation(const char* name, void (*func)(void*), void* arg,
                               struct timespec* when) {
    if (func == nullptr) throw RMNoFunction("RMSchedule::addOperation", __LINE__, kFile);
    if (name == nullptr) throw RMNoOperationName("RMSchedule::addOperation", __LINE__, kFile);
    return add(name, func, nullptr, arg, kOneShot, 0, when, true);
}

void* RMSchedule::addOperation(const char* name, void (*func)(void*), void* arg,
                               unsigned int period) {
    // A period of 0 is refused, since such an operation would be due again as soon as it finished
    // and the scheduler would never sleep.
    if (period == 0) throw RMInvalidPeriod("RMSchedule::addOperation", 0, __LINE__, kFile);
    if (name == nullptr) throw RMNoOperationName("RMSchedule::addOperation", __LINE__, kFile);
    if (func == nullptr) throw RMNoFunction("RMSchedule::addOperation", __LINE__, kFile);
    return add(name, func, nullptr, arg, kPeriodic, period, nullptr, true);
}

void* RMSchedule::addOperation(const char* name, RMCallback* cb, void* arg, struct timespec* when) {
    if (cb == nullptr) throw RMNoFunction("RMSchedule::addOperation", __LINE__, kFile);
    if (name == nullptr) throw RMNoOperationName("RMSchedule::addOperation", __LINE__, kFile);
    // From the scheduler thread the new record is seen after the current pass.
    return add(name, nullptr, cb, arg, kOneShot, 0, when,
               !pthread_equal(pthread_self(), pItsData->itsThread));
}

void* RMSchedule::addOperation(const char* name, RMCallback* cb, void* arg, unsigned int period) {
    if (period == 0) throw RMInvalidPeriod("RMSchedule::addOperation", 0, __LINE__, kFile);
    if (name == nullptr) throw RMNoOperationName("RMSchedule::addOperation", __LINE__, kFile);
    if (cb == nullptr) throw RMNoFunction("RMSchedule::addOperation", __LINE__, kFile);
    return add(name, nullptr, cb, arg, kPeriodic, period, nullptr, true);
}

// Finds the record by token, marks it and, on any thread but the scheduler's, waits for a run in
// progress to end. An unknown token, such as that of a one-shot already swept, is silently
// ignored.
void RMSchedule::removeOperation(void* token) {
    const uint32_t t = uint32_t(reinterpret_cast<uintptr_t>(token));
    mutexLock();
    pthread_cleanup_push(ScheduleCleanupHandler, &pItsData->itsMutex);
    OpRecord* r = pItsData->pItsOps;
    while (r != nullptr && r->token != t) r = r->next;
    if (r != nullptr) {
        Rec(24, r->name);
        // Only marked: the scheduler may be about to walk to this record.
        r->state |= kFinished;
        // On the scheduler thread the wait is skipped: an operation that removes itself would
        // otherwise wait for its own end. The mark was set before the wait, so no new run of this
        // record can begin meanwhile.
        if (!pthread_equal(pthread_self(), pItsData->itsThread)) {
            // Callers rely on the operation not running once this returns.
            // The record may be swept once its run ends: the current one is
            // compared by token.  The wait takes no cancellation: unwound
            // here, the caller's clean-up would free what the run still
            // uses, and in a destructor (a run guard's) the unwind ends
            // the process; a cancel is taken at the next cancellation point.
            {
                NoCancel noCancel;
                while (pItsData->pItsCurrent != nullptr && pItsData->pItsCurrent->token == t)
                    pthread_cond_wait(&pItsData->itsDoneCond, &pItsData->itsMutex);
            }
            pthread_cond_signal(&pItsData->itsWorkCond);  // sweep it soon
        }
        Rec(25, nullptr);
    }
    pthread_cleanup_pop(0);
    mutexUnlock();
}

// Waits while an operation with one of the given names is running. It neither removes operations
// nor waits for ones that are merely queued; null names are skipped.
void RMSchedule::waitOperation(unsigned int count, ...) {
    std::vector<const char*> names;
    va_list ap;
    va_start(ap, count);
    for (unsigned i = 0; i < count; ++i) names.push_back(va_arg(ap, const char*));
    va_end(ap);
    mutexLock();
    pthread_cleanup_push(ScheduleCleanupHandler, &pItsData->itsMutex);
    auto running = [&] {
        OpRecord* c = pItsData->pItsCurrent;
        if (c == nullptr) return uint32_t(0);
        for (const char* n : names)
            if (n != nullptr && strcmp(n, c->name) == 0) return c->token;
        return uint32_t(0);
    };
    if (!pthread_equal(pthread_self(), pItsData->itsThread)) {
        // The wait takes no cancellation, as a removal's: its callers free
        // what the run uses once it returns, most in a destructor, where
        // the unwind of a cancel ends the process; a cancel is taken at the
        // caller's next cancellation point.
        NoCancel noCancel;
        // The token is picked once, so another listed operation that starts later is not waited
        // for.
        const uint32_t t = running();
        while (t != 0 && pItsData->pItsCurrent != nullptr && pItsData->pItsCurrent->token == t) {
            timespec deadline;
            RMGetCurrentTime(&deadline);
            // The 120 seconds bound one sleep, not the whole wait: after a timeout the loop checks
            // the current record again and goes on waiting if it is still the same one.
            deadline.tv_sec += 120;
            pthread_cond_timedwait(&pItsData->itsDoneCond, &pItsData->itsMutex, &deadline);
        }
    }
    pthread_cleanup_pop(0);
    mutexUnlock();
}

namespace {

// The scheduler's hold of its mutex; released when the thread is cancelled
// at its wait (which returns holding it) or an error ends it.
struct Held {
    pthread_mutex_t* m;
    // False while an operation runs, so an exception leaving that operation doesn't make the
    // destructor unlock a mutex this thread no longer holds.
    bool held = false;
    void lock() {
        const int rc = pthread_mutex_lock(m);
        if (rc != 0)
            throw RMOperError("RMSchedule::run", __LINE__, kFile, "pthread_mutex_lock", rc);
        held = true;
    }
    void unlock() {
        held = false;
        pthread_mutex_unlock(m);
    }
    ~Held() {
        if (held) pthread_mutex_unlock(m);
    }
};

}  // namespace

void* RMSchedule::run(void*) {
    RMScheduleData* d = pItsData;
    Held hold{&d->itsMutex};
    hold.lock();
    for (;;) {
        timespec now;
        RMGetCurrentTime(&now);
        for (OpRecord* r = d->pItsOps; r != nullptr; r = r->next) {
            if ((r->state & kFinished) || !DueAt(r->due, now)) continue;
            r->state |= kRunning;
            d->pItsCurrent = r;
            // Operations run unlocked so that they can add or remove operations themselves. The
            // record stays valid meanwhile, because freeing is left to this thread's sweep.
            hold.unlock();
            Rec(26, r->name);
            try {
                if (r->func != nullptr)
                    r->func(r->arg);
                else
                    r->callback->callback(r->arg);
                Rec(27, nullptr);
            } catch (std::exception& e) {
                // No catch-all: cancellation (abi::__forced_unwind) must
                // pass, and other objects thrown end the thread as the
                // thread class handles them.
                if (pRmfTrace != nullptr)
                    pRmfTrace->recordString(kRmfInfo, 1, 28, 2, e.what(), r->name);
            }
            hold.lock();
            r->state &= ~kRunning;
            // The current record is cleared before the broadcast and under the mutex, so woken
            // waiters find their condition met.
            d->pItsCurrent = nullptr;
            pthread_cond_broadcast(&d->itsDoneCond);
            // The time is taken anew because the run may have been long; records further down the
            // list are then judged by the present time.
            RMGetCurrentTime(&now);
            if (r->kind == kOneShot) {
                r->state |= kFinished;
            } else {
                // The next period counts from the end of the run. With a period of 5000 ms, a run
                // from 10 s to 12 s is next due at 17 s, and missed periods don't pile up.
                r->due = now;
                AddMs(&r->due, r->period);
            }
        }
        // Sweep, and find the next due time.
        timespec deadline = now;
        // With nothing queued the thread still wakes after a week, sweeps and waits again.
        deadline.tv_sec += kWeek;
        // Walks by the address of each link, so unlinking the head needs no special case. After a
        // removal p stays put, as it already refers to the successor.
        for (OpRecord** p = &d->pItsOps; *p != nullptr;) {
            OpRecord* r = *p;
            if (r->state & kFinished) {
                *p = r->next;
                free(r);
                continue;
            }
            if (Before(r->due, deadline)) deadline = r->due;
            p = &r->next;
        }
        RMGetCurrentTime(&now);
        // If something became due during the pass, start over without sleeping. The mutex stays
        // held from here until the wait releases it, so a record added in between can't have its
        // signal lost.
        if (!Before(now, deadline)) continue;
        // Wakes at the deadline or on a signal from add or removeOperation; either way the loop
        // rereads the list, so a spurious wake-up is harmless.
        const int rc = pthread_cond_timedwait(&d->itsWorkCond, &d->itsMutex, &deadline);
        if (rc != 0 && rc != EINTR && rc != ETIMEDOUT)
            throw RMOperError("RMSchedule::run", __LINE__, kFile, "pthread_cond_timedwait", rc);
    }
    return nullptr;
}

}  // namespace telk_rmf
