// The manager's side of monitoring: the start and stop commands the daemon
// makes for variable instances (0x4020, 0x4021), the manager's answers to
// them and to the persistent-attribute notification commands (0x401e,
// 0x401f), the attribute notifications (0x2004, 0x2005), and the state of
// every instance when a manager goes away or comes back.
//
// Nothing a manager sends is trusted: every count, entry, value and error
// record is checked against its packet before it is read, and an answer
// for a command the daemon no longer tracks, or a start answer for a
// resource removed while it was under way, is traced and dropped.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mccommon/rm_proto.h"
#include "mcd_ereg.h"
#include "mcd_handles.h"
#include "mcd_messages.h"
#include "mcd_sami.h"
#include "mcd_shm.h"

using namespace mccdb;

namespace {

enum : int {
    kLongPacket = 2,
    kBadTarget = 101,
    kBadClass = 102,
    kBadRcp = 103,
    kNoInstance = 104,
    kTypeDiffers = 105,
    kRemoved = 109,  // no protocol error: the notification is dropped
    kNoCommand = 201,
    kRspBadTarget = 202,
    kOtherClass = 203,
    kBadCommandIndex = 204,
    kEmptyList = 207,
    kNotRequested = 208,
    kNoRcp = 212,
    kRcpDiffers = 213,
    kErrorNotAllowed = 218,
    kSubdivided = 219,
    kBadNode = 220,
};

constexpr uint32_t kNoOffset = 0xFFFFFFFF;
constexpr uint16_t kRspLast = 0x1;
constexpr uint16_t kRspRedirected = 0x2;
constexpr uint32_t kHead = sizeof(mcrm::ResponseHead);
constexpr uint16_t kCodeStart = 0x4020;
constexpr uint16_t kCodeStop = 0x4021;
constexpr uint32_t kRouteSubdivided = 0x2000;
constexpr uint32_t kEntryUndefinedOk = 0x8;
constexpr int kMsgRsrcDattrError = 184;   // 2610-220
constexpr int kMsgClassDattrError = 185;  // 2610-221

uint32_t get32(const uint8_t* p) { return qv::get_le32(p); }
uint16_t get16(const uint8_t* p) { return qv::get_le16(p); }
void put32(uint8_t* p, uint32_t v) { qv::put_le32(p, v); }

// An error record at `off` (-1 none) whole inside the packet.
bool error_record(const uint8_t* p, uint32_t len, uint32_t off, const uint8_t** rec) {
    *rec = nullptr;
    if (off == kNoOffset) return true;
    if (off < kHead || uint64_t{off} + 32 > len) return false;
    if (uint64_t{off} + 32 + 12ull * get16(p + off + 24) > len) return false;
    *rec = p + off;
    return true;
}

// The manager reports a watched attribute at the interval the start entry
// names: the one of the attribute's variable class (0 without one).
uint16_t report_interval(const CdbDattr* d) {
    return d->var_class != nullptr ? d->var_class->report_interval : 0;
}

// The variable instance of an attribute id (its index in the class's table
// when the two agree, which they do for every class of the database).
var_inst* var_by_id(const rsrc_inst* ri, uint32_t id) {
    if (id < ri->var_count && ri->vars[id] != nullptr && ri->vars[id]->def->attr_id == id)
        return ri->vars[id];
    for (uint32_t i = 0; i < ri->var_count; ++i)
        if (ri->vars[i] != nullptr && ri->vars[i]->def->attr_id == id) return ri->vars[i];
    return nullptr;
}

// ---- start and stop commands ------------------------------------------------------

// The resources a start or stop is for: one entry per resource (each
// instance's with one attribute, else the first's), the stop of an
// undefined one still sent.
void cmdu_start_stop_mktgtlist(bool start, uint32_t attrs, ctb* c, var_inst* chain,
                               uint32_t rsrcs) {
    const uint32_t cap = attrs == 1 ? rsrcs : 1;
    rhcl* l = alloc_rhcl(cap);
    const rsrc_inst* last = nullptr;
    for (var_inst* v = chain; v != nullptr && l->count < cap; v = v->work) {
        MCD_ASSERT(v->ri != last, l->count, cap, "one resource twice in a row");
        last = v->ri;
        rhcb* e = v->ri->rh;
        ++e->refs;
        const uint32_t f = (!start && (e->flags & kRhUndefined)) ? kEntryUndefinedOk : 0;
        l->e[l->count++] = {e, f, 0};
    }
    c->lists[0] = l;
    c->outstanding = static_cast<int>(cap);
}

ctb* start_stop(bool start, uint32_t attrs, uint16_t class_id, var_inst* chain, uint32_t rsrcs) {
    MCD_ASSERT(chain != nullptr && attrs != 0 && rsrcs != 0, attrs, rsrcs, "monitoring command");
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[class_id];
    const uint32_t n = attrs;
    const uint32_t size = start ? 8 * n + 16 : ((4 * n + 23) & ~7u);
    uint8_t* b = nullptr;
    ctb* c = cmdu_make_common_cmd(cls, nullptr, nullptr, size, &b);
    c->flags |= kCtbProcessLocally;
    put32(b, size);
    qv::put_le16(b + 4, start ? kCodeStart : kCodeStop);
    qv::put_le16(b + 8, 1);
    put32(b + 12, n);
    const bool of_class = chain->kind == 'D';
    uint32_t count = 0;
    var_inst* vi = chain;
    for (uint32_t i = 0; i < (attrs > 1 ? attrs : rsrcs); ++i, vi = vi->work) {
        MCD_ASSERT(vi != nullptr, i, attrs, "fewer instances than counted");
        MCD_ASSERT(attrs == 1 || vi->ri == chain->ri, i, attrs, "attributes of other resources");
        if (i < n) {
            if (start) {
                qv::put_le16(b + 16 + 8 * i, report_interval(vi->def));
                qv::put_le16(b + 18 + 8 * i, 0);
                put32(b + 20 + 8 * i, vi->def->attr_id);
            } else {
                put32(b + 16 + 4 * i, vi->def->attr_id);
            }
        }
        vi->flags |= start ? kViStartOut : kViStopOut;
        ++count;
    }
    MCD_ASSERT(vi == nullptr, count, attrs, "more instances than counted");
    if (of_class) {
        c->flags |= kCtbClassCmd;
        c->outstanding = 1;
    } else {
        cmdu_start_stop_mktgtlist(start, attrs, c, chain, rsrcs);
    }
    c->slots[0].w[2] = static_cast<uint32_t>(c->outstanding);
    mcp_make_cmd_grp_pkt_hdr(c);
    MCD_TRACE(TRC_INSTS, 1, "inst: ctb %u %s monitoring of %u attributes, %u resources\n",
              c->index & 0xFFFF, start ? "starts" : "stops", attrs, rsrcs);
    return c;
}

}  // namespace

