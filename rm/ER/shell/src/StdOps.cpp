// The standard attribute operations of the class and resource control points.
#include "rmshell/StdOps.h"

#include <stdarg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

namespace rmshell {

using telk_rmf::RMAttributeIdResponse;
using telk_rmf::RMAttributeValueResponse;
using telk_rmf::RMBaseTable;
using telk_rmf::RMRccp;
using telk_rmf::RMRcp;

namespace {

// Trace events of the operations (component "Info" level 1 and up).
enum : unsigned int {
    kTrGetId = 30,
    kTrSetId = 31,
    kTrBadHandle = 32,
    kTrStopBadId = 33,
};

bool IsPointer(qv_data_type_t t) { return t >= QV_CHAR_PTR; }

void TraceId(unsigned int event, int id) {
    if (trace() != nullptr) trace()->recordInt32(kInfo, 1, event, id);
}

// An error answered for one id, then released.
void Answer(RMAttributeValueResponse* resp, int id, cu_error_t* err) {
    resp->attributeValueErrorResponse(id, err);
    cu_rel_error_1(err);
}
void Answer(RMAttributeIdResponse* resp, int id, cu_error_t* err) {
    resp->attributeIdResponse(id, err);
    cu_rel_error_1(err);
}

// Reads the listed ids of `defs` in one call, from row 0 (class) or by the
// resource's handle (resource); the list owns the pointer values.
void ReadValues(RMBaseTable* table, const AttrTable& defs, const std::vector<int>& ids,
                const qv_value_t* key, ValueList& out) {
    std::vector<char*> names;
    std::vector<qv_value_t> values(ids.size());
    std::vector<qv_value_t*> slots;
    for (size_t i = 0; i < ids.size(); ++i) {
        names.push_back(const_cast<char*>(defs[ids[i]].name));
        slots.push_back(&values[i]);
    }
    if (!ids.empty()) {
        if (key != nullptr)
            table->getFieldsByKey(*key, QV_RSRC_HANDLE_PTR, names.data(), slots.data(),
                                  unsigned(ids.size()));
        else
            table->getFieldsByIndex(0, names.data(), slots.data(), unsigned(ids.size()));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = ids[i];
        v.rm_data_type = defs[ids[i]].type;
        v.rm_value = values[i];
        out.values.push_back(v);
        out.borrowed.push_back(false);
    }
}

// Writes the values in one call (row 0, or the resource's row).
void WriteValues(RMBaseTable* table, const AttrTable& defs,
                 const std::vector<rm_attribute_value_t>& list, const qv_value_t* key) {
    if (list.empty()) return;
    std::vector<char*> names;
    std::vector<qv_value_t> values;
    std::vector<qv_value_t*> slots;
    std::vector<qv_data_type_t> types;
    values.reserve(list.size());
    for (const rm_attribute_value_t& v : list) {
        names.push_back(const_cast<char*>(defs[v.rm_attribute_id].name));
        values.push_back(v.rm_value);
        types.push_back(v.rm_data_type);
    }
    for (qv_value_t& v : values) slots.push_back(&v);
    if (key != nullptr)
        table->setFieldsByKey(*key, QV_RSRC_HANDLE_PTR, names.data(), slots.data(), types.data(),
                              unsigned(list.size()));
    else
        table->setFieldsByIndex(0, names.data(), slots.data(), types.data(), unsigned(list.size()));
}

bool Sampled(const Attr& a) { return a.varType == VIZ_COUNTER || a.varType == VIZ_QUANTITY; }

// The checks of one set value, in the order the operation makes them; null
// when it may be written.
cu_error_t* CheckSet(const AttrTable& defs, const StdErrors& errors, SeenSet& accepted,
                     const rm_attribute_value_t& v, const Hooks& hooks) {
    const int id = v.rm_attribute_id;
    if (!defs.valid(id)) return errors.invalidId("setAttributeValues");
    const Attr& a = defs[id];
    if (accepted.has(id)) return errors.repeated(a.name);
    if (a.properties & kPropReadOnly) return errors.readOnly(a.name);
    if (v.rm_data_type != a.type) return errors.wrongType(a.name);
    if (cu_error_t* err = hooks.checkSet ? hooks.checkSet(v) : nullptr) return err;
    accepted.mark(id);
    return nullptr;
}

}  // namespace

// ---- the helpers -----------------------------------------------------------------

int AttrTable::find(const char* name) const {
    for (size_t i = 0; name != nullptr && i < itsAttrs.size(); ++i)
        if (std::strcmp(itsAttrs[i].name, name) == 0) return int(i);
    return -1;
}

bool SeenSet::has(int id) const {
    if (id < 0 || size_t(id) / 8 >= itsBits.size()) return false;
    return (itsBits[size_t(id) / 8] >> (id % 8)) & 1;
}

void SeenSet::mark(int id) {
    if (id < 0 || size_t(id) / 8 >= itsBits.size()) return;
    itsBits[size_t(id) / 8] |= static_cast<unsigned char>(1u << (id % 8));
}

bool SeenSet::seenBefore(int id) {
    const bool seen = has(id);
    mark(id);
    return seen;
}

ValueList::~ValueList() {
    for (size_t i = 0; i < values.size(); ++i)
        if (!borrowed[i] && IsPointer(values[i].rm_data_type))
            std::free(values[i].rm_value.ptr_char);
}

cu_error_t* StdErrors::message(int errorId, const Message& m, ...) const {
    cu_error_t* e = nullptr;
    va_list ap;
    va_start(ap, m);
    cu_vpkg_error_1(&e, errorId, nullptr, t.catalogue, 1, m.number, m.text, ap);
    va_end(ap);
    return e;
}

namespace {
cu_error_t* Common(int code, const char* insert) {
    cu_error_t* e = nullptr;
    telk_rmf::RMPkgCommonError(code, nullptr, &e, insert);
    return e;
}
}  // namespace

cu_error_t* StdErrors::invalidId(const char* operation) const {
    if (t.errorForm == ErrorForm::Common) return Common(0x10006, operation);
    return message(0x18000, t.attrInvalid);
}
cu_error_t* StdErrors::repeated(const char* name) const {
    return message(0x18004, t.attrRepeated, name);
}
cu_error_t* StdErrors::readOnly(const char* name) const {
    if (t.errorForm == ErrorForm::Common) return Common(0x10005, name);
    return message(0x10005, t.readOnly, name);
}
cu_error_t* StdErrors::wrongType(const char* name) const {
    if (t.errorForm == ErrorForm::Common) return Common(0x10014, name);
    return message(0x18005, t.wrongType, name);
}
cu_error_t* StdErrors::noHandle() const {
    if (t.errorForm == ErrorForm::Common) return Common(0x10008, "validateResourceHandles");
    return message(0x10008, t.noHandle);
}

int rowCount(RMBaseTable* table) {
    telk_rmf::RMTableMetadata* m = table->getMetadata(0);
    const int rows = m != nullptr ? m->number_of_rows : 0;
    table->freeMetadata(m);
    return rows;
}

qv_value_t handleKey(RMRcp& rcp) {
    qv_value_t key{};
    key.ptr_rsrc_handle = rcp.getResourceHandle();
    return key;
}

void NewRow::add(const char* name, qv_value_t value, qv_data_type_t type) {
    itsNames.push_back(const_cast<char*>(name));
    itsValues.push_back(value);
    itsTypes.push_back(type);
}

void NewRow::addValues(const AttrTable& defs, const rm_attribute_value_t* values,
                       unsigned int count) {
    for (unsigned i = 0; i < count; ++i)
        add(defs[values[i].rm_attribute_id].name, values[i].rm_value, values[i].rm_data_type);
}

void NewRow::addNodeIds(uint64_t nodeId, const char* routine, const char* file) {
    itsNodes.reset(telk_rmf::RMMakeArrayImm(QV_UINT64_ARRAY, 1, nodeId));
    if (itsNodes == nullptr) throw telk_rmf::RMOperError(routine, __LINE__, file, "malloc", ENOMEM);
    qv_value_t v{};
    v.ptr_array = itsNodes.get();
    add("NodeIDs", v, QV_UINT64_ARRAY);
}

void NewRow::addTo(RMBaseTable* table) {
    std::vector<qv_value_t*> slots;
    for (qv_value_t& v : itsValues) slots.push_back(&v);
    table->addRow(itsNames.data(), slots.data(), itsTypes.data(), unsigned(itsNames.size()));
}

// ---- enumeration and handles -----------------------------------------------------

namespace {
// Every row's handle answered.
void AnswerRows(RMBaseTable* table, telk_rmf::RMEnumResourcesResponse* resp) {
    const int rows = rowCount(table);
    for (int i = 0; i < rows; ++i) {
        qv_value_t v{};
        table->getFieldsByIndexV(unsigned(i), 1, const_cast<char*>("ResourceHandle"), &v);
        resp->enumResourcesResponse(v.ptr_rsrc_handle);
        std::free(v.ptr_rsrc_handle);
    }
}
}  // namespace

void enumerateResources(RMRccp& rccp, telk_rmf::RMEnumResourcesResponse* resp) {
    RMBaseTable* table = rccp.getResourceTable();
    if (table != nullptr) AnswerRows(table, resp);
    resp->responseComplete();
}

void enumerateSelectResources(RMRccp& rccp, telk_rmf::RMEnumResourcesResponse* resp,
                              const char* selection) {
    RMBaseTable* table = rccp.getResourceTable();
    if (table != nullptr) {
        char* columns[] = {const_cast<char*>("ResourceHandle")};
        // The client's text as it stands: never expanded as the daemon's own
        // selections are.
        RMBaseTable* result = table->selectText(columns, 1, selection != nullptr ? selection : "");
        try {
            AnswerRows(result, resp);
        } catch (...) {
            rccp.getRmcp()->getTree()->closeTable(result);
            throw;
        }
        rccp.getRmcp()->getTree()->closeTable(result);
    }
    resp->responseComplete();
}

void validateResourceHandles(RMRccp& rccp, const StdErrors& errors,
                             telk_rmf::RMValidateResourceHandlesResponse* resp,
                             qv_resource_handle_t* handles, unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        cu_error_t* err = nullptr;
        if (rccp.findRcpByHandle(&handles[i]) == nullptr) {
            err = errors.noHandle();
            if (trace() != nullptr)
                trace()->recordError(kErrors, 1, kTrBadHandle, "validateResourceHandles", __LINE__,
                                     __FILE__, &err);
        }
        resp->validateResourceHandlesResponse(&handles[i], err);
        cu_rel_error_1(err);
    }
    resp->responseComplete();
}

