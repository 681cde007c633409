// The service registry, the UNIX server socket and its listener, the
// removal of stale client sockets, and the random generator with its
// seeder thread.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "casd_internal.h"
#include "vesmora/kryl.h"

cas_registry_t CAS_REGISTRY;

namespace {

Kryl_prng_t CAS_PRNGSTATE;
// The generator keeps no lock of its own: every worker draws from it.
pthread_mutex_t g_prng_lock = PTHREAD_MUTEX_INITIALIZER;

int socket_error(const char* call, int err) {
    return cas__error(CAS_E_SOCKET, CAS_M_2651_006, call, err);
}

// The server socket could not be made: a generic record naming the call and
// the path (there is no record of its own for it).
void server_failure(const char* call, int err) {
    cas__log_failure(&casd_fid, nullptr, __FILE__, __LINE__, CASD_VERSION,
                     "ERRID_CTS_USVR_ER: %s %s: errno %d", call, cas__udsfilename, err);
}

// Whether a daemon listens on the path: a second copy must not take the
// socket of a live one.  A full backlog still means somebody listens.
bool someone_listens(const struct sockaddr_un& addr) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    const int rc = connect(s, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
    const bool listening = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    close(s);
    return listening;
}

void seed() {
    pthread_mutex_lock(&g_prng_lock);
    Kryl_seedPrng(&CAS_PRNGSTATE, nullptr, 16);
    pthread_mutex_unlock(&g_prng_lock);
}

void count_seeding() {
    cas_rqueue_t& q = CAS_RQUEUE;
    pthread_mutex_lock(&q.lock);
    ++q.seeded_count;
    pthread_cond_broadcast(&q.seeded);
    pthread_mutex_unlock(&q.lock);
}

}  // namespace

// ---- the registry ----------------------------------------------------------------------------

int cas__registry_init(void) {
    CasdRoutine r("cas__registry_init");
    cas_registry_t& g = CAS_REGISTRY;
    std::memset(&g, 0, sizeof g);
    const int rc = casd_setup_mutex(&g.lock);
    if (rc != 0) return r.leave(rc);
    const size_t n = cas__no_of_services > 0 ? static_cast<size_t>(cas__no_of_services) : 1;
    g.entries = static_cast<cas_service_entry_t*>(std::calloc(n, sizeof(cas_service_entry_t)));
    if (g.entries == nullptr) {
        feb_ERRID_CTS_QUE_ER(&casd_fid, CASD_FEB_HERE, "cas__registry_init",
                             n * sizeof(cas_service_entry_t));
        pthread_mutex_destroy(&g.lock);
        return r.leave(cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__));
    }
    g.capacity = static_cast<int>(n);
    return r.leave(0);
}

int cas__register_service(const cas_service_entry_t* entry) {
    CasdRoutine r("cas__register_service");
    cas_registry_t& g = CAS_REGISTRY;
    pthread_mutex_lock(&g.lock);
    if (g.count == g.capacity) {
        const size_t size = static_cast<size_t>(g.capacity + 1) * sizeof(cas_service_entry_t);
        auto* grown = static_cast<cas_service_entry_t*>(std::realloc(g.entries, size));
        if (grown == nullptr) {
            pthread_mutex_unlock(&g.lock);
            feb_ERRID_CTS_QUE_ER(&casd_fid, CASD_FEB_HERE, "cas__register_service", size);
            return r.leave(cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__));
        }
        g.entries = grown;
        std::memset(&g.entries[g.capacity], 0, sizeof(cas_service_entry_t));
        ++g.capacity;
    }
    cas_service_entry_t& e = g.entries[g.count];
    e = *entry;
    e.requests = nullptr;
    const size_t table = entry->nrequests * sizeof(cas_request_entry_t);
    if (table > 0) {
        e.requests = static_cast<cas_request_entry_t*>(std::malloc(table));
        if (e.requests == nullptr) {
            std::memset(&e, 0, sizeof e);
            pthread_mutex_unlock(&g.lock);
            feb_ERRID_CTS_QUE_ER(&casd_fid, CASD_FEB_HERE, "cas__register_service", table);
            return r.leave(cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__));
        }
        std::memcpy(e.requests, entry->requests, table);
    }
    ++g.count;
    pthread_mutex_unlock(&g.lock);
    return r.leave(0);
}

int cas__register_cas(void) { return 0; }  // the 'cais' service serves no request

int cas__register_services(void) {
    CasdRoutine r("cas__register_services");
    for (int i = 0; i < cas__no_of_services; ++i) {
        int rc = 0;
        if (cas__services[i] == CAS_SERVICE_CAS)
            rc = cas__register_cas();
        else if (cas__services[i] == CAS_SERVICE_HBA)
            rc = cas__register_hba();
        if (rc != 0) return r.leave(rc);
    }
    return r.leave(0);
}

