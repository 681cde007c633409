// Control-point objects and their tokens.
#include "rmi_objects.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// V marks a work type that an object kind accepts and X one that is also exclusive; X contains the
// valid bit, so a test for validity covers both.
constexpr uint8_t V = RMI_WT_VALID;
constexpr uint8_t X = RMI_WT_VALID | RMI_WT_EXCLUSIVE;

// ---- tokens --------------------------------------------------------------
// A token is (generation << 32) | (index + 1) of a registry slot: a stale
// token finds another generation, a garbage one an index out of range or
// the wrong magic word, and neither is ever dereferenced.

struct TokenSlot {
    // Null while the slot is free.
    void* object;
    // Raised at each release, so tokens given out earlier for the slot no longer match.
    uint32_t generation;
};

// Guards both the slots and the list of free ones.
std::mutex token_mutex;
std::vector<TokenSlot> token_slots;
std::vector<uint32_t> free_token_slots;

// The slot released last is used again first. Index 2 in generation 1 gives 0x100000003; index 0
// in generation 0 gives 1, so a token is never null. The shift by 32 needs a 64-bit uintptr_t.
rm_lib_token_t token_register(void* object) {
    std::lock_guard<std::mutex> g(token_mutex);
    uint32_t index;
    if (!free_token_slots.empty()) {
        index = free_token_slots.back();
        free_token_slots.pop_back();
    } else {
        index = static_cast<uint32_t>(token_slots.size());
        token_slots.push_back({nullptr, 0});
    }
    TokenSlot& s = token_slots[index];
    s.object = object;
    uintptr_t value = (uintptr_t{s.generation} << 32) | (uintptr_t{index} + 1);
    return reinterpret_cast<rm_lib_token_t>(value);
}

// The index alone is used and the generation is not compared, so this must be called once for each
// registration: a second call would list the slot as free twice.
void token_release(rm_lib_token_t token) {
    uintptr_t value = reinterpret_cast<uintptr_t>(token);
    // A null token wraps to 0xFFFFFFFF here and is then dropped by the range test.
    uint32_t index = static_cast<uint32_t>(value & 0xFFFFFFFFu) - 1;
    std::lock_guard<std::mutex> g(token_mutex);
    if (index >= token_slots.size()) return;
    TokenSlot& s = token_slots[index];
    s.object = nullptr;
    ++s.generation;
    free_token_slots.push_back(index);
}

// Fails with 0x10001 after recording the size asked for.
void* alloc_zeroed(size_t size, rmi_error_disposition* disp, int* rc) {
    // The memory comes from calloc, so it must be returned with free and no constructor has run in
    // it. The rc argument is written only on failure; callers set it to zero beforehand.
    void* p = std::calloc(1, size);
    if (p == nullptr) {
        rmi_trace_fault(RMI_TR_REC_NO_MEMORY, __FILE__, __LINE__, static_cast<uint32_t>(size));
        *rc = RMI_ERROR(disp, RM_ENOMEM);
    }
    return p;
}

// The object must be zeroed already, as fields not named here, such as attribute tables attached
// earlier, are left alone.
void init_base(rmi_base_object* b, uint32_t magic, rm_object_handle_t handle, uint8_t* flags) {
    b->magic = magic;
    b->rm_handle = handle;
    b->dispatch_flags = flags;
    // Registration comes last because from here on a lookup can find the object, and it checks the
    // magic word.
    b->token = token_register(b);
}

void destroy_base(rmi_base_object* b) {
    // The token goes first, so that no lookup can reach the object while its tables are being
    // freed. The object's own memory is left to the caller.
    token_release(b->token);
    std::free(b->dyn);
    std::free(b->pers);
    std::memset(static_cast<void*>(b), 0, sizeof *b);
}

