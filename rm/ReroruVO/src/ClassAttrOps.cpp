// The attribute answers and domain-change helpers shared by the domain's
// data classes.
#include "ClassAttrOps.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CurrentDomain.h"
#include "PeerNodeRccp.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

namespace {

// Checks attribute ids, answers requests about persistent and dynamic attributes, and supplies the
// table, locking and routing helpers that the class and resource control points share. A request
// walks its ids through classIdError or resourceIdError, sends errors for refused ids, handles the
// accepted ones, and then completes the response. The enable and start functions set flags on the
// control point, and the report functions read those flags, so a flag must be set before its value
// is reported. DomainDataRccp owns the class and resource tables, and DomainDataRcp reaches the
// resource table through it.
constexpr int kClassPersIds = 1;  // Variety
constexpr int kClassDynIds = 3;   // ResourceDefined, ResourceUndefined, ConfigChanged

}  // namespace

// The caller passes its own __LINE__ so that the error points at the check that failed. The
// callers here release the returned error with cu_rel_error_1 once it has been handed to the
// response.
cu_error_t* commonError(int code, const char* where, int line) {
    cu_error_t* e = nullptr;
    telk_rmf::RMPkgCommonError(code, nullptr, where, line, __FILE__, &e);
    return e;
}

// One SeenIds serves one request. Bit n of itsBits records id n: after ids 0 and 2 itsBits is 5,
// and a second 2 returns false.
bool SeenIds::first(int id) {
    // Shifting a 64-bit value by a negative count or by more than 63 is undefined, so ids outside
    // 0 to 63 are not tracked and count as new each time.
    if (id < 0 || id > 63) return true;
    const uint64_t bit = uint64_t(1) << id;
    if ((itsBits & bit) != 0) return false;
    itsBits |= bit;
    return true;
}

namespace {

// The id checks of a class attribute request: 0 or the error to answer.
cu_error_t* classIdError(SeenIds& seen, int id, int limit, const char* name, const char* where) {
    // The range test comes before the repeat test, so an id that is out of range gets 0x10006
    // every time it appears and leaves no mark in seen.
    if (id < 0 || id >= limit) return commonError(0x10006, where, __LINE__);
    if (!seen.first(id)) return pkg_error(0x18004, 2, where, __LINE__, __FILE__, nullptr, name);
    return nullptr;
}

// Sends the variety stored in row 0 of the class table as attribute 0. It sends 1 when there is no
// table, no metadata or no row. Exceptions from the table pass to the caller, which turns them
// into error answers, and the response is left open.
void answerVariety(telk_rmf::RMBaseTable* classTable, telk_rmf::RMAttributeValueResponse* resp) {
    uint32_t variety = 1;
    if (classTable != nullptr) {
        telk_rmf::RMTableMetadata* m = classTable->getMetadata(0);
        const int rows = m != nullptr ? m->number_of_rows : 0;
        classTable->freeMetadata(m);
        if (rows > 0) {
            qv_value_t v{};
            classTable->getFieldsByIndexV(0, 1, const_cast<char*>("Variety"), &v);
            variety = v.val_uint32;
        }
    }
    rm_attribute_value_t value{};
    value.rm_attribute_id = 0;
    value.rm_data_type = QV_UINT32;
    value.rm_value.val_uint32 = variety;
    resp->attributeValueResponse(&value, 1);
}

}  // namespace

// Answers ids one by one. With kClassPersIds at 1 only id 0 is valid, so ids 0, 0, 5 give the
// value, then 0x18004 for the repeat, then 0x10006. reportClassPers passes complete as false, so
// that its own caller can still finish the response.
void answerClassAttrs(telk_rmf::RMRccp*, telk_rmf::RMBaseTable* classTable,
                      telk_rmf::RMAttributeValueResponse* resp, int* ids, unsigned int count,
                      bool complete) {
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        if (cu_error_t* e =
                classIdError(seen, ids[i], kClassPersIds, "Variety", "answerClassAttrs")) {
            resp->attributeValueErrorResponse(ids[i], e);
            cu_rel_error_1(e);
            continue;
        }
        // The exception is caught inside the loop, so a failed table read becomes the answer for
        // this id and the remaining ids still get theirs.
        try {
            answerVariety(classTable, resp);
        } catch (std::exception& ex) {
            cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
            CFDMapError(-1, &e);
            resp->attributeValueErrorResponse(ids[i], e);
            cu_rel_error_1(e);
        }
    }
    if (complete) resp->responseComplete();
}

// Refuses every value: a bad or repeated id gets its own error, and the valid id 0 gets 0x10005.
// An error therefore exists on each pass, which is why the release below needs no null test.
void refuseClassSet(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                    unsigned int count) {
    // Held until the function returns, so it covers the answers and the completion as well.
    ConfigWriteLock lock;
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(values[i].rm_attribute_id);
        cu_error_t* e = classIdError(seen, id, kClassPersIds, "Variety", "setClassAttributeValues");
        if (e == nullptr) e = commonError(0x10005, "setClassAttributeValues", __LINE__);
        resp->attributeIdResponse(id, e);
        cu_rel_error_1(e);
    }
    resp->responseComplete();
}

