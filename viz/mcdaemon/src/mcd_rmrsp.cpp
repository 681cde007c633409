// Responses of resource managers: each is matched to the command it
// answers, checked against its packet and the command, turned into the
// client's response or into the hub's bindings, and counted so that the
// command completes.  A response the hub cannot account for is a protocol
// error of that manager (results of the input part), never the hub's end;
// one for a command no longer tracked is dropped.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mccommon/rm_proto.h"
#include "mcd_cdb.h"
#include "mcd_ereg.h"
#include "mcd_fetch.h"
#include "mcd_handles.h"
#include "mcd_inst.h"
#include "mcd_parts.h"
#include "mcd_peerloss.h"
#include "mcd_redirect.h"
#include "mcd_sami.h"
#include "mcd_smallvec.h"
#include "wireconv/qv_pmsg.h"

namespace {

enum : int {
    kLongPacket = 2,  // a count, entry or offset past the packet
    kNotResponse = 200,
    kNoCommand = 201,
    kBadTarget = 202,
    kOtherClass = 203,
    kBadCommandIndex = 204,
    kAnsweredTwice = 205,
    kUnknownClass = 206,
    kEmptyList = 207,
    kNotRequested = 208,
    kHandleDiffers = 210,
    kRcpInUse = 211,
    kNotReleased = 209,
    kNoRcp = 212,
    kOtherRcp = 213,
    kErrorWithData = 214,
    kBadRelease = 215,
    kForeignHandle = 216,
    kFailedTwice = 217,
    kErrorNotAllowed = 218,
    kSubdivided = 219,
    kBadNode = 220,
    kRedirected = 888,  // consumed by the redirect handling, not an error
    kBadBindHeader = 999,
};

constexpr uint32_t kNone = 0xffffffffu;
constexpr uint16_t kRspLast = 0x1;
constexpr uint16_t kRspRedirected = 0x2;
constexpr uint32_t kHead = sizeof(mcrm::ResponseHead);
constexpr uint32_t kSubdividedClass = 0x2000;
// A manager's RCP index sizes the class's table: one past this is refused
// rather than allocated.
constexpr uint32_t kMaxRcpIndex = 1u << 20;

uint16_t code_of(const uint8_t* p) { return qv::get_le16(p + 4); }
uint16_t flags_of(const uint8_t* p) { return qv::get_le16(p + 6); }

// An error record at `off`, whole inside the packet; null for -1.  A
// record that does not fit is the packet's fault.
bool error_at(const uint8_t* p, uint32_t len, uint32_t off, const uint8_t** rec) {
    *rec = nullptr;
    if (off == kNone) return true;
    if (off < kHead || static_cast<uint64_t>(off) + 32 > len) return false;
    const uint16_t argc = qv::get_le16(p + off + 24);
    if (static_cast<uint64_t>(off) + 32 + 12ull * argc > len) return false;
    *rec = p + off;
    return true;
}

uint32_t error_id(const uint8_t* rec) { return rec != nullptr ? qv::get_le32(rec) : 0; }

// What the common check hands back: the command, its command, its class
// and, for a resource target, its handle-list entry and control point.
struct Target {
    ctb* c = nullptr;
    uint32_t slot = 0;
    rsrc_class_ctrl* cls = nullptr;
    RhclEntry* entry = nullptr;
    rhcb* rcp = nullptr;
    bool redirected = false;  // the target lives on another node
};

constexpr uint32_t kEntryReceiving = 0x2;
constexpr uint32_t kEntryAnswered = 0x1;
constexpr uint32_t kEntryNotSent = 0x4 | 0x20;  // handle error, access denied

// The serving node of a redirected response, by its id: the peer domain's
// number first (where commands can follow it), else another domain's.
uint16_t redirect_node(const uint8_t* p, bool peer_domain_only) {
    const uint64_t id = qv::get_le64(p + 32);
    uint16_t node = 0xffff;
    for (int d = 0; d < (peer_domain_only ? 1 : DOM_COUNT) && node == 0xffff; ++d)
        node = get_node_num_from_ID(&cluster_domain_info[d], static_cast<uint32_t>(id),
                                    static_cast<uint32_t>(id >> 32));
    return node;
}

// The tracked command, its class and command; a redirected response must
// name a node of a domain other than this one, for a class that is not
// subdivided (each node's manager serves its own share of such a class).
int val_command(rsrc_mgr_ctrl* rm, const uint8_t* p, Target* t) {
    const uint32_t id = qv::get_le32(p + 8);
    auto* c = id <= 0xFFFF
                  ? static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(id)))
                  : nullptr;
    if (c == nullptr) {
        MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: response 0x%04x for command %u, not tracked\n",
                  rm->name, code_of(p), id);
        return kNoCommand;
    }
    if (qv::get_le16(p + 24) != c->class_index) return kOtherClass;
    const uint32_t index = qv::get_le32(p + 16);
    if (index >= c->cmd_count) return kBadCommandIndex;
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[c->class_index];
    if (cls == nullptr || cls->rm != rm) return kOtherClass;
    if (flags_of(p) & kRspRedirected) {
        if (cls->head.props & kSubdividedClass) return kSubdivided;
        if (qv::get_le64(p + 32) == node_ID || redirect_node(p, false) == 0xffff) return kBadNode;
        t->redirected = true;
    }
    t->c = c;
    t->slot = index;
    t->cls = cls;
    return 0;
}

int consume_redirect(const uint8_t* p, Target& t);

// The class-target check: target type, the tracked command, its class and
// command, and that the command was not answered already.
int val_rccp_rsp(rsrc_mgr_ctrl* rm, const uint8_t* p, Target* t) {
    if (qv::get_le16(p + 20) != mcrm::kTargetClass) return kBadTarget;
    if (int rc = val_command(rm, p, t)) return rc;
    CtbSlot& s = t->c->slots[t->slot];
    if (s.w[0] & kSlotComplete) return kAnsweredTwice;
    // A match-set start's handler reports the move to its record.
    if (t->redirected && code_of(p) != 0x4023) return consume_redirect(p, *t);
    s.w[0] |= kSlotAnswering;
    return 0;
}

uint32_t entry_row(const RhclEntry& e) { return e.w1 >> 16; }

