/*
 * The control points of a resource manager: RMRmcp (one per daemon: the
 * resource manager API's start and end, dispatch threads, the class list and
 * the cluster's registry tree), RMRccp (one per resource class) and RMRcp
 * (one per resource), the dispatch thread RMRunnable, the framework's trace
 * component and the scope guards of the control points.
 *
 * Every request reaches a virtual operation of a control point through the
 * method-table stubs (rmf/RMStubs.h) with a response wrapper
 * (rmf/RMResponse.h).  An operation answers every failure through its
 * wrapper; the stubs turn an escaping exception into an error answer.
 */
#ifndef RMF_RMCLASSES_H
#define RMF_RMCLASSES_H

#include <pthread.h>
#include <stdint.h>

#include <new>

#include "mgrlink/rm_api.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_info.h"
#include "rmf/RMResponse.h"
#include "rmf/RMValues.h"
#include "telk_base/CRunnable.h"

namespace telk_rmf {

class RMRmcp;
class RMRccp;
class RMRcp;
class RMTree;
class RMBaseTable;
class RMMonitor;
class RMVerUpd;
struct RMRmcpData;
struct RMRccpData;
struct RMRcpData;

inline constexpr unsigned int kRccpAttrIdCount = 10;

/* ---- trace component "_RMF" and helpers ----------------------------------- */

inline constexpr unsigned int kRmfErrors = 0; /* trace category "Errors" */
inline constexpr unsigned int kRmfInfo = 1;   /* trace category "Info" */

/* Makes (or takes one more reference on) the shared "_RMF" component. */
void RMTraceInit();
void RMTraceTerm();
/* The current level of "Info" (0 without a component). */
unsigned int RMInfoLevel();
/* A recursive mutex. */
void RMInitMutex(pthread_mutex_t* mutex);

/* Per-element trace records of request arguments (pointers as 8 bytes). */
void traceRHPtrList(qv_resource_handle_t** handles, unsigned int count);
void traceRHList(qv_resource_handle_t* handles, unsigned int count);
void traceAttrValues(rm_attribute_value_t* values, unsigned int count);
void traceMatchSetList(rm_match_set_change_t* changes, unsigned int count);
void traceDefineParms(qv_structured_data_t* options, rm_attribute_value_t* values,
                      unsigned int count);
void traceSd(unsigned int id, qv_structured_data_t* sd);
void traceOnlineParms(qv_structured_data_t* options, unsigned long long* nodeIds,
                      unsigned int count);
void traceAclData(qv_binary_t* acl);
void traceUndefineParms(qv_structured_data_t* options, qv_resource_handle_t* handles,
                        unsigned int count);
void trace_start_mon_parms(rm_monitoring_data_t* data, unsigned int count);
void traceAttrIds(unsigned int id, int* ids, unsigned int count);
void trace_bind_RCP_data(rm_bind_RCP_data_t* data, unsigned int count);
void trace_unbind_RCP_data(void** rcps, unsigned int count);
void trace_bind_RCCP_data(rm_bind_RCCP_data_t* data, unsigned int count);
void trace_unbind_RCCP_data(void** rccps, unsigned int count);

/* ---- operation codes asked of getTargetNodeId ----------------------------- */

enum RMClassOps {
    RM_CLSOPS_ENUMERATE_RESOURCES = 1,
    RM_CLSOPS_ENUMERATE_SELECT_RESOURCES = 2,
    RM_CLSOPS_VALIDATE_RESOURCE_HANDLES = 3,
    RM_CLSOPS_DEFINE_RESOURCE = 4,
    RM_CLSOPS_UNDEFINE_RESOURCES = 5,
    RM_CLSOPS_REFRESH_CONFIG = 6,
    RM_CLSOPS_GET_ATTRIBUTE_VALUES = 7,
    RM_CLSOPS_SET_ATTRIBUTE_VALUES = 8,
    RM_CLSOPS_INVOKE_ACTION = 9,
    RM_CLSOPS_START_MATCHSET_MONITORING = 10,
    RM_CLSOPS_ENABLE_PERS_ATTR_NOTIFICATION = 11,
    RM_CLSOPS_START_MONITORING = 12,
    RM_CLSOPS_GET_ACL = 13,
    RM_CLSOPS_SET_ACL = 14,
    RM_CLSOPS_GET_NEW_RES_ACL = 15,
    RM_CLSOPS_SET_NEW_RES_ACL = 16
};

enum RMResourceOps {
    RM_RESOPS_GET_ATTRIBUTE_VALUES = 0,
    RM_RESOPS_SET_ATTRIBUTE_VALUES = 1,
    RM_RESOPS_INVOKE_ACTION = 2,
    RM_RESOPS_ENABLE_PERS_ATTR_NOTIFICATION = 3,
    RM_RESOPS_START_MONITORING = 4,
    RM_RESOPS_ONLINE = 5,
    RM_RESOPS_OFFLINE = 6,
    RM_RESOPS_RESET = 7,
    RM_RESOPS_GET_ACL = 8,
    RM_RESOPS_SET_ACL = 9
};

/* ---- the dispatch thread --------------------------------------------------- */

/* Runs the API's dispatcher until the API is quiesced or ended. */
class RMRunnable : public telk_base::CRunnable {
  public:
    RMRunnable(unsigned int stackSize, char ownStack, unsigned int guardSize, int blockSignals);
    virtual ~RMRunnable();
    void* run(void* rmcp) override;
};

/* ---- the resource-manager control point -------------------------------------- */

extern RMRmcp* pRMRmcp;

class RMRmcp {
  public:
    /* flags bit 0: no cluster tree; bit 1: no rm_init (initRMapi later). */
    RMRmcp(const char* rmName, int version, RMClassList* classList, unsigned int classCount,
           unsigned int flags);
    virtual ~RMRmcp();
    RMRmcp(const RMRmcp&) = delete;
    RMRmcp& operator=(const RMRmcp&) = delete;