// The Variety value is sent only if notification was off before this request. Enabling it again
// succeeds with no value, just the completion. The value is sent after the loop, so errors for bad
// ids go out first.
void enableClassNotification(telk_rmf::RMRccp* rccp, telk_rmf::RMBaseTable* classTable,
                             telk_rmf::RMAttributeValueResponse* resp, int* ids,
                             unsigned int count) {
    SeenIds seen;
    bool answerVarietyValue = false;
    for (unsigned int i = 0; i < count; ++i) {
        if (cu_error_t* e = classIdError(seen, ids[i], kClassPersIds, "Variety",
                                         "enablePersClassAttrsNotification")) {
            resp->attributeValueErrorResponse(ids[i], e);
            cu_rel_error_1(e);
            continue;
        }
        // The flag has to be tested before it is set. The other way round it would always look
        // enabled and the first value would never be sent.
        if (!rccp->testNotificationFlag(ids[i])) answerVarietyValue = true;
        rccp->setNotificationFlag(ids[i]);
    }
    if (answerVarietyValue) {
        try {
            answerVariety(classTable, resp);
        } catch (std::exception& ex) {
            cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
            resp->attributeValueErrorResponse(0, e);
            cu_rel_error_1(e);
        }
    }
    resp->responseComplete();
}

// Each id gets one answer, and a null error means the flag was cleared. Clearing a flag that is
// already clear is answered as success too.
void disableClassNotification(telk_rmf::RMRccp* rccp, telk_rmf::RMAttributeIdResponse* resp,
                              int* ids, unsigned int count) {
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e = classIdError(seen, ids[i], kClassPersIds, "Variety",
                                     "disablePersClassAttrsNotification");
        if (e == nullptr) rccp->clearNotificationFlag(ids[i]);
        resp->attributeIdResponse(ids[i], e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    resp->responseComplete();
}

namespace {

// Callers evaluate this as an argument of classIdError, before that function has checked the id,
// so the array index needs its own range test.
const char* classDynName(int id) {
    static const char* const names[kClassDynIds] = {"ResourceDefined", "ResourceUndefined",
                                                    "ConfigChanged"};
    return id >= 0 && id < kClassDynIds ? names[id] : "";
}

}  // namespace

// Accepts ids 0 to 2 and reports the values of those that were not monitored before this request.
// The ids are gathered first and sent by reportClassDyn as one batch, after any errors.
void startClassMonitoring(telk_rmf::RMRccp* rccp, telk_rmf::RMAttributeValueResponse* resp,
                          rm_monitoring_data_t* data, unsigned int count) {
    SeenIds seen;
    // Three slots are enough, because classIdError lets each of the ids 0 to 2 through at most
    // once.
    int started[kClassDynIds];
    unsigned int startedCount = 0;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(data[i].rm_attribute_id);
        if (cu_error_t* e = classIdError(seen, id, kClassDynIds, classDynName(id),
                                         "startMonitoringClassAttrs")) {
            resp->attributeValueErrorResponse(id, e);
            cu_rel_error_1(e);
            continue;
        }
        // The test must precede the set to tell a new start from a repeated one, and the set must
        // precede reportClassDyn, which drops ids whose monitoring flag is off.
        if (!rccp->testMonitoringFlag(id)) started[startedCount++] = id;
        rccp->setMonitoringFlag(id);
    }
    if (startedCount > 0) reportClassDyn(rccp, started, startedCount, resp);
    resp->responseComplete();
}

// Like disableClassNotification, but it works on the monitoring flags and the ids 0 to 2. An id
// that was not monitored is still answered as success.
void stopClassMonitoring(telk_rmf::RMRccp* rccp, telk_rmf::RMAttributeIdResponse* resp, int* ids,
                         unsigned int count) {
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e = classIdError(seen, ids[i], kClassDynIds, classDynName(ids[i]),
                                     "stopMonitoringClassAttrs");
        if (e == nullptr) rccp->clearMonitoringFlag(ids[i]);
        resp->attributeIdResponse(ids[i], e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    resp->responseComplete();
}

// Sends the value 1 for each requested id that is being monitored. Ids that are out of range,
// repeated or not monitored are dropped without an error. With a response the values go to that
// requester and the response stays open; without one they go out as a notification through the
// control point.
void reportClassDyn(telk_rmf::RMRccp* rccp, int* ids, unsigned int count,
                    telk_rmf::RMAttributeValueResponse* resp) {
    rm_attribute_value_t values[kClassDynIds];
    unsigned int n = 0;
    SeenIds seen;
    // The bound on n keeps writes inside values, whatever count the caller passes.
    for (unsigned int i = 0; i < count && n < kClassDynIds; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kClassDynIds || !seen.first(id) || !rccp->testMonitoringFlag(id))
            continue;
        values[n] = rm_attribute_value_t{};
        values[n].rm_attribute_id = viz_attribute_id_t(id);
        values[n].rm_data_type = QV_UINT32;
        values[n].rm_value.val_uint32 = 1;
        ++n;
    }
    // When no id is left, neither an empty response nor an empty notification is sent.
    if (n == 0) return;
    if (resp != nullptr)
        resp->attributeValueResponse(values, n);
    else
        rccp->notifyDynamicClassAttrsModified(values, n);
}

