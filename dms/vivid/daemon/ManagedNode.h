/*
 * Zyb.ManagedNode: one resource per node this management server manages.
 * The rows live in a cached registry table whose changes are written back
 * RegSyncDelay seconds after the last one (a burst is written once); every
 * node with a UniversalId is mirrored into the hub's managed-node table.
 *
 * Locks, in the only order they are taken: the class lock, a node's lock,
 * the node-group class lock, the daemon's tableSyncMutex.  The look-ups
 * (hostExists, hostnameExists, universalIdExists, getRcpBy*,
 * selectStrMembers, isAllowMngReq) take only a reader lock of their own over
 * the table, so a caller may hold any of those locks; the writers take that
 * lock exclusively around the table write alone.
 */
#ifndef QV_VIVID_MANAGEDNODE_H
#define QV_VIVID_MANAGEDNODE_H

#include <stdint.h>
#include <time.h>

#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "PartitionStatus.h"
#include "PendingOp.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "rmshell/StdClasses.h"

namespace vivid {

class VIVIDRmcp;
class DmsCtrlRccp;
class NodeVIZIface;
class ManagedNodeRcp;
class NodeGroupRccp;

/* Persistent resource attribute ids (the index in the table). */
enum ManagedNodeAttr : int {
    kMnResourceHandle = 0,
    kMnVariety,
    kMnHostname,
    kMnInstallAdapterMacaddr,
    kMnHWType,
    kMnHWModel,
    kMnHWSerialNum,
    kMnLParID,
    kMnName,
    kMnConsolePortNum,
    kMnConsoleServerName,
    kMnHWControlPoint,
    kMnHWControlNodeId,
    kMnInstallOSName,
    kMnInstallDistributionVersion,
    kMnInstallDistributionName,
    kMnInstallKernelVersion,
    kMnInstallDiskType,
    kMnInstallDisk,
    kMnInstallMethod,
    kMnUniversalId,
    kMnConsoleMethod,
    kMnConsoleServerNumber,
    kMnPowerMethod,
    kMnNodeIDs,
    kMnLastCFMUpdateTime,
    kMnAllowManageRequest,
    kMnManagementServer,
    kMnInstallPkgArchitecture,
    kMnInstallDyxVersion,
    kMnInstallAdapterType,
    kMnInstallAdapterSpeed,
    kMnInstallAdapterDuplex,
    kMnMode,
    kMnDyxVersion,
    kMnUpdatenodeFailed,
    kMnUserComment,
    kMnConsoleSerialDevice,
    kMnInstallServer,
    kMnInstallTemplate,
    kMnInstallAdapterGateway,
    kMnInstallAdapterNetmask,
    kMnAttrCount
};
static_assert(kMnAttrCount == 42, "the class has 42 persistent attributes");

/* Dynamic resource attribute ids. */
enum ManagedNodeDyn : int {
    kMnDynConfigChanged = 0,
    kMnDynStatus,
    kMnDynPowerStatus,
    kMnDynChangedAttributes,
    kMnDynInstallStatus,
    kMnDynCount
};

/* Dynamic class attribute ids. */
enum ManagedNodeClassDyn : int { kMnResourceDefined = 0, kMnResourceUndefined, kMnClassChanged };

inline constexpr uint32_t kStatusUnknown = 127;
inline constexpr const char* kModePreManaged = "PreManaged";
inline constexpr const char* kModeManaged = "Managed";
inline constexpr const char* kManagedNodeResources = "/Zyb/ManagedNode/Resources";

extern telk_rmf::RMPersAttrDefs kManagedNodeAttrs[kMnAttrCount];
extern telk_rmf::RMPersAttrDefs kManagedNodeClassAttrs[1];
extern telk_rmf::RMDynAttrDefs kManagedNodeClassDyn[3];
extern telk_rmf::RMDynAttrDefs kManagedNodeDyn[kMnDynCount];
const rmshell::ClassAttrs& managedNodeAttrs();

/* Six bytes, bit n of byte n/8 for attribute id n: not allowed at define
 * (ResourceHandle, Variety, Name) and required at define (Hostname). */
inline constexpr unsigned char ManagedNodeInvAttrList[6] = {0x03, 0x01, 0, 0, 0, 0};
inline constexpr unsigned char ManagedNodeReqdAttrList[6] = {0x04, 0, 0, 0, 0, 0};

/* Whether a host name may be stored: letters, digits, "-", "_", ".", ":",
 * 1 .. 255 characters, no leading "-" (a name is put into selections and
 * handed to resolvers and remote commands). */
bool validHostname(const char* name);

/* The time of day `seconds` from now, as the schedulers take it. */
timespec DueIn(double seconds);

/* Whether a client's selection is exactly one equality of Hostname with a
 * quoted text (blanks around the words, either quote, the escapes the
 * selection language takes); the text in *name.  Anything else is for the
 * table's own selection. */
bool hostnameEquality(const char* selection, std::string* name);

/* A string array of the framework's form (count word, then the values), each
 * string and the array malloc'ed; freed with freeStrArray. */
void freeStrArray(qv_array_t* array);

/* The nodes by Hostname and by non-zero UniversalId, kept beside the table
 * under the look-up lock so that a look-up does not walk the rows. */
class NodeIndex {
  public:
    /* The row's Hostname and UniversalId now (null: unchanged). */
    void set(const qv_resource_handle_t& handle, const char* hostname, const uint64_t* id);
    /* The same from the columns of a table write. */
    void setColumns(const qv_resource_handle_t& handle, char** names, qv_value_t** values,
                    unsigned int count);
    void erase(const qv_resource_handle_t& handle);
    const qv_resource_handle_t* byHostname(const char* hostname) const;
    const qv_resource_handle_t* byId(uint64_t id) const;

