// Command processing: each dispatched work item becomes one call of one
// method of the resource manager, with its arguments taken from the
// received command; what the library can answer itself it answers first.
#include <cstring>
#include <mutex>

#include "rmi_work.h"

namespace {

using Disp = rmi_error_disposition;

// The three casts work because base is the first member of each object struct, so it must stay
// first. Nothing is checked here: the caller has to know the kind from the work type or from the
// magic word.
rmi_rmcp* as_rmcp(rmi_base_object* cp) { return reinterpret_cast<rmi_rmcp*>(cp); }
rmi_rccp* as_rccp(rmi_base_object* cp) { return reinterpret_cast<rmi_rccp*>(cp); }
rmi_rcp* as_rcp(rmi_base_object* cp) { return reinterpret_cast<rmi_rcp*>(cp); }
// Null counts as not an RCCP. Where a work type serves two kinds of object, a false result sends
// the code down the other branch (RCP, or RMCP for connection changes) with no second test.
bool is_rccp(const rmi_base_object* cp) { return cp && cp->magic == RMI_RCCP_MAGIC; }

// An RCCP holds its class table by value, while an RCP only points to its resource table.
// rcp_methods is therefore valid only for a real RCP, as the cast would read a wrong pointer from
// another kind.
const rm_RCCP_methods_t& class_methods(rmi_base_object* cp) { return rmi_rccp_of(cp)->methods; }
const rm_RCP_methods_t& rcp_methods(rmi_base_object* cp) { return *as_rcp(cp)->methods; }

// A call of one of the resource manager's methods, between the two Method
// records of its id pair (each with the method's address).
template <typename F, typename... A>
void call_method(uint32_t record, F* method, A... args) {
    // The pair takes record and record + 1, so callers pass the first number only: BindRCCP gives
    // 331 and traces 331 before the call and 332 after it. A new method needs two unused numbers.
    // The pointer is called without a test and must be set.
    rmi_trace_method(record, reinterpret_cast<uintptr_t>(method));
    method(args...);
    rmi_trace_method(record + 1, reinterpret_cast<uintptr_t>(method));
}

// Dereferences w->rsp, so it suits work items that have a response record. The four notification
// and event handlers do without it.
rmi_rsp_object& rsp(rmi_work_item* w) { return w->rsp->object; }

// Both flags are needed: an error already answered stops the later commands only when the group
// asked to stop on error.
bool skipped(const rmi_work_item* w) {
    return (w->flags & RMI_WF_STOP_ON_ERROR) && (w->flags & RMI_WF_ERROR_ANSWERED);
}

// Without a session the mask is 0: setting or clearing it in a pending mask changes nothing, and a
// test for "bound by this session" fails, which sends the unbind routines to their error path.
uint8_t bit(const rmi_work_item* w) { return w->session ? w->session->bit : 0; }

// The commands of a failed group that are not run.
void answer_not_run(rmi_work_item* w, Disp* d) {
    // One error record serves the whole answer; its shape follows the work type, because each kind
    // of command has its own response form.
    cu_error_t err = rmi_common_error(RM_ECMDGRP);
    switch (w->work_type) {
        case RMI_WT_INVOKE_ACTION:
            rmi_rsp_action_error(w, w->args.word1, &err, d);
            rmi_rsp_complete(w, d);
            break;
        case RMI_WT_GET_ATTRS:
            // The answer has one error for each requested attribute. If an entry can't be added
            // the loop ends early, but the response is still completed with what it holds.
            for (int32_t id : w->args.attr_ids)
                if (rmi_rsp_attr_value_error(w, id, &err, d) != 0) break;
            rmi_rsp_complete(w, d);
            break;
        case RMI_WT_SET_ATTRS:
            for (uint32_t i = 0; i < w->args.count; ++i)
                if (rmi_rsp_attr_id(w, w->args.attrs[i].rm_attribute_id, &err, d) != 0) break;
            rmi_rsp_complete(w, d);
            break;
        // The control log has no error entry here, so its response is completed empty.
        case RMI_WT_GET_CONTROL_LOG:
            rmi_rsp_complete(w, d);
            break;
        // Of the types the dispatcher sends here, 21, 22, 23 and 29 end in this case; their
        // response is a single error.
        default:
            rmi_rsp_simple(w, &err, d);
            break;
    }
}

// ---- list routines -------------------------------------------------------------

void proc_bind_rccp(rmi_work_item* w, Disp* d) {
    // Sorts the requested classes into three groups: unknown ones get an error entry, classes
    // already bound by some session are answered here, and the rest are collected for one BindRCCP
    // call.
    rmi_rmcp* rmcp = as_rmcp(w->cp);
    const std::vector<uint16_t>& ids = w->args.class_ids;
    w->a_bind_rccp.clear();
    cu_error_t bad = rmi_common_error(RM_EINVALIDCLASSID);
    for (uint16_t id : ids) {
        // The table is indexed by class id and may have null entries, so an id can fail in two
        // ways: beyond the table length, or in range with no RCCP.
        rmi_rccp* rccp = id < rmcp->rccp_table_length ? rmcp->rccps[id] : nullptr;
        if (rccp == nullptr) {
            if (rmi_rsp_class_entry(w, id, &bad, d) != 0) return rmi_fail_command(w, RM_ENOMEM);
            continue;
        }
        // The session is marked as pending before the class is answered or passed on, so the mark
        // is in place when BindRCCP runs.
        rccp->base.pending_sessions |= bit(w);
        if (rccp->base.bound_sessions != 0) {
            // The resource manager knows the class already.
            int rc = rmi_rsp_class_entry(w, id, nullptr, d);
            // A session new to the class is bound here without a call to the resource manager:
            // with bound_sessions 0x02 and bit 0x01, only the library's record changes. If the
            // session was bound already, only the pending mark is taken back. The result of the
            // answer is tested after this, so the session state is settled in either case.
            if (!(rccp->base.bound_sessions & bit(w))) {
                rmi_bind_object_to_session(&rccp->base, w->session, bit(w));
                rmi_update_rccp_conn_status(rccp, true, w->session);
            } else {
                rccp->base.pending_sessions &= uint8_t(~bit(w));
            }
            if (rc != 0) return rmi_fail_command(w, RM_ENOMEM);
            continue;
        }
        w->a_bind_rccp.push_back({id, rccp->base.token});
    }
    // With nothing left to ask, the response is completed here and the method is not called with
    // an empty list. The other list routines follow the same rule.
    if (w->a_bind_rccp.empty()) {
        rmi_rsp_complete(w, d);
        return;
    }
    // The array belongs to the work item, not to this stack frame, so it outlasts the return of
    // this routine.
    call_method(331, rmcp->methods.BindRCCP, rmcp->base.rm_handle, &rsp(w).bind_rccp,
                w->a_bind_rccp.data(), uint32_t(w->a_bind_rccp.size()));
}

// Only the last session's unbind reaches the resource manager. While other sessions hold the
// class, the library answers for it.
void proc_unbind_rccp(rmi_work_item* w, Disp* d) {
    rmi_rmcp* rmcp = as_rmcp(w->cp);
    // An internal work item brings its own id list; only a command has its ids in args.
    const std::vector<uint16_t>& ids =
        w->kind == RMI_WK_INTERNAL ? w->int_class_ids : w->args.class_ids;
    w->a_handles.clear();
    cu_error_t bad = rmi_common_error(RM_EINVALIDCLASSID);
    for (uint16_t id : ids) {
        rmi_rccp* rccp = id < rmcp->rccp_table_length ? rmcp->rccps[id] : nullptr;
        if (rccp == nullptr) {
            if (rmi_rsp_class_entry(w, id, &bad, d) != 0) return rmi_fail_command(w, RM_ENOMEM);
            continue;
        }
        rccp->base.pending_sessions |= bit(w);
        // An unbind of a class this session has not bound fails the whole command, not just this
        // entry. The pending mark set just above is withdrawn first.
        if (!(rccp->base.bound_sessions & bit(w))) {
            rccp->base.pending_sessions &= uint8_t(~bit(w));
            RMI_INTERNAL(d);
            return rmi_fail_command(w, RM_EINVALIDHANDLE);
        }
        // Masking out this session leaves the others: 0x03 with bit 0x01 leaves 0x02, so the class
        // stays bound and is answered here; 0x01 leaves 0, so its handle goes to UnbindRCCP. The
        // response names the class by the library's token, the call by the resource manager's
        // handle.
        if (rccp->base.bound_sessions & uint8_t(~bit(w))) {
            if (rmi_rsp_unbind_rccp(w, rccp->base.token, nullptr, d) != 0)
                return rmi_fail_command(w, RM_ENOMEM);
            continue;
        }
        w->a_handles.push_back(rccp->base.rm_handle);
    }
    if (w->a_handles.empty()) {
        rmi_rsp_complete(w, d);
        return;
    }
    call_method(333, rmcp->methods.UnbindRCCP, rmcp->base.rm_handle, &rsp(w).unbind_rccp,
                w->a_handles.data(), uint32_t(w->a_handles.size()));
}

// Each handle gets a new RCP before the resource manager is asked, because BindRCP is given the
// RCP's token along with the resource handle.
void proc_bind_rcp(rmi_work_item* w, Disp* d) {
    rmi_rccp* rccp = as_rccp(w->cp);
    w->a_bind_rcp.clear();
    for (uint32_t i = 0; i < w->args.handles.size(); ++i) {
        rmi_rcp* rcp = nullptr;
        // The false says that the RCCP's lock is not held by this caller.
        if (rmi_create_rcp(&rcp, false, rccp, d) != 0) return rmi_fail_command(w, RM_ENOMEM);
        rcp->base.pending_sessions |= bit(w);
        // words and handles are parallel arrays: words[i] is the bind reference of handles[i], so
        // words must be at least as long as handles.
        rcp->bind_reference = w->args.words[i];
        // The RCP borrows the handle from the command's arguments and makes no copy here. The
        // pointer holds only while args.handles exists and is not resized.
        rcp->resource_handle = &w->args.handles[i];
        w->a_bind_rcp.push_back({&w->args.handles[i], rcp->base.token});
    }
    if (w->a_bind_rcp.empty()) {
        rmi_rsp_complete(w, d);
        return;
    }
    call_method(337, rccp->methods.BindRCP, rccp->base.rm_handle, &rsp(w).bind_rcp,
                w->a_bind_rcp.data(), uint32_t(w->a_bind_rcp.size()));
}

// Works like the class unbind, but finds its objects by token: the last session's RCPs are handed
// to UnbindRCP, and those still bound elsewhere are answered here.
void proc_unbind_rcp(rmi_work_item* w, Disp* d) {
    rmi_rccp* rccp = as_rccp(w->cp);
    const std::vector<uint32_t>& tokens =
        w->kind == RMI_WK_INTERNAL ? w->int_tokens : w->args.words;
    w->a_handles.clear();
    for (uint32_t token : tokens) {
        rmi_rcp* rcp = rmi_find_rcp_by_token(false, rccp, token);
        // An unknown token and an RCP not bound by this session both fail the whole command. The
        // test comes before the pending mark is set, so there is no mark to withdraw, unlike in
        // the class unbind.
        if (rcp == nullptr || !(rcp->base.bound_sessions & bit(w))) {
            RMI_INTERNAL(d);
            return rmi_fail_command(w, RM_EINVALIDHANDLE);
        }
        rcp->base.pending_sessions |= bit(w);
        if (rcp->base.bound_sessions & uint8_t(~bit(w))) {
            if (rmi_rsp_unbind_rcp(w, rcp->base.token, nullptr, d) != 0)
                return rmi_fail_command(w, RM_ENOMEM);
            continue;
        }
        w->a_handles.push_back(rcp->base.rm_handle);
    }
    if (w->a_handles.empty()) {
        rmi_rsp_complete(w, d);
        return;
    }
    call_method(339, rccp->methods.UnbindRCP, rccp->base.rm_handle, &rsp(w).unbind_rcp,
                w->a_handles.data(), uint32_t(w->a_handles.size()));
}

void proc_enable(rmi_work_item* w, Disp* d) {
    rmi_base_object* cp = w->cp;
    w->a_ids.clear();
    cu_error_t bad = rmi_common_error(RM_EINVALIDATTRID);
    for (int32_t id : w->args.attr_ids) {
        // Valid ids run from 0 to pers_count - 1: with a count of 4, both -1 and 4 are unknown.
        // The range test must come first, since the id indexes pers directly.
        bool known = id >= 0 && id < cp->pers_count;
        bool refused = !known;
        if (known) {
            // The pending mark and the read of notified share one hold of the mutex, so no other
            // holder can change the entry between them. The lock ends with this block and is not
            // held while answers are added or the method runs.
            std::lock_guard<rmi_fast_mutex> g(rmi_attr_mutex);
            cp->pers[id].enable_pending |= bit(w);
            refused = cp->pers[id].notified != 0;
        }
        if (refused) {
            if (rmi_rsp_attr_value_error(w, id, &bad, d) != 0)
                return rmi_fail_command(w, RM_ENOMEM);
            continue;
        }
        w->a_ids.push_back(id);
    }
    if (w->a_ids.empty()) {
        rmi_rsp_complete(w, d);
        return;
    }
    auto* r = &rsp(w).attr_value;
    // The attribute commands serve classes and resources alike; the kind of control point picks
    // the table and the trace number, while the arguments stay the same.
    if (is_rccp(cp))
        call_method(367, class_methods(cp).EnablePersClassAttrsNotification, cp->rm_handle, r,
                    w->a_ids.data(), uint32_t(w->a_ids.size()));
    else
        call_method(397, rcp_methods(cp).EnablePersResourceAttrsNotification, cp->rm_handle, r,
                    w->a_ids.data(), uint32_t(w->a_ids.size()));
}

void proc_disable(rmi_work_item* w, Disp* d) {
    rmi_base_object* cp = w->cp;
    // Internal items carry the ids in int_ids, commands in args.
    const std::vector<int32_t>& ids = w->kind == RMI_WK_INTERNAL ? w->int_ids : w->args.attr_ids;
    w->a_ids.clear();
    cu_error_t bad = rmi_common_error(RM_EINVALIDATTRID);
    for (int32_t id : ids) {
        int rc = 0;
        if (id < 0 || id >= cp->pers_count) {
            rc = rmi_rsp_attr_id(w, id, &bad, d);
        } else {
            uint8_t notified;
            {
                // A copy of notified is taken under the mutex and the decision is made on the
                // copy, so the response routines run without the lock.
                std::lock_guard<rmi_fast_mutex> g(rmi_attr_mutex);
                cp->pers[id].enable_pending |= bit(w);
                notified = cp->pers[id].notified;
            }
            // Three cases, shown for session bit 0x02: notified 0x01 means this session has
            // nothing to disable and gets an error; 0x03 means another session still wants the
            // attribute, so the answer is a plain success; 0x02 means this is the last one, and
            // the id goes to the resource manager.
            if (!(notified & bit(w)))
                rc = rmi_rsp_attr_id(w, id, &bad, d);
            else if (notified & uint8_t(~bit(w)))
                rc = rmi_rsp_attr_id(w, id, nullptr, d);
            else
                w->a_ids.push_back(id);
        }
        // A group goes on after an answer that could not be added.
        if (rc != 0) {
            rmi_rsp_complete(w, d);
            return;
        }
    }
    if (w->a_ids.empty()) {
        rmi_rsp_complete(w, d);
        return;
    }
    auto* r = &rsp(w).attr_id;
    if (is_rccp(cp))
        call_method(369, class_methods(cp).DisablePersClassAttrsNotification, cp->rm_handle, r,
                    w->a_ids.data(), uint32_t(w->a_ids.size()));
    else
        call_method(399, rcp_methods(cp).DisablePersResourceAttrsNotification, cp->rm_handle, r,
                    w->a_ids.data(), uint32_t(w->a_ids.size()));
}

void proc_start_monitor(rmi_work_item* w, Disp* d) {
    rmi_base_object* cp = w->cp;
    w->a_monitoring.clear();
    cu_error_t bad = rmi_common_error(RM_EINVALIDATTRID);
    for (const rm_monitoring_data_t& m : w->args.monitoring) {
        int32_t id = m.rm_attribute_id;
        // Monitoring uses the dyn table and its own count; ids here are not interchangeable with
        // those of the pers table used for notification.
        bool known = id >= 0 && id < cp->dyn_count;
        bool refused = !known;
        if (known) {
            std::lock_guard<rmi_fast_mutex> g(rmi_attr_mutex);
            cp->dyn[id].start_pending |= bit(w);
            refused = cp->dyn[id].monitoring != 0;
        }
        if (refused) {
            if (rmi_rsp_attr_value_error(w, id, &bad, d) != 0)
                return rmi_fail_command(w, RM_ENOMEM);
            continue;
        }
        // The low 16 bits of the interval are read as a signed number, so 0xFFFF goes on as -1.
        w->a_monitoring.push_back({id, int32_t(int16_t(m.rm_reporting_interval))});
    }
    if (w->a_monitoring.empty()) {
        rmi_rsp_complete(w, d);
        return;
    }
    auto* r = &rsp(w).attr_value;
    auto n = uint32_t(w->a_monitoring.size());
    if (is_rccp(cp))
        call_method(371, class_methods(cp).StartMonitoringClassAttrs, cp->rm_handle, r,
                    w->a_monitoring.data(), n);
    else
        call_method(401, rcp_methods(cp).StartMonitoringResourceAttrs, cp->rm_handle, r,
                    w->a_monitoring.data(), n);
}

// The monitoring twin of proc_disable: it sorts by the monitoring mask of the dyn table, and only
// ids that no other session monitors reach the resource manager.
void proc_stop_monitor(rmi_work_item* w, Disp* d) {
    rmi_base_object* cp = w->cp;
    const std::vector<int32_t>& ids = w->kind == RMI_WK_INTERNAL ? w->int_ids : w->args.attr_ids;
    w->a_ids.clear();
    cu_error_t bad = rmi_common_error(RM_EINVALIDATTRID);
    for (int32_t id : ids) {
        int rc = 0;
        if (id < 0 || id >= cp->dyn_count) {
            rc = rmi_rsp_attr_id(w, id, &bad, d);
        } else {
            uint8_t monitoring;
            {
                std::lock_guard<rmi_fast_mutex> g(rmi_attr_mutex);
                cp->dyn[id].start_pending |= bit(w);
                monitoring = cp->dyn[id].monitoring;
            }
            // With bit 0x01, a mask of 0x04 gives an error, 0x05 a success answered here, and 0x01
            // a real stop.
            if (!(monitoring & bit(w)))
                rc = rmi_rsp_attr_id(w, id, &bad, d);
            else if (monitoring & uint8_t(~bit(w)))
                rc = rmi_rsp_attr_id(w, id, nullptr, d);
            else
                w->a_ids.push_back(id);
        }
        // An answer that can't be added ends the whole command with RM_ENOMEM, before the method
        // is called.
        if (rc != 0) return rmi_fail_command(w, RM_ENOMEM);
    }
    if (w->a_ids.empty()) {
        rmi_rsp_complete(w, d);
        return;
    }
    auto* r = &rsp(w).attr_id;
    auto n = uint32_t(w->a_ids.size());
    if (is_rccp(cp))
        call_method(373, class_methods(cp).StopMonitoringClassAttrs, cp->rm_handle, r,
                    w->a_ids.data(), n);
    else
        call_method(403, rcp_methods(cp).StopMonitoringResourceAttrs, cp->rm_handle, r,
                    w->a_ids.data(), n);
}

// The resource manager knows a match set by its index in the RCCP's table, not by the id in the
// command. The id is stored in the record, so that a later stop can translate it back.
void proc_start_match_set(rmi_work_item* w, Disp* d) {
    rmi_rccp* rccp = as_rccp(w->cp);
    rccp->lock.lock();
    rmi_match_set* m = rmi_alloc_match_set(rccp, w->session, w->args.match_set);
    // The index is worked out under the lock and kept in place of the pointer, since it still
    // names the record after the table grows.
    if (m != nullptr) w->match_index = int32_t(m - rccp->match_sets);
    rccp->lock.unlock();
    if (m == nullptr) {
        RMI_ERROR(d, RM_ENOMEM);
        return rmi_fail_command(w, RM_ENOMEM);
    }
    call_method(345, rccp->methods.StartMonitoringMatchSet, rccp->base.rm_handle, &rsp(w).enumerate,
                const_cast<char*>(w->args.selection), uint64_t(w->match_index),
                rm_match_set_monitor_opts_t(w->args.word1));
}

// Turns the request into a table index, marks the record as stopping and passes the index to the
// resource manager.
void proc_stop_match_set(rmi_work_item* w, Disp* d) {
    rmi_rccp* rccp = as_rccp(w->cp);
    rccp->lock.lock();
    int32_t index = -1;
    // A command names the set by its id, so the active records are searched. Any other kind of
    // item must already carry the index, which is checked against the table length and for state
    // 3.
    if (w->kind == RMI_WK_GROUP) {
        for (uint32_t i = 0; i < rccp->match_set_length; ++i)
            if (rccp->match_sets[i].state == 3 && rccp->match_sets[i].id == w->args.match_set) {
                index = int32_t(i);
                break;
            }
    } else if (w->match_index >= 0 && uint32_t(w->match_index) < rccp->match_set_length &&
               rccp->match_sets[w->match_index].state == 3) {
        index = w->match_index;
    }
    // Moving from 3 (active) to 2 (stop in progress) under the same hold of the lock means that a
    // second stop for this set no longer finds it active, so StopMonitoringMatchSet is not called
    // twice for one start.
    if (index >= 0) rccp->match_sets[index].state = 2;
    rccp->lock.unlock();
    if (index < 0) {
        // An id that is not active: the hub still gets its answer.
        RMI_INTERNAL(d);
        return rmi_fail_command(w, 0x1000f);
    }
    w->match_index = index;
    call_method(347, rccp->methods.StopMonitoringMatchSet, rccp->base.rm_handle, &rsp(w).simple,
                uint64_t(index));
}

// ---- notifications and events -------------------------------------------------

void proc_async_error(rmi_work_item* w, Disp*) {
    // The error comes from one of two sources: a notification carries its level and error record,
    // while an item raised inside the library has them in its own fields.
    rmi_rmcp* rmcp = as_rmcp(w->cp);
    if (w->kind == RMI_WK_NOTIFICATION) {
        const rmi::NotificationView& n = *w->notification;
        cu_error_t* e = n.error.get();
        // A notification may have no error record; the id is then 0 and the pointer null. The
        // record stays owned by the notification view, and the method gets only a plain pointer.
        call_method(335, rmcp->methods.AsyncError, rmcp->base.rm_handle,
                    rm_async_error_level_t(n.word), e ? e->cu_error_id : 0, e);
        return;
    }
    call_method(335, rmcp->methods.AsyncError, rmcp->base.rm_handle, w->level, w->error_id,
                w->error);
}

void proc_conn_changed(rmi_work_item* w, Disp*) {
    // A notification of this work type has one meaning, recovery complete, so its contents are not
    // read. Other items bring their status with them.
    rm_conn_changed_t status =
        w->kind == RMI_WK_NOTIFICATION ? RM_VIZ_RECOVERY_COMPLETE : w->conn_status;
    if (is_rccp(w->cp))
        call_method(379, as_rccp(w->cp)->methods.ConnectionChanged, w->cp->rm_handle, status);
    else
        call_method(379, as_rmcp(w->cp)->methods.ConnectionChanged, w->cp->rm_handle, status);
}

void proc_message_received(rmi_work_item* w, Disp*) {
    // The arguments exist only in a notification, so any other kind of item ends here without a
    // call.
    if (w->kind != RMI_WK_NOTIFICATION) return;
    const rmi::NotificationView& n = *w->notification;
    // An empty message is passed as a null pointer with length 0, whatever n.bytes holds.
    call_method(375, as_rccp(w->cp)->methods.MessageReceived, w->cp->rm_handle, n.node,
                n.bytes_len ? const_cast<uint8_t*>(n.bytes) : nullptr, n.bytes_len);
}

void proc_send_message_error(rmi_work_item* w, Disp*) {
    if (w->kind != RMI_WK_NOTIFICATION) return;
    const rmi::NotificationView& n = *w->notification;
    // An empty node list becomes a null pointer, to go with its count of 0.
    auto nodes = const_cast<uint64_t*>(n.nodes.empty() ? nullptr : n.nodes.data());
    call_method(377, as_rccp(w->cp)->methods.SendMessageError, w->cp->rm_handle, int32_t(n.word),
                nodes, uint32_t(n.nodes.size()), n.error.get());
}

// ---- forwarding ----------------------------------------------------------------

void proc_forward(rmi_work_item* w, Disp* d) {
    // Commands that need no bookkeeping here go straight to one method with their complete
    // arguments. Each case must pair the method with the response member of its type, as that is
    // what the method fills in.
    rmi_base_object* cp = w->cp;
    rm_object_handle_t h = cp->rm_handle;
    rmi::CommandArgs& a = w->args;
    rmi_rsp_object& o = rsp(w);
    switch (w->work_type) {
        case RMI_WT_VALIDATE_HANDLES:
            call_method(349, class_methods(cp).ValidateResourceHandles, h, &o.validate,
                        a.handles.data(), uint32_t(a.handles.size()));
            break;
        case RMI_WT_ENUM_RESOURCES:
            call_method(341, class_methods(cp).EnumerateResources, h, &o.enumerate);
            break;
        case RMI_WT_ENUM_SELECT:
            call_method(343, class_methods(cp).EnumerateSelectResources, h, &o.enumerate,
                        const_cast<char*>(a.selection));
            break;
        case RMI_WT_DEFINE:
            // With a count of 0 the attribute pointer is passed as null, so the method never sees
            // a pointer to an empty array. Setting attributes does the same.
            call_method(351, class_methods(cp).DefineResource, h, &o.define, a.sd,
                        a.count ? a.attrs : nullptr, a.count);
            break;
        case RMI_WT_UNDEFINE:
            call_method(353, class_methods(cp).UndefineResources, h, &o.undefine, a.sd,
                        a.handles.data(), uint32_t(a.handles.size()));
            break;
        case RMI_WT_REFRESH:
            call_method(355, class_methods(cp).RefreshConfig, h, &o.simple);
            break;
        case RMI_WT_INTEGRITY:
            call_method(357, class_methods(cp).PerformIntegrityChecks, h, &o.integrity,
                        viz_integrity_check_type_t(a.word1), a.word2);
            break;
        case RMI_WT_INVOKE_ACTION:
            if (is_rccp(cp))
                call_method(363, class_methods(cp).InvokeClassAction, h, &o.action,
                            viz_action_id_t(a.word1), a.sd);
            else
                call_method(393, rcp_methods(cp).InvokeAction, h, &o.action,
                            viz_action_id_t(a.word1), a.sd);
            break;
        case RMI_WT_GET_ATTRS:
            if (is_rccp(cp))
                call_method(359, class_methods(cp).GetClassAttributeValues, h, &o.attr_value,
                            a.attr_ids.data(), uint32_t(a.attr_ids.size()));
            else
                call_method(389, rcp_methods(cp).GetAttributeValues, h, &o.attr_value,
                            a.attr_ids.data(), uint32_t(a.attr_ids.size()));
            break;
        case RMI_WT_SET_ATTRS:
            if (is_rccp(cp))
                call_method(361, class_methods(cp).SetClassAttributeValues, h, &o.attr_id,
                            a.count ? a.attrs : nullptr, a.count);
            else
                call_method(391, rcp_methods(cp).SetAttributeValues, h, &o.attr_id,
                            a.count ? a.attrs : nullptr, a.count);
            break;
        // From here to the control log the methods exist only for resources, so cp must be an RCP;
        // there is no class branch.
        case RMI_WT_ONLINE:
            call_method(405, rcp_methods(cp).Online, h, &o.simple, a.nodes.data(),
                        uint32_t(a.nodes.size()), a.sd);
            break;
        case RMI_WT_OFFLINE:
            call_method(407, rcp_methods(cp).Offline, h, &o.simple, rm_offline_opts_t(a.word1),
                        a.sd);
            break;
        case RMI_WT_RESET:
            call_method(409, rcp_methods(cp).Reset, h, &o.simple, a.sd);
            break;
        case RMI_WT_GET_CONTROL_LOG:
            call_method(411, rcp_methods(cp).GetControlLog, h, &o.control_log, a.word1);
            break;
        // These work types are given as numbers because rmi_work_type has no names for them. 30
        // and 31 are also unnamed, but process handles them before this switch is reached.
        case 25:
            if (is_rccp(cp))
                call_method(381, class_methods(cp).GetClassACL, h, &o.get_acl);
            else
                call_method(413, rcp_methods(cp).GetResourceACL, h, &o.get_acl);
            break;
        case 26:
            if (is_rccp(cp))
                call_method(383, class_methods(cp).SetClassACL, h, &o.simple, a.binary);
            else
                call_method(415, rcp_methods(cp).SetResourceACL, h, &o.simple, a.binary);
            break;
        case 27:
            call_method(385, class_methods(cp).GetNewResourceACL, h, &o.get_acl);
            break;
        case 28:
            call_method(387, class_methods(cp).SetNewResourceACL, h, &o.simple, a.binary);
            break;
        case 29:
            call_method(395, rcp_methods(cp).InjectError, h, &o.simple, a.word1, a.sd);
            break;
        case 34:
            call_method(365, class_methods(cp).CoordinatorElected, h, &o.simple);
            break;
        // A work type with no method still ends in a failed command, so it does not pass without a
        // reaction.
        default:
            RMI_INTERNAL(d);
            rmi_fail_command(w, RMI_EINTERNAL);
            break;
    }
}

// Types that need session masks, tables or notification data have their own routine. A type not
// listed here falls through to proc_forward, which must have a case for it.
void process(rmi_work_item* w, Disp* d) {
    switch (w->work_type) {
        case RMI_WT_ASYNC_ERROR:
            return proc_async_error(w, d);
        case RMI_WT_CONN_CHANGED:
            return proc_conn_changed(w, d);
        case RMI_WT_MESSAGE_RECEIVED:
            return proc_message_received(w, d);
        case RMI_WT_SEND_MESSAGE_ERROR:
            return proc_send_message_error(w, d);
        case RMI_WT_BIND_RCCP:
            return proc_bind_rccp(w, d);
        case RMI_WT_UNBIND_RCCP:
            return proc_unbind_rccp(w, d);
        case RMI_WT_BIND_RCP:
            return proc_bind_rcp(w, d);
        case RMI_WT_UNBIND_RCP:
            return proc_unbind_rcp(w, d);
        case 30:
            return proc_enable(w, d);
        case 31:
            return proc_disable(w, d);
        case RMI_WT_START_MONITOR:
            return proc_start_monitor(w, d);
        case RMI_WT_STOP_MONITOR:
            return proc_stop_monitor(w, d);
        case RMI_WT_START_MATCH_SET:
            return proc_start_match_set(w, d);
        case RMI_WT_STOP_MATCH_SET:
            return proc_stop_match_set(w, d);
        default:
            return proc_forward(w, d);
    }
}

}  // namespace

