// Resource instances and variable instances: per watched resource (or class)
// one `rsrc_inst`, per watched dynamic attribute of it one `var_inst` with the
// attribute's latest values and its monitoring state at the resource manager.
// Registrations and dynamic-attribute queries share one variable instance and
// the instance counts both, so the manager is asked to start monitoring once
// and to stop when the last user leaves.  In-memory blocks only (native
// sizes); nothing here goes on a wire as it stands.
#pragma once

#include <cstdint>
#include <vector>

#include "mcd_obs.h"
#include "mcd_parts.h"
#include "nodeutil/qv_value.h"

constexpr uint32_t kRsrcInstEye = 0x52534349;  // RSCI
constexpr uint32_t kVarInstEye = 0x56415249;   // VARI

// var_inst flags.
constexpr uint16_t kViNoValue = 0x0001;
constexpr uint16_t kViStale = 0x0002;
constexpr uint16_t kViShmDamaged = 0x0004;
constexpr uint16_t kViUndefined = 0x0008;
constexpr uint16_t kViStartedReg = 0x0010;
constexpr uint16_t kViStartedQry = 0x0020;
constexpr uint16_t kViPendReg = 0x0040;
constexpr uint16_t kViPendQry = 0x0080;
constexpr uint16_t kViStopReq = 0x0100;
constexpr uint16_t kViStartOut = 0x0200;
constexpr uint16_t kViStopOut = 0x0400;
constexpr uint16_t kViNotSupported = 0x0800;
constexpr uint16_t kViMoved = 0x1000;
constexpr uint16_t kViNoData = 0x2000;

// rsrc_inst flags.
constexpr uint16_t kRiQueryWaits = 0x01;
constexpr uint16_t kRiInBatch = 0x02;
constexpr uint16_t kRiRedirected = 0x04;

// The attribute id of the dummy definition an unknown attribute index gets.
constexpr uint32_t kDummyAttrId = 0x7FFFFFFE;

struct pred;
struct rsrc_inst;

struct var_inst {
    var_inst* next;  // observation list
    var_inst* prev;
    uint32_t eye;
    const CdbDattr* def;  // the dummy definition for an unknown index
    rsrc_inst* ri;
    var_inst* work;  // evaluation, start, stop and query batches
    // Current, previous, raw, previous raw.  Pointer types hold a block in
    // protocol form in the current and previous entries.
    qv_value_t v[4];
    uint32_t len_cur;
    uint32_t len_prev;
    uint32_t cell;  // 0x70000000 + the manager's cell offset, or 0
    uint16_t flags;
    uint16_t queries;
    uint8_t kind;         // 'D' or 'd'
    uint8_t pend_assign;  // 0 none, 1 assigned, 2 assigned new, 3 refresh
    pred* preds_head;
    pred* preds_tail;
    uint32_t attr_index;
    // Its sampling in the manager's segment while a cell is watched.
    ObsvVar obsv;
};

// A cached persistent attribute (pool element 4).
constexpr uint16_t kCpValid = 0x01;
constexpr uint16_t kCpEnableReq = 0x02;
constexpr uint16_t kCpDisableReq = 0x04;
constexpr uint16_t kCpEnableOut = 0x08;
constexpr uint16_t kCpDisableOut = 0x10;
constexpr uint16_t kCpMissing = 0x20;
constexpr uint16_t kCpMoved = 0x40;
constexpr uint16_t kCpLocallyUndefined = 0x80;
struct cached_pattr {
    qv_value_t value;  // direct types
    uint8_t* pvalue;   // indirect types: protocol form
    uint32_t len;
    const CdbPattr* def;  // null when locally undefined
    uint32_t attr_id;
    uint32_t users;
    uint16_t flags;
};
static_assert(sizeof(cached_pattr) <= sizeof(CachedPattr), "a pool element holds one");

struct rsrc_inst {
    SchedInst sched;  // first: the scheduler's instance waits
    uint32_t eye;
    rhcb* rh;         // null for a class's own instance
    ClassElem* self;  // the class's own element, or null
    rsrc_class_ctrl* rclass;
    rsrc_inst* batch;  // one batched persistent-attribute request
    cached_pattr** cache;
    uint32_t cache_size;
    uint16_t redirect_node;
    uint16_t flags;
    uint8_t kind;
    uint32_t* bitmap;  // value available, one bit per dynamic attribute index
    var_inst** vars;
    uint32_t var_count;
};

// Ends the batch whose last work link is **tail with `vi` (its own link
// cleared), *tail then its link.
inline void chain_on(var_inst*** tail, var_inst* vi) {
    vi->work = nullptr;
    **tail = vi;
    *tail = &vi->work;
}

// ---- the handle element's instance ------------------------------------------

// The instance a handle element carries (a field of the element).
rsrc_inst* rh_get_inst(const rhcb* element);
void rh_set_inst(rhcb* element, rsrc_inst* inst);