void cmdu_start_monitor(int attrs, uint16_t class_id, var_inst* chain, uint32_t rsrcs) {
    start_stop(true, static_cast<uint32_t>(attrs), class_id, chain, rsrcs);
}

void cmdu_stop_monitor(int attrs, uint16_t class_id, var_inst* chain, uint32_t rsrcs) {
    start_stop(false, static_cast<uint32_t>(attrs), class_id, chain, rsrcs);
}

// ---- values ------------------------------------------------------------------------

namespace {

// A value entry {type, 8 bytes} of a packet whose data area starts at
// `area`: 0 with the pointer-type data located, or the packet's fault.
int entry_value(const uint8_t* p, uint32_t len, uint32_t area, const uint8_t* entry, uint32_t type,
                const uint8_t** data, uint32_t* data_len) {
    *data = nullptr;
    *data_len = 0;
    if (!inst_pointer_type(type)) return 0;
    const uint32_t off = get32(entry), n = get32(entry + 4);
    if (area == kNoOffset || uint64_t{area} + off + n > len) return kLongPacket;
    *data = p + area + off;
    *data_len = n;
    return 0;
}

}  // namespace

int do_pattr_update(cached_pattr* cp, const uint8_t* p, uint32_t len, uint32_t area,
                    const uint8_t* entry) {
    const uint32_t type = get32(entry + 4);
    if (cp->def == nullptr || type != cp->def->data_type) return kTypeDiffers;
    if (cp->users == 0 && !(cp->flags & (kCpValid | kCpEnableReq | kCpEnableOut))) {
        MCD_TRACE(TRC_INSTS, 2, "inst: persistent attribute %u not cached\n", cp->attr_id);
        return 0;
    }
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    if (int rc = entry_value(p, len, area, entry + 8, type, &data, &n)) return rc;
    if (inst_pointer_type(type)) {
        monitord_free(cp->pvalue);
        cp->pvalue = static_cast<uint8_t*>(monitord_malloc(n != 0 ? n : 1));
        if (n != 0) std::memcpy(cp->pvalue, data, n);
        cp->len = n;
    } else {
        std::memcpy(&cp->value, entry + 8, 8);
    }
    return 0;
}

