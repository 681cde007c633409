// The class control point of Zyb.ServiceEvent: its tables, the resource
// control points of the stored events, the class operations and the
// dispatch of its class actions.
#include "ServiceEventRccp.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "GktRccp.h"
#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"
#include "seUtils.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

namespace {

const char kClassTablePath[] = "/Zyb/ServiceEvent/Class";
const char kResourceTablePath[] = "/Zyb/ServiceEvent/Resources";

// The detached attribute that noJoinAttr points to.
pthread_attr_t g_noJoinAttr;

void answerError(RMAttributeValueResponse* resp, int id, cu_error_t* error) {
    resp->attributeValueErrorResponse(id, error);
    seRelease(error);
}

// One enumeration answer per row of `table`, the handles freed.
void answerRows(RMEnumResourcesResponse* resp, RMBaseTable* table) {
    RMTableMetadata* m = table->getMetadata(0);
    const int rows = m ? m->number_of_rows : 0;
    table->freeMetadata(m);
    for (int i = 0; i < rows; ++i) {
        qv_value_t v{};
        table->getFieldByIndex(static_cast<unsigned>(i), const_cast<char*>("ResourceHandle"), &v);
        resp->enumResourcesResponse(v.ptr_rsrc_handle);
        free(v.ptr_rsrc_handle);
    }
}

}  // namespace

RMRccp* initServiceEvent(const char* className, rm_object_type_t objectType, RMRmcp* rmcp) {
    return new ServiceEventRccp(className, objectType, rmcp);
}

ServiceEventRccp::ServiceEventRccp(const char* className, rm_object_type_t objectType, RMRmcp* rmcp)
    : RMRccp(className, objectType, rmcp) {
    sedPoint(SED_SeRccpIn);
    initGlobalMutex(&seGlobalMutex, &initMutex);
    initThreadAttr(&g_noJoinAttr);
    RMTree* tree = rmcp->getTree();
    bool mounted = false;
    qv_resource_handle_t* reading = nullptr;
    try {
        tree->mountTree();
        mounted = true;
        classTable = RMCreateClassTable(tree, kClassTablePath, seClassAttrs, SC_COUNT, "Variety");
        resourceTable = RMCreateResourceTable(tree, kResourceTablePath, sePersAttrs, SE_PERS_COUNT,
                                              "ResourceHandle", nullptr, 1);
        setResourceTable(resourceTable);
        tree->unmountTree();
        mounted = false;
        // Every stored event has its control point before the first request.
        RMTableMetadata* m = resourceTable->getMetadata(0);
        const int rows = m ? m->number_of_rows : 0;
        resourceTable->freeMetadata(m);
        for (int i = 0; i < rows; ++i) {
            qv_value_t handle{}, variety{};
            char* names[2] = {const_cast<char*>("ResourceHandle"), const_cast<char*>("Variety")};
            qv_value_t* places[2] = {&handle, &variety};
            resourceTable->getFieldsByIndex(static_cast<unsigned>(i), names, places, 2);
            reading = handle.ptr_rsrc_handle;
            if (reading != nullptr) new ServiceEventRcp(reading, this, variety.val_uint32);
            free(reading);
            reading = nullptr;
        }
        monitor = new RMMonitor();
    } catch (...) {
        delete monitor;
        monitor = nullptr;
        free(reading);
        if (classTable != nullptr) tree->closeTable(classTable);
        if (resourceTable != nullptr) tree->closeTable(resourceTable);
        classTable = resourceTable = nullptr;
        setResourceTable(nullptr);
        if (mounted) tree->unmountTree();
        sedPoint(SED_SeRccpOut);
        throw;
    }
    sedPoint(SED_SeRccpOut);
}

ServiceEventRccp::~ServiceEventRccp() {
    sedPoint(SED_SeDtorIn);
    // The monitor's thread reports resources under the lock: it ends before
    // the lock goes.
    delete monitor;
    monitor = nullptr;
    if (initMutex == 1) {
        initMutex = 0;
        pthread_mutex_destroy(&seGlobalMutex);
    }
    for (unsigned i = 0; i < localeCount; ++i) free(locales[i]);
    free(locales);
    locales = nullptr;
    localeSize = localeCount = 0;
    releaseClassValues();
    RMTree* tree = getRmcp()->getTree();
    if (classTable != nullptr) tree->closeTable(classTable);
    if (resourceTable != nullptr) tree->closeTable(resourceTable);
    classTable = resourceTable = nullptr;
    setResourceTable(nullptr);
    sedPoint(SED_SeDtorOut);
}

