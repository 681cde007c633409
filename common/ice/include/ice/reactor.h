// The process's one select-based reactor: handlers register a descriptor and
// an event mask; one handle_events call waits once for readiness or for the
// earliest timer and dispatches what happened.  The handler table belongs to
// the thread that runs handle_events; timers may be scheduled from any thread.
#pragma once

#include <signal.h>
#include <sys/select.h>

#include <atomic>

#include "ice/event_handler.h"
#include "ice/timerq.h"
#include "ice/timeval.h"

class Demux_Table {
  public:
    static const int MAX_HANDLERS = 1024;

    struct Event_Map {
        Event_Handler* event;  // not owned
        unsigned int type;
    };

    Demux_Table() : demux_size(0) {}

    int register_ev(Event_Handler* ev, unsigned int msk);
    int remove_ev(Event_Handler* ev, unsigned int msk);
    // Fills the three sets from the table and returns the largest handle.
    int convert_to_fdsets(fd_set& rset, fd_set& wset, fd_set& eset);

    int size() const { return demux_size; }
    const Event_Map& at(int i) const { return event_table[i]; }

  private:
    Event_Map event_table[MAX_HANDLERS];
    int demux_size;
};

class Reactor {
  public:
    static Reactor* instance();

    explicit Reactor(int restart);
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    int register_handler(Event_Handler* ev, unsigned int msk);
    int remove_handler(Event_Handler* ev, unsigned int msk);
    int schedule_timer(Event_Handler* ev, const void* act, const TimeVal& future,
                       const TimeVal& interval);
    void cancel_timer(Event_Handler* ev);

    // One wait and one dispatch pass.  Returns -1 when a handler returned -1
    // or the wait failed, 1 when no handler is registered, else 0 (after a
    // wait that only timed out: the timer queue's result).
    int handle_events();

    TimerQ& timers() { return timer_events; }

  private:
    void signal_dispatch() {}

    Demux_Table demux_table;
    TimerQ timer_events;
    static std::atomic<Reactor*> my_reactor;
};

class Sig_Set {
  public:
    Sig_Set() { sigemptyset(&sset); }
    int emptyset() { return sigemptyset(&sset); }
    int fillset() { return sigfillset(&sset); }
    int addset(int sig) { return sigaddset(&sset, sig); }
    int delset(int sig) { return sigdelset(&sset, sig); }
    int is_member(int sig) const { return sigismember(&sset, sig); }
    sigset_t* sigset() { return &sset; }

  private:
    sigset_t sset;
};

// Blocks signals in the calling thread for the guard's lifetime.
class Sig_Guard {
  public:
    explicit Sig_Guard(Sig_Set* amask = nullptr);
    ~Sig_Guard();
    Sig_Guard(const Sig_Guard&) = delete;
    Sig_Guard& operator=(const Sig_Guard&) = delete;

  private:
    Sig_Set omask;
};

using SIG_HANDLER = void (*)(int);

class Sig_Action {
  public:
    Sig_Action();
    Sig_Action(SIG_HANDLER handler, sigset_t* mask, int flags);

    void set(struct sigaction& sa) { action = sa; }
    struct sigaction* get() {
        return &action;
    }
    int register_action(int signum, Sig_Action* oldact = nullptr);
    int restore_action(int signum, Sig_Action* oldact);
    int retrieve_action(int signum);
    void setflags(int flags) { action.sa_flags = flags; }
    int getflags() const { return action.sa_flags; }
    void handler(SIG_HANDLER h) { action.sa_handler = h; }
    SIG_HANDLER handler() const { return action.sa_handler; }
    void mask(Sig_Set& s) { action.sa_mask = *s.sigset(); }

  private:
    struct sigaction action;
    Sig_Set sset;
};
