// Select-and-monitor records and the managers' match-set changes (see
// mcd_sami.h).
#include "mcd_sami.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mccommon/rm_proto.h"
#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "mcd_fetch.h"
#include "mcd_parts.h"
#include "mcd_peer.h"
#include "mcd_peerloss.h"
#include "qv/coding.h"

// Keeps records that tie a registration's selection to the match set a class's manager follows,
// and moves commands and reports between the two. cmd_sami and cmd_unsami create, replace or end a
// record and make the manager's start and stop commands. The manager's reports come back through
// sami_match_rsp, which updates the record's state and passes them to sami_apply_fn for a local
// registration or to the registration's peer. A record is unanswered while neither kSamiActive nor
// kSamiFailed is set, and commands reaching it then are parked in its pending field. A stop must
// be made before its record is removed, because it reads the record's key.
void (*sami_apply_fn)(sami*, const uint8_t*, uint32_t, uint32_t, uint32_t) = nullptr;

namespace {

// Maps a record's 16-bit index back to the record. An index can be taken again after a removal, so
// a lookup also has to compare the sequence.
IndexTable* idxctrl_sami_records = nullptr;

constexpr uint16_t kCodeStartMatchSet = 0x4023;
constexpr uint16_t kCodeStopMatchSet = 0x4024;
constexpr uint32_t kCtbLocalOnly = 0x20;

// Refusals of rmcnot_match_set_change, which returns 0 when the notification was taken.
enum : int { kBadTarget = 101, kBadClass = 102, kForeignHandle = 106, kBadChange = 108 };

// Returns a reference into the class itself, so assigning to the result changes the class's ring
// head. Null means an empty ring.
sami*& ring_of(rsrc_class_ctrl* c) { return reinterpret_cast<sami*&>(c->sami_ring); }

}  // namespace

sami* sami_make_record(rsrc_class_ctrl* rclass, uint32_t reg_index, uint32_t reg_seq,
                       uint16_t flags, uint16_t node, const char* selection,
                       const uint32_t* identity, int domain) {
    MCD_ASSERT(rclass != nullptr, reg_index, reg_seq, "select-and-monitor of no class");
    size_t len = selection != nullptr ? std::strlen(selection) : 0;
    // The identity record's first word is its length.
    const size_t identity_len = identity != nullptr && identity[1] != 0 ? identity[0] : 0;
    // Record, selection with its NUL, and identity share one allocation, so a single free releases
    // them. The identity is read as 32-bit words, hence the rounding up to 8. With an 88-byte
    // record and a selection of 10, 88 + 10 + 8 = 106 rounds down to 104, past the NUL at byte 98.
    const size_t identity_at = (sizeof(sami) + len + 1 + 7) & ~size_t{7};
    auto* r = static_cast<sami*>(monitord_malloc_clear(identity_at + identity_len));
    r->eye = kSamiEye;
    r->index = save_ptr_get_index(&idxctrl_sami_records, r);
    r->seq = next_sequence();
    r->rclass = rclass;
    r->reg_index = reg_index;
    r->reg_seq = reg_seq;
    // Only the two request flags are taken from the caller. The state flags start clear, which
    // makes the new record unanswered.
    r->flags = flags & (kSamiNoKeepReg | kSamiRefresh);
    r->node = node;
    r->domain = static_cast<int8_t>(node == kSamiLocal ? -1 : domain);
    r->sel_len = static_cast<uint16_t>(len);
    // Points just behind the record even without a selection. The cleared memory supplies the NUL,
    // so selection is never null and can go straight to strlen.
    r->selection = reinterpret_cast<char*>(r + 1);
    if (len != 0) std::memcpy(r->selection, selection, len);
    if (identity_len != 0) {
        r->identity = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(r) + identity_at);
        std::memcpy(r->identity, identity, identity_len);
    }
    // At the tail of the class's ring.
    sami*& head = ring_of(rclass);
    // The ring is circular: a lone record points to itself both ways, and head->prev is the tail,
    // so appending needs no walk.
    if (head == nullptr) {
        head = r->next = r->prev = r;
    } else {
        r->next = head;
        r->prev = head->prev;
        head->prev->next = r;
        head->prev = r;
    }
    ++daemon_cntrs[CNT_SAMI_CREATED];
    return r;
}

sami* sami_find_record(rsrc_class_ctrl* rclass, uint32_t reg_index, uint32_t reg_seq, uint16_t node,
                       int domain) {
    sami* head = ring_of(rclass);
    for (sami* r = head; r != nullptr;) {
        // A local record is matched without its domain, which is -1 for those. For a peer the
        // domain counts too, since the same node number may occur in more than one domain.
        if (r->reg_index == reg_index && r->reg_seq == reg_seq && r->node == node &&
            (node == kSamiLocal || r->domain == domain))
            return r;
        // Coming round to the head again ends the walk. An empty ring never enters it.
        r = r->next == head ? nullptr : r->next;
    }
    return nullptr;
}

