// Zyb.LparCmd's class control point as the owner of the sessions: its
// tables, the node-session records and their table, the two VIZ sessions
// with their dispatch threads, the re-query operation and the start.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <thread>

#include "LparCmd.h"
#include "LparCmdTexts.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"
#include "srmcommon/srm_trace.h"
#include "telk_base/CException.h"

namespace lparcmd {

int cmdDEBUG = 0;

namespace {

const uint32_t kOne = 1;

// The five strings of Information, as the class table stores them.
struct InfoDef {
    uint32_t number_of_fields;
    sr_typed_field_t fields[5];
    sr_sd_def_t* get() { return reinterpret_cast<sr_sd_def_t*>(this); }
};
InfoDef infoDef = {5,
                   {{QV_CHAR_PTR, const_cast<char*>("Reserve01")},
                    {QV_CHAR_PTR, const_cast<char*>("Reserve02")},
                    {QV_CHAR_PTR, const_cast<char*>("Reserve03")},
                    {QV_CHAR_PTR, const_cast<char*>("Reserve04")},
                    {QV_CHAR_PTR, const_cast<char*>("Reserve05")}}};

telk_rmf::RMPersAttrDef kClassAttrs[2] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20},
    {"Information", QV_SD_PTR_ARRAY, nullptr, nullptr, 0, 0x20}};
telk_rmf::RMDynAttrDef kClassDyn[1] = {{"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 1}};
telk_rmf::RMPersAttrDef kNoResAttrs[1] = {{"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20}};
telk_rmf::RMDynAttrDef kNoResDyn[1] = {{"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 1}};

const rmshell::ClassAttrs& lparAttrs() {
    static const rmshell::ClassAttrs attrs{rmshell::AttrTable(kClassAttrs), rmshell::AttrTable(),
                                           rmshell::AttrTable(kClassDyn), rmshell::AttrTable()};
    return attrs;
}

const rmshell::StdErrors& lparErrors() {
    static const rmshell::StdErrors errors(rmshell::kGuestrelaydTable);
    return errors;
}

LparCmdRccp* g_rccp = nullptr;

std::chrono::microseconds Scaled(double seconds) { return qv::scaled_seconds(seconds); }

}  // namespace

LparCmdRccp* theRccp() { return g_rccp; }

// ---- the record ----------------------------------------------------------------------

std::string fieldText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

void copyField(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    if (text != nullptr) std::strncpy(field, text, size);
}

void NodeSession::setNodeFree() {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    state = kStateFree;
    startRc = -1;
}

void NodeSession::setNodeInactive() {
    state = kStateInactive;
    if (sessHndl != nullptr) closeSession();
}

void NodeSession::closeSession() {
    __VTrace("Enter closeSession <%s>", fieldText(nodeName, kNameSize).c_str());
    if (sessHndl != nullptr) {
        if (mc_end_session_1(sessHndl) != 0) __VWarning("mc end_session fails");
        sessHndl = nullptr;
        setNodeInactive();
    }
    __VTrace("Exit closeSession <%s>", fieldText(nodeName, kNameSize).c_str());
}

bool NodeSession::isMTMS(const char* mtm, const char* ms) const {
    return fieldText(hwModel, kFieldSize) == mtm && fieldText(hwSerialNum, kFieldSize) == ms;
}

// Resolved with getaddrinfo: the dispatch threads resolve at the same time.
std::string ConvertHostNameToIP(const char* name) {
    if (name == nullptr || *name == '\0') return "";
    bool letter = false;
    for (const char* p = name; *p != '\0'; ++p)
        if (std::isalpha(static_cast<unsigned char>(*p))) letter = true;
    if (!letter) return "";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
    freeaddrinfo(found);
    return text;
}

int __IllegalString(const char* text) {
    static const char kAllowed[] = " -_.,:=/+@%";
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) || (c != '\0' && std::strchr(kAllowed, c) != nullptr)) continue;
        __VWarning("Illegal Args - contains bad character<%s>.", text);
        return 1;
    }
    return 0;
}

// ---- construction --------------------------------------------------------------------

LparCmdRccp::LparCmdRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, lparAttrs(), lparErrors()) {
    (void)kNoResAttrs;
    (void)kNoResDyn;
    kClassAttrs[1].pSdDef = infoDef.get();
    itsLocal.setNodeFree();
    itsDrmc.setNodeFree();
    __VTrace("Enter LparCmdRccp::LparCmdRccp");
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(
            telk_rmf::RMCreateClassTable(tree, "/Zyb/LparCmd/Class", kClassAttrs, 2, "Variety"));
    } catch (...) {
        tree->unmountTree();
        throw;
    }
    tree->unmountTree();
    itsMonitor = new telk_rmf::RMMonitor();
    g_rccp = this;
}

