/*
 * Zyb.Condition: what to watch (a resource class, a selection, an event
 * expression over one dynamic attribute with an optional rearm expression,
 * a severity and a management scope), and the monitoring of conditions
 * over the hub's client sessions: one session per scope with its own
 * dispatch thread, one registration per condition however many reasons it
 * has (active associations, clients monitoring EventOccurred), the
 * recovery when a session or the hub goes away, MonitorStatus and the
 * event-status query.  Every audit record of the daemon takes one path,
 * makeAuditRecord, to the class's record sink.
 *
 * Locks.  The class mutex (recursive) before a condition's own mutex, never
 * the reverse; the event callbacks take only a condition's own mutex.  The
 * daemon has two dispatch threads, and no blocking call to the hub (the
 * define-time check, a registration, an unregistration, a session start or
 * probe) is made with the class mutex held: it works on copies, and the
 * state is checked again when the call returns.  One condition's
 * registration changes are made by one thread at a time (its runner); a
 * change asked for meanwhile is left to the runner, which goes on until
 * the registration is what the condition's reasons ask.
 */
#ifndef EVRESPD_CONDITION_H
#define EVRESPD_CONDITION_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZAziRcp.h"
#include "resclient/mc_client.h"
#include "rmf/RMClasses.h"
#include "rmshell/StdClasses.h"

namespace evrespd {

/* ---- audit records ------------------------------------------------------------------ */

/* Where the audit records go.  Called from the dispatch, session and worker
 * threads at once; the record belongs to the caller.  An audit failure is
 * the sink's own: it never reaches the caller. */
class AuditSink {
  public:
    virtual ~AuditSink();
    virtual void addAuditRecord(qv_structured_data_t* record) = 0;
    /* The local session was opened (its handle) or is gone (none): records
     * go over it from now.  Called under the class mutex. */
    virtual void setSession(mc_sess_hndl_t session);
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

/* The templates the condition monitoring writes (through packLog). */
enum CondAuditTemplate : uint32_t {
    kTpMonitorStarted = 1, /* a registration made (regVIZ) */
    kTpStartFailed = 2,    /* a registration refused or without a session; ErrorMsg */
    kTpMonitorStopped = 3, /* the last reason gone, unregistered */
    kTpStopFailed = 4,     /* the unregistration refused; ErrorMsg */
    kTpResumed = 20,       /* registered again after a session came back (regAdjust) */
    kTpNoValidSession = 36 /* the scope not supported, or its session lost */
};

/* ---- monitoring ------------------------------------------------------------------- */

/* The hub's session scopes (mc_session_opts_t), the dispatch threads'
 * arguments. */
inline constexpr int erLCtype = 1; /* the local node */
inline constexpr int erHAtype = 2; /* the peer domain */
inline constexpr int erDMtype = 4; /* the management domain */

/* MonitorStatus "Status" bits. */
inline constexpr int32_t kStatusAssociation = 0x1;   /* association count above 0 */
inline constexpr int32_t kStatusClient = 0x2;        /* client-monitor count above 0 */
inline constexpr int32_t kStatusNodeErrors = 0x4;    /* the node list of errors not empty */
inline constexpr int32_t kStatusAssocNotReg = 0x8;   /* association reason, not registered */
inline constexpr int32_t kStatusClientNotReg = 0x10; /* client reason, not registered */

/* updateMonitorStatus flags. */
inline constexpr unsigned kReportAnyway = 0x20; /* the node list changed: report */
inline constexpr unsigned kUnregistered = 0x40; /* unregistration: the node list emptied */

/* regVIZ / unregVIZ options (CondRegOpt_t). */
typedef unsigned int CondRegOpt_t;
inline constexpr CondRegOpt_t kRegForced = 1; /* no counting: (un)register now */
inline constexpr CondRegOpt_t kRegAudit = 2;  /* audit records of the outcome */
inline constexpr CondRegOpt_t kRegAssoc = 4;  /* the reason is an association */
inline constexpr CondRegOpt_t kRegClient = 8; /* the reason is a client monitoring EventOccurred */

/* Return codes of the monitoring operations. */
inline constexpr int kRcNoAssociationRccp = 274;
inline constexpr int kRcReadFailed = 290;
inline constexpr int kRcCheckFailed = 306;
inline constexpr int kRcRegRefused = 307;
inline constexpr int kRcUnregRefused = 308;
inline constexpr int kRcNoReason = 309;
inline constexpr int kRcNotRegistered = 312;
inline constexpr int kRcQueryFailed = 313;

/* The nodes that reported monitoring errors, with their codes, in the order
 * they came. */
class NodeList {
  public:
    void addNodeName(const char* name, int32_t code);
    int removeNodeName(const char* name);
    int isNodeNameExisted(const char* name) const;
    const char* getNodeName(size_t i) const;
    size_t getErrCount() const { return itsEntries.size(); }
    /* The names (pointing at the entries' texts) and codes as two new
     * arrays the caller frees (not the texts); none while the list is
     * empty.  The count. */
    size_t getNamesCodes(size_t& count, qv_array_t*& names, qv_array_t*& codes) const;
    void cleanNodeList() { itsEntries.clear(); }