void rmi_dispatch_work_item(rmi_work_item* w) {
    Disp d{RMI_ASYNC, 0, nullptr};
    // Only a group item with a command needs its arguments resolved, and a nonzero args.code means
    // that was done already. A failure is just recorded in args_rc, because it can't be answered
    // until the response has been set up.
    if (w->kind == RMI_WK_GROUP && w->command() != nullptr && w->args.code == 0) {
        rmi::Fault f;
        w->args_rc = rmi::resolve_command(*w->command(), &w->args, &f);
        if (w->args_rc != 0) rmi::report_fault(f, &d);
    }
    // Must come before the handlers, as they write their answers into the response or pass it to
    // the resource manager.
    int rc = rmi_init_response(w, &d);
    if (rc != 0) {
        // No packet could be made for the answer: try a fresh small one.
        rmi_fail_command(w, RM_ENOMEM);
    } else {
        // The flag is settled before any handler runs, since a handler may complete the response
        // before it returns. Items with no response kind have it cleared.
        if (w->rsp_kind != 0)
            w->flags |= RMI_WF_RSP_OUTSTANDING;
        else
            w->flags &= uint16_t(~RMI_WF_RSP_OUTSTANDING);
        // The argument check comes first because answer_not_run reads the resolved arguments.
        // After an error in a stop-on-error group, types 18 to 24 and 29 are answered without
        // being run; others, such as bind, unbind and monitoring, are still processed.
        if (w->args_rc != 0)
            rmi_fail_command(w, RMI_EINTERNAL);
        else if (skipped(w) && (w->work_type == 18 || w->work_type == 19 || w->work_type == 20 ||
                                (w->work_type >= 21 && w->work_type <= 24) || w->work_type == 29))
            answer_not_run(w, &d);
        else
            process(w, &d);
    }
    // Reached on each path, including failed setup and skipped commands, and it is the last use of
    // w here. It marks the end of the dispatch, which need not be the end of the answer.
    rmi_dispatched_work_method_completed(w);
}
