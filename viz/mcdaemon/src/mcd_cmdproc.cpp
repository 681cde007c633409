// Command processing: a routed local command is bound to its class's
// control point (one BindRCCP per manager and loop turn for every class
// waiting), queued on its manager's connection with its target, and counted
// down by the responses or by the error answers when the manager is not
// there, goes away with the command outstanding, or the client may not
// touch the class.  Nothing waits: a command that cannot go on is parked on
// its class's queue and taken up again by the event that frees it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mccommon/rm_proto.h"
#include "mcd_cdb.h"
#include "mcd_ereg.h"
#include "mcd_fetch.h"
#include "mcd_handles.h"
#include "mcd_parts.h"
#include "mcd_peerloss.h"
#include "mcd_qdef.h"

namespace {

constexpr int MSG_RM_NOT_AVAILABLE = 132;     // 2610-415
constexpr int MSG_RM_TERMINATED = 133;        // 2610-416
constexpr int MSG_RM_NO_RESPONSE = 134;       // 2610-417
constexpr int MSG_NO_ACCESS = 135;            // 2610-418
constexpr int MSG_RM_NOT_AVAILABLE_ON = 152;  // 2610-422
constexpr int MSG_RM_TERMINATED_ON = 153;     // 2610-423
constexpr int MSG_RM_NO_RESPONSE_ON = 154;    // 2610-424
constexpr int MSG_NOT_DEFINED = 117;          // 2610-400
constexpr int MSG_NONE_FOUND = 124;           // 2610-407

constexpr uint32_t kTargetLen = sizeof(mcrm::CommandTarget);

constexpr uint32_t kErrRmNotAvailable = 0x4000a;
constexpr uint32_t kErrRmTerminated = 0x4000b;
constexpr uint32_t kErrRmNoResponse = 0x4000c;
constexpr uint32_t kErrNoAccess = 0x40010;
constexpr uint32_t kErrNotDefined = 0x40001;
constexpr uint32_t kErrNoneFound = 0x40008;
constexpr uint32_t kCodeSelects = 0x08000000;
constexpr uint16_t kCodeValidateHandles = 0x4001;
constexpr uint32_t kRhEntryAnswered = 0x1;
constexpr uint32_t kRhEntryReceiving = 0x2;

constexpr uint32_t kCtbLocalNext = 0x20;
constexpr uint32_t kCtbCmdWritten = kCtbCmdListWriting;
constexpr uint32_t kCtbRecoveryCount = 0x1000000;
constexpr uint32_t kCtbScopeNamed = kLccbScopeSR | kLccbScopeDM;
// BindRCP body: {length, code, 0, count} and 24-byte entries {handle,
// token}, its length rounded to 8.
constexpr uint32_t kBindRcpBase = 16;
constexpr uint32_t kBindRcpEntry = 24;
constexpr uint16_t kCodeBindRcp = 0x400b;
// The daemon's own commands speak the newest protocol version it supports.

rsrc_class_ctrl* class_of(const ctb* c) {
    MCD_ASSERT(c->class_index <= CDB_max_class_id && rsrc_class_ctrl_ptrs[c->class_index],
               c->class_index, c->index, "command without its class");
    return rsrc_class_ctrl_ptrs[c->class_index];
}

void enqueue(CtbQueue& q, ctb* c) {
    c->wait_next = nullptr;
    ++c->elem_count;
    if (q.tail != nullptr) {
        q.tail->wait_next = c;
    } else {
        q.head = c;
    }
    q.tail = c;
}

// Empties the queue; its ctbs keep their element counts until taken.
ctb* take_all(CtbQueue& q) {
    ctb* first = q.head;
    q = CtbQueue{};
    return first;
}

void release_element(ctb* c) {
    MCD_ASSERT(c->elem_count > 0, c->index, c->elem_count, "element count");
    --c->elem_count;
}

// The command-group packet's header word at `off`.
uint8_t* packet_head(ctb* c) {
    MCD_ASSERT(c->cmd_list != nullptr && c->cmd_list->e[0].buf != nullptr, c->index, c->kind,
               "command without its packet");
    return static_cast<uint8_t*>(c->cmd_list->e[0].buf);
}

void add_pending_bind(rsrc_mgr_ctrl* rm, uint16_t class_id) {
    auto* b = static_cast<PendingBinds*>(rm->pending_binds);
    if (b == nullptr || b->count == b->capacity) {
        const uint16_t capacity = b == nullptr ? 32 : static_cast<uint16_t>(b->capacity + 32);
        auto* grown = static_cast<PendingBinds*>(monitord_malloc_clear(4 + 2 * capacity));
        if (b != nullptr) std::memcpy(grown, b, 4 + 2 * b->count);
        grown->capacity = capacity;
        monitord_free(b);
        b = grown;
        rm->pending_binds = b;
    }
    for (uint32_t i = 0; i < b->count; ++i)
        if (b->ids[i] == class_id) return;
    b->ids[b->count++] = class_id;
}

// The node a failure names: the client's, or "Unknown_Node_Name".
const char* node_name_of(const ctb* c) {
    return c->client != nullptr && c->client->node_name != nullptr ? c->client->node_name
                                                                   : "Unknown_Node_Name";
}

// The class command's response with an error, made by its row's builder;
// the last one of the command says so in its flags.  Takes `error`.
void error_response(ctb* c, uint32_t number, ced* error, bool last) {
    const uint16_t row = ctb_slot_row(c->slots[0]);
    uint8_t* r = cmd_vgf_funcs[row].build_error(c, 0, 1, nullptr, number, nullptr, error, last, 0);
    if (last) qv::put_le32(r + 12, qv::get_le32(r + 12) | 0x1);
    mcp_free_ced(error);
}

}  // namespace

