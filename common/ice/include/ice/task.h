// A thread that runs a virtual loop body and is also a reactor event handler.
#pragma once

#include "ice/event_handler.h"
#include "ice/thread.h"

class Task : public Thread, public Event_Handler {
  public:
    ~Task() override = default;
    virtual int open(void* args) = 0;
    virtual int svc() = 0;

  protected:
    // Starts a thread (through the thread manager) that runs svc().
    int activate(long flags);
    static void* svc_run(void* pTask);
};