void refreshConfig(telk_rmf::RMSimpleResponse* resp) { resp->simpleResponse(nullptr); }

// ---- what the class and its resources share ---------------------------------------

namespace {

// The ids of a report that are valid and notified (monitored), each once.
std::vector<int> FlaggedIds(const AttrTable& defs, int* ids, unsigned int count,
                            const std::function<bool(int)>& flagged) {
    SeenSet seen(defs.count());
    std::vector<int> list;
    for (unsigned i = 0; i < count; ++i)
        if (defs.valid(ids[i]) && flagged(ids[i]) && !seen.seenBefore(ids[i]))
            list.push_back(ids[i]);
    return list;
}

// The values of `list` read from the resource's row, the handle answered from
// the resource itself.
void ReadResource(RMRcp& rcp, const AttrTable& defs, const std::vector<int>& list,
                  ValueList& read) {
    const int handleId = defs.find("ResourceHandle");
    std::vector<int> fromTable;
    for (int id : list)
        if (id != handleId) fromTable.push_back(id);
    ValueList row;
    const qv_value_t key = handleKey(rcp);
    ReadValues(rcp.getRccp()->getResourceTable(), defs, fromTable, &key, row);
    size_t next = 0;
    for (int id : list) {
        if (id == handleId) {
            rm_attribute_value_t v{};
            v.rm_attribute_id = id;
            v.rm_data_type = QV_RSRC_HANDLE_PTR;
            v.rm_value.ptr_rsrc_handle = rcp.getResourceHandle();
            read.values.push_back(v);
            read.borrowed.push_back(true);
        } else {
            read.values.push_back(row.values[next]);
            read.borrowed.push_back(false);
            row.borrowed[next++] = true;  // moved over
        }
    }
}

// What differs between the class and a resource: the tables the ids index,
// the row, and the framework's calls.
struct ClassSide {
    RMRccp& cp;
    const AttrTable& pers;
    const AttrTable& dyn;
    const char* scope;  // names the operations in errors: "Class" or "Resource"
    void read(const std::vector<int>& ids, ValueList& out) {
        ReadValues(cp.getClassTable(), pers, ids, nullptr, out);
    }
    void write(const std::vector<rm_attribute_value_t>& list) {
        WriteValues(cp.getClassTable(), pers, list, nullptr);
    }
    void notifyPers(std::vector<rm_attribute_value_t>& v) {
        cp.notifyPersistentClassAttrsModified(v.data(), unsigned(v.size()));
    }
    telk_rmf::RMMonitor* monitor() { return cp.getMonitor(); }
    void monitorAdd(telk_rmf::RMMonitor* m, int interval, int id) {
        m->addRccpAttribute(&cp, interval, id, 0);
    }
    void monitorRemove(telk_rmf::RMMonitor* m, int id) { m->removeRccpAttribute(&cp, id); }
};

struct ResourceSide {
    RMRcp& cp;
    const AttrTable& pers;
    const AttrTable& dyn;
    const char* scope;
    void read(const std::vector<int>& ids, ValueList& out) { ReadResource(cp, pers, ids, out); }
    void write(const std::vector<rm_attribute_value_t>& list) {
        const qv_value_t key = handleKey(cp);
        WriteValues(cp.getRccp()->getResourceTable(), pers, list, &key);
    }
    void notifyPers(std::vector<rm_attribute_value_t>& v) {
        cp.notifyPersistentResourceAttrsModified(v.data(), unsigned(v.size()));
    }
    telk_rmf::RMMonitor* monitor() { return cp.getRccp()->getMonitor(); }
    void monitorAdd(telk_rmf::RMMonitor* m, int interval, int id) {
        m->addRcpAttribute(&cp, interval, id, 0);
    }
    void monitorRemove(telk_rmf::RMMonitor* m, int id) { m->removeRcpAttribute(&cp, id); }
};

std::string Op(const char* verb, const char* scope, const char* what) {
    return std::string(verb) + scope + what;
}

template <class Side>
std::vector<rm_attribute_value_t> SetValues(Side side, const StdErrors& errors,
                                            RMAttributeIdResponse* resp,
                                            rm_attribute_value_t* values, unsigned int count,
                                            const Hooks& hooks) {
    SeenSet accepted(side.pers.count());
    std::vector<rm_attribute_value_t> write, notify;
    for (unsigned i = 0; i < count; ++i) {
        TraceId(kTrSetId, values[i].rm_attribute_id);
        if (cu_error_t* err = CheckSet(side.pers, errors, accepted, values[i], hooks)) {
            Answer(resp, values[i].rm_attribute_id, err);
            continue;
        }
        write.push_back(values[i]);
        if (side.cp.testNotificationFlag(values[i].rm_attribute_id)) notify.push_back(values[i]);
    }
    side.write(write);
    resp->responseComplete();
    if (!notify.empty()) side.notifyPers(notify);
    int changed = side.dyn.find("ConfigChanged");
    if (!write.empty() && changed >= 0 && side.cp.testMonitoringFlag(changed))
        side.cp.reportDynAttributeValues(&changed, 1, nullptr);
    return write;
}

template <class Side>
void EnableNotification(Side side, const StdErrors& errors, RMAttributeValueResponse* resp,
                        int* ids, unsigned int count) {
    std::vector<int> enabled;
    for (unsigned i = 0; i < count; ++i) {
        if (!side.pers.valid(ids[i])) {
            Answer(resp, ids[i],
                   errors.invalidId(Op("enablePers", side.scope, "AttrsNotification").c_str()));
        } else if (!side.cp.testNotificationFlag(ids[i])) {
            side.cp.setNotificationFlag(ids[i]);
            enabled.push_back(ids[i]);
        }
    }
    if (!enabled.empty())
        side.cp.reportPersAttributeValues(enabled.data(), unsigned(enabled.size()), resp);
    resp->responseComplete();
}

template <class Side>
void DisableNotification(Side side, const StdErrors& errors, RMAttributeIdResponse* resp, int* ids,
                         unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        cu_error_t* err = nullptr;
        if (!side.pers.valid(ids[i]))
            err = errors.invalidId(Op("disablePers", side.scope, "AttrsNotification").c_str());
        else
            side.cp.clearNotificationFlag(ids[i]);
        Answer(resp, ids[i], err);
    }
    resp->responseComplete();
}

