// Handle fetch and validation of resource handles.  A command that selects
// its resources waits (flag 0x100 keeps it) while an enumeration the daemon
// made for it is routed and answered like a command of its own; every
// answer with handles puts the command on the routing queue again, and when
// the enumeration is freed the commands no handle reached are answered.  A
// validate-handles command answers the handles found incorrect itself and
// sends one validate command per node and class, whose answers go to it.
#include "mcd_fetch.h"

#include <cstdlib>
#include <cstring>

#include "mcd_cdb.h"
#include "mcd_sami.h"
#include "mcd_validate.h"

namespace {

constexpr int MSG_HANDLE_INCORRECT = 93;    // 2610-350
constexpr int MSG_NO_RESOURCES = 124;       // 2610-407
constexpr int MSG_NO_SELECTION = 125;       // 2610-408
constexpr int MSG_ENUM_RM_ENDED = 129;      // 2610-412
constexpr int MSG_ENUM_ERROR = 130;         // 2610-413
constexpr int MSG_NO_ACCESS = 135;          // 2610-418
constexpr int MSG_RM_NOT_AVAILABLE = 132;   // 2610-415
constexpr int MSG_RM_NO_RESPONSE = 134;     // 2610-417
constexpr int MSG_NOT_AVAILABLE_ON = 156;   // 2610-426
constexpr int MSG_CLASS_MISSING_ON = 159;   // 2610-429
constexpr int MSG_NOT_IN_CLUSTER_ON = 161;  // 2610-431
constexpr int kNodeForm = 152 - 132;        // 2610-415 -> 2610-422, 2610-417 -> 2610-424

constexpr uint32_t kErrHandleIncorrect = 0x3002c;
constexpr uint32_t kErrNoResources = 0x40008;
constexpr uint32_t kErrNoSelection = 0x40009;
constexpr uint32_t kErrRmNotAvailable = 0x4000a;
constexpr uint32_t kErrRmNoResponse = 0x4000c;
constexpr uint32_t kErrEnumRmEnded = 0x4000d;
constexpr uint32_t kErrEnumError = 0x4000e;
constexpr uint32_t kErrNoAccess = 0x40010;
constexpr uint32_t kErrNotAvailableOn = 0x40014;
constexpr uint32_t kErrClassMissingOn = 0x40017;
constexpr uint32_t kErrNotInClusterOn = 0x40018;

constexpr uint32_t kRspLastFlag = 0x1;
constexpr uint32_t kRspNoHandleFlag = 0x2;
constexpr uint32_t kRouteSubdivided = 0x2000;
constexpr uint32_t kRouteStyles = 0x6000;
constexpr uint32_t kScopeBits = 0xe0000000;
constexpr uint16_t kRowValidate = 25;
constexpr uint16_t kCodeValidate = 0x4001;
constexpr uint16_t kCodeEnumAll = 0x4006;
constexpr uint16_t kCodeEnumSelected = 0x4007;
constexpr uint16_t kCodeStartMatchSet = 0x4023;
constexpr uint32_t kHandleLen = sizeof(qv_resource_handle_t);
constexpr int kResultEmpty = 207;
constexpr int kResultAnswered = 205;
constexpr int kResultLong = 2;

uint32_t round8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~7ull); }

// The command an enumeration or validate command answers for: an internal
// error when it is gone or another command has its index now.
ctb* originator(int32_t index, uint32_t seq) {
    auto* o = index >= 0
                  ? static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(index)))
                  : nullptr;
    MCD_ASSERT(o != nullptr && o->seq == seq, static_cast<uint32_t>(index), seq,
               "originator of a command made for it");
    return o;
}

// The validate command's originator while it still expects answers, else
// null.
ctb* live_originator(const ctb* v) {
    auto* o =
        v->parent >= 0
            ? static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(v->parent)))
            : nullptr;
    return o != nullptr && o->seq == v->parent_seq && o->outstanding > 0 ? o : nullptr;
}

