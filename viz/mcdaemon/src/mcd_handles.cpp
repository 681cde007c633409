// Resource-handle elements: assignment to commands (one element per
// distinct handle of a class, found through the class's handle tree),
// the garbage list of undefined resources and its collection, which frees
// what nothing uses any more and asks the manager, in one command per
// class, to release the control points it had bound for them.
#include "mcd_handles.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "mccommon/rm_proto.h"
#include "mcd_cdb.h"
#include "mcd_ereg.h"

namespace {

constexpr uint32_t kRouteGlobalized = 0x4000;
constexpr uint16_t kCodeUnbindRcp = 0x400c;
// Also what get_node_num_from_ID gives for an id the domain does not know, so a handle without a
// node and one with an unknown node are treated alike.
constexpr uint16_t kUnknownNode = 0xffff;
// A handle that names the node serving its resource (bit 0x40 of byte 1).
constexpr uint16_t kHandleHasNode = 0x4000;

rhcb* element_of(void* handle) { return rh_element_of(handle); }

// For these kinds each handle adds to the responses the ctb waits for. Handles given to other
// kinds are listed and referenced but change no count.
bool answers_per_handle(const ctb* c) { return c->kind == 2 || c->kind == 4 || c->kind == 11; }

rsrc_class_ctrl* class_of(const ctb* c) {
    // The ctb's class index must be set before handles are assigned, which is why the formatters
    // call first_of first.
    CMDU_ASSERT(c->class_index <= CDB_max_class_id && rsrc_class_ctrl_ptrs[c->class_index],
                c->class_index, c->index, "handles for a command without its class");
    return rsrc_class_ctrl_ptrs[c->class_index];
}

// Room for `more` entries in the ctb's list `which` (made for `more`).
rhcl* list_with_room(ctb* c, int which, uint32_t more) {
    // Only one free entry is promised on return, not `more`, so callers ask again for each entry
    // or when the list is full. A full list of 2 asked with 3 grows to 5.
    auto* l = static_cast<rhcl*>(c->lists[which]);
    if (l == nullptr) {
        l = alloc_rhcl(more);
        l->capacity = more;
        c->lists[which] = l;
        return l;
    }
    if (l->count + 1 > l->capacity) {
        const uint32_t capacity = l->capacity + more;
        const size_t old_bytes = offsetof(rhcl, e) + sizeof(RhclEntry) * l->capacity;
        const size_t bytes = offsetof(rhcl, e) + sizeof(RhclEntry) * capacity;
        l = static_cast<rhcl*>(monitord_realloc_clear(l, bytes, old_bytes));
        l->capacity = capacity;
        // The block may have moved, so the ctb's pointer is renewed, and callers must go on with
        // the returned one.
        c->lists[which] = l;
    }
    return l;
}

// The scope's domain and this node's number in it; none in local scope.
const DcfgDomain* scope_domain(const ctb* c, uint32_t* local) {
    // The first scope bit is tested first and wins if both are set. Without a scope the number is
    // 0 and the result null, which callers must test.
    if (c->flags & kLccbScopeSR) {
        *local = static_cast<uint32_t>(node_number_SR);
        return &cluster_domain_info[DOM_SR];
    }
    if (c->flags & kLccbScopeDM) {
        *local = cluster_domain_info[DOM_DD].local_node_num;
        return &cluster_domain_info[DOM_DD];
    }
    *local = 0;
    return nullptr;
}

// Garbage-list links (pool 6): the element and the next link.
NgRhRef* first_link(const rsrc_class_ctrl* cls) { return static_cast<NgRhRef*>(cls->garbage_ring); }

}  // namespace

rhcb* rh_element_of(void* handle) {
    // The tree holds addresses of the `handle` member, and stepping back by its offset gives the
    // element. That is valid only for a handle that lies inside an rhcb, not for a copy used as a
    // search key.
    return reinterpret_cast<rhcb*>(static_cast<char*>(handle) - offsetof(rhcb, handle));
}

rhcb* rh_find(rsrc_class_ctrl* cls, const uint8_t* handle) {
    // The bytes may come from a message at any alignment, so the key is a copy. When rst_find
    // returns 1 it has put the tree's own object in place of the key, and only then may element_of
    // be applied.
    qv_resource_handle_t key;
    std::memcpy(&key, handle, sizeof key);
    void* object = &key;
    return rst_find(&cls->elements, &object) == 1 ? element_of(object) : nullptr;
}

