// Responses of resource managers: each is matched to the command it
// answers, checked against its packet and the command, turned into the
// client's response or into the hub's bindings, and counted so that the
// command completes.  A response the hub cannot account for is a protocol
// error of that manager (results of the input part), never the hub's end;
// one for a command no longer tracked is dropped.
#include <cstdlib>
#include <cstring>

#include "mccommon/rm_proto.h"
#include "mcd_cdb.h"
#include "mcd_fetch.h"
#include "mcd_inst.h"
#include "mcd_parts.h"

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
    kErrorWithData = 214,
    kForeignHandle = 216,
    kFailedTwice = 217,
    kErrorNotAllowed = 218,
    kSubdivided = 219,
    kBadNode = 220,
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

// What the common check hands back for a class target.
struct Target {
    ctb* c = nullptr;
    uint32_t slot = 0;
    rsrc_class_ctrl* cls = nullptr;
};

// The class-target check: target type, the tracked command, its class and
// command, and that the command was not answered already.
int val_rccp_rsp(rsrc_mgr_ctrl* rm, const uint8_t* p, Target* t) {
    if (qv::get_le16(p + 20) != mcrm::kTargetClass) return kBadTarget;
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
        // A node of a domain comes with the peers; no id names one here.
        return kBadNode;
    }
    CtbSlot& s = c->slots[index];
    if (s.w[0] & kSlotComplete) return kAnsweredTwice;
    s.w[0] |= kSlotAnswering;
    t->c = c;
    t->slot = index;
    t->cls = cls;
    return 0;
}

// Whether a response is the command's last: the target's last, the last
// the command expects and no enumeration outstanding.
bool is_last(const uint8_t* p, const Target& t) {
    return (flags_of(p) & kRspLast) && t.c->slots[t.slot].w[2] == 1 &&
           !(t.c->flags & kCtbEnumOutstanding);
}

void rmcu_compl_rccp_rsp(const uint8_t* p, Target& t) {
    if (!(flags_of(p) & kRspLast)) return;
    CtbSlot& s = t.c->slots[t.slot];
    MCD_ASSERT(s.w[2] > 0 && t.c->outstanding > 0, s.w[2], t.c->outstanding,
               "response beyond the expected");
    --s.w[2];
    s.w[0] = (s.w[0] & ~kSlotAnswering) | kSlotComplete;
    t.c->flags &= ~(kCtbAtRm | kCtbCmdListWriting);
    if (--t.c->outstanding == 0) free_ctb_check(t.c);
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
        std::free(t.cls->rcps);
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
            // Its collection comes with handle assignment.
            if (!(cb->flags & kRhUndefined)) cb->flags |= kRhStale;
            continue;
        }
        const uint32_t index = qv::get_le32(e + 24);
        cb->flags |= kRhRcpBound;
        cb->rcp_class = t.cls->head.class_id;
        cb->rcp_index = index;
        t.cls->rcps[index] = cb;
        ++cb->refs;
    }
    rmcu_compl_rccp_rsp(p, t);
    cmd_send_pending_to_RCP(t.cls);
    return 0;
}

// The start of every class answer: its length, the common check and its
// error record (whose offset is at `error_off_at`).
int class_answer(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len, uint32_t min_len,
                 uint32_t error_off_at, Target* t, const uint8_t** rec) {
    if (len < min_len) return kLongPacket;
    if (int rc = val_rccp_rsp(rm, p, t)) return rc;
    return error_at(p, len, qv::get_le32(p + error_off_at), rec) ? 0 : kLongPacket;
}

int rmcrsp_enum_rsrc(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    Target t;
    const uint8_t* rec = nullptr;
    if (int rc = class_answer(rm, p, len, 52, 40, &t, &rec)) return rc;
    const uint32_t n = qv::get_le32(p + 48);
    if (52 + 20ull * n > len) return kLongPacket;
    if (error_id(rec) != 0 && n != 0) return kErrorWithData;
    for (uint32_t i = 0; i < n; ++i)
        if (mcrm::handle_class(p + 52 + 20 * i) != t.cls->head.class_id) return kForeignHandle;
    // An enumeration for another command reports to it.
    if (t.c->flags & kCtbEnumChild) {
        cmd_enumerate_rsp(t.c, p + 52, n, error_id(rec) != 0 ? kEnumError : kEnumHandles, nullptr);
        rmcu_compl_rccp_rsp(p, t);
        return 0;
    }
    if (t.c->client != nullptr) {
        const uint32_t at = (84 + 20 * n + 7) & ~7u;
        uint8_t* r = with_class_name(t, at, is_last(p, t), rec, p, len);
        qv::put_le32(r + 80, n);
        if (n != 0) std::memcpy(r + 84, p + 52, 20 * n);
    }
    rmcu_compl_rccp_rsp(p, t);
    return 0;
}

// Define (0x400d) and undefine (0x400e): one handle at 48, the error at 72.
int rmcrsp_define_undefine(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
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
    rmcu_compl_rccp_rsp(p, t);
    return 0;
}

int rmcrsp_refresh_cfg(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    Target t;
    const uint8_t* rec = nullptr;
    if (int rc = class_answer(rm, p, len, 44, 40, &t, &rec)) return rc;
    if (t.c->client != nullptr) with_class_name(t, 80, is_last(p, t), rec, p, len);
    rmcu_compl_rccp_rsp(p, t);
    return 0;
}

typedef int RspRoutine(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len);
struct RspRow {
    uint16_t code;
    RspRoutine* routine;
};

// By code - 0x4000; the codes whose parts are not built have no routine.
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
    {0x400c, nullptr},
    {0x400d, rmcrsp_define_undefine},
    {0x400e, rmcrsp_define_undefine},
    {0x400f, rmcrsp_refresh_cfg},
};

}  // namespace

int viz_process_response(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    if (len < kHead) return kLongPacket;
    const uint16_t code = code_of(p);
    MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: response 0x%04x flags 0x%04x, %u bytes\n", rm->name, code,
              flags_of(p), len);
    if (!(code & 0x4000)) return kNotResponse;
    // The monitoring answers belong to the instances' part.
    if (code >= 0x401e && code <= 0x4021) {
        const int rc = rmcrsp_monitoring(rm, p, len);
        return rc == kNoCommand ? 0 : rc;
    }
    const uint32_t at = code & 0xfffu;
    // A code without a routine is as foreign as one without bit 0x4000.
    if (at >= std::size(rsp_proc_funcs) || rsp_proc_funcs[at].code != code ||
        rsp_proc_funcs[at].routine == nullptr)
        return kNotResponse;
    const int rc = rsp_proc_funcs[at].routine(rm, p, len);
    return rc == kNoCommand ? 0 : rc;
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
    rmcu_compl_rccp_rsp(p, t);
}
