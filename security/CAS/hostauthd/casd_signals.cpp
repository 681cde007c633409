// Signals and the orderly stop.
//
// Two paths: SIGSEGV, SIGTRAP and SIGTERM have a one-shot handler (reset on
// delivery), and a signal thread waits for SIGPIPE, SIGCONT, SIGINT and
// SIGUSR1, which every other thread blocks.  SIGTERM may reach any thread:
// its handler hands it to the signal thread as SIGUSR1, so that the stop
// runs in a thread of its own; a second SIGTERM takes the default action.
//
// The handler does nothing a signal handler must not: tracing takes the
// trace library's lock, which the interrupted thread may hold, so a fatal
// signal is noted on standard error with write() instead.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "casd_internal.h"
#include "qv/dead_stack.h"

namespace {

void note_signal(int sig) {
    char text[48] = "hostauthd: signal ";
    size_t n = std::strlen(text);
    char digits[8];
    size_t d = 0;
    for (unsigned v = static_cast<unsigned>(sig); d == 0 || v != 0; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0) text[n++] = digits[--d];
    const char tail[] = " received\n";
    std::memcpy(text + n, tail, sizeof tail - 1);
    n += sizeof tail - 1;
    (void)!write(STDERR_FILENO, text, n);
}

void sys_sig_handler(int sig) {
    const int saved = errno;
    if (sig == SIGTERM && casd_sig_thread.state == CASD_TH_ACTIVE) {
        pthread_kill(casd_sig_thread.tid, SIGUSR1);
    } else {
        // The handler is reset: the signal now takes its default action.
        note_signal(sig);
        kill(getpid(), sig);
    }
    errno = saved;
}

void close_request_socket(cas_request_t* r) {
    cas__release_buffer(&r->frame);
    if (r->sock < 0) return;
    shutdown(r->sock, SHUT_RDWR);
    close(r->sock);
    r->sock = -1;
}

// The signals the signal thread waits for, each with its action (none:
// the signal is only traced).
struct UsrSignal {
    int sig;
    void (*action)();
};
constexpr UsrSignal usr_block_signals[] = {
    {SIGPIPE, nullptr},
    {SIGCONT, nullptr},
    {SIGINT, cas__server_cleanup},
    {SIGUSR1, cas__server_cleanup},
};
// The signals whose handler is sys_sig_handler.
constexpr int sys_signals[] = {SIGSEGV, SIGTRAP, SIGTERM};

void cas__usr_sig_handler(int sig) {
    casd_tr(CAS_TRC_INFO, {1, 4, 8}, 96, "%s: signal %d received", "cas__usr_sig_handler", sig);
    const UsrSignal* entry = nullptr;
    for (const UsrSignal& u : usr_block_signals)
        if (u.sig == sig) entry = &u;
    if (entry == nullptr) {
        casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 70, "unexpected signal %d", sig);
    } else if (entry->action != nullptr) {
        entry->action();  // the cleanup does not return
    }
    casd_tr(CAS_TRC_INFO, {1, 4, 8}, 97, "%s: signal %d handled", "cas__usr_sig_handler", sig);
}

void* cas__usr_sig_handler_routine(void*) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    sigset_t wanted;
    sigemptyset(&wanted);
    for (const UsrSignal& u : usr_block_signals) sigaddset(&wanted, u.sig);
    for (;;) {
        int sig = 0;
        if (sigwait(&wanted, &sig) == 0) cas__usr_sig_handler(sig);
    }
    return nullptr;
}

// The stop takes the queue and pool locks like every thread; one that holds
// a lock for the whole of the stop's time (ten waits of 50 ms) can only be
// stuck, and the process ends as it would after those waits.
void lock_or_kill(pthread_mutex_t* lock) {
    const struct timespec until = casd_deadline(500, CLOCK_REALTIME);
    if (pthread_mutex_timedlock(lock, &until) == 0) return;
    casd_tr(CAS_TRC_ERRORS, {8}, 83, "%s: a lock stays taken: killing", "cas__server_cleanup");
    kill(getpid(), SIGKILL);
}

bool all_ended() {
    const bool workers = CAS_THPOOL.ended >= CAS_THPOOL.threads;
    const bool main_done = casd_main_thread.state == CASD_TH_ENDED;
    const bool disp_done =
        casd_disp_thread.state == CASD_TH_ENDED || casd_disp_thread.state == CASD_TH_NONE;
    return workers && main_done && disp_done;
}

}  // namespace

int cas__setup_sys_signals(void) {
    CasdRoutine r("cas__setup_sys_signals");
    for (int sig : sys_signals) {
        struct sigaction sa {};
        sa.sa_handler = sys_sig_handler;
        sa.sa_flags = SA_RESETHAND;
        if (sigemptyset(&sa.sa_mask) != 0) {
            const int e = errno;
            feb_ERRID_CASD_INT_ER_full(&casd_fid, CASD_FEB_HERE, "sigemptyset", e,
                                       "cas__setup_sys_signals");
            return r.leave(cas__error(CASD_E_THREAD, CASD_M_2651_014, "sigemptyset", e));
        }
        if (sigaction(sig, &sa, nullptr) != 0) {
            const int e = errno;
            feb_ERRID_CASD_INT_ER_full(&casd_fid, CASD_FEB_HERE, "sigaction", e,
                                       "cas__setup_sys_signals");
            return r.leave(cas__error(CASD_E_THREAD, CASD_M_2651_014, "sigaction", e));
        }
    }
    return r.leave(0);
}

