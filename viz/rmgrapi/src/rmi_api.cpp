// Process state of the library: one-time initialisation, rm_init, rm_quiesce,
// rm_term, the resource-manager lock file and the RMCP library routines.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "nodeutil/cu_ext.h"
#include "qv/timescale.h"
#include "rmi_work.h"
#include "wireconv/qv_pmsg.h"

// Carries the library from rm_init through rm_quiesce to rm_term, with rmi_API as the record these
// calls share. Its mutex guards the state, which goes from NONE to RUNNING, QUIESCING, QUIESCED
// and back to NONE. rm_init builds the database image and the RMCP in local variables, takes the
// lock file that keeps a second process off the same manager name, and then publishes the results.
// The routines that take a token check it against the published RMCP. cleanup_api_data undoes the
// publication, both for rm_term and for an rm_init whose scheduler did not start.
rmi_api_record rmi_API;
// A level of 0 turns a category off in the trace functions below. The length 9 has to match
// rmi_trace_categories and the count passed to tr_register_component_1.
tr_detail_level_t rmi_trace_detail_levels[9];

namespace {

// Outcome of one_time_init, kept here because pthread_once cannot return one. An error_id of 0
// means no failure was recorded.
struct {
    int error_id;
    int line;
    const char* file;
} rmi_one_time_init_status;

pthread_once_t one_time_once = PTHREAD_ONCE_INIT;

tr_category_description_t rmi_trace_categories[9] = {
    {0, "Errors", 0, 0},   {1, "Info", 0, 0},   {2, "API", 0, 0},
    {3, "Thread", 0, 0},   {4, "Method", 0, 0}, {5, "Object", 0, 0},
    {6, "Protocol", 0, 0}, {7, "Work", 0, 0},   {8, "CommPath", 0, 0},
};

// Runs under pthread_once, so a failure stays for the life of the process and is not retried. The
// memset has to come before the assignments, or it would wipe the -1 values.
void one_time_init() {
    rmi_trace_register_component();
    std::memset(static_cast<void*>(&rmi_API), 0, sizeof rmi_API);
    rmi_API.lock = {0, -1, -1};
    // Zero is a valid descriptor number, so the cleared record needs an explicit -1 for "none".
    rmi_API.listen_fd = -1;
    rmi_API.descriptor = -1;
    rmi_build_comm_err_tbl();
    rmi_API.conversion_in_place = qv_pmsg_client_values_built_conv_without_alloc_1(0);
    // A result of 0 counts as failure. The function then leaves before the mutex is initialised,
    // so an entry point has to consult rmi_init_check before it locks, as rm_init, rm_quiesce and
    // rm_term do.
    if (rmi_API.conversion_in_place == 0) {
        rmi_one_time_init_status = {RMI_EINTERNAL, __LINE__, __FILE__};
        return;
    }
    pthread_mutex_init(&rmi_API.mutex, nullptr);
}

// 32 attempts have 31 pauses between them, which makes 31 * 0.125 = 3.875 seconds as passed to
// qv::scaled_seconds.
constexpr int kLockTries = 32;
constexpr double kLockRetrySeconds = 0.125;

// Everything the library opens is close-on-exec.
int open_cloexec(const char* path, int flags, mode_t mode, rmi_error_disposition* disp,
                 int* fd_out) {
    int fd;
    do {
        // O_CLOEXEC sets the flag in the same step as the open, so a fork and exec in another
        // thread cannot inherit the descriptor in between. An open interrupted by a signal is
        // repeated.
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return RMI_SYSCALL(disp, "open", errno);
    // On failure the descriptor is closed here and fd_out stays unwritten, so the caller has
    // nothing to close.
    int rc = rmi_set_fd_cloexec(fd, disp);
    if (rc != 0) {
        close(fd);
        return rc;
    }
    *fd_out = fd;
    return 0;
}

// The lock directory must belong to root and be closed to other writers, so
// nobody else can put a link or a file of their own where the lock goes.
bool lock_directory_sound(const char* dir) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link in the directory's place fails the S_ISDIR
    // test even if it leads to a directory.
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0;
}

// The RMCP named by a token, checked as the library routines check it.
int check_rmcp_token(rm_lib_token_t token, rmi_error_disposition* disp, rmi_rmcp** out) {
    // The magic word rejects tokens of other object kinds, and the comparison rejects an RMCP that
    // is not the published one. After cleanup_api_data the published pointer is null, so no token
    // passes.
    auto* rmcp = static_cast<rmi_rmcp*>(rmi_object_from_token(token, RMI_RMCP_MAGIC));
    if (rmcp == nullptr || rmcp != rmi_api_rmcp()) return RMI_ERROR(disp, RMI_EINVALIDTOKEN);
    *out = rmcp;
    return 0;
}

// The start of an RMCP library routine: the token names an RMCP (its magic
// word) and it is the process's RMCP.  0 with the API mutex held, or the
// reported error without it.
int enter_rmcp_routine(rm_lib_token_t token, rmi_error_disposition* disp) {
    // A first test that needs no mutex. The test is repeated under the mutex because rm_term may
    // unpublish the RMCP between the two.
    if (rmi_object_from_token(token, RMI_RMCP_MAGIC) == nullptr)
        return RMI_ERROR(disp, RMI_EINVALIDTOKEN);
    pthread_mutex_lock(&rmi_API.mutex);
    rmi_rmcp* rmcp = nullptr;
    // The null disposition leaves the caller's error to the RMI_ERROR below, which runs after the
    // mutex is released.
    if (check_rmcp_token(token, nullptr, &rmcp) != 0) {
        pthread_mutex_unlock(&rmi_API.mutex);
        return RMI_ERROR(disp, RMI_EINVALIDTOKEN);
    }
    return 0;
}

// QUIESCING still counts as running, so dispatching and class lookups go on until the quiesce is
// complete. QUIESCED gives RMI_EQUIESCED and any other state gives RMI_ENOTINIT.
int state_running(int32_t state, rmi_error_disposition* disp) {
    if (state == RMI_STATE_RUNNING || state == RMI_STATE_QUIESCING) return 0;
    return RMI_ERROR(disp, state == RMI_STATE_QUIESCED ? RMI_EQUIESCED : RMI_ENOTINIT);
}

// The caller holds the API mutex and sets the state to RMI_STATE_NONE afterwards. rm_term comes
// here after joining the scheduler, rm_init when the scheduler could not be started.
void cleanup_api_data() {
    rmi_API.cluster.cu_cluster_ID[0] = '\0';
    rmi_API.cluster.cu_cluster_name[0] = '\0';
    rmi_API.lock.slot = -1;
    // Unpublished before it goes: rmi_api_rmcp reads it without the mutex.
    rmi_rmcp* rmcp = rmi_API.rmcp;
    __atomic_store_n(&rmi_API.rmcp, nullptr, __ATOMIC_RELEASE);
    // The RMCP and its RCCPs were created from the database, so they go before it is freed.
    rmi_destroy_rmcp(rmcp);
    rmi_free_cdb(&rmi_API.cdb);
    rmi_API.scheduler_running = 0;
    rmi_API.server_state = 0;
    rmi_API.listen_fd = -1;
    rmi_API.dispatching_threads = 0;
    rmi_API.dispatch_ended = 0;
    // Closing the descriptor ends the file lock; from here on another process can take the
    // manager's name.
    rmi_release_RM_lock(&rmi_API.lock);
    rmi_shm().detach();
    rmi_purge_work_pool();
    // A later rm_init in the same process finds phase, outstanding and flags at 0 again.
    for (auto& s : rmi_sessions) {
        rmi_reset_session(&s);
        s.phase = 0;
        s.outstanding = 0;
        s.flags = 0;
    }
}

}  // namespace