  private:
    struct Less {
        bool operator()(const qv_resource_handle_t& a, const qv_resource_handle_t& b) const {
            return std::memcmp(&a, &b, sizeof a) < 0;
        }
    };
    struct Row {
        std::string hostname;
        uint64_t id = 0;
    };
    std::map<qv_resource_handle_t, Row, Less> itsRows;
    std::map<std::string, qv_resource_handle_t> itsByHost;
    std::map<uint64_t, qv_resource_handle_t> itsById;
};

class ManagedNodeRccp : public rmshell::StdRccp {
  public:
    ManagedNodeRccp(const char* className, rm_object_type_t type, VIVIDRmcp* rmcp);
    ~ManagedNodeRccp() override;

    telk_rmf::RMMonitor* getMonitor() override;
    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;
    void getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                 unsigned int count) override;
    void setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                 rm_attribute_value_t* values, unsigned int count) override;
    /* A client's look-up of one host name is answered from the index; any
     * other selection walks the table. */
    void enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                  char* selection) override;

    /* ---- called by the other classes of the daemon ---- */

    /* A copy of the new node's handle (caller frees), or null with *error
     * set.  The caller holds the class lock. */
    qv_resource_handle_t* createResource(qv_structured_data_t* options,
                                         rm_attribute_value_t* values, unsigned int count,
                                         cu_error_t** error);
    /* The node matching the host name or id updated with the values, or a
     * new node made of them; a copy of its handle, or null with *error set. */
    qv_resource_handle_t* createOrUpdateResource(const char* hostname, uint64_t universalId,
                                                 rm_attribute_value_t* values, unsigned int count,
                                                 cu_error_t** error);
    /* The same; this server's node id on success, 0 on failure. */
    uint64_t createOrUpdateResourceRetNodeId(const char* hostname, uint64_t universalId,
                                             rm_attribute_value_t* values, unsigned int count,
                                             cu_error_t** error);
    /* Removes one node on the daemon's own initiative (caller holds the class
     * lock). */
    void removeResource(const qv_resource_handle_t* handle, int removeOnNode);

    /* The look-ups: a reserved node (the caller unreserves it) or null. */
    ManagedNodeRcp* hostExists(const char* hostname, uint64_t universalId, cu_error_t** error);
    /* 1 a node has this Hostname; 0 none, or hostname null; -1 and *error
     * (2655-035) for an empty one. */
    int hostnameExists(const char* hostname, cu_error_t** error);
    /* 1 when a node has this non-zero UniversalId, else 0. */
    int universalIdExists(uint64_t universalId, cu_error_t** error);
    ManagedNodeRcp* getRcpByHostname(const char* hostname);
    ManagedNodeRcp* getRcpByUniversalId(uint64_t universalId);
    /* 127 look-up error, 0 no node, 2 the node's AllowManageRequest is 1,
     * else 1. */
    int isAllowMngReq(const char* hostname, uint64_t universalId, cu_error_t** error);
    void resetAllowManageReqAttr(const char* hostname);
    void reqNodeMgmtSuccCB(const char* hostname);
    /* The Hostname of every row the selection matches ("*": every row); null
     * for a null or empty selection or no match.  freeStrArray. */
    qv_array_t* selectStrMembers(const char* selection);
    /* Whether the selection can be made over the nodes' Hostname column. */
    bool selectionValid(const char* selection);
    /* A copy of every row's ResourceHandle (count word, then the handles);
     * the caller frees the array. */
    qv_array_t* getAllRsrcHandles();
    /* Sets the node's Status (reported when it changes); caller holds the
     * class lock. */
    void setHeartbeat(const char* hostname, uint32_t status);

    /* ---- the hub's managed-node table and the write-back ---- */

    int sendAllManagedNodesMONITORD();
    int addNodeMONITORD(const char* hostname);
    int removeNodeMONITORD(const char* hostname);
    int updateNodeMONITORD(const char* oldHostname, uint64_t oldId, const char* newHostname,
                           uint64_t newId);
    int updateVIZNodeInfo(int operation, uint64_t nodeId, const char* hostname,
                          const char* const* names, uint32_t nameCount,
                          const char* const* addresses, uint32_t addressCount);
    int addResourceData(const char* hostname, char** names, qv_value_t** values,
                        qv_data_type_t* types, unsigned int n, cu_error_t** error);
    int updateResourceData(const char* oldHostname, uint64_t oldUniversalId,
                           const char* newHostname, uint64_t newUniversalId, char** names,
                           qv_value_t** values, qv_data_type_t* types, unsigned int n, int flag,
                           cu_error_t** error);
    int removeResourceData(const qv_resource_handle_t* handle, cu_error_t** error);
    int deleteCacheRow(const char* hostname, cu_error_t** error);
    void scheduleTableSync();
    static void tableSync(void* rccp);
    /* The pending write-back run now (stop, a severe asynchronous error). */
    void flushTableSync();
    void removeTableSyncOp();
    void resetTableSyncOp() { itsTableSync.forget(); }

    /* The distributed information set up ("InitDRMCInfo"); retried 20 s
     * (scaled) after a failure. */
    static void initializeDistributedVIZInfo(void* rccp);
    void scheduleDRMCUpdate();

    /* ---- the nodes' power status ---- */

    /* "PowerStatusEventReg" (regLocalVIZEvent) `seconds` (scaled) from now
     * on the main scheduler. */
    void scheduleLocalVIZEventReg(double seconds);
    /* Off the console: registers for PowerStatus changes of Zyb.NodeHwCtrl
     * on a local session, dispatched by its own thread; again 30 s later
     * on a failure. */
    static void regLocalVIZEvent(void* rccp);
    /* The node with the host name gets the power status (reported when it
     * changes); caller holds the class lock. */
    void setPowerStatus(const char* hostname, uint32_t status);
    /* The Hostname of every row, in table order. */
    std::vector<std::string> readHostList();
    /* One entry {host name, LParID*HWModel*HWSerialNum, 127} per row with
     * all three partition values. */
    std::vector<PartitionEntry> getPartitionInfo();
    /* "NodePowerStatusUpdate" on the partition scheduler, the power-status
     * interval (minutes, scaled) from now. */
    void schedulePowerStatusUpdates();
    static void nodePowerStatusUpdate(void* rccp);
    /* The partition status told these hosts' partitions changed: each
     * node reports its PowerStatus. */
    void PowerStatusChangeCB(const std::vector<std::string>& hostnames);
    /* A host's partition is inactive or gone: the node goes unless its
     * Status says it is reachable. */
    void PartitionDeleteCB(const char* hostname);
    PartitionStatus& partitionStatus() { return itsPartitionStatus; }

    /* Writes one attribute of a node's row directly (the class's own
     * changes), reported through the node; caller holds the class lock. */
    void writeNodeAttr(ManagedNodeRcp* rcp, int id, qv_value_t value, qv_data_type_t type);

    telk_rmf::RMCachedTable* getTable() { return itsTable; }
    NodeVIZIface* getVIZIface() { return itsVIZIface; }
    DmsCtrlRccp* getDmsCtrl() { return itsDmsCtrl; }
    VIVIDRmcp* getVividRmcp();
    telk_rmf::RMSchedule* getScheduler() { return itsScheduler; }
    bool onConsole() const { return itsOnConsole; }
    /* The node-group class told of the nodes' changes (null: none); a
     * call under way ends before this returns. */
    void attachGroups(NodeGroupRccp* groups);
    /* The look-ups' reader lock, taken exclusively by the table writers. */
    std::shared_mutex& lookupLock() { return itsLookupLock; }

    /* The distributed session and its registration (the session code owns
     * them). */
    void* itsDistSession = nullptr;
    uint64_t itsDistRegistration = 0;

  private:
    /* The management-server sessions, after the table is sent: true when
     * they are up (or there is nothing to set up). */
    bool startManagementSessions();
    void stopManagementSessions();
    /* Construction steps of the power status: the registration off the
     * console, the partitions on it; and their end. */
    void startPowerStatus();
    void stopPowerStatus();
    /* The node of an indexed handle, reserved (caller holds the reader lock). */
    ManagedNodeRcp* reserveIndexed(const qv_resource_handle_t* handle);
    /* A node's entry added under its resolved names (none: no entry, 0). */
    int enterNode(const char* routine, uint64_t id, const char* hostname);
    /* A node created, changed, renamed (old and new name) or removed (old
     * name alone), told to the node groups. */
    void nodeCreated();
    void nodeChanged(const char* oldHostname, const char* newHostname);
    void nodeRemoved(const char* hostname);

    telk_rmf::RMCachedTable* itsTable = nullptr;
    telk_rmf::RMMonitor* itsMonitor = nullptr;
    telk_rmf::RMSchedule* itsScheduler = nullptr;
    DmsCtrlRccp* itsDmsCtrl = nullptr;
    NodeVIZIface* itsVIZIface = nullptr;
    PendingOp itsTableSync;
    void* itsInitDRMCOp = nullptr;
    std::mutex itsOpLock; /* the set-up's token */
    std::shared_mutex itsLookupLock;
    NodeIndex itsIndex; /* under itsLookupLock */
    std::shared_mutex itsGroupsLock;
    NodeGroupRccp* itsGroups = nullptr; /* under itsGroupsLock */
    bool itsOnConsole = false;
    PartitionStatus itsPartitionStatus;
    telk_rmf::RMSchedule* itsPartitionScheduler = nullptr; /* console only */
    unsigned itsPowerInterval = 5;                         /* minutes */

    friend class ManagedNodeRcp;
};

