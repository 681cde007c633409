// The managed nodes of the console: their records made from the local
// hub's Zyb.ManagedNode resources, the sessions to each partition's hub (or
// through the management domain for a distributed node), what each node
// is and supports, and the hub's notices of nodes defined, removed and
// switched on or off.
//
// The calls to a hub block for as long as the peer takes: they are made on
// copies of a record's name and handles, outside the session lock, and
// their results are stored under it on the record found again by name (a
// record may be freed or given to another node meanwhile).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "GKTSurveillance.h"
#include "GktCalls.h"
#include "GktRccp.h"
#include "ServiceRM.h"
#include "resclient/mc_api.h"
#include "seUtils.h"
#include "srmcommon/srm_attrs.h"
#include "srmcommon/srm_regs.h"
#include "srmcommon/srm_trace.h"

namespace {

// Resource class behind the node queries here and the registrations in RegisterManagedNodeEvent.
// GetOSInfo is the exception: it asks the node's own side for Zyb.Host, so a change to this name
// does not reach it.
const char kManagedNode[] = "Zyb.ManagedNode";
const char kServiceEvent[] = "Zyb.ServiceEvent";
// These are bits, not a sequence: refreshRemoteSessions tests each with &, so NODE_NEW |
// NODE_DELETE (2 | 4 = 6) runs both passes over one query answer.
const int NODE_NEW = 2;
const int NODE_DELETE = 4;
// Stands for an attribute missing from an event. It must stay outside the values the power and
// status handlers act on (0, 1, 2 and 127), or an event without the attribute would look like a
// change of state.
const int kAbsent = 99;

// The managed-node registrations share three contexts (their owner is
// set before they are registered).
EventCBack pcb_node_def = {1, nullptr, nullptr};
// The first member is the kind handed back to the handlers: 1 and 2 select the defined and
// undefined branches of managedNodeClassEvent, and 3 is the value managedNodeConfigEvent expects.
// A change here must be made there too.
EventCBack pcb_node_undef = {2, nullptr, nullptr};
EventCBack pcb_node_config = {3, nullptr, nullptr};

// The client library takes names as plain char pointers. The cast changes the type only, and many
// arguments are string literals, so nothing may write through the result.
char* Name(const char* n) { return const_cast<char*>(n); }

// Null is stored as an empty string, and a long value is cut to room - 1 characters plus the
// terminator: with room 4, "abcdef" becomes "abc". A name to be compared with a stored one must
// therefore be cut the same way first.
void copyField(char* to, size_t room, const char* from) {
    snprintf(to, room, "%s", from != nullptr ? from : "");
}

// The client library's callbacks are C: nothing may leave them but a
// return.
template <class F>
void guarded(const char* where, F&& f) {
    // A caught exception ends as a warning and control goes back to the callback, which still has
    // to free its event.
    try {
        f();
    } catch (std::exception& e) {
        __VWarning("%s: %s", where, e.what());
    }
}

// The event belongs to the callback and is freed on the way out, whether or not an owner was
// found. The handler is given the kind alone, so it learns what happened but not to which node.
void __ManagedNodeClass_event_cb(mc_sess_hndl_t, mc_class_event_t* event, void* context) {
    __VTrace("MNEVENT: Enter __ManagedNodeClass_event_cb");
    auto* c = static_cast<EventCBack*>(context);
    if (c != nullptr && c->owner != nullptr)
        guarded("class event", [&] { c->owner->managedNodeClassEvent(c->kind); });
    mc_free_response_1(event);
}

void __ManagedNodeConfig_event_cb(mc_sess_hndl_t, mc_event_2_t* event, void* context) {
    __VTrace("MNEVENT: Enter __MNodeConfig_event_cb");
    auto* c = static_cast<EventCBack*>(context);
    if (c != nullptr && c->owner != nullptr)
        guarded("config event", [&] { c->owner->managedNodeConfigEvent(event, c->kind); });
    // The handler reads the event in place, so it can be freed only once the handler has returned.
    mc_free_response_1(event);
    __VTrace("Exit __MNodeConfig_event_cb");
}

// What a call to one node needs, copied under the lock.
struct NodeCall {
    std::string name;
    // May be null when the node has no session; GetOSInfo tests for that and gives up before any
    // call.
    mc_sess_hndl_t session = nullptr;
    // Decides whether the node's name travels with a class action: a shared domain session needs
    // it to pick the node, a session of the node's own does not.
    bool distributed = false;
    qv_resource_handle_t handle{};
};

// {GetID|SetID, Args1, Args2}: the input of GetServiceInfo and
// SetServiceInfo.
struct ServiceInfoInput {
    // args1 is borrowed, not copied: the string must outlive this object, and the destructor frees
    // just the block that points to it.
    ServiceInfoInput(int32_t id, const char* args1) {
        // The structure's own size is counted as holding the first element, so two more make room
        // for the three filled in below. Adding an argument means raising both this count and
        // element_count.
        sd = static_cast<qv_structured_data_t*>(
            calloc(1, sizeof(qv_structured_data_t) + 2 * sizeof(qv_structured_data_element_t)));
        // A failed allocation leaves sd null, which the user of the object must test before the
        // call; free accepts the null in the destructor.
        if (sd == nullptr) return;
        sd->element_count = 3;
        sd->elements[0].data_type = QV_INT32;
        sd->elements[0].value.val_int32 = id;
        sd->elements[1].data_type = QV_CHAR_PTR;
        sd->elements[1].value.ptr_char = const_cast<char*>(args1);
        sd->elements[2].data_type = QV_CHAR_PTR;
        sd->elements[2].value.ptr_char = const_cast<char*>("");
    }
    ~ServiceInfoInput() { free(sd); }
    // A copy would share sd, and the two destructors would free the same block twice.
    ServiceInfoInput(const ServiceInfoInput&) = delete;
    ServiceInfoInput& operator=(const ServiceInfoInput&) = delete;
    qv_structured_data_t* sd = nullptr;
};

}  // namespace