template <class Side>
void ReportPers(Side side, int* ids, unsigned int count, RMAttributeValueResponse* resp) {
    std::vector<int> list = FlaggedIds(
        side.pers, ids, count, [&](int id) { return side.cp.testNotificationFlag(id) != 0; });
    if (list.empty()) return;
    ValueList read;
    side.read(list, read);
    if (resp != nullptr)
        resp->attributeValueResponse(read.values.data(), unsigned(read.values.size()));
    else
        side.notifyPers(read.values);
}

template <class Side>
void StartMonitoring(Side side, const StdErrors& errors, RMAttributeValueResponse* resp,
                     rm_monitoring_data_t* data, unsigned int count) {
    std::vector<int> started;
    for (unsigned i = 0; i < count; ++i) {
        const int id = data[i].rm_attribute_id;
        if (!side.dyn.valid(id)) {
            Answer(resp, id, errors.invalidId(Op("startMonitoring", side.scope, "Attrs").c_str()));
            continue;
        }
        telk_rmf::RMMonitor* monitor = side.monitor();
        if (monitor != nullptr && Sampled(side.dyn[id]))
            side.monitorAdd(monitor, int(data[i].rm_reporting_interval), id);
        side.cp.setMonitoringFlag(id);
        started.push_back(id);
    }
    if (!started.empty())
        side.cp.reportDynAttributeValues(started.data(), unsigned(started.size()), resp);
    resp->responseComplete();
}

