#include "VividRmcp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "DmsCtrl.h"
#include "ManagedNode.h"
#include "NodeAuthenticate.h"
#include "NodeGroup.h"
#include "PreManagedNode.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTree.h"
#include "rmshell/StdOps.h"
#include "vivid/vivid_log.h"
#include "vivid/vivid_messages.h"

namespace vivid {
namespace {

std::mutex flushLock;
std::function<void()> stopFlush;

constexpr unsigned int kTrAsync = 20;
constexpr const char* kConsoleCommand = "/opt/vyt/bin/lsvyt";

}  // namespace

// The order of the class table; the later parts add their factories here.
const char* const kClassNames[kClassCount] = {"Zyb.DmsCtrl", "Zyb.PreManagedNode",
                                              "Zyb.ManagedNode", "Zyb.NodeAuthenticate",
                                              "Zyb.NodeGroup"};
const rmshell::ClassFactory kClassFactories[kClassCount] = {
    initDmsCtrl, initPreManagedNode, initManagedNode, initNodeAuthenticate, initNodeGroup};

const rmshell::DaemonTable kNodekeeperdTable = {
    "nodekeeperd",                                               // program
    "_DMD",                                                      // trace component
    "Zyb.VIVID",                                                 // resource manager
    "VIVIDDaemon",                                               // daemon class
    "VIVIDRmcp",                                                 // control-point class
    262144,                                                      // trace file size
    5242880,                                                     // working-space limit
    "*:Errors=255,_RMF:Info=2,_DMD:Info=1",                      // trace specification
    "*:*=255",                                                   // while tracing is on
    5,                                                           // dispatch threads
    kClassNames,                                                 // class list
    kClassCount,                                                 // its length
    kCatalogue,                                                  // catalogue
    {kMsgUnknownClass, cu_mesgtbl_VIVID_set[kMsgUnknownClass]},  // class not recognised
    {kMsgUnknownClass, cu_mesgtbl_VIVID_set[kMsgUnknownClass]},  // class control point not made
    rmshell::ErrorForm::Common,                                  // the API's common errors
    {0, nullptr},                                                // attribute id not valid
    {kMsgDuplicateAttribute, cu_mesgtbl_VIVID_set[kMsgDuplicateAttribute]},  // repeated
    {0, nullptr},                                                            // read-only
    {0, nullptr},                                                            // wrong data type
    {0, nullptr},                                                            // no such handle
    kTrAsync,                                                                // asynchronous notice
};

const rmshell::StdErrors& nodekeeperdErrors() {
    static const rmshell::StdErrors errors(kNodekeeperdTable);
    return errors;
}

VIVIDRmcp::VIVIDRmcp(const rmshell::DaemonTable& table, const rmshell::ClassFactory* factories)
    : rmshell::ShellRmcp(table, factories) {}

// The session ends and the classes go while this is still the whole
// control point: a dispatch thread's last request (the hub's unbind) calls
// it virtually, and the classes use tableSyncMutex until they are gone.
VIVIDRmcp::~VIVIDRmcp() {
    if (auto* groups = dynamic_cast<NodeGroupRccp*>(findRccpByName("Zyb.NodeGroup")))
        groups->stopExpansions();
    cleanup();
}

void VIVIDRmcp::setStopFlush(std::function<void()> flush) {
    std::lock_guard<std::mutex> hold(flushLock);
    stopFlush = std::move(flush);
}

void VIVIDRmcp::onAsyncError(rm_async_error_level_t level, int code, cu_error_t*) {
    dmsrminfo_trace("asynchronous error: level %d, code %d", int(level), code);
    if (level != RM_ASYNC_ERROR_SEVERE) return;
    std::lock_guard<std::mutex> hold(flushLock);
    if (stopFlush) stopFlush();
}

telk_rmf::RMBaseTable* openResourceTable(VIVIDRmcp* rmcp, const char* name,
                                         telk_rmf::RMPersAttrDefs* defs, unsigned int count,
                                         int cached) {
    std::string selection;
    const char* cluster = rmcp->getClusterName();
    if (cluster != nullptr && std::strcmp(cluster, "IW") != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "NodeIDs==0x%016llx", rmcp->getNodeId());
        selection = text;
    }
    return telk_rmf::RMCreateResourceTable(rmcp->getTree(), name, defs, count, "ResourceHandle",
                                           selection.empty() ? nullptr : selection.c_str(), cached);
}

telk_rmf::RMCachedTable* openSyncedTable(VIVIDRmcp* rmcp, const char* name,
                                         telk_rmf::RMPersAttrDefs* defs, unsigned int count,
                                         const char* routine) {
    telk_rmf::RMBaseTable* t = openResourceTable(rmcp, name, defs, count, 1);
    auto* cached = dynamic_cast<telk_rmf::RMCachedTable*>(t);
    if (cached == nullptr) {
        if (t) rmcp->getTree()->closeTable(t);
        throw telk_rmf::RMOperError(routine, __LINE__, "dms/vivid/VividRmcp",
                                    "RMCreateResourceTable", EINVAL);
    }
    cached->setSyncMode(1);
    return cached;
}

void forEachStoredResource(telk_rmf::RMBaseTable* table,
                           const std::function<void(const qv_resource_handle_t*, unsigned)>& make) {
    const int rows = rmshell::rowCount(table);
    for (int r = 0; r < rows; ++r) {
        qv_value_t handle{}, variety{};
        table->getFieldsByIndexV(unsigned(r), 2, const_cast<char*>("ResourceHandle"), &handle,
                                 const_cast<char*>("Variety"), &variety);
        std::unique_ptr<qv_resource_handle_t, void (*)(void*)> held(handle.ptr_rsrc_handle,
                                                                    std::free);
        if (handle.ptr_rsrc_handle != nullptr) make(handle.ptr_rsrc_handle, variety.val_uint32);
    }
}

bool isOnAnPym() {
    static const bool onConsole = [] {
        std::FILE* f = std::fopen(kConsoleCommand, "r");
        if (f) std::fclose(f);
        dmsrminfo_trace(f ? "We are running on the Pym" : "We are not running on the Pym");
        return f != nullptr;
    }();
    return onConsole;
}

}  // namespace vivid