// The node a message names: the one given, else the client's.
const char* node_or_client(const ctb* o, const char* node) {
    if (node != nullptr) return node;
    return o->client != nullptr && o->client->node_name != nullptr ? o->client->node_name
                                                                   : "Unknown_Node_Name";
}

// One response of command `slot` through its row's error builder; the
// flags at 12 are or-ed in.  Takes `error`.
uint8_t* respond(ctb* c, uint32_t slot, uint32_t expected, const qv_resource_handle_t* handle,
                 uint32_t number, ced* error, uint32_t flags) {
    const uint16_t row = ctb_slot_row(c->slots[slot]);
    uint8_t* r = cmd_vgf_funcs[row].build_error(c, slot, expected, handle, number, nullptr, error,
                                                (flags & kRspLastFlag) != 0, 0);
    if (flags != 0) qv::put_le32(r + 12, qv::get_le32(r + 12) | flags);
    mcp_free_ced(error);
    return r;
}

// The daemon-made command's code: the word at 4 of its body.
uint16_t body_code(const ctb* c) {
    const xcb* x = c->cmd_list;
    MCD_ASSERT(x != nullptr && x->used >= 2 && x->e[1].len >= 8, c->index, c->kind,
               "daemon command without its body");
    return qv::get_le16(static_cast<const uint8_t*>(x->e[1].buf) + 4);
}

}  // namespace

// ---- handle fetch -------------------------------------------------------------------

void cmd_fetch_handles(ctb* c) {
    c->flags &= ~kCtbPreStep;
    // A node list the routing emptied: nothing to enumerate.
    if ((c->flags & kRouteSubdivided) && !(c->flags & kCtbSingleNode) && c->node_list != nullptr &&
        static_cast<const NodeRangeList*>(c->node_list)->count == 0) {
        c->flags |= kCtbEnumAnswered;
        cmd_fetch_handles_complete(c->index & 0xFFFF, c->seq);
        return;
    }
    xcb* x = c->cmd_list;
    MCD_ASSERT(x != nullptr && x->allocated >= 2 && x->e[x->allocated - 1].len != 0, c->index,
               x != nullptr ? x->allocated : 0, "selection command without its selection");
    XcbEntry& sel = x->e[x->allocated - 1];
    const char* text = static_cast<const char*>(sel.buf);
    const size_t n = strnlen(text, sel.len);
    MCD_ASSERT(n < sel.len, c->index, sel.len, "selection without its end");
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[c->class_index];
    MCD_ASSERT(c->class_index <= CDB_max_class_id && cls != nullptr, c->class_index, c->index,
               "selection of no class");
    const uint32_t size = n == 0 ? 8 : round8(n + 13);
    uint8_t* body = nullptr;
    ctb* e = cmdu_make_common_cmd(cls, nullptr, c->identity, size, &body);
    e->flags |= (c->flags & (kScopeBits | kRouteStyles)) | kCtbClassCmd | kCtbEnumChild;
    e->parent = static_cast<int32_t>(c->index & 0xFFFF);
    e->parent_seq = c->seq;
    e->slots[0].w[0] = static_cast<uint32_t>(kRowEnumerate) << 16;
    if (c->flags & kRouteSubdivided) {
        e->node_list = c->node_list;
        e->flags |= c->flags & kCtbSingleNode;
        c->node_list = nullptr;
        c->flags &= ~kCtbSingleNode;
    }
    qv::put_le32(body, size);
    qv::put_le16(body + 4, n == 0 ? kCodeEnumAll : kCodeEnumSelected);
    if (n != 0) std::memcpy(body + 8, text, n + 1);
    mcp_make_cmd_grp_pkt_hdr(e);
    c->flags |= kCtbEnumOutstanding;
    if (sel.capacity != 0) monitord_free(sel.buf);
    sel = XcbEntry{};
    if (x->used == x->allocated) --x->used;
    MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u fetches its handles with ctb %u (0x%04x)\n",
              c->index & 0xFFFF, e->index & 0xFFFF, n == 0 ? kCodeEnumAll : kCodeEnumSelected);
}