// ---- notifications 0x2004 and 0x2005 ------------------------------------------------

namespace {

// The instance a notification or answer names: the class's own for a class
// target, the bound resource's for a resource target.  A resource the hub
// holds as undefined or stale may have lost its instance already (nothing
// watches it any more) while its control point waits for its release:
// kRemoved then.
int notified_inst(const uint8_t* p, uint16_t type, uint16_t class_id, uint32_t index,
                  rsrc_inst** ri, rsrc_class_ctrl** cls) {
    *ri = nullptr;
    if (class_id > CDB_max_class_id || rsrc_class_ctrl_ptrs[class_id] == nullptr) return kBadClass;
    *cls = rsrc_class_ctrl_ptrs[class_id];
    (void)p;
    if (type == mcrm::kTargetClass) {
        *ri = static_cast<rsrc_inst*>((*cls)->self.inst);
        return 0;
    }
    if (index >= (*cls)->rcp_count || (*cls)->rcps[index] == nullptr) return kBadRcp;
    auto* e = static_cast<rhcb*>((*cls)->rcps[index]);
    if (e->rcp_class != class_id || e->rcp_index != index) return kBadRcp;
    *ri = rh_get_inst(e);
    if (*ri == nullptr && (e->flags & (kRhUndefined | kRhStale))) return kRemoved;
    return 0;
}

}  // namespace

namespace {

// The common check of 0x2004 and 0x2005: the data area inside the packet
// (-1: none), the target, its class and the instance it names.
int val_attr_modified_not(const uint8_t* p, uint32_t len, rsrc_inst** ri, rsrc_class_ctrl** cls) {
    const uint32_t area = get32(p + mcrm::kAttrDataArea);
    if (area != kNoOffset && area > len) return kLongPacket;
    const uint16_t type = get16(p + mcrm::kNotifyTarget);
    if (type != mcrm::kTargetClass && type != mcrm::kTargetResource) return kBadTarget;
    if (int rc = notified_inst(p, type, get16(p + mcrm::kNotifyClass), get32(p + mcrm::kNotifyRcp),
                               ri, cls))
        return rc;
    return *ri == nullptr ? kNoInstance : 0;
}

int rmcnot_attr_values(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len, bool dynamic) {
    rsrc_inst* ri = nullptr;
    rsrc_class_ctrl* cls = nullptr;
    if (int rc = val_attr_modified_not(p, len, &ri, &cls)) {
        if (rc != kRemoved) return rc;
        // Sent as the resource went, before the release of its control
        // point was answered.
        MCD_TRACE(TRC_RMCTRL, 1,
                  "rmctrl: %s: notification 0x%04x for removed resource %u dropped\n", rm->name,
                  get16(p + mcrm::kNotifyCode), get32(p + mcrm::kNotifyRcp));
        return 0;
    }
    const uint32_t area = get32(p + mcrm::kAttrDataArea);
    const uint32_t count = get32(p + mcrm::kAttrCount);
    // The framing check saw the entries inside the packet.
    var_inst* eval = nullptr;
    var_inst** tail = &eval;
    std::vector<const var_inst*> chained;
    int rc = 0;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        const uint8_t* e = p + mcrm::kAttrEntries + mcrm::kAttrEntryLen * i;
        const uint32_t id = get32(e);
        if (!dynamic) {
            cached_pattr* cp = inst_cached_pattr(ri, id);
            if (cp == nullptr) {
                MCD_TRACE(TRC_INSTS, 2, "inst: %s: persistent attribute %u not cached\n", rm->name,
                          id);
                continue;
            }
            rc = do_pattr_update(cp, p, len, area, e);
            continue;
        }
        uint32_t n = 0;
        inst_dattrs(cls, static_cast<char>(ri->kind), &n);
        var_inst* vi = var_by_id(ri, id);
        if (vi == nullptr) {
            // An attribute the class does not have is the packet's fault; one
            // nobody watches is only traced.
            if (id >= n) rc = kTypeDiffers;
            MCD_TRACE(TRC_INSTS, 2, "inst: %s: dynamic attribute %u not watched\n", rm->name, id);
            continue;
        }
        const uint32_t t = get32(e + 4);
        const uint8_t* data = nullptr;
        uint32_t dl = 0;
        if ((rc = entry_value(p, len, area, e + 8, t, &data, &dl)) != 0) break;
        bool evaluate = false;
        rc = do_dattr_obsv(vi, t, e + 8, data, dl, &evaluate);
        if (rc == 0 && evaluate && vi->work == nullptr && tail != &vi->work) chain_on(&tail, vi);
    }
    if (eval != nullptr) evgen_eval(eval, -1, 0);
    return rc;
}

}  // namespace

