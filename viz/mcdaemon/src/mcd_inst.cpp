// Resource and variable instances and the monitoring state of each watched
// dynamic attribute (see mcd_inst.h).  The start and stop requests of
// registrations and queries meet here: a stop that crosses a start still
// outstanding at the manager waits for the start's answer, and a start that
// crosses a stop waits for the stop's, so the manager never gets two
// requests for one attribute at once.
#include "mcd_inst.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "nodeutil/cu_ext.h"
#include "wireconv/qv_pmsg.h"

using namespace mccdb;

// ---- the handle element's instance -------------------------------------------

rsrc_inst* rh_get_inst(const rhcb* element) { return static_cast<rsrc_inst*>(element->inst); }
// Sets the pointer alone. The element's reference count is the caller's part: inst_get_rsrc_inst
// adds one with the link, and inst_free_rsrc_inst drops it when the link goes.
void rh_set_inst(rhcb* element, rsrc_inst* inst) { element->inst = inst; }

// An instance hangs either on a handle element (rh) or on its class (self). The class has no
// element flags, so its instance reports at most kRhRmGone, made up from the binding flag, and
// never undefined or stale.
uint16_t inst_elem_flags(const rsrc_inst* ri) {
    if (ri->rh != nullptr) return ri->rh->flags;
    return (ri->self != nullptr && (ri->self->bind_flags & kRccpGone)) ? kRhRmGone : 0;
}

// Never null: with neither owner it gives the shared invalid handle. The result points into the
// owner, so it must not be kept longer than the owner lives.
const qv_resource_handle_t* inst_handle(const rsrc_inst* ri) {
    if (ri->rh != nullptr) return &ri->rh->handle;
    return ri->self != nullptr ? &ri->self->handle : &invalid_resource_handle;
}

namespace {

// Marking the element, not just one variable, makes variables created later for the same handle
// start out undefined. A class instance has no element, and nothing is marked.
void mark_elem_undefined(rsrc_inst* ri) {
    if (ri->rh != nullptr) ri->rh->flags |= kRhUndefined;
}

// Types 0 and 1, counter and quantity, take their values from sampled cells; for the other types
// do_dattr_obsv stores what the manager sends.
bool observed_type(const var_inst* vi) { return vi->def->var_type <= 1; }

// A counter or quantity of a variable class is sampled from its cell once
// the manager has answered its start with one.
void observe_cell(var_inst* vi, uint32_t cell_offset) {
    rsrc_mgr_ctrl* rm = vi->ri->rclass->rm;
    // Without a segment or an observation list the variable is quietly left unsampled. The in_list
    // test has to come before the reset below, which would wipe the link of an entry still on a
    // list.
    if (vi->def->var_class == nullptr || rm == nullptr || rm->shm_seg == nullptr ||
        obsv_list_of(vi->def->var_class) == nullptr || vi->obsv.in_list != nullptr)
        return;
    ObsvVar& o = vi->obsv;
    o = ObsvVar{};
    o.rm = rm;
    o.vclass = vi->def->var_class;
    o.var_type = vi->def->var_type == 0 ? kVizCounter : kVizQuantity;
    o.data_type = vi->def->data_type;
    o.cell = cell_offset;
    o.registered = true;
    // The way back from a sample to its variable: evaluate_samples and sample_failed read this
    // pointer and check the eye-catcher behind it.
    o.owner = vi;
    rvo_add_shm_var(&o);
}

// Also reached for variables that were never sampled, since inst_free_rsrc_inst calls it for
// whatever variable it frees.
void unobserve_cell(var_inst* vi) { rvo_del_shm_var(&vi->obsv); }

}  // namespace

