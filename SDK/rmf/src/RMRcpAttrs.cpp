// The resource control point's generic persistent attributes: get from the
// class's "Resources" table, set as a versioned update (an aggregate's
// changes carried to its constituents, a constituent moved between
// aggregates), change notification and the monitoring flags.
#include <cxxabi.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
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

enum { kAgg = 0, kNodes = 1, kRH = 3, kName = 4, kType = 6 };

// getAttrId answers kRmNoAttr for an attribute the class doesn't have, so its result is tested
// here before it is used as an index into a row or an error array.
bool Has(unsigned short id) { return id != kRmNoAttr; }

// Room for n elements of a trivially copyable T, left unset: on the stack
// up to N of them, else on the heap.
template <class T, std::size_t N>
class Room {
  public:
    // With N = 32, a request for 32 elements uses few_ and leaves the vector empty, while 33 goes
    // to the heap. Stack elements start indeterminate and resize zeroes the heap ones, so a caller
    // must write an element before reading it whatever n is. p_ may point into the object itself,
    // so a Room is used where it was made and not copied.
    explicit Room(std::size_t n) : p_(n <= N ? few_ : (more_.resize(n), more_.data())) {}
    T& operator[](std::size_t i) { return p_[i]; }
    T* data() { return p_; }

  private:
    T few_[N];
    std::vector<T> more_;
    // Declared last because members are initialized in declaration order: the constructor resizes
    // more_ while it computes p_, so more_ must already exist.
    T* p_;
};

// Values read from a table, freed once.
template <class Entries, class Ids>
struct ReadValues {
    Entries* entries;
    // Null until the table read has returned. If the read throws, the destructor finds null and
    // frees nothing, since the entries then hold no values from the table.
    const Ids* ids = nullptr;  // once read
    ~ReadValues() {
        if (ids == nullptr) return;
        // Each value is freed according to the type in its own entry, so rm_data_type must not
        // change between the read and this point. Entries whose ids are not listed are left alone,
        // even when they hold pointers.
        for (unsigned id : *ids)
            RMFreeReadValue((*entries)[id].rm_data_type, (*entries)[id].rm_value);
    }
};

}  // namespace

// Works in two passes around a single table read. The first pass answers bad ids at once and
// collects each good id once; the second answers the good ids in request order. For ids {2, 99, 2}
// with 10 attributes, 99 is answered first with 0x10006, then attribute 2 is read once and
// answered twice.
void RMRcp::getAttributeValues(RMAttributeValueResponse* resp, int* ids, unsigned int count) {
    RMRccp* rccp = getRccp();
    // Both guards stay in scope until the method returns, so the response calls below also run
    // under them.
    RMVerUpdRdLock rd(rccp->getVerUpd());
    RMVerUpdRdLockForVU rdVU(rccp->getVerUpd());
    RMClassDef* def = rccp->getClassDef();
    const unsigned nPers = def ? def->persResAttrCount : 0;
    // The bookkeeping of a read of a few attributes lives on the stack, set
    // only where it is read: a query by handle is one such read, and its
    // vectors were allocations (then a buffer resource's steps) of the
    // method's path.  An entry is set when its attribute is collected.
    constexpr std::size_t kFew = 32;
    Room<rm_attribute_value_t, kFew> entry(nPers);
    Room<unsigned char, kFew> collected(nPers);
    // Only these marks need clearing, as they are tested before they are set. The other arrays are
    // read only at positions already filled.
    std::memset(collected.data(), 0, nPers);
    Room<char*, kFew> names(count);
    Room<qv_value_t*, kFew> places(count);
    Room<unsigned, kFew> order(count);
    unsigned n = 0;  // collected: the first n of names, places and order
    for (unsigned i = 0; i < count; ++i) {
        cu_error_t* err = nullptr;
        // Tested for each id rather than once up front, so that every requested id gets its own
        // error when the class has no definition or table.
        if (def == nullptr || rccp->getClassTable() == nullptr ||
            rccp->getResourceTable() == nullptr)
            err = RMMakeError(0x10000);
        else if (ids[i] < 0 || static_cast<unsigned>(ids[i]) >= nPers)
            err = RMMakeError(0x10006);
        if (err != nullptr) {
            resp->attributeValueErrorResponse(ids[i], err);
            RMRelease(err);
            continue;
        }
        const unsigned id = static_cast<unsigned>(ids[i]);
        if (!collected[id]) {
            collected[id] = 1;
            entry[id] = {ids[i], def->pPersResAttrs[id].dataType, {}};
            names[n] = const_cast<char*>(def->pPersResAttrs[id].pName);
            // The read writes straight into the entry. This pointer stays good because a Room's
            // storage doesn't move after construction.
            places[n] = &entry[id].rm_value;
            order[n] = id;
            ++n;
        }
    }
    if (n != 0) {
        const std::span<const unsigned> collectedIds(order.data(), n);
        try {
            // Declared before the read but armed only after it, so a throwing read frees nothing.
            // It is destroyed at the end of the try block, after the last response has used the
            // values and before either handler runs.
            ReadValues<decltype(entry), decltype(collectedIds)> owned{&entry};
            qv_value_t key;
            key.ptr_rsrc_handle = getResourceHandle();
            rccp->getResourceTable()->getFieldsByKey(key, QV_RSRC_HANDLE_PTR, names.data(),
                                                     places.data(), n);
            owned.ids = &collectedIds;
            for (unsigned i = 0; i < count; ++i)
                if (ids[i] >= 0 && static_cast<unsigned>(ids[i]) < nPers && collected[ids[i]])
                    resp->attributeValueResponse(&entry[ids[i]], 1);
        } catch (abi::__forced_unwind&) {
            // Thread cancellation unwinds the stack with this exception and the runtime requires
            // it to be rethrown. Swallowing it would abort the process.
            throw;
        } catch (std::exception& e) {
            cu_error_t* err = RMMapExceptionToError(e);
            // One error object serves all the collected ids, so it is released after the loop and
            // not inside it.
            for (unsigned id : collectedIds)
                resp->attributeValueErrorResponse(static_cast<int>(id), err);
            RMRelease(err);
        }
    }
    resp->responseComplete();
}