// Runs one action of the service event class on a node. The answers are left to the caller to
// free, and when the input cannot be allocated the result is -1 with answers and count untouched,
// so the caller must set them to null and 0 beforehand.
int invokeServiceInfo(mc_sess_hndl_t session, const std::string& node, bool distributed,
                      const char* action, int32_t id, const char* args1,
                      mc_class_action_rsp_2_t** answers, qv_uint32_t* count) {
    ServiceInfoInput input(id, args1);
    if (input.sd == nullptr) return -1;
    char* nodes[1] = {Name(node.c_str())};
    // For a distributed node the list holds its one name and the count is 1; otherwise null and 0
    // are passed, since the session already leads to that node's hub.
    return mc_invoke_class_action_bp_2(session, answers, count, kServiceEvent, action,
                                       distributed ? nodes : nullptr, distributed ? 1 : 0,
                                       input.sd);
}

// ---- the distributed session --------------------------------------------------------------------

void GktRccp::initDRMCSession() {
    mc_sess_hndl_t h = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        // Starting again over an active session would overwrite its handle and leave nothing to
        // end it with, so a second call returns here.
        if (drmcSession.activeFlag == kNodeActive) {
            __VWarning("DRMC session has been initialized.");
            return;
        }
        copyField(drmcSession.Name, sizeof drmcSession.Name, kDRMCSessionName);
        drmcSession.sessHndl = nullptr;
        drmcSession.pGkt = this;
    }
    // Started without the lock because the call can block. The handle stays in h until the lock is
    // taken again, so other threads see either no session or a complete one.
    const int rc = mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_DM_SCOPE, &h);
    bool started = false;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        drmcSession.sessRc = rc;
        if (rc == 0) {
            drmcSession.sessHndl = h;
            drmcSession.activeFlag = kNodeActive;
            started = true;
        } else {
            if (h != nullptr) mc_end_session_1(h);
            __VError("Can't start drmc session rc=%d!", rc);
        }
    }
    // Handle and flag are stored before a thread is assigned, since DRMCDispatch takes its handle
    // from drmcSession and would find none if it ran earlier.
    if (started) assignEventCBThread(&drmcSession);
    __VTrace("Exit initDRMCSession(handle=%d", started ? 1 : 0);
}

int GktRccp::DRMCDispatch(const char* name) {
    __VTrace("DEBUGSTUFF ========> Enter DRMCDispatch(%s)", name);
    mc_sess_hndl_t h;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        h = drmcSession.sessHndl;
    }
    __VDebug("Before mc_dispatch sessHndl=0x%x!", h != nullptr ? 1u : 0u);
    // With the ASSIGN option the thread stays inside this call, serving callbacks until the
    // session is over. Without a handle the dispatch is skipped and 5 stands in as the code; it is
    // just traced, as the method returns 1 in either case.
    const int rc = h != nullptr ? mc_dispatch_1(h, MC_DISPATCH_OPTS_ASSIGN) : 5;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        // The handle goes with the session; the nodes it served have none.
        if (drmcSession.sessHndl == h && h != nullptr) {
            mc_end_session_1(h);
            drmcSession.sessHndl = nullptr;
        }
        drmcSession.activeFlag = kNodeInactive;
        // Nodes with a session of their own are left alone: losing the domain session affects just
        // the distributed ones, which were reached through it.
        for (unsigned int i = 0; i < remSessionCount; ++i) {
            NodeSession* r = remSessions[i].get();
            if (r->activeFlag == kNodeActive && (r->CapMasks & kCapDistributed))
                r->setNodeInactive();
        }
    }
    __VTrace("DEBUGSTUFF <======= Exit DRMCDispatch rc=%d", rc);
    return 1;
}

// ---- the records ------------------------------------------------------------------------------

void GktRccp::initRemoteSessions() {
    mc_sess_hndl_t h;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        // Without the local hub there is no list of nodes to start from, so no record is made or
        // changed.
        if (localSession.activeFlag != kNodeActive) {
            __VError("No local session available.");
            return;
        }
        h = localSession.sessHndl;
    }
    qv_char_t* attrs[] = {Name("ResourceHandle"), Name("Hostname")};
    mc_query_rsp_t* rsp = nullptr;
    qv_uint32_t count = 0;
    const int rc = mc_query_p_select_bp_1(h, &rsp, &count, kManagedNode, nullptr, attrs, 2);
    if (rc != 0) {
        __VWarning("mc_query_p_select fails rc=%d!", rc);
    } else {
        for (qv_uint32_t i = 0; i < count; ++i) {
            // Each answer carries its own error, so one bad resource is passed over without losing
            // the others of the same query.
            if (rsp[i].mc_error.mc_errnum != 0 || rsp[i].mc_attr_count == 0) continue;
            const char* host = srm::attrString(rsp[i].mc_attrs, rsp[i].mc_attr_count, "Hostname");
            // The answer's own handle is the starting value; the ResourceHandle attribute, when
            // attrHandle finds it, takes its place.
            qv_resource_handle_t handle = rsp[i].mc_rsrc_hndl;
            srm::attrHandle(rsp[i].mc_attrs, rsp[i].mc_attr_count, &handle);
            if (initOneRemoteSession(host, handle, 1) == nullptr)
                __VWarning("pSess Should Never be Here=0x%x", 0u);
        }
    }
    // Freed after the loop because host is read from the answer, and also after a failed query,
    // which may still have handed back a response.
    if (rsp != nullptr) mc_free_response_1(rsp);
    printAllNodes();
}