namespace {

// A pointer-type value in protocol form in a buffer of its own (the data
// the one-value form's slot names, without the slot).
qv_value_t protocol_form(uint32_t type, const qv_value_t& value, uint32_t* len) {
    // Works in two passes, size first and then build, and copies out just the bytes the anchor
    // names. With an anchor of offset 8 and length 5, bytes 8 to 12 are copied and *len becomes 5.
    // The caller owns the returned block and frees it with monitord_free.
    qv_uint32_t size = 0;
    int rc = qv_pmsg_size_conv_protocol_value_1(static_cast<qv_data_type_t>(type), &value, &size);
    MCD_ASSERT(rc == 0 && size >= 8, static_cast<uint32_t>(rc), type, "initial value size");
    // Rounded up to whole 8-byte words: a size of 13 gives 2 words, 16 bytes.
    std::vector<uint64_t> buffer((size + 7) / 8);  // aligned, as the builder wants
    qv_uint32_t used = 0;
    rc = qv_pmsg_build_conv_protocol_value_1(static_cast<qv_data_type_t>(type), &value,
                                             buffer.data(), size, &used);
    MCD_ASSERT(rc == 0 && used <= size, static_cast<uint32_t>(rc), type, "initial value");
    const auto* b = reinterpret_cast<const uint8_t*>(buffer.data());
    const qv_pmsg_value_anchor_t anchor = reinterpret_cast<const qv_pmsg_value_t*>(b)->val_anchor;
    const uint32_t at = anchor.offset, n = anchor.length;
    // The data must start behind the 8-byte slot and end within what was built. The sum is taken
    // in 64 bits so that a large offset and length cannot wrap round and pass.
    MCD_ASSERT(at >= 8 && uint64_t{at} + n <= used, at, n, "initial value anchor");
    qv_value_t out{};
    auto* copy = static_cast<uint8_t*>(monitord_malloc(n != 0 ? n : 1));
    if (n != 0) std::memcpy(copy, b + at, n);
    out.ptr_char = reinterpret_cast<char*>(copy);
    *len = n;
    return out;
}

}  // namespace

// The range test comes first because the type indexes the table; an unknown type counts as not
// pointer-type.
bool inst_pointer_type(uint32_t type) {
    return type < QV_DATA_TYPE_COUNT && (cu_dtc_table_1[type] & CU_DTC_POINTER) != 0;
}

// One static definition, built on first use and shared by the variables whose index lies beyond
// their class's table, so vi->def is never null. Its var_type of 3 keeps such variables out of
// cell sampling.
const CdbDattr* get_dummy_dattrp() {
    static CdbDattr dummy = [] {
        CdbDattr d{};
        d.word0 = 0x43444261;  // CDBa
        d.name = "locally_undefined_attribute";
        d.data_type = 0;
        d.var_type = 3;
        d.attr_id = kDummyAttrId;
        return d;
    }();
    return &dummy;
}

// Kind 'D' selects the class's own dynamic attributes; any other kind gets those of its resources.
// Callers must check an index against *count, as the table has no end mark.
const CdbDattr* inst_dattrs(const rsrc_class_ctrl* rclass, char kind, uint32_t* count) {
    if (kind == 'D') {
        *count = rclass->head.counts[kDattrClass];
        return rclass->class_dattrs;
    }
    *count = rclass->head.counts[kDattrRsrc];
    return rclass->rsrc_dattrs;
}

// ---- instances ----------------------------------------------------------------

namespace {

// Makes an instance with no owner yet: the caller sets rh or self and takes the reference. The
// variable slots start null and are filled one by one by inst_find_var_inst.
rsrc_inst* new_rsrc_inst(rsrc_class_ctrl* rclass, char kind) {
    auto* ri = static_cast<rsrc_inst*>(monitord_malloc_clear(sizeof(rsrc_inst)));
    ri->eye = kRsrcInstEye;
    ri->rclass = rclass;
    ri->kind = static_cast<uint8_t>(kind);
    uint32_t count = 0;
    inst_dattrs(rclass, kind, &count);
    ri->var_count = count;
    ri->vars = count != 0
                   ? static_cast<var_inst**>(monitord_malloc_clear(count * sizeof(var_inst*)))
                   : nullptr;
    // One bit per attribute in 32-bit words: 33 attributes need 2 words and a mask_len of 8 bytes.
    // With no attributes one word is still allocated, but mask_len stays 0, so inst_avail and
    // inst_set_avail do not touch it.
    const uint32_t words = (count + 31) / 32;
    ri->bitmap = static_cast<uint32_t*>(monitord_malloc_clear((words != 0 ? words : 1) * 4));
    ri->sched.mask_len = static_cast<uint16_t>(words * 4);
    // The scheduler's view is the same memory as the bitmap, not a copy, so the pointer has to be
    // set again whenever the bitmap is reallocated.
    ri->sched.avail = ri->bitmap;
    ++daemon_cntrs[CNT_RINST_CREATED];
    return ri;
}

}  // namespace