void cmd_enumerate_rsp(ctb* e, const uint8_t* handles, uint32_t count, int status,
                       const char* node) {
    ctb* o = originator(e->parent, e->parent_seq);
    MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u: enumeration ctb %u status %d, %u handles\n",
              o->index & 0xFFFF, e->index & 0xFFFF, status, count);
    if (status % 2 == 0) o->flags |= kCtbEnumAnswered;
    if (status == kEnumHandles) {
        if (count == 0 || o->client == nullptr) return;
        cmdu_assign_rsrc_hndls(o, handles, count);
        o->flags |= kCtbHandlesAssigned;
        if (!(o->flags & kCtbOnRoutingQ)) {
            o->flags |= kCtbOnRoutingQ;
            queue_append(routing_queue, o, &ctb::rt_next);
        }
        return;
    }
    struct Failure {
        uint32_t number;
        int msg;
    };
    Failure f{};
    switch (status) {
        case kEnumRmTerminated:
            f = {kErrEnumRmEnded, MSG_ENUM_RM_ENDED};
            break;
        case kEnumError:
            f = {kErrEnumError, MSG_ENUM_ERROR};
            break;
        case kEnumNoPermission:
            f = {kErrNoAccess, MSG_NO_ACCESS};
            break;
        case kEnumClassMissing:
            f = {kErrClassMissingOn, MSG_CLASS_MISSING_ON};
            break;
        case kEnumNodeNotInCluster:
            f = {kErrNotInClusterOn, MSG_NOT_IN_CLUSTER_ON};
            break;
        case kEnumNotAvailable:
            f = {kErrNotAvailableOn, MSG_NOT_AVAILABLE_ON};
            break;
        default:
            MCD_ASSERT(false, static_cast<uint32_t>(status), o->index, "enumerate status");
    }
    if (o->client == nullptr) return;
    const char* name = node_or_client(o, node);
    for (uint32_t i = 0; i < o->cmd_count; ++i)
        respond(o, i, o->cmd_count, nullptr, f.number,
                mcp_make_ced(o->msg_locale, f.msg, "s", name), 0);
}

void cmd_fetch_handles_complete(uint32_t index, uint32_t seq) {
    ctb* o = originator(static_cast<int32_t>(index), seq);
    o->flags &= ~kCtbEnumOutstanding;
    MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u: fetch complete, flags 0x%08x\n", index, o->flags);
    if (o->client != nullptr) {
        const bool assigned = (o->flags & kCtbHandlesAssigned) != 0;
        const bool answered = (o->flags & kCtbEnumAnswered) != 0;
        for (uint32_t i = 0; i < o->cmd_count; ++i) {
            if (assigned) {
                // Its responses came while the fetch went on: none was its last.
                if (o->slots[i].w[2] == 0)
                    respond(o, i, o->cmd_count, nullptr, 0, nullptr,
                            kRspLastFlag | kRspNoHandleFlag);
            } else if (answered) {
                respond(o, i, o->cmd_count, nullptr, kErrNoResources,
                        mcp_make_ced(o->msg_locale, MSG_NO_RESOURCES, ""), kRspLastFlag);
            } else {
                respond(o, i, o->cmd_count, nullptr, kErrNoSelection,
                        mcp_make_ced(o->msg_locale, MSG_NO_SELECTION, ""), kRspLastFlag);
            }
        }
    }
    free_ctb_check(o);
}

void cmd_child_freed(uint32_t flags, int32_t parent, uint32_t parent_seq) {
    if (flags & kCtbEnumChild)
        cmd_fetch_handles_complete(static_cast<uint32_t>(parent), parent_seq);
}

// ---- validate handles ----------------------------------------------------------------