bool cmd_processes(const ctb* c) {
    if (c->kind == kCmdKindDefQuery || c->kind == kCmdKindValidate || reg_processes(c)) return true;
    if ((c->kind == 2 || c->kind == 4 || c->kind == 5) && (c->flags & kCtbPreStep)) return true;
    if (dattr_query_processes(c)) return true;
    return (c->kind == 4 || c->kind == 5) && !(c->flags & kCtbPreStep) &&
           ((c->flags & kCtbClassCmd) || c->lists[0] != nullptr);
}

void cmd_process_cmds(ctb* list) {
    while (ctb* c = list) {
        list = c->rt_next;
        c->rt_next = nullptr;
        c->flags &= ~kCtbLocalNext;
        MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u kind %u class %u flags 0x%08x\n",
                  c->index & 0xFFFF, c->kind, c->class_index, c->flags);
        switch (c->kind) {
            case kCmdKindDefQuery:
                cmd_qdef(c);
                free_ctb_check(c);
                break;
            case kCmdKindValidate:
                cmd_valrh(c);
                break;
            case 2:
            case 4:
            case 5:
                if (c->flags & kCtbPreStep) {
                    cmd_fetch_handles(c);
                } else if (dattr_query_processes(c)) {
                    cmd_query_d_local(c);
                } else if (c->flags & kCtbClassCmd) {
                    cmd_send_to_RCCP(c);
                } else {
                    cmd_send_to_RCP(c);
                }
                break;
            default:
                if (reg_processes(c)) cmd_reg_process(c);
                break;  // others passed over, untouched
        }
    }
    mcp_complete_response_queue();
}

void cmd_send_to_RCCP(ctb* c) {
    rsrc_class_ctrl* cls = class_of(c);
    rsrc_mgr_ctrl* rm = cls->rm;
    // A class no manager serves would wait for ever: answered at once.
    if (rm == nullptr) {
        cmdu_rm_gone_rsp(c, nullptr, 0);
        return;
    }
    // A manager that is back makes the class bindable again.
    if ((cls->self.bind_flags & kRccpGone) && !(rm->flags & kRmDisconnected))
        cls->self.bind_flags &= ~kRccpGone;
    // A command is checked before anything is asked of the manager: a
    // refused one neither starts it nor binds its class.  That holds for
    // the daemon's own commands made for a client's (its enumeration, its
    // match set) too, which carry the client's identity.
    const bool bound = (cls->self.bind_flags & (kRccpBound | kRccpGone)) != 0;
    if (acl_check(c, nullptr) != 0) {
        cmdu_no_access_rsp(c);
        return;
    }
    if (bound) {
        cmdu_complete_direct_cmd(c, cls);
        return;
    }
    enqueue(cls->ccp_waiting, c);
    cmd_bind_to_RCCP(cls);
}

void cmd_send_pending_to_RCCP(rsrc_class_ctrl* cls) {
    MCD_ASSERT(cls->self.bind_flags & (kRccpBound | kRccpGone), cls->head.class_id,
               cls->self.bind_flags, "class neither bound nor gone");
    ctb* c = take_all(cls->ccp_waiting);
    while (c != nullptr) {
        ctb* next = c->wait_next;
        c->wait_next = nullptr;
        release_element(c);
        cmd_send_to_RCCP(c);
        c = next;
    }
}

ctb* cmdu_make_common_cmd(rsrc_class_ctrl* cls, const ctb* origin, const uint32_t* identity,
                          uint32_t size, uint8_t** body) {
    const void* locale = origin != nullptr ? origin->locale : daemon_locale_info;
    const uint32_t locale_len = origin != nullptr ? origin->locale_len : daemon_locale_len;
    const uint32_t scope = origin != nullptr ? origin->flags & kLccbScopes : 0;
    ctb* c = alloc_ctb(1, locale, locale_len, origin != nullptr ? origin->identity : identity,
                       kCtbDaemonMade | scope);
    c->parent = -1;
    c->pver = kDaemonProtocolVersion;
    c->kind = 4;
    c->class_index = cls->head.class_id;
    c->cmd_count = 1;
    // Counted until queued, so that recovery complete goes to the manager
    // after the daemon's own commands for the class.
    if (cls->class_flags & kClassRecovering) {
        ++cls->recovery_cmds;
        c->flags |= kCtbRecoveryCount;
    }
    *body = mcp_get_next_cmd_buf(c, size, 1);
    c->flags |= kCtbOnRoutingQ;
    queue_append(routing_queue, c, &ctb::rt_next);
    MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u made for class %u, body %u bytes\n",
              c->index & 0xFFFF, cls->head.class_id, size);
    return c;
}

