// Zyb.AuditLog's class control point: its tables and the logs loaded from
// them, the subsystem index and the language table, define and undefine,
// and the standard class operations.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "AuditErrors.h"
#include "AuditLog.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"

namespace logkeepd {

using telk_rmf::lockRccp;
using telk_rmf::RMOperError;

namespace {

const char kFile[] = "rm/AuditRM/AuditLogRccp";
constexpr unsigned int kIndexStart = 16;
constexpr unsigned int kLanguagesStart = 8;
// A client-chosen locale name adds to the table: it stops growing here.
constexpr unsigned int kLanguagesMax = 64;
// Subsystem ids are handed out lowest first: a stored id this large is a
// damaged row, not a log.
constexpr uint32_t kSubsystemIdLimit = 0x10000;
// Announcements of undefined resources go in batches of this many.
constexpr unsigned int kUndefineBatch = 16;

// The required and not-allowed sets of define, as bit lists over the ids.
constexpr uint32_t kRequired =
    1u << kName | 1u << kMessageCatalog | 1u << kMessageSet | 1u << kDescriptionId;
constexpr uint32_t kNotAllowed =
    1u << kResourceHandle | 1u << kVariety | 1u << kDescriptionText | 1u << kSubsystemId;

// Values of one stored row, freed with it.
struct Row {
    qv_value_t handle{}, name{}, catalogue{}, set{}, description{}, id{}, retention{}, maxSize{};
    ~Row() {
        std::free(handle.ptr_rsrc_handle);
        std::free(name.ptr_char);
        std::free(catalogue.ptr_char);
    }
};

}  // namespace

// ---- construction ---------------------------------------------------------------------

AuditLogRccp::AuditLogRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp)
    : telk_rmf::RMRccp(className, type, rmcp) {
    itsIndex.resize(kIndexStart);
    itsLanguages.assign(kLanguagesStart, nullptr);
    const int rc = pthread_rwlock_init(&itsLogLock, nullptr);
    if (rc != 0)
        throw RMOperError("AuditLogRccp::AuditLogRccp", __LINE__, kFile, "pthread_rwlock_init", rc);
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        itsClassTable = telk_rmf::RMCreateClassTable(tree, "/Zyb/AuditLog/Class",
                                                     kAuditLogClassAttrs, 1, "Variety");
        setResourceTable(telk_rmf::RMCreateResourceTable(tree, "/Zyb/AuditLog/Resources",
                                                         kAuditLogAttrs, kLogAttrCount,
                                                         "ResourceHandle", nullptr));
        tree->unmountTree();
        loadLogs();
    } catch (...) {
        // The framework keeps nothing of a class that failed to start.
        tree->unmountTree();
        pthread_rwlock_destroy(&itsLogLock);
        throw;
    }
}

AuditLogRccp::~AuditLogRccp() {
    telk_rmf::RMTree* tree = getRmcp()->getTree();
    if (tree != nullptr) {
        if (getResourceTable() != nullptr) tree->closeTable(getResourceTable());
        if (itsClassTable != nullptr) tree->closeTable(itsClassTable);
    }
    setResourceTable(nullptr);
    delete itsHeap;
    for (char* l : itsLanguages) std::free(l);
    pthread_rwlock_destroy(&itsLogLock);
}

void AuditLogRccp::loadLogs() {
    telk_rmf::RMBaseTable* table = getResourceTable();
    telk_rmf::RMTableMetadata* m = table->getMetadata(0);
    const int rows = m != nullptr ? m->number_of_rows : 0;
    table->freeMetadata(m);
    for (int i = 0; i < rows; ++i) {
        Row r;
        table->getFieldsByIndexV(
            unsigned(i), 8, const_cast<char*>("ResourceHandle"), &r.handle,
            const_cast<char*>("Name"), &r.name, const_cast<char*>("MessageCatalog"), &r.catalogue,
            const_cast<char*>("MessageSet"), &r.set, const_cast<char*>("DescriptionId"),
            &r.description, const_cast<char*>("SubsystemId"), &r.id,
            const_cast<char*>("RetentionPeriod"), &r.retention, const_cast<char*>("MaxSize"),
            &r.maxSize);
        const uint32_t id = r.id.val_uint32;
        const char* name = r.name.ptr_char != nullptr ? r.name.ptr_char : "";
        if (r.handle.ptr_rsrc_handle == nullptr || id >= kSubsystemIdLimit ||
            (id < itsIndex.size() && itsIndex[id].inUse)) {
            traceLine(kTrRegistry, "log \"%s\" of row %d has subsystem id %u taken or beyond %u",
                      name, i, id, kSubsystemIdLimit - 1);
            continue;
        }
        auto* log = new AuditLogRcp(r.handle.ptr_rsrc_handle, this, name, id,
                                    r.catalogue.ptr_char != nullptr ? r.catalogue.ptr_char : "",
                                    r.set.val_uint32, r.description.val_uint32,
                                    retentionMicros(r.retention.val_uint32),
                                    maxSizeBytes(r.maxSize.val_uint32));
        setSSIndexEntry(id, log);
    }
}

