// The generic define and undefine of a resource class with a class
// definition and a version object: the request's values checked against the
// definition, completed (handle, type, variety, node list) and recorded as
// versioned updates of the "Resources" table, aggregates with one fixed
// constituent per node of their list.
#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "RMGeneric.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrorList.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

namespace telk_rmf {

namespace {

const char kFile[] = "SDK/rmf/RMDefine";

// The RCCP's attribute ids (getAttrId) used here.
enum { kAgg = 0, kNodes = 1, kVariety = 2, kRH = 3, kName = 4, kType = 6 };

// kRmNoAttr marks an attribute the class doesn't define. Ask here before using an id from
// getAttrId as an index, because the id is used directly as a position in pPersResAttrs and in the
// row.
bool Has(unsigned short id) { return id != kRmNoAttr; }

// A node list of the framework's own: freed at the end of the request.
struct NodeList {
    std::vector<unsigned char> mem;
    // Points into mem, so the list is valid only as long as this object. A copied NodeList would
    // still point at the source's buffer; where a list must outlive its block, the code therefore
    // holds it through a unique_ptr.
    qv_array_t* array = nullptr;
    explicit NodeList(const std::vector<uint64_t>& nodes) {
        // qv_array_t ends in its elements, so header and values share one block. An empty list
        // still gets room for one element but has element_count 0; three nodes take the header
        // plus 3 * sizeof(qv_value_t).
        mem.resize(offsetof(qv_array_t, elements) +
                   (nodes.empty() ? 1 : nodes.size()) * sizeof(qv_value_t));
        array = reinterpret_cast<qv_array_t*>(mem.data());
        array->element_count = static_cast<uint32_t>(nodes.size());
        array->pad = 0;
        for (size_t i = 0; i < nodes.size(); ++i) array->elements[i].val_uint64 = nodes[i];
    }
};

// Copies the values out, so the caller can free the array straight afterwards. A null array gives
// an empty list, the same result as an array without elements.
std::vector<uint64_t> NodesOf(const qv_array_t* a) {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i)
        out.push_back(a->elements[i].val_uint64);
    return out;
}

// Makes a new handle bound to the given node: first a resource id generated for that node, then a
// handle of the class with the fixed flag set. Either failure is thrown as RMOperError, so a
// returned handle is usable.
qv_resource_handle_t FixedHandle(uint64_t node, unsigned short classId) {
    qv_resource_id_t id{};
    int rc = cu_gen_rsrc_ids_for_specified_node_1(node, &id, 1);
    if (rc != 0)
        throw RMOperError("RMRccp::defineResource", __LINE__, kFile,
                          "cu_gen_rsrc_ids_for_specified_node", rc);
    qv_resource_handle_t h{};
    rc = cu_mk_resource_handle_1(&h, id, classId, 1);
    if (rc != 0)
        throw RMOperError("RMRccp::defineResource", __LINE__, kFile, "cu_mk_resource_handle", rc);
    return h;
}

// Null and the library's invalid handle count alike as "no handle". The row stores the invalid
// handle, not null, when a resource belongs to no aggregate.
bool IsInvalid(const qv_resource_handle_t* h) {
    return h == nullptr || memcmp(h, cu_ptr_invld_rsrc_hndl_1, sizeof *h) == 0;
}

void SetEntry(rm_attribute_value_t& e, qv_data_type_t type, qv_value_t v) {
    e.rm_data_type = type;
    e.rm_value = v;
}

// The client's message locale of a request, or null.
template <typename Resp>
char* LocaleOf(Resp* resp) {
    char* locale = nullptr;
    if (resp != nullptr && resp->getClientLocale(RM_LOCALE_CATEGORY, 5, &locale) != 0)
        locale = nullptr;
    return locale;
}

}  // namespace

// The constituents of an aggregate: the rows whose "AggregateResource" is
// its handle, from the cached copy's index of that column (a select would
// look at every row of the class).
std::vector<qv_resource_handle_t> RMConstituentsOf(RMBaseTable* t,
                                                   qv_resource_handle_t* aggregate) {
    // The cached copy answers without a selection. Any other table type takes the slower path
    // below, which returns the same kind of list.
    if (auto* cached = dynamic_cast<RMCachedTable*>(t))
        return cached->rowsWithHandle("AggregateResource", aggregate);
    std::vector<qv_resource_handle_t> out;
    RMSelection sel;
    char* col[] = {const_cast<char*>("ResourceHandle")};
    sel.table = t->select(col, 1, "AggregateResource == $RH", aggregate);
    const unsigned rows = sel.rows();
    for (unsigned r = 0; r < rows; ++r) {
        qv_value_t v{};
        sel.table->getFieldByIndex(r, col[0], &v);
        // The handle is copied before the field's allocated value is freed, so the result depends
        // neither on the selection nor on the table's memory.
        if (v.ptr_rsrc_handle != nullptr) out.push_back(*v.ptr_rsrc_handle);
        free(v.ptr_rsrc_handle);
    }
    return out;
}

