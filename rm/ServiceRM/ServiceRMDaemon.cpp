// The daemon shell of the service resource manager: the trace component,
// the daemon object and the resource-manager control point with its class
// table and asynchronous errors.
#include <unistd.h>

#include <cstring>
#include <exception>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceRM.h"
#include "ringlog/ringlog.h"
#include "rmf/RMErrors.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

int GktDEBUG = 0;
int surveillanceDisabled = 0;
// Stays null until initServiceTrace() succeeds, so code that records through it directly tests it
// first.
telk_base::CTraceComponent* pTrace = nullptr;

namespace {

// The number of entries is passed separately as 2 in initServiceTrace(); a category added here
// needs that count raised as well.
tr_category_description_t kCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};

struct ClassEntry {
    const char* name;
    RMRccp* (*factory)(const char*, rm_object_type_t, RMRmcp*);
};
// Searched in this order.
const ClassEntry resourceClasses[] = {{kServiceEventClass, initServiceEvent}, {kGktClass, initGkt}};
constexpr unsigned numberOfClasses = sizeof resourceClasses / sizeof resourceClasses[0];

}  // namespace

void sedPoint(uint32_t id) { __TRACE_ID(srm::kTraceInfo, 1, id); }

void sedValue(uint32_t id, int32_t value) {
    if (pTrace) pTrace->recordMultInt32(srm::kTraceInfo, 1, id, 1, value);
}

// On failure pTrace is left null and the common helpers are not set up. The 16 handed over is the
// declared size of the message table, and the address of GktDEBUG is passed rather than its value.
bool initServiceTrace() {
    pTrace = telk_base::CTraceManager::newComponent("_SED", kCategories, 2);
    if (pTrace == nullptr) return false;
    srm::setCommonSetup({"_SED", pTrace, &GktDEBUG, kServiceCatalogue, cu_mesgtbl_ServiceRM_set, 16,
                         cu_badid_ServiceRM_set, "rm/ServiceRM/ServiceEvent"});
    return true;
}

// ---- the daemon object -------------------------------------------------------------------

ServiceRMDaemon::ServiceRMDaemon(const char* rmName, unsigned int traceFileSize,
                                 unsigned int workingSpaceLimit, const char* traceSpec,
                                 const char* traceSpecOn)
    : RMDaemon(rmName, traceFileSize, workingSpaceLimit, traceSpec, traceSpecOn, 0) {
    sedPoint(SED_DaemonIn);
    sedPoint(SED_DaemonOut);
}

ServiceRMDaemon::~ServiceRMDaemon() = default;

// ---- the resource-manager control point ------------------------------------------------------

ServiceRMRmcp::ServiceRMRmcp(const char* rmName, int flags)
    : RMRmcp(rmName, flags, nullptr, 0, 1), tree(nullptr) {
    sedPoint(SED_RmcpIn);
    // Until this assignment getTree() returns null.
    tree = new RMTree(kLocalTreePath);
    sedPoint(SED_RmcpOut);
}

ServiceRMRmcp::~ServiceRMRmcp() {
    sedPoint(SED_RmcpDtorIn);
    cleanup();
    sedPoint(SED_RmcpDtorOut);
}

void ServiceRMRmcp::cleanup() {
    // The base cleanup comes first so that getTree() still returns a live tree while the control
    // points are being deleted.
    RMRmcp::cleanup();
    delete tree;
    // Cleared because the destructor calls cleanup() too: after an earlier explicit call, its
    // delete then acts on null.
    tree = nullptr;
}

RMTree* ServiceRMRmcp::getTree() { return tree; }

// Returns null on failure. The error then passes to the caller through err, or is released here
// when err is null.
RMRccp* ServiceRMRmcp::createRCCP(char* className, cu_error_t** err) {
    sedPoint(SED_CreateRccpIn);
    RMRccp* made = nullptr;
    const ClassEntry* entry = nullptr;
    // Stops at the first match. A null className matches no entry and is reported as an unknown
    // class with an empty name.
    for (unsigned i = 0; i < numberOfClasses && entry == nullptr; ++i)
        if (className != nullptr && strcmp(className, resourceClasses[i].name) == 0)
            entry = &resourceClasses[i];
    if (entry == nullptr) {
        cu_error_t* e = pkg_error(0x10007, SRM_MSG_UnknownClass, "createRCCP", nullptr,
                                  className ? className : "");
        if (err != nullptr)
            *err = e;
        else
            cu_rel_error_1(e);
    } else {
        try {
            made = entry->factory(className, static_cast<rm_object_type_t>(0), this);
        } catch (...) {
            // No exception from a factory leaves this method; it becomes an error, and the closing
            // trace point is still recorded.
            made = nullptr;
            cu_error_t* e =
                pkg_error(0x18001, SRM_MSG_NoControlPoint, "createRCCP", nullptr, className);
            if (err != nullptr)
                *err = e;
            else
                cu_rel_error_1(e);
        }
    }
    sedPoint(SED_CreateRccpOut);
    return made;
}

void ServiceRMRmcp::asyncError(rm_async_error_level_t level, int code, cu_error_t*) {
    if (pTrace) pTrace->recordMultInt32(srm::kTraceErrors, 1, SED_AsyncError, 1, code);
    __VTrace("Enter asyncErrorerror Id=0x%x", static_cast<unsigned>(code));
    // Tests one bit, whatever the others hold: 0x1003 enters, 0x0003 does not. The level plays no
    // part, so a severe error with this bit starts the session before the daemon ends below.
    if (code & 0x1000) {
        // The cast relies on the class table pairing kGktClass with initGkt.
        auto* gkt = static_cast<GktRccp*>(findRccpByName(kGktClass));
        if (gkt != nullptr) {
            __VTrace("DEBUGSTUFF asyncError - VIZ enters Cluster Mode");
            gkt->initDRMCSession();
        } else {
            __VWarning("VIZ enters Cluster Mode: invalid pCmdRccp!");
        }
    }
    if (level == RM_ASYNC_ERROR_SEVERE) {
        __VTrace("asyncError: severe error 0x%x, the daemon ends", static_cast<unsigned>(code));
        // _exit() runs no destructors or exit handlers, so the trace has to be flushed beforehand.
        tr_flush_1();
        _exit(1);
    }
}
