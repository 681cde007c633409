#include "VividRmcp.h"

#include <cstdio>

#include "DmsCtrl.h"
#include "ManagedNode.h"
#include "NodeAuthenticate.h"
#include "PreManagedNode.h"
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
    initDmsCtrl, initPreManagedNode, initManagedNode, initNodeAuthenticate, nullptr};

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

VIVIDRmcp::VIVIDRmcp(const rmshell::DaemonTable& table, const rmshell::ClassFactory* factories)
    : rmshell::ShellRmcp(table, factories) {}

// The session ends and the classes go while this is still the whole
// control point: a dispatch thread's last request (the hub's unbind) calls
// it virtually, and the classes use tableSyncMutex until they are gone.
VIVIDRmcp::~VIVIDRmcp() { cleanup(); }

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
