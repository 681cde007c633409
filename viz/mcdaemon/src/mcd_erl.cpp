// The event resource list of a registration: the resources it covers now,
// with the refresh generation that confirms them and the pending bits that
// make the first event after an assignment carry its flags.  Removing
// resources makes one partial unregistration for those that were listed,
// which unlinks them from their instances (with a final event unless it is
// silent) and stops their monitoring.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcd_ereg.h"
#include "mcd_handles.h"
#include "mcd_peerloss.h"
#include "mcd_sami.h"

namespace {

// An element carries at most one of these three marks at a time, and the pending count of its ereg
// is the number of elements whose mark is not 0. Whoever sets or clears a mark has to keep that
// count in step.
constexpr uint8_t kPendAssign = 0x01;
constexpr uint8_t kPendAssignNew = 0x02;
constexpr uint8_t kPendError = 0x04;
constexpr uint32_t kPunregBody = 24;

uint32_t get32(const uint8_t* p) { return qv::get_le32(p); }

ereg* reg_of(const ctb* c) {
    auto* e = static_cast<ereg*>(c->ereg);
    MCD_ASSERT(e != nullptr && e->eye == kEregEye, c->index, 0, "registration block");
    return e;
}

// The tree takes whole elements on insertion but a bare handle here. On a hit rst_find replaces
// the key with the stored element, which is why the result is read back from `key`.
erl_elem* find(const ereg* e, const qv_resource_handle_t* h) {
    void* key = const_cast<qv_resource_handle_t*>(h);
    return rst_find(const_cast<McdRst*>(&e->tree), &key) == 1 ? static_cast<erl_elem*>(key)
                                                              : nullptr;
}

// Takes the element out of tree, list and counts, but neither frees it nor drops its reference on
// the rhcb. Both stay with the caller, which hands them to a partial unregistration or releases
// them itself.
void unlink_elem(ereg* e, erl_elem* x) {
    void* key = x;
    MCD_ASSERT(rst_delete(&e->tree, &key) == 1 && key == x, e->count, 0, "list element");
    list_unlink(x, e->erl_head, e->erl_tail);
    --e->count;
    if (x->pending & (kPendAssign | kPendAssignNew)) --e->pending;
    if (x->pending & kPendError) --e->pending;
}

// Appends an entry with a reference of its own. A full list is replaced by one with `room` more
// places: capacity 4 and room 3 give 7. `room` must not be 0, or the write below would have no
// place to go.
void add_entry(rhcl** list, rhcb* cb, uint32_t flags, uint16_t node, uint32_t room) {
    rhcl* l = *list;
    if (l == nullptr || l->count == l->capacity) {
        rhcl* grown = alloc_rhcl((l != nullptr ? l->capacity : 0) + room);
        if (l != nullptr) {
            std::memcpy(grown->e, l->e, l->count * sizeof(RhclEntry));
            grown->count = l->count;
            // w1 and w2 mark how far the local registration step has come in this list. Lost in
            // the move, entries already handled would be processed again.
            grown->w1 = l->w1;
            grown->w2 = l->w2;
            // The references moved with the copied entries, so the old list is emptied first and
            // its release finds none to give back.
            l->count = 0;
            free_rhcl(l);
        }
        *list = l = grown;
    }
    ++cb->refs;
    l->e[l->count++] = {cb, flags, static_cast<uint32_t>(node)};
}

}  // namespace

uint32_t erl_count(const ctb* c) { return reg_of(c)->count; }
uint8_t erl_generation(const ctb* c) { return reg_of(c)->generation; }
const erl_elem* erl_find(const ctb* c, const qv_resource_handle_t* h) { return find(reg_of(c), h); }

