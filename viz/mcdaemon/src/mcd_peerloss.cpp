// Peer node loss and recovery.  A message block that could not be
// delivered (its fragments failed, or its node was not up when it was to be
// sent) or that the peer refused ends its owner's work for that node: the
// client gets an error per command and handle (0x40007, or 0x40017 when the
// peer does not have the class), a registration one node-error event, a
// globalized command is sent again elsewhere after the redirect delay.  A
// node that goes down is recovered once nothing is outstanding to it, so
// that late completions never meet freed blocks; a node that comes back
// gets its registrations re-driven.
//
// A block passes here at most once: its number is cleared first, so late
// answers no longer match it and a second failure finds nothing to do.
#include "mcd_peerloss.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "mcd_fetch.h"
#include "mcd_peer.h"
#include "mcd_redirect.h"
#include "mcd_trace.h"
#include "mcd_validate.h"
#include "qv/coding.h"

PeerLossPrmOps prm_loss = {PrmDRCNodeRecovered, PrmDRCGetRemoteToken};

namespace {

constexpr uint32_t kRspLast = 0x1;
constexpr uint32_t kScopeBits = 0xE0000000u;
constexpr uint16_t kCodeValidate = 0x4001;
constexpr uint32_t kHandleLen = sizeof(qv_resource_handle_t);

const char* name_of(int d, uint32_t n) {
    const char* s = get_node_name_from_number(d, n);
    return s != nullptr ? s : kUnknownNodeName;
}

// One error response of command `k`, marked last when it ends the command.
void error_rsp(ctb* c, uint32_t k, uint32_t expected, const qv_resource_handle_t* h,
               uint32_t number, const ced* e, bool last) {
    const uint16_t row = ctb_slot_row(c->slots[k]);
    uint8_t* r = cmd_vgf_funcs[row].build_error(c, k, expected, h, number, nullptr, e, last, 0);
    if (last && r != nullptr) qv::put_le32(r + 12, qv::get_le32(r + 12) | kRspLast);
}

// One reference of the owner less; nonzero when that freed it.
int release(ctb* c) {
    if (c->outstanding > 0) --c->outstanding;
    return c->outstanding == 0 ? free_ctb_check(c) : 0;
}

// An answer of command `k` less; false when none was expected (nothing to
// answer for: it came already).
bool count_down(ctb* c, uint32_t k) {
    CtbSlot& s = c->slots[k];
    if (s.w[2] == 0 || c->outstanding <= 0) return false;
    --s.w[2];
    --c->outstanding;
    return true;
}

struct NodeFailure {
    uint32_t number;
    int msg;
};
NodeFailure failure_of(const smb* s) {
    return (s->flags & kSmbRefused) ? NodeFailure{kErrClassNotInstalled, kMsgClassNotInstalled}
                                    : NodeFailure{kErrNodeNotInCluster, kMsgNodeNotInCluster};
}

// A client's command (kinds 2, 4, 11) sent to a node that failed: the
// commands of every handle the node had, or the one command, answered.
int client_cmd_failed(ctb* c, smb* s) {
    const NodeFailure f = failure_of(s);
    ced* e = c->client != nullptr
                 ? mcp_make_ced(c->msg_locale, f.msg, "s", name_of(s->domain, s->node))
                 : nullptr;
    const bool enumerating = (c->flags & kCtbEnumOutstanding) != 0;
    if (rhcl* l = s->handles) {
        uint32_t expected = 0;
        for (uint32_t i = 0; i < l->count; ++i) {
            const uint32_t from = l->e[i].w1 >> 16;
            if (from < c->cmd_count) expected += c->cmd_count - from;
        }
        for (uint32_t i = 0; i < l->count; ++i) {
            RhclEntry& en = l->e[i];
            for (uint32_t k = en.w1 >> 16; k < c->cmd_count; ++k) {
                if (!count_down(c, k) || c->client == nullptr) continue;
                error_rsp(c, k, expected, en.cb != nullptr ? &en.cb->handle : nullptr, f.number, e,
                          c->slots[k].w[2] == 0 && !enumerating);
            }
            en.w1 = (en.w1 & 0xFFFF) | static_cast<uint32_t>(c->cmd_count) << 16;
        }
    } else if (!(s->flags & kSmbCompleted)) {
        MCD_ASSERT(c->cmd_count == 1, c->index, c->cmd_count, "node failed for several commands");
        s->flags |= kSmbCompleted;
        if (count_down(c, 0) && c->client != nullptr)
            error_rsp(c, 0, 1, nullptr, f.number, e, c->slots[0].w[2] == 0 && !enumerating);
    }
    mcp_free_ced(e);
    return c->outstanding == 0 ? free_ctb_check(c) : 0;
}

// The enumeration made for a handle fetch: its status for the node.
int pci_no_node_error_fetch_cmd(ctb* c, smb* s) {
    if (s->flags & kSmbCompleted) return 0;
    s->flags |= kSmbCompleted;
    if (c->slots[0].w[2] > 0) --c->slots[0].w[2];
    cmd_enumerate_rsp(c, nullptr, 0,
                      (s->flags & kSmbRefused) ? kEnumClassMissing : kEnumNodeNotInCluster,
                      name_of(s->domain, s->node));
    // Its end tells the fetch that one enumeration is complete.
    return release(c);
}

// A validate command made for another command: every handle it carried is
// answered to that command.
int pci_no_node_error_valrh_cmd(ctb* c, smb* s) {
    if (s->flags & kSmbCompleted) return 0;
    s->flags |= kSmbCompleted;
    auto* o =
        c->parent >= 0
            ? static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(c->parent)))
            : nullptr;
    if (o == nullptr || o->seq != c->parent_seq || o->outstanding <= 0) {
        MCD_TRACE(TRC_PCI, 1, "pci: validate ctb %u without its command %d\n", c->index & 0xFFFF,
                  c->parent);
    } else {
        const xcb* x = c->cmd_list;
        const auto* body = x != nullptr && x->used > 1 && x->e[1].len >= 12
                               ? static_cast<const uint8_t*>(x->e[1].buf)
                               : nullptr;
        uint32_t n = body != nullptr ? qv::get_le32(body + 8) : 0;
        if (body != nullptr && 12 + uint64_t{kHandleLen} * n > x->e[1].len) n = 0;
        if (body != nullptr && qv::get_le16(body + 4) != kCodeValidate) n = 0;
        if (o->client != nullptr && n > 0) {
            const NodeFailure f = failure_of(s);
            ced* e = mcp_make_ced(o->msg_locale, f.msg, "s", name_of(s->domain, s->node));
            const bool last_owner = o->outstanding == 1;
            for (uint32_t i = 0; i < n; ++i) {
                qv_resource_handle_t h;
                std::memcpy(&h, body + 12 + kHandleLen * i, sizeof h);
                error_rsp(o, 0, n, &h, f.number, e, last_owner && i + 1 == n);
            }
            mcp_free_ced(e);
        }
        release(o);
    }
    if (c->slots[0].w[2] > 0) --c->slots[0].w[2];
    return release(c);
}

