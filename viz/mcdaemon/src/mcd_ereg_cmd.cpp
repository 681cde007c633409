// Command processing of the registration commands: register (answered in
// a first step, then joined to its instances locally), query event and
// unregister.  The answers are made here, never by a manager.
//
// A registration's resources are checked for access before monitoring
// starts for them: a denied one gets its 0x40010 event, leaves the
// registration and is never started at the manager.
#include <cstring>
#include <vector>

#include "mcd_ereg.h"
#include "mcd_messages.h"
#include "mcd_redirect.h"
#include "mcd_sami.h"

namespace {

constexpr int kMsgUnknownRegId = 88;  // 2610-345
constexpr int kMsgNoAccess = 135;     // 2610-418
constexpr uint32_t kCtbWaitsForCaching = 0x20000;
constexpr uint32_t kCtbClassRegDone = 0x02000000;
constexpr uint32_t kEntryAnswered = 0x1;
constexpr uint32_t kRegAnswer = 56;
constexpr uint32_t kQeventAnswer = 64;

uint32_t get32(const uint8_t* p) { return qv::get_le32(p); }
void put32(uint8_t* p, uint32_t v) { qv::put_le32(p, v); }

rsrc_class_ctrl* class_of(const ctb* c) { return rsrc_class_ctrl_ptrs[c->class_index]; }

// One answer of the command in slot 0: the fixed part of `size` bytes, the
// registration id at 16, marked last when `last`.
uint8_t* answer(ctb* c, uint32_t size, uint32_t error, ced* data, bool last) {
    uint8_t* r = mcprsp_d_common(c, 0, 1, size, error, nullptr, data, last ? 1 : 0, 0);
    mcp_free_ced(data);
    put32(r + 16, get32(reg_record(c) + kRegId));
    if (last) put32(r + 12, get32(r + 12) | 0x1);
    return r;
}

uint32_t attr_index_of(const ctb* c) {
    const uint8_t* rec = reg_record(c);
    const rsrc_class_ctrl* rc = class_of(c);
    uint32_t n = 0;
    const CdbDattr* a = inst_dattrs(rc, static_cast<char>(rec[kRegKind]), &n);
    const uint32_t id = get32(rec + kRegAttr);
    for (uint32_t i = 0; i < n; ++i)
        if (a[i].attr_id == id) return i;
    return id < n ? n : id;
}

void done_with(ctb* c) {
    if (!(c->flags & kCtbRegistered)) free_ctb_check(c);
}

// ---- register -----------------------------------------------------------------

void cmd_pre_register(ctb* c) {
    c->flags &= ~kCtbPreStep;
    uint8_t* rec = reg_record(c);
    put32(rec + kRegCtbIndex, c->index & 0xFFFF);
    const bool peer = c->client == nullptr || c->client->fd < 0;
    const bool subdivided_class = (c->flags & kCtbClassCmd) && (c->flags & kCtbSubdivided);
    // The handles a registration by handle names go through its event
    // resource list, which lists them for the local step.
    std::vector<rhcb*> named;
    if (get32(rec + kRegCode) == kCodeRegHandle) {
        if (auto* l = static_cast<rhcl*>(c->lists[0])) {
            for (uint32_t i = 0; i < l->count; ++i) named.push_back(l->e[i].cb);
            l->count = 0;  // the references stay with `named` until listed
            free_rhcl(l);
            c->lists[0] = nullptr;
        }
    }
    auto list_named = [&named](ctb* reg) {
        if (!named.empty()) {
            reg_add_refresh_event_rsrc_list(reg, named.data(), static_cast<uint32_t>(named.size()),
                                            1, 0);
            cci_charge_command_more(reg, named.size() * kRegEntryCost);
        }
        for (rhcb* cb : named) --cb->refs;
        named.clear();
    };
    // A repeated id widens the first registration (clients rely on it);
    // a subdivided class registration is never widened.
    const bool fresh = subdivided_class || reg_check_for_prior_reg(c, rec) != 0;
    if (!fresh && !named.empty()) list_named(reg_get_reg_ctb(c->client, get32(rec + kRegId), -1));
    if (fresh) {
        ced* error = nullptr;
        const uint32_t rc = reg_register(c, rec, &error);
        if (rc != 0) {
            for (rhcb* cb : named) --cb->refs;
            if (c->client != nullptr && !peer)
                answer(c, kRegAnswer, rc, error, true);
            else
                mcp_free_ced(error);
            done_with(c);
            return;
        }
        list_named(c);
        const bool listed = c->lists[0] != nullptr || c->lists[1] != nullptr;
        if (listed || (c->flags & kCtbClassCmd)) {
            if (c->flags & kCtbClassCmd) c->flags |= kCtbProcessLocally;
            if (!(c->flags & kCtbOnRoutingQ)) {
                c->flags |= kCtbOnRoutingQ;
                queue_append(routing_queue, c, &ctb::rt_next);
            }
        } else if (get32(rec + kRegCode) == kCodeRegSelect) {
            // A selection that names no known node follows no match set.
            const auto* nodes = static_cast<const NodeRangeList*>(c->node_list);
            if ((c->flags & kCtbSingleNode) || nodes == nullptr || nodes->count != 0) {
                cmdu_make_sami_cmd(c, (get32(rec + kRegOpts) & 0x8) != 0, 0, false,
                                   reg_selection(c));
                c->flags |= kCtbSelectAndMonitor;
            } else {
                MCD_TRACE(TRC_REG, 1, "reg: ctb %u targets no node\n", c->index & 0xFFFF);
            }
        } else {
            // By handle: listing the handles queued it.
            MCD_TRACE(TRC_REG, 1, "reg: ctb %u listed its handles\n", c->index & 0xFFFF);
        }
    }
    if (c->client != nullptr && !peer) answer(c, kRegAnswer, 0, nullptr, true);
    done_with(c);
}

// A registration's entry whose resource is served by the node it moved to:
// the registration follows it there (or is told so), and the entry is done
// here.  False when the resource is (again) to be watched here.
bool redirect_entry(ctb* c, RhclEntry& e, rsrc_inst* ri) {
    if (!inst_moved_away(ri)) return false;
    cmdu_redirect_reg_cmd(c, ri->redirect_node, e.cb);
    e.w1 |= kEntryAnswered;
    return true;
}

// Denied resources get their event and leave; the others are linked and
// their monitoring started.
void cmd_register_local_cmplt(ctb* c) {
    rsrc_class_ctrl* cls = class_of(c);
    const uint8_t* rec = reg_record(c);
    const char kind = static_cast<char>(rec[kRegKind]);
    const uint32_t index = attr_index_of(c);
    uint8_t refresh = 0;
    if ((c->flags & kCtbClassCmd) && (c->flags & kCtbRepeatedReg)) {
        c->flags &= ~kCtbRepeatedReg;
        refresh = 3;
    }
    const bool denied = acl_check(c, nullptr) != 0;
    std::vector<var_inst*> insts;
    std::vector<qv_resource_handle_t> refused;
    std::vector<rsrc_inst*> moved;
    if (c->flags & kCtbClassCmd) {
        // The class moved while its caching was asked for: the registration
        // follows it, as a resource's does.
        rsrc_inst* self = inst_get_class_inst(cls);
        if (!denied && inst_moved_away(self)) {
            cmdu_redirect_reg_cmd(c, self->redirect_node, nullptr);
            moved.push_back(self);
        } else if (rsrc_inst* ri = inst_class_inst_unless(cls, denied, &refused)) {
            // A repeated id processes the registration again: linked once
            // more, every change of the class's attribute was one event
            // more, and the 65,535th link ended the hub.
            var_inst* vi = inst_find_var_inst(ri, index);
            if (!reg_class_inst_linked(c, vi, refresh)) {
                vi->pend_assign = refresh;
                insts.push_back(vi);
            }
        }
        c->flags |= kCtbClassRegDone;
    } else if (auto* l = static_cast<rhcl*>(c->lists[0])) {
        const bool by_selection = get32(rec + kRegCode) == kCodeRegSelect;
        for (uint32_t i = l->w2; i < l->w1 && i < l->count; ++i) {
            RhclEntry& e = l->e[i];
            if (e.cb == nullptr || (e.w1 & kEntryAnswered)) continue;
            if (by_selection && (e.cb->flags & (kRhUndefined | kRhStale))) continue;
            if (denied) {
                refused.push_back(e.cb->handle);
                continue;
            }
            rsrc_inst* ri = inst_get_rsrc_inst(cls, kind, e.cb);
            // Moved while its caching was asked for: the registration
            // follows it, and the caching asked for here goes.
            if (redirect_entry(c, e, ri)) {
                moved.push_back(ri);
                continue;
            }
            var_inst* vi = inst_find_var_inst(ri, index);
            const uint32_t f = e.w1 & 0x1C0;
            vi->pend_assign = f & 0x40 ? 1 : f & 0x80 ? 2 : f & 0x100 ? 3 : refresh;
            insts.push_back(vi);
        }
        l->w2 = l->w1;
        if (l->w2 >= l->count) {
            free_rhcl(l);
            c->lists[0] = nullptr;
        }
    }
    for (const qv_resource_handle_t& h : refused) {
        evgen_err_event_notify(c, &h, 0x40010, kMsgNoAccess, nullptr, nullptr, 0, nullptr, 0);
        if (!(c->flags & kCtbClassCmd)) reg_unlink_from_erl(c, &h, 1, 0);
    }
    if (const std::vector<uint32_t> ids = reg_pattr_ids(c); !ids.empty()) {
        for (rsrc_inst* ri : moved) {
            ri->batch = nullptr;
            inst_request_stop_pattr_caching(ri, 1, static_cast<uint32_t>(ids.size()), ids.data());
        }
    }
    if (!refused.empty() || !moved.empty()) mcp_complete_response_queue();
    if (insts.empty()) return;
    var_inst* start = nullptr;
    uint32_t n = 0;
    reg_assgn_insts(c, insts.data(), static_cast<uint32_t>(insts.size()), &start, &n);
    if (n != 0) cmdu_start_monitor(1, cls->head.class_id, start, n);
}

// The instances whose persistent attributes a registration caches: the
// class's own for a class registration, else those of the local handle
// entries from `from` to `to` (without the entries with `skip_entry`, the
// instances with `skip_inst`), each once, chained through `batch` and
// marked in a batch until the caching requests clear the marks.
rsrc_inst* batch_insts(ctb* c, uint32_t from, uint32_t to, uint32_t skip_entry, uint16_t skip_inst,
                       uint32_t* members) {
    rsrc_class_ctrl* cls = class_of(c);
    *members = 0;
    if (c->flags & kCtbClassCmd) {
        rsrc_inst* ri = inst_get_class_inst(cls);
        ri->batch = nullptr;
        *members = 1;
        return ri;
    }
    const auto* l = static_cast<const rhcl*>(c->lists[0]);
    const char kind = static_cast<char>(reg_record(c)[kRegKind]);
    rsrc_inst* chain = nullptr;
    rsrc_inst** tail = &chain;
    for (uint32_t i = from; l != nullptr && i < to && i < l->count; ++i) {
        if (l->e[i].cb == nullptr || (l->e[i].w1 & skip_entry)) continue;
        rsrc_inst* ri = inst_get_rsrc_inst(cls, kind, l->e[i].cb);
        if (ri->flags & (skip_inst | kRiInBatch)) continue;
        ri->flags |= kRiInBatch;
        ri->batch = nullptr;
        *tail = ri;
        tail = &ri->batch;
        ++*members;
    }
    return chain;
}

// The wake-up of a registration waiting for its persistent attributes.
void cmd_send_pending_pac(void*, void* data, uint32_t) {
    auto* c = static_cast<ctb*>(data);
    c->flags &= ~kCtbWaitsForCaching;
    if (c->flags & kCtbRegistered) {
        cmd_register_local_cmplt(c);
        return;
    }
    // Ended meanwhile: the caching it asked for is released again.
    const auto* l = static_cast<const rhcl*>(c->lists[0]);
    uint32_t members = 0;
    rsrc_inst* chain = batch_insts(c, l != nullptr ? l->w2 : 0, l != nullptr ? l->w1 : 0,
                                   kEntryAnswered, 0, &members);
    const std::vector<uint32_t> ids = reg_pattr_ids(c);
    inst_request_stop_pattr_caching(chain, members, static_cast<uint32_t>(ids.size()), ids.data());
    if (!(c->flags & kCtbOnRoutingQ)) free_ctb_check(c);
}

void cmd_register_local(ctb* c) {
    if (!(c->flags & kCtbRegistered)) {
        free_ctb_check(c);
        return;
    }
    rsrc_class_ctrl* cls = class_of(c);
    const char kind = static_cast<char>(reg_record(c)[kRegKind]);
    auto* l = static_cast<rhcl*>(c->lists[0]);
    if (!(c->flags & kCtbClassCmd) && l == nullptr) {
        MCD_TRACE(TRC_REG, 1, "reg: ctb %u has no local handles\n", c->index & 0xFFFF);
        return;
    }
    // A peer registers here only what this node serves now: a mark that
    // the resource moved away is out of date.
    if (c->client != nullptr && c->client->fd < 0) {
        if (c->flags & kCtbClassCmd) {
            inst_reset_redir_state(inst_get_class_inst(cls));
        } else {
            for (uint32_t i = l->w1; i < l->count; ++i)
                if (l->e[i].cb != nullptr && !(l->e[i].w1 & kEntryAnswered))
                    inst_reset_redir_state(inst_get_rsrc_inst(cls, kind, l->e[i].cb));
        }
    }
    // A resource that moved to a node still up gets the registration
    // redirected there, and its entry is done here; a class that moved so
    // takes the whole registration there, and nothing is cached or watched
    // here (one waiting for its caching is the completion's to redirect).
    if (c->flags & kCtbClassCmd) {
        rsrc_inst* self = inst_get_class_inst(cls);
        if (!(c->flags & kCtbWaitsForCaching) && inst_moved_away(self)) {
            cmdu_redirect_reg_cmd(c, self->redirect_node, nullptr);
            c->flags |= kCtbClassRegDone;
            mcp_complete_response_queue();
            return;
        }
    } else {
        bool told = false;
        for (uint32_t i = l->w1; i < l->count; ++i)
            if (l->e[i].cb != nullptr && !(l->e[i].w1 & kEntryAnswered))
                told |= redirect_entry(c, l->e[i], inst_get_rsrc_inst(cls, kind, l->e[i].cb));
        if (told) mcp_complete_response_queue();
    }
    // A class registration that already watches its class (a repeated id)
    // holds its caching: asked again, the count never fell back to 0.
    if ((c->flags & kCtbClassCmd) && !(c->flags & kCtbWaitsForCaching) && c->ereg != nullptr &&
        static_cast<const ereg*>(c->ereg)->used != 0 &&
        reg_class_inst_linked(c, inst_find_var_inst(inst_get_class_inst(cls), attr_index_of(c)),
                              0)) {
        cmd_register_local_cmplt(c);
        return;
    }
    uint32_t members = 0;
    rsrc_inst* chain = batch_insts(c, l != nullptr ? l->w1 : 0, l != nullptr ? l->count : 0,
                                   kEntryAnswered, kRiRedirected, &members);
    if (!(c->flags & kCtbClassCmd)) {
        for (rsrc_inst* ri = chain; ri != nullptr; ri = ri->batch) ri->flags &= ~kRiInBatch;
        l->w1 = l->count;
    }
    const std::vector<uint32_t> ids = reg_pattr_ids(c);
    if (c->flags & kCtbWaitsForCaching) {
        // Handles that came while the registration waits for its caching
        // are linked by the one completion with the others, and released
        // with them: they take their caching now, and the completion also
        // waits for their enables (the class's count of outstanding ones).
        if (!(c->flags & kCtbClassCmd) && !ids.empty() && members != 0)
            inst_request_pattr_caching(chain, members, kind == 'D' ? 'P' : 'p',
                                       static_cast<uint32_t>(ids.size()), ids.data());
        return;
    }
    if (!ids.empty() && members != 0 &&
        inst_request_pattr_caching(chain, members, kind == 'D' ? 'P' : 'p',
                                   static_cast<uint32_t>(ids.size()), ids.data()) != 0) {
        c->flags |= kCtbWaitsForCaching;
        sched_wait(cmd_send_pending_pac, cls, c);
        return;
    }
    cmd_register_local_cmplt(c);
}

// ---- query event ------------------------------------------------------------------

void cmd_qevent(ctb* c, ctb* reg);

// The first step: the client's registration with the identifier.
void cmd_pre_qevent(ctb* c) {
    c->flags &= ~kCtbPreStep;
    uint8_t* rec = reg_record(c);
    ctb* reg = reg_get_reg_ctb(c->client, get32(rec + kRegId), 0);
    if (reg == nullptr || reg->ereg == nullptr) {
        answer(c, kQeventAnswer, kErrRegUnknownId,
               mcp_make_ced(c->msg_locale, kMsgUnknownRegId, ""), true);
        free_ctb_check(c);
        return;
    }
    const uint8_t* reg_rec = reg_record(reg);
    put32(rec + 16, reg->index & 0xFFFF);
    put32(rec + 20, reg_rec[kRegKind]);
    put32(rec + 24, get32(reg_rec + kRegAttr));
    cmd_qevent(c, reg);
}

// The local step, with the registration the first found: each watched
// resource is evaluated now; the answers carry how many events each gave.
void cmd_qevent(ctb* c, ctb* reg) {
    const auto* e = static_cast<const ereg*>(reg->ereg);
    std::vector<var_inst*> insts;
    for (uint16_t i = 0; i < e->capacity; ++i)
        if (e->preds[i].vi != nullptr) insts.push_back(e->preds[i].vi);
    if (insts.empty()) {
        uint8_t* r = answer(c, kQeventAnswer, 0, nullptr, true);
        put32(r + 56, 0);
        put32(r + 60, 0);
    }
    for (size_t i = 0; i < insts.size(); ++i) {
        var_inst* vi = insts[i];
        uint32_t events = 0;
        if (vi->ri->flags & kRiRedirected) {
            uint8_t* r =
                answer(c, kQeventAnswer, 0x40014,
                       mcp_make_ced(c->msg_locale, 156, "s",
                                    c->client->node_name != nullptr ? c->client->node_name : ""),
                       i + 1 == insts.size());
            put32(r + 56, 0);
            continue;
        }
        vi->work = nullptr;
        events =
            static_cast<uint32_t>(evgen_eval(vi, static_cast<int32_t>(reg->index & 0xFFFF), 1));
        uint8_t* r = answer(c, kQeventAnswer, 0, nullptr, i + 1 == insts.size());
        put32(r + 56, events);
        put32(r + 60, 0);
    }
    free_ctb_check(c);
}

// ---- unregister -----------------------------------------------------------------------

void cmd_unreg(ctb* c) {
    const uint32_t id = get32(reg_record(c) + kRegId);
    var_inst* stop = nullptr;
    rsrc_inst* pattr = nullptr;
    uint32_t stops = 0, pattrs = 0;
    ctb* reg = reg_unreg_event(c->client, id, &stop, &stops, &pattr, &pattrs);
    const bool peer = c->client == nullptr || c->client->fd < 0;
    if (reg != nullptr) {
        // The nodes it was sent to unregister it too.
        cmdu_make_runreg_cmd(reg);
        reg->flags &= ~kCtbRegistered;
        if (stops != 0) cmdu_stop_monitor(1, reg->class_index, stop, stops);
        const std::vector<uint32_t> ids = reg_pattr_ids(reg);
        inst_request_stop_pattr_caching(pattr, pattrs, static_cast<uint32_t>(ids.size()),
                                        ids.data());
        if (reg->flags & kCtbSelectAndMonitor) cmdu_make_sami_cmd(reg, false, 0, false, nullptr);
        if (reg->owner != nullptr) ctb_ring_remove(reg);
        reg->client = nullptr;
        // One still on the routing queue is released by the routing pass.
        if (!(reg->flags & kCtbOnRoutingQ)) free_ctb_check(reg);
    }
    if (!peer) {
        answer(c, kRegAnswer, reg != nullptr ? 0 : kErrRegUnknownId,
               reg != nullptr ? nullptr : mcp_make_ced(c->msg_locale, kMsgUnknownRegId, ""), true);
    }
    free_ctb_check(c);
}

}  // namespace

