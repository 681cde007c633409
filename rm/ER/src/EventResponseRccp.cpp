// Zyb.EventResponse's class control point: its tables and the responses
// loaded from them, define and undefine, the name and Actions checks.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "Association.h"
#include "Condition.h"
#include "Event.h"
#include "EventResponse.h"
#include "ZAzi.h"
#include "ZAziRmcp.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

namespace evrespd {

using telk_rmf::RMOperError;

namespace {

const char kFile[] = "rm/ER/EventResponse";

// Ids not allowed at define (made by the class) and required there.
constexpr uint32_t kNotAtDefine = 1u << kRespResourceHandle | 1u << kRespVariety;
constexpr uint32_t kRequired = 1u << kRespName;

// A selection table, closed through the tree when it goes.
struct Selection {
    telk_rmf::RMTree* tree;
    telk_rmf::RMBaseTable* table;
    ~Selection() {
        if (table != nullptr) tree->closeTable(table);
    }
};

}  // namespace

// ---- construction ---------------------------------------------------------------------

EventResponseRccp::EventResponseRccp(const char* className, rm_object_type_t type,
                                     telk_rmf::RMRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, responseAttrs(), stdErrors()) {
    const int rc = pthread_rwlock_init(&itsTableLock, nullptr);
    if (rc != 0)
        throw RMOperError("EventResponseRccp::EventResponseRccp", __LINE__, kFile,
                          "pthread_rwlock_init", rc);
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(telk_rmf::RMCreateClassTable(tree, "/Zyb/EventResponse/Class",
                                                   kResponseClassAttrs, 2, "Variety"));
        setResourceTable(telk_rmf::RMCreateResourceTable(tree, "/Zyb/EventResponse/Resources",
                                                         kResponseAttrs, kRespAttrCount,
                                                         "ResourceHandle", nullptr));
        tree->unmountTree();
        const int rows = loadRcps(*this, [this](const qv_resource_handle_t* h) {
            telk_rmf::RMNewRcp<EventResponseRcp>(h, this);
        });
        rmshell::traceLine(kTrStart, "%s: %d responses", className, rows);
    } catch (...) {
        tree->unmountTree();
        pthread_rwlock_destroy(&itsTableLock);
        throw;
    }
}

EventResponseRccp::~EventResponseRccp() {
    cancelCmdThreads();
    delete itsQueue;
    closeTables();
    pthread_rwlock_destroy(&itsTableLock);
}

ZAziRmcp* EventResponseRccp::getZAziRmcp() { return dynamic_cast<ZAziRmcp*>(getRmcp()); }

void EventResponseRccp::readLockTable() {
    const int rc = pthread_rwlock_rdlock(&itsTableLock);
    if (rc != 0)
        throw RMOperError("EventResponseRccp::readLockTable", __LINE__, kFile,
                          "pthread_rwlock_rdlock", rc);
}

void EventResponseRccp::writeLockTable() {
    const int rc = pthread_rwlock_wrlock(&itsTableLock);
    if (rc != 0)
        throw RMOperError("EventResponseRccp::writeLockTable", __LINE__, kFile,
                          "pthread_rwlock_wrlock", rc);
}

void EventResponseRccp::unlockTable() { pthread_rwlock_unlock(&itsTableLock); }

// ---- the standard operations under the table lock --------------------------------------

void EventResponseRccp::enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) {
    TableLock hold(this, false);
    rmshell::enumerateResources(*this, resp);
}

void EventResponseRccp::enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                                 char* selection) {
    TableLock hold(this, false);
    rmshell::enumerateSelectResources(*this, resp, selection);
}

void EventResponseRccp::validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                                qv_resource_handle_t* handles, unsigned int count) {
    TableLock hold(this, false);
    rmshell::validateResourceHandles(*this, errors(), resp, handles, count);
}

int EventResponseRccp::ValidateERRH(const qv_resource_handle_t* handle) {
    return findRcpByHandle(handle) != nullptr ? 0 : 1;
}

