// The request queue, the dispatcher and the worker pool.
//
// The listener reads every connection's request frame itself, waiting for
// readability on all of them at once, and queues a request only once it
// has arrived whole: a worker never waits for a client, so connections that
// send nothing, or send slowly, hold no worker.  The ring holds complete
// requests; a full ring keeps the listener's request parked for 30 s before
// the busy answer.  Workers wait on the work condition; only the dispatcher
// wakes them, and it sizes the pool on the way: one worker more per pass
// while the load is urgent (more than 4 connections being read or queued,
// or the oldest queued older than 2 s) and fewer workers are idle than
// connections wait, idle workers fewer when there is more idle than
// waiting, replacement of idle workers whose thread has gone.  A worker
// takes the oldest request, runs the handler the registry selects on its
// frame, answers and closes.  Connections are counted per peer user; no
// user but root may hold more than a quarter of the queue's slots in them.
//
// Lock order: queue, then pool.  Threads run with cancellation disabled
// except where they wait (casd_wait) and where a worker writes its
// connection, so that no thread is cancelled holding a lock.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "casd_internal.h"
#include "qv/timescale.h"

cas_rqueue_t CAS_RQUEUE;
cas_thpool_t CAS_THPOOL;

namespace {

int64_t scaled_ms(double seconds) {
    const int64_t ms = qv::scaled_seconds(seconds).count() / 1000;
    return ms > 0 ? ms : 1;
}

template <class T>
void link_front(T* e, T** head) {
    e->prev = nullptr;
    e->next = *head;
    if (*head != nullptr) (*head)->prev = e;
    *head = e;
}

template <class T>
void unlink(T* e, T** head) {
    if (e->prev != nullptr) e->prev->next = e->next;
    if (e->next != nullptr) e->next->prev = e->prev;
    if (*head == e) *head = e->next;
    e->prev = e->next = nullptr;
}

void unlock_mutex(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

// Connections per peer user, from the accept to the close (queue lock).
std::map<uid_t, int> g_per_user;
// The listener's wake-up: a slot freed while it keeps a parked request.
int g_wake[2] = {-1, -1};

void user_gone(uid_t uid) {
    auto it = g_per_user.find(uid);
    if (it != g_per_user.end() && --it->second <= 0) g_per_user.erase(it);
}

void trace_counts(const char* routine) {
    casd_tr(CAS_TRC_ERRORS, {8}, 83, "%s: threads %d, idle %d", routine, CAS_THPOOL.threads,
            CAS_THPOOL.idle);
}

int thread_error(const char* call, int code) {
    return cas__error(CASD_E_THREAD, CASD_M_2651_014, call, code);
}

// Whether the worker's thread is known to be gone (its kernel id is set by
// the thread itself once it runs).
bool thread_gone(const cas_thread_t* t) {
    return t->ktid != 0 && syscall(SYS_tgkill, casd_pid, t->ktid, 0) != 0 && errno == ESRCH;
}

int detach(pthread_t t) { return casd_hook(CASD_HOOK_DETACH) != 0 ? EINVAL : pthread_detach(t); }

// A thread that could not be detached is cancelled; its record is released
// once the thread has been joined (the dispatcher's passes try).
void to_reap(cas_thread_t* record) {
    record->state = CASD_TH_REAP;
    pthread_cancel(record->tid);
    link_front(record, &CAS_THPOOL.reap);
}

void reap() {
    for (cas_thread_t *t = CAS_THPOOL.reap, *next; t != nullptr; t = next) {
        next = t->next;
        if (pthread_tryjoin_np(t->tid, nullptr) == 0) {
            unlink(t, &CAS_THPOOL.reap);
            std::free(t);
            trace_counts("cas__reap_worker_thread");
        }
    }
}

// ---- serving one request -------------------------------------------------------------

// `request` is the worker's own copy of the served record: the stop closes
// and clears the record's socket under the queue lock while this runs.
void serve(cas_request_t* request) {
    sec_buffer_desc frame = request->frame, body{0, nullptr}, reply_payload{0, nullptr};
    request->frame = {0, nullptr};
    cas_xdata_t in{}, out{};
    const int rc = cas__unmarshal_xdata(&frame, &in);
    // A message that cannot be decoded gets no reply.
    if (rc == 0) {
        casd_tr(
            CAS_TRC_INFO, {1, 4, 8}, 39, "request: thread %lu, version %u, %s 0x%08x, %s 0x%08x",
            static_cast<unsigned long>(pthread_self()), in.version, casd_service_name(in.service),
            in.service, casd_request_name(in.service, in.request), in.request);
        out.magic = in.magic;
        out.version = in.version;
        out.service = in.service;
        out.request = in.request;
        out.status = in.status;
        for (int i = 0; i < 3; ++i) out.reserved[i] = in.reserved[i];
        cas_handler_t handler = nullptr;
        bool handled = false;
        if (cas__select_service_handler(&out, &handler) == 0 && handler != nullptr) {
            handled = true;
            const uint64_t began = casd_counter();
            const sec_buffer_desc payload{static_cast<int32_t>(in.length), in.data};
            handler(request, &payload, &reply_payload);
            casd_tr_elapsed(8, 1, "handler", began);
        }
        out.length = reply_payload.length > 0 ? static_cast<uint32_t>(reply_payload.length) : 0;
        out.data = static_cast<unsigned char*>(reply_payload.value);
        // A handler that could not even encode its error reply leaves the
        // payload empty: the client then sees the connection close, never an
        // answer that reads as success.
        if ((!handled || reply_payload.length > 0) && cas__marshal_xdata(&out, &body) == 0) {
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            cas__send_data(request->sock, &body);
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        }
        out.data = nullptr;
    }
    cas__release_buffer(&frame);
    cas__release_buffer(&body);
    cas__release_buffer(&reply_payload);
    cas__release_xdata(&in);
}

// ---- the pool's lists (pool locked) -----------------------------------------------------

// One idle worker fewer; false when no worker is idle.
bool destroy_first_idle() {
    cas_thread_t* t = CAS_THPOOL.idle_list;
    while (t != nullptr && t->state != CASD_TH_IDLE) t = t->next;
    if (t == nullptr) return false;
    casd_tr(CAS_TRC_PERF, {7}, 50, "idle worker removed: thread %lu",
            static_cast<unsigned long>(t->tid));
    cas__destroy_worker_thread(t);
    return true;
}

}  // namespace

int64_t casd_queue_wait_ms(void) { return scaled_ms(30); }
int64_t casd_receive_limit_ms(void) { return scaled_ms(10); }
int64_t casd_urgent_ms(void) { return scaled_ms(2); }
int64_t casd_dispatch_idle_ms(void) { return scaled_ms(30); }

int64_t casd_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct timespec casd_deadline(int64_t ms, clockid_t clock) {
    struct timespec at;
    clock_gettime(clock, &at);
    at.tv_sec += static_cast<time_t>(ms / 1000);
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

int casd_cond_init(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

int casd_setup_mutex(pthread_mutex_t* lock) {
    const int rc = pthread_mutex_init(lock, nullptr);
    if (rc == 0) return 0;
    feb_ERRID_CTS_THRDI_ER(&casd_fid, CASD_FEB_HERE, "pthread_mutex_init", "pthread_mutex_t", lock,
                           sizeof *lock);
    return thread_error("pthread_mutex_init", rc);
}

int casd_setup_cond(pthread_cond_t* cond) {
    const int rc = casd_cond_init(cond);
    if (rc == 0) return 0;
    feb_ERRID_CTS_THRDI_ER(&casd_fid, CASD_FEB_HERE, "pthread_cond_init", "pthread_cond_t", cond,
                           sizeof *cond);
    return thread_error("pthread_cond_init", rc);
}

int casd_start_detached(pthread_t* thread, void* (*body)(void*), void* argument,
                        const char** call) {
    *call = "pthread_create";
    int rc = pthread_create(thread, nullptr, body, argument);
    if (rc != 0) return rc;
    *call = "pthread_detach";
    return pthread_detach(*thread);
}

int casd_wait(pthread_cond_t* cond, pthread_mutex_t* lock, const struct timespec* deadline) {
    int rc;
    pthread_cleanup_push(unlock_mutex, lock);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    rc = deadline != nullptr ? pthread_cond_timedwait(cond, lock, deadline)
                             : pthread_cond_wait(cond, lock);
    // A cancellation that came while the wait was taking the lock back is
    // acted on here, not carried into the thread's next stretch of work.
    pthread_testcancel();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cleanup_pop(0);
    return rc;
}

// ---- the queue ----------------------------------------------------------------------------

int cas__request_queue_init(void) {
    CasdRoutine r("cas__request_queue_init");
    cas_rqueue_t& q = CAS_RQUEUE;
    std::memset(&q, 0, sizeof q);
    int rc = casd_setup_mutex(&q.lock);
    if (rc != 0) return r.leave(rc);
    pthread_cond_t* conds[] = {&q.work, &q.space, &q.dispatch, &q.seeded};
    for (size_t i = 0; i < 4; ++i) {
        if ((rc = casd_setup_cond(conds[i])) != 0) {
            while (i > 0) pthread_cond_destroy(conds[--i]);
            pthread_mutex_destroy(&q.lock);
            return r.leave(rc);
        }
    }
    q.capacity = cas__rqueue_size;
    q.ring = static_cast<cas_request_t*>(
        std::calloc(static_cast<size_t>(q.capacity), sizeof(cas_request_t)));
    if (q.ring == nullptr) {
        const size_t bytes = static_cast<size_t>(q.capacity) * sizeof(cas_request_t);
        feb_ERRID_CTS_QUE_ER(&casd_fid, CASD_FEB_HERE, "cas__request_queue_init", bytes);
        for (pthread_cond_t* c : conds) pthread_cond_destroy(c);
        pthread_mutex_destroy(&q.lock);
        return r.leave(cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__));
    }
    for (int i = 0; i < q.capacity; ++i) q.ring[i].sock = -1;
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int e = errno;
        std::free(q.ring);
        q.ring = nullptr;
        for (pthread_cond_t* c : conds) pthread_cond_destroy(c);
        pthread_mutex_destroy(&q.lock);
        return r.leave(thread_error("pipe2", e));
    }
    return r.leave(0);
}

int casd_user_share(void) {
    const int share = cas__rqueue_size / 4;
    return share > 0 ? share : 1;
}

int casd_admit_connection(uid_t uid) {
    cas_rqueue_t& q = CAS_RQUEUE;
    pthread_mutex_lock(&q.lock);
    int& held = g_per_user[uid];
    const bool refused = uid != 0 && held >= casd_user_share();
    if (!refused) {
        ++held;
        ++q.arriving;
        // The dispatcher sizes the pool to the connections on their way.
        pthread_cond_signal(&q.dispatch);
    } else if (held == 0) {
        g_per_user.erase(uid);
    }
    pthread_mutex_unlock(&q.lock);
    if (refused)
        casd_tr(CAS_TRC_ERRORS, {8}, 62, "connection refused: user %u holds %d", unsigned(uid),
                casd_user_share());
    return refused ? CAS_E_BUSY : 0;
}

void casd_connection_gone(uid_t uid, int parked) {
    cas_rqueue_t& q = CAS_RQUEUE;
    pthread_mutex_lock(&q.lock);
    --q.arriving;
    if (parked) --q.parked;
    user_gone(uid);
    pthread_mutex_unlock(&q.lock);
}

int casd_wake_fd(void) { return g_wake[0]; }

void casd_send_busy(int sock) {
    cas_xdata_t busy{};
    busy.magic = CAS_XDATA_MAGIC;
    busy.version = CAS_XDATA_VERSION;
    busy.status = CAS_STATUS_BUSY;
    sec_buffer_desc body{0, nullptr};
    // Never more than the socket takes at once: a busy answer waits for no
    // reader.
    const int sent =
        cas__marshal_xdata(&busy, &body) == 0 ? cas__send_data_within(sock, &body, 1) : -1;
    cas__release_buffer(&body);
    casd_tr(CAS_TRC_ERRORS, {8}, 82, "%s: busy answer sent: %d", "cas__queue_request", sent);
}

int cas__queue_request(int sock, unsigned int conn_type, uid_t uid, sec_buffer_desc* frame,
                       int parked) {
    CasdRoutine r("cas__queue_request");
    cas_rqueue_t& q = CAS_RQUEUE;
    pthread_mutex_lock(&q.lock);
    if (q.queued == q.capacity) {
        if (!parked) {
            ++q.parked;
            casd_tr(CAS_TRC_INFO, {1, 4, 8}, 55, "request queue full: capacity %d", q.capacity);
        }
        pthread_mutex_unlock(&q.lock);
        return r.leave(CAS_E_BUSY);
    }
    cas_request_t& slot = q.ring[q.tail];
    slot.seqno = ++q.last_seqno;
    slot.queued_at = time(nullptr);
    slot.queued_ms = casd_now_ms();
    slot.counter = casd_counter();
    slot.sock = sock;
    slot.conn_type = conn_type;
    slot.uid = uid;
    slot.frame = *frame;
    *frame = {0, nullptr};
    slot.state = 1;
    ++q.queued;
    --q.arriving;
    if (parked) --q.parked;
    q.tail = (q.tail + 1) % q.capacity;
    if (casd_lv(CAS_TRC_INFO, {4, 8})) {
        char when[64];
        struct tm tm;
        if (localtime_r(&slot.queued_at, &tm) == nullptr ||
            strftime(when, sizeof when, "%b %e %T", &tm) == 0)
            std::strcpy(when, "non-translatable");
        casd_tr(CAS_TRC_INFO, {4, 8}, 56,
                "request queued: seqno %d, %s, socket %d, connection type %u, state %d", slot.seqno,
                when, slot.sock, slot.conn_type, slot.state);
    }
    casd_tr(CAS_TRC_PERF, {7}, 51, "request queued: seqno %d", slot.seqno);
    pthread_cond_signal(&q.dispatch);
    pthread_mutex_unlock(&q.lock);
    return r.leave(0);
}

int cas__dequeue_request(cas_request_t** request) {
    cas_rqueue_t& q = CAS_RQUEUE;
    auto* taken = static_cast<cas_request_t*>(std::malloc(sizeof(cas_request_t)));
    if (taken == nullptr) return cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__);
    cas_request_t& slot = q.ring[q.head];
    *taken = slot;
    taken->state = 2;
    link_front(taken, &q.served);
    ++q.served_count;
    std::memset(&slot, 0, sizeof slot);
    slot.sock = -1;
    q.head = (q.head + 1) % q.capacity;
    --q.queued;
    if (q.parked > 0) {
        const unsigned char one = 1;
        (void)!write(g_wake[1], &one, 1);  // a full pipe has woken the listener already
    }
    casd_tr_elapsed(7, 7, "request taken", taken->counter);
    *request = taken;
    return 0;
}