// The resource-target check: the control point at the RCP index must be
// this class's, and the command must have sent it this command and not
// had its answer yet.  Managers answer with the target they were given
// but without the handle's place in the list, so the entry is the sent
// one of this control point still waiting for this command (one already
// receiving first).
int val_rcp_rsp(rsrc_mgr_ctrl* rm, const uint8_t* p, Target* t) {
    if (qv::get_le16(p + 20) != mcrm::kTargetResource) return kBadTarget;
    if (int rc = val_command(rm, p, t)) return rc;
    const uint32_t index = qv::get_le32(p + 28);
    if (index >= t->cls->rcp_count || t->cls->rcps[index] == nullptr) return kNoRcp;
    auto* cb = static_cast<rhcb*>(t->cls->rcps[index]);
    if (cb->rcp_class != t->cls->head.class_id || cb->rcp_index != index) return kOtherRcp;
    auto* list = static_cast<rhcl*>(t->c->lists[0]);
    RhclEntry* found = nullptr;
    for (uint32_t i = 0; list != nullptr && i < list->w1 && i < list->count; ++i) {
        RhclEntry& e = list->e[i];
        if (e.cb != cb || (e.w1 & (kEntryNotSent | kEntryAnswered)) || entry_row(e) != t->slot)
            continue;
        if (found == nullptr || (e.w1 & kEntryReceiving)) found = &e;
        if (e.w1 & kEntryReceiving) break;
    }
    if (found == nullptr) return kAnsweredTwice;
    t->entry = found;
    t->rcp = cb;
    if (t->redirected) return consume_redirect(p, *t);
    found->w1 |= kEntryReceiving;
    return 0;
}

// Either target, by the type the response names.
int val_rccp_rcp_rsp(rsrc_mgr_ctrl* rm, const uint8_t* p, Target* t) {
    return qv::get_le16(p + 20) == mcrm::kTargetResource ? val_rcp_rsp(rm, p, t)
                                                         : val_rccp_rsp(rm, p, t);
}

// Whether a response is the command's last: the target's last, the last
// the command expects and no enumeration outstanding.
bool is_last(const uint8_t* p, const Target& t) {
    if (!(flags_of(p) & kRspLast)) return false;
    // The hub that sent a peer's command counts its answers per handle: a
    // handle's last answer is a last one there (its node block says so).
    if ((t.c->flags & kCtbPeerBody) && t.entry != nullptr) return true;
    return t.c->slots[t.slot].w[2] == 1 && !(t.c->flags & kCtbEnumOutstanding);
}

void rmcu_compl_rccp_rcp_rsp(const uint8_t* p, Target& t) {
    if (!(flags_of(p) & kRspLast)) return;
    CtbSlot& s = t.c->slots[t.slot];
    MCD_ASSERT(s.w[2] > 0 && t.c->outstanding > 0, s.w[2], t.c->outstanding,
               "response beyond the expected");
    --s.w[2];
    if (t.entry != nullptr) {
        // The handle's next command is the one after this.
        t.entry->w1 = (t.entry->w1 & 0xFFFF & ~kEntryReceiving) | (entry_row(*t.entry) + 1) << 16;
        if (--t.c->outstanding == 0) {
            t.c->flags &= ~kCtbAtRm;
            free_ctb_check(t.c);
        }
        return;
    }
    s.w[0] = (s.w[0] & ~kSlotAnswering) | kSlotComplete;
    t.c->flags &= ~(kCtbAtRm | kCtbCmdListWriting);
    if (--t.c->outstanding == 0) free_ctb_check(t.c);
}

void mark_last(uint8_t* r, bool last) {
    if (last) qv::put_le32(r + 12, qv::get_le32(r + 12) | kRspLast);
}

constexpr uint32_t kCtbSamiCmd = 0x40;  // a daemon-made select-and-monitor command
constexpr uint8_t kKindRmCommand = 4;   // a command for a manager
constexpr uint16_t kNodeBlockRedirect = 0x2;

// One answer of command `k` for the target: 0x40014 naming this node, or
// (error 0, `node_id` not 0) a peer's answer whose node block names the
// serving node, so that the peer redirects itself.
void redirect_answer(const Target& t, uint32_t k, uint32_t number, uint64_t node_id) {
    ctb* c = t.c;
    const bool last = c->slots[k].w[2] == 1 && !(c->flags & kCtbEnumOutstanding);
    ced* error = nullptr;
    if (number != 0) {
        const char* here = c->client->node_name != nullptr  ? c->client->node_name
                           : local_node_names[0] != nullptr ? local_node_names[0]
                                                            : "Unknown_Node_Name";
        error = mcp_make_ced(c->msg_locale, kMsgNotAvailableOnNode, "s", here);
    }
    const uint16_t row = ctb_slot_row(c->slots[k]);
    uint8_t* r =
        cmd_vgf_funcs[row].build_error(c, k, 1, t.entry != nullptr ? &t.entry->cb->handle : nullptr,
                                       number, nullptr, error, last, 0);
    mcp_free_ced(error);
    mark_last(r, last);
    const uint32_t at = qv::get_le32(r + 52);
    if (node_id != 0 && at != kNone) {
        qv::put_le16(r + at + 12,
                     static_cast<uint16_t>(qv::get_le16(r + at + 12) | kNodeBlockRedirect));
        qv::put_le64(r + at + 16, node_id);
    }
}

// A client's single class command of a globalized class (peer-domain
// scope) that the manager sends to another node: the class is served there
// (a domain's configuration by its leader), so the command goes on as a
// globalized selection's enumeration does.  In other scopes, and in a
// group of commands, it stays on its node.
bool globalized_class_command(const Target& t) {
    const ctb* c = t.c;
    return t.entry == nullptr && c->cmd_count == 1 && c->kind == kKindRmCommand &&
           (c->flags & kCtbClassCmd) && (c->flags & kCtbGlobalized) && c->client != nullptr &&
           !(c->flags & (kCtbDaemonMade | kCtbValrhChild | kCtbEnumChild));
}