rhcb* rh_find_or_add(rsrc_class_ctrl* cls, const uint8_t* handle) {
    if (rhcb* cb = rh_find(cls, handle)) return cb;
    auto* cb = static_cast<rhcb*>(alloc_element(POOL_RHCB));
    std::memcpy(&cb->handle, handle, sizeof cb->handle);
    // A new element counts the tree alone. Callers that store the pointer add a reference of their
    // own.
    cb->refs = 1;  // the tree's
    cb->flags = (cls->self.bind_flags & kRccpGone) ? kRhRmGone : 0;
    void* object = &cb->handle;
    rst_insert(&cls->elements, &object);
    return cb;
}

void cmdu_assign_rsrc_hndls(ctb* c, const uint8_t* handles, uint32_t count) {
    if (count == 0) return;
    rsrc_class_ctrl* cls = class_of(c);
    if (answers_per_handle(c)) {
        // Each command is answered once for each handle: 2 handles for 3 commands add 6 to the ctb
        // and 2 to each slot. The two must move together, as rh_check_counts compares the sum of
        // the slots with the total.
        c->outstanding += static_cast<int>(count * c->cmd_count);
        for (uint32_t i = 0; i < c->cmd_count; ++i) c->slots[i].w[2] += count;
    }
    uint32_t local = 0;
    const DcfgDomain* dom = scope_domain(c, &local);
    const bool gone = (cls->self.bind_flags & kRccpGone) != 0;
    // An element allocated ahead of the insert. If the handle turns out to be in the tree already,
    // it is kept for the next new handle and given back after the loop.
    rhcb* spare = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* h = handles + mcrm::kHandleLen * i;
        // A handle the class holds already (every query after the first) is
        // looked up, which walks the tree once without the insert's way back
        // up; the tree's own trace wants the insert's records.
        rhcb* cb = MCD_TRC_ON(TRC_RSTREE, 4) ? nullptr : rh_find(cls, h);
        if (cb == nullptr) {
            if (spare == nullptr) spare = static_cast<rhcb*>(alloc_element(POOL_RHCB));
            std::memcpy(&spare->handle, h, sizeof spare->handle);
            spare->refs = 1;  // the tree's
            spare->flags = gone ? kRhRmGone : 0;
            void* object = &spare->handle;
            cb = spare;
            // A result of 1 means the spare is now in the tree. Otherwise `object` has been
            // changed to the element found there, and that one is used.
            if (rst_insert(&cls->elements, &object) == 1) {
                spare = nullptr;
            } else {
                cb = element_of(object);
            }
        }
        uint16_t node = kUnknownNode;
        // The node is looked up only when the handle names one, the scope has a domain and the
        // class is not routed globally; otherwise it stays unknown.
        if (!(c->flags & kRouteGlobalized) && (qv::get_le16(h) & kHandleHasNode) && dom != nullptr)
            node = get_node_num_from_ID(dom, qv::get_le32(h + 8), qv::get_le32(h + 4));
        // List 0 takes the handles served here, including those whose node is unknown, and list 1
        // those of other nodes.
        const bool here = node == kUnknownNode || node == local;
        rhcl* l = list_with_room(c, here ? 0 : 1, count);
        // The node is in the low half and the hop count in the high half: node 3 with a count of 1
        // gives 0x00010003.
        l->e[l->count++] = {cb, 0, static_cast<uint32_t>(node) | uint32_t{hop_count_SR} << 16};
        // The list entry's reference. It is taken for a repeated handle too, since each entry
        // holds its own.
        ++cb->refs;
    }
    if (spare != nullptr) free_element(POOL_RHCB, spare);
    MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u given %u handles of class %u\n", c->index & 0xFFFF,
              count, cls->head.class_id);
}