// Finds or takes a record for the name, fills it and opens the node. An active record is returned
// as it stands; a distributed node is set up without a session of its own; any other gets a
// session if it is powered on and action is 1. Null comes back for an empty name alone, so a
// returned record does not mean an open node: callers check activeFlag.
NodeSession* GktRccp::initOneRemoteSession(const char* given, const qv_resource_handle_t& handle,
                                           int action) {
    if (given == nullptr || *given == '\0') {
        __VError("Invalid pNodeName=%d", 0);
        return nullptr;
    }
    // The record's key is what its field holds.
    char name[sizeof NodeSession::Name];
    copyField(name, sizeof name, given);
    NodeSession* record;
    bool known;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        // Lookup, choice of a free slot and storing of the name happen under one hold of the lock.
        // Otherwise two threads bringing the same new name could each take a slot for it.
        int i = getSessionIndex(name);
        if (i < 0) i = getFreeSessionSlot();
        record = remSessions[size_t(i)].get();
        known = record->activeFlag == kNodeActive;
        if (known) {
            __VDebug("NODE <%s> is ACTIVE.\n", name);
        } else {
            if (strcmp(record->Name, name) != 0) copyField(record->Name, sizeof record->Name, name);
            // A slot taken from the free ones counts as used from now on.
            if (record->activeFlag == kNodeFree) record->activeFlag = kNodeInactive;
            // Stored for a reused record too, as a node that was removed and defined again may
            // come with another handle.
            record->resourceHandle = handle;
            record->pGkt = this;
        }
    }
    if (!known) {
        // Must come before the branches below: CapMasks and PowerStatus, which choose between a
        // distributed node, a powered-off one and one to connect to, are filled in here.
        __getSessionInfo(&localSession, record);
        bool distributed, on;
        {
            std::lock_guard<std::recursive_mutex> hold(sessionMutex);
            distributed = (record->CapMasks & kCapDistributed) != 0;
            on = record->PowerStatus == 1;
            if (!distributed && !on) {
                __VDebug("NODE <%s> PowerStatus OFF\n", name);
                record->setNodeInactive();
            } else if (!distributed) {
                record->setNodeInactive();
            }
        }
        if (distributed) {
            initOneDRMCRemoteNode(record);
            // Returns without reaching registerCEC below, because initOneDRMCRemoteNode has
            // already called it.
            return record;
        }
        if (on && action == 1) {
            qv_contact_t contact{};
            contact.type = QV_CONTACT_IP;
            contact.point.IP_point.name = name;
            mc_sess_hndl_t h = nullptr;
            const int rc = srm::startSessionWithin(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h);
            // A mark of an earlier session that had this handle is stale.
            if (rc == 0) takeCut(h);
            bool started = false;
            {
                std::lock_guard<std::recursive_mutex> hold(sessionMutex);
                // Still this node's record: else the new session is not its.
                // Nor is it once the daemon stops: the stop has ended the
                // sessions it found, and would not end this one.
                // And another start for the node may have got in first (a
                // power-on notice beside its dispatch thread's restart):
                // that session stays, this one goes.
                const bool same = strcmp(record->Name, name) == 0 && !stopping() &&
                                  !(rc == 0 && record->sessHndl != nullptr);
                // The result is recorded only while the record is still this node's; otherwise it
                // would overwrite the code of another node or of the session that got in first.
                if (same) record->sessRc = rc;
                if (rc == 0 && same) {
                    record->sessHndl = h;
                    // Cleared together with storing the new handle, so that a mark from an earlier
                    // session cannot pass for a registration on this one, even if the handle value
                    // is the same.
                    record->changesRegisteredOn[0] = record->changesRegisteredOn[1] = nullptr;
                    record->activeFlag = kNodeActive;
                    started = true;
                } else {
                    if (h != nullptr) mc_end_session_1(h);
                    if (rc != 0) __VWarning("_start_session failed <%s>, rc=%d.", name, rc);
                    if (same) record->setNodeInactive();
                }
            }
            // Runs after the lock is released and the record is marked active, since the calls it
            // makes go to the node and may block.
            if (started) nodeOpened(record);
        }
    }
    registerCEC(record);
    return record;
}

// Common last step for both kinds of node, with a session of their own or through the domain. The
// record must already be active, and the caller must not hold the session lock, as it would then
// stay held through calls to the node.
void GktRccp::nodeOpened(NodeSession* record) {
    GetOSInfo(record);
    sendPymLocale(record);
    SettingMiscMasksAndSurv(record);
}