int rmcnot_dattr_mod(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    return rmcnot_attr_values(rm, p, len, true);
}

int rmcnot_pattr_mod(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    return rmcnot_attr_values(rm, p, len, false);
}

// ---- answers to the monitoring commands ------------------------------------------

namespace {

struct Answer {
    ctb* c = nullptr;
    uint32_t slot = 0;
    rsrc_class_ctrl* cls = nullptr;
    rsrc_inst* ri = nullptr;
    bool redirected = false;
    bool resource = false;
    uint16_t node = 0;  // where a redirected answer says the target lives
};

// The instance of a redirected answer lives on the node it names from now.
void mark_moved(const Answer& a) {
    if (!a.redirected) return;
    a.ri->redirect_node = a.node;
    a.ri->flags |= kRiRedirected;
}

int val_start_stop_rsp(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len, Answer* a) {
    const uint16_t type = get16(p + 20);
    if (type != mcrm::kTargetClass && type != mcrm::kTargetResource) return kRspBadTarget;
    const uint32_t id = get32(p + 8);
    a->c = id <= 0xFFFF
               ? static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(id)))
               : nullptr;
    if (a->c == nullptr || a->c->eye != kCtbEye) {
        MCD_TRACE(TRC_RMCTRL, 1,
                  "rmctrl: %s: monitoring answer 0x%04x for command %u, not tracked: "
                  "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n",
                  rm->name, get16(p + 4), id, get32(p), get32(p + 4), get32(p + 8), get32(p + 12),
                  get32(p + 16), get32(p + 20), get32(p + 24), get32(p + 28), get32(p + 32),
                  get32(p + 36));
        return kNoCommand;
    }
    const uint16_t class_id = get16(p + 24);
    if (class_id != a->c->class_index) return kOtherClass;
    a->slot = get32(p + 16);
    if (a->slot >= a->c->cmd_count) return kBadCommandIndex;
    a->cls = rsrc_class_ctrl_ptrs[class_id];
    a->resource = type == mcrm::kTargetResource;
    if (!a->resource) {
        a->ri = static_cast<rsrc_inst*>(a->cls->self.inst);
        if (a->ri == nullptr) return kNoRcp;
    } else {
        const uint32_t index = get32(p + 28);
        if (index >= a->cls->rcp_count || a->cls->rcps[index] == nullptr) return kNoRcp;
        auto* e = static_cast<rhcb*>(a->cls->rcps[index]);
        if (e->rcp_class != class_id || e->rcp_index != index) return kRcpDiffers;
        a->ri = rh_get_inst(e);
        if (a->ri == nullptr) return kNoRcp;
    }
    a->redirected = (get16(p + 6) & kRspRedirected) != 0;
    if (a->redirected) {
        if (a->cls->head.props & kRouteSubdivided) return kSubdivided;
        const uint64_t node = qv::get_le64(p + 32);
        const uint16_t n =
            node == node_ID
                ? 0
                : get_node_num_from_ID(&cluster_domain_info[DOM_SR], static_cast<uint32_t>(node),
                                       static_cast<uint32_t>(node >> 32));
        if (n == 0 || n == 0xFFFF) return kBadNode;
        a->node = n;
    }
    (void)len;
    return 0;
}

