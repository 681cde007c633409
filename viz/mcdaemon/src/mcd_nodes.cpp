// Node sets of the hub: bit maps per class and per event registration,
// sorted node range lists per command, the node ID hash over the domain
// tables, node IDs, numbers and names, the check of a resource handle's
// class and node, and the selection text that restricts a command to the
// local node and chosen varieties before it goes to a resource manager.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mcd_parts.h"
#include "qv/coding.h"

namespace {

constexpr uint32_t kHashEye = 0x4e494854;  // NIHT
constexpr uint32_t kHashBuckets = 1024;
// Bits 3 to 12 of a node ID choose the bucket: ten bits, shifted down by 3, give 0 to 1023, one
// for each of the 1024 buckets. ID 0x2008 masks to 0x0008 and lands in bucket 1, as does ID
// 0x0008. Mask, shift and bucket count must change together, or the index leaves the array.
constexpr uint64_t kHashMask = 0x0000000000001ff8ull;
constexpr int kHashShift = 3;
constexpr char kUnknownNode[] = "Unknown_Node_Name";

// One table serves the nodes of all domains. Each bucket heads a chain linked through the nodes'
// own hash_next, so the table holds pointers to nodes and allocates nothing per entry.
struct NodeIdHash {
    uint32_t eye;
    int shift;
    uint64_t mask;
    DcfgNode* buckets[kHashBuckets];
};
NodeIdHash* node_ID_hash_table;

// Zero words still count as one, so w[0] exists in any map sized here.
size_t nlm_bytes(int32_t words) {
    return offsetof(nlm, w) + sizeof(uint32_t) * (words ? words : 1);
}

// Gives the address of the class's map pointer, not the map, because adding a node may allocate or
// move the map and removing the last one frees it. A class ID without a control block is an
// assertion failure.
nlm** class_map(int management, uint16_t id) {
    MCD_ASSERT(rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id &&
                   rsrc_class_ctrl_ptrs[id] != nullptr,
               id, CDB_max_class_id, "class id");
    rsrc_class_ctrl* c = rsrc_class_ctrl_ptrs[id];
    return reinterpret_cast<nlm**>(management != 0 ? &c->dm_nlm : &c->sr_nlm);
}

template <typename F>
void each_class(uint16_t id, F f) {
    // kNoClass means every class that has a control block. Empty slots are skipped here, since
    // class_map would assert on them.
    if (id != mccdb::kNoClass) return f(id);
    for (uint32_t i = 0; rsrc_class_ctrl_ptrs != nullptr && i <= CDB_max_class_id; ++i)
        if (rsrc_class_ctrl_ptrs[i] != nullptr) f(static_cast<uint16_t>(i));
}

// A range list as plain ranges, and back.
std::vector<NodeRange> ranges_of(const ctb* c) {
    std::vector<NodeRange> v;
    // With kCtbSingleNode set, node_list is the node number itself stored in the pointer and must
    // not be dereferenced. A null list without the flag gives an empty vector.
    if (c->flags & kCtbSingleNode) {
        uint16_t n = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(c->node_list));
        v.push_back({n, n});
    } else if (c->node_list != nullptr) {
        auto* l = static_cast<const NodeRangeList*>(c->node_list);
        v.assign(l->r, l->r + l->count);
    }
    return v;
}

// An empty vector still gives an allocated list with count 0, which remove_node_from_node_list
// tells apart from a null one. The list is the caller's to free.
NodeRangeList* new_list(const std::vector<NodeRange>& v) {
    auto* l = static_cast<NodeRangeList*>(
        monitord_malloc_clear(node_range_list_bytes(static_cast<uint32_t>(v.size()))));
    l->count = static_cast<uint32_t>(v.size());
    std::copy(v.begin(), v.end(), l->r);
    return l;
}