namespace {

// The registration's domain, or none.
const DcfgDomain* domain_of_reg(const ctb* c) {
    // With both scope flags set the SR domain wins. With neither there is no domain, and the
    // callers then treat every resource as local.
    return (c->flags & kLccbScopeSR)   ? &cluster_domain_info[DOM_SR]
           : (c->flags & kLccbScopeDM) ? &cluster_domain_info[DOM_DD]
                                       : nullptr;
}

uint32_t here_in(const DcfgDomain* dom) {
    return dom == &cluster_domain_info[DOM_SR] ? static_cast<uint32_t>(node_number_SR)
                                               : dom->local_node_num;
}

// The node a registration's new resource goes to: the node its handle
// names (a globalized registration's: where its instance moved), 0xFFFF
// for this one or none known.
uint16_t serving_node(const ctb* c, const DcfgDomain* dom, const rhcb* cb) {
    if (dom == nullptr) return 0xFFFF;
    uint16_t node = 0xFFFF;
    if (c->flags & kCtbGlobalized) {
        const rsrc_inst* ri = rh_get_inst(const_cast<rhcb*>(cb));
        if (ri != nullptr && (ri->flags & kRiRedirected)) node = ri->redirect_node;
    } else if (const auto* h = reinterpret_cast<const uint8_t*>(&cb->handle);
               qv::get_le16(h) & 0x4000) {
        node = get_node_num_from_ID(dom, qv::get_le32(h + 8), qv::get_le32(h + 4));
    }
    // This node's own number becomes 0xFFFF too, so the caller has one value to test for the local
    // list.
    return node == here_in(dom) ? 0xFFFF : node;
}

// Whether a refresh of node `id` (0 this one) covers a resource: those its
// handle does not place on a node are everyone's.
bool of_node(const qv_resource_handle_t& h, uint64_t id) {
    if (!(h.header_halves[0] & 0x4000)) return true;
    return (uint64_t{h.id.id1} << 32 | h.id.id2) == (id == 0 ? node_ID : id);
}

}  // namespace

// Lists resources that are new and confirms those already there. The type decides the mark and
// whether an entry is queued for monitoring. The flag bits count for type 4 alone: 1 opens a new
// generation before the additions, 2 removes what was not confirmed after them. The result counts
// new resources, not confirmed ones.
int reg_add_refresh_event_rsrc_list(ctb* c, rhcb** elements, uint32_t n, int type, int flags,
                                    uint64_t node_id) {
    ereg* e = reg_of(c);
    const DcfgDomain* dom = domain_of_reg(c);
    if (type == 4 && (flags & 1)) {
        // The generation is 8 bits wide. At 255 it restarts at 2 and every listed element is set
        // to 1, so that the elements still compare as older until this refresh confirms them. A
        // plain increment would give 0, and nothing would look out of date.
        if (e->generation == 255) {
            e->generation = 2;
            for (erl_elem* x = e->erl_head; x != nullptr; x = x->next) x->generation = 1;
        } else {
            ++e->generation;
        }
    }
    int added = 0;
    for (uint32_t i = 0; i < n; ++i) {
        rhcb* cb = elements[i];
        erl_elem* x = find(e, &cb->handle);
        if (x != nullptr) {
            // A repeated resource takes no second reference and no new entry, and a mark it still
            // has stays. This also covers a handle that occurs twice in `elements`.
            x->generation = e->generation;  // confirmed, nothing more
            continue;
        }
        x = static_cast<erl_elem*>(monitord_malloc_clear(sizeof(erl_elem)));
        x->handle = cb->handle;
        x->cb = cb;
        void* key = x;
        rst_insert(&e->tree, &key);
        // This reference belongs to the element. add_entry takes another for the queued entry, so
        // the element keeps the rhcb when the entry is released.
        ++cb->refs;
        x->generation = e->generation;
        list_append(x, e->erl_head, e->erl_tail);
        ++e->count;
        ++added;
        // Type 0 stops at the listing: no entry, no mark, and no queueing of the registration
        // below.
        if (type == 0) continue;
        // Types 2 and 4 give mark 0x01 and entry flag 0x40, type 3 gives 0x02 and 0x80, others
        // give 0 for both. cmd_register_local_cmplt turns 0x40 into pend_assign 1 and 0x80 into 2;
        // without a flag it uses its own refresh value.
        const uint8_t mark = type == 2 || type == 4 ? kPendAssign : type == 3 ? kPendAssignNew : 0;
        const uint32_t entry = mark == kPendAssign ? 0x40 : mark == kPendAssignNew ? 0x80 : 0;
        const uint16_t node = serving_node(c, dom, cb);
        // List 0 is processed here, list 1 goes to other nodes. Room for n entries means that each
        // list grows at most once in a call.
        add_entry(reinterpret_cast<rhcl**>(&c->lists[node == 0xFFFF ? 0 : 1]), cb, entry, node, n);
        x->pending = mark;
        if (mark != 0) ++e->pending;
    }
    // The queue is linked through the block's own rt_next, so a block already on it must not be
    // appended again. The entries just added are then found by the pass that is still to come.
    if (added != 0 && type != 0 && !(c->flags & kCtbOnRoutingQ)) {
        c->flags |= kCtbOnRoutingQ;
        queue_append(routing_queue, c, &ctb::rt_next);
    }
    // This must follow the loop above, since until then the confirmed elements still have the old
    // generation and would be removed as well.
    if (type == 4 && (flags & 2)) reg_delete_from_erl(c, 4, 1, node_id);
    return added;
}

