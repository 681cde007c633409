/*
 * Runs one daemon object under the system resource controller: init prepares directories, limits
 * and trace, registers the stub functions and calls dae_init, after which handleSRC waits for
 * requests. A controller request reaches a stub, which finds the object through the global pointer
 * pCDaemon and calls the matching method. Stop methods don't end the loop themselves; they store
 * an exit code and the exiting flag, which handleSRC checks before each wait. State is kept in
 * DaemonData, part of which is written from a signal handler. init must finish before handleSRC is
 * called, or handleSRC throws.
 */
#include "telk_base/CDaemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "dae/dae.h"
#include "ringlog/ringlog.h"
#include "subsysctl/srcctl.h"
#include "telk_base/CException.h"
#include "telk_base/CTraceComponent.h"
#include "telk_base/FSDirectoryInfo.h"
#include "working_space.h"

namespace telk_base {

// The object the stubs act on, or null when there is none. init sets it; the destructor or
// stubStopCancel clears it. It is atomic because the SIGTERM handler reads it too.
std::atomic<CDaemon*> pCDaemon{nullptr};

namespace {

// Ids this class passes to its trace component with each record.
enum : unsigned int {
    kTrInit = 7,
    kTrStopNormal = 9,
    kTrStopForce = 10,
    kTrTraceOnShort = 12,
    kTrTraceOnLong = 13,
    kTrTraceOff = 14,
    kTrRefresh = 15,
    kTrStatus = 16,
    kTrOther = 17,
    kTrOtherData = 18,
    kTrSelectFailed = 85,
    kTrTimedOut = 86,
};

constexpr size_t kPathMax = 4095;
constexpr int kReplySize = 474;
// srcstop answers: asked to stop, already stopping, not running.
constexpr int kSrcStopAsked = -9044;
// subsyshalt counts this answer and its two neighbours as success, since in each case the
// subsystem is stopped or on its way there.
constexpr int kSrcStopping = -9006;
constexpr int kSrcNotRunning = -9004;
// A controller that does not answer is asked again a few times, waiting
// longer each time, rather than for ever.
constexpr int kStopAttempts = 5;

// The copy comes from strdup, so it must be released with free, not delete.
char* copyString(const char* s) {
    char* c = strdup(s);
    if (c == nullptr) throw CNoMemory();
    return c;
}

}  // namespace

// The volatile members are shared between the loop and the stop path, which may run inside a
// signal handler. The two strings and the trace component are owned here and released by the
// CDaemon destructor.
struct DaemonData {
    volatile int exitCode;
    volatile int exiting;
    volatile pthread_t loopThread;
    int initialised;
    // Kept from init so that switchDirectories can prepare a new pair of directories with the same
    // limits.
    long spaceLimit;
    unsigned int traceSize;
    CTraceComponent* trace;
    char* specification;
    char* detailedSpecification;
    // init passes the addresses of this table and of descriptor to the dae library, so both live
    // here rather than on init's stack.
    dae_req_sock_t handlers;
    int descriptor;
    dae_parent_t startModes;
    volatile int ignoreStop;
    std::string traceFile;
    // The loop's wake-up pipe: the SIGTERM handler writes a byte, so a stop
    // that comes after the loop looked at the exiting flag and before it
    // waits is still seen (a signal alone may be handled just then and wake
    // nothing).  -1 until the loop makes it.
    volatile int wakeRead = -1;
    volatile int wakeWrite = -1;
};

// ---- controller stubs ---------------------------------------------------------

void stubStopNormal() {
    // The pointer is loaded once, so the null check and the call use the same object. The other
    // stubs follow this pattern, and with no daemon a request does nothing.
    if (CDaemon* d = pCDaemon.load()) d->stopNormal();
}
void stubStopForce() {
    if (CDaemon* d = pCDaemon.load()) d->stopForce();
}
void stubStopCancel(int signal) {
    if (CDaemon* d = pCDaemon.load()) {
        d->stopCancel(signal);
        // From here on the other stubs find no daemon and return without acting; the loop leaves
        // through the exiting flag already set.
        pCDaemon.store(nullptr);
    }
}
void stubTraceOn(int longTrace) {
    if (CDaemon* d = pCDaemon.load()) d->traceOn(longTrace);
}
void stubTraceOff() {
    if (CDaemon* d = pCDaemon.load()) d->traceOff();
}
void stubRefresh() {
    if (CDaemon* d = pCDaemon.load()) d->refresh();
}
void stubGetStatus() {
    if (CDaemon* d = pCDaemon.load()) d->getStatus();
}
int stubOtherRequest(int code, int parm1, int parm2, char* data, int length) {
    if (CDaemon* d = pCDaemon.load())
        return d->otherRequest(static_cast<short>(code), static_cast<short>(parm1),
                               static_cast<short>(parm2), data, length);
    return 0;
}

// ---- construction -------------------------------------------------------------

CDaemon::CDaemon() : pItsData(new (std::nothrow) DaemonData{}) {
    // The empty braces zero the members that have no initializer, so before init the initialised
    // flag is 0 and the destructor meets null pointers only.
    if (pItsData == nullptr) throw CNoMemory();
    // 0 is a valid descriptor, so -1 stands for none; handleSRC polls only values of 0 or more.
    pItsData->descriptor = -1;
    const char* debug = getenv("DAE_DEBUG");
    if (debug != nullptr && strcmp(debug, "stop") == 0) dae_pause_for_debugger();
}

CDaemon::~CDaemon() {
    DaemonData* d = pItsData;
    d->initialised = 0;
    if (d->wakeRead >= 0) close(d->wakeRead);
    if (d->wakeWrite >= 0) close(d->wakeWrite);
    free(d->specification);
    free(d->detailedSpecification);
    if (d->trace != nullptr) CTraceManager::deleteComponent(d->trace);
    // The exchange clears the global pointer only if it still names this object, so destroying one
    // daemon doesn't unhook another. It needs a local variable because a failed exchange
    // overwrites its expected value.
    CDaemon* self = this;
    pCDaemon.compare_exchange_strong(self, nullptr);
    delete d;
}

int CDaemon::ManageWorkingSpace(const char* runDir, const char* logDir, long spaceLimit,
                                unsigned int traceSize) {
    return manageWorkingSpace(runDir, logDir, spaceLimit, traceSize);
}

void CDaemon::openTraceFile(const char* logDir) {
    size_t len = strlen(logDir);
    // The 2 leaves room for an added slash and a terminating NUL; the slash is counted even when
    // logDir already ends in one.
    if (len + lenTraceFileName + 2 > kPathMax) throw CPathTooLong();
    std::string name = logDir;
    if (len == 0 || logDir[len - 1] != '/') name += '/';
    name += theTraceFileName;
    int rc = tr_set_filename_1(name.c_str());
    // No room for the trace file: the daemon runs without one.
    if (rc != 0 && rc != TR_NO_SPACE) throw CException(rc);
    // The name is remembered even after TR_NO_SPACE, because init opens the trace file again by
    // this name if dae_init changes the process.
    pItsData->traceFile = name;
}

void CDaemon::init(const char* runDir, const char* logDir, unsigned int traceSize, long spaceLimit,
                   const char* specification, const char* detailedSpecification) {
    DaemonData* d = pItsData;
    struct stat st;
    if (runDir == nullptr || stat(runDir, &st) != 0) throw CNoRuntimeDir();
    int rc = chdir(runDir);
    if (rc != 0) throw CBadCd(rc);

    // Lift the limits.  The core size keeps its hard limit: whoever starts
    // the daemon decides how large (or whether) a core may be, and only the
    // soft limit is raised to it.
    for (int resource = 0; resource <= 10; ++resource) {
        struct rlimit lim;
        if (resource == RLIMIT_CORE) {
            if (getrlimit(RLIMIT_CORE, &lim) == 0) {
                lim.rlim_cur = lim.rlim_max;
                setrlimit(RLIMIT_CORE, &lim);
            }
            continue;
        }
        lim.rlim_cur = lim.rlim_max = RLIM_INFINITY;
        // The result is ignored on purpose of the loop: raising a hard limit needs privilege, and
        // a refused resource simply keeps its limits while the next one is tried.
        setrlimit(resource, &lim);
    }

    d->exiting = 0;
    d->trace = nullptr;
    d->loopThread = 0;
    d->specification = d->detailedSpecification = nullptr;
    d->startModes = 0;
    d->descriptor = -1;
    d->spaceLimit = spaceLimit;
    d->traceSize = traceSize;
    d->ignoreStop = 0;

    ManageWorkingSpace(runDir, logDir, spaceLimit, traceSize);
    openTraceFile(logDir);
    rc = tr_set_size_1(traceSize);
    if (rc != 0 && rc != TR_NO_SPACE) throw CTraceLibError(rc);
    if (specification == nullptr || detailedSpecification == nullptr) throw CInvalidParameter();
    // Both texts are copied because traceOn switches between them long after init has returned.
    d->specification = copyString(specification);
    d->detailedSpecification = copyString(detailedSpecification);
    tr_set_trace_levels_1(specification);

    // The component must exist before any handler can run, since the stop, trace and status
    // methods record through it without a null check.
    d->trace = CTraceManager::newComponent("_SDK", nullptr, 3);
    d->trace->recordId(kTraceInfo, 1, kTrInit);

    d->handlers.dae_stop_normal = stubStopNormal;
    d->handlers.dae_stop_forced = stubStopForce;
    d->handlers.dae_stop_cancel = stubStopCancel;
    d->handlers.dae_trace_begin = stubTraceOn;
    d->handlers.dae_trace_end = stubTraceOff;
    d->handlers.dae_refresh = stubRefresh;
    d->handlers.dae_long_status = stubGetStatus;
    d->handlers.dae_other_req = stubOtherRequest;
    d->descriptor = -1;
    dae_init_SRC_sock(&d->descriptor, &d->handlers, 0);
    dae_init_keep_files_open(DAE_P_SRC);
    dae_init_keep_files_open(DAE_P_OTHER);
    d->startModes = DAE_P_SRC | DAE_P_OTHER;
    // Published before dae_init, so that a handler called from that point on already finds the
    // object.
    pCDaemon.store(this);

    dae_error_detail_t detail;
    memset(&detail, 0, sizeof detail);
    pid_t before = getpid();
    rc = dae_init(&d->startModes, &detail);
    if (rc != 0)
        throw CException("dae_init", rc, __LINE__, __FILE_NAME__, d->trace, 0, kTraceExceptions, 1);
    // A daemon that moved into a child process of its own lost the trace
    // file with the fork (a forked child never writes into its parent's
    // mapping): open it again, as the process that now owns it.
    if (getpid() != before && !d->traceFile.empty()) tr_set_filename_1(d->traceFile.c_str());

    if (chdir(runDir) != 0) {
        // dae_init moved to "/"; staying there is harmless.
    }
    // Files created from now on lose write permission for group and others: a requested mode of
    // 0666 becomes 0644.
    umask(022);
    // Set last, so an exception in any earlier step leaves handleSRC refusing to run.
    d->initialised = 1;
}

// ---- the request loop ---------------------------------------------------------

int CDaemon::handleSRC(int timeout) {
    DaemonData* d = pItsData;
    if (!d->initialised) {
        if (d->trace == nullptr) throw CException(1);
        throw CException("CDaemon::handleSRC", 1, __LINE__, __FILE_NAME__, d->trace, 0,
                         kTraceExceptions, 1);
    }
    // stopCancel needs this to pass on a SIGTERM that was delivered to another thread.
    d->loopThread = pthread_self();
    if (d->wakeRead < 0) {
        int fds[2];
        // Non-blocking at both ends: the signal handler must not hang on a full pipe, and the
        // drain loop below must end when the pipe is empty. If the pipe can't be made, both ends
        // stay -1 and a stop is noticed through an interrupted poll.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            d->wakeRead = fds[0];
            d->wakeWrite = fds[1];
        }
    }
    struct timeval deadline {};
    // The timeout is in microseconds, and 0 or less means no limit. A fixed end time is computed
    // once, so serving requests doesn't extend it. With 2500000 at 10 s 700000 us, the sum is 12 s
    // 1200000 us, which the carry turns into 13 s 200000 us.
    if (timeout > 0) {
        gettimeofday(&deadline, nullptr);
        deadline.tv_sec += timeout / 1000000;
        deadline.tv_usec += timeout % 1000000;
        if (deadline.tv_usec >= 1000000) {
            deadline.tv_sec += 1;
            deadline.tv_usec -= 1000000;
        }
    }
    bool firstPass = true;
    while (!d->exiting) {
        struct timeval remaining {
        }, *wait = nullptr;
        if (timeout > 0) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            remaining.tv_sec = deadline.tv_sec - now.tv_sec;
            remaining.tv_usec = deadline.tv_usec - now.tv_usec;
            // Borrow a second when the microseconds go negative: from 12 s 900000 us to 13 s
            // 200000 us gives 1 s and -700000 us, which becomes 0 s 300000 us.
            if (remaining.tv_usec < 0) {
                remaining.tv_sec -= 1;
                remaining.tv_usec += 1000000;
            }
            if (remaining.tv_sec < 0) {
                // A very short timeout may have run out before the first wait. That pass still
                // polls once with zero time, so a request already pending is served before ETIME
                // can be reported.
                if (!firstPass) {
                    if (d->trace->getDetailLevel(kTraceInfo) > 2)
                        d->trace->recordId(kTraceInfo, 1, kTrTimedOut);
                    errno = ETIME;
                    return -1;
                }
                remaining.tv_sec = remaining.tv_usec = 0;
            }
            wait = &remaining;
        }
        firstPass = false;
        // poll, not select: it has no descriptor limit, and the thread
        // sanitizer runs a signal handler at once only in calls it wraps.
        struct pollfd fds[2];
        // Slots are filled without gaps, and request and wakeAt remember which slot each
        // descriptor got, or -1. Without a request descriptor, the pipe takes slot 0.
        nfds_t count = 0;
        int request = -1, wakeAt = -1;
        if (d->descriptor >= 0) {
            fds[count] = {d->descriptor, POLLIN, 0};
            request = int(count++);
        }
        const int wake = d->wakeRead;
        if (wake >= 0) {
            fds[count] = {wake, POLLIN, 0};
            wakeAt = int(count++);
        }
        int ms = -1;
        if (wait != nullptr) {
            const long long us = (long long)wait->tv_sec * 1000000 + wait->tv_usec;
            // Rounded up, so that 1 us left becomes 1 ms. Rounding down would give 0 and make the
            // loop spin until the deadline passed.
            ms = int((us + 999) / 1000);
        }
        int n = poll(fds, count, ms);
        if (n < 0) {
            // errno is saved before the trace call, which could change it, and is put back for the
            // caller. EINTR is not a failure: the loop goes round, checks the exiting flag and
            // works out the remaining time afresh.
            int e = errno, result = n;
            d->trace->recordData(kTraceInfo, 1, kTrSelectFailed, 2u, &result, 4, &e, 4);
            if (e != EINTR) {
                errno = e;
                return -1;
            }
            continue;
        }
        if (n > 0 && wakeAt >= 0 && fds[wakeAt].revents != 0) {
            char drained[64];
            // Unread bytes would make every later poll return at once. This matters when the
            // ignore flag is set, as the handler writes its byte but the loop carries on.
            while (read(wake, drained, sizeof drained) > 0) {
            }
        }
        if (n > 0 && request >= 0 && fds[request].revents != 0) dae_SRC_req();
    }
    return d->exitCode;
}

