// The peer group in group services: connect, join, vote, follow membership.
//
// Everything runs on the loop's thread: the library's callbacks run inside
// du_di_dispatch, called from the socket's read callback, and the retries
// from the scheduler.  A broken session (a failing call, a notification
// that cannot be ours) is never fatal: the hub leaves group services,
// says so in the default log, keeps serving its local clients and starts
// again 5 seconds later, as when group services refuse the connection.
#include "mcd_pgroup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "grpsvc/du_di.h"
#include "mccommon/cdb_format.h"
#include "mcd_cdb.h"
#include "mcd_messages.h"
#include "mcd_peer.h"
#include "mcd_trace.h"
#include "qv/timescale.h"

// Runs the hub's membership in one group-services group as a chain of callbacks. do_init opens the
// session and hands its socket to the loop, do_join proposes the hub as a provider, and
// dispatch_gs then drives the callbacks that vote on proposals and apply approved ones. Those
// callbacks keep the node status bits and pgrp_up_count in step with the group, calling the pgrp_
// functions as peers come and go. A callback that finds the session unusable only sets a flag, and
// dispatch_gs tears the session down once the library has returned.
int peer_group_ID = -1;
// Zero means the hub is no member yet; the callbacks use that to tell its own join from a peer's.
// It is set when the own join is approved and cleared by close_session.
uint32_t monitord_provider_ID = 0;
// Raw bytes of the group's state value as received with the own join; vote_on_state compares
// proposals against them.
uint8_t cur_group_state[256];
uint32_t cur_group_state_len = 0;
// Peers whose node has kNodeUp set; the local node is never counted.
uint32_t pgrp_up_count = 0;
// Decoded form of cur_group_state, filled at the own join and left as it was when the value does
// not have the expected length.
GsiGroupState gsi_group_state{};

// ---- the state value ------------------------------------------------------

GroupStateBytes pgrp_encode_state(const PeerGroupState& s) {
    // Layout: four single bytes at 0 to 3, pinst_node at 4 to 8, cdb_version at 9 to 40.
    // pgrp_decode_state reads the same offsets, so the two must change together, and on every
    // member, since the bytes travel through the group.
    GroupStateBytes b{};
    b[0] = s.version;
    b[1] = s.last_change;
    b[2] = s.change_arg;
    b[3] = s.state_flags;
    std::memcpy(b.data() + 4, s.pinst_node, sizeof s.pinst_node);
    std::memcpy(b.data() + 9, s.cdb_version, sizeof s.cdb_version);
    // Bytes 8 and 40 are the last of the two text fields; zeroing them keeps both terminated
    // whatever the source arrays held.
    b[8] = 0;
    b[40] = 0;
    return b;
}

bool pgrp_decode_state(const uint8_t* bytes, size_t len, PeerGroupState* out) {
    // Only a value of exactly kGroupStateSize bytes is taken; on false, out is untouched.
    if (bytes == nullptr || len != kGroupStateSize) return false;
    out->version = bytes[0];
    out->last_change = bytes[1];
    out->change_arg = bytes[2];
    out->state_flags = bytes[3];
    std::memcpy(out->pinst_node, bytes + 4, sizeof out->pinst_node);
    std::memcpy(out->cdb_version, bytes + 9, sizeof out->cdb_version);
    // The bytes may come from another member, so the terminators are forced here before anything
    // prints the fields as strings.
    out->pinst_node[sizeof out->pinst_node - 1] = '\0';
    out->cdb_version[sizeof out->cdb_version - 1] = '\0';
    return true;
}

PeerGroupState pgrp_own_state() {
    PeerGroupState s;
    // Node numbers above 9999 keep their first four digits: the field has
    // room for four and its NUL.
    std::snprintf(s.pinst_node, sizeof s.pinst_node, "%04d", node_number_SR);
    std::snprintf(s.cdb_version, sizeof s.cdb_version, "%s", CDB_version);
    return s;
}