// Handles that are not listed are skipped, and so is the second of two equal ones, as the first
// has unlinked the element by then. When nothing was found no command is made.
void reg_remove_from_event_rsrc_list(ctb* c, const qv_resource_handle_t* handles, uint32_t n,
                                     int reason) {
    MCD_ASSERT(n != 0, c->index, 0, "nothing to remove");
    ereg* e = reg_of(c);
    if (e->count == 0) return;
    std::vector<erl_elem*> gone;
    for (uint32_t i = 0; i < n; ++i) {
        erl_elem* x = find(e, &handles[i]);
        if (x == nullptr) continue;
        unlink_elem(e, x);
        gone.push_back(x);
    }
    if (gone.empty()) return;
    // The command takes over the elements and frees them; `gone` must not be used after this.
    cmdu_make_punreg_cmd(c, gone.data(), static_cast<uint32_t>(gone.size()), reason);
}

// A pseudo-client with a negative fd stands for a peer daemon. The handles are then sent instead
// of being removed here, and `reason` does not go with them.
void reg_unlink_from_erl(ctb* c, const qv_resource_handle_t* handles, uint32_t n, int reason) {
    if (c->client != nullptr && c->client->fd < 0) {
        cmdu_send_rh_to_unlink_from_erl(c, handles, n);
        return;
    }
    reg_remove_from_event_rsrc_list(c, handles, n, reason);
}

// Sets (op 0) or clears (op 1) the refresh mark and returns the state before; another op just
// reads it. A class registration has no elements, so it uses one flag in the ereg and ignores `h`.
// For an unlisted handle the result is -1.
int reg_set_refresh_state(ctb* c, const qv_resource_handle_t* h, int op) {
    ereg* e = reg_of(c);
    if (c->flags & kCtbClassCmd) {
        const int was = e->flags & kEregClassRefresh;
        if (op == 0) e->flags |= kEregClassRefresh;
        if (op == 1) e->flags &= static_cast<uint16_t>(~kEregClassRefresh);
        return was;
    }
    erl_elem* x = find(e, h);
    if (x == nullptr) return -1;
    const int was = x->pending;
    // The error mark replaces an assignment mark, so the count grows only if the element had none.
    // Example: pending 0x01 becomes 0x04 with the count unchanged and 1 returned; op 1 then lowers
    // the count by one and returns 4.
    if (op == 0 && !(x->pending & kPendError)) {
        if (!(x->pending & (kPendAssign | kPendAssignNew))) ++e->pending;
        x->pending = kPendError;
    } else if (op == 1) {
        if (x->pending & (kPendAssign | kPendAssignNew)) --e->pending;
        if (x->pending & kPendError) --e->pending;
        x->pending = 0;
    }
    return was;
}