// Attribute records from the class definition: the class-level tables for an
// RCCP, the resource-level ones for an RCP.
int create_object_attrs(rmi_base_object* b, const rmi_cdb_class* c, bool resource_level,
                        rmi_error_disposition* disp) {
    const rmi_cdb_attr_table& dyn = resource_level ? c->dyn_rsrc : c->dyn_class;
    const rmi_cdb_attr_table& pers = resource_level ? c->pers_rsrc : c->pers_class;
    int rc = 0;
    rmi_dattr* d = nullptr;
    rmi_pattr* p = nullptr;
    // An empty table gets no allocation and keeps a null pointer, which the zero count keeps from
    // being used.
    if (dyn.count != 0 &&
        (d = static_cast<rmi_dattr*>(alloc_zeroed(dyn.count * sizeof *d, disp, &rc))) == nullptr)
        return rc;
    if (pers.count != 0 &&
        (p = static_cast<rmi_pattr*>(alloc_zeroed(pers.count * sizeof *p, disp, &rc))) == nullptr) {
        std::free(d);
        return rc;
    }
    // The entries are packed records in the class definition, read as little-endian at a fixed
    // stride and not through a struct, so alignment and byte order of the host do not matter.
    for (uint16_t i = 0; i < dyn.count; ++i) {
        const uint8_t* e = dyn.entries + size_t{i} * RMI_DATTR_ENTRY;
        d[i].data_type = static_cast<uint8_t>(qv::get_le32(e + 104));
        d[i].variable_type = static_cast<uint8_t>(qv::get_le32(e + 108));
        // Set explicitly because calloc leaves zero, which is a different value from -1.
        d[i].cell_reference = -1;
    }
    for (uint16_t i = 0; i < pers.count; ++i)
        p[i].data_type =
            static_cast<uint8_t>(qv::get_le32(pers.entries + size_t{i} * RMI_PATTR_ENTRY + 36));
    // The object is changed only after both allocations succeeded, so a failure leaves it without
    // half of its tables.
    b->dyn = d;
    b->dyn_count = dyn.count;
    b->pers = p;
    b->pers_count = pers.count;
    return 0;
}

template <typename F>
bool overridden(F slot, F def) {
    // A null slot counts as the default, just like the default routine itself.
    return slot != nullptr && slot != def;
}

template <typename F, typename G>
bool pair_matches(F a, F a_def, G b, G b_def) {
    // True when both routines are replaced or neither is. A start routine without its stop
    // routine, for example, does not match.
    return overridden(a, a_def) == overridden(b, b_def);
}

// A null slot is the default routine.
template <typename T>
void fill_nulls(T& table, const T& defaults) {
    // Treats the table as an array of pointer-sized slots, so one loop serves all the method
    // tables whatever routine types they hold.
    constexpr size_t n = sizeof(T) / sizeof(void*);
    static_assert(sizeof(T) % sizeof(void*) == 0);
    // Every slot is pointer-aligned: a flags word is padded to a pointer's
    // width, so slot i is at i * sizeof(void*).  Only routine slots are
    // filled; flags words are left alone.
    auto* bytes = reinterpret_cast<unsigned char*>(&table);
    auto* def = reinterpret_cast<const unsigned char*>(&defaults);
    for (size_t i = 0; i < n; ++i) {
        void* slot;
        // The slots have differing function types, so they are copied as bytes and not read
        // through a pointer of another type.
        std::memcpy(&slot, bytes + i * sizeof(void*), sizeof slot);
        void* d;
        std::memcpy(&d, def + i * sizeof(void*), sizeof d);
        if (slot == nullptr && d != nullptr) std::memcpy(bytes + i * sizeof(void*), &d, sizeof d);
    }
}

void fold(uint8_t* flags, int work_type, rm_method_flags_t word) {
    // Only ever adds the exclusive bit. A type that the rows already mark exclusive stays so
    // without the method flag.
    if (word & rm_no_interleave) flags[work_type] |= RMI_WT_EXCLUSIVE;
}

}  // namespace

// clang-format off
const uint8_t rmi_work_type_rows[4][RMI_WORK_TYPES] = {
    // 0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36
    {0},
    {0, V, X, 0, 0, 0, 0, 0, X, X, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, X, 0, 0, V, V, V, 0, 0, V, V, X, X, V, V, V, V, V, V, V, 0, 0, 0, 0, V, V, V, V, 0, X, X, X, X, V, X, X},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, V, V, V, V, V, V, V, V, V, 0, 0, V, X, X, X, X, 0, 0, 0},
};
// clang-format on