// The default accepts everything. setAttributeValues passes a row indexed by attribute id, not by
// request position, in which QV_UNKNOWN marks an attribute that isn't being set. It ignores the
// return value and looks only at the error slots.
int RMRcp::validateSetResourceParms(rm_attribute_value_t*, cu_error_t**, unsigned int) { return 0; }

// Fills errors in parallel with values; a slot left as it was means no objection. Slots must hold
// null or an error the array owns on entry, because put releases what it replaces. The last
// failing check wins: for ids {3, 3} the second slot gets 0x18004, which 0x10005 then replaces if
// attribute 3 has property bit 0x20.
int RMRcp::validateSetResourceParmsCommon(RMClassDef* def, rm_attribute_value_t* values,
                                          cu_error_t** errors, unsigned int count) {
    // Without any definition nPers is 0, so each id fails the range test and def is never
    // dereferenced.
    if (def == nullptr) def = getRccp()->getClassDef();
    const unsigned nPers = def ? def->persResAttrCount : 0;
    auto put = [&](unsigned i, cu_error_t* e) {
        RMRelease(errors[i]);
        errors[i] = e;
    };
    for (unsigned i = 0; i < count; ++i) {
        const int id = values[i].rm_attribute_id;
        if (id < 0 || static_cast<unsigned>(id) >= nPers) {
            put(i, RMMakeError(0x10006));
            // An id out of range can't index the definitions, so the remaining checks are skipped.
            continue;
        }
        // Only earlier entries are compared, so the first use of an id is not marked and each
        // repeat is.
        for (unsigned k = 0; k < i; ++k)
            if (values[k].rm_attribute_id == id)
                put(i, RMMakeError(0x18004, def->pPersResAttrs[id].pName));
        if (def->pPersResAttrs[id].properties & 0x20)
            put(i, RMMakeError(0x10005));
        else if (values[i].rm_data_type != def->pPersResAttrs[id].dataType)
            put(i, RMMakeError(0x10014));
    }
    // This is the number of values examined, not the number of errors; callers must look at the
    // slots.
    return static_cast<int>(count);
}

namespace {

bool AnyError(const std::vector<cu_error_t*>& errors) {
    for (cu_error_t* e : errors)
        if (e != nullptr) return true;
    return false;
}

}  // namespace