// ---- partial unregistration -------------------------------------------------

ctb* cmdu_make_punreg_cmd(ctb* reg, erl_elem** links, uint32_t n, int reason) {
    ctb* c = alloc_ctb(1, reg->locale, reg->locale_len, reg->identity, kCtbDaemonMade);
    c->parent = -1;
    c->kind = 10;
    c->class_index = reg->class_index;
    c->flags |= reg->flags & (kCtbSubdivided | kCtbGlobalized | 0xE0000000u);
    c->cmd_count = 1;
    auto* body = static_cast<uint8_t*>(monitord_malloc_clear(kPunregBody));
    qv::put_le32(body, kPunregBody);
    // punreg_registration reads the registration's index back at 12, and punreg_reason the reason
    // at 16.
    qv::put_le32(body + 12, reg->index & 0xFFFF);
    qv::put_le32(body + 16, static_cast<uint32_t>(reason));
    alloc_cmd_list(c, body, kPunregBody, 1);
    // Each link goes to the node serving its resource: other nodes' links
    // to the remote list (sent to them), this node's and unknown ones' to
    // the local list.
    const DcfgDomain* dom = domain_of_reg(reg);
    const uint32_t here = dom != nullptr ? here_in(dom) : 0;
    std::vector<uint16_t> nodes(n, 0xFFFF);
    uint32_t remote = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const erl_elem* e = links[i];
        uint16_t node = 0xFFFF;
        if (reg->flags & kCtbGlobalized) {
            // A globalized registration's handles do not tell where it was sent, so the number
            // noted by reg_update_erl_node_numbers decides. 0 means that none was noted, and the
            // link counts as local.
            if (e->node != 0) node = e->node;
        } else if (const auto* h = reinterpret_cast<const uint8_t*>(&e->handle);
                   dom != nullptr && (qv::get_le16(h) & 0x4000)) {
            // The handle names the node that serves the resource.
            node = get_node_num_from_ID(dom, qv::get_le32(h + 8), qv::get_le32(h + 4));
        }
        // `here` is 0 without a domain and means nothing then, so the missing domain is tested
        // first and makes every link local.
        if (dom == nullptr || node == here) node = 0xFFFF;
        nodes[i] = node;
        if (node != 0xFFFF) ++remote;
    }
    // The first pass counted, so both lists get their exact size and an empty one stays null. With
    // n = 5 and remote = 2, the local list has 3 places and the other 2.
    rhcl* local = n > remote ? alloc_rhcl(n - remote) : nullptr;
    rhcl* others = remote != 0 ? alloc_rhcl(remote) : nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        // The link's reference passes to the entry.
        rhcl* l = nodes[i] == 0xFFFF ? local : others;
        l->e[l->count++] = {links[i]->cb, 0, nodes[i]};
        monitord_free(links[i]);
    }
    c->lists[0] = local;
    c->lists[1] = others;
    // This node's share counts as one outstanding block, which cmd_punreg takes off again when it
    // has processed the local list.
    c->outstanding = local != nullptr ? 1 : 0;
    if (others == nullptr) c->flags |= kCtbProcessLocally;
    c->flags |= kCtbOnRoutingQ;
    queue_append(routing_queue, c, &ctb::rt_next);
    MCD_TRACE(TRC_REG, 1, "reg: ctb %u unregisters %u resources of ctb %u (reason %d)\n",
              c->index & 0xFFFF, n, reg->index & 0xFFFF, reason);
    return c;
}