// Looks for the first id 0 in the list and reports it only if its notification flag is on. Other
// ids are skipped without an error, and the response, if there is one, is not completed here.
void reportClassPers(telk_rmf::RMRccp* rccp, telk_rmf::RMBaseTable* classTable, int* ids,
                     unsigned int count, telk_rmf::RMAttributeValueResponse* resp) {
    for (unsigned int i = 0; i < count; ++i) {
        if (ids[i] != 0 || !rccp->testNotificationFlag(0)) continue;
        if (resp != nullptr) {
            answerClassAttrs(rccp, classTable, resp, &ids[i], 1, false);
        } else {
            rm_attribute_value_t v{};
            v.rm_attribute_id = 0;
            v.rm_data_type = QV_UINT32;
            v.rm_value.val_uint32 = 1;
            rccp->notifyPersistentClassAttrsModified(&v, 1);
        }
        // Id 0 is the only persistent class attribute, so one report is enough, and returning here
        // keeps a repeated 0 from being reported twice.
        return;
    }
}

// A null table counts as empty, so callers can loop over the result without a test of their own.
// The count is copied out before the metadata that holds it is freed.
int tableRowCount(telk_rmf::RMBaseTable* table) {
    if (table == nullptr) return 0;
    telk_rmf::RMTableMetadata* m = table->getMetadata(0);
    const int rows = m != nullptr ? m->number_of_rows : 0;
    table->freeMetadata(m);
    return rows;
}

// Calls make once for each stored row that has a handle. The handle and name are freed when the
// row is done, so make must copy whatever it wants to keep. The row count is taken once, before
// the first call, and is not refreshed while make runs.
void forEachStoredResource(
    telk_rmf::RMBaseTable* table,
    const std::function<void(const qv_resource_handle_t*, const char*)>& make) {
    const int rows = tableRowCount(table);
    for (int row = 0; row < rows; ++row) {
        // The fields start out null and are freed by the destructor, so nothing leaks if the table
        // read or make throws, and a column that was not filled is a harmless free of null.
        struct Fields {
            qv_value_t handle{}, name{};
            ~Fields() {
                std::free(handle.ptr_rsrc_handle);
                std::free(name.ptr_char);
            }
        } f;
        table->getFieldsByIndexV(unsigned(row), 2, const_cast<char*>("ResourceHandle"), &f.handle,
                                 const_cast<char*>("Name"), &f.name);
        // The name is passed on untested, so make has to cope with a null name.
        if (f.handle.ptr_rsrc_handle != nullptr) make(f.handle.ptr_rsrc_handle, f.name.ptr_char);
    }
}

// Sends the handle of every row, or of the rows matching selection when it is not null. The
// response ends exactly one way: responseComplete, also for a missing table, or
// responseCompleteError when the table throws. Handles sent before a failure are not taken back.
void enumerateTableRows(telk_rmf::RMTree* tree, telk_rmf::RMBaseTable* table,
                        telk_rmf::RMEnumResourcesResponse* resp, const char* selection) {
    if (table == nullptr) {
        resp->responseComplete();
        return;
    }
    char* columns[] = {const_cast<char*>("ResourceHandle")};
    telk_rmf::RMBaseTable* rows = table;
    // Only a table made by selectText is closed here; the caller's own table must stay open. If
    // selectText throws, rows still equals table and nothing is closed.
    auto closeSelection = [&] {
        if (rows != table && rows != nullptr) tree->closeTable(rows);
    };
    try {
        if (selection != nullptr) rows = table->selectText(columns, 1, selection);
        const int n = tableRowCount(rows);
        for (int i = 0; i < n; ++i) {
            qv_value_t h{};
            rows->getFieldsByIndexV(unsigned(i), 1, columns[0], &h);
            if (h.ptr_rsrc_handle != nullptr) resp->enumResourcesResponse(h.ptr_rsrc_handle);
            // The handle read from the row belongs to this loop and is freed once the response
            // call has returned.
            std::free(h.ptr_rsrc_handle);
        }
    } catch (std::exception& ex) {
        closeSelection();
        cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
        resp->responseCompleteError(e);
        cu_rel_error_1(e);
        return;
    }
    closeSelection();
    resp->responseComplete();
}

// Takes the group member at position 0 as the leader, and turns its node number into a node id
// through the peer node class. The result is 0 when the leader cannot be found and also when this
// node is the leader, so callers cannot tell these cases apart.
unsigned long long leaderNodeId() {
    ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    if (provider == nullptr || nodes == nullptr) return 0;
    du_di_provider_t leader{};
    if (provider->getMemberAt(0, &leader) != 1) return 0;
    PeerNodeRcp* node = nodes->findNodeByNumber(uint32_t(leader._gs_provider_info._gs_node_number));
    if (node == nullptr || node->getNodeId() == pRmcp->getNodeId()) return 0;
    return node->getNodeId();
}

