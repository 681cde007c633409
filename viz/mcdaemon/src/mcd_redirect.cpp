// Redirects: in a peer domain a resource of a globalized class may be
// served by another node than the one a command reached.  Its instance is
// marked moved with the serving node; commands that meet it are sent on
// to that node, and a command whose node cannot be reached is tried once
// more on this node after the redirect delay (-R).  Every redirect lowers a
// hop count; at 1 or 0 the next one stays here, so that no command circles
// between nodes.
#include "mcd_redirect.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "mcd_ereg.h"
#include "mcd_fetch.h"
#include "mcd_handles.h"
#include "mcd_inst.h"
#include "mcd_peerloss.h"
#include "mcd_trace.h"
#include "qv/timescale.h"

namespace {

constexpr uint32_t kRhEntryAnsweredBit = 0x1;
constexpr uint32_t kCtbRefreshReg = 0x8000;
constexpr uint32_t kSmbClassRedirected = 0x40;

// Slot 0 holds the elements processed on this node, slot 1 those that go to another one. The
// slot's address is returned, not the list, because append may put a larger list in its place.
rhcl** list_of(ctb* c, bool local) { return reinterpret_cast<rhcl**>(&c->lists[local ? 0 : 1]); }

// A missing or full list is replaced by one asked for with room for one entry more, so 4 used of 4
// becomes a request for 5. A pointer to the old list or its entries is dead afterwards. The
// element's reference count is not touched here; the caller raises it.
void append(rhcl** list, const RhclEntry& e) {
    rhcl* l = *list;
    if (l == nullptr || l->count == l->capacity) {
        rhcl* grown = alloc_rhcl((l != nullptr ? l->capacity : 0) + 1);
        if (l != nullptr) {
            for (uint32_t i = 0; i < l->count; ++i) grown->e[i] = l->e[i];
            grown->count = l->count;
            grown->w1 = l->w1;
            grown->w2 = l->w2;
            l->count = 0;  // the entries' references moved
            free_rhcl(l);
        }
        *list = l = grown;
    }
    l->e[l->count++] = e;
}

// The queue is linked through the command's own rt_next, so a command may stand on it only once. A
// command with several entries redirected in a row is queued by the first and merely found flagged
// by the others.
void queue_for_routing(ctb* c) {
    if (c->flags & kCtbOnRoutingQ) return;
    c->flags |= kCtbOnRoutingQ;
    queue_append(routing_queue, c, &ctb::rt_next);
}

void clear_redirect(rhcb* element) {
    if (element == nullptr) return;
    if (rsrc_inst* ri = rh_get_inst(element)) inst_reset_redir_state(ri);
}

// The command a daemon-made one answers for, when it is still there.
ctb* originator_of(const ctb* c) {
    if (c->parent < 0) return nullptr;
    // The index slot may hold another command by now; only the matching sequence number shows that
    // it is still the one meant.
    auto* o = static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(c->parent)));
    return o != nullptr && o->eye == kCtbEye && o->seq == c->parent_seq ? o : nullptr;
}

// What a scheduled redirect names: blocks may go before it runs, so they
// are found again by index and sequence.
struct PendingRedirect {
    uint32_t ctb_index, ctb_seq;
    uint32_t smb_index;
};

void run_scheduled(void* arg, void*) {
    auto* p = static_cast<PendingRedirect*>(arg);
    auto* c =
        static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(p->ctb_index)));
    auto* s =
        static_cast<smb*>(ptr_for_index(smb_index_table, static_cast<uint16_t>(p->smb_index)));
    // No sequence is kept for the message, so it must still belong to this command and still be
    // marked redirected.
    const bool live = c != nullptr && c->eye == kCtbEye && c->seq == p->ctb_seq && s != nullptr &&
                      s->eye == kSmbEye && s->owner == c && (s->flags & kSmbRedirected);
    monitord_free(p);
    if (!live) {
        MCD_TRACE(TRC_PCI, 1, "pci: scheduled redirect for a command that has gone\n");
        return;
    }
    cmdu_scheduled_redirect(c, s);
    mcp_complete_response_queue();
}

}  // namespace