// At most one instance per element: an existing one is returned as it is, and kind matters only
// when a new one is made. The new instance holds a reference on the element until
// inst_free_rsrc_inst gives it back.
rsrc_inst* inst_get_rsrc_inst(rsrc_class_ctrl* rclass, char kind, rhcb* element) {
    rsrc_inst* ri = rh_get_inst(element);
    if (ri != nullptr) return ri;
    ri = new_rsrc_inst(rclass, kind);
    ri->rh = element;
    ++element->refs;
    rh_set_inst(element, ri);
    return ri;
}

// The counterpart for the class itself, linked through rclass->self and counted there in the same
// way.
rsrc_inst* inst_get_class_inst(rsrc_class_ctrl* rclass) {
    if (rclass->self.inst != nullptr) return static_cast<rsrc_inst*>(rclass->self.inst);
    rsrc_inst* ri = new_rsrc_inst(rclass, 'D');
    ri->self = &rclass->self;
    ++rclass->self.refs;
    rclass->self.inst = ri;
    return ri;
}

rsrc_inst* inst_class_inst_unless(rsrc_class_ctrl* rclass, bool denied,
                                  std::vector<qv_resource_handle_t>* refused) {
    // The instance is made even when access is denied, because its handle is what goes on the
    // refused list.
    rsrc_inst* ri = inst_get_class_inst(rclass);
    if (!denied) return ri;
    refused->push_back(*inst_handle(ri));
    return nullptr;
}

// Index 37 is bit 5 of word 1. An index beyond the bitmap is ignored, so the variable must exist,
// and the bitmap have grown, before its bit can be kept.
void inst_set_avail(rsrc_inst* ri, uint32_t index, bool on) {
    const uint32_t words = ri->sched.mask_len / 4;
    if (index / 32 >= words) return;
    if (on) {
        ri->bitmap[index / 32] |= 1u << (index % 32);
    } else {
        ri->bitmap[index / 32] &= ~(1u << (index % 32));
    }
}

bool inst_serving_node_up(const rsrc_inst* ri) {
    const DcfgDomain& sr = cluster_domain_info[DOM_SR];
    // A node number outside the table, or a slot with no node in it, counts as down.
    const DcfgNode* n =
        ri->redirect_node < sr.number_slots ? sr.by_number[ri->redirect_node] : nullptr;
    return n != nullptr && (n->status & kNodeUp) != 0;
}

// Back from another node: what the move left behind is not this node's
// state any more.  Cache entries and variables that the manager answered
// "moved" are asked again, and no variable has a value until a new one
// comes.
bool inst_moved_away(rsrc_inst* ri) {
    // More than a test: when the serving node is down it also ends the redirection, so a caller
    // that gets false can go on to ask the local manager.
    if (!(ri->flags & kRiRedirected)) return false;
    if (inst_serving_node_up(ri)) return true;
    MCD_TRACE(TRC_PCI, 1, "pci: node %u a resource moved to is down: asked here again\n",
              ri->redirect_node);
    inst_reset_redir_state(ri);
    return false;
}

void inst_reset_redir_state(rsrc_inst* ri) {
    ri->redirect_node = 0;
    if (!(ri->flags & kRiRedirected)) return;
    ri->flags &= static_cast<uint16_t>(~kRiRedirected);
    for (uint32_t i = 0; i < ri->cache_size; ++i)
        if (cached_pattr* cp = ri->cache[i]) cp->flags &= static_cast<uint16_t>(~kCpMoved);
    for (uint32_t i = 0; i < ri->var_count; ++i) {
        var_inst* vi = ri->vars[i];
        if (vi == nullptr) continue;
        // The other flags, among them the started and pending ones, are kept; the cleared
        // availability bit stops inst_avail from vouching for the old value.
        vi->flags = static_cast<uint16_t>((vi->flags | kViNoValue) & ~kViMoved);
        inst_set_avail(ri, vi->attr_index, false);
    }
}

