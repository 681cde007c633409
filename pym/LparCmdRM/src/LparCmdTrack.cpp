// The session table kept in step with the console's managed-node database
// (Zyb.ManagedNode on the local session) and with the partitions (Zyb.Host
// and Zyb.DRM over the management-domain session), and the capability
// notices to the console's capability tool.
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "LparCmd.h"
#include "LparCmdTexts.h"
#include "Sd.h"
#include "qv/timescale.h"
#include "srmcommon/srm_attrs.h"
#include "srmcommon/srm_regs.h"
#include "srmcommon/srm_spawn.h"
#include "srmcommon/srm_trace.h"

namespace lparcmd {

namespace {

const char kManagedNode[] = "Zyb.ManagedNode";

struct EventData {
    int kind;
    LparCmdRccp* owner;
};
EventData pcb_node_def = {1, nullptr};
EventData pcb_node_undef = {2, nullptr};
EventData pcb_node_config = {3, nullptr};

char* Names(const char* n) { return const_cast<char*>(n); }

// The client library's callbacks are C: nothing may leave them but a
// return (a table that cannot grow is traced, the event dropped).
template <class F>
void Guarded(const char* where, F&& f) {
    try {
        f();
    } catch (std::exception& e) {
        __VWarning("%s: %s", where, e.what());
    }
}

void ClassEventCb(mc_sess_hndl_t, mc_class_event_t* event, void* clientData) {
    auto* d = static_cast<EventData*>(clientData);
    if (d != nullptr && d->owner != nullptr)
        Guarded("class event", [&] { d->owner->classEvent(d->kind); });
    mc_free_response_1(event);
}

void ConfigEventCb(mc_sess_hndl_t, mc_event_2_t* event, void* clientData) {
    auto* d = static_cast<EventData*>(clientData);
    if (d != nullptr && d->owner != nullptr)
        Guarded("config event", [&] { d->owner->configEvent(event, d->kind); });
    mc_free_response_1(event);
}

}  // namespace

void LparCmdRccp::classEvent(int kind) {
    if (kind == 1)
        refreshRemoteSessions(NODE_NEW);
    else if (kind == 2)
        refreshRemoteSessions(NODE_DELETE);
    else
        __VDebug("class event of kind %d", kind);
}

void LparCmdRccp::RegisterManagedNodeEvent() {
    mc_sess_hndl_t h;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        h = getLocSession()->sessHndl;
    }
    pcb_node_def.owner = pcb_node_undef.owner = pcb_node_config.owner = this;
    const srm::ClassEventReg classRegs[] = {
        {"ResourceDefined", &pcb_node_def, "rc_reg_class_event_bp fails.1 rc=%d!",
         "mc_reg_class_select_bp.1 failed errnum=%d, msg=%s"},
        {"ResourceUndefined", &pcb_node_undef, "rc_reg_class_event fails.2 rc=%d!",
         "mc_reg_class_select_bp.2 failed errnum=%d, msg=%s"}};
    srm::registerClassEvents(h, kManagedNode, classRegs, 2, ClassEventCb);
    qv_char_t* ret[] = {Names("ResourceHandle"), Names("Hostname"),    Names("HWType"),
                        Names("HWModel"),        Names("HWSerialNum"), Names("LParID")};
    const srm::EventSelectReg eventRegs[] = {
        {"ConfigChanged", "mc_reg_event_select_bp fails.3 rc=%d!", false},
        // 2 as well: a node in that state is not known to be on or off, and
        // its event makes the table be compared with the database again.
        // Without it here the hub never sends that change at all.
        {"(Status == 1) || (Status == 0) || (Status == 127) || (Status == 2)",
         "\tmc_reg_event_select_bp fails.4 rc=%d!", true}};
    srm::registerEventSelects(h, kManagedNode, ret, 6, eventRegs, 2, ConfigEventCb,
                              &pcb_node_config);
}

