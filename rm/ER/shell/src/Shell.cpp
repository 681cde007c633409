// The daemon shell: the daemon object, the resource-manager control point
// with its class list, and main's steps with the start-up report.
#include "rmshell/Shell.h"

#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "rmf/RMErrors.h"
#include "telk_base/CException.h"

namespace rmshell {

namespace {

const char kFile[] = "rm/ER/shell/Shell";
const char kLocalTree[] = "/var/qv/IW/registry/local_tree";

telk_base::CTraceComponent* g_trace = nullptr;

tr_category_description_t g_categories[] = {{kErrors, "Errors", 1, 0}, {kInfo, "Info", 1, 0}};

void Id(unsigned int id) {
    if (g_trace != nullptr) g_trace->recordId(kInfo, 1, id);
}

// Standard error and standard output written out, then the process ends at
// once: the threads already running and the objects built are left as they
// are (a destructor run now could wait for a dispatcher that never returns).
[[noreturn]] void EndWithFailure() {
    std::fflush(nullptr);
    _exit(1);
}

}  // namespace

telk_base::CTraceComponent* trace() { return g_trace; }

void traceLine(unsigned int event, const char* format, ...) {
    if (g_trace == nullptr || g_trace->getDetailLevel(kInfo) < 1) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    g_trace->recordString(kInfo, 1, event, text);
}

cu_error_t* catalogueError(const char* catalogue, const char* defaultText, const char* routine,
                           int errorId, int number, va_list inserts) {
    cu_error_t* e = nullptr;
    cu_vpkg_error_1(&e, errorId, nullptr, catalogue, 1, number, defaultText, inserts);
    traceError(routine, e);
    return e;
}

void traceError(const char* routine, cu_error_t* error) {
    if (error != nullptr && g_trace != nullptr)
        g_trace->recordError(kErrors, 1, kErrorEntry, routine, __LINE__, __FILE__, &error);
}

// ---- the daemon object --------------------------------------------------------------

ShellDaemon::ShellDaemon(const DaemonTable& t)
    : telk_rmf::RMDaemon(t.rmName, t.traceFileSize, t.workingSpaceLimit, t.traceSpec, t.traceSpecOn,
                         0) {}

ShellDaemon::~ShellDaemon() = default;

// ---- the resource-manager control point -------------------------------------------

// Flags 1: the framework opens no cluster tree (the daemon's own is the
// local one) and starts the resource manager API at once.
ShellRmcp::ShellRmcp(const DaemonTable& table, const ClassFactory* factories)
    : telk_rmf::RMRmcp(table.rmName, 1, nullptr, 0, 1), itsTable(table), itsFactories(factories) {
    Id(kTrRmcpEnter);
    itsTree = new telk_rmf::RMTree(kLocalTree);
    Id(kTrRmcpExit);
}

ShellRmcp::~ShellRmcp() {
    Id(kTrRmcpGone);
    cleanup();
    Id(kTrRmcpGoneExit);
}

void ShellRmcp::cleanup() {
    // The session ends before any control point goes: no request can reach
    // a deleted one.
    telk_rmf::RMRmcp::cleanup();
    delete itsTree;
    itsTree = nullptr;
}

telk_rmf::RMTree* ShellRmcp::getTree() { return itsTree; }

ClassFactory classFactory(const DaemonTable& table, const ClassFactory* factories,
                          const char* className, cu_error_t** error) {
    for (unsigned i = 0; i < table.classCount; ++i) {
        if (className == nullptr || std::strcmp(table.classNames[i], className) != 0) continue;
        // A listed class the daemon does not serve yet (no factory) is not
        // recognised.
        if (factories[i] != nullptr) return factories[i];
        break;
    }
    const Message& m = table.classUnknown;
    if (error != nullptr)
        cu_pkg_error_1(error, 0x10007, nullptr, table.catalogue, 1, m.number, m.text,
                       className != nullptr ? className : "");
    return nullptr;
}

telk_rmf::RMRccp* ShellRmcp::createRCCP(char* className, cu_error_t** error) {
    if (g_trace != nullptr) g_trace->recordString(kInfo, 1, kTrCreateEnter, className);
    const ClassFactory factory = classFactory(itsTable, itsFactories, className, error);
    if (factory == nullptr) {
        if (g_trace != nullptr) g_trace->recordUint32(kInfo, 1, kTrCreateExit, 0);
        return nullptr;
    }
    try {
        telk_rmf::RMRccp* rccp = factory(className, RM_OBJECT_BASIC, this);
        if (g_trace != nullptr) g_trace->recordUint32(kInfo, 1, kTrCreateExit, 1);
        return rccp;
    } catch (std::exception& e) {
        if (g_trace != nullptr) g_trace->recordString(kErrors, 1, kTrCreateFailed, e.what());
        const Message& m = itsTable.classInitFailed;
        if (error != nullptr)
            cu_pkg_error_1(error, 0x18001, nullptr, itsTable.catalogue, 1, m.number, m.text,
                           className);
        return nullptr;
    }
}

void ShellRmcp::asyncError(rm_async_error_level_t level, int code, cu_error_t* error) {
    if (g_trace != nullptr)
        g_trace->recordMultInt32(kInfo, 1, itsTable.asyncErrorEvent, 2u, int(level), code);
    onAsyncError(level, code, error);
    // The session with the hub is lost for good: a daemon without it serves
    // nobody, and the controller sees it end.
    if (level == RM_ASYNC_ERROR_SEVERE) EndWithFailure();
}

// ---- main ---------------------------------------------------------------------------

void blockDaemonSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGCONT})
        sigaddset(&set, s);
    for (int s = 20; s <= 30; ++s) sigaddset(&set, s);
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