// A redirected response: the target lives on another node, and the
// manager answers none of the packet's later commands for it.  A
// globalized command's enumeration, a client's globalized class command
// and a select-and-monitor command of the hub's own follow the class or
// resource there while their hop count allows (a peer asking is told the
// node instead); any other command is answered "not available on this
// node" for this and the later commands, an enumeration reports that to
// the command it fetches for.  Consumed, never a protocol error.
int consume_redirect(const uint8_t* p, Target& t) {
    ctb* c = t.c;
    const uint16_t hop =
        t.entry != nullptr ? static_cast<uint16_t>(t.entry->w2 >> 16) : c->hop_count;
    const bool peer = c->client != nullptr && c->client->fd < 0;
    // A peer's enumeration of a globalized class is the one its hub made
    // for a command's selection and sent on after a redirect (the flag that
    // says so stays with the peer's ctb): the peer follows on, told here.
    const bool peer_enumeration =
        peer && (c->flags & kCtbPeerBody) && ctb_slot_row(c->slots[t.slot]) == kRowEnumerate;
    const bool follows =
        ((c->flags & kCtbEnumChild || peer_enumeration) && (c->flags & kCtbGlobalized)) ||
        globalized_class_command(t) || ((c->flags & kCtbDaemonMade) && (c->flags & kCtbSamiCmd));
    MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: ctb %u: response 0x%04x redirected to node id 0x%016llx\n",
              c->index & 0xFFFF, code_of(p), static_cast<unsigned long long>(qv::get_le64(p + 32)));
    if (follows && hop > 1 && !peer) {
        const uint16_t node = redirect_node(p, true);
        if (node == 0xffff) return kBadNode;
        if (t.entry != nullptr) {
            // The new entry is the one answered; this one is done with.
            t.entry->w1 =
                (t.entry->w1 & 0xFFFF & ~kEntryReceiving) | kEntryAnswered | c->cmd_count << 16;
            cmdu_redirect_command(c, node, t.entry->cb, entry_row(*t.entry), hop);
        } else {
            // Nothing of it is at this manager any more.
            c->flags &= ~(kCtbAtRm | kCtbCmdListWriting);
            cmdu_redirect_command(c, node, nullptr, 0, hop);
            CtbSlot& s = c->slots[t.slot];
            if (s.w[2] > 0) --s.w[2];
            if (c->outstanding > 0) --c->outstanding;
        }
        return kRedirected;
    }
    if (cmdu_forwarded_peer_cmd(c)) {
        // A peer's validate command: the peer counts the answers for its
        // own command, and the slot is completed with them.
        cmdu_not_on_node_irsp(c);
        return kRedirected;
    }
    const uint32_t first = t.entry != nullptr ? entry_row(*t.entry) : t.slot;
    // A peer asking is told the node; at its last hop it hears, as a
    // client would, that the class is not available here.
    const bool told = follows && hop > 1;
    if (told) {
        redirect_answer(t, first, 0, qv::get_le64(p + 32));
    } else if (c->flags & kCtbEnumChild) {
        cmd_enumerate_rsp(c, nullptr, 0, kEnumNotAvailable, nullptr);
    } else if (c->flags & kCtbValrhChild) {
        cmd_forwarded_failure(c, t.cls->rm, kFailNotOnNode);
    }
    for (uint32_t k = first; k < c->cmd_count; ++k) {
        CtbSlot& s = c->slots[k];
        if (t.entry == nullptr && (s.w[0] & kSlotComplete)) continue;
        if (c->client != nullptr && !told && !(c->flags & (kCtbEnumChild | kCtbValrhChild)))
            redirect_answer(t, k, kErrNotAvailableOnNode, 0);
        MCD_ASSERT(s.w[2] > 0 && c->outstanding > 0, s.w[2], c->outstanding,
                   "redirect beyond the expected");
        --s.w[2];
        --c->outstanding;
        if (t.entry == nullptr) s.w[0] = (s.w[0] & ~kSlotAnswering) | kSlotComplete;
    }
    if (t.entry != nullptr) {
        t.entry->w1 = (t.entry->w1 & 0xFFFF & ~kEntryReceiving) | c->cmd_count << 16;
    } else {
        c->flags &= ~(kCtbAtRm | kCtbCmdListWriting);
    }
    if (c->outstanding == 0) {
        // The manager's other handles of it were answered before.
        c->flags &= ~kCtbAtRm;
        free_ctb_check(c);
    }
    return kRedirected;
}

// The class's name behind a fixed part of `at` bytes, its offset at 76.
uint8_t* with_class_name(const Target& t, uint32_t at, bool last, const uint8_t* rec,
                         const uint8_t* p, uint32_t len) {
    const size_t n = std::strlen(t.cls->name) + 1;
    const auto size = static_cast<uint32_t>((at + n + 7) & ~size_t{7});
    uint8_t* r = mcprsp_rm_common(t.c, t.slot, size, last, rec, p, len, 0, 0);
    std::memcpy(r + 56, &t.cls->self.handle, sizeof(qv_resource_handle_t));
    std::memcpy(r + at, t.cls->name, n);
    qv::put_le32(r + 76, at);
    if (last) qv::put_le32(r + 12, qv::get_le32(r + 12) | kRspLast);
    return r;
}

int rmcrsp_bind_rccp(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    if (qv::get_le32(p + 8) != 0 || qv::get_le32(p + 16) != 0 ||
        qv::get_le16(p + 20) != mcrm::kTargetRmcp)
        return kBadBindHeader;
    if (len < 48) return kLongPacket;
    const uint32_t n = qv::get_le32(p + 40);
    if (n == 0) return kEmptyList;
    if (48 + 16ull * n > len) return kLongPacket;
    // Every entry checked before any class changes.
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = p + 48 + 16 * i;
        const uint16_t id = qv::get_le16(e);
        if (id > CDB_max_class_id || rsrc_class_ctrl_ptrs[id] == nullptr ||
            rsrc_class_ctrl_ptrs[id]->rm != rm)
            return kUnknownClass;
        const uint8_t* rec = nullptr;
        if (!error_at(p, len, qv::get_le32(e + 8), &rec)) return kLongPacket;
        if (error_id(rec) != 0) return kErrorNotAllowed;
        if (!(rsrc_class_ctrl_ptrs[id]->self.bind_flags & kRccpRequested)) return kNotRequested;
    }
    for (uint32_t i = 0; i < n; ++i) {
        rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[qv::get_le16(p + 48 + 16 * i)];
        cls->self.bind_flags = (cls->self.bind_flags & ~kRccpRequested) | kRccpBound;
        MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: class %u bound at %s\n", cls->head.class_id, rm->name);
        cmd_send_pending_to_RCCP(cls);
    }
    return 0;
}

// Whether a bind entry's handle is the element's: bytes 2 and 3 of the
// header count only for handles whose header says they carry them.
bool same_handle(const uint8_t* a, const qv_resource_handle_t& b) {
    uint8_t mine[sizeof(qv_resource_handle_t)];
    std::memcpy(mine, &b, sizeof mine);
    const bool whole = (qv::get_le16(a) & 0x6000) == 0x4000;
    return std::memcmp(a, mine, 2) == 0 && (!whole || std::memcmp(a + 2, mine + 2, 2) == 0) &&
           std::memcmp(a + 4, mine + 4, sizeof mine - 4) == 0;
}

