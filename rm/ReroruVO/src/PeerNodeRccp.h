// The class control point of "Zyb.PeerNode": the nodes of the domain online
// on this node, one resource per node.  It owns the class and resource
// tables in the domain's registry tree, keeps the class attributes the rest
// of the daemon reads (node-number counters, the committed product version,
// the operational-quorum settings), answers the hub's class operations,
// applies committed changes of the class, and offers the node lookups, the
// node id map and the node lists.  Outside a domain the class is empty and
// every operation that needs a domain answers 2632-012.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DomainModel.h"
#include "NetworkInterfaceRccp.h"
#include "VersionGates.h"
#include "qv/within.h"
#include "rmac/RMACCallbacks.h"
#include "rmf/RMClasses.h"
#include "rmf/RMValues.h"

class ReroruVORmcp;
class PeerNodeRccp;
class VIZTargetVector;

// The class definition (also an object of the domain's journal).
extern telk_rmf::RMClassDef peerNodeClassDef;
// Its persistent resource attributes, as the shared attribute answers read
// them.
struct ResourceAttrTable;
extern const ResourceAttrTable kPeerNodeAttrTable;

// Class attribute ids.
enum PeerNodeClassAttr : int {
    kPnVariety = 0,
    kPnMaxNodeNumAllocated = 1,
    kPnLastNodeNumAssigned = 2,
    kPnCommittedTelkVersion = 3,
    kPnActiveVersionChanging = 4,
    kPnOpQuorumOverride = 5,
    kPnCritRsrcProtMethod = 6,
    kPnOpQuorumTieBreaker = 7
};
inline constexpr int kPnClassAttrs = 8;
inline constexpr int kPnDynClassAttrs = 3;

// Resource attribute ids.
enum PeerNodeResourceAttr : int {
    kPnrName = 0,
    kPnrResourceHandle = 1,
    kPnrVariety = 2,
    kPnrNodeList = 3,
    kPnrNodeIDs = 4,
    kPnrTelkVersion = 5,
    kPnrClassVersions = 6,
    kPnrPublicKey = 7,
    kPnrNodeNames = 8,
    kPnrCritRsrcProtMethod = 9
};
inline constexpr int kPnResourceAttrs = 10;

// The product version the operational-quorum attributes need.
inline constexpr uint32_t kOpQuorumVersion = gateVersion(kGateQuorumSettings);
inline constexpr const char* kOpQuorumVersionText = gateVersionText(kGateQuorumSettings);

// One node of a node id map; the name is an owned copy (none allowed).
struct NodeIdMapEntry {
    uint64_t nodeId;
    uint32_t nodeNumber;
    char* nodeName;
};

// One allocation: the header and `capacity` entries, sorted ascending by
// node id (equal ids in insertion order).
struct NodeIdMap {
    uint32_t count;
    uint32_t capacity;
    NodeIdMapEntry entries[1];
};

// A node change the hub's node table takes when the update commits.
struct NodeChange {
    int operation;  // kNodeTableAdd or kNodeTableDelete
    uint64_t nodeId;
    uint32_t nodeNumber;
    std::vector<std::string> hostNames;
};

// A peer-node resource: the node's number, id, name, variety and its own
// critical-resource protection method (0: the class's applies).
class PeerNodeRcp : public telk_rmf::RMRcp, public PeerNodeResource {
  public:
    PeerNodeRcp(const qv_resource_handle_t* handle, PeerNodeRccp* rccp, uint32_t nodeNumber,
                uint64_t nodeId, const char* name, uint32_t critRsrcProtMethod, uint32_t variety);
    ~PeerNodeRcp() override;

    uint32_t getNodeNumber() const { return itsNodeNumber; }
    uint64_t getNodeId() const { return itsNodeId; }
    // A committed change of Name gives a new text; the texts held before
    // stay with the resource, so that a reader's pointer stays valid.
    const char* getName() const { return itsName.load(); }
    uint32_t getCritRsrcProtMethod() const { return itsCritRsrcProtMethod; }
    // A member of the configuration group whose hub is connected.
    bool isAvailable();