ctb* cmdu_make_sami_cmd(ctb* reg, bool keep, int node, bool update, const char* selection) {
    const uint32_t index = reg->index & 0xFFFF;
    const uint32_t len =
        sami_cmd_len(selection != nullptr ? static_cast<uint32_t>(std::strlen(selection)) : 0);
    // Carried like the registration's commands: its locale, user, scope
    // and routing.
    ctb* c =
        alloc_ctb(1, reg->locale, reg->locale_len, reg->identity,
                  kCtbDaemonMade | (reg->flags & (kLccbScopes | kCtbSubdivided | kCtbGlobalized)));
    c->parent = -1;
    c->pver = kDaemonProtocolVersion;
    c->kind = selection != nullptr ? kCmdKindSami : kCmdKindUnsami;
    c->class_index = reg->class_index;
    c->cmd_count = 1;
    if (node < 0) {
        c->flags |= kCtbProcessLocally;
        c->outstanding = 1;
    } else if (node > 0) {
        c->flags |= kCtbSingleNode;
        c->node_list = reinterpret_cast<void*>(static_cast<uintptr_t>(node));
    } else if (reg->flags & kCtbSingleNode) {
        c->flags |= kCtbSingleNode;
        c->node_list = reg->node_list;
    } else if (const auto* l = static_cast<const NodeRangeList*>(reg->node_list);
               l != nullptr && (reg->flags & kCtbSubdivided)) {
        // A subdivided registration's own target; the class's nodes otherwise.
        const size_t bytes = node_range_list_bytes(l->count);
        c->node_list = monitord_malloc(bytes);
        std::memcpy(c->node_list, l, bytes);
    }
    uint8_t* body = mcp_get_next_cmd_buf(c, len, 1);
    put_sami_cmd(body, len, index, reg->seq,
                 (keep ? 0 : kSamiCmdNoKeepReg) | (update ? kSamiCmdUpdate : 0), selection);
    c->flags |= kCtbOnRoutingQ;
    queue_append(routing_queue, c, &ctb::rt_next);
    MCD_TRACE(TRC_REG, 1, "reg: ctb %u: ctb %u kind %u (keep %d, node %d, update %d)\n", index,
              c->index & 0xFFFF, c->kind, keep ? 1 : 0, node, update ? 1 : 0);
    return c;
}

