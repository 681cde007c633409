// Response objects: the answers of the resource manager (and of the library
// itself) to a command, turned into response packets for the hub.
#include <cstring>
#include <mutex>

#include "rmi_work.h"
#include "wireconv/qv_pmsg.h"

namespace {

// A kind groups work types that share one response structure. rmi_init_response stores it in
// rsp_kind, fill_template picks the method table by it, and public_call compares it with the kind
// its method was built for. A new kind therefore needs an entry in kind_of_work, an
// RMI_COMMON_METHODS line and a case in fill_template. The value 0 stays reserved for work types
// without a response object. The table is indexed by work type: index 30 gives K_ATTR_VALUE and
// index 31 gives K_ATTR_ID, which is why attr_value and attr_id test for those two numbers.
enum rsp_kind : int {
    K_BIND_RCCP = 1,
    K_BIND_RCP = 2,
    K_UNBIND_RCCP = 3,
    K_UNBIND_RCP = 4,
    K_ENUM = 5,
    K_VALIDATE = 6,
    K_DEFINE = 7,
    K_UNDEFINE = 8,
    K_SIMPLE = 9,
    K_GET_ACL = 10,
    K_INTEGRITY = 11,
    K_ATTR_VALUE = 12,
    K_ATTR_ID = 13,
    K_ACTION = 14,
    K_CONTROL_LOG = 15,
};

// Response kind of each work type (0: none).
constexpr int8_t kind_of_work[RMI_WORK_TYPES] = {
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    K_VALIDATE,
    K_BIND_RCCP,
    K_UNBIND_RCCP,
    K_ENUM,
    K_ENUM,
    K_BIND_RCP,
    K_UNBIND_RCP,
    K_DEFINE,
    K_UNDEFINE,
    K_SIMPLE,
    K_INTEGRITY,
    K_ACTION,
    K_ATTR_VALUE,
    K_ATTR_ID,
    K_SIMPLE,
    K_SIMPLE,
    K_SIMPLE,
    K_CONTROL_LOG,
    K_GET_ACL,
    K_SIMPLE,
    K_GET_ACL,
    K_SIMPLE,
    K_SIMPLE,
    K_ATTR_VALUE,
    K_ATTR_ID,
    K_ATTR_VALUE,
    K_ATTR_ID,
    K_SIMPLE,
    K_ENUM,
    K_SIMPLE,
};

// ---- slots -------------------------------------------------------------------

rmi_fast_mutex slot_mutex;
// Grows at the end and is not shrunk. A deque keeps references to its elements valid across
// emplace_back, and both w->rsp and the pointers held by the resource manager depend on that; a
// vector would move the slots. slot_mutex guards this container and free_slots.
std::deque<rmi_rsp_slot> slots;
// Holds indexes into slots, not pointers. give_slot appends and take_slot removes from the front,
// so the slot that has rested longest is reused first.
std::deque<uint32_t> free_slots;  // oldest first
constexpr size_t kMinFreeSlots = 256;

// Reuses a slot when more than kMinFreeSlots are free, otherwise appends a new one. With 257 free
// slots the oldest is taken and 256 remain; with 256 the pool grows instead. A released slot thus
// sees at least 256 later releases before it serves another item, which gives stale references a
// long time in which they are still recognised as stale.
rmi_rsp_slot* take_slot(rmi_work_item* item) {
    std::lock_guard<rmi_fast_mutex> g(slot_mutex);
    rmi_rsp_slot* s;
    if (free_slots.size() > kMinFreeSlots) {
        s = &slots[free_slots.front()];
        free_slots.pop_front();
    } else {
        slots.emplace_back();
        s = &slots.back();
        // The index is fixed when the slot is created and kept through reuse; give_slot relies on
        // it to return the slot.
        s->index = uint32_t(slots.size() - 1);
    }
    s->item = item;
    // Copy of the item's generation at the time of binding. public_call compares the two, so a
    // slot that was bound to an earlier use of the same item no longer matches.
    s->generation = item->generation;
    s->completed = false;
    return s;
}

// Closes the response object against further public calls without giving up the slot. It takes the
// mutex under which public_call reads the flag. Work types of kind 0 have no slot, hence the null
// test.
void mark_completed(rmi_work_item* w) {
    std::lock_guard<rmi_fast_mutex> g(slot_mutex);
    if (w->rsp != nullptr) w->rsp->completed = true;
}

// The caller has to drop its own pointer to the slot afterwards, as rmi_release_response does. The
// completed flag is left as it is, since take_slot resets it.
void give_slot(rmi_rsp_slot* s) {
    std::lock_guard<rmi_fast_mutex> g(slot_mutex);
    // The methods stay in place: a late call through a stale reference
    // reaches a method that refuses it, not a null pointer.
    s->item = nullptr;
    free_slots.push_back(s->index);
}

// ---- helpers -----------------------------------------------------------------

int fault(const rmi::Fault& f, rmi_error_disposition* disp) { return rmi::report_fault(f, disp); }

// An error structure with id 0 means success, just like a null pointer. Answer routines use this
// test to decide whether a request failed, so a resource manager may pass a zeroed structure for
// "no error".
bool given(const cu_error_t* e) { return e != nullptr && e->cu_error_id != 0; }

// Errors of the answer checks become the internal error when the library
// itself is the caller.
int check_error(rmi_error_disposition* disp, int id) {
    if (disp->caller == 0) return RMI_INTERNAL(disp);
    return RMI_ERROR(disp, id);
}

// Common path for writing one entry into the item's packet. The build callback runs at once, so it
// may capture locals of the caller by reference. It also runs for items that have no packet;
// entry_added then stays false. That flag is what partial_send and rmi_rsp_complete look at to
// tell an empty packet from a filled one.
template <typename B>
int add(rmi_work_item* w, rmi_error_disposition* disp, B build) {
    rmi::Fault f;
    int rc = build(&w->pkt, &f);
    if (rc != 0) return fault(f, disp);
    if (w->pkt.fixed != nullptr) w->entry_added = true;
    return 0;
}

// Tells whether answers of this item travel to the hub. For other items the answer routines still
// run for their effect on bindings, attribute records and match sets, but no packet is created or
// transmitted. After rmi_fail_command has set RMI_WF_STOP, the item counts as one that does not
// send.
bool sends(const rmi_work_item* w) {
    return w->kind == RMI_WK_GROUP && !(w->flags & RMI_WF_STOP) && w->command() != nullptr;
}

rmi_rccp* rccp_from_token(rm_lib_token_t t) {
    return static_cast<rmi_rccp*>(rmi_object_from_token(t, RMI_RCCP_MAGIC));
}
rmi_rcp* rcp_from_token(rm_lib_token_t t) {
    return static_cast<rmi_rcp*>(rmi_object_from_token(t, RMI_RCP_MAGIC));
}

// Without a session the result is 0. Pending tests of the form "pending & bit" then fail and the
// answer is refused as not requested, so such an item changes no session's state.
uint8_t bit_of(const rmi_work_item* w) { return w->session ? w->session->bit : 0; }

// The attribute id is the index of its record. It comes from the resource manager, so it is range
// checked here: with dyn_count 5, id 4 yields the last record, while 5 and -1 yield null. Callers
// decide whether null is an error or just means that there is no record to update.
rmi_dattr* dattr(rmi_work_item* w, int32_t id) {
    if (w->cp == nullptr || id < 0 || id >= w->cp->dyn_count) return nullptr;
    return &w->cp->dyn[id];
}
// Same rule as dattr, for the array of persistent attribute records.
rmi_pattr* pattr(rmi_work_item* w, int32_t id) {
    if (w->cp == nullptr || id < 0 || id >= w->cp->pers_count) return nullptr;
    return &w->cp->pers[id];
}

// The mode is taken from the command's arguments, which exist only for items that carry one. Other
// items, such as those that undo a lost session, use the session-end mode.
uint32_t monitor_mode(const rmi_work_item* w) {
    if (w->kind != RMI_WK_GROUP) return rmi::kModeSessionEnd;
    return w->args.word1;
}

// ---- answers -----------------------------------------------------------------

int start_answer(rmi_work_item* w, const rm_attribute_value_t* v, const cu_error_t* warning,
                 rmi_error_disposition* disp) {
    // A usable value must name an existing attribute and have a matching type before the pending
    // request is touched. An answer refused by these checks leaves start_pending set, so the
    // resource manager can still answer correctly.
    if (v == nullptr) return check_error(disp, RMI_EINVALIDPARM);
    rmi_dattr* rec = dattr(w, v->rm_attribute_id);
    if (rec == nullptr) return check_error(disp, RM_EINVALIDATTRID);
    bool warn = warning != nullptr;
    // The type must equal the one in the record. Type 0 is let through only together with a
    // warning: for a record of type 4, a value of type 0 passes with a warning and is refused
    // without one. Here the mere presence of the warning pointer counts, not its error id.
    if (!(v->rm_data_type == rec->data_type || (warn && v->rm_data_type == 0)))
        return check_error(disp, RM_EINVALIDDATATYPE);
    uint8_t bit = bit_of(w);
    rmi::Fault sf;
    int started;
    uint32_t cell;
    {
        std::lock_guard<rmi_fast_mutex> g(rmi_attr_mutex);
        // The pending bit is the permission to answer. Testing and clearing it under one lock
        // makes sure that of two answers for the same attribute and session only one gets through;
        // the second receives RMI_ENOTREQUESTED.
        if (!(rec->start_pending & bit)) return check_error(disp, RMI_ENOTREQUESTED);
        rec->start_pending &= uint8_t(~bit);
        // Starts monitoring while rmi_attr_mutex is still held, so the cleared request and the
        // changed record become visible together to others that take this mutex.
        started = rmi::start_monitor_dyn_attr(rmi_shm(), *rec, bit, *v, monitor_mode(w), &sf);
        // The cell reference counts only after a successful start. Otherwise the hub receives
        // kNone in its place.
        cell = started == 0 ? uint32_t(rec->cell_reference) : rmi::kNone;
        if (warn) rec->start_pending |= 8;
    }
    // Reported after the lock has been released. The failure does not end the routine: the hub
    // still needs an entry for the attribute, so the value is added below.
    if (started != 0) rmi::report_fault(sf, disp);
    int rc = add(w, disp, [&](rmi::Packet* p, rmi::Fault* f) {
        return rmi::rsp_monitor(p, *v, cell, warning, f);
    });
    // An error in writing the entry goes first; otherwise the result of the start is returned, so
    // the caller learns of a failed start even though an entry was written.
    return rc != 0 ? rc : started;
}

// An id without a record is accepted, because an error about an unknown attribute is a legitimate
// answer and there is no pending bit to clear. For a known attribute the request must be open and
// is used up, while monitoring is not started.
int start_error_answer(rmi_work_item* w, int32_t id, const cu_error_t* e,
                       rmi_error_disposition* disp) {
    if (rmi_dattr* rec = dattr(w, id)) {
        std::lock_guard<rmi_fast_mutex> g(rmi_attr_mutex);
        if (!(rec->start_pending & bit_of(w))) return check_error(disp, RMI_ENOTREQUESTED);
        rec->start_pending &= uint8_t(~bit_of(w));
    }
    return add(w, disp,
               [&](rmi::Packet* p, rmi::Fault* f) { return rmi::rsp_monitor_error(p, id, e, f); });
}

// An unknown id is accepted only together with an error. For a known attribute the pending bit is
// used up in either case, but monitoring ends only when no error is given: a resource manager that
// reports a failed stop leaves the session's monitoring in place.
int stop_answer(rmi_work_item* w, int32_t id, const cu_error_t* e, rmi_error_disposition* disp) {
    rmi_dattr* rec = dattr(w, id);
    if (rec == nullptr) {
        if (!given(e)) return check_error(disp, RM_EINVALIDATTRID);
    } else {
        std::unique_lock<rmi_fast_mutex> g(rmi_attr_mutex);
        if (!(rec->start_pending & bit_of(w))) return check_error(disp, RMI_ENOTREQUESTED);
        rec->start_pending &= uint8_t(~bit_of(w));
        if (!given(e)) {
            rmi::Fault sf;
            int stopped =
                rmi::stop_monitor_dyn_attr(rmi_shm(), *rec, bit_of(w), monitor_mode(w), &sf);
            // The lock is dropped by hand before the fault is reported, which is why this routine
            // uses unique_lock and not lock_guard.
            g.unlock();
            if (stopped != 0) rmi::report_fault(sf, disp);
        }
    }
    return add(w, disp,
               [&](rmi::Packet* p, rmi::Fault* f) { return rmi::rsp_attr_id(p, id, e, f); });
}

// Turns a pending request into an active notification. Both bits change under one lock, so a
// reader that takes rmi_attr_mutex, such as phase_attrs, does not see the request gone and the
// notification missing. The notified bit set here is what phase_attrs later finds when the session
// is lost.
int enable_answer(rmi_work_item* w, const rm_attribute_value_t* v, rmi_error_disposition* disp) {
    if (v == nullptr) return check_error(disp, RMI_EINVALIDPARM);
    rmi_pattr* rec = pattr(w, v->rm_attribute_id);
    if (rec == nullptr) return check_error(disp, RM_EINVALIDATTRID);
    {
        std::lock_guard<rmi_fast_mutex> g(rmi_attr_mutex);
        if (!(rec->enable_pending & bit_of(w))) return check_error(disp, RMI_ENOTREQUESTED);
        rec->enable_pending &= uint8_t(~bit_of(w));
        rec->notified |= bit_of(w);
    }
    return add(w, disp,
               [&](rmi::Packet* p, rmi::Fault* f) { return rmi::rsp_attr_value(p, *v, f); });
}

// Uses up the pending request but leaves notified as it was. As in start_error_answer, an unknown
// id still produces an error entry for the hub.
int enable_error_answer(rmi_work_item* w, int32_t id, const cu_error_t* e,
                        rmi_error_disposition* disp) {
    if (rmi_pattr* rec = pattr(w, id)) {
        std::lock_guard<rmi_fast_mutex> g(rmi_attr_mutex);
        if (!(rec->enable_pending & bit_of(w))) return check_error(disp, RMI_ENOTREQUESTED);
        rec->enable_pending &= uint8_t(~bit_of(w));
    }
    return add(w, disp, [&](rmi::Packet* p, rmi::Fault* f) {
        return rmi::rsp_attr_value_error(p, id, e, f);
    });
}

// The counterpart of enable_answer. Without an error the session's bit leaves notified: 0b0110
// with bit 0b0010 becomes 0b0100, so other sessions keep their notification. With an error the
// request is used up but the notification stays on.
int disable_answer(rmi_work_item* w, int32_t id, const cu_error_t* e, rmi_error_disposition* disp) {
    rmi_pattr* rec = pattr(w, id);
    if (rec == nullptr) {
        if (!given(e)) return check_error(disp, RM_EINVALIDATTRID);
    } else {
        std::lock_guard<rmi_fast_mutex> g(rmi_attr_mutex);
        if (!(rec->enable_pending & bit_of(w))) return check_error(disp, RMI_ENOTREQUESTED);
        rec->enable_pending &= uint8_t(~bit_of(w));
        if (!given(e)) rec->notified &= uint8_t(~bit_of(w));
    }
    return add(w, disp,
               [&](rmi::Packet* p, rmi::Fault* f) { return rmi::rsp_attr_id(p, id, e, f); });
}

// Several work types share K_ATTR_VALUE, so the work type decides what a value means: it confirms
// an enabled notification, starts monitoring, or is merely passed on. The null test here covers
// the last case; the two routines called before it make their own.
int attr_value(rmi_work_item* w, rm_attribute_value_t* v, rmi_error_disposition* disp) {
    if (w->work_type == 30) return enable_answer(w, v, disp);
    if (w->work_type == RMI_WT_START_MONITOR) return start_answer(w, v, nullptr, disp);
    if (v == nullptr) return check_error(disp, RMI_EINVALIDPARM);
    return add(w, disp,
               [&](rmi::Packet* p, rmi::Fault* f) { return rmi::rsp_attr_value(p, *v, f); });
}

int attr_value_warning(rmi_work_item* w, rm_attribute_value_t* v, cu_error_t* e,
                       rmi_error_disposition* disp) {
    // start_answer is the one path that carries a warning next to a value, so other work types of
    // this kind are refused.
    if (w->work_type != RMI_WT_START_MONITOR) return check_error(disp, RMI_EWRONGRESPONSE);
    return start_answer(w, v, e, disp);
}

// Error form of attr_value with the same split by work type. The two special types also have a
// pending bit to clear; for the rest the error entry is the whole answer. RMI_WF_ERROR_ANSWERED
// records on the item that a real error was given; an error with id 0 does not set it.
int attr_value_error(rmi_work_item* w, int32_t id, const cu_error_t* e,
                     rmi_error_disposition* disp) {
    if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
    if (w->work_type == 30) return enable_error_answer(w, id, e, disp);
    if (w->work_type == RMI_WT_START_MONITOR) return start_error_answer(w, id, e, disp);
    return add(w, disp, [&](rmi::Packet* p, rmi::Fault* f) {
        return rmi::rsp_attr_value_error(p, id, e, f);
    });
}

// Answers that consist of an id and an optional error. For the disabling and stopping types the
// missing error is the confirmation and changes the attribute record.
int attr_id(rmi_work_item* w, int32_t id, const cu_error_t* e, rmi_error_disposition* disp) {
    if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
    if (w->work_type == 31) return disable_answer(w, id, e, disp);
    if (w->work_type == RMI_WT_STOP_MONITOR) return stop_answer(w, id, e, disp);
    return add(w, disp,
               [&](rmi::Packet* p, rmi::Fault* f) { return rmi::rsp_attr_id(p, id, e, f); });
}

// Ends an enumeration, with or without an error. The match set is settled before the final send,
// because sending completes the item and it is not used afterwards. A null or zero error makes the
// new match set active, a real one frees it. The final send takes place even when the entry could
// not be written, so the command does not stay open; the first error is the one returned.
int complete_error(rmi_work_item* w, const cu_error_t* e, rmi_error_disposition* disp) {
    int rc = add(w, disp, [&](rmi::Packet* p, rmi::Fault* f) {
        return rmi::rsp_enum_rsrc(p, nullptr, given(e) ? e : nullptr, f);
    });
    if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
    if (w->work_type == RMI_WT_START_MATCH_SET) rmi_end_match_set_start(w, !given(e));
    int sr = rmi_send_work_rsp(w, true, disp);
    return rc != 0 ? rc : sr;
}

// Sends what has been gathered so far and opens a new packet for the same command. A packet
// without an entry is refused with RMI_ENORESPONSE, so two calls in a row without an answer
// between them fail the second time. Items without a packet have nothing to send and succeed.
int partial_send(rmi_work_item* w, rmi_error_disposition* disp) {
    if (!w->entry_added && w->pkt.fixed != nullptr) return check_error(disp, RMI_ENORESPONSE);
    if (w->pkt.fixed == nullptr) return 0;
    int rc = rmi_send_work_rsp(w, false, disp);
    if (rc != 0) return rc;
    // Prepares the item again: it keeps its slot, so the resource manager's pointer stays valid,
    // and gets an empty packet with entry_added cleared.
    return rmi_init_response(w, disp);
}

// Final answer that names another node. The three refused types must be answered here, because
// their answers clear attribute records or match sets in this process and a redirect would skip
// that.
int redirect(rmi_work_item* w, uint64_t node, rmi_error_disposition* disp) {
    if (w->work_type == 31 || w->work_type == RMI_WT_STOP_MONITOR ||
        w->work_type == RMI_WT_STOP_MATCH_SET)
        return check_error(disp, RMI_EWRONGRESPONSE);
    if (w->pkt.fixed != nullptr) {
        // Patches the packet header directly: the flag goes into byte 6, where rmi_send_work_rsp
        // later adds the final flag with another OR, and the node into the eight bytes from offset
        // 32. Both have to be in place before the send below.
        w->pkt.fixed[6] |= rmi::kRspRedirected;
        rmi::wr64(w->pkt.fixed + 32, node);
    }
    w->flags |= RMI_WF_REDIRECTED;
    return rmi_send_work_rsp(w, true, disp);
}

int client_locale(rmi_work_item* w, rm_get_locale_type_t type, int item, char** out,
                  rmi_error_disposition* disp) {
    // The cast to unsigned covers negative values with the same comparison: -1 becomes 4294967295
    // and is refused.
    if (uint32_t(type) > RM_LANGINFO_ITEM || out == nullptr)
        return RMI_ERROR(disp, RMI_EINVALIDPARM);
    *out = nullptr;
    // Success with a null result: an item without a hub client or without a locale has nothing to
    // report, and the caller has to expect a null string.
    if (w->kind != RMI_WK_GROUP || w->group == nullptr || w->group->locale == nullptr) return 0;
    const char* text = nullptr;
    int rc = type == RM_LOCALE_CATEGORY ? qv_pmsg_get_locale_1(w->group->locale, item, &text)
                                        : qv_pmsg_get_langinfo_1(w->group->locale, item, &text);
    if (rc == 0) *out = const_cast<char*>(text);
    if (rc != 0)
        return rmi_set_error_condition(RMI_KIND_CONV, disp, 0, __FILE__, rmi_version_text, __LINE__,
                                       "", rc, 0, item);
    return 0;
}

// Hands out the address of a field inside the work item. The pointer must not be used after the
// final answer, since the item may then be reused.
int security_info(rmi_work_item* w, void** out, rmi_error_disposition* disp) {
    if (out == nullptr) return RMI_ERROR(disp, RMI_EINVALIDPARM);
    *out = &w->security;
    return 0;
}

// ---- public methods ------------------------------------------------------------

// The checks every public method makes, then the answer routine with the
// disposition that sets the calling thread's error object.
template <int Kind, typename T, typename F>
int public_call(T* r, uint32_t trace_id, F body) {
    // Entry is traced with the given id and exit with id + 2, which is why the ids of the methods
    // are three apart: m_bind_rccp uses 215 and 217, and m_bind_rccp_error starts at 218.
    rmi_trace_api(trace_id);
    rmi_error_disposition disp = rmi_caller_disposition();
    int rc;
    if (r == nullptr) {
        rc = RMI_ERROR(&disp, RMI_EINVALIDPARM);
    } else {
        // Works only as long as the response object lies at the very start of rmi_rsp_slot and
        // data_p is at the start of each response structure.
        auto* slot = reinterpret_cast<rmi_rsp_slot*>(r);
        rmi_work_item* w = nullptr;
        {
            // The slot says whether it still answers for an item: a late
            // answer never looks into an item that may be reused already.
            std::lock_guard<rmi_fast_mutex> g(slot_mutex);
            if (r->data_p != nullptr && slot->item == r->data_p && !slot->completed) w = slot->item;
        }
        // Second check, made on the item itself: it must still be a work item, point back to this
        // slot and have the generation the slot was bound with. The lock is already released here,
        // because the body takes slot_mutex itself when it completes or reopens the response.
        if (w == nullptr || w->magic != RMI_WORK_MAGIC || w->rsp != slot ||
            slot->generation != w->generation) {
            rc = RMI_ERROR(&disp, RMI_EINVALIDRESPONSE);
        } else if (w->rsp_kind != Kind) {
            // The object is live but belongs to another kind, for example when a caller has
            // converted the pointer to a different response type. The item is left untouched, so
            // the proper answer can still follow.
            rc = RMI_ERROR(&disp, RMI_EWRONGRESPONSE);
        } else {
            rc = body(w, &disp);
        }
    }
    // Failures have set the calling thread's error object through the disposition; success has to
    // clear what an earlier call left there.
    if (rc == 0) cu_set_no_error_1();
    rmi_trace_api(trace_id + 2, 1, uint32_t(rc));
    return rc;
}

// Generates five methods for a response type, named by pasting a suffix to the type name;
// fill_template refers to them by these names. Not every table has room for all five: send is used
// for integrity checks and actions, security for define, undefine and actions. The attribute keeps
// the unused ones from raising warnings.
#define RMI_COMMON_METHODS(Kind, T)                                                           \
    [[maybe_unused]] int T##_complete(T* r) {                                                 \
        return public_call<Kind>(r, 200, [](rmi_work_item* w, rmi_error_disposition* d) {     \
            return rmi_rsp_complete(w, d);                                                    \
        });                                                                                   \
    }                                                                                         \
    [[maybe_unused]] int T##_redirect(T* r, uint64_t node) {                                  \
        return public_call<Kind>(r, 203, [node](rmi_work_item* w, rmi_error_disposition* d) { \
            return redirect(w, node, d);                                                      \
        });                                                                                   \
    }                                                                                         \
    [[maybe_unused]] int T##_locale(T* r, rm_get_locale_type_t type, int item, char** out) {  \
        return public_call<Kind>(r, 206, [=](rmi_work_item* w, rmi_error_disposition* d) {    \
            return client_locale(w, type, item, out, d);                                      \
        });                                                                                   \
    }                                                                                         \
    [[maybe_unused]] int T##_security(T* r, void** out) {                                     \
        return public_call<Kind>(r, 209, [out](rmi_work_item* w, rmi_error_disposition* d) {  \
            return security_info(w, out, d);                                                  \
        });                                                                                   \
    }                                                                                         \
    [[maybe_unused]] int T##_send(T* r) {                                                     \
        return public_call<Kind>(r, 212, [](rmi_work_item* w, rmi_error_disposition* d) {     \
            return partial_send(w, d);                                                        \
        });                                                                                   \
    }