// Unlinks the record, gives back its index and frees it with its selection and identity copies.
// The pending command is not looked at, so a caller must have taken it off before; answered
// records hold none.
void sami_remove_record(sami* r) {
    MCD_ASSERT(r->eye == kSamiEye, r->eye, 0, "select-and-monitor record");
    sami*& head = ring_of(r->rclass);
    if (r->next == r) {
        head = nullptr;
    } else {
        r->prev->next = r->next;
        r->next->prev = r->prev;
        // The class must not keep pointing at the freed record, so the head moves on to the next
        // one.
        if (head == r) head = r->next;
    }
    remove_ptr_for_index(&idxctrl_sami_records, r->index);
    r->eye = 0;
    monitord_free(r);
    ++daemon_cntrs[CNT_SAMI_FREED];
}

// Start, stop and report must all use the same pair. A local record with registration 5/9 is known
// as 5/9, while a peer's record for its own 5/9 goes by this daemon's record index and sequence.
uint32_t sami_key_index(const sami* r) { return r->node == kSamiLocal ? r->reg_index : r->index; }
uint32_t sami_key_seq(const sami* r) { return r->node == kSamiLocal ? r->reg_seq : r->seq; }

namespace {

// The record a manager's report names: a local one by its registration, a
// peer's by its own index and sequence (sequences are unique in the daemon,
// so the two never meet).
sami* record_of_report(rsrc_class_ctrl* rclass, uint32_t index, uint32_t seq) {
    if (sami* r = sami_find_record(rclass, index, seq, kSamiLocal)) return r;
    // The table takes 16-bit indexes. Without this test 0x10005 would be cut to 5 and could find
    // an unrelated record.
    if (index > 0xFFFF) return nullptr;
    auto* r = static_cast<sami*>(ptr_for_index(idxctrl_sami_records, static_cast<uint16_t>(index)));
    // The slot may hold a later record by now, so the sequence must agree too. Local records are
    // refused here because they are reported under their registration's numbers.
    return r != nullptr && r->eye == kSamiEye && r->seq == seq && r->node != kSamiLocal &&
                   r->rclass == rclass
               ? r
               : nullptr;
}

// The live registration a local record follows the match set for.
ctb* registration_of(const sami* r) {
    if (r->reg_index > 0xFFFF) return nullptr;
    auto* c =
        static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(r->reg_index)));
    // The slot must still hold the same command block, and it must be registered with an event
    // resource list. Otherwise the registration counts as gone.
    return c != nullptr && c->eye == kCtbEye && c->seq == r->reg_seq && c->ereg != nullptr &&
                   (c->flags & kCtbRegistered)
               ? c
               : nullptr;
}

int redirect_to(ctb* reg, uint64_t node_id, uint32_t type);

// One report applied to the registration, or forwarded whole to the peer
// whose registration it is.
void common_match_rsp(sami* r, const uint8_t* handles, uint32_t count, uint32_t type,
                      uint32_t error, uint64_t node_id) {
    // The node sent along depends on the outcome: for a move the node the resources went to, for a
    // success this daemon's own id, for other errors 0.
    if (r->node != kSamiLocal) {
        sami_send_rsp(r, handles, count, type, error, nullptr,
                      error == kSamiErrMoved ? node_id
                      : error == 0           ? node_ID
                                             : 0);
        return;
    }
    // A globalized registration follows its match set to the node that
    // serves the class now.
    if (error == kSamiErrMoved && node_id != 0) {
        // When the redirect succeeds, the move is dealt with and no error reaches the
        // registration. If the registration is gone, not globalized or cannot be redirected, the
        // moved error is applied like other reports.
        ctb* reg = registration_of(r);
        if (reg != nullptr && (reg->flags & kCtbGlobalized) && redirect_to(reg, node_id, type) == 0)
            return;
    }
    if (sami_apply_fn != nullptr) sami_apply_fn(r, handles, count, type, error);
}

}  // namespace

