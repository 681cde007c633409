/*
 * Runs a single-pass event loop over select(): handlers are kept in a table with their interest
 * masks, and each pass turns that table into descriptor sets, waits, calls the handlers whose
 * descriptors are ready and then fires due timers. The wait is bounded by the earliest timer
 * deadline, or unlimited when no timer is queued. Registration and timer calls pass straight
 * through to the table and the timer queue, which the next pass reads afresh. The signal classes
 * at the end are independent of the loop and wrap the thread's signal mask and sigaction().
 */
#include "ice/reactor.h"

#include <errno.h>
#include <pthread.h>

#include <cstdio>
#include <mutex>

#include "ice/icelog.h"
#include "ice_texts.h"

// ---------------------------------------------------------------- Demux_Table

int Demux_Table::register_ev(Event_Handler* ev, unsigned int msk) {
    ice::Line() << ice_text::DEMUX_REGISTER << demux_size << ice_text::SOCK_EQ << ev->get_handle();
    // A full table refuses the handler and stays unchanged. Duplicates are not looked for: a
    // handler registered twice holds two entries, and remove_ev() takes out the first one only.
    if (demux_size >= MAX_HANDLERS) return -1;
    event_table[demux_size++] = Event_Map{ev, msk};
    return 0;
}

// The mask is ignored: the whole entry goes, whichever events the caller names.
int Demux_Table::remove_ev(Event_Handler* ev, unsigned int) {
    ice::Line() << ice_text::DEMUX_REMOVE << demux_size;
    int i = 0;
    while (i < demux_size && event_table[i].event != ev) ++i;
    if (i == demux_size) return -1;
    ice::Line() << ice_text::DEMUX_REMOVE_FOUND;
    // Closes the gap by shifting, which keeps registration order and therefore dispatch order:
    // removing B from A, B, C leaves A, C.
    for (; i + 1 < demux_size; ++i) event_table[i] = event_table[i + 1];
    --demux_size;
    ice::Line() << ice_text::DEMUX_REMOVE_EXIT << demux_size;
    return 0;
}

// Rebuilds all three sets from the table and returns the highest descriptor watched. With
// descriptors 4 and 9 it returns 9, and the caller passes 10 to select(). An empty table gives 0
// with empty sets, which is still valid for a purely timed wait.
int Demux_Table::convert_to_fdsets(fd_set& rset, fd_set& wset, fd_set& eset) {
    FD_ZERO(&rset);
    FD_ZERO(&wset);
    FD_ZERO(&eset);
    int max_handle = 0;
    for (int i = 0; i < demux_size; ++i) {
        int fd = event_table[i].event->get_handle();
        unsigned int type = event_table[i].type;
        ice::Line() << ice_text::DEMUX_CONVERT << fd << ice_text::DEMUX_FD_SETSIZE << FD_SETSIZE;
        // A descriptor outside the set's range cannot be watched; putting it
        // in would write outside the set.
        if (fd < 0 || fd >= FD_SETSIZE) continue;
        // Accepting shares the read set because a listening socket becomes readable when a
        // connection is pending.
        if (type & (READ_MASK | ACCEPT_MASK)) FD_SET(fd, &rset);
        if (type & WRITE_MASK) FD_SET(fd, &wset);
        if (type & EXCEPT_MASK) FD_SET(fd, &eset);
        if (fd > max_handle) max_handle = fd;
    }
    return max_handle;
}

// ---------------------------------------------------------------- Reactor

std::atomic<Reactor*> Reactor::my_reactor{nullptr};

Reactor* Reactor::instance() {
    // The input and communication tasks may ask first at the same moment.
    static std::once_flag once;
    static Reactor* the_reactor = nullptr;
    std::call_once(once, [] {
        the_reactor = new Reactor(0);
        // Set unconditionally, whereas the constructor claims my_reactor only when it is null. A
        // Reactor built earlier elsewhere is therefore replaced here.
        my_reactor.store(the_reactor);
        char addr[32];
        std::snprintf(addr, sizeof addr, "%lx", reinterpret_cast<unsigned long>(the_reactor));
        ice::Line() << ice_text::REACTOR_ALLOCATE << addr;
    });
    return the_reactor;
}

Reactor::Reactor(int) {
    Reactor* none = nullptr;
    // Only the first Reactor takes the pointer; a later one finds it set and leaves it alone.
    my_reactor.compare_exchange_strong(none, this);
}

Reactor::~Reactor() {
    Reactor* self = this;
    // Clears the pointer only if it still names this object, so destroying a second Reactor does
    // not unregister the first.
    my_reactor.compare_exchange_strong(self, nullptr);
}

int Reactor::register_handler(Event_Handler* ev, unsigned int msk) {
    ice::Line() << ice_text::REACTOR_REGISTER << msk << ice_text::SOCK_EQ << ev->get_handle();
    return demux_table.register_ev(ev, msk);
}

int Reactor::remove_handler(Event_Handler* ev, unsigned int msk) {
    ice::Line() << ice_text::REACTOR_REMOVE << msk << ice_text::SOCK_EQ << ev->get_handle();
    return demux_table.remove_ev(ev, msk);
}

int Reactor::schedule_timer(Event_Handler* ev, const void* act, const TimeVal& future,
                            const TimeVal& interval) {
    ice::Line() << ice_text::REACTOR_SCHEDULE;
    return timer_events.schedule(ev, act, future, interval);
}

void Reactor::cancel_timer(Event_Handler* ev) {
    ice::Line() << ice_text::REACTOR_CANCEL;
    timer_events.cancel(ev);
}

