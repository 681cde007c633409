// The hub's security: the one thread that makes the security API's calls
// that can block (starting the service, reconciling mechanisms, the
// authentication rounds), its request and response queues with the pipe
// that wakes the control loop, and the calls the loop makes itself
// (protection, signing, verification, ending a context).
//
// The thread never touches a session: a request names its client by LCID
// and serial, carries a duplicate of the client's socket for the first
// round (so that a descriptor the loop closed and reused meanwhile can
// never stand for another peer), and holds the session's context while it
// works with it; the loop lends the context and takes it back with the
// answer, or ends it when the client has gone.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mcd_messages.h"
#include "mcd_parts.h"
#include "qv/coding.h"
#include "secgate/secgate.h"

// Stands in as the network name in two places: process_authent uses it when the identity call
// returns SEC_S_NOT_AUTH, and make_identity_record when it is given no name.
const char kUnauthenticated[] = "UNAUTHENT";

namespace {

// The dispatcher sends every type other than the first two to process_authent, so a new request
// type needs its own case there.
enum ReqType : int { REQ_ENABLE = 0, REQ_RECONCILE = 1, REQ_AUTH = 2 };
enum RspType : int { RSP_ENABLED = 16, RSP_RECONCILED = 17, RSP_AUTHENTICATED = 18 };

// The two failures are reported differently: take_response builds a ced naming the function and
// its return code for this one, while kErrNotAuthenticated goes out as a bare error number.
constexpr uint32_t kErrSecFunction = 0x70001;
constexpr uint32_t kErrNotAuthenticated = 0x70002;
constexpr uint32_t kCanSign = 0x00100000;
// Keeps each signature's length within the 16-bit field that dsec_sign_message writes for it.
constexpr uint32_t kMaxSignature = 4096;
constexpr uint32_t kStackDescriptors = 1024;

// One allocation holds the fields and the payload, which starts at data and runs for len bytes.
// The loop fills it in, and from the moment it is queued the thread owns it, closes fd and frees
// it.
struct SecRequest {
    SecRequest* next;
    int type;
    uint32_t lcid;
    uint32_t serial;
    uint32_t version;
    // Null on a client's first authentication round, which is also the only case in which fd holds
    // a descriptor.
    sec_token_t context;
    uint32_t code;
    uint32_t cmd_id;
    int fd;  // a duplicate of the client's socket (first round), else -1
    uint32_t remote;
    uint32_t len;
    uint8_t data[1];
};

// Built on the thread and owned by the loop once queued. network and mapped are heap copies that
// dsec_get_response frees; a context that is not null must be stored in the session or ended by
// take_response.
struct SecResponse {
    SecResponse* next;
    int type;
    uint32_t lcid;
    uint32_t serial;
    sec_token_t context;
    uint32_t code;
    uint32_t cmd_id;
    char* network;
    char* mapped;
    uint32_t error_number;
    // With error_number 0 on an authentication answer, 0 here means the client is done and
    // SEC_S_CONTINUE that another round follows.
    int rc;
    char function[64];
    uint32_t len;
    uint8_t data[1];
};

// The request queue (srcb) and the response queue with the pipe (spcb).
struct {
    // Both queues are changed only under their own mutex, and an append that finds the head null
    // is the one that has to wake the other side.
    SecRequest* head = nullptr;
    SecRequest* tail = nullptr;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
} srcb;
struct {
    SecResponse* head = nullptr;
    SecResponse* tail = nullptr;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // The thread writes to [1] and the loop reads from [0]. The bytes carry no data; their arrival
    // is the whole message.
    int pfds[2] = {-1, -1};
} spcb;

bool thread_made = false;
bool thread_stop = false;  // under srcb.mutex: the process is ending
pthread_t sec_thread;
pid_t sec_thread_pid;     // a forked child has no thread to stop
uint32_t wakeup_counter;  // the thread's own

// The thread's state: the service token and whether start and login are done.
sec_token_t server_token;
// Set once start and login have both worked and not cleared again. Only the thread uses it and
// server_token, so neither needs a lock.
bool service_ready = false;
bool enabled_once = false;

// For counters raised on the security thread while the loop runs. Relaxed order is enough, as
// nothing else is published through a count.
void count(Counter c) { __atomic_fetch_add(&daemon_cntrs[c], 1u, __ATOMIC_RELAXED); }

// The pthread calls return their error instead of setting errno, so the code is passed in.
[[noreturn]] void thread_failure(const char* call, int err) { MCD_SYSCALL_EXIT(call, err); }

// The block is zeroed, so a response starts out as a success with no context and no names. The
// spare byte leaves a zero after the payload.
SecResponse* new_response(const SecRequest* q, int type, uint32_t len) {
    auto* r = static_cast<SecResponse*>(std::calloc(1, offsetof(SecResponse, data) + len + 1));
    if (r == nullptr) log_assert(__FILE_NAME__, __LINE__, kMcdVersion, len, 0, "out of memory");
    r->type = type;
    r->lcid = q->lcid;
    r->serial = q->serial;
    r->code = q->code;
    r->cmd_id = q->cmd_id;
    r->len = len;
    return r;
}

// error_number alone marks a failure: rc can be 0 here, as when the identity call succeeds but
// yields no name.
void fail(SecResponse* r, uint32_t error_number, const char* function, int rc) {
    r->error_number = error_number;
    r->rc = rc;
    std::snprintf(r->function, sizeof r->function, "%s", function != nullptr ? function : "");
}

// Writes to the pipe only when the queue was empty, because the loop empties the whole queue on
// each wake. Three responses queued before the loop gets to run cost one write. The write comes
// after the unlock, so the loop may already have taken the response when the bytes arrive; it then
// finds an empty queue and returns.
void dsec_enqueue_response(SecResponse* r) {
    if (int rc = pthread_mutex_lock(&spcb.mutex)) thread_failure("pthread_mutex_lock", rc);
    // Must be read before the append, which makes the head non-null.
    const bool was_empty = spcb.head == nullptr;
    queue_append(spcb, r, &SecResponse::next);
    count(CNT_ENQ_SEC_RSP);
    if (int rc = pthread_mutex_unlock(&spcb.mutex)) thread_failure("pthread_mutex_unlock", rc);
    if (was_empty) {
        uint32_t value = wakeup_counter++;
        ssize_t n = write(spcb.pfds[1], &value, sizeof value);
        MCD_ASSERT(n == static_cast<ssize_t>(sizeof value), static_cast<uint32_t>(n),
                   static_cast<uint32_t>(errno), "security pipe write");
        count(CNT_WAKE_MAIN);
    }
}

// Start and login, once they have worked; a failure is told to the client
// that needed them and tried again with the next request, from a new
// service token (a token whose login failed cannot log in again).
int ensure_service(sec_status_desc* st, const char** function) {
    // The function name is set before each call below, so that on failure the caller can report
    // which one returned the code.
    if (service_ready) return 0;
    if (server_token == nullptr) {
        *function = "sec_start";
        if (int rc = sec_start(st, 0x40, &server_token)) {
            // A null token makes the next request begin again with sec_start.
            server_token = nullptr;
            return rc;
        }
    }
    *function = "sec_login_as_service";
    if (int rc = sec_login_as_service(st, "qvrmc", server_token)) {
        sec_status_desc ignored{};
        sec_end(&ignored, 0, server_token);
        server_token = nullptr;
        return rc;
    }
    service_ready = true;
    return 0;
}

// The service and a fresh identity before each client's round.
int prepare_round(sec_status_desc* st, const char** function) {
    // The service has to be up first, since the renewal works on its token.
    if (int rc = ensure_service(st, function)) return rc;
    *function = "sec_renew_identity";
    return sec_renew_identity(st, 300, server_token);
}

// A failure here does not end the process or the thread: the loop only traces it, and
// ensure_service runs again at the next client's request.
void process_enable_security(const SecRequest* q) {
    MCD_ASSERT(!enabled_once, 0, 0, "security started twice");
    enabled_once = true;
    sec_status_desc st{};
    const char* function = "";
    SecResponse* r = new_response(q, RSP_ENABLED, 0);
    if (int rc = ensure_service(&st, &function)) fail(r, kErrSecFunction, function, rc);
    dsec_enqueue_response(r);
}

void process_rec_meths(const SecRequest* q) {
    sec_status_desc st{};
    const char* function = "";
    if (int rc = prepare_round(&st, &function)) {
        SecResponse* r = new_response(q, RSP_RECONCILED, 0);
        fail(r, kErrSecFunction, function, rc);
        dsec_enqueue_response(r);
        return;
    }
    // Points into the request itself, which stays allocated until the dispatcher frees it after
    // this call.
    sec_buffer_desc in{static_cast<int32_t>(q->len), const_cast<uint8_t*>(q->data)};
    sec_buffer_desc out{0, nullptr};
    int rc = sec_reconcile_auth_methods(&in, &out);
    // A failed call yields length 0 whatever the library left in out, so the answer then carries
    // only the error.
    const uint32_t len = rc == 0 && out.value != nullptr ? static_cast<uint32_t>(out.length) : 0;
    SecResponse* r = new_response(q, RSP_RECONCILED, len);
    if (len != 0) std::memcpy(r->data, out.value, len);
    // 8 is "no mechanism in common"; any other failure is answered alike.
    if (rc != 0) fail(r, kErrSecFunction, "sec_reconcile_auth_methods", rc);
    sec_release_buffer(&out);
    dsec_enqueue_response(r);
}

// Called on the thread for contexts it still holds and on the loop for those handed back. A
// context belongs to one side at a time, so the two never work on the same one.
void end_context(sec_token_t ctx, sec_buffer_t reply) {
    sec_status_desc st{};
    int rc = sec_end_context(&st, ctx, reply);
    MCD_ASSERT(rc == 0, static_cast<uint32_t>(rc), st.min_stat, "sec_end_context");
}

// Runs one round: sets up a context if the request brought none, feeds it the client's token, and
// on completion asks who the client is. On every way out the context is either moved into the
// response or ended, so ctx must track what is still held.
void process_authent(const SecRequest* q) {
    sec_status_desc st{};
    const char* function = "";
    sec_token_t ctx = q->context;
    // Captures ctx by reference and so sees its value at the time of the call: once ctx has been
    // set to null below, nothing is ended a second time.
    auto answer_error = [&](uint32_t error_number, const char* fn, int code) {
        // A context left over is ended here: the session closes after the answer.
        if (ctx != nullptr) end_context(ctx, nullptr);
        SecResponse* r = new_response(q, RSP_AUTHENTICATED, 0);
        fail(r, error_number, fn, code);
        dsec_enqueue_response(r);
    };
    if (int rc = prepare_round(&st, &function)) return answer_error(kErrSecFunction, function, rc);
    // Later rounds bring the context along and skip this; they carry fd -1, so the socket can be
    // used only here.
    if (ctx == nullptr) {
        const uint32_t kind = q->remote ? 0x12000000u : 0x11000000u;
        int rc = sec_setup_socket(server_token, q->fd, kind, nullptr, &ctx);
        if (rc == SEC_S_NOT_AUTH) return answer_error(kErrNotAuthenticated, "sec_setup_socket", rc);
        if (rc != 0) return answer_error(kErrSecFunction, "sec_setup_socket", rc);
    }
    sec_buffer_desc in{static_cast<int32_t>(q->len), const_cast<uint8_t*>(q->data)};
    sec_buffer_desc out{0, nullptr};
    int rc = sec_receive_sec_context(&st, server_token, &in, &ctx, &out);
    // The library has ended a context whose round failed.  (A client the
    // mechanism does not authenticate still gets 0: the identity call
    // tells it apart.)
    if (rc > SEC_S_CONTINUE) ctx = nullptr;
    // Folded together so that both codes reach the client as kErrNotAuthenticated instead of as a
    // failed function.
    if (rc == SEC_S_MPM_ERR) rc = SEC_S_NOT_AUTH;
    if (rc == SEC_S_NOT_AUTH) {
        sec_release_buffer(&out);
        return answer_error(kErrNotAuthenticated, "sec_receive_sec_context", rc);
    }
    if (rc != 0 && rc != SEC_S_CONTINUE) {
        sec_release_buffer(&out);
        return answer_error(kErrSecFunction, "sec_receive_sec_context", rc);
    }
    // The library's token is sent whether the round is the last or not, since the client may need
    // the final one to finish its own side.
    const uint32_t len = out.value != nullptr ? static_cast<uint32_t>(out.length) : 0;
    SecResponse* r = new_response(q, RSP_AUTHENTICATED, len);
    if (len != 0) std::memcpy(r->data, out.value, len);
    r->rc = rc;
    // A context that needs another round has no identity yet; its answer leaves both names null.
    if (rc == 0) {
        char* network = nullptr;
        char* mapped = nullptr;
        int irc = sec_get_client_identity(&st, ctx, &network, &mapped, nullptr);
        if (irc == SEC_S_NOT_AUTH) {
            // This is not an error: the round completes and the session goes on under the
            // unauthenticated name.
            r->network = strdup(kUnauthenticated);
            r->mapped = nullptr;
        } else if (irc != 0 || network == nullptr) {
            sec_release_name(network);
            sec_release_name(mapped);
            sec_release_buffer(&out);
            // answer_error makes a response of its own, so this one is dropped first. Its names
            // are not set on this branch, which leaves only the block to free.
            monitord_free(r);
            return answer_error(kErrNotAuthenticated, "sec_get_client_identity", irc);
        } else {
            // Copied because the library's names are released below, while the response lives on
            // until the loop has taken it.
            r->network = strdup(network);
            r->mapped = mapped != nullptr ? strdup(mapped) : nullptr;
        }
        sec_release_name(network);
        sec_release_name(mapped);
    }
    // Kept for another round, or to sign the session's messages later.
    if (rc == SEC_S_CONTINUE || q->version > 17) {
        r->context = ctx;
        sec_release_buffer(&out);
    } else {
        end_context(ctx, &out);
    }
    dsec_enqueue_response(r);
}

// The only consumer of the request queue. It takes one request under the mutex and works on it
// with the mutex released, so the loop can queue more while a security call blocks.
void* dsec_dispatch(void*) {
    for (;;) {
        if (int rc = pthread_mutex_lock(&srcb.mutex)) thread_failure("pthread_mutex_lock", rc);
        // The condition is tested again after each wake, as pthread_cond_wait may return without a
        // signal.
        while (srcb.head == nullptr && !thread_stop)
            if (int rc = pthread_cond_wait(&srcb.cond, &srcb.mutex))
                thread_failure("pthread_cond_wait", rc);
        // Checked ahead of the queue: requests still waiting when the process ends are not carried
        // out.
        if (thread_stop) {
            pthread_mutex_unlock(&srcb.mutex);
            return nullptr;
        }
        SecRequest* q = srcb.head;
        srcb.head = q->next;
        if (srcb.head == nullptr) srcb.tail = nullptr;
        if (int rc = pthread_mutex_unlock(&srcb.mutex)) thread_failure("pthread_mutex_unlock", rc);
        count(CNT_DEQ_SEC_REQ);
        switch (q->type) {
            case REQ_ENABLE:
                process_enable_security(q);
                break;
            case REQ_RECONCILE:
                process_rec_meths(q);
                break;
            default:
                process_authent(q);
                break;
        }
        // Closes the duplicate only; the session's own descriptor stays with the loop.
        if (q->fd >= 0) close(q->fd);
        monitord_free(q);
    }
}

// At exit the libraries' own handlers end their state (the trace library
// frees its components); the thread must not be in them meanwhile.  It is
// stopped between requests and waited for, a little while only: a call it
// is in may not come back (the handlers registered before this one run
// after it).
void stop_sec_thread() {
    // Three cases have nothing to wait for: no thread was made, this is a forked child, or exit
    // was called on the security thread itself, which cannot join itself.
    if (!thread_made || getpid() != sec_thread_pid || pthread_equal(pthread_self(), sec_thread))
        return;
    // The wait here is short even if the thread is stuck in a library call, because it does not
    // hold this mutex while it works.
    pthread_mutex_lock(&srcb.mutex);
    thread_stop = true;
    pthread_cond_signal(&srcb.cond);
    pthread_mutex_unlock(&srcb.mutex);
    struct timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    // The join takes an absolute time on the realtime clock, so the five seconds are added to the
    // current time. If they run out, exit goes on with the thread still there.
    until.tv_sec += 5;
    if (pthread_timedjoin_np(sec_thread, nullptr, &until) == 0) thread_made = false;
}

// The pipe, its callback and the condition must exist before pthread_create, as the thread may use
// them as soon as it starts.
void make_sec_thread() {
    if (pipe2(spcb.pfds, O_CLOEXEC) != 0) MCD_SYSCALL_EXIT("pipe", errno);
    MCD_ASSERT(spcb.pfds[0] < kMaxDescriptors, static_cast<uint32_t>(spcb.pfds[0]), 0,
               "security pipe descriptor");
    // dsec_get_response reads until the pipe is empty; with a blocking read end that last read
    // would hang the control loop.
    int fl = fcntl(spcb.pfds[0], F_GETFL);
    if (fl < 0 || fcntl(spcb.pfds[0], F_SETFL, fl | O_NONBLOCK) != 0)
        MCD_SYSCALL_EXIT("fcntl", errno);
    set_read_callback(spcb.pfds[0], dsec_get_response, 0);
    if (int rc = pthread_cond_init(&srcb.cond, nullptr)) MCD_SYSCALL_EXIT("pthread_cond_init", rc);
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) MCD_SYSCALL_EXIT("pthread_attr_init", rc);
    if (int rc = pthread_attr_setstacksize(&attr, kSecThreadStack))
        MCD_SYSCALL_EXIT("pthread_attr_setstacksize", rc);
    // The loop's signals are caught on the loop's thread only: the thread
    // starts with them blocked.
    sigset_t before;
    // A new thread inherits the mask of its creator, so the signals are blocked around the
    // creation and the loop's own mask is put back afterwards.
    if (int rc = pthread_sigmask(SIG_BLOCK, &signal_mask, &before))
        MCD_SYSCALL_EXIT("pthread_sigmask", rc);
    if (int rc = pthread_create(&sec_thread, &attr, dsec_dispatch, nullptr))
        MCD_SYSCALL_EXIT("pthread_create", rc);
    if (int rc = pthread_sigmask(SIG_SETMASK, &before, nullptr))
        MCD_SYSCALL_EXIT("pthread_sigmask", rc);
    if (int rc = pthread_attr_destroy(&attr)) MCD_SYSCALL_EXIT("pthread_attr_destroy", rc);
    sec_thread_pid = getpid();
    atexit(stop_sec_thread);
    thread_made = true;
    monitord_flags |= kFlagSecThread;
}

