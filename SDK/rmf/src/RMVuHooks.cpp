// The callbacks a version object registers with the versioned updates
// library: every applied, committed or aborted record becomes a call of the
// class or resource control point's hooks (records of a resource class) or
// of the version object's own hooks (plain records and files), and a commit
// brings the caches, resource control points, change monitors and
// notifications in line with the new table contents.
#include <cxxabi.h>

#include <cstring>
#include <string>
#include <vector>

#include "RMGeneric.h"
#include "RMVerData.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

namespace telk_rmf {

namespace {

const char kFile[] = "SDK/rmf/RMVuHooks";

void At1(unsigned id) {
    if (RMInfoLevel() == 1) pRmfTrace->recordId(kRmfInfo, 1, id);
}

// ---- the work lists -------------------------------------------------------------------

void FreeSaved(RMVuSavedValues& s) {
    for (size_t i = 0; i < s.values.size(); ++i) RMFreeReadValue(s.types[i], s.values[i]);
    s.values.clear();
}

// Drops the saved values of one resource.
void freeSavedValues(RMVerData* d, const qv_resource_handle_t* handle) {
    At1(731);
    for (size_t i = 0; i < d->saved.size(); ++i) {
        if (cu_rsrcs_are_same_1(&d->saved[i].handle, handle)) {
            FreeSaved(d->saved[i]);
            d->saved.erase(d->saved.begin() + static_cast<long>(i));
            break;
        }
    }
    At1(732);
}

RMVuClassInfo* FindClassInfo(RMVerData* d, unsigned short classId) {
    for (RMVuClassInfo& c : d->classInfo)
        if (c.classId == classId) return &c;
    return nullptr;
}

RMVuSavedValues* FindSaved(RMVerData* d, const qv_resource_handle_t* handle) {
    for (RMVuSavedValues& s : d->saved)
        if (cu_rsrcs_are_same_1(&s.handle, handle)) return &s;
    return nullptr;
}

// Before a change by key is applied: the values of the class's
// change-monitored columns, once per resource and apply, and only when the
// change touches one of them.
void saveOriginalValues(RMVerData* d, RMRccp* rccp, qv_resource_handle_t* handle, char** names,
                        unsigned int count) {
    At1(735);
    try {
        RMBaseTable* table = rccp->getResourceTable();
        RMVuClassInfo* ci = FindClassInfo(d, rccp->getResourceClassId());
        if (ci == nullptr) {
            char** cmNames = nullptr;
            qv_data_type_t* cmTypes = nullptr;
            unsigned int n = 0;
            table->getCMAttrNames(&cmNames, &cmTypes, &n);
            if (n > 0) {
                RMVuClassInfo info;
                info.classId = rccp->getResourceClassId();
                for (unsigned i = 0; i < n; ++i) {
                    info.names.emplace_back(cmNames[i]);
                    info.types.push_back(cmTypes[i]);
                }
                d->classInfo.push_back(std::move(info));
                ci = &d->classInfo.back();
            }
            free(cmNames);
            free(cmTypes);
        }
        bool touched = false;
        for (unsigned i = 0; ci != nullptr && i < count && !touched; ++i)
            for (const std::string& n : ci->names)
                if (n == names[i]) touched = true;
        if (touched && FindSaved(d, handle) == nullptr) {
            RMVuSavedValues s;
            s.handle = *handle;
            s.types = ci->types;
            s.values.assign(ci->names.size(), qv_value_t{});
            std::vector<char*> cols;
            std::vector<qv_value_t*> places;
            for (size_t i = 0; i < ci->names.size(); ++i) {
                cols.push_back(const_cast<char*>(ci->names[i].c_str()));
                places.push_back(&s.values[i]);
            }
            qv_value_t key;
            key.ptr_rsrc_handle = handle;
            // A failed read leaves no entry (the values are not kept).
            table->getFieldsByKey(key, QV_RSRC_HANDLE_PTR, cols.data(), places.data(),
                                  static_cast<unsigned>(cols.size()));
            d->saved.push_back(std::move(s));
        }
    } catch (...) {
        At1(737);
        throw;
    }
    At1(736);
}

// The resource table's cache is dropped once per commit.
void invalidateCache(RMVerData* d, RMRccp* rccp) {
    At1(733);
    RMBaseTable* table = rccp->getResourceTable();
    if (table != nullptr) {
        bool listed = false;
        for (RMBaseTable* t : d->invalidated) listed = listed || t == table;
        if (!listed) {
            if (auto* cached = dynamic_cast<RMCachedTable*>(table)) cached->invalidateCache(1);
            try {
                d->invalidated.push_back(table);
            } catch (std::bad_alloc&) {
            }
        }
    }
    At1(734);
}

// A resource the commit added: the cache takes its row, unless this commit
// already dropped it.
void addToCache(RMVerData* d, RMRccp* rccp, char** names, qv_value_t** vals, qv_data_type_t* types,
                unsigned int count) {
    RMBaseTable* table = rccp->getResourceTable();
    auto* cached = dynamic_cast<RMCachedTable*>(table);
    if (cached == nullptr) return;
    for (RMBaseTable* t : d->invalidated)
        if (t == table) return;
    cached->addCommittedRow(names, vals, types, count);
}

// A resource the commit changed: the cache takes the change, unless this
// commit already dropped it.
void setInCache(RMVerData* d, RMRccp* rccp, qv_value_t key, qv_data_type_t keyType, char** names,
                qv_value_t** vals, qv_data_type_t* types, unsigned int count) {
    RMBaseTable* table = rccp->getResourceTable();
    auto* cached = dynamic_cast<RMCachedTable*>(table);
    if (cached == nullptr) return;
    for (RMBaseTable* t : d->invalidated)
        if (t == table) return;
    cached->setCommittedFields(key, keyType, names, vals, types, count);
}

// Resources the commit removed: the cache loses their rows, unless this
// commit already dropped it.
void deleteFromCache(RMVerData* d, RMRccp* rccp, const char* sel) {
    RMBaseTable* table = rccp->getResourceTable();
    auto* cached = dynamic_cast<RMCachedTable*>(table);
    if (cached == nullptr) return;
    for (RMBaseTable* t : d->invalidated)
        if (t == table) return;
    cached->deleteCommittedRows(sel);
}

// ---- records ------------------------------------------------------------------------------

// A framework record as the hooks see it: its class control point (when one
// of this object's cluster serves the class), its handle or class name, the
// values as attribute entries and the caller's options (elements 2 on).
struct Record {
    RMVerUpd* vu;
    RMVerData* d;
    RMRccp* rccp = nullptr;
    qv_resource_handle_t* handle = nullptr;
    const char* className = nullptr;
    std::vector<rm_attribute_value_t> values;
    std::vector<unsigned char> optionsMem;
    qv_structured_data_t* options = nullptr;

