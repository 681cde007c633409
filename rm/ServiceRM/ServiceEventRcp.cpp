// The resource control point of one serviceable event: attribute requests,
// notification and monitoring, the write-back cache and the list of
// changed names.
#include "ServiceEventRcp.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceRM.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "seRequests.h"
#include "seUtils.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"
#include "telk_base/CException.h"

using telk_rmf::RMAttributeIdResponse;
using telk_rmf::RMAttributeValueResponse;

namespace {

// The key borrows the handle by pointer, so the handle must outlive the table call that uses the
// key.
qv_value_t keyOf(qv_resource_handle_t* handle) {
    qv_value_t key;
    key.ptr_rsrc_handle = handle;
    return key;
}

}  // namespace

ServiceEventRcp::ServiceEventRcp(const qv_resource_handle_t* handle, telk_rmf::RMRccp* rccp,
                                 unsigned int variety)
    : telk_rmf::RMRcp(handle, rccp, variety) {
    __VTrace("In ServiceEventRcp Constructor ....");
    sedPoint(SED_SeRcpIn);
    // The structure type already contains one element, so one more makes room for two: the count
    // of changed names and the list of them.
    const size_t sdSize = sizeof(qv_structured_data_t) + sizeof(qv_structured_data_element_t);
    pConfigChangedName = static_cast<qv_structured_data_t*>(calloc(1, sdSize));
    // The list has room for every persistent attribute's name, again counting the element inside
    // the array type. addConfigChangedName enters a name at most once, so the list cannot
    // overflow.
    CcnList = static_cast<qv_array_t*>(
        calloc(1, sizeof(qv_array_t) + (SE_PERS_COUNT - 1) * sizeof(qv_value_t)));
    // Either allocation may have failed, and freeing a null pointer does nothing. The destructor
    // will not run after this throw, so both are freed here.
    if (pConfigChangedName == nullptr || CcnList == nullptr) {
        free(pConfigChangedName);
        free(CcnList);
        throw telk_base::CNoMemory();
    }
    pConfigChangedName->element_count = CCN_COUNT;
    pConfigChangedName->elements[CCN_Count].data_type = QV_INT32;
    pConfigChangedName->elements[CCN_List].data_type = QV_CHAR_PTR_ARRAY;
    pConfigChangedName->elements[CCN_List].value.ptr_array = CcnList;
    // CcnCount points into the structure itself, so raising it also changes the count that a
    // report sends out.
    CcnCount = &pConfigChangedName->elements[CCN_Count].value.val_int32;
    // The four arrays run parallel by attribute id, and the pointers lead to the values inside
    // myValues. That lets putMyData pass the cache to the table as it stands. No value is read
    // here; getMyData loads them on first need.
    for (int i = 0; i < SE_PERS_COUNT; ++i) {
        myValues[i].rm_attribute_id = i;
        myValues[i].rm_data_type = sePersAttrs[i].dataType;
        myValuesPtrs[i] = &myValues[i].rm_value;
        myValuesNames[i] = const_cast<char*>(sePersAttrs[i].pName);
        myValuesTypes[i] = sePersAttrs[i].dataType;
    }
    sedPoint(SED_SeRcpOut);
    __VTrace("Out ServiceEventRcp Constructor");
}

ServiceEventRcp::~ServiceEventRcp() {
    sedPoint(SED_SeDtorIn);
    free(CcnList);
    free(pConfigChangedName);
    sedPoint(SED_SeDtorOut);
    // The cached values are freed without being written, so a change that putMyData has not stored
    // is dropped with the object.
    releaseCache();
}

ServiceEventRccp* ServiceEventRcp::getRccp() {
    // The cast holds because ServiceEventRccp creates these objects with itself as their class
    // control point.
    return static_cast<ServiceEventRccp*>(telk_rmf::RMRcp::getRccp());
}

bool ServiceEventRcp::inVariety(int id) {
    // The id indexes the attribute table without a check, so callers test its range first.
    return seInVariety(sePersAttrs[id].varieties, getResourceVariety());
}