// The nodes of `a` that are not in `b` (both sorted, no overlap).
std::vector<NodeRange> minus(const std::vector<NodeRange>& a, const std::vector<NodeRange>& b) {
    // Walks each range of `a` and emits the gaps that `b` leaves in it. With a = 1-10 and b = 3-4,
    // 8-12 it emits 1-2, moves first to 5, emits 5-7, moves first to 13 and stops, as 13 is past
    // 10.
    std::vector<NodeRange> out;
    size_t j = 0;
    for (NodeRange r : a) {
        // Kept in 32 bits because first becomes the end of a range plus one: after a range ending
        // at 65535 it must be 65536, not 0.
        uint32_t first = r.first;
        const uint32_t last = r.last;
        while (j < b.size() && b[j].last < first) ++j;
        // Scans with its own index and leaves j alone, since one range of `b` can reach into
        // several ranges of `a`.
        for (size_t k = j; k < b.size() && b[k].first <= last && first <= last; ++k) {
            if (b[k].first > first)
                out.push_back(
                    {static_cast<uint16_t>(first), static_cast<uint16_t>(b[k].first - 1)});
            first = static_cast<uint32_t>(b[k].last) + 1;
        }
        if (first <= last)
            out.push_back({static_cast<uint16_t>(first), static_cast<uint16_t>(last)});
    }
    return out;
}

const char* first_name(const DcfgNode* n) {
    // The result is never null: a missing node, an empty name list or a table kind other than 1, 3
    // and 4 gives the unknown-name text, so callers can measure and copy it unchecked.
    if (n == nullptr || n->name_count == 0 || n->names == nullptr || n->names[0] == nullptr)
        return kUnknownNode;
    switch (n->table_kind) {
        case 1:
        case 3:
        case 4:
            return n->names[0];
        default:
            return kUnknownNode;
    }
}

const DcfgNode* node_by_number(const DcfgDomain& d, uint32_t n) {
    // Null covers three cases alike: no number table, a number past its end and an empty slot.
    return d.by_number != nullptr && n < d.number_slots ? d.by_number[n] : nullptr;
}

}  // namespace

// ---- bit maps ----------------------------------------------------------------------------

int add_node_to_nlm(nlm** map, uint32_t n) {
    // Node n is bit n % 32 of word n / 32, so node 40 needs two words and is bit 8 of w[1]. The
    // map grows only as far as the highest node added.
    const int32_t need = static_cast<int32_t>(n / 32 + 1);
    if (*map == nullptr) {
        *map = static_cast<nlm*>(monitord_malloc_clear(nlm_bytes(need)));
        (*map)->words = need;
    } else if ((*map)->words < need) {
        *map = static_cast<nlm*>(
            monitord_realloc_clear(*map, nlm_bytes(need), nlm_bytes((*map)->words)));
        (*map)->words = need;
    }
    uint32_t& w = (*map)->w[n / 32];
    const uint32_t bit = 1u << (n % 32);
    // A node already present returns 0 before the count is touched, which keeps `bits` equal to
    // the number of bits set. remove_node_from_nlm relies on that to know when the map is empty.
    if (w & bit) return 0;
    w |= bit;
    ++(*map)->bits;
    return 1;
}

int check_node_in_nlm(const nlm* map, uint32_t n) {
    // A null map and a node beyond the last word both read as "not in the set", so callers need no
    // check of their own.
    return map != nullptr && n / 32 < static_cast<uint32_t>(map->words) &&
           (map->w[n / 32] & (1u << (n % 32))) != 0;
}

void remove_node_from_nlm(nlm** map, uint32_t n) {
    if (!check_node_in_nlm(*map, n)) return;
    (*map)->w[n / 32] &= ~(1u << (n % 32));
    // An emptied map is freed and its pointer cleared, so an empty set is a null pointer. The
    // registration sets depend on this, because they store that pointer back as 0.
    if (--(*map)->bits == 0) {
        monitord_free(*map);
        *map = nullptr;
    }
}