namespace {

// The registration a partial unregistration names at 12: the daemon's own
// by ctb index, a peer's by the id it registered under with its
// pseudo-client (never another session's registration).
ctb* punreg_registration(const ctb* c) {
    const xcb* x = c->cmd_list;
    if (x == nullptr || x->used == 0 || x->e[0].buf == nullptr || x->e[0].len < kPunregBody)
        return nullptr;
    const auto* body = static_cast<const uint8_t*>(x->e[0].buf);
    ctb* reg = reg_get_reg_ctb(c->client, get32(body + 12), 0);
    return reg != nullptr && reg->eye == kCtbEye && reg->ereg != nullptr ? reg : nullptr;
}

// Reads the body without a check: call it only after punreg_registration has returned a
// registration, which proves that the command and its 24 bytes are there.
int punreg_reason(const ctb* c) {
    return static_cast<int>(get32(static_cast<const uint8_t*>(c->cmd_list->e[0].buf) + 16));
}

// Resources another node watched for the registration: each gets the final
// event that node would have sent, without values.
void proxy_events(ctb* reg, int reason, const RhclEntry* entries, uint32_t n,
                  const char* node_name) {
    // Reasons 1 and 3 give 0xA0 and reason 2 gives 0x120. Any other reason is silent, as is a
    // registration whose client is gone.
    const uint32_t flags = reason == 1 || reason == 3 ? 0xA0 : reason == 2 ? 0x120 : 0;
    if (flags == 0 || reg->client == nullptr) return;
    uint32_t sent = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (entries[i].cb == nullptr) continue;
        evgen_err_event_notify(reg, &entries[i].cb->handle, 0, 0, nullptr, nullptr, flags,
                               node_name, 0);
        ++sent;
    }
    if (sent != 0) mcp_complete_response_queue();
}

}  // namespace

// The handles are only read; the list and its references stay with the caller.
void reg_proxy_punreg(ctb* punreg, rhcl* handles, const char* node_name) {
    ctb* reg = punreg_registration(punreg);
    if (reg == nullptr || handles == nullptr) return;
    MCD_TRACE(TRC_REG, 1, "reg: ctb %u: %u resources unregistered for node %s\n",
              reg->index & 0xFFFF, handles->count, node_name != nullptr ? node_name : "");
    proxy_events(reg, punreg_reason(punreg), handles->e, handles->count, node_name);
}

// Processes the local list of a partial unregistration: each resource's link gets its final event,
// is removed, and monitoring stops where no link is left. Without a registration or a local list
// there is nothing to do.
void reg_punreg_event(ctb* c) {
    ctb* reg = punreg_registration(c);
    auto* l = static_cast<rhcl*>(c->lists[0]);
    if (reg == nullptr || l == nullptr) return;
    ereg* e = reg_of(reg);
    const int reason = punreg_reason(c);
    // These are copies that take no references. They stay valid because the command's list holds
    // its own until after this call.
    std::vector<RhclEntry> elsewhere;  // watched by no link here
    const uint16_t final_flags = reason == 1 || reason == 3 ? 0x0011
                                 : reason == 2              ? 0x0021
                                                            : 0x0001;
    var_inst* stop = nullptr;
    var_inst** tail = &stop;
    uint32_t stops = 0;
    for (uint32_t i = 0; i < l->count; ++i) {
        // A resource may have no instance here. The search below is then skipped and the resource
        // goes to `elsewhere`.
        rsrc_inst* ri = rh_get_inst(l->e[i].cb);
        pred* p = nullptr;
        // Unlinked slots leave holes in the table, so the search runs over its capacity and not
        // over the number in use.
        for (uint16_t k = 0; ri != nullptr && k < e->capacity && p == nullptr; ++k)
            if (e->preds[k].vi != nullptr && e->preds[k].vi->ri == ri) p = &e->preds[k];
        if (p == nullptr) {
            elsewhere.push_back(l->e[i]);
            continue;
        }
        var_inst* vi = p->vi;
        // Reason 4 is the silent one: cmdu_undefine_not uses it for resources whose events were
        // sent before. Dead links and undefined variables get no final event either.
        if (reason != 4 && !(p->flags & kPredDead) && !(vi->flags & kViUndefined)) {
            p->flags |= final_flags;
            vi->work = nullptr;
            // The evaluation has to come before pred_unlink, while the link that carries the final
            // flags still belongs to the variable.
            evgen_eval(vi, static_cast<int32_t>(reg->index & 0xFFFF), 0);
        }
        // The link goes; monitoring stops when it was the last.
        pred_unlink(p);
        --e->used;
        ++daemon_cntrs[CNT_INSTS_UNASSIGNED];
        // Other registrations may watch the same variable, so a stop is asked for only when its
        // last link is gone. Those answered with 2 are chained and stopped by one command after
        // the loop.
        if (vi->preds_head == nullptr && inst_request_stop_monitor_var(vi, 'r') == 2) {
            chain_on(&tail, vi);
            ++stops;
        }
    }
    // The table goes with the last link. Pointer and capacity are reset together, because the
    // loops over `preds` are bounded by the capacity alone.
    if (e->used == 0) {
        monitord_free(e->preds);
        e->preds = nullptr;
        e->capacity = 0;
    }
    if (stops != 0) cmdu_stop_monitor(1, reg->class_index, stop, stops);
    if (reason != 0 && reason != 4 && !elsewhere.empty())
        proxy_events(reg, reason, elsewhere.data(), static_cast<uint32_t>(elsewhere.size()),
                     nullptr);
}