template <class Side>
void StopMonitoring(Side side, const StdErrors& errors, RMAttributeIdResponse* resp, int* ids,
                    unsigned int count) {
    const std::string op = Op("stopMonitoring", side.scope, "Attrs");
    for (unsigned i = 0; i < count; ++i) {
        cu_error_t* err = nullptr;
        if (!side.dyn.valid(ids[i])) {
            err = errors.invalidId(op.c_str());
            if (trace() != nullptr)
                trace()->recordError(kErrors, 1, kTrStopBadId, op.c_str(), __LINE__, __FILE__,
                                     &err);
        } else if (side.cp.testMonitoringFlag(ids[i])) {
            telk_rmf::RMMonitor* monitor = side.monitor();
            if (monitor != nullptr && Sampled(side.dyn[ids[i]]))
                side.monitorRemove(monitor, ids[i]);
            side.cp.clearMonitoringFlag(ids[i]);
        }
        Answer(resp, ids[i], err);
    }
    resp->responseComplete();
}

ClassSide OfClass(RMRccp& c, const ClassAttrs& a) { return {c, a.persClass, a.dynClass, "Class"}; }
ResourceSide OfResource(RMRcp& r, const ClassAttrs& a) {
    return {r, a.persRes, a.dynRes, "Resource"};
}

}  // namespace