// ---- the checks -------------------------------------------------------------------

int EventResponseRccp::validateResourceName(const char* name, cu_error_t** error,
                                            const qv_resource_handle_t* self) {
    static const char kRoutine[] = "EventResponseRccp::validateResourceName";
    if (name == nullptr) {
        *error = zaziError(kRoutine, 0x18000, kMsgResponseNameEmpty);
        return 0x18000;
    }
    size_t spaces = 0, length = 0;
    for (const char* p = name; *p != '\0'; ++p, ++length) {
        if (std::isspace(static_cast<unsigned char>(*p))) ++spaces;
        if (*p == '"') {
            *error = zaziError(kRoutine, 0x18000, kMsgInvalid, name);
            return 0x18000;
        }
    }
    if (length == 0 || spaces == length) {
        *error = zaziError(kRoutine, 0x18000, kMsgResponseNameEmpty);
        return 0x18000;
    }
    // A response that keeps its own name is no clash.
    char* columns[] = {const_cast<char*>("ResourceHandle")};
    Selection rows{getRmcp()->getTree(), getResourceTable()->select(columns, 1, "Name==$S", name)};
    const int n = rmshell::rowCount(rows.table);
    bool taken = false;
    for (int i = 0; i < n && !taken; ++i) {
        qv_value_t h{};
        rows.table->getFieldsByIndexV(unsigned(i), 1, const_cast<char*>("ResourceHandle"), &h);
        taken = self == nullptr || h.ptr_rsrc_handle == nullptr ||
                !cu_rsrcs_are_same_1(h.ptr_rsrc_handle, self);
        std::free(h.ptr_rsrc_handle);
    }
    if (taken) {
        *error = zaziError(kRoutine, 0x18000, kMsgResponseNameTaken, name);
        return 1;
    }
    return 0;
}

bool EventResponseRccp::actionsEmpty(const rm_attribute_value_t& value) {
    const qv_array_t* a = value.rm_value.ptr_array;
    if (a == nullptr || a->element_count == 0) return true;
    return a->element_count == 1 &&
           (a->elements[0].ptr_sd == nullptr || a->elements[0].ptr_sd->element_count == 0);
}