// Serves a request directly, without handleSRC's wait or its check of the exiting flag; a caller
// can ask isExiting afterwards.
void CDaemon::doRequest() { dae_SRC_req(); }

int CDaemon::printShortStatus() { return dae_status_short(); }

int CDaemon::printString(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int rc = dae_inform_vprintf(format, ap);
    va_end(ap);
    return rc;
}

void CDaemon::setExitCode(int code) {
    // With the flag set, a stop request is still traced by its handler but changes neither the
    // code nor the exiting flag.
    if (pItsData->ignoreStop) return;
    // The code goes in before the flag, because handleSRC leaves its loop on the flag and then
    // returns the code.
    pItsData->exitCode = code;
    pItsData->exiting = 1;
}

int CDaemon::isExiting() { return pItsData->exiting; }

void CDaemon::setIgnoreStopFlag(int flag) { pItsData->ignoreStop = flag; }

// Ends the process at once through exit, whatever the ignore flag says; handleSRC doesn't return
// and objects on the stack are not destroyed.
void CDaemon::stopExecution(int status) { exit(status); }

// ---- default handlers ---------------------------------------------------------

void CDaemon::stopNormal() {
    pItsData->trace->recordId(kTraceInfo, 1, kTrStopNormal);
    setExitCode(0);
}