bool rh_entry_needs_bind(const RhclEntry& e) {
    return e.cb != nullptr && (e.w1 & (kRhEntryHandleError | kRhEntryAccessDenied)) == 0 &&
           (e.cb->flags & (kRhRcpRequested | kRhRcpBound | kRhRmGone | kRhUndefined | kRhStale)) ==
               0;
}

ctb* cmd_bind_to_RCP(ctb* c, uint32_t n) {
    auto* list = static_cast<rhcl*>(c->lists[0]);
    MCD_ASSERT(list != nullptr && n != 0, c->index, n, "bind without handles");
    rsrc_class_ctrl* cls = class_of(c);
    const uint32_t size = kBindRcpBase + kBindRcpEntry * n;
    uint8_t* body = nullptr;
    ctb* b = cmdu_make_common_cmd(cls, nullptr, nullptr, size, &body);
    b->flags |= kCtbClassCmd | kCtbLocalNext;
    b->outstanding = 1;
    b->slots[0].w[2] = 1;
    // The elements asked for, in body order: a token is a position here, so
    // that nothing of the daemon's memory goes to the manager.
    rhcl* asked = alloc_rhcl(n);
    b->lists[0] = asked;
    qv::put_le32(body, size);
    qv::put_le16(body + 4, kCodeBindRcp);
    qv::put_le32(body + 8, n);
    for (uint32_t i = list->w1; i < list->count && asked->count < n; ++i) {
        RhclEntry& e = list->e[i];
        if (!rh_entry_needs_bind(e)) continue;
        uint8_t* at = body + 12 + kBindRcpEntry * asked->count;
        std::memcpy(at, &e.cb->handle, sizeof(qv_resource_handle_t));
        qv::put_le32(at + sizeof(qv_resource_handle_t), asked->count);
        e.cb->flags |= kRhRcpRequested;
        ++e.cb->refs;
        asked->e[asked->count++] = {e.cb, 0, 0};
    }
    MCD_ASSERT(asked->count == n, asked->count, n, "handles to bind");
    mcp_make_cmd_grp_pkt_hdr(b);
    MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u asks ctb %u to bind %u control points\n",
              c->index & 0xFFFF, b->index & 0xFFFF, n);
    return b;
}

void cmd_send_to_RCP(ctb* c) {
    auto* list = static_cast<rhcl*>(c->lists[0]);
    MCD_ASSERT(list != nullptr, c->index, c->flags, "resource command without handles");
    rsrc_class_ctrl* cls = class_of(c);
    // A class no manager serves would wait for ever: answered at once.
    if (cls->rm == nullptr) {
        cmdu_rm_gone_rsp(c, nullptr, 0);
        return;
    }
    // Elements follow their manager: gone while it is, bindable again once
    // it is back (its bindings went with the old connection).
    const bool away = (cls->rm->flags & kRmDisconnected) != 0;
    for (uint32_t i = list->w1; i < list->count; ++i) {
        rhcb* cb = list->e[i].cb;
        cb->flags = away ? cb->flags | kRhRmGone : cb->flags & static_cast<uint16_t>(~kRhRmGone);
    }
    const bool forwarded = (c->flags & kCtbDaemonMade) != 0;
    uint32_t errors = 0, gone = 0, to_bind = 0, binding = 0;
    for (uint32_t i = list->w1; i < list->count; ++i) {
        RhclEntry& e = list->e[i];
        const uint16_t ef = e.cb->flags;
        // Checked before a binding starts the manager or binds the control
        // point for it; a resource the manager undefined answers so first.
        if (!(e.w1 & (kRhEntryAccessOk | kRhEntryAccessDenied)) &&
            (forwarded || (ef & (kRhRcpBound | kRhRmGone)) || !(ef & (kRhUndefined | kRhStale)))) {
            // The daemon's own commands were checked where they began.
            e.w1 |=
                forwarded || acl_check(c, nullptr) == 0 ? kRhEntryAccessOk : kRhEntryAccessDenied;
        }
        if (e.w1 & kRhEntryAccessDenied) {
            ++errors;
        } else if (ef & kRhRmGone) {
            ++gone;
        } else if ((ef & (kRhUndefined | kRhStale)) && !(e.w1 & kRhEntryAcceptUndefined)) {
            e.w1 |= kRhEntryHandleError;
            ++errors;
        } else if (ef & kRhRcpRequested) {
            ++binding;
        } else if (!(ef & kRhRcpBound)) {
            ++to_bind;
        }
    }
    if (errors != 0) {
        cmdu_return_rh_errors(c);
        if (errors == list->count - list->w1) {
            list->w1 = list->count;
            free_ctb_check(c);
            return;
        }
    }
    MCD_ASSERT(gone == 0 || to_bind + binding == 0, gone, to_bind + binding,
               "gone and unbound handles in one command");
    if (to_bind != 0) cmd_bind_to_RCP(c, to_bind);
    if (c->flags & (kCtbRcpPending | kCtbStalled)) {
        return;  // waiting already: that wait carries the command
    } else if (to_bind + binding != 0) {
        c->flags |= kCtbRcpPending;
        enqueue(class_of(c)->rcp_waiting, c);
    } else if (!(c->flags & kCtbCmdWritten)) {
        cmdu_complete_direct_cmd(c, class_of(c));
    } else {
        c->flags |= kCtbStalled;
        enqueue(class_of(c)->rm->stalled, c);
    }
}