LparCmdRccp::~LparCmdRccp() {
    cleanupCmdPrivate();
    delete itsMonitor;
    closeTables();
    if (g_rccp == this) g_rccp = nullptr;
}

void LparCmdRccp::initCmdPrivate() {
    __VTrace("Enter initCmdPriv");
    std::lock_guard<std::mutex> hold(itsMutex);
    itsLocal.setNodeFree();
    itsDrmc.setNodeFree();
    itsBlocks.clear();
    itsCount = 0;
    grow();
}

void LparCmdRccp::cleanupCmdPrivate() {
    removeScheduler();
    telk_rmf::RMSchedule* scheduler;
    {
        std::lock_guard<std::mutex> hold(itsSchedMutex);
        scheduler = itsScheduler;
        itsScheduler = nullptr;
    }
    delete scheduler;
    std::lock_guard<std::mutex> hold(itsMutex);
    itsBlocks.clear();
    itsCount = 0;
}

// Adds records so that the table holds twice as many (32 at first); the
// records already there stay where they are.
void LparCmdRccp::grow() {
    const unsigned int target = itsCount == 0 ? kBlock : itsCount * 2;
    std::vector<std::unique_ptr<NodeSession[]>> added;
    try {
        for (unsigned int n = itsCount; n < target; n += kBlock) {
            added.emplace_back(new NodeSession[kBlock]);
            for (unsigned int i = 0; i < kBlock; ++i) added.back()[i].setNodeFree();
        }
        itsBlocks.reserve(itsBlocks.size() + added.size());
    } catch (std::bad_alloc&) {
        throw telk_base::CNoMemory();
    }
    for (auto& b : added) itsBlocks.push_back(std::move(b));
    itsCount = target;
}

// ---- look-ups --------------------------------------------------------------------------

NodeSession* LparCmdRccp::getRemSession(const qv_resource_handle_t& handle) {
    static const qv_resource_handle_t kZero{};
    if (std::memcmp(&handle, &kZero, sizeof handle) == 0) {
        __VWarning("Invalid resource handle!");
        return nullptr;
    }
    for (unsigned int i = 0; i < itsCount; ++i) {
        NodeSession& s = slot(i);
        if (s.inUse() && std::memcmp(&s.rsrcHandle, &handle, sizeof handle) == 0) return &s;
    }
    return nullptr;
}

NodeSession* LparCmdRccp::getRemSession(const char* nodeName) {
    const int i = getSessionIndex(nodeName);
    return i < 0 ? nullptr : &slot(unsigned(i));
}

int LparCmdRccp::getSessionIndex(const char* nodeName) {
    for (unsigned int i = 0; i < itsCount; ++i) {
        NodeSession& s = slot(i);
        if (s.inUse() && fieldText(s.nodeName, kNameSize) == nodeName) return int(i);
    }
    return -1;
}

NodeSession* LparCmdRccp::getRemSession(const char* mtm, const char* ms, const char* lparId) {
    const bool m = mtm != nullptr && *mtm != '\0';
    const bool s = ms != nullptr && *ms != '\0';
    const bool l = lparId != nullptr && *lparId != '\0';
    if (!m && !s && !l) return &itsLocal;
    if (!m || !s || !l) {
        __VWarning("Invalid MTMS or LparID(%s_%s, %s", mtm ? mtm : "", ms ? ms : "",
                   lparId ? lparId : "");
        return nullptr;
    }
    for (unsigned int i = 0; i < itsCount; ++i) {
        NodeSession& r = slot(i);
        if (r.inUse() && r.isMTMS(mtm, ms) && fieldText(r.lparId, kFieldSize) == lparId) return &r;
    }
    return nullptr;
}