telk_rmf::RMBaseTable* AuditLogRccp::getClassTable() { return itsClassTable; }

// ---- the subsystem index --------------------------------------------------------------

AuditLogRcp* AuditLogRccp::findSubsystem(const char* name) {
    lockRccp hold(this);
    for (SSEntry& e : itsIndex)
        if (e.inUse && e.log != nullptr && name != nullptr &&
            std::strcmp(e.log->getName(), name) == 0)
            return e.log;
    return nullptr;
}

unsigned int AuditLogRccp::allocSSIndexEntry() {
    lockRccp hold(this);
    for (unsigned i = 0; i < itsIndex.size(); ++i)
        if (!itsIndex[i].inUse) return i;
    const unsigned first = unsigned(itsIndex.size());
    itsIndex.resize(itsIndex.size() * 2);
    return first;
}

void AuditLogRccp::setSSIndexEntry(unsigned int id, AuditLogRcp* log) {
    lockRccp hold(this);
    if (id >= itsIndex.size()) itsIndex.resize(size_t(id) + 8);
    itsIndex[id] = SSEntry{1, log, INT64_MAX, 0};
}

void AuditLogRccp::freeSSIndexEntry(unsigned int id) {
    lockRccp hold(this);
    if (id < itsIndex.size()) itsIndex[id] = SSEntry{};
}

AuditLogRcp* AuditLogRccp::getSSIndexEntry(unsigned int id) {
    lockRccp hold(this);
    return id < itsIndex.size() && itsIndex[id].inUse ? itsIndex[id].log : nullptr;
}

void AuditLogRccp::resetSSTimes(unsigned int id) {
    lockRccp hold(this);
    if (id >= itsIndex.size()) return;
    itsIndex[id].oldest = INT64_MAX;
    itsIndex[id].newest = 0;
}

void AuditLogRccp::updateSSTimes(unsigned int id, int64_t time) {
    lockRccp hold(this);
    if (id >= itsIndex.size()) return;
    if (time < itsIndex[id].oldest) itsIndex[id].oldest = time;
    if (time > itsIndex[id].newest) itsIndex[id].newest = time;
}

int64_t AuditLogRccp::getOldestTime(unsigned int id) {
    lockRccp hold(this);
    return id < itsIndex.size() ? itsIndex[id].oldest : INT64_MAX;
}

int64_t AuditLogRccp::getNewestTime(unsigned int id) {
    lockRccp hold(this);
    return id < itsIndex.size() ? itsIndex[id].newest : 0;
}

// ---- languages --------------------------------------------------------------------

int AuditLogRccp::getLangIndex(const char* language) {
    if (language == nullptr) return -1;
    lockRccp hold(this);
    for (size_t i = 0; i < itsLanguages.size(); ++i)
        if (itsLanguages[i] != nullptr && std::strcmp(itsLanguages[i], language) == 0)
            return int(i);
    int slot = -1;
    for (size_t i = itsLanguages.size(); i-- > 0;)
        if (itsLanguages[i] == nullptr) {
            slot = int(i);
            break;
        }
    if (slot < 0) {
        if (itsLanguages.size() >= kLanguagesMax) return -1;
        slot = int(itsLanguages.size());
        itsLanguages.resize(itsLanguages.size() * 2, nullptr);
    }
    itsLanguages[size_t(slot)] = strdup(language);
    if (itsLanguages[size_t(slot)] == nullptr)
        throw RMOperError("AuditLogRccp::getLangIndex", __LINE__, kFile, "malloc", ENOMEM);
    return slot;
}