void* rmi_object_from_token(rm_lib_token_t token, uint32_t magic) {
    // The lock covers the lookup only; the pointer returned is not pinned, so the caller must know
    // that the object outlives its use.
    uintptr_t value = reinterpret_cast<uintptr_t>(token);
    uint64_t low = value & 0xFFFFFFFFu;
    uint32_t generation = static_cast<uint32_t>(uint64_t{value} >> 32);
    // Zero in the low half is no token, and without this test the subtraction below would wrap.
    if (low == 0) return nullptr;
    std::lock_guard<std::mutex> g(token_mutex);
    if (low - 1 >= token_slots.size()) return nullptr;
    const TokenSlot& s = token_slots[low - 1];
    if (s.object == nullptr || s.generation != generation) return nullptr;
    // The object can be read here because destroy_base clears the slot under the same mutex before
    // the memory is freed. The magic keeps a token of one kind from passing as another.
    if (static_cast<rmi_base_object*>(s.object)->magic != magic) return nullptr;
    return s.object;
}

int rmi_create_rmcp(rmi_rmcp** out, rm_object_handle_t handle, const rm_RMCP_methods_t* methods,
                    const rmi_cdb* cdb, int32_t version, rmi_error_disposition* disp) {
    int rc = 0;
    // Works on a copy, so the caller's table is neither changed nor kept.
    rm_RMCP_methods_t table = methods ? *methods : rmi_default_RMCP_methods;
    fill_nulls(table, rmi_default_RMCP_methods);
    const auto& def = rmi_default_RMCP_methods;
    // Checked before anything is allocated, so this exit has nothing to undo.
    if (!pair_matches(table.BindRCCP, def.BindRCCP, table.UnbindRCCP, def.UnbindRCCP))
        return RMI_ERROR(disp, RMI_EMATCHEDPAIR);
    rmi_rccp** rccps = nullptr;
    // One pointer for each class, all null until rmi_create_rccp fills them; with no classes the
    // table itself stays null.
    if (cdb->class_count != 0 && (rccps = static_cast<rmi_rccp**>(alloc_zeroed(
                                      cdb->class_count * sizeof(rmi_rccp*), disp, &rc))) == nullptr)
        return rc;
    auto* rmcp = static_cast<rmi_rmcp*>(alloc_zeroed(sizeof(rmi_rmcp), disp, &rc));
    if (rmcp == nullptr) {
        std::free(rccps);
        return rc;
    }
    init_base(&rmcp->base, RMI_RMCP_MAGIC, handle, rmcp->dispatch_flags);
    // All eight session bits are set: this object counts as bound to every session from the start.
    rmcp->base.bound_sessions = 0xFF;
    rmcp->version = version;
    rmcp->conn_status = RM_VIZ_DISCONNECTED;
    rmcp->rccps = rccps;
    rmcp->rccp_table_length = cdb->class_count;
    rmcp->rm_definition = cdb->rm;
    rmcp->methods = table;
    // The row must be copied before the folds, as it overwrites the flags that they add to.
    std::memcpy(rmcp->dispatch_flags, rmi_work_type_rows[1], RMI_WORK_TYPES);
    fold(rmcp->dispatch_flags, RMI_WT_BIND_RCCP, table.BindRCCPFlags);
    fold(rmcp->dispatch_flags, RMI_WT_UNBIND_RCCP, table.UnbindRCCPFlags);
    fold(rmcp->dispatch_flags, RMI_WT_ASYNC_ERROR, table.AsyncErrorFlags);
    rmi_trace_object(417, 0);
    *out = rmcp;
    return 0;
}