    virtual void connectionChanged(rm_conn_changed_t state);
    virtual RMTree* getTree();
    virtual RMRccp* createRCCP(char* className, cu_error_t** err);
    virtual void bindRCCP(RMBindRCCPResponse* resp, rm_bind_RCCP_data_t* data, unsigned int count);
    virtual void unbindRCCP(RMUnbindRCCPResponse* resp, RMRccp** rccps, unsigned int count);
    virtual void asyncError(rm_async_error_level_t level, int code, cu_error_t* err);

    void initRMapi();
    /* Ends the resource manager API's session (waiting, up to a bound, for
     * the requests running) and stops and joins the dispatch threads that
     * start() made: once it returns no request runs and none comes.  Called
     * before anything a request may reach goes, also by a derived control
     * point's destructor or by main before the control point is deleted.
     * Threads a class gave the slots (startCallbackThread with a runnable)
     * end with their classes, or in cleanupCallbackThreads. */
    void termRMapi();
    void cleanup();

    void start(unsigned long* tid);
    void startCallbackThread(unsigned long* tid, RMRunnable* runnable);
    void cleanupCallbackThreads();

    void addRccp(RMRccp* rccp);
    void removeRccp(RMRccp* rccp);
    RMRccp* findRccpById(unsigned short classId);
    RMRccp* findRccpByName(const char* className);
    void enumerateRccps(int (*callback)(void* user, RMRccp* rccp, int last), void* user);

    void addVerObj(RMVerUpd* obj);
    void removeVerObj(RMVerUpd* obj);
    RMVerUpd* findVerObjByClass(const char* className, const char* clusterName);
    /* Deletes every version object in the list. */
    void delAllVerObj();

    int dispatchRequests(rm_dispatch_opts_t option);
    int getDescriptor(int* fd);
    int freeDescriptor(int fd);
    int getResourceClassId(const char* name, unsigned short* id);
    int getResourceClassName(unsigned short id, char* buffer, unsigned int length);

    static void makeResourceHandles(unsigned short classId, unsigned int nodeNumber,
                                    unsigned int fixed, unsigned int count,
                                    qv_resource_handle_t* out);

