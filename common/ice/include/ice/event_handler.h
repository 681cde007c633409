// Base of everything the reactor dispatches to: a descriptor with its
// readiness callbacks, and the callback of the handler's one timer.
#pragma once

#include "ice/timeval.h"

enum : unsigned int {
    READ_MASK = 1,
    WRITE_MASK = 2,
    EXCEPT_MASK = 4,
    ACCEPT_MASK = 8,  // watched like READ_MASK
};

class Event_Handler {
  public:
    virtual ~Event_Handler() = default;
    virtual int get_handle() const { return 0; }
    virtual void set_handle(int) {}
    virtual int handle_close(int, unsigned int) { return 0; }
    virtual int handle_input(int) { return 0; }
    virtual int handle_output(int) { return 0; }
    virtual int handle_except(int) { return 0; }
    // t is the monotonic clock reading at which the timer was found due.
    // Returns 1 only when the handler has cancelled its own timer here.
    virtual int handle_timeout(const TimeVal& t, const void* act) {
        (void)t;
        (void)act;
        return 0;
    }
    virtual int handle_signal(int) { return 0; }
};