// ---- class attributes --------------------------------------------------------------

void getClassAttributeValues(RMRccp& rccp, const ClassAttrs& attrs, const StdErrors& errors,
                             RMAttributeValueResponse* resp, int* ids, unsigned int count) {
    const AttrTable& defs = attrs.persClass;
    SeenSet seen(defs.count());
    std::vector<int> list;
    for (unsigned i = 0; i < count; ++i) {
        TraceId(kTrGetId, ids[i]);
        if (!defs.valid(ids[i]))
            Answer(resp, ids[i], errors.invalidId("getClassAttributeValues"));
        else if (seen.seenBefore(ids[i]))
            Answer(resp, ids[i], errors.repeated(defs[ids[i]].name));
        else
            list.push_back(ids[i]);
    }
    if (!list.empty()) {
        ValueList read;
        ReadValues(rccp.getClassTable(), defs, list, nullptr, read);
        for (rm_attribute_value_t& v : read.values) resp->attributeValueResponse(&v, 1);
    }
    resp->responseComplete();
}

unsigned int setClassAttributeValues(RMRccp& rccp, const ClassAttrs& attrs, const StdErrors& errors,
                                     RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                                     unsigned int count, const Hooks& hooks) {
    return unsigned(SetValues(OfClass(rccp, attrs), errors, resp, values, count, hooks).size());
}