    const char* getResourceManagerName() const;
    // Copies of the calling thread's own, valid until its next call.
    const char* getClusterId() const;
    const char* getClusterName() const;
    unsigned int getNodeNumber() const;
    // The cluster's name and this node's number in it as one copy, for
    // threads that read them while the API is started again (which reads
    // them anew).
    void getClusterNameAndNumber(char* name, size_t size, unsigned int* number) const;
    unsigned long long getNodeId() const;
    void setTree(RMTree* tree);
    rm_lib_token_t getHandle() const;

    int lock();
    int trylock();
    int unlock();

    RMTree* openClusterTree(const char* name);
    void closeClusterTree(RMTree* tree);

  private:
    RMRmcpData* pItsData;
};

/* ---- the resource-class control point ---------------------------------------- */

class RMRccp {
  public:
    RMRccp(const char* className, rm_object_type_t type, RMRmcp* rmcp);
    /* flags 2: no version object; 4: no tables; 8: always an attribute
     * monitor. */
    RMRccp(RMClassDef* classDef, RMRmcp* rmcp, unsigned int flags);
    virtual ~RMRccp();
    RMRccp(const RMRccp&) = delete;
    RMRccp& operator=(const RMRccp&) = delete;

    virtual RMBaseTable* getClassTable();
    virtual RMBaseTable* getResourceTable();
    virtual RMMonitor* getMonitor();
    virtual RMRcp* createRCP(qv_resource_handle_t* handle, cu_error_t** err);
    virtual RMRcp* createRCP(qv_resource_handle_t* handle, rm_attribute_value_t* values,
                             unsigned int count);
    virtual void addRcp(RMRcp* rcp);
    virtual void removeRcp(RMRcp* rcp);
    virtual RMRcp* findRcpByHandle(const qv_resource_handle_t* handle);
    virtual RMRcp* findAndReserveRcp(const qv_resource_handle_t* handle);
    /* As findAndReserveRcp, but one of that handle another thread is making
     * is waited for and taken once made (nullptr when none is listed, or the
     * one being made is not made after all).  It waits without the internal
     * mutex; a caller holding a lock the maker's constructor may take (the
     * versions lock, the journal, a manager's own) would deadlock, so only
     * one that holds none may use it. */
    RMRcp* reserveRcpOnceMade(const qv_resource_handle_t* handle);
    /* Whether one of that handle is listed and not deleted, made or still
     * being made by any thread.  It never waits, so a caller holding a lock
     * a maker's constructor may take can ask before making one itself. */
    int isRcpListed(const qv_resource_handle_t* handle);
    /* Each one a bind on another thread is still making whose handle drop
     * picks (called under the internal mutex) is deleted once made, as
     * deleteRcp deletes one, and no other thread finds it made; one another
     * maker is making is left to it.  It never waits: a
     * caller holding a lock the maker's constructor may take can use it for
     * resources gone meanwhile. */
    void dropRcpsBeingMade(int (*drop)(void* user, const qv_resource_handle_t* handle), void* user);
    virtual void enumerateRcps(int (*callback)(void* user, RMRcp* rcp, int last), void* user);
    virtual void bindRCP(RMBindRCPResponse* resp, rm_bind_RCP_data_t* data, unsigned int count);
    virtual void unbindRCP(RMUnbindRCPResponse* resp, RMRcp** rcps, unsigned int count);
    virtual void enumerateResources(RMEnumResourcesResponse* resp);
    virtual void enumerateSelectResources(RMEnumResourcesResponse* resp, char* selectString);
    virtual void validateResourceHandles(RMValidateResourceHandlesResponse* resp,
                                         qv_resource_handle_t* handles, unsigned int count);
    virtual void defineResource(RMDefineResourceResponse* resp, qv_structured_data_t* options,
                                rm_attribute_value_t* values, unsigned int count);
    virtual int validateDefineParms(rm_attribute_value_t* values, unsigned int count,
                                    qv_structured_data_t* options, cu_error_t** errors,
                                    unsigned int* a, unsigned int* b);
    virtual void undefineResources(RMUndefineResourcesResponse* resp, qv_structured_data_t* options,
                                   qv_resource_handle_t* handles, unsigned int count);
    virtual void refreshConfig(RMSimpleResponse* resp);
    virtual void getClassAttributeValues(RMAttributeValueResponse* resp, int* ids,
                                         unsigned int count);
    virtual int validateSetClassParms(rm_attribute_value_t* values, cu_error_t** errors,
                                      unsigned int count);
    virtual void setClassAttributeValues(RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                                         unsigned int count);
    virtual void invokeClassAction(RMActionResponse* resp, int actionId,
                                   qv_structured_data_t* data);
    virtual void enablePersClassAttrsNotification(RMAttributeValueResponse* resp, int* ids,
                                                  unsigned int count);
    virtual void disablePersClassAttrsNotification(RMAttributeIdResponse* resp, int* ids,
                                                   unsigned int count);
    virtual void reportPersAttributeValues(int* ids, unsigned int count,
                                           RMAttributeValueResponse* resp);
    virtual void startMonitoringClassAttrs(RMAttributeValueResponse* resp,
                                           rm_monitoring_data_t* data, unsigned int count);
    virtual void startMonitoring(int attrId, unsigned int interval);
    virtual void stopMonitoringClassAttrs(RMAttributeIdResponse* resp, int* ids,
                                          unsigned int count);
    virtual void stopMonitoring(int attrId);
    virtual void reportDynAttributeValues(int* ids, unsigned int count,
                                          RMAttributeValueResponse* resp);
    virtual void startMonitoringMatchSet(RMEnumResourcesResponse* resp, char* selectString,
                                         unsigned long long matchSetId,
                                         rm_match_set_monitor_opts_t options);
    virtual void stopMonitoringMatchSet(RMSimpleResponse* resp, unsigned long long matchSetId);
    virtual void connectionChanged(rm_conn_changed_t state);
    virtual void getClassACL(RMGetAclResponse* resp);
    virtual void setClassACL(RMSimpleResponse* resp, qv_binary_t* acl);
    virtual void getNewResourceACL(RMGetAclResponse* resp);
    virtual void setNewResourceACL(RMSimpleResponse* resp, qv_binary_t* acl);
    virtual unsigned long long getTargetNodeId(RMClassOps op);
    /* The hub names this node the coordinator of the class: answers success
     * and does nothing else unless the class has a duty there. */
    virtual void coordinatorElected(RMSimpleResponse* resp);
    virtual void newResourceApplied(qv_resource_handle_t*, rm_attribute_value_t*, unsigned int,
                                    qv_structured_data_t*) {}
    virtual void newResourceCommitted(qv_resource_handle_t*, rm_attribute_value_t*, unsigned int,
                                      qv_structured_data_t*) {}
    virtual void newResourceAborted(qv_resource_handle_t*, rm_attribute_value_t*, unsigned int,
                                    qv_structured_data_t*) {}
    virtual void delResourceApplied(qv_resource_handle_t*, qv_structured_data_t*) {}
    virtual void delResourceCommitted(qv_resource_handle_t*, qv_structured_data_t*) {}
    virtual void delResourceAborted(qv_resource_handle_t*, qv_structured_data_t*) {}
    virtual void chgClassApplied(rm_attribute_value_t*, unsigned int, qv_structured_data_t*) {}
    virtual void chgClassCommitted(rm_attribute_value_t*, unsigned int, qv_structured_data_t*) {}
    virtual void chgClassAborted(rm_attribute_value_t*, unsigned int, qv_structured_data_t*) {}
    /* The resource manager's clean-up, once no request runs, calls it on
     * every class before any class's control points go: a class ends here
     * the work of threads of its own (its scheduler's operations, a
     * sequence) that uses control points, its own or another class's.  The
     * default does nothing. */
    virtual void stopOwnThreads() {}