void cas__cleanup_request(cas_request_t* request) {
    cas_rqueue_t& q = CAS_RQUEUE;
    unlink(request, &q.served);
    --q.served_count;
    if (request->sock >= 0) close(request->sock);
    cas__release_buffer(&request->frame);
    user_gone(request->uid);
    casd_tr_elapsed(6, 7, "request ended", request->counter);
    std::free(request);
}

// ---- the dispatcher -------------------------------------------------------------------------

int cas__start_dispatcher_thread(void) {
    CasdRoutine r("cas__start_dispatcher_thread");
    cas_rqueue_t& q = CAS_RQUEUE;
    pthread_mutex_lock(&q.lock);
    pthread_t t;
    const char* call = nullptr;
    const int rc = casd_start_detached(&t, cas__rqueue_dispatcher, nullptr, &call);
    if (rc == 0) {
        casd_disp_thread.tid = t;
        casd_disp_thread.state = CASD_TH_ACTIVE;
        ++q.dispatchers;
        casd_tr(CAS_TRC_INFO, {1, 4, 8}, 41, "dispatcher started: thread %lu",
                static_cast<unsigned long>(t));
    }
    pthread_mutex_unlock(&q.lock);
    if (rc != 0) {
        feb_ERRID_CTS_THRD_ER(&casd_fid, CASD_FEB_HERE, call, rc, "cas__start_dispatcher_thread");
        return r.leave(thread_error(call, rc));
    }
    return r.leave(0);
}