bool inst_avail(const rsrc_inst* ri, uint32_t index) {
    return index / 32 < ri->sched.mask_len / 4u && (ri->bitmap[index / 32] >> (index % 32)) & 1u;
}

// Finds or creates. An index past the table grows both arrays: index 40 with 10 slots gives 41
// slots, and (40 + 32) / 32 = 2 words, so mask_len goes from 4 to 8. ri->vars may move then, but
// the variables it points at stay where they are.
var_inst* inst_find_var_inst(rsrc_inst* ri, uint32_t index) {
    MCD_ASSERT(ri->eye == kRsrcInstEye, ri->eye, index, "resource instance");
    if (index < ri->var_count && ri->vars[index] != nullptr) return ri->vars[index];
    if (index >= ri->var_count) {
        ri->vars = static_cast<var_inst**>(monitord_realloc_clear(
            ri->vars, (index + 1) * sizeof(var_inst*), ri->var_count * sizeof(var_inst*)));
        ri->var_count = index + 1;
    }
    const uint32_t words = (index + 32) / 32;
    if (words * 4 > ri->sched.mask_len) {
        ri->bitmap = static_cast<uint32_t*>(
            monitord_realloc_clear(ri->bitmap, words * 4, ri->sched.mask_len));
        ri->sched.mask_len = static_cast<uint16_t>(words * 4);
        ri->sched.avail = ri->bitmap;
    }
    uint32_t count = 0;
    const CdbDattr* attrs = inst_dattrs(ri->rclass, static_cast<char>(ri->kind), &count);
    auto* vi = static_cast<var_inst*>(monitord_malloc_clear(sizeof(var_inst)));
    vi->eye = kVarInstEye;
    vi->ri = ri;
    vi->kind = ri->kind;
    vi->attr_index = index;
    vi->def = index < count ? &attrs[index] : get_dummy_dattrp();
    const uint16_t ef = inst_elem_flags(ri);
    // The order ranks the states: a manager that is gone outweighs an undefined resource. Either
    // flag makes inst_request_monitor_var refuse a start for the variable.
    if (ef & kRhRmGone) {
        vi->flags = kViStale;
    } else if (ef & (kRhUndefined | kRhStale)) {
        vi->flags = kViUndefined;
    }
    // An attribute the class does not define can never be started, so it is marked available at
    // once: there is no value to wait for.
    if (index >= count) {
        vi->flags |= kViNotSupported;
        inst_set_avail(ri, index, true);
    }
    // Applies only when none of the cases above set a flag: a normal variable waits for its first
    // value.
    if (vi->flags == 0) vi->flags = kViNoValue;
    if (!inst_pointer_type(vi->def->data_type)) {
        // Slots 0 and 2 are the current value and its raw form, 1 and 3 the previous pair. For
        // pointer types the two slots of a pair share one block, which must be freed once.
        vi->v[0] = vi->v[2] = vi->def->init_value;
    } else if (vi->def->init_value.ptr_char != nullptr) {
        // Kept in protocol form, as the manager's values are.
        vi->v[0] = vi->v[2] = protocol_form(vi->def->data_type, vi->def->init_value, &vi->len_cur);
    }
    ri->vars[index] = vi;
    ++daemon_cntrs[CNT_VINST_CREATED];
    return vi;
}

// ---- monitoring state ----------------------------------------------------------

