// A stored event absorbing a report: which node entry the report is, a new
// node entry, duplicate counts and last-report times, and the notifications
// of what changed.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "seEntries.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"
#include "srmcommon/srm_values.h"

namespace {

constexpr uint16_t kFixedHandle = 0x2000;

const rm_attribute_value_t* firstWithId(rm_attribute_value_t* values, unsigned count, int id) {
    for (unsigned i = 0; i < count; ++i)
        if (values[i].rm_attribute_id == id) return &values[i];
    return nullptr;
}

// Both texts absent, or the same bytes; a field of another type counts as
// absent.
bool sameText(const qv_structured_data_t* a, const qv_structured_data_t* b, int field) {
    const char* x = seTextField(a, field);
    const char* y = seTextField(b, field);
    if (x == nullptr || y == nullptr) return x == y;
    return strcmp(x, y) == 0;
}

bool textIs(const qv_structured_data_t* sd, int field, const char* what) {
    return strcasecmp(seTextOrEmpty(sd, field), what) == 0;
}

// The report's Nodes list, when the value is one.
const qv_array_t* reportNodes(rm_attribute_value_t* values, unsigned count) {
    const rm_attribute_value_t* v = firstWithId(values, count, SE_Nodes);
    return v != nullptr && v->rm_data_type == QV_SD_PTR_ARRAY ? v->rm_value.ptr_array : nullptr;
}

}  // namespace

void ServiceEventRcp::replaceList(int id, qv_array_t* list) {
    qv_value_t v;
    v.ptr_array = list;
    replaceMyValue(id, v);
}

int ServiceEventRcp::getNode(rm_attribute_value_t* values, unsigned int count) {
    __VTrace("In getNode.");
    if (firstWithId(values, count, SE_Nodes) == nullptr) {
        __VTrace("Nodes not an input to getNode.");
        return -1;
    }
    const qv_array_t* nodes = reportNodes(values, count);
    if (nodes != nullptr && nodes->element_count > 1) {
        __VTrace("Too many Nodes entries in input to getNode.");
        return -1;
    }
    if (nodes == nullptr || nodes->element_count == 0) return -1;
    const qv_structured_data_t* in = nodes->elements[0].ptr_sd;
    const qv_array_t* stored = myValues[SE_Nodes].rm_value.ptr_array;
    for (unsigned i = 0; stored != nullptr && i < stored->element_count; ++i) {
        const qv_structured_data_t* e = stored->elements[i].ptr_sd;
        if (!sameText(in, e, NF_ErrorClass) || !sameText(in, e, NF_ErrorCode)) continue;
        const bool ulx = textIs(e, NF_ErrorClass, "OS") && textIs(e, NF_OSType, "ULX");
        const bool surv = textIs(e, NF_ErrorClass, "SURVALNC");
        if (ulx || surv) {
            if (!sameText(in, e, NF_PartitionId) || !sameText(in, e, NF_HostName)) continue;
            __VTrace("%s", ulx ? "Out getNode -found Ulx node." : "Out getNode -found SURV node.");
        } else if (textIs(e, NF_ErrorClass, "CECCSP")) {
            __VTrace("Out getNode -found CSP node.");
        } else if (textIs(e, NF_ErrorClass, "PYM")) {
            __VTrace("Out getNode -found SWITCH node.");
        } else if (textIs(e, NF_ErrorClass, "ROZU")) {
            __VTrace("Out getNode -found ROZU node.");
        } else {
            __VTrace("Out getNode -found Other node.");
        }
        return static_cast<int>(i);
    }
    __VTrace("Out getNode -not found.");
    return -1;
}