int add_node_to_reg_nlm(RegNodeSets* reg, uint32_t n, int kind) {
    MCD_ASSERT(reg != nullptr && (kind == 1 || kind == 2), static_cast<uint32_t>(kind), n,
               "registration node set");
    // A registration's field has three forms: 0 without the direct flag is the empty set, a bare
    // node number with the flag is a set of one, and anything else is a pointer to a map. Adding 5
    // stores 5 and sets the flag; adding 9 then builds a map with 5 and puts 9 into it.
    const uint32_t direct = kind == 1 ? kRegDirect1 : kRegDirect2;
    uintptr_t& field = reg->maps[kind - 1];
    if (reg->flags & direct) {
        if (field == n) return 0;
        nlm* m = nullptr;
        // The node held directly goes into the new map first; overwriting the field before that
        // would lose it.
        add_node_to_nlm(&m, static_cast<uint32_t>(field));
        reg->flags &= ~direct;
        field = reinterpret_cast<uintptr_t>(m);
    } else if (field == 0) {
        field = n;
        reg->flags |= direct;
        return 1;
    }
    nlm* m = reinterpret_cast<nlm*>(field);
    int rc = add_node_to_nlm(&m, n);
    // The pointer is stored back because growing the map may have moved it.
    field = reinterpret_cast<uintptr_t>(m);
    return rc;
}

void remove_node_from_reg_nlm(RegNodeSets* reg, uint32_t n, int kind) {
    MCD_ASSERT(reg != nullptr && (kind == 1 || kind == 2), static_cast<uint32_t>(kind), n,
               "registration node set");
    const uint32_t direct = kind == 1 ? kRegDirect1 : kRegDirect2;
    uintptr_t& field = reg->maps[kind - 1];
    if (reg->flags & direct) {
        if (field == n) {
            field = 0;
            reg->flags &= ~direct;
        }
        // Returns even when another node is held, as the field is then a number and must not reach
        // the map code below.
        return;
    }
    nlm* m = reinterpret_cast<nlm*>(field);
    // A map that shrinks to one node stays a map; there is no return to the direct form. When the
    // last node goes, m comes back null and the field becomes 0, the empty form.
    remove_node_from_nlm(&m, n);
    field = reinterpret_cast<uintptr_t>(m);
}

void add_node_to_class_nlm(int management, uint16_t class_id, uint32_t n) {
    each_class(class_id, [&](uint16_t id) { add_node_to_nlm(class_map(management, id), n); });
}

void remove_node_from_class_nlm(int management, uint16_t class_id, uint32_t n) {
    each_class(class_id, [&](uint16_t id) { remove_node_from_nlm(class_map(management, id), n); });
}

void assign_nodes_to_nlms(DcfgDomain* d) {
    // Does nothing until the class data is loaded, because the maps hang off the class control
    // blocks.
    if (!(monitord_flags & kFlagCdbLoaded) || d->by_number == nullptr) return;
    // Slot 0 and nodes numbered 0 are left out. DOM_SR nodes go to the sr_nlm map of every class,
    // nodes of other domains to dm_nlm. Running this again leaves the maps unchanged, as adding a
    // present node has no effect.
    for (uint32_t n = 1; n < d->number_slots; ++n)
        if (d->by_number[n] != nullptr && d->by_number[n]->node_number != 0)
            add_node_to_class_nlm(d->index == DOM_SR ? 0 : 1, mccdb::kNoClass,
                                  d->by_number[n]->node_number);
}

void nlm_assign_cluster_nodes() {
    for (DcfgDomain& d : cluster_domain_info)
        if (d.table_kind != 0) assign_nodes_to_nlms(&d);
}

uint32_t find_first_node_in_map_DD(uint16_t class_id) {
    const nlm* m = *class_map(1, class_id);
    MCD_ASSERT(m != nullptr && m->bits > 0, class_id, 0, "management-domain map empty");
    // The lowest node whose DOM_DD entry has status bit 0x1 wins; failing that, the highest node
    // in the map is returned. For nodes 2, 5 and 9 the answer is 5 if only 5 has the bit, and 9 if
    // none has it.
    uint32_t highest = 0;
    for (uint32_t n = 0; n < 32u * static_cast<uint32_t>(m->words); ++n) {
        if (!check_node_in_nlm(m, n)) continue;
        const DcfgNode* e = node_by_number(cluster_domain_info[DOM_DD], n);
        if (e != nullptr && (e->status & 0x1)) return n;
        highest = n;
    }
    return highest;
}