int inst_request_monitor_var(var_inst* vi, char reason) {
    // Returns 2 when the caller must send the start now, 1 when an answer still outstanding will
    // settle it, and 0 when there is nothing to wait for: already started, or not startable.
    // Reason 'r' stands for a registration, anything else for a query.
    MCD_ASSERT(!(vi->ri->flags & kRiRedirected), vi->flags, 0, "start for a moved resource");
    if (vi->flags & (kViNotSupported | kViUndefined | kViStale)) return 0;
    const uint16_t started = reason == 'r' ? kViStartedReg : kViStartedQry;
    const uint16_t pend = reason == 'r' ? kViPendReg : kViPendQry;
    // One start at the manager serves both kinds of user, so the second just adds its own flag.
    if (vi->flags & (kViStartedReg | kViStartedQry)) {
        vi->flags |= started;
        return 0;
    }
    if (vi->flags & (kViPendReg | kViPendQry)) {
        vi->flags |= pend;
        return 1;
    }
    // Clearing kViStopReq takes back a stop still waiting behind an outstanding start. For start,
    // stop, start again before any answer, the third call returns 1 and the first start's answer
    // completes it. If a stop is already out, the pending flag makes
    // inst_complete_stop_monitor_var call for the start.
    vi->flags = static_cast<uint16_t>((vi->flags | pend) & ~kViStopReq);
    if (vi->flags & (kViStartOut | kViStopOut)) return 1;
    vi->flags |= kViStartOut;  // the caller sends it now
    return 2;
}

// Turns each waiting user into a started one. At least one must be there, so a start whose users
// have all stopped must not get this far.
void inst_change_pend_to_started(var_inst* vi) {
    uint16_t f = vi->flags;
    if (f & kViPendReg) f |= kViStartedReg;
    if (f & kViPendQry) f |= kViStartedQry;
    f &= static_cast<uint16_t>(~(kViPendReg | kViPendQry));
    MCD_ASSERT(f & (kViStartedReg | kViStartedQry), f, vi->attr_index, "started by nobody");
    vi->flags = f;
}

// Returns 1 when the caller must send a stop, otherwise 0. A nonzero state takes the success path
// even if an error code came with it.
int inst_complete_monitor_var(var_inst* vi, uint32_t cell_offset, uint32_t rm_error, int state) {
    if (rm_error == 0 || state != 0) {
        vi->flags &= static_cast<uint16_t>(~kViStartOut);
        // The users left while the start was out and their pending flags are gone, so going on
        // would trip the assertion in inst_change_pend_to_started.
        if (vi->flags & kViStopReq) {
            vi->flags |= kViStopOut;  // the caller sends the stop now
            return 1;
        }
        if (state == 2) vi->flags |= kViNoData;
        if (observed_type(vi)) {
            // The added base makes the cell nonzero even for offset 0, unlike the 0 written when
            // sampling ends.
            vi->cell = 0x70000000u + cell_offset;
            observe_cell(vi, cell_offset);
        }
        inst_change_pend_to_started(vi);
        return 0;
    }
    // The same mask is tested by inst_free_rsrc_inst, so a refused start leaves none of these bits
    // behind to hold the instance.
    vi->flags &= static_cast<uint16_t>(~0x07F0);
    switch (rm_error) {
        case 0x1000A:
            vi->flags |= kViUndefined;
            mark_elem_undefined(vi->ri);
            break;
        case 0x10015:
            vi->flags |= kViNotSupported;
            break;
        case 0x20002:
            vi->flags |= kViMoved;
            break;
        default:
            MCD_ASSERT(false, rm_error, vi->attr_index, "start monitoring error");
    }
    return 0;
}

// Returns as inst_request_monitor_var does: 2 to send the stop now, 1 to wait for an outstanding
// answer, 0 for nothing to do.
int inst_request_stop_monitor_var(var_inst* vi, char reason) {
    if (vi->flags & (kViMoved | kViNotSupported | kViStale)) return 0;
    const uint16_t mine =
        reason == 'r' ? (kViStartedReg | kViPendReg) : (kViStartedQry | kViPendQry);
    // Both facts are taken before the flags are cleared, since the steps below still need them.
    const bool had = (vi->flags & mine) != 0;
    const bool was_started = (vi->flags & (kViStartedReg | kViStartedQry)) != 0;
    vi->flags &= static_cast<uint16_t>(~mine);
    // The other kind of user still wants the attribute. With a registration and a query both
    // started, the query's stop ends here and sampling goes on.
    if (vi->flags & (kViStartedReg | kViStartedQry | kViPendReg | kViPendQry)) return 0;
    if (was_started && observed_type(vi)) {
        vi->cell = 0;
        unobserve_cell(vi);
    }
    if (!(vi->flags & kViUndefined)) {
        vi->flags = static_cast<uint16_t>((vi->flags | kViNoValue) & ~kViNoData);
        inst_set_avail(vi->ri, vi->attr_index, false);
    } else if (!had) {
        return 0;
    }
    vi->flags |= kViStopReq;
    // Behind an outstanding start, kViStopReq is what makes inst_complete_monitor_var call for the
    // stop; behind an outstanding stop, nothing more needs sending.
    if (vi->flags & (kViStartOut | kViStopOut)) return 1;
    vi->flags |= kViStopOut;  // the caller sends it now
    return 2;
}