// Select-and-monitor, un-SAMI, unregister and proxy unregistration.
int other_cmd_failed(ctb* c, smb* s) {
    if (s->flags & kSmbCompleted) return 0;
    s->flags |= kSmbCompleted;
    if (c->kind == 6) sami_send_error(c, s->node);
    if (c->kind == 10) reg_proxy_punreg(c, s->handles, name_of(s->domain, s->node));
    return release(c);
}

// A registration's node error once registered, the node no longer listed.
void reg_node_failed(ctb* c, smb* s, bool globalized) {
    if (!(c->flags & kCtbRegistered)) return;
    const uint32_t error = (s->flags & kSmbRefused) ? kErrClassNotInstalled
                           : globalized             ? kErrSuspended
                                                    : kErrNodeEvent;
    reg_node_error(c, s->node, error, 0);
    if (auto* e = static_cast<ereg*>(c->ereg)) remove_node_from_reg_nlm(&e->nodes, s->node, 1);
}

// A registration sent to the node: its node error, the node's reference
// released once.
int reg_failed(ctb* c, smb* s, bool globalized) {
    reg_node_failed(c, s, globalized);
    if (s->flags & kSmbCompleted) return 0;
    s->flags |= kSmbCompleted;
    return release(c);
}

int subdivided_failed(ctb* c, smb* s) {
    switch (c->kind) {
        case 1:
            return reg_failed(c, s, false);
        case 2:
        case 4:
        case 11:
            if (c->flags & kCtbDaemonMade) {
                if (c->flags & kCtbEnumChild) return pci_no_node_error_fetch_cmd(c, s);
                if (c->flags & kCtbValrhChild) return pci_no_node_error_valrh_cmd(c, s);
                MCD_ASSERT(false, c->index, c->flags, "internal command for a lost node");
                return 0;
            }
            return client_cmd_failed(c, s);
        case 6:
        case 7:
        case 8:
        case 10:
            return other_cmd_failed(c, s);
        default:
            return 0;
    }
}