class ManagedNodeRcp : public rmshell::StdRcp {
  public:
    ManagedNodeRcp(const qv_resource_handle_t* handle, ManagedNodeRccp* rccp, unsigned int variety);
    ~ManagedNodeRcp() override;

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    void invokeAction(telk_rmf::RMActionResponse* resp, int actionId,
                      qv_structured_data_t* data) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    ManagedNodeRccp* getRccp() { return static_cast<ManagedNodeRccp*>(telk_rmf::RMRcp::getRccp()); }

    /* Copies the caller frees, or null. */
    char* getHostName();
    char* getMode();
    /* The value of any attribute as a value word (a string is a copy). */
    qv_value_t getAttrValue(int id);
    uint64_t getHostUniversalId();
    uint32_t getAllowManageReqFlag();
    uint32_t getStatus() const { return itsStatus; }
    /* Off the console the stored value; on it the partition's state (127
     * when the partition status has no entry for the node). */
    uint32_t getPowerStatus();

    /* All-or-nothing change; 0, or -1 with *error. */
    int updateAttributeValues(rm_attribute_value_t* values, unsigned int count, cu_error_t** error);
    void attrValChngNotification(qv_value_t value, int id);
    void setHeartbeat(uint32_t status);
    void setPowerStatus(uint32_t status);
    /* On the console: the node's partition registered with the partition
     * status when Hostname, HWModel, HWSerialNum and LParID are all set,
     * and its PowerStatus reported. */
    void addPartitionEntry();
    /* On the console, after a write that named any of those attributes:
     * the entry under the old host name replaced. */
    void partitionChanged(const std::string& oldHostname,
                          const std::vector<rm_attribute_value_t>& written);
    void resetChangedAttributes();
    void syncData(telk_rmf::RMActionResponse* resp, int actionId, qv_structured_data_t* input);

  private:
    /* One set value's error, null when it may be written; `partition`,
     * `mode` and `newHostname` follow what it changes. */
    cu_error_t* checkValue(const rm_attribute_value_t& v, const char* routine,
                           rmshell::SeenSet& seen, const qv_value_t* current, bool& renamed);
    /* Writes the accepted values; 0, or -1 with *error. */
    int writeValues(std::vector<rm_attribute_value_t>& write, cu_error_t** error,
                    std::string& oldHostname, bool& renamed);
    void afterWrite(const std::string& oldHostname, bool renamed, const char* newHostname);
    void reportChange(const std::vector<rm_attribute_value_t>& written);

    uint32_t itsConfigChanged = 0;
    qv_array_t* itsChangedAttributes = nullptr;
    uint32_t itsStatus = kStatusUnknown;
    uint32_t itsPowerStatus = kStatusUnknown;
};

telk_rmf::RMRccp* initManagedNode(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

}  // namespace vivid

#endif
