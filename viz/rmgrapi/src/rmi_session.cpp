// The server socket the hub connects to and the session's reader and writer
// threads.
//
// The library's threads are not cancelled: the server thread waits on its
// listening socket and a wake pipe, the reader is woken by shutting the
// connection down and the writer by its condition, so no thread ever
// unwinds through resource-manager code.
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "qv/timescale.h"
#include "rmi_work.h"

rmi_session rmi_sessions[RMI_SESSIONS];
uint32_t rmi_max_message_length = 64u << 20;

namespace {

constexpr size_t kStack = 65536;
// How long an answer kept back for the work still queued may wait for it:
// the writer's own deadline, or, for a round's answers, found by the
// scheduler thread's look at the rounds (every millisecond).
constexpr int64_t kHoldNs = 500 * 1000;
// The most answers kept back for one message.
constexpr size_t kHoldMost = 64;
constexpr int kMaxIov = 1024;
// How long the writer waits for a hub that takes nothing of the stream.
// A hub that long without reading has stopped serving us: the write fails
// (ETIMEDOUT, reported like any write error) and the session ends as if the
// hub had gone, instead of holding the writer, and the queue growing behind
// it, for ever.
constexpr double kWriteLimitSeconds = 60;

pthread_t server_thread;
int wake_pipe[2] = {-1, -1};

void close_fd(int fd) {
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    while (close(fd) != 0 && errno == EINTR) {
    }
    pthread_setcancelstate(old, nullptr);
}

// Errors are reported without the API mutex: the report itself takes it.
int create_server_socket(rmi_error_disposition* disp) {
    char path[sizeof(sockaddr_un::sun_path) + 1];
    pthread_mutex_lock(&rmi_API.mutex);
    int len = std::snprintf(path, sizeof path, "/var/qv/IW/soc/mc/RM%s.%d", rmi_API.cdb->rm->name,
                            int(rmi_API.lock.slot < 0 ? 0 : rmi_API.lock.slot));
    pthread_mutex_unlock(&rmi_API.mutex);
    if (len < 0 || size_t(len) + 1 > sizeof(sockaddr_un::sun_path)) return RMI_INTERNAL(disp);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RMI_SYSCALL(disp, "socket", errno);
    int rc = rmi_set_fd_cloexec(fd, disp);
    if (rc != 0) {
        close_fd(fd);
        return rc;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, size_t(len) + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        if (err == EADDRINUSE) {
            unlink(path);
            err = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
        }
        if (err != 0) {
            close_fd(fd);
            return RMI_SYSCALL(disp, "bind", err);
        }
    }
    chmod(path, 0660);
    if (listen(fd, 4) != 0) {
        int err = errno;
        close_fd(fd);
        return RMI_SYSCALL(disp, "listen", err);
    }
    pthread_mutex_lock(&rmi_API.mutex);
    rmi_API.listen_fd = fd;
    pthread_mutex_unlock(&rmi_API.mutex);
    return 0;
}

void session_cleanup(rmi_session* s);
void* session_reader(void* arg);
void* session_writer(void* arg);
struct reader_pair;
reader_pair* make_reader_pair(rmi_session* s);
// A thread of the pair started (the session mutex held, as it is until both
// have been made).
void reader_started(reader_pair* p);
void drop_reader_pair(reader_pair* p);  // no thread of it ever started

// Only the hub (root) may connect; a second connection while one is served
// is refused the same way.  Both are traced and closed at once.
int accept_client(int lfd, rmi_error_disposition* disp) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EINTR || err == ECONNABORTED) return 0;
        return RMI_SYSCALL(disp, "accept", err);
    }
    if (int rc = rmi_set_fd_cloexec(fd, disp)) {
        close_fd(fd);
        return rc;
    }
    const auto limit = qv::scaled_seconds(kWriteLimitSeconds).count();
    const timeval tv{time_t(limit / 1000000), suseconds_t(limit % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.uid != 0) {
        rmi_trace_object(443, uint32_t(fd));
        close_fd(fd);
        return 0;
    }
    rmi_session* s = nullptr;
    for (auto& cand : rmi_sessions) {
        pthread_mutex_lock(&cand.mutex);
        if (cand.conn_state & RMI_CONN_IDLE) {
            s = &cand;
            break;
        }
        pthread_mutex_unlock(&cand.mutex);
    }
    if (s == nullptr) {
        rmi_trace_object(443, uint32_t(fd));
        close_fd(fd);
        return 0;
    }
    rmi_trace_object(442, uint32_t(fd));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kStack);
    s->fd = fd;
    s->client_id = 0;
    s->conn_state = RMI_CONN_CONNECTED;
    s->closing = false;
    int rc = 0;
    pthread_t t;
    // The reading threads run the resource manager's methods now and then
    // (below), on a stack of the size its own threads get.
    pthread_attr_t reader_attr;
    pthread_attr_init(&reader_attr);
    pthread_attr_setdetachstate(&reader_attr, PTHREAD_CREATE_DETACHED);
    reader_pair* pair = make_reader_pair(s);
    int err = pair != nullptr ? pthread_create(&t, &attr, session_writer, s) : errno;
    if (err == 0) {
        ++s->threads;
        err = pthread_create(&t, &reader_attr, session_reader, pair);
        if (err == 0) {
            ++s->threads;
            reader_started(pair);
            // Without a second thread the reader never runs a command itself.
            if (pthread_create(&t, &reader_attr, session_reader, pair) == 0) {
                ++s->threads;
                reader_started(pair);
            }
        } else {
            drop_reader_pair(pair);
        }
    } else if (pair != nullptr) {
        drop_reader_pair(pair);
    }
    pthread_attr_destroy(&reader_attr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        rc = RMI_SYSCALL(disp, "pthread_create", err);
        // The writer, if it started, ends and cleans up.
        s->closing = true;
        shutdown(s->fd, SHUT_RDWR);
        pthread_cond_broadcast(&s->cond);
        if (s->threads == 0) {
            close_fd(s->fd);
            s->fd = -1;
            s->conn_state = RMI_CONN_IDLE;
        }
    }
    pthread_mutex_unlock(&s->mutex);
    return rc;
}