int rmi_create_rccp(rmi_rccp** out, rmi_rmcp* rmcp, const rmi_cdb* cdb,
                    viz_resource_class_id_t class_id, rmi_error_disposition* disp) {
    if (class_id >= rmcp->rccp_table_length) return RMI_ERROR(disp, RM_EINVALIDCLASSID);
    // Creating a class twice gives back the first object, with no second allocation.
    if (rmcp->rccps[class_id] != nullptr) {
        *out = rmcp->rccps[class_id];
        return 0;
    }
    const rmi_cdb_class* def = rmi_cdb_class_at(cdb, class_id);
    if (def == nullptr) return RMI_ERROR(disp, RM_EINVALIDCLASSID);
    int rc = 0;
    auto* rccp = static_cast<rmi_rccp*>(alloc_zeroed(sizeof(rmi_rccp), disp, &rc));
    if (rccp == nullptr) return rc;
    rccp->class_definition = def;
    rccp->class_id = class_id;
    std::memcpy(rccp->dispatch_flags, rmi_work_type_rows[2], RMI_WORK_TYPES);
    // The flags for resources are kept once in the class, and its resources point to them.
    std::memcpy(rccp->rcp_dispatch_flags, rmi_work_type_rows[3], RMI_WORK_TYPES);
    // Done before init_base, so a failure needs only the free: no token exists yet and the table
    // has not been touched.
    if ((rc = create_object_attrs(&rccp->base, def, false, disp)) != 0) {
        std::free(rccp);
        return rc;
    }
    init_base(&rccp->base, RMI_RCCP_MAGIC, nullptr, rccp->dispatch_flags);
    // The object came from calloc, so the lock has to be constructed in place before anyone takes
    // it.
    new (&rccp->lock) rmi_fast_mutex;
    // Entered in the table last, when the object is complete.
    rmcp->rccps[class_id] = rccp;
    rmi_trace_object(419, class_id);
    *out = rccp;
    return 0;
}

// The caller says whether it holds the class lock already; if not, it is taken here and released
// at the single exit, which failures reach as well.
int rmi_create_rcp(rmi_rcp** out, bool lock_held, rmi_rccp* rccp, rmi_error_disposition* disp) {
    if (!lock_held) rccp->lock.lock();
    int rc = 0;
    rmi_rcp* rcp = nullptr;
    uint32_t slot = 0;
    bool found = false;
    // The table grows only when all slots are in use, by a fixed step and not by doubling.
    if (rccp->rcp_count == rccp->rcp_capacity) {
        // Added in 64 bits so that the sum cannot wrap before it is compared with the 32-bit
        // limit.
        uint64_t grown = uint64_t{rccp->rcp_capacity} + RMI_RCP_TABLE_STEP;
        auto* table =
            grown > UINT32_MAX
                ? nullptr
                : static_cast<rmi_rcp**>(alloc_zeroed(grown * sizeof(rmi_rcp*), disp, &rc));
        if (table == nullptr) {
            // A size over the limit gives no table without calling the allocator, so rc is still
            // zero and the error has to be raised here.
            if (rc == 0) rc = RMI_ERROR(disp, RM_ENOMEM);
            goto done;
        }
        if (rccp->rcps != nullptr)
            std::memcpy(table, rccp->rcps, rccp->rcp_capacity * sizeof(rmi_rcp*));
        std::free(rccp->rcps);
        rccp->rcps = table;
        // The old part is full, so the first free slot is the first one added: a table of 10
        // continues at slot 10.
        rccp->next_free_slot = rccp->rcp_capacity;
        rccp->rcp_capacity = static_cast<uint32_t>(grown);
    }
    // The remembered slot is just a hint. If it is past the end or taken, the scan below finds the
    // lowest free slot.
    if (rccp->next_free_slot < rccp->rcp_capacity && rccp->rcps[rccp->next_free_slot] == nullptr) {
        slot = rccp->next_free_slot;
        found = true;
    } else {
        for (slot = 0; slot < rccp->rcp_capacity; ++slot)
            if (rccp->rcps[slot] == nullptr) {
                found = true;
                break;
            }
    }
    // The count said that there was room but no slot is empty, so the table contradicts itself.
    if (!found) {
        rc = RMI_INTERNAL(disp);
        goto done;
    }
    rcp = static_cast<rmi_rcp*>(alloc_zeroed(sizeof(rmi_rcp), disp, &rc));
    if (rcp == nullptr) goto done;
    rcp->rccp = rccp;
    // The resource's token is its slot number, which rmi_find_rcp_by_token uses as an index. It is
    // separate from the registry token kept in the base.
    rcp->token = slot;
    // Points into the class, so resources made before rmi_copy_methods_to_rccp see its new methods
    // as well.
    rcp->methods = &rccp->rcp_methods;
    if ((rc = create_object_attrs(&rcp->base, rccp->class_definition, true, disp)) != 0) {
        std::free(rcp);
        rcp = nullptr;
        goto done;
    }
    init_base(&rcp->base, RMI_RCP_MAGIC, nullptr, rccp->rcp_dispatch_flags);
    rccp->rcps[slot] = rcp;
    ++rccp->rcp_count;
    // May equal the capacity, which the test of the hint allows for.
    rccp->next_free_slot = slot + 1;
    rmi_trace_object(421, rccp->class_id);
    *out = rcp;
done:
    if (!lock_held) rccp->lock.unlock();
    return rc;
}