SeRefusal ServiceEventRcp::persRefusal() {
    // The range is tested before the variety, because inVariety indexes by id. An id outside the
    // table gives 0x10006, one that exists but not for this event's variety gives 0x10015, and 0
    // accepts it. The function holds `this` and must not outlive the object.
    return [this](int id) {
        if (id < 0 || id >= SE_PERS_COUNT) return 0x10006;
        return inVariety(id) ? 0 : 0x10015;
    };
}

SeRefusal ServiceEventRcp::dynRefusal() {
    return [this](int id) {
        if (id < 0 || id >= SR_COUNT) return 0x10006;
        return seInVariety(seDynResAttrs[id].varieties, getResourceVariety()) ? 0 : 0x10015;
    };
}

// ---- the cache ---------------------------------------------------------------------------

void ServiceEventRcp::readRow(rm_attribute_value_t* values) {
    // Attribute 0 is the key of the row and is not read, so the arrays are shifted by one:
    // attribute 3 uses names[2] and places[2]. Entry 0 of `values` is left to the caller.
    char* names[SE_PERS_COUNT - 1];
    qv_value_t* places[SE_PERS_COUNT - 1];
    for (int i = 1; i < SE_PERS_COUNT; ++i) {
        values[i].rm_attribute_id = i;
        values[i].rm_data_type = sePersAttrs[i].dataType;
        // The old value is overwritten without being freed, so `values` must not own anything on
        // entry. Clearing it also means that no old pointer remains if the table read throws.
        values[i].rm_value = qv_value_t{};
        names[i - 1] = const_cast<char*>(sePersAttrs[i].pName);
        places[i - 1] = &values[i].rm_value;
    }
    getRccp()->getTable()->getFieldsByKey(keyOf(getResourceHandle()), QV_RSRC_HANDLE_PTR, names,
                                          places, SE_PERS_COUNT - 1);
}

void ServiceEventRcp::getMyData() {
    // A loaded cache is used as it is, even if the row has changed in the table since. It is read
    // again after putMyData or releaseCache has emptied it.
    if (myValuesReady) return;
    readRow(myValues);
    // Entry 0 borrows the control point's own handle, which is why releaseCache starts freeing at
    // entry 1.
    myValues[SE_ResourceHandle].rm_value.ptr_rsrc_handle = getResourceHandle();
    // The flag is set last: when readRow throws, the cache still counts as empty and the next call
    // reads the row again.
    myValuesReady = 1;
}

void ServiceEventRcp::getMyData(rm_attribute_value_t* out) {
    // This form goes past the cache and reads the row into the caller's records. For entry 0 it
    // fills in the id and type but not the value. The values that were read are the caller's to
    // free.
    out[0].rm_attribute_id = 0;
    out[0].rm_data_type = sePersAttrs[0].dataType;
    readRow(out);
}

void ServiceEventRcp::putMyData() {
    // Without a loaded cache there is nothing to store, and writing the empty entries would wipe
    // the row.
    if (!myValuesReady) return;
    // Every column except the key is written, changed or not, hence the arrays from their second
    // entry on. The index is told after the write because it reads the row back. The cache is
    // released last because the write takes its values from there.
    getRccp()->getTable()->setFieldsByKey(keyOf(getResourceHandle()), QV_RSRC_HANDLE_PTR,
                                          myValuesNames + 1, myValuesPtrs + 1, myValuesTypes + 1,
                                          SE_PERS_COUNT - 1);
    getRccp()->rowWritten(*getResourceHandle());
    releaseCache();
}

void ServiceEventRcp::releaseCache() {
    // The flag makes a second call harmless: the values are freed once for each load.
    if (!myValuesReady) return;
    for (int i = 1; i < SE_PERS_COUNT; ++i)
        seFreeValue(myValues[i].rm_data_type, myValues[i].rm_value);
    myValues[SE_ResourceHandle].rm_value = qv_value_t{};
    myValuesReady = 0;
}

