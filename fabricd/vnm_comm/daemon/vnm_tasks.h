// The system task and the tasks of the later subsystems (initialisation,
// route, recovery, diagnostics, external request server).  The diagnostics
// serve no requests yet: they take what arrives on their queue, note it in
// the log and end on the exit message.  The external request server lives
// in vnm_ext/.
#pragma once

#include <sys/time.h>

#include "vnm/vnm_task.h"

// Takes messages from the task's queue until the exit message arrives (or a
// take fails); each one is logged under `name` and deleted.
int vnm_wait_for_exit(PktLib& pkt, const char* name);

class Init_Task : public VNM_Task {
  public:
    Init_Task() : VNM_Task(INIT_MSGQ) {}
    int svc() override;
    int close(unsigned int flags) override;
};

class Route_Task : public VNM_Task {
  public:
    Route_Task() : VNM_Task(ROUTE_MSGQ) {}
    int svc() override;
    int close(unsigned int flags) override;
};

class Recov_Task : public VNM_Task {
  public:
    Recov_Task() : VNM_Task(RECOV_MSGQ) {}
    int svc() override;
    int close(unsigned int flags) override;

    timeval now{};
    void* m = nullptr;
};

class Diags_Task : public VNM_Task {
  public:
    Diags_Task() : VNM_Task(DIAGS_MSGQ) {}
    int svc() override;
    int close(unsigned int flags) override;
};

class Ext_Task : public VNM_Task {
  public:
    Ext_Task() : VNM_Task(EXT_MSGQ) {}
    int svc() override;
    int close(unsigned int flags) override;
};

// Serves the daemon's internal system requests on SYS_MSGQ.
class Sys_Task : public VNM_Task {
  public:
    Sys_Task() : VNM_Task(SYS_MSGQ) {}
    int svc() override;
    int close(unsigned int flags) override;

    void handle_script(MSG* m);
    void handle_dump(MSG* m);
    void handle_lockQ(MSG* m);
    void handle_unlockQ(MSG* m);

    // The wait for the next request; an hour unless a test shortens it.
    static timeval wait_limit;
};