// A class command is redirected as a whole by rewriting its node; any other command gets one list
// entry per element. With hop 2 and node 5 it goes to node 5 carrying hop 1; a further redirect
// with hop 1 stays here and carries 0. A return of 0xffff comes before anything is appended or
// queued.
uint16_t cmdu_redirect_command(ctb* c, uint16_t node, rhcb* element, uint32_t row, uint16_t hop) {
    uint16_t target = node;
    uint16_t next_hop = 0;
    if (hop <= 1) {
        target = static_cast<uint16_t>(node_number_SR);
    } else {
        next_hop = static_cast<uint16_t>(hop - 1);
    }
    // Also true when the caller itself names this node with a hop above 1; the lowered count is
    // then still carried along.
    const bool local = target == static_cast<uint16_t>(node_number_SR);
    MCD_TRACE(TRC_PCI, 1, "pci: ctb %u redirected to node %u (hop %u)\n", c->index & 0xFFFF, target,
              next_hop);
    if (c->flags & kCtbClassCmd) {
        // node_list is either a real list or, under kCtbSingleNode, a node number stored in the
        // pointer. Only the list may be freed; without the flag test a second redirect would free
        // a number.
        if (c->node_list != nullptr && !(c->flags & kCtbSingleNode)) nl_free_list(c->node_list);
        c->node_list = reinterpret_cast<void*>(static_cast<uintptr_t>(target));
        c->flags |= kCtbSingleNode;
        c->hop_count = next_hop;
        // A class registration's refresh state is its own, whichever
        // element (or none) comes with it.
        if (c->kind == 1 && local && c->ereg != nullptr &&
            reg_set_refresh_state(c, nullptr, 2) == 0x4)
            c->flags |= kCtbRefreshReg;
    } else {
        uint32_t flags = 0;
        // The refresh state is fetched before the entry is appended, so a failure leaves the
        // command's lists as they were.
        if (c->kind == 1) {
            const int st = c->ereg != nullptr && element != nullptr
                               ? reg_set_refresh_state(c, &element->handle, 2)
                               : -1;
            if (st < 0) return 0xffff;
            // State bits 1, 2 and 4 become entry flags 0x40, 0x80 and 0x100; a state of 5 gives
            // 0x140.
            flags = ((st & 1) ? 0x40u : 0) | ((st & 2) ? 0x80u : 0) | ((st & 4) ? 0x100u : 0);
        }
        if (element == nullptr) return 0xffff;
        // Both words are packed in halves: row 3 with flags 0x40 is 0x00030040, and node 5 with
        // hop 1 is 0x00010005. The redirect functions below read row and hop back with a shift by
        // 16.
        append(list_of(c, local),
               {element, row << 16 | flags, uint32_t{target} | uint32_t{next_hop} << 16});
        // The new entry needs a reference of its own, since the message list the element came from
        // can be freed right after.
        ++element->refs;
    }
    queue_for_routing(c);
    return target;
}

// Three outcomes: a registration that is not globalized gets an error event naming the node, one
// whose client has no descriptor here gets the event without an error, and the rest are sent on by
// this daemon.
void cmdu_redirect_reg_cmd(ctb* reg, uint16_t node, rhcb* element) {
    lccb* s = reg->client;
    if (s == nullptr) return;
    // A class registration's resource is the class's own element.
    const qv_resource_handle_t* h = element != nullptr
                                        ? &element->handle
                                        : &rsrc_class_ctrl_ptrs[reg->class_index]->self.handle;
    if (!(reg->flags & kCtbGlobalized)) {
        ced* e = mcp_make_ced(reg->msg_locale, kMsgNotAvailableOnNode, "s",
                              s->node_name != nullptr ? s->node_name : "Unknown_Node_Name");
        evgen_err_event_notify(reg, h, kErrNotAvailableOnNode, kMsgNotAvailableOnNode, e, nullptr,
                               0, nullptr, node);
        mcp_free_ced(e);
    } else if (s->fd < 0) {
        // The peer redirects its client itself.
        evgen_err_event_notify(reg, h, 0, 0, nullptr, nullptr, 0, nullptr, node);
    } else {
        // Hop 2 allows one move to another node; the count of 1 that travels along keeps a
        // following redirect where it lands.
        cmdu_redirect_command(reg, node, element, 0, 2);
    }
}

