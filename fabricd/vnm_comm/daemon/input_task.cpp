#include "input_task.h"

#include <sys/epoll.h>
#include <unistd.h>

#include "ice/reactor.h"
#include "vnm/msgq.h"
#include "vnm/vnm_glob.h"
#include "vnm_comm.h"
#include "vnm_daemon_texts.h"

namespace t = vnm_text;

std::atomic<bool> Input_Task::connection_lost{false};

int Input_Task::handle_close(int, unsigned int) {
    VNM_Glob::Trace(t::IN_HCLOSE_SIG);
    return 0;
}

Input_Task* Input_Task::running = nullptr;

// A task that read the connection found it failed: the stop starts as when
// this task finds it so.
void Input_Task::reader_failed() {
    connection_lost = true;
    if (running != nullptr && !running->exiting.exchange(true)) running->pkt.VNMExit();
}

// Written for each readable wake-up and each further packet, also by a task
// that reads the connection in this task's stead.
void Input_Task::wake_line() { VNM_Glob::Trace(t::IN_INPUT_SIG); }

void Input_Task::watch_last() {
    if (watch_fd_ < 0) return;
    watch_order_ = XferLib::WatchOrder();
    XferLib::WatchConnection(watch_fd_, watched_, true);
}

int Input_Task::handle_input(int) {
    if (XferLib::ReadShared() == 0) return 0;
    // A closed connection stays readable: watching it further would read,
    // fail and start the shutdown again on every pass.
    Reactor::instance()->remove_handler(this, READ_MASK);
    return -1;
}

int Input_Task::handle_timeout(const TimeVal&, const void*) {
    XferLib::PurgeTimeouts();
    XferLib::GiveUpStalledPacket();
    return 0;
}

int Input_Task::svc() {
    VNM_Glob::Trace(t::IN_SVC_SIG);
    Reactor* r = Reactor::instance();
    // Watched through a set of its own, which a packet wakes only when no
    // task waits for its reply in one of theirs; without one, the connection.
    watch_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    watched_ = 0;
    watch_last();
    if (watch_fd_ >= 0 && watched_ == 0) {
        ::close(watch_fd_);
        watch_fd_ = -1;
    }
    r->register_handler(this, READ_MASK);
    r->schedule_timer(this, nullptr, TimeVal(1, 0), TimeVal(1, 0));
    running = this;
    XferLib::SetReader(&xfer, &Input_Task::reader_failed, &Input_Task::wake_line);
    VNM_Glob::Log(t::IN_REGISTERED);
    for (;;) {
        MSG* m = nullptr;
        timeval tiny{0, 1};
        if (pkt.AsyncReady() && pkt.GetAsync(m, &tiny) == 0 && m != nullptr) {
            VNM_Glob::Log(t::IN_GOT_ASYNC);
            bool done = m->hw.msgtype == VN_VNMEXIT;
            VNM_Glob::Log(done ? t::IN_EXIT : t::IN_ILLEGAL);
            delete m;
            if (done) break;
            continue;
        }
        if (quitvnmd) {
            // Written here for the signal handler, which must not wait for
            // the logging lock.
            VNM_Glob::Log(t::QUIT_CALLED);
            VNM_Glob::Log(t::IN_SIGNAL);
            if (!exiting.exchange(true)) pkt.VNMExit();
            break;
        }
        if (XferLib::WatchOrder() != watch_order_) watch_last();
        r->handle_events();
    }
    VNM_Glob::Log(t::IN_SHUTDOWN);
    XferLib::SetReader(nullptr);
    running = nullptr;
    r->remove_handler(this, READ_MASK);
    r->cancel_timer(this);
    if (watch_fd_ >= 0) ::close(watch_fd_);
    watch_fd_ = -1;
    return 0;
}

int Input_Task::close(unsigned int flags) {
    VNM_Glob::Trace(t::IN_CLOSE_SIG);
    VNM_Task::close(flags);
    return 0;
}
