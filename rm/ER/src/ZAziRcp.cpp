// What the three classes' resource control points share.
#include "ZAziRcp.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "ZAzi.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"

namespace evrespd {

// Builds control points from table rows and answers attribute reads for them. readRow fetches
// several columns of one resource's row in a single call; reportFromRow filters the notified ids,
// reads them that way, and sends them to the response or, without one, as a notification.
// ConfigChanged takes another path: noteChange stores 1 in an atomic, and a report exchanges it
// for 0. RowRcp passes its stored fail code to the shared readers.
int loadRcps(telk_rmf::RMRccp& rccp, const std::function<void(const qv_resource_handle_t*)>& make) {
    telk_rmf::RMBaseTable* table = rccp.getResourceTable();
    const int rows = rmshell::rowCount(table);
    for (int i = 0; i < rows; ++i) {
        qv_value_t h{};
        table->getFieldsByIndexV(unsigned(i), 1, const_cast<char*>("ResourceHandle"), &h);
        // The fetched handle is freed when this iteration ends, even if make throws, so make has
        // to copy whatever it keeps.
        std::unique_ptr<qv_resource_handle_t, void (*)(void*)> handle(h.ptr_rsrc_handle, std::free);
        if (handle != nullptr) make(handle.get());
    }
    // Rows are counted, not control points: 5 rows of which one has a null handle give 4 calls of
    // make and a result of 5.
    return rows;
}

ZAziRcp::ZAziRcp(const qv_resource_handle_t* handle, telk_rmf::RMRccp* rccp,
                 const rmshell::ClassAttrs& attrs)
    : rmshell::StdRcp(handle, rccp, 0, attrs, stdErrors()) {}

void ZAziRcp::noteChange() {
    // A change while ConfigChanged is unmonitored is dropped, not kept for later. Several changes
    // before one report collapse into a single 1, since the value is stored and not counted.
    if (testMonitoringFlag(0)) itsConfigChanged.store(1);
}

void ZAziRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                       telk_rmf::RMAttributeValueResponse* resp) {
    bool seen = false;
    for (unsigned i = 0; i < count; ++i) {
        // The first 0 empties the pending value, so a repeated id must be skipped or it would
        // answer 0 right after the 1.
        if (ids[i] != 0 || seen || !testMonitoringFlag(0)) continue;
        seen = true;
        rm_attribute_value_t v{};
        v.rm_attribute_id = 0;
        v.rm_data_type = QV_UINT32;
        // Read and reset are one atomic step: a noteChange racing with this report shows up either
        // in this value or in the next one.
        v.rm_value.val_uint32 = itsConfigChanged.exchange(0);
        if (resp != nullptr)
            resp->attributeValueResponse(&v, 1);
        else
            notifyDynamicResourceAttrsModified(&v, 1);
    }
}

void ZAziRcp::getUnlessDeleted(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                               unsigned int count) {
    if (!isDeleted()) {
        StdRcp::getAttributeValues(resp, ids, count);
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        cu_error_t* e = errors().noHandle();
        resp->attributeValueErrorResponse(ids[i], e);
        cu_rel_error_1(e);
    }
    resp->responseComplete();
}

int ZAziRcp::readRow(rm_attribute_value_t* values, unsigned int count, cu_error_t** error,
                     int failCode) {
    const rmshell::AttrTable& defs = attrs().persRes;
    std::vector<char*> names;
    std::vector<qv_value_t*> slots;
    for (unsigned i = 0; i < count; ++i) {
        const int id = values[i].rm_attribute_id;
        values[i].rm_data_type = defs.valid(id) ? defs[id].type : QV_UNKNOWN;
        // Slots start zeroed so that the cleanup after a failed read frees either null or
        // something the read filled in. An invalid id stays QV_UNKNOWN with a zero value and does
        // not fail the call.
        values[i].rm_value = qv_value_t{};
        if (id == 0 || !defs.valid(id)) continue;
        names.push_back(const_cast<char*>(defs[id].name));
        slots.push_back(&values[i].rm_value);
    }
    try {
        // A request for id 0 alone needs no column, so the table is not read at all.
        if (!names.empty()) {
            getRccp()->getResourceTable()->getFieldsByKey(rmshell::handleKey(*this),
                                                          QV_RSRC_HANDLE_PTR, names.data(),
                                                          slots.data(), unsigned(names.size()));
        }
        for (unsigned i = 0; i < count; ++i)
            if (values[i].rm_attribute_id == 0) {
                qv_value_t own{};
                own.ptr_rsrc_handle = getResourceHandle();
                telk_rmf::RMCopyValue(QV_RSRC_HANDLE_PTR, &own, &values[i].rm_value);
            }
    } catch (std::exception& e) {
        // Types from QV_CHAR_PTR upward are treated as pointers. Whatever was filled before the
        // exception is freed and zeroed, so the caller has nothing to release after failCode.
        for (unsigned i = 0; i < count; ++i)
            if (values[i].rm_data_type >= QV_CHAR_PTR) {
                std::free(values[i].rm_value.ptr_char);
                values[i].rm_value = qv_value_t{};
            }
        if (error != nullptr) *error = telk_rmf::RMMapExceptionToError(e);
        return failCode;
    }
    return 0;
}

void ZAziRcp::reportFromRow(int* ids, unsigned int count, telk_rmf::RMAttributeValueResponse* resp,
                            int failCode) {
    const rmshell::AttrTable& defs = attrs().persRes;
    rmshell::SeenSet seen(defs.count());
    rmshell::ValueList list;
    for (unsigned i = 0; i < count; ++i) {
        // Validity is tested first because the flag test and the SeenSet, sized by defs.count(),
        // take the id as an index. With id 1 monitored, {1, 1, 99} leaves one value to read.
        if (!defs.valid(ids[i]) || !testNotificationFlag(ids[i]) || seen.seenBefore(ids[i]))
            continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = ids[i];
        list.values.push_back(v);
        list.borrowed.push_back(true);  // nothing to free before the read
    }
    if (list.values.empty()) return;
    cu_error_t* error = nullptr;
    if (readRow(list.values.data(), unsigned(list.values.size()), &error, failCode) != 0) {
        traceAndRelease("reportPersAttributeValues", error);
        return;
    }
    // The pointers belong to the list from here on. After a failed read the flags stay true, as
    // readRow has already freed its values.
    for (size_t i = 0; i < list.borrowed.size(); ++i) list.borrowed[i] = false;
    if (resp != nullptr)
        resp->attributeValueResponse(list.values.data(), unsigned(list.values.size()));
    else
        notifyPersistentResourceAttrsModified(list.values.data(), unsigned(list.values.size()));
}

void RowRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                unsigned int count) {
    getUnlessDeleted(resp, ids, count);
}

void RowRcp::reportPersAttributeValues(int* ids, unsigned int count,
                                       telk_rmf::RMAttributeValueResponse* resp) {
    reportFromRow(ids, count, resp, itsFailCode);
}

int RowRcp::getPersResourceAttrsFromTable(rm_attribute_value_t* values, unsigned int count,
                                          cu_error_t** error) {
    return readRow(values, count, error, itsFailCode);
}

}  // namespace evrespd