int inst_complete_stop_monitor_var(var_inst* vi, uint32_t rm_error) {
    // An error on a stop is taken to mean that the resource is undefined, which ends the exchange:
    // no waiting start is sent.
    if (rm_error != 0) {
        vi->flags = static_cast<uint16_t>((vi->flags & ~0x07F0) | kViUndefined);
        mark_elem_undefined(vi->ri);
        return 0;
    }
    vi->flags &= static_cast<uint16_t>(~kViStopOut);
    // A user came while the stop was out. Its start could not be sent then and is due now, and
    // kViStartOut goes on before the caller sends it.
    if (vi->flags & (kViPendReg | kViPendQry)) {
        vi->flags |= kViStartOut;  // the caller sends the start now
        return 1;
    }
    vi->flags &= static_cast<uint16_t>(~kViStopReq);
    return 0;
}

// ---- values ---------------------------------------------------------------------

namespace {

// Frees the previous value's block but leaves the pointers in place, so the caller must overwrite
// them or free the variable. The comparison keeps a block that is also the current value from
// being freed.
void free_slot_pair(var_inst* vi) {
    // The previous slots share one block (current and raw share theirs).
    if (inst_pointer_type(vi->def->data_type) && vi->v[1].ptr_char != nullptr &&
        vi->v[1].ptr_char != vi->v[0].ptr_char)
        monitord_free(vi->v[1].ptr_char);
}

}  // namespace

// Stores a value sent by the manager. Returns 105 if its type differs from the definition, else 0,
// also when the value is dropped because nobody monitors the attribute. Evaluation is left to the
// caller, through *evaluate.
int do_dattr_obsv(var_inst* vi, uint32_t type, const uint8_t* value8, const uint8_t* data,
                  uint32_t len, bool* evaluate) {
    *evaluate = false;
    if (type != vi->def->data_type) return 105;
    if (!(vi->flags & (kViStartedReg | kViStartedQry | kViPendReg | kViPendQry))) {
        MCD_TRACE(TRC_INSTS, 2, "inst: value of attribute %u not monitored (flags 0x%x)\n",
                  vi->attr_index, vi->flags);
        return 0;
    }
    if (vi->flags & kViNoValue) {
        vi->flags &= static_cast<uint16_t>(~kViNoValue);
        if (observed_type(vi)) return 0;  // shared-memory observation takes it from here
    }
    // The oldest block has to go before the current value moves into its slots, or its last
    // pointer would be lost.
    free_slot_pair(vi);
    vi->v[1] = vi->v[0];
    vi->v[3] = vi->v[2];
    vi->len_prev = vi->len_cur;
    qv_value_t nv{};
    if (inst_pointer_type(type)) {
        // The value gets its own copy, independent of the caller's buffer; an empty one still gets
        // a 1-byte block.
        auto* copy = static_cast<uint8_t*>(monitord_malloc(len != 0 ? len : 1));
        if (len != 0) std::memcpy(copy, data, len);
        nv.ptr_char = reinterpret_cast<char*>(copy);
        vi->len_cur = len;
    } else if (type == QV_NONE) {
        nv.val_uint64 = 1;
    } else {
        std::memcpy(&nv, value8, 8);
    }
    vi->v[0] = vi->v[2] = nv;
    vi->flags &= static_cast<uint16_t>(~kViNoData);
    ++daemon_cntrs[CNT_STATE_OBSERVED];
    // The bit is set before the wakeup, so that a waiting query finds the value available when it
    // looks.
    inst_set_avail(vi->ri, vi->attr_index, true);
    if (vi->ri->flags & kRiQueryWaits) sched_wakeup_ri(&vi->ri->sched, 0);
    *evaluate = vi->preds_head != nullptr;
    return 0;
}