// Picks the class operations that change configuration. getTargetNodeId directs these to the
// leader's node and gives 0 for the others, so a new operation that changes configuration must be
// added here.
bool isConfigClassOp(telk_rmf::RMClassOps op) {
    switch (op) {
        case telk_rmf::RM_CLSOPS_DEFINE_RESOURCE:
        case telk_rmf::RM_CLSOPS_UNDEFINE_RESOURCES:
        case telk_rmf::RM_CLSOPS_SET_ATTRIBUTE_VALUES:
        case telk_rmf::RM_CLSOPS_INVOKE_ACTION:
        case telk_rmf::RM_CLSOPS_SET_ACL:
        case telk_rmf::RM_CLSOPS_SET_NEW_RES_ACL:
            return true;
        default:
            return false;
    }
}

// The counterpart of isConfigClassOp for operations on a single resource, used by
// DomainDataRcp::getTargetNodeId.
bool isConfigResourceOp(telk_rmf::RMResourceOps op) {
    return op == telk_rmf::RM_RESOPS_SET_ATTRIBUTE_VALUES ||
           op == telk_rmf::RM_RESOPS_INVOKE_ACTION || op == telk_rmf::RM_RESOPS_SET_ACL;
}

// Returns null when a change may go ahead, otherwise an error that the caller must release. The
// domain is tested before quorum, so a node outside a domain gets 6/12 and not the quorum error
// 33/72.
cu_error_t* domainChangeRefusal(const char* where) {
    if (pCurrentDomain == nullptr) return pkg_error(6, 12, where, __LINE__, __FILE__, nullptr);
    ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
    if (haveQuorum(provider, 0) == 0) return pkg_error(33, 72, where, __LINE__, __FILE__, nullptr);
    return nullptr;
}

// Builds the text of a selection that matches one name: for column Name and name n1 it is Name ==
// followed by the quoted form of n1. Only the name is quoted, so column has to be a plain column
// name. A null name is treated as an empty one.
std::string quotedSelection(const char* column, const char* name) {
    char* quoted = cu_quote_expr_string_1(name != nullptr ? name : "");
    // Without this test a failed allocation would add a null pointer to the string, which is
    // undefined.
    if (quoted == nullptr)
        throw telk_rmf::RMOperError("quotedSelection", __LINE__, __FILE__, "malloc", ENOMEM);
    std::string text = std::string(column) + " == " + quoted;
    std::free(quoted);
    return text;
}

// Takes the write lock of pRmcp for the lifetime of the object. The destructor tests pRmcp again,
// so the pointer must not change in between, or lock and unlock would no longer pair up.
ConfigWriteLock::ConfigWriteLock() {
    if (pRmcp != nullptr) pRmcp->wrlock();
}

ConfigWriteLock::~ConfigWriteLock() {
    if (pRmcp != nullptr) pRmcp->rwunlock();
}

// Returns null if the id may be used for a resource of this variety. The checks run in a fixed
// order: range, repeat, variety. An id refused for its variety has already been marked as seen, so
// a second use of it gets 0x18004 and not 0x10015.
cu_error_t* resourceIdError(SeenIds& seen, int id, const ResourceAttrTable& table, uint32_t variety,
                            const char* where) {
    if (id < 0 || id >= table.count) return commonError(0x10006, where, __LINE__);
    if (!seen.first(id))
        return pkg_error(0x18004, 2, where, __LINE__, __FILE__, nullptr, table.defs[id].pName);
    // Bit n of varieties stands for variety n: a mask of 6 admits varieties 1 and 2. Testing for
    // more than 63 first keeps the shift defined.
    if (variety > 63 || (table.defs[id].varieties & (uint64_t(1) << variety)) == 0)
        return commonError(0x10015, where, __LINE__);
    return nullptr;
}

namespace {

// Tells which values read from a table are heap pointers that must be freed. The last test relies
// on the order of the enumeration: every type from QV_SD_PTR upwards counts as a pointer.
bool ownsPointer(qv_data_type_t t) {
    return t == QV_CHAR_PTR || t == QV_BINARY_PTR || t == QV_RSRC_HANDLE_PTR || t >= QV_SD_PTR;
}

// Reads `wanted` (ResourceHandle from the control point) and hands the
// values to `answer`; the read values are freed after.
template <typename Answer>
void readResourceAttrs(telk_rmf::RMRcp* rcp, telk_rmf::RMBaseTable* rows,
                       const ResourceAttrTable& table, const std::vector<int>& wanted,
                       Answer answer) {
    // Sized once and never grown, because places holds addresses of its elements. The elements
    // start zeroed, so freeing one that was not filled does no harm.
    std::vector<qv_value_t> values(wanted.size());
    std::vector<qv_value_t*> places;
    std::vector<char*> names;
    std::vector<size_t> read;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (std::strcmp(table.defs[wanted[i]].pName, "ResourceHandle") == 0) {
            // This handle is taken from the control point, not read from the table. Its index
            // stays out of read, so the cleanup below does not free it.
            values[i].ptr_rsrc_handle = rcp->getResourceHandle();
            continue;
        }
        names.push_back(const_cast<char*>(table.defs[wanted[i]].pName));
        places.push_back(&values[i]);
        read.push_back(i);
    }
    // Frees the pointer values when the function is left, also when the read or answer throws. It
    // has to be declared before getFieldsByKey is called for that to hold.
    struct Free {
        std::vector<qv_value_t>& values;
        std::vector<size_t>& read;
        const ResourceAttrTable& table;
        const std::vector<int>& wanted;
        ~Free() {
            for (size_t i : read)
                if (ownsPointer(table.defs[wanted[i]].dataType)) std::free(values[i].ptr_char);
        }
    } release{values, read, table, wanted};
    // A request for ResourceHandle alone leaves names empty and does not touch the table at all.
    if (!names.empty()) {
        qv_value_t key{};
        key.ptr_rsrc_handle = rcp->getResourceHandle();
        rows->getFieldsByKey(key, QV_RSRC_HANDLE_PTR, names.data(), places.data(),
                             unsigned(names.size()));
    }
    std::vector<rm_attribute_value_t> out(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
        out[i].rm_attribute_id = viz_attribute_id_t(wanted[i]);
        out[i].rm_data_type = table.defs[wanted[i]].dataType;
        // Copies the value but not the memory it points to, so answer must finish with the
        // pointers before it returns.
        out[i].rm_value = values[i];
        // Only the low 16 bits of this attribute are handed out: a stored 0x12345 is answered as
        // 0x2345.
        if (wanted[i] == table.maskedId) out[i].rm_value.val_uint32 &= 0xFFFFu;
    }
    answer(out);
}

}  // namespace