void rsrc_moved_not(rsrc_class_ctrl* cls, const uint8_t* handle, uint16_t node) {
    rhcb* el = rh_find(cls, handle);
    rsrc_inst* ri = el != nullptr ? rh_get_inst(el) : nullptr;
    if (el == nullptr || (el->flags & 0xC000) || ri == nullptr) {
        MCD_TRACE(TRC_PCI, 1, "pci: moved resource of class %u not watched here\n",
                  cls->head.class_id);
        return;
    }
    ri->redirect_node = node;
    ri->flags |= kRiRedirected;
    // The registrations that watch it here stop watching it and follow it.
    std::vector<uint32_t> watching;
    // Variables with at least one live predicate are collected first and handed to reg_redirect
    // together, after the loop over the instance's variables has ended.
    var_inst* chain = nullptr;
    var_inst** tail = &chain;
    for (uint32_t i = 0; i < ri->var_count; ++i) {
        var_inst* vi = ri->vars[i];
        bool live = false;
        for (const pred* p = vi != nullptr ? vi->preds_head : nullptr; p != nullptr; p = p->next) {
            if (p->flags & kPredDead) continue;
            live = true;
            // A registration with several predicates is noted several times, which does no harm
            // because the list is only searched.
            watching.push_back(p->ctb_index);
        }
        if (!live) continue;
        chain_on(&tail, vi);
    }
    reg_redirect(chain);
    // Those that list it but do not watch it yet follow it as well.
    for (uint32_t i = 0; ctb_index_table != nullptr && i <= ctb_index_table->highest; ++i) {
        auto* c = static_cast<ctb*>(ctb_index_table->slots[i]);
        // Registrations noted in `watching` are skipped, as reg_redirect has already dealt with
        // them; without this they would be redirected twice.
        if (c == nullptr || c->eye != kCtbEye || c->kind != 1 || !(c->flags & kCtbRegistered) ||
            c->ereg == nullptr || erl_find(c, &el->handle) == nullptr ||
            std::find(watching.begin(), watching.end(), c->index & 0xFFFF) != watching.end())
            continue;
        cmdu_redirect_reg_cmd(c, node, el);
    }
    mcp_complete_response_queue();
}

namespace {

// The 64-bit id is passed as low and high halves: 0x0000000200000001 becomes 1 and 2. Callers take
// 0xffff as an unknown node.
uint16_t sr_node_of(uint64_t id) {
    return get_node_num_from_ID(&cluster_domain_info[DOM_SR], static_cast<uint32_t>(id),
                                static_cast<uint32_t>(id >> 32));
}

// An instance that comes back to this node loses its mark instead of being marked as moved to the
// node it is on.
void move_instance(rsrc_inst* ri, uint16_t to) {
    if (to == static_cast<uint16_t>(node_number_SR)) {
        inst_reset_redir_state(ri);
    } else {
        ri->redirect_node = to;
        ri->flags |= kRiRedirected;
    }
}

}  // namespace