// Frees a value's indirect data only if neither side still owns it: the pointer must differ from
// ownCopy and from the pointer in the caller's value. Values that aren't of a pointer type are
// left alone, since their union holds no address. After the free the pointer is cleared, so a
// second call does nothing.
void freeIndirectData(rm_attribute_value_t* value, char* ownCopy,
                      rm_attribute_value_t* callerValue) {
    if (value == nullptr || !RMIsPointerType(value->rm_data_type)) return;
    void* p = value->rm_value.ptr_char;
    if (p == nullptr || p == ownCopy) return;
    if (callerValue != nullptr && callerValue->rm_value.ptr_char == p) return;
    free(p);
    value->rm_value.ptr_char = nullptr;
}

// ---- validation -----------------------------------------------------------------------

int RMRccp::validateDefineParmsCommon(RMClassDef* def, qv_structured_data_t*,
                                      rm_attribute_value_t* values, unsigned int count,
                                      cu_error_t** err) {
    // A null def means the class's own definition; if there is none either, the request fails with
    // 0x1000C. On success the result is 0 and *err stays null, on failure it is -1 with *err set.
    if (def == nullptr) def = getClassDef();
    *err = nullptr;
    if (def == nullptr) {
        *err = RMMakeError(0x1000C);
        return -1;
    }
    // One flag per persistent attribute, used twice: to catch a repeated attribute in the first
    // loop and a missing required one in the second.
    std::vector<bool> seen(def->persResAttrCount, false);
    for (unsigned i = 0; i < count; ++i) {
        const int id = values[i].rm_attribute_id;
        // This range check has to come first, as the id then indexes seen and pPersResAttrs. With
        // 7 persistent attributes, ids 0 to 6 pass, while -1 and 7 give 0x10006.
        if (id < 0 || static_cast<unsigned>(id) >= def->persResAttrCount) {
            *err = RMMakeError(0x10006);
            return -1;
        }
        if (seen[id]) {
            *err = RMMakeError(0x18004, def->pPersResAttrs[id].pName);
            return -1;
        }
        seen[id] = true;
        // The type must match the definition exactly, with no conversion. Later code reads the
        // value's union member by the attribute's declared type and relies on this.
        if (values[i].rm_data_type != def->pPersResAttrs[id].dataType) {
            *err = RMMakeError(0x10014);
            return -1;
        }
        if (RMAttrBit(def->pInvAttrList, static_cast<unsigned>(id))) {
            *err = RMMakeError(0x10006);
            return -1;
        }
    }
    // Missing required attributes can be found only after the whole request has been read. The
    // error names the first one in definition order, not in request order.
    for (unsigned a = 0; a < def->persResAttrCount; ++a) {
        if (RMAttrBit(def->pReqdAttrList, a) && !seen[a]) {
            *err = RMMakeError(0x18006, def->pPersResAttrs[a].pName);
            return -1;
        }
    }
    return 0;
}