// Runs on the loop. Ownership of context passes to the request, and data is copied, so the
// caller's buffer is free for reuse on return.
void dsec_enqueue_request(int type, const lccb* s, uint32_t code, uint32_t cmd_id, uint32_t len,
                          const void* data, sec_token_t context) {
    MCD_ASSERT(thread_made, static_cast<uint32_t>(type), 0, "no security thread");
    auto* q = static_cast<SecRequest*>(monitord_malloc_clear(offsetof(SecRequest, data) + len + 1));
    q->type = type;
    // The block is zeroed and the dispatcher closes any fd of 0 or more, so without this a request
    // that carries no socket would close descriptor 0.
    q->fd = -1;
    q->code = code;
    q->cmd_id = cmd_id;
    q->context = context;
    if (s != nullptr) {
        q->lcid = s->lcid;
        q->serial = s->serial;
        q->version = s->version;
        q->remote = (s->flags & kLccbRemote) ? 1 : 0;
        if (type == REQ_AUTH && context == nullptr) {
            // The lower bound of 3 keeps the duplicate off the standard descriptors.
            q->fd = fcntl(s->fd, F_DUPFD_CLOEXEC, 3);
            if (q->fd < 0) MCD_SYSCALL_EXIT("fcntl", errno);
        }
    }
    q->len = len;
    if (len != 0) std::memcpy(q->data, data, len);
    // Once queued the request is the thread's, which may free it at once.
    const uint32_t lcid = q->lcid;
    if (int rc = pthread_mutex_lock(&srcb.mutex)) MCD_SYSCALL_EXIT("pthread_mutex_lock", rc);
    const bool was_empty = srcb.head == nullptr;
    queue_append(srcb, q, &SecRequest::next);
    // The thread goes back to waiting only when the queue is empty, so an append to a queue that
    // already has entries needs no signal.
    if (was_empty) {
        if (int rc = pthread_cond_signal(&srcb.cond)) MCD_SYSCALL_EXIT("pthread_cond_signal", rc);
        ++daemon_cntrs[CNT_WAKE_SEC];
    }
    if (int rc = pthread_mutex_unlock(&srcb.mutex)) MCD_SYSCALL_EXIT("pthread_mutex_unlock", rc);
    ++daemon_cntrs[CNT_ENQ_SEC_REQ];
    MCD_TRACE(TRC_SEC, 2, "sec: request %d of lcid %u queued\n", type, lcid);
}

