#include "vnm_task.h"

int VNM_Task::open(void*) { return activate(Thread::THREAD_SCOPE_SYSTEM | Thread::THREAD_DETATCHED); }

int VNM_Task::close(unsigned int) { return 0; }