namespace {
void resend_queue(CtbQueue& q, uint32_t flag) {
    ctb* c = take_all(q);
    while (c != nullptr) {
        ctb* next = c->wait_next;
        c->wait_next = nullptr;
        c->flags &= ~flag;
        release_element(c);
        cmd_send_to_RCP(c);
        c = next;
    }
}
}  // namespace

void cmd_send_pending_to_RCP(rsrc_class_ctrl* cls) {
    MCD_ASSERT(cls->self.bind_flags & (kRccpBound | kRccpGone), cls->head.class_id,
               cls->self.bind_flags, "class neither bound nor gone");
    resend_queue(cls->rcp_waiting, kCtbRcpPending);
}

void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl* rm) { resend_queue(rm->stalled, kCtbStalled); }

void cmd_bind_to_RCCP(rsrc_class_ctrl* cls) {
    if (cls->self.bind_flags & kRccpRequested) return;
    rsrc_mgr_ctrl* rm = cls->rm;
    if (rm == nullptr) return;
    cls->self.bind_flags |= kRccpRequested;
    if (rm->flags & kRmProtocolError) return;
    add_pending_bind(rm, cls->head.class_id);
    MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: bind of class %u requested from %s\n", cls->head.class_id,
              rm->name);
    if (!(rm->flags & kRmReady)) {
        viz_start_rm(rm);
    } else {
        rm_put_on_send_queue(rm);
    }
}

namespace {

// A command counted for the class's recovery is queued, or will never be:
// the last of them lets recovery complete go to the manager.
void recovery_count_down(ctb* c, rsrc_class_ctrl* cls) {
    if ((cls->class_flags & kClassRecoveryDone) || cls->recovery_cmds == 0 ||
        !(c->flags & kCtbRecoveryCount))
        return;
    c->flags &= ~kCtbRecoveryCount;
    if (--cls->recovery_cmds != 0) return;
    rsrc_mgr_ctrl* rm = cls->rm;
    if (rm != nullptr && !(rm->flags & (kRmProtocolError | kRmDisconnected)))
        viz_queue_recov_cmplt_to_rm(rm, cls->head.class_id);
    cls->class_flags |= kClassRecoveryDone;
}

}  // namespace

