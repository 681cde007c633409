// The service registry, the UNIX server socket and its listener, the
// removal of stale client sockets, and the random generator with its
// seeder thread.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void cas__listen_for_requests(void) {
    // The stop closes the socket and clears the variable; the listener,
    // cancelled by then, never looks at it again.
    const int listener = cas__udsocket;
    for (;;) {
        cu_set_no_error_1();
        struct pollfd p {
            listener, POLLIN, 0
        };
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        pthread_testcancel();
        const int n = poll(&p, 1, -1);
        const int err = errno;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if (n < 0) {
            if (err != EINTR) casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 67, "poll failed: errno %d", err);
            continue;
        }
        if ((p.revents & (POLLERR | POLLNVAL)) != 0 || (p.revents & POLLIN) == 0) {
            casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 69, "server socket in error or not readable: %#x",
                    static_cast<unsigned>(p.revents));
            // Not a spin while the socket stays so (poll is a cancellation point).
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            poll(nullptr, 0, 100);
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            continue;
        }
        unsigned char address[110];
        socklen_t length = sizeof address;
        const int fd =
            accept4(listener, reinterpret_cast<struct sockaddr*>(address), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 68, "accept failed: errno %d", e);
            // Out of descriptors or memory: the pending connection stays
            // readable, so pause rather than spin on it.
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
                poll(nullptr, 0, 100);
                pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            }
            continue;
        }
        const int rc = cas__queue_request(fd, CASD_CONN_UNIX);
        if (rc != 0) {
            casd_tr_failed("cas__queue_request", rc);
            close(fd);
        }
    }
}

void cas__clean_client_udsockets(void) {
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