// Each line ties a kind to its response type. A wrong pairing would still compile, but the
// generated methods would then refuse their own items with RMI_EWRONGRESPONSE.
RMI_COMMON_METHODS(K_BIND_RCCP, rm_bind_RCCP_response_t)
RMI_COMMON_METHODS(K_UNBIND_RCCP, rm_unbind_RCCP_response_t)
RMI_COMMON_METHODS(K_BIND_RCP, rm_bind_RCP_response_t)
RMI_COMMON_METHODS(K_UNBIND_RCP, rm_unbind_RCP_response_t)
RMI_COMMON_METHODS(K_ENUM, rm_enum_resources_response_t)
RMI_COMMON_METHODS(K_VALIDATE, rm_validate_handles_response_t)
RMI_COMMON_METHODS(K_DEFINE, rm_define_resource_response_t)
RMI_COMMON_METHODS(K_UNDEFINE, rm_undefine_resources_response_t)
RMI_COMMON_METHODS(K_SIMPLE, rm_simple_response_t)
RMI_COMMON_METHODS(K_GET_ACL, rm_get_acl_response_t)
RMI_COMMON_METHODS(K_INTEGRITY, rm_integrity_check_response_t)
RMI_COMMON_METHODS(K_ATTR_VALUE, rm_attribute_value_response_t)
RMI_COMMON_METHODS(K_ATTR_ID, rm_attribute_id_response_t)
RMI_COMMON_METHODS(K_ACTION, rm_action_response_t)
RMI_COMMON_METHODS(K_CONTROL_LOG, rm_get_control_log_response_t)
#undef RMI_COMMON_METHODS