void LparCmdRccp::configEvent(mc_event_2_t* event, int kind) {
    if (event->mc_event_flags & MC_EVENT_EXPR_FALSE) {
        __VTrace("Discard EVENT_EXPR_FALSE!");
        return;
    }
    if (event->mc_event_flags & MC_EVENT_IMMED_EVAL) {
        __VTrace("Discard EVENT_IMMED_EVAL");
        return;
    }
    if (event->mc_error.mc_errnum != 0 || event->mc_attr_count == 0) {
        __VWarning("event errnum=%d attrs=%u", int(event->mc_error.mc_errnum),
                   event->mc_attr_count);
        if (event->mc_attr_count == 0) return;
    } else if (kind != 3) {
        __VWarning("Not ManagedNodeConfig event!");
        return;
    }
    const mc_attribute_t* a = event->mc_attrs;
    const unsigned n = event->mc_attr_count;
    const char* host = srm::attrString(a, n, "Hostname");
    qv_resource_handle_t handle{};
    srm::attrHandle(a, n, &handle);
    const char* model = srm::attrString(a, n, "HWModel");
    const char* serial = srm::attrString(a, n, "HWSerialNum");
    const char* lpar = srm::attrString(a, n, "LParID");
    const int status = srm::attrInt(a, n, "Status", 99);
    host = host ? host : "";

    std::string name;
    bool wasActive = false;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        NodeSession* s = getRemSession(handle);
        if (s == nullptr) {
            __VError("Can't find Session(Resource)! ");
            s = getRemSession(model ? model : "", serial ? serial : "", lpar ? lpar : "");
            if (s == getLocSession()) s = nullptr;
        }
        if (s == nullptr) {
            __VError("Can' find Session(CecMTMS, ID)!");
            return;
        }
        // Compared whole, each on its own: a new name or id that only began
        // the old one (node22 to node2, 12 to 1) was never taken, and an id
        // that changed with the name was kept; the record then answered,
        // and was reported to the console's tool, by the old one.  The
        // whole field: a longer name cut to 25 would never match again.
        if (*host != '\0' &&
            fieldText(s->nodeName, kNameSize) != std::string(host, strnlen(host, kNameSize - 1)))
            copyField(s->nodeName, kNameSize - 1, host);
        if (lpar != nullptr && *lpar != '\0' &&
            fieldText(s->lparId, kFieldSize) != std::string(lpar, strnlen(lpar, kFieldSize)))
            copyField(s->lparId, kFieldSize, lpar);
        name = fieldText(s->nodeName, kNameSize);
        wasActive = s->state == kStateActive;
        if (status == 0 || status == 127) {
            s->state = kStateInactive;
            s->status = status;
        }
    }
    bool handled = false;
    if (status == 0 || status == 127) {
        NotifyCimom(name);
        handled = wasActive;
    } else if (status == 1) {
        __VTrace("Status=ON .... current Status=%d\n", status);
        initOneSession(host, handle);
        handled = true;
    } else if (status != 2 && status != 99) {
        __VWarning("Unknown new Status=%d", status);
    }
    if (!handled) {
        __VTrace("refresh NODE_NEW | NODE_DELETE)");
        refreshRemoteSessions(NODE_NEW | NODE_DELETE);
    }
}

void LparCmdRccp::initRemoteSessions() {
    mc_sess_hndl_t h;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        if (getLocSession()->state != kStateActive) {
            __VError("No local session available.");
            return;
        }
        h = getLocSession()->sessHndl;
    }
    qv_char_t* attrs[] = {Names("ResourceHandle"), Names("Hostname")};
    mc_query_rsp_t* rsp = nullptr;
    qv_uint32_t count = 0;
    const int rc = mc_query_p_select_bp_1(h, &rsp, &count, kManagedNode, nullptr, attrs, 2);
    if (rc != 0) {
        __VWarning("mc_query_p_select fails rc=%d!", rc);
        if (rsp != nullptr) mc_free_response_1(rsp);
        return;
    }
    for (qv_uint32_t i = 0; i < count; ++i) {
        if (rsp[i].mc_error.mc_errnum != 0 || rsp[i].mc_attr_count == 0) continue;
        const char* host = srm::attrString(rsp[i].mc_attrs, rsp[i].mc_attr_count, "Hostname");
        qv_resource_handle_t handle = rsp[i].mc_rsrc_hndl;
        srm::attrHandle(rsp[i].mc_attrs, rsp[i].mc_attr_count, &handle);
        NodeSession* s = initOneSession(host ? host : "", handle);
        if (s == nullptr) __VWarning("pSess Should Never be Here=0x%x", 0u);
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
}