void trace_identity(const lccb* s) {
    if (!MCD_TRC_ON(TRC_SEC, 2) || s->identity == nullptr) return;
    const char* mapped = identity_mapped(s->identity);
    tr_record_printf_1(kTraceComponent, "sec: lcid %u identity \"%s\" mapped \"%s\"\n", s->lcid,
                       identity_network(s->identity), mapped != nullptr ? mapped : "");
}

// Back on the loop, matches a response to its session, stores the context and identity, and queues
// the answer for the client. The caller frees the response, so whatever is kept must be taken out
// of it here.
void take_response(SecResponse* r) {
    ++daemon_cntrs[CNT_DEQ_SEC_RSP];
    if (r->type == RSP_ENABLED) {
        if (r->error_number != 0)
            MCD_TRACE(TRC_SEC, 1, "sec: %s returned %d; tried again with the next request\n",
                      r->function, r->rc);
        // The start request belongs to no client, so there is no session to look up or answer.
        return;
    }
    lccb* s = lccb_for_lcid(static_cast<uint16_t>(r->lcid));
    // An LCID can be in use again by the time the answer arrives, so the serial must match too. If
    // lcid 5 with serial 8 has gone and lcid 5 now has serial 9, the answer for 8 is stale.
    if (s == nullptr || s->serial != r->serial || (s->flags & kLccbClosed)) {
        // The client went away while its request was in the thread.
        ++daemon_cntrs[CNT_SEC_MISSED];
        MCD_TRACE(TRC_SEC, 1, "sec: stale response %d for lcid %u serial %u\n", r->type, r->lcid,
                  r->serial);
        // The request took the context out of the session, so closing the session could not end
        // it; this is the last place that can.
        if (r->context != nullptr) end_context(r->context, nullptr);
        return;
    }
    if (s->sec_pending > 0) --s->sec_pending;
    ced* error = nullptr;
    if (r->error_number == kErrSecFunction)
        error = mcp_make_ced(s->msg_locale, 114, "si", r->function, r->rc);
    if (r->error_number != 0)
        MCD_TRACE(TRC_SEC, 1, "sec: lcid %u: 0x%x from %s (%d)\n", s->lcid, r->error_number,
                  r->function, r->rc);
    // Cleared only for an authentication round that asks for another one. Reconcile answers and
    // errors are complete.
    int complete = 1;
    if (r->type == RSP_AUTHENTICATED) {
        MCD_TRACE(TRC_SEC, 2, "sec: lcid %u round answered (%d), context %s\n", s->lcid, r->rc,
                  r->context != nullptr ? "kept" : "not kept");
        // Gives back the context dsec_auth lent. It becomes null after an error, or when the
        // finished session was not to keep one.
        s->sec_ctx = r->context;
        r->context = nullptr;
        if (r->error_number == 0) {
            if (r->rc == 0) {
                // Releases the record of an earlier authentication before it is replaced.
                monitord_free(s->identity);
                s->identity = make_identity_record(r->network, r->mapped);
                trace_identity(s);
            } else {
                complete = 0;
            }
        }
    }
    cci_queue_session_response(s, r->code, r->cmd_id, r->len != 0 ? r->data : nullptr, r->len,
                               complete, r->error_number, error);
    mcp_free_ced(error);
}

}  // namespace