void cmdu_complete_direct_cmd(ctb* c, rsrc_class_ctrl* cls) {
    MCD_ASSERT(c->kind == 4 || c->kind == 5, c->index, c->kind, "direct command of this kind");
    rsrc_mgr_ctrl* rm = cls->rm;
    if (rm->flags & kRmDisconnected) {
        cmdu_rm_gone_rsp(c, rm, 0);
        return;
    }
    // A manager that does not read its input holds what was queued for it:
    // a client's (or a peer's) command that would take its queue past the
    // bound is refused as the manager is not there to take it.
    if (!(c->flags & kCtbDaemonMade) && !rm_queue_has_room(rm, c->cmd_list->total_len)) {
        MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u refused: %s holds %llu bytes unwritten\n",
                  c->index & 0xFFFF, rm->name, static_cast<unsigned long long>(rm->queued_bytes));
        cmdu_rm_gone_rsp(c, rm, 0);
        return;
    }
    const bool broken = (rm->flags & kRmProtocolError) != 0;
    if (!(cls->class_flags & kClassRecoveryDone) && cls->recovery_cmds == 0) {
        if (!broken) viz_queue_recov_cmplt_to_rm(rm, cls->head.class_id);
        cls->class_flags |= kClassRecoveryDone;
    }
    xcb* x = c->cmd_list;
    uint8_t* h = packet_head(c);
    if (c->kind == 4) {
        // The targets behind the commands, in a buffer of their own (a
        // second message for more handles reuses it).
        if (x->used == x->allocated) {
            XcbEntry& last = x->e[--x->used];
            if (last.capacity != 0) monitord_free(last.buf);
            last = XcbEntry{};
        }
        uint32_t targets = 1;
        uint32_t room = kTargetLen;
        uint8_t* t = nullptr;
        if (c->flags & kCtbClassCmd) {
            t = static_cast<uint8_t*>(monitord_malloc_clear(room));
            qv::put_le16(t, mcrm::kTargetClass);
            qv::put_le16(t + 4, c->class_index);
        } else {
            auto* list = static_cast<rhcl*>(c->lists[0]);
            room = kTargetLen * (list->count - list->w1 + 1);
            t = static_cast<uint8_t*>(monitord_malloc_clear(room));
            targets = 0;
            for (uint32_t i = list->w1; i < list->count; ++i) {
                const RhclEntry& e = list->e[i];
                if (e.w1 & (kRhEntryHandleError | kRhEntryAccessDenied)) continue;
                uint8_t* at = t + kTargetLen * targets++;
                qv::put_le16(at, mcrm::kTargetResource);
                qv::put_le16(at + 2, static_cast<uint16_t>(e.w1 >> 16));
                qv::put_le16(at + 4, e.cb->rcp_class);
                qv::put_le16(at + 6, static_cast<uint16_t>(i));
                qv::put_le32(at + 8, e.cb->rcp_index);
            }
            list->w1 = list->count;
            MCD_ASSERT(targets != 0, c->index, list->count, "resource command without targets");
        }
        uint32_t before = 0;
        for (uint32_t i = 0; i < x->used; ++i) before += x->e[i].len;
        x->e[x->used++] = XcbEntry{room, t, kTargetLen * targets};
        const uint32_t total = before + kTargetLen * targets;
        qv::put_le32(h, mcrm::packet_word(mcrm::kKindCommand, total));
        qv::put_le32(h + 4, c->index & 0xFFFF);
        qv::put_le32(h + 16, targets);
        qv::put_le32(h + 48, before);
        x->total_len = total;
    } else if (!(c->flags & kCtbClassCmd) && c->lists[0] != nullptr &&
               static_cast<rhcl*>(c->lists[0])->w1 < static_cast<rhcl*>(c->lists[0])->count) {
        // Kind 5: one part per unsent handle entry, in order.  A part whose
        // entry was answered already goes; each kept part's target area
        // gets its resource's target, numbered among the kept parts, or the
        // manager cannot tell which resource the part is for.
        auto* list = static_cast<rhcl*>(c->lists[0]);
        MCD_ASSERT(list->count - list->w1 == x->used, c->index, list->count,
                   "one part per resource");
        uint16_t kept = 0;
        uint32_t total = 0;
        for (uint16_t part = 0; part < x->used; ++part) {
            XcbEntry e = x->e[part];
            const RhclEntry& entry = list->e[list->w1 + part];
            if (entry.w1 & (kRhEntryHandleError | kRhEntryAccessDenied)) {
                if (e.capacity != 0) monitord_free(e.buf);
                continue;
            }
            auto* p = static_cast<uint8_t*>(e.buf);
            uint8_t* t = p + qv::get_le32(p + 48);
            qv::put_le16(t, mcrm::kTargetResource);
            qv::put_le16(t + 2, 0);
            qv::put_le16(t + 4, entry.cb->rcp_class);
            qv::put_le16(t + 6, kept);
            qv::put_le32(t + 8, entry.cb->rcp_index);
            total += e.len;
            x->e[kept++] = e;
        }
        for (uint16_t i = kept; i < x->used; ++i) x->e[i] = XcbEntry{};
        x->used = kept;
        list->w1 = list->count;
        MCD_ASSERT(kept != 0, c->index, list->count, "resource command without parts");
        x->total_len = total;
    }
    if (!broken) {
        x->next = nullptr;
        x->written = 0;
        if (rm->wq.last != nullptr) {
            rm->wq.last->next = x;
        } else {
            rm->wq.first = x;
        }
        rm->wq.last = x;
        rm_queue_charge(rm, x->total_len);
        rm_put_on_send_queue(rm);
    }
    c->flags |= kCtbCmdWritten | kCtbAtRm;
    recovery_count_down(c, cls);
    MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u queued to %s, %u bytes\n", c->index & 0xFFFF,
              rm->name, x->total_len);
}