NodeSession* LparCmdRccp::initOneSession(const char* nodeName, const qv_resource_handle_t& handle) {
    if (nodeName == nullptr || *nodeName == '\0') {
        __VError("Invalid pNodeName=%s", nodeName ? nodeName : "");
        return nullptr;
    }
    const std::string name = std::string(nodeName).substr(0, kNameSize - 1);
    NodeSession* s;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        int i = getSessionIndex(name.c_str());
        if (i < 0) i = getFreeSessionSlot();
        s = &slot(unsigned(i));
        if (fieldText(s->nodeName, kNameSize) != name) {
            s->setNodeFree();
            copyField(s->nodeName, kNameSize, name.c_str());
            s->state = kStateInactive;
        }
        s->rsrcHandle = handle;
    }
    getSessionInfo(name, handle);
    bool query;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        s->pCmd = this;
        query = s->dyxVersion[0] != '\0' && s->status == 1;
        if (!query) {
            __VTrace("NOT DRMC Skip mc_session for <%s>", name.c_str());
            s->remCmdCaps2 = s->remCmdCaps1 = s->dlparCaps = 0;
            s->state = kStateInactive;
        } else {
            s->state = kStateActive;
        }
    }
    if (query) {
        GetOSInfo(name);
        queryDRM(name);
    }
    return s;
}

void LparCmdRccp::getSessionInfo(const std::string& name, const qv_resource_handle_t& handle) {
    mc_sess_hndl_t h;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        h = getLocSession()->sessHndl;
    }
    static qv_char_t* p_query_ret_attrs[] = {Names("Name"),    Names("HWType"),
                                             Names("HWModel"), Names("HWSerialNum"),
                                             Names("LParID"),  Names("DyxVersion")};
    mc_query_rsp_t* rsp = nullptr;
    int rc = mc_query_p_handle_bp_1(h, &rsp, handle, p_query_ret_attrs, 6);
    if (rc != 0 || rsp == nullptr || rsp->mc_attr_count == 0) {
        __VWarning("mc_query_p_handle_bp failed. rc=%d", rc);
        if (rsp != nullptr) mc_free_response_1(rsp);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        NodeSession* s = getRemSession(name.c_str());
        if (s != nullptr) {
            const mc_attribute_t* a = rsp->mc_attrs;
            const unsigned n = rsp->mc_attr_count;
            copyField(s->hwModel, kFieldSize, srm::attrString(a, n, "HWModel"));
            copyField(s->hwSerialNum, kFieldSize, srm::attrString(a, n, "HWSerialNum"));
            copyField(s->lparId, kFieldSize, srm::attrString(a, n, "LParID"));
            copyField(s->dyxVersion, kFieldSize, srm::attrString(a, n, "DyxVersion"));
        }
    }
    mc_free_response_1(rsp);
    qv_char_t* status[] = {Names("Status")};
    mc_query_rsp_t* d = nullptr;
    rc = mc_query_d_handle_bp_1(h, &d, handle, status, 1);
    if (rc != 0 || d == nullptr || d->mc_error.mc_errnum != 0 || d->mc_attr_count == 0) {
        __VWarning("mc_query_d_select_bp failed. rc=%d", rc);
    } else {
        std::lock_guard<std::mutex> hold(tableMutex());
        NodeSession* s = getRemSession(name.c_str());
        if (s != nullptr)
            s->status = srm::attrInt(d->mc_attrs, d->mc_attr_count, "Status", 0) == 1 ? 1 : 0;
    }
    if (d != nullptr) mc_free_response_1(d);
}

void LparCmdRccp::GetOSInfo(const std::string& name) {
    // The name goes into the selection as a quoted string.
    if (name.find_first_of("'\"") != std::string::npos) return;
    mc_sess_hndl_t h;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        h = getDRMCSession()->sessHndl;
    }
    const std::string selection = "NodeNameList == {\"" + name + "\"}";
    qv_char_t* attrs[] = {Names("OSName"), Names("KernelVersion"), Names("DistributionName")};
    mc_query_rsp_t* rsp = nullptr;
    qv_uint32_t count = 0;
    const int rc = mc_query_p_select_bp_1(h, &rsp, &count, "Zyb.Host", selection.c_str(), attrs, 3);
    if (rc != 0) {
        __VWarning("after mc_query_p_select_bp ret=%d", rc);
    } else if (count == 0 || rsp == nullptr || rsp->mc_error.mc_errnum != 0 ||
               rsp->mc_attr_count == 0) {
        __VWarning("getting OS info fails part=%s", name.c_str());
    } else {
        std::lock_guard<std::mutex> hold(tableMutex());
        NodeSession* s = getRemSession(name.c_str());
        if (s != nullptr) {
            copyField(s->osName, kFieldSize,
                      srm::attrString(rsp->mc_attrs, rsp->mc_attr_count, "OSName"));
            copyField(s->kernelVersion, kFieldSize,
                      srm::attrString(rsp->mc_attrs, rsp->mc_attr_count, "KernelVersion"));
        }
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
}