// The node's machine is known to the machine table (on or off).
void GktRccp::registerCEC(NodeSession* record) {
    // The copies below take 25 bytes whatever the string length, so this size must not exceed that
    // of the record's fields, or they would read past them.
    char mt[25], ms[25];
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        memcpy(mt, record->MTypeModel, sizeof mt);
        memcpy(ms, record->MSerial, sizeof ms);
    }
    markCECManaged(mt, ms);
}

// Opens no session: the node is reached through the domain session, so a Status of 1 is enough to
// call it active. Any other value, such as 0, 2 or 127, leaves it inactive. The machine is
// registered in both cases.
void GktRccp::initOneDRMCRemoteNode(NodeSession* record) {
    bool on = false;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        if (record->Name[0] == '\0') {
            __VError("Invalid pNodeName...");
        } else if (record->Status != 1) {
            record->setNodeInactive();
            __VDebug("Skip getting info Status=%d", record->Status);
        } else {
            record->activeFlag = kNodeActive;
            record->sessRc = 0;
            on = true;
        }
    }
    if (on) nodeOpened(record);
    registerCEC(record);
}

void GktRccp::refreshRemoteSessions(int action) {
    // A request to sync is served alone and returns: 32 | 2 would sync the nodes in use but not
    // look for new ones.
    if (action & 32 /* NODE_SYNC */) {
        __VDebug("NODE_SYNC...");
        // The records are picked under the lock and visited after it is released, because syncing
        // calls each node in turn and a slow one would hold up everyone else.
        std::vector<NodeSession*> used;
        {
            std::lock_guard<std::recursive_mutex> hold(sessionMutex);
            for (unsigned int i = 0; i < remSessionCount; ++i) {
                NodeSession* r = remSessions[i].get();
                if (r->activeFlag != kNodeFree && r->activeFlag != kNodeInactive) used.push_back(r);
            }
        }
        bool retry = false;
        for (NodeSession* r : used) {
            syncWithManagedNode(r);
            bool failed;
            {
                std::lock_guard<std::recursive_mutex> hold(sessionMutex);
                failed = r->syncFailed != 0;
            }
            if (failed) {
                retry = true;
            } else {
                // A node that has just failed to sync is not asked for more in this round.
                GetOSInfo(r);
                sendPymLocale(r);
            }
        }
        // One failed node is enough to keep the scheduler, so it is removed only when all the
        // nodes visited have synced.
        if (!retry) removeScheduler();
        printAllNodes();
        return;
    }
    __VTrace("Enter refreshRemoteSession(action=%d)", action);
    printAllNodes();
    mc_sess_hndl_t h;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        h = localSession.sessHndl;
    }
    qv_char_t* attrs[] = {Name("Hostname"), Name("ResourceHandle")};
    mc_query_rsp_t* rsp = nullptr;
    qv_uint32_t count = 0;
    // A missing local session is turned into a failed query, so both leave by the same path below.
    const int rc = h == nullptr
                       ? -1
                       : mc_query_p_select_bp_1(h, &rsp, &count, kManagedNode, nullptr, attrs, 2);
    // Leaving here protects the records: a node is removed when the answer does not list it, so
    // running the delete pass on a failed query would drop nodes that still exist.
    if (rc != 0) {
        __VWarning("after mc_query_p_select_bp ret=%d", rc);
        if (rsp != nullptr) mc_free_response_1(rsp);
        printAllNodes();
        return;
    }
    // Removal comes before addition, so with both bits set the slots freed here can be taken by
    // new nodes in the same call.
    if (action & NODE_DELETE) {
        // The sessions are ended outside the lock: ending one waits for its
        // callbacks, which may want it.
        std::vector<mc_sess_hndl_t> ended;
        {
            std::lock_guard<std::recursive_mutex> hold(sessionMutex);
            for (unsigned int i = 0; i < remSessionCount; ++i) {
                NodeSession* r = remSessions[i].get();
                if (r->activeFlag == kNodeFree) continue;
                __VDebug("NODE_DELETE %u <%s>", i, r->Name);
                if (srm::__IsSessionValid(r->Name, rsp, count)) continue;
                // A distributed node uses the shared domain session, which must live on for the
                // others, so nothing is ended on its behalf.
                if (!(r->CapMasks & kCapDistributed) && r->sessHndl != nullptr)
                    ended.push_back(r->sessHndl);
                // Cleared under the same hold that moved the handle to the list, so no other
                // thread can pick it up or end it a second time.
                r->sessHndl = nullptr;
                r->setNodeInactive();
                __VTrace("\tRemove NodeSession (%s)...", r->Name);
                r->setNodeFree();
            }
        }
        for (mc_sess_hndl_t e : ended)
            if (mc_end_session_1(e) != 0) __VWarning("_end_session fails!");
    }
    if (action & NODE_NEW) {
        __VDebug("NODE_NEW ...");
        for (qv_uint32_t i = 0; i < count; ++i) {
            if (rsp[i].mc_error.mc_errnum != 0) continue;
            const char* host = srm::attrString(rsp[i].mc_attrs, rsp[i].mc_attr_count, "Hostname");
            if (host == nullptr || *host == '\0') continue;
            __VDebug("node pName=%s", host);
            char name[sizeof NodeSession::Name];
            // Cut to the field size before the lookup, since records are stored under the cut
            // name; a longer host name would otherwise look new each time.
            copyField(name, sizeof name, host);
            // A node that already has a record is skipped even when it is inactive. Opening it
            // again is left to its power or status notice.
            if (getRemSession(name) != nullptr) continue;
            qv_resource_handle_t handle = rsp[i].mc_rsrc_hndl;
            srm::attrHandle(rsp[i].mc_attrs, rsp[i].mc_attr_count, &handle);
            NodeSession* r = initOneRemoteSession(name, handle, 1);
            if (r == nullptr) continue;
            bool active;
            {
                std::lock_guard<std::recursive_mutex> hold(sessionMutex);
                active = r->activeFlag == kNodeActive;
            }
            if (active) {
                syncWithManagedNode(r);
                assignEventCBThread(r);
            }
        }
        // A new node may be one that changed events are still owed to.
        processPropTable();
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    printAllNodes();
}