  private:
    struct Entry {
        std::string name;
        int32_t code;
    };
    std::vector<Entry> itsEntries;
};

/* One slot per scope: the session, its status and whether its dispatch
 * thread has returned.  Read and written under the class mutex, except the
 * callback-completed flag (its dispatch thread). */
class CondSessions {
  public:
    /* Status values. */
    static constexpr int kNever = 0, kOpen = 1, kFailed = 2, kUnsupported = 3;

    /* Opens the scope's session (a blocking call: the caller holds no class
     * mutex); the handle, none when it failed (status 2, or 3 on the client
     * error 43).  While the slot holds an open session that one is returned
     * (*opened false).  None is opened once endAllSessions ran. */
    mc_sess_hndl_t startSession(int scope, bool* opened);
    int endSession(mc_sess_hndl_t session);
    /* The scope's session ended (status and handle 0); all of them, for
     * good (the class's end). */
    void resetSessHndl(int scope);
    void endAllSessions();
    mc_sess_hndl_t getSessHndl(int scope) const;
    int getSessStatus(int scope) const;
    int getEventCBStatus(int scope) const;
    void setSessStatus(int scope, int value);
    void setEventCBCompleted(int scope, int value);

  private:
    static int slot(int scope); /* -1 for no slot */
    struct Slot {
        std::atomic<mc_sess_hndl_t> handle{nullptr};
        std::atomic<int> status{0};
        std::atomic<int> completed{0};
    };
    Slot itsSlots[3];        /* local, management domain, peer domain */
    std::mutex itsStartLock; /* one start per scope at a time */
    bool itsEnded = false;   /* under itsStartLock: endAllSessions ran */
};

class ConditionRcp;
class ConditionRccp;

/* A session's dispatch thread: RMCdispatch with its scope. */
class CondVIZRunnable : public telk_rmf::RMRunnable {
  public:
    CondVIZRunnable(ConditionRccp* rccp, int scope, mc_sess_hndl_t session)
        : telk_rmf::RMRunnable(0, 0, 1, 0), itsRccp(rccp), itsScope(scope), itsSession(session) {}
    void* run(void* unused) override;

  private:
    ConditionRccp* itsRccp;
    int itsScope;
    mc_sess_hndl_t itsSession;
};

/* ---- the class ------------------------------------------------------------------------ */

/* A recursive mutex; throws telk_rmf::RMOperError naming `operation`. */
void CondInitMutex(pthread_mutex_t* mutex, const char* operation);

/* The display names of a class and of a dynamic attribute of it from the
 * hub's class definitions: a new text the caller frees, none when the
 * query fails or names none. */
char* getClassDisplayName(mc_sess_hndl_t* session, const char* className);
char* getDattrDisplayName(mc_sess_hndl_t* session, const char* className, const char* attrName);

/* Adds the node clause of NodeNames to a selection: `NodeNameList |<
 * {"a","b"}&&(S)`; "*" or only null entries leave it. */
void buildRegSelStr(std::string& selection, const qv_array_t* nodeNames);
bool IsEmptyArray(const qv_array_t* a);

class ERAuditLog;

class ConditionRccp : public rmshell::StdRccp {
  public:
    ConditionRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp);
    ~ConditionRccp() override;

    void enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) override;
    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;