// The last answer for its target takes one response off the command.
void complete_answer(const uint8_t* p, Answer& a) {
    if (!(get16(p + 6) & kRspLast)) return;
    CtbSlot& s = a.c->slots[a.slot];
    MCD_ASSERT(s.w[2] > 0 && a.c->outstanding > 0, s.w[2], a.c->outstanding,
               "monitoring answer beyond the expected");
    --s.w[2];
    a.c->flags &= ~(0x100000u | kCtbCmdListWriting);
    if (--a.c->outstanding == 0) free_ctb_check(a.c);
}

// The attribute ids of the daemon's own command (a redirected answer
// carries none).
std::vector<uint32_t> own_ids(const ctb* c, bool start) {
    std::vector<uint32_t> ids;
    const xcb* x = c->cmd_list;
    if (x == nullptr || x->used < 2) return ids;
    const auto* b = static_cast<const uint8_t*>(x->e[1].buf);
    const uint32_t n = get32(b + 12);
    for (uint32_t i = 0; i < n; ++i) ids.push_back(get32(b + (start ? 20 + 8 * i : 16 + 4 * i)));
    return ids;
}

// Whether a variable's start answer comes too late: its resource was
// undefined, or its manager went, while the start was at the manager.  Its
// monitoring was reset then and nothing waits for the answer any more.
bool late_start(rsrc_mgr_ctrl* rm, const var_inst* vi) {
    if (vi->flags & kViStartOut) return false;
    MCD_TRACE(TRC_RMCTRL, 1,
              "rmctrl: %s: start answer for attribute %u of a removed resource dropped "
              "(flags 0x%04x)\n",
              rm->name, vi->def->attr_id, vi->flags);
    return true;
}

}  // namespace