void cmdu_assign_rhs_from_peer(ctb* c, const uint8_t* entries, uint32_t count) {
    if (count == 0) return;
    rsrc_class_ctrl* cls = class_of(c);
    rhcl* l = list_with_room(c, 0, count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* w = entries + 24 * i;
        // The 20 bytes of the handle are followed by two halfwords. The row, the index of the
        // first command the handle belongs to, goes to the high half of the entry's word and the
        // state above bit 5: row 2 and state 5 give 0x00020140.
        uint16_t row, state;
        std::memcpy(&row, w + 20, 2);
        std::memcpy(&state, w + 22, 2);
        // Checked before the row is used, as it is where the counting over the ctb's slots starts.
        CMDU_ASSERT(row < c->cmd_count, row, c->cmd_count, "peer handle entry's command");
        rhcb* cb = rh_find_or_add(cls, w);
        if (l->count == l->capacity) l = list_with_room(c, 0, count);
        // The refresh state the sender gave rides in bits 6-8; the handle
        // was redirected once on its way here.
        l->e[l->count++] = {cb, (uint32_t{row} << 16) | (uint32_t{state} & 0x7u) << 6,
                            uint32_t{kUnknownNode} | 2u << 16};
        ++cb->refs;
        if (answers_per_handle(c)) {
            // The handle is answered by its own command and those after it: row 1 of 3 commands
            // adds one to slots 1 and 2, and 2 to the total.
            for (uint32_t k = row; k < c->cmd_count; ++k) {
                ++c->slots[k].w[2];
                ++c->outstanding;
            }
        }
    }
    MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u given %u handles of class %u by a peer\n",
              c->index & 0xFFFF, count, cls->head.class_id);
}

void enqueue_ng_rh(rsrc_class_ctrl* cls, rhcb* cb) {
    auto* link = static_cast<NgRhRef*>(alloc_element(POOL_NRR));
    link->cb = cb;
    // The link's reference, which keeps the element alive until collect_class drops it.
    ++cb->refs;
    // Appended: the collection releases in the order the resources went.
    NgRhRef** at = reinterpret_cast<NgRhRef**>(&cls->garbage_ring);
    while (*at != nullptr) at = reinterpret_cast<NgRhRef**>(&(*at)->next);
    *at = link;
}

uint32_t rh_garbage_count(const rsrc_class_ctrl* cls) {
    uint32_t n = 0;
    for (const NgRhRef* l = first_link(cls); l != nullptr; l = static_cast<NgRhRef*>(l->next)) ++n;
    return n;
}

namespace {

void collect_class(rsrc_class_ctrl* cls) {
    // `at` is the address of the pointer that leads to the current link, so the first link is
    // taken out in the same way as any other. It advances only when a link stays for a later
    // collection.
    NgRhRef** at = reinterpret_cast<NgRhRef**>(&cls->garbage_ring);
    std::vector<rhcb*> released;
    while (NgRhRef* link = *at) {
        rhcb* cb = link->cb;
        // A bind under way answers first.
        if (cb->flags & kRhRcpRequested) {
            at = reinterpret_cast<NgRhRef**>(&link->next);
            continue;
        }
        CMDU_ASSERT(cb->flags & (kRhUndefined | kRhStale), cb->flags, cls->head.class_id,
                    "collected resource still defined");
        // The tree, this link and, while bound, the class's table.
        const uint16_t base = (cb->flags & kRhRcpBound) ? 3 : 2;
        // An instance nothing watches any more is the last other holder.
        if (cb->refs == base + 1 && cb->inst != nullptr)
            inst_free_rsrc_inst(static_cast<rsrc_inst*>(cb->inst));
        // Looked at again because freeing the instance may have dropped a reference. An unbound
        // element with 3 references goes if that left 2; if somebody else still holds it, it waits
        // for another collection.
        if (cb->refs != base) {
            at = reinterpret_cast<NgRhRef**>(&link->next);
            continue;
        }
        void* object = &cb->handle;
        // The check does the removal itself, so the condition must be evaluated in every build.
        CMDU_ASSERT(rst_delete(&cls->elements, &object) == 1 && element_of(object) == cb,
                    cls->head.class_id, cb->refs, "collected resource not in its tree");
        --cb->refs;
        *at = static_cast<NgRhRef*>(link->next);
        free_element(POOL_NRR, link);
        // The tree's reference went above and the link's goes here. An unbound element is now at 0
        // and freed; a bound one is left with the table's single reference until rh_release_rcp or
        // rh_manager_gone drops it.
        --cb->refs;
        if (cb->flags & kRhRcpBound) {
            released.push_back(cb);
        } else {
            free_element(POOL_RHCB, cb);
        }
    }
    if (released.empty() || cls->rm == nullptr) return;
    const auto n = static_cast<uint32_t>(released.size());
    // Rounds 12 + 4n up to a multiple of 8: one index needs 16 bytes, and two need 20 and take 24.
    const uint32_t size = (4 * n + 19) & ~7u;
    uint8_t* body = nullptr;
    ctb* u = cmdu_make_common_cmd(cls, nullptr, nullptr, size, &body);
    u->flags |= kCtbClassCmd | 0x20;
    // One response answers the whole command, however many control points it lists. The total and
    // the slot are set alike to keep the balance rh_check_counts tests.
    u->outstanding = 1;
    u->slots[0].w[2] = 1;
    qv::put_le32(body, size);
    qv::put_le16(body + 4, kCodeUnbindRcp);
    qv::put_le32(body + 8, n);
    for (uint32_t i = 0; i < n; ++i) {
        qv::put_le32(body + 12 + 4 * i, released[i]->rcp_index);
        // The element stays in the class's table, so its index remains taken while the request is
        // out.
        released[i]->flags |= kRhReleaseRequested;
    }
    mcp_make_cmd_grp_pkt_hdr(u);
    MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: ctb %u releases %u control points of class %u\n",
              u->index & 0xFFFF, n, cls->head.class_id);
}

}  // namespace

