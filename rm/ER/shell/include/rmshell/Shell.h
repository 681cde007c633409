/*
 * The daemon shell shared by the resource managers of the event-response,
 * audit-log, host, file-system, sensor and partition-command daemons: one
 * table per daemon (DaemonTable) carries what differs between them, and
 * runDaemon() is their main: trace component, daemon object, control point,
 * the daemon's own steps, the dispatch threads and the controller loop, with
 * the start-up report when any of it fails.
 *
 * A daemon's own code is its class factories (in the order of its table's
 * class names) and, where it has any, the steps of Startup.
 */
#ifndef RMSHELL_SHELL_H
#define RMSHELL_SHELL_H

#include <stdarg.h>

#include <functional>

#include "mgrlink/rm_api.h"
#include "nodeutil/cu_error.h"
#include "rmf/RMClasses.h"
#include "rmf/RMDaemon.h"
#include "rmf/RMTree.h"
#include "telk_base/CTraceComponent.h"

namespace rmshell {

/* One message of a daemon's catalogue (set 1): its number and default text. */
struct Message {
    int number;
    const char* text;
};

/* How the standard operations build their errors: from the daemon's own
 * catalogue, or (mountmgrd, guestrelayd) from the resource manager API's
 * common errors, with only the repeated-id error from the daemon's table. */
enum class ErrorForm { Catalogue, Common };

/* Everything the six daemons' shells differ in. */
struct DaemonTable {
    const char* program;     /* "logkeepd" */
    const char* traceId;     /* "_ARD" */
    const char* rmName;      /* "Zyb.AuditRM" */
    const char* daemonClass; /* "AuditRMDaemon": named by a failed allocation */
    const char* rmcpClass;   /* "AuditRMRmcp" */
    unsigned int traceFileSize;
    unsigned int workingSpaceLimit;
    const char* traceSpec;
    const char* traceSpecOn; /* the specification while tracing is switched on */
    unsigned int dispatchThreads;
    const char* const* classNames; /* the class list, in its order */
    unsigned int classCount;
    const char* catalogue;   /* "Zyb.AuditRM.cat" */
    Message classUnknown;    /* error 0x10007, insert: the class name */
    Message classInitFailed; /* error 0x18001, insert: the class name */
    ErrorForm errorForm;
    /* The standard operations' errors (Catalogue form; Common form uses only
     * attrRepeated). */
    Message attrInvalid;          /* 0x18000 */
    Message attrRepeated;         /* 0x18004, insert: the attribute name */
    Message readOnly;             /* 0x10005, insert: the attribute name */
    Message wrongType;            /* 0x18005, insert: the attribute name */
    Message noHandle;             /* 0x10008 */
    unsigned int asyncErrorEvent; /* trace event of an asynchronous notice */
};

extern const DaemonTable kEvrespdTable;
extern const DaemonTable kLogkeepdTable;
extern const DaemonTable kSysinfodTable;
extern const DaemonTable kMountmgrdTable;
extern const DaemonTable kCmdgaugedTable;
extern const DaemonTable kGuestrelaydTable;
/* The table of a program name, or null. */
const DaemonTable* findTable(const char* program);
/* The six tables, for code that walks them all. */
extern const DaemonTable* const kTables[6];

/* Trace categories of every daemon's component. */
inline constexpr unsigned int kErrors = 0;
inline constexpr unsigned int kInfo = 1;

/* Trace events of the shell (the daemon's own events use other ids). */
enum : unsigned int {
    kTrLoop = 0,      /* the controller loop starts */
    kTrLoopEnded = 1, /* it returned (value: the exit code) */
    kTrRmcpEnter = 2,
    kTrRmcpExit = 3,
    kTrRmcpGone = 4,
    kTrRmcpGoneExit = 5,
    kTrCreateEnter = 6, /* string: the class name */
    kTrCreateExit = 7,  /* value: 1 made, 0 refused */
    kTrCreateFailed = 8 /* string: the exception's text */
};

/* The daemon's trace component (null before runDaemon registers it). */
telk_base::CTraceComponent* trace();
/* A formatted line at the daemon's own trace point `event` (category Info,
 * level 1), formatted only when that level is on. */
void traceLine(unsigned int event, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* The trace point of a daemon's error records. */
inline constexpr unsigned int kErrorEntry = 0xFFFFFFFFu;
/* A new error of message `number` of set 1 of the daemon's catalogue (its
 * default text given), traced as an error of the daemon's component with the
 * routine that made it; the caller releases it. */
cu_error_t* catalogueError(const char* catalogue, const char* defaultText, const char* routine,
                           int errorId, int number, va_list inserts);
/* An error made elsewhere recorded the same way, as one of `routine` (none:
 * nothing); the caller keeps it. */
void traceError(const char* routine, cu_error_t* error);

class ShellRmcp;

/* A class factory: constructs the class control point, or throws. */
using ClassFactory = telk_rmf::RMRccp* (*)(char* className, rm_object_type_t type, ShellRmcp* rmcp);

/* The factory that createRCCP binds a class with: the one of the class in
 * the table's list; null for a name not listed or listed without a factory
 * yet, with the error the bind is answered (0x10007, the table's
 * classUnknown message with the name) in *error when error is not null. */
ClassFactory classFactory(const DaemonTable& table, const ClassFactory* factories,
                          const char* className, cu_error_t** error);

class ShellDaemon : public telk_rmf::RMDaemon {
  public:
    explicit ShellDaemon(const DaemonTable& table);
    ~ShellDaemon() override;
};

/* The resource-manager control point of a daemon: the local registry tree,
 * the class list, and the asynchronous notices of the resource manager API. */
class ShellRmcp : public telk_rmf::RMRmcp {
  public:
    ShellRmcp(const DaemonTable& table, const ClassFactory* factories);
    ~ShellRmcp() override;

    telk_rmf::RMTree* getTree() override;
    telk_rmf::RMRccp* createRCCP(char* className, cu_error_t** error) override;
    void asyncError(rm_async_error_level_t level, int code, cu_error_t* error) override;

    /* The resource manager API's end and every control point deleted, then
     * the tree. */
    void cleanup();

    const DaemonTable& table() const { return itsTable; }

  protected:
    /* A daemon's own reaction to a notice, before a severe one ends it. */
    virtual void onAsyncError(rm_async_error_level_t, int, cu_error_t*) {}

  private:
    const DaemonTable& itsTable;
    const ClassFactory* itsFactories;
    telk_rmf::RMTree* itsTree = nullptr;
};

/* The daemon's own steps around the common ones; any may be left empty. */
struct Startup {
    /* Its daemon and control-point classes (null: ShellDaemon, ShellRmcp). */
    std::function<ShellDaemon*(const DaemonTable&)> newDaemon;
    std::function<ShellRmcp*(const DaemonTable&, const ClassFactory*)> newRmcp;
    std::function<void()> beforeRmcp;
    std::function<void(ShellRmcp&)> beforeThreads;
    std::function<void(ShellRmcp&)> afterThreads;
    /* The controller loop has ended (a stop): before the control point and
     * its session go, while its dispatch threads still serve. */
    std::function<void(ShellRmcp&)> afterLoop;
};

/* Blocks, for the calling thread and every thread it starts later, the
 * signals the daemon foundation takes itself (a Startup's beforeRmcp). */
void blockDaemonSignals();

/* The daemon's main: returns the controller loop's result.  A start-up that
 * fails writes the report to standard error and ends the process with exit
 * status 1. */
int runDaemon(const DaemonTable& table, const ClassFactory* factories,
              const Startup& startup = Startup());

/* The report of a failed start-up, as written to standard error. */
void writeStartupReport(const DaemonTable& table, std::exception& e);

}  // namespace rmshell

#endif