    Record(void* p, qv_structured_data_t* sd, bool byName)
        : vu(static_cast<RMVerUpd*>(p)), d(vu->getData()) {
        const qv_structured_data_element_t& e1 = sd->elements[1];
        RMRmcp* rmcp = d->rmcp;
        if (byName) {
            if (e1.data_type != QV_CHAR_PTR || e1.value.ptr_char == nullptr) return;
            className = e1.value.ptr_char;
            rccp = rmcp->findRccpByName(className);
        } else {
            if (e1.data_type != QV_RSRC_HANDLE_PTR || e1.value.ptr_rsrc_handle == nullptr) return;
            handle = e1.value.ptr_rsrc_handle;
            rccp =
                rmcp->findRccpById(static_cast<unsigned short>(cu_get_resource_class_id_1(handle)));
        }
        // A control point of another cluster's version object is not ours.
        if (rccp != nullptr && !vu->isCurrentCluster() && rccp->getVerUpd() != vu) rccp = nullptr;
        if (sd->element_count > 2) {
            const unsigned n = sd->element_count - 2;
            optionsMem.resize(offsetof(qv_structured_data_t, elements) +
                              n * sizeof(qv_structured_data_element_t));
            options = reinterpret_cast<qv_structured_data_t*>(optionsMem.data());
            options->element_count = n;
            options->pad = 0;
            for (unsigned i = 0; i < n; ++i) options->elements[i] = sd->elements[2 + i];
        }
    }

