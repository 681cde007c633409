#include "vnm_task.h"

int VNM_Task::open(void*) {
    int r = ThreadMgr::instance()->spawn(svc_run, this,
                                         Thread::THREAD_SCOPE_SYSTEM | Thread::THREAD_JOINABLE, &tid);
    joinable = r == 0;
    return r;
}

int VNM_Task::join_until(const timespec& deadline) {
    if (!joinable) return 0;
    if (Thread::join(&tid, nullptr, deadline) != 0) return -1;
    joinable = false;
    return 0;
}

int VNM_Task::close(unsigned int) { return 0; }