int pci_no_node_error_globalized(ctb* c, smb* s) {
    switch (c->kind) {
        case 1:
            // What a live registration sent there (the resources of its
            // block, or its class) is served by nothing on the node now:
            // after its node error it is tried on this node after the
            // redirect delay, whose manager serves it again or says where
            // it went.
            if ((c->flags & kCtbRegistered) &&
                (s->handles != nullptr || (c->flags & kCtbClassCmd))) {
                reg_node_failed(c, s, true);
                s->flags |= kSmbRedirected;
                cmdu_schedule_redirect(c, s);
                return 0;
            }
            return reg_failed(c, s, (c->flags & kCtbRegistered) != 0);
        case 2:
        case 4:
        case 11:
            // The resource is served elsewhere now, or will be: asked again.
            s->flags |= kSmbRedirected;
            cmdu_schedule_redirect(c, s);
            return 0;
        case 6:
        case 7:
        case 8:
        case 10:
            return other_cmd_failed(c, s);
        default:
            return 0;
    }
}

// Monitoring is suspended on the node a globalized registration was sent
// to for the resource `x` (null: the class of a class registration): it
// is no longer counted as sent there and keeps its refresh state for the
// next event, which carries the assignment still pending (its event flags
// returned).  Lost with the node (`spanned`, from its recovery), the
// resource is served by nothing there: the registration is tried on this
// node, whose manager serves it again or says where it went, and the mark
// that it moved goes.
uint32_t suspended_on_node(ctb* c, erl_elem* x, int spanned) {
    const int was = reg_set_refresh_state(c, x != nullptr ? &x->handle : nullptr, 0);
    if (x != nullptr) {
        x->node = 0;
    } else {
        static_cast<ereg*>(c->ereg)->node = 0;
    }
    if (spanned && (c->flags & kLccbScopeSR)) {
        rhcb* el = x != nullptr ? x->cb : nullptr;
        cmdu_redirect_command(c, static_cast<uint16_t>(node_number_SR), el, 0, 2);
        rsrc_inst* ri =
            el != nullptr
                ? rh_get_inst(el)
                : static_cast<rsrc_inst*>(rsrc_class_ctrl_ptrs[c->class_index]->self.inst);
        if (ri != nullptr) inst_reset_redir_state(ri);
    }
    if (x == nullptr || was < 0) return 0;
    return ((was & 0x1) ? kEvAssign : 0) | ((was & 0x2) ? kEvAssignNew : 0);
}

bool node_in_reg(const ereg* e, uint32_t n) {
    const RegNodeSets& r = e->nodes;
    if (r.flags & kRegDirect1) return r.maps[0] == n;
    return check_node_in_nlm(reinterpret_cast<const nlm*>(r.maps[0]), n) != 0;
}