// ---- what a node is -----------------------------------------------------------------------------

void GktRccp::__getSessionInfo(NodeSession* local, NodeSession* record) {
    mc_sess_hndl_t h;
    qv_resource_handle_t handle;
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        h = local->sessHndl;
        handle = record->resourceHandle;
        name = record->Name;
    }
    qv_char_t* persistent[] = {Name("Name"), Name("HWModel"), Name("HWSerialNum"), Name("LParID"),
                               Name("DyxVersion")};
    mc_query_rsp_t* rsp = nullptr;
    // A null local handle counts as a failure. On failure the method returns before the dynamic
    // values too, and the record keeps what it held before.
    int rc = h == nullptr ? -1 : mc_query_p_handle_bp_1(h, &rsp, handle, persistent, 5);
    if (rc != 0 || rsp == nullptr) {
        __VWarning("mc_query_p_select_bp failed. rc=%d", rc);
        if (rsp != nullptr) mc_free_response_1(rsp);
        return;
    }
    bool distributed;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        if (rsp->mc_attr_count == 0 || rsp->mc_attrs == nullptr)
            __VWarning("__getSessionInfo. No resource found!");
        // The slot may have been given to another node while the query was out; the answer is then
        // dropped instead of being mixed into that node's data.
        const bool same = name == record->Name;
        for (qv_uint32_t i = 0; same && i < rsp->mc_attr_count; ++i) {
            const mc_attribute_t& a = rsp->mc_attrs[i];
            const char* v = a.mc_at_dtype == QV_CHAR_PTR ? a.mc_at_value.ptr_char : nullptr;
            __VDebug("i=%u, att_name=%s value=%s", i, a.mc_at_name ? a.mc_at_name : "", v ? v : "");
            if (a.mc_at_name == nullptr || v == nullptr) continue;
            if (strcmp(a.mc_at_name, "HWModel") == 0)
                copyField(record->MTypeModel, sizeof record->MTypeModel, v);
            else if (strcmp(a.mc_at_name, "HWSerialNum") == 0)
                copyField(record->MSerial, sizeof record->MSerial, v);
            else if (strcmp(a.mc_at_name, "LParID") == 0)
                copyField(record->LParID, sizeof record->LParID, v);
            else if (strcmp(a.mc_at_name, "DyxVersion") == 0 && *v != '\0')
                record->CapMasks |= 0x7;
        }
        // Read after the loop, because the attributes just handled can change CapMasks.
        distributed = (record->CapMasks & kCapDistributed) != 0;
    }
    mc_free_response_1(rsp);
    // The dynamic values: PowerStatus always, Status for a distributed node.
    for (const char* attr : {"PowerStatus", "Status"}) {
        // PowerStatus comes first in the list, so breaking here spares a node that is not
        // distributed the second call.
        if (strcmp(attr, "Status") == 0 && !distributed) break;
        qv_char_t* dynamic[] = {Name(attr)};
        mc_query_rsp_t* d = nullptr;
        rc = mc_query_d_handle_bp_1(h, &d, handle, dynamic, 1);
        if (rc != 0 || d == nullptr || d->mc_error.mc_errnum != 0 || d->mc_attr_count == 0) {
            __VWarning("mc_query_d_select_bp failed. rc=%d", rc);
            __VWarning(strcmp(attr, "Status") == 0 ? "errnum0x%x, attr_count=%d"
                                                   : "errnum=0x%x, attr_count=%d",
                       d != nullptr ? unsigned(d->mc_error.mc_errnum) : 0u,
                       d != nullptr ? int(d->mc_attr_count) : 0);
        } else {
            const int value = srm::attrInt(d->mc_attrs, d->mc_attr_count, attr, 0);
            std::lock_guard<std::recursive_mutex> hold(sessionMutex);
            if (name == record->Name) {
                if (strcmp(attr, "PowerStatus") == 0) {
                    // Anything but 1 counts as off: a value of 2 or 127 is stored as 0. Status
                    // below keeps its raw value instead. If the query fails, neither field is
                    // touched.
                    record->PowerStatus = value == 1 ? 1 : 0;
                    __VDebug("PwrStatus=%d", record->PowerStatus);
                } else {
                    record->Status = value;
                    __VDebug("Status=%d", value);
                }
            }
        }
        if (d != nullptr) mc_free_response_1(d);
    }
}