void cmd_valrh(ctb* c) {
    const xcb* x = c->cmd_list;
    MCD_ASSERT(x != nullptr && x->used >= 2, c->index, x != nullptr ? x->used : 0,
               "validate handles without its record");
    const auto* r = static_cast<const ValHandlesRecord*>(x->e[0].buf);
    const uint32_t expected = r->invalid_count + r->group_count;
    if (c->client != nullptr) {
        // No handle at all: one answer without error, so that the client
        // is not left waiting for none.
        if (expected == 0) respond(c, 0, 1, nullptr, 0, nullptr, kRspLastFlag);
        for (uint32_t i = 0; i < r->invalid_count; ++i) {
            const bool last = r->group_count == 0 && i + 1 == r->invalid_count;
            respond(c, 0, expected, &r->invalid[i], kErrHandleIncorrect,
                    mcp_make_ced(c->msg_locale, MSG_HANDLE_INCORRECT, ""), last ? kRspLastFlag : 0);
        }
    }
    for (uint32_t g = 0; g < r->group_count; ++g) {
        const ValHandlesGroup& grp = r->groups[g];
        rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[grp.class_index];
        uint8_t* body = nullptr;
        ctb* v = cmdu_make_common_cmd(cls, c, nullptr, grp.body_len, &body);
        v->flags |= kCtbValrhChild | kCtbClassCmd | grp.routing_flags;
        if (grp.routing_flags & kRouteSubdivided) {
            uint32_t node = grp.node;
            if (node == 0 && (c->flags & kLccbScopeSR))
                node = static_cast<uint32_t>(node_number_SR);
            if (node == 0 && (c->flags & kLccbScopeDM))
                node = cluster_domain_info[DOM_DD].local_node_num;
            v->node_list = reinterpret_cast<void*>(static_cast<uintptr_t>(node));
            v->flags |= kCtbSingleNode;
        }
        std::memcpy(body, grp.body, grp.body_len);
        v->parent = static_cast<int32_t>(c->index & 0xFFFF);
        v->parent_seq = c->seq;
        v->slots[0].w[0] = static_cast<uint32_t>(kRowValidate) << 16;
        ++c->outstanding;
        mcp_make_cmd_grp_pkt_hdr(v);
    }
    MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u validates: %u incorrect, %u commands\n",
              c->index & 0xFFFF, r->invalid_count, r->group_count);
    if (c->outstanding == 0) free_ctb_check(c);
}

namespace {

// Every handle of a validate command answered with one error to its
// originator; the originator's count goes down with it.
void validate_failed(ctb* v, uint32_t number, int msg, const rsrc_mgr_ctrl* rm) {
    // Gone already (the manager answered what nobody asked for, and its
    // connection closes for it): nothing left to answer.
    ctb* o = live_originator(v);
    if (o == nullptr) return;
    const auto* body = static_cast<const uint8_t*>(v->cmd_list->e[1].buf);
    const uint32_t n = qv::get_le32(body + 8);
    const bool last_owner = o->outstanding == 1;
    if (o->client != nullptr) {
        const bool named = (o->flags & (kLccbScopeSR | kLccbScopeDM)) != 0;
        const char* name = rm != nullptr ? rm->name : "";
        for (uint32_t i = 0; i < n; ++i) {
            ced* e = nullptr;
            if (msg == MSG_NO_ACCESS) {
                e = mcp_make_ced(o->msg_locale, msg, "");
            } else if (msg == MSG_NOT_AVAILABLE_ON) {
                e = mcp_make_ced(o->msg_locale, msg, "s", node_or_client(o, nullptr));
            } else if (named) {
                e = mcp_make_ced(o->msg_locale, msg + kNodeForm, "ss", name,
                                 node_or_client(o, nullptr));
            } else {
                e = mcp_make_ced(o->msg_locale, msg, "s", name);
            }
            qv_resource_handle_t h;
            std::memcpy(&h, body + 12 + kHandleLen * i, sizeof h);
            respond(o, 0, n, &h, number, e, last_owner && i + 1 == n ? kRspLastFlag : 0);
        }
    }
    if (--o->outstanding == 0) free_ctb_check(o);
}

}  // namespace