void* server_main(void*) {
    rmi_trace_object(329, 0);
    rmi_error_disposition disp{RMI_ASYNC, 0, nullptr};
    rmi_invite_clients();
    pthread_mutex_lock(&rmi_API.mutex);
    int lfd = rmi_API.listen_fd;
    pthread_mutex_unlock(&rmi_API.mutex);
    for (;;) {
        pollfd p[2] = {{lfd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            RMI_SYSCALL(&disp, "select", errno);
            break;
        }
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        if (accept_client(lfd, &disp) != 0) {
            // Out of descriptors and the like: keep serving once the
            // shortage may have passed, unless a quiesce comes first.
            pollfd w{wake_pipe[0], POLLIN, 0};
            int ms =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(qv::scaled_seconds(1.0))
                        .count());
            if (poll(&w, 1, ms) > 0) break;
        }
    }
    rmi_trace_object(330, 0);
    return nullptr;
}

// ---- reading -----------------------------------------------------------------

// A reader that has emptied the socket sleeps in the kernel at once.  It
// once looked for the hub's next window for 50 us first, yielding its
// processor: on two processors shared with the hub and its clients that
// look took the time the hub needed to send the window, and sixteen
// clients ran at 0.84 of the two-hop floor with it, 0.87-0.98 without; with
// processors to spare it gained nothing measurable.

// Waits until the socket has input (or an end or error to report).
bool wait_for_input(int fd) {
    pollfd pf{fd, POLLIN, 0};
    return poll(&pf, 1, -1) >= 0 || errno == EINTR;
}

// Reads at least `want` and at most `room` bytes, adding them to *got; false
// at end of file or on an error (errno set, 0 for end of file).  Inside a
// message the reader waits for the rest in poll, for input only: a thread
// asleep in read would also be woken whenever the hub takes an answer off
// the connection (its write space grew), which tells it nothing here.
// `empty` says that the last read left nothing behind, so that the wait
// goes straight to poll.
bool read_some(int fd, uint8_t* p, size_t want, size_t room, size_t* got, bool* empty) {
    size_t n = 0;
    while (n < want) {
        if (*empty) {
            if (!wait_for_input(fd)) return false;
            *empty = false;
        }
        const size_t ask = room - n;
        ssize_t r = recv(fd, p + n, ask, MSG_DONTWAIT);
        if (r > 0) {
            n += size_t(r);
            *empty = size_t(r) < ask;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *empty = true;
            continue;
        }
        if (r == 0) errno = 0;
        return false;
    }
    *got += n;
    return true;
}

// What the reader has read beyond the message it assembles: one read takes
// a length word, its message and whatever the hub sent after it, instead of
// two reads a message.
class ReadAhead {
  public:
    explicit ReadAhead(int fd) : fd_(fd), buf_(64 * 1024) {}

    // Until `n` bytes (n at most the buffer) are buffered; false as
    // read_some.
    bool fill(size_t n) {
        if (end_ - at_ >= n) return true;
        std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
        const bool ok =
            read_some(fd_, buf_.data() + end_, n - end_, buf_.size() - end_, &end_, &empty_);
        if (hangup_) empty_ = false;
        return ok;
    }

    // Until a message's length word is buffered (1); 0 when nothing of a
    // message is buffered and the socket has nothing now, so that the caller
    // waits for input itself; -1 as read_some's false.
    int start() {
        if (end_ - at_ >= 4) return 1;
        if (end_ == at_) {
            at_ = end_ = 0;
            for (;;) {
                if (empty_) return 0;
                const ssize_t r = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
                if (r > 0) {
                    end_ = size_t(r);
                    empty_ = end_ < buf_.size() && !hangup_;
                    break;
                }
                if (r < 0 && errno == EINTR) continue;
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    empty_ = true;
                    return 0;
                }
                if (r == 0) errno = 0;
                return -1;
            }
        }
        return fill(4) ? 1 : -1;
    }

    // The socket may have input again (a wait for it ended).  `hangup`: the
    // wait saw the hub's end.  A read that then returns less than it asked
    // for has taken data sent just before the end, and the end itself, whose
    // edge that wait consumed, is seen only by reading on: short reads no
    // longer count as having emptied the socket.
    void may_have_input(bool hangup = false) {
        empty_ = false;
        hangup_ = hangup_ || hangup;
    }
    // Nothing is buffered and the last read emptied the socket.
    bool drained() const { return at_ == end_ && empty_; }

    const uint8_t* peek() const { return buf_.data() + at_; }

    // `len` bytes: those buffered, then the rest read straight into `p`.
    bool take(uint8_t* p, size_t len) {
        const size_t n = std::min(len, end_ - at_);
        std::memcpy(p, buf_.data() + at_, n);
        at_ += n;
        size_t got = 0;
        const bool ok = n == len || read_some(fd_, p + n, len - n, len - n, &got, &empty_);
        if (hangup_) empty_ = false;
        return ok;
    }

  private:
    int fd_;
    std::vector<uint8_t> buf_;
    size_t at_ = 0, end_ = 0;
    bool empty_ = true;
    bool hangup_ = false;
};