    // The record's columns as attribute entries of the class's persistent
    // resource (or class) attributes.  A class built by name has no
    // definition of its own; the versioned object it is kept in has one,
    // and without it every entry would lose its attribute id.
    void build(char** names, qv_value_t** vals, qv_data_type_t* types, unsigned int count,
               bool classAttrs) {
        RMClassDef* def = rccp ? rccp->getClassDef() : nullptr;
        if (def == nullptr && rccp != nullptr) def = vu->getClassDef(rccp->getResourceClassName());
        values.resize(count);
        for (unsigned i = 0; i < count; ++i) {
            unsigned id = kRmNoAttr;
            if (def != nullptr)
                id = classAttrs
                         ? RMlookupPersAttrId(def->pPersClassAttrs, def->persClassAttrCount,
                                              names[i])
                         : RMlookupPersAttrId(def->pPersResAttrs, def->persResAttrCount, names[i]);
            values[i].rm_attribute_id = static_cast<int>(id);
            values[i].rm_data_type = types[i];
            values[i].rm_value = *vals[i];
        }
    }
    rm_attribute_value_t* v() { return values.empty() ? nullptr : values.data(); }
    unsigned n() const { return static_cast<unsigned>(values.size()); }
};

const ObjInfo* ClassObject(RMVerData* d, RMRccp* rccp) {
    for (const ObjInfo& o : d->objects)
        if (o.type == kRmVuClass &&
            strcmp(static_cast<RMClassDef*>(o.data)->pClassName, rccp->getResourceClassName()) == 0)
            return &o;
    return nullptr;
}

// An apply stub: an exception fails the apply with its error as the
// thread's error; a thread's cancellation goes on.
template <typename F>
int Apply(unsigned entry, F f) {
    At1(entry);
    try {
        f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (std::exception& e) {
        cu_error_t* err = RMMapExceptionToError(e);
        cu_pset_error_1(err);
        if (err) cu_rel_error_1(err);
        At1(entry + 2);
        return -1;
    }
    At1(entry + 1);
    return 0;
}

// One hook call of a commit or abort: nothing stops a commit.
template <typename F>
void Quietly(F f) {
    try {
        f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

template <typename F>
int Done(unsigned entry, F f) {
    At1(entry);
    Quietly(f);
    At1(entry + 1);
    return 0;
}

// ---- files ------------------------------------------------------------------------------

int stubRepFileApply(void* p, char* path, void* c, uint32_t n, qv_structured_data_t* sd) {
    return Apply(738, [&] { static_cast<RMVerUpd*>(p)->repFileApplied(path, c, n, sd); });
}
int stubRepFileCommit(void* p, char* path, void* c, uint32_t n, qv_structured_data_t* sd) {
    return Done(741, [&] { static_cast<RMVerUpd*>(p)->repFileCommitted(path, c, n, sd); });
}
int stubRepFileAbort(void* p, char* path, void* c, uint32_t n, qv_structured_data_t* sd) {
    return Done(743, [&] { static_cast<RMVerUpd*>(p)->repFileAborted(path, c, n, sd); });
}

// ---- rows added ---------------------------------------------------------------------------

int stubAddRowApply(void* p, char* path, char** names, qv_value_t** vals, qv_data_type_t* types,
                    uint32_t count, qv_structured_data_t* sd) {
    return Apply(751, [&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->addRowApplied(path, names, vals, types, count, sd);
            return;
        }
        Record r(p, sd, false);
        if (r.rccp == nullptr) return;
        if (r.rccp->isBoundTo()) freeSavedValues(r.d, r.handle);
        r.build(names, vals, types, count, false);
        r.rccp->newResourceApplied(r.handle, r.v(), r.n(), r.options);
    });
}

// The values a new resource control point needs: the attributes the
// definition marks, from the record or else from the stored row.  A row is
// in the table before its commit's hook runs, so a bind may have made (or
// be making) its point already: it gets no second one, which would run the
// manager's constructor twice for one resource.  The hook holds the
// versions lock that constructor may wait for, so it asks without waiting.
void CreateRcpFor(RMRccp* rccp, qv_resource_handle_t* handle, char** names, qv_value_t** vals,
                  qv_data_type_t* types, unsigned int count) {
    if (rccp->isRcpListed(handle)) return;
    RMClassDef* def = rccp->getClassDef();
    std::vector<rm_attribute_value_t> rv;
    std::vector<char*> missing;
    std::vector<size_t> missingAt;
    if (def != nullptr) {
        const unsigned rh = rccp->getAttrId(3);
        for (unsigned a = 0; a < def->persResAttrCount; ++a) {
            if (!RMAttrBit(def->pReqdRcpAttrs, a) || a == rh) continue;
            rm_attribute_value_t e{};
            e.rm_attribute_id = static_cast<int>(a);
            e.rm_data_type = def->pPersResAttrs[a].dataType;
            bool found = false;
            for (unsigned i = 0; i < count && !found; ++i) {
                if (strcmp(names[i], def->pPersResAttrs[a].pName) == 0) {
                    e.rm_data_type = types[i];
                    e.rm_value = *vals[i];
                    found = true;
                }
            }
            if (!found) {
                missing.push_back(const_cast<char*>(def->pPersResAttrs[a].pName));
                missingAt.push_back(rv.size());
            }
            rv.push_back(e);
        }
    }
    struct Owned {
        std::vector<rm_attribute_value_t>* rv;
        std::vector<size_t>* at;
        bool read = false;
        ~Owned() {
            for (size_t i = 0; read && i < at->size(); ++i)
                RMFreeReadValue((*rv)[(*at)[i]].rm_data_type, (*rv)[(*at)[i]].rm_value);
        }
    } owned{&rv, &missingAt};
    if (!missing.empty() && rccp->getResourceTable() != nullptr) {
        std::vector<qv_value_t*> places;
        for (size_t i : missingAt) places.push_back(&rv[i].rm_value);
        qv_value_t key;
        key.ptr_rsrc_handle = handle;
        rccp->getResourceTable()->getFieldsByKey(key, QV_RSRC_HANDLE_PTR, missing.data(),
                                                 places.data(),
                                                 static_cast<unsigned>(missing.size()));
        owned.read = true;
    }
    RMRcpMaking making;
    rccp->createRCP(handle, rv.empty() ? nullptr : rv.data(), static_cast<unsigned>(rv.size()));
}

// A class-level dynamic attribute reported without a response; ids the
// definition lacks are skipped.
void ReportClassDyn(RMRccp* rccp, unsigned int id) {
    if (id == kRmNoAttr) return;
    int ids[1] = {static_cast<int>(id)};
    rccp->reportDynAttributeValues(ids, 1, nullptr);
}

int stubAddRowCommit(void* p, char* path, char** names, qv_value_t** vals, qv_data_type_t* types,
                     uint32_t count, qv_structured_data_t* sd) {
    At1(754);
    Quietly([&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->addRowCommitted(path, names, vals, types, count, sd);
            return;
        }
        Record r(p, sd, false);
        if (r.rccp == nullptr) return;
        r.build(names, vals, types, count, false);
        Quietly([&] { addToCache(r.d, r.rccp, names, vals, types, count); });
        Quietly([&] { CreateRcpFor(r.rccp, r.handle, names, vals, types, count); });
        Quietly([&] { r.rccp->newResourceCommitted(r.handle, r.v(), r.n(), r.options); });
        if (r.rccp->isBoundTo()) {
            Quietly([&] {
                if (RMBaseTable* t = r.rccp->getResourceTable())
                    t->procCMAddRow(names, vals, count);
            });
            const ObjInfo* o = ClassObject(r.d, r.rccp);
            Quietly([&] { ReportClassDyn(r.rccp, o ? o->clsDefined : kRmNoAttr); });
        }
    });
    At1(755);
    return 0;
}

int stubAddRowAbort(void* p, char* path, char** names, qv_value_t** vals, qv_data_type_t* types,
                    uint32_t count, qv_structured_data_t* sd) {
    return Done(756, [&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->addRowAborted(path, names, vals, types, count, sd);
            return;
        }
        Record r(p, sd, false);
        if (r.rccp == nullptr) return;
        r.build(names, vals, types, count, false);
        r.rccp->newResourceAborted(r.handle, r.v(), r.n(), r.options);
    });
}

// ---- rows deleted --------------------------------------------------------------------------

int stubDelRowApply(void* p, char* path, char* sel, qv_structured_data_t* sd) {
    return Apply(765, [&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->delRowApplied(path, sel, sd);
            return;
        }
        Record r(p, sd, false);
        if (r.handle != nullptr) freeSavedValues(r.d, r.handle);
        if (r.rccp == nullptr) return;
        r.rccp->delResourceApplied(r.handle, r.options);
    });
}

// The resource is gone: its control point is deleted and the client told.
void ResourceGone(RMVerData* d, RMRccp* rccp, qv_resource_handle_t* handle, RMRcp* rcp) {
    if (rcp != nullptr) Quietly([&] { rcp->deleteRcp(); });
    if (rccp->isBoundTo()) {
        Quietly([&] { rccp->notifyResourcesUndefined(&handle, 1); });
        const ObjInfo* o = ClassObject(d, rccp);
        Quietly([&] { ReportClassDyn(rccp, o ? o->clsUndefined : kRmNoAttr); });
    }
}

int stubDelRowCommit(void* p, char* path, char* sel, qv_structured_data_t* sd) {
    return Done(768, [&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->delRowCommitted(path, sel, sd);
            return;
        }
        Record r(p, sd, false);
        if (r.rccp == nullptr) return;
        Quietly([&] { deleteFromCache(r.d, r.rccp, sel); });
        RMRcp* rcp = r.rccp->findRcpByHandle(r.handle);
        // One a bind is still making from the row is deleted as its making
        // ends, as a catch-up that drops the row deletes it: the bind then
        // answers as for a handle without a row.
        r.rccp->dropRcpsBeingMade(
            [](void* u, const qv_resource_handle_t* handle) {
                return cu_rsrcs_are_same_1(static_cast<qv_resource_handle_t*>(u), handle) ? 1 : 0;
            },
            r.handle);
        Quietly([&] { r.rccp->delResourceCommitted(r.handle, r.options); });
        ResourceGone(r.d, r.rccp, r.handle, rcp);
    });
}