// Takes no lock although it changes the class table, so the caller must hold the class lock, as
// rmi_destroy_rccp does.
void rmi_destroy_rcp(rmi_rcp* rcp) {
    rmi_rccp* rccp = rcp->rccp;
    uint32_t slot = rcp->token;
    // The slot is cleared only if it still holds this very object, so another resource is not
    // unhooked by mistake.
    if (slot < rccp->rcp_capacity && rccp->rcps[slot] == rcp) {
        rccp->rcps[slot] = nullptr;
        --rccp->rcp_count;
        // The hint only moves down: from 5, freeing slot 2 makes it 2, and freeing slot 4 then
        // leaves it.
        if (slot < rccp->next_free_slot) rccp->next_free_slot = slot;
    }
    rmi_trace_object(422, rccp->class_id);
    destroy_base(&rcp->base);
    std::free(rcp);
}

void rmi_destroy_rccp(rmi_rccp* rccp) {
    rccp->lock.lock();
    for (uint32_t i = 0; i < rccp->rcp_capacity; ++i)
        if (rccp->rcps[i] != nullptr) rmi_destroy_rcp(rccp->rcps[i]);
    // Released before the end because the lock lies inside the memory that is about to be freed.
    rccp->lock.unlock();
    std::free(rccp->rcps);
    std::free(rccp->match_sets);
    rmi_trace_object(420, rccp->class_id);
    destroy_base(&rccp->base);
    std::free(rccp);
}

// Null is accepted. Classes go first, each taking its resources with it, and the table that lists
// them is freed only afterwards.
void rmi_destroy_rmcp(rmi_rmcp* rmcp) {
    if (rmcp == nullptr) return;
    for (uint32_t i = 0; i < rmcp->rccp_table_length; ++i)
        if (rmcp->rccps[i] != nullptr) rmi_destroy_rccp(rmcp->rccps[i]);
    std::free(rmcp->rccps);
    rmi_trace_object(418, 0);
    destroy_base(&rmcp->base);
    std::free(rmcp);
}

// An index beyond the table gives null, as does an empty slot. The lock is dropped on return
// unless the caller holds it, so it does not keep the resource alive.
rmi_rcp* rmi_find_rcp_by_token(bool lock_held, rmi_rccp* rccp, uint32_t token) {
    if (!lock_held) rccp->lock.lock();
    rmi_rcp* rcp = token < rccp->rcp_capacity ? rccp->rcps[token] : nullptr;
    if (!lock_held) rccp->lock.unlock();
    return rcp;
}

// A null result has two meanings, told apart by not_found: it is set when a class, a resource or
// the kind is unknown, and stays false for kind 0 or when there is no resource manager object.
rmi_base_object* rmi_find_obj_from_target(rmi_rmcp* rmcp, const rmi_target& target,
                                          bool* not_found) {
    *not_found = false;
    auto rccp_of = [&]() -> rmi_rccp* {
        if (rmcp == nullptr || target.class_id >= rmcp->rccp_table_length) return nullptr;
        return rmcp->rccps[target.class_id];
    };
    switch (target.object_kind) {
        case 0:
            return nullptr;
        case 1:
            return rmcp ? &rmcp->base : nullptr;
        case 2: {
            rmi_rccp* rccp = rccp_of();
            if (rccp == nullptr) *not_found = true;
            return rccp ? &rccp->base : nullptr;
        }
        case 3: {
            rmi_rccp* rccp = rccp_of();
            // The class lock is taken inside this call, so the caller should not come here holding
            // it.
            rmi_rcp* rcp = rccp ? rmi_find_rcp_by_token(false, rccp, target.rcp_token) : nullptr;
            if (rcp == nullptr) *not_found = true;
            return rcp ? &rcp->base : nullptr;
        }
        default:
            RMI_TRACE_INCONSISTENCY(target.object_kind);
            *not_found = true;
            return nullptr;
    }
}

