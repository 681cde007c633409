/*
 * Thread objects of the class-based daemons.  A subclass implements run();
 * start() runs it in a new POSIX thread with a chosen stack, an alternate
 * signal stack and a fixed signal mask.  Every runnable of the process is
 * kept in one list.
 */
#ifndef TELK_BASE_CRUNNABLE_H
#define TELK_BASE_CRUNNABLE_H

#include <pthread.h>
#include <signal.h>

namespace telk_base {

class CTraceComponent;

class CRunnable {
  public:
    CRunnable(unsigned int stackSize, char ownStack, unsigned int guardSize, int blockSignals);
    /* Stops and joins the thread unless called from it. */
    ~CRunnable();
    CRunnable(const CRunnable&) = delete;
    CRunnable& operator=(const CRunnable&) = delete;

    virtual void* run(void* argument) = 0;
    /* Called when an exception escapes run(); the result is ignored. */
    virtual void* handleException() { return nullptr; }
    virtual void handleSyncSignals(int) {}

    pthread_t start(void* argument);
    void stop();
    void syncStop();
    void join(void** result);

    char getRunning();
    char setRunning();
    char resetRunning();
    pthread_t getThreadId();

    CRunnable* getNext();
    void setNext(CRunnable* next);
    CRunnable* getPrev();
    void setPrev(CRunnable* prev);

    void* threadMain();
    void reportStackUsage() {}

    /* The 20 asynchronous signals blocked in threads made with blockSignals. */
    static void asyncSignalSet(sigset_t* set);

  private:
    static void initStaticVars();
    static void reportAllThreads();
    void stopAndJoin();

    struct RunnableData* pItsData;
    static struct RunnableStaticData* pItsStaticData;

    friend void stubSignalHandler(int, siginfo_t*, void*);
};

extern "C" void* stubCRunnable(void* runnable);
/* Dispatcher for synchronous signals to the faulting thread's runnable. It
 * is not installed by default. */
void stubSignalHandler(int signal, siginfo_t* info, void* context);

/* A thread that waits for the process's asynchronous signals (all of the
 * list except SIGTERM) and hands each to handleSignal.  For it to receive a
 * signal, every other thread must block that signal. */
class CSignalHandler : public CRunnable {
  public:
    CSignalHandler(unsigned int stackSize, char ownStack, unsigned int guardSize, int blockSignals);
    ~CSignalHandler();

    void* run(void* argument) override;
    virtual void handleSignal(int signal);

  private:
    void* pItsData = nullptr;
};

}  // namespace telk_base

#endif
