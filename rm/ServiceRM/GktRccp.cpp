// The class control point of Zyb.Gkt: its class table, class attributes
// and the dispatch of its class actions.
#include "GktRccp.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "ServiceRM.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

namespace {

const char kClassTablePath[] = "/Zyb/Gkt/Class";

}  // namespace

RMRccp* initGkt(const char* className, rm_object_type_t objectType, RMRmcp* rmcp) {
    return new GktRccp(className, objectType, rmcp);
}

GktRccp::GktRccp(const char* className, rm_object_type_t objectType, RMRmcp* rmcp)
    : RMRccp(className, objectType, rmcp) {
    sedPoint(SED_GktIn);
    RMTree* tree = rmcp->getTree();
    bool mounted = false;
    try {
        tree->mountTree();
        mounted = true;
        classTable = RMCreateClassTable(tree, kClassTablePath, gktClassAttrs, GK_COUNT, "Variety");
        tree->unmountTree();
        mounted = false;
        monitor = new RMMonitor();
    } catch (...) {
        delete monitor;
        monitor = nullptr;
        if (classTable != nullptr) tree->closeTable(classTable);
        classTable = nullptr;
        if (mounted) tree->unmountTree();
        sedPoint(SED_GktOut);
        throw;
    }
    sedPoint(SED_GktOut);
}

GktRccp::~GktRccp() {
    sedPoint(SED_GktDtorIn);
    delete monitor;
    monitor = nullptr;
    if (classTable != nullptr) getRmcp()->getTree()->closeTable(classTable);
    classTable = nullptr;
    sedPoint(SED_GktDtorOut);
}

void GktRccp::refreshConfig(RMSimpleResponse* resp) { resp->simpleResponse(nullptr); }
void GktRccp::coordinatorElected(RMSimpleResponse* resp) { resp->simpleResponse(nullptr); }

void GktRccp::initDRMCSession() {
    __VTrace("initDRMCSession: the distributed session is not kept by this daemon yet");
}

void GktRccp::intProcessServiceEvent(qv_resource_handle_t* handle, mc_attribute_t*,
                                     unsigned int count) {
    __VDebug("intProcessServiceEvent: %u changed attributes", count);
    PrintRHandle(handle);
}

// ---- class attributes --------------------------------------------------------------------

void GktRccp::getClassAttributeValues(RMAttributeValueResponse* resp, int* ids,
                                      unsigned int count) {
    bool taken = false;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (pTrace) pTrace->recordMultUint32(srm::kTraceInfo, 1, SED_GktGet, 1, unsigned(id));
        cu_error_t* error = nullptr;
        if (id != GK_Variety)
            error = pkg_common_error(0x10006, "getClassAttributeValues", nullptr);
        else if (taken)
            error = pkg_error(0x18004, SRM_MSG_Repeated, "getClassAttributeValues", nullptr,
                              gktClassAttrs[GK_Variety].pName);
        else
            taken = true;
        if (error != nullptr) {
            resp->attributeValueErrorResponse(id, error);
            seRelease(error);
        }
    }
    if (taken) {
        rm_attribute_value_t v{GK_Variety, gktClassAttrs[GK_Variety].dataType, {}};
        char* name = const_cast<char*>(gktClassAttrs[GK_Variety].pName);
        qv_value_t* place = &v.rm_value;
        try {
            classTable->getFieldsByIndex(0, &name, &place, 1);
            resp->attributeValueResponse(&v, 1);
            seFreeValue(v.rm_data_type, v.rm_value);
        } catch (std::exception& e) {
            cu_error_t* error = RMMapExceptionToError(e);
            resp->attributeValueErrorResponse(GK_Variety, error);
            seRelease(error);
        }
    }
    resp->responseComplete();
}

void GktRccp::setClassAttributeValues(RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                                      unsigned int count) {
    std::vector<rm_attribute_value_t> valid;
    bool seen = false;
    for (unsigned i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        if (pTrace) pTrace->recordMultUint32(srm::kTraceInfo, 1, SED_GktSet, 1, unsigned(id));
        cu_error_t* error = nullptr;
        if (id != GK_Variety)
            error = pkg_common_error(0x10006, "setClassAttributeValues", nullptr);
        else if (seen)
            error = pkg_error(0x18004, SRM_MSG_Repeated, "setClassAttributeValues", nullptr,
                              gktClassAttrs[GK_Variety].pName);
        else if (gktClassAttrs[id].properties & kReadOnlyProperty)
            error = pkg_common_error(0x10005, "setClassAttributeValues", nullptr);
        else if (v.rm_data_type != gktClassAttrs[id].dataType)
            error = pkg_common_error(0x10014, "setClassAttributeValues", nullptr);
        if (id == GK_Variety) seen = true;
        if (error != nullptr) {
            resp->attributeIdResponse(id, error);
            seRelease(error);
            continue;
        }
        valid.push_back(v);
    }
    bool wrote = false;
    if (!valid.empty()) {
        std::vector<char*> names;
        std::vector<qv_value_t*> places;
        std::vector<qv_data_type_t> types;
        for (rm_attribute_value_t& v : valid) {
            names.push_back(const_cast<char*>(gktClassAttrs[v.rm_attribute_id].pName));
            places.push_back(&v.rm_value);
            types.push_back(v.rm_data_type);
        }
        try {
            classTable->setFieldsByIndex(0, names.data(), places.data(), types.data(),
                                         static_cast<unsigned>(names.size()));
            wrote = true;
        } catch (std::exception& e) {
            cu_error_t* error = RMMapExceptionToError(e);
            for (const rm_attribute_value_t& v : valid)
                resp->attributeIdResponse(v.rm_attribute_id, error);
            seRelease(error);
        }
    }
    resp->responseComplete();
    if (!wrote) return;
    std::vector<rm_attribute_value_t> notify;
    for (const rm_attribute_value_t& v : valid)
        if (notifiedSet.load() & (1u << v.rm_attribute_id)) notify.push_back(v);
    if (!notify.empty())
        notifyPersistentClassAttrsModified(notify.data(), static_cast<unsigned>(notify.size()));
    if (monitoredSet.load() & (1u << GD_ConfigChanged)) {
        int changed = GD_ConfigChanged;
        reportDynAttributeValues(&changed, 1, nullptr);
    }
}

void GktRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* resp, int* ids,
                                               unsigned int count) {
    std::vector<int> collected;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id != GK_Variety) {
            cu_error_t* error =
                pkg_common_error(0x10006, "enablePersClassAttrsNotification", nullptr);
            resp->attributeValueErrorResponse(id, error);
            seRelease(error);
        } else if (!(notifiedSet.fetch_or(uint8_t(1u << id)) & (1u << id))) {
            collected.push_back(id);
        }
    }
    if (!collected.empty()) {
        try {
            reportPersAttributeValues(collected.data(), static_cast<unsigned>(collected.size()),
                                      resp);
        } catch (std::exception&) {
        }
    }
    resp->responseComplete();
}

void GktRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* resp, int* ids,
                                                unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        cu_error_t* error = nullptr;
        if (id == GK_Variety)
            notifiedSet.fetch_and(uint8_t(~(1u << id)));
        else
            error = pkg_common_error(0x10006, "disablePersClassAttrsNotification", nullptr);
        resp->attributeIdResponse(id, error);
        seRelease(error);
    }
    resp->responseComplete();
}

void GktRccp::reportPersAttributeValues(int* ids, unsigned int count,
                                        RMAttributeValueResponse* resp) {
    bool collected = false;
    for (unsigned i = 0; i < count; ++i)
        if (ids[i] == GK_Variety && (notifiedSet.load() & 1u)) collected = true;
    if (!collected) return;
    rm_attribute_value_t v{GK_Variety, gktClassAttrs[GK_Variety].dataType, {}};
    char* name = const_cast<char*>(gktClassAttrs[GK_Variety].pName);
    qv_value_t* place = &v.rm_value;
    classTable->getFieldsByIndex(0, &name, &place, 1);
    if (resp != nullptr)
        resp->attributeValueResponse(&v, 1);
    else
        notifyPersistentClassAttrsModified(&v, 1);
    seFreeValue(v.rm_data_type, v.rm_value);
}

void GktRccp::startMonitoringClassAttrs(RMAttributeValueResponse* resp, rm_monitoring_data_t* list,
                                        unsigned int count) {
    std::vector<int> collected;
    for (unsigned i = 0; i < count; ++i) {
        const int id = list[i].rm_attribute_id;
        cu_error_t* error = nullptr;
        if (id != GD_ConfigChanged) {
            error = pkg_common_error(0x10006, "startMonitoringClassAttrs", nullptr);
        } else if (seSampled(gktDynClassAttrs[id].varType)) {
            try {
                monitor->addRccpAttribute(this, list[i].rm_reporting_interval, id, 0);
            } catch (std::exception& e) {
                error = RMMapExceptionToError(e);
            }
        }
        if (error != nullptr) {
            resp->attributeValueErrorResponse(id, error);
            seRelease(error);
            continue;
        }
        monitoredSet.fetch_or(uint8_t(1u << id));
        collected.push_back(id);
    }
    if (!collected.empty())
        reportDynAttributeValues(collected.data(), static_cast<unsigned>(collected.size()), resp);
    resp->responseComplete();
}

void GktRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* resp, int* ids, unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        cu_error_t* error = nullptr;
        if (id != GD_ConfigChanged) {
            error = pkg_common_error(0x10006, "stopMonitoringClassAttrs", nullptr);
        } else if (monitoredSet.load() & (1u << id)) {
            if (seSampled(gktDynClassAttrs[id].varType)) {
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

void GktRccp::reportDynAttributeValues(int* ids, unsigned int count,
                                       RMAttributeValueResponse* resp) {
    bool listed = false;
    for (unsigned i = 0; i < count; ++i)
        if (ids[i] == GD_ConfigChanged && (monitoredSet.load() & 1u)) listed = true;
    if (!listed) return;
    rm_attribute_value_t v{GD_ConfigChanged, QV_NONE, {}};
    v.rm_value.val_uint32 = 1;
    if (resp != nullptr)
        resp->attributeValueResponse(&v, 1);
    else
        notifyDynamicClassAttrsModified(&v, 1);
}

// ---- class actions -----------------------------------------------------------------------

void GktRccp::invokeClassAction(RMActionResponse* resp, int actionId, qv_structured_data_t*) {
    // The fifteen handlers (gktActionNames) come with the settings and
    // synchronisation parts of the daemon; until then every action, as any
    // id outside 0 to 14, is not supported.
    if (actionId >= 0 && actionId < kGktActionCount)
        __VTrace("invokeClassAction %s", gktActionNames[actionId]);
    cu_error_t* error = pkg_common_error(0x1000e, "invokeClassAction", nullptr);
    resp->actionErrorResponse(actionId, error);
    seRelease(error);
    resp->responseComplete();
}