namespace {

// A partition's capability answer comes within a second; this bounds one
// that never comes (a manager there that took the query and hangs).
constexpr double kQueryLimit = 300;

// One capability query between its asker and the thread that makes it: the
// answer is the asker's while it waits, else the thread frees it.
struct QueryCall {
    std::string name;
    mc_sess_hndl_t session = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = -1;
    mc_class_action_rsp_2_t* rsp = nullptr;
    qv_uint32_t count = 0;
};

int Ask(mc_sess_hndl_t h, const std::string& name, mc_class_action_rsp_2_t** rsp,
        qv_uint32_t* count) {
    Sd input(1);
    input.setString(0, "C");
    qv_char_t* nodes[] = {const_cast<char*>(name.c_str())};
    return mc_invoke_class_action_bp_2(h, rsp, count, "Zyb.DRM", "QueryPartition", nodes, 1,
                                       input.get());
}

}  // namespace

int LparCmdRccp::askPartition(mc_sess_hndl_t h, const std::string& name,
                              mc_class_action_rsp_2_t** rsp, qv_uint32_t* count) {
    const std::shared_ptr<Asking> asking = itsAsking;
    std::shared_ptr<QueryCall> call;
    try {
        call = std::make_shared<QueryCall>();
        call->name = name;
        call->session = h;
        std::unique_lock<std::mutex> hold(asking->m);
        // One call at a time to a partition: a query another thread waits
        // for is waited out (it ends within its limit), one given up makes
        // this one fail at once, as a further call would only hang beside it.
        asking->cv.wait(hold, [&] {
            const auto it = asking->out.find(name);
            return it == asking->out.end() || !it->second;
        });
        if (asking->out.count(name) != 0) {
            __VWarning("Query of partition <%s> still unanswered", name.c_str());
            return -1;
        }
        asking->out.emplace(name, true);
    } catch (std::exception& e) {
        __VWarning("Query of partition <%s> not made: %s", name.c_str(), e.what());
        return -1;
    }
    try {
        std::thread([call, asking] {
            mc_class_action_rsp_2_t* r = nullptr;
            qv_uint32_t n = 0;
            const int rc = Ask(call->session, call->name, &r, &n);
            bool kept;
            {
                std::lock_guard<std::mutex> hold(call->m);
                kept = !call->abandoned;
                if (kept) {
                    call->rc = rc;
                    call->rsp = r;
                    call->count = n;
                    call->done = true;
                    call->cv.notify_all();
                }
            }
            if (!kept && r != nullptr) mc_free_response_1(r);
            // Last: the stop waits for this thread to be out of the library.
            std::lock_guard<std::mutex> hold(asking->m);
            asking->out.erase(call->name);
            asking->cv.notify_all();
        }).detach();
    } catch (std::exception& e) {
        // No thread (or no memory for one): a failed query, asked again by
        // the re-query operation, rather than a call without limit here.
        std::lock_guard<std::mutex> hold(asking->m);
        asking->out.erase(name);
        asking->cv.notify_all();
        __VWarning("Query of partition <%s> not made: %s", name.c_str(), e.what());
        return -1;
    }
    std::unique_lock<std::mutex> hold(call->m);
    if (!call->cv.wait_for(hold, qv::scaled_seconds(kQueryLimit), [&] { return call->done; })) {
        // Under the call's lock, so the thread has not ended it yet: its
        // entry is still there to be marked.
        call->abandoned = true;
        {
            std::lock_guard<std::mutex> out(asking->m);
            const auto it = asking->out.find(name);
            if (it != asking->out.end()) it->second = false;
            asking->cv.notify_all();
        }
        __VWarning("No answer of partition <%s> in %d s", name.c_str(), int(kQueryLimit));
        return -1;
    }
    *rsp = call->rsp;
    *count = call->count;
    return call->rc;
}