int rmi_copy_methods_to_rccp(rmi_rccp* rccp, const rm_RCCP_methods_t* rccp_methods,
                             const rm_RCP_methods_t* rcp_methods, rmi_error_disposition* disp) {
    // Everything is prepared and checked on local copies; a mismatched pair returns with the class
    // unchanged.
    rm_RCCP_methods_t c = rccp_methods ? *rccp_methods : rmi_default_RCCP_methods;
    rm_RCP_methods_t r = rcp_methods ? *rcp_methods : rmi_default_RCP_methods;
    fill_nulls(c, rmi_default_RCCP_methods);
    fill_nulls(r, rmi_default_RCP_methods);
    const auto& dc = rmi_default_RCCP_methods;
    const auto& dr = rmi_default_RCP_methods;
    // Each start, bind or enable routine must come with its counterpart, or both must be the
    // defaults; otherwise something begun by one side would be ended by the other.
    bool ok =
        pair_matches(c.BindRCP, dc.BindRCP, c.UnbindRCP, dc.UnbindRCP) &&
        pair_matches(c.StartMonitoringMatchSet, dc.StartMonitoringMatchSet,
                     c.StopMonitoringMatchSet, dc.StopMonitoringMatchSet) &&
        pair_matches(c.StartMonitoringClassAttrs, dc.StartMonitoringClassAttrs,
                     c.StopMonitoringClassAttrs, dc.StopMonitoringClassAttrs) &&
        pair_matches(c.EnablePersClassAttrsNotification, dc.EnablePersClassAttrsNotification,
                     c.DisablePersClassAttrsNotification, dc.DisablePersClassAttrsNotification) &&
        pair_matches(r.StartMonitoringResourceAttrs, dr.StartMonitoringResourceAttrs,
                     r.StopMonitoringResourceAttrs, dr.StopMonitoringResourceAttrs) &&
        pair_matches(r.EnablePersResourceAttrsNotification, dr.EnablePersResourceAttrsNotification,
                     r.DisablePersResourceAttrsNotification,
                     dr.DisablePersResourceAttrsNotification);
    if (!ok) return RMI_ERROR(disp, RMI_EMATCHEDPAIR);

    rccp->methods = c;
    uint8_t* f = rccp->dispatch_flags;
    // The folds add to the flags set at creation, so an exclusive bit from an earlier call stays
    // if methods are set again.
    fold(f, RMI_WT_BIND_RCP, c.BindRCPFlags);
    fold(f, RMI_WT_UNBIND_RCP, c.UnbindRCPFlags);
    fold(f, RMI_WT_ENUM_RESOURCES, c.EnumerateResourcesFlags);
    fold(f, RMI_WT_ENUM_SELECT, c.EnumerateSelectResourcesFlags);
    fold(f, RMI_WT_START_MATCH_SET, c.StartMonitoringMatchSetFlags);
    fold(f, RMI_WT_STOP_MATCH_SET, c.StopMonitoringMatchSetFlags);
    fold(f, RMI_WT_VALIDATE_HANDLES, c.ValidateResourceHandlesFlags);
    fold(f, RMI_WT_DEFINE, c.DefineResourceFlags);
    fold(f, RMI_WT_UNDEFINE, c.UndefineResourcesFlags);
    fold(f, RMI_WT_REFRESH, c.RefreshConfigFlags);
    fold(f, RMI_WT_INTEGRITY, c.PerformIntegrityChecksFlags);
    fold(f, RMI_WT_GET_ATTRS, c.GetClassAttributeValuesFlags);
    fold(f, RMI_WT_SET_ATTRS, c.SetClassAttributeValuesFlags);
    fold(f, RMI_WT_START_MONITOR, c.StartMonitoringClassAttrsFlags);
    fold(f, RMI_WT_STOP_MONITOR, c.StopMonitoringClassAttrsFlags);
    fold(f, RMI_WT_MESSAGE_RECEIVED, c.MessageReceivedFlags);
    fold(f, RMI_WT_SEND_MESSAGE_ERROR, c.SendMessageErrorFlags);

    // A copy into the same place and not a new table, since existing resources hold a pointer to
    // it.
    rccp->rcp_methods = r;
    uint8_t* g = rccp->rcp_dispatch_flags;
    fold(g, RMI_WT_GET_ATTRS, r.GetAttributeValuesFlags);
    fold(g, RMI_WT_SET_ATTRS, r.SetAttributeValuesFlags);
    fold(g, RMI_WT_INVOKE_ACTION, r.InvokeActionFlags);
    fold(g, RMI_WT_START_MONITOR, r.StartMonitoringResourceAttrsFlags);
    fold(g, RMI_WT_STOP_MONITOR, r.StopMonitoringResourceAttrsFlags);
    fold(g, RMI_WT_ONLINE, r.OnlineFlags);
    fold(g, RMI_WT_OFFLINE, r.OfflineFlags);
    fold(g, RMI_WT_GET_CONTROL_LOG, r.GetControlLogFlags);
    // Set last, once both tables and their flags are in place.
    rccp->methods_set = true;
    return 0;
}

