/*
 * Runs a task's svc() on a ThreadMgr thread and returns its int as thread status.
 */
#include "ice/task.h"

#include <cstdint>

int Task::activate(long flags) {
    return ThreadMgr::instance()->spawn(svc_run, this, flags, nullptr);
}

void* Task::svc_run(void* pTask) {
    int r = static_cast<Task*>(pTask)->svc();
    return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}