// Can be called at the head of each entry point: later calls return at once, and concurrent first
// callers wait until one_time_init has returned.
void rmi_one_time_init() { pthread_once(&one_time_once, one_time_init); }

// Reports a recorded failure with the file and line where it arose, not those of the caller.
// rmi_one_time_init must have run first, since error_id is also 0 before that.
int rmi_init_check(rmi_error_disposition* disp) {
    if (rmi_one_time_init_status.error_id == 0) return 0;
    return rmi_set_error_condition(RMI_KIND_ID, disp, 0, rmi_one_time_init_status.file,
                                   rmi_version_text, rmi_one_time_init_status.line, "",
                                   RMI_EINTERNAL, 28);
}

void rmi_trace_register_component() {
    tr_register_component_1(RMI_TRACE_COMPONENT, rmi_trace_detail_levels, rmi_trace_categories, 9);
}

// An event owns two ids: id for the bare record and id + 1 for the one with values. rm_init passes
// 6 with two values, so levels 1 to 3 record 6, and level 4 and up record 7 with both values. A
// new event's id must therefore leave the next number free.
void rmi_trace_api(uint32_t id, int nvalues, uint64_t v1, uint64_t v2) {
    tr_detail_level_t level = rmi_trace_detail_levels[RMI_TR_API];
    if (level == 0) return;
    if (level < 4 || nvalues == 0)
        tr_record_id_1(RMI_TRACE_COMPONENT, id);
    else if (nvalues == 1)
        tr_record_uint64_1(RMI_TRACE_COMPONENT, id + 1, v1);
    else
        tr_record_uint64_2_1(RMI_TRACE_COMPONENT, id + 1, v1, v2);
}