void rmi_bind_object_to_session(rmi_base_object* object, void* session, uint8_t bit) {
    // The two masks are plain bytes, so callers must keep binds and unbinds of one object from
    // overlapping. Binding also ends the pending state of the session.
    object->bound_sessions |= bit;
    object->pending_sessions &= static_cast<uint8_t>(~bit);
    // Read without a lock by the notification routines on other threads.
    __atomic_store_n(&object->last_session, session, __ATOMIC_RELEASE);
}

void rmi_unbind_object_from_session(rmi_base_object* object, void* session, uint8_t bit) {
    object->bound_sessions &= static_cast<uint8_t>(~bit);
    object->pending_sessions &= static_cast<uint8_t>(~bit);
    // Cleared only if it names this session. After binding A and then B, unbinding A leaves B as
    // the target of notifications.
    if (object->last_session == session)
        __atomic_store_n(&object->last_session, nullptr, __ATOMIC_RELEASE);
}

// Reuses the first free entry and grows the table only when there is none. The pointer returned is
// good until the next growth, which may move the table; the index stays valid. Null means that the
// table could not grow.
rmi_match_set* rmi_alloc_match_set(rmi_rccp* rccp, void* session, uint64_t id) {
    for (uint32_t i = 0; i < rccp->match_set_length; ++i) {
        rmi_match_set& s = rccp->match_sets[i];
        if (s.state == 0) {
            s = {1, session, id};
            ++rccp->match_sets_active;
            return &s;
        }
    }
    // The sum is made in 64 bits and limited so that the size in bytes also fits in 32 bits.
    uint64_t grown = uint64_t{rccp->match_set_length} + RMI_MATCH_SET_STEP;
    if (grown > UINT32_MAX / sizeof(rmi_match_set)) return nullptr;
    auto* table =
        static_cast<rmi_match_set*>(std::realloc(rccp->match_sets, grown * sizeof(rmi_match_set)));
    // A failed realloc leaves the old block as it was, and the class still points to it.
    if (table == nullptr) return nullptr;
    // realloc does not clear what it adds; the zeros make the state of each new entry free.
    std::memset(static_cast<void*>(table + rccp->match_set_length), 0,
                RMI_MATCH_SET_STEP * sizeof(rmi_match_set));
    rmi_match_set& s = table[rccp->match_set_length];
    rccp->match_sets = table;
    rccp->match_set_length = static_cast<uint32_t>(grown);
    s = {1, session, id};
    ++rccp->match_sets_active;
    return &s;
}

void rmi_free_match_set(rmi_rccp* rccp, rmi_match_set* set) {
    // Freeing an entry that is already free does not lower the count. The table does not shrink,
    // so the indexes of other entries hold.
    if (set->state != 0 && rccp->match_sets_active > 0) --rccp->match_sets_active;
    *set = {0, nullptr, 0};
}