int cas__setup_usr_signals(void) {
    CasdRoutine r("cas__setup_usr_signals");
    sigset_t block, before;
    sigemptyset(&block);
    for (const UsrSignal& u : usr_block_signals) sigaddset(&block, u.sig);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &before);
    pthread_t t;
    const char* call = nullptr;
    const int e = casd_start_detached(&t, cas__usr_sig_handler_routine, nullptr, &call);
    if (e != 0) {
        if (std::strcmp(call, "pthread_detach") == 0) pthread_cancel(t);
        casd_sig_thread.state = CASD_TH_NONE;
        feb_ERRID_CTS_THRD_ER(&casd_fid, CASD_FEB_HERE, call, e, "cas__setup_usr_signals");
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return r.leave(cas__error(CASD_E_THREAD, CASD_M_2651_014, call, e));
    }
    casd_sig_thread.tid = t;
    casd_sig_thread.state = CASD_TH_ACTIVE;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    return r.leave(0);
}

void cas__thread_cleanup(void* arg) {
    auto* record = static_cast<cas_thread_t*>(arg);
    qv::unpoison_dead_stack();
    pthread_mutex_lock(&CAS_THPOOL.lock);
    if (record == &casd_main_thread || record == &casd_disp_thread) {
        record->state = CASD_TH_ENDED;
    } else if (record->state == CASD_TH_NONE) {
        std::free(record);  // removed from the pool: nobody else holds it
    } else if (record->state != CASD_TH_REAP) {
        ++CAS_THPOOL.ended;
        record->state = CASD_TH_ENDED;
    }
    pthread_cond_broadcast(&CAS_THPOOL.ended_cond);
    pthread_mutex_unlock(&CAS_THPOOL.lock);
}

void cas__server_cleanup(void) {
    CasdRoutine r("cas__server_cleanup");
    casd_hook(CASD_HOOK_STOP);
    fc_eid_t fid = {};
    feb_ERRID_CASD_DN_IN(&fid, CASD_FEB_HERE);

    cas_rqueue_t& q = CAS_RQUEUE;
    lock_or_kill(&q.lock);
    // The main and dispatcher records change under the pool lock (their
    // cancellation handlers), the seeder's under the queue lock.
    lock_or_kill(&CAS_THPOOL.lock);
    const bool dispatcher = casd_disp_thread.state == CASD_TH_ACTIVE;
    if (casd_main_thread.state == CASD_TH_ACTIVE) pthread_cancel(casd_main_thread.tid);
    if (casd_rseeder_thread.state == CASD_TH_ACTIVE) pthread_cancel(casd_rseeder_thread.tid);
    CAS_THPOOL.ended = 0;
    for (cas_thread_t* t = CAS_THPOOL.idle_list; t != nullptr; t = t->next) pthread_cancel(t->tid);
    for (cas_thread_t* t = CAS_THPOOL.active; t != nullptr; t = t->next) pthread_cancel(t->tid);
    pthread_mutex_unlock(&CAS_THPOOL.lock);

    for (cas_request_t* s = q.served; s != nullptr; s = s->next) close_request_socket(s);
    for (int i = 0, at = q.head; i < q.queued && q.ring != nullptr; ++i, at = (at + 1) % q.capacity)
        close_request_socket(&q.ring[at]);
    q.queued = 0;
    q.head = q.tail;

    if (cas__udsocket >= 0) {
        close(cas__udsocket);
        cas__udsocket = -1;
        unlink(cas__udsfilename);
    }
    if (cas__tcpsocket >= 0) {
        close(cas__tcpsocket);
        cas__tcpsocket = -1;
    }
    if (dispatcher) pthread_cancel(casd_disp_thread.tid);
    cas__clean_client_udsockets();
    pthread_mutex_unlock(&q.lock);

    // Every thread acts on its cancellation where it waits; ten waits of
    // 50 ms, then whatever still runs is killed.  SIGKILL cannot be aimed at
    // one thread: it ends the process, which is what is left to do.
    lock_or_kill(&CAS_THPOOL.lock);
    for (int steps = 0; !all_ended();) {
        const struct timespec at = casd_deadline(50);
        if (pthread_cond_timedwait(&CAS_THPOOL.ended_cond, &CAS_THPOOL.lock, &at) == ETIMEDOUT &&
            ++steps == 10 && !all_ended()) {
            casd_tr(CAS_TRC_ERRORS, {8}, 83, "%s: threads %d, ended %d: killing",
                    "cas__server_cleanup", CAS_THPOOL.threads, CAS_THPOOL.ended);
            kill(getpid(), SIGKILL);
        }
    }
    pthread_mutex_unlock(&CAS_THPOOL.lock);
    r.leave(0);
    cas__trace_exit();
    // Every thread of the daemon has ended: this is its last.  The process
    // ends with status 0 as it would when this thread ended, and also when
    // a runtime keeps a thread of its own (the sanitizers do).
    std::exit(0);
}
