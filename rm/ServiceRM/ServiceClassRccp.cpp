// The class row and its attributes, shared by both class control points.
#include "ServiceClassRccp.h"

#include <exception>
#include <vector>

#include "ServiceRM.h"
#include "rmf/RMErrors.h"
#include "seModel.h"
#include "seRequests.h"
#include "seUtils.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

namespace {

// Callers pass the id before checking it, so refused ids are traced too; a negative one shows up
// as its unsigned form, -1 as 4294967295. With no trace object the call does nothing.
void tracePoint(uint32_t traceId, int attrId) {
    if (pTrace) pTrace->recordMultUint32(srm::kTraceInfo, 1, traceId, 1, unsigned(attrId));
}

}  // namespace

// What differs between the two control points comes from the model: the persistent attributes
// indexed by id, the dynamic ones, the trace ids, the rule for repeated ids and the id of the
// "configuration changed" attribute.
ServiceClassRccp::ServiceClassRccp(const char* className, rm_object_type_t objectType, RMRmcp* rmcp,
                                   const ClassModel& m)
    : RMRccp(className, objectType, rmcp), model(m) {}

// Neither request needs work here, so both are answered at once without an error object.
void ServiceClassRccp::refreshConfig(RMSimpleResponse* resp) { resp->simpleResponse(nullptr); }
void ServiceClassRccp::coordinatorElected(RMSimpleResponse* resp) { resp->simpleResponse(nullptr); }

void ServiceClassRccp::actionNotSupported(RMActionResponse* resp, int id) {
    cu_error_t* error = pkg_common_error(0x1000e, "invokeClassAction", nullptr);
    resp->actionErrorResponse(id, error);
    seRelease(error);
}

// Ids are first sorted into refused ones, answered on the spot, and accepted ones, which are then
// fetched together with a single table read.
void ServiceClassRccp::getClassAttributeValues(RMAttributeValueResponse* resp, int* ids,
                                               unsigned int count) {
    std::vector<rm_attribute_value_t> read;
    std::vector<char*> names;
    // Bit n stands for attribute id n. For ids 2, 2, 5 (all valid) the mask becomes 4, the second
    // 2 is refused as repeated, and 5 makes it 36, leaving two names to read.
    uint64_t taken = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        tracePoint(model.getTraceId, id);
        // This test has to come first: the later branches shift by the id and use it as an index
        // into model.pers.
        if (!validPers(id)) {
            seAnswer(resp, id, pkg_common_error(0x10006, "getClassAttributeValues", nullptr));
        } else if (taken & (1ull << id)) {
            seAnswer(resp, id,
                     pkg_error(kErrRepeated, SRM_MSG_Repeated, "getClassAttributeValues", nullptr,
                               model.pers[id].pName));
        } else {
            taken |= 1ull << id;
            names.push_back(const_cast<char*>(model.pers[id].pName));
            read.push_back({id, model.pers[id].dataType, {}});
        }
    }
    if (!read.empty()) {
        // The pointers are gathered only now that the vector has its final size; a push_back after
        // taking them could move the elements and leave them dangling.
        std::vector<qv_value_t*> places;
        for (rm_attribute_value_t& r : read) places.push_back(&r.rm_value);
        try {
            classTable->getFieldsByIndex(0, names.data(), places.data(),
                                         static_cast<unsigned>(names.size()));
            for (rm_attribute_value_t& r : read) {
                resp->attributeValueResponse(&r, 1);
                // The table read leaves any storage behind a value to this method, so it is freed
                // once the response has been given the value.
                seFreeValue(r.rm_data_type, r.rm_value);
            }
        } catch (std::exception& e) {
            // The read covers all accepted attributes at once, so its failure is reported for each
            // of them. They share one error object, which is released once, after the loop.
            cu_error_t* error = RMMapExceptionToError(e);
            for (rm_attribute_value_t& r : read)
                resp->attributeValueErrorResponse(r.rm_attribute_id, error);
            seRelease(error);
        }
    }
    // Reached on every path, including an empty list and a failed read, so the request is always
    // closed.
    resp->responseComplete();
}