// ---- requests from the control loop ---------------------------------------------------

void dsec_enable_security() {
    // Must come before the first reconcile or authentication request, since dsec_enqueue_request
    // asserts that the thread exists.
    if (!thread_made) make_sec_thread();
    dsec_enqueue_request(REQ_ENABLE, nullptr, 0, 0, 0, nullptr, nullptr);
}

void dsec_reconcile_methods(lccb* s, uint32_t code, uint32_t cmd_id, uint32_t len,
                            const void* data) {
    ++daemon_cntrs[CNT_SEC_RECONCILE];
    // Counts requests still out for this session; take_response lowers it when the answer comes
    // in.
    ++s->sec_pending;
    dsec_enqueue_request(REQ_RECONCILE, s, code, cmd_id, len, data, nullptr);
}

void dsec_auth(lccb* s, uint32_t code, uint32_t cmd_id, uint32_t len, const void* data) {
    ++daemon_cntrs[CNT_SEC_AUTHENT];
    ++s->sec_pending;
    // The context goes with the request and comes back with its answer.
    sec_token_t ctx = s->sec_ctx;
    // While the thread works, the session shows no context, so dsec_free_context does nothing and
    // the loop cannot end or use it meanwhile.
    s->sec_ctx = nullptr;
    dsec_enqueue_request(REQ_AUTH, s, code, cmd_id, len, data, ctx);
}