// The buffer of the last message whose work has ended, for the next one
// read (never freed: a reader may end after the statics).
std::atomic<rmi_msg_buffer*> spare_msg{nullptr};
// A buffer that once held a longer message is not kept.
constexpr size_t kKeptMessageMost = 64 * 1024;

int process_inline(rmi_session* s, const rmi::NotificationView& n, rmi_error_disposition* disp) {
    if (n.code == 0x1001) {
        pthread_mutex_lock(&s->mutex);
        bool ok = n.word == 1 && (s->client_id == 0 || s->client_id == 1);
        if (ok) s->client_id = 1;
        pthread_mutex_unlock(&s->mutex);
        if (!ok) return RMI_INTERNAL(disp);
        rmi_set_rmcp_conn_status(true);
        return 0;
    }
    rmi::Fault f;
    if (rmi_shm().attach(int(n.word), &f) != 0) return rmi::report_fault(f, disp);
    return 0;
}

// What a session reader keeps from one message to the next (its pair's,
// under the read lock).
struct reader_keep {
    // The hub has identified itself, which it does once a connection.
    bool identified = false;
    // The work items made of a message: the list keeps its room.
    std::vector<rmi_work_item*> made;
};

// With a `round`, the commands may go to the session's round, *taken says
// how (see rmi_schedule_received_items).
int process_message(rmi_session* s, rmi_msg_ref msg, rmi_error_disposition* disp,
                    rmi_reader_round* round = nullptr, bool may_open = false, int* taken = nullptr,
                    reader_keep* keep = nullptr) {
    rmi::Fault f;
    if (rmi::resolve_message(msg->bytes.data(), uint32_t(msg->bytes.size()), &msg->view, &f) != 0)
        return rmi::report_fault(f, disp);
    std::vector<rmi_work_item*> own;
    std::vector<rmi_work_item*>& made = keep != nullptr ? keep->made : own;
    made.clear();
    int rc = 0;
    // The hub identifies itself and hands over its segment in one message;
    // the answer names the segment attached by then.
    bool answer_segment = false;
    for (auto& pv : msg->view.packets) {
        if (pv.notification) {
            const rmi::NotificationView& n = *pv.notification;
            int wt = rmi::pkt_to_proc_type(n.code);
            if (wt == 3 || wt == 4) {
                if ((rc = process_inline(s, n, disp)) != 0) break;
                answer_segment = true;
                continue;
            }
            if (n.target.kind > 3 || wt == 0 ||
                !(rmi_work_type_rows[n.target.kind][wt] & RMI_WT_VALID)) {
                rc = RMI_INTERNAL(disp);
                break;
            }
            rmi_work_item* w = rmi_alloc_work_item(disp);
            if (w == nullptr) {
                rc = RM_ENOMEM;
                break;
            }
            w->session = s;
            w->work_type = wt;
            w->kind = RMI_WK_NOTIFICATION;
            w->msg = msg;
            w->notification = &n;
            w->target = n.target;
            made.push_back(w);
        } else if (pv.group) {
            const rmi::GroupView& g = *pv.group;
            for (auto& c : g.commands)
                if (c.cmd != nullptr && c.work_type == 0) rc = RMI_INTERNAL(disp);
            if (rc != 0) break;
            for (auto& t : g.targets) {
                if (t.first_cmd >= g.commands.size() || g.commands[t.first_cmd].cmd == nullptr ||
                    t.kind > 3) {
                    rc = RMI_INTERNAL(disp);
                    break;
                }
                rmi_work_item* w = rmi_alloc_work_item(disp);
                if (w == nullptr) {
                    rc = RM_ENOMEM;
                    break;
                }
                w->session = s;
                w->kind = RMI_WK_GROUP;
                w->msg = msg;
                w->group = &g;
                w->cmd_index = t.first_cmd;
                w->work_type = g.commands[t.first_cmd].work_type;
                w->target = t;
                w->security = {g.security_len, g.security};
                w->flags = RMI_WF_GROUP;
                if (g.flags & 1) w->flags |= RMI_WF_NO_INTERLEAVE;
                if (g.flags & 2) w->flags |= RMI_WF_STOP_ON_ERROR;
                made.push_back(w);
            }
            if (rc != 0) break;
        } else {
            RMI_TRACE_INCONSISTENCY(pv.type);
            rc = RMI_INTERNAL(disp);
            break;
        }
    }
    if (rc == 0 && (keep == nullptr || !keep->identified)) {
        pthread_mutex_lock(&s->mutex);
        const bool known = s->client_id != 0;
        pthread_mutex_unlock(&s->mutex);
        if (!known) rc = RMI_INTERNAL(disp);
        if (known && keep != nullptr) keep->identified = true;
    }
    if (rc == 0 && answer_segment) rc = rmi_send_shmseg_id_notification(s, disp);
    if (rc != 0) {
        for (rmi_work_item* w : made) rmi_free_work_item(w);
        made.clear();
        return rc;
    }
    const int how = rmi_schedule_received_items(made, round, may_open);
    if (taken != nullptr) *taken = how;
    return 0;
}