void ServiceEventRcp::replaceMyValue(int i, qv_value_t value) {
    // The copy is made before the old value is freed, so the new value may point into the stored
    // one, and a copy that throws leaves the old value in place.
    qv_value_t copy = seCopyValue(myValues[i].rm_data_type, value);
    seFreeValue(myValues[i].rm_data_type, myValues[i].rm_value);
    myValues[i].rm_value = copy;
}

qv_array_t* ServiceEventRcp::getNodeList() {
    // The returned array belongs to the cache. It is valid until the cache is released or the
    // Nodes value is replaced, and the caller must not free it.
    getMyData();
    return myValues[SE_Nodes].rm_value.ptr_array;
}

int ServiceEventRcp::intGetAttributeValues(mc_attribute_t** out, unsigned int* count) {
    auto* list = static_cast<mc_attribute_t*>(calloc(SE_PERS_COUNT, sizeof(mc_attribute_t)));
    if (list == nullptr) throw telk_base::CNoMemory();
    // A failed read of the row would otherwise leak the list.
    try {
        getMyData();
    } catch (...) {
        free(list);
        throw;
    }
    // The records share their values with the cache. The caller frees the list itself but none of
    // its values, and uses it before the cache is released.
    for (int i = 0; i < SE_PERS_COUNT; ++i) {
        list[i].mc_at_name = const_cast<char*>(getMyValuesNames(i));
        list[i].mc_at_id = myValues[i].rm_attribute_id;
        list[i].mc_at_dtype = myValues[i].rm_data_type;
        list[i].mc_at_value = myValues[i].rm_value;
    }
    *count = SE_PERS_COUNT;
    *out = list;
    return 1;
}

unsigned int ServiceEventRcp::getCalledHome() {
    // This getter and the two after it read the cache without loading it, so getMyData has to have
    // run before.
    return myValues[SE_CalledHome].rm_value.val_uint32;
}

bool ServiceEventRcp::getCallHomeCandidate() {
    const char* v = myValues[SE_CallHomeCandidate].rm_value.ptr_char;
    // The comparison ignores case, and a missing value counts as no.
    return v != nullptr && strcasecmp(v, "Yes") == 0;
}

const char* ServiceEventRcp::getCheckStopEED() {
    const qv_array_t* nodes = myValues[SE_Nodes].rm_value.ptr_array;
    if (nodes == nullptr || nodes->element_count == 0) return nullptr;
    // The first entry with a non-empty path wins. If there is none, the field of the last entry is
    // returned, which may be empty or null, so callers test for both. The text belongs to the
    // cache.
    const char* last = nullptr;
    for (unsigned i = 0; i < nodes->element_count; ++i) {
        // A stored entry may hold a field of another type: it names no file.
        last = seTextField(nodes->elements[i].ptr_sd, NF_PtrLocalEED2);
        if (last != nullptr && *last != '\0') return last;
    }
    return last;
}

// ---- the list of changed names --------------------------------------------------------------

void ServiceEventRcp::addConfigChangedName(int id) {
    if (id < 0 || id >= SE_PERS_COUNT) return;
    const char* name = sePersAttrs[id].pName;
    // Comparing pointers is enough here, because every name in the list comes from sePersAttrs and
    // an attribute has one pointer there.
    for (int i = 0; i < *CcnCount; ++i)
        if (CcnList->elements[i].ptr_char == name) return;
    CcnList->elements[*CcnCount].ptr_char = const_cast<char*>(name);
    ++*CcnCount;
    // The number of names is kept in two places, the count element and the array's own length.
    // They must change together, here and in clearChangedNames.
    CcnList->element_count = static_cast<uint32_t>(*CcnCount);
    __VDebug("ConfigChangedName Count=%d", *CcnCount);
    for (int i = 0; i < *CcnCount; ++i) __VDebug("  ConfigChangedName[%d]=%s", i, changedName(i));
}