void* cas__rqueue_dispatcher(void*) {
    cas_rqueue_t& q = CAS_RQUEUE;
    cas_thpool_t& p = CAS_THPOOL;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_cleanup_push(cas__thread_cleanup, &casd_disp_thread);
    pthread_mutex_lock(&q.lock);
    while (q.seeded_count == 0) casd_wait(&q.seeded, &q.lock, nullptr);
    casd_tr(CAS_TRC_INFO, {1, 4, 8}, 43, "dispatcher running");
    // Workers already woken for the queued requests: the next pass waits
    // for news (a request queued, a worker back) instead of passing again at
    // once, which would spin under the queue lock until they run.
    bool woken = false;
    for (;;) {
        int rc = ETIMEDOUT;
        pthread_mutex_lock(&p.lock);
        const bool can_serve = p.threads >= 1 && p.idle >= 1;
        pthread_mutex_unlock(&p.lock);
        if (q.queued == 0 || woken || !can_serve) {
            const bool waiting = q.queued > 0 || q.arriving > 0;
            const struct timespec at =
                casd_deadline(waiting ? casd_urgent_ms() : casd_dispatch_idle_ms());
            casd_tr(CAS_TRC_PERF, {7}, 44, "dispatcher waits: %d queued", q.queued);
            rc = casd_wait(&q.dispatch, &q.lock, &at);
            casd_tr(CAS_TRC_PERF, {7}, 45, "dispatcher woke: %d queued, %s", q.queued,
                    rc == ETIMEDOUT ? "timed out" : "signalled");
        }
        woken = false;
        pthread_mutex_lock(&p.lock);
        reap();
        // Connections being read are requests on their way: the pool grows
        // for them too, so that they find a worker once they have arrived.
        const int pending = q.queued + q.arriving;
        if (pending > 0) {
            const bool urgent =
                pending > 4 ||
                (q.queued > 0 && q.ring[q.head].queued_ms + casd_urgent_ms() < casd_now_ms());
            if (urgent) {
                if (p.idle < pending && p.threads < p.max_threads) {
                    cas_thread_t* added = nullptr;
                    const int made = cas__create_worker_thread(&added);
                    if (made == 0)
                        casd_tr(CAS_TRC_PERF, {7}, 47, "worker added: thread %lu",
                                static_cast<unsigned long>(added->tid));
                    else
                        casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 66, "%s failed: %d",
                                "cas__create_worker_thread", made);
                }
            } else {
                while (pending < p.idle && p.threads > p.min_threads && destroy_first_idle()) {
                }
            }
            // One worker for every queued request, as far as there are idle
            // ones; a worker that finds nothing left waits again.
            for (int n = q.queued < p.idle ? q.queued : p.idle; n > 0; --n) {
                pthread_cond_signal(&q.work);
                casd_tr(CAS_TRC_PERF, {7}, 46, "dispatcher woke a worker");
                woken = true;
            }
        } else if (rc == ETIMEDOUT) {
            bool check = true;
            if (p.threads > p.min_threads) {
                if (p.idle > 0) {
                    while (p.threads > p.min_threads && p.idle > 0 && destroy_first_idle()) {
                    }
                } else {
                    check = false;
                }
            }
            for (cas_thread_t *t = p.idle_list, *next; check && t != nullptr; t = next) {
                next = t->next;
                if (!thread_gone(t)) continue;
                casd_tr(CAS_TRC_PERF, {7}, 48, "worker found dead: thread %lu",
                        static_cast<unsigned long>(t->tid));
                const int made = cas__replace_worker_thread(t);
                if (made == 0)
                    casd_tr(CAS_TRC_PERF, {7}, 49, "worker replaced: thread %lu",
                            static_cast<unsigned long>(t->tid));
                else
                    casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 66, "%s failed: %d",
                            "cas__replace_worker_thread", made);
            }
        } else {
            while (p.idle > 0 && p.threads > p.min_threads && destroy_first_idle()) {
            }
        }
        pthread_mutex_unlock(&p.lock);
    }
    pthread_cleanup_pop(0);
    return nullptr;
}