// ---- range lists ----------------------------------------------------------------------------

void nl_free_list(void* list) { monitord_free(list); }

int remove_node_from_node_list(ctb* c, uint32_t n) {
    // Returns 1 if the node was removed, 0 if it was not in the list and -1 if there is no list at
    // all.
    if (c->flags & kCtbSingleNode) {
        if (reinterpret_cast<uintptr_t>(c->node_list) != n) return 0;
        c->flags &= ~kCtbSingleNode;
        // Removing the only node leaves an allocated empty list rather than null, so a later call
        // answers 0 and not -1.
        c->node_list = new_list({});
        return 1;
    }
    if (c->node_list == nullptr) return -1;
    std::vector<NodeRange> v = ranges_of(c);
    auto it = std::find_if(v.begin(), v.end(),
                           [n](const NodeRange& r) { return r.first <= n && n <= r.last; });
    if (it == v.end()) return 0;
    NodeRange r = *it;
    it = v.erase(it);
    // The upper part goes in first and the lower part before it, which keeps the list sorted: 3-7
    // without 5 becomes 3-4, 6-7. The tests drop an empty part, so 3-7 without 3 gives just 4-7.
    if (r.last > n) it = v.insert(it, {static_cast<uint16_t>(n + 1), r.last});
    if (r.first < n) v.insert(it, {r.first, static_cast<uint16_t>(n - 1)});
    // The old list can go now, as ranges_of copied it, and it must go before node_list is
    // overwritten below.
    nl_free_list(c->node_list);
    // A remainder of one node returns to the single-node form: 4-5 without 5 stores the number 4
    // in the pointer and sets the flag.
    if (v.size() == 1 && v[0].first == v[0].last) {
        c->node_list = reinterpret_cast<void*>(static_cast<uintptr_t>(v[0].first));
        c->flags |= kCtbSingleNode;
    } else {
        c->node_list = new_list(v);
    }
    return 1;
}

void get_diff_node_lists(const ctb* c, const NodeRangeList* other, NodeRangeList** only_ctb,
                         NodeRangeList** only_other) {
    // Each output is null when its difference is empty, otherwise a new list owned by the caller.
    // A null `other` counts as an empty set, so all nodes of the command end up in only_ctb.
    const std::vector<NodeRange> a = ranges_of(c);
    std::vector<NodeRange> b;
    if (other != nullptr) b.assign(other->r, other->r + other->count);
    const std::vector<NodeRange> x = minus(a, b), y = minus(b, a);
    *only_ctb = x.empty() ? nullptr : new_list(x);
    *only_other = y.empty() ? nullptr : new_list(y);
}

// ---- node IDs and names ---------------------------------------------------------------------

void alloc_node_ID_hash_table() {
    // May be called repeatedly; node_ID_hash_insert does so each time, so the table appears with
    // the first node.
    if (node_ID_hash_table != nullptr) return;
    node_ID_hash_table = static_cast<NodeIdHash*>(monitord_malloc_clear(sizeof(NodeIdHash)));
    node_ID_hash_table->eye = kHashEye;
    node_ID_hash_table->shift = kHashShift;
    node_ID_hash_table->mask = kHashMask;
    MCD_TRACE_ID(TRC_DCFG, 1, 329, 1, kHashBuckets);
}

namespace {
DcfgNode** bucket_of(uint64_t id) {
    // Returns the address of the chain head so that insertion and removal can rewrite it. The
    // table must exist already.
    return &node_ID_hash_table->buckets[(id & kHashMask) >> kHashShift];
}
}  // namespace

