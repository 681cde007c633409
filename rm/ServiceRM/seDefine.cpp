// The define road of Zyb.ServiceEvent: the checks of a define request, the
// matching of a report with the stored events, the lookup by selection and
// the creation of a new event.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "rmf/RMErrors.h"
#include "seEntries.h"
#include "seUtils.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"
#include "srmcommon/srm_values.h"
#include "telk_base/CException.h"

using namespace telk_rmf;

namespace {

const char kFile[] = __FILE__;
// Searches by the node handle and by the report time try this many node
// entries of the stored events.
constexpr int kNodeSearchLimit = 32;

bool bitOf(const unsigned char* set, int id) { return (set[id / 8] >> (id % 8)) & 1; }

std::string withoutPrefix(const char* text, char* (*cut)(char*)) {
    if (text == nullptr) return "";
    char* r = cut(const_cast<char*>(text));
    std::string s = r ? r : "";
    if (r != text) free(r);
    return s;
}

// Element 0 of a text array replaced by its prefix removal.
void cutFirst(qv_array_t* a, char* (*cut)(char*)) {
    if (a == nullptr || a->element_count == 0 || a->elements[0].ptr_char == nullptr) return;
    char* r = cut(a->elements[0].ptr_char);
    if (r != a->elements[0].ptr_char) {
        free(a->elements[0].ptr_char);
        a->elements[0].ptr_char = r;
    }
}

const rm_attribute_value_t* findValue(rm_attribute_value_t* values, unsigned count, int id) {
    for (unsigned i = 0; i < count; ++i)
        if (values[i].rm_attribute_id == id && values[i].rm_data_type == sePersAttrs[id].dataType)
            return &values[i];
    return nullptr;
}

const qv_structured_data_t* firstNode(const qv_array_t* nodes) {
    return nodes != nullptr && nodes->element_count > 0 ? nodes->elements[0].ptr_sd : nullptr;
}

}  // namespace

// What the matching rule reads of a report.
struct SeReport {
    const qv_array_t* frus = nullptr;
    std::string status = "Open";
    std::string errorClass, errorCode, osType, devMT, devMS, origTimestamp, cspTimestamp;
    uint32_t errLogSeqNum = 0;
    qv_resource_handle_t handle{};
    bool hasHandle = false;
    bool noFrus() const { return frus == nullptr || frus->element_count == 0; }
};