const char* AuditLogRccp::getLang(int index) {
    lockRccp hold(this);
    return index >= 0 && size_t(index) < itsLanguages.size() ? itsLanguages[size_t(index)]
                                                             : nullptr;
}

// ---- the log lock -----------------------------------------------------------------

uint8_t* AuditLogRccp::getMapHdr() {
    return itsHeap != nullptr ? static_cast<uint8_t*>(itsHeap->getHeader()) : nullptr;
}

void AuditLogRccp::rdlockLog() {
    const int rc = pthread_rwlock_rdlock(&itsLogLock);
    if (rc != 0)
        throw RMOperError("AuditLogRccp::rdlock_log", __LINE__, kFile, "pthread_rwlock_rdlock_log",
                          rc);
}

void AuditLogRccp::wrlockLog() {
    const int rc = pthread_rwlock_wrlock(&itsLogLock);
    if (rc != 0)
        throw RMOperError("AuditLogRccp::wrlock_log", __LINE__, kFile, "pthread_rwlock_wrlock_log",
                          rc);
}

void AuditLogRccp::unlockLog() {
    const int rc = pthread_rwlock_unlock(&itsLogLock);
    if (rc != 0)
        throw RMOperError("AuditLogRccp::unlock_log", __LINE__, kFile, "pthread_rwlock_unlock_log",
                          rc);
}

// ---- define and undefine -------------------------------------------------------------

void AuditLogRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t*,
                                  rm_attribute_value_t* values, unsigned int count) {
    lockRccp hold(this);
    const rmshell::AttrTable& defs = auditLogAttrs().persRes;
    cu_error_t* err = nullptr;
    uint32_t given = 0;
    const char* name = nullptr;
    const char* catalogue = nullptr;
    uint32_t messageSet = 0, descriptionId = 0;
    int64_t retention = 0, maxSize = maxSizeBytes(1);
    for (unsigned i = 0; i < count && err == nullptr; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        if (!defs.valid(id)) {
            err = auditError("AuditLogRccp::defineResource", 0x18000, kMsgAttrInvalid);
            break;
        }
        const char* attr = defs[id].name;
        if (given & (1u << id))
            err = auditError("AuditLogRccp::defineResource", 0x18000, kMsgRepeated, attr);
        else if (v.rm_data_type != defs[id].type)
            err = auditError("AuditLogRccp::defineResource", 0x18005, kMsgWrongType, attr);
        else if (kNotAllowed & (1u << id))
            err = auditError("AuditLogRccp::defineResource", 0x18000, kMsgNotAtDefine, attr);
        if (err != nullptr) break;
        given |= 1u << id;
        switch (id) {
            case kName:
                name = v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "";
                if (findSubsystem(name) != nullptr)
                    err = auditError("AuditLogRccp::defineResource", 12, kMsgDuplicateName, name);
                break;
            case kMessageCatalog:
                catalogue = v.rm_value.ptr_char;
                if (!catalogueNameValid(catalogue))
                    err = auditError("AuditLogRccp::defineResource", 9, kMsgBadCatalogue);
                break;
            case kMessageSet:
                messageSet = v.rm_value.val_uint32;
                break;
            case kDescriptionId:
                descriptionId = v.rm_value.val_uint32;
                break;
            case kRetentionPeriod:
                retention = retentionMicros(v.rm_value.val_uint32);
                break;
            case kMaxSize:
                maxSize = maxSizeBytes(v.rm_value.val_uint32);
                break;
            case kNodeIDs: {
                const qv_array_t* a = v.rm_value.ptr_array;
                if (a == nullptr || a->element_count != 1 ||
                    a->elements[0].val_uint64 != getRmcp()->getNodeId())
                    telk_rmf::RMPkgCommonError(0x1000F, nullptr, &err);
                break;
            }
            default:
                break;
        }
    }
    if (err == nullptr)
        for (int id = 0; id < kLogAttrCount; ++id)
            if ((kRequired & (1u << id)) && !(given & (1u << id))) {
                err = auditError("AuditLogRccp::defineResource", 0x18006, kMsgRequired,
                                 defs[id].name);
                break;
            }
    if (err != nullptr) {
        resp->defineResourceResponse(nullptr, err);
        cu_rel_error_1(err);
        return;
    }

    qv_resource_handle_t handle{};
    unsigned int subsystem = 0;
    AuditLogRcp* log = nullptr;
    bool indexed = false;
    try {
        makeResourceHandles(0, 1, 1, &handle);
        subsystem = allocSSIndexEntry();
        // The row: the request's values, the handle, the subsystem id and,
        // without NodeIDs of the request, this node.
        std::vector<char*> names;
        std::vector<qv_value_t> row;
        std::vector<qv_data_type_t> types;
        for (unsigned i = 0; i < count; ++i) {
            names.push_back(const_cast<char*>(defs[values[i].rm_attribute_id].name));
            row.push_back(values[i].rm_value);
            types.push_back(values[i].rm_data_type);
        }
        qv_value_t v{};
        v.ptr_rsrc_handle = &handle;
        names.push_back(const_cast<char*>("ResourceHandle"));
        row.push_back(v);
        types.push_back(QV_RSRC_HANDLE_PTR);
        v = qv_value_t{};
        v.val_uint32 = subsystem;
        names.push_back(const_cast<char*>("SubsystemId"));
        row.push_back(v);
        types.push_back(QV_UINT32);
        std::unique_ptr<qv_array_t, void (*)(void*)> nodes(nullptr, std::free);
        if (!(given & (1u << kNodeIDs))) {
            nodes.reset(telk_rmf::RMMakeArrayImm(QV_UINT64_ARRAY, 1, getRmcp()->getNodeId()));
            if (nodes == nullptr)
                throw RMOperError("AuditLogRccp::defineResource", __LINE__, kFile, "malloc",
                                  ENOMEM);
            v = qv_value_t{};
            v.ptr_array = nodes.get();
            names.push_back(const_cast<char*>("NodeIDs"));
            row.push_back(v);
            types.push_back(QV_UINT64_ARRAY);
        }
        log = new AuditLogRcp(&handle, this, name, subsystem, catalogue, messageSet, descriptionId,
                              retention, maxSize);
        setSSIndexEntry(subsystem, log);
        indexed = true;
        std::vector<qv_value_t*> slots;
        for (qv_value_t& x : row) slots.push_back(&x);
        getResourceTable()->addRow(names.data(), slots.data(), types.data(),
                                   unsigned(names.size()));
    } catch (std::exception& e) {
        if (indexed) freeSSIndexEntry(subsystem);
        if (log != nullptr) log->deleteRcp();
        cu_error_t* failed = telk_rmf::RMMapExceptionToError(e);
        resp->defineResourceResponse(nullptr, failed);
        cu_rel_error_1(failed);
        return;
    }
    traceLine(kTrLog, "log \"%s\" defined with subsystem id %u", name, subsystem);
    resp->defineResourceResponse(&handle, nullptr);
    int defined = kResourceDefined;
    reportDynAttributeValues(&defined, 1, nullptr);
}

void AuditLogRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                     qv_structured_data_t*, qv_resource_handle_t* handles,
                                     unsigned int count) {
    lockRccp hold(this);
    std::vector<qv_resource_handle_t> gone;
    bool anyUndefined = false;
    auto announce = [&] {
        std::vector<qv_resource_handle_t*> ptrs;
        for (qv_resource_handle_t& h : gone) ptrs.push_back(&h);
        if (!ptrs.empty()) notifyResourcesUndefined(ptrs.data(), unsigned(ptrs.size()));
        gone.clear();
    };
    for (unsigned i = 0; i < count; ++i) {
        cu_error_t* err = nullptr;
        try {
            auto* log = dynamic_cast<AuditLogRcp*>(findRcpByHandle(&handles[i]));
            if (log == nullptr || log->isDeleted()) {
                err = auditError("AuditLogRccp::undefineResources", 0x10008, kMsgNoHandle);
            } else if (log->getNumTemplates() != 0) {
                err = auditError("AuditLogRccp::undefineResources", 10, kMsgHasTemplates,
                                 log->getName());
            } else {
                getResourceTable()->deleteRows("ResourceHandle == $RH", &handles[i]);
                resp->undefineResourcesResponse(&handles[i], nullptr);
                traceLine(kTrLog, "log \"%s\" with subsystem id %u undefined", log->getName(),
                          log->getId());
                freeSSIndexEntry(log->getId());
                log->deleteRcp();
                anyUndefined = true;
                gone.push_back(handles[i]);
                if (gone.size() == kUndefineBatch) announce();
                continue;
            }
        } catch (std::exception& e) {
            err = telk_rmf::RMMapExceptionToError(e);
        }
        resp->undefineResourcesResponse(&handles[i], err);
        cu_rel_error_1(err);
    }
    announce();
    resp->responseComplete();
    if (anyUndefined) {
        int undefined = kResourceUndefined;
        reportDynAttributeValues(&undefined, 1, nullptr);
    }
}