void ServiceClassRccp::setClassAttributeValues(RMAttributeIdResponse* resp,
                                               rm_attribute_value_t* values, unsigned int count) {
    std::vector<char*> names;
    std::vector<qv_value_t*> places;
    std::vector<qv_data_type_t> types;
    std::vector<rm_attribute_value_t> notify;
    std::vector<int> written;
    uint64_t taken = 0;
    for (unsigned i = 0; i < count; ++i) {
        rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        tracePoint(model.setTraceId, id);
        cu_error_t* error = nullptr;
        // The first failing check decides the error. Validity leads because the other checks shift
        // by the id or index the model with it.
        if (!validPers(id))
            error = pkg_common_error(0x10006, "setClassAttributeValues", nullptr);
        else if (taken & (1ull << id))
            error = pkg_error(kErrRepeated, SRM_MSG_Repeated, "setClassAttributeValues", nullptr,
                              model.pers[id].pName);
        else if (model.pers[id].properties & kReadOnlyProperty)
            error = pkg_common_error(0x10005, "setClassAttributeValues", nullptr);
        else if (v.rm_data_type != model.pers[id].dataType)
            error = pkg_common_error(0x10014, "setClassAttributeValues", nullptr);
        // Decides whether a refused attempt counts as a use of the id. Take a writable id sent
        // first with a wrong type, then with the right one: if repeatOfAccepted is set, the second
        // is written; if not, the first already marked the id and the second is refused as
        // repeated.
        if (validPers(id) && (error == nullptr || !model.repeatOfAccepted)) taken |= 1ull << id;
        if (error != nullptr) {
            seAnswer(resp, id, error);
            continue;
        }
        names.push_back(const_cast<char*>(model.pers[id].pName));
        // Points into the caller's array, which does not grow, so the addresses can be taken while
        // the loop is still running.
        places.push_back(&v.rm_value);
        types.push_back(v.rm_data_type);
        written.push_back(id);
        if (notificationSet.load() & (1u << id)) notify.push_back(v);
    }
    bool wrote = false;
    if (!names.empty()) {
        // The lock lives inside the try block, so it is released before an error is answered and
        // before the response is completed or subscribers are notified.
        try {
            // The node table's counters change under the same lock.
            SeLock lock;
            classTable->setFieldsByIndex(0, names.data(), places.data(), types.data(),
                                         static_cast<unsigned>(names.size()));
            wrote = true;
        } catch (std::exception& e) {
            cu_error_t* error = RMMapExceptionToError(e);
            for (int id : written) resp->attributeIdResponse(id, error);
            seRelease(error);
        }
    }
    resp->responseComplete();
    // Notifications follow only a successful write; a failed one, or a request with every id
    // refused, ends here.
    if (!wrote) return;
    if (!notify.empty() && isBoundTo())
        notifyPersistentClassAttrsModified(notify.data(), static_cast<unsigned>(notify.size()));
    // One write raises this signal at most once, however many attributes it changed.
    if (monitoredSet.load() & (1u << model.configChanged)) {
        int changed = model.configChanged;
        reportDynAttributeValues(&changed, 1, nullptr);
    }
}

void ServiceClassRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* resp, int* ids,
                                                        unsigned int count) {
    seEnableNotification(
        resp, ids, count, "enablePersClassAttrsNotification", notificationSet, persRefusal(),
        [&](int* list, unsigned int n) { reportPersAttributeValues(list, n, resp); });
}

void ServiceClassRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* resp, int* ids,
                                                         unsigned int count) {
    seDisableNotification(resp, ids, count, "disablePersClassAttrsNotification", notificationSet,
                          persRefusal());
}

// Serves two routes: with a response the values answer that request, with null they go out as a
// notification. Unknown, repeated and not enabled ids are dropped silently.
void ServiceClassRccp::reportPersAttributeValues(int* ids, unsigned int count,
                                                 RMAttributeValueResponse* resp) {
    std::vector<rm_attribute_value_t> values;
    std::vector<char*> names;
    uint64_t taken = 0;
    // Loaded once so that the whole list is judged against the same state. With valid ids 0, 1, 2,
    // 2 and an enabled mask of 5, ids 0 and 2 are reported once each.
    const uint8_t enabled = notificationSet.load();
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (!validPers(id) || (taken & (1ull << id)) || !(enabled & (1u << id))) continue;
        taken |= 1ull << id;
        names.push_back(const_cast<char*>(model.pers[id].pName));
        values.push_back({id, model.pers[id].dataType, {}});
    }
    // Returning before the read means no table access, and no call on the response, when nothing
    // is left to report.
    if (values.empty() || !isBoundTo()) return;
    std::vector<qv_value_t*> places;
    for (rm_attribute_value_t& v : values) places.push_back(&v.rm_value);
    classTable->getFieldsByIndex(0, names.data(), places.data(),
                                 static_cast<unsigned>(names.size()));
    if (resp != nullptr)
        resp->attributeValueResponse(values.data(), static_cast<unsigned>(values.size()));
    else
        notifyPersistentClassAttrsModified(values.data(), static_cast<unsigned>(values.size()));
    for (rm_attribute_value_t& v : values) seFreeValue(v.rm_data_type, v.rm_value);
}

void ServiceClassRccp::startMonitoringClassAttrs(RMAttributeValueResponse* resp,
                                                 rm_monitoring_data_t* list, unsigned int count) {
    seStartMonitoring(
        resp, list, count, "startMonitoringClassAttrs", monitoredSet, model.dyn, dynRefusal(),
        [this](int id, int interval) { monitor->addRccpAttribute(this, interval, id, 0); },
        [&](int* ids, unsigned int n) { reportDynAttributeValues(ids, n, resp); });
}

void ServiceClassRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* resp, int* ids,
                                                unsigned int count) {
    seStopMonitoring(resp, ids, count, "stopMonitoringClassAttrs", monitoredSet, model.dyn,
                     dynRefusal(), [this](int id) { monitor->removeRccpAttribute(this, id); });
}

void ServiceClassRccp::reportDynAttributeValues(int* ids, unsigned int count,
                                                RMAttributeValueResponse* resp) {
    std::vector<rm_attribute_value_t> values;
    uint64_t taken = 0;
    const uint8_t monitored = monitoredSet.load();
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (!validDyn(id) || (taken & (1ull << id)) || !(monitored & (1u << id))) continue;
        taken |= 1ull << id;
        // Nothing is read from the table: every reported attribute carries type QV_NONE and the
        // constant 1, so there is no storage to free after delivery.
        rm_attribute_value_t v{id, QV_NONE, {}};
        v.rm_value.val_uint32 = 1;
        values.push_back(v);
    }
    if (values.empty() || !isBoundTo()) return;
    if (resp != nullptr)
        resp->attributeValueResponse(values.data(), static_cast<unsigned>(values.size()));
    else
        notifyDynamicClassAttrsModified(values.data(), static_cast<unsigned>(values.size()));
}
