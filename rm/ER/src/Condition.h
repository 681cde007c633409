/*
 * Zyb.Condition: what to watch (a resource class, a selection, an event
 * expression over one dynamic attribute with an optional rearm expression,
 * a severity and a management scope).  Here: the class's tables, its
 * control points with the standard operations, the class mutex, and the
 * one path every audit record of the daemon takes, makeAuditRecord, which
 * hands the record to the class's record sink.
 *
 * Lock order: the class mutex before a condition's own mutex, never the
 * reverse.
 */
#ifndef EVRESPD_CONDITION_H
#define EVRESPD_CONDITION_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <vector>

#include "ZAziRcp.h"
#include "resclient/mc_client.h"
#include "rmf/RMClasses.h"
#include "rmshell/StdClasses.h"

namespace evrespd {

/* Where the audit records go.  Called from the dispatch, session and worker
 * threads at once; the record belongs to the caller. */
class AuditSink {
  public:
    virtual ~AuditSink();
    virtual void addAuditRecord(qv_structured_data_t* record) = 0;
};

/* An audit record as AddRecord takes it: Time (now, microseconds), Category,
 * TemplateId and SourceNode, then the template's fields in order. */
class AuditRecord {
  public:
    AuditRecord(uint32_t category, uint32_t templateId, uint32_t sourceNode);
    void addUint32(uint32_t v);
    void addInt32(int32_t v);
    void addInt64(int64_t v);
    /* The text is the caller's and must outlive the record's use. */
    void addText(const char* text);
    qv_structured_data_t* data();

  private:
    void add(qv_data_type_t type, qv_value_t value);
    std::vector<qv_structured_data_element_t> itsElements;
    std::vector<qv_structured_data_element_t> itsFrame; /* header and elements, laid out */
};

/* A recursive mutex; throws telk_rmf::RMOperError naming `operation`. */
void CondInitMutex(pthread_mutex_t* mutex, const char* operation);

class ConditionRcp;
class ERAuditLog;

class ConditionRccp : public rmshell::StdRccp {
  public:
    ConditionRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp);
    ~ConditionRccp() override;

    /* The class's start, called by the association class's. */
    int StartUp();
    /* A change of the connection with the hub: nothing to do. */
    void processConnectionChange(rm_conn_changed_t change);
    /* A cluster configuration notice (the node's domain modes changed). */
    void processClusterCfg();

    /* Every audit record of the daemon goes here; the caller keeps it. */
    void makeAuditRecord(qv_structured_data_t* record);
    /* The record sink (the class owns it): the audit-log client unless a
     * test put another in its place. */
    void setAuditSink(std::unique_ptr<AuditSink> sink);
    /* The audit-log client while it is the sink, else null. */
    ERAuditLog* auditLog() const { return itsAuditLog; }

    /* A status record of template 1 to 4, 6, 20 to 30 or 32 to 36; without a
     * name the condition's own (the empty text without a condition or a
     * readable row).  A null text is sent empty. */
    void packLog(ConditionRcp* condition, uint32_t templateId, const char* name,
                 const char* resourceName, const char* errorText, const char* node);
    /* The record of an event or a rearm event: template 38 when the
     * notification names a node, else 37. */
    void packEventLog(const struct timeval& timestamp, mc_event_flags_t flags, const char* name,
                      const char* resourceName, const char* node);

    void CondLock() { pthread_mutex_lock(&itsMutex); }
    void CondUnlock() { pthread_mutex_unlock(&itsMutex); }

  private:
    pthread_mutex_t itsMutex;
    std::unique_ptr<AuditSink> itsAudit;
    ERAuditLog* itsAuditLog = nullptr;
    std::atomic<int> itsTerminating{0};
};

class ConditionRcp : public RowRcp {
  public:
    ConditionRcp(const qv_resource_handle_t* handle, ConditionRccp* rccp);
    ~ConditionRcp() override;

    void CondLock() { pthread_mutex_lock(&itsMutex); }
    void CondUnlock() { pthread_mutex_unlock(&itsMutex); }
    void setItsManagementScope(int32_t scope) { itsScope = scope; }
    int32_t getItsManagementScope() const { return itsScope; }

  private:
    ConditionRccp* itsRccp;
    pthread_mutex_t itsMutex;
    int32_t itsScope = 1;
};

telk_rmf::RMRccp* initCondition(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

}  // namespace evrespd

#endif