// The session is read by two threads, either of which reads while the other
// runs a command or waits.  A hub that asks one command at a time (a client
// asking one query after another) finds every dispatcher asleep: handing its
// command to one cost a second wake-up on the answer's path, on a busy
// machine often longer than the method.  So the thread that reads such a
// lone command, or the commands of a window the hub sent together, with
// nothing more read or readable behind them, runs them itself (a round, see
// rmi_sched.cpp), and the other thread reads meanwhile.  Both wait for
// input in one epoll set that holds the connection edge-triggered: the kernel wakes one waiter for
// each arrival, whichever is free, so the hand-over costs no system call at all, and input that
// comes while one thread reads stays pending until a thread waits again.  A method waiting for
// something that only a later command of the session brings (a manager asking its own hub, which
// sends a command back) thus never holds the reading: the other thread reads that command and, one
// command already running on a reading thread, queues it for the dispatchers.  At most one of the
// two runs a command at a time (the taker checks and marks it under the read lock), so the other is
// always on its way to read: nothing read is left behind the command (it is taken only with nothing
// buffered), and nothing readable is left without a thread to be woken for it.
struct reader_pair {
    reader_pair(rmi_session* session, int conn) : s(session), in(conn), fd(conn) {}
    ~reader_pair() {
        rmi_drop_reader_round(round);
        if (ep >= 0) close_fd(ep);
        if (end >= 0) close_fd(end);
    }
    rmi_session* s;
    int ep = -1;                // the wait: the connection (edge-triggered) and `end`
    int end = -1;               // an eventfd made readable when the input has ended
    rmi_fast_mutex read_mutex;  // no condition waits on it
    ReadAhead in;               // under read_mutex
    bool ended = false;         // under read_mutex
    reader_keep keep;           // under read_mutex
    // A thread of the pair runs a command (set under read_mutex).
    std::atomic<bool> running{false};
    std::atomic<bool> start_traced{false};
    // Both threads started: only then may one run a command.
    std::atomic<bool> two{false};
    // While the hub sends windows a second thread in the wait would only be
    // woken for input the reading one takes, then wait for the read lock:
    // it waits on park_bell instead (parked, under read_mutex), until the
    // input ends, a command alone is taken, or the scheduler thread rings
    // the bell because a command of the round runs long (the rounds of a
    // hub sending windows are short: their taker leaves the other parked).
    bool parked = false;
    const int* parker = nullptr;  // which thread parked (read_mutex)
    std::atomic<uint32_t> park_bell{0};
    rmi_reader_round* round = nullptr;
    int threads = 0;  // not yet gone, under s->mutex
    int fd;           // the connection
    // The wait also watches the connection's write space (see
    // conn_events); a race of the two threads can leave the set out of
    // step with this until the next change, which costs a wake-up or
    // misses one, never input.
    std::atomic<bool> space_watched{true};
};