    /* The class's start, called by the association class's: the local
     * session opened, the audit log defined, the active associations'
     * conditions registered, the local dispatch thread started.  0. */
    int StartUp();
    /* A change of the connection with the hub: nothing to do. */
    void processConnectionChange(rm_conn_changed_t change);
    /* A cluster configuration notice: the local session opened when it is
     * not, every condition with a reason registered where it is not. */
    void processClusterCfg();

    /* 0, or 272 (name taken by another condition than `self`) or 275 with
     * *error set. */
    int validateResourceName(const char* name, cu_error_t** error,
                             const qv_resource_handle_t* self = nullptr);
    /* The hub's own check of a registration (without registering it): 0;
     * kRcCheckFailed with *error set (2636-063) when the hub refused it, or
     * with *error none when no local session exists. */
    int validateRMCregSyntax(const char* resourceClass, const char* selection,
                             const char* expression, const char* rearm, const qv_array_t* nodeNames,
                             cu_error_t** error);
    /* 0 when the handle names a condition, else 0x10008. */
    int validateCondRH(const qv_resource_handle_t* handle);
    /* An association became active or inactive (or went): its condition
     * registered or unregistered as its reasons ask.  0, 0x10008 with *err
     * (2636-051) for a handle of no condition, or what regVIZ/unregVIZ said. */
    int regCondRcp(const qv_resource_handle_t* handle, cu_error_t** err);
    int unregCondRcp(const qv_resource_handle_t* handle, cu_error_t** err);
    int regAssoActiveRes();

    /* Sessions. */
    mc_sess_hndl_t getSessHndl(int scope) const { return itsSessions.getSessHndl(scope); }
    int getSessStatus(int scope) const { return itsSessions.getSessStatus(scope); }
    int sessEventCBCompleted(int scope) const { return itsSessions.getEventCBStatus(scope); }
    /* A new dispatch thread for the scope's session (its framework slot). */
    void assignEventCBthread(int scope, mc_sess_hndl_t session);
    /* A dispatch thread's body. */
    void RMCdispatch(int scope, mc_sess_hndl_t session);
    /* The recovery after the dispatch of a scope's session returned `rc`. */
    void doRptSessLost(int scope, mc_sess_hndl_t session, int rc);
    /* Dispatch threads started and finished (their difference is running). */
    unsigned startedRuns() const { return itsStarted.load(); }
    unsigned finishedRuns() const { return itsFinished.load(); }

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

    /* The condition a notification names (the registration's argument),
     * reserved so that an undefine finishing meanwhile cannot free it under
     * the callback; none when no condition class has it any more.  The
     * caller unreserves it. */
    static ConditionRcp* reserveNotified(void* condition);

    void CondLock();
    void CondUnlock();
    bool isTerminating() const { return itsTerminating.load() != 0; }
    /* The class's end, before any of its conditions goes: the retry thread
     * joined, every session ended (a start under way waited for, none
     * opened later), every dispatch thread returned (their recoveries hold
     * conditions), the audit sink left without a session.  The control
     * point calls it before the framework deletes the resources; the
     * destructor again, which then finds nothing left. */
    void stopMonitoring();

    /* The retry period of a scope left without a session while a condition
     * of it has a reason (30 s, through QV_TIME_SCALE). */
    static unsigned retryMillis();

  private:
    /* The classes whose conditions notifications may name (a class joins
     * at its start and leaves once its dispatch threads have ended). */
    static void liveClass(ConditionRccp* rccp, bool live);
    friend class ConditionRcp;
    friend class DropClassLock;
    /* regAdjust on every condition of the scope (0: all); rptSessLost on
     * those of the scope (`kept`: the session lives on). */
    void adjustAll(int scope);
    void lostAll(int scope, mc_sess_hndl_t kept);
    /* The local session opened when it is not (`replace`: a new one beside
     * the one in the slot): the audit client given it and its definitions
     * made, its dispatch thread started.  Its handle. */
    mc_sess_hndl_t armLocalSession(bool replace);
    /* The retry thread of scopes without a session. */
    void retryLoop();
    void wakeRetry();
    /* The audit sink told of the local session (never of one once the
     * class is ending); the audit-log client's subsystem log and templates
     * defined (without the class mutex). */
    void auditSession(mc_sess_hndl_t session);
    void auditDefine();
    /* The runner's end: waiters told. */
    void runnerDone();
    /* Waits, the class mutex dropped, until no runner is inside `rcp`. */
    void waitIdle(ConditionRcp* rcp);

