// The daemon shell: start-up, the controller loop with the initialisation
// thread, long status and debug control.
#include "rmf/RMDaemon.h"

#include <limits.h>
#include <locale.h>
#include <malloc.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <string>

#include "heapstat/heapstat.h"
#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_info.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "telk_base/CException.h"
#include "telk_base/CTraceComponent.h"

namespace telk_rmf {

// Runs the life of a resource manager's daemon process. Construction kills leftovers of an earlier
// run, reads the cluster's data, sets up the log and run directories and publishes the object in
// this pointer as its last act. Slow set-up can go to an initialisation thread, whose failure
// handleSRC() rethrows on the controller's thread. Status requests print under the control point's
// lock, and debug options decide how much of the memory report appears. Nearly all state sits in
// one RMDaemonData block; just the status text has a mutex of its own.
RMDaemon* pRMDaemon = nullptr;

namespace {

const char kFile[] = "SDK/rmf/RMDaemon";
constexpr size_t kPathMax = 4096;

enum : unsigned int { kMemMap = 1, kAllocs = 2 };

void Id(unsigned id) {
    // The trace component may be null, as when a daemon is destroyed or stopped without tracing,
    // so every plain record goes through this test.
    if (pRmfTrace != nullptr) pRmfTrace->recordId(kRmfInfo, 1, id);
}

// "/var/qv/<cluster>/{log,run}/mc/<rm>"; over-long paths are refused.
std::string DaemonDir(const char* kind, const char* cluster, const char* rm) {
    char buffer[kPathMax];
    const int n = snprintf(buffer, sizeof buffer, "/var/qv/%s/%s/mc/%s", cluster, kind, rm);
    // snprintf returns the length the whole path would need, without the terminator. A result of
    // 4096 therefore no longer fits the 4096-byte buffer and is refused, while 4095 still passes.
    // For kind "log", cluster "IW" and name "X" the path is "/var/qv/IW/log/mc/X".
    if (n < 0 || size_t(n) >= sizeof buffer) throw RMPathTooLong();
    return buffer;
}

// The first word of a command name.
std::string FirstWord(const char* comm) {
    while (*comm == ' ' || *comm == '\t') ++comm;
    size_t n = 0;
    while (comm[n] != '\0' && comm[n] != ' ' && comm[n] != '\t' && comm[n] != '\n') ++n;
    // "  abc -d" gives "abc"; a name that is empty or all blanks gives an empty string, which
    // cleanup_threads() takes as not found.
    return std::string(comm, n);
}

// An inode number is unique within one file system only, hence the device test too. Two paths to
// one program file match; a new file put in place of the old one does not.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Allocated with calloc and released with free, so its members must stay plain data: no
// constructor or destructor runs for them. The zero fill supplies the null thread and status
// pointers and the cleared debug flags that the methods test for.
struct RMDaemonData {
    cu_cluster_info_t itsClusterInfo;
    RMInitThread* pItsInitThread;
    char* pItsStatusString;
    unsigned int itsClusterAware;
    char* pItsRmName;
    struct timeval itsStartTime;
    unsigned int itsDebugFlags;
    unsigned int itsAllocThreshold;
};

// ---- leftovers of an earlier run ------------------------------------------------

void cleanup_threads(int** pids, unsigned int* count) {
    unsigned int n = 0, room = 0;
    int* list = nullptr;
    struct stat ownExe;
    const bool haveExe = stat("/proc/self/exe", &ownExe) == 0;
    const uid_t ownUid = getuid();
    const pid_t self = getpid();
    std::string name;
    // The process table is read again after each pass that killed something, until a pass finds no
    // new match. If the own program file cannot be examined, nothing is compared and nothing is
    // killed.
    for (bool again = haveExe; again;) {
        again = false;
        unsigned int procCount = 0;
        cu_proc_info_t* procs = nullptr;
        if (cu_get_procs_1(&procCount, &procs) != 0) break;
        // The own command name is looked up once, in the first table read; without it no other
        // process can be matched, so the search ends.
        if (name.empty()) {
            for (unsigned i = 0; i < procCount; ++i)
                if (procs[i].cu_pid == self) name = FirstWord(procs[i].cu_comm);
            if (name.empty()) {
                free(procs);
                break;
            }
        }
        for (unsigned i = 0; i < procCount; ++i) {
            const cu_proc_info_t& p = procs[i];
            if (p.cu_ppid != 1 || p.cu_pid == self || FirstWord(p.cu_comm) != name) continue;
            // Threads no longer outlive their process: only a stranger can
            // match by name alone.  The same program of the same user it is.
            struct stat exe;
            const std::string link = "/proc/" + std::to_string(p.cu_pid) + "/exe";
            // stat follows the /proc link to the program file itself. It fails when the process
            // has gone or may not be examined, and that process is then left alone.
            if (p.cu_uid != ownUid || stat(link.c_str(), &exe) != 0 || !SameFile(exe, ownExe))
                continue;
            // A killed process can still be listed in the next pass. Skipping pids already
            // recorded keeps the list free of duplicates and lets the outer loop end.
            bool known = false;
            for (unsigned k = 0; k < n && !known; ++k) known = list[k] == p.cu_pid;
            if (known) continue;
            // Room grows 16, 32, 64 and so on. The result of realloc goes into a second pointer
            // because the old list stays valid, and still has to be returned, when it fails.
            if (n == room) {
                const unsigned grown = room ? room * 2 : 16;
                int* bigger = static_cast<int*>(realloc(list, sizeof(int) * grown));
                if (bigger == nullptr) break;
                list = bigger;
                room = grown;
            }
            list[n++] = p.cu_pid;
            kill(p.cu_pid, SIGKILL);
            again = true;
        }
        free(procs);
    }
    if (pids != nullptr)
        *pids = list;
    else
        free(list);
    if (count != nullptr) *count = n;
}

// ---- initialisation thread --------------------------------------------------------

RMInitThread::RMInitThread(unsigned int stackSize, char ownStack, unsigned int guardSize,
                           int blockSignals)
    : telk_base::CRunnable(stackSize, ownStack, guardSize, blockSignals),
      itsError(nullptr),
      itsUserParm(nullptr) {}

// The thread is stopped before the error is released, since run() may store itsError until it
// ends.
RMInitThread::~RMInitThread() {
    syncStop();
    cu_rel_error_1(itsError);
}

void RMInitThread::setUserParm(void* parm) { itsUserParm = parm; }

// Hands out a copy that belongs to the caller, so it outlives this object; handleSRC() deletes the
// thread before it throws the error. Null means that no error was stored or that it could not be
// copied.
cu_error_t* RMInitThread::getError() {
    cu_error_t* copy = nullptr;
    if (itsError != nullptr && cu_dup_error_1(itsError, &copy) != 0) return nullptr;
    return copy;
}

// An exception must not leave the thread's entry function, so one derived from std::exception is
// kept as an error object until handleSRC() collects it.
void* RMInitThread::run(void* daemon) {
    try {
        static_cast<RMDaemon*>(daemon)->mainInitThread(itsUserParm);
    } catch (std::exception& e) {
        itsError = RMMapExceptionToError(e);
    }
    return nullptr;
}

// ---- construction -------------------------------------------------------------------

RMDaemon::RMDaemon(const char* rmName, unsigned int traceFileSize, unsigned int workingSpaceLimit,
                   const char* traceSpec, const char* traceSpecOn, unsigned int clusterAware)
    : pItsData(nullptr) {
    // The name is stored in the same block, directly behind the structure, so one free releases
    // both. len counts the terminator: "abc" adds 4 bytes. A null name becomes an empty one.
    const size_t len = strlen(rmName ? rmName : "") + 1;
    auto* d = static_cast<RMDaemonData*>(calloc(1, sizeof(RMDaemonData) + len));
    if (d == nullptr) throw RMOperError("RMDaemon::RMDaemon", __LINE__, kFile, "malloc", 0);
    d->pItsRmName = reinterpret_cast<char*>(d + 1);
    memcpy(d->pItsRmName, rmName ? rmName : "", len);
    pItsData = d;
    // The destructor does not run for an object whose constructor throws, so the handler below
    // ends tracing and frees the block itself.
    try {
        RMTraceInit();
        gettimeofday(&d->itsStartTime, nullptr);
        d->itsClusterAware = clusterAware;
        cu_prepare_locale_1();
        setlocale(LC_ALL, "");
        cu_assume_utf8_1();
        cu_do_not_modify_utf8_1();
        int* killed = nullptr;
        unsigned int killedCount = 0;
        // Leftovers are killed before init() is given the directories. Their pids are kept until
        // the trace can record them further down.
        cleanup_threads(&killed, &killedCount);
        const int rc = cu_get_cluster_info_1(&d->itsClusterInfo);
        if (rc != 0) {
            free(killed);
            throw RMOperError("RMDaemon::RMDaemon", __LINE__, kFile, "cu_get_cluster_info", rc);
        }
        // A daemon that is not cluster aware uses the fixed name "IW" in its paths, so they stay
        // the same whatever cluster the node belongs to.
        const char* cluster = clusterAware ? d->itsClusterInfo.cu_cluster_ID : "IW";
        std::string logDir, runDir;
        try {
            logDir = DaemonDir("log", cluster, d->pItsRmName);
            runDir = DaemonDir("run", cluster, d->pItsRmName);
        } catch (...) {
            free(killed);
            throw;
        }
        init(runDir.c_str(), logDir.c_str(), traceFileSize, long(workingSpaceLimit),
             traceSpec ? traceSpec : "", traceSpecOn ? traceSpecOn : "");
        if (pRmfTrace != nullptr) {
            if (RMInfoLevel() > 1) {
                const char* a = traceSpec ? traceSpec : "";
                const char* b = traceSpecOn ? traceSpecOn : "";
                pRmfTrace->recordData(kRmfInfo, 2, 574, 5, d->pItsRmName, int(len), &traceFileSize,
                                      4, &workingSpaceLimit, 4, a, int(strlen(a) + 1), b,
                                      int(strlen(b) + 1));
            } else {
                Id(573);
            }
            if (killedCount > 0)
                pRmfTrace->recordData(kRmfInfo, 1, 898, 1, killed, int(sizeof(int) * killedCount));
        }
        free(killed);
    } catch (...) {
        RMTraceTerm();
        pItsData = nullptr;
        free(d);
        throw;
    }
    // Set last, so that a failed construction never leaves the global pointing at a dead object.
    pRMDaemon = this;
    Id(575);
}

RMDaemon::~RMDaemon() {
    Id(576);
    // Cleared just when it still names this object, so a daemon constructed later keeps its own
    // entry.
    if (pRMDaemon == this) pRMDaemon = nullptr;
    if (pItsData != nullptr) {
        free(pItsData->pItsStatusString);
        delete pItsData->pItsInitThread;
        free(pItsData);
    }
    Id(577);
    RMTraceTerm();
}

// Called on the initialisation thread with the parameter given to startInitThread(). The version
// here does nothing.
void RMDaemon::mainInitThread(void*) {}

// Does nothing while a thread object exists, even one that has finished. handleSRC() removes a
// finished one, after which a new start is possible. The parameter is set before start() because
// run() reads it at once.
void RMDaemon::startInitThread(void* parm) {
    if (pItsData->pItsInitThread != nullptr) return;
    auto* t = new RMInitThread(0, 0, 1, 0);
    t->setUserParm(parm);
    pItsData->pItsInitThread = t;
    t->start(this);
}

// Serves controller requests while watching the initialisation thread. With a caller's timeout of
// 0 the wait is cut into slices of 10000 microseconds, so the end of the thread is noticed between
// them, and the loop goes on until a request is handled. With another timeout, say 500000, a
// single wait is made and -1 returned if it handled nothing. Failure of the initialisation comes
// out of here as a CErrorException.
int RMDaemon::handleSRC(int timeoutUsec) {
    RMDaemonData* d = pItsData;
    if (d->pItsInitThread == nullptr) return CDaemon::handleSRC(timeoutUsec);
    int timeout = timeoutUsec != 0 ? timeoutUsec : 10000;
    int result = -1;
    for (;;) {
        if (d->pItsInitThread != nullptr && !d->pItsInitThread->getRunning()) {
            // The error is copied first, since deleting the thread releases the original. Clearing
            // the pointer lets later passes wait with the caller's own timeout and keeps the error
            // from being thrown twice.
            cu_error_t* err = d->pItsInitThread->getError();
            delete d->pItsInitThread;  // joins it
            d->pItsInitThread = nullptr;
            timeout = timeoutUsec;
            if (err != nullptr) throw telk_base::CErrorException(err);
        }
        result = CDaemon::handleSRC(timeout);
        if (result >= 0) break;
        result = -1;
        if (timeoutUsec != 0) break;
    }
    // Does not return before the initialisation has ended, even when a request was handled or the
    // timeout ran out earlier. The thread object stays, so an error it stored is thrown by the
    // next call.
    if (d->pItsInitThread != nullptr) {
        void* ignored = nullptr;
        try {
            d->pItsInitThread->join(&ignored);
        } catch (telk_base::CException&) {
            // Already joined.
        }
    }
    return result;
}

void RMDaemon::refreshClusterInfo(const char* name) {
    const int rc = cu_get_cluster_info_1(&pItsData->itsClusterInfo);
    if (rc != 0)
        throw RMOperError("RMDaemon::refreshClusterInfo", __LINE__, kFile, "cu_get_cluster_info",
                          rc);
    // The paths of a daemon that is not cluster aware do not contain the cluster ID, so there is
    // nothing to switch.
    if (pItsData->itsClusterAware == 0) return;
    const std::string logDir = DaemonDir("log", pItsData->itsClusterInfo.cu_cluster_ID, name);
    const std::string runDir = DaemonDir("run", pItsData->itsClusterInfo.cu_cluster_ID, name);
    switchDirectories(runDir.c_str(), logDir.c_str());
}

// This and the next method return pointers into the daemon's own data: they last as long as the
// daemon, but refreshClusterInfo() overwrites the text behind them.
const char* RMDaemon::getClusterId() { return pItsData->itsClusterInfo.cu_cluster_ID; }
const char* RMDaemon::getClusterName() { return pItsData->itsClusterInfo.cu_cluster_name; }
int RMDaemon::getNodeNumber() { return int(pItsData->itsClusterInfo.cu_node_number); }
unsigned int RMDaemon::getDebugFlags() { return pItsData->itsDebugFlags; }
unsigned int RMDaemon::getAllocThreshold() { return pItsData->itsAllocThreshold; }

// ---- long status ------------------------------------------------------------------------

void RMDaemon::getStatus() {
    if (pRMRmcp != nullptr) {
        // The control point stays locked for the whole report, and the handler gives the lock back
        // when a part throws. outputBasicStatus() uses pRMRmcp untested, so it must not be called
        // without a control point.
        pRMRmcp->lock();
        try {
            outputBasicStatus();
            outputStatusString();
            outputMemoryStatus();
        } catch (...) {
            pRMRmcp->unlock();
            throw;
        }
        pRMRmcp->unlock();
    } else {
        printShortStatus();
        printString("\n");
    }
}

void RMDaemon::outputBasicStatus() {
    printString("Subsystem         : %s\n", pRMRmcp->getResourceManagerName());
    printString("PID               : %d\n", int(getpid()));
    char cluster[sizeof(cu_cluster_info_t{}.cu_cluster_name)];
    unsigned int number = 0;
    pRMRmcp->getClusterNameAndNumber(cluster, sizeof cluster, &number);
    printString("Cluster Name      : %s\n", cluster);
    printString("Node Number       : %d\n", int(number));
    char when[80];
    struct tm local;
    const time_t seconds = pItsData->itsStartTime.tv_sec;
    localtime_r(&seconds, &local);
    // strftime returns 0 when the text does not fit; the contents of the buffer are then
    // undefined, so the line is left out.
    if (strftime(when, sizeof when, "%c", &local) > 0)
        printString("Daemon start time : %s\n\n", when);
}

namespace {
// The status text is set by the daemon's own threads while the controller's
// status request prints it on the main thread.
std::mutex statusStringLock;
}  // namespace

void RMDaemon::outputStatusString() {
    std::string text;
    {
        // The text is copied under the lock and printed after it, so a slow print does not hold up
        // setStatusString(), which may free the old text meanwhile.
        std::lock_guard<std::mutex> hold(statusStringLock);
        if (pItsData->pItsStatusString == nullptr) return;
        text = pItsData->pItsStatusString;
    }
    printString("Daemon State: %s\n\n", text.c_str());
}

// Replaces the status text; a null format removes it, and the status then has no state line. Text
// beyond 4095 characters is cut. The returned pointer is the stored text itself, valid until the
// next call frees it.
const char* RMDaemon::setStatusString(const char* format, ...) {
    char* made = nullptr;
    if (format != nullptr) {
        char text[4096];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        made = strdup(text);
    }
    char* old = nullptr;
    {
        // Formatting and freeing stay outside the lock, which covers just the exchange of
        // pointers. Once exchanged, no reader can reach the old text.
        std::lock_guard<std::mutex> hold(statusStringLock);
        old = pItsData->pItsStatusString;
        pItsData->pItsStatusString = made;
    }
    free(old);
    return made;
}

// Values and addresses at full width: identical to the 32-bit texts below
// 4 GiB.
void RMDaemon::outputMemoryStatus() {
    // The arena figure leaves out blocks that malloc maps separately, so large allocations can be
    // missing from the total; the address space section further down is counted independently.
    const struct mallinfo2 m = mallinfo2();
    printString("Information from malloc about memory use:\n");
    printString("   Total Space    : 0x%08zx (%zu)\n", m.arena, m.arena);
    printString("   Allocated Space: 0x%08zx (%zu)\n", m.uordblks, m.uordblks);
    printString("   Unused Space   : 0x%08zx (%zu)\n", m.fordblks, m.fordblks);
    printString("   Freeable Space : 0x%08zx (%zu)\n\n", m.keepcost, m.keepcost);
    unsigned long long total = 0, largest = 0, inUse = 0, blocks = 0, overhead = 0;
    if (db_malloc_stats_1(&total, &largest, &inUse, &blocks, &overhead) >= 0) {
        printString("Information from Mem Debug:\n");
        printString("   Total Bytes Allocated   : 0x%08llx (%llu)\n", total, total);
        printString("   Largest Block Allocated : 0x%08llx (%llu)\n", largest, largest);
        printString("   Number of Blocks in Use : %llu\n", inUse);
        printString("   Total Number of Blocks  : %llu\n", blocks);
        printString("   Overhead Bytes          : 0x%08llx (%llu)\n\n", overhead, overhead);
    }
    db_memmap_t* map = db_get_memmap_1(getpid());
    if (map == nullptr) return;
    printString("Total Address Space Used : 0x%08llx (%llu) \n", map->total, map->total);
    for (int t = 0; t < DB_REGION_TYPES; ++t)
        printString("   %-20s  : 0x%08llx (%llu)\n", db_region_type_names[t], map->type_size[t],
                    map->type_size[t]);
    if (pItsData->itsDebugFlags & kMemMap) {
        printString("\n");
        // The regions are walked once per type, which groups the output by type without sorting
        // the map.
        for (int t = 0; t < DB_REGION_TYPES; ++t) {
            printString("%s Regions:\n", db_region_type_names[t]);
            for (unsigned i = 0; i < map->count; ++i) {
                const db_region_t& r = map->regions[i];
                if (r.type != t) continue;
                printString("   0x%08llx-0x%08llx 0x%08llx (%7llu) %4.4s %s\n", r.start, r.end,
                            r.size, r.size, r.perms, r.name);
            }
        }
    }
    printString("\n");
    if (pItsData->itsDebugFlags & kAllocs) {
        printString("Memory Allocations (size > %u)\n", pItsData->itsAllocThreshold);
        // The list is built from the same map, so the map is freed after this step.
        db_malloc_list_1(map, "   ", pItsData->itsAllocThreshold, &CDaemon::printString);
        printString("\n");
    }
    db_free_memmap_1(map);
}

int RcpCallback(void*, RMRcp* rcp, int last) {
    // Prints the resource handle as five 32-bit words, so it relies on the handle being at least
    // 20 bytes long. The last resource of a class is followed by a blank line.
    const uint32_t* w = reinterpret_cast<const uint32_t*>(rcp->getResourceHandle());
    RMDaemon::printString("  Resource Handle : 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x %s\n", w[0], w[1],
                          w[2], w[3], w[4], rcp->isBoundTo() ? "Bound" : "NotBound");
    if (last) RMDaemon::printString("\n");
    return 1;
}

int RccpCallback(void* arg, RMRccp* rccp, int) {
    RMDaemon::printString("Class Name(Id)    : %s(0x%02x) %s\n", rccp->getResourceClassName(),
                          unsigned(rccp->getResourceClassId()),
                          rccp->isBoundTo() ? "Bound" : "Not Bound");
    // Holds the class's control point locked while its resources are listed; the lock is released
    // at the end of the scope.
    lockRccp hold(rccp);
    rccp->enumerateRcps(RcpCallback, arg);
    return 1;
}

void RMDaemon::outputResourceInfo() {
    if (pRMRmcp != nullptr) pRMRmcp->enumerateRccps(RccpCallback, this);
}

// ---- debug control ------------------------------------------------------------------------

namespace {

struct DebugOption {
    const char* name;
    // The value is null when the option was written without "=".
    void (*action)(RMDaemonData* d, const char* value);
};

void SetAllocs(RMDaemonData* d, const char* value) {
    d->itsDebugFlags |= kAllocs;
    // Base 0 accepts decimal, hexadecimal and octal: "256" and "0x100" both give 256, "010" gives
    // 8. Without a value the threshold returns to 0, and every block larger than 0 bytes
    // qualifies.
    d->itsAllocThreshold = value ? unsigned(strtoul(value, nullptr, 0)) : 0;
}
void SetMemMap(RMDaemonData* d, const char*) { d->itsDebugFlags |= kMemMap; }
void ClearAllocs(RMDaemonData* d, const char*) { d->itsDebugFlags &= ~kAllocs; }
void ClearMemMap(RMDaemonData* d, const char*) { d->itsDebugFlags &= ~kMemMap; }

// Sorted by strcmp for bsearch.
const DebugOption kOptions[8] = {{"ALLOCS", SetAllocs},     {"MEMMAP", SetMemMap},
                                 {"NOALLOCS", ClearAllocs}, {"NOMEMMAP", ClearMemMap},
                                 {"allocs", SetAllocs},     {"memmap", SetMemMap},
                                 {"noallocs", ClearAllocs}, {"nomemmap", ClearMemMap}};

}  // namespace

// bsearch passes the key first and the table entry second, so the two arguments have different
// types and cannot be swapped.
int compareOption(const void* key, const void* entry) {
    return strcmp(static_cast<const char*>(key), static_cast<const DebugOption*>(entry)->name);
}

// Applies a comma-separated list of options from left to right, so "MEMMAP,NOMEMMAP" ends with the
// map off. "ALLOCS=0x100,NOMEMMAP" sets the threshold to 256, then clears the map flag. Unknown
// names are ignored and the result is 0 in every case.
int RMDaemon::debugControl(char* options) {
    if (options == nullptr) return 0;
    const char* p = options;
    while (*p != '\0') {
        const char* end = strchr(p, ',');
        const size_t n = end ? size_t(end - p) : strlen(p);
        // 79 characters and the terminator fill the buffer; empty and longer items are skipped.
        // Working on a copy leaves the caller's text unchanged when "=" is overwritten below.
        if (n >= 1 && n <= 79) {
            char item[80];
            memcpy(item, p, n);
            item[n] = '\0';
            char* value = strchr(item, '=');
            if (value != nullptr) *value++ = '\0';
            // Names must match exactly: blanks are not trimmed and mixed case such as "Allocs" is
            // not found. The count of 8 has to follow the size of the table.
            const auto* o = static_cast<const DebugOption*>(
                bsearch(item, kOptions, 8, sizeof(DebugOption), compareOption));
            if (o != nullptr) o->action(pItsData, value);
        }
        if (end == nullptr) break;
        p = end + 1;
    }
    return 0;
}

// ---- stopping without a restart ------------------------------------------------------------

void RMDaemon::exitNoRestart(int code) {
    if (pRmfTrace != nullptr) pRmfTrace->recordInt32(kRmfInfo, 1, 912, code);
    setIgnoreStopFlag(1);
    subsyshalt(pItsData->pItsRmName);
    exit(code);
}

// Requests the same halt but leaves the stop flag alone and returns the call's result, so the
// process goes on running after it.
int RMDaemon::stopNoRestart() {
    Id(914);
    const int rc = subsyshalt(pItsData->pItsRmName);
    Id(915);
    return rc;
}

}  // namespace telk_rmf