int rmcrsp_start_monitor(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    if (len < 56) return kLongPacket;
    Answer a;
    if (int rc = val_start_stop_rsp(rm, p, len, &a)) return rc;
    const uint32_t area = get32(p + 40);
    const uint32_t count = a.redirected ? 0 : get32(p + 48);
    if (!a.redirected && count == 0) return kEmptyList;
    if (uint64_t{56} + 32ull * count > len) return kLongPacket;
    const int msg = a.resource ? kMsgRsrcDattrError : kMsgClassDattrError;
    var_inst *stop = nullptr, *eval = nullptr;
    var_inst **stop_tail = &stop, **eval_tail = &eval;
    uint32_t stops = 0;
    std::vector<uint32_t> ids = a.redirected ? own_ids(a.c, true) : std::vector<uint32_t>{};
    const uint32_t total = a.redirected ? static_cast<uint32_t>(ids.size()) : count;
    if (a.redirected) {
        // A resource removed meanwhile moves nowhere.
        bool waited = false;
        for (uint32_t id : ids) {
            const var_inst* vi = var_by_id(a.ri, id);
            if (vi == nullptr) return kNotRequested;
            waited = waited || (vi->flags & kViStartOut);
        }
        if (waited) mark_moved(a);
    }
    for (uint32_t i = 0; i < total; ++i) {
        const uint8_t* e = p + 56 + 32 * i;
        const uint8_t* rec = nullptr;
        uint32_t err = 0x20002, fl = 0, id = 0, cell = 0;
        if (a.redirected) {
            id = ids[i];
        } else {
            if (!error_record(p, len, get32(e + 24), &rec)) return kLongPacket;
            err = rec != nullptr ? get32(rec) : 0;
            cell = get32(e);
            fl = get32(e + 4);
            id = get32(e + 8);
        }
        var_inst* vi = var_by_id(a.ri, id);
        if (vi == nullptr) return kNotRequested;
        if (late_start(rm, vi)) continue;
        const int f = (fl & 1) ? ((fl & 2) ? 2 : 1) : 0;
        if (err != 0 && err != 0x20002) {
            MCD_LOG_ERR(msg, err, vi->def->name, a.cls->name, rm->name);
            log_rm_error(rec, p, len);
            const bool accepted = err == 0x10015 || (err == 0x1000A && a.resource) || f != 0;
            if (!accepted) {
                // An error entry in the manager library's own form (no cell,
                // no flags, no value) is the manager refusing to watch the
                // attribute, as its default methods do: the variable is not
                // supported there, which its registrations and queries are
                // told.  An error that comes with a cell or a value is no
                // answer the library makes.
                if (cell != kNoOffset || fl != 0 || get32(e + 12) != QV_UNKNOWN)
                    return kErrorNotAllowed;
                err = 0x10015;
            }
        }
        // An entry without data yet (flag 0x2) starts like state 2.
        const int state = f != 0 ? f : ((fl & 2) && err == 0 ? 2 : 0);
        if (inst_complete_monitor_var(vi, cell == kNoOffset ? 0 : cell, err, state) != 0) {
            chain_on(&stop_tail, vi);
            ++stops;
            continue;
        }
        const bool moved = (a.ri->flags & kRiRedirected) != 0;
        if ((err != 0 && f != 1) || moved || state == 2) {
            if (err == 0x10015 || err == 0x20002 || f == 2 || moved || state == 2) {
                vi->flags &= static_cast<uint16_t>(~kViNoValue);
                inst_set_avail(a.ri, vi->attr_index, true);
                if (a.ri->flags & kRiQueryWaits) sched_wakeup_ri(&a.ri->sched, 0);
                if (vi->preds_head != nullptr) chain_on(&eval_tail, vi);
            }
            continue;
        }
        switch (vi->def->var_type) {
            case 3:
                vi->v[0] = vi->v[2] = qv_value_t{};
                vi->flags &= static_cast<uint16_t>(~kViNoValue);
                inst_set_avail(a.ri, vi->attr_index, true);
                if (vi->preds_head != nullptr) chain_on(&eval_tail, vi);
                break;
            case 2: {
                const uint32_t t = get32(e + 12);
                const uint8_t* data = nullptr;
                uint32_t dl = 0;
                if (int rc = entry_value(p, len, area, e + 16, t, &data, &dl)) return rc;
                bool evaluate = false;
                if (int rc = do_dattr_obsv(vi, t, e + 16, data, dl, &evaluate)) return rc;
                if (evaluate) chain_on(&eval_tail, vi);
                break;
            }
            default:
                break;  // counters and quantities come through shared memory
        }
    }
    if (stop != nullptr) cmdu_stop_monitor(static_cast<int>(stops), a.cls->head.class_id, stop, 1);
    if (eval != nullptr) {
        if (a.redirected || (a.ri->flags & kRiRedirected)) {
            MCD_TRACE(TRC_INSTS, 1, "inst: registrations of a moved resource follow it\n");
            reg_redirect(eval);
        } else {
            evgen_eval(eval, -1, 0);
        }
    }
    complete_answer(p, a);
    return 0;
}