void writeStartupReport(const DaemonTable& table, std::exception& e) {
    std::fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file",
                 table.rmName, e.what());
    auto* ce = dynamic_cast<telk_base::CException*>(&e);
    if (ce != nullptr) std::fprintf(stderr, "error code = %d\n", ce->getErrorCode());
    auto* ee = dynamic_cast<telk_base::CErrorException*>(&e);
    cu_error_t* err = ee != nullptr ? ee->getError() : nullptr;
    if (err != nullptr) {
        char* text = nullptr;
        if (cu_get_errmsg_1(err, &text) == 0 && text != nullptr) {
            std::fprintf(stderr, "  Message=%s\n", text);
            cu_rel_errmsg_1(text);
        }
        cu_rel_error_1(err);
    }
}

int runDaemon(const DaemonTable& table, const ClassFactory* factories, const Startup& startup) {
    ShellDaemon* daemon = nullptr;
    ShellRmcp* rmcp = nullptr;
    try {
        g_trace = telk_base::CTraceManager::newComponent(table.traceId, g_categories, 2);
        if (g_trace == nullptr) throw telk_rmf::RMNoTrace();

        daemon =
            startup.newDaemon ? startup.newDaemon(table) : new (std::nothrow) ShellDaemon(table);
        if (daemon == nullptr)
            throw telk_rmf::RMOperError("main", __LINE__, kFile,
                                        (std::string("new ") + table.daemonClass).c_str(), ENOMEM);
        if (startup.beforeRmcp) startup.beforeRmcp();

        rmcp = startup.newRmcp ? startup.newRmcp(table, factories)
                               : new (std::nothrow) ShellRmcp(table, factories);
        if (rmcp == nullptr)
            throw telk_rmf::RMOperError("main", __LINE__, kFile,
                                        (std::string("new ") + table.rmcpClass).c_str(), ENOMEM);
        if (startup.beforeThreads) startup.beforeThreads(*rmcp);

        std::vector<unsigned long> threads(table.dispatchThreads);
        for (unsigned long& t : threads) rmcp->start(&t);
        if (startup.afterThreads) startup.afterThreads(*rmcp);
    } catch (std::exception& e) {
        writeStartupReport(table, e);
        EndWithFailure();
    }

    Id(kTrLoop);
    const int rc = daemon->handleSRC(0);
    if (startup.afterLoop) startup.afterLoop(*rmcp);
    // The session and its dispatch threads end while the control point is
    // whole: its destructors (the daemon's own class first) may not run
    // beside a request still being served.
    rmcp->termRMapi();
    delete rmcp;
    delete daemon;
    if (g_trace != nullptr) {
        g_trace->recordInt32(kInfo, 1, kTrLoopEnded, rc);
        telk_base::CTraceManager::deleteComponent(g_trace);
        g_trace = nullptr;
    }
    return rc;
}

}  // namespace rmshell