// ---- the pool --------------------------------------------------------------------------------

int cas__thread_pool_init(void) {
    CasdRoutine r("cas__thread_pool_init");
    cas_thpool_t& p = CAS_THPOOL;
    std::memset(&p, 0, sizeof p);
    int rc = casd_setup_mutex(&p.lock);
    if (rc == 0 && (rc = casd_setup_cond(&p.ended_cond)) != 0) pthread_mutex_destroy(&p.lock);
    if (rc != 0) return r.leave(rc);
    p.max_threads = cas__thpool_max == 0 ? 10 : cas__thpool_max;
    p.min_threads = cas__thpool_min == 0 || cas__thpool_min > p.max_threads ? 1 : cas__thpool_min;
    return r.leave(0);
}

int cas__start_worker_threads(void) {
    CasdRoutine r("cas__start_worker_threads");
    cas_thpool_t& p = CAS_THPOOL;
    pthread_mutex_lock(&p.lock);
    int rc = 0;
    for (int i = 0; i < p.min_threads && rc == 0; ++i) {
        cas_thread_t* added = nullptr;
        rc = cas__create_worker_thread(&added);
        if (rc == 0)
            casd_tr(CAS_TRC_INFO, {1, 4, 8}, 40, "initial worker created: thread %lu",
                    static_cast<unsigned long>(added->tid));
    }
    if (rc != 0 && p.threads == 0) {
        feb_ERRID_CTS_THRD_ER(&casd_fid, CASD_FEB_HERE, "cas__create_worker_thread", rc,
                              "cas__start_worker_threads");
        rc = cas__error(CASD_E_THREAD, CASD_M_2651_016);
    }
    pthread_mutex_unlock(&p.lock);
    return r.leave(rc);
}