    // The persistent attributes of the node's row (PeerNodeResource.cpp):
    // a repeated id of a get is answered at each place; a set (Name, with
    // the node-name rules, and CritRsrcProtMethod from 2.3.0.10 on) goes
    // to every node as one versioned update.
    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    void enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                             unsigned int count) override;
    void disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                              unsigned int count) override;
    void reportPersAttributeValues(int* ids, unsigned int count,
                                   telk_rmf::RMAttributeValueResponse* resp) override;
    // Starts the node in the domain (StartNode to it); 2632-020 when it is
    // online already.
    void online(telk_rmf::RMSimpleResponse* resp, unsigned long long* nodeIds, unsigned int count,
                qv_structured_data_t* options) override;
    // Changes run on the leader; notifications and monitoring of another
    // node of a 2.3.0.10 domain on that node while it is available.
    unsigned long long getTargetNodeId(telk_rmf::RMResourceOps op) override;
    // New host names join the hub's node-table changes of the update.
    void chgResourceApplied(rm_attribute_value_t* values, unsigned int count,
                            qv_structured_data_t* options) override;

    // The node's operational state follows from the provider's node-state
    // table and host membership, which the resource reads when asked; it
    // keeps none of its own.
    void updateOpState() override;
    NodeList* getNodeList(unsigned int flags) override;
    int getOpState() const { return itsOpState; }
    // A new state is reported; another node that comes online takes the
    // monitoring of its resource and interfaces (moveMonitoring).
    void setOpState(int state);
    void moveMonitoring();
    uint32_t getCritRsrcState();
    // CritRsrcActive reported anew (its value read, not the argument).
    void setCritRsrcState(uint32_t active);
    // OpState (0), ConfigChanged (1) and CritRsrcActive (2), monitored and
    // reported (PeerNodeResource.cpp).
    void startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                      rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                     unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;
    // Stops the node in the domain: "StopNodeRequest" (with input {1}
    // "StopNodeRequest_Force") and the payload "NUMBER-NAME"; nothing for an
    // offline node.
    void offline(telk_rmf::RMSimpleResponse* resp, rm_offline_opts_t option,
                 qv_structured_data_t* input) override;
    // Reports pending offline, then offline; nothing else.
    void reset(telk_rmf::RMSimpleResponse* resp, qv_structured_data_t* input) override;
    // A committed TelkVersion marks the domain as running mixed versions
    // when it differs from the active one, and becomes the class's
    // recorded local version on the local node; a committed PublicKey
    // renews the node's trusted-host records, a changed CritRsrcProtMethod
    // re-evaluates the operational quorum, a new Name is the node's name.
    void chgResourceCommitted(rm_attribute_value_t* values, unsigned int count,
                              qv_structured_data_t* options) override;

  private:
    // A committed TelkVersion of the node (NodeVersion.cpp).
    void versionCommitted(const char* version);

    std::atomic<int> itsOpState{2};
    uint32_t itsNodeNumber;
    uint64_t itsNodeId;
    std::mutex itsNameLock;
    std::vector<std::unique_ptr<std::string>> itsNames;
    std::atomic<const char*> itsName;
    std::atomic<uint32_t> itsCritRsrcProtMethod;
};

class PeerNodeRccp : public telk_rmf::RMRccp, public PeerNodeClass {
  public:
    PeerNodeRccp(const char* className, rm_object_type_t type, ReroruVORmcp* rmcp);
    ~PeerNodeRccp() override;