void cmdu_garbage_collect_rh(uint16_t class_id) {
    if (rsrc_class_ctrl_ptrs == nullptr) return;
    const uint16_t first = class_id == mccdb::kNoClass ? 0 : class_id;
    const uint16_t last = class_id == mccdb::kNoClass ? CDB_max_class_id : class_id;
    // The counter is wider than the 16-bit ids, so it can step past the largest one and end the
    // loop. An id above CDB_max_class_id matches nothing.
    for (uint32_t id = first; id <= last && id <= CDB_max_class_id; ++id)
        if (rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[id]) collect_class(cls);
}

void rh_manager_gone(rsrc_mgr_ctrl* rm) {
    for (uint32_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[id];
        if (cls == nullptr || cls->rm != rm) continue;
        for (uint32_t i = 0; i < cls->rcp_count; ++i) {
            auto* cb = static_cast<rhcb*>(cls->rcps[i]);
            if (cb == nullptr) continue;
            cls->rcps[i] = nullptr;
            // The table's reference and the bound flag go together, because collect_class derives
            // the count it expects from that flag. An element already collected has no other
            // holder and is freed below; one still in the tree lives on.
            cb->flags &= static_cast<uint16_t>(~(kRhRcpBound | kRhReleaseRequested));
            // Only the table held it: its collection is done.
            if (--cb->refs == 0) free_element(POOL_RHCB, cb);
        }
        monitord_free(cls->rcps);
        cls->rcps = nullptr;
        cls->rcp_count = 0;
        // The second pass marks the elements still in the tree, bound or not. Clearing
        // kRhRcpRequested also lets the collection take those it had been passing over.
        void** all = nullptr;
        uint32_t n = 0;
        rst_array(&cls->elements, &all, &n);
        for (uint32_t i = 0; i < n; ++i) {
            rhcb* cb = element_of(all[i]);
            cb->flags =
                static_cast<uint16_t>((cb->flags & ~(kRhRcpRequested | kRhRcpBound)) | kRhRmGone);
        }
        monitord_free(all);
    }
}

void rh_release_rcp(rsrc_class_ctrl* cls, uint32_t index) {
    // The index must name a filled entry of the table; neither the range nor null is tested here.
    // This is the last reference if the element was collected before.
    auto* cb = static_cast<rhcb*>(cls->rcps[index]);
    cls->rcps[index] = nullptr;
    cb->flags &= static_cast<uint16_t>(~(kRhRcpBound | kRhReleaseRequested));
    if (--cb->refs == 0) free_element(POOL_RHCB, cb);
}

int rsrc_undefined_not(rsrc_class_ctrl* cls, const uint8_t* handles, uint32_t count) {
    constexpr int kUndefinedTwice = 107;
    for (uint32_t i = 0; i < count; ++i) {
        rhcb* cb = rh_find(cls, handles + mcrm::kHandleLen * i);
        if (cb == nullptr) {
            MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: class %u: undefined handle %u not known\n",
                      cls->head.class_id, i);
            continue;
        }
        // Ends the call at once, also when one handle occurs twice in the same list. The handles
        // before it have been processed by then, and cmdu_undefine_not is not called.
        if (cb->flags & kRhNotifiedUndefined) return kUndefinedTwice;
        cb->flags |= kRhNotifiedUndefined;
        // A failed bind put it on the list already.
        if (cb->flags & kRhStale) continue;
        // Its watchers learn it first (the events carry the resource).
        inst_rsrc_undefined(cb);
        // The list's reference keeps the element valid until a collection finds no other holder.
        enqueue_ng_rh(cls, cb);
    }
    // Registrations by handle let the resources go.
    std::vector<qv_resource_handle_t> listed;
    listed.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Copied one by one into whole handles, as the input is plain bytes. Handles the class did
        // not know are passed on as well.
        qv_resource_handle_t h;
        std::memcpy(&h, handles + mcrm::kHandleLen * i, sizeof h);
        listed.push_back(h);
    }
    cmdu_undefine_not(listed.data(), count);
    return 0;
}