    pthread_mutex_t itsMutex;
    std::atomic<pthread_t> itsOwner{};
    int itsDepth = 0; /* the owner's lock count */
    std::unique_ptr<AuditSink> itsAudit;
    ERAuditLog* itsAuditLog = nullptr;
    std::atomic<int> itsTerminating{0};
    std::atomic<unsigned> itsStarted{0}, itsFinished{0};
    std::mutex itsRunsLock; /* a dispatch thread's end told under it */
    std::condition_variable itsRunsDone;
    /* Dispatch threads that found no framework slot (under the class
     * mutex): joined once they have returned, and at the class's end. */
    std::vector<CondVIZRunnable*> itsUnslotted;
    CondSessions itsSessions;
    std::mutex itsIdleLock;
    std::condition_variable itsIdle;
    std::mutex itsRetryLock;
    std::condition_variable itsRetryCv;
    bool itsRetryStop = false;
    bool itsRetryWanted = false;
    std::unique_ptr<std::thread> itsRetry;
    mc_sess_hndl_t itsRedispatched = nullptr; /* the local session given a second dispatcher */
};

/* The class mutex dropped (every level the thread holds) for a blocking
 * call, taken again at the end of the scope. */
class DropClassLock {
  public:
    explicit DropClassLock(ConditionRccp* rccp);
    ~DropClassLock();
    DropClassLock(const DropClassLock&) = delete;
    DropClassLock& operator=(const DropClassLock&) = delete;

  private:
    ConditionRccp* itsRccp;
    int itsLevels;
};

/* What the event callback tells updateEventOccur of one notification. */
struct EventOccur {
    uint32_t type = 0; /* 0x1 an error, 0x2 the resource no longer matches */
    int32_t errNum = 0;
    const char* errText = nullptr;
    mc_event_flags_t flags{};
    int64_t sec = 0, usec = 0;
    const qv_resource_handle_t* handle = nullptr;
    const char* rsrcName = nullptr;
    const char* nodeName = nullptr;
    const mc_attribute_t* attrs = nullptr;
    uint32_t attrCount = 0;
};

/* Occurrence type bits. */
inline constexpr uint32_t kOccurError = 0x1;
inline constexpr uint32_t kOccurNoMatch = 0x2;

/* The last event of a condition (the event callback fills it). */
struct CondOccurrence {
    int32_t occurred = 0;
    uint32_t type = 0;
    int32_t errNum = 0;
    std::string errMsg;
    int32_t flags = 0;
    int64_t sec = 0, usec = 0;
    qv_resource_handle_t handle{};
    bool hasHandle = false;
    std::string rsrcName, nodeName;
    int32_t dataType = 0;
    /* The value of the expression's attribute, none for an error or a
     * resource that no longer matches. */
    std::shared_ptr<qv_structured_data_t> value;
};

