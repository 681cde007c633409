// A partition's events brought to the console: the pull of every event
// the console does not have yet when the node's session comes up, and the
// node's later changes heard as VIZ events.  Events arriving during a pull
// are not applied; the pull runs once more instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceRM.h"
#include "resclient/mc_api.h"
#include "seModel.h"
#include "seUtils.h"
#include "srmcommon/srm_trace.h"

namespace {

const char kServiceEvent[] = "Zyb.ServiceEvent";

// The attributes of a pull and of the change registrations, ChangeCounter
// first (the pull reads it there).
const char* const kRetAttr[] = {
    "ChangeCounter",     "VYTId",      "VYTName",    "Status",        "ErrLogLabel",
    "CallHomeCandidate", "CalledHome", "CEComments", "CECommentsNew", "FRUList",
    "FRUListAdditional", "Nodes",      "Variety"};
constexpr unsigned kRetAttrCount = sizeof kRetAttr / sizeof kRetAttr[0];
// GktSwitch.cpp passes retAttrs() together with kPullAttrCount. A name added here without raising
// that count stops the build instead of being left out of that query.
static_assert(kRetAttrCount == kPullAttrCount);

// The names of ConfigChangedName that make a change worth applying.
const char* const kApplied[] = {"Status",     "FRUListNew", "CECommentsNew",     "Nodes",
                                "CEComments", "FRUList",    "FRUListAdditional", "CalledHome"};

// The first node entry of an answer's "Nodes" names error class `cls`.
bool firstNodeOfClass(const mc_attribute_t* attrs, unsigned count, const char* cls) {
    const qv_structured_data_t* sd = firstNodeEntry(attrs, count);
    // The element count is checked before indexing, so an entry too short to hold a class, or one
    // whose class is not text, counts as no match.
    return sd != nullptr && sd->element_count > NF_ErrorClass &&
           sd->elements[NF_ErrorClass].data_type == QV_CHAR_PTR &&
           sd->elements[NF_ErrorClass].value.ptr_char != nullptr &&
           strcmp(sd->elements[NF_ErrorClass].value.ptr_char, cls) == 0;
}

// Null when the class is not found or is of another type; both callers check for it.
ServiceEventRccp* eventClass(GktRccp* owner) {
    return dynamic_cast<ServiceEventRccp*>(owner->getRmcp()->findRccpByName(kServiceEvent));
}

// Entry point for both change registrations; the context tells which node and which kind. The
// event is freed here on every path, so nodeEventChanged must not keep pointers into it.
void __SEConfigChanged_event_cb(mc_sess_hndl_t, mc_event_2_t* event, void* context) {
    __VTrace("SEEVENT: Enter __SEConfigChanged_event_cb.");
    auto* c = static_cast<EventCBack*>(context);
    if (c != nullptr && c->owner != nullptr && c->session != nullptr) {
        try {
            c->owner->nodeEventChanged(c->session, event, c->kind);
        } catch (std::exception& e) {
            // Caught here so that it does not travel on into the library that made the callback.
            __VWarning("SEEVENT: %s", e.what());
        }
    }
    mc_free_response_1(event);
    __VTrace("Exit __SEConfigChanged_event_cb.");
}

}  // namespace

// Filled once: pulls and registrations run on several threads at once.
qv_char_t** retAttrs() {
    // A static local is initialised by one thread while the others wait, so no caller sees a half
    // filled list.
    static qv_char_t** const names = [] {
        static qv_char_t* list[kRetAttrCount];
        for (unsigned i = 0; i < kRetAttrCount; ++i) list[i] = const_cast<char*>(kRetAttr[i]);
        return list;
    }();
    return names;
}

// First element of the "Nodes" array, or null. The first attribute of that name decides: if it has
// another type or is empty, the search ends there. The result points into attrs and lives no
// longer than they do.
const qv_structured_data_t* firstNodeEntry(const mc_attribute_t* attrs, unsigned count) {
    for (unsigned i = 0; attrs != nullptr && i < count; ++i) {
        const mc_attribute_t& a = attrs[i];
        if (a.mc_at_name == nullptr || strcmp(a.mc_at_name, "Nodes") != 0) continue;
        if (a.mc_at_dtype != QV_SD_PTR_ARRAY || a.mc_at_value.ptr_array == nullptr ||
            a.mc_at_value.ptr_array->element_count == 0)
            return nullptr;
        return a.mc_at_value.ptr_array->elements[0].ptr_sd;
    }
    return nullptr;
}