// Checks a name's form and then whether it clashes with a stored row. Each check depends on a bit
// in the class properties: 0x20 for the form, 1 for uniqueness. Returns 0 if the name may be used,
// or if the class has no name attribute; otherwise -1 with *err set.
int RMRccp::validateName(RMClassDef* def, const char* name, unsigned int notFixed,
                         unsigned long long nodeId, const qv_resource_handle_t* aggregate,
                         cu_error_t** err) {
    if (def == nullptr) def = getClassDef();
    *err = nullptr;
    if (def == nullptr) {
        *err = RMMakeError(0x1000C);
        return -1;
    }
    if (!Has(getAttrId(kName))) return 0;
    const char* n = name ? name : "";
    if (def->properties & 0x20) {
        // An empty name counts as blank because the loop never runs, so "" and "  " are both
        // refused with 0x18025, as is a name with a single or double quote.
        bool blank = true;
        for (const char* c = n; *c; ++c) blank = blank && isspace(static_cast<unsigned char>(*c));
        if (blank || strchr(n, '"') != nullptr || strchr(n, '\'') != nullptr) {
            *err = RMMakeError(0x18025, n);
            return -1;
        }
    }
    if ((def->properties & 1) == 0 || getResourceTable() == nullptr) return 0;
    // A name no row holds clashes with none: the copy's index tells without
    // a look at every row (which made a define cost the size of its class).
    if (auto* cached = dynamic_cast<RMCachedTable*>(getResourceTable()))
        if (cached->countRowsWithText("Name", n) == 0) return 0;
    // The name reaches the selection only as an escaped literal ($S): a
    // quote in it neither ends the literal nor adds a condition.
    RMSelection sel;
    char* col[] = {const_cast<char*>("ResourceHandle")};
    // Rows of the given aggregate are left out, since constituents carry the same name as their
    // aggregate and would otherwise count as a clash. Without an aggregate, any row with the name
    // is selected.
    if (notFixed != 0 && Has(getAttrId(kAgg)) && aggregate != nullptr)
        sel.table = getResourceTable()->select(col, 1, "(Name == $S) && (AggregateResource != $RH)",
                                               n, aggregate);
    else
        sel.table = getResourceTable()->select(col, 1, "Name == $S", n);
    const unsigned rows = sel.rows();
    bool clash = false;
    if (notFixed != 0) {
        clash = rows > 0;
    } else {
        // A fixed resource may share its name with fixed resources on other nodes. For node 7, a
        // row fixed on node 9 is no clash, but a row fixed on node 7 is, and so is a row that
        // isn't fixed at all.
        for (unsigned i = 0; i < rows && !clash; ++i) {
            qv_value_t v{};
            sel.table->getFieldByIndex(i, col[0], &v);
            const qv_resource_handle_t* h = v.ptr_rsrc_handle;
            clash =
                h != nullptr && (!cu_rsrc_is_fixed_1(h) || cu_get_resource_node_id_1(h) == nodeId);
            free(v.ptr_rsrc_handle);
        }
    }
    sel.close();
    if (clash) {
        *err = RMMakeError(0x18024, n);
        return -1;
    }
    return 0;
}

// ---- aggregates -----------------------------------------------------------------------

void addNodeIdToAggregate(RMRccp* rccp, qv_resource_handle_t* aggregate,
                          unsigned long long nodeId) {
    // Adds a node to the stored list of an aggregate and queues the change; the caller runs
    // doUpdates. Classes without a node list attribute have nothing to keep up to date, so the
    // call then does nothing.
    const unsigned short nodesId = rccp->getAttrId(kNodes);
    RMClassDef* def = rccp->getClassDef();
    if (!Has(nodesId) || def == nullptr) return;
    qv_value_t key, v{};
    key.ptr_rsrc_handle = aggregate;
    rccp->getResourceTable()->getFieldByKey(
        key, QV_RSRC_HANDLE_PTR, const_cast<char*>(def->pPersResAttrs[nodesId].pName), &v);
    std::vector<uint64_t> nodes = NodesOf(v.ptr_array);
    free(v.ptr_array);
    // A node already listed queues no change, so the list holds it once however many constituents
    // are added there. From {3, 5}, adding 5 changes nothing and adding 8 gives {3, 5, 8}.
    for (uint64_t n : nodes)
        if (n == nodeId) return;
    nodes.push_back(nodeId);
    NodeList list(nodes);
    rm_attribute_value_t e{};
    e.rm_attribute_id = nodesId;
    e.rm_data_type = QV_UINT64_ARRAY;
    e.rm_value.ptr_array = list.array;
    rccp->getVerUpd()->chgResource(static_cast<unsigned>(rccp->getObjectId()), aggregate, &e, 1,
                                   nullptr);
}

