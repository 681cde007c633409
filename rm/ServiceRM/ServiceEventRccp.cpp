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
// The last two values are the rules for this class. A written class row reports SD_ConfigChanged,
// and a set counts a value as repeated only when an earlier one for the same id was accepted.
const ServiceClassRccp::ClassModel kModel = {seClassAttrs,     SC_COUNT,  seDynClassAttrs, SD_COUNT,
                                             SD_ConfigChanged, SED_SeGet, SED_SeSet,       true};

// The detached attribute that noJoinAttr points to.
pthread_attr_t g_noJoinAttr;

// The handles of every row of `table`.
std::vector<qv_resource_handle_t> handlesOf(RMBaseTable* table) {
    // The list holds copies of the handles, so it stays usable after the table is closed. A table
    // without metadata counts as having no rows and gives an empty list.
    std::vector<qv_resource_handle_t> handles;
    RMTableMetadata* m = table->getMetadata(0);
    const int rows = m ? m->number_of_rows : 0;
    table->freeMetadata(m);
    handles.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        qv_value_t v{};
        table->getFieldByIndex(static_cast<unsigned>(i), const_cast<char*>("ResourceHandle"), &v);
        // The field read returns the handle in heap memory that belongs to this loop: it is copied
        // by value and then freed. A row without a handle is skipped, so the list can be shorter
        // than the row count.
        if (v.ptr_rsrc_handle != nullptr) handles.push_back(*v.ptr_rsrc_handle);
        free(v.ptr_rsrc_handle);
    }
    return handles;
}

// One enumeration answer per handle, then the completion.
void answer(RMEnumResourcesResponse* resp, const std::vector<qv_resource_handle_t>& handles) {
    for (qv_resource_handle_t h : handles) resp->enumResourcesResponse(&h);
    resp->responseComplete();
}

void answerError(RMEnumResourcesResponse* resp, std::exception& e) {
    // The mapped error belongs to this function and is released only after the response has used
    // it.
    cu_error_t* error = RMMapExceptionToError(e);
    resp->responseCompleteError(error);
    seRelease(error);
}

}  // namespace

RMRccp* initServiceEvent(const char* className, rm_object_type_t objectType, RMRmcp* rmcp) {
    return new ServiceEventRccp(className, objectType, rmcp);
}

// The tables come first, then one control point per stored row, then the matching index, and the
// monitor last. A throwing constructor does not run its own destructor, so the catch block below
// undoes by hand what had been opened.
ServiceEventRccp::ServiceEventRccp(const char* className, rm_object_type_t objectType, RMRmcp* rmcp)
    : ServiceClassRccp(className, objectType, rmcp, kModel) {
    sedPoint(SED_SeRccpIn);
    initGlobalMutex(&seGlobalMutex, &initMutex);
    initThreadAttr(&g_noJoinAttr);
    RMTree* tree = rmcp->getTree();
    // Both variables live outside the try block so that the catch block can see how far the work
    // got: whether the tree is still mounted, and which row's handle is still to be freed.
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
            // The handle is noted in `reading` before the control point is made, since making one
            // can throw. It is cleared after the free, so the catch block does not free it a
            // second time.
            reading = handle.ptr_rsrc_handle;
            if (reading != nullptr)
                telk_rmf::RMNewRcp<ServiceEventRcp>(reading, this, variety.val_uint32);
            free(reading);
            reading = nullptr;
        }
        // The matching index starts from the stored rows; a table it
        // cannot read leaves every selection on the whole table.
        matchIndex.rebuild(resourceTable);
        monitor = new RMMonitor();
        initSERccpPriv();
    } catch (...) {
        delete monitor;
        monitor = nullptr;
        free(reading);
        if (classTable != nullptr) tree->closeTable(classTable);
        if (resourceTable != nullptr) tree->closeTable(resourceTable);
        classTable = resourceTable = nullptr;
        // The base class was given the same table pointer, so it is reset along with the members
        // once the table is closed.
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
    // initMutex at 1 means the lock has been set up. It is cleared before the destroy, so the flag
    // does not claim a lock that is gone.
    if (initMutex == 1) {
        initMutex = 0;
        pthread_mutex_destroy(&seGlobalMutex);
    }
    cleanupSERccpPriv();
    releaseClassValues();
    RMTree* tree = getRmcp()->getTree();
    if (classTable != nullptr) tree->closeTable(classTable);
    if (resourceTable != nullptr) tree->closeTable(resourceTable);
    classTable = resourceTable = nullptr;
    setResourceTable(nullptr);
    sedPoint(SED_SeDtorOut);
}

// The answer comes from whether the daemon has a class control point under kGktClass, looked up
// again on each call.
bool ServiceEventRccp::onConsole() { return getRmcp()->findRccpByName(kGktClass) != nullptr; }

void ServiceEventRccp::rowWritten(const qv_resource_handle_t& handle) {
    // The index reads the row from the table again, so this has to follow the table write.
    // putMyData in the resource control point keeps that order.
    matchIndex.rowWritten(resourceTable, handle);
}

void ServiceEventRccp::rowDeleted(const qv_resource_handle_t& handle) {
    matchIndex.rowDeleted(resourceTable, handle);
}

// ---- resources ---------------------------------------------------------------------------