int cas__select_service_handler(cas_xdata_t* message, cas_handler_t* handler) {
    cas_registry_t& g = CAS_REGISTRY;
    *handler = nullptr;
    int rc = CAS_E_NO_SERVICE;
    pthread_mutex_lock(&g.lock);
    for (int i = 0; i < g.count; ++i) {
        const cas_service_entry_t& e = g.entries[i];
        if (e.service != message->service) continue;
        rc = CAS_E_NO_REQUEST;
        for (uint32_t k = 0; k < e.nrequests; ++k) {
            if (e.requests[k].request == message->request) {
                *handler = e.requests[k].handler;
                rc = 0;
                break;
            }
        }
        break;  // the first entry of a service serves it
    }
    pthread_mutex_unlock(&g.lock);
    if (rc == CAS_E_NO_SERVICE)
        cas__error(rc, CAS_M_2651_013, message->service);
    else if (rc == CAS_E_NO_REQUEST)
        cas__error(rc, CAS_M_2651_012, message->request, message->service);
    message->status = static_cast<uint32_t>(rc);
    return rc;
}

// ---- the server socket ------------------------------------------------------------------------

int cas__make_unix_server(void) {
    CasdRoutine r("cas__make_unix_server");
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return r.leave(socket_error("socket()", errno));
    std::snprintf(cas__udsfilename, sizeof cas__udsfilename, "%s", CAS_SERVER_SOCKET);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, CAS_SERVER_SOCKET, sizeof CAS_SERVER_SOCKET);
    const auto* a = reinterpret_cast<const struct sockaddr*>(&addr);

    int rc = bind(s, a, sizeof addr);
    int err = errno;
    if (rc != 0 && err == EADDRINUSE) {
        // A file is there.  When a daemon answers on it, it is that daemon's;
        // otherwise it is left from a daemon that died, and replaced.
        if (someone_listens(addr)) {
            server_failure("bind()", err);
            close(s);
            return r.leave(socket_error("bind()", err));
        }
        unlink(cas__udsfilename);
        rc = bind(s, a, sizeof addr);
        err = errno;
    }
    if (rc != 0) {
        server_failure("bind()", err);
        close(s);
        return r.leave(socket_error("bind()", err));
    }
    // Processes of every local user connect here.
    if (chmod(cas__udsfilename, 0666) != 0) {
        err = errno;
        server_failure("chmod()", err);
        close(s);
        unlink(cas__udsfilename);
        return r.leave(cas__error(CAS_E_DIRECTORY, CAS_M_2651_017, cas__udsfilename, err));
    }
    if (listen(s, 128) != 0) {
        err = errno;
        server_failure("listen()", err);
        close(s);
        unlink(cas__udsfilename);
        return r.leave(socket_error("listen()", err));
    }
    cas__udsocket = s;
    return r.leave(0);
}

namespace {

// A connection the listener holds until its request has arrived whole and
// the queue has taken it.
struct Arrival {
    int sock;
    uid_t uid;
    int64_t accepted_ms;
    int64_t due_ms;  // the frame's deadline; once parked, the queue wait's
    bool parked;     // complete, waiting for a free slot
    cas_frame_reader_t reader;
    sec_buffer_desc frame;
};

constexpr int kAcceptsPerPass = 64;

// At most this many connections are read at once: what the descriptors
// leave beside the queue, the workers and the daemon's own files.
size_t arrivals_limit() {
    struct rlimit rl {};
    long fds = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(rl.rlim_cur)
                   : 1024;
    long n = fds - 64 - cas__rqueue_size - cas__thpool_max;
    if (n < 16) n = 16;
    if (n > 4096) n = 4096;
    return static_cast<size_t>(n);
}

void let_go(Arrival& a) {
    cas__frame_reader_release(&a.reader);
    cas__release_buffer(&a.frame);
    if (a.sock >= 0) close(a.sock);
    a.sock = -1;
    casd_connection_gone(a.uid, a.parked);
}

// The listener's cancellation handler: the stop closes what it holds.
void drop_arrivals(void* list) {
    for (Arrival& a : *static_cast<std::vector<Arrival>*>(list)) {
        cas__frame_reader_release(&a.reader);
        cas__release_buffer(&a.frame);
        if (a.sock >= 0) {
            shutdown(a.sock, SHUT_RDWR);
            close(a.sock);
        }
        a.sock = -1;
    }
}

// A request that has arrived goes to the queue, or waits for a slot there.
void offer(Arrival& a) {
    const bool was_parked = a.parked;
    if (cas__queue_request(a.sock, CASD_CONN_UNIX, a.uid, &a.frame, was_parked) == 0) {
        a.sock = -1;  // the queue's now
        return;
    }
    if (!was_parked) {
        a.parked = true;
        a.due_ms = casd_now_ms() + casd_queue_wait_ms();
    }
}

// Reads what the connection has sent; true while it is still the listener's.
bool read_arrival(Arrival& a) {
    const int rc = cas__frame_read_some(a.sock, &a.reader);
    if (rc == 1) return true;
    if (rc != 0) {
        // A frame that cannot be read gets no answer.
        casd_tr_failed("cas__receive_data", rc);
        let_go(a);
        return false;
    }
    cas__frame_reader_take(&a.reader, &a.frame);
    offer(a);
    return a.sock >= 0;
}

int64_t time_left(const std::vector<Arrival>& list, int64_t now) {
    int64_t next = -1;
    for (const Arrival& a : list)
        if (next < 0 || a.due_ms < next) next = a.due_ms;
    if (next < 0) return -1;
    return next > now ? next - now : 0;
}

// Room for a root client among connections that fill the listener's
// table: the oldest of another user that has not arrived whole goes.
bool make_room_for_root(std::vector<Arrival>& list) {
    Arrival* oldest = nullptr;
    for (Arrival& a : list)
        if (a.uid != 0 && !a.parked && (oldest == nullptr || a.accepted_ms < oldest->accepted_ms))
            oldest = &a;
    if (oldest == nullptr) return false;
    casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 63, "request of user %u closed for a root client: socket %d",
            unsigned(oldest->uid), oldest->sock);
    let_go(*oldest);
    return true;
}