// Sorts the ids into errors, sent at once, and accepted ids, read together in one table access.
// With answerRepeats, an accepted id that comes again is answered again instead of getting
// 0x18004. The response is completed here in all cases, even when no id was accepted.
void answerResourceAttrs(telk_rmf::RMRcp* rcp, telk_rmf::RMBaseTable* rows,
                         const ResourceAttrTable& table, uint32_t variety, int* ids,
                         unsigned int count, telk_rmf::RMAttributeValueResponse* resp,
                         bool answerRepeats) {
    SeenIds seen;
    std::vector<int> wanted;
    // The ids answered, in request order (repeats included when answered).
    std::vector<int> answered;
    for (unsigned int i = 0; i < count; ++i) {
        // This has to come before resourceIdError, which would refuse the repeat. An id that was
        // refused earlier is not in wanted, so its repeat still goes through the normal checks.
        if (answerRepeats && ids[i] >= 0 && ids[i] < table.count &&
            std::find(wanted.begin(), wanted.end(), ids[i]) != wanted.end()) {
            answered.push_back(ids[i]);
            continue;
        }
        if (cu_error_t* e = resourceIdError(seen, ids[i], table, variety, "getAttributeValues")) {
            resp->attributeValueErrorResponse(ids[i], e);
            cu_rel_error_1(e);
            continue;
        }
        wanted.push_back(ids[i]);
        answered.push_back(ids[i]);
    }
    if (!wanted.empty()) {
        try {
            readResourceAttrs(rcp, rows, table, wanted, [&](std::vector<rm_attribute_value_t>& v) {
                // Equal sizes mean there were no repeats, and one batch will do. For ids 2, 2, 5
                // wanted holds 2 and 5 while answered holds 2, 2, 5, so three single answers are
                // sent in request order.
                if (answered.size() == wanted.size()) {
                    resp->attributeValueResponse(v.data(), unsigned(v.size()));
                    return;
                }
                for (int id : answered) {
                    const size_t at =
                        size_t(std::find(wanted.begin(), wanted.end(), id) - wanted.begin());
                    resp->attributeValueResponse(&v[at], 1);
                }
            });
        } catch (std::exception& ex) {
            cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
            CFDMapError(-1, &e);
            // One error serves all accepted ids, so it is released only after the loop.
            for (int id : answered) resp->attributeValueErrorResponse(id, e);
            cu_rel_error_1(e);
        }
    }
    resp->responseComplete();
}

// Reports current values for the ids whose notification flag is on. Other ids are dropped without
// an error, unlike in answerResourceAttrs. The response is not completed here, because
// enableResourceNotification does that after the call.
void reportResourceAttrs(telk_rmf::RMRcp* rcp, telk_rmf::RMBaseTable* rows,
                         const ResourceAttrTable& table, uint32_t variety, int* ids,
                         unsigned int count, telk_rmf::RMAttributeValueResponse* resp) {
    std::vector<int> wanted;
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = ids[i];
        // The order matters: the range test guards the index into table.defs, and the test for
        // more than 63 guards the shift.
        if (id < 0 || id >= table.count || !seen.first(id) || !rcp->testNotificationFlag(id) ||
            variety > 63 || (table.defs[id].varieties & (uint64_t(1) << variety)) == 0)
            continue;
        wanted.push_back(id);
    }
    if (wanted.empty()) return;
    try {
        readResourceAttrs(rcp, rows, table, wanted, [&](std::vector<rm_attribute_value_t>& v) {
            if (resp != nullptr)
                resp->attributeValueResponse(v.data(), unsigned(v.size()));
            else
                rcp->notifyPersistentResourceAttrsModified(v.data(), unsigned(v.size()));
        });
    } catch (std::exception& ex) {
        cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
        // Without a response there is no requester to tell, so the error is just released and the
        // notification is dropped.
        if (resp != nullptr)
            for (int id : wanted) resp->attributeValueErrorResponse(id, e);
        cu_rel_error_1(e);
    }
}