void rmi_trace_object(uint32_t id, uint32_t value) {
    if (rmi_trace_detail_levels[RMI_TR_OBJECT] != 0)
        tr_record_uint32_1(RMI_TRACE_COMPONENT, id, value);
}

void rmi_trace_method(uint32_t id, uintptr_t method) {
    if (rmi_trace_detail_levels[RMI_TR_METHOD] != 0)
        tr_record_uint64_1(RMI_TRACE_COMPONENT, id, uint64_t(method));
}

// Cancellation is held off so that the thread cannot end in here while its caller still has the
// descriptor to close. The former state is restored on both outcomes.
int rmi_set_fd_cloexec(int fd, rmi_error_disposition* disp) {
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    int flags = fcntl(fd, F_GETFD);
    int rc = 0;
    // The flags already set are kept, and errno is saved at once because later calls may change
    // it.
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) rc = errno;
    pthread_setcancelstate(old_state, nullptr);
    return rc == 0 ? 0 : RMI_SYSCALL(disp, "fcntl", rc);
}

// Read for every request: without the mutex.  The pointer is stored under
// it, with release order, once the RMCP is whole (and cleared before the
// RMCP is destroyed).
rmi_rmcp* rmi_api_rmcp() { return __atomic_load_n(&rmi_API.rmcp, __ATOMIC_ACQUIRE); }

// The result is a snapshot that may be stale as soon as the mutex is released. rm_term therefore
// tests the state again under the mutex before it acts on it.
int32_t rmi_api_state() {
    pthread_mutex_lock(&rmi_API.mutex);
    int32_t state = rmi_API.state;
    pthread_mutex_unlock(&rmi_API.mutex);
    return state;
}

// Takes an exclusive record lock on a file named RM plus the manager's name; "abc" gives
// /var/qv/IW/lck/mc/RMabc. On success the open descriptor belongs to *lock until
// rmi_release_RM_lock closes it. On failure *lock stays at "not held" and no descriptor is left
// open.
int rmi_obtain_RM_lock(const rmi_cdb* cdb, const cu_cluster_info_t*, rmi_rm_lock* lock,
                       rmi_error_disposition* disp) {
    *lock = {0, -1, -1};
    static const char kDir[] = "/var/qv/IW/lck/mc";
    const char* name = cdb->rm->name;
    char path[4096];
    int len = std::snprintf(path, sizeof path, "%s/RM%s", kDir, name);
    // A slash in the name would lead the path out of kDir, so it is refused with the same error as
    // a path that does not fit.
    if (len < 0 || static_cast<size_t>(len) >= sizeof path || std::strchr(name, '/') != nullptr)
        return RMI_SYSCALL(disp, "open", ENAMETOOLONG);
    if (!lock_directory_sound(kDir)) return RMI_SYSCALL(disp, "open", EACCES);
    int fd = -1;
    // Without O_NONBLOCK a FIFO left at the lock's name would hold rm_init
    // until something opened it for reading; only a plain file is a lock.
    int rc = open_cloexec(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0660, disp,
                          &fd);
    if (rc != 0) return rc;
    struct stat st;
    // O_NOFOLLOW refuses a link, but a device or a FIFO with a reader can still open. The type is
    // read from the open descriptor, not the path, so it describes the very file that gets locked.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return RMI_SYSCALL(disp, "open", EINVAL);
    }
    // The hub opens the same file; the mode it expects does not depend on
    // our umask.
    fchmod(fd, 0660);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // The lock covers bytes 0 to 3. A record lock may reach past the end of a file, so a new,
    // empty file will do and nothing is written to it. Such a lock belongs to the process and ends
    // when the process closes any descriptor for the file, so the file must not be opened and
    // closed elsewhere while the lock is held.
    fl.l_len = 4;
    for (int attempt = 0; attempt < kLockTries;) {
        if (fcntl(fd, F_SETLK, &fl) == 0) {
            *lock = {1, fd, 0};
            return 0;
        }
        int err = errno;
        // An interrupted call is repeated without using up an attempt, which is why the loop
        // counts in its body.
        if (err == EINTR) continue;
        // POSIX lets a system report a lock held elsewhere as either EAGAIN or EACCES, so both
        // lead to another attempt.
        if (err != EAGAIN && err != EACCES) {
            close(fd);
            return RMI_SYSCALL(disp, "fnctl", err);
        }
        ++attempt;
        if (attempt < kLockTries)
            std::this_thread::sleep_for(qv::scaled_seconds(kLockRetrySeconds));
    }
    close(fd);
    return RMI_ERROR(disp, RMI_ELOCKED, name);
}

