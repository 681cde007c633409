#include "vnm_task.h"

#include <pthread.h>

#include <cerrno>

int VNM_Task::open(void*) {
    int r = ThreadMgr::instance()->spawn(svc_run, this,
                                         Thread::THREAD_SCOPE_SYSTEM | Thread::THREAD_JOINABLE, &tid);
    joinable = r == 0;
    return r;
}

int VNM_Task::join_until(const timespec& deadline) {
    if (!joinable) return 0;
    int r = pthread_timedjoin_np(tid, nullptr, &deadline);
    if (r == 0) {
        joinable = false;
        return 0;
    }
    errno = r;
    return -1;
}

int VNM_Task::close(unsigned int) { return 0; }