void ServiceEventRcp::clearChangedNames() {
    // The names belong to the attribute table, so they are dropped and not freed.
    for (int i = 0; i < SE_PERS_COUNT; ++i) CcnList->elements[i].ptr_char = nullptr;
    *CcnCount = 0;
    CcnList->element_count = 0;
}

// ---- requests -----------------------------------------------------------------------------

void ServiceEventRcp::getAttributeValues(RMAttributeValueResponse* resp, int* ids,
                                         unsigned int count) {
    struct Read {
        int id;
        bool entered;
    };
    std::vector<Read> requested;
    std::vector<char*> names;
    std::vector<rm_attribute_value_t> read;
    // slotOf gives the position of an id in `read`, or -1 while it has none. For the ids 3, 5, 3
    // the row is read for two columns, slotOf[3] is 0 and slotOf[5] is 1, and three answers are
    // sent.
    int slotOf[SE_PERS_COUNT];
    for (int& s : slotOf) s = -1;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (pTrace) pTrace->recordMultUint32(srm::kTraceInfo, 1, SED_SeGet, 1, unsigned(id));
        if (id < 0 || id >= SE_PERS_COUNT) {
            // A refused id is answered at once and the others go on. Refusals therefore come
            // before the values, whatever the order of the request.
            seAnswer(resp, id, pkg_common_error(0x10006, "getAttributeValues", nullptr));
            continue;
        }
        if (!inVariety(id)) {
            seAnswer(resp, id, pkg_common_error(0x10015, "getAttributeValues", nullptr));
            continue;
        }
        if (slotOf[id] < 0) {
            slotOf[id] = static_cast<int>(read.size());
            names.push_back(const_cast<char*>(sePersAttrs[id].pName));
            read.push_back({id, sePersAttrs[id].dataType, {}});
        }
        requested.push_back({id, true});
    }
    if (!read.empty()) {
        std::vector<qv_value_t*> places;
        // The addresses are taken only now that `read` is complete, since a growing vector would
        // move its records.
        for (rm_attribute_value_t& r : read) places.push_back(&r.rm_value);
        bool ok = true;
        try {
            getRccp()->getTable()->getFieldsByKey(keyOf(getResourceHandle()), QV_RSRC_HANDLE_PTR,
                                                  names.data(), places.data(),
                                                  static_cast<unsigned>(names.size()));
        } catch (std::exception& e) {
            ok = false;
            cu_error_t* error = telk_rmf::RMMapExceptionToError(e);
            // All columns are read in one call, so a failure concerns them all. The same error is
            // sent for each distinct attribute, once even if its id was requested twice.
            for (const rm_attribute_value_t& r : read)
                resp->attributeValueErrorResponse(r.rm_attribute_id, error);
            seRelease(error);
        }
        if (ok) {
            for (const Read& r : requested) resp->attributeValueResponse(&read[slotOf[r.id]], 1);
            // The values are freed after the last answer, because repeated ids share one record.
            for (rm_attribute_value_t& r : read) seFreeValue(r.rm_data_type, r.rm_value);
        }
    }
    resp->responseComplete();
}