void sami_match_rsp(rsrc_class_ctrl* rclass, uint32_t reg_index, uint32_t reg_seq,
                    const uint8_t* handles, uint32_t count, uint32_t type, uint32_t error,
                    uint64_t node_id) {
    sami* r = record_of_report(rclass, reg_index, reg_seq);
    if (r == nullptr) {
        MCD_TRACE(TRC_SAMI, 1, "sami: report %u for no record (%u, %u)\n", type, reg_index,
                  reg_seq);
        return;
    }
    MCD_TRACE(TRC_SAMI, 1, "sami: record %u: report %u, %u handles, error %u\n", r->index, type,
              count, error);
    // Taken off the record first, because the record may be freed below while the held command
    // still has to run.
    ctb* pending = r->pending;
    r->pending = nullptr;
    // The record's node went away before the manager answered. A success means the manager is now
    // following the match set and must be told to stop; after an error there is nothing to stop.
    // The report itself is not passed on.
    if (r->flags & kSamiRemoveOnAnswer) {
        if (error == 0) cmdu_stop_monitor_match_set(rclass, r);
        sami_remove_record(r);
    } else {
        if (error != 0) {
            // An error ends the active state, so no stop is made for this record later. A move
            // also sets kSamiFailedForGood, which keeps sami_re_enable_notification and updates
            // from starting it again.
            r->flags = static_cast<uint16_t>((r->flags & ~kSamiActive) | kSamiFailed);
            if (error == kSamiErrMoved) r->flags |= kSamiFailedForGood;
        } else {
            r->flags |= kSamiActive;
        }
        // A report without handles or error only changes the record's state. A refresh is passed
        // on even when empty, since it can mean that nothing matches any more.
        if (count != 0 || error != 0 || type == kMatchRefresh)
            common_match_rsp(r, handles, count, type, error, node_id);
    }
    // A command held for the answer runs now.
    if (pending != nullptr) {
        pending->flags |= kCtbLocalOnly;
        // The block is linked through its own rt_next, so appending it a second time while it is
        // queued would corrupt the queue. When it runs, cmd_sami or cmd_unsami looks the record up
        // afresh.
        if (!(pending->flags & kCtbOnRoutingQ)) {
            pending->flags |= kCtbOnRoutingQ;
            queue_append(routing_queue, pending, &ctb::rt_next);
        }
    }
}

void sami_undefine_not(const uint8_t* handles, uint32_t count) {
    if (count == 0 || rsrc_class_ctrl_ptrs == nullptr) return;
    // The class is read from the first handle only, so the handles passed in must be of one class.
    const uint16_t id = mcrm::handle_class(handles);
    if (id > CDB_max_class_id || rsrc_class_ctrl_ptrs[id] == nullptr) return;
    sami* head = ring_of(rsrc_class_ctrl_ptrs[id]);
    for (sami* r = head; r != nullptr;) {
        // The next record is read before the report goes out, so the walk does not touch this one
        // again afterwards.
        sami* next = r->next == head ? nullptr : r->next;
        // Bypasses sami_match_rsp: this is not an answer from the manager, so the record's state
        // and its held command stay as they are.
        common_match_rsp(r, handles, count, kMatchUnassigned, 0, 0);
        r = next;
    }
}

namespace {

// A command held on a record is given up: its one answer will not come.
void release_held(ctb* c) {
    // Unlike done_with, this goes to free_ctb_check whatever the count is afterwards.
    if (c->outstanding > 0) --c->outstanding;
    free_ctb_check(c);
}

// A held command or a processed one is done with.
void done_with(ctb* c) {
    // Only the step from 1 to 0 leads to free_ctb_check. A count of 2 drops to 1 and the block
    // stays; a count already at 0 is left alone.
    if (c->outstanding > 0 && --c->outstanding == 0) free_ctb_check(c);
}

// Holds `c` on a record still waiting for the manager's first answer (a
// command held before gives way to it): true when held.
bool hold_on(sami* r, ctb* c) {
    // Success and failure both count as an answer, and then nothing is held.
    if (r->flags & (kSamiActive | kSamiFailed)) return false;
    // Holding the same command again must not release it, as the record is about to keep it.
    if (r->pending != nullptr && r->pending != c) release_held(r->pending);
    r->pending = c;
    return true;
}

}  // namespace

int sami_end_or_hold(sami* r, ctb* end_cmd) {
    // With 0 the record has the command, and the caller must neither finish it nor use it further.
    // With 1 the record is freed and the command is still the caller's to finish.
    if (hold_on(r, end_cmd)) return 0;
    if (r->flags & kSamiActive) cmdu_stop_monitor_match_set(r->rclass, r);
    sami_remove_record(r);
    return 1;
}

void sami_re_enable_notification(rsrc_class_ctrl* rclass) {
    sami* head = ring_of(rclass);
    for (sami* r = head; r != nullptr;) {
        if (!(r->flags & kSamiFailedForGood)) {
            // The flags change before the command is made, because the start reads kSamiRefresh
            // from them. Clearing the answered states makes the record unanswered again, so later
            // commands are held until the manager reports.
            r->flags =
                static_cast<uint16_t>((r->flags | kSamiRefresh) & ~(kSamiActive | kSamiFailed));
            cmdu_start_monitor_match_set(rclass, r);
        }
        r = r->next == head ? nullptr : r->next;
    }
}