#define RMI_CALL(Kind, r, id, ...) \
    public_call<Kind>(r, id, [&](rmi_work_item* w, rmi_error_disposition* d) { __VA_ARGS__ })

int m_bind_rccp(rm_bind_RCCP_response_t* r, rm_lib_token_t t, rm_object_handle_t h,
                rm_RCCP_methods_t* c, rm_RCP_methods_t* p) {
    return RMI_CALL(K_BIND_RCCP, r, 215, return rmi_rsp_bind_rccp(w, t, h, c, p, d););
}
int m_bind_rccp_error(rm_bind_RCCP_response_t* r, rm_lib_token_t t, cu_error_t* e) {
    return RMI_CALL(K_BIND_RCCP, r, 218, return rmi_rsp_bind_rccp_error(w, t, e, d););
}
int m_unbind_rccp(rm_unbind_RCCP_response_t* r, rm_lib_token_t t, cu_error_t* e) {
    return RMI_CALL(K_UNBIND_RCCP, r, 221, return rmi_rsp_unbind_rccp(w, t, e, d););
}

// Shared by the success and error forms of a resource bind. The session must have a pending bind
// on the object; success turns it into a binding, an error withdraws it.
int bind_rcp_answer(rmi_work_item* w, rm_lib_token_t t, rm_object_handle_t h, const cu_error_t* e,
                    bool error_form, rmi_error_disposition* d) {
    rmi_rcp* rcp = rcp_from_token(t);
    if (rcp == nullptr) return check_error(d, RMI_EINVALIDTOKEN);
    uint8_t bit = bit_of(w);
    if (!(rcp->base.pending_sessions & bit)) return check_error(d, RMI_ENOTREQUESTED);
    uint16_t class_id = rcp->rccp->class_id;
    // The handle may be absent, in which case the hub gets a zeroed one. The copies made here also
    // keep the packet entry independent of the object, which the error form may destroy.
    qv_resource_handle_t handle{};
    if (rcp->resource_handle) handle = *rcp->resource_handle;
    uint32_t ref = rcp->bind_reference;
    if (!error_form) {
        // Only the first session to bind sets the resource manager's handle; later sessions share
        // it. It is stored before the session is marked as bound, so a bound object already has
        // its handle.
        if (rcp->base.bound_sessions == 0)
            __atomic_store_n(&rcp->base.rm_handle, h, __ATOMIC_RELEASE);
        rmi_bind_object_to_session(&rcp->base, w->session, bit);
        return add(w, d, [&](rmi::Packet* p, rmi::Fault* f) {
            return rmi::rsp_bind_rcp(p, &handle, ref, class_id, rcp->token, nullptr, f);
        });
    }
    if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
    rcp->base.pending_sessions &= uint8_t(~bit);
    int rc = add(w, d, [&](rmi::Packet* p, rmi::Fault* f) {
        return rmi::rsp_bind_rcp(p, &handle, ref, class_id, 0, e, f);
    });
    // If no session has the object bound, it is removed again. When another session does, a failed
    // bind leaves the object and its handle alone. Removal needs the class lock, because others
    // walk the class's resource table under it, as the shutdown phases do. The entry was written
    // before this point, and the object is not used after it.
    if (rcp->base.bound_sessions == 0) {
        rmi_rccp* rccp = rcp->rccp;
        rccp->lock.lock();
        __atomic_store_n(&rcp->base.rm_handle, nullptr, __ATOMIC_RELEASE);
        rmi_destroy_rcp(rcp);
        rccp->lock.unlock();
    }
    return rc;
}