// BindRCP (0x400b): 40-byte entries {handle, RCP index at 24, the token the
// daemon sent at 28, error offset at 32}, every one checked before any
// element changes.
int rmcrsp_bind_rcp(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    if (len < 48) return kLongPacket;
    // The hub's own control points are this node's manager's to bind.
    if (flags_of(p) & kRspRedirected) return kBadNode;
    Target t;
    const int rc = val_rccp_rsp(rm, p, &t);
    // Not a command it may forget: its elements would stay "requested".
    if (rc == kNoCommand) return kNotRequested;
    if (rc != 0) return rc;
    const auto* asked = static_cast<const rhcl*>(t.c->lists[0]);
    if (asked == nullptr) return kNotRequested;
    const uint32_t n = qv::get_le32(p + 40);
    if (n == 0) return kEmptyList;
    if (48 + 40ull * n > len) return kLongPacket;
    uint32_t highest = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = p + 48 + 40 * i;
        const uint32_t token = qv::get_le32(e + 28);
        if (token >= asked->count || !same_handle(e, asked->e[token].cb->handle))
            return kHandleDiffers;
        const rhcb* cb = asked->e[token].cb;
        if (!(cb->flags & kRhRcpRequested)) return kNotRequested;
        const uint8_t* rec = nullptr;
        if (!error_at(p, len, qv::get_le32(e + 32), &rec)) return kLongPacket;
        if (error_id(rec) != 0) {
            if (cb->flags & kRhStale) return kFailedTwice;
            continue;
        }
        const uint32_t index = qv::get_le32(e + 24);
        if (index >= kMaxRcpIndex) return kRcpInUse;
        if (index < t.cls->rcp_count && t.cls->rcps[index] != nullptr) return kRcpInUse;
        for (uint32_t j = 0; j < i; ++j) {
            const uint8_t* o = p + 48 + 40 * j;
            if (qv::get_le32(o + 24) == index && qv::get_le32(o + 28) != token) return kRcpInUse;
        }
        if (index + 1 > highest) highest = index + 1;
    }
    if (highest > t.cls->rcp_count) {
        const uint32_t size = highest - 1 + 16;
        auto** grown = static_cast<void**>(monitord_malloc_clear(sizeof(void*) * size));
        if (t.cls->rcp_count != 0)
            std::memcpy(grown, t.cls->rcps, sizeof(void*) * t.cls->rcp_count);
        monitord_free(t.cls->rcps);
        t.cls->rcps = grown;
        t.cls->rcp_count = size;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = p + 48 + 40 * i;
        rhcb* cb = asked->e[qv::get_le32(e + 28)].cb;
        if (!(cb->flags & kRhRcpRequested)) continue;  // named twice
        cb->flags &= static_cast<uint16_t>(~kRhRcpRequested);
        const uint8_t* rec = nullptr;
        error_at(p, len, qv::get_le32(e + 32), &rec);
        if (error_id(rec) != 0) {
            // A resource the manager cannot bind is stale: its commands
            // answer it as undefined and the collection frees it (one
            // already undefined is on the list already).
            if (!(cb->flags & kRhUndefined)) {
                cb->flags |= kRhStale;
                enqueue_ng_rh(t.cls, cb);
            }
            continue;
        }
        const uint32_t index = qv::get_le32(e + 24);
        cb->flags |= kRhRcpBound;
        cb->rcp_class = t.cls->head.class_id;
        cb->rcp_index = index;
        t.cls->rcps[index] = cb;
        ++cb->refs;
    }
    rmcu_compl_rccp_rcp_rsp(p, t);
    cmd_send_pending_to_RCP(t.cls);
    return 0;
}

// 1 when a handle of the list belongs to another class than `class_id`.
int check_rh(const uint8_t* handles, uint32_t count, uint16_t class_id) {
    for (uint32_t i = 0; i < count; ++i)
        if (mcrm::handle_class(handles + 20 * i) != class_id) return 1;
    return 0;
}

// The start of every class answer: the common check, its length and its
// error record (whose offset is at `error_off_at`).  A redirected answer
// is consumed by the check before its length counts: the manager sends
// it without the body of the answer it stands for (a define's is 48
// bytes, not 76).
int class_answer(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len, uint32_t min_len,
                 uint32_t error_off_at, Target* t, const uint8_t** rec) {
    if (int rc = val_rccp_rsp(rm, p, t)) return rc;
    if (len < min_len) return kLongPacket;
    return error_at(p, len, qv::get_le32(p + error_off_at), rec) ? 0 : kLongPacket;
}

int rmcrsp_enum_rsrc(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    Target t;
    const uint8_t* rec = nullptr;
    if (int rc = class_answer(rm, p, len, 52, 40, &t, &rec)) return rc;
    const uint32_t n = qv::get_le32(p + 48);
    if (52 + 20ull * n > len) return kLongPacket;
    if (error_id(rec) != 0 && n != 0) return kErrorWithData;
    if (check_rh(p + 52, n, t.cls->head.class_id)) return kForeignHandle;
    // An enumeration for another command reports to it.
    if (t.c->flags & kCtbEnumChild) {
        cmd_enumerate_rsp(t.c, p + 52, n, error_id(rec) != 0 ? kEnumError : kEnumHandles, nullptr);
        rmcu_compl_rccp_rcp_rsp(p, t);
        return 0;
    }
    if (t.c->client != nullptr) {
        const uint32_t at = (84 + 20 * n + 7) & ~7u;
        uint8_t* r = with_class_name(t, at, is_last(p, t), rec, p, len);
        qv::put_le32(r + 80, n);
        if (n != 0) std::memcpy(r + 84, p + 52, 20 * n);
    }
    rmcu_compl_rccp_rcp_rsp(p, t);
    return 0;
}

// Define (0x400d) and undefine (0x400e): one handle at 48, the error at 72.
int rmcrsp_define_rsrc(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    Target t;
    const uint8_t* rec = nullptr;
    if (int rc = class_answer(rm, p, len, 76, 72, &t, &rec)) return rc;
    if (qv::get_le32(p + 40) != 1) return kErrorWithData;
    if (error_id(rec) == 0 && mcrm::handle_class(p + 48) != t.cls->head.class_id)
        return kForeignHandle;
    if (t.c->client != nullptr) {
        uint8_t* r = with_class_name(t, 104, is_last(p, t), rec, p, len);
        std::memcpy(r + 80, p + 48, sizeof(qv_resource_handle_t));
    }
    rmcu_compl_rccp_rcp_rsp(p, t);
    return 0;
}

int rmcrsp_refresh_cfg(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    Target t;
    const uint8_t* rec = nullptr;
    if (int rc = class_answer(rm, p, len, 44, 40, &t, &rec)) return rc;
    if (t.c->client != nullptr) with_class_name(t, 80, is_last(p, t), rec, p, len);
    rmcu_compl_rccp_rcp_rsp(p, t);
    return 0;
}

constexpr uint32_t kErrSilent = 0x10015;  // an attribute the manager has no value for
constexpr uint32_t kErrSomeValues = 0x40006;
constexpr int MSG_RSRC_ATTR_ERROR = 48;   // 2610-215
constexpr int MSG_CLASS_ATTR_ERROR = 49;  // 2610-216
constexpr int MSG_SOME_VALUES = 122;      // 2610-405
constexpr char kUndefinedAttribute[] = "locally_undefined_attribute";
constexpr uint32_t kCtbNodeNameList = 0x10000000;  // the command named NodeNameList

