// A "Zyb.PeerDomain" resource: one peer domain defined on this node, made by
// the class control point from its resource table at start-up and by a
// define or InitConfig.  It serves the domain's persistent attributes from
// that table and its dynamic ones (operational state, the configuration
// changed mark, the operational-quorum state), and lends the domain's
// versioned-update object.  Online, offline and reset are its control
// operations: online finds the domain's newest configuration through the
// propagation, tells the other nodes to start and runs the online sequence
// on the state-change thread; while it is the domain the node is online in
// it is the current domain (pCurrentDomain).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CurrentDomain.h"
#include "DomainModel.h"

// A class that defines coordination actions: bit 0 of the mask
// "configCoordination", bit 1 "configCoordinationAll"; its class
// properties.
struct ClassWithAction {
    uint32_t mask;
    uint32_t properties;
    std::string name;
};
inline constexpr uint32_t kClassSubdivided = 0x2000;
inline constexpr uint32_t kClassGlobalized = 0x8000;
// Whether a round asks the class, and whether it asks the local node only.
bool coordinationAsks(const ClassWithAction& c, bool originator);
inline bool coordinationLocalOnly(const ClassWithAction& c) {
    return (c.properties & kClassSubdivided) != 0;
}
// Whether the end of a migration from `active` to `committed` is announced
// to group services ("complete VERSION", request 783), and whether the
// leader's proposal of a migration to `committed` brings the predefined
// tie-breakers.
bool migrationAnnounced(uint32_t active, uint32_t committed);
bool migrationBringsTieBreakers(uint32_t committed);
// The mask of a class from its class actions' names.
uint32_t coordinationMask(const char* const* actionNames, unsigned int count);
#include "rmf/RMClasses.h"
#include "rmf/RMValues.h"
#include "telk_base/CRunnable.h"

namespace telk_rmf {
class RMErrorList;
class RMVerUpd;
}  // namespace telk_rmf

class HubNodeTable;
class PeerDomainRccp;
class PeerNodeRccp;
class RemoteDomain;
class Propagation;
class StateChangeThread;
class VIZTargetVector;
struct NetIfInfo;
struct NodeIdMap;

// The class definition of "Zyb.PeerDomain" (also what a define checks its
// values against).
extern telk_rmf::RMClassDef peerDomainClassDef;

// Persistent class attribute ids.
enum PeerDomainClassAttr : int { kPdcVariety = 0, kPdcOnlineDomain = 1 };
inline constexpr int kPdClassAttrs = 2;
// Dynamic class attribute ids (quantum: each report carries 1).
enum PeerDomainClassDynAttr : int {
    kPdcResourceDefined = 0,
    kPdcResourceUndefined = 1,
    kPdcConfigChanged = 2
};
inline constexpr int kPdDynClassAttrs = 3;

// Persistent resource attribute ids.
enum PeerDomainResourceAttr : int {
    kPdName = 0,
    kPdResourceHandle = 1,
    kPdVariety = 2,
    kPdTelkActiveVersion = 3,
    kPdMixedVersions = 4,
    kPdTSPort = 5,
    kPdGSPort = 6,
    kPdVIZPort = 7,
    kPdResourceClasses = 8
};
inline constexpr int kPdResourceAttrs = 9;
// Dynamic resource attribute ids.
enum PeerDomainDynAttr : int { kPdOpState = 0, kPdConfigChanged = 1, kPdOpQuorumState = 2 };
inline constexpr int kPdDynResourceAttrs = 3;

// The class actions, by id.
enum PeerDomainAction : int {
    kActPropagateConfig = 0,
    kActGetConfigDeltas = 1,
    kActInformConfigDeltas = 2,
    kActHarvest = 3,
    kActInitConfig = 4,
    kActRemoveConfig = 5,
    kActStartNode = 6,
    kActTestNetConnectivity = 7,
    kActInformCritRsrc = 8,
    kActCompleteMigration = 9,
    kActResolveOpQuorumTie = 10,
    kActGetDomainState = 11
};
inline constexpr int kPdActions = 12;

// The registry tables of the class, in the node-local tree.
inline constexpr const char* kPdClassTable = "/Zyb/PeerDomain/Class";
inline constexpr const char* kPdResourceTable = "/Zyb/PeerDomain/Resources";

// Default ports of a define that names none.
inline constexpr uint32_t kDefaultGroupPort = 12348;
inline constexpr uint32_t kDefaultVIZPort = 657;