int m_bind_rcp(rm_bind_RCP_response_t* r, rm_lib_token_t t, rm_object_handle_t h) {
    return RMI_CALL(K_BIND_RCP, r, 224, return bind_rcp_answer(w, t, h, nullptr, false, d););
}
int m_bind_rcp_error(rm_bind_RCP_response_t* r, rm_lib_token_t t, cu_error_t* e) {
    return RMI_CALL(K_BIND_RCP, r, 227, return bind_rcp_answer(w, t, nullptr, e, true, d););
}
int m_unbind_rcp(rm_unbind_RCP_response_t* r, rm_lib_token_t t, cu_error_t* e) {
    return RMI_CALL(K_UNBIND_RCP, r, 230, return rmi_rsp_unbind_rcp(w, t, e, d););
}
// Adds one handle per call. This kind has no send method, so the handles stay in the packet until
// completion or a redirect sends it.
int m_enum(rm_enum_resources_response_t* r, qv_resource_handle_t* h) {
    return RMI_CALL(K_ENUM, r, 233, return add(w, d, [&](rmi::Packet* p, rmi::Fault* f) {
                        return rmi::rsp_enum_rsrc(p, h, nullptr, f);
                    }););
}
int m_enum_complete_error(rm_enum_resources_response_t* r, cu_error_t* e) {
    return RMI_CALL(K_ENUM, r, 236, return complete_error(w, e, d););
}
// One entry per handle, each with its own optional error, so one command can have mixed results.
// Nothing is sent until the complete or redirect method is called.
int m_validate(rm_validate_handles_response_t* r, qv_resource_handle_t* h, cu_error_t* e) {
    return RMI_CALL(K_VALIDATE, r, 239, if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
                    return add(w, d, [&](rmi::Packet* p, rmi::Fault* f) {
                        return rmi::rsp_rsrc_handle(p, h, e, f);
                    }););
}
int m_undefine(rm_undefine_resources_response_t* r, qv_resource_handle_t* h, cu_error_t* e) {
    return RMI_CALL(K_UNDEFINE, r, 242, if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
                    return add(w, d, [&](rmi::Packet* p, rmi::Fault* f) {
                        return rmi::rsp_rsrc_handle(p, h, e, f);
                    }););
}
// Answers and completes in one step, which is why the define table has no complete method. The
// final send follows even if the entry failed. A second call on the same response gets
// RMI_EINVALIDRESPONSE, because the slot is marked completed.
int m_define(rm_define_resource_response_t* r, qv_resource_handle_t* h, cu_error_t* e) {
    return RMI_CALL(
        K_DEFINE, r, 245, if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
        int rc = add(
            w, d, [&](rmi::Packet* p, rmi::Fault* f) { return rmi::rsp_rsrc_handle(p, h, e, f); });
        int sr = rmi_send_work_rsp(w, true, d); return rc != 0 ? rc : sr;);
}
int m_simple(rm_simple_response_t* r, cu_error_t* e) {
    return RMI_CALL(K_SIMPLE, r, 248, return rmi_rsp_simple(w, e, d););
}
// Single final answer. An error wins over an ACL: if both are passed, only the error is written;
// if neither is, the entry carries no value and no error. The local value lives long enough
// because the entry is built before the routine returns.
int m_get_acl(rm_get_acl_response_t* r, qv_binary_t* acl, cu_error_t* e) {
    return RMI_CALL(K_GET_ACL, r, 251, if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
                    qv_value_t v{}; v.ptr_binary = acl;
                    int rc = add(w, d,
                                 [&](rmi::Packet* p, rmi::Fault* f) {
                                     return rmi::rsp_simple_value(p, QV_BINARY_PTR,
                                                                  (acl && !given(e)) ? &v : nullptr,
                                                                  given(e) ? e : nullptr, f);
                                 });
                    int sr = rmi_send_work_rsp(w, true, d); return rc != 0 ? rc : sr;);
}
// An error here does not end the command. Entries may be sent in portions through the send method,
// and complete closes the command.
int m_integrity(rm_integrity_check_response_t* r, cu_error_t* e, uint32_t flags,
                viz_severity_t severity) {
    return RMI_CALL(K_INTEGRITY, r, 254, if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
                    return add(w, d, [&](rmi::Packet* p, rmi::Fault* f) {
                        return rmi::rsp_integrity_check(p, flags, uint32_t(severity), e, f);
                    }););
}
int m_attr_value(rm_attribute_value_response_t* r, rm_attribute_value_t* v) {
    return RMI_CALL(K_ATTR_VALUE, r, 257, return attr_value(w, v, d););
}
int m_attr_value_warning(rm_attribute_value_response_t* r, rm_attribute_value_t* v, cu_error_t* e) {
    return RMI_CALL(K_ATTR_VALUE, r, 260, return attr_value_warning(w, v, e, d););
}
int m_attr_value_error(rm_attribute_value_response_t* r, viz_attribute_id_t id, cu_error_t* e) {
    return RMI_CALL(K_ATTR_VALUE, r, 263, return attr_value_error(w, id, e, d););
}
int m_attr_id(rm_attribute_id_response_t* r, viz_attribute_id_t id, cu_error_t* e) {
    return RMI_CALL(K_ATTR_ID, r, 266, return attr_id(w, id, e, d););
}
// Can be called repeatedly, once per piece of output. Long results can be sent in portions with
// the send method before complete.
int m_action(rm_action_response_t* r, viz_action_id_t id, qv_structured_data_t* out) {
    return RMI_CALL(K_ACTION, r, 269, return add(w, d, [&](rmi::Packet* p, rmi::Fault* f) {
                        return rmi::rsp_action(p, uint32_t(id), out, nullptr, f);
                    }););
}
int m_action_error(rm_action_response_t* r, viz_action_id_t id, cu_error_t* e) {
    return RMI_CALL(K_ACTION, r, 272, return rmi_rsp_action_error(w, uint32_t(id), e, d););
}
// A null entry is accepted and adds nothing. An error block with id 0 is passed on as null, so the
// hub sees an error only when the log entry holds one.
int m_control_log(rm_get_control_log_response_t* r, rm_control_log_entry_t* entry) {
    return RMI_CALL(
        K_CONTROL_LOG, r, 275, if (entry == nullptr) return 0; rmi::ControlLogEntry le{
            uint32_t(entry->rm_log_entry_type),
            entry->rm_error_block.cu_error_id != 0 ? &entry->rm_error_block : nullptr,
            uint32_t(entry->rm_timestamp)};
        return add(
            w, d, [&](rmi::Packet* p, rmi::Fault* f) { return rmi::rsp_control_log(p, &le, f); }););
}
#undef RMI_CALL