// ---- undefined resources ------------------------------------------------------

void inst_rsrc_undefined(rhcb* element) {
    // The flag is set even when there is no instance yet: a registration by selection whose entry
    // is still queued skips the resource because of it.
    element->flags |= kRhUndefined;
    if (rsrc_inst* ri = rh_get_inst(element)) inst_mark_var_insts(ri, 0, 0);
}

void cmdu_undefine_not(const qv_resource_handle_t* handles, uint32_t count) {
    if (count == 0) return;
    // The class is taken from the first handle alone, so all handles of a call must be of one
    // class. The mask drops the upper three bits: 0x4012 gives class 0x12.
    const uint16_t class_id = handles[0].header_halves[0] & 0x1FFF;
    MCD_ASSERT(class_id <= CDB_max_class_id && rsrc_class_ctrl_ptrs[class_id] != nullptr, class_id,
               count, "undefined resources of an unknown class");
    // The registrations by handle leave them; their events were sent when
    // the instances were marked undefined.
    std::vector<ctb*> regs;
    // The counter is wider than the 16-bit index, so the loop also ends when the highest index is
    // 0xFFFF. The registrations are collected first because unlinking allocates new control
    // blocks, which should not happen during the walk over the table.
    for (uint32_t i = 0; ctb_index_table != nullptr && i <= ctb_index_table->highest; ++i) {
        auto* c = static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(i)));
        if (c == nullptr || c->eye != kCtbEye || !(c->flags & kCtbRegistered) ||
            c->ereg == nullptr || c->class_index != class_id || c->cmd_list == nullptr)
            continue;
        // A registration by selection is left out here. Its resources leave through the match
        // reports that sami_apply handles.
        if (get32(reg_record(c) + kRegCode) != kCodeRegHandle || reg_of(c)->count == 0) continue;
        regs.push_back(c);
    }
    for (ctb* c : regs) reg_unlink_from_erl(c, handles, count, 4);
}

// ---- select-and-monitor reports ----------------------------------------------------

