// Control points whose operations are the standard ones.
#include "rmshell/StdClasses.h"

#include <vector>

#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

namespace rmshell {

using telk_rmf::lockRccp;

StdRccp::StdRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp,
                 const ClassAttrs& attrs, const StdErrors& errors)
    : telk_rmf::RMRccp(className, type, rmcp), itsAttrs(attrs), itsErrors(errors) {}

telk_rmf::RMBaseTable* StdRccp::getClassTable() { return itsClassTable; }

void StdRccp::closeTables() {
    telk_rmf::RMTree* tree = getRmcp()->getTree();
    if (tree != nullptr) {
        if (getResourceTable() != nullptr) tree->closeTable(getResourceTable());
        if (itsClassTable != nullptr) tree->closeTable(itsClassTable);
    }
    setResourceTable(nullptr);
    itsClassTable = nullptr;
}

void StdRccp::enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) {
    lockRccp hold(this);
    rmshell::enumerateResources(*this, resp);
}

void StdRccp::enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp, char* selection) {
    lockRccp hold(this);
    rmshell::enumerateSelectResources(*this, resp, selection);
}

void StdRccp::validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                      qv_resource_handle_t* handles, unsigned int count) {
    rmshell::validateResourceHandles(*this, itsErrors, resp, handles, count);
}

void StdRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    lockRccp hold(this);
    rmshell::refreshConfig(resp);
}

void StdRccp::getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                      unsigned int count) {
    rmshell::getClassAttributeValues(*this, itsAttrs, itsErrors, resp, ids, count);
}

void StdRccp::setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                      rm_attribute_value_t* values, unsigned int count) {
    rmshell::setClassAttributeValues(*this, itsAttrs, itsErrors, resp, values, count);
}

void StdRccp::enablePersClassAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                               unsigned int count) {
    rmshell::enablePersClassAttrsNotification(*this, itsAttrs, itsErrors, resp, ids, count);
}

void StdRccp::disablePersClassAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                                unsigned int count) {
    rmshell::disablePersClassAttrsNotification(*this, itsAttrs, itsErrors, resp, ids, count);
}

void StdRccp::reportPersAttributeValues(int* ids, unsigned int count,
                                        telk_rmf::RMAttributeValueResponse* resp) {
    rmshell::reportPersClassAttributeValues(*this, itsAttrs, ids, count, resp);
}

void StdRccp::startMonitoringClassAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                        rm_monitoring_data_t* data, unsigned int count) {
    rmshell::startMonitoringClassAttrs(*this, itsAttrs, itsErrors, resp, data, count);
}

void StdRccp::stopMonitoringClassAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                       unsigned int count) {
    rmshell::stopMonitoringClassAttrs(*this, itsAttrs, itsErrors, resp, ids, count);
}

void StdRccp::reportDynAttributeValues(int* ids, unsigned int count,
                                       telk_rmf::RMAttributeValueResponse* resp) {
    rmshell::reportDynClassAttributeValues(*this, itsAttrs, ids, count, resp);
}

void StdRccp::undefineEach(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_resource_handle_t* handles, unsigned int count, size_t batch,
                           const std::function<cu_error_t*(telk_rmf::RMRcp&)>& refuse,
                           const std::function<void(telk_rmf::RMRcp&)>& gone) {
    lockRccp hold(this);
    std::vector<qv_resource_handle_t> removed;
    bool anyRemoved = false;
    auto announce = [&] {
        std::vector<qv_resource_handle_t*> list;
        for (qv_resource_handle_t& h : removed) list.push_back(&h);
        if (!list.empty()) notifyResourcesUndefined(list.data(), unsigned(list.size()));
        removed.clear();
    };
    for (unsigned i = 0; i < count; ++i) {
        cu_error_t* err = nullptr;
        try {
            telk_rmf::RMRcp* rcp = findRcpByHandle(&handles[i]);
            if (rcp == nullptr || rcp->isDeleted()) err = itsErrors.noHandle();
            if (err == nullptr) err = refuse(*rcp);
            if (err == nullptr) {
                getResourceTable()->deleteRows("ResourceHandle == $RH", &handles[i]);
                resp->undefineResourcesResponse(&handles[i], nullptr);
                gone(*rcp);
                rcp->deleteRcp();
                anyRemoved = true;
                if (removed.size() >= batch) announce();
                removed.push_back(handles[i]);
                continue;
            }
        } catch (std::exception& e) {
            err = telk_rmf::RMMapExceptionToError(e);
        }
        resp->undefineResourcesResponse(&handles[i], err);
        cu_rel_error_1(err);
    }
    resp->responseComplete();
    if (anyRemoved) {
        int undefined = 1;  // ResourceUndefined
        reportDynAttributeValues(&undefined, 1, nullptr);
    }
    announce();
}

void StdRccp::coordinatorElected(telk_rmf::RMSimpleResponse* resp) {
    resp->simpleResponse(nullptr);
}

StdRcp::StdRcp(const qv_resource_handle_t* handle, telk_rmf::RMRccp* rccp, unsigned int variety,
               const ClassAttrs& attrs, const StdErrors& errors)
    : telk_rmf::RMRcp(handle, rccp, variety), itsAttrs(attrs), itsErrors(errors) {}

void StdRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                unsigned int count) {
    rmshell::getAttributeValues(*this, itsAttrs, itsErrors, resp, ids, count);
}

void StdRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                                unsigned int count) {
    setValues(resp, values, count, Hooks());
}

std::vector<rm_attribute_value_t> StdRcp::setValues(telk_rmf::RMAttributeIdResponse* resp,
                                                    rm_attribute_value_t* values,
                                                    unsigned int count, const Hooks& hooks) {
    return rmshell::setAttributeValues(*this, itsAttrs, itsErrors, resp, values, count, hooks);
}

void StdRcp::enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                                 unsigned int count) {
    rmshell::enablePersResourceAttrsNotification(*this, itsAttrs, itsErrors, resp, ids, count);
}

void StdRcp::disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                                  unsigned int count) {
    rmshell::disablePersResourceAttrsNotification(*this, itsAttrs, itsErrors, resp, ids, count);
}

void StdRcp::reportPersAttributeValues(int* ids, unsigned int count,
                                       telk_rmf::RMAttributeValueResponse* resp) {
    rmshell::reportPersResourceAttributeValues(*this, itsAttrs, ids, count, resp);
}

void StdRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                          rm_monitoring_data_t* data, unsigned int count) {
    rmshell::startMonitoringResourceAttrs(*this, itsAttrs, itsErrors, resp, data, count);
}

void StdRcp::stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                         unsigned int count) {
    rmshell::stopMonitoringResourceAttrs(*this, itsAttrs, itsErrors, resp, ids, count);
}

}  // namespace rmshell