int ServiceEventRcp::updateNode(int index, qv_array_t* nodes) {
    __VTrace("In updateNode.");
    const qv_structured_data_t* in =
        nodes != nullptr && nodes->element_count > 0 ? nodes->elements[0].ptr_sd : nullptr;
    if (in == nullptr || in->element_count == 0) {
        __VTrace("Out updateNode -empty input.");
        return 0;
    }
    const qv_array_t* cached = myValues[SE_Nodes].rm_value.ptr_array;
    if (cached == nullptr || index < 0 || static_cast<unsigned>(index) >= cached->element_count)
        return 0;
    SeOwnedArray list(reallocArray(cached, 0));
    qv_structured_data_t*& slot = list->elements[index].ptr_sd;
    // A stored entry of an older, shorter form is completed before it takes
    // a time or a count, and one with a field of another type (stored
    // before such fields were replaced) is set right.
    if (slot == nullptr || slot->element_count < NF_COUNT || seNodeMistyped(slot)) {
        qv_structured_data_t* full = seFillNode(slot, seTextOrEmpty(slot, NF_CreatedTimestamp));
        freeCopiedSD(slot);
        slot = full;
    }
    qv_structured_data_t* e = slot;
    bool changed = false;
    const uint32_t inCount = seNumberField(in, NF_DuplicateCount);
    uint32_t& count = e->elements[NF_DuplicateCount].value.val_uint32;
    if (inCount != 0 && inCount != count) {
        count = inCount;
        sePutText(e, NF_LastTimestamp, seTextField(in, NF_LastTimestamp));
        changed = true;
    } else {
        const char* inOrig = seTextField(in, NF_OrigTimestamp);
        const char* orig = seTextField(e, NF_OrigTimestamp);
        const bool sameReport = inOrig != nullptr && orig != nullptr && strcmp(inOrig, orig) == 0;
        const char* inLast = seTextField(in, NF_LastTimestamp);
        if (!sameReport && (inLast == nullptr || *inLast == '\0')) {
            ++count;
            __VDebug("updating Last Reported Timestamp to %s.", inOrig ? inOrig : "");
            sePutText(e, NF_LastTimestamp, inOrig);
            changed = true;
        }
    }
    qv_resource_handle_t* inHandle = seHandleField(in, NF_ResourceHandle);
    qv_resource_handle_t* handle = seHandleField(e, NF_ResourceHandle);
    if (in->element_count > NF_ResourceHandle && inHandle != nullptr && handle != nullptr &&
        *seTextOrEmpty(e, NF_HostName) != '\0' && sameText(in, e, NF_HostName) &&
        sameText(in, e, NF_PartitionId) && (inHandle->header_halves[0] & kFixedHandle) != 0 &&
        (handle->header_halves[0] & kFixedHandle) == 0 &&
        memcmp(inHandle, handle, sizeof *handle) != 0) {
        __VDebug("UPDATE_RH Current RH");
        PrintRHandle(handle);
        __VDebug("UPDATE_RH -- New RH");
        PrintRHandle(inHandle);
        *handle = *inHandle;
        changed = true;
    }
    if (!changed) {
        __VTrace("Out updateNode - no change.");
        return 0;
    }
    replaceList(SE_Nodes, list.get());
    addConfigChangedName(SE_Nodes);
    __VTrace("Out updateNode -changed.");
    return SE_Nodes;
}

int ServiceEventRcp::createNode(rm_attribute_value_t* values, unsigned int count) {
    __VTrace("In createNode.");
    const qv_array_t* nodes = reportNodes(values, count);
    if (nodes == nullptr || nodes->element_count == 0) {
        __VTrace("createNode Nodes was not in the input.");
        __VTrace("Out createNode -error.");
        return -1;
    }
    const qv_structured_data_t* in = nodes->elements[0].ptr_sd;
    char created[64];
    seNowText(created, sizeof created);
    __VTrace("Created TimeStamp value = %s", created);
    if (in == nullptr || in->element_count < NF_COUNT)
        __VTrace("Need to expand Nodes from its current size of: %d",
                 in ? int(in->element_count) : 0);
    // The report's entry is completed in a copy: the request's own values
    // are the framework's.
    SeOwnedSD e(seFillNode(in, created));
    auto cut = [&](int field, char* (*remove)(char*)) {
        qv_array_t* a = seArrayField(e.get(), field);
        if (a == nullptr || a->element_count == 0 || a->elements[0].ptr_char == nullptr) return;
        char* r = remove(a->elements[0].ptr_char);
        if (r != a->elements[0].ptr_char) {
            free(a->elements[0].ptr_char);
            a->elements[0].ptr_char = r;
        }
    };
    cut(NF_CecMT, removeMtPrefix);
    cut(NF_CecMS, removeMsPrefix);
    auto device = [&](int field, int cec, char* (*remove)(char*), const char* what) {
        const char* d = seTextOrEmpty(e.get(), field);
        __VTrace("createNode:Checking %s = %s", what, d);
        if (*d == '\0') {
            const char* c = seFirstText(e.get(), cec);
            sePutText(e.get(), field, c ? c : "");
        } else {
            char* r = remove(const_cast<char*>(d));
            if (r != d) {
                try {
                    sePutText(e.get(), field, r);
                } catch (...) {
                    free(r);
                    throw;
                }
                free(r);
            }
        }
        __VTrace("createNode:Validated %s = %s", what, seTextOrEmpty(e.get(), field));
    };
    device(NF_DevMT, NF_CecMT, removeMtPrefix, "DevMT");
    device(NF_DevMS, NF_CecMS, removeMsPrefix, "DevMS");
    SeOwnedArray grown(seAppend(myValues[SE_Nodes].rm_value.ptr_array, e.release()));
    replaceList(SE_Nodes, grown.get());
    __VTrace("Out createNode -ok.");
    return static_cast<int>(grown->element_count) - 1;
}