int stubDelRowAbort(void* p, char* path, char* sel, qv_structured_data_t* sd) {
    return Done(770, [&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->delRowAborted(path, sel, sd);
            return;
        }
        Record r(p, sd, false);
        if (r.rccp == nullptr) return;
        r.rccp->delResourceAborted(r.handle, r.options);
    });
}

// ---- fields set by key (a resource's attributes) -------------------------------------------

int stubChgRowKeyApply(void* p, char* path, qv_value_t key, qv_data_type_t keyType, char** names,
                       qv_value_t** vals, qv_data_type_t* types, uint32_t count,
                       qv_structured_data_t* sd) {
    return Apply(758, [&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->chgRowByKeyApplied(path, key, keyType, names, vals, types,
                                                          count, sd);
            return;
        }
        Record r(p, sd, false);
        if (r.rccp == nullptr) return;
        if (r.rccp->isBoundTo() && r.rccp->getResourceTable() != nullptr)
            saveOriginalValues(r.d, r.rccp, r.handle, names, count);
        if (RMRcp* rcp = r.rccp->findRcpByHandle(r.handle)) {
            r.build(names, vals, types, count, false);
            rcp->chgResourceApplied(r.v(), r.n(), r.options);
        }
    });
}

// A dynamic attribute of a resource or a class telling that its
// configuration changed (value 1 for a resource, 0 for the class) or which
// columns did.
struct ChangeReport {
    rm_attribute_value_t configChanged{};
    rm_attribute_value_t changedAttrs{};
    std::vector<unsigned char> arrayMem;