namespace {

SeReport readReport(rm_attribute_value_t* values, unsigned count) {
    SeReport r;
    if (const rm_attribute_value_t* v = findValue(values, count, SE_FRUList))
        r.frus = v->rm_value.ptr_array;
    if (const rm_attribute_value_t* v = findValue(values, count, SE_Status))
        r.status = v->rm_value.ptr_char ? v->rm_value.ptr_char : "";
    const rm_attribute_value_t* nodes = findValue(values, count, SE_Nodes);
    const qv_structured_data_t* n = nodes ? firstNode(nodes->rm_value.ptr_array) : nullptr;
    r.errorClass = seTextOrEmpty(n, NF_ErrorClass);
    r.errorCode = seTextOrEmpty(n, NF_ErrorCode);
    r.osType = seTextOrEmpty(n, NF_OSType);
    r.devMT = withoutPrefix(seTextOrEmpty(n, NF_DevMT), removeMtPrefix);
    r.devMS = withoutPrefix(seTextOrEmpty(n, NF_DevMS), removeMsPrefix);
    r.origTimestamp = seTextOrEmpty(n, NF_OrigTimestamp);
    r.errLogSeqNum = seNumberField(n, NF_ErrLogSeqNum);
    if (const qv_resource_handle_t* h = seHandleField(n, NF_ResourceHandle)) {
        r.handle = *h;
        const qv_resource_handle_t zero{};
        r.hasHandle = memcmp(h, &zero, sizeof zero) != 0;
    }
    if (r.errorClass == "CECCSP") {
        const char* t = seFirstText(n, NF_CSPTimestamp);
        r.cspTimestamp = t ? t : "";
    }
    return r;
}

// The stored event (its Nodes and FRUList) takes the report.
bool takes(const qv_array_t* nodes, const qv_array_t* frus, const SeReport& r) {
    if (r.noFrus() && frus != nullptr && frus->element_count >= 1) return false;
    for (unsigned i = 0; nodes != nullptr && i < nodes->element_count; ++i) {
        const qv_structured_data_t* e = nodes->elements[i].ptr_sd;
        if (strcasecmp(seTextOrEmpty(e, NF_ErrorClass), r.errorClass.c_str()) == 0 &&
            r.errorCode == seTextOrEmpty(e, NF_ErrorCode) &&
            strcasecmp(seTextOrEmpty(e, NF_OSType), r.osType.c_str()) == 0 &&
            (r.devMT.empty() || r.devMT == seTextOrEmpty(e, NF_DevMT)) &&
            (r.devMS.empty() || r.devMS == seTextOrEmpty(e, NF_DevMS)))
            return true;
    }
    return false;
}

// The handle as the handle search writes it in its literal.
std::string handleText(const qv_resource_handle_t& h) {
    char text[96];
    snprintf(text, sizeof text, "0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", unsigned(h.header_halves[0]),
             unsigned(h.header_halves[1]), h.id.id1, h.id.id2, h.id.id3, h.id.id4);
    return text;
}

std::string handleSearch(int k, const qv_resource_handle_t& h) {
    return "Nodes[" + std::to_string(k) + "].ResourceHandle=='" + handleText(h) + "'";
}

std::string fruClauses(const qv_array_t* frus) {
    std::string s;
    for (unsigned k = 0; frus != nullptr && k < frus->element_count; ++k) {
        const qv_structured_data_t* f = frus->elements[k].ptr_sd;
        const unsigned fields = f ? f->element_count : 0;
        const std::string at = "FRUList[" + std::to_string(k) + "].";
        if (fields >= 13) {
            std::string list = "{";
            const qv_array_t* v3 = seArrayField(f, FF_LocCodeV3);
            for (unsigned i = 0; v3 != nullptr && i < v3->element_count; ++i)
                list += (i ? "," : "") + literal(v3->elements[i].ptr_char, '"');
            list += "}";
            s += " && " + at + "LocCodeV3==" + list;
        } else {
            s += " && " + at + "LocCode==" + literal(seTextOrEmpty(f, FF_LocCode), '"');
        }
        s += " && " + at + "PartNum==" + literal(seTextOrEmpty(f, FF_PartNum), '"');
        if (fields >= 6)
            s += " && " + at + "RefCode==" + literal(seTextOrEmpty(f, FF_RefCode), '"');
    }
    return s;
}

}  // namespace

bool IsErrorClass(rm_attribute_value_t* values, unsigned int count, const char* className) {
    if (className == nullptr || *className == '\0') return false;
    const rm_attribute_value_t* nodes = findValue(values, count, SE_Nodes);
    if (nodes == nullptr) return false;
    const char* c = seTextField(firstNode(nodes->rm_value.ptr_array), NF_ErrorClass);
    return c != nullptr && strcmp(c, className) == 0;
}

// ---- lookup ------------------------------------------------------------------------------------

qv_resource_handle_t* ServiceEventRccp::intFindResource(char* selection, unsigned int* count) {
    std::vector<qv_resource_handle_t> found = selectHandles(selection);
    *count = static_cast<unsigned>(found.size());
    if (found.empty()) return nullptr;
    auto* list =
        static_cast<qv_resource_handle_t*>(malloc(found.size() * sizeof(qv_resource_handle_t)));
    if (list == nullptr) throw telk_base::CNoMemory();
    memcpy(list, found.data(), found.size() * sizeof(qv_resource_handle_t));
    return list;
}