class PeerDomainRcp : public telk_rmf::RMRcp, public DefinedDomain, public CurrentDomain {
  public:
    // The framework adds it to the class.  The names are copied (a failed copy
    // throws telk_rmf::RMOperError "strdup"); activeVersion may be none.
    PeerDomainRcp(const qv_resource_handle_t* handle, const char* name, PeerDomainRccp* rccp,
                  uint32_t tsPort, uint32_t gsPort, uint32_t vizPort, const char* activeVersion,
                  uint32_t mixedVersions, uint32_t variety);
    // Gives back the versioned-update object however often it is lent.
    ~PeerDomainRcp() override;
    PeerDomainRcp(const PeerDomainRcp&) = delete;
    PeerDomainRcp& operator=(const PeerDomainRcp&) = delete;

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                             unsigned int count) override;
    void disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                              unsigned int count) override;
    void reportPersAttributeValues(int* ids, unsigned int count,
                                   telk_rmf::RMAttributeValueResponse* resp) override;
    void startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                      rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                     unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;
    // Name, TSPort and GSPort only, and only while the domain is offline
    // here, with the define's checks; a Name change renames the domain's
    // link and clusters line too.
    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;

    // The control operations.  Options of online: two QV_UINT32 elements,
    // the propagation's end criterion (0, 1, 2 or 3: force the local
    // configuration) and its time limit; of offline: one QV_UINT32 of 1
    // (force).
    void online(telk_rmf::RMSimpleResponse* resp, unsigned long long* nodeIds, unsigned int count,
                qv_structured_data_t* options) override;
    void offline(telk_rmf::RMSimpleResponse* resp, rm_offline_opts_t option,
                 qv_structured_data_t* options) override;
    void reset(telk_rmf::RMSimpleResponse* resp, qv_structured_data_t* options) override;

    // Local state changes on the class's state-change thread: online with
    // the thread given (none: reserved here, 2632-021 when busy), offline
    // (with removeDomain the definition is removed afterwards, also from
    // `targets`, taken over).
    void onlineNode(StateChangeThread* thread);
    void offlineNode(int removeDomain, VIZTargetVector* targets) override;

    // The committed configuration version; with the domain's interface
    // records (the caller frees the list with freeNetIfInfo).
    uint64_t getConfigVersion() override;
    void getConfigInfo(uint64_t* version, NetIfInfo** list);

    // The name (empty when not known; a copy, so that a map dropped
    // meanwhile cannot take it away) and number (-1) of a node of the
    // domain; the map they are read from outside the online domain is
    // built once and dropped by invalidateNodeNameMap.
    std::string getNodeName(uint64_t nodeId);
    int getNodeNumber(uint64_t nodeId);
    void invalidateNodeNameMap() override;
    void startPeerNode(const char* name, uint64_t nodeId, telk_rmf::RMErrorList* errors) override;

    Propagation* getPropagation() { return itsPropagation; }
    // Whether an online or StartNode may be working on the domain while it
    // is still at op state 2: the class's state-change thread is reserved
    // or the domain's propagation runs.
    bool onlineUnderWay();
    // The domain as StartNode, GetConfigDeltas and InitConfig need it.
    RemoteDomain* getRemoteDomain();

    // The last resort: the online auto-start disabled, group services
    // stopped when asked, the FFDC row logged (none for -1) and the process
    // ended with `status`, which the subsystem controller restarts.
    void exitAndRestart(int status, int syslogRow, int eventType, const char* file, int line,
                        const char* version, const void* detail, int detailLength,
                        int stopGroupServices) override;

    // CurrentDomain: what the group protocol asks of the online domain.
    const char* getIdText() override { return itsIdText.c_str(); }
    int getOpState() override { return itsOpState; }
    uint32_t getTelkActiveVersionNum() override { return itsActiveVersionNum; }
    int hasCritRsrc() override;
    uint32_t configCoordinationAction(const char* domainName, uint32_t originator,
                                      uint32_t operation, const char* nodeName) override;
    // The classes that take part in configuration coordination, found
    // through the hub's definitions when the node comes online
    // (Coordination.cpp); a failed query leaves the list empty.
    void getClassesWithAction() override;
    void freeClassesWithAction() override;
    // Product-version migration (Migration.cpp).  The leader proposes the
    // end of a migration ("NewVerGblOp", every 10 s scaled) until it is
    // committed; every node then takes the completion steps.
    void setTelkActiveVersion(const char* version) override;
    void prepNewTelkVerLcl(uint32_t committedVersion) override;
    void prepNewTelkVerGbl() override;
    void schedPrepNewTelkVerGbl(int seconds);
    void unschedPrepNewTelkVerGbl() override;
    void completeTelkVersionChange() override;
    void newGroupLeader(int nodeNumber) override;
    void setOpQuorumState(int state) override;
    void haltOS() override;
    VIZTargetVector* removalTargets(const du_di_membership_t* providers) override;
    void applyNodeTableChanges(int operation) override;
    void freeNodeChanges() override;
    void genSecNodeFile() override;
    void peerNodeStateChanged(int node, int critRsrcChanged, int critRsrcActive) override;

    // The operational quorum (OpQuorum.cpp).  updateOpQuorumState takes the
    // domain lock and never waits for a tie-breaker: a tie's reservation,
    // and a release on a majority, run on the domain's quorum worker, and
    // the state decided there is broadcast ("OpQuorumBroadcast") from the
    // scheduler.  Nothing is evaluated before a whole host membership has
    // been seen since the last subscription (OpQuorumOverride excepted).
    void updateOpQuorumState() override;
    void schedReEvalOpQuorumState(int seconds) override;
    void unschedReEvalOpQuorumState() override;
    void schedOpQuorumBroadcast(uint32_t state);
    // Sends InformOpQuorumState while the domain's version has it and the
    // host membership is exactly half; a failed send throws.
    void broadcastOpQuorumState(int state) override;
    // ResolveOpQuorumTie's outcome sent now, and when that fails again every
    // 2 seconds (scaled) from the scheduler until it goes out, the tie is
    // over or the domain is no longer online.
    void broadcastTieOutcome(int state) override;
    // Critical resources.
    uint32_t updateCritRsrcOwners(const char* owner, int state) override;
    void updateCritRsrcProtection() override;
    void freeCritRsrcOwners() override;
    // The protection method in force for this node (its own, else the
    // class's), and the topology-services value last sent (0: none).
    uint32_t getCritRsrcProtMethod();
    uint8_t getProtectionInForce() const { return itsProtection; }
    int hostMembershipState() override;
    void rewriteHubNodeTables() override;
    const char* getNodeNameByNumber(int number, uint64_t* nodeId) override;
    int getTopologyPort() override { return int(itsTSPort); }
    const char* getTelkActiveVersion() override {
        return itsActiveVersion.empty() ? nullptr : itsActiveVersion.c_str();
    }

    // DefinedDomain: the journal is the versioned-update object below.
    const char* getName() override { return itsName.c_str(); }
    DomainJournal* getJournal() override;
    void relJournal() override;
    const char* getActiveVersion() override { return getTelkActiveVersion(); }
    int getMixedVersions() override { return itsMixedVersions; }
    // Stored and written to the domain's row, which a client reads.
    void setMixedVersions(int mixed) override;
    // The mark set again from the nodes' committed versions (a node of
    // another version may have left).
    void updMixedVersions() override;

    // The domain's versioned-update object (made on first use, named by
    // the domain's id text), its tree mounted while lent; every borrow is
    // paired with one relVerUpd.
    telk_rmf::RMVerUpd* getVerUpd();
    void relVerUpd();
    // The borrow the node keeps while online in the domain: taken by the
    // online sequence or a rejoin, given back by the offline sequence only
    // when one was taken (an offline of a pending domain took none).
    void borrowForOnline();
    void giveBackOnlineBorrow();

    // viz_opstate_t; a change is reported (dynamic attribute 0).
    void setOpState(int state);
    uint32_t getOpQuorumState() const;
    uint32_t getNumberOfConfigCoordClasses() const { return 0; }

    PeerDomainRccp* getRccp();
    uint32_t getTSPort() const { return itsTSPort; }
    uint32_t getGSPort() const { return itsGSPort; }
    uint32_t getVIZPort() const { return itsVIZPort; }

  private:
    // TelkActiveVersion (when `withText`) and MixedVersions written to the
    // domain's row.
    void writeVersionFields(bool withText);
    std::mutex itsNewVerLock;
    void* itsNewVerGblOp = nullptr;
    std::mutex itsCoordinationLock;
    std::vector<ClassWithAction> itsClassesWithAction;
    friend class StateChangeThread;
    friend struct QuorumCallbacks;
    // The quorum worker's jobs.
    enum QuorumJob : int { kJobEvaluate = 1, kJobReserve = 2, kJobRelease = 4 };
    void postQuorumJob(int job);
    void quorumWorker();
    void stopQuorumWorker();
    // Every scheduled operation of the quorum removed.
    void unschedQuorumOps();
    void reserveAndDecide(uint64_t generation);
    void releaseTieBreaker();
    // Under the domain lock.
    void haltOSLocked();
    void setOpQuorumStateLocked(uint32_t state);
    // Construction: a restarted daemon rejoins the domain it was online in
    // without restarting its services, or falls back to no domain and
    // starts the automatic propagation round.
    void recoverAfterRestart();
    bool rejoin();
    void fallBackAndPropagate();
    // The steps of online: the propagation (false: do not go on), the
    // removal from offline nodes with a newer configuration, StartNode on
    // the other nodes; errors into `errors`.
    bool propagateBeforeOnline(uint32_t criterion, uint32_t timeLimit,
                               telk_rmf::RMErrorList* errors);
    void removeFromNewerNodes(telk_rmf::RMErrorList* errors);
    void startOtherNodes(telk_rmf::RMErrorList* errors);
    // Whether the node's op state here is online (1): a member of the
    // domain's group with its VIZ connection up.
    bool peerNodeOnline(uint64_t nodeId);
    PeerNodeRccp* onlineNodeClass();
    // Under itsNodeIdMapLock.
    void buildNodeIdMap();

    // Read by every thread, changed by the state change and the requests.
    std::atomic<int> itsOpState{2};
    std::atomic<uint32_t> itsConfigChanged{0};
    std::atomic<uint32_t> itsOpQuorumState{1};
    std::string itsName;
    std::string itsIdText;
    std::mutex itsVerUpdLock;
    telk_rmf::RMVerUpd* itsVerUpd = nullptr;
    VerUpdJournal* itsJournal = nullptr;
    uint32_t itsVerUpdUses = 0;
    std::atomic<bool> itsOnlineBorrow{false};
    uint32_t itsTSPort;
    uint32_t itsGSPort;
    uint32_t itsVIZPort;
    std::string itsActiveVersion;
    uint32_t itsActiveVersionNum = 0;
    std::mutex itsNodeIdMapLock;
    NodeIdMap* itsNodeIdMap = nullptr;
    uint8_t itsMixedVersions = 0;
    Propagation* itsPropagation = nullptr;
    RemoteDomain* itsRemoteDomain = nullptr;
    std::mutex itsHubTableLock;
    HubNodeTable* itsHubTable = nullptr;
    std::atomic<uint8_t> itsMonitored{0};
    uint16_t itsNotified = 0;

    // The operational quorum.  Lock order: the domain lock (lockRcp), then
    // a tie-breaker's; itsQuorumSchedLock and itsWorkerLock are taken last
    // and never held around a scheduler removal or another lock.
    std::mutex itsQuorumSchedLock;
    void* itsReEvalOp = nullptr;
    void* itsBroadcastOp = nullptr;
    void* itsTieRetryOp = nullptr;
    uint32_t itsBroadcastState = 0;
    int itsTieRetryState = 0;
    // Each evaluation's number: a reservation decides only for the
    // evaluation that asked for it.
    std::atomic<uint64_t> itsEvalGeneration{0};
    uint64_t itsReserveGeneration = 0;
    std::mutex itsWorkerLock;
    std::condition_variable itsWorkerWake;
    int itsWorkerJobs = 0;
    bool itsWorkerStop = false;
    std::thread itsWorker;
    // Critical resources (under the domain lock).  The owner list's change
    // and its protection; *crossed: the node gained its first owner or lost
    // its last.
    uint32_t changeCritRsrcOwners(const char* owner, int state, bool* crossed);
    uint16_t itsOwnerCapacity = 0;
    uint16_t itsOwnerCount = 0;
    char** itsOwners = nullptr;
    std::atomic<uint8_t> itsProtection{0};
    // Taken without the domain lock, before it and before the controller
    // lock: the group provider is told of the owners one change after
    // another, each time what the list holds by then.
    std::mutex itsCritRsrcTellLock;
};