void CDaemon::stopForce() {
    pItsData->trace->recordId(kTraceInfo, 1, kTrStopForce);
    setExitCode(0);
}

// Runs as the SIGTERM handler: plain stores, a write to the loop's wake-up
// pipe and pthread_kill only.
void CDaemon::stopCancel(int) {
    // The handler may interrupt code that is about to read errno, so the value is restored after
    // the write.
    const int saved = errno;
    setExitCode(0);
    // A full pipe makes the write fail, which does no harm: the bytes already in it wake the loop.
    if (const int wake = pItsData->wakeWrite; wake >= 0) {
        const char byte = 1;
        (void)!write(wake, &byte, 1);
    }
    errno = saved;
    pthread_t loop = pItsData->loopThread;
    // Signals the loop's thread so that a blocked poll returns with EINTR. When the handler
    // already runs on that thread this is skipped, otherwise it would keep signalling itself.
    if (loop != 0 && !pthread_equal(loop, pthread_self())) pthread_kill(loop, SIGTERM);
}

void CDaemon::traceOn(int longTrace) {
    DaemonData* d = pItsData;
    if (longTrace > 0) {
        // Recorded before the switch, so the entry is judged by the old trace levels; traceOff
        // keeps the same order.
        d->trace->recordId(kTraceInfo, 1, kTrTraceOnLong);
        tr_set_trace_levels_1(d->detailedSpecification);
    } else {
        d->trace->recordId(kTraceInfo, 1, kTrTraceOnShort);
        tr_set_trace_levels_1(d->specification);
    }
}