void __PrintMcAttributeT(const mc_attribute_t* attrs, unsigned count) {
    __VTrace("__PrintMcAttributeT pAttrs=0x%x, cnt=%u", attrs != nullptr ? 1u : 0u, count);
    for (unsigned i = 0; attrs != nullptr && i < count; ++i) {
        const mc_attribute_t& a = attrs[i];
        // The number shown as value is the attribute's data type; a real value follows only for
        // text.
        __VDebug("i=%u, id=%d, name=<%s> value=<0x%x>", i, int(a.mc_at_id),
                 a.mc_at_name != nullptr ? a.mc_at_name : "", unsigned(a.mc_at_dtype));
        if (a.mc_at_dtype == QV_CHAR_PTR && a.mc_at_value.ptr_char != nullptr)
            __VDebug("\tvalue=<%s>", a.mc_at_value.ptr_char);
    }
}

// Defines an event in this console's own class from attributes received elsewhere. Failures are
// logged and not reported to the caller, so one bad event does not stop a pull.
void __CreateLocalSE(GktRccp* owner, const mc_attribute_t* attrs, int count) {
    __VTrace("Enter __CreateLocalSE attr_count=%d", count);
    if (count <= 0 || attrs == nullptr) {
        __VError("\tInvalid attr count=%d", count);
        return;
    }
    __PrintMcAttributeT(attrs, unsigned(count));
    ServiceEventRccp* se = eventClass(owner);
    if (se == nullptr) return;
    // A peer's attribute outside the class (an id the model does not have)
    // is not passed on.
    std::vector<rm_attribute_value_t> values;
    // Only ids from 0 to SE_PERS_COUNT - 1 pass. The copies are shallow: text and arrays still
    // belong to attrs, which must stay valid until the define returns.
    for (int i = 0; i < count; ++i)
        if (attrs[i].mc_at_id >= 0 && attrs[i].mc_at_id < SE_PERS_COUNT)
            values.push_back({attrs[i].mc_at_id, attrs[i].mc_at_dtype, attrs[i].mc_at_value});
    qv_resource_handle_t handle{};
    if (cu_error_t* e = se->intDefineResource(values.data(), unsigned(values.size()), &handle)) {
        __VError("Can't define local SE.");
        // The error object is the caller's to release.
        cu_rel_error_1(e);
    }
    __VTrace("Exit __CreateLocalSE");
}