// Switches notification on and sends the current value of each attribute that was off before. A
// repeated enable gets no value again, only the completion.
void enableResourceNotification(telk_rmf::RMRcp* rcp, telk_rmf::RMBaseTable* rows,
                                const ResourceAttrTable& table, uint32_t variety,
                                telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                unsigned int count) {
    SeenIds seen;
    std::vector<int> enabled;
    for (unsigned int i = 0; i < count; ++i) {
        if (cu_error_t* e = resourceIdError(seen, ids[i], table, variety,
                                            "enablePersResourceAttrsNotification")) {
            resp->attributeValueErrorResponse(ids[i], e);
            cu_rel_error_1(e);
            continue;
        }
        // Tested before the flag is set, to catch the change from off to on. The flag must be on
        // before reportResourceAttrs runs, since that function skips ids without it.
        if (!rcp->testNotificationFlag(ids[i])) enabled.push_back(ids[i]);
        rcp->setNotificationFlag(ids[i]);
    }
    if (!enabled.empty())
        reportResourceAttrs(rcp, rows, table, variety, enabled.data(), unsigned(enabled.size()),
                            resp);
    resp->responseComplete();
}

// Answers each id once, with a null error when its flag was cleared. The table rows are not
// needed, only the definitions for the id checks.
void disableResourceNotification(telk_rmf::RMRcp* rcp, const ResourceAttrTable& table,
                                 uint32_t variety, telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                 unsigned int count) {
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e =
            resourceIdError(seen, ids[i], table, variety, "disablePersResourceAttrsNotification");
        if (e == nullptr) rcp->clearNotificationFlag(ids[i]);
        resp->attributeIdResponse(ids[i], e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    resp->responseComplete();
}

// Answers attributes that were fine themselves but are not set because another one in the same
// request failed. The ids index table.defs unchecked, so they must already have passed the range
// check. The response is left open.
void answerOtherAttrFailed(telk_rmf::RMAttributeIdResponse* resp, const ResourceAttrTable& table,
                           const int* ids, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        cu_error_t* e = nullptr;
        telk_rmf::RMPkgCommonError(0x18026, nullptr, "setAttributeValues", __LINE__, __FILE__, &e,
                                   table.defs[ids[i]].pName);
        resp->attributeIdResponse(ids[i], e);
        if (e != nullptr) cu_rel_error_1(e);
    }
}

// Answers a set request that is refused as a whole. Entry i of errors belongs to values[i], and
// null means that value was acceptable. With errors null, e, null for ids 3, 4, 5, id 4 gets e
// first, then 3 and 5 get 0x18026. The errors are not released and the response is not completed
// here; both stay with the caller.
void answerRefusedSet(telk_rmf::RMAttributeIdResponse* resp, const ResourceAttrTable& table,
                      const rm_attribute_value_t* values, const std::vector<cu_error_t*>& errors) {
    std::vector<int> accepted;
    for (size_t i = 0; i < errors.size(); ++i) {
        if (errors[i] == nullptr)
            accepted.push_back(int(values[i].rm_attribute_id));
        else
            resp->attributeIdResponse(int(values[i].rm_attribute_id), errors[i]);
    }
    answerOtherAttrFailed(resp, table, accepted.data(), accepted.size());
}

// With classAttrsNeedDomain set, reading class attributes and switching their notification on or
// off is refused while there is no current domain. The monitoring methods do not look at it.
DomainDataRccp::DomainDataRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp,
                               bool classAttrsNeedDomain)
    : telk_rmf::RMRccp(className, type, rmcp), itsClassAttrsNeedDomain(classAttrsNeedDomain) {}

// Creates both tables while the tree is mounted, and unmounts it again on success and on failure.
// If the second table fails, the first stays in itsClassTable, where releaseTables can close it.
void DomainDataRccp::createTables(const char* classPath, telk_rmf::RMPersAttrDefs* classAttrs,
                                  unsigned int classCount, const char* resourcePath,
                                  telk_rmf::RMPersAttrDefs* resourceAttrs,
                                  unsigned int resourceCount, unsigned int resourceFlags) {
    itsTree->mountTree();
    try {
        itsClassTable =
            telk_rmf::RMCreateClassTable(itsTree, classPath, classAttrs, classCount, "Variety");
        itsResourceTable =
            telk_rmf::RMCreateResourceTable(itsTree, resourcePath, resourceAttrs, resourceCount,
                                            "ResourceHandle", nullptr, resourceFlags);
        setResourceTable(itsResourceTable);
    } catch (...) {
        itsTree->unmountTree();
        throw;
    }
    itsTree->unmountTree();
}