// A lock that is not held is left alone, so a second release has no effect. The file itself stays
// in the directory.
void rmi_release_RM_lock(rmi_rm_lock* lock) {
    if (!lock->held) return;
    close(lock->fd);
    *lock = {0, -1, -1};
}

namespace {

// A manager that ends (exit, a return from main) without rm_term would run
// the exit handlers and static destructors, among them the trace library's,
// under the scheduler thread still at work on them.  Registered after the
// trace library's handler, this one runs before it: the library is quiesced
// and the thread ended first, within a bound (a dispatching thread that
// never returns must not hold the exit).
constexpr int kExitQuiesceMs = 2000;

void quiesce_at_exit() {
    pthread_mutex_lock(&rmi_API.mutex);
    const int32_t state = rmi_API.state;
    // Moves the state as rm_quiesce would. If a quiesce is already under way, the request and the
    // bounded wait are still made.
    if (state == RMI_STATE_RUNNING) rmi_API.state = RMI_STATE_QUIESCING;
    const bool running = rmi_API.scheduler_running != 0;
    pthread_mutex_unlock(&rmi_API.mutex);
    // There is no thread to end if the library is not initialised or the scheduler is not running.
    if (state == RMI_STATE_NONE || !running) return;
    rmi_request_scheduler_quiesce();
    // The thread is joined only if its end was seen within 2000 ms; otherwise the exit goes on
    // without it.
    if (rmi_scheduler_wait_ended(kExitQuiesceMs)) rmi_scheduler_ended_join();
}

}  // namespace