void CDaemon::traceOff() {
    pItsData->trace->recordId(kTraceInfo, 1, kTrTraceOff);
    tr_set_trace_levels_1("*:*=0");
}

void CDaemon::refresh() { pItsData->trace->recordId(kTraceInfo, 1, kTrRefresh); }

void CDaemon::getStatus() { pItsData->trace->recordId(kTraceInfo, 1, kTrStatus); }

int CDaemon::otherRequest(short code, short, short, const void* data, int length) {
    DaemonData* d = pItsData;
    d->trace->recordInt32(kTraceInfo, 1, kTrOther, code);
    // Other codes are traced and answered with 0.
    if (code != kRequestTraceDetail && code != kRequestDebugControl) return 0;
    // The request's data need not end with a NUL: take a terminated copy.
    std::string text;
    if (data != nullptr && length > 0)
        text.assign(static_cast<const char*>(data),
                    strnlen(static_cast<const char*>(data), static_cast<size_t>(length)));
    if (code == kRequestTraceDetail) {
        if (!text.empty()) d->trace->recordString(kTraceInfo, 1, kTrOtherData, text.c_str());
        // The callee gets a terminated, writable buffer even when no data came. Five bytes holding
        // ab, a NUL and cd arrive as ab.
        return traceDetail(text.data());
    }
    return debugControl(text.data());
}