bool scope_matches(const ctb* c, int domain) {
    const uint32_t scope = c->flags & kScopeBits;
    if (domain == DOM_SR) return scope == kLccbScopeSR;
    if (domain == DOM_DD) return scope == kLccbScopeDM;
    return scope == 0;
}

}  // namespace

// ---- one message block ------------------------------------------------------------------------

int pci_no_node_error_subdivided(smb* s) {
    ctb* c = s->owner;
    if (c == nullptr || c->eye != kCtbEye) return 0;
    return subdivided_failed(c, s);
}

int pci_no_node_error(smb* s) {
    if (s == nullptr || s->seq == 0) return 0;
    s->seq = 0;
    ctb* c = s->owner;
    if (c == nullptr || c->eye != kCtbEye) return 0;
    MCD_TRACE(TRC_PCI, 1, "pci: ctb %u kind %u: node %u of domain %u failed (flags 0x%x)\n",
              c->index & 0xFFFF, c->kind, s->node, s->domain, s->flags);
    if (c->flags & kCtbSubdivided) return subdivided_failed(c, s);
    if (c->flags & kCtbGlobalized) return pci_no_node_error_globalized(c, s);
    return 0;
}

// ---- registrations -----------------------------------------------------------------------------

void reg_node_error(ctb* c, uint32_t n, uint32_t error, int only_if_spanned) {
    if (!(c->flags & (kLccbScopeSR | kLccbScopeDM))) return;
    auto* e = static_cast<ereg*>(c->ereg);
    if (e == nullptr) return;
    if (only_if_spanned && !node_in_reg(e, n)) return;
    const int d = (c->flags & kLccbScopeDM) ? DOM_DD : DOM_SR;
    const char* node = name_of(d, n);
    int msg = 0;
    switch (error) {
        case kErrNodeEvent:
            // Once per departure: the departed list remembers it.
            if (add_node_to_reg_nlm(&e->nodes, n, 2) == 0) return;
            msg = kMsgNodeLeft;
            break;
        case kErrSuspended:
            msg = kMsgSuspended;
            break;
        case kErrClassNotInstalled:
            msg = kMsgClassNotInstalled;
            break;
        default:
            MCD_ASSERT(false, error, n, "node error");
            return;
    }
    ced* data = msg == kMsgSuspended ? mcp_make_ced(c->msg_locale, msg, "")
                                     : mcp_make_ced(c->msg_locale, msg, "s", node);
    // A registration by handle names each resource the node served; any
    // other the class.
    bool named = false;
    for (erl_elem* x = e->erl_head; x != nullptr; x = x->next) {
        if (x->node != n) continue;
        const uint32_t flags =
            error == kErrSuspended ? suspended_on_node(c, x, only_if_spanned) : 0;
        evgen_err_event_notify(c, &x->handle, error, msg, data, nullptr, flags, node, n);
        named = true;
    }
    if (error == kErrSuspended && (c->flags & kCtbClassCmd) && e->node == n)
        suspended_on_node(c, nullptr, only_if_spanned);
    if (!named)
        evgen_err_event_notify(c, &invalid_resource_handle, error, msg, data, nullptr, 0, node, n);
    mcp_free_ced(data);
}

// ---- a node that went -----------------------------------------------------------------------