// Gives the variables a final state, stale or undefined, and tells their registrations. Those
// already stale are skipped, so a second call does not report them again.
void inst_mark_var_insts(rsrc_inst* ri, int shm_damaged, int rm_gone) {
    var_inst* chain = nullptr;
    var_inst** tail = &chain;
    for (uint32_t i = 0; i < ri->var_count; ++i) {
        var_inst* vi = ri->vars[i];
        if (vi == nullptr || (vi->flags & kViStale)) continue;
        // Decided from the old flags: a variable already unsupported or undefined has no change to
        // report.
        const bool evaluate =
            vi->preds_head != nullptr && !(vi->flags & (kViNotSupported | kViUndefined | kViStale));
        uint16_t f = vi->flags & static_cast<uint16_t>(~kViNoValue);
        if ((f & (kViStartedReg | kViStartedQry)) && observed_type(vi)) {
            vi->cell = 0;
            unobserve_cell(vi);
        }
        if (shm_damaged && observed_type(vi)) f |= kViShmDamaged;
        f &= static_cast<uint16_t>(~(0x07F0 | kViNoData));
        f |= rm_gone ? kViStale : kViUndefined;
        vi->flags = f;
        // Available here means that waiting is over, not that there is a value; queries woken
        // below then see the state flag.
        inst_set_avail(ri, i, true);
        if (evaluate) chain_on(&tail, vi);
    }
    // Evaluated after the loop, when all variables carry their new state.
    if (chain != nullptr) evgen_eval(chain, -1, 0);
    if (ri->flags & kRiQueryWaits) sched_wakeup_ri(&ri->sched, 0);
}

// ---- cached persistent attributes ------------------------------------------------

cached_pattr* inst_cached_pattr(const rsrc_inst* ri, uint32_t attr_id) {
    return attr_id < ri->cache_size ? ri->cache[attr_id] : nullptr;
}

// The cache is indexed directly by attribute id, so a high id grows it with null entries in
// between. Growth may move ri->cache, not the entries themselves.
cached_pattr* inst_make_cached_pattr(rsrc_inst* ri, uint32_t attr_id) {
    if (attr_id >= ri->cache_size) {
        ri->cache = static_cast<cached_pattr**>(
            monitord_realloc_clear(ri->cache, (attr_id + 1) * sizeof(cached_pattr*),
                                   ri->cache_size * sizeof(cached_pattr*)));
        ri->cache_size = attr_id + 1;
    }
    if (ri->cache[attr_id] == nullptr) {
        auto* cp = static_cast<cached_pattr*>(alloc_element(POOL_CPA));
        std::memset(cp, 0, sizeof(CachedPattr));
        cp->attr_id = attr_id;
        const uint32_t n = ri->kind == 'D' ? ri->rclass->head.counts[kPattrClass]
                                           : ri->rclass->head.counts[kPattrRsrc];
        const CdbPattr* table =
            ri->kind == 'D' ? ri->rclass->class_pattrs : ri->rclass->rsrc_pattrs;
        for (uint32_t i = 0; i < n; ++i)
            if (table[i].attr_id == attr_id) cp->def = &table[i];
        // No definition in the class's table. These two flags are the ones inst_free_rsrc_inst
        // disregards, so such an entry does not keep the instance alive.
        if (cp->def == nullptr) cp->flags = kCpLocallyUndefined | kCpMissing;
        ri->cache[attr_id] = cp;
    }
    return ri->cache[attr_id];
}