bool ServiceEventRccp::onConsole() { return getRmcp()->findRccpByName(kGktClass) != nullptr; }

// ---- resources ---------------------------------------------------------------------------

void ServiceEventRccp::enumerateResources(RMEnumResourcesResponse* resp) {
    try {
        answerRows(resp, resourceTable);
    } catch (std::exception& e) {
        cu_error_t* error = RMMapExceptionToError(e);
        resp->responseCompleteError(error);
        seRelease(error);
        return;
    }
    resp->responseComplete();
}

void ServiceEventRccp::enumerateSelectResources(RMEnumResourcesResponse* resp, char* selection) {
    RMBaseTable* result = nullptr;
    try {
        char* columns[] = {const_cast<char*>("ResourceHandle")};
        // The client's text is the expression as it stands: nothing in it is
        // expanded as a substitution.
        result = resourceTable->selectText(columns, 1, selection ? selection : "");
        answerRows(resp, result);
        result->getTree()->closeTable(result);
        result = nullptr;
    } catch (std::exception& e) {
        if (result != nullptr) result->getTree()->closeTable(result);
        cu_error_t* error = RMMapExceptionToError(e);
        resp->responseCompleteError(error);
        seRelease(error);
        return;
    }
    resp->responseComplete();
}

void ServiceEventRccp::validateResourceHandles(RMValidateResourceHandlesResponse* resp,
                                               qv_resource_handle_t* handles, unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        cu_error_t* error = findRcpByHandle(&handles[i]) != nullptr
                                ? nullptr
                                : pkg_common_error(0x10008, "validateResourceHandles", nullptr);
        resp->validateResourceHandlesResponse(&handles[i], error);
        seRelease(error);
    }
    resp->responseComplete();
}

cu_error_t* ServiceEventRccp::intDefineResource(rm_attribute_value_t*, unsigned int,
                                                qv_resource_handle_t*) {
    // Matching a report with the stored events and creating events come
    // with the define road; until then a report is refused as the class
    // creating no resources.
    return pkg_common_error(0x1000c, "defineResource", nullptr);
}

void ServiceEventRccp::defineResource(RMDefineResourceResponse* resp, qv_structured_data_t*,
                                      rm_attribute_value_t* values, unsigned int count) {
    qv_resource_handle_t handle{};
    cu_error_t* error = nullptr;
    try {
        error = intDefineResource(values, count, &handle);
    } catch (std::exception& e) {
        error = RMMapExceptionToError(e);
    }
    if (error != nullptr) handle = qv_resource_handle_t{};
    resp->defineResourceResponse(&handle, error);
    seRelease(error);
    int defined = SD_ResourceDefined;
    reportDynAttributeValues(&defined, 1, nullptr);
}

void ServiceEventRccp::undefineResources(RMUndefineResourcesResponse* resp, qv_structured_data_t*,
                                         qv_resource_handle_t* handles, unsigned int count) {
    std::vector<qv_resource_handle_t> removed;
    {
        // A define may be changing the same rows and control points.
        SeLock lock;
        for (unsigned i = 0; i < count; ++i) {
            RMRcp* rcp = findRcpByHandle(&handles[i]);
            cu_error_t* error = nullptr;
            if (rcp == nullptr) {
                error = pkg_common_error(0x10008, "undefineResource", nullptr);
            } else {
                try {
                    resourceTable->deleteRows("ResourceHandle == $RH", &handles[i]);
                } catch (std::exception& e) {
                    error = RMMapExceptionToError(e);
                }
            }
            resp->undefineResourcesResponse(&handles[i], error);
            if (error != nullptr) {
                seRelease(error);
                continue;
            }
            removed.push_back(handles[i]);
            rcp->deleteRcp();
        }
    }
    resp->responseComplete();
    if (removed.empty()) return;
    int undefined = SD_ResourceUndefined;
    reportDynAttributeValues(&undefined, 1, nullptr);
    std::vector<qv_resource_handle_t*> list;
    for (qv_resource_handle_t& h : removed) list.push_back(&h);
    notifyResourcesUndefined(list.data(), static_cast<unsigned>(list.size()));
}