void node_ID_hash_insert(DcfgNode* n) {
    alloc_node_ID_hash_table();
    // A node must not be inserted twice, since its single hash_next link would be overwritten and
    // could point to itself. Its node_id must not change while it is in the table, because removal
    // computes the bucket from it again.
    DcfgNode** b = bucket_of(n->node_id);
    n->hash_next = *b;
    *b = n;
}

void node_ID_hash_remove(DcfgNode* n) {
    if (node_ID_hash_table == nullptr) return;
    // Walks the links rather than the nodes, so the head of a chain needs no special case. Nodes
    // are compared by address because different domains can hold entries with the same ID.
    for (DcfgNode** p = bucket_of(n->node_id); *p != nullptr; p = &(*p)->hash_next) {
        if (*p == n) {
            *p = n->hash_next;
            n->hash_next = nullptr;
            return;
        }
    }
}

DcfgNode* get_nodeID_info_from_ID(const DcfgDomain* d, uint32_t low, uint32_t high) {
    if (d == nullptr || d->table_kind == 0 || node_ID_hash_table == nullptr) return nullptr;
    const uint64_t id = static_cast<uint64_t>(high) << 32 | low;
    // The table kind must match as well as the ID, as the chains mix nodes of all domains.
    for (DcfgNode* n = *bucket_of(id); n != nullptr; n = n->hash_next)
        if (n->node_id == id && n->table_kind == d->table_kind) return n;
    return nullptr;
}

uint16_t get_node_num_from_ID(const DcfgDomain* d, uint32_t low, uint32_t high) {
    const DcfgNode* n = get_nodeID_info_from_ID(d, low, high);
    // 0xffff stands for "no such node".
    return n != nullptr ? n->node_number : 0xffff;
}

const char* get_node_name_from_number(int domain_index, uint32_t n) {
    MCD_ASSERT(domain_index >= 0 && domain_index < DOM_COUNT, static_cast<uint32_t>(domain_index),
               n, "domain index");
    return first_name(node_by_number(cluster_domain_info[domain_index], n));
}

int cmp_local_node_name(const char* text) {
    // Follows strcmp: 0 is a match, 1 means that no local name fits or that text is null.
    for (const char* name : local_node_names)
        if (name != nullptr && text != nullptr && std::strcmp(name, text) == 0) return 0;
    return 1;
}

uint32_t xlate_node_ID_to_NNL(const lccb* s, const uint8_t* ids, uint8_t** names) {
    // The input is a count, then 64-bit IDs from offset 8. The output has a count, then an offset
    // and length pair per name from offset 8, then the strings. Offsets run from the start of the
    // block and lengths include the final NUL.
    const uint32_t count = qv::get_le32(ids);
    std::vector<const char*> out;
    const DcfgDomain* d = s->domain;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t id = qv::get_le64(ids + 8 + 8ull * i);
        const char* name = kUnknownNode;
        // Without a domain, or in a domain of table kind 3, only this node's own ID can be named.
        // An ID that stays unknown still gets an entry, so names and IDs correspond by position.
        if (d == nullptr) {
            if (id == node_ID && local_node_names[0] != nullptr) name = local_node_names[0];
        } else if (d->table_kind == 3) {
            if (id == node_ID) name = first_name(node_by_number(*d, s->node_number));
        } else {
            name = first_name(get_nodeID_info_from_ID(d, static_cast<uint32_t>(id),
                                                      static_cast<uint32_t>(id >> 32)));
        }
        out.push_back(name);
    }
    uint64_t size = 8 + 8ull * count;
    for (const char* n : out) size += std::strlen(n) + 1;
    // Rounded up to a multiple of 8: for "n1" and "n02" it is 8 + 16 + 3 + 4 = 31, so 32 bytes,
    // with the strings at offsets 24 and 27.
    size = (size + 7) & ~uint64_t{7};
    auto* b = static_cast<uint8_t*>(monitord_malloc_clear(static_cast<size_t>(size)));
    qv::put_le32(b, count);
    uint32_t at = 8 + 8 * count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t len = static_cast<uint32_t>(std::strlen(out[i]) + 1);
        qv::put_le32(b + 8 + 8 * i, at);
        qv::put_le32(b + 12 + 8 * i, len);
        std::memcpy(b + at, out[i], len);
        at += len;
    }
    *names = b;
    return static_cast<uint32_t>(size);
}

