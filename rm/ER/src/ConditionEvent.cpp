// The notifications of a condition's registration: MonitorStatus and
// EventOccurred kept current, the audit records of what happened, and a
// real event or rearm event handed to the active associations.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Association.h"
#include "Condition.h"
#include "Event.h"
#include "ZAzi.h"
#include "resclient/mc_api.h"
#include "rmf/RMErrors.h"

namespace evrespd {

namespace {

// Stands in wherever a name or text could not be read: the resource's name in cond_event_cb, and
// the condition's name, class and expressions in CondFacts.
const char kUnknownName[] = "Unknown_Resource_Name";

// The templates of the notifications.
constexpr uint32_t kTpMonitorError = 32;
constexpr uint32_t kTpNodeResumed = 33;
constexpr uint32_t kTpUnassigned = 34;

// Severity of an unreadable condition (no severity text in the event).
constexpr uint32_t kUnknownSeverity = 3;

// The hub's error numbers that mark the notification's node as a node with
// monitoring errors; any other error marks the condition itself.
bool IsNodeError(uint32_t errnum) {
    // An error 0x40003 from node n1 puts n1 on the condition's list of error nodes and leaves the
    // condition's own error mark alone; 0x40005 is not listed here and so marks the condition.
    switch (errnum) {
        case 0x40003:
        case 0x40004:
        case 0x4000a:
        case 0x4000b:
        case 0x4000c:
        case 0x4000d:
        case 0x40010:
        case 0x40017:
            return true;
        default:
            return false;
    }
}

bool IsNoHandle(const qv_resource_handle_t& h) {
    static const qv_resource_handle_t kNone{};
    return std::memcmp(&h, &kNone, sizeof h) == 0;
}

// Null and empty text both give null, so callers have one "no name" case to test. The copy comes
// from strdup and is released with free.
char* Copy(const char* text) { return text != nullptr && *text != '\0' ? strdup(text) : nullptr; }

// The condition's attributes an event needs, read from its row.
struct CondFacts {
    // The order of the ids below fixes the index each accessor uses: 0 name, 1 severity, 2 class,
    // 3 event expression, 4 rearm expression. Change both together.
    rm_attribute_value_t v[5] = {};
    bool read = false;
    CondFacts(ConditionRcp* c) {
        const int ids[5] = {kCondName, kCondSeverity, kCondResourceClass, kCondEventExpression,
                            kCondRearmExpression};
        for (int k = 0; k < 5; ++k) v[k].rm_attribute_id = ids[k];
        cu_error_t* err = nullptr;
        read = c->getPersResourceAttrsFromTable(v, 5, &err) == 0;
        cu_rel_error_1(err);
    }
    ~CondFacts() {
        // Values of type QV_CHAR_PTR and above hold pointers that this object owns; the severity
        // is a plain number in the same union and must not reach free. After a failed read nothing
        // is freed.
        if (read)
            for (auto& x : v)
                if (x.rm_data_type >= QV_CHAR_PTR) std::free(x.rm_value.ptr_char);
    }
    const char* text(int k) const {
        return read && v[k].rm_value.ptr_char != nullptr ? v[k].rm_value.ptr_char : kUnknownName;
    }
    const char* name() const { return text(0); }
    uint32_t severity() const { return read ? v[1].rm_value.val_uint32 : kUnknownSeverity; }
    const char* resourceClass() const { return text(2); }
    const char* expression() const { return text(3); }
    const char* rearm() const { return text(4); }
};

// Held for a whole search in reserveNotified, and therefore taken before the class's list mutex.
// Once liveClass(x, false) returns, no search is still walking x.
std::mutex gLiveLock;
std::vector<ConditionRccp*> gLive;

}  // namespace

void ConditionRccp::liveClass(ConditionRccp* rccp, bool live) {
    std::lock_guard<std::mutex> hold(gLiveLock);
    // Erased before a possible push, so announcing a class twice leaves one entry, and withdrawing
    // one that is not listed does nothing.
    std::erase(gLive, rccp);
    if (live) gLive.push_back(rccp);
}

// The argument may point to a condition that no longer exists, so it is only compared, not
// followed, until a live condition matches. The result is null or carries a reservation the caller
// must give back with unreserve.
ConditionRcp* ConditionRccp::reserveNotified(void* condition) {
    // Looked up among the class's resources under the class's list mutex
    // and reserved there: the last unreserve deletes under that mutex too,
    // so the condition is either found alive and kept, or not found.
    struct Find {
        void* wanted;
        ConditionRcp* found;
    } f{condition, nullptr};
    std::lock_guard<std::mutex> hold(gLiveLock);
    for (ConditionRccp* rccp : gLive) {
        rccp->enumerateRcps(
            [](void* user, telk_rmf::RMRcp* rcp, int) {
                auto* find = static_cast<Find*>(user);
                auto* c = dynamic_cast<ConditionRcp*>(rcp);
                // The comparison is made on the ConditionRcp pointer because registerOn passed its
                // own this as the callback argument; the address of the RMRcp base could differ.
                // Returning 1 goes on to the next resource, 0 ends the walk.
                if (c == nullptr || static_cast<void*>(c) != find->wanted) return 1;
                c->reserve();
                find->found = c;
                return 0;
            },
            &f);
        if (f.found != nullptr) break;
    }
    return f.found;
}

// Returns a copy the caller frees, or null when there is no session, the query fails or the name
// is empty. The copy is taken before the response that holds the text is released.
char* getClassDisplayName(mc_sess_hndl_t* session, const char* className) {
    if (session == nullptr || *session == nullptr || className == nullptr) return nullptr;
    mc_qdef_rsrc_class_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    char* out = nullptr;
    if (mc_qdef_resource_class_bp_1(*session, &rsp, &n, mc_qdef_opts_t(0), className) == 0 &&
        rsp != nullptr && n > 0 && rsp[0].mc_error.mc_errnum == 0)
        out = Copy(rsp[0].mc_display_name);
    if (rsp != nullptr) mc_free_response_1(rsp);
    return out;
}

char* getDattrDisplayName(mc_sess_hndl_t* session, const char* className, const char* attrName) {
    if (session == nullptr || *session == nullptr || className == nullptr || attrName == nullptr)
        return nullptr;
    mc_qdef_dattr_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    // One name is asked for, so the answer is in rsp[0]. The cast is there because the call takes
    // non-const strings.
    char* names[] = {const_cast<char*>(attrName)};
    char* out = nullptr;
    if (mc_qdef_d_attribute_bp_1(*session, &rsp, &n, mc_qdef_opts_t(0), className, 0, names, 1) ==
            0 &&
        rsp != nullptr && n > 0 && rsp[0].mc_error.mc_errnum == 0)
        out = Copy(rsp[0].mc_display_name);
    if (rsp != nullptr) mc_free_response_1(rsp);
    return out;
}

// ---- EventOccurred ------------------------------------------------------------------------

void ConditionRcp::initEventOccur() {
    CondLock();
    itsEvent = CondOccurrence{};
    CondUnlock();
}

void ConditionRcp::freeEventOccur() { initEventOccur(); }

// Builds the occurrence anew from a notification, under the condition's own mutex, and then
// reports it if EventOccurred is monitored. The strings are copied because the notification they
// point into is freed when the callback returns.
void ConditionRcp::updateEventOccur(const EventOccur& e) {
    CondLock();
    // Cleared first, so that a handle, value or error text of the previous event cannot remain
    // beside the new one's fields.
    itsEvent = CondOccurrence{};
    CondOccurrence& o = itsEvent;
    o.occurred = 1;
    o.type = e.type;
    o.errNum = e.errNum;
    o.flags = int32_t(e.flags);
    o.sec = e.sec;
    o.usec = e.usec;
    o.nodeName = e.nodeName != nullptr ? e.nodeName : "";
    o.rsrcName = e.rsrcName != nullptr ? e.rsrcName : "";
    // A handle of zero bytes counts as none: hasHandle stays false, and the report then carries an
    // empty handle.
    if (e.handle != nullptr && !IsNoHandle(*e.handle)) {
        o.handle = *e.handle;
        o.hasHandle = true;
    }
    if (e.type & kOccurError) {
        o.errMsg = e.errText != nullptr ? e.errText : "";
    } else if (!(e.type & kOccurNoMatch) && e.attrs != nullptr && e.attrCount > 0) {
        // Only the first attribute, the one of the expression, becomes the value; the name and
        // node list that may follow it are left out.
        o.dataType = int32_t(e.attrs[0].mc_at_dtype);
        // A failed conversion costs only the value: the rest of the occurrence is kept and
        // reported. Caught here, the exception also cannot skip the CondUnlock below.
        try {
            o.value.reset(ZAziCtValueToSD(e.attrs[0].mc_at_dtype, &e.attrs[0].mc_at_value),
                          std::free);
        } catch (std::exception& x) {
            traceAndRelease("ConditionRcp::updateEventOccur", telk_rmf::RMMapExceptionToError(x));
        }
    }
    CondUnlock();
    if (testMonitoringFlag(kEventOccurred)) {
        int id = kEventOccurred;
        reportDynAttributeValues(&id, 1, nullptr);
    }
}

// ---- the callback -----------------------------------------------------------------------

extern "C" void cond_event_cb(mc_sess_hndl_t, mc_event_2_t* n, void* arg) {
    if (n == nullptr) return;
    // The notification belongs to this callback and is freed on each return path. Node name,
    // resource name, handle and attributes used below point into it, so none may be kept past the
    // return without a copy.
    std::unique_ptr<mc_event_2_t, void (*)(mc_event_2_t*)> hold(
        n, [](mc_event_2_t* p) { mc_free_response_1(p); });
    // An undefine of the condition may be finishing on another thread (its
    // unregistration failed with the session, so nothing waited for this
    // notification): the condition is used only while reserved.
    std::unique_ptr<ConditionRcp, void (*)(ConditionRcp*)> held(
        ConditionRccp::reserveNotified(arg), [](ConditionRcp* p) { p->unreserve(); });
    ConditionRcp* c = held.get();
    if (c == nullptr || c->isDeleted()) return;
    ConditionRccp* rccp = c->getConditionRccp();
    const char* node = n->mc_node_name;
    EventOccur occ;
    bool resumed = false, rearm = false, event = false, unassigned = false, noMatch = false,
         noGroup = false, query = false;
    const uint32_t errnum = n->mc_error.mc_errnum;
    if (errnum != 0) {
        occ.type = kOccurError;
        if (IsNodeError(errnum)) {
            c->CondLock();
            NodeList& nodes = c->getItsMonitorErrNodes();
            // A missing node name is treated as listed, so that nothing is added and nothing
            // reported. The test and the insertion share one lock, which keeps a node from being
            // listed twice.
            const bool listed = node == nullptr || nodes.isNodeNameExisted(node);
            if (!listed) nodes.addNodeName(node, 1);
            c->CondUnlock();
            // Reported even if the status bits stay the same: with n1 listed already, adding n2
            // changes the node names but not the node-error bit, and a comparison of bits alone
            // would hide it.
            if (!listed) c->updateMonitorStatus(kReportAnyway);
        } else {
            c->setErrEvent();
            c->updateMonitorStatus(0);
        }
    } else {
        // A notification without an error shows that monitoring works again: the condition's error
        // mark is cleared, and its node is taken off the error list if it was there.
        c->unsetErrEvent();
        c->CondLock();
        NodeList& nodes = c->getItsMonitorErrNodes();
        const bool listed = node != nullptr && nodes.isNodeNameExisted(node);
        if (listed) nodes.removeNodeName(node);
        c->CondUnlock();
        c->updateMonitorStatus(listed ? kReportAnyway : 0);
        resumed = listed;
        const unsigned f = unsigned(n->mc_event_flags);
        rearm = (f & MC_EVENT_RE_ARM) != 0;
        // The event is real unless the hub flags the expression as false. A rearm event passes
        // this test too; its flag later selects which expression is recorded.
        event = (f & MC_EVENT_EXPR_FALSE) == 0;
        resumed = resumed || (f & MC_EVENT_REFRESH) != 0;
        unassigned = (f & MC_EVENT_UNASSIGN) != 0;
        noMatch = (f & MC_EVENT_UNASSIGN_NO_MATCH) != 0;
        noGroup = (f & MC_EVENT_UNASSIGN_NO_GROUP) != 0;
        query = (f & MC_EVENT_QUERY_EVENT) != 0;
        if (noMatch) occ.type |= kOccurNoMatch;
    }
    // The resource's name and node list from the attributes the
    // registration asked for after the expression's own.
    const char* resourceName = kUnknownName;
    const qv_array_t* nodeNames = nullptr;
    const mc_attribute_t* a = n->mc_attrs;
    if (a != nullptr && n->mc_attr_count > 1 && a[1].mc_at_name != nullptr) {
        if (std::strcmp(a[1].mc_at_name, "Name") == 0 && a[1].mc_at_dtype == QV_CHAR_PTR &&
            a[1].mc_at_value.ptr_char != nullptr)
            resourceName = a[1].mc_at_value.ptr_char;
        else if (std::strcmp(a[1].mc_at_name, "NodeNameList") == 0 &&
                 a[1].mc_at_dtype == QV_CHAR_PTR_ARRAY)
            nodeNames = a[1].mc_at_value.ptr_array;
    }
    if (a != nullptr && n->mc_attr_count > 2 && a[2].mc_at_dtype == QV_CHAR_PTR_ARRAY)
        nodeNames = a[2].mc_at_value.ptr_array;

    occ.errNum = int32_t(errnum);
    occ.errText = n->mc_error.mc_error_msg;
    occ.flags = n->mc_event_flags;
    occ.sec = int64_t(n->mc_timestamp.tv_sec);
    occ.usec = int64_t(n->mc_timestamp.tv_usec);
    occ.handle = &n->mc_rsrc_hndl;
    occ.rsrcName = resourceName;
    occ.nodeName = node;
    occ.attrs = n->mc_attrs;
    occ.attrCount = n->mc_attr_count;
    // Done before the returns below, so errors and answers to a status query also reach
    // EventOccurred.
    c->updateEventOccur(occ);

    if (errnum != 0) {
        rccp->packLog(c, kTpMonitorError, nullptr, nullptr, n->mc_error.mc_error_msg, node);
        return;
    }
    // An answer to queryEventStatus ends here: it refreshes EventOccurred but is neither logged
    // nor passed to the associations.
    if (query) return;

    // The row is read only now, as errors and query answers do not need it. facts must outlive
    // record, which borrows its strings.
    const CondFacts facts(c);
    if (resumed) rccp->packLog(c, kTpNodeResumed, facts.name(), nullptr, nullptr, node);
    const bool passed = event && !noMatch && !noGroup;
    if (passed)
        rccp->packEventLog(n->mc_timestamp, n->mc_event_flags, facts.name(), resourceName, node);
    // Logged apart from the event itself: an unassign notification can also carry a real event,
    // and then both records are written.
    if (unassigned) rccp->packLog(c, kTpUnassigned, facts.name(), resourceName, nullptr, node);
    if (!passed) return;

    auto* associations =
        dynamic_cast<AssociationRccp*>(rccp->getRmcp()->findRccpByName("Zyb.Association"));
    if (associations == nullptr) {
        traceAndRelease("cond_event_cb",
                        zaziError("cond_event_cb", kRcNoAssociationRccp, kMsgNoAssociationRccp));
        return;
    }
    // Display names are looked up on the local session, whatever the condition's scope. Without
    // one the helpers return null and the event still goes out.
    mc_sess_hndl_t local = rccp->getSessHndl(erLCtype);
    std::unique_ptr<char, void (*)(void*)> classDisplay(
        getClassDisplayName(&local, facts.resourceClass()), std::free);
    std::unique_ptr<char, void (*)(void*)> attrDisplay(
        a != nullptr && n->mc_attr_count > 0
            ? getDattrDisplayName(&local, facts.resourceClass(), a[0].mc_at_name)
            : nullptr,
        std::free);
    // The record owns nothing: its pointers lead into the notification, facts and the two display
    // names, all of which end with this function.
    CondEventRecord record{};
    record.conditionHandle = c->getResourceHandle();
    record.conditionName = facts.name();
    record.nodeName = node;
    record.nodeNames = nodeNames;
    record.severity = facts.severity();
    record.resourceHandle = &n->mc_rsrc_hndl;
    record.resourceName = resourceName;
    record.classDisplayName = classDisplay.get();
    record.className = facts.resourceClass();
    record.attrDisplayName = attrDisplay.get();
    record.sec = occ.sec;
    record.usec = occ.usec;
    record.flags = n->mc_event_flags;
    record.expression = rearm ? facts.rearm() : facts.expression();
    record.attrs = n->mc_attr_count > 0 ? a : nullptr;
    associations->propagateEvent(&record);
}

}  // namespace evrespd