std::vector<qv_resource_handle_t> ServiceEventRccp::selectIndexed(
    const std::string& selection, const std::vector<std::string>& keys) {
    // The rows in the table's order a batch at a time: the first batch in
    // which the selection picks any holds the rows it picks first.
    std::vector<qv_resource_handle_t> rows;
    if (!SeMatchIndex::fits(selection) ||
        !matchIndex.candidates(keys, nullptr, SeMatchIndex::kBatch, &rows))
        return selectHandles(selection.c_str());
    while (!rows.empty()) {
        std::vector<qv_resource_handle_t> picked =
            selectHandles(SeMatchIndex::restricted(selection, rows).c_str());
        if (!picked.empty() || rows.size() < SeMatchIndex::kBatch) return picked;
        const qv_resource_handle_t last = rows.back();
        matchIndex.candidates(keys, &last, SeMatchIndex::kBatch, &rows);
    }
    return rows;
}

// -1 when the selection picks nothing, 0 when none of the events it picks
// takes the report, 1 with the first that does in *found.
int ServiceEventRccp::verifyFound(const std::string& selection, const SeReport& report,
                                  qv_resource_handle_t* found,
                                  const std::vector<std::string>& keys) {
    __VDebug("getResource selection: %s", selection.c_str());
    // The rows the index names, in the table's order a batch at a time: the
    // first batch with an event that takes the report holds the first such
    // event of the whole selection.  The first batch is one row, the next
    // ones eight times larger up to the most a selection names: the rows a
    // batch's selection picks are read whole (their node entries and FRUs),
    // and the first candidate is most often the event.
    std::vector<qv_resource_handle_t> rows;
    size_t batch = 1;
    if (!SeMatchIndex::fits(selection) || !matchIndex.candidates(keys, nullptr, batch, &rows))
        return verifyPicked(selection, report, found);
    int answer = -1;
    while (!rows.empty()) {
        const int a = verifyPicked(SeMatchIndex::restricted(selection, rows), report, found);
        if (a == 1) return 1;
        answer = std::max(answer, a);
        if (rows.size() < batch) break;
        const qv_resource_handle_t last = rows.back();
        batch = std::min(batch * 8, SeMatchIndex::kBatch);
        matchIndex.candidates(keys, &last, batch, &rows);
    }
    return answer;
}

int ServiceEventRccp::verifyPicked(const std::string& selection, const SeReport& report,
                                   qv_resource_handle_t* found) {
    char* columns[] = {const_cast<char*>("ResourceHandle"), const_cast<char*>("Nodes"),
                       const_cast<char*>("FRUList")};
    RMBaseTable* result = resourceTable->selectText(columns, 3, selection.c_str());
    int answer = -1;
    try {
        RMTableMetadata* m = result->getMetadata(0);
        const int rows = m ? m->number_of_rows : 0;
        result->freeMetadata(m);
        if (rows > 0) answer = 0;
        for (int i = 0; i < rows && answer <= 0; ++i) {
            qv_value_t handle{}, nodes{}, frus{};
            qv_value_t* places[] = {&handle, &nodes, &frus};
            result->getFieldsByIndex(static_cast<unsigned>(i), columns, places, 3);
            if (handle.ptr_rsrc_handle != nullptr &&
                takes(nodes.ptr_array, frus.ptr_array, report)) {
                *found = *handle.ptr_rsrc_handle;
                answer = 1;
            }
            seFreeValue(QV_RSRC_HANDLE_PTR, handle);
            seFreeValue(QV_SD_PTR_ARRAY, nodes);
            seFreeValue(QV_SD_PTR_ARRAY, frus);
        }
    } catch (...) {
        result->getTree()->closeTable(result);
        throw;
    }
    result->getTree()->closeTable(result);
    return answer;
}