namespace {

// The failure's message, with the node's name under a domain scope.
ced* rm_gone_ced(const ctb* c, const rsrc_mgr_ctrl* rm, int msg) {
    const char* name = rm != nullptr ? rm->name : "";
    if (c->flags & kCtbScopeNamed)
        return mcp_make_ced(c->msg_locale, msg + MSG_RM_NOT_AVAILABLE_ON - MSG_RM_NOT_AVAILABLE,
                            "ss", name, node_name_of(c));
    return mcp_make_ced(c->msg_locale, msg, "s", name);
}

// One handle's error response for command `k`, marked last when it ends
// that command.
uint8_t* handle_error(ctb* c, uint32_t k, uint32_t expected, const RhclEntry& e, uint32_t number,
                      const ced* error, bool with_handle, bool last) {
    const uint16_t row = ctb_slot_row(c->slots[k]);
    uint8_t* r = cmd_vgf_funcs[row].build_error(
        c, k, expected, with_handle ? &e.cb->handle : nullptr, number, nullptr, error, last, 0);
    if (last) qv::put_le32(r + 12, qv::get_le32(r + 12) | 0x1);
    return r;
}

uint32_t entry_row(const RhclEntry& e) { return e.w1 >> 16; }

// One answer of a command less; whether its client is there to get it.
bool count_down(ctb* c, CtbSlot& s) {
    MCD_ASSERT(s.w[2] > 0 && c->outstanding > 0, s.w[2], c->outstanding,
               "answer beyond the expected");
    --s.w[2];
    --c->outstanding;
    return c->client != nullptr;
}
void set_entry_row(RhclEntry& e, uint32_t row) { e.w1 = (e.w1 & 0xFFFF) | row << 16; }

// A command on resources whose manager is not there (terminated 0: its
// unsent handles) or went away with it outstanding (1: those it had).
void rm_gone_resources(ctb* c, const rsrc_mgr_ctrl* rm, int terminated) {
    auto* list = static_cast<rhcl*>(c->lists[0]);
    CMDU_ASSERT(list != nullptr, c->index, c->flags, "manager gone without handles");
    const uint32_t from = terminated ? 0 : list->w1;
    const uint32_t to = terminated ? list->w1 : list->count;
    if (!terminated) list->w1 = list->count;
    const uint32_t expected = (to - from) * c->cmd_count;
    CMDU_ASSERT(expected != 0, c->index, static_cast<uint32_t>(terminated),
                "manager gone for no handle");
    ced* errors[3] = {};
    for (uint32_t i = from; i < to; ++i) {
        RhclEntry& e = list->e[i];
        if (e.w1 & kRhEntryAnswered) continue;
        int which = 0;
        if (terminated) which = (e.w1 & kRhEntryReceiving) ? 1 : 2;
        e.w1 &= ~kRhEntryReceiving;
        static constexpr uint32_t kNumbers[3] = {kErrRmNotAvailable, kErrRmTerminated,
                                                 kErrRmNoResponse};
        static constexpr int kMessages[3] = {MSG_RM_NOT_AVAILABLE, MSG_RM_TERMINATED,
                                             MSG_RM_NO_RESPONSE};
        for (uint32_t k = entry_row(e); k < c->cmd_count; ++k) {
            CtbSlot& s = c->slots[k];
            if (!count_down(c, s)) continue;
            if (errors[which] == nullptr) errors[which] = rm_gone_ced(c, rm, kMessages[which]);
            handle_error(c, k, expected, e, kNumbers[which], errors[which], true,
                         s.w[2] == 0 && !(c->flags & kCtbEnumOutstanding));
        }
        set_entry_row(e, c->cmd_count);
    }
    for (ced* e : errors) mcp_free_ced(e);
    if (c->outstanding == 0) free_ctb_check(c);
}

}  // namespace

void cmdu_rm_gone_rsp(ctb* c, const rsrc_mgr_ctrl* rm, int terminated) {
    if (cmdu_forwarded_peer_cmd(c)) {
        cmdu_rm_gone_irsp(c, rm, terminated);
        return;
    }
    if (!(c->flags & kCtbClassCmd)) {
        rm_gone_resources(c, rm, terminated);
        return;
    }
    if (c->flags & kCtbDaemonMade)
        cmd_forwarded_failure(c, rm, terminated ? kFailTerminated : kFailNotAvailable);
    MCD_ASSERT(c->cmd_count == 1, c->index, c->cmd_count, "class command of several commands");
    CtbSlot& s = c->slots[0];
    if (!(s.w[0] & kSlotComplete)) {
        uint32_t number = kErrRmNotAvailable;
        int msg = MSG_RM_NOT_AVAILABLE;
        if (terminated && (s.w[0] & kSlotAnswering)) {
            number = kErrRmTerminated;
            msg = MSG_RM_TERMINATED;
        } else if (terminated) {
            number = kErrRmNoResponse;
            msg = MSG_RM_NO_RESPONSE;
        }
        s.w[0] = (s.w[0] & ~kSlotAnswering) | kSlotComplete;
        const bool named = (c->flags & kCtbScopeNamed) != 0;
        if (named) msg += MSG_RM_NOT_AVAILABLE_ON - MSG_RM_NOT_AVAILABLE;
        --c->outstanding;
        const uint32_t left = --s.w[2];
        if (c->client != nullptr) {
            const char* name = rm != nullptr ? rm->name : "";
            ced* e = named ? mcp_make_ced(c->msg_locale, msg, "ss", name, node_name_of(c))
                           : mcp_make_ced(c->msg_locale, msg, "s", name);
            error_response(c, number, e, left == 0 && !(c->flags & kCtbEnumOutstanding));
        }
    }
    if (c->outstanding == 0) free_ctb_check(c);
}