// Every entry is checked before any report goes out, so that a bad entry
// changes nothing.
int rmcnot_match_set_change(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t) {
    if (qv::get_le16(p + mcrm::kNotifyTarget) != mcrm::kTargetClass) return kBadTarget;
    uint16_t id = qv::get_le16(p + mcrm::kNotifyClass);
    if (rsrc_class_ctrl_ptrs == nullptr || id > CDB_max_class_id) return kBadClass;
    rsrc_class_ctrl* c = rsrc_class_ctrl_ptrs[id];
    // A manager may report changes only for a class it serves itself.
    if (c == nullptr || c->rm != rm) return kBadClass;
    const uint8_t* handle = p + mcrm::kNotifyBody;
    if (mcrm::handle_class(handle) != id) return kForeignHandle;
    const uint32_t n = qv::get_le32(p + mcrm::kMatchCount);
    const uint8_t* e = p + mcrm::kMatchEntries;
    for (uint32_t i = 0; i < n; ++i)
        if (qv::get_le32(e + i * mcrm::kMatchEntryLen + 8) > 2) return kBadChange;
    // Indexed by the entry's change code, which the pass above has limited to 0 through 2.
    static const uint32_t kTypeOf[3] = {kMatchUnassigned, kMatchAssigned, kMatchAssignedNew};
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* x = e + i * mcrm::kMatchEntryLen;
        // An entry is a registration index, its sequence and a change code, and the notification's
        // single handle applies to each entry. An entry naming no known record is traced and
        // skipped, and the result is still 0.
        sami_match_rsp(c, qv::get_le32(x), qv::get_le32(x + 4), handle, 1,
                       kTypeOf[qv::get_le32(x + 8)], 0);
    }
    return 0;
}

// The text starts at byte 20 and needs a NUL, so at least selection_len + 21 bytes. Adding 31 and
// rounding down to 8 always leaves that much: a selection of 10 gives 40 where 31 are needed.
uint32_t match_set_start_len(uint32_t selection_len) { return (selection_len + 31) & ~7u; }

void put_match_set_start(uint8_t* body, uint32_t len, uint32_t reg_index, uint32_t reg_seq,
                         uint32_t mode, const char* selection) {
    // Clearing first supplies the selection's NUL and the padding, so the copy below takes the
    // bare text. The length must come from match_set_start_len for the same selection, which may
    // be empty but not null.
    std::memset(body, 0, len);
    qv::put_le32(body, len);
    qv::put_le16(body + 4, kCodeStartMatchSet);
    qv::put_le32(body + 8, reg_index);
    qv::put_le32(body + 12, reg_seq);
    qv::put_le32(body + 16, mode);
    std::memcpy(body + 20, selection, std::strlen(selection));
}

void put_match_set_stop(uint8_t* body, uint32_t reg_index, uint32_t reg_seq) {
    std::memset(body, 0, kMatchSetStopLen);
    qv::put_le32(body, kMatchSetStopLen);
    qv::put_le16(body + 4, kCodeStopMatchSet);
    qv::put_le32(body + 8, reg_index);
    qv::put_le32(body + 12, reg_seq);
}

ctb* cmdu_start_monitor_match_set(rsrc_class_ctrl* rclass, sami* r) {
    uint8_t* body = nullptr;
    const uint32_t len = match_set_start_len(r->sel_len);
    // Checked with the registration's user, and its failures answered in
    // the enumerate form.
    ctb* b = cmdu_make_common_cmd(rclass, nullptr, r->identity, len, &body);
    // The refresh flag comes from the record, so a restart after the manager's return and an
    // update are both marked as refreshes.
    b->flags |= kCtbClassCmd | kCtbLocalOnly | ((r->flags & kSamiRefresh) ? kCtbRefreshCmd : 0);
    b->outstanding = 1;
    b->slots[0].w[0] = static_cast<uint32_t>(kRowEnumerate) << 16;
    b->slots[0].w[2] = 1;
    // Its answer is the registration's: the manager reports the match set
    // under the registration's index and sequence.
    b->parent = static_cast<int32_t>(sami_key_index(r));
    b->parent_seq = sami_key_seq(r);
    put_match_set_start(body, len, sami_key_index(r), sami_key_seq(r),
                        (r->flags & kSamiNoKeepReg) ? 3 : 2, r->selection);
    mcp_make_cmd_grp_pkt_hdr(b);
    return b;
}

ctb* cmdu_stop_monitor_match_set(rsrc_class_ctrl* rclass, sami* r) {
    uint8_t* body = nullptr;
    // Carries no identity, unlike the start.
    ctb* b = cmdu_make_common_cmd(rclass, nullptr, nullptr, kMatchSetStopLen, &body);
    b->flags |= kCtbClassCmd | kCtbLocalOnly;
    b->outstanding = 1;
    b->slots[0].w[2] = 1;
    // Must name the same pair as the start did, so the record has to exist still when this is
    // called.
    put_match_set_stop(body, sami_key_index(r), sami_key_seq(r));
    mcp_make_cmd_grp_pkt_hdr(b);
    return b;
}