void EventResponseRccp::ValidateActions(const rm_attribute_value_t& value, const char* caller,
                                        cu_error_t** error) {
    *error = nullptr;
    const qv_array_t* actions = value.rm_value.ptr_array;
    auto fail = [&](int number, auto... inserts) {
        *error = zaziError(caller, 0x18000, number, inserts...);
    };
    if (CountOf(actions) == 0) return fail(kMsgNoActions);
    std::set<std::string> names;
    for (uint32_t i = 0; i < actions->element_count; ++i) {
        const int n = int(i);
        const qv_structured_data_t* sd = actions->elements[i].ptr_sd;
        const uint32_t fields = sd != nullptr ? sd->element_count : 0;
        if (fields > kActionFieldCount) return fail(kMsgTooManyFields, n);
        if (fields < kActionFieldCount) return fail(kMsgTooFewFields, n);
        const qv_structured_data_element_t* f = sd->elements;
        auto typed = [&](int field) {
            if (f[field].data_type == kActionFieldTypes[field]) return true;
            fail(kMsgFieldType, n, kActionFieldNames[field]);
            return false;
        };
        // ActionName: unique among the structures before it.
        if (!typed(kActionName)) return;
        const char* name =
            f[kActionName].value.ptr_char != nullptr ? f[kActionName].value.ptr_char : "";
        if (!names.insert(name).second) return fail(kMsgActionNameTaken, name, n);
        // The windows: days, starts and ends, element by element.
        auto ranged = [&](int field, uint32_t limit) {
            const qv_array_t* a = ArrayOf(f[field]);
            for (uint32_t k = 0; k < CountOf(a); ++k)
                if (a->elements[k].val_uint32 > limit) {
                    fail(kMsgElementRange, n, kActionFieldNames[field], int(k),
                         int(a->elements[k].val_uint32));
                    return false;
                }
            return true;
        };
        if (!typed(kWeekDay) || !ranged(kWeekDay, 127)) return;
        if (!typed(kStartTime) || !ranged(kStartTime, 86400)) return;
        const qv_array_t* days = ArrayOf(f[kWeekDay]);
        const qv_array_t* starts = ArrayOf(f[kStartTime]);
        if (CountOf(days) != CountOf(starts)) return fail(kMsgWeekDayStartCount, n);
        if (!typed(kEndTime)) return;
        const qv_array_t* ends = ArrayOf(f[kEndTime]);
        for (uint32_t k = 0; k < CountOf(ends); ++k) {
            const uint32_t end = ends->elements[k].val_uint32;
            if (end > 86400)
                return fail(kMsgElementRange, n, kActionFieldNames[kEndTime], int(k), int(end));
            if (k < CountOf(starts) && starts->elements[k].val_uint32 > end)
                return fail(kMsgStartAfterEnd, n, int(k), int(k));
        }
        if (CountOf(starts) != CountOf(ends)) return fail(kMsgStartEndCount, n);
        if (!typed(kCommand)) return;
        auto oneOf = [&](int field, uint32_t low, uint32_t high) {
            const uint32_t v = f[field].value.val_uint32;
            if (v >= low && v <= high) return true;
            fail(kMsgFieldRange, n, kActionFieldNames[field], int(v));
            return false;
        };
        if (!typed(kEventType) || !oneOf(kEventType, 1, 3)) return;
        if (!typed(kCheckReturnCode) || !oneOf(kCheckReturnCode, 0, 1)) return;
        if (!typed(kReturnCode)) return;
        if (!typed(kStandardOutFlag) || !oneOf(kStandardOutFlag, 0, 1)) return;
        if (!typed(kEnvList) || !typed(kUndefResFlag)) return;
    }
}

// ---- define and undefine ------------------------------------------------------------

void EventResponseRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp,
                                       qv_structured_data_t*, rm_attribute_value_t* values,
                                       unsigned int count) {
    static const char kRoutine[] = "EventResponseRccp::defineResource";
    TableLock hold(this, true);
    const rmshell::AttrTable& defs = attrs().persRes;
    cu_error_t* err = nullptr;
    uint32_t given = 0;
    const char* name = nullptr;
    for (unsigned i = 0; i < count && err == nullptr; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        if (!defs.valid(id)) {
            err = zaziError(kRoutine, 0x18000, kMsgAttrInvalid);
            break;
        }
        const char* attr = defs[id].name;
        if (given & (1u << id))
            err = zaziError(kRoutine, 0x18000, kMsgRepeated, attr);
        else if (v.rm_data_type != defs[id].type)
            err = zaziError(kRoutine, 0x18005, kMsgWrongType, attr);
        else if (kNotAtDefine & (1u << id))
            err = zaziError(kRoutine, 0x18000, kMsgNotAtDefine, attr);
        else if (id == kRespActions && !actionsEmpty(v))
            ValidateActions(v, "defineResource", &err);
        else if (id == kRespNodeIDs) {
            const qv_array_t* a = v.rm_value.ptr_array;
            if (CountOf(a) == 0 || a->elements[0].val_uint64 != getRmcp()->getNodeId())
                err = zaziError(kRoutine, 0x1000F, kMsgBadNodeList);
        } else if (id == kRespName) {
            name = v.rm_value.ptr_char;
            validateResourceName(name, &err);
        }
        given |= 1u << id;
    }
    if (err == nullptr)
        for (int id = 0; id < kRespAttrCount; ++id)
            if ((kRequired & (1u << id)) && !(given & (1u << id))) {
                err = zaziError(kRoutine, 0x18006, kMsgRequired, defs[id].name);
                break;
            }
    if (err != nullptr) {
        resp->defineResourceResponse(nullptr, err);
        cu_rel_error_1(err);
        return;
    }

    qv_resource_handle_t handle{};
    EventResponseRcp* rcp = nullptr;
    try {
        makeResourceHandles(0, 1, 1, &handle);
        rcp = telk_rmf::RMNewRcp<EventResponseRcp>(std::nothrow, &handle, this);
        if (rcp == nullptr)
            throw RMOperError("EventResponseRccp::DefineResource", __LINE__, kFile,
                              "new EventResponseRcp", ENOMEM);
        rmshell::NewRow row;
        row.addValues(defs, values, count);
        if (!(given & (1u << kRespNodeIDs)))
            row.addNodeIds(getRmcp()->getNodeId(), "EventResponseRccp::DefineResource", kFile);
        qv_value_t h{};
        h.ptr_rsrc_handle = &handle;
        row.add(defs[kRespResourceHandle].name, h, QV_RSRC_HANDLE_PTR);
        row.addTo(getResourceTable());
    } catch (std::exception& e) {
        // Nothing of a refused define stays: no row, no control point.
        if (rcp != nullptr) rcp->deleteRcp();
        cu_error_t* failed = telk_rmf::RMMapExceptionToError(e);
        resp->defineResourceResponse(nullptr, failed);
        cu_rel_error_1(failed);
        return;
    }
    rmshell::traceLine(kTrResponse, "response \"%s\" defined", name);
    resp->defineResourceResponse(&handle, nullptr);
    int defined = kResourceDefined;
    reportDynAttributeValues(&defined, 1, nullptr);
}

void EventResponseRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                          qv_structured_data_t*, qv_resource_handle_t* handles,
                                          unsigned int count) {
    auto* associations =
        dynamic_cast<AssociationRccp*>(getRmcp()->findRccpByName("Zyb.Association"));
    std::vector<qv_resource_handle_t> bound;
    bool anyRemoved = false;
    {
        TableLock hold(this, true);
        for (unsigned i = 0; i < count; ++i) {
            cu_error_t* err = nullptr;
            try {
                telk_rmf::RMRcp* rcp = findRcpByHandle(&handles[i]);
                if (rcp == nullptr || rcp->isDeleted()) {
                    err = zaziError("EventResponseRccp::undefineResources", 0x10008, kMsgNoHandle);
                } else {
                    getResourceTable()->deleteRows("ResourceHandle == $RH", &handles[i]);
                    resp->undefineResourcesResponse(&handles[i], nullptr);
                    if (rcp->isBoundTo()) bound.push_back(handles[i]);
                    if (associations != nullptr)
                        associations->deleteRHfromTable(AssociationRccp::kOfResponse, &handles[i]);
                    rcp->deleteRcp();
                    anyRemoved = true;
                    rmshell::traceLine(kTrResponse, "response %s undefined",
                                       handleText(&handles[i]).c_str());
                    continue;
                }
            } catch (std::exception& e) {
                err = telk_rmf::RMMapExceptionToError(e);
            }
            resp->undefineResourcesResponse(&handles[i], err);
            cu_rel_error_1(err);
        }
    }
    resp->responseComplete();
    if (anyRemoved) {
        int undefined = kResourceUndefined;
        reportDynAttributeValues(&undefined, 1, nullptr);
    }
    if (!bound.empty()) {
        std::vector<qv_resource_handle_t*> list;
        for (qv_resource_handle_t& h : bound) list.push_back(&h);
        notifyResourcesUndefined(list.data(), unsigned(list.size()));
    }
}

// ---- the class factory ------------------------------------------------------------------

telk_rmf::RMRccp* initEventResponse(char* className, rm_object_type_t type,
                                    rmshell::ShellRmcp* rmcp) {
    return new EventResponseRccp(className, type, rmcp);
}

}  // namespace evrespd