void LparCmdRccp::queryDRM(const std::string& name) {
    mc_sess_hndl_t h;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        NodeSession* s = getRemSession(name.c_str());
        if (s == nullptr) return;
        if (s->state == kStateInactive) {
            __VTrace("Exit queryDRM hostname<%s> inactive", name.c_str());
            return;
        }
        s->remCmdCaps2 = s->remCmdCaps1 = s->dlparCaps = 0;
        h = getDRMCSession()->sessHndl;
    }
    mc_class_action_rsp_2_t* rsp = nullptr;
    qv_uint32_t count = 0;
    int rc = -1;
    if (h == nullptr)
        __VError("getSessHandle pCmd=NULL");
    else
        rc = askPartition(h, name, &rsp, &count);
    int failed = 1;
    bool notify = false;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        NodeSession* s = getRemSession(name.c_str());
        if (rc != 0) {
            __VWarning("mc_invoke_action fails rc=%d", rc);
        } else if (rsp == nullptr || count == 0) {
            __VWarning("Empty rsp_array count=%d", 0);
        } else if (rsp->mc_error.mc_errnum == 0x30002) {
            __VWarning("No DRM on partition (%s, %s)",
                       s ? fieldText(s->osName, kFieldSize).c_str() : "",
                       s ? fieldText(s->kernelVersion, kFieldSize).c_str() : "");
            failed = 0;
        } else if (rsp->mc_count == 0 || rsp->mc_data == nullptr || rsp->mc_data[0] == nullptr) {
            __VWarning("Empty rsp_array count=%d", 0);
        } else if (rsp->mc_data[0]->element_count <= 4) {
            __VWarning("Invalid pdata=0x%x", 0u);
        } else {
            failed = 0;
            const qv_structured_data_t* d = rsp->mc_data[0];
            if (s != nullptr) {
                s->dlparCaps = uint32_t(sdInt(d, 1));
                std::memset(s->drmInfo, 0, sizeof s->drmInfo);
                const qv_structured_data_element_t& e = d->elements[2];
                if (e.data_type >= QV_INT32_ARRAY && e.value.ptr_array != nullptr) {
                    std::memcpy(s->drmInfo, e.value.ptr_array, 8);
                    if (e.value.ptr_array->element_count > 0)
                        std::memcpy(s->drmInfo + 8, &e.value.ptr_array->elements[0], 8);
                }
                s->remCmdCaps1 = s->remCmdCaps2 = uint32_t(sdInt(d, 3));
                __VTrace("DRc=%d, DlparCaps=%x, RemCmdCaps1=0x%x", int(sdInt(d, 0)), s->dlparCaps,
                         s->remCmdCaps1);
                notify = true;
            }
        }
        if (s != nullptr) s->queryFailed = failed;
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    if (notify) {
        NotifyCimom(name);
        GetOSInfo(name);
    }
    if (failed) addScheduler(3);
}