uint32_t round8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~7ull); }

// The list answers of get attributes and invoke action, as the manager
// library builds them (the shared protocol header holds their forms).
constexpr uint32_t kListHead = sizeof(mcrm::ListAnswerHead);
constexpr uint32_t kListDataAt = offsetof(mcrm::ListAnswerHead, data_at);
constexpr uint32_t kListDataLen = offsetof(mcrm::ListAnswerHead, data_len);
constexpr uint32_t kListCount = offsetof(mcrm::ListAnswerHead, count);
constexpr uint32_t kAttrEntry = sizeof(mcrm::AttrValueEntry);
constexpr uint32_t kAttrType = offsetof(mcrm::AttrValueEntry, type);
constexpr uint32_t kAttrValue = offsetof(mcrm::AttrValueEntry, value);
constexpr uint32_t kAttrError = offsetof(mcrm::AttrValueEntry, error_at);
constexpr uint32_t kActionEntry = sizeof(mcrm::ActionResultEntry);
constexpr uint32_t kActionType = offsetof(mcrm::ActionResultEntry, type);
constexpr uint32_t kActionValue = offsetof(mcrm::ActionResultEntry, value);
constexpr uint32_t kActionError = offsetof(mcrm::ActionResultEntry, error_at);
static_assert(kListHead == 56 && kListDataAt == 40 && kListCount == 48);

// The value area a list answer names at 40 (offset, -1 none) and 44 (its
// length), whole inside the packet.
bool value_area(const uint8_t* p, uint32_t len, uint32_t* off, uint32_t* n) {
    *off = qv::get_le32(p + kListDataAt);
    *n = qv::get_le32(p + kListDataLen);
    if (*off == kNone) {
        *n = 0;
        return true;
    }
    return *off >= kHead && static_cast<uint64_t>(*off) + *n <= len;
}

// The start of a value-list answer (get, action): length, target, value
// area and `entry`-byte entries from 56, all inside the packet.
int value_list(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len, uint32_t entry, Target* t,
               uint32_t* area_at, uint32_t* area_len, uint32_t* n) {
    if (len < kListHead) return kLongPacket;
    if (int rc = val_rccp_rcp_rsp(rm, p, t)) return rc;
    if (!value_area(p, len, area_at, area_len)) return kLongPacket;
    *n = qv::get_le32(p + kListCount);
    return kListHead + uint64_t{entry} * *n > len ? kLongPacket : 0;
}

// The manager's value area behind a response's fixed part (offset at 20,
// length at 24): the values' offsets stay as the manager wrote them.
void copy_area(uint8_t* r, uint32_t fixed, const uint8_t* p, uint32_t at, uint32_t len) {
    if (len == 0) return;
    std::memcpy(r + fixed, p + at, len);
    qv::put_le32(r + 20, fixed);
    qv::put_le32(r + 24, len);
}

uint32_t class_name_room(const Target& t) {
    return static_cast<uint32_t>(std::strlen(t.cls->name) + 1);
}

// The name of the persistent attribute `id` of the target's kind.
const char* pattr_name(const Target& t, uint32_t id) {
    const bool rsrc = t.entry != nullptr;
    const CdbPattr* a = rsrc ? t.cls->rsrc_pattrs : t.cls->class_pattrs;
    const uint32_t n = t.cls->head.counts[rsrc ? mccdb::kPattrRsrc : mccdb::kPattrClass];
    for (uint32_t i = 0; i < n; ++i)
        if (a[i].attr_id == id) return a[i].name;
    return kUndefinedAttribute;
}

// The target's handle at 56 (the resource's, or the class's own) and the
// class's name at `name_at`, its offset at 76: an answer about a resource
// names its class as one about the class does.
void put_target(const Target& t, uint8_t* r, uint32_t name_at) {
    const qv_resource_handle_t& h = t.entry != nullptr ? t.rcp->handle : t.cls->self.handle;
    std::memcpy(r + 56, &h, sizeof h);
    std::memcpy(r + name_at, t.cls->name, class_name_room(t));
    qv::put_le32(r + 76, name_at);
}

// Online (0x4015), offline (0x4016) and reset (0x4017): the error at 40.
int rmcrsp_online(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    if (len < 48) return kLongPacket;
    Target t;
    if (int rc = val_rcp_rsp(rm, p, &t)) return rc;
    const uint8_t* rec = nullptr;
    if (!error_at(p, len, qv::get_le32(p + 40), &rec)) return kLongPacket;
    MCD_TRACE_ID(TRC_RMCTRL, 1, 123 + (code_of(p) - 0x4015), 2, t.c->index & 0xFFFF,
                 t.rcp->rcp_index);
    if (t.c->client != nullptr) {
        const bool last = is_last(p, t);
        uint8_t* r = mcprsp_rm_common(t.c, t.slot, 80, last, rec, p, len, 0, 0);
        std::memcpy(r + 56, &t.rcp->handle, sizeof(qv_resource_handle_t));
        qv::put_le32(r + 76, 0);
        mark_last(r, last);
    }
    rmcu_compl_rccp_rcp_rsp(p, t);
    return 0;
}