void enablePersClassAttrsNotification(RMRccp& rccp, const ClassAttrs& attrs,
                                      const StdErrors& errors, RMAttributeValueResponse* resp,
                                      int* ids, unsigned int count) {
    EnableNotification(OfClass(rccp, attrs), errors, resp, ids, count);
}

void disablePersClassAttrsNotification(RMRccp& rccp, const ClassAttrs& attrs,
                                       const StdErrors& errors, RMAttributeIdResponse* resp,
                                       int* ids, unsigned int count) {
    DisableNotification(OfClass(rccp, attrs), errors, resp, ids, count);
}

void reportPersClassAttributeValues(RMRccp& rccp, const ClassAttrs& attrs, int* ids,
                                    unsigned int count, RMAttributeValueResponse* resp) {
    ReportPers(OfClass(rccp, attrs), ids, count, resp);
}

void startMonitoringClassAttrs(RMRccp& rccp, const ClassAttrs& attrs, const StdErrors& errors,
                               RMAttributeValueResponse* resp, rm_monitoring_data_t* data,
                               unsigned int count) {
    StartMonitoring(OfClass(rccp, attrs), errors, resp, data, count);
}

void stopMonitoringClassAttrs(RMRccp& rccp, const ClassAttrs& attrs, const StdErrors& errors,
                              RMAttributeIdResponse* resp, int* ids, unsigned int count) {
    StopMonitoring(OfClass(rccp, attrs), errors, resp, ids, count);
}

void reportDynClassAttributeValues(RMRccp& rccp, const ClassAttrs& attrs, int* ids,
                                   unsigned int count, RMAttributeValueResponse* resp) {
    std::vector<int> list = FlaggedIds(attrs.dynClass, ids, count,
                                       [&](int id) { return rccp.testMonitoringFlag(id) != 0; });
    if (list.empty()) return;
    std::vector<rm_attribute_value_t> values;
    for (int id : list) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = QV_NONE;
        v.rm_value.val_int32 = 1;
        values.push_back(v);
    }
    sendDynValues(rccp, values, resp);
}

namespace {
template <typename Notify>
void SendDynValues(std::vector<rm_attribute_value_t>& values, RMAttributeValueResponse* resp,
                   Notify notify) {
    if (values.empty()) return;
    if (resp != nullptr)
        resp->attributeValueResponse(values.data(), unsigned(values.size()));
    else
        notify(values.data(), unsigned(values.size()));
}
}  // namespace