namespace {

// The client learns that its selection's match set could not be followed:
// one event without values for the registration.
void sami_error_event(ctb* c, uint32_t error) {
    MCD_TRACE(TRC_REG, 1, "reg: ctb %u: match set failed (%u)\n", c->index & 0xFFFF, error);
    struct Row {
        uint32_t number;
        int msg;
    };
    static constexpr Row kRows[] = {
        {0x4000D, 129},  // 2610-412 the manager terminated while enumerating
        {0x4000E, 130},  // 2610-413 an enumerate error
        {0x40010, 135},  // 2610-418 permission denied
        {0x40014, 156},  // 2610-426 not available on node %1$s
    };
    MCD_ASSERT(error >= kSamiErrRmGone && error <= kSamiErrMoved, error, c->index,
               "match report error");
    if (error == kSamiErrMoved && (c->flags & kCtbGlobalized)) {
        // Following the resources to their node is the peer daemons' work.
        MCD_TRACE(TRC_REG, 1, "reg: ctb %u: match set moved to another node\n", c->index & 0xFFFF);
        return;
    }
    // The error number is the index plus one, so the rows must keep the order of the error
    // constants. Error 1 gives 0x4000D and error 4 gives 0x40014; the event numbers have gaps and
    // cannot be computed from the error.
    const Row& row = kRows[error - 1];
    ced* data = nullptr;
    // This is the one message with an insert, the node name, so the other errors carry no data.
    if (error == kSamiErrMoved) {
        const char* node =
            c->client != nullptr && c->client->node_name != nullptr ? c->client->node_name : "";
        data = mcp_make_ced(c->msg_locale, row.msg, "s", node);
    }
    // The failure concerns the selection as a whole, so the event names the invalid handle instead
    // of a resource.
    evgen_err_event_notify(c, &invalid_resource_handle, row.number, row.msg, data, nullptr, 0,
                           nullptr, 0);
    mcp_free_ced(data);
    mcp_complete_response_queue();
}

// A match report of the registration's record: the resources join its list
// (the first set, newly matched, newly defined, a refresh) or leave it.
void sami_apply(sami* r, const uint8_t* handles, uint32_t count, uint32_t type, uint32_t error) {
    auto* c = static_cast<ctb*>(ptr_for_index(ctb_index_table, r->reg_index & 0xFFFF));
    // A control block's index can be in use again for another registration by the time a report
    // arrives. The sequence number given with the select-and-monitor command tells the two apart.
    if (c == nullptr || c->eye != kCtbEye || c->seq != r->reg_seq || c->ereg == nullptr ||
        !(c->flags & kCtbRegistered)) {
        MCD_TRACE(TRC_REG, 1, "reg: report %u for ended registration %u\n", type, r->reg_index);
        return;
    }
    if (error != 0) {
        sami_error_event(c, error);
        return;
    }
    if (type == kMatchUnassigned) {
        // The handles arrive as plain bytes, so they are copied into properly aligned objects
        // before they are used as handles.
        std::vector<qv_resource_handle_t> gone(count);
        if (count != 0) std::memcpy(gone.data(), handles, sizeof(qv_resource_handle_t) * count);
        if (count != 0) reg_remove_from_event_rsrc_list(c, gone.data(), count, 1);
        return;
    }
    std::vector<rhcb*> elements;
    for (uint32_t i = 0; i < count; ++i)
        elements.push_back(rh_find_or_add(r->rclass, handles + sizeof(qv_resource_handle_t) * i));
    // A refresh passes both flag bits: a new generation, then the removal of what the report did
    // not confirm. A refresh with no handles therefore removes the resources it covers instead of
    // doing nothing.
    reg_add_refresh_event_rsrc_list(c, elements.data(), count, static_cast<int>(type),
                                    type == kMatchRefresh ? 3 : 0);
}

// Exists for its initializer, which installs sami_apply as the report handler during static
// initialization. Order between source files is not defined there, so sami_apply_fn must not get
// its own value from a dynamic initializer.
const bool sami_apply_set = [] {
    sami_apply_fn = sami_apply;
    return true;
}();

}  // namespace

// ---- nodes joining and leaving ----------------------------------------------------------------

namespace {

// The node a handle says it belongs to (its node ID), or none.
bool handle_names(const qv_resource_handle_t& h, uint64_t id) {
    if (!(h.header_halves[0] & 0x4000)) return false;
    return (uint64_t{h.id.id1} << 32 | h.id.id2) == id;
}

}  // namespace