// ---- templates ---------------------------------------------------------------

void fill_template(rmi_work_item* w, int kind) {
    // The whole union is rewritten each time, also when an item reopens its response after a
    // partial send. The initialisers below are positional, so their order must follow the members
    // of the response structures; data_p comes first in each.
    rmi_rsp_object& o = w->rsp->object;
    std::memset(static_cast<void*>(&o), 0, sizeof o);
    o.any.data_p = w;
    switch (kind) {
        case K_BIND_RCCP:
            o.bind_rccp = {w, m_bind_rccp, m_bind_rccp_error, rm_bind_RCCP_response_t_complete};
            break;
        case K_UNBIND_RCCP:
            o.unbind_rccp = {w, m_unbind_rccp, rm_unbind_RCCP_response_t_complete};
            break;
        case K_BIND_RCP:
            o.bind_rcp = {w, m_bind_rcp, m_bind_rcp_error, rm_bind_RCP_response_t_complete};
            break;
        case K_UNBIND_RCP:
            o.unbind_rcp = {w, m_unbind_rcp, rm_unbind_RCP_response_t_complete};
            break;
        case K_ENUM:
            o.enumerate = {w,
                           m_enum,
                           m_enum_complete_error,
                           rm_enum_resources_response_t_complete,
                           rm_enum_resources_response_t_redirect,
                           rm_enum_resources_response_t_locale};
            break;
        case K_VALIDATE:
            o.validate = {w, m_validate, rm_validate_handles_response_t_complete,
                          rm_validate_handles_response_t_redirect,
                          rm_validate_handles_response_t_locale};
            break;
        case K_DEFINE:
            o.define = {w, m_define, rm_define_resource_response_t_redirect,
                        rm_define_resource_response_t_locale,
                        rm_define_resource_response_t_security};
            break;
        case K_UNDEFINE:
            o.undefine = {w,
                          m_undefine,
                          rm_undefine_resources_response_t_complete,
                          rm_undefine_resources_response_t_redirect,
                          rm_undefine_resources_response_t_locale,
                          rm_undefine_resources_response_t_security};
            break;
        // Like define and get_acl, this kind has no complete method, because its answer method
        // already sends the final response.
        case K_SIMPLE:
            o.simple = {w, m_simple, rm_simple_response_t_redirect, rm_simple_response_t_locale};
            break;
        case K_GET_ACL:
            o.get_acl = {w, m_get_acl, rm_get_acl_response_t_redirect,
                         rm_get_acl_response_t_locale};
            break;
        case K_INTEGRITY:
            o.integrity = {w,
                           m_integrity,
                           rm_integrity_check_response_t_send,
                           rm_integrity_check_response_t_complete,
                           rm_integrity_check_response_t_redirect,
                           rm_integrity_check_response_t_locale};
            break;
        case K_ATTR_VALUE:
            o.attr_value = {w,
                            m_attr_value,
                            m_attr_value_warning,
                            m_attr_value_error,
                            rm_attribute_value_response_t_complete,
                            rm_attribute_value_response_t_redirect,
                            rm_attribute_value_response_t_locale};
            break;
        case K_ATTR_ID:
            o.attr_id = {w, m_attr_id, rm_attribute_id_response_t_complete,
                         rm_attribute_id_response_t_redirect, rm_attribute_id_response_t_locale};
            break;
        case K_ACTION:
            o.action = {w,
                        m_action,
                        m_action_error,
                        rm_action_response_t_send,
                        rm_action_response_t_complete,
                        rm_action_response_t_redirect,
                        rm_action_response_t_locale,
                        rm_action_response_t_security};
            break;
        case K_CONTROL_LOG:
            o.control_log = {w, m_control_log, rm_get_control_log_response_t_complete,
                             rm_get_control_log_response_t_redirect,
                             rm_get_control_log_response_t_locale};
            break;
        default:
            break;
    }
}

}  // namespace