uint32_t sami_cmd_len(uint32_t selection_len) {
    // Room for the NUL too: the length rounds up where "+ 25 rounded down"
    // would cut it off for a sixth of the lengths.
    return selection_len == 0 ? 24 : (kSamiCmdHead + selection_len + 1 + 7) & ~7u;
}

void put_sami_cmd(uint8_t* body, uint32_t len, uint32_t reg_index, uint32_t reg_seq, uint32_t mode,
                  const char* selection) {
    std::memset(body, 0, len);
    // A null selection is treated as an empty one. The stored length leaves out the NUL, which the
    // cleared body supplies.
    const uint32_t sel_len =
        selection != nullptr ? static_cast<uint32_t>(std::strlen(selection)) : 0;
    qv::put_le32(body, len);
    qv::put_le32(body + 4, reg_index);
    qv::put_le32(body + 8, reg_seq);
    qv::put_le32(body + 12, mode);
    qv::put_le16(body + 16, static_cast<uint16_t>(sel_len));
    if (sel_len != 0) std::memcpy(body + kSamiCmdHead, selection, sel_len);
}

namespace {

// The selection points into the command's body, or to an empty literal, so it is good only while
// the command lives. sami_make_record copies it.
struct SamiCmd {
    uint32_t reg_index, reg_seq, mode;
    const char* selection;
};

// Records of local registrations are the local node's; a peer's are kept
// under its node and domain, and its reports go back to it.
bool from_peer(const ctb* c) { return c->client != nullptr && c->client->fd < 0; }
struct Origin {
    uint16_t node;
    int domain;
};
Origin origin_of(const ctb* c) {
    // A peer whose client block has no domain is taken to be in DOM_SR.
    if (!from_peer(c)) return {kSamiLocal, -1};
    const lccb* s = c->client;
    return {s->node_number, s->domain != nullptr ? s->domain->index : DOM_SR};
}

// The command's body: the daemon's own in its second entry (behind the
// group header's), a peer's wherever it came (its only entry, or behind an
// empty first), whose selection must end inside it.  False for a peer's
// that cannot be read (the daemon's own is asserted).
bool sami_cmd_of(const ctb* c, SamiCmd* k) {
    const xcb* x = c->cmd_list;
    const bool peer = (c->flags & kCtbPeerBody) != 0;
    // The daemon's own command always uses entry 1. A peer's uses entry 1 when two or more are in
    // use, else entry 0.
    const uint32_t entry = !peer || (x != nullptr && x->used > 1) ? 1 : 0;
    const bool there =
        x != nullptr && x->used > entry && x->e[entry].buf != nullptr && x->e[entry].len >= 24;
    if (!there && peer) return false;
    MCD_ASSERT(there, c->index, c->kind, "select-and-monitor command without its body");
    const auto* b = static_cast<const uint8_t*>(x->e[entry].buf);
    const uint32_t len = x->e[entry].len;
    const uint16_t sel_len = qv::get_le16(b + 16);
    // The NUL must lie inside the entry and be the first one, so that strlen and the stored length
    // agree. In a 24-byte body a selection of 5 ends with its NUL at byte 23 and fits; one of 6
    // would need byte 24 and is refused.
    const bool fits =
        sel_len == 0 || (kSamiCmdHead + uint32_t{sel_len} < len && b[kSamiCmdHead + sel_len] == 0 &&
                         std::memchr(b + kSamiCmdHead, 0, sel_len) == nullptr);
    if (!fits && peer) return false;
    MCD_ASSERT(fits, c->index, sel_len, "select-and-monitor selection");
    *k = {qv::get_le32(b + 4), qv::get_le32(b + 8), qv::get_le32(b + 12),
          sel_len != 0 ? reinterpret_cast<const char*>(b + kSamiCmdHead) : ""};
    return true;
}

void start_record(rsrc_class_ctrl* cls, const ctb* c, const SamiCmd& k, const Origin& o) {
    // Translates the command's mode bits into record flags, which are separate sets of constants.
    const uint16_t flags =
        static_cast<uint16_t>(((k.mode & kSamiCmdNoKeepReg) ? kSamiNoKeepReg : 0) |
                              ((k.mode & kSamiCmdUpdate) ? kSamiRefresh : 0));
    sami* r = sami_make_record(cls, k.reg_index, k.reg_seq, flags, o.node, k.selection, c->identity,
                               o.domain);
    // The record stays unanswered until the manager's report for this start arrives.
    cmdu_start_monitor_match_set(cls, r);
}

// A peer's command that cannot be followed here: traced, and done with.
bool unusable_from_peer(ctb* c, const char* why) {
    MCD_TRACE(TRC_SAMI, 1, "sami: ctb %u from node %u dropped: %s\n", c->index & 0xFFFF,
              c->client != nullptr ? c->client->node_number : 0, why);
    done_with(c);
    return true;
}

}  // namespace