namespace {

int gs_sock = -1;
// True while du_di_dispatch is on the stack; gs_broken then must not end the session the library
// is still working in.
bool in_dispatch = false;
bool session_broken = false;
// Set by announce_cb and consumed by dispatch_gs, which treats it as a failed dispatch even if the
// call returned DU_DI_OK.
bool daemon_gone = false;

void do_init(void* refresh, void*);
void do_join(void*, void*);

// A provider id holds the node number in its upper 16 bits and the instance in its lower 16:
// 0x00050003 is node 5, instance 3. The cast to unsigned comes before the shift so that a node
// number above 32767, which makes the id negative, is not sign-extended.
uint16_t node_of(const du_di_provider_t& p) {
    return static_cast<uint16_t>(static_cast<uint32_t>(p.gs_provider_id) >> 16);
}
uint16_t instance_of(const du_di_provider_t& p) {
    return static_cast<uint16_t>(static_cast<uint32_t>(p.gs_provider_id) & 0xFFFF);
}

DcfgNode* sr_node(uint16_t number) {
    const DcfgDomain& d = cluster_domain_info[DOM_SR];
    // The table is indexed by node number and may have holes, so null covers no table, a number
    // past its end and an unused slot alike.
    return d.by_number != nullptr && number < d.number_slots ? d.by_number[number] : nullptr;
}

// Returns the node's first configured name, or its number printed into buf. The result may point
// into buf, so it is valid only as long as the caller's buffer.
const char* node_name(uint16_t number, char* buf, size_t size) {
    const DcfgNode* n = sr_node(number);
    if (n != nullptr && n->name_count > 0 && n->names != nullptr && n->names[0] != nullptr)
        return n->names[0];
    std::snprintf(buf, size, "%u", number);
    return buf;
}

// The loop stops watching the socket before du_di_quit ends the session. Resetting the id and the
// token afterwards makes the next join count as the hub's own again. The node status bits are not
// touched here.
void close_session() {
    if (gs_sock >= 0) {
        free_read_select(gs_sock);
        gs_sock = -1;
    }
    du_di_quit();
    monitord_flags &= ~(kFlagGsConnected | kFlagJoined);
    monitord_provider_ID = 0;
    peer_group_ID = -1;
}

// Out of the group the hub cannot tell which peers are up: every peer it
// had marked up goes down as if it had left, and is marked again by the
// next own join.
void forget_membership() {
    const DcfgDomain& d = cluster_domain_info[DOM_SR];
    for (uint32_t n = 0; d.by_number != nullptr && n < d.number_slots; ++n) {
        DcfgNode* node = d.by_number[n];
        if (node == nullptr || (node->status & kNodeUp) == 0) continue;
        node->status = static_cast<uint16_t>((node->status & ~kNodeUp) | kNodeWentDown);
        // A peer with messages outstanding is only flagged for recovery later; an idle one is
        // recovered at once. The connection is closed in both cases, after that choice is made.
        if (pgrp_node_busy(static_cast<uint16_t>(n))) {
            node->status |= kNodeRecoveryPending;
        } else {
            pgrp_peer_recover(static_cast<uint16_t>(n));
        }
        pgrp_close_peer(static_cast<uint16_t>(n));
    }
    pgrp_up_count = 0;
}

void leave_and_retry() {
    session_broken = false;
    MCD_TRACE(TRC_GSI, 1, "gsi: Left GS, sock=%d, again in %d seconds\n", gs_sock, kGsRetrySeconds);
    close_session();
    forget_membership();
    // The non-null argument tells do_init that this is a retry, so it refreshes the utilization
    // statistics first. If kFlagSR has been cleared by the time it runs, do_init returns without
    // connecting.
    sched_action(do_init, reinterpret_cast<void*>(1), kGsRetrySeconds * qv::time_scale());
}

// A group-services call failed or a notification cannot be ours: logged
// once; the session ends after the dispatch that found it.
void gs_broken(int rc, const char* what) {
    // Only the first failure of a session is logged; later ones in the same dispatch are usually
    // its consequences.
    if (!session_broken) MCD_LOG_ERR(137, rc, 0, what);
    session_broken = true;
    // Outside a dispatch, as when do_init or do_join fails, no library frame is active and the
    // session can end right here. Inside one, dispatch_gs sees session_broken after the call
    // returns.
    if (!in_dispatch) leave_and_retry();
}

// ---- membership -------------------------------------------------------------

// Marks the providers up; false when one's node is not in the peer-domain
// table, which ends the hub's peer-domain mode.
bool mark_up(const du_di_membership_t* m) {
    for (unsigned i = 0; m != nullptr && i < m->gs_count; ++i) {
        const uint16_t number = node_of(m->gs_providers[i]);
        const uint16_t level = instance_of(m->gs_providers[i]);
        DcfgNode* n = sr_node(number);
        if (n == nullptr) {
            MCD_TRACE(TRC_GSI, 1, "gsi: provider node %u not in the peer-domain table\n", number);
            // Clearing kFlagSR does not end the session by itself: dispatch_gs tests the flag
            // after the dispatch and quits group services then.
            monitord_flags &= ~kFlagSR;
            return false;
        }
        if (number == static_cast<uint16_t>(node_number_SR)) {
            MCD_TRACE(TRC_GSI, 2, "gsi: local provider %u/%u\n", number, level);
            continue;
        }
        // Counted only on the change from down to up, so a provider listed again for a node
        // already up does not raise the count twice.
        if ((n->status & kNodeUp) == 0) ++pgrp_up_count;
        n->status |= kNodeUp;
        // The provider instance doubles as a level: instance 2 sets kNodeBackLevel, instance 3
        // clears it, also on a node that rejoins with a different one.
        if (level <= 2) {
            n->status |= kNodeBackLevel;
        } else {
            n->status &= static_cast<uint16_t>(~kNodeBackLevel);
        }
    }
    return true;
}

// Handles both the hub's own join and a peer's. The own join adopts the group state and marks
// every current provider; a peer's join marks just the changing ones and reports each to
// pgrp_peer_joined.
void parse_join_approve_notify(const du_di_proposal_t* p) {
    if (p->gs_phase_info.gs_phase_number != 1 ||
        (p->gs_whats_changed & DU_DI_UPDATED_MEMBERSHIP) == 0)
        return gs_broken(p->gs_phase_info.gs_phase_number, "join approved");
    // Must be read before monitord_provider_ID is assigned below, or the own join would be taken
    // for a peer's.
    const bool own = monitord_provider_ID == 0;
    const du_di_membership_t* marked = nullptr;
    const uint32_t proposer = static_cast<uint32_t>(p->gs_proposed_by.gs_provider_id);
    if (own) {
        const uint32_t expected = static_cast<uint32_t>(node_number_SR) << 16 |
                                  static_cast<uint32_t>(kPeerProviderInstance);
        const du_di_state_value_t* v = p->gs_current_state_value;
        if (proposer != expected) return gs_broken(static_cast<int>(proposer), "own join");
        // An approved own join must come with a state value: nphase_cb supplies one when the group
        // has none. A leading zero byte counts as no value, the same test nphase_cb makes.
        if (v == nullptr || v->gs_length <= 0 || v->gs_state == nullptr || v->gs_state[0] == 0)
            return gs_broken(v != nullptr ? v->gs_length : -1, "group state");
        monitord_provider_ID = proposer;
        // The length is cut to the buffer, so a value of 300 bytes is kept as its first 256. Such
        // a value fails the length test in pgrp_decode_state and leaves gsi_group_state alone.
        cur_group_state_len = static_cast<uint32_t>(v->gs_length) > sizeof cur_group_state
                                  ? static_cast<uint32_t>(sizeof cur_group_state)
                                  : static_cast<uint32_t>(v->gs_length);
        std::memcpy(cur_group_state, v->gs_state, cur_group_state_len);
        PeerGroupState s;
        if (pgrp_decode_state(cur_group_state, cur_group_state_len, &s)) {
            gsi_group_state =
                GsiGroupState{s.version, s.last_change, s.change_arg, s.state_flags, {}, {}};
            std::snprintf(gsi_group_state.pinst_node, sizeof gsi_group_state.pinst_node, "%s",
                          s.pinst_node);
            std::snprintf(gsi_group_state.cdb_version, sizeof gsi_group_state.cdb_version, "%s",
                          s.cdb_version);
        }
        monitord_flags |= kFlagJoined;
        // The first membership the hub sees is the whole group, itself included; mark_up skips the
        // local entry.
        marked = p->gs_current_providers;
    } else {
        // A member never proposes another's join: the joiner does.
        if (proposer == monitord_provider_ID)
            return gs_broken(static_cast<int>(proposer), "join approved");
        marked = p->gs_changing_providers;
    }
    // On an unknown node kFlagSR is already off, so neither pgrp_members_ready nor
    // pgrp_peer_joined is called for a session about to be closed.
    if (!mark_up(marked)) return;
    if (own) {
        MCD_TRACE(TRC_GSI, 1, "gsi: joined peer group as 0x%08x, %u peers up\n",
                  monitord_provider_ID, pgrp_up_count);
        pci_init_prm_SR();
        pgrp_members_ready();
        return;
    }
    for (unsigned i = 0; marked != nullptr && i < marked->gs_count; ++i) {
        const uint16_t number = node_of(marked->gs_providers[i]);
        if (number != static_cast<uint16_t>(node_number_SR))
            pgrp_peer_joined(number, instance_of(marked->gs_providers[i]));
    }
}

// The providers' nodes go down; those with nothing outstanding are
// recovered now, the others once their messages settle.
void mark_down(const du_di_membership_t* m) {
    // Two passes: the first settles the status bits and the count for the whole list, so that when
    // pgrp_peer_recover runs for one peer, the others leaving with it are already marked down.
    for (unsigned i = 0; m != nullptr && i < m->gs_count; ++i) {
        DcfgNode* n = sr_node(node_of(m->gs_providers[i]));
        if (n == nullptr || node_of(m->gs_providers[i]) == node_number_SR) continue;
        if (n->status & kNodeUp) {
            n->status = static_cast<uint16_t>((n->status & ~kNodeUp) | kNodeWentDown);
            if (pgrp_up_count > 0) --pgrp_up_count;
        } else {
            // A node that was not up loses kNodeWentDown, which makes the second pass skip it. A
            // peer already taken down by a no-response announcement is thus not counted or
            // recovered again when its failure leave is approved.
            n->status &= static_cast<uint16_t>(~kNodeWentDown);
        }
    }
    for (unsigned i = 0; m != nullptr && i < m->gs_count; ++i) {
        const uint16_t number = node_of(m->gs_providers[i]);
        DcfgNode* n = sr_node(number);
        if (n == nullptr || number == node_number_SR || (n->status & kNodeWentDown) == 0) continue;
        if (pgrp_node_busy(number)) {
            n->status |= kNodeRecoveryPending;
        } else {
            pgrp_peer_recover(number);
        }
        pgrp_close_peer(number);
    }
}

void parse_failure_leave_notify(const du_di_proposal_t* p) {
    if (p->gs_phase_info.gs_phase_number != 1 ||
        (p->gs_whats_changed & DU_DI_UPDATED_MEMBERSHIP) == 0)
        return gs_broken(p->gs_phase_info.gs_phase_number, "failure leave");
    // A failure leave is expected to carry -1 as proposer, not a member's id. Another value is
    // logged and the notification dropped, but the session goes on.
    if (p->gs_proposed_by.gs_provider_id != -1) {
        MCD_LOG_ERR(137, p->gs_proposed_by.gs_provider_id, 0, "failure leave proposer");
        return;
    }
    const du_di_membership_t* m = p->gs_changing_providers;
    const unsigned changing = m != nullptr ? m->gs_count : 0;
    // The leave codes are read by the index of the changing providers, so the counts must agree. A
    // mismatch costs only the trace lines; the providers are still marked down.
    if (p->gs_leave_info == nullptr || p->gs_leave_info->gs_count != changing) {
        MCD_LOG_ERR(137, static_cast<int>(changing), 0, "failure leave information");
    } else {
        for (unsigned i = 0; i < changing; ++i)
            MCD_TRACE(TRC_GSI, 1, "gsi: provider 0x%08x left (%u/%u)\n",
                      static_cast<uint32_t>(m->gs_providers[i].gs_provider_id),
                      p->gs_leave_info->gs_leave_codes[i].gs_voluntary_or_failure,
                      p->gs_leave_info->gs_leave_codes[i].gs_voluntary_leave_code);
    }
    mark_down(m);
}

void parse_no_response_announce(const du_di_membership_t* m) {
    for (unsigned i = 0; m != nullptr && i < m->gs_count; ++i) {
        const uint16_t number = node_of(m->gs_providers[i]);
        // The hub itself being reported unresponsive ends the process; for peers the announcement
        // is logged and handled like a leave.
        if (number == node_number_SR) {
            log_error(TMPL_GS_UNRESPONSIVE, __FILE_NAME__, __LINE__, kMcdVersion, 1, nullptr, 0,
                      nullptr);
            // A plain end (no core): being slow is no internal error.
            std::exit(1);
        }
        char buf[12];
        MCD_LOG_ERR(162, node_name(number, buf, sizeof buf));
    }
    mark_down(m);
}

// ---- callbacks ------------------------------------------------------------

bool ours(int type, int expected, int token, const char* what) {
    // The token is the one du_di_join stored in peer_group_ID. A mismatch in either value breaks
    // the session, and the calling callback must return without using the notification.
    if (type == expected && token == peer_group_ID) return true;
    gs_broken(type, what);
    return false;
}

void cast_vote(du_di_vote_value_t vote, const du_di_state_value_t* value,
               du_di_vote_value_t default_vote) {
    du_di_rc_t rc = du_di_vote(peer_group_ID, vote, value, nullptr, default_vote);
    // A failed vote is logged but does not break the session.
    if (rc != DU_DI_OK) MCD_LOG_ERR(137, static_cast<int>(rc), 0, "du_di_vote");
}

// A joiner whose node this hub does not know, or still owes answers from
// its previous life, is voted down; it tries again later.
du_di_vote_value_t vote_on_join(const du_di_membership_t* m) {
    for (unsigned i = 0; m != nullptr && i < m->gs_count; ++i) {
        const uint16_t number = node_of(m->gs_providers[i]);
        // Approving a busy node would mark it up while messages to its former instance are still
        // unsettled. One such provider rejects the whole proposal, while an empty or null list is
        // approved.
        if (sr_node(number) == nullptr || pgrp_node_busy(number)) {
            MCD_TRACE(TRC_GSI, 1, "gsi: join of provider 0x%08x voted down\n",
                      static_cast<uint32_t>(m->gs_providers[i].gs_provider_id));
            return DU_DI_VOTE_REJECT;
        }
    }
    return DU_DI_VOTE_APPROVE;
}

// Nothing in the hub changes the state value: a proposal that keeps it is
// harmless, any other would leave the members disagreeing on it.
du_di_vote_value_t vote_on_state(const du_di_state_value_t* v) {
    // Both lengths are checked before the compare, so memcmp never reads past the proposed value,
    // and a group state of unexpected size makes every proposal fail.
    if (v != nullptr && v->gs_state != nullptr && v->gs_length == kGroupStateSize &&
        cur_group_state_len == kGroupStateSize &&
        std::memcmp(v->gs_state, cur_group_state, kGroupStateSize) == 0)
        return DU_DI_VOTE_APPROVE;
    return DU_DI_VOTE_REJECT;
}

void nphase_cb(const du_di_n_phase_notification_t* n) {
    if (!ours(n->gs_notification_type, DU_DI_N_PHASE_NOTIFICATION, n->gs_provider_token,
              "nphase_cb"))
        return;
    const du_di_proposal_t* p = n->gs_proposal;
    MCD_TRACE(TRC_GSI, 1, "gsi: n-phase protocol %d, phase %u\n", n->gs_protocol_type,
              p != nullptr ? p->gs_phase_info.gs_phase_number : 0);
    switch (n->gs_protocol_type) {
        case DU_DI_JOIN:
            // No provider id yet means the vote is on the hub's own join, which it approves;
            // otherwise a peer is joining and vote_on_join decides.
            if (monitord_provider_ID == 0) {
                get_utilization_stats();
                const du_di_state_value_t* cur = p != nullptr ? p->gs_current_state_value : nullptr;
                // The state value is proposed only when the group has none, as for its first
                // member. A later joiner passes null and so leaves the existing value in place.
                const bool first = cur == nullptr || cur->gs_length <= 0 ||
                                   cur->gs_state == nullptr || cur->gs_state[0] == 0;
                GroupStateBytes own = pgrp_encode_state(pgrp_own_state());
                du_di_state_value_t value{static_cast<int>(own.size()),
                                          reinterpret_cast<char*>(own.data())};
                cast_vote(DU_DI_VOTE_APPROVE, first ? &value : nullptr, DU_DI_NULL_VOTE);
            } else {
                cast_vote(vote_on_join(p != nullptr ? p->gs_changing_providers : nullptr), nullptr,
                          DU_DI_NULL_VOTE);
            }
            return;
        case DU_DI_FAILURE_LEAVE:
            // The departure has already happened, so the hub approves, and approval is also the
            // default vote passed along.
            cast_vote(DU_DI_VOTE_APPROVE, nullptr, DU_DI_VOTE_APPROVE);
            return;
        case DU_DI_STATE_VALUE_CHANGE:
            cast_vote(vote_on_state(p != nullptr ? p->gs_proposed_state_value : nullptr), nullptr,
                      DU_DI_NULL_VOTE);
            return;
        default:
            cast_vote(DU_DI_VOTE_REJECT, nullptr, DU_DI_NULL_VOTE);
            return;
    }
}

void approve_cb(const du_di_approved_notification_t* n) {
    if (!ours(n->gs_notification_type, DU_DI_APPROVED_NOTIFICATION, n->gs_provider_token,
              "approve_cb"))
        return;
    MCD_TRACE(TRC_GSI, 1, "gsi: protocol %d approved\n", n->gs_protocol_type);
    // Other approved protocols need no work. An approved state change in particular leaves
    // cur_group_state valid, because this hub votes only for a value identical to it.
    if (n->gs_proposal == nullptr) return;
    if (n->gs_protocol_type == DU_DI_JOIN) parse_join_approve_notify(n->gs_proposal);
    if (n->gs_protocol_type == DU_DI_FAILURE_LEAVE) parse_failure_leave_notify(n->gs_proposal);
}

void reject_cb(const du_di_rejected_notification_t* n) {
    if (!ours(n->gs_notification_type, DU_DI_REJECTED_NOTIFICATION, n->gs_provider_token,
              "reject_cb"))
        return;
    switch (n->gs_protocol_type) {
        case DU_DI_JOIN:
            // Only the hub's own rejected join is retried, within the same session. A peer's
            // rejected join changed nothing here, since nodes are marked up on approval.
            if (monitord_provider_ID == 0) {
                MCD_TRACE(TRC_GSI, 1, "gsi: join rejected, again in %d seconds\n",
                          kJoinRetrySeconds);
                sched_action(do_join, nullptr, kJoinRetrySeconds * qv::time_scale());
            }
            return;
        case DU_DI_STATE_VALUE_CHANGE:
            return;
        default:
            gs_broken(n->gs_protocol_type, "reject_cb");
    }
}

void announce_cb(const du_di_announcement_notification_t* n) {
    if (!ours(n->gs_notification_type, DU_DI_ANNOUNCEMENT_NOTIFICATION, n->gs_provider_token,
              "announce_cb"))
        return;
    MCD_TRACE(TRC_GSI, 1, "gsi: announcement 0x%x\n", static_cast<unsigned>(n->gs_summary_code));
    // The summary code is a bit set, so one announcement can pass through several of these tests.
    if (n->gs_summary_code & (DU_DI_TIME_LIMIT_EXCEEDED | DU_DI_RESPONSIVENESS_NO_RESPONSE))
        parse_no_response_announce(n->gs_announcement);
    // Without the daemon or the group there is nothing to be a member of;
    // the daemon's end is the dispatch's failure.
    if (n->gs_summary_code & DU_DI_GROUP_SERVICES_HAS_DIED_HORRIBLY) daemon_gone = true;
    if (n->gs_summary_code & DU_DI_GROUP_DISSOLVED) gs_broken(n->gs_summary_code, "announce_cb");
}

void merge_cb(const du_di_merge_notification_t*) { MCD_TRACE(TRC_GSI, 1, "gsi: merge\n"); }
void query_cb(const du_di_query_notification_t*) { MCD_TRACE(TRC_GSI, 1, "gsi: query\n"); }

void retry_join(void*, void*) {
    get_utilization_stats();
    do_join(nullptr, nullptr);
}

void error_cb(const du_di_delayed_error_notification_t* n) {
    if (n->gs_notification_type != DU_DI_DELAYED_ERROR_NOTIFICATION)
        return gs_broken(n->gs_notification_type, "error_cb");
    // The instance number can still be held by an earlier provider of this node, so this error is
    // waited out and the session kept. Any other delayed error breaks it.
    if (n->gs_protocol_type == DU_DI_JOIN &&
        n->gs_delayed_return_code == DU_DI_DUPLICATE_INSTANCE_NUMBER) {
        MCD_TRACE(TRC_GSI, 1, "gsi: duplicate instance, join again in %d seconds\n",
                  kJoinRetrySeconds);
        sched_action(retry_join, nullptr, kJoinRetrySeconds * qv::time_scale());
        return;
    }
    gs_broken(n->gs_delayed_return_code, "error_cb");
}

du_di_callback_rc_t responsiveness_cb(const du_di_responsiveness_notification_t*) {
    resp_housekeeping();
    return DU_DI_CALLBACK_OK;
}

// ---- set-up and join ------------------------------------------------------

void do_join(void*, void*) {
    // A retry may fire after the session was closed or after a join succeeded; either way it must
    // do nothing.
    if (!(monitord_flags & kFlagGsConnected) || monitord_provider_ID != 0) return;
    const uint32_t attempt = ++daemon_cntrs[CNT_GS_JOIN];
    du_di_group_attributes_t attrs{};
    attrs.gs_version = 0;
    attrs.gs_sizeof_group_attributes = 40;
    attrs.gs_client_version = 0;
    attrs.gs_batch_control = DU_DI_BATCH_BOTH;
    attrs.gs_num_phases = DU_DI_N_PHASE;
    attrs.gs_source_reflection_num_phases = DU_DI_1_PHASE;
    attrs.gs_group_default_vote = DU_DI_VOTE_REJECT;
    attrs.gs_merge_control = static_cast<du_di_merge_ctrl_t>(3);
    attrs.gs_time_limit = 60;
    attrs.gs_source_reflection_time_limit = 30;
    attrs.gs_group_name = peer_group_name.c_str();
    attrs.gs_source_group_name = nullptr;
    du_di_proposal_info_t info{};
    du_di_join_request_t& j = info._gs_join_request;
    j.gs_group_attributes = &attrs;
    j.gs_provider_instance = kPeerProviderInstance;
    j.gs_provider_local_name = peer_group_name.c_str();
    j.gs_n_phase_protocol_callback = nphase_cb;
    j.gs_protocol_approved_callback = approve_cb;
    j.gs_protocol_rejected_callback = reject_cb;
    j.gs_announcement_callback = announce_cb;
    j.gs_merge_callback = merge_cb;
    // On success this only starts the join: peer_group_ID is the token for matching notifications,
    // while membership begins with approve_cb. The group name pointers refer to peer_group_name's
    // own buffer.
    du_di_rc_t rc = du_di_join(&peer_group_ID, &info);
    if (rc != DU_DI_OK) return gs_broken(static_cast<int>(rc), "du_di_join");
    MCD_TRACE(TRC_GSI, 1, "gsi: Requested join to peer group, attempt number %d\n",
              static_cast<int>(attempt));
}

void do_init(void* refresh, void*) {
    // Makes a repeated or late call harmless: nothing happens once peer-domain mode is off or
    // while a session is open.
    if (!(monitord_flags & kFlagSR) || (monitord_flags & kFlagGsConnected)) return;
    ++daemon_cntrs[CNT_GS_INIT];
    if (refresh != nullptr) get_utilization_stats();
    du_di_responsiveness_t resp{DU_DI_PING_RESPONSIVENESS, 120, 120, nullptr, 0};
    int sock = -1;
    du_di_rc_t rc = du_di_setup(DU_DI_INTERFACE_VERSION, 7, &sock, DU_DI_SOCKET_NO_SIGNAL, &resp,
                                nullptr, responsiveness_cb, error_cb, query_cb);
    // An unreachable service is an expected state, so it is traced and retried without the error
    // log entry that other setup failures get through gs_broken.
    if (rc == DU_DI_CONNECT_FAILED) {
        MCD_TRACE(TRC_GSI, 2, "gsi: GS not reachable, again in %d seconds\n", kGsRetrySeconds);
        sched_action(do_init, reinterpret_cast<void*>(1), kGsRetrySeconds * qv::time_scale());
        return;
    }
    if (rc != DU_DI_OK) return gs_broken(static_cast<int>(rc), "du_di_setup");
    // Set before do_join, which returns at once without this flag.
    monitord_flags |= kFlagGsConnected;
    gs_sock = sock;
    set_read_callback(sock, dispatch_gs, sock);
    MCD_TRACE(TRC_GSI, 1, "gsi: Initialized GS, sock=%d\n", sock);
    do_join(nullptr, nullptr);
}

}  // namespace