void ServiceEventRcp::setAttributeValues(RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                                         unsigned int count) {
    __VTrace("In Rcp::setAttributeValues.");
    // The lock covers the whole request, from loading the cache to writing the row, so that a
    // define or an undefine cannot change the event in between.
    SeLock lock;
    bool seen[SE_PERS_COUNT] = {};
    std::vector<rm_attribute_value_t*> accepted;
    for (unsigned i = 0; i < count; ++i) {
        rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        if (pTrace) pTrace->recordMultUint32(srm::kTraceInfo, 1, SED_SeSet, 1, unsigned(id));
        cu_error_t* error = nullptr;
        // The range test comes first because the later ones index by id. The order also decides
        // the error when several apply: an accepted id that comes again is reported as repeated,
        // whatever its type.
        if (id < 0 || id >= SE_PERS_COUNT)
            error = pkg_common_error(0x10006, "setAttributeValues", nullptr);
        else if (seen[id])
            error = pkg_error(kErrRepeated, SRM_MSG_Repeated, "setAttributeValues", nullptr,
                              sePersAttrs[id].pName);
        else if (!inVariety(id))
            error = pkg_common_error(0x10015, "setAttributeValues", nullptr);
        else if (sePersAttrs[id].properties & kReadOnlyProperty)
            error = pkg_common_error(0x10005, "setAttributeValues", nullptr);
        else if (v.rm_data_type != sePersAttrs[id].dataType)
            error = pkg_common_error(0x10014, "setAttributeValues", nullptr);
        if (error != nullptr) {
            seAnswer(resp, id, error);
            continue;
        }
        // An id is marked only once its value is accepted. If a first value has the wrong type and
        // a second the right one, the second is still taken.
        seen[id] = true;
        accepted.push_back(&v);
    }
    if (!accepted.empty()) {
        try {
            // The update methods compare with the cached values and change them there, so the
            // cache has to be loaded before the first of them runs.
            getMyData();
            // The ids changed, each once in the order of its first change.
            // A comment set whole and one added both change CEComments (a
            // list and a replacement both FRUList), and the later update
            // releases the list the earlier one stored: the records are
            // taken from the cache once every value is applied.
            std::vector<int> changedIds;
            for (rm_attribute_value_t* v : accepted) {
                // An update method returns the id of the attribute it changed, or 0 for no change.
                // Attribute 0 is the row's key and none of the cases below changes it, so 0 is
                // free for that use.
                int changed = 0;
                switch (v->rm_attribute_id) {
                    case SE_Status:
                        changed = updateStatus(v->rm_value.ptr_char);
                        break;
                    case SE_CalledHome:
                        changed = updateCalledHome(v->rm_value.val_uint32);
                        break;
                    case SE_CEComments:
                    case SE_CECommentsNew:
                        changed = updateCEComment(v);
                        break;
                    case SE_FRUList:
                    case SE_FRUListAdditional:
                    case SE_FRUListNew:
                        changed = updateFRUList(v);
                        break;
                    default:
                        // The other settable attributes are the reports'
                        // and the console's own: accepted and left as they
                        // are.
                        break;
                }
                if (changed != 0 &&
                    std::find(changedIds.begin(), changedIds.end(), changed) == changedIds.end())
                    changedIds.push_back(changed);
            }
            // The records in both lists borrow the cached values without copying them. They can be
            // used until putMyData releases the cache.
            std::vector<rm_attribute_value_t> notifyValues;
            std::vector<mc_attribute_t> changedValues;
            for (int changed : changedIds) {
                if (notifyFlags.load() & (1u << changed)) {
                    __VDebug("adding attrId=%d to notifyValues", changed);
                    notifyValues.push_back(myValues[changed]);
                }
                changedValues.push_back({const_cast<char*>(getMyValuesNames(changed)), changed,
                                         myValues[changed].rm_data_type,
                                         myValues[changed].rm_value});
            }
            if (!changedValues.empty()) {
                // The counter is renewed once per request, however many attributes changed, and
                // before anyone is told of the change. The new value sits in the cache and reaches
                // the table with putMyData.
                myValues[SE_ChangeCounter].rm_value.val_uint32 = updateNodeCounters(-1);
                auto* gkt = static_cast<GktRccp*>(getRmcp()->findRccpByName(kGktClass));
                // Where the kGktClass control point exists, it is handed the changes and the
                // notifications below are not sent from here.
                if (gkt != nullptr) {
                    gkt->intProcessServiceEvent(getResourceHandle(), changedValues.data(),
                                                static_cast<unsigned>(changedValues.size()));
                } else {
                    if (!notifyValues.empty() && isBoundTo())
                        notifyPersistentResourceAttrsModified(
                            notifyValues.data(), static_cast<unsigned>(notifyValues.size()));
                    if (monitorFlags.load() & (1u << SR_ConfigChangedName)) {
                        int ccn = SR_ConfigChangedName;
                        // With this id the report takes SeLock again while this method holds it,
                        // so the lock must let the same thread in twice.
                        reportDynAttributeValues(&ccn, 1, nullptr);
                    } else {
                        __VDebug(
                            "ConfigChangedName is not reported because not set in monitor "
                            "flags.");
                    }
                }
                // The row is written after the changes are passed on, because this call also
                // releases the values that the two lists borrow.
                putMyData();
            }
        } catch (std::exception& e) {
            cu_error_t* error = telk_rmf::RMMapExceptionToError(e);
            // One error answers every accepted value, since the values share one load and one
            // write of the row. Refused values have had their own answer already.
            for (rm_attribute_value_t* v : accepted)
                resp->attributeIdResponse(v->rm_attribute_id, error);
            seRelease(error);
        }
    }
    resp->responseComplete();
    __VTrace("Out Rcp::setAttributeValues -ok.");
}

void ServiceEventRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* resp, int* ids,
                                                          unsigned int count) {
    // The current values go into the response of this request through the callback.
    // reportPersAttributeValues skips ids whose bit is not set, so the bits in notifyFlags have to
    // be set before the callback runs.
    seEnableNotification(
        resp, ids, count, "enablePersResourceAttrsNotification", notifyFlags, persRefusal(),
        [&](int* list, unsigned int n) { reportPersAttributeValues(list, n, resp); });
}

void ServiceEventRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* resp, int* ids,
                                                           unsigned int count) {
    seDisableNotification(resp, ids, count, "disablePersResourceAttrsNotification", notifyFlags,
                          persRefusal());
}

void ServiceEventRcp::reportPersAttributeValues(int* ids, unsigned int count,
                                                RMAttributeValueResponse* resp) {
    std::vector<rm_attribute_value_t> records;
    std::vector<size_t> readAt;
    std::vector<char*> names;
    bool taken[SE_PERS_COUNT] = {};
    // The flags are read once, so one report uses the same set for all ids even if another thread
    // changes them meanwhile. An id is its bit number, which limits this mask to ids 0 to 31.
    const uint32_t enabled = notifyFlags.load();
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        // Unknown, repeated and not enabled ids are dropped without an error, as a report has
        // nobody to refuse.
        if (id < 0 || id >= SE_PERS_COUNT || taken[id] || !(enabled & (1u << id))) continue;
        taken[id] = true;
        rm_attribute_value_t r{id, sePersAttrs[id].dataType, {}};
        if (id == SE_ResourceHandle) {
            r.rm_value.ptr_rsrc_handle = getResourceHandle();
        } else {
            // Positions are kept instead of pointers because `records` is still growing. If the
            // handle is listed first and two other attributes follow, readAt holds 1 and 2. It
            // also marks which values have to be freed.
            readAt.push_back(records.size());
            names.push_back(const_cast<char*>(sePersAttrs[id].pName));
        }
        records.push_back(r);
    }
    if (records.empty()) return;
    if (!names.empty()) {
        std::vector<qv_value_t*> places;
        for (size_t at : readAt) places.push_back(&records[at].rm_value);
        getRccp()->getTable()->getFieldsByKey(keyOf(getResourceHandle()), QV_RSRC_HANDLE_PTR,
                                              names.data(), places.data(),
                                              static_cast<unsigned>(names.size()));
    }
    // Values go out only while the hub holds the resource.
    if (isBoundTo()) {
        if (resp != nullptr)
            resp->attributeValueResponse(records.data(), static_cast<unsigned>(records.size()));
        else
            notifyPersistentResourceAttrsModified(records.data(),
                                                  static_cast<unsigned>(records.size()));
    }
    // The values are freed whether or not they were sent. The handle is not in readAt, since it is
    // borrowed from the control point.
    for (size_t at : readAt) seFreeValue(records[at].rm_data_type, records[at].rm_value);
}

void ServiceEventRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* resp,
                                                   rm_monitoring_data_t* items,
                                                   unsigned int count) {
    const SeRefusal refusal = dynRefusal();
    // The wrapper writes an error trace for a refused id and passes the code on unchanged.
    auto traced = [&refusal](int id) {
        const int code = refusal(id);
        if (code == 0x10006)
            __VError(" Invalid ID ..");
        else if (code != 0)
            __VError(" Fail RMTestBit 1...");
        return code;
    };
    seStartMonitoring(
        resp, items, count, "startMonitoringResourceAttrs", monitorFlags, seDynResAttrs, traced,
        [this](int id, int interval) {
            // The monitor gets a plain pointer to this control point together with the interval
            // and the attribute to report.
            getRccp()->getMonitor()->addRcpAttribute(this, interval, id, 0);
        },
        [&](int* ids, unsigned int n) { reportDynAttributeValues(ids, n, resp); });
}

void ServiceEventRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* resp, int* ids,
                                                  unsigned int count) {
    // The mirror of the start: the same flags and definitions, with the attribute taken from the
    // class's monitor again. Refusals are not traced here.
    seStopMonitoring(resp, ids, count, "stopMonitoringResourceAttrs", monitorFlags, seDynResAttrs,
                     dynRefusal(),
                     [this](int id) { getRccp()->getMonitor()->removeRcpAttribute(this, id); });
}

void ServiceEventRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                               RMAttributeValueResponse* resp) {
    // The list of changed names is changed under the lock of the
    // serviceable-event side; reading and emptying it takes it too.  The
    // monitor's reports (of sampled attributes) never take it: a deletion
    // under the lock waits for them.
    bool names = false;
    for (unsigned i = 0; i < count && !names; ++i) names = ids[i] == SR_ConfigChangedName;
    // The lock is taken only when the list of names was asked for. It is then held to the end of
    // the method, so that no name can be added between sending the list and emptying it.
    std::optional<SeLock> lock;
    if (names) lock.emplace();
    // From here on the flag means that the list is among the values to send, not merely that it
    // was asked for. An id that is not monitored leaves it false, and the names are kept.
    names = false;
    std::vector<rm_attribute_value_t> values;
    bool taken[SR_COUNT] = {};
    const uint8_t monitored = monitorFlags.load();
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= SR_COUNT || taken[id] || !(monitored & (1u << id))) continue;
        taken[id] = true;
        if (id == SR_ConfigChanged) {
            rm_attribute_value_t v{id, QV_UINT32, {}};
            v.rm_value.val_uint32 = configChanged;
            values.push_back(v);
        } else if (id == SR_ConfigChangedName) {
            rm_attribute_value_t v{id, QV_SD_PTR, {}};
            // The record points to the live structure and not to a copy, so the list must not
            // change before the send is done.
            v.rm_value.ptr_sd = pConfigChangedName;
            values.push_back(v);
            names = true;
            __VDebug("ConfigChangedName Count=%d", *CcnCount);
            for (int k = 0; k < *CcnCount; ++k)
                __VDebug("  ConfigChangedName[%d]=%s", k, changedName(k));
        }
    }
    // While the resource is not bound, nothing is sent and the method leaves before the clearing
    // below. The changed names stay and go out with a later report.
    if (values.empty() || !isBoundTo()) return;
    if (resp != nullptr)
        resp->attributeValueResponse(values.data(), static_cast<unsigned>(values.size()));
    else
        notifyDynamicResourceAttrsModified(values.data(), static_cast<unsigned>(values.size()));
    // The names are cleared only after they went out, so the next report starts with the changes
    // made since this one.
    if (names) {
        __VDebug("Clearing ConfigChangedName by setting Count to 0.");
        clearChangedNames();
    }
}

// ---- status, call-home state and change counter ---------------------------------------------