int cas__create_worker_thread(cas_thread_t** record) {
    CasdRoutine r("cas__create_worker_thread");
    *record = nullptr;
    pthread_attr_t attr;
    bool with_attr = false;
    if (cas__thread_stack_size != 0) {
        int e = pthread_attr_init(&attr);
        if (e != 0) {
            casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 298, "worker thread attributes: %d", e);
            cas__thread_stack_size = 0;
        } else if ((e = pthread_attr_setstacksize(
                        &attr, static_cast<size_t>(cas__thread_stack_size))) != 0) {
            casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 299, "stack size refused: line %d, %d", __LINE__,
                    e);
            cas__thread_stack_size = 0;
            pthread_attr_destroy(&attr);
        } else {
            casd_tr(CAS_TRC_INFO, {4, 8}, 300, "worker stack size %d", cas__thread_stack_size);
            with_attr = true;
        }
    }
    auto* t = static_cast<cas_thread_t*>(std::calloc(1, sizeof(cas_thread_t)));
    if (t == nullptr) {
        if (with_attr) pthread_attr_destroy(&attr);
        return r.leave(cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__));
    }
    int rc = pthread_create(&t->tid, with_attr ? &attr : nullptr, cas__worker_routine, t);
    if (with_attr) pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::free(t);
        return r.leave(thread_error("pthread_create", rc));
    }
    rc = detach(t->tid);
    if (rc != 0) {
        to_reap(t);
        return r.leave(thread_error("pthread_detach", rc));
    }
    cas__add_wthread_to_ipool(t);
    *record = t;
    return r.leave(0);
}