void ServiceEventRccp::enumerateResources(RMEnumResourcesResponse* resp) {
    std::vector<qv_resource_handle_t> handles;
    try {
        // All handles are gathered before the first answer is sent. A table that fails halfway
        // therefore gives one error completion and no partial list.
        handles = handlesOf(resourceTable);
    } catch (std::exception& e) {
        answerError(resp, e);
        return;
    }
    answer(resp, handles);
}

std::vector<qv_resource_handle_t> ServiceEventRccp::selectHandles(const char* selection) {
    // The result needs no other column, because handlesOf reads nothing but ResourceHandle.
    char* columns[] = {const_cast<char*>("ResourceHandle")};
    // The text is the expression as it stands: nothing in it is expanded as
    // a substitution.
    RMBaseTable* result = resourceTable->selectText(columns, 1, selection ? selection : "");
    try {
        // The handles are copied out before the result table is closed. The result is closed on
        // the failing road too, before the exception goes on to the caller.
        std::vector<qv_resource_handle_t> handles = handlesOf(result);
        result->getTree()->closeTable(result);
        return handles;
    } catch (...) {
        result->getTree()->closeTable(result);
        throw;
    }
}

void ServiceEventRccp::enumerateSelectResources(RMEnumResourcesResponse* resp, char* selection) {
    std::vector<qv_resource_handle_t> handles;
    try {
        handles = selectHandles(selection);
    } catch (std::exception& e) {
        answerError(resp, e);
        return;
    }
    answer(resp, handles);
}

void ServiceEventRccp::validateResourceHandles(RMValidateResourceHandlesResponse* resp,
                                               qv_resource_handle_t* handles, unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        // A handle is valid when a control point exists for it; the table is not read. A valid
        // handle is answered with a null error, an unknown one with 0x10008, and the remaining
        // handles are still checked.
        cu_error_t* error = findRcpByHandle(&handles[i]) != nullptr
                                ? nullptr
                                : pkg_common_error(0x10008, "validateResourceHandles", nullptr);
        resp->validateResourceHandlesResponse(&handles[i], error);
        seRelease(error);
    }
    resp->responseComplete();
}

void ServiceEventRccp::defineResource(RMDefineResourceResponse* resp, qv_structured_data_t*,
                                      rm_attribute_value_t* values, unsigned int count) {
    qv_resource_handle_t handle{};
    cu_error_t* error = nullptr;
    // A failure can arrive as a returned error or as an exception. Both end up in `error`, so the
    // response below has one road.
    try {
        error = intDefineResource(values, count, &handle);
    } catch (std::exception& e) {
        error = RMMapExceptionToError(e);
    }
    // intDefineResource may have filled the handle before it failed, so the answer to a failed
    // define carries a zeroed one.
    if (error != nullptr) handle = qv_resource_handle_t{};
    resp->defineResourceResponse(&handle, error);
    seRelease(error);
    int defined = SD_ResourceDefined;
    reportDynAttributeValues(&defined, 1, nullptr);
}

void ServiceEventRccp::undefineResources(RMUndefineResourcesResponse* resp, qv_structured_data_t*,
                                         qv_resource_handle_t* handles, unsigned int count) {
    // The removed handles are collected under the lock and reported after it is released, at the
    // end of the method.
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
                    // The row goes before the control point. When the delete throws, the control
                    // point is kept and the event can still be found by its handle. `$RH` in the
                    // selection is bound to the handle passed beside it.
                    resourceTable->deleteRows("ResourceHandle == $RH", &handles[i]);
                    rowDeleted(handles[i]);
                } catch (std::exception& e) {
                    error = RMMapExceptionToError(e);
                }
            }
            resp->undefineResourcesResponse(&handles[i], error);
            if (error != nullptr) {
                seRelease(error);
                // A handle that failed is left out of `removed`, and the loop goes on. With three
                // handles of which the second is unknown, the first and third are removed and
                // reported.
                continue;
            }
            removed.push_back(handles[i]);
            rcp->deleteRcp();
        }
    }
    resp->responseComplete();
    reportRemoved(removed);
}

void ServiceEventRccp::reportRemoved(std::vector<qv_resource_handle_t>& removed) {
    if (removed.empty()) return;
    // One ResourceUndefined report covers the whole batch, while the framework is told of every
    // handle in it.
    int undefined = SD_ResourceUndefined;
    reportDynAttributeValues(&undefined, 1, nullptr);
    std::vector<qv_resource_handle_t*> list;
    // The list holds pointers into `removed`, so that vector must not grow or go away before the
    // notification call returns.
    for (qv_resource_handle_t& h : removed) list.push_back(&h);
    notifyResourcesUndefined(list.data(), static_cast<unsigned>(list.size()));
}

// ---- class actions -----------------------------------------------------------------------

void ServiceEventRccp::invokeClassAction(RMActionResponse* resp, int actionId,
                                         qv_structured_data_t* input) {
    // A handler puts its own answers into the response. The completion is sent once after the
    // switch, for an unsupported action as well.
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
            transferEEDFile(resp, actionId, input);
            break;
        case SA_GetServiceInfo:
            getServiceInfo(resp, actionId, input);
            break;
        case SA_SetServiceInfo:
            setServiceInfo(resp, actionId, input);
            break;
        default:
            actionNotSupported(resp, actionId);
            break;
    }
    resp->responseComplete();
}