// The pipe is drained before the queue, and the order matters. Were the queue emptied first, a
// response added just after would write its wake-up, the drain would swallow it, and the response
// would sit there until some later one arrived. This way round the worst case is a wake-up that
// finds nothing.
void dsec_get_response(intptr_t) {
    for (;;) {
        uint8_t buf[256];
        ssize_t n = read(spcb.pfds[0], buf, sizeof buf);
        if (n > 0) continue;
        int err = errno;
        // An empty non-blocking pipe is the only accepted end; a read of 0 would mean the write
        // end is closed.
        MCD_ASSERT(n < 0 && (err == EAGAIN || err == EWOULDBLOCK), static_cast<uint32_t>(n),
                   static_cast<uint32_t>(err), "security pipe read");
        break;
    }
    for (;;) {
        // Locked afresh for each response, so that take_response runs without the mutex and the
        // thread can go on queueing.
        if (int rc = pthread_mutex_lock(&spcb.mutex)) MCD_SYSCALL_EXIT("pthread_mutex_lock", rc);
        SecResponse* r = spcb.head;
        if (r != nullptr) {
            spcb.head = r->next;
            if (spcb.head == nullptr) spcb.tail = nullptr;
        }
        if (int rc = pthread_mutex_unlock(&spcb.mutex))
            MCD_SYSCALL_EXIT("pthread_mutex_unlock", rc);
        if (r == nullptr) break;
        take_response(r);
        monitord_free(r->network);
        monitord_free(r->mapped);
        monitord_free(r);
    }
}