void cmd_sami(ctb* c) {
    SamiCmd k{};
    const bool readable = sami_cmd_of(c, &k);
    const Origin o = origin_of(c);
    // The peer hears that its command came before anything is done with it.
    if (o.node != kSamiLocal) sami_send_ack(c->client, c->orig_index, c->orig_number);
    if (!readable) {
        unusable_from_peer(c, "select-and-monitor body");
        return;
    }
    // The match set is followed with the registration's user: a peer's
    // command without one would be checked with the daemon's rights.
    if (o.node != kSamiLocal && c->identity == nullptr) {
        unusable_from_peer(c, "select-and-monitor without identity");
        return;
    }
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[c->class_index];
    MCD_ASSERT(cls != nullptr, c->class_index, c->index, "select-and-monitor of no class");
    // Without the update bit no search is made and a new record is created. An update that finds
    // no record also creates one.
    sami* r = (k.mode & kSamiCmdUpdate)
                  ? sami_find_record(cls, k.reg_index, k.reg_seq, o.node, o.domain)
                  : nullptr;
    MCD_TRACE(TRC_SAMI, 1, "sami: ctb %u for registration %u of node %u mode %u: %s\n",
              c->index & 0xFFFF, k.reg_index, o.node, k.mode,
              r == nullptr ? "new record" : "update");
    if (r == nullptr) {
        start_record(cls, c, k, o);
    } else if (!(r->flags & kSamiFailedForGood)) {
        // A held command is not finished here: it keeps its count and comes through this function
        // again once the manager has answered.
        if (hold_on(r, c)) return;
        // A failed record has nothing to stop and is just replaced. The stop is made before the
        // new start because a local record's successor has the same key, so a stop coming after
        // would hit the new one.
        if (r->flags & kSamiActive) cmdu_stop_monitor_match_set(cls, r);
        sami_remove_record(r);
        start_record(cls, c, k, o);
    }
    // A record failed for good is left untouched, and the update simply ends here.
    done_with(c);
}

void cmd_unsami(ctb* c) {
    SamiCmd k{};
    if (!sami_cmd_of(c, &k)) {
        unusable_from_peer(c, "end of select-and-monitor body");
        return;
    }
    const Origin o = origin_of(c);
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[c->class_index];
    MCD_ASSERT(cls != nullptr, c->class_index, c->index, "select-and-monitor of no class");
    sami* r = sami_find_record(cls, k.reg_index, k.reg_seq, o.node, o.domain);
    MCD_TRACE(TRC_SAMI, 1, "sami: ctb %u ends registration %u's record of node %u: %s\n",
              c->index & 0xFFFF, k.reg_index, o.node, r == nullptr ? "none" : "found");
    // Held for the manager's first answer, so it must not be finished yet. Otherwise the record is
    // gone, or there was none, and the command is done.
    if (r != nullptr && sami_end_or_hold(r, c) == 0) return;
    done_with(c);
}

std::vector<std::vector<uint8_t>> sami_rsp_fragments(const SamiReport& r, const uint8_t* handles,
                                                     uint32_t count, uint32_t send_seq,
                                                     uint32_t send_index) {
    std::vector<std::vector<uint8_t>> out;
    const size_t text_len = r.text != nullptr ? std::strlen(r.text) : 0;
    if (r.error != 0 && (count != 0 || text_len > kSamiMaxErrorText)) return out;
    // Rounds up, so 450 handles make three fragments of 200, 200 and 50. A report without handles
    // still needs one to carry its data.
    const uint32_t frags =
        count == 0 ? 1 : (count + kSamiHandlesPerFragment - 1) / kSamiHandlesPerFragment;
    // The error text (or a single NUL) follows the data of an error report.
    const uint32_t data_len = 24 + (r.error != 0 ? static_cast<uint32_t>(text_len) + 1 : 0);
    for (uint32_t f = 0; f < frags; ++f) {
        const uint32_t first = f * kSamiHandlesPerFragment;
        const uint32_t n = count == 0 ? 0 : std::min(kSamiHandlesPerFragment, count - first);
        // Handles start right behind the header and, in the first fragment, behind the report
        // data. For 450 handles and no error the fragments are 72 + 4000, 48 + 4000 and 48 + 1000
        // bytes long.
        const uint32_t head = f == 0 ? 48 + data_len : 48;
        std::vector<uint8_t> m(head + 20 * n, 0);
        uint8_t* p = m.data();
        p[0] = 1;
        p[1] = 2;
        p[2] = 1;
        p[3] = 3;
        qv::put_le32(p + 4, send_seq);
        qv::put_le32(p + 8, static_cast<uint32_t>(daemon_incarnation));
        qv::put_le32(p + 12, static_cast<uint32_t>(daemon_incarnation >> 32));
        qv::put_le32(p + 16, send_index);
        // Fragments are numbered from 1, with the total beside the number.
        qv::put_le16(p + 20, static_cast<uint16_t>(f + 1));
        qv::put_le16(p + 22, static_cast<uint16_t>(frags));
        qv::put_le32(p + 24, f == 0 ? data_len : 0);
        qv::put_le16(p + 28, static_cast<uint16_t>(head));
        qv::put_le16(p + 30, static_cast<uint16_t>(n));
        if (f == 0) {
            qv::put_le32(p + 48, r.error);
            qv::put_le32(p + 52, r.reg_index);
            qv::put_le32(p + 56, r.reg_seq);
            qv::put_le32(p + 60, r.type);
            qv::put_le32(p + 64, static_cast<uint32_t>(r.node_id));
            qv::put_le32(p + 68, static_cast<uint32_t>(r.node_id >> 32));
            // Only the text is copied; the NUL counted in data_len comes from the zero-filled
            // buffer.
            if (r.error != 0 && text_len != 0) std::memcpy(p + 72, r.text, text_len);
        }
        if (n != 0) std::memcpy(p + head, handles + uint64_t{first} * 20, uint64_t{n} * 20);
        out.push_back(std::move(m));
    }
    return out;
}