// Sends a parked thread to the wait for input (read_mutex held).
void unpark(reader_pair* p) {
    if (!p->parked) return;
    p->parked = false;
    p->park_bell.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, &p->park_bell, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Parks this thread while the hub sends windows and the other thread reads
// (read lock not held); false when it did not park.
bool park(reader_pair* p) {
    if (!rmi_hub_sends_windows() || !p->two.load(std::memory_order_acquire)) return false;
    p->read_mutex.lock();
    const bool parks = !p->parked && !p->ended && !p->running.load(std::memory_order_relaxed) &&
                       rmi_hub_sends_windows();
    const uint32_t seen = p->park_bell.load(std::memory_order_relaxed);
    int me = 0;
    if (parks) p->parked = true, p->parker = &me;
    p->read_mutex.unlock();
    if (!parks) return false;
    while (p->park_bell.load(std::memory_order_acquire) == seen)
        syscall(SYS_futex, &p->park_bell, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    // Rung by the scheduler thread (a round's command runs long), not by
    // unpark: the mark is still this thread's.
    p->read_mutex.lock();
    if (p->parked && p->parker == &me) p->parked = false;
    p->read_mutex.unlock();
    return true;
}

// The connection's events in the wait.  With `space`, write space too: the
// wait between messages also ends when the hub takes an answer off the
// connection, once a query, as a reader asleep in read would be woken.  The
// hub is then on its way to its client, so this processor is busy when the
// hub's send wakes that client, and the kernel runs the client where the
// hub was instead of waking an idle processor.  On a virtual machine that
// does not poll before it halts, a wake-up into a halted processor costs
// some 30 us: one client asking at two processors took four of them a
// query, and with this wake-up the query path took a quarter less
// processor time.  A hub sending windows keeps the manager busy itself, and
// there the wake-ups would only cost: the set then watches input alone.
epoll_event conn_events(bool space) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (space ? uint32_t(EPOLLOUT) : 0u);
    e.data.u32 = 0;
    return e;
}

// Follows the hub's way of sending (see conn_events), before a wait.
void watch_write_space(reader_pair* p) {
    const bool want = !rmi_hub_sends_windows();
    if (p->space_watched.load(std::memory_order_relaxed) == want ||
        p->space_watched.exchange(want, std::memory_order_relaxed) == want)
        return;
    epoll_event conn = conn_events(want);
    // Changing the set re-arms the edge: input already there is reported.
    (void)epoll_ctl(p->ep, EPOLL_CTL_MOD, p->fd, &conn);
}

// Whether the wait's events tell of the connection's end (or an error).
bool saw_hangup(const epoll_event* ev, int n) {
    for (int i = 0; i < n; ++i)
        if (ev[i].data.u32 == 0 && (ev[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return true;
    return false;
}

// Whether the wait's events tell only of write space on the connection (the
// hub took an answer, see conn_events): the events report what the
// socket holds when they are taken, so input already there shows with them,
// and input that comes later is an event of its own.
bool only_write_space(const epoll_event* ev, int n) {
    for (int i = 0; i < n; ++i)
        if (ev[i].data.u32 != 0 || (ev[i].events & ~uint32_t(EPOLLOUT)) != 0) return false;
    return n > 0;
}

// Waits for input or the end (the read lock not held); true when the wait
// saw the connection's end.  Woken for write space alone, the thread waits
// again without the read lock, which the other thread may be holding.
bool await_input(reader_pair* p) {
    watch_write_space(p);
    epoll_event ev[2];
    int n = 0;
    do {
        while ((n = epoll_wait(p->ep, ev, 2, -1)) < 0 && errno == EINTR) {
        }
    } while (only_write_space(ev, n));
    return saw_hangup(ev, n);
}

// Reads and plans messages while there are any (read_mutex held): false
// once the socket has nothing more (or the input ended, p->ended), true
// when this thread has opened the session's round and is to run it, with
// all it had read planned.
bool read_ready(reader_pair* p, rmi_error_disposition* disp) {
    rmi_session* s = p->s;
    ReadAhead& in = p->in;
    bool first = false;
    for (;;) {
        if (first && in.drained()) return true;
        const int r = in.start();
        // A reader kept reading by a steady stream sleeps only later.
        rmi_look_at_joined_round(p->round);
        if (r == 0 && first) return true;
        // Emptied, the socket leaves the thread to sleep in the wait.
        if (r == 0) return false;
        if (r < 0) {
            if (errno != 0 && errno != ECONNRESET && errno != EBADF && errno != ENOTCONN) {
                pthread_mutex_lock(&s->mutex);
                bool closing = s->closing;
                pthread_mutex_unlock(&s->mutex);
                if (!closing) RMI_SYSCALL(disp, "read", errno);
            }
            p->ended = true;
            return first;
        }
        uint32_t len = rmi::rd32(in.peek());
        // A length that cannot be a message ends the session: the stream
        // cannot be resynchronised from the middle of a message.
        if (len < rmi::kMsgHeader || len > rmi_max_message_length) {
            RMI_INTERNAL(disp);
            p->ended = true;
            return first;
        }
        rmi_msg_ref msg(rmi_take_msg_buffer());
        if (!msg) {
            RMI_ERROR(disp, RM_ENOMEM);
            p->ended = true;
            return first;
        }
        try {
            msg->bytes.resize(len);
        } catch (const std::bad_alloc&) {
            RMI_ERROR(disp, RM_ENOMEM);
            p->ended = true;
            return first;
        }
        if (!in.take(msg->bytes.data(), len)) {
            p->ended = true;
            return first;
        }
        // Only one thread of the two runs commands at a time: the other is
        // always on its way to read (or parked, until the bell rings).
        const bool two = p->two.load(std::memory_order_acquire);
        const bool may_open = two && !first && !p->running.load(std::memory_order_acquire);
        int taken = RMI_ROUND_NONE;
        process_message(s, std::move(msg), disp, two ? p->round : nullptr, may_open, &taken,
                        &p->keep);
        if (taken == RMI_ROUND_RUN) {
            first = true;
            p->running.store(true, std::memory_order_relaxed);
            // A hub no longer sending windows has the other thread read
            // while this one runs, as it always did for a lone command;
            // otherwise it stays parked, for the scheduler thread to ring
            // if a command of the round runs long.
            if (!rmi_hub_sends_windows())
                unpark(p);
            else if (p->parked)
                rmi_watch_rounds();
        }
    }
}

reader_pair* make_reader_pair(rmi_session* s) {
    reader_pair* p = new (std::nothrow) reader_pair(s, s->fd);
    if (p == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    p->round = rmi_make_reader_round(&p->park_bell);
    p->ep = epoll_create1(EPOLL_CLOEXEC);
    p->end = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event conn = conn_events(true), end{};
    end.events = EPOLLIN;
    end.data.u32 = 1;
    if (p->round == nullptr || p->ep < 0 || p->end < 0 ||
        epoll_ctl(p->ep, EPOLL_CTL_ADD, s->fd, &conn) != 0 ||
        epoll_ctl(p->ep, EPOLL_CTL_ADD, p->end, &end) != 0) {
        const int err = errno;
        delete p;
        errno = err;
        return nullptr;
    }
    return p;
}

void reader_started(reader_pair* p) {
    if (++p->threads == 2) p->two.store(true, std::memory_order_release);
}

void drop_reader_pair(reader_pair* p) { delete p; }

void* session_reader(void* arg) {
    auto* p = static_cast<reader_pair*>(arg);
    rmi_session* s = p->s;
    if (!p->start_traced.exchange(true)) rmi_trace_object(323, 0);
    rmi_error_disposition disp{RMI_ASYNC, 0, nullptr};
    bool woken = false, hangup = false;
    for (;;) {
        p->read_mutex.lock();
        if (woken) p->in.may_have_input(hangup);
        const bool mine = !p->ended && read_ready(p, &disp);
        const bool ended = p->ended;
        if (ended) {
            // Every wait of the other thread's returns from now on.
            const uint64_t one = 1;
            (void)!write(p->end, &one, sizeof one);
            unpark(p);
        }
        p->read_mutex.unlock();
        // A round taken before the input ended runs all the same, as queued
        // work would.
        if (mine) {
            rmi_run_reader_round(p->round);
            p->running.store(false, std::memory_order_release);
        }
        if (ended) break;
        rmi_look_at_joined_round(p->round);
        hangup = !park(p) && await_input(p);
        woken = true;
    }
    pthread_mutex_lock(&s->mutex);
    s->closing = true;
    pthread_cond_broadcast(&s->cond);
    if (--p->threads == 0) {
        delete p;
        // Traced before the mutex is let go: a detached thread must touch
        // nothing of the library once the session's end can be seen (rm_term
        // may return and the process end right after).
        rmi_trace_object(324, 0);
    }
    session_cleanup(s);
    pthread_mutex_unlock(&s->mutex);
    return nullptr;
}

}  // namespace

rmi_msg_buffer* rmi_take_msg_buffer() {
    rmi_msg_buffer* b = spare_msg.exchange(nullptr, std::memory_order_acq_rel);
    return b != nullptr ? b : new (std::nothrow) rmi_msg_buffer;
}

void rmi_give_back_msg_buffer(rmi_msg_buffer* b) {
    if (b->bytes.capacity() > kKeptMessageMost) {
        delete b;
        return;
    }
    b->view.clear();
    delete spare_msg.exchange(b, std::memory_order_acq_rel);
}

namespace {

// ---- writing -----------------------------------------------------------------

int64_t mono_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Writes the buffers from iov[*first] on, continuing a partial write exactly
// where it stopped: 0 when all is written, 1 when the socket takes no more
// at once (`now`: the entries from *first on hold what is left), -1 without
// report when the hub has gone away.
int send_iov(int fd, iovec* iov, int count, int* at, bool now, rmi_error_disposition* disp) {
    int& first = *at;
    while (first < count) {
        msghdr mh{};
        mh.msg_iov = iov + first;
        mh.msg_iovlen = size_t(count - first);
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL | (now ? MSG_DONTWAIT : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)))
            return -1;
        if (n < 0 && now && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
        if (n < 0) {
            RMI_SYSCALL(disp, "writev", errno);
            return -1;
        }
        size_t left = size_t(n);
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (left > 0) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return 0;
}

int write_all(int fd, iovec* iov, int count, rmi_error_disposition* disp) {
    int first = 0;
    return send_iov(fd, iov, count, &first, false, disp) == 0 ? 0 : -1;
}

// Writes the message header and packet table for `n` packets of these
// sizes into `header` (kMsgHeader + kPktTableEntry * n bytes).
template <class F>
void fill_message_header(uint8_t* header, size_t n, F size_of) {
    const size_t len = rmi::kMsgHeader + rmi::kPktTableEntry * n;
    std::memset(header, 0, len);
    uint64_t total = len;
    for (size_t i = 0; i < n; ++i) {
        rmi::wr32(header + rmi::kMsgHeader + 8 * i, uint32_t(total));
        total += size_of(i);
    }
    rmi::write_message_header(header, uint32_t(total), uint32_t(n));
}

template <class F>
std::vector<uint8_t> message_header(size_t n, F size_of) {
    std::vector<uint8_t> header(rmi::kMsgHeader + rmi::kPktTableEntry * n);
    fill_message_header(header.data(), n, size_of);
    return header;
}

int write_list(int fd, std::deque<std::vector<uint8_t>>& list, rmi_error_disposition* disp) {
    while (!list.empty()) {
        size_t n = std::min<size_t>(list.size(), kMaxIov - 1);
        std::vector<uint8_t> header = message_header(n, [&](size_t i) { return list[i].size(); });
        std::vector<iovec> iov(n + 1);
        for (size_t i = 0; i < n; ++i) iov[i + 1] = {list[i].data(), list[i].size()};
        iov[0] = {header.data(), header.size()};
        if (write_all(fd, iov.data(), int(n + 1), disp) != 0) return -1;
        list.erase(list.begin(), list.begin() + long(n));
    }
    return 0;
}

void* session_writer(void* arg) {
    auto* s = static_cast<rmi_session*>(arg);
    rmi_trace_object(325, 0);
    rmi_error_disposition disp{RMI_ASYNC, 0, nullptr};
    std::deque<std::vector<uint8_t>> list;
    std::vector<uint8_t> rest;
    pthread_mutex_lock(&s->mutex);
    int fd = s->fd;
    for (;;) {
        // A dispatcher writing a packet itself goes first; answers kept back
        // wait for the dispatchers until they have waited too long.
        while (!s->closing) {
            if ((s->xmit.empty() && s->xmit_rest.empty()) || s->writing) {
                s->writer_idle = true;
                pthread_cond_wait(&s->cond, &s->mutex);
                s->writer_idle = false;
                continue;
            }
            if (!s->held) break;
            const int64_t left = s->held_since + kHoldNs - mono_ns();
            if (left <= 0) break;
            const timespec until = rmi_realtime_after(left);
            pthread_cond_timedwait(&s->cond, &s->mutex, &until);
        }
        if (s->closing) break;
        s->held = false;
        list.swap(s->xmit);
        rest.swap(s->xmit_rest);
        s->writing = true;
        s->writer_writing = true;
        pthread_mutex_unlock(&s->mutex);
        iovec v{rest.data(), rest.size()};
        int rc = rest.empty() ? 0 : write_all(fd, &v, 1, &disp);
        if (rc == 0) rc = write_list(fd, list, &disp);
        list.clear();
        rest.clear();
        pthread_mutex_lock(&s->mutex);
        s->writing = false;
        s->writer_writing = false;
        if (rc != 0) break;
    }
    // The reader ends too: the connection is shut down under it.  A
    // dispatcher's write still under way uses the descriptor until it ends.
    s->closing = true;
    shutdown(fd, SHUT_RDWR);
    while (s->writing) pthread_cond_wait(&s->cond, &s->mutex);
    rmi_trace_object(326, 0);  // before the mutex is let go, as in the reader
    session_cleanup(s);
    pthread_mutex_unlock(&s->mutex);
    return nullptr;
}

// The session mutex is held.  The hub's departure reaches the resource
// manager through the session's undo, which the scheduler starts here.
void session_cleanup(rmi_session* s) {
    if (s->threads > 0) --s->threads;
    if (s->threads != 0) return;
    if (s->conn_state & RMI_CONN_CONNECTED) {
        close_fd(s->fd);
        s->fd = -1;
        s->conn_state = 0;
    }
    rmi_inform_scheduler_session_ended(s);
}

}  // namespace

int rmi_start_server(rmi_error_disposition* disp) {
    int rc = create_server_socket(disp);
    if (rc != 0) return rc;
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) return RMI_SYSCALL(disp, "pipe", errno);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    int err = pthread_create(&server_thread, &attr, server_main, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) return RMI_SYSCALL(disp, "pthread_create", err);
    pthread_mutex_lock(&rmi_API.mutex);
    rmi_API.server_state = 1;
    pthread_mutex_unlock(&rmi_API.mutex);
    return 0;
}

void rmi_cancel_and_join_server() {
    pthread_mutex_lock(&rmi_API.mutex);
    int state = rmi_API.server_state;
    if (state == 1) rmi_API.server_state = 2;
    pthread_mutex_unlock(&rmi_API.mutex);
    if (state == 1) {
        char c = 1;
        (void)!write(wake_pipe[1], &c, 1);
        pthread_join(server_thread, nullptr);
        close_fd(wake_pipe[0]);
        close_fd(wake_pipe[1]);
        wake_pipe[0] = wake_pipe[1] = -1;
    }
    if (state == 2) return;
    pthread_mutex_lock(&rmi_API.mutex);
    if (rmi_API.listen_fd >= 0) close_fd(rmi_API.listen_fd);
    rmi_API.listen_fd = -1;
    rmi_API.server_state = 0;
    pthread_mutex_unlock(&rmi_API.mutex);
}

void rmi_cancel_session_threads_all() {
    for (auto& s : rmi_sessions) {
        pthread_mutex_lock(&s.mutex);
        if (s.threads > 0) {
            s.closing = true;
            if (s.fd >= 0) shutdown(s.fd, SHUT_RDWR);
            pthread_cond_broadcast(&s.cond);
        }
        pthread_mutex_unlock(&s.mutex);
    }
}

void rmi_reset_session(rmi_session* s) {
    pthread_mutex_lock(&s->mutex);
    if ((s->conn_state & RMI_CONN_CONNECTED) && s->fd >= 0) close_fd(s->fd);
    s->fd = -1;
    s->xmit.clear();
    s->xmit_rest.clear();
    s->held = false;
    s->writing = false;
    s->writer_writing = false;
    s->client_id = 0;
    s->threads = 0;
    s->closing = false;
    s->conn_state = RMI_CONN_IDLE;
    pthread_mutex_unlock(&s->mutex);
}

void rmi_invite_clients() {
    static const char* const fmts[] = {"/var/qv/IW/soc/mc/dcm.%s", "/var/qv/IW/soc/mc/rmsrv"};
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    for (const char* fmt : fmts) {
        rmi_error_disposition disp{RMI_ASYNC, 0, nullptr};
        rmi_send_rmgr_id_notification(fmt, &disp);
    }
    pthread_setcancelstate(old, nullptr);
}

namespace {

// How many times a dispatcher writing its answer goes on to write what
// others queued meanwhile before it leaves the rest to the writer.
constexpr int kCombinedWrites = 4;

// Packets a dispatcher's write gathers on its stack; longer lists take the
// heap.
constexpr size_t kStackPackets = 16;

// Writes the packets as one message, as far as the socket takes it at once:
// 0 when all is written, 1 when `rest` holds what is left of it, -1 when the
// session must end.
int write_now(int fd, const std::deque<std::vector<uint8_t>>& list, std::vector<uint8_t>* rest) {
    const size_t n = list.size();
    uint8_t stack_header[rmi::kMsgHeader + rmi::kPktTableEntry * kStackPackets];
    iovec stack_iov[kStackPackets + 1];
    std::vector<uint8_t> heap_header;
    std::vector<iovec> heap_iov;
    uint8_t* header = stack_header;
    iovec* iov = stack_iov;
    if (n > kStackPackets) {
        heap_header.resize(rmi::kMsgHeader + rmi::kPktTableEntry * n);
        heap_iov.resize(n + 1);
        header = heap_header.data();
        iov = heap_iov.data();
    }
    fill_message_header(header, n, [&](size_t i) { return list[i].size(); });
    iov[0] = {header, rmi::kMsgHeader + rmi::kPktTableEntry * n};
    for (size_t i = 0; i < n; ++i)
        iov[i + 1] = {const_cast<uint8_t*>(list[i].data()), list[i].size()};
    const int count = int(n + 1);
    int first = 0;
    rmi_error_disposition disp{RMI_ASYNC, 0, nullptr};
    const int rc = send_iov(fd, iov, count, &first, true, &disp);
    if (rc == 1)
        for (int i = first; i < count; ++i) {
            const auto* b = static_cast<const uint8_t*>(iov[i].iov_base);
            rest->insert(rest->end(), b, b + iov[i].iov_len);
        }
    return rc;
}

// A packet buffer of this thread's last write, emptied, for the next
// packet it assembles: a thread that answers and writes allocates none.
thread_local std::vector<uint8_t> spare_bytes;
constexpr size_t kSpareMost = 64 * 1024;

void keep_spare(std::deque<std::vector<uint8_t>>& written) {
    if (spare_bytes.capacity() != 0 || written.empty()) return;
    std::vector<uint8_t>& b = written.back();
    if (b.capacity() > kSpareMost) return;
    spare_bytes = std::move(b);
    spare_bytes.clear();
}

// Writes the packets of s->direct (the answers kept back first) as one
// message, as far as the socket takes it at once; what is left goes to the
// writer.  The answers other dispatchers queued while this one wrote follow
// in one message, a few times over, instead of each waking the writer
// thread.  The session mutex is held on entry and on return, and
// s->writing has been set (s->direct is this thread's until it is cleared).
void write_direct(rmi_session* s) {
    const int fd = s->fd;
    std::deque<std::vector<uint8_t>>& list = s->direct;
    std::vector<uint8_t> rest;
    int rc = 0;
    for (int round = 0;; ++round) {
        pthread_mutex_unlock(&s->mutex);
        rc = write_now(fd, list, &rest);
        keep_spare(list);
        list.clear();
        pthread_mutex_lock(&s->mutex);
        if (rc != 0 || s->closing || s->xmit.empty() || round + 1 == kCombinedWrites) break;
        const size_t n = std::min<size_t>(s->xmit.size(), kMaxIov - 1);
        for (size_t i = 0; i < n; ++i) {
            list.push_back(std::move(s->xmit.front()));
            s->xmit.pop_front();
        }
    }
    s->writing = false;
    if (rc == 1) s->xmit_rest = std::move(rest);
    if (rc < 0) {
        // As a failed write of the writer: the session ends.
        s->closing = true;
        shutdown(fd, SHUT_RDWR);
    }
    // Only the writer waits for the end of this write, and only when it has
    // work or is ending.
    if (!s->xmit.empty() || !s->xmit_rest.empty() || s->closing) pthread_cond_broadcast(&s->cond);
}

// Moves the answers kept back off the queue to s->direct, to be written by
// this thread (session mutex held, s->writing set by this thread).
void take_held(rmi_session* s) {
    std::deque<std::vector<uint8_t>>& list = s->direct;
    const size_t n = std::min<size_t>(s->xmit.size(), kMaxIov - 2);
    for (size_t i = 0; i < n; ++i) {
        list.push_back(std::move(s->xmit.front()));
        s->xmit.pop_front();
    }
    s->held = false;
}

thread_local rmi_session* held_by_me = nullptr;

}  // namespace

void rmi_flush_held_answers() {
    rmi_session* s = held_by_me;
    if (s == nullptr) return;
    held_by_me = nullptr;
    pthread_mutex_lock(&s->mutex);
    if (s->held && !s->writing && s->xmit_rest.empty() && !s->closing) {
        s->writing = true;
        take_held(s);
        write_direct(s);
    }
    pthread_mutex_unlock(&s->mutex);
}

bool rmi_look_at_held_answers(int64_t now_ns) {
    bool any = false;
    for (rmi_session& s : rmi_sessions) {
        pthread_mutex_lock(&s.mutex);
        if (s.held) {
            any = true;
            if (s.writer_idle && now_ns - s.held_since >= kHoldNs) pthread_cond_signal(&s.cond);
        }
        pthread_mutex_unlock(&s.mutex);
    }
    return any;
}

bool rmi_queue_bytes_to_session(rmi_session* s, std::vector<uint8_t>&& bytes) {
    pthread_mutex_lock(&s->mutex);
    bool open = (s->conn_state & RMI_CONN_CONNECTED) && !s->closing;
    const bool free_to_write = open && !s->writing && s->xmit_rest.empty();
    if (free_to_write && (s->xmit.empty() || s->held) &&
        ((rmi_dispatching && rmi_work_queued()) || rmi_round_has_more()) &&
        s->xmit.size() < kHoldMost) {
        // A round of work for the threads awake waits: the answer goes out
        // with the answers of that work, in one message, once the queue
        // holds less (a message and a wake-up of the hub for every answer
        // bound the rate of short methods).
        if (!s->held) {
            s->held = true;
            s->held_since = mono_ns();
            // A round's answers go out at its end, soon: the scheduler
            // thread's look at the rounds, under way while there are any,
            // sends the writer only if a command of the round runs long.
            // Woken for every round, the writer cost the manager two
            // sleeps and five futex calls every few rounds.
            if (rmi_round_has_more())
                rmi_watch_rounds();
            else if (s->writer_idle)
                pthread_cond_signal(&s->cond);
        }
        s->xmit.push_back(std::move(bytes));
        held_by_me = s;
    } else if (free_to_write && (s->xmit.empty() || s->held)) {
        // Nothing else waits to be written but what was kept back: this
        // thread writes the packet itself, so that an answer costs no
        // wake-up of the writer.
        s->writing = true;
        take_held(s);
        s->direct.push_back(std::move(bytes));
        write_direct(s);
    } else if (open) {
        // A dispatcher's write under way takes it along when it ends; the
        // writer, when it writes or has work, comes round to it anyway.
        const bool combined = s->writing && !s->writer_writing;
        s->xmit.push_back(std::move(bytes));
        if (!combined) pthread_cond_signal(&s->cond);
    }
    pthread_mutex_unlock(&s->mutex);
    return open;
}

int rmi_xmit_pkt(rmi::Packet* p, rmi_session* s, rmi_error_disposition* disp) {
    if (p->fixed == nullptr) return 0;
    if (!rmi::prepare_pkt_for_xmit(p)) {
        rmi::free_pkt_buffers(p);
        return RMI_INTERNAL(disp);
    }
    // The builders refuse what would pass the 24 bits of a packet's length;
    // should a packet still be longer, it is not sent: a length that wrapped
    // would make the hub read the stream from the wrong place.
    if (uint64_t{p->fixed_len} + p->err_used + p->val_used > mcrm::kMaxPacketLen) {
        rmi::free_pkt_buffers(p);
        return RMI_ERROR(disp, RMI_ETOOMUCHDATA);
    }
    std::vector<uint8_t> bytes = std::move(spare_bytes);
    bytes.clear();
    try {
        bytes.reserve(rmi::pkt_length(*p));
        rmi::pkt_bytes(*p, &bytes);
    } catch (const std::bad_alloc&) {
        rmi::free_pkt_buffers(p);
        return RMI_ERROR(disp, RM_ENOMEM);
    }
    // The packet's own buffers go back after its bytes went to the session
    // (sent, or queued for the writer): the answer's send does not wait.
    if (s != nullptr) rmi_queue_bytes_to_session(s, std::move(bytes));
    rmi::free_pkt_buffers(p);
    return 0;
}