void ServiceEventRccp::refreshConfig(RMSimpleResponse* resp) { resp->simpleResponse(nullptr); }
void ServiceEventRccp::coordinatorElected(RMSimpleResponse* resp) { resp->simpleResponse(nullptr); }

// ---- class attributes --------------------------------------------------------------------

void ServiceEventRccp::getClassAttributeValues(RMAttributeValueResponse* resp, int* ids,
                                               unsigned int count) {
    std::vector<rm_attribute_value_t> read;
    std::vector<char*> names;
    bool taken[SC_COUNT] = {};
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (pTrace) pTrace->recordMultUint32(srm::kTraceInfo, 1, SED_SeGet, 1, unsigned(id));
        if (id < 0 || id >= SC_COUNT) {
            answerError(resp, id, pkg_common_error(0x10006, "getClassAttributeValues", nullptr));
        } else if (taken[id]) {
            answerError(resp, id,
                        pkg_error(kErrRepeated, SRM_MSG_Repeated, "getClassAttributeValues",
                                  nullptr, seClassAttrs[id].pName));
        } else {
            taken[id] = true;
            names.push_back(const_cast<char*>(seClassAttrs[id].pName));
            read.push_back({id, seClassAttrs[id].dataType, {}});
        }
    }
    if (!read.empty()) {
        std::vector<qv_value_t*> places;
        for (rm_attribute_value_t& r : read) places.push_back(&r.rm_value);
        try {
            classTable->getFieldsByIndex(0, names.data(), places.data(),
                                         static_cast<unsigned>(names.size()));
            for (rm_attribute_value_t& r : read) {
                resp->attributeValueResponse(&r, 1);
                seFreeValue(r.rm_data_type, r.rm_value);
            }
        } catch (std::exception& e) {
            cu_error_t* error = RMMapExceptionToError(e);
            for (rm_attribute_value_t& r : read)
                resp->attributeValueErrorResponse(r.rm_attribute_id, error);
            seRelease(error);
        }
    }
    resp->responseComplete();
}

void ServiceEventRccp::setClassAttributeValues(RMAttributeIdResponse* resp,
                                               rm_attribute_value_t* values, unsigned int count) {
    std::vector<char*> names;
    std::vector<qv_value_t*> places;
    std::vector<qv_data_type_t> types;
    std::vector<rm_attribute_value_t> notify;
    std::vector<int> written;
    bool taken[SC_COUNT] = {};
    for (unsigned i = 0; i < count; ++i) {
        rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        if (pTrace) pTrace->recordMultUint32(srm::kTraceInfo, 1, SED_SeSet, 1, unsigned(id));
        cu_error_t* error = nullptr;
        if (id < 0 || id >= SC_COUNT)
            error = pkg_common_error(0x10006, "setClassAttributeValues", nullptr);
        else if (taken[id])
            error = pkg_error(kErrRepeated, SRM_MSG_Repeated, "setClassAttributeValues", nullptr,
                              seClassAttrs[id].pName);
        else if (seClassAttrs[id].properties & kReadOnlyProperty)
            error = pkg_common_error(0x10005, "setClassAttributeValues", nullptr);
        else if (v.rm_data_type != seClassAttrs[id].dataType)
            error = pkg_common_error(0x10014, "setClassAttributeValues", nullptr);
        if (error != nullptr) {
            resp->attributeIdResponse(id, error);
            seRelease(error);
            continue;
        }
        taken[id] = true;
        names.push_back(const_cast<char*>(seClassAttrs[id].pName));
        places.push_back(&v.rm_value);
        types.push_back(v.rm_data_type);
        written.push_back(id);
        if (notificationSet.load() & (1u << id)) notify.push_back(v);
    }
    bool wrote = false;
    if (!names.empty()) {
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
    if (!wrote) return;
    if (!notify.empty() && isBoundTo())
        notifyPersistentClassAttrsModified(notify.data(), static_cast<unsigned>(notify.size()));
    if (monitoredSet.load() & (1u << SD_ConfigChanged)) {
        int changed = SD_ConfigChanged;
        reportDynAttributeValues(&changed, 1, nullptr);
    }
}

void ServiceEventRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* resp, int* ids,
                                                        unsigned int count) {
    std::vector<int> list;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= SC_COUNT)
            answerError(resp, id,
                        pkg_common_error(0x10006, "enablePersClassAttrsNotification", nullptr));
        else if (!(notificationSet.fetch_or(uint8_t(1u << id)) & (1u << id)))
            list.push_back(id);
    }
    if (!list.empty())
        reportPersAttributeValues(list.data(), static_cast<unsigned>(list.size()), resp);
    resp->responseComplete();
}

void ServiceEventRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* resp, int* ids,
                                                         unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        cu_error_t* error = nullptr;
        if (id < 0 || id >= SC_COUNT)
            error = pkg_common_error(0x10006, "disablePersClassAttrsNotification", nullptr);
        else
            notificationSet.fetch_and(uint8_t(~(1u << id)));
        resp->attributeIdResponse(id, error);
        seRelease(error);
    }
    resp->responseComplete();
}

void ServiceEventRccp::reportPersAttributeValues(int* ids, unsigned int count,
                                                 RMAttributeValueResponse* resp) {
    std::vector<rm_attribute_value_t> values;
    std::vector<char*> names;
    bool taken[SC_COUNT] = {};
    const uint8_t enabled = notificationSet.load();
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= SC_COUNT || taken[id] || !(enabled & (1u << id))) continue;
        taken[id] = true;
        names.push_back(const_cast<char*>(seClassAttrs[id].pName));
        values.push_back({id, seClassAttrs[id].dataType, {}});
    }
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

void ServiceEventRccp::startMonitoringClassAttrs(RMAttributeValueResponse* resp,
                                                 rm_monitoring_data_t* list, unsigned int count) {
    std::vector<int> started;
    for (unsigned i = 0; i < count; ++i) {
        const int id = list[i].rm_attribute_id;
        if (id < 0 || id >= SD_COUNT) {
            answerError(resp, id, pkg_common_error(0x10006, "startMonitoringClassAttrs", nullptr));
            continue;
        }
        if (seSampled(seDynClassAttrs[id].varType)) {
            try {
                monitor->addRccpAttribute(this, list[i].rm_reporting_interval, id, 0);
            } catch (std::exception& e) {
                answerError(resp, id, RMMapExceptionToError(e));
                continue;
            }
        }
        monitoredSet.fetch_or(uint8_t(1u << id));
        started.push_back(id);
    }
    if (!started.empty())
        reportDynAttributeValues(started.data(), static_cast<unsigned>(started.size()), resp);
    resp->responseComplete();
}

void ServiceEventRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* resp, int* ids,
                                                unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        cu_error_t* error = nullptr;
        if (id < 0 || id >= SD_COUNT) {
            error = pkg_common_error(0x10006, "stopMonitoringClassAttrs", nullptr);
        } else if (monitoredSet.load() & (1u << id)) {
            if (seSampled(seDynClassAttrs[id].varType)) {
                try {
                    monitor->removeRccpAttribute(this, id);
                } catch (std::exception& e) {
                    error = RMMapExceptionToError(e);
                }
            }
            if (error == nullptr) monitoredSet.fetch_and(uint8_t(~(1u << id)));
        }
        resp->attributeIdResponse(id, error);
        seRelease(error);
    }
    resp->responseComplete();
}

void ServiceEventRccp::reportDynAttributeValues(int* ids, unsigned int count,
                                                RMAttributeValueResponse* resp) {
    std::vector<rm_attribute_value_t> values;
    bool taken[SD_COUNT] = {};
    const uint8_t monitored = monitoredSet.load();
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= SD_COUNT || taken[id] || !(monitored & (1u << id))) continue;
        taken[id] = true;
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

// ---- class actions -----------------------------------------------------------------------

void ServiceEventRccp::actionNotSupported(RMActionResponse* resp, int id) {
    cu_error_t* error = pkg_common_error(0x1000e, "invokeClassAction", nullptr);
    resp->actionErrorResponse(id, error);
    seRelease(error);
}

void ServiceEventRccp::invokeClassAction(RMActionResponse* resp, int actionId,
                                         qv_structured_data_t* input) {
    switch (actionId) {
        case SA_setEEDCollect:
            setEEDCollect(resp, actionId, input);
            break;
        case SA_getEEDCollect:
            getEEDCollect(resp, actionId, input);
            break;
        case SA_getHighestChangeCounter:
            getHighestChangeCounter(resp, actionId, input);
            break;
        case SA_transferEEDFile:
        case SA_GetServiceInfo:
        case SA_SetServiceInfo:
            // The transfer and service-information handlers come with the
            // extended-error-data part of the daemon.
        default:
            actionNotSupported(resp, actionId);
            break;
    }
    resp->responseComplete();
}