void update_local_node_names(DcfgDomain* d, const char* name) {
    for (uint32_t i = 0; idxctrl_log_conn_cb != nullptr && i <= idxctrl_log_conn_cb->highest; ++i) {
        lccb* s = lccb_for_lcid(static_cast<uint16_t>(i));
        if (s == nullptr || s->domain != d) continue;
        // In DOM_SR each session of the domain takes the new name, in DOM_DD only those with a
        // descriptor. In other domains the sessions without one get the name of their own node
        // number, and `name` is not used.
        if (d->index == DOM_SR) {
            s->node_name = name;
        } else if (d->index == DOM_DD) {
            if (s->fd >= 0) s->node_name = name;
        } else if (s->fd < 0) {
            s->node_name = get_node_name_from_number(DOM_MN, s->node_number);
        }
    }
}

// ---- resource handles -------------------------------------------------------------------------

uint32_t check_resource_handle(const qv_resource_handle_t* h, uint16_t* class_id, ced** error,
                               const char* locale, const DcfgDomain* domain) {
    // The low 13 bits of the first header half are the class ID and bit 0x4000 asks for the node
    // check: 0x4012 is class 0x12 with a node to verify. class_id is written even when the handle
    // is rejected.
    const uint16_t head = h->header_halves[0];
    *class_id = head & 0x1FFF;
    bool bad = rsrc_class_ctrl_ptrs == nullptr || *class_id > CDB_max_class_id ||
               rsrc_class_ctrl_ptrs[*class_id] == nullptr;
    // The node is looked up only if the caller gave a domain. id2 is the low half of the node ID
    // and id1 the high half.
    if (!bad && domain != nullptr && (head & 0x4000) &&
        get_nodeID_info_from_ID(domain, h->id.id2, h->id.id1) == nullptr)
        bad = true;
    if (!bad) return 0;
    if (error != nullptr) *error = mcp_make_ced(locale, 93, "");
    return 0x3002c;
}

// ---- selection prefixes
// ---------------------------------------------------------------------------

namespace {

const CdbPattr* pattr_by_id(const rsrc_class_ctrl* c, uint32_t id) {
    for (uint32_t i = 0; i < c->head.counts[mccdb::kPattrRsrc]; ++i)
        if (c->rsrc_pattrs[i].attr_id == id) return &c->rsrc_pattrs[i];
    return nullptr;
}

}  // namespace

const char* map_id_to_name(void* context, uint32_t id, int32_t field, qv_data_type_t type) {
    // Called back by cu_expand_expr_1 for each name it prints. A negative field asks for the
    // attribute's name, any other for the name of that element of its structured data.
    auto* x = static_cast<SelectContext*>(context);
    const CdbPattr* a = nullptr;
    bool type_ok = false;
    if (id == kNodeNameListId) {
        // The node names stand for the node IDs they translate to: the
        // class's NodeIDs attribute, which a peer-domain selection (no
        // locator part) names too.
        a = x->rclass != nullptr && x->rclass->nodeids_id >= 0
                ? pattr_by_id(x->rclass, static_cast<uint32_t>(x->rclass->nodeids_id))
                : x->locator;
        // Character types are accepted too, because the selection still carries node names while
        // the attribute found holds IDs.
        type_ok = a != nullptr && (static_cast<uint32_t>(type) == a->data_type ||
                                   type == QV_CHAR_PTR || type == QV_CHAR_PTR_ARRAY);
    } else {
        a = pattr_by_id(x->rclass, id);
        type_ok = a != nullptr && static_cast<uint32_t>(type) == a->data_type;
    }
    if (field < 0) {
        MCD_ASSERT(type_ok, id, static_cast<uint32_t>(type), "attribute of a selection");
        return a->name;
    }
    MCD_ASSERT(a != nullptr && a->sd != nullptr && static_cast<uint32_t>(field) < a->sd->count &&
                   a->sd->elements[field].data_type == static_cast<uint32_t>(type),
               id, static_cast<uint32_t>(field), "field of a selection");
    return a->sd->elements[field].name;
}

