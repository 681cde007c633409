#include "vnm/vnm_task.h"

int VNM_Task::open(void*) {
    thread_t tid{};
    int r = ThreadMgr::instance()->spawn(
        svc_run, this, Thread::THREAD_SCOPE_SYSTEM | Thread::THREAD_JOINABLE, &tid);
    if (r == 0) threads.push_back(tid);
    return r;
}

int VNM_Task::join_until(const timespec& deadline) {
    while (!threads.empty()) {
        if (Thread::join(&threads.back(), nullptr, deadline) != 0) return -1;
        threads.pop_back();
    }
    return 0;
}

int VNM_Task::close(unsigned int) { return 0; }