// All or nothing: if one value is refused, none is applied and every value is answered with an
// error. Requests are checked one by one, laid out in a row by attribute id, and checked again as
// a whole. The changes to this resource and to related ones are then recorded on the RMVerUpd and
// carried out by one doUpdates call, all under the write lock.
void RMRcp::setAttributeValues(RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                               unsigned int count) {
    RMRccp* rccp = getRccp();
    RMVerUpd* vu = rccp->getVerUpd();
    RMVerUpdWrLock wr(vu);
    RMClassDef* def = rccp->getClassDef();
    cu_error_t* reqWide = nullptr;
    const unsigned nPers = def ? def->persResAttrCount : 0;
    std::vector<rm_attribute_value_t> row(nPers);
    // reqErr is indexed by position in the request, attrErr by attribute id. The answer loop at
    // the end looks in both.
    std::vector<cu_error_t*> reqErr(count, nullptr), attrErr(nPers, nullptr);
    std::vector<std::unique_ptr<unsigned char[]>> own;  // arrays the framework makes
    bool failed = false;
    if (count == 0) {
        // Nothing to change: no empty update is recorded.
        resp->responseComplete();
        return;
    }
    if (def == nullptr || vu == nullptr) {
        reqWide = RMMakeError(0x10000);
        failed = true;
    } else {
        // QV_UNKNOWN means "not being set". The later steps rely on this mark to tell the
        // requested attributes from the rest.
        for (unsigned i = 0; i < nPers; ++i) row[i] = {static_cast<int>(i), QV_UNKNOWN, {}};
        validateSetResourceParmsCommon(def, values, reqErr.data(), count);
        failed = AnyError(reqErr);
        if (!failed) {
            // The range and duplicate checks have passed, so each id is a valid index and no value
            // overwrites another. The copy is shallow: pointer values still belong to the caller
            // and must not be freed through row.
            for (unsigned i = 0; i < count; ++i) row[values[i].rm_attribute_id] = values[i];
            validateSetResourceParms(row.data(), attrErr.data(), nPers);
            failed = AnyError(attrErr);
        }
        qv_resource_handle_t* own_h = getResourceHandle();
        // In a class with the kAgg attribute, a fixed handle is treated as a constituent and any
        // other as an aggregate. The checks and the two follow-up branches below turn on this.
        const bool fixed = cu_rsrc_is_fixed_1(own_h) != 0;
        const unsigned short agg = rccp->getAttrId(kAgg), nodes = rccp->getAttrId(kNodes),
                             rh = rccp->getAttrId(kRH), name = rccp->getAttrId(kName),
                             type = rccp->getAttrId(kType);
        auto setting = [&](unsigned short id) {
            return Has(id) && id < nPers && row[id].rm_data_type != QV_UNKNOWN;
        };
        if (!failed) {
            try {
                // Every attrErr slot is null here, because failed is still false, so plain
                // assignment loses no earlier error.
                if (setting(nodes) && fixed && Has(agg)) attrErr[nodes] = RMMakeError(0x10005);
                if (setting(name)) {
                    cu_error_t* e = nullptr;
                    rccp->validateName(def, row[name].rm_value.ptr_char, fixed ? 0 : 1,
                                       cu_get_resource_node_id_1(own_h), own_h, &e);
                    if (e != nullptr) attrErr[name] = e;
                }
                // Only a fixed resource can be given an aggregate, otherwise the answer is
                // 0x10005. The new aggregate must be a non-null handle of the same class that is
                // not itself fixed, otherwise 0x10008.
                if (setting(agg)) {
                    const qv_resource_handle_t* a = row[agg].rm_value.ptr_rsrc_handle;
                    if (!fixed)
                        attrErr[agg] = RMMakeError(0x10005);
                    else if (a == nullptr ||
                             cu_get_resource_class_id_1(a) != rccp->getResourceClassId() ||
                             cu_rsrc_is_fixed_1(a))
                        attrErr[agg] = RMMakeError(0x10008);
                }
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (std::exception& e) {
                reqWide = RMMapExceptionToError(e);
            }
            failed = reqWide != nullptr || AnyError(attrErr);
        }
        if (!failed) {
            const unsigned objectId = static_cast<unsigned>(rccp->getObjectId());
            try {
                // Must come before the branch below, which blanks the node list in row: this
                // resource's change carries the list, its constituents' changes must not.
                vu->chgResource(objectId, own_h, row.data(), nPers, nullptr);
                if (Has(agg) && !fixed) {
                    // An aggregate: its constituents follow.
                    std::vector<uint64_t> newNodes;
                    const bool settingNodes = setting(nodes);
                    // The new list is compared with the existing constituents. With new nodes {1,
                    // 2, 3} and constituents on 2 and 4, the one on 2 is kept, the one on 4 is
                    // deleted, and 1 and 3 get new ones. A null or empty array deletes them all.
                    if (settingNodes) {
                        const qv_array_t* a = row[nodes].rm_value.ptr_array;
                        for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i)
                            newNodes.push_back(a->elements[i].val_uint64);
                        row[nodes].rm_data_type = QV_UNKNOWN;
                    }
                    // Computed after the node list is blanked, so a request that sets only the
                    // node list records no change for the constituents that are kept.
                    bool anyChange = false;
                    for (const rm_attribute_value_t& e : row)
                        anyChange = anyChange || e.rm_data_type != QV_UNKNOWN;
                    RMBaseTable* t = rccp->getResourceTable();
                    for (qv_resource_handle_t& constituent : RMConstituentsOf(t, own_h)) {
                        qv_resource_handle_t* c = &constituent;
                        bool keep = true;
                        if (settingNodes) {
                            const uint64_t node = cu_get_resource_node_id_1(c);
                            keep = false;
                            for (size_t k = 0; k < newNodes.size() && !keep; ++k) {
                                if (newNodes[k] == node) {
                                    keep = true;
                                    // A match uses up its entry, so what remains in newNodes after
                                    // the loop is the nodes that still need a constituent.
                                    newNodes.erase(newNodes.begin() + static_cast<long>(k));
                                }
                            }
                        }
                        if (keep && anyChange)
                            vu->chgResource(objectId, c, row.data(), nPers, nullptr);
                        else if (!keep)
                            vu->delResource(objectId, c, nullptr);
                    }
                    if (settingNodes && !newNodes.empty()) {
                        // New constituents take the aggregate's current values.
                        std::vector<rm_attribute_value_t> crow = row;
                        std::vector<char*> readNames;
                        std::vector<qv_value_t*> readPlaces;
                        std::vector<unsigned> readIds;
                        // Frees only the entries listed in readIds. The rest of crow points to the
                        // caller's values, own_h, the shared array or a local handle, none of
                        // which may be freed here. Being declared after crow and readIds, it is
                        // destroyed before them.
                        ReadValues<decltype(crow), decltype(readIds)> owned{&crow};
                        for (unsigned a = 0; a < nPers; ++a) {
                            if (crow[a].rm_data_type != QV_UNKNOWN) continue;
                            // The type is set before the skip below, so no entry of crow is still
                            // marked QV_UNKNOWN when it reaches addResource. The skipped
                            // attributes are not copied because they differ between an aggregate
                            // and its constituents.
                            crow[a].rm_data_type = def->pPersResAttrs[a].dataType;
                            if (a == nodes || a == rh || a == agg || a == type) continue;
                            readNames.push_back(const_cast<char*>(def->pPersResAttrs[a].pName));
                            readPlaces.push_back(&crow[a].rm_value);
                            readIds.push_back(a);
                        }
                        if (!readNames.empty()) {
                            qv_value_t key;
                            key.ptr_rsrc_handle = own_h;
                            t->getFieldsByKey(key, QV_RSRC_HANDLE_PTR, readNames.data(),
                                              readPlaces.data(),
                                              static_cast<unsigned>(readNames.size()));
                            owned.ids = &readIds;  // read: freed at the end
                        }
                        // One array serves all the new constituents: crow points to it throughout,
                        // and only elements[0] changes from node to node.
                        own.emplace_back(new unsigned char[sizeof(qv_array_t)]());
                        auto* one = reinterpret_cast<qv_array_t*>(own.back().get());
                        one->element_count = 1;
                        crow[nodes].rm_data_type = QV_UINT64_ARRAY;
                        crow[nodes].rm_value.ptr_array = one;
                        if (Has(type)) {
                            crow[type].rm_data_type = QV_UINT32;
                            crow[type].rm_value = qv_value_t{};
                        }
                        // Points the new constituent back at this resource, which is how it joins
                        // the aggregate.
                        crow[agg].rm_data_type = QV_RSRC_HANDLE_PTR;
                        crow[agg].rm_value.ptr_rsrc_handle = own_h;
                        for (uint64_t node : newNodes) {
                            one->elements[0].val_uint64 = node;
                            qv_resource_id_t id{};
                            int rc = cu_gen_rsrc_ids_for_specified_node_1(node, &id, 1);
                            // The throw lands in the handler below, which clears the pending
                            // updates, so constituents already recorded for earlier nodes are
                            // dropped too.
                            if (rc != 0)
                                throw RMOperError("RMRcp::setAttributeValues", __LINE__,
                                                  "SDK/rmf/RMRcpAttrs",
                                                  "cu_gen_rsrc_ids_for_specified_node", rc);
                            qv_resource_handle_t h{};
                            cu_mk_resource_handle_1(&h, id, rccp->getResourceClassId(), 1);
                            if (Has(rh)) {
                                crow[rh].rm_data_type = QV_RSRC_HANDLE_PTR;
                                // h lives for one pass only, so this pointer has to be set again
                                // for each node.
                                crow[rh].rm_value.ptr_rsrc_handle = &h;
                            }
                            vu->addResource(objectId, &h, crow.data(), nPers, nullptr);
                        }
                    }
                }
                if (Has(agg) && Has(nodes) && fixed && setting(agg)) {
                    // A constituent moved from one aggregate to another.
                    qv_value_t key, v{};
                    // Read before doUpdates, while the table still holds the aggregate the
                    // resource is leaving.
                    key.ptr_rsrc_handle = own_h;
                    rccp->getResourceTable()->getFieldByKey(
                        key, QV_RSRC_HANDLE_PTR, const_cast<char*>(def->pPersResAttrs[agg].pName),
                        &v);
                    // The table hands over a malloc'ed handle; the owner frees it even if one of
                    // the calls below throws.
                    std::unique_ptr<qv_resource_handle_t, decltype(&free)> old(v.ptr_rsrc_handle,
                                                                               &free);
                    qv_resource_handle_t* now = row[agg].rm_value.ptr_rsrc_handle;
                    // Naming the current aggregate again changes no node list. Otherwise this
                    // resource is taken out of the old aggregate's list, unless the old handle is
                    // null, the invalid handle or of another class, and its node is added to the
                    // new one's.
                    if (old == nullptr || !cu_rsrcs_are_same_1(old.get(), now)) {
                        qv_resource_handle_t* removed[] = {own_h};
                        if (old != nullptr &&
                            memcmp(old.get(), cu_ptr_invld_rsrc_hndl_1, 20) != 0 &&
                            cu_get_resource_class_id_1(old.get()) == rccp->getResourceClassId())
                            rebuildNodeIdList(rccp, old.get(), removed, 1);
                        if (cu_get_resource_class_id_1(now) == rccp->getResourceClassId())
                            addNodeIdToAggregate(rccp, now, cu_get_resource_node_id_1(own_h));
                    }
                }
                char* locale = nullptr;
                // Failing to learn the client's locale doesn't stop the update, which then runs
                // with a null locale.
                if (resp->getClientLocale(RM_LOCALE_CATEGORY, 5, &locale) != 0) locale = nullptr;
                vu->doUpdates(locale);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (std::exception& e) {
                try {
                    // The RMVerUpd is shared by the class, so records left behind would be carried
                    // out with the next caller's update. A failure to clear is ignored in order to
                    // report the error that caused it.
                    vu->clearUpdates();
                } catch (std::exception&) {
                }
                reqWide = RMMapExceptionToError(e);
                failed = true;
            }
        }
    }
    if (reqWide != nullptr) RMMapError(4, &reqWide, RMErrorMapTable, RMErrorMapCount);
    // The most specific error wins: the request's own, then the attribute's, then the request-wide
    // one. A value with none of these was acceptable but fell with the others and gets 0x18026. If
    // attribute 5 has the wrong type and attribute 2 is fine, 5 is answered with 0x10014 and 2
    // with 0x18026 and its name.
    for (unsigned i = 0; i < count; ++i) {
        const int id = values[i].rm_attribute_id;
        if (!failed) {
            resp->attributeIdResponse(id, nullptr);
            continue;
        }
        cu_error_t* e = nullptr;
        // Only the 0x18026 error made in this pass is released in the loop. The others are owned
        // by the arrays or by reqWide, which may be sent for several values, and are released once
        // after the answers.
        bool release = false;
        if (reqErr[i] != nullptr) {
            e = reqErr[i];
        } else if (id >= 0 && static_cast<unsigned>(id) < nPers && attrErr[id] != nullptr) {
            e = attrErr[id];
        } else if (reqWide != nullptr) {
            e = reqWide;
        } else {
            // def is not null here, since a missing definition sets reqWide and takes the branch
            // above.
            const char* n =
                id >= 0 && static_cast<unsigned>(id) < nPers ? def->pPersResAttrs[id].pName : "";
            e = RMMakeError(0x18026, n);
            release = true;
        }
        resp->attributeIdResponse(id, e);
        if (release) RMRelease(e);
    }
    resp->responseComplete();
    for (cu_error_t*& e : reqErr) RMRelease(e);
    for (cu_error_t*& e : attrErr) RMRelease(e);
    RMRelease(reqWide);
}

// ---- notification -------------------------------------------------------------------------

void RMRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* resp, int* ids,
                                                unsigned int count) {
    RMClassDef* def = getRccp()->getClassDef();
    // One error is shared by all the ids and released after the loop.
    cu_error_t* unavailable = def == nullptr ? RMMakeError(0x10000) : nullptr;
    std::vector<int> collected;
    for (unsigned i = 0; i < count; ++i) {
        if (unavailable != nullptr) {
            resp->attributeValueErrorResponse(ids[i], unavailable);
            continue;
        }
        if (ids[i] < 0 || static_cast<unsigned>(ids[i]) >= def->persResAttrCount) {
            cu_error_t* e = RMMakeError(0x10006);
            resp->attributeValueErrorResponse(ids[i], e);
            RMRelease(e);
            continue;
        }
        // This also catches an id repeated within one call: for {4, 4} the first sets the flag and
        // the second is skipped, so the value is reported once.
        if (testNotificationFlag(ids[i])) continue;  // already enabled: no answer
        // Must come before the report below, which drops ids whose flag is not set.
        setNotificationFlag(ids[i]);
        collected.push_back(ids[i]);
    }
    RMRelease(unavailable);
    if (!collected.empty())
        reportPersAttributeValues(collected.data(), static_cast<unsigned>(collected.size()), resp);
    resp->responseComplete();
}