void pci_peer_recovery(int d, uint32_t n) {
    MCD_TRACE(TRC_PCI, 1, "pci: recovering node %u of domain %d\n", n, d);
    uint32_t counted = 0;
    for (uint32_t i = 0; ctb_index_table != nullptr && i <= ctb_index_table->highest; ++i) {
        auto* c = static_cast<ctb*>(ctb_index_table->slots[i]);
        if (c == nullptr || c->eye != kCtbEye || !scope_matches(c, d)) continue;
        bool had = false, freed = false;
        for (smb** link = &c->smbs; *link != nullptr;) {
            smb* s = *link;
            if (c->kind == 1 && (s->flags & kSmbCompleted)) {
                // Done with: it leaves the registration.
                *link = s->next;
                s->next = nullptr;
                if (!(s->flags & kSmbInTransit) &&
                    uint32_t{s->expected} == uint32_t{s->responses} + s->failures) {
                    free_smb(s);
                } else {
                    s->owner = nullptr;  // the transport frees it once its fragments are done
                }
                continue;
            }
            if (s->node != n || s->domain != d || (s->flags & kSmbRedirected)) {
                link = &s->next;
                continue;
            }
            if (s->flags & kSmbInTransit) {
                MCD_TRACE(TRC_PCI, 1, "pci: ctb %u: smb %u to node %u not settled\n", i,
                          s->index & 0xFFFF, n);
                link = &s->next;
                continue;
            }
            had = true;
            ++counted;
            if (pci_no_node_error(s) != 0) {
                freed = true;
                break;
            }
            if (*link == s) link = &s->next;
        }
        if (freed || had) continue;
        if ((c->flags & kCtbRegistered) && c->kind == 1 && c->ereg != nullptr) {
            auto* e = static_cast<ereg*>(c->ereg);
            if (!node_in_reg(e, n)) continue;
            reg_node_error(c, n, (c->flags & kCtbGlobalized) ? kErrSuspended : kErrNodeEvent, 1);
            remove_node_from_reg_nlm(&e->nodes, n, 1);
            ++counted;
        }
    }
    if (counted != 0) mcp_complete_response_queue();
}

void pci_close_peer_conn(int d, uint32_t n) {
    DomainTables& T = domain_tables[d];
    if (n >= T.conns.size() || T.conns[n] == nullptr) return;
    lccb* s = T.conns[n];
    T.conns[n] = nullptr;
    MCD_TRACE(TRC_PCI, 1, "pci: node %u of domain %d: pseudo-client lcid %u closed\n", n, d,
              s->lcid);
    reg_unreg_event_all(s);
    while (ctb* c = s->ctbs.head) {
        ctb_ring_remove(c);
        c->client = nullptr;
    }
    mcp_ignore_rsps(s);
    // No manager waits any more for the node to take its answers.
    cci_output_taken(s, s->out_bytes);
    sami_clean_up(d, n);
    peer_state.partials.erase(s->lcid);
    if (s->flags & kLccbOnResponseQ) {
        s->flags |= kLccbClosed;  // the response queue's flush frees it
        return;
    }
    remove_ptr_for_index(&idxctrl_log_conn_cb, s->lcid);
    s->eye = 0;
    monitord_free(s);
    ++daemon_cntrs[CNT_LCCB_FREED];
}

bool pci_node_busy(int d, uint32_t n) {
    const DomainTables& T = domain_tables[d];
    return n < T.outstanding.size() && T.outstanding[n] > 0;
}

void pci_peer_down(int d, uint32_t n) {
    TableNode* e = dcfg_node(d, n);
    if (e == nullptr) return;
    DomainTables& T = domain_tables[d];
    if (e->n.status & kNodeUp) {
        e->n.status = static_cast<uint16_t>((e->n.status & ~kNodeUp) | kNodeWentDown);
        if (T.up_count > 0) --T.up_count;
    }
    if (pci_node_busy(d, n)) {
        // Late completions still name its blocks: recovered after the last.
        e->n.status |= kNodeRecoveryPending;
    } else {
        pci_node_recovery(d, n);
    }
    pci_close_peer_conn(d, n);
}

void pci_peer_up(int d, uint32_t n, uint16_t level) {
    TableNode* e = dcfg_node(d, n);
    if (e == nullptr) return;
    if (!(e->n.status & kNodeUp)) ++domain_tables[d].up_count;
    e->n.status = static_cast<uint16_t>((e->n.status | kNodeUp) & ~kNodeWentDown);
    e->level = level;
    if (level > 2) {
        e->n.status &= static_cast<uint16_t>(~kNodeBackLevel);
    } else {
        e->n.status |= kNodeBackLevel;
    }
    if (d == DOM_DD) cmdu_reg_to_new_nodes(1, n);
}