// ---- peers' records and the registrations' peers ----------------------------------------

namespace {

void send_sami(int domain, uint16_t node, const PeerSamiBody& body, const uint8_t* handles,
               uint32_t count, const char* text) {
    const PeerMsgId id{PEER_SAMI_RESPONSE, next_sequence(), daemon_incarnation, 0, 0};
    pci_enqueue_frags(domain, node, peer_build_sami(id, body, handles, count, text), nullptr);
}

int domain_of_reg(const ctb* reg) {
    // A registration with neither scope gives -1, which callers take as having no peers to
    // address.
    return (reg->flags & kLccbScopeDM) ? DOM_DD : (reg->flags & kLccbScopeSR) ? DOM_SR : -1;
}

bool asked_keep_reg(const ctb* reg) {
    const xcb* x = reg->cmd_list;
    // A body too short to hold the options word counts as not having asked.
    if (x == nullptr || x->used == 0 || x->e[0].len < kRegOpts + 4) return false;
    return (qv::get_le32(static_cast<const uint8_t*>(x->e[0].buf) + kRegOpts) & 0x8) != 0;
}

// Moves the registration's select-and-monitor to the node with `node_id`:
// its current nodes end theirs, the node becomes its target and gets the
// registration's selection.  1 when there is no select-and-monitor to move
// or the node is not known (or is the one it is on: a peer that names
// itself would have the registration go round for ever).
int redirect_to(ctb* reg, uint64_t node_id, uint32_t type) {
    if (!(reg->flags & kCtbSelectAndMonitor)) return 1;
    const int d = domain_of_reg(reg);
    if (d < 0) return 1;
    const uint16_t node =
        get_node_num_from_ID(&cluster_domain_info[d], static_cast<uint32_t>(node_id),
                             static_cast<uint32_t>(node_id >> 32));
    // 0xFFFF stands for no such node here, and it is also the value that marks local records.
    if (node == 0xFFFF) return 1;
    const bool single = (reg->flags & kCtbSingleNode) != 0;
    // node_list has two meanings: with kCtbSingleNode set it holds a node number in place of a
    // pointer, otherwise it is a list.
    if (single && reinterpret_cast<uintptr_t>(reg->node_list) == node) return 1;
    MCD_TRACE(TRC_SAMI, 1, "sami: registration ctb %u's select-and-monitor moves to node %u\n",
              reg->index & 0xFFFF, node);
    const bool keep = asked_keep_reg(reg);
    // The end is made while the registration still has its old target, which the lines below
    // overwrite.
    cmdu_make_sami_cmd(reg, keep, 0, false, nullptr);
    // Only a real list may be freed; with a single node the field is a number, not memory.
    if (!single && reg->node_list != nullptr) nl_free_list(reg->node_list);
    reg->node_list = reinterpret_cast<void*>(static_cast<uintptr_t>(node));
    reg->flags |= kCtbSingleNode;
    // A move reported during a refresh is carried on as an update at the new node.
    cmdu_make_sami_cmd(reg, keep, node, type == kMatchRefresh, reg_selection(reg));
    return 0;
}

}  // namespace

void sami_send_rsp(const sami* r, const uint8_t* handles, uint32_t count, uint32_t type,
                   uint32_t error, const char* text, uint64_t node_id) {
    if (r->node == kSamiLocal || r->domain < 0) return;
    // An error report carries its text and no handles.
    if (error != 0) count = 0;
    // The node id travels as two words, low first: 0x0000000200000001 becomes 1, 2. The index and
    // sequence are the registration's at the peer, not this record's own.
    const PeerSamiBody b{error,
                         r->reg_index,
                         r->reg_seq,
                         type,
                         {static_cast<uint32_t>(node_id), static_cast<uint32_t>(node_id >> 32)}};
    MCD_TRACE(TRC_SAMI, 1, "sami: record %u: report %u (error %u, %u handles) to node %u\n",
              r->index, type, error, count, r->node);
    send_sami(r->domain, r->node, b, handles, count, text);
}