// Derives an aggregate's node list afresh from its constituents in the table. The handles in
// removed are passed separately because their deletion is only queued at this point and the table
// still returns their rows.
void rebuildNodeIdList(RMRccp* rccp, qv_resource_handle_t* aggregate,
                       qv_resource_handle_t** removed, unsigned int count) {
    const unsigned short nodesId = rccp->getAttrId(kNodes);
    RMClassDef* def = rccp->getClassDef();
    RMBaseTable* t = rccp->getResourceTable();
    if (!Has(nodesId) || def == nullptr || t == nullptr) return;
    // An aggregate that is no longer stored has no list to rebuild.
    try {
        qv_value_t key, v{};
        key.ptr_rsrc_handle = aggregate;
        // Only the lookup matters, not its value: getFieldByKey throws if the key has no row, and
        // the handler below then returns without queuing a change.
        t->getFieldByKey(key, QV_RSRC_HANDLE_PTR, const_cast<char*>("ResourceHandle"), &v);
        free(v.ptr_rsrc_handle);
    } catch (abi::__forced_unwind&) {
        // Thread cancellation in glibc unwinds with this exception type. It must be passed on,
        // because a handler that ends it makes the process abort.
        throw;
    } catch (std::exception&) {
        return;
    }
    // In the key's order, as a selection of them gives them: the list keeps
    // its order.
    std::vector<qv_resource_handle_t> constituents = RMConstituentsOf(t, aggregate);
    std::sort(constituents.begin(), constituents.end(),
              [](const qv_resource_handle_t& x, const qv_resource_handle_t& y) {
                  return cu_rsrc_hndl_cmp_1(&x, &y) < 0;
              });
    std::vector<uint64_t> nodes;
    for (qv_resource_handle_t& h : constituents) {
        bool skip = false;
        // The comparison is by handle, not by node, so a node stays listed while another
        // constituent on it remains. With constituents on nodes 3, 5 and 5, removing the first one
        // on 5 still gives {3, 5}; removing both gives {3}.
        for (unsigned k = 0; k < count && !skip; ++k)
            skip = cu_rsrcs_are_same_1(&h, removed[k]) != 0;
        if (skip) continue;
        const uint64_t node = cu_get_resource_node_id_1(&h);
        bool listed = false;
        for (uint64_t n : nodes) listed = listed || n == node;
        if (!listed) nodes.push_back(node);
    }
    NodeList list(nodes);
    rm_attribute_value_t e{};
    e.rm_attribute_id = nodesId;
    e.rm_data_type = def->pPersResAttrs[nodesId].dataType;
    e.rm_value.ptr_array = list.array;
    rccp->getVerUpd()->chgResource(static_cast<unsigned>(rccp->getObjectId()), aggregate, &e, 1,
                                   nullptr);
}

// Groups removed constituents by aggregate so that each node list is rebuilt once. The aggregate's
// handle is copied into the entry, but for a constituent only the pointer is kept, so the caller's
// handle array must outlive the list.
void addRHToAggregateList(AggListEntry** list, qv_resource_handle_t* aggregate,
                          qv_resource_handle_t* constituent) {
    AggListEntry* e = *list;
    while (e != nullptr && !cu_rsrcs_are_same_1(&e->aggregate, aggregate)) e = e->next;
    if (e == nullptr) {
        // calloc leaves count at 0. The entry is linked into the list only after its second
        // allocation succeeds, so a failure here leaves the list as it was.
        e = static_cast<AggListEntry*>(calloc(1, sizeof(AggListEntry)));
        if (e == nullptr)
            throw RMOperError("addRHToAggregateList", __LINE__, kFile, "malloc", errno);
        e->removed = static_cast<qv_resource_handle_t**>(malloc(8 * sizeof(qv_resource_handle_t*)));
        if (e->removed == nullptr) {
            free(e);
            throw RMOperError("addRHToAggregateList", __LINE__, kFile, "malloc", errno);
        }
        e->aggregate = *aggregate;
        e->capacity = 8;
        e->next = *list;
        *list = e;
    }
    if (e->count == e->capacity) {
        // The capacity is an unsigned short that doubles from 8. Doubling 0x8000 would give
        // 0x10000, which no longer fits and would be stored as 0, so growth stops with ENOMEM
        // instead.
        if (e->capacity >= 0x8000)
            throw RMOperError("addRHToAggregateList", __LINE__, kFile, "realloc", ENOMEM);
        auto* grown = static_cast<qv_resource_handle_t**>(
            realloc(e->removed, 2u * e->capacity * sizeof(qv_resource_handle_t*)));
        if (grown == nullptr)
            throw RMOperError("addRHToAggregateList", __LINE__, kFile, "realloc", errno);
        // Assigned only after the null check: when realloc fails, the old block is still valid and
        // remains in the entry, where freeAggregateList releases it.
        e->removed = grown;
        e->capacity = static_cast<unsigned short>(e->capacity * 2);
    }
    e->removed[e->count++] = constituent;
}

void freeAggregateList(AggListEntry** list) {
    // The list ends up null, so a second call does nothing. undefineResources depends on this when
    // doUpdates throws after the list was already freed. The constituent handles themselves aren't
    // freed here, as the entries don't own them.
    while (*list != nullptr) {
        AggListEntry* e = *list;
        *list = e->next;
        free(e->removed);
        free(e);
    }
}