int rmcrsp_stop_monitor(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    if (len < 48) return kLongPacket;
    Answer a;
    if (int rc = val_start_stop_rsp(rm, p, len, &a)) return rc;
    mark_moved(a);
    const uint32_t count = a.redirected ? 0 : get32(p + 40);
    if (!a.redirected && count == 0) return kEmptyList;
    if (uint64_t{48} + 16ull * count > len) return kLongPacket;
    std::vector<uint32_t> ids = a.redirected ? own_ids(a.c, false) : std::vector<uint32_t>{};
    const uint32_t total = a.redirected ? static_cast<uint32_t>(ids.size()) : count;
    var_inst* start = nullptr;
    var_inst** tail = &start;
    uint32_t starts = 0;
    for (uint32_t i = 0; i < total; ++i) {
        const uint8_t* e = p + 48 + 16 * i;
        const uint8_t* rec = nullptr;
        uint32_t err = 0x20002, id = 0;
        if (a.redirected) {
            id = ids[i];
        } else {
            if (!error_record(p, len, get32(e + 8), &rec)) return kLongPacket;
            err = rec != nullptr ? get32(rec) : 0;
            id = get32(e);
        }
        if (err != 0 && !(err == 0x1000A && a.resource) && !a.redirected) return kErrorNotAllowed;
        var_inst* vi = var_by_id(a.ri, id);
        if (vi == nullptr) return kNotRequested;
        if (inst_complete_stop_monitor_var(vi, err) != 0) {
            chain_on(&tail, vi);
            ++starts;
        }
    }
    if (start != nullptr)
        cmdu_start_monitor(static_cast<int>(starts), a.cls->head.class_id, start, 1);
    complete_answer(p, a);
    return 0;
}

namespace {

// The manager's answer to an enable of a cached attribute: non-zero when
// the attribute was released meanwhile and is to be disabled again; an
// entry cached without error then takes the answer's value.
int inst_complete_pattr_caching(rsrc_inst* ri, cached_pattr* cp, uint32_t err) {
    cp->flags &= static_cast<uint16_t>(~kCpEnableOut);
    if (err == 0x10015) {
        cp->flags = kCpMissing | (cp->flags & kCpLocallyUndefined);
    } else if (err == 0x20002) {
        cp->flags = kCpMoved;
    } else if (err != 0) {
        cp->flags = 0;
        if (ri->rh != nullptr) ri->rh->flags |= kRhUndefined;
    } else if (cp->flags & kCpDisableReq) {
        return 1;
    } else {
        cp->flags = kCpValid;
    }
    return 0;
}

// The answer to a disable: non-zero when the attribute was wanted again
// meanwhile; an entry nobody uses goes.
int inst_complete_stop_pattr_caching(rsrc_inst* ri, cached_pattr* cp, uint32_t err) {
    cp->flags &= static_cast<uint16_t>(~kCpDisableOut);
    if (err == 0 && (cp->flags & kCpEnableReq)) return 1;
    if (cp->users == 0) {
        ri->cache[cp->attr_id] = nullptr;
        monitord_free(cp->pvalue);
        free_element(POOL_CPA, cp);
    }
    return 0;
}

}  // namespace

// The persistent-attribute notification answers: the values that come with
// an enable are cached; the command completes.
int rmcrsp_enable_pattr_not(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    const bool enable = get16(p + 4) == 0x401e;
    if (len < (enable ? 56u : 48u)) return kLongPacket;
    Answer a;
    if (int rc = val_start_stop_rsp(rm, p, len, &a)) return rc;
    mark_moved(a);
    const uint32_t count = get32(p + (enable ? 48 : 40));
    if (!a.redirected && count == 0) return kEmptyList;
    const uint32_t first = enable ? 56 : 48, size = enable ? 24 : 16;
    if (uint64_t{first} + uint64_t{size} * count > len) return kLongPacket;
    std::vector<uint32_t> again;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = p + first + size * i;
        const uint8_t* rec = nullptr;
        if (!error_record(p, len, get32(e + (enable ? 16 : 8)), &rec)) return kLongPacket;
        const uint32_t err = rec != nullptr ? get32(rec) : 0;
        const bool accepted = err == 0 || (err == 0x1000A && a.resource) ||
                              (enable && (err == 0x20002 || err == 0x10015));
        if (!accepted) return kErrorNotAllowed;
        const uint32_t id = get32(e);
        cached_pattr* cp = inst_cached_pattr(a.ri, id);
        if (enable && a.cls->pattr_changes > 0) --a.cls->pattr_changes;
        if (cp == nullptr) continue;
        if (enable ? inst_complete_pattr_caching(a.ri, cp, err)
                   : inst_complete_stop_pattr_caching(a.ri, cp, err)) {
            again.push_back(id);  // asked the other way meanwhile
        } else if (enable && err == 0) {
            if (int rc = do_pattr_update(cp, p, len, get32(p + 40), e)) return rc;
        }
    }
    if (!again.empty()) {
        ctb* m = cmdu_make_common_mcmd(a.cls);
        cmdu_enable_disable_pattr_notify(!enable, 1, m, a.ri, again.data(),
                                         static_cast<uint32_t>(again.size()));
        if (!enable) a.cls->pattr_changes += static_cast<uint32_t>(again.size());
    }
    complete_answer(p, a);
    if (enable && a.cls->pattr_changes == 0) sched_wakeup(a.cls, kAnyData, 0);
    return 0;
}