// The selection the manager follows: the rewritten one (second entry).
const char* reg_selection(const ctb* c) {
    const xcb* x = c->cmd_list;
    return x != nullptr && x->used > 1 && x->e[1].buf != nullptr
               ? static_cast<const char*>(x->e[1].buf)
               : "";
}

// Peer unregister (kind 10).
void cmd_punreg(ctb* c) {
    reg_punreg_event(c);
    // This node's share; other nodes' blocks hold theirs until sent.
    if (c->outstanding > 0) --c->outstanding;
    free_ctb_check(c);
}

bool reg_processes(const ctb* c) {
    return c->kind == 1 || c->kind == kCmdKindSami || c->kind == kCmdKindUnsami ||
           c->kind == kCmdKindUnregister || c->kind == 10 || c->kind == 11;
}

void cmd_reg_process(ctb* c) {
    MCD_TRACE(TRC_REG, 1, "reg: ctb %u kind %u flags 0x%08x\n", c->index & 0xFFFF, c->kind,
              c->flags);
    switch (c->kind) {
        case 1:
            if (c->flags & kCtbPreStep) {
                cmd_pre_register(c);
            } else {
                cmd_register_local(c);
            }
            break;
        case 11:
            cmd_pre_qevent(c);
            break;
        case kCmdKindSami:
            cmd_sami(c);
            break;
        case kCmdKindUnsami:
            cmd_unsami(c);
            break;
        case kCmdKindUnregister:
            cmd_unreg(c);
            break;
        default:
            cmd_punreg(c);
            break;
    }
}