void dispatch_gs(intptr_t socket) {
    in_dispatch = true;
    du_di_rc_t rc = du_di_dispatch(DU_DI_NON_BLOCKING);
    in_dispatch = false;
    // in_dispatch is already false, so gs_broken leaves and schedules the retry immediately, which
    // also clears session_broken. The test further down therefore acts only on failures that
    // callbacks recorded during a dispatch that itself returned DU_DI_OK.
    if (rc != DU_DI_OK || daemon_gone)
        gs_broken(rc != DU_DI_OK ? static_cast<int>(rc) : DU_DI_NOT_OK, "du_di_dispatch");
    // Cleared after use so that the next session does not start out as failed.
    daemon_gone = false;
    if (session_broken) return leave_and_retry();
    // Past this point mark_up has met a node outside the table and turned peer-domain mode off.
    // The session is closed without scheduling a new do_init, resp_check is scheduled, and the hub
    // carries on outside the group.
    if (monitord_flags & kFlagSR) return;
    MCD_TRACE(TRC_GSI, 1, "gsi: Quit GS, sock=%d\n", static_cast<int>(socket));
    close_session();
    get_utilization_stats();
    sched_action(resp_check, nullptr, kRespCheckSeconds * qv::time_scale());
    viz_send_clcfg_status();
    cci_check_sessions();
}

// The first start passes null and so skips the statistics refresh that retries make.
void gsi_init_grs() { do_init(nullptr, nullptr); }