// Frees whatever is idle, and the instance itself only if nothing had to stay. A call may thus do
// part of the work, leaving null slots that later calls skip or refill, and the caller must not
// use ri afterwards unless it knows something is still in use.
void inst_free_rsrc_inst(rsrc_inst* ri) {
    bool left = false;
    for (uint32_t i = 0; i < ri->cache_size; ++i) {
        cached_pattr* cp = ri->cache[i];
        if (cp == nullptr) continue;
        if (cp->users != 0 || (cp->flags & ~(kCpMissing | kCpLocallyUndefined))) {
            left = true;
            continue;
        }
        monitord_free(cp->pvalue);
        free_element(POOL_CPA, cp);
        ri->cache[i] = nullptr;
    }
    for (uint32_t i = 0; i < ri->var_count; ++i) {
        var_inst* vi = ri->vars[i];
        if (vi == nullptr) continue;
        if ((vi->flags & 0x07F0) || vi->queries != 0 || vi->preds_head != nullptr) {
            left = true;
            continue;
        }
        // Comes before the current block is freed, because it compares the previous pointer with
        // the current one.
        free_slot_pair(vi);
        if (inst_pointer_type(vi->def->data_type)) monitord_free(vi->v[0].ptr_char);
        // The observation entry is part of the variable, so it must be off the sampling list
        // before the memory goes.
        unobserve_cell(vi);
        vi->eye = 0;
        monitord_free(vi);
        ri->vars[i] = nullptr;
        ++daemon_cntrs[CNT_VINST_FREED];
    }
    if (left) return;
    // The owner loses its link and one reference but is not freed here.
    if (ri->rh != nullptr) {
        rh_set_inst(ri->rh, nullptr);
        --ri->rh->refs;
    } else if (ri->self != nullptr) {
        ri->self->inst = nullptr;
        --ri->self->refs;
    }
    monitord_free(ri->cache);
    monitord_free(ri->vars);
    monitord_free(ri->bitmap);
    ri->eye = 0;
    monitord_free(ri);
    ++daemon_cntrs[CNT_RINST_FREED];
}

// ---- samples of the managers' segments ---------------------------------------------

namespace {

// New sampled values (a rate for a counter) become the instances' values
// and are evaluated for their registrations.
void evaluate_samples(ObsvVar* const* vars, size_t count) {
    var_inst* chain = nullptr;
    var_inst** tail = &chain;
    for (size_t i = 0; i < count; ++i) {
        auto* vi = static_cast<var_inst*>(vars[i]->owner);
        if (vi == nullptr || vi->eye != kVarInstEye) continue;
        // Sampled values are plain numbers, so the previous pair can be overwritten with nothing
        // to free.
        vi->v[1] = vi->v[0];
        vi->v[3] = vi->v[2];
        vi->v[0] = vars[i]->value;
        vi->v[2] = vars[i]->raw;
        // Clearing kViShmDamaged also lets sample_failed report the next failure anew.
        vi->flags &= static_cast<uint16_t>(~(kViNoValue | kViShmDamaged));
        inst_set_avail(vi->ri, vi->attr_index, true);
        if (vi->ri->flags & kRiQueryWaits) sched_wakeup_ri(&vi->ri->sched, 0);
        if (vi->preds_head == nullptr) continue;
        chain_on(&tail, vi);
    }
    if (chain != nullptr) evgen_eval(chain, -1, 0);
}

// A segment that could not be read: the instance's registrations learn it
// once (0x40003); sampling tries again at the next interval.
void sample_failed(ObsvVar* var) {
    auto* vi = static_cast<var_inst*>(var->owner);
    if (vi == nullptr || vi->eye != kVarInstEye || (vi->flags & kViShmDamaged)) return;
    vi->flags |= kViShmDamaged;
    if (vi->preds_head == nullptr) return;
    // Makes the variable a chain of one, with no link left over from an earlier evaluation.
    vi->work = nullptr;
    evgen_eval(vi, -1, 0);
}

// The initializer is run for its side effect: it installs the two sampling hooks during static
// initialization, with no call needed from elsewhere.
const bool sample_hooks_set = [] {
    obsv_evaluate_fn = evaluate_samples;
    obsv_failed_fn = sample_failed;
    return true;
}();

}  // namespace