// ---- a manager going and coming --------------------------------------------------

namespace {

// Restarts a resource's watched instances: one start command for those
// with registrations.
void mark_var_insts_fresh(rsrc_inst* ri) {
    var_inst* chain = nullptr;
    var_inst** tail = &chain;
    uint32_t n = 0;
    for (uint32_t i = 0; i < ri->var_count; ++i) {
        var_inst* vi = ri->vars[i];
        if (vi == nullptr) continue;
        if (vi->def == get_dummy_dattrp()) {
            vi->flags &= static_cast<uint16_t>(~(kViStale | kViShmDamaged));
            continue;
        }
        vi->flags = static_cast<uint16_t>((vi->flags | kViNoValue) &
                                          ~(kViStale | kViShmDamaged | kViNotSupported));
        inst_set_avail(ri, i, false);
        if (vi->preds_head == nullptr) continue;
        MCD_ASSERT((vi->flags & 0xFF) <= 0x0F, vi->flags, i, "restarted while monitored");
        vi->flags |= kViPendReg;
        chain_on(&tail, vi);
        ++n;
    }
    if (n != 0) cmdu_start_monitor(static_cast<int>(n), ri->rclass->head.class_id, chain, 1);
}

}  // namespace

void inst_change_state(rsrc_mgr_ctrl* rm, int stopped) {
    for (uint16_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[id];
        if (cls == nullptr || cls->rm != rm) continue;
        void** elements = nullptr;
        uint32_t count = 0;
        rst_array(&cls->elements, &elements, &count);
        if (stopped) {
            // The bound control points go with the handle table's own
            // pass over the manager's classes.  A segment found damaged
            // makes its cells' values damaged rather than stale.
            const int damaged = (rm->flags & kRmShmDamaged) != 0 ? 1 : 0;
            if (auto* ri = static_cast<rsrc_inst*>(cls->self.inst))
                inst_mark_var_insts(ri, damaged, 1);
            for (uint32_t i = 0; i < count; ++i) {
                rhcb* e = rh_element_of(elements[i]);
                e->flags &= static_cast<uint16_t>(~(kRhRcpRequested | kRhRcpBound));
                if (!(e->flags & (kRhUndefined | kRhStale))) e->flags |= kRhRmGone;
                if (rsrc_inst* ri = rh_get_inst(e)) inst_mark_var_insts(ri, damaged, 1);
            }
        } else {
            // The class is bindable again now, not at its next class
            // command: an instance made before that (a query of the class's
            // own dynamic attributes, a resource first named by a peer)
            // would start stale and stay so.
            cls->self.bind_flags &= ~kRccpGone;
            cls->class_flags |= kClassRecovering;
            if (auto* ri = static_cast<rsrc_inst*>(cls->self.inst)) mark_var_insts_fresh(ri);
            for (uint32_t i = 0; i < count; ++i) {
                rhcb* e = rh_element_of(elements[i]);
                e->flags &= static_cast<uint16_t>(~kRhRmGone);
                rsrc_inst* ri = rh_get_inst(e);
                if (ri != nullptr && !(e->flags & (kRhUndefined | kRhStale)))
                    mark_var_insts_fresh(ri);
            }
            // The selections' match sets start again (counted for the
            // recovery like the restarts above).
            sami_re_enable_notification(cls);
            cls->class_flags &= static_cast<uint16_t>(~kClassRecovering);
        }
        monitord_free(elements);
    }
    MCD_TRACE(TRC_INSTS, 1, "inst: %s %s\n", rm->name, stopped ? "gone: values stale" : "back");
}