bool ServiceEventRccp::getResource(rm_attribute_value_t* values, unsigned int count, int mode,
                                   qv_resource_handle_t* found) {
    __VTrace("In getResource, mode=%d.", mode);
    const SeReport r = readReport(values, count);
    matchIndex.keepInStep(resourceTable);
    int answer = -1;
    if (r.hasHandle) {
        for (int k = 0; k < kNodeSearchLimit && answer < 0; ++k)
            answer = verifyFound(handleSearch(k, r.handle), r, found,
                                 {SeMatchIndex::nodeHandleKey(k, r.handle),
                                  SeMatchIndex::nodeHandleTextKey(k, handleText(r.handle))});
    }
    if (answer < 0 && mode == 1) {
        // Only an event with a node entry of the report's class, code and
        // OS type can take the report: the rows the verification can pass.
        answer = verifyFound(
            "Status==" + literal(r.status.c_str(), '"') + fruClauses(r.frus), r, found,
            {SeMatchIndex::reportKey(r.errorClass.c_str(), r.errorCode.c_str(), r.osType.c_str())});
    } else if (answer < 0 && r.errorClass == "CECCSP" && !r.cspTimestamp.empty()) {
        // Only a service-processor time names one event: with none, the
        // search would find nothing (and the event pulled whole before be
        // stored again) or every event with an empty time, the first taking
        // another's change.  Such a report is found as any other.
        const std::string text = "(Nodes[0].ErrorClass=" + literal(r.errorClass.c_str(), '\'') +
                                 ")&&(Nodes[0].CSPTimestamp|<{" +
                                 literal(r.cspTimestamp.c_str(), '\'') + "})";
        const std::vector<qv_resource_handle_t> picked =
            selectIndexed(text, {SeMatchIndex::cspTimeKey(r.cspTimestamp)});
        if (picked.empty()) {
            __VWarning("Change Resource search did not return any resources.");
            return false;
        }
        *found = picked[0];
        __VTrace("Out getResource(CECCSP) -found it.");
        return true;
    } else if (answer < 0) {
        for (int k = 0; k < kNodeSearchLimit && answer < 0; ++k) {
            const std::string at = "Nodes[" + std::to_string(k) + "].";
            answer = verifyFound(
                "(" + at + "OrigTimestamp=" + literal(r.origTimestamp.c_str(), '\'') + ")&&(" + at +
                    "ErrLogSeqNum=" + std::to_string(r.errLogSeqNum) + ")",
                r, found, {SeMatchIndex::origTimeKey(k, r.origTimestamp)});
        }
        if (answer < 0) __VWarning("Change Resource search did not return any resources.");
    }
    if (answer == 1) {
        __VTrace("Out getResource -found it.");
        return true;
    }
    __VTrace("Out getResource -not found.");
    return false;
}

// ---- creation ----------------------------------------------------------------------------------