namespace {

// Takes name, session and handle under one hold, so they belong together. The copied name lets the
// caller check afterwards that the record still stands for the same node.
NodeCall callOf(std::recursive_mutex& m, NodeSession* record) {
    std::lock_guard<std::recursive_mutex> hold(m);
    NodeCall c;
    c.name = record->Name;
    c.session = record->getSessHandle();
    c.distributed = (record->CapMasks & kCapDistributed) != 0;
    c.handle = record->resourceHandle;
    return c;
}

}  // namespace

void GktRccp::GetOSInfo(NodeSession* record) {
    const NodeCall c = callOf(sessionMutex, record);
    if (c.session == nullptr) return;
    // Narrows the query to this node, which matters when the session is the shared one of the
    // domain.
    const std::string selection = "NodeNameList=" + literal(c.name.c_str(), '\'');
    qv_char_t* attrs[] = {Name("OSName"), Name("KernelVersion"), Name("DistributionName")};
    mc_query_rsp_t* rsp = nullptr;
    qv_uint32_t count = 0;
    const int rc = callNode(c.session, [&] {
        return mc_query_p_select_bp_1(c.session, &rsp, &count, "Zyb.Host", selection.c_str(), attrs,
                                      3);
    });
    if (rc != 0) {
        __VWarning("after mc_query_p_select_bp ret=%d", rc);
    } else {
        for (qv_uint32_t i = 0; i < count; ++i) {
            if (rsp[i].mc_error.mc_errnum != 0 || rsp[i].mc_attr_count == 0) {
                __VWarning("getting OS info fails part=%s", c.name.c_str());
                continue;
            }
            std::lock_guard<std::recursive_mutex> hold(sessionMutex);
            // Checked for each answer, as the lock is let go between them. Leaving the loop still
            // reaches the free below.
            if (c.name != record->Name) break;
            const mc_attribute_t* a = rsp[i].mc_attrs;
            const unsigned n = rsp[i].mc_attr_count;
            // A missing attribute leaves the earlier value in place instead of blanking it.
            if (const char* os = srm::attrString(a, n, "OSName"))
                copyField(record->OSName, sizeof record->OSName, os);
            if (const char* k = srm::attrString(a, n, "KernelVersion"))
                copyField(record->KernelVersion, sizeof record->KernelVersion, k);
            __VDebug("OS info part=%s OSName=<%s> KernelVersion=<%s>", c.name.c_str(),
                     record->OSName, record->KernelVersion);
        }
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
}

// Looks the node up again by host name and stores its handle if that has changed. The result is
// always false, so callers learn nothing from it; the effect is the updated resourceHandle.
bool GktRccp::__ObsoleteManagedNode(NodeSession* local, NodeSession* record) {
    mc_sess_hndl_t h;
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        h = local->sessHndl;
        name = record->Name;
    }
    const std::string selection = std::string("Hostname=") + literal(name.c_str(), '\'');
    qv_char_t* attrs[] = {Name("ResourceHandle")};
    mc_query_rsp_t* rsp = nullptr;
    qv_uint32_t count = 0;
    const int rc = h == nullptr ? -1
                                : mc_query_p_select_bp_1(h, &rsp, &count, kManagedNode,
                                                         selection.c_str(), attrs, 1);
    qv_resource_handle_t handle{};
    // The order matters: rsp is tested before it is read, and attrHandle comes last because it
    // fills the handle used in the other branch.
    if (rc != 0 || count == 0 || rsp == nullptr || rsp->mc_attr_count == 0 ||
        !srm::attrHandle(rsp->mc_attrs, rsp->mc_attr_count, &handle)) {
        __VWarning("No ManagedNode for this hostname!");
    } else {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        if (name == record->Name && memcmp(&handle, &record->resourceHandle, sizeof handle) != 0) {
            record->resourceHandle = handle;
            __VWarning("ManagedNode Handle has Changed!");
        }
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    __VTrace("Exit ObsoleteManagedNode ret=%d", rc);
    return false;
}

void GktRccp::SettingMiscMasksAndSurv(NodeSession* record) {
    const NodeCall c = callOf(sessionMutex, record);
    mc_class_action_rsp_2_t* rsp = nullptr;
    qv_uint32_t count = 0;
    const int rc = callNode(c.session, [&] {
        return invokeServiceInfo(c.session, c.name, c.distributed, "GetServiceInfo", 6, "", &rsp,
                                 &count);
    });
    if (rc == 0 && count > 0 && rsp != nullptr && rsp->mc_error.mc_errnum == 0) {
        // Starts at 0, so an answer that arrives without data is no error and simply grants
        // nothing.
        uint32_t mask = 0;
        if (rsp->mc_count > 0 && rsp->mc_data != nullptr && rsp->mc_data[0] != nullptr &&
            rsp->mc_data[0]->element_count > 0) {
            const qv_structured_data_element_t& e = rsp->mc_data[0]->elements[0];
            if (e.data_type == QV_UINT32)
                mask = e.value.val_uint32;
            else if (e.data_type == QV_INT32)
                mask = uint32_t(e.value.val_int32);
        }
        __VDebug("SUPPORT mask=0x%x", mask & 0xc0000000u);
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        if (c.name == record->Name) {
            // The two bits are independent: 0xc0000000 grants both capabilities, 0x40000000 only
            // the second. A clear bit does not take away one granted earlier.
            if (mask & 0x80000000u) record->CapMasks |= kCapFileActions;
            if (mask & 0x40000000u) record->CapMasks |= kCapPerfData;
        }
    } else {
        __VError("class action fails rc=%d, rem_rsp_array=%x", rc, rsp != nullptr ? 1u : 0u);
        if (rsp != nullptr && count > 0)
            __VTrace("\terrnum=0x%x, msg=%s", unsigned(rsp->mc_error.mc_errnum),
                     rsp->mc_error.mc_error_msg != nullptr ? rsp->mc_error.mc_error_msg : "");
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    // A bridge that has not answered yet hears of the node with the others.
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    // Reached whether or not the action above succeeded. The lock stays held through the
    // surveillance call because the record's own fields are passed to it.
    if (!bridgeSessionsReported || c.name != record->Name) return;
    const int surv =
        Surveillance_connected(record->LParID, record->Name, record->MTypeModel, record->MSerial);
    if (surv != 0) __VError("Surveillance_connected failed - rc=%d", surv);
}

// ---- the local hub's notices of the nodes ------------------------------------------------------

void GktRccp::RegisterManagedNodeEvent(NodeSession* local) {
    mc_sess_hndl_t h;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        h = local->sessHndl;
    }
    if (h == nullptr) return;
    pcb_node_def.owner = pcb_node_undef.owner = pcb_node_config.owner = this;
    const srm::ClassEventReg classRegs[] = {
        {"ResourceDefined", &pcb_node_def, "rc_reg_class_event_bp fails.1 rc=%d!",
         "mc_reg_class_select_bp.1 failed errnum=%d, msg=%s"},
        {"ResourceUndefined", &pcb_node_undef, "rc_reg_class_event fails.2 rc=%d!",
         "mc_reg_class_select_bp.2 failed errnum=%d, msg=%s"}};
    srm::registerClassEvents(h, kManagedNode, classRegs, 2, __ManagedNodeClass_event_cb);
    // Model, serial and partition ID are asked for besides the host name so that the handler can
    // still find the record when the name has changed. The count of 5 passed below must match this
    // list.
    qv_char_t* ret[] = {Name("ResourceHandle"), Name("Hostname"), Name("HWModel"),
                        Name("HWSerialNum"), Name("LParID")};
    // The three selections share one context, so their events arrive with the same kind; the
    // handler tells them apart by which attributes are present.
    const srm::EventSelectReg eventRegs[] = {
        {"ConfigChanged", "mc_reg_event_select_bp fails.3 rc=%d!", false},
        {"(PowerStatus == 1) || (PowerStatus == 0)",
         "mc_reg_event_select_bp PowerStatus fails.4 rc=%d!", true},
        {"(Status==1) || (Status==0) || (Status==127)",
         "\tmc_reg_event_select_bp Status fails.5 rc=%d!", true}};
    srm::registerEventSelects(h, kManagedNode, ret, 5, eventRegs, 3, __ManagedNodeConfig_event_cb,
                              &pcb_node_config);
}

void GktRccp::managedNodeClassEvent(int kind) {
    if (kind == 1) {
        __VDebug("MNEVENT CLS_Node_Defined");
        // The notice does not say which node it concerns, so the whole list is read again and
        // compared with the records.
        refreshRemoteSessions(NODE_NEW);
    } else if (kind == 2) {
        __VDebug("MNEVENT _CLS_Node_UnDefined");
        refreshRemoteSessions(NODE_DELETE);
    } else {
        __VDebug("Unrecognized Node class event.");
    }
}

void GktRccp::managedNodeConfigEvent(const mc_event_2_t* event, int kind) {
    // The library also reports when a selection stops being true. Such an event is dropped,
    // because the opposite value matches the selection itself and brings its own event.
    if (event->mc_event_flags & MC_EVENT_EXPR_FALSE) {
        __VTrace("Discard EVENT_EXPR_FALSE ev_type=%d!", kind);
        return;
    }
    if (event->mc_error.mc_errnum != 0 || event->mc_attr_count == 0) {
        __VWarning("Invalid ev errnum=0x%x, ct=%u", unsigned(event->mc_error.mc_errnum),
                   event->mc_attr_count);
        if (event->mc_attr_count == 0) return;
    } else if (kind != 3) {
        __VWarning("Not ManagedNodeConfig event!");
        return;
    }
    const mc_attribute_t* a = event->mc_attrs;
    const unsigned n = event->mc_attr_count;
    const char* host = srm::attrString(a, n, "Hostname");
    const char* model = srm::attrString(a, n, "HWModel");
    const char* serial = srm::attrString(a, n, "HWSerialNum");
    const char* lpar = srm::attrString(a, n, "LParID");
    const int power = srm::attrInt(a, n, "PowerStatus", kAbsent);
    const int status = srm::attrInt(a, n, "Status", kAbsent);
    __VDebug("pHostname=%s", host ? host : "");
    __VDebug("MTMS LPAR=<%s, %s, %s>", model ? model : "", serial ? serial : "", lpar ? lpar : "");
    NodeSession* record = nullptr;
    bool distributed;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        if (host != nullptr) {
            char name[sizeof NodeSession::Name];
            copyField(name, sizeof name, host);
            record = getRemSession(name);
            if (record == nullptr) __VDebug("Can't find Session(%s)!", name);
        }
        // Second try, by machine and partition. If a node known as "a" becomes "b", the search for
        // "b" finds nothing, but these three values lead to its record, which is then renamed
        // below.
        if (record == nullptr) {
            record = getRemSession(model, serial, lpar);
            // Three absent values name the local record: no node.
            if (record == &localSession) record = nullptr;
        }
        if (record == nullptr) {
            __VWarning("Can' find Session(CecMTMS, ID)!");
            return;
        }
        // A longer host name renames in full (a cut name would never
        // match the node again).
        if (host != nullptr && strncmp(record->Name, host, strlen(host)) != 0)
            copyField(record->Name, sizeof record->Name, host);
        else if (lpar != nullptr && strncmp(record->LParID, lpar, strlen(lpar)) != 0)
            copyField(record->LParID, sizeof record->LParID, lpar);
        // Selects the attribute that counts: PowerStatus for a node with its own session, Status
        // for a distributed one. An event lacking the relevant one is only warned about.
        distributed = (record->CapMasks & kCapDistributed) != 0;
    }
    printAllNodes();
    if (!distributed) {
        if (power == kAbsent)
            __VWarning("Unknown Status=%d, PowerStatus=%d", status, power);
        else
            record->processPowerStatusEvent(power);
    } else {
        if (status == kAbsent)
            __VWarning("Unknown Status=%d, PowerStatus=%d", status, power);
        else
            record->processStatusEvent(status);
    }
}