int LparCmdRccp::getFreeSessionSlot() {
    for (unsigned int i = 0; i < itsCount; ++i)
        if (!slot(i).inUse()) return int(i);
    const unsigned int old = itsCount;
    grow();
    return int(old);
}

void LparCmdRccp::printAllNodes() {
    if (!cmdDEBUG) return;
    std::lock_guard<std::mutex> hold(itsMutex);
    for (unsigned int i = 0; i < itsCount; ++i) {
        NodeSession& s = slot(i);
        if (!s.inUse()) continue;
        __VDebug("[%u] node=%s state=%d status=%d startRc=%d MTMS=%s,%s", i,
                 fieldText(s.nodeName, kNameSize).c_str(), s.state, s.status, s.startRc,
                 fieldText(s.hwModel, kFieldSize).c_str(),
                 fieldText(s.hwSerialNum, kFieldSize).c_str());
    }
}

// ---- sessions and their threads --------------------------------------------------------

bool LparCmdRccp::startSession(NodeSession& record, mc_session_opts_t scope, const char* name,
                               const char* againWarning, const char* failure) {
    {
        std::lock_guard<std::mutex> hold(itsMutex);
        if (record.state == kStateActive) {
            __VWarning("%s", againWarning);
            return false;
        }
        // Nothing the stop would have to end again.
        if (itsStopping.load()) return false;
        copyField(record.nodeName, kNameSize, name);
        record.sessHndl = nullptr;
    }
    mc_sess_hndl_t h = nullptr;
    const int rc = mc_start_session_2(nullptr, 0, scope, &h);
    std::lock_guard<std::mutex> hold(itsMutex);
    record.startRc = rc;
    if (rc != 0) {
        __VError(failure, rc);
        return false;
    }
    record.sessHndl = h;
    record.state = kStateActive;
    return true;
}

void LparCmdRccp::initLocalSession() {
    startSession(itsLocal, MC_SESSION_OPTS_LOCAL_SCOPE, "localNode0",
                 "session has been initialized.", "Can't start localsession rc=%d!");
}

void LparCmdRccp::initDRMCSession() {
    if (startSession(itsDrmc, MC_SESSION_OPTS_DM_SCOPE, "DRMCsession",
                     "DRMC session has been initialized.", "Can't start drmc session rc=%d!"))
        assignEventCBThread(&itsDrmc);
}

CondVIZRunnable::CondVIZRunnable(LparCmdRccp* owner)
    : telk_rmf::RMRunnable(0, 0, 1, 1), itsOwner(owner) {}

void* CondVIZRunnable::run(void* name) {
    const char* n = static_cast<const char*>(name);
    const int which = std::strcmp(n, "DRMCsession") == 0 ? 1 : 0;
    if (which == 1)
        itsOwner->DRMCDispatch(n);
    else
        itsOwner->RMCdispatch(n);
    itsOwner->dispatchEnded(which);
    return nullptr;
}

void LparCmdRccp::dispatchEnded(int which) {
    // Told under the mutex: the stop that waits for it cannot return (and
    // this object go) before the notification is made.
    std::lock_guard<std::mutex> hold(itsMutex);
    --itsDispatching[which];
    itsThreadsCv.notify_all();
}

int LparCmdRccp::assignEventCBThread(NodeSession* session) {
    CondVIZRunnable* r = new (std::nothrow) CondVIZRunnable(this);
    if (r == nullptr) throw telk_base::CNoMemory();
    // The name outlives the thread: the fixed records' names never change.
    static const char kLocal[] = "localNode0";
    static const char kDrmc[] = "DRMCsession";
    const int which = session == &itsDrmc ? 1 : 0;
    {
        std::lock_guard<std::mutex> hold(itsMutex);
        ++itsDispatching[which];
    }
    try {
        r->start(const_cast<char*>(which == 1 ? kDrmc : kLocal));
    } catch (...) {
        dispatchEnded(which);
        delete r;
        throw;
    }
    unsigned long tid = 0;
    getRmcp()->startCallbackThread(&tid, r);
    return 0;
}

