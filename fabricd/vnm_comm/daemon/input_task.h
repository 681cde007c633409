// The input task: the one thread that reads the hardware-server connection.
// It runs the reactor on that connection (one packet per readable event,
// through the transfer layer) with a one-second timer that returns or
// resends requests whose lifetime ended and gives up a connection stalled in
// the middle of a packet, and between reactor passes it looks
// for an exit message on INPUT_MSGQ and for the daemon's quit flag
// (`quitvnmd`, set by its quit signals' handler).
#pragma once

#include <atomic>

#include "ice/timeval.h"
#include "vnm/vnm_task.h"
#include "vnm/xferlib.h"

class Input_Task : public VNM_Task {
  public:
    Input_Task() : VNM_Task(INPUT_MSGQ) {}
    ~Input_Task() override = default;

    // The epoll set that holds the connection behind the tasks waiting for
    // their replies (XferLib::WatchConnection), or the connection itself.
    int get_handle() const override {
        return watch_fd_ >= 0 ? watch_fd_ : XferLib::connection().get_handle();
    }
    int handle_close(int handle, unsigned int mask) override;
    int handle_input(int handle) override;
    int handle_timeout(const TimeVal& t, const void* act) override;
    int svc() override;
    int close(unsigned int flags) override;

    XferLib xfer;

    // Set when the hardware-server connection failed under this task (the
    // daemon then stops with its own exit status).
    static std::atomic<bool> connection_lost;

  private:
    static void reader_failed();
    static void wake_line();
    // Puts the connection into the set anew when a task's set took it.
    void watch_last();
    static Input_Task* running;  // while svc runs

    // The shutdown has been started from this task (or, for a connection
    // that failed, by a task that read it); it is started once only.
    std::atomic<bool> exiting{false};

    int watch_fd_ = -1;
    unsigned watched_ = 0;      // XferLib::WatchConnection's
    unsigned watch_order_ = 0;  // XferLib::WatchOrder when it was put in
};