void cas__destroy_worker_thread(cas_thread_t* record) {
    if (record->state != CASD_TH_IDLE) return;
    cas__rem_wthread_from_ipool(record);
    if (thread_gone(record))
        std::free(record);  // nobody is left to run its cancellation handler
    else
        pthread_cancel(record->tid);  // its handler releases the record (state 0)
}

int cas__replace_worker_thread(cas_thread_t* record) {
    CasdRoutine r("cas__replace_worker_thread");
    if (record->state != CASD_TH_IDLE) return r.leave(0);
    record->ktid = 0;
    int rc = pthread_create(&record->tid, nullptr, cas__worker_routine, record);
    if (rc != 0) {
        cas__rem_wthread_from_ipool(record);
        std::free(record);
        return r.leave(thread_error("pthread_create", rc));
    }
    rc = detach(record->tid);
    if (rc != 0) {
        cas__rem_wthread_from_ipool(record);
        to_reap(record);
        return r.leave(thread_error("pthread_detach", rc));
    }
    return r.leave(0);
}

void cas__add_wthread_to_ipool(cas_thread_t* record) {
    link_front(record, &CAS_THPOOL.idle_list);
    record->state = CASD_TH_IDLE;
    ++CAS_THPOOL.threads;
    ++CAS_THPOOL.idle;
    trace_counts("cas__add_wthread_to_ipool");
}