    ChangeReport(RMDynAttrDefs* defs, unsigned int id, unsigned int value) {
        configChanged.rm_attribute_id = static_cast<int>(id);
        configChanged.rm_data_type = defs[id].dataType;
        configChanged.rm_value.val_uint64 = 0;
        configChanged.rm_value.val_uint32 = value;
    }
    ChangeReport(RMDynAttrDefs* defs, unsigned int id, char** names, unsigned int count) {
        arrayMem.resize(offsetof(qv_array_t, elements) + (count ? count : 1) * sizeof(qv_value_t));
        auto* a = reinterpret_cast<qv_array_t*>(arrayMem.data());
        a->element_count = count;
        a->pad = 0;
        for (unsigned i = 0; i < count; ++i) a->elements[i].ptr_char = names[i];
        changedAttrs.rm_attribute_id = static_cast<int>(id);
        changedAttrs.rm_data_type = defs[id].dataType;
        changedAttrs.rm_value.ptr_array = a;
    }
};

int stubChgRowKeyCommit(void* p, char* path, qv_value_t key, qv_data_type_t keyType, char** names,
                        qv_value_t** vals, qv_data_type_t* types, uint32_t count,
                        qv_structured_data_t* sd) {
    return Done(761, [&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->chgRowByKeyCommitted(path, key, keyType, names, vals, types,
                                                            count, sd);
            return;
        }
        Record r(p, sd, false);
        if (r.rccp == nullptr) return;
        r.build(names, vals, types, count, false);
        Quietly([&] { setInCache(r.d, r.rccp, key, keyType, names, vals, types, count); });
        RMRcp* rcp = r.rccp->findRcpByHandle(r.handle);
        if (rcp != nullptr) Quietly([&] { rcp->chgResourceCommitted(r.v(), r.n(), r.options); });
        RMBaseTable* table = r.rccp->getResourceTable();
        RMVuClassInfo* ci = FindClassInfo(r.d, r.rccp->getResourceClassId());
        RMVuSavedValues* saved = FindSaved(r.d, r.handle);
        if (table != nullptr && ci != nullptr && saved != nullptr) {
            Quietly([&] {
                std::vector<char*> cols;
                for (std::string& n : ci->names) cols.push_back(n.data());
                qv_value_t k;
                k.ptr_rsrc_handle = r.handle;
                table->procCMChangeByKey(k, QV_RSRC_HANDLE_PTR, cols.data(), saved->values.data(),
                                         static_cast<unsigned>(cols.size()));
            });
        }
        if (rcp == nullptr || !rcp->isBoundTo()) return;
        std::vector<rm_attribute_value_t> notified;
        for (const rm_attribute_value_t& e : r.values)
            if (e.rm_attribute_id >= 0 && rcp->testNotificationFlag(e.rm_attribute_id))
                notified.push_back(e);
        if (!notified.empty())
            Quietly([&] {
                rcp->notifyPersistentResourceAttrsModified(notified.data(),
                                                           static_cast<unsigned>(notified.size()));
            });
        RMClassDef* def = r.rccp->getClassDef();
        const ObjInfo* o = ClassObject(r.d, r.rccp);
        if (def == nullptr || o == nullptr) return;
        if (o->resConfigChanged != kRmNoAttr &&
            rcp->testMonitoringFlag(static_cast<int>(o->resConfigChanged)))
            Quietly([&] {
                ChangeReport c(def->pDynResAttrs, o->resConfigChanged, 1);
                rcp->notifyDynamicResourceAttrsModified(&c.configChanged, 1);
            });
        if (o->resChangedAttrs != kRmNoAttr &&
            rcp->testMonitoringFlag(static_cast<int>(o->resChangedAttrs)))
            Quietly([&] {
                ChangeReport c(def->pDynResAttrs, o->resChangedAttrs, names, count);
                rcp->notifyDynamicResourceAttrsModified(&c.changedAttrs, 1);
            });
    });
}