// Unlike enabling, this answers every id, with a null error for success even when the flag was
// already clear.
void RMRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* resp, int* ids,
                                                 unsigned int count) {
    RMClassDef* def = getRccp()->getClassDef();
    for (unsigned i = 0; i < count; ++i) {
        cu_error_t* e = nullptr;
        if (def == nullptr)
            e = RMMakeError(0x10000);
        else if (ids[i] < 0 || static_cast<unsigned>(ids[i]) >= def->persResAttrCount)
            e = RMMakeError(0x10006);
        else
            clearNotificationFlag(ids[i]);
        resp->attributeIdResponse(ids[i], e);
        RMRelease(e);
    }
    resp->responseComplete();
}

// Sends the current values of those ids that are in range and have their notification flag set,
// each once. With a response they go to it as an answer; with null they go out as a change
// notification. Without a definition or table, or with no id left, it returns silently.
void RMRcp::reportPersAttributeValues(int* ids, unsigned int count,
                                      RMAttributeValueResponse* resp) {
    RMRccp* rccp = getRccp();
    RMClassDef* def = rccp->getClassDef();
    if (def == nullptr || rccp->getResourceTable() == nullptr) return;
    std::vector<rm_attribute_value_t> values;
    std::vector<char*> names;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || static_cast<unsigned>(id) >= def->persResAttrCount ||
            !testNotificationFlag(id))
            continue;
        bool seen = false;
        for (const rm_attribute_value_t& v : values) seen = seen || v.rm_attribute_id == id;
        if (seen) continue;
        values.push_back({id, def->pPersResAttrs[id].dataType, {}});
        names.push_back(const_cast<char*>(def->pPersResAttrs[id].pName));
    }
    if (values.empty()) return;
    // Collected only once values is complete, because push_back may move its elements and leave
    // earlier addresses dangling.
    std::vector<qv_value_t*> places;
    for (rm_attribute_value_t& v : values) places.push_back(&v.rm_value);
    qv_value_t key;
    key.ptr_rsrc_handle = getResourceHandle();
    // A failing read throws to the caller; the guard below doesn't exist yet, so nothing is freed.
    rccp->getResourceTable()->getFieldsByKey(key, QV_RSRC_HANDLE_PTR, names.data(), places.data(),
                                             static_cast<unsigned>(names.size()));
    // Frees the values on leaving the method, after they have been sent and also if sending
    // throws.
    struct Free {
        std::vector<rm_attribute_value_t>* v;
        ~Free() {
            for (rm_attribute_value_t& e : *v) RMFreeReadValue(e.rm_data_type, e.rm_value);
        }
    } f{&values};
    if (resp != nullptr)
        resp->attributeValueResponse(values.data(), static_cast<unsigned>(values.size()));
    else
        notifyPersistentResourceAttrsModified(values.data(), static_cast<unsigned>(values.size()));
}

}  // namespace telk_rmf