// Set (0x4014): 16-byte entries from 48 {attribute id, 0, error offset,
// 0}; the errors become the client's per-attribute errors, each in the
// client's locale with its arguments.
int rmcrsp_set_attr(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    if (len < 48) return kLongPacket;
    Target t;
    if (int rc = val_rccp_rcp_rsp(rm, p, &t)) return rc;
    const uint32_t n = qv::get_le32(p + 40);
    if (48 + 16ull * n > len) return kLongPacket;
    struct Failed {
        const char* name;
        uint32_t number;
        const char* ffdc;
        ced* error;
    };
    std::vector<Failed> failed;
    bool bad = false;
    for (uint32_t i = 0; i < n && !bad; ++i) {
        const uint8_t* e = p + 48 + 16 * i;
        const uint8_t* rec = nullptr;
        if (!error_at(p, len, qv::get_le32(e + 8), &rec)) {
            bad = true;
        } else if (error_id(rec) != 0 && t.c->client != nullptr) {
            Failed f{pattr_name(t, qv::get_le32(e)), 0, nullptr, nullptr};
            f.error = mcp_ced_from_rm_error(t.c->msg_locale, rec, p, len, &f.number, &f.ffdc);
            failed.push_back(f);
        }
    }
    if (!bad && t.c->client != nullptr) {
        const auto k = static_cast<uint32_t>(failed.size());
        uint64_t size = 88 + 24ull * k;
        for (const Failed& f : failed) {
            size += round8(ced_size(f.error));
            if (f.ffdc != nullptr) size += std::strlen(f.ffdc) + 1;
            size += std::strlen(f.name) + 1;
        }
        const uint32_t name_at = static_cast<uint32_t>(size);
        size = round8(size + class_name_room(t));
        const bool last = is_last(p, t);
        uint8_t* r = mcprsp_d_common(t.c, t.slot, 1, static_cast<uint32_t>(size), 0, nullptr,
                                     nullptr, last, 0);
        put_target(t, r, name_at);
        qv::put_le32(r + 84, k);
        uint32_t at = 88 + 24 * k;
        for (uint32_t i = 0; i < k; ++i) {
            const Failed& f = failed[i];
            uint8_t* d = r + 88 + 24 * i;
            qv::put_le32(d, f.number);
            qv::put_le32(d + 4, kNone);
            qv::put_le32(d + 8, kNone);
            qv::put_le32(d + 12, kNone);
            qv::put_le32(d + 16, 0);
            if (f.error != nullptr) {
                // The error data's offsets count from behind its prefix;
                // here they count from the response's start.
                const auto* e = reinterpret_cast<const uint8_t*>(f.error);
                const uint32_t body = qv::get_le32(e);
                const uint32_t argc = qv::get_le32(e + 8);
                std::memcpy(r + at, e + 12, body);
                for (uint32_t a = 0; a < argc; ++a)
                    if (qv::get_le32(r + at + 16 * a) == CU_ERROR_ARG_CHAR_STR)
                        qv::put_le32(r + at + 16 * a + 8, qv::get_le32(r + at + 16 * a + 8) + at);
                qv::put_le32(d + 8, qv::get_le32(e + 4) + at);
                qv::put_le32(d + 12, argc != 0 ? at : kNone);
                qv::put_le32(d + 16, argc);
                at += round8(body);
            }
            if (f.ffdc != nullptr) {
                std::memcpy(r + at, f.ffdc, std::strlen(f.ffdc) + 1);
                qv::put_le32(d + 4, at);
                at += static_cast<uint32_t>(std::strlen(f.ffdc) + 1);
            }
            std::memcpy(r + at, f.name, std::strlen(f.name) + 1);
            qv::put_le32(d + 20, at);
            at += static_cast<uint32_t>(std::strlen(f.name) + 1);
        }
        mark_last(r, last);
    }
    for (Failed& f : failed) mcp_free_ced(f.error);
    if (bad) return kLongPacket;
    rmcu_compl_rccp_rcp_rsp(p, t);
    return 0;
}

// Get persistent attributes (0x4013): the value area at 40/44, 24-byte
// entries from 56 {id, type, 8-byte value, error offset, 0}.  Values go
// to the client with their names and the area copied whole; failed
// attributes are logged (an attribute without a value, silently) and
// counted in the response's error.
int rmcrsp_get_attr(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    Target t;
    uint32_t area_at = 0, area_len = 0, n = 0;
    if (int rc = value_list(rm, p, len, kAttrEntry, &t, &area_at, &area_len, &n)) return rc;
    SmallVec<uint32_t, 16> values;
    uint32_t failures = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = p + kListHead + kAttrEntry * i;
        const uint8_t* rec = nullptr;
        if (!error_at(p, len, qv::get_le32(e + kAttrError), &rec)) return kLongPacket;
        const uint32_t id = error_id(rec);
        if (id == 0) {
            values.push_back(i);
        } else if (id != kErrSilent) {
            ++failures;
            MCD_LOG_ERR(t.entry != nullptr ? MSG_RSRC_ATTR_ERROR : MSG_CLASS_ATTR_ERROR, id,
                        qv::get_le32(e), t.cls->name, rm->name);
        }
    }
    if (t.c->client != nullptr) {
        const auto k = static_cast<uint32_t>(values.size());
        // A command that named NodeNameList gets the class's first NodeIDs
        // value as the node names they stand for, behind the area.
        uint32_t nnl = k;
        uint8_t* names = nullptr;
        uint32_t names_len = 0;
        if ((t.c->flags & kCtbNodeNameList) && t.cls->nodeids_id >= 0 && area_len != 0) {
            for (uint32_t j = 0; j < k && nnl == k; ++j) {
                const uint8_t* e = p + kListHead + kAttrEntry * values[j];
                if (qv::get_le32(e) != static_cast<uint32_t>(t.cls->nodeids_id) ||
                    qv::get_le32(e + kAttrType) != QV_UINT64_ARRAY)
                    continue;
                const uint32_t off = qv::get_le32(e + kAttrValue),
                               n_len = qv::get_le32(e + kAttrValue + 4);
                if (off % 8 != 0 || n_len < 8 || static_cast<uint64_t>(off) + n_len > area_len ||
                    8 + 8ull * qv::get_le32(p + area_at + off) > n_len)
                    return kLongPacket;
                nnl = j;
                names_len = xlate_node_ID_to_NNL(t.c->client, p + area_at + off, &names);
            }
        }
        auto name_of = [&](uint32_t j) {
            return j == nnl ? "NodeNameList"
                            : pattr_name(t, qv::get_le32(p + kListHead + kAttrEntry * values[j]));
        };
        uint64_t size = 88 + 24ull * k;
        for (uint32_t j = 0; j < k; ++j) size += std::strlen(name_of(j)) + 1;
        const uint32_t name_at = static_cast<uint32_t>(size);
        size = round8(size + class_name_room(t));
        const uint32_t fixed = static_cast<uint32_t>(size);
        ced* error =
            failures != 0 ? mcp_make_ced(t.c->msg_locale, MSG_SOME_VALUES, "i", failures) : nullptr;
        const bool last = is_last(p, t);
        uint8_t* r = mcprsp_d_common(t.c, t.slot, 1, fixed + round8(area_len) + round8(names_len),
                                     failures != 0 ? kErrSomeValues : 0, nullptr, error, last, 0);
        mcp_free_ced(error);
        put_target(t, r, name_at);
        qv::put_le32(r + 84, k);
        uint32_t at = 88 + 24 * k;
        for (uint32_t j = 0; j < k; ++j) {
            const uint8_t* e = p + kListHead + kAttrEntry * values[j];
            uint8_t* d = r + 88 + 24 * j;
            const char* name = name_of(j);
            qv::put_le32(d, at);
            qv::put_le32(d + 4, j == nnl ? kNodeNameListId : qv::get_le32(e));
            qv::put_le32(d + 8,
                         j == nnl ? uint32_t{QV_CHAR_PTR_ARRAY} : qv::get_le32(e + kAttrType));
            qv::put_le32(d + 12, 0);
            std::memcpy(d + 16, e + kAttrValue, 8);
            if (j == nnl) {
                qv::put_le32(d + 16, round8(area_len));
                qv::put_le32(d + 20, names_len);
            }
            std::memcpy(r + at, name, std::strlen(name) + 1);
            at += static_cast<uint32_t>(std::strlen(name) + 1);
        }
        copy_area(r, fixed, p, area_at, area_len);
        if (names != nullptr) {
            std::memcpy(r + fixed + round8(area_len), names, names_len);
            qv::put_le32(r + 24, round8(area_len) + names_len);
            monitord_free(names);
        }
        mark_last(r, last);
    }
    rmcu_compl_rccp_rcp_rsp(p, t);
    return 0;
}