int cmdu_redirect_response(smb* s, uint64_t node_id, uint32_t index, bool update_instance) {
    // Everything a peer names is checked before anything changes.
    const uint16_t node = sr_node_of(node_id);
    ctb* c = s->owner;
    if (node == 0xffff || c == nullptr || c->eye != kCtbEye) {
        MCD_TRACE(TRC_PCI, 1, "pci: redirect to node id 0x%016llx dropped\n",
                  static_cast<unsigned long long>(node_id));
        return -1;
    }
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[c->class_index];
    RhclEntry* e = nullptr;
    // Without a handle list the message stands for a class command, and `index` is not looked at.
    if (s->handles != nullptr) {
        if (index >= s->handles->count || s->handles->e[index].cb == nullptr) {
            MCD_TRACE(TRC_PCI, 1, "pci: redirect of entry %u of %u dropped\n", index,
                      s->handles->count);
            return -1;
        }
        e = &s->handles->e[index];
    }
    rsrc_inst* ri = nullptr;
    if (update_instance) {
        ri = e != nullptr ? rh_get_inst(e->cb)
                          : static_cast<rsrc_inst*>(cls != nullptr ? cls->self.inst : nullptr);
        if (ri == nullptr) {
            MCD_TRACE(TRC_PCI, 1, "pci: redirect for a resource not watched here dropped\n");
            return -1;
        }
    }
    // Row and hop come from the entry, so the count goes on falling over successive redirects; a
    // class command keeps its count in hop_count.
    const uint16_t to = e != nullptr ? cmdu_redirect_command(c, node, e->cb, e->w1 >> 16,
                                                             static_cast<uint16_t>(e->w2 >> 16))
                                     : cmdu_redirect_command(c, node, nullptr, 0, c->hop_count);
    // The instance follows `to`, not `node`: with the hop count used up the command stays here,
    // and the instance must agree with it.
    if (ri != nullptr && to != 0xffff) move_instance(ri, to);
    if (e != nullptr) {
        // The mark makes a later cmdu_scheduled_redirect pass over this entry, so it is not sent a
        // second time.
        e->w1 |= kRhEntryAnsweredBit;
    } else {
        // A class command has no entry to mark, so its answer is counted off here and the message
        // flagged instead. The tests keep the counts from going below zero.
        if (c->slots[0].w[2] > 0) --c->slots[0].w[2];
        if (c->outstanding > 0) --c->outstanding;
        s->flags |= kSmbClassRedirected;
    }
    return 0;
}

int cmdu_redirect_event(ctb* c, uint64_t node_id, const qv_resource_handle_t* handle) {
    const uint16_t node = sr_node_of(node_id);
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[c->class_index];
    if (node == 0xffff || cls == nullptr) {
        MCD_TRACE(TRC_PCI, 1, "pci: event redirect to node id 0x%016llx dropped\n",
                  static_cast<unsigned long long>(node_id));
        return -1;
    }
    rhcb* el = nullptr;
    rsrc_inst* ri = nullptr;
    if (c->flags & kCtbClassCmd) {
        ri = static_cast<rsrc_inst*>(cls->self.inst);
    } else {
        el = handle != nullptr ? rh_find(cls, reinterpret_cast<const uint8_t*>(handle)) : nullptr;
        ri = el != nullptr ? rh_get_inst(el) : nullptr;
    }
    // A class registration needs only the class's instance; any other needs its element too, and a
    // null handle finds none.
    if (ri == nullptr || (!(c->flags & kCtbClassCmd) && el == nullptr)) {
        MCD_TRACE(TRC_PCI, 1, "pci: event redirect for a resource not watched here dropped\n");
        return -1;
    }
    const uint16_t to = cmdu_redirect_command(c, node, el, 0, 2);
    if (to != 0xffff) move_instance(ri, to);
    return 0;
}

// Only indexes and the sequence are stored, never the pointers, since either block can be freed
// during the delay. run_scheduled frees the record.
void cmdu_schedule_redirect(ctb* c, smb* s) {
    auto* p = static_cast<PendingRedirect*>(monitord_malloc_clear(sizeof(PendingRedirect)));
    p->ctb_index = c->index & 0xFFFF;
    p->ctb_seq = c->seq;
    p->smb_index = s->index & 0xFFFF;
    sched_action2(run_scheduled, p, nullptr, redirect_delay());
}