// The environment is read once, at start-up. Unset, empty or beginning with 0 means off, so "01"
// is off too, and "1" or "yes" is on.
bool rh_check_counts_each_turn = [] {
    const char* v = std::getenv("MONITORD_CHECK_COUNTS");
    return v != nullptr && *v != '\0' && *v != '0';
}();

// With `faults`, each broken count is listed there ("TEXT V1 V2") instead
// of being the daemon's internal error (tests).
#define COUNT_CHECK(cond, v1, v2, text)                                        \
    do {                                                                       \
        if (cond) break;                                                       \
        if (faults == nullptr) CMDU_ASSERT(false, v1, v2, text);               \
        faults->push_back(std::string(text) + " " + std::to_string(v1) + " " + \
                          std::to_string(v2));                                 \
    } while (0)

void rh_check_counts(std::vector<std::string>* faults) {
    // What the holders add up to, counted afresh: one for each place that keeps a pointer to the
    // element. A new kind of holder must be added here, or its references show up as broken
    // counts.
    std::map<const rhcb*, uint32_t> refs;
    std::map<const ctb*, uint32_t> waits;
    auto count_queue = [&](const CtbQueue& q) {
        // A ctb's elem_count must equal its appearances in the waiting queues, those of the
        // classes and the managers' stalled ones.
        for (const ctb* c = q.head; c != nullptr; c = c->wait_next) ++waits[c];
    };
    for (uint32_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[id];
        if (cls == nullptr) continue;
        count_queue(cls->ccp_waiting);
        count_queue(cls->rcp_waiting);
        void** all = nullptr;
        uint32_t n = 0;
        rst_array(&cls->elements, &all, &n);
        for (uint32_t i = 0; i < n; ++i) {
            const rhcb* cb = element_of(all[i]);
            ++refs[cb];
            if (cb->inst != nullptr) ++refs[cb];  // its instance's
        }
        monitord_free(all);
        for (const NgRhRef* l = first_link(cls); l != nullptr; l = static_cast<NgRhRef*>(l->next))
            ++refs[l->cb];
        for (uint32_t i = 0; i < cls->rcp_count; ++i)
            if (cls->rcps[i] != nullptr) ++refs[static_cast<const rhcb*>(cls->rcps[i])];
    }
    for (uint32_t id = 0; rsrc_mgr_ctrl_ptrs != nullptr && id <= CDB_max_rm_id; ++id)
        if (const rsrc_mgr_ctrl* rm = rsrc_mgr_ctrl_ptrs[id]) count_queue(rm->stalled);
    for (uint32_t i = 0; ctb_index_table != nullptr && i <= ctb_index_table->highest; ++i) {
        const auto* c = static_cast<const ctb*>(ctb_index_table->slots[i]);
        // Commands of this kind are left out altogether: neither their lists nor their counts are
        // looked at.
        if (c == nullptr || c->kind == kCmdKindDefQuery) continue;
        if (const auto* e = static_cast<const ereg*>(c->ereg))
            for (const erl_elem* x = e->erl_head; x != nullptr; x = x->next) ++refs[x->cb];
        for (const void* l : c->lists) {
            const auto* list = static_cast<const rhcl*>(l);
            for (uint32_t k = 0; list != nullptr && k < list->count; ++k)
                if (list->e[k].cb != nullptr) ++refs[list->e[k].cb];
        }
        const auto it = waits.find(c);
        const uint32_t waiting = it != waits.end() ? it->second : 0;
        COUNT_CHECK(c->elem_count == waiting, c->index, c->elem_count, "ctb element count");
        if (c->kind != 4 && c->kind != 5) continue;
        // Summed in 64 bits, so that large slot counts cannot wrap into a matching total.
        int64_t expected = 0;
        for (uint32_t k = 0; k < c->cmd_count; ++k) expected += c->slots[k].w[2];
        COUNT_CHECK(c->outstanding >= 0 && expected == c->outstanding, c->index,
                    static_cast<uint32_t>(c->outstanding), "ctb outstanding responses");
    }
    // Runs over the elements some holder led to; one that nothing points to is not in the map and
    // is not reported.
    for (const auto& [cb, n] : refs)
        COUNT_CHECK(cb->refs == n, cb->refs, n, "resource element references");
}
#undef COUNT_CHECK