    /* Per value into its error slot: id range, repetition, read-only, type. */
    void validateSetClassParmsCommon(RMClassDef* classDef, rm_attribute_value_t* values,
                                     cu_error_t** errors, unsigned int count);

    RMRccpData* getData();
    /* Builds the resource control points of every stored resource (nothing
     * in the framework calls it; a daemon may, once the RCCP is built). */
    void createRCPs();
    /* The checks of a define request's values (a null definition means the
     * RCCP's own); 0 or an error in *err. */
    int validateDefineParmsCommon(RMClassDef* def, qv_structured_data_t* options,
                                  rm_attribute_value_t* values, unsigned int count,
                                  cu_error_t** err);
    /* A name's form and uniqueness among the class's resources: notFixed for
     * an aggregate or floating resource, nodeId for a fixed one; rows of the
     * given aggregate do not clash with it. */
    int validateName(RMClassDef* def, const char* name, unsigned int notFixed,
                     unsigned long long nodeId, const qv_resource_handle_t* aggregate,
                     cu_error_t** err);
    /* The class's notifications to the API: the library's result, -1 while
     * the class is not bound. */
    int notifyResourcesUndefined(qv_resource_handle_t** handles, unsigned int count);
    int notifyResourceMoved(qv_resource_handle_t* handle, unsigned long long nodeId);
    int notifyPersistentClassAttrsModified(rm_attribute_value_t* values, unsigned int count);
    int notifyDynamicClassAttrsModified(rm_attribute_value_t* values, unsigned int count);
    int notifyMatchSetsChanged(qv_resource_handle_t* handle, rm_match_set_change_t* changes,
                               unsigned int count);
    void makeResourceHandles(unsigned int nodeNumber, unsigned int fixed, unsigned int count,
                             qv_resource_handle_t* out);
    void setMonitoringFlag(int id);
    int testMonitoringFlag(int id);
    void clearMonitoringFlag(int id);
    int isMonitored();
    void setNotificationFlag(int id);
    int testNotificationFlag(int id);
    void clearNotificationFlag(int id);
    int isNotificationEnabled();
    /* Lengths in bits of the two arrays (monitoring, notification). */
    void getFlagLengths(int* monitoring, int* notification);