// Node names to node IDs: a node group gives its members, a node name its
// node; without a domain a local host name gives this node.
int translate_value(void* context, uint32_t id, int32_t field, qv_data_type_t type,
                    qv_value_t value, qv_data_type_t* new_type, qv_value_t* new_value) {
    auto* x = static_cast<SelectContext*>(context);
    MCD_ASSERT(id == kNodeNameListId && field == -1, id, static_cast<uint32_t>(field),
               "translated value");
    // One name and an array of names are brought into the same form here. The resulting IDs may
    // repeat, for instance when a node is named both directly and through its group.
    std::vector<const char*> names;
    if (type == QV_CHAR_PTR) {
        names.push_back(value.ptr_char);
    } else {
        MCD_ASSERT(type == QV_CHAR_PTR_ARRAY && value.ptr_array != nullptr,
                   static_cast<uint32_t>(type), 0, "translated value type");
        for (uint32_t i = 0; i < value.ptr_array->element_count; ++i)
            names.push_back(value.ptr_array->elements[i].ptr_char);
    }
    uint32_t room = 16, used = 0;
    auto* ids = static_cast<qv_array_t*>(
        monitord_malloc_clear(offsetof(qv_array_t, elements) + sizeof(qv_value_t) * room));
    // Captures by reference because growing the array may move it, and the code after the loop
    // must see the new address and count.
    auto add = [&](uint64_t node) {
        if (used == room) {
            room += 16;
            ids = static_cast<qv_array_t*>(
                monitord_realloc(ids, offsetof(qv_array_t, elements) + sizeof(qv_value_t) * room));
        }
        ids->elements[used++].val_uint64 = node;
    };
    for (const char* name : names) {
        if (name == nullptr) continue;
        if (x->domain == nullptr) {
            if (cmp_local_node_name(name) == 0) add(node_ID);
            continue;
        }
        // Groups are searched before nodes, so a group hides a node of the same name. k goes in as
        // the key and, on a result of 1, comes back pointing to the entry found.
        DcfgNodeGroup key{nullptr, name, 0, nullptr};
        void* k = &key;
        if (rst_find(&x->domain->groups, &k) == 1) {
            auto* g = static_cast<DcfgNodeGroup*>(k);
            for (uint32_t i = 0; i < g->count; ++i)
                if (g->members[i] != nullptr) add(g->members[i]->node_id);
            continue;
        }
        NodeNameBlock nk{const_cast<char*>(name), 0};
        k = &nk;
        if (rst_find(&x->domain->names, &k) == 1) {
            auto* b = static_cast<NodeNameBlock*>(k);
            if (b->w != 0) add(reinterpret_cast<const DcfgNode*>(b->w)->node_id);
        }
    }
    if (used == 0) add(~uint64_t{0});  // matches no node
    // Set after the filler ID above, so the array never goes out with zero elements. free_value
    // releases it later.
    ids->element_count = used;
    *new_type = QV_UINT64_ARRAY;
    new_value->ptr_array = ids;
    return 0;
}

void free_value(void*, qv_data_type_t type, qv_value_t* value) {
    // Accepts only what translate_value hands out, which is always a 64-bit ID array.
    MCD_ASSERT(type == QV_UINT64_ARRAY, static_cast<uint32_t>(type), 0, "translated value type");
    monitord_free(value->ptr_array);
    value->ptr_array = nullptr;
}

