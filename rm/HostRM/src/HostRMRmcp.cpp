// sysinfod's control point: the scheduler of the classes' timed work, the
// code-set converters of the host name, and the hub's mode notices.
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>

#include "HostRM.h"
#include "Program.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"

namespace sysinfod {

namespace {

HostRMRmcp* g_rmcp = nullptr;

// Codes of the hub's mode notices: 0x1000 plus the mode bits.
constexpr int kModeFirst = 4096, kModeLast = 4103;

struct MatchArg {
    HostRMRmcp* rmcp;
    telk_rmf::RMRcp* found;
};

// Stops at the resource of this node.
int MatchRcp(void* arg, telk_rmf::RMRcp* rcp, int) {
    auto* m = static_cast<MatchArg*>(arg);
    const qv_resource_handle_t* h = rcp->getResourceHandle();
    if (h != nullptr && cu_get_resource_node_id_1(h) == m->rmcp->getNodeId()) {
        m->found = rcp;
        return 0;
    }
    return 1;
}

}  // namespace

// In the order of the table's class names.
const rmshell::ClassFactory kHostFactories[7] = {
    initATMDevice, initEthernetDevice, initFDDIDevice, initTokenRingDevice,
    initHost,      initProgram,        initHostPublic};

HostRMRmcp* hostRmcp() { return g_rmcp; }

unsigned removeScheduled(std::mutex& lock, void*& token) {
    telk_rmf::RMSchedule* s = g_rmcp != nullptr ? g_rmcp->getScheduler() : nullptr;
    unsigned removed = 0;
    for (;;) {
        void* t;
        {
            std::lock_guard<std::mutex> hold(lock);
            t = token;
            token = nullptr;
        }
        if (t == nullptr || s == nullptr) return removed;
        s->removeOperation(t);
        ++removed;
    }
}

HostRMRmcp::HostRMRmcp(const rmshell::DaemonTable& table, const rmshell::ClassFactory* factories)
    : rmshell::ShellRmcp(table, factories) {
    itsScheduler = new telk_rmf::RMSchedule();
    // The environment's code set, looked up without setting the process's
    // locale (the framework keeps a UTF-8 one for every thread).
    std::string codeSet;
    if (locale_t env = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0))) {
        if (const char* cs = nl_langinfo_l(CODESET, env)) codeSet = cs;
        freelocale(env);
    } else if (const char* cs = nl_langinfo(CODESET)) {
        codeSet = cs;
    }
    const int toRc = cu_iconv_open_1(codeSet.c_str(), 0, &itsToUtf8);
    if (toRc != 0) itsToUtf8 = nullptr;
    const int fromRc = cu_iconv_open_1(codeSet.c_str(), CU_ICONV_FROM_UTF8, &itsFromUtf8);
    if (fromRc != 0) itsFromUtf8 = nullptr;
    rmshell::traceLine(kTrConvert, "code set \"%s\": to UTF-8 rc=%d, from UTF-8 rc=%d",
                       codeSet.c_str(), toRc, fromRc);
    g_rmcp = this;
}

HostRMRmcp::~HostRMRmcp() {
    // The session ends first: no request runs after it.  Then the devices'
    // monitors stop, before the framework deletes each class's resources
    // while it holds the class's list: a device taken off a running monitor
    // there would wait for the monitor, whose report waits for the class
    // lock, which a harvest holds while it goes through that list.
    termRMapi();
    for (unsigned i = 0; i < rmshell::kSysinfodTable.classCount; ++i)
        if (auto* devices =
                dynamic_cast<NetDeviceRccp*>(findRccpByName(rmshell::kSysinfodTable.classNames[i])))
            devices->stopMonitor();
    // Every control point goes next (their destructors take their
    // operations off the scheduler), then the scheduler, then (in the
    // shell's destructor) the tree.
    cleanup();
    delete itsScheduler;
    itsScheduler = nullptr;
    if (itsToUtf8 != nullptr) cu_iconv_close_1(itsToUtf8);
    if (itsFromUtf8 != nullptr) cu_iconv_close_1(itsFromUtf8);
    g_rmcp = nullptr;
}

int HostRMRmcp::convert(cu_iconv_t* conv, const char* in, char** out) {
    *out = nullptr;
    if (conv == nullptr) return 17;
    std::lock_guard<std::mutex> hold(itsConvLock);
    size_t inLength = 0, outLength = 0;
    const int rc = cu_iconv_str_1(conv, CU_ICONV_MODE_DEFAULT, in != nullptr ? in : "", &inLength,
                                  out, &outLength);
    if (rc != 0) {
        *out = nullptr;
        rmshell::traceLine(kTrConvert, "conversion of \"%s\" failed: %d", in != nullptr ? in : "",
                           rc);
    }
    return rc;
}

int HostRMRmcp::convUtf8ToSys(const char* in, char** out) { return convert(itsFromUtf8, in, out); }
int HostRMRmcp::convSysToUtf8(const char* in, char** out) { return convert(itsToUtf8, in, out); }

void HostRMRmcp::onAsyncError(rm_async_error_level_t level, int code, cu_error_t*) {
    rmshell::traceLine(kTrMode, "notice level %d code %d", int(level), code);
    if (level != RM_ASYNC_INFORMATION || code < kModeFirst || code > kModeLast) return;
    itsMode = uint32_t(code) & 0xf;
    rmshell::traceLine(kTrMode, "mode %u", itsMode.load());
    telk_rmf::RMRccp* host = findRccpByName("Zyb.Host");
    if (host == nullptr) return;
    MatchArg match{this, nullptr};
    host->enumerateRcps(MatchRcp, &match);
    if (match.found == nullptr) return;
    int id = kActiveMgtScopes;
    try {
        match.found->reportDynAttributeValues(&id, 1, nullptr);
    } catch (std::exception& e) {
        traceException("HostRMRmcp::asyncError", e);
    }
}

}  // namespace sysinfod