// Returns 0 with *rmcp_token set, or an error with the token unwritten. The steps before the mutex
// work on local objects, so a failure there just discards what has been built. An earlier rm_init
// is noticed only under the mutex, after that work.
extern "C" int rm_init(const char* rm_name, int rm_version, rm_object_handle_t rmcp_handle,
                       rm_RMCP_methods_t* methods, rm_lib_token_t* rmcp_token) {
    rmi_one_time_init();
    rmi_trace_api(6, 2, reinterpret_cast<uintptr_t>(rm_name), static_cast<uint32_t>(rm_version));
    rmi_error_disposition disp = rmi_caller_disposition();
    // Each return below goes through leave, so that the exit is traced with its code.
    auto leave = [](int rc) {
        if (rc == 0) cu_set_no_error_1();
        rmi_trace_api(8, 1, static_cast<uint32_t>(rc));
        return rc;
    };
    int rc = rmi_init_check(&disp);
    if (rc != 0) return leave(rc);
    if (geteuid() != 0) return leave(RMI_ERROR(&disp, RMI_ENOAUTH));
    if (rm_name == nullptr) return leave(RMI_ERROR(&disp, RMI_ERMNOTFOUND, rm_name));
    if (methods == nullptr || rmcp_token == nullptr)
        return leave(RMI_ERROR(&disp, RMI_EINVALIDPARM));
    if (!cu_utf8_is_assumed_1()) return leave(RMI_INTERNAL(&disp));
    cu_cluster_info_t cluster{};
    if ((rc = cu_get_cluster_info_1(&cluster)) != 0) return leave(rc);

    rmi_cdb* cdb = nullptr;
    rc = rmi_load_cdb(&cdb, rm_name, static_cast<uint16_t>(rm_version), cluster.cu_cluster_ID,
                      &disp);
    if (rc != 0) return leave(rc);
    // A manager serving another database than the hub's would answer with
    // class and attribute ids the hub reads differently.
    if ((rc = rmi_validate_cdb_version(cdb, cluster.cu_cluster_ID, &disp)) != 0) {
        rmi_free_cdb(&cdb);
        return leave(rc);
    }
    rmi_rmcp* rmcp = nullptr;
    if ((rc = rmi_create_rmcp(&rmcp, rmcp_handle, methods, cdb, rm_version, &disp)) != 0) {
        rmi_free_cdb(&cdb);
        return leave(rc);
    }
    // class_count is the highest class id plus 1, so ids without a record lie in between. With
    // classes 3 and 7 the loop runs from 0 to 7 and creates two RCCPs.
    for (uint32_t cid = 0; cid < cdb->class_count; ++cid) {
        if (rmi_cdb_class_at(cdb, cid) == nullptr) continue;
        rmi_rccp* rccp = nullptr;
        if ((rc = rmi_create_rccp(&rccp, rmcp, cdb, static_cast<viz_resource_class_id_t>(cid),
                                  &disp)) != 0) {
            rmi_destroy_rmcp(rmcp);
            rmi_free_cdb(&cdb);
            return leave(rc);
        }
        ++rmcp->rccp_count;
    }

    // Two threads may both get this far. The first to publish wins; the other finds a state other
    // than NONE and discards its own objects.
    pthread_mutex_lock(&rmi_API.mutex);
    if (rmi_API.state != RMI_STATE_NONE) {
        rmi_free_cdb(&cdb);
        rmi_destroy_rmcp(rmcp);
        pthread_mutex_unlock(&rmi_API.mutex);
        return leave(RMI_ERROR(&disp, RMI_EALREADYINIT));
    }
    rmi_rm_lock lock;
    // The API mutex stays held during the repeated attempts, so other calls that need it wait as
    // well.
    if ((rc = rmi_obtain_RM_lock(cdb, &cluster, &lock, &disp)) != 0) {
        rmi_free_cdb(&cdb);
        rmi_destroy_rmcp(rmcp);
        pthread_mutex_unlock(&rmi_API.mutex);
        return leave(rc);
    }
    __atomic_store_n(&rmi_API.rmcp, rmcp, __ATOMIC_RELEASE);
    rmi_API.cdb = cdb;
    rmi_API.cluster = cluster;
    rmi_API.lock = lock;
    rmi_API.listen_fd = -1;
    rmi_API.descriptor = -1;
    rmi_API.server_state = 0;
    rmi_API.scheduler_running = 0;
    rmi_API.dispatching_threads = 0;
    rmi_API.dispatch_ended = 0;
    rmi_API.state = RMI_STATE_RUNNING;
    pthread_mutex_unlock(&rmi_API.mutex);
    // The record is already published here, so a failure has to go through cleanup_api_data, which
    // also gives up the lock file. With the state back at NONE, rm_init can be called again.
    if ((rc = rmi_start_scheduler(&disp)) != 0) {
        pthread_mutex_lock(&rmi_API.mutex);
        cleanup_api_data();
        rmi_API.state = RMI_STATE_NONE;
        pthread_mutex_unlock(&rmi_API.mutex);
        return leave(rc);
    }
    // A static initialiser runs once per process, so repeated rm_init and rm_term cycles register
    // the handler a single time.
    static const bool at_exit = (std::atexit(quiesce_at_exit), true);
    (void)at_exit;
    *rmcp_token = rmcp->base.token;
    return leave(0);
}

// Starts the quiesce and returns without waiting for its end; rm_term completes it. A repeated
// call while QUIESCING succeeds.
extern "C" int rm_quiesce(rm_lib_token_t rmcp_token) {
    rmi_one_time_init();
    rmi_trace_api(10, 1, reinterpret_cast<uintptr_t>(rmcp_token));
    rmi_error_disposition disp = rmi_caller_disposition();
    int rc = rmi_init_check(&disp);
    bool wake = false;
    if (rc == 0) {
        pthread_mutex_lock(&rmi_API.mutex);
        switch (rmi_API.state) {
            case RMI_STATE_RUNNING:
                rmi_API.state = RMI_STATE_QUIESCING;
                wake = true;
                break;
            case RMI_STATE_QUIESCING:
                break;
            case RMI_STATE_NONE:
                rc = RMI_ENOTINIT;
                break;
            default:
                rc = RMI_EQUIESCED;
                break;
        }
        pthread_mutex_unlock(&rmi_API.mutex);
        if (rc != 0) rc = RMI_ERROR(&disp, rc);
    }
    // Of several concurrent callers, just the one that moved the state out of RUNNING sends the
    // request, after releasing the mutex.
    if (wake) rmi_request_scheduler_quiesce();
    if (rc == 0) cu_set_no_error_1();
    rmi_trace_api(12, 1, static_cast<uint32_t>(rc));
    return rc;
}