// One result's structured data out of a value area that all results of the
// packet share, in an area of its own: `slot` the result's value as the
// manager wrote it, `moved` the same value in the new area.  False when the
// manager's value does not read as structured data.
bool own_value_area(const uint8_t* area, uint32_t area_len, const uint8_t* slot,
                    std::vector<uint64_t>* own, uint32_t* own_len, qv_pmsg_value_t* moved) {
    qv_pmsg_value_t in;
    std::memcpy(&in, slot, sizeof in);
    if (in.val_anchor.offset == QV_PMSG_NULL_OFFSET) {
        *moved = in;
        *own_len = 0;
        return true;
    }
    qv_structured_data_t* sd = nullptr;
    if (qv_pmsg_build_conv_packed_client_sd_1(nullptr, &sd, &in, area, area_len) != 0) return false;
    qv_value_t v{};
    v.ptr_sd = sd;
    qv_uint32_t size = 0, used = 0;
    bool ok = qv_pmsg_size_conv_protocol_value_1(1, 0, QV_SD_PTR, &v, &size) == 0;
    if (ok) {
        own->assign((size + 7) / 8 + 1, 0);  // aligned, as the builder wants
        ok = qv_pmsg_build_conv_protocol_value_1(nullptr, 0, QV_SD_PTR, &v, moved, own->data(),
                                                 size, &used) == 0;
    }
    monitord_free(sd);
    *own_len = used;
    return ok;
}

// Invoke action (0x4011): the value area at 40/44, 32-byte entries from 56
// {response word, 0, typed value (type 11) at 8, error offset at 24, 0},
// each an error or a result.  One client response per result (one when
// there is none), the first carrying the first error.  Each response
// carries its own result's data only: a copy of the whole shared area in
// every one grew with the square of the results, and a class action
// answering some hundreds of partitions made a message the client refuses.
int rmcrsp_invoke_action(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    Target t;
    uint32_t area_at = 0, area_len = 0, n = 0;
    if (int rc = value_list(rm, p, len, kActionEntry, &t, &area_at, &area_len, &n)) return rc;
    std::vector<uint32_t> results;
    const uint8_t* first_error = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = p + kListHead + kActionEntry * i;
        const uint8_t* rec = nullptr;
        if (!error_at(p, len, qv::get_le32(e + kActionError), &rec)) return kLongPacket;
        if (error_id(rec) != 0) {
            if (first_error == nullptr) first_error = rec;
        } else if (qv::get_le32(e + kActionType) == mcrm::kActionResultType) {
            results.push_back(i);
        }
    }
    if (t.c->client != nullptr) {
        const auto k = static_cast<uint32_t>(results.size());
        const bool last_packet = is_last(p, t);
        // The node's name for a class action of a version 17 client or
        // later; 0 at version 16; none (-1) for a resource action.
        const char* node = nullptr;
        if (t.entry == nullptr && t.c->pver != 16)
            node = t.c->client->node_name != nullptr ? t.c->client->node_name : local_node_names[0];
        const uint32_t node_room =
            node != nullptr ? static_cast<uint32_t>(std::strlen(node) + 1) : 0;
        std::vector<uint64_t> own;
        for (uint32_t j = 0; j < std::max<uint32_t>(k, 1); ++j) {
            const uint32_t name_at = 96;
            const uint32_t node_at = name_at + class_name_room(t);
            const uint32_t fixed = round8(node_at + node_room);
            const bool with_value = j < k && area_len != 0;
            const uint8_t* value =
                j < k ? p + kListHead + kActionEntry * results[j] + kActionValue : nullptr;
            // The value and the area it lies in, as the response gets them.
            qv_pmsg_value_t slot{};
            const uint8_t* data = p + area_at;
            uint32_t data_len = area_len;
            if (with_value) {
                std::memcpy(&slot, value, sizeof slot);
                uint32_t own_len = 0;
                if (k > 1 && own_value_area(data, area_len, value, &own, &own_len, &slot)) {
                    data = reinterpret_cast<const uint8_t*>(own.data());
                    data_len = own_len;
                }
            }
            const bool last = last_packet && j + 1 >= k;
            uint32_t number = 0;
            const char* ffdc = nullptr;
            ced* error =
                j == 0 ? mcp_ced_from_rm_error(t.c->msg_locale, first_error, p, len, &number, &ffdc)
                       : nullptr;
            uint8_t* r = mcprsp_d_common(t.c, t.slot, std::max<uint32_t>(k, 1),
                                         fixed + (with_value ? round8(data_len) : 0), number, ffdc,
                                         error, last, 0);
            mcp_free_ced(error);
            put_target(t, r, name_at);
            qv::put_le32(r + 80, t.entry != nullptr ? kNone : 0);
            if (node != nullptr) {
                std::memcpy(r + node_at, node, node_room);
                qv::put_le32(r + 80, node_at);
            }
            if (j < k) {
                qv::put_le32(r + 84, 1);
                std::memcpy(r + 88, with_value ? static_cast<const void*>(&slot) : value, 8);
            }
            if (with_value) copy_area(r, fixed, data, 0, data_len);
            mark_last(r, last);
        }
    }
    rmcu_compl_rccp_rcp_rsp(p, t);
    return 0;
}

// Release of control points (0x400c), a command of the daemon's own:
// 16-byte entries from 48 {RCP index, 0, error offset, 0}, all checked
// before a slot is cleared.
int rmcrsp_unbind_rcp(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    if (len < 48) return kLongPacket;
    if (flags_of(p) & kRspRedirected) return kBadNode;
    Target t;
    const int rc = val_rccp_rsp(rm, p, &t);
    // Not a command it may forget: its control points would stay bound.
    if (rc == kNoCommand) return kNotReleased;
    if (rc != 0) return rc;
    const uint32_t n = qv::get_le32(p + 40);
    if (n == 0) return kEmptyList;
    if (48 + 16ull * n > len) return kLongPacket;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = p + 48 + 16 * i;
        const uint8_t* rec = nullptr;
        if (!error_at(p, len, qv::get_le32(e + 8), &rec)) return kLongPacket;
        if (error_id(rec) != 0) return kErrorNotAllowed;
        const uint32_t index = qv::get_le32(e);
        if (index >= t.cls->rcp_count || t.cls->rcps[index] == nullptr) return kBadRelease;
        if (!(static_cast<rhcb*>(t.cls->rcps[index])->flags & kRhReleaseRequested))
            return kNotReleased;
        for (uint32_t j = 0; j < i; ++j)
            if (qv::get_le32(p + 48 + 16 * j) == index) return kBadRelease;
    }
    for (uint32_t i = 0; i < n; ++i) rh_release_rcp(t.cls, qv::get_le32(p + 48 + 16 * i));
    rmcu_compl_rccp_rcp_rsp(p, t);
    return 0;
}

