// Base of every task thread of the switch manager: a Task bound to the
// task's own message queue, with a request builder bound to it.  Derived
// tasks override svc (the thread body) and close; the reactor callbacks of a task run on the input
// thread.
#pragma once

#include <time.h>

#include <vector>

#include "ice/task.h"
#include "vnm/msgtypes.h"
#include "vnm/pktlib.h"

class VNM_Task : public Task {
  public:
    explicit VNM_Task(int qid) : pkt(qid), QID(qid) {}
    ~VNM_Task() override = default;

    // Starts a thread of system scope that runs svc(): 0, or -1 with the
    // creation error in errno.  The thread is joinable so that the daemon's
    // shutdown can wait for it before the process's statics go away.
    int open(void* args) override;
    // Waits for the threads started by open until `deadline` (realtime
    // clock): 0 they have ended (or none started), -1 one still runs.
    int join_until(const timespec& deadline);
    int svc() override { return 0; }
    virtual int close(unsigned int flags);

    // The queue the task's requests name as requester and its replies
    // arrive on.
    int queue_id() const { return QID; }

    // The task's request builder, bound to its queue.
    PktLib pkt;

  private:
    int QID;
    // Every thread open started and nobody joined yet (open may run twice).
    std::vector<thread_t> threads;
};
