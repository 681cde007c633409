/*
 * The daemon-wide lock of the serviceable-event side and the attribute of
 * the threads the daemon does not join.  Both are made once, by the
 * Zyb.ServiceEvent class control point's constructor, before any thread
 * that uses them starts.
 */
#ifndef SERVICERM_SEUTILS_H
#define SERVICERM_SEUTILS_H

#include <pthread.h>

#include <string>

/* Recursive: a thread that holds it may take it again. */
extern pthread_mutex_t seGlobalMutex;
/* 1 once seGlobalMutex exists; its users take it only then. */
extern int initMutex;
/* The detached attribute, or null before initThreadAttr. */
extern pthread_attr_t* noJoinAttr;

/* Creates `mutex` recursive and sets `flag` to 1; on failure logs and
 * leaves `flag` 0. */
void initGlobalMutex(pthread_mutex_t* mutex, int* flag);
/* Initialises `attribute` detached and stores its address in noJoinAttr. */
void initThreadAttr(pthread_attr_t* attribute);

/* A literal of the selection language holding `text`: the enclosing quote
 * and the backslash are escaped, so that no value taken from a report, a
 * node or an action changes the structure of an expression. */
std::string literal(const char* text, char quote);

/* Holds seGlobalMutex (when it exists) for a scope. */
class SeLock {
  public:
    SeLock() : held(initMutex == 1) {
        if (held) pthread_mutex_lock(&seGlobalMutex);
    }
    ~SeLock() {
        if (held) pthread_mutex_unlock(&seGlobalMutex);
    }
    SeLock(const SeLock&) = delete;
    SeLock& operator=(const SeLock&) = delete;

  private:
    bool held;
};

#endif /* SERVICERM_SEUTILS_H */