void accept_one(int listener, std::vector<Arrival>& list, size_t limit, int* accepted) {
    unsigned char address[110];
    socklen_t length = sizeof address;
    const int fd = accept4(listener, reinterpret_cast<struct sockaddr*>(address), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        *accepted = -1;
        if (e == EAGAIN || e == EWOULDBLOCK) return;
        casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 68, "accept failed: errno %d", e);
        // Out of descriptors or memory: the pending connection stays
        // readable, so pause rather than spin on it.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            poll(nullptr, 0, 100);
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        }
        return;
    }
    *accepted = 1;
    struct ucred cred {};
    socklen_t cl = sizeof cred;
    const uid_t uid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0
                          ? cred.uid
                          : static_cast<uid_t>(-1);
    bool room = list.size() < limit || (uid == 0 && make_room_for_root(list));
    if (!room || casd_admit_connection(uid) != 0) {
        casd_send_busy(fd);
        close(fd);
        return;
    }
    const int64_t now = casd_now_ms();
    list.push_back(Arrival{fd, uid, now, now + casd_receive_limit_ms(), false, {}, {0, nullptr}});
    casd_tr(CAS_TRC_INFO, {4, 8}, 57, "request being read: socket %d, user %u", fd, unsigned(uid));
    // What came with the connection is read at once.
    read_arrival(list.back());
}

}  // namespace

void cas__listen_for_requests(void) {
    // The stop closes the socket and clears the variable; the listener,
    // cancelled by then, never looks at it again.
    const int listener = cas__udsocket;
    const int wake = casd_wake_fd();
    const size_t limit = arrivals_limit();
    // Every connection waiting in the backlog is taken in one pass.
    const int fl = fcntl(listener, F_GETFL);
    if (fl >= 0) fcntl(listener, F_SETFL, fl | O_NONBLOCK);
    std::vector<Arrival> list;
    std::vector<struct pollfd> fds;
    std::vector<size_t> polled;  // list index of each fds entry from the third on
    list.reserve(limit);
    pthread_cleanup_push(drop_arrivals, &list);
    for (;;) {
        cu_set_no_error_1();
        // Connections past their time: a request not whole in time is
        // closed unanswered; one that waited for room is told busy.
        const int64_t now = casd_now_ms();
        for (Arrival& a : list) {
            if (a.sock < 0 || now < a.due_ms) continue;
            if (a.parked) {
                casd_tr_failed("cas__queue_request", cas__error(CAS_E_TIMEOUT, CAS_M_2651_008));
                casd_send_busy(a.sock);
            } else {
                casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 63,
                        "request not whole in time: socket %d, user %u", a.sock, unsigned(a.uid));
            }
            let_go(a);
        }
        std::erase_if(list, [](const Arrival& a) { return a.sock < 0; });
        fds.clear();
        polled.clear();
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({wake, POLLIN, 0});
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].parked) continue;
            fds.push_back({list[i].sock, POLLIN, 0});
            polled.push_back(i);
        }
        const int64_t left = time_left(list, now);
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        pthread_testcancel();
        const int n = poll(fds.data(), fds.size(),
                           left < 0         ? -1
                           : left > INT_MAX ? INT_MAX
                                            : int(left));
        const int err = errno;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if (n < 0) {
            if (err != EINTR) casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 67, "poll failed: errno %d", err);
            continue;
        }
        if (n == 0) continue;
        // Requests that have arrived, before new connections are taken.
        for (size_t k = 0; k < polled.size(); ++k) {
            Arrival& a = list[polled[k]];
            if (fds[2 + k].revents != 0 && a.sock >= 0) read_arrival(a);
        }
        // A slot freed: parked requests go in the order they came.
        if (fds[1].revents & POLLIN) {
            unsigned char drain[64];
            while (read(wake, drain, sizeof drain) > 0) {
            }
            for (Arrival& a : list)
                if (a.sock >= 0 && a.parked) {
                    offer(a);
                    if (a.sock >= 0) break;  // still full
                }
        }
        const short lr = fds[0].revents;
        if ((lr & (POLLERR | POLLNVAL)) != 0 || ((lr & POLLIN) == 0 && lr != 0)) {
            casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 69, "server socket in error or not readable: %#x",
                    static_cast<unsigned>(lr));
            // Not a spin while the socket stays so (poll is a cancellation point).
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            poll(nullptr, 0, 100);
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        } else if (lr & POLLIN) {
            int accepted = 1;
            for (int i = 0; i < kAcceptsPerPass && accepted > 0; ++i)
                accept_one(listener, list, limit, &accepted);
        }
        std::erase_if(list, [](const Arrival& a) { return a.sock < 0; });
    }
    pthread_cleanup_pop(0);
}