// ---- reliable messaging's hooks ---------------------------------------------------------------

void pci_node_state(int d, uint32_t n, int event) {
    MCD_TRACE(TRC_PCI, 1, "pci: node %u of domain %d: event %d\n", n, d, event);
    TableNode* e = dcfg_node(d, n);
    if (e == nullptr) return;
    switch (event) {
        case PRM_ENODEUP: {
            PrmDRCUserToken_t level = 0;
            if (prm_loss.DRCGetRemoteToken(
                    static_cast<PrmDRCNodeToken_t>(n | cluster_domain_info[d].token_bits),
                    &level) != 0) {
                MCD_TRACE(TRC_PCI, 1, "pci: node %u: no remote level, PrmErrno %d\n", n, PrmErrno);
                level = 0;
            }
            pci_peer_up(d, n, static_cast<uint16_t>(level));
            break;
        }
        case PRM_ENODEDOWN:
            pci_peer_down(d, n);
            break;
        case PRM_ENODEREMOVED:
            e->n.status &= static_cast<uint16_t>(~kNodeRemoving);
            break;
        default:
            break;
    }
}

void pci_message_failed(PeerSend* send) {
    // The block's fragment counts are the transport's to keep.
    smb* s = send->owner;
    if (s == nullptr) return;
    pci_no_node_error(s);
    mcp_complete_response_queue();
}

void pci_node_recovery(int d, uint32_t n) {
    pci_peer_recovery(d, n);
    if (d != DOM_SR && prm_loss.DRCNodeRecovered(static_cast<PrmDRCNodeToken_t>(
                           n | cluster_domain_info[d].token_bits)) != 0)
        MCD_TRACE(TRC_PCI, 1, "pci: PrmDRCNodeRecovered(%u) failed, PrmErrno %d\n", n, PrmErrno);
}

// ---- registrations and nodes that come and go -------------------------------------------------

namespace {

constexpr uint32_t kCtbSamiSent = 0x40;  // select-and-monitor went to the registration's nodes
constexpr uint16_t kRowRegSelection = 3;

int domain_of_scope(const ctb* c) {
    return (c->flags & kLccbScopeDM) ? DOM_DD : (c->flags & kLccbScopeSR) ? DOM_SR : -1;
}

bool live_selection_reg(const ctb* c) {
    return c->kind == 1 && (c->flags & kCtbRegistered) && c->slot_count > 0 &&
           ctb_slot_row(c->slots[0]) == kRowRegSelection;
}

const char* reg_text(const ctb* c, uint32_t entry) {
    const xcb* x = c->cmd_list;
    if (x == nullptr || x->used <= entry || x->e[entry].buf == nullptr) return nullptr;
    return static_cast<const char*>(x->e[entry].buf);
}

// Whether the registration asked for MC_REG_OPTS_KEEP_REG: a
// select-and-monitor command marks the ones that did not (0x01).
bool asked_keep_reg(const ctb* c) {
    const xcb* x = c->cmd_list;
    if (x == nullptr || x->used == 0 || x->e[0].len < kRegOpts + 4) return false;
    return (qv::get_le32(static_cast<const uint8_t*>(x->e[0].buf) + kRegOpts) & 0x8) != 0;
}

// Every registration of the domain's local client sessions.
template <typename F>
void each_local_registration(int d, F f) {
    const uint32_t scope = d == DOM_SR ? kLccbScopeSR : kLccbScopeDM;
    for (uint32_t i = 0; idxctrl_log_conn_cb != nullptr && i <= idxctrl_log_conn_cb->highest; ++i) {
        auto* s = static_cast<lccb*>(idxctrl_log_conn_cb->slots[i]);
        if (s == nullptr || s->eye != kLccbEye || s->fd < 0 || (s->flags & kLccbClosed)) continue;
        ctb* head = s->reg_ctbs.head;
        if (head == nullptr) continue;
        std::vector<ctb*> regs;
        ctb* c = head;
        do {
            regs.push_back(c);
            c = c->next;
        } while (c != nullptr && c != head);
        for (ctb* r : regs)
            if ((r->flags & scope) != 0) f(r);
    }
}

void queue_for_routing(ctb* c) {
    if (c->flags & kCtbOnRoutingQ) return;
    c->flags |= kCtbOnRoutingQ;
    queue_append(routing_queue, c, &ctb::rt_next);
}

// Each node of the ranges, once.
template <typename F>
void each_node(const NodeRangeList* l, F f) {
    for (uint32_t i = 0; l != nullptr && i < l->count; ++i)
        for (uint32_t n = l->r[i].first; n <= l->r[i].last; ++n) f(n);
}

}  // namespace