// The delay of the next evaluation after a device tie-breaker left a tie
// undecided: 2 x HeartbeatPeriod + PostReserveWaitTime + 3 seconds (5 when
// that is not positive; none given: 5).
int computeReEvalTimeInterval(TieBreakerResource* breaker);

// The one thread through which a state change of a domain runs (one per
// class control point, reserved with PeerDomainRccp::setStateChange).
class StateChangeThread final : public telk_base::CRunnable {
  public:
    explicit StateChangeThread(PeerDomainRccp* rccp);
    ~StateChangeThread();
    StateChangeThread(const StateChangeThread&) = delete;
    StateChangeThread& operator=(const StateChangeThread&) = delete;

    // Target 1 online, 2 offline of `domain` (none: the node's services
    // into the no-domain state) or 3 its rejoin after a restart (rejoined()
    // tells the outcome); clears the remove flag.
    void setTarget(int target, PeerDomainRcp* domain);
    // After going offline, also remove the definition (and from `targets`,
    // taken over).
    void setRemoveDomain(VIZTargetVector* targets);
    void* run(void* argument) override;

    int getTarget() const { return itsTarget; }
    bool rejoined() const { return itsRejoined; }

  private:
    // After the offline sequence: the definition removed here (files,
    // row, resource, security node file, VIZ told) and from the targets.
    void removeDomain();

  public:
    PeerDomainRcp* getDomain() const { return itsDomain; }

  private:
    PeerDomainRccp* itsRccp;
    int itsTarget = 2;
    PeerDomainRcp* itsDomain = nullptr;
    int itsRemoveDomain = 0;
    VIZTargetVector* itsTargets = nullptr;
    bool itsRejoined = false;
};