// Builds the error without allocating: the strings are shared constants with their const cast
// away, so the receiver must neither change nor free them.
cu_error_t rmi_common_error(int id) {
    cu_error_t err{};
    err.cu_error_id = id;
    err.cu_msg_cat = const_cast<char*>(RMI_MSG_CAT);
    err.cu_msg_set = RMI_MSG_SET;
    // The id is compared again because an entry for a different id must not lend its text to this
    // error. If there is no exact match, the library's own message table is used.
    if (const rm_common_error_t* e = rm_get_common_error(id);
        e != nullptr && e->rm_error_id == id) {
        err.cu_msg_num = e->rm_msg_num;
        err.cu_msg_default = const_cast<char*>(e->rm_msg_default);
    } else {
        err.cu_msg_num = rmi_msg_num_of(id);
        err.cu_msg_default = const_cast<char*>(rmi_msg_default(err.cu_msg_num));
    }
    return err;
}

// Finds the class for either type of bound object. The magic decides which cast is valid; an
// object of another type, such as the one for the resource manager itself, gives null, and callers
// have to handle that.
rmi_rccp* rmi_rccp_of(rmi_base_object* cp) {
    if (cp == nullptr) return nullptr;
    if (cp->magic == RMI_RCCP_MAGIC) return reinterpret_cast<rmi_rccp*>(cp);
    if (cp->magic == RMI_RCP_MAGIC) return reinterpret_cast<rmi_rcp*>(cp)->rccp;
    return nullptr;
}

// Opens the response for the current command: first the object handed to the resource manager,
// then the packet for the hub. It also runs after a partial send, so it has to work with and
// without an existing slot. Work types outside the table or of kind 0 get neither object nor
// packet.
int rmi_init_response(rmi_work_item* w, rmi_error_disposition* disp) {
    int kind =
        (w->work_type >= 0 && w->work_type < RMI_WORK_TYPES) ? kind_of_work[w->work_type] : 0;
    if (kind == 0) {
        w->rsp_kind = 0;
        return 0;
    }
    w->rsp_kind = kind;
    // A slot that the item already owns is kept and reopened, so a pointer the resource manager
    // holds goes on working for the next portion.
    if (w->rsp == nullptr) {
        w->rsp = take_slot(w);  // not completed
    } else {
        std::lock_guard<rmi_fast_mutex> g(slot_mutex);
        w->rsp->completed = false;
    }
    fill_template(w, kind);
    rmi::free_pkt_buffers(&w->pkt);
    w->entry_added = false;
    const rmi::CommandView* c = w->command();
    // Items that do not answer to the hub still get a response object, so the resource manager can
    // answer them in the usual way.
    if (!sends(w) || c == nullptr) return 0;
    uint32_t size = 0, capacity = 0;
    // If the arguments could not be read, their count means nothing, and room for a single error
    // entry is enough. With readable arguments and a count of 5, the packet is sized for 5.
    uint32_t n = w->args_rc == 0 ? w->args.count : 1;
    if (!rmi::response_form(c->code, n, &size, &capacity)) return RMI_INTERNAL(disp);
    rmi::CommandRef ref{c->code, w->group->id1, w->group->id2, w->cmd_index};
    rmi::Fault f;
    if (rmi::init_response_pkt(&w->pkt, ref, w->target, size, capacity, &f) != 0)
        return rmi::report_fault(f, disp);
    return 0;
}