// Tears the library down after rm_quiesce. While it is RUNNING, or QUIESCING with work still
// active, the answer is RMI_ENOTQUIESCED and the published record stays, so the caller can try
// again.
extern "C" int rm_term(rm_lib_token_t rmcp_token) {
    rmi_one_time_init();
    rmi_trace_api(14, 1, reinterpret_cast<uintptr_t>(rmcp_token));
    rmi_error_disposition disp = rmi_caller_disposition();
    int rc = rmi_init_check(&disp);
    if (rc == 0) {
        // The quiesce is complete once the scheduler has ended and no thread
        // is inside the dispatcher; no dispatching thread has to come by.
        bool ended = rmi_api_state() == RMI_STATE_QUIESCING && rmi_scheduler_ended_join();
        pthread_mutex_lock(&rmi_API.mutex);
        // The state is tested again because it was first read before this mutex was taken, and
        // another thread may have changed it since.
        if (ended && rmi_API.state == RMI_STATE_QUIESCING && rmi_API.dispatching_threads == 0)
            rmi_API.state = RMI_STATE_QUIESCED;
        if (rmi_API.state == RMI_STATE_QUIESCED) rmi_scheduler_join();
        switch (rmi_API.state) {
            case RMI_STATE_QUIESCED:
                cleanup_api_data();
                rmi_API.state = RMI_STATE_NONE;
                break;
            case RMI_STATE_NONE:
                rc = RMI_ENOTINIT;
                break;
            case RMI_STATE_RUNNING:
            case RMI_STATE_QUIESCING:
                rc = RMI_ENOTQUIESCED;
                break;
            default:
                RMI_TRACE_INCONSISTENCY(rmi_API.state);
                rc = RMI_EINTERNAL;
                break;
        }
        pthread_mutex_unlock(&rmi_API.mutex);
        // The switch just picks a code; it is reported here, once the mutex is released.
        if (rc == RMI_EINTERNAL)
            rc = RMI_INTERNAL(&disp);
        else if (rc != 0)
            rc = RMI_ERROR(&disp, rc);
    }
    if (rc == 0) cu_set_no_error_1();
    rmi_trace_api(16, 1, static_cast<uint32_t>(rc));
    return rc;
}

// ---- library routines of the RMCP table ---------------------------------

int rmi_DispatchRequests(rm_lib_token_t token, rm_dispatch_opts_t option) {
    rmi_error_disposition disp = rmi_caller_disposition();
    // The unsigned cast also catches negative options: -1 becomes 4294967295, which is above
    // RM_DISPATCH_WAIT.
    if (static_cast<uint32_t>(option) > RM_DISPATCH_WAIT) return RMI_ERROR(&disp, RMI_EINVALIDPARM);
    if (rmi_object_from_token(token, RMI_RMCP_MAGIC) == nullptr)
        return RMI_ERROR(&disp, RMI_EINVALIDTOKEN);
    pthread_mutex_lock(&rmi_API.mutex);
    // Inside the locked part -1 stands for a wrong state and -2 for a wrong token. The error for
    // the caller is raised after the unlock, from the copied state.
    int rc = state_running(rmi_API.state, nullptr) != 0 ? -1 : 0;
    int32_t state = rmi_API.state;
    rmi_rmcp* rmcp = nullptr;
    if (rc == 0) rc = check_rmcp_token(token, nullptr, &rmcp) != 0 ? -2 : 0;
    if (rc != 0) {
        pthread_mutex_unlock(&rmi_API.mutex);
        return rc == -1 ? state_running(state, &disp) : RMI_ERROR(&disp, RMI_EINVALIDTOKEN);
    }
    // Raised in the same locked section as the state check. rm_term tests the count under this
    // mutex, so it cannot tear the library down between the check and the count.
    ++rmi_API.dispatching_threads;
    pthread_mutex_unlock(&rmi_API.mutex);
    rc = rmi_dispatcher(option);
    if (rc == RMI_EQUIESCED) return RMI_ERROR(&disp, RMI_EQUIESCED);
    cu_set_no_error_1();
    return 0;
}