int LparCmdRccp::RMCdispatch(const char* name) {
    auto find = [&]() -> NodeSession* {
        if (std::strcmp(name, "localNode0") == 0) return getLocSession();
        if (std::strcmp(name, "DRMCsession") == 0) return getDRMCSession();
        return nullptr;
    };
    NodeSession* record = find();
    if (record == nullptr) {
        __VWarning("Can't find node <%s>!", name);
        return 0;
    }
    const std::string copy(name);
    for (;;) {
        mc_sess_hndl_t h;
        {
            std::lock_guard<std::mutex> hold(itsMutex);
            h = record->sessHndl;
        }
        // A session started again after the stop took the handle is ended
        // below, never waited on.
        if (itsStopping.load()) break;
        const int rc = h != nullptr ? mc_dispatch_1(h, MC_DISPATCH_OPTS_ASSIGN) : 3;
        record = find();
        if (record == nullptr) {
            __VWarning("Can't find node <%s>!", copy.c_str());
            break;
        }
        bool freed;
        {
            std::lock_guard<std::mutex> hold(itsMutex);
            freed = record->state == kStateFree;
        }
        if (freed || itsStopping.load()) break;
        if (rc == 4) {
            __VTrace("\tMC_ESESSEND");
            break;
        }
        if (rc != 3 && rc != 5) {
            __VWarning("RMCdispatch. Unhandled case rc=%d!", rc);
            break;
        }
        __VTrace("\tMC_ESESSINTRPT Status=%d", rc);
        mc_sess_hndl_t old;
        {
            std::lock_guard<std::mutex> hold(itsMutex);
            old = record->sessHndl;
            record->sessHndl = nullptr;
            record->state = kStateInactive;
        }
        if (old != nullptr && mc_end_session_1(old) != 0) __VWarning("mc end_session fails");
        initLocalSession();
        bool active;
        {
            std::lock_guard<std::mutex> hold(itsMutex);
            active = record->state == kStateActive;
        }
        if (active) {
            RegisterManagedNodeEvent();
            refreshRemoteSessions(NODE_NEW | NODE_DELETE);
        } else {
            // The stop does not wait out the pause.
            std::unique_lock<std::mutex> hold(itsMutex);
            itsThreadsCv.wait_for(hold, Scaled(60), [&] { return itsStopping.load(); });
        }
    }
    if (record != nullptr) {
        mc_sess_hndl_t old = nullptr;
        {
            std::lock_guard<std::mutex> hold(itsMutex);
            record->status = 0;
            if (record->state == kStateActive) {
                record->state = kStateInactive;
                old = record->sessHndl;
                record->sessHndl = nullptr;
            }
        }
        if (old != nullptr) mc_end_session_1(old);
    }
    return 1;
}

int LparCmdRccp::DRMCDispatch(const char*) {
    mc_sess_hndl_t h;
    {
        std::lock_guard<std::mutex> hold(itsMutex);
        h = itsDrmc.sessHndl;
    }
    const int rc = h != nullptr ? mc_dispatch_1(h, MC_DISPATCH_OPTS_ASSIGN) : -1;
    mc_sess_hndl_t old;
    {
        std::lock_guard<std::mutex> hold(itsMutex);
        old = itsDrmc.sessHndl;
        itsDrmc.sessHndl = nullptr;
        itsDrmc.state = kStateInactive;
    }
    if (old != nullptr && !itsStopping.load()) mc_end_session_1(old);
    __VTrace("Exit DRMCDispatch rc=%d", rc);
    return 1;
}