void sami_send_ack(const lccb* peer, uint32_t msg_index, uint32_t msg_number) {
    // The fields for the registration's index and sequence carry the acknowledged message's index
    // and number instead.
    const PeerSamiBody b{0, msg_index, msg_number, kSamiAck, {0, 0}};
    send_sami(peer->domain != nullptr ? peer->domain->index : DOM_SR, peer->node_number, b, nullptr,
              0, nullptr);
}

void cmdu_send_rh_to_unlink_from_erl(const ctb* reg, const qv_resource_handle_t* handles,
                                     uint32_t count) {
    const lccb* s = reg->client;
    if (s == nullptr || s->fd >= 0 || count == 0) return;
    const uint8_t* rec = reg_record(reg);
    const PeerSamiBody b{
        0, qv::get_le32(rec + kRegId), qv::get_le32(rec + kRegSeq), kSamiUnlink, {0, 0}};
    MCD_TRACE(TRC_SAMI, 1, "sami: registration ctb %u: %u handles unlinked at node %u\n",
              reg->index & 0xFFFF, count, s->node_number);
    send_sami(s->domain != nullptr ? s->domain->index : DOM_SR, s->node_number, b,
              reinterpret_cast<const uint8_t*>(handles), count, nullptr);
}

int sami_redirect(ctb* reg, const PeerSamiBody& report) {
    // Puts the node id together again from its low and high words. As in redirect_to, 0 means
    // moved and 1 means nothing was changed.
    return redirect_to(reg, uint64_t{report.words[1]} << 32 | report.words[0], report.action);
}

void sami_send_error(ctb* c, uint32_t node) {
    SamiCmd k{};
    // A failed update raises no event, and neither does a body that cannot be read.
    if (!sami_cmd_of(c, &k) || (k.mode & kSamiCmdUpdate)) return;
    auto* reg =
        k.reg_index <= 0xFFFF
            ? static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(k.reg_index)))
            : nullptr;
    // The registration may have ended while the command was on its way, and its slot may have been
    // reused. It must be the same live one, with a scope in which the node's name can be looked
    // up.
    if (reg == nullptr || reg->eye != kCtbEye || reg->seq != k.reg_seq ||
        !(reg->flags & kCtbRegistered) || reg->ereg == nullptr || domain_of_reg(reg) < 0) {
        MCD_TRACE(TRC_SAMI, 1, "sami: ctb %u to node %u failed for no registration\n",
                  c->index & 0xFFFF, node);
        return;
    }
    const char* name = get_node_name_from_number(domain_of_reg(reg), node);
    if (name == nullptr) name = kUnknownNodeName;
    ced* data = mcp_make_ced(reg->msg_locale, kMsgNodeLeft, "s", name);
    const bool peer = reg->client != nullptr && reg->client->fd < 0;
    // The node number goes along only for a peer's registration; a local one gets 0. The event
    // data is freed after this call.
    evgen_err_event_notify(reg, &invalid_resource_handle, kErrNodeEvent, kMsgNodeLeft, data,
                           nullptr, 0, name, peer ? node : 0);
    mcp_free_ced(data);
    mcp_complete_response_queue();
}

void sami_clean_up(int domain, uint32_t node) {
    if (rsrc_class_ctrl_ptrs == nullptr) return;
    uint32_t removed = 0, marked = 0;
    for (uint32_t id = 0; id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[id];
        if (cls == nullptr) continue;
        // The records are collected first because removing one unlinks and frees it, which would
        // break a walk along the ring.
        std::vector<sami*> of_node;
        sami* head = ring_of(cls);
        for (sami* r = head; r != nullptr; r = r->next == head ? nullptr : r->next)
            if (r->node == node && r->domain == domain) of_node.push_back(r);
        for (sami* r : of_node) {
            // Whatever the peer held on it will not be wanted.
            if (ctb* held = r->pending) {
                r->pending = nullptr;
                release_held(held);
            }
            if (!(r->flags & (kSamiActive | kSamiFailed))) {
                // The manager's answer to the start is still to come. Keeping the record lets
                // sami_match_rsp recognise that answer and stop the monitoring if it succeeded.
                r->flags |= kSamiRemoveOnAnswer;  // removed when the manager answers
                ++marked;
                continue;
            }
            if (r->flags & kSamiActive) cmdu_stop_monitor_match_set(cls, r);
            sami_remove_record(r);
            ++removed;
        }
    }
    MCD_TRACE(TRC_SAMI, 1, "sami: node %u of domain %d: %u records removed, %u marked\n", node,
              domain, removed, marked);
}