// A setting of zero or less counts as 1.0. With a setting of 3 and a time scale of 0.5 the result
// is 1.5.
double redirect_delay() { return (redir_delay_SR > 0 ? redir_delay_SR : 1.0) * qv::time_scale(); }

// First it is decided by kind whether the retry still has a taker, then what is unanswered is sent
// to this node, and last the message is settled, which may free the command.
void cmdu_scheduled_redirect(ctb* c, smb* s) {
    switch (c->kind) {
        case 1:
            if (!(c->flags & kCtbRegistered)) {
                pci_no_node_error_subdivided(s);
                return;
            }
            break;
        case 2:
        case 4:
        case 11: {
            const ctb* check = c;
            // A daemon-made command is judged by the client of the command it works for. Only
            // enumeration and kCtbValrhChild children have one to look up; the others end here.
            if (c->flags & kCtbDaemonMade) {
                if (s->flags & kSmbCompleted) return;
                check = (c->flags & (kCtbEnumChild | kCtbValrhChild)) ? originator_of(c) : nullptr;
                if (check == nullptr) {
                    MCD_TRACE(TRC_PCI, 1, "pci: ctb %u: redirect without its command\n",
                              c->index & 0xFFFF);
                    return;
                }
            }
            if (check->client == nullptr) {
                pci_no_node_error_subdivided(s);
                return;
            }
            break;
        }
        case 3:
            break;
        default:
            return;
    }
    const uint16_t here = static_cast<uint16_t>(node_number_SR);
    if (rhcl* l = s->handles) {
        for (uint32_t i = 0; i < l->count; ++i) {
            RhclEntry& e = l->e[i];
            const uint32_t row = e.w1 >> 16;
            if (row >= c->cmd_count || (e.w1 & kRhEntryAnsweredBit)) continue;
            // The 1 added is taken off again by cmdu_redirect_command, so a retry here does not
            // use up a hop: a stored 1 is passed as 2 and stored as 1 again.
            const uint16_t hop = static_cast<uint16_t>((e.w2 >> 16) + 1);
            const uint16_t to = cmdu_redirect_command(c, here, e.cb, row, hop);
            // A registration's instance keeps its mark if the redirect failed; for kind 2 it is
            // cleared either way, and for other kinds it stays.
            if ((c->kind == 1 && to != 0xffff) || c->kind == 2) clear_redirect(e.cb);
        }
        // Freed only after the loop, when the elements sent on already hold a second reference
        // through the command's own lists.
        free_rhcl(l);
        s->handles = nullptr;
    } else if (!(s->flags & (kSmbCompleted | kSmbClassRedirected))) {
        rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[c->class_index];
        cmdu_redirect_command(c, here, nullptr, 0, static_cast<uint16_t>(c->hop_count + 1));
        if ((c->kind == 1 || c->kind == 2) && cls != nullptr && cls->self.inst != nullptr)
            inst_reset_redir_state(static_cast<rsrc_inst*>(cls->self.inst));
        // Registrations are left out because their outstanding count is lowered at the end of the
        // function; doing it here too would count one message twice.
        if (c->kind != 1) {
            if (c->slots[0].w[2] > 0) --c->slots[0].w[2];
            if (c->outstanding > 0) --c->outstanding;
        }
    }
    if (c->kind != 1) {
        // Sent again, it is routed first.
        if (c->outstanding == 0 && !(c->flags & kCtbOnRoutingQ)) free_ctb_check(c);
        return;
    }
    // The completed flag lets a message be counted once only. With 2 outstanding the count drops
    // to 1 and the messages stay; from 1 it reaches 0 and they are freed, so `s` must not be used
    // after that.
    if (!(s->flags & kSmbCompleted)) {
        s->flags |= kSmbCompleted;
        if (c->outstanding > 0 && --c->outstanding == 0) free_smbs(c);
    }
}