int CDaemon::traceDetail(char* specification) {
    tr_set_trace_levels_1(specification);
    return 0;
}

int CDaemon::debugControl(char*) { return 0; }

// ---- directories and stopping our own subsystem ---------------------------------

void CDaemon::switchDirectories(const char* runDir, const char* logDir) {
    DaemonData* d = pItsData;
    struct stat st;
    if (runDir == nullptr || logDir == nullptr || stat(runDir, &st) != 0 || stat(logDir, &st) != 0)
        throw CInvalidParameter();
    // Reached only when both directories exist, so a bad argument leaves the present directories
    // and trace file as they were.
    ManageWorkingSpace(runDir, logDir, d->spaceLimit, d->traceSize);
    openTraceFile(logDir);
    int rc = chdir(runDir);
    if (rc != 0) throw CBadCd(rc);
}

int CDaemon::subsyshalt(const char* subsystem) {
    int rc = 0;
    unsigned int pause = 1;
    for (int attempt = 1; attempt <= kStopAttempts; ++attempt) {
        char reply[kReplySize];
        // Set again for each attempt, because srcstop receives its address and may change it.
        short replen = kReplySize;
        rc = srcstop("", subsystem, 0, 0, &replen, reply, 0);
        // Only a missing reply is worth another try. The pauses are 1, 2, 4 and 8 seconds, so five
        // unanswered attempts sleep 15 seconds in total, with none after the last, and SRC_NORPLY
        // is then returned.
        if (rc != SRC_NORPLY) break;
        if (attempt < kStopAttempts) {
            sleep(pause);
            pause *= 2;
        }
    }
    if (rc == kSrcStopAsked || rc == kSrcStopping || rc == kSrcNotRunning) return 0;
    return rc;
}

}  // namespace telk_base