int stubChgRowKeyAbort(void* p, char* path, qv_value_t key, qv_data_type_t keyType, char** names,
                       qv_value_t** vals, qv_data_type_t* types, uint32_t count,
                       qv_structured_data_t* sd) {
    return Done(763, [&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->chgRowByKeyAborted(path, key, keyType, names, vals, types,
                                                          count, sd);
            return;
        }
        Record r(p, sd, false);
        if (r.rccp == nullptr) return;
        if (RMRcp* rcp = r.rccp->findRcpByHandle(r.handle)) {
            r.build(names, vals, types, count, false);
            rcp->chgResourceAborted(r.v(), r.n(), r.options);
        }
    });
}

// ---- fields set by index (the class row) -----------------------------------------------------

int stubChgRowNdxApply(void* p, char* path, int32_t row, char** names, qv_value_t** vals,
                       qv_data_type_t* types, uint32_t count, qv_structured_data_t* sd) {
    return Apply(772, [&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->chgRowByIndexApplied(path, static_cast<unsigned>(row), names,
                                                            vals, types, count, sd);
            return;
        }
        Record r(p, sd, true);
        if (r.rccp == nullptr) return;
        r.build(names, vals, types, count, true);
        r.rccp->chgClassApplied(r.v(), r.n(), r.options);
    });
}

int stubChgRowNdxCommit(void* p, char* path, int32_t row, char** names, qv_value_t** vals,
                        qv_data_type_t* types, uint32_t count, qv_structured_data_t* sd) {
    return Done(775, [&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->chgRowByIndexCommitted(path, static_cast<unsigned>(row),
                                                              names, vals, types, count, sd);
            return;
        }
        Record r(p, sd, true);
        if (r.rccp == nullptr) return;
        r.build(names, vals, types, count, true);
        const std::string mount = RMTree::getMountPoint();
        const char* rel =
            strncmp(path, mount.c_str(), mount.size()) == 0 ? path + mount.size() : path;
        Quietly([&] { r.d->tree->invalidateCache(rel); });
        Quietly([&] { r.rccp->chgClassCommitted(r.v(), r.n(), r.options); });
        std::vector<rm_attribute_value_t> notified;
        for (const rm_attribute_value_t& e : r.values)
            if (e.rm_attribute_id >= 0 && r.rccp->testNotificationFlag(e.rm_attribute_id))
                notified.push_back(e);
        if (!notified.empty())
            Quietly([&] {
                r.rccp->notifyPersistentClassAttrsModified(notified.data(),
                                                           static_cast<unsigned>(notified.size()));
            });
        RMClassDef* def = r.rccp->getClassDef();
        const ObjInfo* o = ClassObject(r.d, r.rccp);
        if (def == nullptr || o == nullptr) return;
        if (o->clsConfigChanged != kRmNoAttr &&
            r.rccp->testMonitoringFlag(static_cast<int>(o->clsConfigChanged)))
            Quietly([&] {
                ChangeReport c(def->pDynClassAttrs, o->clsConfigChanged, 0);
                r.rccp->notifyDynamicClassAttrsModified(&c.configChanged, 1);
            });
        if (o->clsChangedAttrs != kRmNoAttr &&
            r.rccp->testMonitoringFlag(static_cast<int>(o->clsChangedAttrs)))
            Quietly([&] {
                ChangeReport c(def->pDynClassAttrs, o->clsChangedAttrs, names, count);
                r.rccp->notifyDynamicClassAttrsModified(&c.changedAttrs, 1);
            });
    });
}