// Clearing w->rsp makes a second call harmless. Without it the same index could enter free_slots
// twice and one slot would later serve two items.
void rmi_release_response(rmi_work_item* w) {
    if (w->rsp != nullptr) {
        give_slot(w->rsp);
        w->rsp = nullptr;
    }
    rmi::free_pkt_buffers(&w->pkt);
    w->rsp_kind = 0;
}

// Common end of the answer routines. A send that is not final just transmits the packet and leaves
// the response open; the caller then prepares the next one, as partial_send does.
int rmi_send_work_rsp(rmi_work_item* w, bool final, rmi_error_disposition* disp) {
    int rc = 0;
    // A final answer closes the response object before it leaves: once the
    // hub can see it, a late call through the object must be refused, not
    // answered a second time.
    if (final) {
        mark_completed(w);
        // Left until the item's last command, since a following command of the same item still
        // runs under it.
        if (!rmi_has_next_command(w)) rmi_release_in_hand(w);
    }
    if (sends(w) && w->pkt.fixed != nullptr) {
        if (final) w->pkt.fixed[6] |= rmi::kRspFinal;
        rc = rmi_xmit_pkt(&w->pkt, w->session, disp);
    }
    // Called for items without a packet and after a failed transmission too, so that the item
    // moves on and does not wait for an answer that has already been given. Callers do not use the
    // item after a final send.
    if (final) rmi_dispatched_work_response_completed(w);
    return rc;
}

// Ends the current command with a library error in place of an answer, and stops the item.
// Transmission errors go into a return-only disposition, because there is no caller to hand them
// to. If the item is already stopped or does not answer to the hub, nothing is sent, but it is
// still completed.
void rmi_fail_command(rmi_work_item* w, int error_id) {
    rmi_error_disposition none{RMI_RETURN_ONLY, 0, nullptr};
    cu_error_t err = rmi_common_error(error_id);
    const rmi::CommandView* c = w->command();
    if (c != nullptr && w->kind == RMI_WK_GROUP && !(w->flags & RMI_WF_STOP)) {
        // The error must have the entry form that belongs to the command code, the same form a
        // regular answer would use. Since no particular object is at fault, class, token and
        // action fields are 0 and attribute ids are -1. Codes not listed get the simple form.
        auto add_error = [&](rmi::Packet* p) {
            rmi::Fault f;
            qv_resource_handle_t none_handle{};
            switch (c->code) {
                case 0x4002:
                case 0x4003:
                    return rmi::rsp_class_id(p, 0, &err, &f);
                case 0x4001:
                case 0x400d:
                case 0x400e:
                    return rmi::rsp_rsrc_handle(p, nullptr, &err, &f);
                case 0x400b:
                    return rmi::rsp_bind_rcp(p, &none_handle, 0, 0, 0, &err, &f);
                case 0x400c:
                    return rmi::rsp_unbind_rcp(p, 0, &err, &f);
                case 0x4006:
                case 0x4007:
                case 0x4023:
                    return rmi::rsp_enum_rsrc(p, nullptr, &err, &f);
                case 0x4010:
                    return rmi::rsp_integrity_check(p, 0, 0, &err, &f);
                case 0x4011:
                    return rmi::rsp_action(p, 0, nullptr, &err, &f);
                case 0x4013:
                case 0x401e:
                    return rmi::rsp_attr_value_error(p, -1, &err, &f);
                case 0x4020:
                    return rmi::rsp_monitor_error(p, -1, &err, &f);
                case 0x4014:
                case 0x401f:
                case 0x4021:
                    return rmi::rsp_attr_id(p, -1, &err, &f);
                case 0x4018: {
                    rmi::ControlLogEntry le{0, &err, 0};
                    return rmi::rsp_control_log(p, &le, &f);
                }
                case 0x4019:
                case 0x401b:
                    return rmi::rsp_simple_value(p, QV_BINARY_PTR, nullptr, &err, &f);
                default:
                    return rmi::rsp_simple(p, &err, &f);
            }
        };
        // Into the open packet; when it has no room (or none exists) into a
        // fresh one.
        if (w->pkt.fixed == nullptr || add_error(&w->pkt) != 0) {
            // Entries already in the old packet are dropped with it. For example, a packet sized
            // for three entries that already holds three has no room for the error, so it is
            // replaced by one that carries the error alone.
            rmi::free_pkt_buffers(&w->pkt);
            uint32_t size = 0, capacity = 0;
            rmi::Fault f;
            if (rmi::response_form(c->code, 1, &size, &capacity) &&
                rmi::init_response_pkt(&w->pkt,
                                       {c->code, w->group->id1, w->group->id2, w->cmd_index},
                                       w->target, size, capacity, &f) == 0)
                add_error(&w->pkt);
        }
        rmi_release_in_hand(w);
        if (w->pkt.fixed != nullptr) {
            w->pkt.fixed[6] |= rmi::kRspFinal;
            rmi_xmit_pkt(&w->pkt, w->session, &none);
        }
    }
    // Set after the transmission, because the condition at the top skips stopped items. From here
    // on sends() is false for this item.
    w->flags |= RMI_WF_STOP;
    mark_completed(w);
    rmi_dispatched_work_response_completed(w);
    // Frees the error that a failed transmission may have left in the local disposition; nobody
    // else would.
    if (none.packaged) cu_rel_error_1(none.packaged);
}

// ---- internal answer routines --------------------------------------------------

int rmi_rsp_bind_rccp(rmi_work_item* w, rm_lib_token_t t, rm_object_handle_t h,
                      rm_RCCP_methods_t* c, rm_RCP_methods_t* p, rmi_error_disposition* d) {
    rmi_rccp* rccp = rccp_from_token(t);
    if (rccp == nullptr) return check_error(d, RMI_EINVALIDTOKEN);
    uint8_t bit = bit_of(w);
    if (!(rccp->base.pending_sessions & bit)) return check_error(d, RMI_ENOTREQUESTED);
    // Handle and method table come from the first session that binds the class. Later sessions
    // share them, and what the resource manager passes for those is not used.
    if (rccp->base.bound_sessions == 0) {
        __atomic_store_n(&rccp->base.rm_handle, h, __ATOMIC_RELEASE);
        // If copying fails before the class has ever had methods, a second attempt is made without
        // the caller's tables. The bind goes on either way, so the hub receives its class entry.
        if (rmi_copy_methods_to_rccp(rccp, c, p, d) != 0 && !rccp->methods_set)
            rmi_copy_methods_to_rccp(rccp, nullptr, nullptr, d);
    }
    // The session is bound before its connection is reported, so a resource manager that is told
    // of the connection finds the binding in place.
    rmi_bind_object_to_session(&rccp->base, w->session, bit);
    rmi_update_rccp_conn_status(rccp, true, w->session);
    return rmi_rsp_class_entry(w, rccp->class_id, nullptr, d);
}