bool reg_targets_node(const ctb* c, uint32_t n) {
    if (c->flags & kCtbSingleNode) return reinterpret_cast<uintptr_t>(c->node_list) == n;
    const auto* l = static_cast<const NodeRangeList*>(c->node_list);
    if (l == nullptr) return true;
    for (uint32_t i = 0; i < l->count; ++i)
        if (n >= l->r[i].first && n <= l->r[i].last) return true;
    return false;
}

bool reg_hears_from(const ctb* c, int domain, uint32_t n) {
    const auto* e = static_cast<const ereg*>(c->ereg);
    return scope_matches(c, domain) &&
           ((e != nullptr && node_in_reg(e, n)) || reg_targets_node(c, n));
}

void cmdu_reg_to_new_nodes(int domain, uint32_t n) {
    const int d = domain == 0 ? DOM_SR : DOM_DD;
    const TableNode* node = dcfg_node(d, n);
    MCD_TRACE(TRC_PCI, 1, "pci: registrations to node %u of domain %d\n", n, d);
    each_local_registration(d, [&](ctb* c) {
        if (c->kind != 1 || (c->flags & (kCtbRegistered | kCtbGlobalized)) != kCtbRegistered)
            return;
        if (c->flags & kCtbClassCmd) {
            queue_for_routing(c);
            return;
        }
        if (node != nullptr && c->ereg != nullptr)
            reg_scan_event_rsrc_list_for_send(c, node->n.node_id, static_cast<uint16_t>(n));
        if (ctb_slot_row(c->slots[0]) == kRowRegSelection && reg_targets_node(c, n)) {
            cmdu_make_sami_cmd_for_peers(c, !asked_keep_reg(c), static_cast<int>(n), true,
                                         reg_text(c, 1));
            c->flags |= kCtbSamiSent;
        }
    });
}