    RMRmcp* getRmcp();
    RMClassDef* getClassDef();
    /* The index among the persistent resource attributes of one of
     * AggregateResource, NodeIDs, Variety, ResourceHandle, Name, OpState,
     * ResourceType, ConfigChanged, ChangedAttributes, ManualMode (0..9);
     * 0xFFFF when the definition lacks it, 0 when built by class name. */
    unsigned short getAttrId(unsigned int which);
    RMVerUpd* getVerUpd();
    int getObjectId();
    void* getLibraryToken();
    void setLibraryToken(void* token);
    int isBoundTo();
    unsigned short getResourceClassId();
    const char* getResourceClassName();
    rm_RCCP_methods_t* getRccpMethods();
    rm_RCP_methods_t* getRcpMethods();
    rm_RCP_methods_t* getDefRcpMethods();
    rm_RCCP_methods_t* getDefRccpMethods();
    pthread_mutex_t* getIntMutex();
    void setResourceTable(RMBaseTable* table);
    int lock();
    int trylock();
    int unlock();

  private:
    RMRccpData* pItsData;
};

/* 1 when any of the count error slots holds an error. */
int checkErrorList(cu_error_t** errors, unsigned int count);
/* The resource table's change callback: the RCCP's notifyMatchSetsChanged
 * with the key's resource handle. */
void stubChangeCallback(void* rccp, qv_value_t* key, rm_match_set_change_t* changes,
                        unsigned int count);

/* ---- the resource control point ---------------------------------------------- */

class RMRcp {
  public:
    RMRcp(const qv_resource_handle_t* handle, RMRccp* rccp, unsigned int variety);
    RMRcp(const qv_resource_handle_t* handle, RMRccp* rccp, rm_attribute_value_t* values,
          unsigned int count);
    virtual ~RMRcp();
    RMRcp(const RMRcp&) = delete;
    RMRcp& operator=(const RMRcp&) = delete;

