// Zyb.Condition's control points (their tables and standard operations),
// and the one path of the daemon's audit records.
#include "Condition.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ERAuditLog.h"
#include "EventResponse.h"
#include "ZAzi.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

namespace evrespd {

using telk_rmf::RMOperError;

namespace {
const char kFile[] = "rm/ER/Condition";
// The error code of a failed read of a condition's row.
constexpr int kReadFailed = 290;
}  // namespace

// ---- audit records --------------------------------------------------------------------

AuditSink::~AuditSink() = default;

AuditRecord::AuditRecord(uint32_t category, uint32_t templateId, uint32_t sourceNode) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    addInt64(int64_t(now.tv_sec) * 1000000 + now.tv_usec);
    addUint32(category);
    addUint32(templateId);
    addUint32(sourceNode);
}

void AuditRecord::add(qv_data_type_t type, qv_value_t value) {
    qv_structured_data_element_t e{};
    e.data_type = type;
    e.value = value;
    itsElements.push_back(e);
}

void AuditRecord::addUint32(uint32_t v) {
    qv_value_t x{};
    x.val_uint32 = v;
    add(QV_UINT32, x);
}

void AuditRecord::addInt32(int32_t v) {
    qv_value_t x{};
    x.val_int32 = v;
    add(QV_INT32, x);
}

void AuditRecord::addInt64(int64_t v) {
    qv_value_t x{};
    x.val_int64 = v;
    add(QV_INT64, x);
}

void AuditRecord::addText(const char* text) {
    qv_value_t x{};
    x.ptr_char = const_cast<char*>(text != nullptr ? text : "");
    add(QV_CHAR_PTR, x);
}

qv_structured_data_t* AuditRecord::data() {
    // The 8-byte header takes the place of one half element: one element
    // slot more than the fields holds it with room to spare.
    static_assert(offsetof(qv_structured_data_t, elements) == 8, "8-byte header");
    itsFrame.assign(itsElements.size() + 1, qv_structured_data_element_t{});
    auto* sd = reinterpret_cast<qv_structured_data_t*>(itsFrame.data());
    sd->element_count = uint32_t(itsElements.size());
    std::memcpy(sd->elements, itsElements.data(),
                itsElements.size() * sizeof(qv_structured_data_element_t));
    return sd;
}

// ---- the class ------------------------------------------------------------------------

void CondInitMutex(pthread_mutex_t* mutex, const char* operation) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throw RMOperError(operation, __LINE__, kFile, "pthread_mutex_init", rc);
}

ConditionRccp::ConditionRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, conditionAttrs(), stdErrors()) {
    setAuditSink(std::make_unique<ERAuditLog>());
    CondInitMutex(&itsMutex, "ConditionRccp::ConditionRccp");
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(telk_rmf::RMCreateClassTable(tree, "/Zyb/Condition/Class",
                                                   kConditionClassAttrs, 2, "Variety"));
        setResourceTable(telk_rmf::RMCreateResourceTable(tree, "/Zyb/Condition/Resources",
                                                         kConditionAttrs, kCondAttrCount,
                                                         "ResourceHandle", nullptr));
        tree->unmountTree();
        loadRcps(*this, [this](const qv_resource_handle_t* h) { new ConditionRcp(h, this); });
    } catch (...) {
        tree->unmountTree();
        pthread_mutex_destroy(&itsMutex);
        throw;
    }
}

ConditionRccp::~ConditionRccp() {
    itsTerminating.store(1);
    // The command workers record through this class: they end first.
    if (auto* responses =
            dynamic_cast<EventResponseRccp*>(getRmcp()->findRccpByName("Zyb.EventResponse"))) {
        responses->cancelCmdThreads();
        responses->conditionsGone();
    }
    closeTables();
    pthread_mutex_destroy(&itsMutex);
}

int ConditionRccp::StartUp() {
    rmshell::traceLine(kTrStart, "condition class started");
    return 0;
}

void ConditionRccp::processConnectionChange(rm_conn_changed_t) {}

void ConditionRccp::processClusterCfg() {
    rmshell::traceLine(kTrNotice, "cluster configuration changed");
}

void ConditionRccp::makeAuditRecord(qv_structured_data_t* record) {
    if (itsTerminating.load() != 0 || record == nullptr) return;
    if (itsAudit != nullptr) itsAudit->addAuditRecord(record);
}

void ConditionRccp::setAuditSink(std::unique_ptr<AuditSink> sink) {
    itsAuditLog = dynamic_cast<ERAuditLog*>(sink.get());
    itsAudit = std::move(sink);
}

ConditionRcp::ConditionRcp(const qv_resource_handle_t* handle, ConditionRccp* rccp)
    : RowRcp(handle, rccp, conditionAttrs(), kReadFailed), itsRccp(rccp) {
    CondInitMutex(&itsMutex, "ConditionRcp::ConditionRcp");
}

ConditionRcp::~ConditionRcp() { pthread_mutex_destroy(&itsMutex); }

telk_rmf::RMRccp* initCondition(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    return new ConditionRccp(className, type, rmcp);
}

}  // namespace evrespd