void cmdu_no_access_rsp(ctb* c) {
    if (cmdu_forwarded_peer_cmd(c)) {
        cmdu_no_access_irsp(c);
        return;
    }
    if (c->flags & kCtbDaemonMade) cmd_forwarded_failure(c, class_of(c)->rm, kFailNoAccess);
    // Refused, it is never queued: its class's recovery must not wait for it.
    recovery_count_down(c, class_of(c));
    MCD_ASSERT((c->flags & kCtbClassCmd) && c->cmd_count == 1, c->index, c->cmd_count,
               "no access for this command");
    CtbSlot& s = c->slots[0];
    --c->outstanding;
    const uint32_t left = --s.w[2];
    s.w[0] |= kSlotComplete;
    if (c->client != nullptr) {
        error_response(c, kErrNoAccess, mcp_make_ced(c->msg_locale, MSG_NO_ACCESS, ""), left == 0);
    }
    if (c->outstanding == 0) free_ctb_check(c);
}

void cmdu_return_rh_errors(ctb* c) {
    if (cmdu_forwarded_peer_cmd(c)) {
        cmdu_proc_rh_errors(c);
        return;
    }
    auto* list = static_cast<rhcl*>(c->lists[0]);
    CMDU_ASSERT(list != nullptr, c->index, c->flags, "handle errors without handles");
    const uint32_t code = cmd_vgf_funcs[ctb_slot_row(c->slots[0])].code;
    const bool selects = (code & kCodeSelects) != 0;
    // A local client's selection says "none found" once per command, not
    // per handle.
    const bool local_selection = selects && c->client != nullptr && c->client->fd >= 0;
    ced* undefined = mcp_make_ced(c->msg_locale, selects ? MSG_NONE_FOUND : MSG_NOT_DEFINED, "");
    ced* denied = mcp_make_ced(c->msg_locale, MSG_NO_ACCESS, "");
    const uint32_t number = selects ? kErrNoneFound : kErrNotDefined;
    uint32_t expected = 0;
    for (uint32_t i = list->w1; i < list->count; ++i)
        if (list->e[i].w1 & (kRhEntryHandleError | kRhEntryAccessDenied))
            expected += c->cmd_count - std::min<uint32_t>(entry_row(list->e[i]), c->cmd_count);
    for (uint32_t i = list->w1; i < list->count; ++i) {
        RhclEntry& e = list->e[i];
        if (!(e.w1 & (kRhEntryHandleError | kRhEntryAccessDenied))) continue;
        for (uint32_t k = entry_row(e); k < c->cmd_count; ++k) {
            CtbSlot& s = c->slots[k];
            if (!count_down(c, s)) continue;
            const bool last = s.w[2] == 0 && !(c->flags & kCtbEnumOutstanding);
            if (e.w1 & kRhEntryAccessDenied) {
                handle_error(c, k, expected, e, kErrNoAccess, denied, true, last);
                s.w[0] |= kSlotPerHandle;
            } else if (local_selection) {
                if (!last) continue;
                if (s.w[0] & kSlotPerHandle) {
                    // Others were answered: this one ends the command.
                    uint8_t* r = handle_error(c, k, expected, e, 0, nullptr, false, true);
                    qv::put_le32(r + 12, qv::get_le32(r + 12) | 0x3);
                } else {
                    handle_error(c, k, expected, e, number, undefined, false, true);
                }
            } else {
                handle_error(c, k, expected, e, number, undefined, number != kErrNoneFound, last);
                s.w[0] |= kSlotPerHandle;
            }
        }
        set_entry_row(e, c->cmd_count);
    }
    mcp_free_ced(undefined);
    mcp_free_ced(denied);
}

// ---- the forwarded forms, for a peer's command made for another one -----------------

namespace {

// The manager command a peer's packet carries first (the packet was
// checked whole when the ctb was made).
const uint8_t* peer_first_cmd(const ctb* c) {
    const auto* p = static_cast<const uint8_t*>(c->cmd_list->e[0].buf);
    return p + qv::get_le32(p + 56);
}

// The validate command's every handle answered to the peer with one error,
// the last of them last when the command expects nothing more; then its
// slot completed as failed.
void peer_validate_failed(ctb* c, uint32_t number, int msg, const rsrc_mgr_ctrl* rm) {
    const uint8_t* v = peer_first_cmd(c);
    const uint32_t n = qv::get_le32(v + 8);
    CtbSlot& s = c->slots[0];
    if (c->client != nullptr) {
        const char* name = rm != nullptr ? rm->name : "";
        const bool named = msg != MSG_NO_ACCESS && (c->flags & kCtbScopeNamed);
        for (uint32_t i = 0; i < n; ++i) {
            ced* e = msg == MSG_NO_ACCESS ? mcp_make_ced(c->msg_locale, msg, "s", "")
                     : msg == kMsgNotAvailableOnNode
                         ? mcp_make_ced(c->msg_locale, msg, "s", node_name_of(c))
                     : named ? mcp_make_ced(c->msg_locale,
                                            msg + MSG_RM_NOT_AVAILABLE_ON - MSG_RM_NOT_AVAILABLE,
                                            "ss", name, node_name_of(c))
                             : mcp_make_ced(c->msg_locale, msg, "s", name);
            qv_resource_handle_t h;
            std::memcpy(&h, v + 12 + sizeof h * i, sizeof h);
            const bool last = i + 1 == n && s.w[2] == 1;
            uint8_t* r = cmd_vgf_funcs[ctb_slot_row(s)].build_error(c, 0, n, &h, number, nullptr, e,
                                                                    last, 0);
            if (last) qv::put_le32(r + 12, qv::get_le32(r + 12) | 0x1);
            mcp_free_ced(e);
        }
    }
    if (!(s.w[0] & kSlotComplete) && s.w[2] > 0) {
        s.w[0] = (s.w[0] & ~kSlotAnswering) | kSlotComplete;
        --s.w[2];
        if (c->outstanding > 0) --c->outstanding;
    }
    if (c->outstanding == 0) free_ctb_check(c);
}

}  // namespace