void cas__rem_wthread_from_ipool(cas_thread_t* record) {
    if (record->state != CASD_TH_IDLE) return;
    unlink(record, &CAS_THPOOL.idle_list);
    record->state = CASD_TH_NONE;
    --CAS_THPOOL.threads;
    --CAS_THPOOL.idle;
    trace_counts("cas__rem_wthread_from_ipool");
}

void cas__move_wthread_to_apool(cas_thread_t* record) {
    if (record->state != CASD_TH_IDLE) return;
    unlink(record, &CAS_THPOOL.idle_list);
    link_front(record, &CAS_THPOOL.active);
    record->state = CASD_TH_ACTIVE;
    --CAS_THPOOL.idle;
}

void cas__move_wthread_to_ipool(cas_thread_t* record) {
    if (record->state != CASD_TH_ACTIVE) return;
    unlink(record, &CAS_THPOOL.active);
    link_front(record, &CAS_THPOOL.idle_list);
    record->state = CASD_TH_IDLE;
    ++CAS_THPOOL.idle;
}

// ---- a worker ----------------------------------------------------------------------------------

void* cas__worker_routine(void* arg) {
    auto* self = static_cast<cas_thread_t*>(arg);
    cas_rqueue_t& q = CAS_RQUEUE;
    cas_thpool_t& p = CAS_THPOOL;
    bool vanish = false;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_cleanup_push(cas__thread_cleanup, self);
    pthread_mutex_lock(&q.lock);
    pthread_mutex_lock(&p.lock);
    self->ktid = gettid();
    pthread_mutex_unlock(&p.lock);
    for (;;) {
        pthread_cond_signal(&q.dispatch);
        casd_tr(CAS_TRC_PERF, {7}, 52, "worker ready: thread %lu",
                static_cast<unsigned long>(pthread_self()));
        if (casd_hook(CASD_HOOK_WORKER_IDLE) != 0) {
            vanish = true;  // a test's worker that dies without a word
            break;
        }
        while (q.queued == 0) casd_wait(&q.work, &q.lock, nullptr);
        pthread_mutex_lock(&p.lock);
        if (self->state != CASD_TH_IDLE) {
            // Removed from the pool, or never detached: this thread ends.
            pthread_mutex_unlock(&p.lock);
            break;
        }
        cas__move_wthread_to_apool(self);
        pthread_mutex_unlock(&p.lock);
        cas_request_t* request = nullptr;
        const int rc = cas__dequeue_request(&request);
        if (rc == 0) {
            pthread_cond_signal(&q.space);
            // Requests still wait: the dispatcher may have to add a worker,
            // and need not find out at its next time-out.
            if (q.queued > 0) pthread_cond_signal(&q.dispatch);
            casd_tr(CAS_TRC_PERF, {7}, 53, "free queue space: thread %lu",
                    static_cast<unsigned long>(pthread_self()));
            casd_tr(CAS_TRC_INFO, {4, 8}, 58, "request taken: thread %lu, seqno %d",
                    static_cast<unsigned long>(pthread_self()), request->seqno);
            cas_request_t mine = *request;
            request->frame = {0, nullptr};  // the frame is the worker's now
            pthread_mutex_unlock(&q.lock);
            casd_hook(CASD_HOOK_REQUEST_TAKEN);
            serve(&mine);
            casd_hook(CASD_HOOK_REQUEST_SERVED);
            pthread_mutex_lock(&q.lock);
            cas__cleanup_request(request);
        } else {
            casd_tr_failed("cas__dequeue_request", rc);
        }
        pthread_mutex_lock(&p.lock);
        cas__move_wthread_to_ipool(self);
        pthread_mutex_unlock(&p.lock);
    }
    pthread_mutex_unlock(&q.lock);
    pthread_cleanup_pop(vanish ? 0 : 1);
    return nullptr;
}