void LparCmdRccp::refreshRemoteSessions(int mode) {
    if (mode & NODE_QUERY) {
        __VTrace("NODE_QUERY ... ");
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> hold(tableMutex());
            for (unsigned i = 0; i < sessionCount(); ++i) {
                NodeSession& s = slot(i);
                if (s.inUse() && s.state != kStateInactive && s.queryFailed == 1)
                    names.push_back(fieldText(s.nodeName, kNameSize));
            }
        }
        for (const std::string& n : names) queryDRM(n);
        bool pending = false;
        {
            std::lock_guard<std::mutex> hold(tableMutex());
            for (unsigned i = 0; i < sessionCount(); ++i) {
                NodeSession& s = slot(i);
                if (s.inUse() && s.state != kStateInactive && s.queryFailed == 1) pending = true;
            }
        }
        if (!pending) removeScheduler();
        return;
    }
    __VTrace("Enter refreshRemoteSession(action=%d)", mode);
    printAllNodes();
    mc_sess_hndl_t h;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        h = getLocSession()->sessHndl;
    }
    qv_char_t* attrs[] = {Names("Hostname"), Names("ResourceHandle")};
    mc_query_rsp_t* rsp = nullptr;
    qv_uint32_t count = 0;
    const int rc = mc_query_p_select_bp_1(h, &rsp, &count, kManagedNode, nullptr, attrs, 2);
    if (rc != 0) {
        __VWarning("after mc_query_p_select_bp ret=%d", rc);
        if (rsp != nullptr) mc_free_response_1(rsp);
        return;
    }
    if (mode & NODE_DELETE) {
        std::vector<std::string> gone;
        {
            std::lock_guard<std::mutex> hold(tableMutex());
            for (unsigned i = 0; i < sessionCount(); ++i) {
                NodeSession& s = slot(i);
                const std::string n = fieldText(s.nodeName, kNameSize);
                if (s.inUse() && !srm::__IsSessionValid(n.c_str(), rsp, count)) {
                    // Its state stays for the notice: an active partition
                    // that leaves is reported with 0/0, an inactive one was
                    // reported so when it went off.
                    s.closeSession();
                    s.remCmdCaps2 = s.remCmdCaps1 = s.dlparCaps = 0;
                    gone.push_back(n);
                }
            }
        }
        for (const std::string& n : gone) {
            NotifyCimom(n);
            std::lock_guard<std::mutex> hold(tableMutex());
            NodeSession* s = getRemSession(n.c_str());
            if (s != nullptr) s->state = kStateInactive;
            // A record a command is running on stays (inactive) until a
            // later removal: the command clears its mark on it when it ends.
            if (s == nullptr || (s->statMasks & kBusyMark) != 0) continue;
            s->setNodeFree();
            __VTrace("\tRemove NodeSession (%s)...", n.c_str());
        }
    }
    if (mode & NODE_NEW) {
        for (qv_uint32_t i = 0; i < count; ++i) {
            if (rsp[i].mc_error.mc_errnum != 0) continue;
            const char* host = srm::attrString(rsp[i].mc_attrs, rsp[i].mc_attr_count, "Hostname");
            if (host == nullptr || *host == '\0') continue;
            bool known;
            {
                std::lock_guard<std::mutex> hold(tableMutex());
                known =
                    getRemSession(std::string(host).substr(0, kNameSize - 1).c_str()) != nullptr;
            }
            if (known) continue;
            qv_resource_handle_t handle = rsp[i].mc_rsrc_hndl;
            srm::attrHandle(rsp[i].mc_attrs, rsp[i].mc_attr_count, &handle);
            initOneSession(host, handle);
        }
    }
    printAllNodes();
    if (rsp != nullptr) mc_free_response_1(rsp);
}

int LparCmdRccp::WaitForCim() {
    time_t before;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        before = time(nullptr);
        if (double(before - itsLastNotify) > 10.0 * qv::time_scale()) {
            itsLastNotify = before;
            return 0;
        }
        // Taken now, so that a notice arriving during the wait waits too.
        itsLastNotify = before + time_t(10.0 * qv::time_scale() + 0.5);
    }
    __VTrace("Wait for CIM %d", 10);
    std::this_thread::sleep_for(qv::scaled_seconds(10));
    return 1;
}

void LparCmdRccp::NotifyCimom(const std::string& name) {
    std::string machine, lpar, caps, cmds;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        NodeSession* s = getRemSession(name.c_str());
        if (s == nullptr) return;
        const bool inactive = s->state == kStateInactive;
        if (inactive && s->dlparCaps == 0 && s->remCmdCaps1 == 0) {
            __VTrace("Exit NotifyCimom: Inactive node with DCaps==0!");
            return;
        }
        if (fieldText(s->kernelVersion, kFieldSize) == "5.1") {
            __VTrace("Exit NotifyCimom -- Skip 5.1 Ulx");
            return;
        }
        if (s->queryFailed) {
            __VTrace("Exit NotifyCimom -- unfinishQuery");
            return;
        }
        machine = fieldText(s->hwModel, kFieldSize) + "*" + fieldText(s->hwSerialNum, kFieldSize);
        if (inactive) s->dlparCaps = s->remCmdCaps1 = 0;
        lpar = fieldText(s->lparId, kFieldSize);
        caps = std::to_string(s->dlparCaps);
        cmds = "--cmds=" + std::to_string(s->remCmdCaps1);
    }
    const int wait = WaitForCim();
    char* argv[] = {const_cast<char*>(kSetLparCap),
                    const_cast<char*>("-m"),
                    machine.data(),
                    const_cast<char*>("-p"),
                    lpar.data(),
                    const_cast<char*>("-v"),
                    caps.data(),
                    cmds.data(),
                    nullptr};
    __VTrace("%s -m %s -p %s -v %s %s", kSetLparCap, machine.c_str(), lpar.c_str(), caps.c_str(),
             cmds.c_str());
    if (wait == 0) {
        srm::spawnDetached(kSetLparCap, argv);
    } else {
        const pid_t pid = srm::spawn(kSetLparCap, argv);
        if (pid > 0) srm::waitChild(pid);
    }
}

}  // namespace lparcmd