// The handle element flags the instance part reads (kRhRmGone, kRhUndefined,
// kRhStale); a class's own element reports its manager gone as kRhRmGone.
uint16_t inst_elem_flags(const rsrc_inst* ri);
const qv_resource_handle_t* inst_handle(const rsrc_inst* ri);

// ---- interfaces -------------------------------------------------------------

rsrc_inst* inst_get_rsrc_inst(rsrc_class_ctrl* rclass, char kind, rhcb* element);
rsrc_inst* inst_get_class_inst(rsrc_class_ctrl* rclass);
// A class command's own instance; none when its client is `denied` the
// class, whose handle then joins `refused`.
rsrc_inst* inst_class_inst_unless(rsrc_class_ctrl* rclass, bool denied,
                                  std::vector<qv_resource_handle_t>* refused);
var_inst* inst_find_var_inst(rsrc_inst* ri, uint32_t attr_index);
const CdbDattr* get_dummy_dattrp();
// The dynamic attributes of a kind and their count.
const CdbDattr* inst_dattrs(const rsrc_class_ctrl* rclass, char kind, uint32_t* count);

// Monitoring state.  reason 'r' registration, 'q' query.
// 0 nothing to do, 1 start already under way, 2 the caller sends a start.
int inst_request_monitor_var(var_inst* vi, char reason);
// 1 a stop was requested meanwhile (the caller sends it), else 0.
int inst_complete_monitor_var(var_inst* vi, uint32_t cell_offset, uint32_t rm_error, int state);
void inst_change_pend_to_started(var_inst* vi);
// 0, 1 the stop waits for an outstanding request, 2 the caller sends a stop.
int inst_request_stop_monitor_var(var_inst* vi, char reason);
// 1 a start was requested meanwhile (the caller sends it), else 0.
int inst_complete_stop_monitor_var(var_inst* vi, uint32_t rm_error);

// Leaves the redirect state: the redirect node cleared and, when the
// instance was redirected, the moved marks of its cache entries and
// variables with it (the variables without a value again).
void inst_reset_redir_state(rsrc_inst* ri);
// Whether the resource is served by the node it moved to.  When that node
// left the peer group nothing serves it there any more, and nothing else
// takes the mark off (the manager said "moved" once and is never asked
// again while it stands): the mark goes, and the manager here is asked
// afresh, serving the resource again or saying where it went.
bool inst_moved_away(rsrc_inst* ri);
// Whether the node the resource moved to is up in the peer group.
bool inst_serving_node_up(const rsrc_inst* ri);

// Value-available bit of an attribute index.
void inst_set_avail(rsrc_inst* ri, uint32_t index, bool on);
bool inst_avail(const rsrc_inst* ri, uint32_t index);

// Stores one observed value (`type`, its 8 bytes, or for a pointer type the
// `len` bytes at `data`): 0, or 105 when the type is not the attribute's.
// Returns with *evaluate true when the instance has registrations to
// evaluate.
int do_dattr_obsv(var_inst* vi, uint32_t type, const uint8_t* value8, const uint8_t* data,
                  uint32_t len, bool* evaluate);

// Stores one persistent value of a manager's entry {id, type, 8 bytes}
// (`area` the packet's data area): 0, 105 or the packet's fault.
int do_pattr_update(cached_pattr* cp, const uint8_t* packet, uint32_t len, uint32_t area,
                    const uint8_t* entry);

// The manager's answers to 0x401e (0x401f alike), 0x4020 and 0x4021: 0,
// 201 (not tracked: dropped) or a protocol-error result.
int rmcrsp_enable_pattr_not(rsrc_mgr_ctrl* rm, const uint8_t* packet, uint32_t len);
inline constexpr auto* rmcrsp_disable_pattr_not = rmcrsp_enable_pattr_not;
int rmcrsp_start_monitor(rsrc_mgr_ctrl* rm, const uint8_t* packet, uint32_t len);
int rmcrsp_stop_monitor(rsrc_mgr_ctrl* rm, const uint8_t* packet, uint32_t len);

// Marks every variable instance of a resource stale (rm_gone 1) or
// undefined (0) and evaluates those with registrations.
void inst_mark_var_insts(rsrc_inst* ri, int shm_damaged, int rm_gone);

// The cached persistent attribute of an id, or null.
cached_pattr* inst_cached_pattr(const rsrc_inst* ri, uint32_t attr_id);
// Test and fixture use: an entry for the id (made when missing).
cached_pattr* inst_make_cached_pattr(rsrc_inst* ri, uint32_t attr_id);

void inst_free_rsrc_inst(rsrc_inst* ri);

// True for data types held by pointer (strings, binaries, handles,
// structured data, arrays).
bool inst_pointer_type(uint32_t type);
