// One Zyb.ManagedNode resource: its attribute requests, its changes and
// their reports, and the "SyncData" action.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Columns.h"
#include "DmsCtrl.h"
#include "ManagedNode.h"
#include "MgmtSvrSession.h"
#include "NodeVIZIface.h"
#include "VividRmcp.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "vivid/dyx_common.h"
#include "vivid/vivid_log.h"
#include "vivid/vivid_messages.h"

namespace vivid {

using telk_rmf::RMOperError;

namespace {

constexpr const char* kFile = "dms/vivid/ManagedNodeRcp";

const rmshell::StdErrors& stdErrors() { return nodekeeperdErrors(); }

char* Col(int id) { return const_cast<char*>(kManagedNodeAttrs[id].pName); }

bool Same(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// An accepted value to write; a new Hostname brings Name with it.
void Append(std::vector<rm_attribute_value_t>& write, const rm_attribute_value_t& v, bool renamed) {
    write.push_back(v);
    if (v.rm_attribute_id != kMnHostname || !renamed) return;
    rm_attribute_value_t name = v;
    name.rm_attribute_id = kMnName;
    write.push_back(name);
}

// What one change of a node gathers: the node's Hostname and UniversalId
// before it, the ids seen, whether it renames the node, what to write.
struct Pending {
    explicit Pending(ManagedNodeRcp& rcp)
        : current{rcp.getAttrValue(kMnHostname), rcp.getAttrValue(kMnUniversalId)},
          heldHost(current[0].ptr_char, std::free) {}
    qv_value_t current[2];
    std::unique_ptr<char, void (*)(void*)> heldHost;
    rmshell::SeenSet seen{kMnAttrCount};
    bool renamed = false;
    std::vector<rm_attribute_value_t> write;
};

// A change that names Hostname or UniversalId is checked against every
// node: it holds the class lock before the node's, so that no define, set or
// answer of another node can take the same value between its check and its
// write.
class UniqueValuesLock {
  public:
    UniqueValuesLock(ManagedNodeRccp* rccp, const rm_attribute_value_t* values, unsigned count) {
        for (unsigned i = 0; i < count && itsRccp == nullptr; ++i)
            if (values[i].rm_attribute_id == kMnHostname ||
                values[i].rm_attribute_id == kMnUniversalId) {
                rccp->lock();
                itsRccp = rccp;
            }
    }
    ~UniqueValuesLock() {
        if (itsRccp != nullptr) itsRccp->unlock();
    }
    UniqueValuesLock(const UniqueValuesLock&) = delete;
    UniqueValuesLock& operator=(const UniqueValuesLock&) = delete;

  private:
    ManagedNodeRccp* itsRccp = nullptr;
};

}  // namespace

ManagedNodeRcp::ManagedNodeRcp(const qv_resource_handle_t* handle, ManagedNodeRccp* rccp,
                               unsigned int variety)
    : rmshell::StdRcp(handle, rccp, variety, managedNodeAttrs(), stdErrors()) {
    itsChangedAttributes = static_cast<qv_array_t*>(
        std::calloc(1, sizeof(qv_array_t) + sizeof(qv_value_t) * (kMnAttrCount - 1)));
    if (itsChangedAttributes == nullptr)
        throw RMOperError("ManagedNodeRcp::ManagedNodeRcp", __LINE__, kFile, "malloc", ENOMEM);
}

ManagedNodeRcp::~ManagedNodeRcp() {
    leaveMonitor();
    std::free(itsChangedAttributes);
}

// ---- readers ------------------------------------------------------------------------------

qv_value_t ManagedNodeRcp::getAttrValue(int id) {
    qv_value_t v{};
    if (id < 0 || id >= kMnAttrCount) return v;
    try {
        getRccp()->getTable()->getFieldByKey(rmshell::handleKey(*this), QV_RSRC_HANDLE_PTR, Col(id),
                                             &v);
    } catch (std::exception&) {
        dmsrminfo_trace("getAttrValue: Exception thrown.");
        v = {};
    }
    return v;
}

char* ManagedNodeRcp::getHostName() { return getAttrValue(kMnHostname).ptr_char; }
char* ManagedNodeRcp::getMode() { return getAttrValue(kMnMode).ptr_char; }
uint64_t ManagedNodeRcp::getHostUniversalId() { return getAttrValue(kMnUniversalId).val_uint64; }
uint32_t ManagedNodeRcp::getAllowManageReqFlag() {
    return getAttrValue(kMnAllowManageRequest).val_uint32;
}

void ManagedNodeRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                        unsigned int count) {
    telk_rmf::lockRcp hold(this);
    rmshell::StdRcp::getAttributeValues(resp, ids, count);
}

// ---- changes ------------------------------------------------------------------------------

cu_error_t* ManagedNodeRcp::checkValue(const rm_attribute_value_t& v, const char* routine,
                                       rmshell::SeenSet& seen, const qv_value_t* current,
                                       bool& renamed) {
    const int id = v.rm_attribute_id;
    if (id < 0 || id >= kMnAttrCount) return pkg_common_error(0x10006, routine, nullptr, routine);
    const telk_rmf::RMPersAttrDefs& a = kManagedNodeAttrs[id];
    if (seen.has(id)) return pkg_error(0x18004, kMsgDuplicateAttribute, routine, nullptr, a.pName);
    const unsigned variety = getResourceVariety();
    if (variety >= 64 || ((a.varieties >> variety) & 1) == 0)
        return pkg_common_error(0x10015, routine, nullptr, a.pName);
    if (a.properties & rmshell::kPropReadOnly)
        return pkg_common_error(0x10005, routine, nullptr, a.pName);
    if (v.rm_data_type != a.dataType) return pkg_common_error(0x10014, routine, nullptr, a.pName);
    ManagedNodeRccp* rccp = getRccp();
    cu_error_t* err = nullptr;
    switch (id) {
        case kMnHostname: {
            const char* h = v.rm_value.ptr_char;
            if (Same(h, current[0].ptr_char)) break;
            const int exists = rccp->hostnameExists(h, &err);
            if (err) return err;
            if (exists == 1) return pkg_error(0x18000, kMsgHostnameUsed, routine, nullptr, h);
            if (!validHostname(h)) return pkg_error(0x18000, kMsgHostnameInvalid, routine, nullptr);
            renamed = true;
            break;
        }
        case kMnUniversalId:
            if (v.rm_value.val_uint64 != current[1].val_uint64 &&
                rccp->universalIdExists(v.rm_value.val_uint64, &err) == 1)
                return pkg_error(0x18000, kMsgUniversalIdUsed, routine, nullptr);
            break;
        case kMnAllowManageRequest:
            if (v.rm_value.val_uint32 > 1)
                return pkg_error(267, kMsgAllowManageRequest, routine, nullptr);
            break;
        default:
            break;
    }
    seen.mark(id);
    return nullptr;
}

int ManagedNodeRcp::writeValues(std::vector<rm_attribute_value_t>& write, cu_error_t** error,
                                std::string& oldHostname, bool& renamed) {
    std::unique_ptr<char, void (*)(void*)> host(getHostName(), std::free);
    oldHostname = host ? host.get() : "";
    const uint64_t oldId = getHostUniversalId();
    uint64_t newId = oldId;
    const char* newHostname = nullptr;
    Columns columns;
    for (const rm_attribute_value_t& v : write) {
        columns.add(Col(v.rm_attribute_id), v.rm_value, v.rm_data_type);
        if (v.rm_attribute_id == kMnUniversalId) newId = v.rm_value.val_uint64;
        if (v.rm_attribute_id == kMnHostname && renamed) newHostname = v.rm_value.ptr_char;
    }
    return getRccp()->updateResourceData(oldHostname.c_str(), oldId, newHostname, newId,
                                         columns.names(), columns.values(), columns.types(),
                                         columns.count(), 0, error);
}

void ManagedNodeRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                        rm_attribute_value_t* values, unsigned int count) {
    constexpr const char* kRoutine = "setAttributeValues";
    const UniqueValuesLock classHold(getRccp(), values, count);
    telk_rmf::lockRcp hold(this);
    Pending change(*this);
    const qv_value_t* current = change.current;
    bool& renamed = change.renamed;
    std::vector<rm_attribute_value_t>& write = change.write;
    for (unsigned i = 0; i < count; ++i) {
        if (cu_error_t* err = checkValue(values[i], kRoutine, change.seen, current, renamed)) {
            resp->attributeIdResponse(values[i].rm_attribute_id, err);
            cu_rel_error_1(err);
            continue;
        }
        Append(write, values[i],
               values[i].rm_attribute_id == kMnHostname &&
                   !Same(values[i].rm_value.ptr_char, current[0].ptr_char));
    }
    if (write.empty()) {
        resp->responseComplete();
        return;
    }
    cu_error_t* err = nullptr;
    std::string oldHostname;
    int rc = -1;
    try {
        rc = writeValues(write, &err, oldHostname, renamed);
    } catch (std::exception& e) {
        if (err) cu_rel_error_1(err);
        err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("ManagedNodeRcp::setAttributeValues", err);
        rc = -1;
    }
    if (rc != 0) {
        for (const rm_attribute_value_t& v : write)
            if (v.rm_attribute_id != kMnName || !renamed)
                resp->attributeIdResponse(v.rm_attribute_id, err);
        if (err) cu_rel_error_1(err);
        resp->responseComplete();
        return;
    }
    resp->responseComplete();
    reportChange(write);
    partitionChanged(oldHostname, write);
}

