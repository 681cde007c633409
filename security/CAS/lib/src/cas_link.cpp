// The client's one-shot exchange with the authentication daemon: a fresh
// socket, optionally bound to a name of its own, the connection (with one
// start of the daemon when it does not answer), one request, one reply.
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cas/authlink.h"
#include "cas/cas_internal.h"

// Attempts at a fresh name when another socket holds the one just made.
constexpr int kBindAttempts = 16;

extern "C" {
int cas__send_request_uds(int bind_flag, const cas_xdata_t* request, cas_xdata_t* reply);
int cas__bind_unix_socket(int sock);
int cas__connect_to_unix_server(int sock, int may_start);
int cas__start_hostauthd(void);
}

int cas__bind_unix_socket(int sock) {
    const uint64_t began = cas__counter();
    // Only its owner may use the name: a client socket is nobody else's
    // business, and the client directory is open to every user.
    fchmod(sock, 0600);
    int rc = 0;
    for (int attempt = 0;; ++attempt) {
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s%x%lx%016llx",
                                    CAS_CLIENT_SOCKET_DIR, "cas", static_cast<unsigned>(getpid()),
                                    static_cast<unsigned long>(pthread_self()),
                                    static_cast<unsigned long long>(cas__counter()));
        if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
            rc = cas__error(CAS_E_SOCKET, CAS_M_2651_006, "bind()", ENAMETOOLONG);
            break;
        }
        cas__trace_elapsed(12, 3, "client socket name", began);
        const socklen_t len =
            static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + static_cast<size_t>(n));
        if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), len) == 0) {
            cas__trace_elapsed(13, 3, "bind", began);
            break;
        }
        if (errno != EADDRINUSE || attempt + 1 >= kBindAttempts) {
            rc = cas__error(CAS_E_SOCKET, CAS_M_2651_006, "bind()", errno);
            break;
        }
    }
    cas__trace_elapsed(11, 2, "cas__bind_unix_socket", began);
    return rc;
}

int cas__start_hostauthd(void) {
    char name[] = "authstarter";
    char* argv[] = {name, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    // The starter runs as this process's user with nothing of its
    // environment: nothing the caller sets can change what it runs.  Nor do
    // the caller's blocked or caught signals (a JVM blocks some) reach it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Nor does it hold the caller's descriptors beyond the standard three:
    // a JVM's and many a server's are not close-on-exec, and for the two
    // minutes the starter may run it kept connections the caller had closed
    // open for their peers, and the locks of open files.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    const int err = posix_spawn(&pid, CAS_STARTER, &files, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return cas__error(CAS_E_START, CAS_M_2651_025, err);
    int status = 0;
    pid_t done;
    do done = waitpid(pid, &status, 0);
    while (done < 0 && errno == EINTR);
    // With SIGCHLD ignored the child is reaped unseen: it has ended, so the
    // connection may be tried again.
    if (done < 0 && errno == ECHILD) return 0;
    if (done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return cas__error(CAS_E_START, CAS_M_2651_026);
    return 0;
}

int cas__connect_to_unix_server(int sock, int may_start) {
    const int rc = cas__connect_server_socket(sock);
    if (rc != CAS_E_SOCKET || !may_start) return rc;
    const int started = cas__start_hostauthd();
    return started == 0 ? 1 : started;
}

int cas__send_request_uds(int bind_flag, const cas_xdata_t* request, cas_xdata_t* reply) {
    static const char* const kName = "cas__send_request_uds";
    cas__trace_register_qvcas();
    cas__trace_enter(kName);
    const uint64_t began = cas__counter();
    if (request == nullptr || reply == nullptr) {
        const int rc = cas__error(CAS_E_ARGS, CAS_M_2651_005, "cas_send_request_uds_bind");
        cas__trace_leave(kName, rc);
        return rc;
    }
    std::memset(reply, 0, sizeof *reply);
    cas__trace_at(CAS_TRC_API, 1, 20, "request service 0x%08x request 0x%08x, %u payload bytes",
                  request->service, request->request, request->length);
    int rc = 0;
    int sock = -1;
    for (int may_start = 1;; may_start = 0) {
        sock = cas__new_socket();
        if (sock < 0) {
            rc = CAS_E_SOCKET;
            break;
        }
        if (bind_flag && (rc = cas__bind_unix_socket(sock)) != 0) break;
        rc = cas__connect_to_unix_server(sock, may_start);
        if (rc != 1) break;
        // The daemon has just been started: once more, on a fresh socket.
        cas__cleanup_socket(sock);
        sock = -1;
    }
    if (rc == 0) rc = cas__transact(sock, request, reply);
    if (rc == 0) {
        switch (reply->status) {
            case CAS_STATUS_NO_SERVICE:
                rc = cas__error(CAS_E_NO_SERVICE, CAS_M_2651_013, reply->service);
                break;
            case CAS_STATUS_NO_REQUEST:
                rc = cas__error(CAS_E_NO_REQUEST, CAS_M_2651_012, reply->request, reply->service);
                break;
            case CAS_STATUS_BUSY:
                rc = cas__error(CAS_E_BUSY, CAS_M_2651_024);
                break;
            default:
                break;  // the caller reads the status itself
        }
    }
    if (sock >= 0) cas__cleanup_socket(sock);
    if (rc != 0) cas__release_xdata(reply);
    cas__trace_at(CAS_TRC_API, 1, 21, "result %d, status %u, %u reply payload bytes", rc,
                  reply->status, reply->length);
    cas__trace_elapsed(10, 1, "exchange", began);
    cas__trace_leave(kName, rc);
    return rc;
}

int cas_send_request_uds_bind(const cas_xdata_t* request, cas_xdata_t* reply) {
    return cas__send_request_uds(1, request, reply);
}

int cas_send_request_uds(const cas_xdata_t* request, cas_xdata_t* reply) {
    return cas__send_request_uds(0, request, reply);
}
