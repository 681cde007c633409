#include "telk_base/CRunnable.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "forced_unwind.h"
#include "telk_base/CException.h"
#include "telk_base/CTraceComponent.h"

namespace telk_base {

namespace {

const pthread_t kNoThread = static_cast<pthread_t>(-1);

constexpr int kAsyncSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1,  SIGUSR2, SIGALRM, SIGTERM,
                                 SIGCHLD, SIGCONT,   SIGTSTP, SIGTTIN,  SIGTTOU, SIGURG,  SIGXCPU,
                                 SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   SIGPWR};

constexpr unsigned int kDefaultStackPages = 24;
constexpr unsigned int kSignalStackPages = 8;

// Trace points of the thread class ("_SDK").
enum : unsigned int {
    kTrEscaped = 23,
    kTrRunReturned = 25,
    kTrBegins = 26,
    kTrSyncSignal = 27,
    kTrSyncSignalOther = 29,
    kTrDefaultSignal = 30,
    kTrGuardNotRestored = 31,
    kTrDestructor = 32,
    kTrStopping = 33,
    kTrJoining = 34,
    kTrWaitOver = 35,
};

}  // namespace

struct RunnableData {
    CRunnable* next;
    CRunnable* previous;
    pthread_t threadId;
    std::atomic<unsigned char> running;  // changed under the running lock, read without
    unsigned int stackSize;
    unsigned int guardSize;
    unsigned char ownStack;
    int blockSignals;
    char* stackTop;
    char* guardBase;
    char* ownStackBuffer;
    // The alternate signal stack made for the thread being started; the
    // thread takes it over at its start and frees it itself at its end.
    char* signalStackBuffer;
    void* runArgument;
};

struct RunnableStaticData {
    unsigned char initialized;
    pthread_mutex_t listLock;
    pthread_mutex_t runningLock;
    CTraceComponent* trace;
    int pageSize;
    CRunnable* listHead;
};