int stubChgRowNdxAbort(void* p, char* path, int32_t row, char** names, qv_value_t** vals,
                       qv_data_type_t* types, uint32_t count, qv_structured_data_t* sd) {
    return Done(777, [&] {
        if (!RMVerUpd::isFrameworkRecord(sd)) {
            static_cast<RMVerUpd*>(p)->chgRowByIndexAborted(path, static_cast<unsigned>(row), names,
                                                            vals, types, count, sd);
            return;
        }
        Record r(p, sd, true);
        if (r.rccp == nullptr) return;
        r.build(names, vals, types, count, true);
        r.rccp->chgClassAborted(r.v(), r.n(), r.options);
    });
}

// ---- whole tables replaced (a node caught up) ---------------------------------------------

int stubRepTableApply(void*, uint64_t, qv_structured_data_t*) {
    At1(745);
    At1(746);
    return 0;
}

// A row that came with a replaced table reaches the match sets as an added
// row does: with every column of the class definition, read from the row.
void MatchNewRow(RMRccp* rccp, qv_resource_handle_t* handle) {
    RMClassDef* def = rccp->getClassDef();
    RMBaseTable* table = rccp->getResourceTable();
    if (def == nullptr || table == nullptr || def->persResAttrCount == 0) return;
    const unsigned n = def->persResAttrCount;
    std::vector<char*> names(n);
    std::vector<qv_value_t> values(n);
    std::vector<qv_value_t*> places(n);
    for (unsigned a = 0; a < n; ++a) {
        names[a] = const_cast<char*>(def->pPersResAttrs[a].pName);
        places[a] = &values[a];
    }
    struct Release {
        RMClassDef* def;
        std::vector<qv_value_t>* values;
        ~Release() {
            for (size_t a = 0; a < values->size(); ++a)
                RMFreeReadValue(def->pPersResAttrs[a].dataType, (*values)[a]);
        }
    } release{def, &values};
    qv_value_t key;
    key.ptr_rsrc_handle = handle;
    table->getFieldsByKey(key, QV_RSRC_HANDLE_PTR, names.data(), places.data(), n);
    table->procCMAddRow(names.data(), places.data(), n);
}

bool HasRow(const std::vector<qv_resource_handle_t>& stored, const qv_resource_handle_t* handle) {
    for (const qv_resource_handle_t& h : stored)
        if (cu_rsrcs_are_same_1(&h, handle)) return true;
    return false;
}

// The resource control points of a class brought in line with a replaced
// "Resources" table: one for each new row, none for a vanished one.
void ReconcileRcps(RMVerData* d, RMRccp* rccp) {
    RMBaseTable* table = rccp->getResourceTable();
    if (table == nullptr) return;
    std::vector<qv_resource_handle_t> stored;
    RMTableMetadata* m = table->getMetadata(0);
    const int rows = m ? m->number_of_rows : 0;
    table->freeMetadata(m);
    for (int i = 0; i < rows; ++i) {
        qv_value_t h{};
        table->getFieldByIndex(static_cast<unsigned>(i), const_cast<char*>("ResourceHandle"), &h);
        if (h.ptr_rsrc_handle != nullptr) stored.push_back(*h.ptr_rsrc_handle);
        free(h.ptr_rsrc_handle);
    }
    // Vanished: every live RCP whose handle has no row.
    struct Gone {
        std::vector<qv_resource_handle_t>* stored;
        std::vector<RMRcp*> rcps;
    } gone{&stored, {}};
    rccp->enumerateRcps(
        [](void* u, RMRcp* rcp, int) {
            auto* g = static_cast<Gone*>(u);
            if (!HasRow(*g->stored, rcp->getResourceHandle())) {
                rcp->reserve();  // held until it is deleted below
                g->rcps.push_back(rcp);
            }
            return 1;
        },
        &gone);
    // One another thread (a bind) is still making cannot be deleted here
    // (its constructor may wait for the versions lock this hook holds): it
    // is deleted as its making ends.
    struct Dropped {
        std::vector<qv_resource_handle_t>* stored;
        std::vector<qv_resource_handle_t> handles;
    } dropped{&stored, {}};
    rccp->dropRcpsBeingMade(
        [](void* u, const qv_resource_handle_t* handle) {
            auto* g = static_cast<Dropped*>(u);
            if (HasRow(*g->stored, handle)) return 0;
            g->handles.push_back(*handle);
            return 1;
        },
        &dropped);
    for (RMRcp* rcp : gone.rcps) {
        qv_resource_handle_t h = *rcp->getResourceHandle();
        ResourceGone(d, rccp, &h, rcp);
        rcp->unreserve();
    }
    for (qv_resource_handle_t& h : dropped.handles) ResourceGone(d, rccp, &h, nullptr);
    const ObjInfo* o = ClassObject(d, rccp);
    for (qv_resource_handle_t& h : stored) {
        // One another thread (a bind) is still making is left to it: this
        // hook holds the versions lock for writing, which that constructor
        // may wait for, and a second one would run the manager's
        // constructor twice for one resource.  Should that making fail, the
        // row is without one until a bind of it makes one from the row, as
        // when a creation of the hook's own fails.
        if (rccp->isRcpListed(&h)) continue;
        Quietly([&] { CreateRcpFor(rccp, &h, nullptr, nullptr, nullptr, 0); });
        if (rccp->isBoundTo()) {
            Quietly([&] { MatchNewRow(rccp, &h); });
            Quietly([&] { ReportClassDyn(rccp, o ? o->clsDefined : kRmNoAttr); });
        }
    }
}