// Tests the pointer, the token and the state in that order, and ends in an error even when they
// are all valid; *descriptor is not written.
int rmi_GetDescriptor(rm_lib_token_t token, int32_t* descriptor) {
    rmi_error_disposition disp = rmi_caller_disposition();
    if (descriptor == nullptr) return RMI_ERROR(&disp, RMI_EINVALIDPARM);
    int rc = enter_rmcp_routine(token, &disp);
    if (rc != 0) return rc;
    // enter_rmcp_routine returned with the mutex held, so the state is copied and the mutex
    // released before any error is raised.
    int32_t state = rmi_API.state;
    pthread_mutex_unlock(&rmi_API.mutex);
    if ((rc = state_running(state, &disp)) != 0) return rc;
    // No descriptor is ever handed out, whether or not a thread is inside
    // the dispatcher: the library's threads wake the dispatching threads
    // themselves.
    return RMI_ERROR(&disp, RM_ENOSERVICE);
}

int rmi_FreeDescriptor(rm_lib_token_t token, int32_t descriptor) {
    rmi_error_disposition disp = rmi_caller_disposition();
    int rc = enter_rmcp_routine(token, &disp);
    if (rc != 0) return rc;
    if (rc == 0 && rmi_API.state != RMI_STATE_QUIESCING) rc = RMI_ENOTQUIESCED;
    if (rc == 0 && descriptor == rmi_API.descriptor) {
        rmi_API.descriptor = -1;
        rc = RM_ENOSERVICE;
    }
    pthread_mutex_unlock(&rmi_API.mutex);
    if (rc != 0) return RMI_ERROR(&disp, rc);
    cu_set_no_error_1();
    return 0;
}

// Compares names in order of class id. A null argument is reported before a wrong state, and a
// wrong state before an unknown name.
int rmi_GetResourceClassId(rm_lib_token_t token, const char* name,
                           viz_resource_class_id_t* class_id) {
    rmi_error_disposition disp = rmi_caller_disposition();
    int rc = enter_rmcp_routine(token, &disp);
    if (rc != 0) return rc;
    if (name == nullptr || class_id == nullptr) rc = RMI_EINVALIDPARM;
    int32_t state = rmi_API.state;
    bool found = false;
    // The mutex is held across the search, so rm_term cannot free the database under it.
    if (rc == 0 && state_running(state, nullptr) == 0) {
        for (uint32_t c = 0; c < rmi_API.cdb->class_count && !found; ++c) {
            const rmi_cdb_class* def = rmi_cdb_class_at(rmi_API.cdb, c);
            if (def != nullptr && std::strcmp(def->name, name) == 0) {
                *class_id = def->class_id;
                found = true;
            }
        }
    }
    pthread_mutex_unlock(&rmi_API.mutex);
    if (rc != 0) return RMI_ERROR(&disp, rc);
    if ((rc = state_running(state, &disp)) != 0) return rc;
    if (!found) return RMI_ERROR(&disp, RM_EINVALIDCLASSNAME);
    cu_set_no_error_1();
    return 0;
}

// Copies the name with its terminating zero, which size has to count. The name "Disk" needs a size
// of 5; with 4 the result is RMI_EBUFTOOSMALL and nothing is written.
int rmi_GetResourceClassName(rm_lib_token_t token, viz_resource_class_id_t class_id, char* buffer,
                             uint32_t size) {
    rmi_error_disposition disp = rmi_caller_disposition();
    int rc = enter_rmcp_routine(token, &disp);
    if (rc != 0) return rc;
    int32_t state = rmi_API.state;
    if (rc == 0 && state_running(state, nullptr) == 0) {
        const rmi_cdb_class* def = rmi_cdb_class_at(rmi_API.cdb, class_id);
        if (def == nullptr) {
            rc = RM_EINVALIDCLASSID;
        } else if (buffer == nullptr || size < std::strlen(def->name) + 1) {
            rc = buffer == nullptr ? RMI_EINVALIDPARM : RMI_EBUFTOOSMALL;
        } else {
            std::memcpy(buffer, def->name, std::strlen(def->name) + 1);
        }
    }
    pthread_mutex_unlock(&rmi_API.mutex);
    // rc is still 0 if the state made the lookup above be skipped; state_running then supplies the
    // error.
    if (rc == 0 && (rc = state_running(state, &disp)) != 0) return rc;
    if (rc != 0) return RMI_ERROR(&disp, rc);
    cu_set_no_error_1();
    return 0;
}