int ServiceEventRcp::updateStatus(char* status) {
    if (status == nullptr || *status == '\0') {
        __VTrace("Out updateStatus -empty input.");
        return 0;
    }
    // The method works on the cache, which the caller has loaded. "Closed" is final: once it is
    // stored, no other status replaces it. The comparison ignores case, so "OPEN" over a stored
    // "Open" is no change either.
    const char* stored = myValues[SE_Status].rm_value.ptr_char;
    if (stored != nullptr &&
        (strcasecmp(stored, "Closed") == 0 || strcasecmp(stored, status) == 0)) {
        __VTrace("Out updateStatus -not changed.");
        return 0;
    }
    qv_value_t v;
    v.ptr_char = status;
    // The request's text is passed by pointer and copied there, so the cache does not depend on
    // the caller's memory.
    replaceMyValue(SE_Status, v);
    addConfigChangedName(SE_Status);
    __VTrace("Out updateStatus -changed.");
    return SE_Status;
}

int ServiceEventRcp::updateCalledHome(unsigned int value) {
    // With 2 stored, a new 2 changes nothing, a 0 is refused with a warning and a 3 is stored. A 0
    // over a stored 0 already ends here, without the warning.
    if (value == myValues[SE_CalledHome].rm_value.val_uint32) {
        __VTrace("Out updateCalledHome -not changed.");
        return 0;
    }
    if (value == 0) {
        __VWarning("Shouldn't update Callhome with status=0!");
        return 0;
    }
    myValues[SE_CalledHome].rm_value.val_uint32 = value;
    addConfigChangedName(SE_CalledHome);
    __VTrace("Out updateCalledHome -changed.");
    return SE_CalledHome;
}

unsigned int ServiceEventRcp::updateNodeCounters(int index) {
    const qv_array_t* nodes = myValues[SE_Nodes].rm_value.ptr_array;
    const unsigned entries = nodes ? nodes->element_count : 0;
    // Element 0 of a machine type or serial list; an empty list is null.
    auto first = [](const qv_structured_data_t* e, int field) -> char* {
        // A stored entry may have fewer fields than expected or hold another type in this one.
        // Both are tested before the value is read as an array, and give null like an empty list.
        if (e == nullptr || field >= static_cast<int>(e->element_count) ||
            e->elements[field].data_type != QV_CHAR_PTR_ARRAY)
            return nullptr;
        const qv_array_t* a = e->elements[field].value.ptr_array;
        return a != nullptr && a->element_count > 0 ? a->elements[0].ptr_char : nullptr;
    };
    ServiceEventRccp* rccp = getRccp();
    // The class's counter of entry i's source.
    auto renew = [&](unsigned i, unsigned int from, int changeVyt) {
        const qv_structured_data_t* e = nodes->elements[i].ptr_sd;
        return rccp->updateNodeCounters(seTextField(e, NF_ErrorClass), first(e, NF_CecMT),
                                        first(e, NF_CecMS), seTextField(e, NF_PartitionId),
                                        seTextField(e, NF_PartitionName), from, changeVyt);
    };
    // This is a reference into the cache, so assigning to it changes the event's own counter,
    // which putMyData later writes. The cache must be loaded before the call.
    uint32_t& counter = myValues[SE_ChangeCounter].rm_value.val_uint32;
    // An index from 0 up renews the counter from that one entry, and an index past the last entry
    // leaves it as it was. A negative index goes through all entries below.
    if (index >= 0) {
        if (static_cast<unsigned>(index) < entries) {
            counter = renew(static_cast<unsigned>(index), counter, 1);
            __VTrace("2.assigning changeCounter=%d", counter);
        }
        return counter;
    }
    if (!rccp->onConsole() && entries > 1) __VTrace("\t- error: More than 1 node on a partition.");
    const uint32_t before = counter;
    // Every entry starts from the counter as it was before the loop, not from the result of the
    // entry before it, and the last result is kept. With 7 before, and 8 and 12 returned for two
    // entries, both calls receive 7 and the event ends with 12. The first entry passes 1 for
    // changeVyt, the others 0.
    for (unsigned i = 0; i < entries; ++i) counter = renew(i, before, i == 0 ? 1 : 0);
    if (entries > 0) __VTrace("1.assigning changeCounter=%d", counter);
    return counter;
}