// The local session ends first, so that no event comes any more, and the
// one under way is waited for with the partitions' session still open: a
// partition query or notice it started is finished, not cut, and its thread
// no longer runs when the framework deletes this object; nor does a
// partition's runner.
void LparCmdRccp::stop() {
    {
        std::lock_guard<std::mutex> hold(itsMutex);
        itsStopping = true;
        itsThreadsCv.notify_all();
    }
    removeScheduler();
    for (NodeSession* record : {&itsLocal, &itsDrmc}) {
        const int which = record == &itsDrmc ? 1 : 0;
        mc_sess_hndl_t h;
        {
            std::lock_guard<std::mutex> hold(itsMutex);
            h = record->sessHndl;
            record->sessHndl = nullptr;
            record->state = kStateInactive;
        }
        if (h != nullptr) mc_end_session_1(h);
        std::unique_lock<std::mutex> hold(itsMutex);
        itsThreadsCv.wait(hold, [&] { return itsDispatching[which] == 0; });
    }
    // The partitions' runners: the command under way has its answer (the
    // session's end ended its call), the ones queued behind it are refused.
    {
        std::unique_lock<std::mutex> hold(itsMutex);
        itsThreadsCv.wait(hold, [&] { return itsRunners == 0; });
    }
    // A capability query whose wait was given up is still in the library
    // on a thread of its own; the session's end returns it, and it is let
    // leave the library before the process ends (bounded, should it not).
    std::unique_lock<std::mutex> asked(itsAsking->m);
    if (!itsAsking->cv.wait_for(asked, Scaled(10), [&] { return itsAsking->out.empty(); }))
        __VWarning("%u partition queries still unanswered at the stop",
                   unsigned(itsAsking->out.size()));
}

// ---- the re-query operation --------------------------------------------------------------

void doRefresh(void* rccp) {
    __VTrace("Enter doRefresh ptr=0x%x", unsigned(reinterpret_cast<uintptr_t>(rccp)));
    if (rccp != nullptr) static_cast<LparCmdRccp*>(rccp)->refreshRemoteSessions(NODE_QUERY);
}

void LparCmdRccp::addScheduler(int minutes) {
    std::lock_guard<std::mutex> hold(itsSchedMutex);
    // A query failing after the stop (the stop waits for the run it is in)
    // schedules nothing: the sessions are about to end.
    if (itsRefreshOp != nullptr || itsScheduler == nullptr || itsStopping.load()) return;
    const double ms = double(minutes) * 60000.0 * qv::time_scale();
    itsRefreshOp = itsScheduler->addOperation("refreshRemoteSession", doRefresh, this,
                                              unsigned(ms < 1.0 ? 1.0 : ms));
}

// The wait for a run under way is made without the lock: that run ends by
// taking it (to add the operation again or remove it).
void LparCmdRccp::removeScheduler() {
    telk_rmf::RMSchedule* scheduler;
    void* op;
    {
        std::lock_guard<std::mutex> hold(itsSchedMutex);
        scheduler = itsScheduler;
        op = itsRefreshOp;
        itsRefreshOp = nullptr;
    }
    if (op != nullptr && scheduler != nullptr) scheduler->removeOperation(op);
}

// ---- start ------------------------------------------------------------------------------

int LparCmdRccp::startUp(int, char**) {
    itsStarted = 0;
    initLocalSession();
    {
        std::lock_guard<std::mutex> hold(itsMutex);
        if (itsLocal.state != kStateActive) {
            __VError("startUp: No local session available.");
            return 0;
        }
    }
    RegisterManagedNodeEvent();
    assignEventCBThread(&itsLocal);
    {
        std::lock_guard<std::mutex> hold(itsSchedMutex);
        itsScheduler = new telk_rmf::RMSchedule();
        itsRefreshOp = nullptr;
    }
    addScheduler(3);
    std::this_thread::sleep_for(Scaled(5));
    initDRMCSession();
    initRemoteSessions();
    printAllNodes();
    itsStarted = 1;
    __VTrace("startUp done");
    return 1;
}

telk_rmf::RMRccp* initLparCmd(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    return new LparCmdRccp(className, type, rmcp);
}

}  // namespace lparcmd