void cas__clean_client_udsockets(void) {
    // The client sockets are stale only while no daemon answers: those of a
    // live daemon's clients (a second copy starting, which ends at its
    // server socket) are in use, and the daemon refuses a request whose
    // client socket is gone.
    struct sockaddr_un server {};
    server.sun_family = AF_UNIX;
    std::memcpy(server.sun_path, CAS_SERVER_SOCKET, sizeof CAS_SERVER_SOCKET);
    if (someone_listens(server)) return;
    DIR* d = opendir(CAS_CLIENT_SOCKET_DIR);
    if (d == nullptr) {
        casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 72, "client socket directory %s: errno %d",
                CAS_CLIENT_SOCKET_DIR, errno);
        return;
    }
    for (struct dirent* e; (e = readdir(d)) != nullptr;) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        char path[CASD_PATH_MAX];
        const int n = std::snprintf(path, sizeof path, "%s/%s", CAS_CLIENT_SOCKET_DIR, e->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
    }
    closedir(d);
}

// ---- the random generator
// ------------------------------------------------------------------------

int cas__start_randseeder_thread(void) {
    CasdRoutine r("cas__start_randseeder_thread");
    cas_rqueue_t& q = CAS_RQUEUE;
    pthread_mutex_lock(&q.lock);
    casd_rseeder_thread.state = CASD_TH_ACTIVE;  // the seeder sets 4 under this lock
    pthread_t t;
    const char* call = nullptr;
    int rc = casd_start_detached(&t, cas__random_seeder, nullptr, &call);
    if (rc == 0 || std::strcmp(call, "pthread_detach") == 0)
        casd_rseeder_thread.tid = t;
    else
        casd_rseeder_thread.state = CASD_TH_NONE;
    pthread_mutex_unlock(&q.lock);
    if (rc == 0) {
        casd_tr(CAS_TRC_INFO, {1, 4, 8}, 42, "seeder started: thread %lu",
                static_cast<unsigned long>(t));
        return r.leave(0);
    }
    // The generator is seeded here all the same; the start-up still fails.
    casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 71, "%s failed: %d in %s", call, rc,
            "cas__start_randseeder_thread");
    rc = cas__error(CASD_E_THREAD, CASD_M_2651_014, call, rc);
    casd_tr(CAS_TRC_INFO, {1, 4, 8}, 54, "generator seeded in the starting thread");
    seed();
    count_seeding();
    return r.leave(rc);
}

void* cas__random_seeder(void*) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    const uint64_t began = cas__trace_detail_levels[CAS_TRC_PERF] != 0 ? cas__counter() : 0;
    seed();
    cas_rqueue_t& q = CAS_RQUEUE;
    pthread_mutex_lock(&q.lock);
    if (casd_lv(CAS_TRC_PERF, {1, 2, 3}))
        cas__trace_elapsed(9, cas__trace_detail_levels[CAS_TRC_PERF], "generator seeded", began);
    ++q.seeded_count;
    pthread_cond_broadcast(&q.seeded);
    // Its last touch of shared state, under the lock the stop takes first.
    casd_rseeder_thread.state = CASD_TH_ENDED;
    pthread_mutex_unlock(&q.lock);
    return nullptr;
}

void cas__random_generator(size_t length, unsigned char* buffer) {
    if (length == 0) return;
    pthread_mutex_lock(&g_prng_lock);
    Kryl_prng(&CAS_PRNGSTATE, buffer, length);
    pthread_mutex_unlock(&g_prng_lock);
}