bool ServiceEventRccp::createResource(rm_attribute_value_t* values, unsigned int count,
                                      qv_resource_handle_t* made) {
    __VTrace("In createResource.");
    const unsigned long long nodeId = getRmcp()->getNodeId();
    auto* gkt = static_cast<GktRccp*>(getRmcp()->findRccpByName(kGktClass));
    char created[64];
    seNowText(created, sizeof created);
    __VDebug("Created TimeStamp value = %s", created);

    // The columns of the new row; room for every attribute, so that the
    // values' places never move.
    std::vector<char*> names;
    std::vector<qv_value_t> columnValues;
    std::vector<qv_data_type_t> types;
    names.reserve(SE_PERS_COUNT);
    columnValues.reserve(SE_PERS_COUNT);
    types.reserve(SE_PERS_COUNT);
    auto column = [&](int id, qv_value_t v) {
        names.push_back(const_cast<char*>(sePersAttrs[id].pName));
        columnValues.push_back(v);
        types.push_back(sePersAttrs[id].dataType);
    };
    bool given[SE_PERS_COUNT] = {};
    uint32_t startCounter = 0;
    SeOwnedArray nodes, frus;
    qv_structured_data_t* first = nullptr;
    for (unsigned i = 0; i < count; ++i) {
        const int id = values[i].rm_attribute_id;
        if (id < 0 || id >= SE_PERS_COUNT || given[id] ||
            values[i].rm_data_type != sePersAttrs[id].dataType)
            continue;
        given[id] = true;
        qv_value_t v = values[i].rm_value;
        switch (id) {
            case SE_ResourceHandle:
                continue;  // the new handle is made below
            case SE_ChangeCounter:
                // The start of a new node-table entry; the column is the
                // counter the node table gives.
                startCounter = v.val_uint32;
                continue;
            case SE_VYTId:
                if (gkt != nullptr) v.ptr_char = const_cast<char*>(gkt->getVytID());
                break;
            case SE_VYTName:
                if (gkt != nullptr) v.ptr_char = const_cast<char*>(gkt->getVytName());
                break;
            case SE_FRUList:
                frus.reset(reallocArray(v.ptr_array, 0));
                for (unsigned k = 0; k < frus->element_count; ++k) {
                    qv_structured_data_t* full = seFillFru(frus->elements[k].ptr_sd);
                    freeCopiedSD(frus->elements[k].ptr_sd);
                    frus->elements[k].ptr_sd = full;
                }
                v.ptr_array = frus.get();
                break;
            case SE_Nodes:
                nodes.reset(reallocArray(v.ptr_array, 0));
                if (nodes->element_count > 0) {
                    if (nodes->elements[0].ptr_sd == nullptr ||
                        nodes->elements[0].ptr_sd->element_count < NF_COUNT)
                        __VDebug("Need to expand Nodes from its current size of: %d",
                                 nodes->elements[0].ptr_sd
                                     ? int(nodes->elements[0].ptr_sd->element_count)
                                     : 0);
                    first = seFillNode(nodes->elements[0].ptr_sd, created);
                    freeCopiedSD(nodes->elements[0].ptr_sd);
                    nodes->elements[0].ptr_sd = first;
                }
                for (unsigned k = 1; k < nodes->element_count; ++k) {
                    qv_structured_data_t*& entry = nodes->elements[k].ptr_sd;
                    if (!seNodeMistyped(entry)) continue;
                    qv_structured_data_t* retyped = seRetypeNode(entry);
                    freeCopiedSD(entry);
                    entry = retyped;
                }
                v.ptr_array = nodes.get();
                break;
            case SE_Variety:
                v.val_uint32 = 3;
                break;
            default:
                break;
        }
        column(id, v);
    }
    // The first node entry: the server's machine type and serial without
    // the maker prefix, the device's the server's when the report has none.
    if (first != nullptr) {
        cutFirst(seArrayField(first, NF_CecMT), removeMtPrefix);
        cutFirst(seArrayField(first, NF_CecMS), removeMsPrefix);
        const char* mt = seFirstText(first, NF_CecMT);
        const char* ms = seFirstText(first, NF_CecMS);
        const std::string devMT =
            *seTextOrEmpty(first, NF_DevMT) == '\0'
                ? std::string(mt ? mt : "")
                : withoutPrefix(seTextOrEmpty(first, NF_DevMT), removeMtPrefix);
        const std::string devMS =
            *seTextOrEmpty(first, NF_DevMS) == '\0'
                ? std::string(ms ? ms : "")
                : withoutPrefix(seTextOrEmpty(first, NF_DevMS), removeMsPrefix);
        __VDebug("createResource: DevMT = %s, DevMS = %s", devMT.c_str(), devMS.c_str());
        sePutText(first, NF_DevMT, devMT.c_str());
        sePutText(first, NF_DevMS, devMS.c_str());
    }
    char* errorClass = seTextField(first, NF_ErrorClass);
    char* mt = seFirstText(first, NF_CecMT);
    char* ms = seFirstText(first, NF_CecMS);

    qv_resource_handle_t handle{};
    makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &handle);
    matchIndex.placeAfterLast(&handle);
    qv_value_t v{};
    v.ptr_rsrc_handle = &handle;
    column(SE_ResourceHandle, v);
    if (!given[SE_Variety]) {
        v = qv_value_t{};
        v.val_uint32 = 3;
        column(SE_Variety, v);
    }
    v = qv_value_t{};
    v.val_uint32 = updateNodeCounters(errorClass, mt, ms, seTextField(first, NF_PartitionId),
                                      seTextField(first, NF_PartitionName), startCounter, 1);
    column(SE_ChangeCounter, v);
    if (!given[SE_Status]) {
        v = qv_value_t{};
        v.ptr_char = const_cast<char*>("Open");
        column(SE_Status, v);
    }
    if (!given[SE_CalledHome]) {
        v = qv_value_t{};
        v.val_uint32 = 0;
        column(SE_CalledHome, v);
    }
    struct {
        qv_array_t array;
    } nodeIds{};
    if (!given[SE_NodeIDs]) {
        nodeIds.array.element_count = 1;
        nodeIds.array.elements[0].val_uint64 = nodeId;
        v = qv_value_t{};
        v.ptr_array = &nodeIds.array;
        column(SE_NodeIDs, v);
    }

    ServiceEventRcp* rcp = nullptr;
    try {
        rcp = telk_rmf::RMNewRcp<ServiceEventRcp>(&handle, this, 3);
    } catch (std::bad_alloc&) {
        throw RMOperError("ServiceEventRccp::DefineResource", __LINE__, kFile,
                          "new ServiceEventRcp", 0);
    }
    std::vector<qv_value_t*> places;
    for (qv_value_t& c : columnValues) places.push_back(&c);
    try {
        resourceTable->addRow(names.data(), places.data(), types.data(),
                              static_cast<unsigned>(names.size()));
    } catch (...) {
        rcp->deleteRcp();
        throw;
    }
    rowWritten(handle);
    if (gkt != nullptr) {
        rcp->getMyData();
        if (errorClass != nullptr && strcmp(errorClass, "SURVALNC") == 0) {
            __VTrace("Setting LED <%s>!", mt ? mt : "");
            const int rc = setMtmsLed(mt, ms);
            if (rc != 0) __VError("setMtmsLed failed - rc = %d", rc);
        }
        rcp->collectEEData(0);
        if (rcp->doCallHome(0) != 0) {
            rcp->updateNodeCounters(0);
            if (errorClass != nullptr && strcmp(errorClass, "ROZU") == 0) {
                qv_value_t closed;
                closed.ptr_char = const_cast<char*>("Closed");
                rcp->replaceMyValue(SE_Status, closed);
            }
        }
        rcp->putMyData();
    }
    pruneResources();
    *made = handle;
    __VTrace("Out createResource -ok.");
    return true;
}