void ServiceEventRcp::updateResource(rm_attribute_value_t* changedNames,
                                     rm_attribute_value_t* values, unsigned int count) {
    __VTrace("In updateResource.");
    getMyData();
    // The attributes to notify, in the order their changes were applied;
    // read from the cache when they are sent.
    std::vector<int> notify;
    int changes = 0;
    bool dupCountChanged = false;
    auto counted = [&](int id) {
        if (id == 0) return;
        bool listed = false;
        for (int n : notify) listed = listed || n == id;
        if (!listed) notify.push_back(id);
        ++changes;
    };
    int nodesIndex = getNode(values, count);
    auto duplicates = [&]() {
        const qv_array_t* nodes = myValues[SE_Nodes].rm_value.ptr_array;
        return nodes != nullptr && static_cast<unsigned>(nodesIndex) < nodes->element_count
                   ? seNumberField(nodes->elements[nodesIndex].ptr_sd, NF_DuplicateCount)
                   : 0u;
    };
    auto apply = [&](int id) {
        const rm_attribute_value_t* v = firstWithId(values, count, id);
        if (v == nullptr) return;
        // A value of another type than the attribute's is never applied.
        if (v->rm_data_type != sePersAttrs[id].dataType) {
            __VTrace("attribute %d of data type %d ---ignored.", id, int(v->rm_data_type));
            return;
        }
        rm_attribute_value_t value = *v;
        switch (id) {
            case SE_Status:
                counted(updateStatus(value.rm_value.ptr_char));
                break;
            case SE_CalledHome:
                counted(updateCalledHome(value.rm_value.val_uint32));
                break;
            case SE_CEComments:
            case SE_CECommentsNew:
                counted(updateCEComment(&value));
                break;
            case SE_FRUList:
            case SE_FRUListAdditional:
            case SE_FRUListNew:
                counted(updateFRUList(&value));
                break;
            case SE_Nodes: {
                const uint32_t before = duplicates();
                const int changed = updateNode(nodesIndex, value.rm_value.ptr_array);
                dupCountChanged = dupCountChanged || duplicates() != before;
                counted(changed);
                break;
            }
            default:
                __VTrace("attribute %d ---ignored.", id);
                break;
        }
    };
    if (nodesIndex >= 0 && changedNames == nullptr) {
        for (int id = 0; id < SE_PERS_COUNT; ++id) apply(id);
    } else if (nodesIndex >= 0) {
        const qv_structured_data_t* ccn =
            changedNames->rm_data_type == QV_SD_PTR ? changedNames->rm_value.ptr_sd : nullptr;
        const int names = ccn != nullptr && ccn->element_count > CCN_List &&
                                  ccn->elements[CCN_Count].data_type == QV_INT32
                              ? ccn->elements[CCN_Count].value.val_int32
                              : 0;
        const qv_array_t* list = seArrayField(ccn, CCN_List);
        for (int i = 0; list != nullptr && i < names && unsigned(i) < list->element_count; ++i) {
            const char* name = list->elements[i].ptr_char;
            for (int id = 0; name != nullptr && id < SE_PERS_COUNT; ++id)
                if (strcmp(sePersAttrs[id].pName, name) == 0) apply(id);
        }
    } else {
        nodesIndex = createNode(values, count);
        if (nodesIndex >= 0) {
            collectEEData(nodesIndex);
            doCallHome(nodesIndex);
            notify.assign(1, SE_Nodes);
            ++changes;
        }
    }
    if (changes == 0) {
        __VTrace("Out updateResource.");
        return;
    }
    myValues[SE_ChangeCounter].rm_value.val_uint32 = updateNodeCounters(nodesIndex);
    notify.push_back(SE_ChangeCounter);
    if (dupCountChanged && doCallHome(0) != 0) notify.push_back(SE_CalledHome);
    if (!getRccp()->onConsole() || dupCountChanged) {
        if (isBoundTo()) {
            std::vector<rm_attribute_value_t> records;
            for (int id : notify) records.push_back(myValues[id]);
            notifyPersistentResourceAttrsModified(records.data(),
                                                  static_cast<unsigned>(records.size()));
        }
        if (monitorFlags.load() & (1u << SR_ConfigChangedName)) {
            int ccn = SR_ConfigChangedName;
            reportDynAttributeValues(&ccn, 1, nullptr);
        }
    } else {
        clearChangedNames();
    }
    putMyData();
    __VTrace("Out updateResource.");
}