// Queries the other side for events of one class and hands each acceptable one to store, or
// defines it directly when store is empty. localHighest is the highest counter to pass over,
// remoteHighest the highest to ask for. A failed query is logged and nothing is stored.
void DoSyncSE(GktRccp* owner, mc_sess_hndl_t session, const char* errorClass, uint32_t localHighest,
              uint32_t remoteHighest, const char* node, const PulledStore& store) {
    __VTrace("Enter DoSyncSE ErrClass=%s, loc_highest=%u, rem_highest=%u", errorClass, localHighest,
             remoteHighest);
    char selection[128];
    // The selection uses "less than", so one is added to include the highest event itself: 41
    // gives ChangeCounter<42.
    const unsigned bound = remoteHighest + 1;
    // "CECCSP" and "ROZU" are limited by counter and class, "PYM" by class alone. Any other class,
    // "OS" among them, is limited by counter only, so events of all classes come back.
    if (strcmp(errorClass, "CECCSP") == 0 || strcmp(errorClass, "ROZU") == 0)
        snprintf(selection, sizeof selection, "ChangeCounter<%u && Nodes[0].ErrorClass=='%s'",
                 bound, errorClass);
    else if (strcmp(errorClass, "PYM") == 0)
        snprintf(selection, sizeof selection, "Nodes[0].ErrorClass=='%s'", "PYM");
    else
        snprintf(selection, sizeof selection, "ChangeCounter<%u", bound);
    // A query on the domain's session reaches every node of the domain:
    // without the node's name a distributed node's pull would copy the
    // events of all the others as its own.
    std::string text = selection;
    if (node != nullptr) text = "(" + text + ") && NodeNameList=" + literal(node, '\'');
    __VDebug("SYNC_EV: selectStr=<%s>", text.c_str());
    mc_query_rsp_t* rsp = nullptr;
    qv_uint32_t count = 0;
    const int rc = owner->callNode(session, [&] {
        return mc_query_p_select_bp_1(session, &rsp, &count, kServiceEvent, text.c_str(),
                                      retAttrs(), kRetAttrCount);
    });
    if (rc != 0) {
        __VWarning("mc_query_p_select_bp failed rc=%d", rc);
        // A failed call may still have left an answer, so it is freed on this path too.
        if (rsp != nullptr) mc_free_response_1(rsp);
        return;
    }
    __VDebug("SYNC_EV: query returned %u elements", count);
    for (qv_uint32_t i = 0; i < count; ++i) {
        const mc_query_rsp_t& r = rsp[i];
        // An element without attributes ends the loop; the ones after it are not looked at.
        if (r.mc_attr_count == 0 || r.mc_attrs == nullptr) {
            __VDebug("No more remote SE attr_cnt=%u", r.mc_attr_count);
            break;
        }
        const mc_attribute_t& first = r.mc_attrs[0];
        // Relies on ChangeCounter being first in kRetAttr. If it is not an unsigned number the
        // counter counts as 0, and the event is then taken only when localHighest is 0.
        const uint32_t counter = first.mc_at_dtype == QV_UINT32 ? first.mc_at_value.val_uint32 : 0;
        __VDebug("array_element=%u, attr_cnt=%u ChangeCounter=%u", i, r.mc_attr_count, counter);
        // A class the selection did not ask for is a peer's fault: taken,
        // it would be stored as this console's event of another class.
        if (strcmp(errorClass, "OS") != 0 &&
            !firstNodeOfClass(r.mc_attrs, r.mc_attr_count, errorClass)) {
            __VWarning("SYNC_EV: answer %u is no %s event, not taken", i, errorClass);
            continue;
        }
        // Counters start at 0: a pull from the start (bound 0) takes the
        // source's first event too, which "above the bound" would lose on
        // every console and node it should reach.
        if (counter > localHighest || localHighest == 0) {
            // With localHighest 5, counter 5 is passed over and 6 is taken; with localHighest 0,
            // counter 0 is taken as well.
            __VDebug("Sync EV=%u", counter);
            if (store)
                store(r.mc_attrs, int(r.mc_attr_count));
            else
                __CreateLocalSE(owner, r.mc_attrs, int(r.mc_attr_count));
        }
    }
    __VTrace("Exit DoSyncSE");
    // Freed after the loop, since every attribute handed on points into this one answer.
    if (rsp != nullptr) mc_free_response_1(rsp);
}

// Asks a node for its highest change counter of one class. The result tells the kinds of failure
// apart: value is written only for Value and errnum is nonzero only for Refused. With node set,
// the action is addressed to that node by name.
HighestAnswer askHighestChangeCounter(GktRccp* owner, mc_sess_hndl_t session, const char* mt,
                                      const char* ms, const char* errorClass, const char* lpar,
                                      const char* node, uint32_t& value, int& rc,
                                      unsigned& errnum) {
    // {CecMT, CecMS, ErrorClass, PartitionId}
    qv_structured_data_t* input = static_cast<qv_structured_data_t*>(
        calloc(1, sizeof(qv_structured_data_t) + 3 * sizeof(qv_structured_data_element_t)));
    // Stays -1 when no call is made, so lack of memory and a null session both end as CallFailed.
    rc = -1;
    errnum = 0;
    if (input == nullptr) return HighestAnswer::CallFailed;
    input->element_count = 4;
    // The structure borrows these texts, so the caller must keep them until the call returns.
    const char* texts[4] = {mt, ms, errorClass, lpar};
    for (int i = 0; i < 4; ++i) {
        input->elements[i].data_type = QV_CHAR_PTR;
        input->elements[i].value.ptr_char = const_cast<char*>(texts[i]);
    }
    char* nodes[1] = {const_cast<char*>(node)};
    mc_class_action_rsp_2_t* rsp = nullptr;
    qv_uint32_t count = 0;
    if (session != nullptr)
        rc = owner->callNode(session, [&] {
            return mc_invoke_class_action_bp_2(session, &rsp, &count, kServiceEvent,
                                               "getHighestChangeCounter", node ? nodes : nullptr,
                                               node ? 1 : 0, input);
        });
    free(input);
    HighestAnswer answer = HighestAnswer::Value;
    // The order matters, as each test makes the next one's reads valid: the call worked, there is
    // an answer, it carries no error, and its first element is an unsigned number. Only the first
    // answer is considered.
    if (rc != 0) {
        answer = HighestAnswer::CallFailed;
    } else if (count == 0 || rsp == nullptr) {
        answer = HighestAnswer::NoData;
    } else if (rsp->mc_error.mc_errnum != 0) {
        errnum = unsigned(rsp->mc_error.mc_errnum);
        answer = HighestAnswer::Refused;
    } else if (rsp->mc_count == 0 || rsp->mc_data == nullptr || rsp->mc_data[0] == nullptr ||
               rsp->mc_data[0]->element_count == 0 ||
               rsp->mc_data[0]->elements[0].data_type != QV_UINT32) {
        answer = HighestAnswer::BadValue;
    } else {
        value = rsp->mc_data[0]->elements[0].value.val_uint32;
    }
    // value and errnum have been copied out by now, so nothing returned points into the answer.
    if (rsp != nullptr) mc_free_response_1(rsp);
    return answer;
}