// ---- the standard class operations ------------------------------------------------------

void AuditLogRccp::enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) {
    lockRccp hold(this);
    rmshell::enumerateResources(*this, resp);
}

void AuditLogRccp::enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                            char* selection) {
    lockRccp hold(this);
    rmshell::enumerateSelectResources(*this, resp, selection);
}

void AuditLogRccp::validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                           qv_resource_handle_t* handles, unsigned int count) {
    rmshell::validateResourceHandles(*this, stdErrors(), resp, handles, count);
}

void AuditLogRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    // Pruning takes the log lock, which is never waited for under the
    // class lock: it runs before.
    pruneByTime(-1);
    lockRccp hold(this);
    rmshell::refreshConfig(resp);
}

void AuditLogRccp::getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                           unsigned int count) {
    rmshell::getClassAttributeValues(*this, auditLogAttrs(), stdErrors(), resp, ids, count);
}

void AuditLogRccp::setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                           rm_attribute_value_t* values, unsigned int count) {
    rmshell::setClassAttributeValues(*this, auditLogAttrs(), stdErrors(), resp, values, count);
}

void AuditLogRccp::enablePersClassAttrsNotification(telk_rmf::RMAttributeValueResponse* resp,
                                                    int* ids, unsigned int count) {
    rmshell::enablePersClassAttrsNotification(*this, auditLogAttrs(), stdErrors(), resp, ids,
                                              count);
}

void AuditLogRccp::disablePersClassAttrsNotification(telk_rmf::RMAttributeIdResponse* resp,
                                                     int* ids, unsigned int count) {
    rmshell::disablePersClassAttrsNotification(*this, auditLogAttrs(), stdErrors(), resp, ids,
                                               count);
}

void AuditLogRccp::reportPersAttributeValues(int* ids, unsigned int count,
                                             telk_rmf::RMAttributeValueResponse* resp) {
    rmshell::reportPersClassAttributeValues(*this, auditLogAttrs(), ids, count, resp);
}

void AuditLogRccp::startMonitoringClassAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                             rm_monitoring_data_t* data, unsigned int count) {
    rmshell::startMonitoringClassAttrs(*this, auditLogAttrs(), stdErrors(), resp, data, count);
}

void AuditLogRccp::stopMonitoringClassAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                            unsigned int count) {
    rmshell::stopMonitoringClassAttrs(*this, auditLogAttrs(), stdErrors(), resp, ids, count);
}

void AuditLogRccp::reportDynAttributeValues(int* ids, unsigned int count,
                                            telk_rmf::RMAttributeValueResponse* resp) {
    rmshell::reportDynClassAttributeValues(*this, auditLogAttrs(), ids, count, resp);
}

void AuditLogRccp::coordinatorElected(telk_rmf::RMSimpleResponse* resp) {
    resp->simpleResponse(nullptr);
}

// ---- the class factories ----------------------------------------------------------------

telk_rmf::RMRccp* initAuditLog(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    return new AuditLogRccp(className, type, rmcp);
}

telk_rmf::RMRccp* initAuditLogTemplate(char* className, rm_object_type_t type,
                                       rmshell::ShellRmcp* rmcp) {
    return new AuditLogTemplateRccp(className, type, rmcp);
}

}  // namespace logkeepd