// ---- define -----------------------------------------------------------------------------

void RMRccp::defineResource(RMDefineResourceResponse* resp, qv_structured_data_t* options,
                            rm_attribute_value_t* values, unsigned int count) {
    RMVerUpd* vu = getVerUpd();
    // Taken before anything is read and held until return, so the name check, the reads of an
    // aggregate's node list and the queued updates fall under one lock.
    RMVerUpdWrLock wr(vu);
    RMClassDef* def = getClassDef();
    cu_error_t* err = nullptr;
    qv_resource_handle_t handle{};
    bool defined = false;
    // Values the framework makes live here until the answer is given.
    std::vector<std::unique_ptr<NodeList>> lists;
    std::vector<std::unique_ptr<qv_resource_handle_t>> handles;
    try {
        const bool inCluster = strcmp(getRmcp()->getClusterName(), "IW") != 0;
        // "Local" means that only fixed resources (type 0) can be defined: either the class says
        // so with property bit 2, or the cluster name is "IW", which stands for not being in a
        // cluster.
        const bool local = (def != nullptr && (def->properties & 2)) || !inCluster;
        const unsigned short agg = getAttrId(kAgg), nodesId = getAttrId(kNodes),
                             varietyId = getAttrId(kVariety), rh = getAttrId(kRH),
                             nameId = getAttrId(kName), typeId = getAttrId(kType);
        auto fail = [&](int code) { err = RMMakeError(code); };
        if (def == nullptr || vu == nullptr) {
            fail(0x1000C);
        } else if (validateDefineParmsCommon(def, options, values, count, &err) == 0) {
            const unsigned nPers = def->persResAttrCount;
            // The full row, with one slot per persistent attribute and the attribute id as index.
            // QV_UNKNOWN marks a slot the request didn't fill, which is what given() tests.
            // Pointer values copied from the request still point to the caller's data.
            std::vector<rm_attribute_value_t> row(nPers);
            for (unsigned i = 0; i < nPers; ++i) row[i] = {static_cast<int>(i), QV_UNKNOWN, {}};
            for (unsigned i = 0; i < count; ++i) row[values[i].rm_attribute_id] = values[i];
            auto given = [&](unsigned short id) {
                return Has(id) && row[id].rm_data_type != QV_UNKNOWN;
            };
            auto firstDefault = [&](unsigned short id, unsigned fallback) {
                const void* dv = def->pPersResAttrs[id].pDefaultValue;
                return dv != nullptr && def->pPersResAttrs[id].numDefaults > 0
                           ? *static_cast<const uint32_t*>(dv)
                           : fallback;
            };
            unsigned variety = 1;
            if (given(varietyId))
                variety = row[varietyId].rm_value.val_uint32;
            else if (Has(varietyId))
                variety = firstDefault(varietyId, 1);
            unsigned type;
            if (given(typeId)) {
                type = row[typeId].rm_value.val_uint32;
                // A local class accepts only 0. Otherwise a class with a node list accepts any
                // type but 4, and a class without one accepts only 4.
                if (local ? type != 0 : (Has(nodesId) ? type == 4 : type != 4)) fail(0x18029);
            } else if (local) {
                type = 0;
            } else {
                // The class's own default wins over the fallback, which is 1 for a class with a
                // node list and 4 for one without.
                type = Has(typeId) ? firstDefault(typeId, Has(nodesId) ? 1 : 4)
                                   : (Has(nodesId) ? 1 : 4);
            }
            // The class's own hook may change variety and type through the pointers, so it runs
            // before either is used. Its return value isn't looked at: a refusal counts only if
            // err is set.
            if (err == nullptr)
                validateDefineParms(row.data(), nPers, options, &err,
                                    Has(varietyId) ? &variety : nullptr, &type);
            bool constituent = false;
            qv_resource_handle_t* aggHandle = nullptr;
            if (err == nullptr && given(agg) && !IsInvalid(row[agg].rm_value.ptr_rsrc_handle)) {
                aggHandle = row[agg].rm_value.ptr_rsrc_handle;
                // An aggregate and its constituents share one table, so an aggregate handle of
                // another class is refused.
                if (cu_get_resource_class_id_1(aggHandle) != getResourceClassId()) fail(0x10008);
                constituent = true;
            }
            bool haveHandle = false;
            if (err == nullptr && given(rh) && !IsInvalid(row[rh].rm_value.ptr_rsrc_handle)) {
                handle = *row[rh].rm_value.ptr_rsrc_handle;
                haveHandle = true;
            }
            // Tested after the hook because the hook may have changed the type. A constituent must
            // be fixed; in a cluster the default type is usually not 0, so a request that names an
            // aggregate normally has to give type 0 itself.
            if (err == nullptr && (local || constituent) && type != 0) fail(0x18029);
            if (err == nullptr && (def->properties & 4) &&
                ((type == 4 && Has(nodesId)) || (type != 4 && !Has(nodesId))))
                fail(0x18029);
            std::vector<uint64_t> nodes;
            const bool withNodes = Has(nodesId) && type != 4;
            if (err == nullptr && withNodes) {
                if (given(nodesId)) {
                    nodes = NodesOf(row[nodesId].rm_value.ptr_array);
                    // A fixed resource lives on exactly one node, so a given list of none or of
                    // two nodes is refused with 0x1802a.
                    if (type == 0 &&
                        (row[nodesId].rm_value.ptr_array == nullptr || nodes.size() != 1))
                        fail(0x1802a);
                } else {
                    // The node comes from the handle if the request gave one, so that list and
                    // handle agree; otherwise it is the local node. For other types the list stays
                    // empty, and the aggregate is then defined without constituents.
                    if (type == 0)
                        nodes.push_back(haveHandle ? cu_get_resource_node_id_1(&handle)
                                                   : getRmcp()->getNodeId());
                    lists.push_back(std::make_unique<NodeList>(nodes));
                    SetEntry(row[nodesId], QV_UINT64_ARRAY, qv_value_t{});
                    row[nodesId].rm_value.ptr_array = lists.back()->array;
                }
            }
            if (err == nullptr && (def->properties & 1) && given(nameId)) {
                const unsigned long long node = type == 0 && !nodes.empty() ? nodes[0] : 0;
                // The type serves as the notFixed argument: 0 asks for a clash on this node only,
                // anything else for a clash with any row of that name.
                validateName(def, row[nameId].rm_value.ptr_char, type, node, nullptr, &err);
            }
            if (err == nullptr) {
                const uint64_t ownNode = !nodes.empty() ? nodes[0] : getRmcp()->getNodeId();
                // A handle from the request is kept as it is. Otherwise a type 0 resource gets a
                // handle bound to its node, and any other type gets one from makeResourceHandles.
                if (!haveHandle) {
                    if (type == 0)
                        handle = FixedHandle(ownNode, getResourceClassId());
                    else
                        makeResourceHandles(0, 0, 1, &handle);
                }
                qv_value_t v{};
                // From here the row is completed with the values actually used, overwriting what
                // the request gave, since the hook may have changed variety or type. The row
                // points to the local handle, which lives until the method returns.
                if (Has(rh)) {
                    v.ptr_rsrc_handle = &handle;
                    SetEntry(row[rh], QV_RSRC_HANDLE_PTR, v);
                }
                if (Has(varietyId)) {
                    v = qv_value_t{};
                    v.val_uint32 = variety;
                    SetEntry(row[varietyId], QV_UINT32, v);
                }
                if (Has(typeId)) {
                    v = qv_value_t{};
                    v.val_uint32 = type;
                    SetEntry(row[typeId], QV_UINT32, v);
                }
                if (Has(agg)) {
                    // "No aggregate" is stored as the invalid handle, whether the request left the
                    // attribute out or gave an invalid one.
                    if (aggHandle == nullptr) {
                        v.ptr_rsrc_handle = cu_ptr_invld_rsrc_hndl_1;
                        SetEntry(row[agg], QV_RSRC_HANDLE_PTR, v);
                    } else if (Has(nodesId)) {
                        // A new constituent's node must also appear in its aggregate's list. The
                        // change is queued with the new row, so both take effect in the same
                        // doUpdates or not at all.
                        addNodeIdToAggregate(
                            this, aggHandle,
                            withNodes ? ownNode : cu_get_resource_node_id_1(&handle));
                    }
                }
                const unsigned objectId = static_cast<unsigned>(getObjectId());
                vu->addResource(objectId, &handle, row.data(), nPers, options);
                if (Has(agg) && Has(nodesId) && (type == 1 || type == 2) && !nodes.empty()) {
                    // Copied only now, when the row is complete, so constituents inherit name,
                    // variety and the other attributes. Only aggregate, type, node list and handle
                    // are replaced. Nodes {3, 5} give three rows: the aggregate with list {3, 5},
                    // then fixed resources with lists {3} and {5}.
                    std::vector<rm_attribute_value_t> crow = row;
                    v.ptr_rsrc_handle = &handle;
                    SetEntry(crow[agg], QV_RSRC_HANDLE_PTR, v);
                    if (Has(typeId)) {
                        v = qv_value_t{};
                        SetEntry(crow[typeId], QV_UINT32, v);
                    }
                    for (uint64_t node : nodes) {
                        lists.push_back(std::make_unique<NodeList>(std::vector<uint64_t>{node}));
                        v = qv_value_t{};
                        v.ptr_array = lists.back()->array;
                        SetEntry(crow[nodesId], QV_UINT64_ARRAY, v);
                        // Allocated one by one, so a handle's address stays the same when the
                        // vector grows; the queued rows are given these addresses.
                        handles.push_back(std::make_unique<qv_resource_handle_t>(
                            FixedHandle(node, getResourceClassId())));
                        if (Has(rh)) {
                            v.ptr_rsrc_handle = handles.back().get();
                            SetEntry(crow[rh], QV_RSRC_HANDLE_PTR, v);
                        }
                        vu->addResource(objectId, handles.back().get(), crow.data(), nPers,
                                        options);
                    }
                }
                // Commits the aggregate, its constituents and any changed node list together.
                // defined is set only afterwards, so the response carries a handle only if the
                // rows were recorded.
                vu->doUpdates(LocaleOf(resp));
                defined = true;
            }
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (std::exception& e) {
        // An error set before the exception would leak if it were simply overwritten.
        RMRelease(err);
        err = RMMapExceptionToError(e);
    }
    if (err != nullptr) {
        RMMapError(1, &err, RMErrorMapTable, RMErrorMapCount);
        if (vu != nullptr) {
            try {
                // Drops whatever was queued before the failure, so that it can't go out with the
                // next request's updates. An exception from here is swallowed because the client
                // must still get its response.
                vu->clearUpdates();
            } catch (std::exception&) {
            }
        }
    }
    resp->defineResourceResponse(defined ? &handle : nullptr, err);
    RMRelease(err);
}

// Default of the hook that defineResource calls for class-specific checks: it accepts the values
// and leaves variety and type unchanged. An override refuses a request by setting the error.
int RMRccp::validateDefineParms(rm_attribute_value_t*, unsigned int, qv_structured_data_t*,
                                cu_error_t**, unsigned int*, unsigned int*) {
    return 0;
}

// ---- undefine --------------------------------------------------------------------------------

void RMRccp::undefineResources(RMUndefineResourcesResponse* resp, qv_structured_data_t* options,
                               qv_resource_handle_t* handles, unsigned int count) {
    RMVerUpd* vu = getVerUpd();
    RMVerUpdWrLock wr(vu);
    cu_error_t* err = nullptr;
    AggListEntry* aggs = nullptr;
    // Marks handles already dealt with, so that a resource is deleted once even if the request
    // repeats it or lists it both by itself and as a constituent of a listed aggregate.
    std::vector<bool> done(count, false);
    try {
        if (vu == nullptr) {
            err = RMMakeError(0x1000D);
        } else {
            RMClassDef* def = getClassDef();
            RMBaseTable* t = getResourceTable();
            const unsigned objectId = static_cast<unsigned>(getObjectId());
            const unsigned short agg = getAttrId(kAgg), nodesId = getAttrId(kNodes);
            const bool aggReadOnly =
                Has(agg) && def != nullptr && (def->pPersResAttrs[agg].properties & 0x20) != 0;
            bool changed = false;
            char* rhCol[] = {const_cast<char*>("ResourceHandle")};
            // Tells whether a handle has a row, taking an exception from the lookup as "no".
            // Through aggOut it also returns the row's aggregate handle, an allocated value the
            // caller must free; it is left untouched if the class has no aggregate attribute.
            auto stored = [&](qv_resource_handle_t* h, qv_resource_handle_t** aggOut) {
                if (t == nullptr) return false;
                try {
                    qv_value_t key, v{};
                    key.ptr_rsrc_handle = h;
                    t->getFieldByKey(key, QV_RSRC_HANDLE_PTR, rhCol[0], &v);
                    free(v.ptr_rsrc_handle);
                    if (aggOut != nullptr && Has(agg)) {
                        v = qv_value_t{};
                        t->getFieldByKey(key, QV_RSRC_HANDLE_PTR,
                                         const_cast<char*>(def->pPersResAttrs[agg].pName), &v);
                        *aggOut = v.ptr_rsrc_handle;
                    }
                    return true;
                } catch (abi::__forced_unwind&) {
                    throw;
                } catch (std::exception&) {
                    return false;
                }
            };
            // Aggregates (and floating resources) first, with their constituents.
            for (unsigned i = 0; i < count; ++i) {
                if (done[i]) continue;
                for (unsigned j = i + 1; j < count; ++j)
                    if (cu_rsrcs_are_same_1(&handles[j], &handles[i])) done[j] = true;
                // Left unmarked on purpose: fixed resources wait for the second pass, unless an
                // aggregate in this pass claims them first.
                if (cu_rsrc_is_fixed_1(&handles[i])) continue;
                if (Has(agg) && stored(&handles[i], nullptr)) {
                    for (qv_resource_handle_t& constituent : RMConstituentsOf(t, &handles[i])) {
                        qv_resource_handle_t* c = &constituent;
                        bool listed = false;
                        for (unsigned k = 0; k < count; ++k) {
                            if (!done[k] && cu_rsrc_is_fixed_1(&handles[k]) &&
                                cu_rsrcs_are_same_1(&handles[k], c)) {
                                done[k] = true;
                                listed = true;
                            }
                        }
                        // Constituents that are listed too are deleted with the aggregate, as are
                        // those of a class whose aggregate attribute has property 0x20. Others
                        // survive but are detached: their aggregate becomes the invalid handle, so
                        // they don't refer to a deleted row.
                        if (listed || aggReadOnly) {
                            vu->delResource(objectId, c, options);
                        } else {
                            rm_attribute_value_t e{};
                            e.rm_attribute_id = agg;
                            e.rm_data_type = QV_RSRC_HANDLE_PTR;
                            e.rm_value.ptr_rsrc_handle = cu_ptr_invld_rsrc_hndl_1;
                            vu->chgResource(objectId, c, &e, 1, nullptr);
                        }
                    }
                }
                vu->delResource(objectId, &handles[i], options);
                done[i] = true;
                changed = true;
            }
            // Constituents and other fixed resources; their aggregates'
            // node lists are rebuilt afterwards.
            std::vector<std::unique_ptr<qv_resource_handle_t, decltype(&free)>> aggHandles;
            for (unsigned i = 0; i < count; ++i) {
                if (done[i]) continue;
                done[i] = true;
                qv_resource_handle_t* a = nullptr;
                // A handle without a row is skipped silently; it doesn't make the request fail.
                if (!stored(&handles[i], &a)) continue;
                aggHandles.emplace_back(a, &free);
                vu->delResource(objectId, &handles[i], options);
                changed = true;
                // Only aggregates that remain get here, because constituents of an aggregate
                // deleted in the first pass were marked done there.
                if (Has(nodesId) && Has(agg) && !IsInvalid(a) &&
                    cu_get_resource_class_id_1(a) == getResourceClassId())
                    addRHToAggregateList(&aggs, a, &handles[i]);
            }
            // Runs after the loop has gathered the removed constituents. Rebuilding after each one
            // would work from an incomplete list and queue a node that is about to go.
            for (AggListEntry* e = aggs; e != nullptr; e = e->next)
                rebuildNodeIdList(this, &e->aggregate, e->removed, e->count);
            freeAggregateList(&aggs);
            // If nothing was stored under the given handles, no update is made and the table keeps
            // its version.
            if (changed) vu->doUpdates(LocaleOf(resp));
        }
    } catch (abi::__forced_unwind&) {
        // The list is plain malloc memory without a destructor, so it has to be released by hand
        // on this path too.
        freeAggregateList(&aggs);
        throw;
    } catch (std::exception& e) {
        freeAggregateList(&aggs);
        RMRelease(err);
        err = RMMapExceptionToError(e);
        if (vu != nullptr) {
            try {
                vu->clearUpdates();
            } catch (std::exception&) {
            }
        }
    }
    if (err != nullptr) RMMapError(2, &err, RMErrorMapTable, RMErrorMapCount);
    // The updates are committed together, so one outcome holds for the whole request. Each handle
    // passed in gets its own answer with the same error or null, including repeated ones and those
    // without a row.
    for (unsigned i = 0; i < count; ++i) resp->undefineResourcesResponse(&handles[i], err);
    resp->responseComplete();
    RMRelease(err);
}

}  // namespace telk_rmf