class ConditionRcp : public RowRcp {
  public:
    ConditionRcp(const qv_resource_handle_t* handle, ConditionRccp* rccp);
    ~ConditionRcp() override;

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    void invokeAction(telk_rmf::RMActionResponse* resp, int actionId,
                      qv_structured_data_t* data) override;
    void startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                      rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                     unsigned int count) override;
    /* ConfigChanged, MonitorStatus, EventOccurred. */
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    /* A reason more (with kRegAssoc or kRegClient) registers the condition
     * when it is the first; forced: registers again now.  Always 0: the
     * outcome is told by MonitorStatus and the audit records. */
    int regVIZ(cu_error_t** err, CondRegOpt_t options);
    /* A reason less unregisters the condition when it was the last
     * (kRcNoReason when there was none to drop); forced: unregisters now. */
    int unregVIZ(cu_error_t** err, CondRegOpt_t options);
    /* Registered again where a reason asks and it is not (scope 0: any);
     * a session of the scope opened when needed.  Template 20 or 2. */
    void regAdjust(int scope);
    /* The scope's session was lost (or, `kept`, its dispatch failed while it
     * still answers): not registered (template 36). */
    void rptSessLost(int scope, mc_sess_hndl_t kept);
    /* Recomputes MonitorStatus and reports it when it changed (or flags
     * kReportAnyway) while it is monitored. */
    void updateMonitorStatus(unsigned flags);
    /* The last notification of any kind kept as EventOccurred (reported
     * when monitored); its occurred flag, and all of it. */
    void updateEventOccur(const EventOccur& e);
    void initEventOccur();
    void freeEventOccur();
    bool isErrEvent() const { return itsErrEvent.load(); }
    /* Resource action 0: kRcNotRegistered, kRcQueryFailed, or the hub's
     * answer's error number, as one QV_INT32 element "Result". */
    void queryEventStatus(telk_rmf::RMActionResponse* resp, int actionId,
                          qv_structured_data_t* data);

    void CondLock() { pthread_mutex_lock(&itsMutex); }
    void CondUnlock() { pthread_mutex_unlock(&itsMutex); }
    ConditionRccp* getConditionRccp() const { return itsRccp; }
    void setItsManagementScope(int32_t scope) { itsScope = scope; }
    int32_t getItsManagementScope() const { return itsScope; }
    int getRegCnt() const { return itsAssocCount + itsClientCount; }
    bool isRegistered() const { return itsRegistered; }
    mc_registration_id_t getRegistrationId() const { return itsRegId; }
    int32_t getMonitorStatus() const { return itsStatus.load(); }
    NodeList& getItsMonitorErrNodes() { return itsErrNodes; }
    void setErrEvent() { itsErrEvent = true; }
    void unsetErrEvent() { itsErrEvent = false; }
    bool isWanted() const { return getRegCnt() > 0 && !itsDeleting; }
    /* Writes the given attributes (id 0 skipped) into the row in one call:
     * 0, or 291 with *error set. */
    int setPersResourceAttrsToTable(rm_attribute_value_t* values, unsigned int count,
                                    cu_error_t** error);

  private:
    friend class ConditionRccp;
    /* What a registration needs, read from the row. */
    struct RegArgs {
        std::string resourceClass, selection, expression, rearm;
        bool hasRearm = false;
    };
    int readRegArgs(RegArgs& args, cu_error_t** err);
    /* The runner (the caller holds the class mutex): unregisters and
     * registers, the class mutex dropped around each call, until the
     * registration is what the reasons ask. */
    void runRegistration();
    /* Registers on the session (blocking; no class mutex held); `local`
     * answers which attributes the class defines. */
    int registerOn(mc_sess_hndl_t session, mc_sess_hndl_t local, const RegArgs& args,
                   mc_registration_id_t* id, cu_error_t** err);
    int unregisterOn(mc_sess_hndl_t session, mc_registration_id_t id, cu_error_t** err);
    void audit(uint32_t templateId, const char* errorText);

    ConditionRccp* itsRccp;
    pthread_mutex_t itsMutex;
    int32_t itsScope = 1;
    /* Under the class mutex. */
    int itsAssocCount = 0, itsClientCount = 0;
    bool itsRegistered = false;
    mc_registration_id_t itsRegId = nullptr;
    mc_sess_hndl_t itsRegSession = nullptr;          /* the session it is registered on */
    bool itsPendingReg = false;                      /* a registration asked for */
    uint32_t itsPendingTemplate = kTpMonitorStarted; /* its record when made */
    bool itsReregister = false;                      /* unregister, then register again */
    int32_t itsNextScope = 0;                        /* the scope of that registration (0: kept) */
    bool itsForceUnreg = false;                      /* unregister now, reasons or not */
    bool itsAuditReg = false, itsAuditUnreg = false;
    bool itsDeleting = false;
    std::atomic<bool> itsBusy{false}; /* a runner is inside */
    /* Under the condition's own mutex. */
    std::atomic<int32_t> itsStatus{0};
    std::atomic<bool> itsErrEvent{false};
    NodeList itsErrNodes;
    CondOccurrence itsEvent;
};

/* The event callback of every registration of a condition (the condition
 * its argument), on its session's dispatch thread: MonitorStatus and
 * EventOccurred kept, the audit records written, a real event or rearm
 * event passed to the active associations.  Frees the notification. */
extern "C" void cond_event_cb(mc_sess_hndl_t session, mc_event_2_t* event, void* condition);

telk_rmf::RMRccp* initCondition(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

}  // namespace evrespd

#endif