// Mode 4 removes what the last refresh left unconfirmed, mode 6 what belongs to a node that went.
// `punreg_kind` is the reason given to the partial unregistration. In mode 4 a node_id of 0 means
// this node; mode 6 compares the ID as it is.
int reg_delete_from_erl(ctb* c, int mode, int punreg_kind, uint64_t node_id, const char* node_name,
                        uint32_t node_number) {
    MCD_ASSERT(mode == 4 || mode == 6, c->index, static_cast<uint32_t>(mode), "erl delete mode");
    ereg* e = reg_of(c);
    // Collected elements go through a partial unregistration, which also removes the links and
    // stops the monitoring. For another node that went there is nobody to send one to, so the
    // event is made directly.
    const bool collect = mode == 4 || node_id == node_ID;
    std::vector<erl_elem*> collected;
    int deleted = 0;
    for (erl_elem* x = e->erl_head; x != nullptr;) {
        // Taken before the element is unlinked and perhaps freed.
        erl_elem* next = x->next;
        // With the registration at generation 6, an element still at 5 goes and one confirmed at 6
        // stays.
        const bool goes = mode == 4 ? x->generation < e->generation && of_node(x->handle, node_id)
                                    : handle_names(x->handle, node_id);
        if (goes) {
            unlink_elem(e, x);
            ++deleted;
            if (collect) {
                collected.push_back(x);
            } else {
                // The resource went with its node: the client hears of it
                // once, without values.
                evgen_err_event_notify(c, &x->handle, 0, 0, nullptr, nullptr, 0xA0, node_name,
                                       node_number);
                // No command takes over this element, so its reference and its memory are released
                // here.
                if (x->cb != nullptr && x->cb->refs > 0) --x->cb->refs;
                monitord_free(x);
            }
        }
        x = next;
    }
    if (!collected.empty())
        cmdu_make_punreg_cmd(c, collected.data(), static_cast<uint32_t>(collected.size()),
                             punreg_kind);
    return deleted;
}

// Notes the node a block was sent to, so that a later partial unregistration of a globalized
// registration finds it. The registration may have ended since, hence the checks of both eye
// fields.
void reg_update_erl_node_numbers(const smb* s) {
    ctb* c = s->owner;
    if (c == nullptr || c->eye != kCtbEye || c->ereg == nullptr) return;
    auto* e = static_cast<ereg*>(c->ereg);
    if (e->eye != kEregEye) return;
    if (c->flags & kCtbClassCmd) {
        e->node = s->node;
        return;
    }
    const rhcl* l = s->handles;
    for (uint32_t i = 0; l != nullptr && i < l->count; ++i) {
        if (l->e[i].cb == nullptr) continue;
        if (erl_elem* x = find(e, &l->e[i].cb->handle)) {
            x->node = s->node;
        } else {
            // Left the list while its block was on the way.
            MCD_TRACE(TRC_REG, 1, "reg: ctb %u: a handle sent to node %u is no longer listed\n",
                      c->index & 0xFFFF, s->node);
        }
    }
}

// Queues the listed resources of one node for sending to it. Marks and generations stay as they
// are, since the resources were listed before. A globalized registration is left out because its
// handles do not decide where it is served.
int reg_scan_event_rsrc_list_for_send(ctb* c, uint64_t node_id, uint16_t node_number) {
    if (c->flags & kCtbGlobalized) return 0;
    ereg* e = reg_of(c);
    int added = 0;
    for (erl_elem* x = e->erl_head; x != nullptr; x = x->next) {
        if (!handle_names(x->handle, node_id) || x->cb == nullptr) continue;
        // The whole list's count is enough room for every match, so the remote list grows at most
        // once here.
        add_entry(reinterpret_cast<rhcl**>(&c->lists[1]), x->cb, 0, node_number, e->count);
        ++added;
    }
    if (added != 0 && !(c->flags & kCtbOnRoutingQ)) {
        c->flags |= kCtbOnRoutingQ;
        queue_append(routing_queue, c, &ctb::rt_next);
    }
    return added;
}