// ---- calls the loop makes itself ------------------------------------------------------

uint32_t dsec_check_protect(lccb* s, ced** error) {
    *error = nullptr;
    // A session without a context is not an error; it merely does not get kLccbCanProtect.
    if (s->sec_ctx == nullptr) return 0;
    sec_status_desc st{};
    uint32_t flags = 0;
    int rc = sec_get_ctx_attribute(&st, s->sec_ctx, SEC_C_CTX_FLAGS, &flags);
    if (rc != 0) {
        *error = mcp_make_ced(s->msg_locale, 114, "si", "sec_get_ctx_attribute", rc);
        return kErrSecFunction;
    }
    if (flags & kCanSign) s->flags |= kLccbCanProtect;
    return 0;
}

// Makes two signatures, one over the 32-byte header in element 1 and one over all later elements
// together, and puts both into element 0, ahead of what they cover. With used 5, the second covers
// elements 2, 3 and 4.
void dsec_sign_message(lccb* s) {
    xcb* x = s->rsp;
    MCD_ASSERT(x != nullptr && x->used > 2 && s->sec_ctx != nullptr, s->lcid,
               x != nullptr ? x->used : 0, "nothing to sign");
    const uint32_t count = x->used - 2u;
    sec_status_desc st{};
    sec_buffer_desc head{32, x->e[1].buf};
    sec_buffer_desc sig1{0, nullptr}, sig2{0, nullptr};
    int rc = sec_sign_data_v(&st, s->sec_ctx, 1, &head, &sig1);
    MCD_ASSERT(rc == 0, static_cast<uint32_t>(rc), st.min_stat, "sec_sign_data_v");
    // Messages of up to 1024 parts need no allocation; a longer list goes to the heap and is freed
    // right after signing.
    sec_buffer_desc on_stack[kStackDescriptors];
    sec_buffer_desc* parts =
        count <= kStackDescriptors
            ? on_stack
            : static_cast<sec_buffer_desc*>(monitord_malloc(sizeof(sec_buffer_desc) * count));
    for (uint32_t i = 0; i < count; ++i)
        parts[i] = {static_cast<int32_t>(x->e[2 + i].len), x->e[2 + i].buf};
    rc = sec_sign_data_v(&st, s->sec_ctx, static_cast<int>(count), parts, &sig2);
    if (parts != on_stack) monitord_free(parts);
    MCD_ASSERT(rc == 0, static_cast<uint32_t>(rc), st.min_stat, "sec_sign_data_v");
    const uint32_t l1 = static_cast<uint32_t>(sig1.length), l2 = static_cast<uint32_t>(sig2.length);
    MCD_ASSERT(l1 <= kMaxSignature && l2 <= kMaxSignature, l1, l2, "signature length");
    // Each signature has a 4-byte prefix: a marker, the length in big-endian order and a second
    // marker. With two signatures of 20 bytes the size is 48: prefixes at 0 and 24, signatures at
    // 4 and 28.
    const uint32_t size = 8 + l1 + l2;
    auto* b = static_cast<uint8_t*>(monitord_malloc(size));
    b[0] = 0xFF;
    qv::put_be16(b + 1, static_cast<uint16_t>(l1));
    b[3] = 0xEF;
    std::memcpy(b + 4, sig1.value, l1);
    b[4 + l1] = 0xFF;
    qv::put_be16(b + 5 + l1, static_cast<uint16_t>(l2));
    b[7 + l1] = 0xDF;
    std::memcpy(b + 8 + l1, sig2.value, l2);
    MCD_ASSERT(sec_release_buffer(&sig1) == 0 && sec_release_buffer(&sig2) == 0, 0, 0,
               "sec_release_buffer");
    // Element 0 takes over the buffer, and first is set to 0 so that the message starts with it.
    x->e[0] = {size, b, size};
    x->first = 0;
    x->total_len += size;
}