int ManagedNodeRcp::updateAttributeValues(rm_attribute_value_t* values, unsigned int count,
                                          cu_error_t** error) {
    constexpr const char* kRoutine = "updateAttributeValues";
    // The class's create-or-update holds the class lock already (it is
    // recursive); a node's own answer (syncData) takes it here.
    const UniqueValuesLock classHold(getRccp(), values, count);
    telk_rmf::lockRcp hold(this);
    try {
        Pending change(*this);
        bool& renamed = change.renamed;
        std::vector<rm_attribute_value_t>& write = change.write;
        for (unsigned i = 0; i < count; ++i) {
            if (cu_error_t* err =
                    checkValue(values[i], kRoutine, change.seen, change.current, renamed)) {
                *error = err;
                return -1;
            }
            const rm_attribute_value_t& v = values[i];
            if (v.rm_data_type == QV_CHAR_PTR) {
                qv_value_t now = getAttrValue(v.rm_attribute_id);
                const bool same = Same(now.ptr_char, v.rm_value.ptr_char);
                std::free(now.ptr_char);
                if (same) {
                    dmsrminfo_trace("Not updating id %d, No value change\n", v.rm_attribute_id);
                    continue;
                }
            }
            Append(write, v, renamed);
        }
        if (write.empty()) {
            dmsrminfo_trace("No Attributes to be updated\n");
            return 0;
        }
        std::string oldHostname;
        if (writeValues(write, error, oldHostname, renamed) != 0) return -1;
        reportChange(write);
        partitionChanged(oldHostname, write);
        return 0;
    } catch (std::exception& e) {
        *error = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("ManagedNodeRcp::updateAttributeValues", *error);
        return -1;
    }
}