void cmd_forwarded_failure(ctb* c, const rsrc_mgr_ctrl* rm, int failure) {
    // A match-set start reports to its record: the manager gone, or the
    // registration's user may not.
    if (c->cmd_count == 1 && !(c->slots[0].w[0] & kSlotComplete) &&
        body_code(c) == kCodeStartMatchSet) {
        sami_match_rsp(rsrc_class_ctrl_ptrs[c->class_index], static_cast<uint32_t>(c->parent),
                       c->parent_seq, nullptr, 0,
                       (c->flags & kCtbRefreshCmd) ? kMatchRefresh : kMatchInitial,
                       failure == kFailNoAccess ? kSamiErrNoAccess : kSamiErrRmGone);
        return;
    }
    if (!(c->flags & (kCtbEnumChild | kCtbValrhChild)) || (c->slots[0].w[0] & kSlotComplete))
        return;
    MCD_ASSERT(c->cmd_count == 1, c->index, c->cmd_count, "daemon command of several commands");
    const uint16_t code = body_code(c);
    if (code == kCodeEnumAll || code == kCodeEnumSelected) {
        cmd_enumerate_rsp(c, nullptr, 0,
                          failure == kFailNoAccess    ? kEnumNoPermission
                          : failure == kFailNotOnNode ? kEnumNotAvailable
                                                      : kEnumRmTerminated,
                          nullptr);
    } else if (code == kCodeValidate) {
        if (failure == kFailNoAccess) {
            validate_failed(c, kErrNoAccess, MSG_NO_ACCESS, rm);
        } else if (failure == kFailNotOnNode) {
            validate_failed(c, kErrNotAvailableOn, MSG_NOT_AVAILABLE_ON, rm);
        } else if (failure == kFailTerminated) {
            validate_failed(c, kErrRmNoResponse, MSG_RM_NO_RESPONSE, rm);
        } else {
            validate_failed(c, kErrRmNotAvailable, MSG_RM_NOT_AVAILABLE, rm);
        }
    } else {
        MCD_ASSERT(false, code, c->index, "daemon command code");
    }
}

// Validate answers: 32-byte entries {handle, error offset at 24} from 48,
// one response each to the command the validate command was made for.
int rmcrsp_validate_hndls(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    RccpTarget t;
    if (int rc = rmrsp_class_target(rm, p, len, 48, 0, &t, nullptr)) return rc;
    const uint32_t n = qv::get_le32(p + 40);
    if (n == 0) return kResultEmpty;
    if (48 + 32ull * n > len) return kResultLong;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* rec = nullptr;
        if (!rmrsp_error_record(p, len, qv::get_le32(p + 48 + 32 * i + 24), &rec))
            return kResultLong;
    }
    // Its originator answered whole already (its count ran down): the
    // manager answers what nobody asks for any more.  A peer's validate
    // command is answered to the peer, which counts for its originator.
    const bool peer = (t.c->flags & kCtbPeerBody) != 0;
    ctb* o = !(t.c->flags & kCtbValrhChild) ? nullptr : peer ? t.c : live_originator(t.c);
    if (o == nullptr) return kResultAnswered;
    const bool final = (qv::get_le16(p + 6) & kRspLastFlag) != 0;
    if (o->client != nullptr) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = p + 48 + 32 * i;
            const uint8_t* rec = nullptr;
            rmrsp_error_record(p, len, qv::get_le32(e + 24), &rec);
            const bool last =
                final && (peer ? o->slots[0].w[2] : static_cast<uint32_t>(o->outstanding)) == 1 &&
                i + 1 == n;
            uint8_t* r = mcprsp_rm_common(o, 0, 80, last, rec, p, len, 0, 0);
            std::memcpy(r + 56, e, kHandleLen);
            qv::put_le32(r + 76, 0);
            if (last) qv::put_le32(r + 12, qv::get_le32(r + 12) | kRspLastFlag);
        }
    }
    if (!peer && final && --o->outstanding == 0) free_ctb_check(o);
    rmrsp_complete_class_target(p, &t);
    return 0;
}