void DomainDataRccp::releaseTables() {
    // Every resource stops being monitored while still whole, and outside
    // the class's list (a report in flight is waited for and may look the
    // class up); only then do they go.
    std::vector<DomainDataRcp*> resources;
    // The resources are collected first because deleting them during the enumeration would change
    // the list being walked. Control points of another type are not collected and so not deleted.
    enumerateRcps(
        [](void* user, telk_rmf::RMRcp* rcp, int) {
            if (auto* r = dynamic_cast<DomainDataRcp*>(rcp))
                static_cast<std::vector<DomainDataRcp*>*>(user)->push_back(r);
            return 1;
        },
        &resources);
    for (DomainDataRcp* r : resources) r->stopMonitoring();
    for (DomainDataRcp* r : resources) delete r;
    // The base class lets go of the table before it is closed, so it is not left with a closed
    // one.
    setResourceTable(nullptr);
    if (itsClassTable != nullptr) itsTree->closeTable(itsClassTable);
    if (itsResourceTable != nullptr) itsTree->closeTable(itsResourceTable);
    // Null pointers keep a second call from closing the tables again, and make a later enumeration
    // complete with no resources.
    itsClassTable = itsResourceTable = nullptr;
}

void DomainDataRccp::enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) {
    enumerateTableRows(itsTree, itsResourceTable, resp, nullptr);
}

// A null selectString is replaced so that the request still goes through selectText; in
// enumerateTableRows a null selection would mean every row.
void DomainDataRccp::enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                              char* selectString) {
    enumerateTableRows(itsTree, itsResourceTable, resp,
                       selectString != nullptr ? selectString : "");
}

// Returns true when the request has been refused. The response is then already completed, and the
// caller must return without using it again. On false the response has not been touched.
bool DomainDataRccp::refusedOutsideDomain(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                          unsigned int count) {
    if (!itsClassAttrsNeedDomain || pCurrentDomain != nullptr) return false;
    cu_error_t* e = pkg_error(6, 12, "DomainDataRccp", __LINE__, __FILE__, nullptr);
    for (unsigned int i = 0; i < count; ++i) resp->attributeValueErrorResponse(ids[i], e);
    cu_rel_error_1(e);
    resp->responseComplete();
    return true;
}

void DomainDataRccp::getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                             unsigned int count) {
    if (refusedOutsideDomain(resp, ids, count)) return;
    answerClassAttrs(this, itsClassTable, resp, ids, count, true);
}

// Needs no domain check, since refuseClassSet turns down every value anyway.
void DomainDataRccp::setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                             rm_attribute_value_t* values, unsigned int count) {
    refuseClassSet(resp, values, count);
}

void DomainDataRccp::enablePersClassAttrsNotification(telk_rmf::RMAttributeValueResponse* resp,
                                                      int* ids, unsigned int count) {
    if (refusedOutsideDomain(resp, ids, count)) return;
    enableClassNotification(this, itsClassTable, resp, ids, count);
}

void DomainDataRccp::disablePersClassAttrsNotification(telk_rmf::RMAttributeIdResponse* resp,
                                                       int* ids, unsigned int count) {
    // The same refusal as refusedOutsideDomain, written out because that helper takes an
    // RMAttributeValueResponse and this method has an RMAttributeIdResponse.
    if (itsClassAttrsNeedDomain && pCurrentDomain == nullptr) {
        cu_error_t* e = pkg_error(6, 12, "DomainDataRccp", __LINE__, __FILE__, nullptr);
        for (unsigned int i = 0; i < count; ++i) resp->attributeIdResponse(ids[i], e);
        cu_rel_error_1(e);
        resp->responseComplete();
        return;
    }
    disableClassNotification(this, resp, ids, count);
}

void DomainDataRccp::reportPersAttributeValues(int* ids, unsigned int count,
                                               telk_rmf::RMAttributeValueResponse* resp) {
    reportClassPers(this, itsClassTable, ids, count, resp);
}

void DomainDataRccp::startMonitoringClassAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                               rm_monitoring_data_t* data, unsigned int count) {
    startClassMonitoring(this, resp, data, count);
}

void DomainDataRccp::stopMonitoringClassAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                              unsigned int count) {
    stopClassMonitoring(this, resp, ids, count);
}

void DomainDataRccp::reportDynAttributeValues(int* ids, unsigned int count,
                                              telk_rmf::RMAttributeValueResponse* resp) {
    reportClassDyn(this, ids, count, resp);
}

// Gives 0 for operations that do not change configuration, and for the others when this node leads
// or no leader is found.
unsigned long long DomainDataRccp::getTargetNodeId(telk_rmf::RMClassOps op) {
    return isConfigClassOp(op) ? leaderNodeId() : 0;
}

// The variety goes to the base class and is also kept in itsVariety, which the attribute methods
// pass to the id checks.
DomainDataRcp::DomainDataRcp(const qv_resource_handle_t* handle, DomainDataRccp* rccp,
                             uint32_t variety, const ResourceAttrTable& table)
    : telk_rmf::RMRcp(handle, rccp, variety), itsVariety(variety), itsTable(table) {}

// The cast holds because the constructor accepts only a DomainDataRccp. The table is asked for at
// each use and not cached, so a table replaced in the class is picked up.
telk_rmf::RMBaseTable* DomainDataRcp::rows() {
    return static_cast<DomainDataRccp*>(getRccp())->getResourceTable();
}

void DomainDataRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                       unsigned int count) {
    answerResourceAttrs(this, rows(), itsTable, itsVariety, ids, count, resp);
}

void DomainDataRcp::enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp,
                                                        int* ids, unsigned int count) {
    enableResourceNotification(this, rows(), itsTable, itsVariety, resp, ids, count);
}

void DomainDataRcp::disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp,
                                                         int* ids, unsigned int count) {
    disableResourceNotification(this, itsTable, itsVariety, resp, ids, count);
}

void DomainDataRcp::reportPersAttributeValues(int* ids, unsigned int count,
                                              telk_rmf::RMAttributeValueResponse* resp) {
    reportResourceAttrs(this, rows(), itsTable, itsVariety, ids, count, resp);
}

unsigned long long DomainDataRcp::getTargetNodeId(telk_rmf::RMResourceOps op) {
    return isConfigResourceOp(op) ? leaderNodeId() : 0;
}

// Id 0, ConfigChanged, is the only dynamic attribute here. Ids 0, 0 start monitoring once, refuse
// the second with 0x18004 and send one value.
void ConfigChangedRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                                    rm_monitoring_data_t* data,
                                                    unsigned int count) {
    SeenIds seen;
    bool started = false;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(data[i].rm_attribute_id);
        cu_error_t* e = nullptr;
        if (id != 0)
            e = commonError(0x10006, "startMonitoringResourceAttrs", __LINE__);
        else if (!seen.first(id))
            e = pkg_error(0x18004, 2, "startMonitoringResourceAttrs", __LINE__, __FILE__, nullptr,
                          "ConfigChanged");
        if (e != nullptr) {
            resp->attributeValueErrorResponse(id, e);
            cu_rel_error_1(e);
            continue;
        }
        // A start on an attribute that is already monitored leaves started false, so its value is
        // not sent again. The flag must be set before reportDynAttributeValues, which ignores the
        // id otherwise.
        if (!testMonitoringFlag(0)) started = true;
        setMonitoringFlag(0);
    }
    if (started) {
        int id = 0;
        reportDynAttributeValues(&id, 1, resp);
    }
    resp->responseComplete();
}

// Every id gets an answer, null for success, and stopping when nothing was monitored counts as
// success.
void ConfigChangedRcp::stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                                   unsigned int count) {
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e = nullptr;
        if (ids[i] != 0)
            e = commonError(0x10006, "stopMonitoringResourceAttrs", __LINE__);
        else if (!seen.first(ids[i]))
            e = pkg_error(0x18004, 2, "stopMonitoringResourceAttrs", __LINE__, __FILE__, nullptr,
                          "ConfigChanged");
        if (e == nullptr) clearMonitoringFlag(0);
        resp->attributeIdResponse(ids[i], e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    resp->responseComplete();
}

// Sends the current itsConfigChanged if id 0 is asked for and monitored. It returns after the
// first match, so repeated zeros give one report, and it leaves the response open.
void ConfigChangedRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                                telk_rmf::RMAttributeValueResponse* resp) {
    for (unsigned int i = 0; i < count; ++i) {
        if (ids[i] != 0 || !testMonitoringFlag(0)) continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = 0;
        v.rm_data_type = QV_UINT32;
        v.rm_value.val_uint32 = itsConfigChanged;
        if (resp != nullptr)
            resp->attributeValueResponse(&v, 1);
        else
            notifyDynamicResourceAttrsModified(&v, 1);
        return;
    }
}

// Serves control points whose dynamic attributes are all 32-bit numbers. attrs is the exclusive
// upper limit: with 3, ids 0 to 2 are accepted. value is called only for monitored ids, once each,
// and everything goes out in one batch after the loop, so nothing is sent if value throws.
void reportDynUint32(telk_rmf::RMRcp* rcp, const int* ids, unsigned int count, int attrs,
                     uint32_t (*value)(telk_rmf::RMRcp* rcp, int id),
                     telk_rmf::RMAttributeValueResponse* resp) {
    std::vector<rm_attribute_value_t> values;
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= attrs || !seen.first(id) || !rcp->testMonitoringFlag(id)) continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = viz_attribute_id_t(id);
        v.rm_data_type = QV_UINT32;
        v.rm_value.val_uint32 = value(rcp, id);
        values.push_back(v);
    }
    if (values.empty()) return;
    if (resp != nullptr)
        resp->attributeValueResponse(values.data(), unsigned(values.size()));
    else
        rcp->notifyDynamicResourceAttrsModified(values.data(), unsigned(values.size()));
}

// Takes the operation out of *op and removes it from the scheduler. The pointer is read and
// cleared under one hold of the lock, so of two callers at the same time only one gets the
// operation and the other finds null. The pointer is cleared even if scheduler is null.
void removeScheduledOp(std::mutex& lock, void** op, telk_rmf::RMSchedule* scheduler) {
    void* taken = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        taken = *op;
        *op = nullptr;
    }
    // The scheduler waits for a run under way, so the lock is not held.
    if (taken != nullptr && scheduler != nullptr) scheduler->removeOperation(taken);
}