typedef int RspRoutine(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len);
// Match-set start (0x4023): the first set as an enumeration's answer
// (handles from 52, their count at 48, the error at 40), reported to the
// registration's record; stop (0x4024): the error at 40.
int rmcrsp_start_monitor_match(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    Target t;
    const uint8_t* rec = nullptr;
    const bool start = code_of(p) == 0x4023;
    if (int rc = class_answer(rm, p, len, start ? 52 : 44, 40, &t, &rec)) return rc;
    if (start && t.redirected) {
        // The class's resources are served elsewhere: the record hears
        // of the move, with no handles, and of the node that serves them.
        sami_match_rsp(t.cls, static_cast<uint32_t>(t.c->parent), t.c->parent_seq, nullptr, 0,
                       (t.c->flags & kCtbRefreshCmd) ? kMatchRefresh : kMatchInitial, kSamiErrMoved,
                       qv::get_le64(p + 32));
    } else if (start) {
        const uint32_t n = qv::get_le32(p + 48);
        if (52 + 20ull * n > len) return kLongPacket;
        if (error_id(rec) != 0 && n != 0) return kErrorWithData;
        if (check_rh(p + 52, n, t.cls->head.class_id)) return kForeignHandle;
        // The manager's error as the record knows it: moved away, or it
        // could not enumerate.
        const uint32_t error = error_id(rec);
        const uint32_t status = error == 0         ? 0
                                : error == 0x20002 ? kSamiErrMoved
                                                   : kSamiErrEnumerate;
        sami_match_rsp(t.cls, static_cast<uint32_t>(t.c->parent), t.c->parent_seq, p + 52, n,
                       (t.c->flags & kCtbRefreshCmd) ? kMatchRefresh : kMatchInitial, status);
    }
    rmcu_compl_rccp_rcp_rsp(p, t);
    return 0;
}

// Answers read alike: the code tells them apart where they differ.
constexpr RspRoutine* rmcrsp_undefine_rsrc = rmcrsp_define_rsrc;
constexpr RspRoutine* rmcrsp_offline = rmcrsp_online;
constexpr RspRoutine* rmcrsp_reset = rmcrsp_online;
constexpr RspRoutine* rmcrsp_stop_monitor_match = rmcrsp_start_monitor_match;

struct RspRow {
    uint16_t code;
    RspRoutine* routine;
};

// By code - 0x4000; codes no manager answers have no routine.
constexpr RspRow rsp_proc_funcs[] = {
    {0xffff, nullptr},
    {0x4001, rmcrsp_validate_hndls},
    {0x4002, rmcrsp_bind_rccp},
    {0x4003, nullptr},
    {0x4004, nullptr},
    {0x4005, nullptr},
    {0x4006, rmcrsp_enum_rsrc},
    {0x4007, rmcrsp_enum_rsrc},
    {0x4008, nullptr},
    {0x4009, nullptr},
    {0x400a, nullptr},
    {0x400b, rmcrsp_bind_rcp},
    {0x400c, rmcrsp_unbind_rcp},
    {0x400d, rmcrsp_define_rsrc},
    {0x400e, rmcrsp_undefine_rsrc},
    {0x400f, rmcrsp_refresh_cfg},
    {0x4010, nullptr},
    {0x4011, rmcrsp_invoke_action},
    {0x4012, nullptr},
    {0x4013, rmcrsp_get_attr},
    {0x4014, rmcrsp_set_attr},
    {0x4015, rmcrsp_online},
    {0x4016, rmcrsp_offline},
    {0x4017, rmcrsp_reset},
    {0x4018, nullptr},
    {0x4019, nullptr},
    {0x401a, nullptr},
    {0x401b, nullptr},
    {0x401c, nullptr},
    {0x401d, nullptr},
    {0x401e, rmcrsp_enable_pattr_not},
    {0x401f, rmcrsp_disable_pattr_not},
    {0x4020, rmcrsp_start_monitor},
    {0x4021, rmcrsp_stop_monitor},
    {0x4022, nullptr},
    {0x4023, rmcrsp_start_monitor_match},
    {0x4024, rmcrsp_stop_monitor_match},
};

}  // namespace

int viz_process_response(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    if (len < kHead) return kLongPacket;
    const uint16_t code = code_of(p);
    // Every answer of a manager passes here: traced only when asked for.
    MCD_TRACE(TRC_RMCTRL, 2, "rmctrl: %s: response 0x%04x flags 0x%04x, %u bytes\n", rm->name, code,
              flags_of(p), len);
    if (!(code & 0x4000)) return kNotResponse;
    const uint32_t at = code & 0xfffu;
    // A code without a routine is as foreign as one without bit 0x4000.
    if (at >= std::size(rsp_proc_funcs) || rsp_proc_funcs[at].code != code ||
        rsp_proc_funcs[at].routine == nullptr)
        return kNotResponse;
    const int rc = rsp_proc_funcs[at].routine(rm, p, len);
    return rc == kNoCommand || rc == kRedirected ? 0 : rc;
}

// ---- for the answers of the handle fetch (mcd_fetch.cpp) ---------------------------

int rmrsp_class_target(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len, uint32_t min_len,
                       uint32_t error_off_at, RccpTarget* target, const uint8_t** rec) {
    Target t;
    const uint8_t* none = nullptr;
    int rc = 0;
    if (error_off_at != 0) {
        rc = class_answer(rm, p, len, min_len, error_off_at, &t, rec != nullptr ? rec : &none);
    } else {
        rc = len < min_len ? kLongPacket : val_rccp_rsp(rm, p, &t);
    }
    *target = {t.c, t.slot, t.cls};
    return rc;
}

bool rmrsp_error_record(const uint8_t* p, uint32_t len, uint32_t off, const uint8_t** rec) {
    return error_at(p, len, off, rec);
}

void rmrsp_complete_class_target(const uint8_t* p, RccpTarget* target) {
    Target t;
    t.c = target->c;
    t.slot = target->slot;
    t.cls = target->cls;
    rmcu_compl_rccp_rcp_rsp(p, t);
}
