// The class control point of Zyb.Gkt: its class table, class attributes
// and the dispatch of its class actions.
#include "GktRccp.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "GktCalls.h"
#include "ServiceRM.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

namespace {

const char kClassTablePath[] = "/Zyb/Gkt/Class";
const ServiceClassRccp::ClassModel kModel = {
    gktClassAttrs,    GK_COUNT,   gktDynClassAttrs, GD_COUNT,
    GD_ConfigChanged, SED_GktGet, SED_GktSet,       false};

}  // namespace

RMRccp* initGkt(const char* className, rm_object_type_t objectType, RMRmcp* rmcp) {
    return new GktRccp(className, objectType, rmcp);
}

GktRccp::GktRccp(const char* className, rm_object_type_t objectType, RMRmcp* rmcp)
    : ServiceClassRccp(className, objectType, rmcp, kModel) {
    for (unsigned int i = 0; i < kInitialTableSize; ++i)
        remSessions.push_back(std::make_unique<NodeSession>());
    remSessionCount = kInitialTableSize;
    srm::openCalls();
    sedPoint(SED_GktIn);
    RMTree* tree = rmcp->getTree();
    bool mounted = false;
    try {
        tree->mountTree();
        mounted = true;
        classTable = RMCreateClassTable(tree, kClassTablePath, gktClassAttrs, GK_COUNT, "Variety");
        tree->unmountTree();
        mounted = false;
        monitor = new RMMonitor();
        resetCECTable();
    } catch (...) {
        delete monitor;
        monitor = nullptr;
        if (classTable != nullptr) tree->closeTable(classTable);
        classTable = nullptr;
        if (mounted) tree->unmountTree();
        sedPoint(SED_GktOut);
        throw;
    }
    sedPoint(SED_GktOut);
}

GktRccp::~GktRccp() {
    sedPoint(SED_GktDtorIn);
    // The dispatch threads use this object: they end with their sessions
    // before it goes.  Calls to nodes and peer consoles still waiting are
    // cut first: a peer that never accepts would hold its thread, and with
    // it the stop, for a whole bound.
    srm::cutCallsForStop();
    endSessions();
    waitActionThreads();
    cleanupGktPrivate();
    delete monitor;
    monitor = nullptr;
    if (classTable != nullptr) getRmcp()->getTree()->closeTable(classTable);
    classTable = nullptr;
    sedPoint(SED_GktDtorOut);
}
