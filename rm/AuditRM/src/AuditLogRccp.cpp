// Zyb.AuditLog's class control point: its tables and the logs loaded from
// them, the subsystem index and the language table, define and undefine,
// and the standard class operations.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "AuditErrors.h"
#include "AuditLog.h"
#include "qv/fast_mutex.h"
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
    : rmshell::StdRccp(className, type, rmcp, auditLogAttrs(), stdErrors()) {
    itsIndex.resize(kIndexStart);
    itsLanguages.assign(kLanguagesStart, nullptr);
    const int rc = pthread_rwlock_init(&itsLogLock, nullptr);
    if (rc != 0)
        throw RMOperError("AuditLogRccp::AuditLogRccp", __LINE__, kFile, "pthread_rwlock_init", rc);
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(telk_rmf::RMCreateClassTable(tree, "/Zyb/AuditLog/Class", kAuditLogClassAttrs,
                                                   1, "Variety"));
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
    closeTables();
    delete itsHeap;
    for (char* l : itsLanguages) std::free(l);
    pthread_rwlock_destroy(&itsLogLock);
}

void AuditLogRccp::loadLogs() {
    telk_rmf::RMBaseTable* table = getResourceTable();
    const int rows = rmshell::rowCount(table);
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
        auto* log = telk_rmf::RMNewRcp<AuditLogRcp>(
            r.handle.ptr_rsrc_handle, this, name, id,
            r.catalogue.ptr_char != nullptr ? r.catalogue.ptr_char : "", r.set.val_uint32,
            r.description.val_uint32, retentionMicros(r.retention.val_uint32),
            maxSizeBytes(r.maxSize.val_uint32));
        setSSIndexEntry(id, log);
    }
}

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
    // A writer that finds the lock held spins a moment before it sleeps:
    // adders write their records under it one after another, 5-7 us each,
    // and a sleeping writer woke 10-20 us after the one before had let it
    // go (an idle processor of a virtual machine), while the flush that
    // gathers them waited.  The moment is a few records' writes; a longer
    // hold (a walk, a deletion) finds the writer asleep.
    if (pthread_rwlock_trywrlock(&itsLogLock) == 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    do {
        for (int i = 0; i < 32; ++i) {
            qv::cpu_relax();
            if (pthread_rwlock_trywrlock(&itsLogLock) == 0) return;
        }
    } while (std::chrono::steady_clock::now() < until);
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
        err = defineValueError(defs, v, given, kNotAllowed, "AuditLogRccp::defineResource");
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
            case kNodeIDs:
                err = nodeIdsError(v.rm_value.ptr_array, getRmcp()->getNodeId());
                break;
            default:
                break;
        }
    }
    if (err == nullptr) err = requiredError(defs, kRequired, given, "AuditLogRccp::defineResource");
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
        rmshell::NewRow row;
        row.addValues(defs, values, count);
        qv_value_t v{};
        v.ptr_rsrc_handle = &handle;
        row.add("ResourceHandle", v, QV_RSRC_HANDLE_PTR);
        v = qv_value_t{};
        v.val_uint32 = subsystem;
        row.add("SubsystemId", v, QV_UINT32);
        if (!(given & (1u << kNodeIDs)))
            row.addNodeIds(getRmcp()->getNodeId(), "AuditLogRccp::defineResource", kFile);
        log = telk_rmf::RMNewRcp<AuditLogRcp>(&handle, this, name, subsystem, catalogue, messageSet,
                                              descriptionId, retention, maxSize);
        setSSIndexEntry(subsystem, log);
        indexed = true;
        row.addTo(getResourceTable());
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
    // A log removed is freed at once, so none of its users may run: a
    // template define holds the log it found until its template is in the
    // log's index, under the template class lock; a walk or a pruning holds
    // the logs it found in the index under the log lock.  Both are taken
    // first, in the lock order, and the undefine's check for templates and
    // the removal are one step for them.
    telk_rmf::RMRccp* templates = getRmcp()->findRccpByName("Zyb.AuditLogTemplate");
    if (templates == nullptr)
        throw RMOperError("AuditLogRccp::undefineResources", __LINE__, kFile, "findRccpByName",
                          ENOENT);
    lockRccp holdTemplates(templates);
    LogLock hold(this, true);
    undefineEach(
        resp, handles, count, kUndefineBatch,
        [](telk_rmf::RMRcp& rcp) -> cu_error_t* {
            auto& log = static_cast<AuditLogRcp&>(rcp);
            if (log.getNumTemplates() == 0) return nullptr;
            return auditError("AuditLogRccp::undefineResources", 10, kMsgHasTemplates,
                              log.getName());
        },
        [this](telk_rmf::RMRcp& rcp) {
            auto& log = static_cast<AuditLogRcp&>(rcp);
            traceLine(kTrLog, "log \"%s\" with subsystem id %u undefined", log.getName(),
                      log.getId());
            freeSSIndexEntry(log.getId());
        });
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