    virtual void setResourceVariety(unsigned int variety);
    virtual unsigned int getResourceVariety();
    virtual void deleteRcp();
    virtual void getAttributeValues(RMAttributeValueResponse* resp, int* ids, unsigned int count);
    virtual int validateSetResourceParms(rm_attribute_value_t* values, cu_error_t** errors,
                                         unsigned int count);
    virtual void setAttributeValues(RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                                    unsigned int count);
    virtual void invokeAction(RMActionResponse* resp, int actionId, qv_structured_data_t* data);
    virtual void enablePersResourceAttrsNotification(RMAttributeValueResponse* resp, int* ids,
                                                     unsigned int count);
    virtual void disablePersResourceAttrsNotification(RMAttributeIdResponse* resp, int* ids,
                                                      unsigned int count);
    virtual void reportPersAttributeValues(int* ids, unsigned int count,
                                           RMAttributeValueResponse* resp);
    virtual void startMonitoringResourceAttrs(RMAttributeValueResponse* resp,
                                              rm_monitoring_data_t* data, unsigned int count);
    virtual void startMonitoring(int, unsigned int) {}
    virtual void stopMonitoringResourceAttrs(RMAttributeIdResponse* resp, int* ids,
                                             unsigned int count);
    virtual void stopMonitoring(int) {}
    virtual void reportDynAttributeValues(int*, unsigned int, RMAttributeValueResponse*) {}
    virtual void online(RMSimpleResponse* resp, unsigned long long* nodeIds, unsigned int count,
                        qv_structured_data_t* options);
    virtual void offline(RMSimpleResponse* resp, rm_offline_opts_t option,
                         qv_structured_data_t* options);
    virtual void reset(RMSimpleResponse* resp, qv_structured_data_t* options);
    virtual void getResourceACL(RMGetAclResponse* resp);
    virtual void setResourceACL(RMSimpleResponse* resp, qv_binary_t* acl);
    virtual unsigned long long getTargetNodeId(RMResourceOps op);
    virtual void chgResourceApplied(rm_attribute_value_t*, unsigned int, qv_structured_data_t*) {}
    virtual void chgResourceCommitted(rm_attribute_value_t*, unsigned int, qv_structured_data_t*) {}
    virtual void chgResourceAborted(rm_attribute_value_t*, unsigned int, qv_structured_data_t*) {}

    void reserve();
    void unreserve();
    int getReserveCount();
    void setMonitoringFlag(int id);
    int testMonitoringFlag(int id);
    void clearMonitoringFlag(int id);
    int isMonitored();
    void setNotificationFlag(int id);
    int testNotificationFlag(int id);
    void clearNotificationFlag(int id);
    int isNotificationEnabled();
    void getFlagLengths(int* monitoring, int* notification);
    /* Per value into errors[i]: id out of range, repeated, read-only or of
     * the wrong type; returns count. */
    int validateSetResourceParmsCommon(RMClassDef* def, rm_attribute_value_t* values,
                                       cu_error_t** errors, unsigned int count);
    int notifyPersistentResourceAttrsModified(rm_attribute_value_t* values, unsigned int count);
    int notifyDynamicResourceAttrsModified(rm_attribute_value_t* values, unsigned int count);
    RMRccp* getRccp();
    RMRmcp* getRmcp();
    qv_resource_handle_t* getResourceHandle();
    void* getLibraryToken();
    void setLibraryToken(void* token);
    int isBoundTo();
    int lock();
    int trylock();
    int unlock();
    pthread_mutex_t* getMutex();
    pthread_mutex_t* getIntMutex();
    int isDeleted();
    /* Whether its constructors have all run: an RCP created under an
     * RMRcpMaking is not made until that ends, except to the thread making
     * it. */
    int isMade();

  protected:
    /* Takes this RCP out of its class's monitor, waiting for a report of it
     * in flight (ended on its update thread).  The base destructor runs only
     * after a derived part is gone, so a derived class whose RCP may be
     * monitored and is destroyed by a plain delete calls this first in its
     * destructor; the last unreserve of a deleted RCP and the resource
     * manager's clean-up call it themselves, before the class's internal
     * mutex is taken, and a call after theirs does nothing.  Called from
     * within a report of this RCP, it cannot wait for that report: the entry
     * is only emptied. */
    void leaveMonitor();