int rmi_rsp_bind_rccp_error(rmi_work_item* w, rm_lib_token_t t, const cu_error_t* e,
                            rmi_error_disposition* d) {
    rmi_rccp* rccp = rccp_from_token(t);
    if (rccp == nullptr) return check_error(d, RMI_EINVALIDTOKEN);
    uint8_t bit = bit_of(w);
    if (!(rccp->base.pending_sessions & bit)) return check_error(d, RMI_ENOTREQUESTED);
    if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
    // Just the request is withdrawn. Bindings of other sessions and the handle they share stay
    // untouched.
    rccp->base.pending_sessions &= uint8_t(~bit);
    return rmi_rsp_class_entry(w, rccp->class_id, e, d);
}

// The session is unbound even when the resource manager reports an error; the error only goes into
// the entry for the hub. The lost-session phases rely on this path as well, so a refusal cannot
// keep a class bound to a session that is gone.
int rmi_rsp_unbind_rccp(rmi_work_item* w, rm_lib_token_t t, const cu_error_t* e,
                        rmi_error_disposition* d) {
    rmi_rccp* rccp = rccp_from_token(t);
    if (rccp == nullptr) return check_error(d, RMI_EINVALIDTOKEN);
    uint8_t bit = bit_of(w);
    if (!(rccp->base.pending_sessions & bit)) return check_error(d, RMI_ENOTREQUESTED);
    if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
    int rc = rmi_rsp_class_entry(w, rccp->class_id, e, d);
    // Read before the unbind changes the mask. A session whose bind was still pending was not
    // reported as connected, so it must not be reported as disconnected either.
    bool was_bound = rccp->base.bound_sessions & bit;
    rmi_unbind_object_from_session(&rccp->base, w->session, bit);
    if (was_bound) rmi_update_rccp_conn_status(rccp, false, w->session);
    // The handle is shared by the sessions and goes with the last one: if 0b011 is bound and bit
    // 0b010 leaves, 0b001 remains and the handle is kept.
    if (rccp->base.bound_sessions == 0)
        __atomic_store_n(&rccp->base.rm_handle, nullptr, __ATOMIC_RELEASE);
    return rc;
}

int rmi_rsp_unbind_rcp(rmi_work_item* w, rm_lib_token_t t, const cu_error_t* e,
                       rmi_error_disposition* d) {
    rmi_rcp* rcp = rcp_from_token(t);
    if (rcp == nullptr) return check_error(d, RMI_EINVALIDTOKEN);
    rmi_rccp* rccp = rcp->rccp;
    uint8_t bit = bit_of(w);
    // Held from the pending test to the possible destruction, so that code walking the resource
    // table under this lock does not meet an object that is just being removed.
    rccp->lock.lock();
    if (!(rcp->base.pending_sessions & bit)) {
        rccp->lock.unlock();
        return check_error(d, RMI_ENOTREQUESTED);
    }
    if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
    uint32_t token = rcp->token;
    // The entry is written while the object still exists, with a copy of its token. The lock is
    // released through rccp below, because rcp may be gone by then.
    int rc = add(
        w, d, [&](rmi::Packet* p, rmi::Fault* f) { return rmi::rsp_unbind_rcp(p, token, e, f); });
    rmi_unbind_object_from_session(&rcp->base, w->session, bit);
    if (rcp->base.bound_sessions == 0) {
        __atomic_store_n(&rcp->base.rm_handle, nullptr, __ATOMIC_RELEASE);
        rmi_destroy_rcp(rcp);
    }
    rccp->lock.unlock();
    return rc;
}

int rmi_rsp_class_entry(rmi_work_item* w, uint16_t class_id, const cu_error_t* e,
                        rmi_error_disposition* d) {
    return add(w, d,
               [&](rmi::Packet* p, rmi::Fault* f) { return rmi::rsp_class_id(p, class_id, e, f); });
}

// Single final answer for the simple kind. For a stopped match set the set is freed first, with or
// without an error, because the final send completes the item.
int rmi_rsp_simple(rmi_work_item* w, const cu_error_t* e, rmi_error_disposition* d) {
    if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
    if (w->work_type == RMI_WT_STOP_MATCH_SET) rmi_end_match_set_stop(w);
    int rc = add(w, d, [&](rmi::Packet* p, rmi::Fault* f) {
        return rmi::rsp_simple(p, given(e) ? e : nullptr, f);
    });
    int sr = rmi_send_work_rsp(w, true, d);
    return rc != 0 ? rc : sr;
}

// An enumeration without a match gets one empty entry, with neither handle nor error, so the hub
// receives an explicit empty result. If three handles were added, nothing more is written. A new
// match set becomes active before the final send, for the same reason as in complete_error.
int rmi_rsp_complete(rmi_work_item* w, rmi_error_disposition* d) {
    int wt = w->work_type;
    if ((wt == RMI_WT_ENUM_RESOURCES || wt == RMI_WT_ENUM_SELECT || wt == RMI_WT_START_MATCH_SET) &&
        !w->entry_added)
        add(w, d, [&](rmi::Packet* p, rmi::Fault* f) {
            return rmi::rsp_enum_rsrc(p, nullptr, nullptr, f);
        });
    if (wt == RMI_WT_START_MATCH_SET) rmi_end_match_set_start(w, true);
    return rmi_send_work_rsp(w, true, d);
}

// Makes the routine from the unnamed namespace available to library code that answers in place of
// the resource manager. It skips the checks of public_call, so the caller must hold a valid item.
int rmi_rsp_attr_value_error(rmi_work_item* w, int32_t id, const cu_error_t* e,
                             rmi_error_disposition* d) {
    return attr_value_error(w, id, e, d);
}

int rmi_rsp_attr_id(rmi_work_item* w, int32_t id, const cu_error_t* e, rmi_error_disposition* d) {
    return attr_id(w, id, e, d);
}

int rmi_rsp_action_error(rmi_work_item* w, uint32_t id, const cu_error_t* e,
                         rmi_error_disposition* d) {
    if (given(e)) w->flags |= RMI_WF_ERROR_ANSWERED;
    return add(
        w, d, [&](rmi::Packet* p, rmi::Fault* f) { return rmi::rsp_action(p, id, nullptr, e, f); });
}

// Settles a match set whose start was requested: state 1 becomes 3 on success, and the set is
// freed on failure. State 3 is what phase_match_sets looks for when the session is lost. A set in
// another state is left alone, so a late answer does not revive a set that is already being
// stopped. The index is checked under the class lock, together with the access.
void rmi_end_match_set_start(rmi_work_item* w, bool ok) {
    rmi_rccp* rccp = rmi_rccp_of(w->cp);
    if (rccp == nullptr || w->match_index < 0) return;
    rccp->lock.lock();
    if (uint32_t(w->match_index) < rccp->match_set_length) {
        rmi_match_set& m = rccp->match_sets[w->match_index];
        if (m.state == 1) {
            if (ok)
                m.state = 3;
            else
                rmi_free_match_set(rccp, &m);
        }
    }
    rccp->lock.unlock();
}

// Frees the set only in state 2. If the slot in the table is in another state, it is not this
// item's to free and stays as it is.
void rmi_end_match_set_stop(rmi_work_item* w) {
    rmi_rccp* rccp = rmi_rccp_of(w->cp);
    if (rccp == nullptr || w->match_index < 0) return;
    rccp->lock.lock();
    if (uint32_t(w->match_index) < rccp->match_set_length) {
        rmi_match_set& m = rccp->match_sets[w->match_index];
        if (m.state == 2) rmi_free_match_set(rccp, &m);
    }
    rccp->lock.unlock();
}