    telk_rmf::RMBaseTable* getClassTable() override { return itsClassTable; }
    telk_rmf::RMMonitor* getMonitor() override { return nullptr; }
    // The version update reads the current domain and the node's points:
    // it ends (and none is scheduled again) before the manager's stop
    // frees any class's control points.
    void stopOwnThreads() override;
    telk_rmf::RMRcp* createRCP(qv_resource_handle_t* handle, rm_attribute_value_t* values,
                               unsigned int count) override;
    void enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) override;
    void enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                  char* selectString) override;
    void validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                 qv_resource_handle_t* handles, unsigned int count) override;
    // Adding and removing nodes (PeerNodeAdd.cpp), under the daemon's write
    // lock on the group leader: a define numbers, harvests and checks the
    // new nodes, sends them to the domain with their interfaces and seeds
    // them; an undefine removes offline nodes from themselves and then from
    // the domain.
    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;
    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* data) override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;
    void getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                 unsigned int count) override;
    void setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                 rm_attribute_value_t* values, unsigned int count) override;
    void enablePersClassAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                          unsigned int count) override;
    void disablePersClassAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                           unsigned int count) override;
    void reportPersAttributeValues(int* ids, unsigned int count,
                                   telk_rmf::RMAttributeValueResponse* resp) override;
    void startMonitoringClassAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                   rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringClassAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                  unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;
    unsigned long long getTargetNodeId(telk_rmf::RMClassOps op) override;

    void newResourceApplied(qv_resource_handle_t* handle, rm_attribute_value_t* values,
                            unsigned int count, qv_structured_data_t* options) override;
    void newResourceCommitted(qv_resource_handle_t* handle, rm_attribute_value_t* values,
                              unsigned int count, qv_structured_data_t* options) override;
    void newResourceAborted(qv_resource_handle_t*, rm_attribute_value_t*, unsigned int,
                            qv_structured_data_t*) override {}
    void delResourceApplied(qv_resource_handle_t* handle, qv_structured_data_t* options) override;
    void delResourceCommitted(qv_resource_handle_t* handle, qv_structured_data_t* options) override;
    void delResourceAborted(qv_resource_handle_t*, qv_structured_data_t*) override {}
    void chgClassApplied(rm_attribute_value_t* values, unsigned int count,
                         qv_structured_data_t* options) override;
    void chgClassCommitted(rm_attribute_value_t* values, unsigned int count,
                           qv_structured_data_t* options) override;
    void chgClassAborted(rm_attribute_value_t* values, unsigned int count,
                         qv_structured_data_t* options) override;

    // PeerNodeClass.
    int getNumNodes() override { return itsNumNodes; }
    PeerNodeResource* findRcpByNodeNumber(int nodeNumber) override;
    uint32_t getCommittedTelkVersionNum() override { return itsCommittedVersionNum; }

    PeerNodeRcp* findNodeByNumber(uint32_t nodeNumber);
    PeerNodeRcp* findRcpByNodeId(uint64_t nodeId);
    PeerNodeRcp* findRcpByName(const char* name);

    ReroruVORmcp* getPeerRmcp() const { return itsRmcp; }
    telk_rmf::RMBaseTable* getTable() const { return itsResourceTable; }
    uint32_t getMaxNodeNumAllocated() const { return itsMaxNodeNumAllocated; }
    uint32_t getMaxNodeNumAssigned() const { return itsLastNodeNumAssigned; }
    int isActiveVersionChanging() const { return itsActiveVersionChanging; }
    const char* getCommittedTelkVersion() const { return itsCommittedVersion; }
    int getOpQuorumOverride() const { return itsOpQuorumOverride; }
    // A copy: the group commit thread replaces the name while the quorum,
    // the tie's resolution and the tie-breaker class read it.  Empty when
    // none is named.
    std::string getOpQuorumTieBreaker() const;
    int getCritRsrcProtMethod() const { return itsCritRsrcProtMethod; }

    // The node changes of the update being applied, taken by the hub's
    // node table at commit; cleared by freeNodeChanges.
    std::vector<NodeChange> getNodeChanges();
    void freeNodeChanges();
    void addNodeChange(NodeChange change);

    // Node id maps (static: any registry tree).
    static NodeIdMap* getNodeIdMap(telk_rmf::RMTree* tree, uint32_t extra, NodeIdMap** map,
                                   int withNames);
    static void freeNodeIdMap(NodeIdMap* map);
    static int insNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId, uint32_t nodeNumber,
                                 const char* name);
    static void rmNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId);
    static uint32_t lookupNodeNumber(const NodeIdMap* map, uint64_t nodeId);
    static const char* lookupNodeName(const NodeIdMap* map, uint64_t nodeId);

    // Node lists: the rows of "/Zyb/PeerNode/Resources" of the tree (all,
    // or those the selection picks) with the NodeListFlag columns.
    static NodeList* getNodeList(unsigned int flags, telk_rmf::RMTree* tree, const char* selection);
    static NodeList* getNodeList(unsigned int flags, telk_rmf::RMTree* tree, uint64_t nodeId);

    // The process's peer-node class control point, none outside a domain.
    static PeerNodeRccp* current();

    // A new node's resource recorded in `verUpd` (Name, NodeList, NodeIDs,
    // ResourceHandle, TelkVersion, PublicKey, NodeNames; empty values for
    // none), and the node-number counters (PeerNodeAdd.cpp).
    static void addNode(telk_rmf::RMVerUpd* verUpd, const char* name,
                        const qv_resource_handle_t* handle, uint64_t nodeId, uint32_t nodeNumber,
                        const char* version, const qv_binary_t* publicKey,
                        const qv_array_t* hostNames);
    static void updNodeNumberInfo(telk_rmf::RMVerUpd* verUpd, uint32_t maxAllocated,
                                  uint32_t lastAssigned);
    // A node's resource removed in `verUpd`.
    static void removeNode(telk_rmf::RMVerUpd* verUpd, const qv_resource_handle_t* handle);
    // Gives every target without a node number a free one (2632-073 thrown
    // when a wanted number is in use or none is left below 2047) and
    // records the counters in `verUpd`.
    void assignNewNodeNumbers(telk_rmf::RMVerUpd* verUpd, VIZTargetVector* targets);
    // Marks each record of `interfaces` removed (change flags 2) and moves
    // it to the front of `*removals`.
    static void addNetIfRemovalList(NetIfInfo* interfaces, NetIfInfo** removals);
    // "NodeIDs=={0x...}": the interface rows of node `nodeId`.
    static void buildNodeIdSelectString(char* buffer, size_t size, uint64_t nodeId);

    // The local node's record of its installed product version
    // (NodeVersion.cpp).  "UpdNodeVersion" runs doVersionUpd that far
    // ahead (scaled); it repeats every 10 s while the committed record of
    // the local node differs from the installed version.  The leader's
    // answer is waited for one retry period (scaled) at most: past it the
    // attempt counts as failed.
    void schedVersionUpd(int seconds, int microseconds);
    void unschedVersionUpd();
    void doVersionUpd();
    // A new TelkVersion of node `nodeId` sent to the domain (nothing for a
    // node without resource); failures throw.
    void updateVersion(uint64_t nodeId, const char* version);
    int isVersionCompat(uint32_t version);
    // The committed TelkVersion of the local node; false while none came.
    void setLocalVersion(const char* version);
    bool getLocalVersion(std::string* version);

  private:
    void release();
    void stopVersionUpd();
    void readClassRow();
    void loadResources();
    void updateVersionAction(int actionId, qv_structured_data_t* input,
                             telk_rmf::RMActionResponse* resp);
    void answerOnce(telk_rmf::RMAttributeIdResponse* resp, int id, cu_error_t* err);

    telk_rmf::RMBaseTable* itsClassTable = nullptr;
    telk_rmf::RMBaseTable* itsResourceTable = nullptr;
    ReroruVORmcp* itsRmcp;
    telk_rmf::RMTree* itsTree = nullptr;
    std::atomic<int> itsNumNodes{0};
    uint32_t itsMaxNodeNumAllocated = 0;
    uint32_t itsLastNodeNumAssigned = 0;
    char* itsCommittedVersion = nullptr;
    uint32_t itsCommittedVersionNum = 0;
    mutable std::mutex itsTieBreakerLock;  // a leaf: held only to copy or swap the name
    std::string itsTieBreaker;
    uint8_t itsActiveVersionChanging = 0;
    uint8_t itsCritRsrcProtMethod = 0;
    uint8_t itsOpQuorumOverride = 0;
    std::mutex itsVersionLock;
    void* itsVersionUpdOp = nullptr;
    bool itsVersionClosing = false;
    bool itsHaveLocalVersion = false;
    std::string itsLocalVersion;
    bool itsLocalBehind = false;
    std::mutex itsChangesLock;
    std::vector<NodeChange> itsNodeChanges;
    uint8_t itsMonitored = 0;
    uint8_t itsNotified = 0;
};

