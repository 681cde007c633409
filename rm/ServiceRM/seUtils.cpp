// The daemon-wide lock and the detached-thread attribute.
#include "seUtils.h"

#include <errno.h>

#include "srmcommon/srm_trace.h"

pthread_mutex_t seGlobalMutex;
int initMutex = 0;
pthread_attr_t* noJoinAttr = nullptr;

void initGlobalMutex(pthread_mutex_t* mutex, int* flag) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0 ||
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        __VWarning("Can't create mutex!");
        return;
    }
    const int rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        __VWarning("Can't initialize mutex!");
        return;
    }
    *flag = 1;
}

void initThreadAttr(pthread_attr_t* attribute) {
    int rc = pthread_attr_init(attribute);
    if (rc != 0) {
        __VWarning("pthread_attr_init() failed, errno %d", rc);
        return;
    }
    rc = pthread_attr_setdetachstate(attribute, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        __VWarning("pthread_attr_setdetachstate() failed, errno %d", rc);
        return;
    }
    noJoinAttr = attribute;
}

std::string literal(const char* text, char quote) {
    std::string out(1, quote);
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == quote || *p == '\\') out += '\\';
        out += *p;
    }
    out += quote;
    return out;
}