bool cmdu_forwarded_peer_cmd(const ctb* c) {
    return (c->flags & kCtbPeerBody) && (c->flags & kCtbValrhChild) && c->kind == 4 &&
           c->cmd_count == 1 && qv::get_le16(peer_first_cmd(c) + 4) == kCodeValidateHandles;
}

void cmdu_rm_gone_irsp(ctb* c, const rsrc_mgr_ctrl* rm, int terminated) {
    peer_validate_failed(c, terminated ? kErrRmNoResponse : kErrRmNotAvailable,
                         terminated ? MSG_RM_NO_RESPONSE : MSG_RM_NOT_AVAILABLE, rm);
}

void cmdu_no_access_irsp(ctb* c) { peer_validate_failed(c, kErrNoAccess, MSG_NO_ACCESS, nullptr); }

void cmdu_not_on_node_irsp(ctb* c) {
    peer_validate_failed(c, kErrNotAvailableOnNode, kMsgNotAvailableOnNode, nullptr);
}

void cmdu_proc_rh_errors(ctb* c) {
    // The originator answers for its own handles: only the counts move.
    auto* list = static_cast<rhcl*>(c->lists[0]);
    if (list == nullptr) return;
    for (uint32_t i = list->w1; i < list->count; ++i) {
        RhclEntry& e = list->e[i];
        if (!(e.w1 & kRhEntryHandleError) || entry_row(e) != 0) continue;
        set_entry_row(e, 1);
        count_down(c, c->slots[0]);
    }
}

void rm_fail_waiting_cmds(rsrc_mgr_ctrl* rm) {
    monitord_free(rm->pending_binds);
    rm->pending_binds = nullptr;
    for (uint32_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[id];
        if (cls == nullptr || cls->rm != rm) continue;
        cls->self.bind_flags = (cls->self.bind_flags & ~(kRccpRequested | kRccpBound)) | kRccpGone;
        cls->class_flags &= static_cast<uint16_t>(~kClassRecoveryDone);
        // Answered here, not sent on: the manager may still be connecting
        // (its start window ended), and a class gone while it is not
        // disconnected would be bound again.
        for (ctb* c = take_all(cls->ccp_waiting); c != nullptr;) {
            ctb* next = c->wait_next;
            c->wait_next = nullptr;
            release_element(c);
            cmdu_rm_gone_rsp(c, rm, 0);
            c = next;
        }
    }
    // The commands it had: their lists left its queue with the disconnect.
    for (uint32_t i = 0; ctb_index_table != nullptr && i <= ctb_index_table->highest; ++i) {
        auto* c = static_cast<ctb*>(ctb_index_table->slots[i]);
        if (c == nullptr || !(c->flags & kCtbAtRm) || c->class_index > CDB_max_class_id ||
            rsrc_class_ctrl_ptrs[c->class_index] == nullptr ||
            rsrc_class_ctrl_ptrs[c->class_index]->rm != rm)
            continue;
        c->flags &= ~(kCtbCmdWritten | kCtbAtRm);
        cmdu_rm_gone_rsp(c, rm, 1);
    }
    // Its elements lose their control points; the commands that waited for
    // binds or for an unwritten message are answered for what they did not
    // send.
    rh_manager_gone(rm);
    auto fail_queue = [rm](CtbQueue& q, uint32_t flag) {
        for (ctb* c = take_all(q); c != nullptr;) {
            ctb* next = c->wait_next;
            c->wait_next = nullptr;
            c->flags &= ~flag;
            release_element(c);
            auto* list = static_cast<rhcl*>(c->lists[0]);
            if (list != nullptr && list->w1 < list->count) {
                cmdu_rm_gone_rsp(c, rm, 0);
            } else {
                free_ctb_check(c);
            }
            c = next;
        }
    };
    for (uint32_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[id];
        if (cls != nullptr && cls->rm == rm) fail_queue(cls->rcp_waiting, kCtbRcpPending);
    }
    fail_queue(rm->stalled, kCtbStalled);
}