// ---- the two entry points ----------------------------------------------------------------------

cu_error_t* ServiceEventRccp::defineChecks(rm_attribute_value_t* values, unsigned int count,
                                           bool* osEvent) {
    bool seen[SE_PERS_COUNT] = {};
    cu_error_t* error = nullptr;
    auto fail = [&error](cu_error_t* e) {
        seRelease(error);
        error = e;
    };
    for (unsigned i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        if (id < 0 || id >= SE_PERS_COUNT) {
            fail(pkg_common_error(0x10006, "intDefineResource", nullptr));
            return error;
        }
        const char* name = sePersAttrs[id].pName;
        if (seen[id]) {
            fail(pkg_error(kErrRepeated, SRM_MSG_Repeated, "intDefineResource", nullptr, name));
            return error;
        }
        seen[id] = true;
        if (v.rm_data_type != sePersAttrs[id].dataType) {
            fail(pkg_common_error(0x10014, "intDefineResource", nullptr));
            return error;
        }
        if (bitOf(seRefusedForDefine, id)) {
            fail(pkg_error(0x10006, SRM_MSG_DefineRefused, "intDefineResource", nullptr, name));
            return error;
        }
        if (id == SE_Nodes) {
            if (__AmIPruneable(v.rm_value) != 0) {
                // Refused, but a later failure of the checks is the answer.
                __VWarning("Create SE with expired timestamp.");
                fail(pkg_error(0x10006, SRM_MSG_Expired, "intDefineResource", nullptr));
            }
            *osEvent = IsErrorClass(values, count, "OS");
        }
    }
    if (error != nullptr) return error;
    for (int id = 0; id < SE_PERS_COUNT; ++id)
        if (bitOf(seRequiredForDefine, id) && !seen[id])
            return pkg_error(kErrRequired, SRM_MSG_DefineRequired, "intDefineResource", nullptr,
                             sePersAttrs[id].pName);
    return nullptr;
}