int stubRepTableCommit(void* p, char* path, qv_structured_data_t*) {
    return Done(747, [&] {
        auto* vu = static_cast<RMVerUpd*>(p);
        RMVerData* d = vu->getData();
        const std::string mount = RMTree::getMountPoint();
        for (const ObjInfo& o : d->objects) {
            if (o.type != kRmVuClass) continue;
            auto* def = static_cast<RMClassDef*>(o.data);
            const char* dot = strchr(def->pClassName, '.');
            const std::string dir =
                mount + "/" + std::string(def->pClassName, dot) + "/" + (dot + 1);
            const bool resources = dir + "/Resources" == path;
            const bool cls = dir + "/Class" == path;
            if (!resources && !cls) continue;
            RMRccp* rccp = d->rmcp->findRccpByName(def->pClassName);
            if (rccp != nullptr && !vu->isCurrentCluster() && rccp->getVerUpd() != vu)
                rccp = nullptr;
            if (cls) {
                Quietly([&] {
                    d->tree->invalidateCache((dir.substr(mount.size()) + "/Class").c_str());
                });
                return;
            }
            if (rccp == nullptr) return;
            Quietly([&] { invalidateCache(d, rccp); });
            ReconcileRcps(d, rccp);
            return;
        }
    });
}

int stubRepTableAbort(void*, char*, qv_structured_data_t*) {
    At1(749);
    At1(750);
    return 0;
}

}  // namespace

void RMVuFreeWork(RMVerData* d) {
    for (RMVuSavedValues& s : d->saved) FreeSaved(s);
    d->saved.clear();
    d->classInfo.clear();
}

void RMVuRegisterCallbacks(RMVerUpd* obj, vu_handle_t h) {
    // Table replacements are registered too: a node caught up by whole
    // tables would otherwise keep stale caches and resource control points.
    vu_set_apply_callbacks_1(h, 6, VU_CB_REP_FILE, &stubRepFileApply, obj, VU_CB_ADD_ROW,
                             &stubAddRowApply, obj, VU_CB_SET_KEY, &stubChgRowKeyApply, obj,
                             VU_CB_SET_INDEX, &stubChgRowNdxApply, obj, VU_CB_DEL_ROW,
                             &stubDelRowApply, obj, VU_CB_REP_TABLE, &stubRepTableApply, obj);
    vu_set_commit_callbacks_1(h, 6, VU_CB_REP_FILE, &stubRepFileCommit, obj, VU_CB_ADD_ROW,
                              &stubAddRowCommit, obj, VU_CB_SET_KEY, &stubChgRowKeyCommit, obj,
                              VU_CB_SET_INDEX, &stubChgRowNdxCommit, obj, VU_CB_DEL_ROW,
                              &stubDelRowCommit, obj, VU_CB_REP_TABLE, &stubRepTableCommit, obj);
    vu_set_abort_callbacks_1(h, 6, VU_CB_REP_FILE, &stubRepFileAbort, obj, VU_CB_ADD_ROW,
                             &stubAddRowAbort, obj, VU_CB_SET_KEY, &stubChgRowKeyAbort, obj,
                             VU_CB_SET_INDEX, &stubChgRowNdxAbort, obj, VU_CB_DEL_ROW,
                             &stubDelRowAbort, obj, VU_CB_REP_TABLE, &stubRepTableAbort, obj);
}

}  // namespace telk_rmf