// One pull from a node: asks for its highest counter, then fetches the events up to it. Does not
// touch the in-progress flags, which syncWithManagedNode keeps around it.
void UpdateLocalSessionSE(GktRccp* owner, NodeSession* record, NodeSession*,
                          const char* errorClass) {
    std::string name, mt, ms, lpar;
    mc_sess_hndl_t session;
    bool distributed;
    {
        // Copies are taken so that the lock is not held during the calls to the node, when
        // nodeEventChanged and other threads need it.
        std::lock_guard<std::recursive_mutex> hold(owner->sessionLock());
        name = record->Name;
        mt = record->MTypeModel;
        ms = record->MSerial;
        lpar = record->LParID;
        session = record->getSessHandle();
        distributed = (record->CapMasks & kCapDistributed) != 0;
    }
    __VTrace("Enter UpdateLocalSessionSE <%s,%s>", name.c_str(), errorClass);
    uint32_t value = 0;
    int rc = 0;
    unsigned errnum = 0;
    const HighestAnswer answer =
        askHighestChangeCounter(owner, session, mt.c_str(), ms.c_str(), errorClass, lpar.c_str(),
                                distributed ? name.c_str() : nullptr, value, rc, errnum);
    // Only picks the message to log; every failure is handled alike below.
    switch (answer) {
        case HighestAnswer::CallFailed:
            __VWarning("getHiChangeCounter failed rc=%d", rc);
            break;
        case HighestAnswer::NoData:
            __VWarning("Invalid getHiChangeCounter data");
            break;
        case HighestAnswer::Refused:
            __VWarning("getHiChangeCounter has permission? mc_errnum=0x%x", errnum);
            break;
        case HighestAnswer::BadValue:
            __VWarning("Bad pdata ptr!");
            break;
        case HighestAnswer::Value:
            break;
    }
    if (answer != HighestAnswer::Value) {
        std::lock_guard<std::recursive_mutex> hold(owner->sessionLock());
        // Read by syncWithManagedNode after its last pass to decide whether to schedule another
        // attempt.
        record->syncFailed = 1;
    } else {
        // The local bound is 0, so nothing is passed over by counter: a highest value of 7 asks
        // for ChangeCounter<8 and takes 0 to 7.
        DoSyncSE(owner, session, errorClass, 0, value, distributed ? name.c_str() : nullptr);
    }
    __VTrace("Exit UpdateLocalSessionSE errcl=<%s>", errorClass);
}