int Reactor::handle_events() {
    ice::Line() << ice_text::EV_START;
    fd_set rset, wset, eset;
    int max_handle = 0;
    int n = 0;
    int err = 0;
    bool timed = false;

    // A wait interrupted by a signal is simply made again (with the timer
    // deadline recomputed); a set left behind by a failed select says
    // nothing about readiness, so nothing is dispatched after one.
    for (;;) {
        // Must be repeated on every turn, since select() overwrites the sets it is given.
        max_handle = demux_table.convert_to_fdsets(rset, wset, eset);
        timed = !timer_events.isempty();
        if (!timed) {
            ice::Line() << ice_text::EV_WAIT_FOREVER;
            n = ::select(max_handle + 1, &rset, &wset, &eset, nullptr);
        } else {
            ice::Line() << ice_text::EV_WAIT_TIMEOUT;
            TimeVal tm;
            // Yields 0 for a deadline already passed, which makes select() poll and return at
            // once, so the overdue timer fires in this pass.
            int rc = timer_events.earliest_time(tm);
            if (rc != 0) return rc;
            ice::Line() << ice_text::EV_WAIT_TM << tm.sec() << "," << tm.usec();
            timeval limit = tm;
            n = ::select(max_handle + 1, &rset, &wset, &eset, &limit);
        }
        // Saved at once, because the logging below may change errno; it is put back before the -1
        // return.
        err = n < 0 ? errno : 0;
        ice::Line() << ice_text::EV_MAX_HANDLE << max_handle << ice_text::EV_NO_FDS << n
                    << ice_text::EV_ERRNO << err << ".";
        if (n < 0 && err == EINTR) continue;
        break;
    }
    if (n < 0) {
        ice::Line() << ice_text::EV_SELECT_FAILED << err;
        errno = err;
        return -1;
    }

    bool failed = false;
    if (n > 0) {
        int rc = 0;
        for (int i = 0; i < demux_table.size(); ++i) {
            // The handler and mask are copied out before any callback runs, since a callback may
            // change the table.
            const Demux_Table::Event_Map& em = demux_table.at(i);
            Event_Handler* ev = em.event;
            unsigned int type = em.type;
            int handle = ev->get_handle();
            // Asked again because an earlier callback may have closed this descriptor; FD_ISSET
            // with a value outside the set would read beyond it.
            if (handle < 0 || handle >= FD_SETSIZE) continue;
            if (FD_ISSET(handle, &rset)) {
                ice::Line() << ice_text::EV_RD_TYPE << type;
                rc = ev->handle_input(handle);
                ice::Line() << ice_text::EV_RD_RC << rc;
            }
            if (FD_ISSET(handle, &wset)) {
                ice::Line() << ice_text::EV_WR_TYPE << type;
                rc = ev->handle_output(handle);
                ice::Line() << ice_text::EV_WR_RC << rc;
            }
            if (FD_ISSET(handle, &eset)) {
                ice::Line() << ice_text::EV_EX_TYPE << type;
                rc = ev->handle_except(handle);
                ice::Line() << ice_text::EV_EX_RC << rc;
            }
            // Ends dispatching for this pass. Descriptors not yet served are not lost: select()
            // reports them again while they remain ready.
            if (rc == -1) {
                ice::Line() << ice_text::EV_RC_FAILED;
                failed = true;
                break;
            }
        }
    }

    // Timers fire on every pass, not only after a wait that timed out, so
    // steady input cannot hold them back.
    int expired = timed || !timer_events.isempty() ? timer_events.expire() : 0;
    if (failed) return -1;
    // Only a pass without ready descriptors returns the timer result. An empty table gives 1 only
    // after a pass that had some.
    if (n == 0) return expired;
    if (demux_table.size() == 0) {
        ice::Line() << ice_text::EV_EMPTY;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- signals

Sig_Guard::Sig_Guard(Sig_Set* amask) {
    // A null argument blocks every signal that can be blocked. The signals are added to those the
    // thread already blocks, and the former mask is kept in omask, so nested guards unwind
    // correctly.
    Sig_Set block;
    if (amask != nullptr)
        block = *amask;
    else
        block.fillset();
    pthread_sigmask(SIG_BLOCK, block.sigset(), omask.sigset());
}

Sig_Guard::~Sig_Guard() { pthread_sigmask(SIG_SETMASK, omask.sigset(), nullptr); }

Sig_Action::Sig_Action() {
    action = {};
    // A null handler is SIG_DFL on Linux, so registering a default-built action restores the
    // default behaviour.
    action.sa_handler = nullptr;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
}

Sig_Action::Sig_Action(SIG_HANDLER h, sigset_t* mask, int flags) {
    action = {};
    action.sa_handler = h;
    if (mask != nullptr)
        action.sa_mask = *mask;
    else
        sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
}

int Sig_Action::register_action(int signum, Sig_Action* oldact) {
    // With a non-null oldact the previous action is saved there, ready for restore_action().
    return ::sigaction(signum, &action, oldact != nullptr ? oldact->get() : nullptr);
}

int Sig_Action::restore_action(int signum, Sig_Action* oldact) {
    // Installs oldact, which must not be null, and leaves this object's own action unused.
    return ::sigaction(signum, oldact->get(), nullptr);
}

// Changes nothing for the signal; the current action overwrites the one held in this object.
int Sig_Action::retrieve_action(int signum) { return ::sigaction(signum, nullptr, &action); }