// ---- power and status of a node ----------------------------------------------------------------

namespace {

// The record opened again for a node switched on: session, pull, thread.
void reopen(GktRccp* gkt, NodeSession* record) {
    // Copied first, because opening the node blocks and the record could change hands meanwhile.
    // From there on the work is done on the record that initOneRemoteSession returns, which need
    // not be the one passed in.
    std::string name;
    qv_resource_handle_t handle;
    {
        std::lock_guard<std::recursive_mutex> hold(gkt->sessionLock());
        name = record->Name;
        handle = record->resourceHandle;
    }
    NodeSession* r = gkt->initOneRemoteSession(name.c_str(), handle, 1);
    if (r == nullptr) return;
    bool active;
    {
        std::lock_guard<std::recursive_mutex> hold(gkt->sessionLock());
        active = r->activeFlag == kNodeActive;
    }
    if (active) {
        // The sync comes first, and then the changed events still owed are worked through now that
        // the node can be reached.
        gkt->syncWithManagedNode(r);
        gkt->processPropTable();
    }
    gkt->assignEventCBThread(r);
}

}  // namespace

void NodeSession::processPowerStatusEvent(int value) {
    __VTrace("Enter processPowerStatusEvent(%s, %d)", Name, value);
    GktRccp* gkt = pGkt;
    // The session lock belongs to the owner, so a record without one cannot be changed from here.
    if (gkt == nullptr) return;
    if (value == 1) {
        __VDebug("PwrStatus=ON\n");
        bool open;
        {
            std::lock_guard<std::recursive_mutex> hold(gkt->sessionLock());
            // A repeated notice for a node that is active with PowerStatus 1 does nothing. An
            // active record whose stored power is not 1 is still opened.
            open = activeFlag == kNodeInactive || PowerStatus != 1;
        }
        if (open) reopen(gkt, this);
    } else if (value == 0 || value == 127) {
        __VDebug("PwrStatus=OFF\n");
        mc_sess_hndl_t h;
        {
            std::lock_guard<std::recursive_mutex> hold(gkt->sessionLock());
            PowerStatus = 0;
            // The handle is taken and cleared in one hold, so two notices of power off cannot both
            // end the session. For a distributed node h stays null, which leaves the domain
            // session running.
            h = (CapMasks & kCapDistributed) ? nullptr : sessHndl;
            sessHndl = nullptr;
            setNodeInactive();
        }
        // Ended outside the lock: the node's dispatch thread returns and
        // takes it to leave.
        if (h != nullptr && mc_end_session_1(h) != 0) __VWarning("_end_session fails!");
    } else {
        if (value != 2) __VWarning("Unknown DRMC PwrStatus=%d", value);
        // A value that is neither on nor off, 2 included, says nothing certain about the node, so
        // the records are compared with the hub's list in both directions.
        gkt->refreshRemoteSessions(NODE_NEW | NODE_DELETE);
    }
    gkt->printAllNodes();
}

void NodeSession::processStatusEvent(int value) {
    __VTrace("Enter __ProcessStatusEvent newStat=%d", value);
    GktRccp* gkt = pGkt;
    if (gkt == nullptr) return;
    if (value == 1) {
        __VDebug("PwrStatus=ON\n");
        bool open;
        {
            std::lock_guard<std::recursive_mutex> hold(gkt->sessionLock());
            // Status alone decides here, so unlike the power handler this looks at activeFlag and
            // ignores PowerStatus.
            open = activeFlag == kNodeInactive;
        }
        if (open) reopen(gkt, this);
    } else if (value == 0 || value == 127) {
        __VDebug("PwrStatus=OFF\n");
        std::lock_guard<std::recursive_mutex> hold(gkt->sessionLock());
        closeSession();
        if (CapMasks & kCapDistributed) {
            // Set under the same hold as the closing, so no thread sees the session closed with
            // the old code still in place.
            sessRc = 2;
            gkt->intNotifySurvDisconnect(this);
        }
    } else if (value != 2) {
        __VTrace("Unknown Value=%d", value);
    }
    __VTrace("Exit __ProcessStatusEvent");
}