void sendDynValues(RMRccp& rccp, std::vector<rm_attribute_value_t>& values,
                   RMAttributeValueResponse* resp) {
    SendDynValues(values, resp, [&](rm_attribute_value_t* v, unsigned n) {
        rccp.notifyDynamicClassAttrsModified(v, n);
    });
}

void sendDynValues(RMRcp& rcp, std::vector<rm_attribute_value_t>& values,
                   RMAttributeValueResponse* resp) {
    SendDynValues(values, resp, [&](rm_attribute_value_t* v, unsigned n) {
        rcp.notifyDynamicResourceAttrsModified(v, n);
    });
}

void deleteRcps(RMRccp& rccp) {
    rccp.enumerateRcps(
        [](void*, RMRcp* rcp, int) {
            delete rcp;
            return 1;
        },
        nullptr);
}

// ---- resource attributes -----------------------------------------------------------

void getAttributeValues(RMRcp& rcp, const ClassAttrs& attrs, const StdErrors& errors,
                        RMAttributeValueResponse* resp, int* ids, unsigned int count,
                        const Hooks& hooks) {
    const AttrTable& defs = attrs.persRes;
    SeenSet seen(defs.count());
    std::vector<int> distinct;
    for (unsigned i = 0; i < count; ++i) {
        TraceId(kTrGetId, ids[i]);
        if (defs.valid(ids[i]) && !seen.seenBefore(ids[i])) distinct.push_back(ids[i]);
    }
    ValueList read;
    if (!distinct.empty()) ReadResource(rcp, defs, distinct, read);
    if (hooks.translate)
        for (size_t k = 0; k < read.values.size(); ++k)
            if (!read.borrowed[k]) hooks.translate(read.values[k], resp);
    // Every valid id in request order, a repeated one with the same value.
    for (unsigned i = 0; i < count; ++i) {
        if (!defs.valid(ids[i])) {
            Answer(resp, ids[i], errors.invalidId("getAttributeValues"));
            continue;
        }
        for (rm_attribute_value_t& v : read.values)
            if (v.rm_attribute_id == ids[i]) {
                resp->attributeValueResponse(&v, 1);
                break;
            }
    }
    resp->responseComplete();
}

std::vector<rm_attribute_value_t> setAttributeValues(RMRcp& rcp, const ClassAttrs& attrs,
                                                     const StdErrors& errors,
                                                     RMAttributeIdResponse* resp,
                                                     rm_attribute_value_t* values,
                                                     unsigned int count, const Hooks& hooks) {
    return SetValues(OfResource(rcp, attrs), errors, resp, values, count, hooks);
}

void enablePersResourceAttrsNotification(RMRcp& rcp, const ClassAttrs& attrs,
                                         const StdErrors& errors, RMAttributeValueResponse* resp,
                                         int* ids, unsigned int count) {
    EnableNotification(OfResource(rcp, attrs), errors, resp, ids, count);
}

void disablePersResourceAttrsNotification(RMRcp& rcp, const ClassAttrs& attrs,
                                          const StdErrors& errors, RMAttributeIdResponse* resp,
                                          int* ids, unsigned int count) {
    DisableNotification(OfResource(rcp, attrs), errors, resp, ids, count);
}

void reportPersResourceAttributeValues(RMRcp& rcp, const ClassAttrs& attrs, int* ids,
                                       unsigned int count, RMAttributeValueResponse* resp) {
    ReportPers(OfResource(rcp, attrs), ids, count, resp);
}

void startMonitoringResourceAttrs(RMRcp& rcp, const ClassAttrs& attrs, const StdErrors& errors,
                                  RMAttributeValueResponse* resp, rm_monitoring_data_t* data,
                                  unsigned int count) {
    StartMonitoring(OfResource(rcp, attrs), errors, resp, data, count);
}

void stopMonitoringResourceAttrs(RMRcp& rcp, const ClassAttrs& attrs, const StdErrors& errors,
                                 RMAttributeIdResponse* resp, int* ids, unsigned int count) {
    StopMonitoring(OfResource(rcp, attrs), errors, resp, ids, count);
}

}  // namespace rmshell