// ------------------------------------------------------- node numbers
inline constexpr uint32_t kHighestNodeNumber = 2047;
// Numbers given automatically stay below the highest one.
inline constexpr uint32_t kHighestAutoNodeNumber = 2046;
// The counters a number assignment leaves.
struct NodeNumberCounters {
    uint32_t maxAllocated;
    uint32_t lastAssigned;
};
// The assignment itself: `numbers` holds the wanted number of each new
// node (0: one is to be given) and gets the given ones; `inUse` the
// numbers of the domain's nodes (numbers outside 1..2047 are passed over).
// False, and `numbers` partly given, when a wanted number is in use or no
// number is left for a node.
bool planNodeNumbers(uint32_t maxAllocated, uint32_t lastAssigned,
                     const std::vector<uint32_t>& inUse, std::vector<uint32_t>* numbers,
                     NodeNumberCounters* counters);

// ------------------------------------------------------- version update
// `now` plus the seconds and microseconds, the nanoseconds kept below one
// second.
struct timespec versionUpdTime(struct timespec now, int seconds, int microseconds);
// The checks of an UpdateTelkVersion input (a 64-bit node id, then a
// version text a.b.c.d of parts up to 255): none, or 2632-010.
cu_error_t* checkUpdateVersionInput(const qv_structured_data_t* input);
// Whether a node at `version` may join a domain whose committed version is
// `committed`: not older, or equivalent.
bool versionCompatible(uint32_t version, uint32_t committed);
// The version update's ask of the leader is bounded (qv/within.h): an
// answer that never comes must not hold the scheduler thread, and with it
// every later attempt.
using qv::runWithin;

// The answer of the leader's UpdateTelkVersion: the VIZ error as 2632-078
// (error id 32).
class UpdVersionCB : public UpdIpCfgCB {
  public:
    UpdVersionCB() : UpdIpCfgCB(32) {}
};

// ------------------------------------------------------- peer-node state
// A node's operational state from the group's view of it: `current` the
// state it has, the domain's active version number `active`.
int peerNodeOpState(int current, bool hostMember, bool member, bool vizConnected, uint32_t active);
// The payload of a stop request, "NUMBER-NAME" without a terminating zero;
// false when it would not fit 511 bytes.
bool stopNodePayload(uint32_t nodeNumber, const char* name, std::string* out);