// Part 0 checks the first 32 bytes of the message, any other part the data after the header. A
// missing context, signature or message gives the same -1 as a signature that does not match.
int dsec_verify_message(lccb* s, int part) {
    if (s->sec_ctx == nullptr || s->sig_buf == nullptr || s->msg == nullptr) return -1;
    sec_status_desc st{};
    sec_buffer_desc sig{}, data{};
    if (part == 0) {
        sig = {s->sig1_len, s->sig_buf + 4};
        data = {32, s->msg};
    } else {
        // Both lengths come from the message itself. With a total of 200 and a header length of
        // 32, the second signature covers 168 bytes starting at offset 32.
        const uint32_t total = qv::get_le32(s->msg);
        const uint32_t hl = qv::get_le32(s->msg + 20);
        // Without this test the unsigned subtraction below would wrap round to a huge length.
        if (hl > total) return -1;
        sig = {s->sig2_len, s->sig_buf + s->sig2_off + 4};
        data = {static_cast<int32_t>(total - hl), s->msg + hl};
    }
    if (sec_verify_data_v(&st, s->sec_ctx, &sig, 1, &data) == 0) return 0;
    MCD_TRACE(TRC_CCI, 1, "cci: lcid %u: signature %d does not verify\n", s->lcid, part + 1);
    return -1;
}