namespace {
RunnableStaticData theCRunnableStaticData;
// The runnable whose thread this is (set first thing in the thread, so that
// "called from its own thread" never depends on when start stored the id).
thread_local CRunnable* tlsCurrent = nullptr;
std::once_flag theStaticOnce;

#define RUNNABLE_FAIL(routine, code)                                                               \
    CException(routine, code, __LINE__, __FILE_NAME__, pItsStaticData->trace, 0, kTraceExceptions, \
               1)

class Hold {
  public:
    explicit Hold(pthread_mutex_t* m) : m_(m), ok_(pthread_mutex_lock(m) == 0) {}
    ~Hold() {
        if (ok_) pthread_mutex_unlock(m_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    pthread_mutex_t* m_;
    bool ok_;
};
}  // namespace

RunnableStaticData* CRunnable::pItsStaticData = &theCRunnableStaticData;

void CRunnable::asyncSignalSet(sigset_t* set) {
    sigemptyset(set);
    for (int s : kAsyncSignals) sigaddset(set, s);
}

void CRunnable::initStaticVars() {
    RunnableStaticData* s = pItsStaticData;
    s->trace = CTraceManager::newComponent("_SDK", nullptr, 3);
    s->pageSize = static_cast<int>(sysconf(_SC_PAGESIZE));
    s->listHead = nullptr;
    int rc = pthread_mutex_init(&s->listLock, nullptr);
    if (rc == 0) rc = pthread_mutex_init(&s->runningLock, nullptr);
    if (rc != 0) throw RUNNABLE_FAIL("pthread_mutex_init", rc);
    // Faults keep the default action (a core dump), delivered on the
    // faulting thread's alternate stack so that a stack overflow still dumps.
    for (int sig : {SIGSEGV, SIGILL, SIGBUS}) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        if (sigaction(sig, &sa, nullptr) != 0) throw RUNNABLE_FAIL("sigaction", -1);
    }
    s->initialized = 1;
}

CRunnable::CRunnable(unsigned int stackSize, char ownStack, unsigned int guardSize,
                     int blockSignals)
    : pItsData(nullptr) {
    auto* d = new (std::nothrow) RunnableData{};
    if (d == nullptr) throw CNoMemory();
    try {
        std::call_once(theStaticOnce, initStaticVars);
    } catch (...) {
        delete d;
        throw;
    }
    unsigned int page = static_cast<unsigned int>(pItsStaticData->pageSize);
    d->threadId = kNoThread;
    d->stackSize = stackSize ? stackSize : kDefaultStackPages * page;
    d->guardSize = guardSize <= 1024 ? guardSize * page : guardSize;
    d->ownStack = static_cast<unsigned char>(ownStack);
    d->blockSignals = blockSignals;
    pItsData = d;
    Hold hold(&pItsStaticData->listLock);
    d->next = pItsStaticData->listHead;
    if (d->next != nullptr) d->next->setPrev(this);
    pItsStaticData->listHead = this;
}

void CRunnable::stopAndJoin() {
    CTraceComponent* t = pItsStaticData->trace;
    unsigned int self = static_cast<unsigned int>(pthread_self());
    unsigned int tid = static_cast<unsigned int>(pItsData->threadId);
    t->recordMultUint32(kTraceInfo, 1, kTrStopping, 2u, self, tid);
    try {
        stop();
    } catch (...) {
        // The thread may already have ended; the join below collects it.
    }
    t->recordMultUint32(kTraceInfo, 1, kTrJoining, 2u, self, tid);
    pthread_join(pItsData->threadId, nullptr);
    pItsData->threadId = kNoThread;
}

CRunnable::~CRunnable() {
    CTraceComponent* t = pItsStaticData->trace;
    unsigned int self = static_cast<unsigned int>(pthread_self());
    t->recordMultUint32(kTraceInfo, 1, kTrDestructor, 2u, self,
                        static_cast<unsigned int>(pItsData->threadId));
    if (pItsData->threadId != kNoThread && tlsCurrent != this) stopAndJoin();
    t->recordMultUint32(kTraceInfo, 1, kTrWaitOver, 2u, self,
                        static_cast<unsigned int>(pItsData->threadId));
    {
        Hold hold(&pItsStaticData->listLock);
        if (pItsData->next != nullptr) pItsData->next->setPrev(pItsData->previous);
        if (pItsData->previous != nullptr)
            pItsData->previous->setNext(pItsData->next);
        else if (pItsStaticData->listHead == this)
            pItsStaticData->listHead = pItsData->next;
        pItsData->next = pItsData->previous = nullptr;
    }
    if (pItsData->guardBase != nullptr &&
        mprotect(pItsData->guardBase, pItsData->guardSize, PROT_READ | PROT_WRITE) != 0)
        t->recordUint32(kTraceInfo, 1, kTrGuardNotRestored, static_cast<uint32_t>(errno));
    free(pItsData->ownStackBuffer);
    delete pItsData;
}

pthread_t CRunnable::start(void* argument) {
    RunnableData* d = pItsData;
    if (d->running) throw RUNNABLE_FAIL("CRunnable::start: thread already started", 1);
    // A thread stopped (cancelled) but not joined may still be unwinding,
    // on the stack a new thread would be given: it is collected first.
    if (d->threadId != kNoThread && tlsCurrent != this) {
        pthread_join(d->threadId, nullptr);
        d->threadId = kNoThread;
    }
    d->runArgument = argument;
    if (setRunning() != 0) throw RUNNABLE_FAIL("CRunnable::start: thread already started", 1);
    pthread_attr_t attr;
    bool attrReady = false;
    try {
        size_t page = static_cast<size_t>(pItsStaticData->pageSize);
        // A buffer of each thread's own: one that ended or was stopped may
        // still hold its previous one.
        d->signalStackBuffer = static_cast<char*>(malloc(kSignalStackPages * page));
        if (d->signalStackBuffer == nullptr) throw RUNNABLE_FAIL("malloc", 0);
        pthread_attr_init(&attr);
        attrReady = true;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
        pthread_attr_setstacksize(&attr, d->stackSize);
        if (d->ownStack) {
            if (d->ownStackBuffer == nullptr) {
                d->ownStackBuffer = static_cast<char*>(malloc(d->guardSize + d->stackSize + page));
                if (d->ownStackBuffer == nullptr) throw RUNNABLE_FAIL("malloc", 0);
                uintptr_t base = reinterpret_cast<uintptr_t>(d->ownStackBuffer) + page;
                base &= ~(static_cast<uintptr_t>(page) - 1);
                d->guardBase = reinterpret_cast<char*>(base);
                int rc = mprotect(d->guardBase, d->guardSize, PROT_NONE);
                if (rc != 0) throw RUNNABLE_FAIL("mprotect", rc);
                d->stackTop = d->guardBase + d->guardSize + d->stackSize;
            }
            pthread_attr_setstack(&attr, d->stackTop - d->stackSize, d->stackSize);
        }
        pthread_t id;
        int rc = pthread_create(&id, &attr, stubCRunnable, this);
        if (rc != 0) throw RUNNABLE_FAIL("pthread_create", rc);
        d->threadId = id;  // read by other threads only
        pthread_attr_destroy(&attr);
        return id;
    } catch (...) {
        if (d->guardBase != nullptr) mprotect(d->guardBase, d->guardSize, PROT_READ | PROT_WRITE);
        d->guardBase = nullptr;
        free(d->ownStackBuffer);
        d->ownStackBuffer = nullptr;
        free(d->signalStackBuffer);
        d->signalStackBuffer = nullptr;
        if (attrReady) pthread_attr_destroy(&attr);
        resetRunning();
        throw;
    }
}

extern "C" void* stubCRunnable(void* runnable) {
    return static_cast<CRunnable*>(runnable)->threadMain();
}

TELK_CATCHES_FORCED_UNWIND
void* CRunnable::threadMain() {
    RunnableData* d = pItsData;
    CTraceComponent* t = pItsStaticData->trace;
    tlsCurrent = this;
    sigset_t mask;
    if (d->blockSignals)
        asyncSignalSet(&mask);
    else
        sigemptyset(&mask);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    stack_t ss{};
    ss.ss_sp = d->signalStackBuffer;
    ss.ss_size = kSignalStackPages * static_cast<size_t>(pItsStaticData->pageSize);
    ss.ss_flags = 0;
    // The thread's previous signal stack comes back before the thread ends
    // (also when it is cancelled), and only then is our buffer freed, by the
    // thread itself: neither a stop without a join nor the object's end
    // (even from this thread) frees it while the thread may still take a
    // signal on it.  Whoever made the previous one releases it at the exit.
    struct RestoreSignalStack {
        char* buffer;
        stack_t previous{nullptr, SS_DISABLE, 0};  // when the call below fails
        ~RestoreSignalStack() {
            sigaltstack(&previous, nullptr);
            free(buffer);
        }
    } restore{static_cast<char*>(ss.ss_sp)};
    sigaltstack(&ss, &restore.previous);
    unsigned int self = static_cast<unsigned int>(pthread_self());
    t->recordMultUint32(kTraceInfo, 1, kTrBegins, 2u, self, d->stackSize);
    void* result;
    try {
        result = run(d->runArgument);
    } catch (abi::__forced_unwind&) {
        // Cancellation unwinds through here; it must end only this thread.
        resetRunning();
        throw;
    } catch (...) {
        handleException();
        t->recordUint32(kTraceErrors, 1, kTrEscaped, self);
        resetRunning();
        abort();
    }
    resetRunning();
    t->recordUint32(kTraceInfo, 1, kTrRunReturned, self);
    return result;
}

void CRunnable::stop() {
    RunnableData* d = pItsData;
    if (tlsCurrent == this) throw RUNNABLE_FAIL("CRunnable::stop()", 1);
    if (d->running) {
        int rc = pthread_cancel(d->threadId);
        if (rc != 0) throw RUNNABLE_FAIL("pthread_cancel", rc);
        resetRunning();
    }
}

void CRunnable::syncStop() {
    if (pItsData->threadId != kNoThread && tlsCurrent != this) stopAndJoin();
    pItsStaticData->trace->recordMultUint32(kTraceInfo, 1, kTrWaitOver, 2u,
                                            static_cast<unsigned int>(pthread_self()),
                                            static_cast<unsigned int>(pItsData->threadId));
}

void CRunnable::join(void** result) {
    if (pItsData->threadId == kNoThread) throw RUNNABLE_FAIL("pthread_join", ESRCH);
    int rc = pthread_join(pItsData->threadId, result);
    if (rc != 0) throw RUNNABLE_FAIL("pthread_join", rc);
    pItsData->threadId = kNoThread;
}

char CRunnable::getRunning() { return static_cast<char>(pItsData->running.load()); }

char CRunnable::setRunning() {
    Hold hold(&pItsStaticData->runningLock);
    if (pItsData->running) return 1;
    pItsData->running = 1;
    return 0;
}

char CRunnable::resetRunning() {
    Hold hold(&pItsStaticData->runningLock);
    if (!pItsData->running) return 1;
    pItsData->running = 0;
    return 0;
}

pthread_t CRunnable::getThreadId() {
    return pItsData->running ? pItsData->threadId : static_cast<pthread_t>(0);
}

CRunnable* CRunnable::getNext() { return pItsData->next; }
void CRunnable::setNext(CRunnable* next) { pItsData->next = next; }
CRunnable* CRunnable::getPrev() { return pItsData->previous; }
void CRunnable::setPrev(CRunnable* prev) { pItsData->previous = prev; }

void CRunnable::reportAllThreads() {
    Hold hold(&pItsStaticData->listLock);
    for (CRunnable* r = pItsStaticData->listHead; r != nullptr; r = r->getNext())
        r->reportStackUsage();
}

void stubSignalHandler(int signal, siginfo_t*, void*) {
    RunnableStaticData* s = CRunnable::pItsStaticData;
    pthread_t self = pthread_self();
    s->trace->recordMultUint32(kTraceInfo, 1, kTrSyncSignal, 2u, static_cast<unsigned int>(signal),
                               static_cast<unsigned int>(self));
    if (signal != SIGSEGV && signal != SIGBUS)
        s->trace->recordId(kTraceErrors, 1, kTrSyncSignalOther);
    bool locked = pthread_mutex_lock(&s->listLock) == 0;
    for (CRunnable* r = s->listHead; r != nullptr; r = r->getNext()) {
        if (pthread_equal(r->getThreadId(), self)) {
            r->handleSyncSignals(signal);
            break;
        }
    }
    if (locked) pthread_mutex_unlock(&s->listLock);
}

// ---- CSignalHandler -----------------------------------------------------------

CSignalHandler::CSignalHandler(unsigned int stackSize, char ownStack, unsigned int guardSize,
                               int blockSignals)
    : CRunnable(stackSize, ownStack, guardSize, blockSignals) {}

CSignalHandler::~CSignalHandler() {
    // End the waiting thread while this object is still whole: it may be
    // inside handleSignal.
    syncStop();
}

void* CSignalHandler::run(void*) {
    sigset_t waited;
    asyncSignalSet(&waited);
    sigdelset(&waited, SIGTERM);
    for (;;) {
        int sig = 0;
        if (sigwait(&waited, &sig) == 0) handleSignal(sig);
    }
    return nullptr;
}

void CSignalHandler::handleSignal(int signal) {
    theCRunnableStaticData.trace->recordUint32(kTraceInfo, 1, kTrDefaultSignal,
                                               static_cast<uint32_t>(signal));
}

}  // namespace telk_base