cu_error_t* ServiceEventRccp::intDefineResource(rm_attribute_value_t* values, unsigned int count,
                                                qv_resource_handle_t* handle) {
    __VTrace("In intDefineResource.");
    SeLock lock;
    *handle = qv_resource_handle_t{};
    bool osEvent = false;
    if (cu_error_t* error = defineChecks(values, count, &osEvent)) {
        __VTrace("Out intDefineResource -error.");
        return error;
    }
    qv_resource_handle_t found{};
    if (getResource(values, count, 1, &found)) {
        auto* rcp = static_cast<ServiceEventRcp*>(findRcpByHandle(&found));
        if (rcp == nullptr) return pkg_common_error(0x10008, "intDefineResource", nullptr);
        rcp->updateResource(nullptr, values, count);
    } else if (!createResource(values, count, &found)) {
        return pkg_common_error(0x10008, "createResource", nullptr);
    }
    if (auto* gkt = static_cast<GktRccp*>(getRmcp()->findRccpByName(kGktClass))) {
        auto* rcp = static_cast<ServiceEventRcp*>(findRcpByHandle(&found));
        if (rcp == nullptr) {
            __VWarning("ServiceEvent Rcp=NULL");
        } else {
            rcp->getMyData();
            std::vector<mc_attribute_t> changed;
            for (int id = 1; id < SE_PERS_COUNT; ++id) {
                if (id == SE_Variety || id == SE_NodeIDs) continue;
                if (osEvent && (id == SE_ComponentID || id == SE_SpecialHandling)) continue;
                changed.push_back({const_cast<char*>(rcp->getMyValuesNames(id)),
                                   rcp->getMyValuesId(id), rcp->getMyValuesDataType(id),
                                   rcp->getMyValues(id)});
            }
            gkt->intProcessServiceEvent(&found, changed.data(),
                                        static_cast<unsigned>(changed.size()));
        }
    }
    *handle = found;
    __VTrace("Out intDefineResource -ok.");
    return nullptr;
}

int ServiceEventRccp::intChangeResource(mc_attribute_t* changed, mc_attribute_t* values,
                                        unsigned int count) {
    __VTrace("In intChangeResource.");
    SeLock lock;
    rm_attribute_value_t changedValue{};
    if (changed != nullptr)
        changedValue = {changed->mc_at_id, changed->mc_at_dtype, changed->mc_at_value};
    std::vector<rm_attribute_value_t> list;
    try {
        list.reserve(count);
    } catch (std::bad_alloc&) {
        throw telk_base::CNoMemory();
    }
    for (unsigned i = 0; i < count; ++i)
        list.push_back({values[i].mc_at_id, values[i].mc_at_dtype, values[i].mc_at_value});
    bool ok = true;
    qv_resource_handle_t found{};
    if (getResource(list.data(), count, 0, &found)) {
        auto* rcp = static_cast<ServiceEventRcp*>(findRcpByHandle(&found));
        if (rcp != nullptr) {
            rcp->updateResource(changed ? &changedValue : nullptr, list.data(), count);
        } else {
            __VTrace("findRcpByHandle returned Null.");
            ok = false;
        }
    } else if (!createResource(list.data(), count, &found)) {
        __VTrace("createResource returned Null.");
        ok = false;
    }
    __VTrace("%s", ok ? "Out intChangeResource -ok." : "Out intChangeResource -error.");
    return ok ? 0 : 1;
}