  private:
    friend class RMRcpMaking;
    friend class RMRccp;
    friend class RMRmcp;
    void added(RMRccp* rccp);
    /* leaveMonitor, once for all: for one about to be deleted, before its
     * class's internal mutex is taken. */
    void leaveMonitorForGood();
    void forgetMaking();
    RMRcpData* pItsData;
};

/* Held by the thread that creates RCPs, around the new-expression: the base
 * constructor adds an RCP to its class's list before a derived part is made,
 * so until this ends the class's finds and walk skip the RCPs created under
 * it on every other thread (a dispatch thread would otherwise call a virtual
 * of a half-made RCP or read a member not yet set).  One held inside another
 * on the same thread joins it: its RCPs stay unmade, of the outer maker's
 * kind, until the outer one ends (RMNewRcp in a manager's createRCP thus
 * makes a bind's RCP, held by the bind before any other thread finds it).
 * The framework's own creation paths (the resources read at start, a bind,
 * a commit's new rows) hold one around createRCP; a manager creating an RCP
 * itself uses RMNewRcp. */
class RMRcpMaking {
  public:
    /* `forBind`: the maker is a bind, which holds what it makes and checks
     * it once made, so one whose resource a commit drops meanwhile may be
     * deleted as the making ends (see RMRccp::dropRcpsBeingMade).  Any other
     * maker (a manager's own, through RMNewRcp) goes on using the pointer it
     * made, so what it makes is never deleted under it. */
    explicit RMRcpMaking(bool forBind = false);
    ~RMRcpMaking();
    RMRcpMaking(const RMRcpMaking&) = delete;
    RMRcpMaking& operator=(const RMRcpMaking&) = delete;

  private:
    friend class RMRcp;
    RMRcpMaking* pItsOuter;
    RMRcp* pItsRcps;  // linked through their data, newest first
    bool itsForBind;
};

/* new T(args...) under an RMRcpMaking: found by other threads only once
 * made. */
template <class T, class... Args>
T* RMNewRcp(Args&&... args) {
    RMRcpMaking making;
    return new T(static_cast<Args&&>(args)...);
}
/* The same with new (std::nothrow): nullptr when out of memory. */
template <class T, class... Args>
T* RMNewRcp(const std::nothrow_t&, Args&&... args) {
    RMRcpMaking making;
    return new (std::nothrow) T(static_cast<Args&&>(args)...);
}

/* ---- aggregates and their constituents ------------------------------------------- */

/* Undefine's working list: per aggregate, the constituents removed. */
struct AggListEntry {
    AggListEntry* next;
    qv_resource_handle_t aggregate;
    unsigned short count;
    unsigned short capacity;
    qv_resource_handle_t** removed;
};

/* Records the aggregate's "NodeIDs" with the node added (nothing when it is
 * listed already). */
void addNodeIdToAggregate(RMRccp* rccp, qv_resource_handle_t* aggregate, unsigned long long nodeId);
/* Records the aggregate's "NodeIDs" as the nodes of its constituents less
 * the removed ones. */
void rebuildNodeIdList(RMRccp* rccp, qv_resource_handle_t* aggregate,
                       qv_resource_handle_t** removed, unsigned int count);
void addRHToAggregateList(AggListEntry** list, qv_resource_handle_t* aggregate,
                          qv_resource_handle_t* constituent);
void freeAggregateList(AggListEntry** list);
/* Frees an entry's data unless it is the caller's value or lies in the
 * framework's own copy block. */
void freeIndirectData(rm_attribute_value_t* value, char* ownCopy,
                      rm_attribute_value_t* callerValue);

/* ---- scope guards ------------------------------------------------------------- */

class lockRccp {
  public:
    explicit lockRccp(RMRccp* rccp) : p(rccp) { p->lock(); }
    ~lockRccp() { p->unlock(); }
    lockRccp(const lockRccp&) = delete;
    lockRccp& operator=(const lockRccp&) = delete;

  private:
    RMRccp* p;
};

class lockRcp {
  public:
    explicit lockRcp(RMRcp* rcp) : p(rcp) { p->lock(); }
    ~lockRcp() { p->unlock(); }
    lockRcp(const lockRcp&) = delete;
    lockRcp& operator=(const lockRcp&) = delete;

  private:
    RMRcp* p;
};

}  // namespace telk_rmf

#endif /* RMF_RMCLASSES_H */