// ---- reports ------------------------------------------------------------------------------

void ManagedNodeRcp::reportChange(const std::vector<rm_attribute_value_t>& written) {
    if (written.empty()) return;
    std::vector<rm_attribute_value_t> notify;
    bool mode = false;
    for (const rm_attribute_value_t& v : written) {
        if (testNotificationFlag(v.rm_attribute_id)) notify.push_back(v);
        mode = mode || v.rm_attribute_id == kMnMode;
    }
    if (!notify.empty())
        notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
    if (testMonitoringFlag(kMnDynConfigChanged)) {
        itsConfigChanged = 1;
        int id = kMnDynConfigChanged;
        reportDynAttributeValues(&id, 1, nullptr);
        itsConfigChanged = 0;
    }
    if (testMonitoringFlag(kMnDynChangedAttributes)) {
        resetChangedAttributes();
        for (const rm_attribute_value_t& v : written) {
            if (itsChangedAttributes->element_count >= uint32_t(kMnAttrCount)) break;
            itsChangedAttributes->elements[itsChangedAttributes->element_count++].ptr_char =
                Col(v.rm_attribute_id);
        }
        int id = kMnDynChangedAttributes;
        reportDynAttributeValues(&id, 1, nullptr);
        resetChangedAttributes();
    }
    if (mode && testMonitoringFlag(kMnDynInstallStatus)) {
        int id = kMnDynInstallStatus;
        reportDynAttributeValues(&id, 1, nullptr);
    }
}

void ManagedNodeRcp::attrValChngNotification(qv_value_t value, int id) {
    if (id < 0 || id >= kMnAttrCount) return;
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = kManagedNodeAttrs[id].dataType;
    v.rm_value = value;
    reportChange({v});
}

void ManagedNodeRcp::resetChangedAttributes() {
    itsChangedAttributes->element_count = 0;
    for (int i = 0; i < kMnAttrCount; ++i) itsChangedAttributes->elements[i] = qv_value_t{};
}

void ManagedNodeRcp::setHeartbeat(uint32_t status) {
    if (status == itsStatus) return;
    itsStatus = status;
    int id = kMnDynStatus;
    reportDynAttributeValues(&id, 1, nullptr);
}

void ManagedNodeRcp::setPowerStatus(uint32_t status) {
    if (status == itsPowerStatus) return;
    itsPowerStatus = status;
    int id = kMnDynPowerStatus;
    reportDynAttributeValues(&id, 1, nullptr);
}

void ManagedNodeRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                              telk_rmf::RMAttributeValueResponse* resp) {
    std::vector<rm_attribute_value_t> values;
    rmshell::SeenSet seen(kMnDynCount);
    std::unique_ptr<char, void (*)(void*)> mode(nullptr, std::free);
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kMnDynCount || seen.seenBefore(id) || !testMonitoringFlag(id)) continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = kManagedNodeDyn[id].dataType;
        switch (id) {
            case kMnDynConfigChanged:
                v.rm_value.val_uint32 = itsConfigChanged;
                break;
            case kMnDynStatus:
                v.rm_value.val_uint32 = itsStatus;
                break;
            case kMnDynPowerStatus:
                v.rm_value.val_uint32 = getPowerStatus();
                break;
            case kMnDynChangedAttributes:
                v.rm_value.ptr_array = itsChangedAttributes;
                break;
            case kMnDynInstallStatus:
                mode.reset(getMode());
                v.rm_value.ptr_char = mode ? mode.get() : const_cast<char*>("");
                break;
        }
        values.push_back(v);
    }
    rmshell::sendDynValues(*this, values, resp);
}

// ---- "SyncData" ---------------------------------------------------------------------------

void ManagedNodeRcp::invokeAction(telk_rmf::RMActionResponse* resp, int actionId,
                                  qv_structured_data_t* data) {
    if (actionId == 0) {
        syncData(resp, 0, data);
    } else {
        cu_error_t* err = pkg_common_error(0x1000e, "invokeAction", nullptr);
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
    }
    resp->responseComplete();
}

void ManagedNodeRcp::syncData(telk_rmf::RMActionResponse* resp, int actionId,
                              qv_structured_data_t* input) {
    constexpr const char* kRoutine = "syncData";
    // Held across the node's calls; given back before the answer is
    // applied, which may take the class lock (never after a node's).
    std::optional<telk_rmf::lockRcp> hold;
    hold.emplace(this);
    if (input == nullptr || input->element_count != 1 ||
        input->elements[0].data_type != QV_UINT32 || input->elements[0].value.val_uint32 != 0) {
        cu_error_t* err = pkg_error(266, kMsgActionInput, kRoutine, nullptr);
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
        return;
    }
    std::unique_ptr<char, void (*)(void*)> host(getHostName(), std::free);
    qv_value_t ms = getAttrValue(kMnManagementServer);
    std::unique_ptr<char, void (*)(void*)> server(ms.ptr_char, std::free);
    if (!server || *server == '\0') server.reset(NodeVIZIface::getPrimaryHostname(nullptr));
    if (!host || *host == '\0' || !server || *server == '\0') {
        cu_error_t* err = pkg_error(267, kMsgNoServerName, kRoutine, nullptr);
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
        return;
    }
    // The data the node receives (its manager fixes the order and tags).
    DmsCtrlRccp* dms = getRccp()->getDmsCtrl();
    const bool console = dms ? dms->isRunningOnPym() != 0 : getRccp()->onConsole();
    std::unique_ptr<char, void (*)(void*)> tm(dms ? dms->getClusterTM() : strdup(""), std::free);
    std::unique_ptr<char, void (*)(void*)> sn(dms ? dms->getClusterSNum() : strdup(""), std::free);
    std::unique_ptr<qv_structured_data_t, void (*)(qv_structured_data_t*)> sd(
        buildSyncInput(host.get(), console, tm.get(), sn.get()), freeSyncInput);
    cu_error_t* err = nullptr;
    unsigned int count = 0;
    rm_attribute_value_t* list = nullptr;
    if (!sd)
        err = pkg_common_error(0x10013, kRoutine, nullptr);
    else
        list = getRccp()->getVIZIface()->syncNodeData(host.get(), server.get(), sd.get(), &count,
                                                      &err);
    auto freeList = [&] {
        for (unsigned i = 0; list != nullptr && i < count; ++i)
            if (list[i].rm_data_type == QV_CHAR_PTR) std::free(list[i].rm_value.ptr_char);
        std::free(list);
    };
    if (err) {
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
        freeList();
        return;
    }
    hold.reset();
    if (list != nullptr && count > 0) {
        if (updateAttributeValues(list, count, &err) != 0) {
            resp->actionErrorResponse(actionId, err);
            if (err) cu_rel_error_1(err);
        } else {
            std::unique_ptr<qv_structured_data_t, void (*)(void*)> out(
                static_cast<qv_structured_data_t*>(std::calloc(
                    1, sizeof(qv_structured_data_t) + sizeof(qv_structured_data_element_t))),
                std::free);
            if (out) {
                out->element_count = 2;
                qv_structured_data_element_t* e = out->elements;
                e[0].data_type = QV_UINT32;
                e[0].value.val_uint32 = 0;
                e[1].data_type = QV_CHAR_PTR;
                e[1].value.ptr_char = host.get();
                resp->actionResponse(actionId, out.get());
            }
        }
    }
    freeList();
}

}  // namespace vivid