void cmdu_redo_reg_select() {
    for (int d : {DOM_SR, DOM_DD}) {
        each_local_registration(d, [&](ctb* c) {
            if (!live_selection_reg(c)) return;
            const bool management = d == DOM_DD;
            const char* client = reg_text(c, 2);
            if (client == nullptr) {
                if (management && rsrc_class_ctrl_ptrs[c->class_index]->dm_nlm == nullptr)
                    c->flags &= ~kCtbSamiSent;
                return;
            }
            const char* current = reg_text(c, 1);
            ValidationContext vc{c->class_index, c->flags & (kCtbSubdivided | kCtbGlobalized)};
            char* rewritten = nullptr;
            NodeRangeList* nodes = nullptr;
            ced* error = nullptr;
            const uint32_t rc =
                mcp_validate_select(c->client, client, &vc, &rewritten, &nodes, &error);
            mcp_free_ced(error);
            if (rc != 0) {
                MCD_LOG_ERR(137, static_cast<int>(rc), 0, current != nullptr ? current : "");
                monitord_free(rewritten);
                monitord_free(nodes);
                return;
            }
            if (rewritten == nullptr) rewritten = static_cast<char*>(monitord_malloc_clear(1));
            if (!(c->flags & kCtbSubdivided)) {
                monitord_free(nodes);
                nodes = nullptr;
            }
            // The same selection over the same kind of target: nothing changes.
            if (nodes != nullptr && current != nullptr && std::strcmp(rewritten, current) == 0) {
                monitord_free(rewritten);
                monitord_free(nodes);
                return;
            }
            if ((c->node_list != nullptr) != (nodes != nullptr)) {
                MCD_LOG_ERR(137, 0, 0, rewritten);
                monitord_free(rewritten);
                monitord_free(nodes);
                return;
            }
            xcb* x = c->cmd_list;
            const uint32_t len = static_cast<uint32_t>(std::strlen(rewritten) + 1);
            if (x->e[1].capacity != 0) monitord_free(x->e[1].buf);
            x->e[1] = {len, rewritten, len};
            if (nodes == nullptr) {
                if (management && rsrc_class_ctrl_ptrs[c->class_index]->dm_nlm == nullptr) {
                    c->flags &= ~kCtbSamiSent;
                } else {
                    cmdu_make_sami_cmd_for_peers(c, !asked_keep_reg(c), 0, true, rewritten);
                    c->flags |= kCtbSamiSent;
                }
                return;
            }
            NodeRangeList* removed = nullptr;
            NodeRangeList* added = nullptr;
            get_diff_node_lists(c, nodes, &removed, &added);
            each_node(removed, [&](uint32_t n) {
                if (const TableNode* e = dcfg_node(d, n))
                    reg_delete_from_erl(c, 6, 3, e->n.node_id, name_of(d, n), n);
                cmdu_make_sami_cmd_for_peers(c, !asked_keep_reg(c), static_cast<int>(n), false,
                                             nullptr);
            });
            each_node(added, [&](uint32_t n) {
                cmdu_make_sami_cmd_for_peers(c, !asked_keep_reg(c), static_cast<int>(n), true,
                                             rewritten);
            });
            if (added != nullptr && added->count != 0) c->flags |= kCtbSamiSent;
            monitord_free(removed);
            monitord_free(added);
            if (!(c->flags & kCtbSingleNode)) nl_free_list(c->node_list);
            c->flags &= ~kCtbSingleNode;
            c->node_list = nodes;
            if (nodes->count == 1 && nodes->r[0].first == nodes->r[0].last) {
                c->node_list = reinterpret_cast<void*>(static_cast<uintptr_t>(nodes->r[0].first));
                c->flags |= kCtbSingleNode;
                monitord_free(nodes);
            } else if (nodes->count == 0) {
                c->flags &= ~kCtbSamiSent;
            }
        });
    }
}

void reg_remove_node_rh_from_event_rsrc_list(int domain, uint32_t n) {
    const int d = domain == 0 ? DOM_SR : DOM_DD;
    const TableNode* node = dcfg_node(d, n);
    const bool local = node != nullptr && node->n.node_id == node_ID;
    for (uint32_t i = 0; ctb_index_table != nullptr && i <= ctb_index_table->highest; ++i) {
        auto* c = static_cast<ctb*>(ctb_index_table->slots[i]);
        if (c == nullptr || c->eye != kCtbEye || c->kind != 1 || !(c->flags & kCtbRegistered) ||
            (c->flags & kCtbClassCmd) || domain_of_scope(c) != d || c->ereg == nullptr)
            continue;
        if (node != nullptr)
            reg_delete_from_erl(c, 6, d == DOM_DD && local ? 4 : 3, node->n.node_id, name_of(d, n),
                                n);
        const bool listed = remove_node_from_node_list(c, n) > 0;
        if (d == DOM_DD && local && listed && (c->flags & kCtbSamiSent))
            cmdu_make_sami_cmd(c, false, -1, false, nullptr);
    }
}