// Registers for both kinds of change notice on the node's current session. It can be called again
// at will: a registration already made on that session is skipped, and one that failed is tried
// again.
void RegisterSEvent(NodeSession* record, GktRccp* owner) {
    mc_sess_hndl_t session;
    {
        std::lock_guard<std::recursive_mutex> hold(owner->sessionLock());
        __VTrace("Enter RegisterSEvent pNodeName=<%s>", record->Name);
        // The contexts stay the record's while it names the node: a session
        // opened again finds them set, and written again they would race
        // with the dispatch thread reading them for a notification.
        auto place = [](EventCBack& at, const EventCBack& context) {
            if (at.kind != context.kind || at.owner != context.owner ||
                at.session != context.session)
                at = context;
        };
        // 23 and 24 come back as the kind argument of nodeEventChanged, which uses them to tell
        // the two registrations apart.
        place(record->configEventCB, EventCBack{23, owner, record});
        place(record->configNameEventCB, EventCBack{24, owner, record});
        session = record->getSessHandle();
    }
    if (session == nullptr) return;
    // One registration: its expression, the context given to the callback, and the messages for a
    // failed call and for an error in the answer.
    struct Reg {
        const char* expr;
        EventCBack* context;
        const char* callFailed;
        const char* answerFailed;
    };
    // The position in this table is also the index into changesRegisteredOn, so the order must not
    // change on its own.
    const Reg regs[] = {
        {"ConfigChanged", &record->configEventCB, "mc_reg_event_select_bp.1 failed rc=%d",
         "mc_reg_event_select_bp.1 failed errnum=%d, msg=%s"},
        {"ConfigChangedName.Count > 0", &record->configNameEventCB,
         "mc_reg_event_select_bp.2 failed rc=%d",
         "mc_reg_event_select_bp.2 failed errnum=%d, msg=%s"}};
    for (unsigned i = 0; i < 2; ++i) {
        const Reg& r = regs[i];
        {
            // Every pull of the node comes here (the refresh's too, every
            // five minutes while any node's pull fails): registered twice
            // on one session, each change would be reported twice.
            std::lock_guard<std::recursive_mutex> hold(owner->sessionLock());
            // The two registrations are remembered separately, so if only the second failed, only
            // the second is repeated. The lock is released again before the call to the node.
            if (record->changesRegisteredOn[i] == session) {
                __VTrace("RegisterSEvent: %s is registered on this session", r.expr);
                continue;
            }
        }
        mc_reg_rsp_t* rsp = nullptr;
        const int rc = owner->callNode(session, [&] {
            // The context points into the record itself, so the record must outlive the
            // registration.
            return mc_reg_event_select_bp_2(session, &rsp, MC_REG_OPTS_IMMED_EVAL, kServiceEvent,
                                            nullptr, retAttrs(), kRetAttrCount, r.expr, nullptr,
                                            __SEConfigChanged_event_cb, r.context);
        });
        if (rc != 0)
            __VWarning(r.callFailed, rc);
        else if (rsp != nullptr && rsp->mc_error.mc_errnum != 0)
            __VWarning(r.answerFailed, int(rsp->mc_error.mc_errnum),
                       rsp->mc_error.mc_error_msg ? rsp->mc_error.mc_error_msg : "");
        // A call that succeeds without an answer counts as registered.
        const bool registered = rc == 0 && (rsp == nullptr || rsp->mc_error.mc_errnum == 0);
        if (rsp != nullptr) mc_free_response_1(rsp);
        if (!registered) continue;
        // Taken for this session only while it is still the record's: one
        // opened since has none of this registration.
        std::lock_guard<std::recursive_mutex> hold(owner->sessionLock());
        if (record->getSessHandle() == session) record->changesRegisteredOn[i] = session;
    }
    __VTrace("Exit RegisterSEvent\n");
}