void dsec_free_context(lccb* s) {
    if (s->sec_ctx == nullptr) return;
    end_context(s->sec_ctx, nullptr);
    // Cleared so that a repeated call finds nothing to end.
    s->sec_ctx = nullptr;
}

// ---- the client identity record --------------------------------------------------------

uint32_t* make_identity_record(const char* network, const char* mapped) {
    std::string net = network != nullptr ? network : kUnauthenticated;
    size_t at = net.find('@');
    // The host part starts after the '@'; a name without one is taken as a host from its first
    // character.
    const size_t host = at == std::string::npos ? 0 : at + 1;
    // The local alias gives way to this node's ID. It has to happen before the sizes are worked
    // out, as the replacement may differ in length.
    if (net.compare(host, std::string::npos, str_LOCALHOST) == 0)
        net.replace(host, std::string::npos, str_node_ID);
    const size_t mapped_len = mapped != nullptr ? std::strlen(mapped) + 1 : 0;
    const size_t strings = net.size() + 1 + mapped_len;
    // Five 32-bit words come first, then the strings, rounded up to a multiple of 8. For
    // "ann@hostA" mapped to "ann", the strings take 10 + 4 = 14 bytes, and 20 + 14 = 34 becomes
    // 40; the host offset is 4 and the mapped offset 10.
    const size_t total = (20 + strings + 7) & ~size_t{7};
    auto* rec = static_cast<uint32_t*>(monitord_malloc_clear(total));
    rec[0] = static_cast<uint32_t>(total);
    rec[1] = 1;
    rec[2] = static_cast<uint32_t>(host);
    // Zero can safely mean "no mapped name", as the network name before it takes up at least its
    // terminating byte.
    rec[3] = mapped != nullptr ? static_cast<uint32_t>(net.size() + 1) : 0;
    rec[4] = static_cast<uint32_t>(strings);
    char* text = reinterpret_cast<char*>(rec + 5);
    std::memcpy(text, net.c_str(), net.size() + 1);
    if (mapped != nullptr) std::memcpy(text + net.size() + 1, mapped, mapped_len);
    return rec;
}

const char* identity_network(const uint32_t* rec) { return reinterpret_cast<const char*>(rec + 5); }

// The offset in word 3 counts from the start of the text, not of the record. The pointer returned
// leads into the record and is good only as long as that is.
const char* identity_mapped(const uint32_t* rec) {
    return rec[3] != 0 ? reinterpret_cast<const char*>(rec + 5) + rec[3] : nullptr;
}