char* alloc_select_str_buf(DcfgDomain* domain, const void* selection, uint32_t marker,
                           const rsrc_class_ctrl* rclass, const CdbPattr* locator,
                           uint64_t variety_mask, uint32_t highest_variety) {
    // The result has the form (locator test) && (Variety test) && (selection), with absent parts
    // left out. Each test added to the prefix ends in " && ", which the code at the end counts on.
    std::string prefix;
    char part[512];
    if (locator != nullptr) {
        // A locator that is not an array of 64-bit IDs is compared with the node number in
        // decimal. Otherwise DOM_MN gets the literal word __NodeID and the rest this node's ID in
        // hex.
        if (locator->data_type != QV_UINT64_ARRAY) {
            std::snprintf(part, sizeof part, "(%s |< {%d}) && ", locator->name, node_number_SR);
        } else if (domain == &cluster_domain_info[DOM_MN]) {
            std::snprintf(part, sizeof part, "(%s |< {__NodeID}) && ", locator->name);
        } else {
            std::snprintf(part, sizeof part, "(%s |< {0x%016llx}) && ", locator->name,
                          static_cast<unsigned long long>(node_ID));
        }
        prefix += part;
    }
    if (variety_mask != 0) {
        std::string v = "(Variety |< {";
        // Variety n is bit n - 1 of the mask, so nothing above 64 can be represented. The cap also
        // keeps the shifts below 64, beyond which they are undefined.
        const uint32_t top = std::min<uint32_t>(highest_variety, 64);
        for (uint32_t first = 1; first <= top;) {
            if (!(variety_mask & (1ull << (first - 1)))) {
                ++first;
                continue;
            }
            uint32_t last = first;
            while (last + 1 <= top && (variety_mask & (1ull << last))) ++last;
            // Runs of three or more become a range, shorter ones are listed: mask 0x17 with a
            // highest variety of 8 gives {1..3,5}.
            if (last == first) {
                std::snprintf(part, sizeof part, "%u,", first);
            } else if (last == first + 1) {
                std::snprintf(part, sizeof part, "%u,%u,", first, last);
            } else {
                std::snprintf(part, sizeof part, "%u..%u,", first, last);
            }
            v += part;
            first = last + 1;
        }
        // Tests for the comma because no bit may lie at or below the highest variety; the set is
        // then written as {}.
        if (v.back() == ',') v.pop_back();
        prefix += v + "}) && ";
    }
    std::string text;
    bool have_text = false;
    // The marker decides how `selection` is read: as a compiled expression or as plain text. Null
    // or empty text counts as no selection, which is allowed only if there is a prefix.
    if (marker == kCompiledSelection) {
        MCD_ASSERT(selection != nullptr, 0, 0, "compiled selection");
        SelectContext x{domain, rclass, locator};
        char* expanded = nullptr;
        int rc = cu_expand_expr_1(static_cast<const cu_expr_t*>(selection), map_id_to_name,
                                  translate_value, free_value, &x, &expanded, &monitord_mem_funcs);
        MCD_ASSERT(rc == 0 && expanded != nullptr, static_cast<uint32_t>(rc), 0,
                   "cu_expand_expr_1");
        text = expanded;
        monitord_free(expanded);
        have_text = true;
    } else if (selection != nullptr && *static_cast<const char*>(selection) != '\0') {
        text = static_cast<const char*>(selection);
        have_text = true;
    }
    MCD_ASSERT(have_text || !prefix.empty(), 0, 0, "selection without text or prefix");
    std::string out;
    if (prefix.empty()) {
        out = text;
    } else if (have_text) {
        // The parentheses keep the selection whole: without them, in P && a || b, the b would
        // match outside the prefix's limits.
        out = prefix + "(" + text + ")";
    } else {
        // Cuts the four characters of the trailing " && ", which has nothing to join here.
        out = prefix.substr(0, prefix.size() - 4);
    }
    // The caller owns the returned copy and must free it.
    return monitord_strdup(out.c_str());
}