// Handles one change notice from a node. Kind 23 defines the event here from the attributes sent
// along, kind 24 changes an existing one if a name worth applying is listed. The event stays the
// caller's.
void GktRccp::nodeEventChanged(NodeSession* record, const mc_event_2_t* event, int kind) {
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        __VTrace("pSess=0x%x, NodeName=<%s>", 1u, record->Name);
        __VDebug("haveProp=%d", record->havePropEvent);
        __VDebug("attr_cnts=0x%x", event->mc_attr_count);
        __VDebug("err_num  =0x%x", unsigned(event->mc_error.mc_errnum));
        __VDebug("ev_flags =0x%x", unsigned(event->mc_event_flags));
        __VDebug("---------------");
        if (record->syncInProgress == 1) {
            // The notice itself is dropped. The flag makes syncWithManagedNode run another pass,
            // which fetches the node's state anew. Test and mark share one hold of the lock, so
            // the pull cannot finish between them.
            record->resyncRequested = 1;
            __VTrace("SYNC IN PROGRESS");
            return;
        }
    }
    const unsigned errnum = unsigned(event->mc_error.mc_errnum);
    // Only a notice with no error, no undefine flag and more than one attribute defines anything.
    // The first attribute is not passed on, so 14 received means 13 handed over.
    if (kind == 23) {
        __VDebug("SEEVENT: _SE_ConfigChanged");
        if (errnum == 0x40004)
            __VTrace("\tServiceRM down on <%s>!!!", record->Name);
        else if (errnum == 0x40002)
            __VTrace("\tDELETE SE...?");
        else if (errnum != 0)
            __VWarning("Unrecognized SE Event...");
        else if (event->mc_event_flags & MC_EVENT_UNASSIGN_UNDEF)
            __VTrace("DELETE SE!");
        else if (event->mc_attr_count > 1)
            __CreateLocalSE(this, event->mc_attrs + 1, int(event->mc_attr_count) - 1);
        return;
    }
    if (kind != 24) {
        __VTrace("\tUnrecognized ev_type=%d!", kind);
        return;
    }
    __VDebug("SEEVENT: _SE_ConfigChangedName");
    // Unlike kind 23, errors are not logged here.
    if (errnum != 0) return;
    if (event->mc_event_flags & MC_EVENT_EXPR_FALSE) {
        __VTrace("Discard EVENT_EXPR_FALSE ev_event!");
        return;
    }
    if (event->mc_event_flags & MC_EVENT_UNASSIGN_UNDEF) {
        __VTrace("DELETE EV...");
        return;
    }
    if (event->mc_attr_count == 0 || event->mc_attrs == nullptr) return;
    __PrintMcAttributeT(event->mc_attrs, event->mc_attr_count);
    // ConfigChangedName {Count, List}: a cut structure counts as no list.
    const mc_attribute_t& first = event->mc_attrs[0];
    // The type is checked before each pointer is used, and the element count before element 1 is
    // read. Anything that does not fit leaves list null and ends as a redundant notice.
    const qv_structured_data_t* sd =
        first.mc_at_dtype == QV_SD_PTR ? first.mc_at_value.ptr_sd : nullptr;
    const qv_array_t* list =
        sd != nullptr && sd->element_count >= 2 && sd->elements[1].data_type == QV_CHAR_PTR_ARRAY
            ? sd->elements[1].value.ptr_array
            : nullptr;
    if (list == nullptr || list->element_count == 0) {
        __VTrace("\tRedundant ConfigChangedName event!");
        return;
    }
    __VDebug("ChangeName list");
    __VDebug("num_changed = %d",
             sd->elements[0].data_type == QV_INT32 ? sd->elements[0].value.val_int32 : 0);
    __VDebug("list_count  = %u", list->element_count);
    // Only zero or nonzero matters. A list of "Status" and "VYTName" gives 1 and the change is
    // applied; "VYTName" alone gives 0 and it is dropped.
    int changed = 0;
    for (unsigned i = 0; i < list->element_count; ++i) {
        const char* n = list->elements[i].ptr_char;
        __VDebug("i=%u, <%s>", i, n != nullptr ? n : "");
        if (n == nullptr) continue;
        for (const char* a : kApplied)
            if (strcmp(n, a) == 0) ++changed;
    }
    __VDebug("call intChangeResource(cnt=%d)", changed);
    ServiceEventRccp* se = eventClass(this);
    // All attributes after the first are passed, not just those named in the list. The first goes
    // separately, as the change notice itself.
    if (changed > 0 && se != nullptr && event->mc_attr_count > 1)
        se->intChangeResource(const_cast<mc_attribute_t*>(event->mc_attrs),
                              const_cast<mc_attribute_t*>(event->mc_attrs + 1),
                              event->mc_attr_count - 1);
}

// Brings a node's events here, repeating the pull as long as notices arrived during the last one,
// then registers for later changes unless the node is distributed.
void GktRccp::syncWithManagedNode(NodeSession* record) {
    bool distributed;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        __VTrace("Enter syncWithManagedNode<%s>", record->Name);
        // Set so that the loop below makes its first pass; without it the loop would end at once.
        record->resyncRequested = 1;
        record->syncFailed = 0;
        distributed = (record->CapMasks & kCapDistributed) != 0;
    }
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> hold(sessionMutex);
            if (!record->resyncRequested) break;
            // Cleared before the pull starts, so that a notice arriving during it sets the flag
            // again. One such notice in the first pass means two passes in all.
            record->resyncRequested = 0;
            // Set under the same hold of the lock as the flag above, so a notice is either seen as
            // arriving during the pull or handled before it starts.
            record->syncInProgress = 1;
        }
        // Runs without the lock, or nodeEventChanged could not record the notices that arrive
        // meanwhile.
        UpdateLocalSessionSE(this, record, &localSession, "OS");
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        // From here on notices are applied directly again. One that came earlier has left
        // resyncRequested set, which the next turn of the loop finds.
        record->syncInProgress = 0;
    }
    bool failed;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        // The flag is cleared only before the loop, so a failure in any pass counts even if a
        // later pass went through.
        failed = record->syncFailed != 0;
    }
    if (failed) addScheduler(5);
    // Comes after the last pull and also when a pull failed; RegisterSEvent itself skips what this
    // session already has.
    if (!distributed) RegisterSEvent(record, this);
}
