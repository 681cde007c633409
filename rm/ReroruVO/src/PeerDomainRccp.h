// The class control point of "Zyb.PeerDomain": one per process
// (pPeerDomainRccp), made at start-up.  Here: the object and its control of
// the node's other services through the subsystem controller (topology
// services "qvhats", group services "qvhags", the hub "qvrmc" and the
// resource managers' group telk_rm).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PublishedPointer.h"
#include "rmf/RMClasses.h"

namespace telk_rmf {
class RMTree;
class RMErrorList;
class RMVerUpd;
}  // namespace telk_rmf

class ReroruVORmcp;
class VIZTargetVector;
class PeerDomainRcp;
class PeerNodeRcp;
class CurrentDomain;
class HarvestInfo;
class StateChangeThread;
struct CGInfo;
struct NetIfInfo;
struct NodeIdMap;
struct TelkParamsInfo;
class ThlSnapshot;

// Makes the versioned-update object of domain `id` over the domain's
// objects; the daemon's control point sets it (newDomainVerUpd).  While
// none is set a domain set-up makes no such object (traced) and hands none
// back.
using DomainVerUpdMaker = telk_rmf::RMVerUpd* (*)(const char* id);
extern DomainVerUpdMaker makeDomainVerUpd;

// One subsystem's state as the controller reports it.
struct ssStatus {
    char name[30];   // at most 29 characters
    int16_t status;  // 1 active, 2 inactive, 3 stopping, 5 warned, 6 starting, 11 inoperative
    int32_t pid;     // 0 when not known
};

// A group of subsystems is named by its name after this byte.
inline constexpr char kGroupMark = 0x01;
inline constexpr const char* kRmGroup = "\x01telk_rm";
inline constexpr const char* kOwnSubsystem = "Zyb.ReroruVO";
// Subsystem starts and stops that do not end within this long (scaled by
// QV_TIME_SCALE) fail with 2632-004.
inline constexpr double kSubsystemWaitSeconds = 600.0;
// Stops polled, and controller calls answered "no reply in time" made
// again, after this many milliseconds.
inline constexpr int kSubsystemPollMs = 100;
// A process reported stopping in more polls than this is killed.
inline constexpr int kStoppingPolls = 100;
// Stopping processes watched at a time.
inline constexpr int kStoppingSlots = 10;
// A subsystem request's text is cut to this many characters.
inline constexpr int kRequestText = 1961;

class PeerDomainRccp : public telk_rmf::RMRccp {
  public:
    PeerDomainRccp(const char* className, rm_object_type_t type, ReroruVORmcp* rmcp);
    ~PeerDomainRccp() override;
    PeerDomainRccp(const PeerDomainRccp&) = delete;
    PeerDomainRccp& operator=(const PeerDomainRccp&) = delete;

    ReroruVORmcp* getRmcp();

    // ---- the class "Zyb.PeerDomain" (PeerDomainClass.cpp): its tables in
    // the node-local tree, one PeerDomainRcp per row, the class attributes
    // and the dispatch of the twelve class actions.
    telk_rmf::RMBaseTable* getClassTable() override { return itsClassTable; }
    telk_rmf::RMBaseTable* getTable() const { return itsResourceTable; }
    telk_rmf::RMMonitor* getMonitor() override { return itsMonitor; }
    // The resource id of the no-domain configuration "IW" (text).
    const char* getIWDomainId() const { return itsIWDomainId; }
    void enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) override;
    void enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                  char* selectString) override;
    void validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                 qv_resource_handle_t* handles, unsigned int count) override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;
    void getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                 unsigned int count) override;
    void setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                 rm_attribute_value_t* values, unsigned int count) override;
    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* data) override;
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

    // The domain of that name (exact), none when not defined here.
    PeerDomainRcp* findRcpByName(const char* name);
    // The domain of that handle, none when not defined here.
    PeerDomainRcp* findDomainByHandle(const qv_resource_handle_t* handle);
    // The first domain that is online or in transition (op state neither 2
    // nor 3), none when there is none.
    PeerDomainRcp* findOnlineRcp();
    // Reports one dynamic class attribute (kPdcResourceDefined ...) when
    // it is monitored.
    void reportClassEvent(int id);

    // The state-change thread: reserved (none while another change holds
    // it; the thread's previous run has ended when it is returned) and
    // given back.
    StateChangeThread* setStateChange();
    void clearStateChange();
    // At the resource manager's clean-up: a sequence running on the
    // state-change thread is stopped, and the thread stays reserved.
    void stopOwnThreads() override;
    int getStateChangeFlag();
    // Keeps state changes (and defines, undefines, class attribute sets)
    // from starting while a harvest runs: 1 and the class lock kept, 0
    // when the lock is busy or a state change holds the thread.
    // resumeStateChange gives the lock back.
    int suspendStateChange();
    void resumeStateChange();

    // ---- the online and offline sequences (DomainSequences.cpp), run on
    // the state-change thread.  doOnline brings this node online in
    // `domain` (reserved: 0); a failure takes the node offline, resets the
    // default-domain file to the no-domain id and passes the error on.
    // doOffline takes the node out of `domain` (none: the services into
    // the no-domain state after a restart).
    void doOnline(PeerDomainRcp* domain, int reserved);
    void doOffline(PeerDomainRcp* domain);
    // The class actions StartNode and GetDomainState (the dispatch
    // completes the response).
    void startNodeAction(int action, qv_structured_data_t* input, telk_rmf::RMActionResponse* resp);
    void getDomainStateAction(int action, qv_structured_data_t* input,
                              telk_rmf::RMActionResponse* resp);
    // What the peer-node resources tell of the sub-domain: how many are
    // online (op state 1 or 4), the smallest non-zero node number among
    // them, whether any has critical resources active.
    struct NodeScan {
        uint32_t online = 0;
        uint32_t lowestNode = 0;
        uint32_t critRsrc = 0;
    };
    // Enumeration callback over the "Zyb.PeerNode" resources (`arg` a
    // NodeScan); always continues.
    static int scanNodes(void* arg, telk_rmf::RMRcp* rcp, int last);
    // The scan over this node's peer-node resources (all zero outside a
    // domain).
    static NodeScan scanLocalNodes();
    // A peer node's operational state as the group tells it: 1 online
    // (a member whose hub is connected), 5 pending online (a member
    // without its hub), 2 offline.
    static int nodeOpState(const PeerNodeRcp* node);
    // The no-domain id ("IW" when the clusters file names none).
    const char* iwDomainId() const;

    // Action handlers of the class (each answers through `resp` for action
    // `action`; the dispatch completes the response).
    void propagationAction(int action, qv_structured_data_t* input,
                           telk_rmf::RMActionResponse* resp);
    void getConfigDeltasAction(int action, qv_structured_data_t* input,
                               telk_rmf::RMActionResponse* resp);
    void informCritRsrcAction(int action, qv_structured_data_t* input,
                              telk_rmf::RMActionResponse* resp);
    // CompleteMigration's checks and redirection; completeMigrationAction is
    // the migration itself, under the daemon's write lock.
    void completeMigration(int action, qv_structured_data_t* input,
                           telk_rmf::RMActionResponse* resp);
    void completeMigrationAction(int action, qv_structured_data_t* input,
                                 telk_rmf::RMActionResponse* resp);
    void resolveOpQuorumTieAction(int action, qv_structured_data_t* input,
                                  telk_rmf::RMActionResponse* resp);

    // The trusted host list as it was before domain `id` was seeded here,
    // kept until the domain first comes online here or goes: a
    // RemoveConfig of a seeding never used (the define or addition failed
    // on another node) takes back what the seeding trusted.
    void keepSeedTrust(const std::string& id, std::shared_ptr<ThlSnapshot> before);
    std::shared_ptr<ThlSnapshot> takeSeedTrust(const std::string& id);

  private:
    // Construction steps after the tables: the domains, the auto-start
    // marker, the leftover definitions and the start-up decision.
    void loadDomains();
    void startupDecision();

    // StartNode's fetch of the requester's newer configuration over its
    // addresses (in the order given); 2632-027 when it is not applied.
    void fetchConfigFrom(PeerDomainRcp* domain, const std::vector<const char*>& addresses);
    // The offline sequence's steps; doOffline ends the process when one
    // fails.
    void offlineSteps(PeerDomainRcp* domain);
    void releaseTables();

    telk_rmf::RMBaseTable* itsClassTable = nullptr;
    telk_rmf::RMBaseTable* itsResourceTable = nullptr;
    telk_rmf::RMMonitor* itsMonitor = nullptr;
    int itsStateChange = 0;
    StateChangeThread* itsStateChangeThread = nullptr;
    std::mutex itsSeedTrustLock;  // a leaf
    std::map<std::string, std::shared_ptr<ThlSnapshot>> itsSeedTrust;
    uint8_t itsMonitored = 0;
    uint8_t itsNotified = 0;
    char itsIWDomainId[128] = {};

  public:
    // Which of two sub-domains of the domain that found each other
    // dissolves, asked of the other node (`nodeNumber`, -1 when only its
    // IPv4 address `ipAddress`, network order, is known): 1 this one
    // stays, -1 it dissolves, 0 no decision.
    virtual int negotiateMerge(int nodeNumber, uint32_t ipAddress);
    // What the negotiation compares of each side.
    struct SubDomainState {
        uint32_t opState = 2;
        qv_resource_handle_t handle{};
        // Only of the other side: its node, looked up here by node id, is
        // in this sub-domain already.
        bool knownHereInDomain = false;
        uint32_t opQuorumState = 2;
        uint64_t configVersion = 0;
        uint32_t critRsrc = 0;
        uint32_t onlineNodes = 0;
        uint32_t lowestNode = 0;
    };
    // The comparison, the first difference deciding: 1 this side stays,
    // -1 it dissolves.
    static int compareSubDomains(const SubDomainState& here, const SubDomainState& other);

    // The process id a status entry gives: its text's for a subsystem
    // that runs (active, stopping, warned or starting), else 0.
    static int32_t entryPid(int status, const char* text, size_t size);
    // Status of each named subsystem or group (the array's `*outCount`
    // records are the caller's to free with free()); this daemon's own
    // entry is left out.
    static void getSubsystemStatus(const char* const names[], int count, ssStatus** out,
                                   int* outCount);
    // Stops the named subsystems or groups and waits until none of them
    // runs.
    static void stopSubsystems(int count, ...);
    static void stopSubsystemsV(const char* const names[], int count);
    // Starts them for `domain` ("qvhats" and "qvhags" get its name and id)
    // and waits until all are active.
    static void startSubsystems(CurrentDomain* domain, int count, ...);
    static void startSubsystemsV(CurrentDomain* domain, const char* const names[], int count);
    // Asks each to refresh.
    static void refreshSubsystems(int count, ...);
    // One subsystem-defined request with a text; *rc the subsystem's
    // answer when the request failed (0 when none came).
    static void sendReqSubsystem(const char* name, int code, const char* text, int* rc);

    // ---- network connectivity tests (PingTest.cpp)
    // The class action TestNetConnectivity: at least 2 address lists, all
    // QV_CHAR_PTR_ARRAY (else 2632-062); answers ConnectStatus, the ping
    // test's result (the dispatch completes the response).
    static void netConnectivityAction(int actionId, qv_structured_data_t* input,
                                      telk_rmf::RMActionResponse* resp);
    // 1 when every list from element 1 on answers an echo request within
    // 200 ms of the last one sent to it, each answer arriving on an
    // address of list 0 (this node's own); else 0.  Throws
    // telk_rmf::RMOperError ("qv_init_ping") when no ICMP socket opens.
    static int doCGPingTest(const qv_structured_data_t* lists);

    // ---- the node-local domain files (cfd_files.cpp).  Failures of system
    // calls throw telk_rmf::RMOperError naming the call; the rest the
    // daemon's catalogue errors.
    // A domain's tree (the 19 directories, replaced when they exist); with
    // flag 1 also the link "/var/qv/<name>", the ACL entries, the clusters
    // line and nodedef.cfg.  The name must pass the validator (2632-007); an
    // id directory the clusters file gives another name is not replaced
    // (2632-108), nor a link path that is no link.  The domain's
    // versioned-update object through makeDomainVerUpd into *out (deleted
    // at once without out).
    static void setupDomainLocal(int flag, const char* name, const qv_resource_handle_t* handle,
                                 int nodeNumber, telk_rmf::RMVerUpd** out);
    // flag 1: the domain's clusters line, directory and link
    // (cleanupDomainDefn); flag 0: the directory and the link.
    void cleanupDomainLocal(int flag, const char* name, const qv_resource_handle_t* handle);
    static void cleanupDomainLocal(int flag, const char* name, const qv_resource_handle_t* handle,
                                   telk_rmf::RMTree* noDomainTree);
    // The clusters line "<id> <name>" (an equal one replaced).
    static void addDomainDefn(const char* name, const char* id);
    // Domain `id` renamed from `oldName` to `newName`: the link
    // "/var/qv/<newName>" made (a path there that is no link refused), the
    // clusters line of the id renamed, the old link removed.
    static void renameDomainDefn(const char* oldName, const char* newName, const char* id);
    // Removes the clusters lines of `id` and of the names no peer-domain
    // resource of the no-domain tree has (none: only the latter), with their
    // directories and links.  When that tree or its table cannot be read,
    // only the line of `id` goes (none: nothing; traced).  "IW" lines and
    // ids of other kinds of cluster stay.
    void cleanupDomainDefn(const char* id);
    static void cleanupDomainDefn(const char* id, telk_rmf::RMTree* noDomainTree);
    // 1 when the clusters file holds a cluster of another kind, else 0.
    static int checkForForeignDomainDefn();
    // The no-domain id of the clusters file into `buffer` (empty when none).
    static void findIWDomainId(char* buffer, size_t size = 128);
    // The names of the "Zyb.PeerDomain" resources of `tree`; false when the
    // tree or its table cannot be read.
    static bool readDomainNames(telk_rmf::RMTree* tree, std::set<std::string>* names);

    // ---- remote node operations (CGConnectivity.cpp)
    // 1 when every subnet of group `a` reaches every subnet of group `b`
    // (ICMP from this node for its own subnet, TestNetConnectivity on a
    // node of each other subnet, contacted on its addresses in
    // `interfaces`), else 0.  Failures of the remote tests throw.
    static int doCGConnectivityTest(CGInfo* a, CGInfo* b, NetIfInfo* interfaces);

    // The current-domain and default-domain files: the word of the file
    // (an owned copy, free()), and the file written with `id` ("IW" when
    // none or empty).
    static void readDomainFile(const char* path, char** out);
    static void changeDomainFile(const char* path, const char* id);

    static void enableAutoStart();
    static void disableAutoStart();
    static void enableOnlineAutoStart();
    static void disableOnlineAutoStart();

    // The ACL entries the domain's daemons need, then the hub asked to read
    // the file again.
    static void updateACLFile();
    // The rewrite alone: 1 when the file was rewritten, 0 when it already
    // held the entries.
    static int rewriteACLFile();

    // The hub's class-definition database of domain `id` built again by
    // classdbgen (2632-063 and the old one kept when it fails).
    static void rebuildRMCcdb(const char* id);

    // The topology update of domain `name` (id text `id`; this node's
    // number, topology services' port) on the records of `tree`: the
    // interface and group changes merged (both lists taken over, none
    // allowed), the resulting records recorded in `update`, the input files
    // of topology services written and the builder's machine list recorded.
    // Node numbers come from `map` (none: read from `tree`), the product
    // parameters from `parameters` (none: read from `tree`).  Failures throw;
    // the change lists are freed then.
    static void updateTopologyConfig(telk_rmf::RMVerUpd* update, const char* name, const char* id,
                                     int localNodeNumber, int tsPort, const NodeIdMap* map,
                                     telk_rmf::RMTree* tree, NetIfInfo** interfaceChanges,
                                     CGInfo** groupChanges, const TelkParamsInfo* parameters);

    // ---- domain creation and removal (DomainCreate.cpp)
    // The class's define and undefine of a domain, under the class lock.
    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;
    // Resolves the targets' names (unresolvable ones are recorded and
    // dropped) and puts the keys their nodes give to an unauthenticated
    // query into the trusted host list under those nodes' names only.
    void prepTargets(VIZTargetVector* targets, int force);
    // Each interface of a harvested node whose address a later one of its
    // own repeats: 2632-076 under the node's name (the node is kept).
    static void recordOwnDuplicates(HarvestInfo* target, telk_rmf::RMErrorList* problems);
    // The harvest, seed and removal of a domain on every enabled target at
    // once; results stay in the targets, errors in the vector.
    void harvestRemoteNodes(const char* name, const qv_resource_handle_t* handle, uint32_t tsPort,
                            uint32_t gsPort, uint32_t vizPort, VIZTargetVector* targets);
    void initConfigRemoteNodes(const char* name, const qv_resource_handle_t* handle,
                               const char* version, int mixed, uint32_t tsPort, uint32_t gsPort,
                               uint32_t vizPort, const void* data, uint32_t length,
                               VIZTargetVector* targets);
    // Only targets that were seeded are asked to remove it.
    void removeConfigRemoteNodes(const char* name, const qv_resource_handle_t* handle,
                                 VIZTargetVector* targets);
    // The class actions Harvest, InitConfig and RemoveConfig; the dispatch
    // completes the response.
    void harvestAction(int actionId, qv_structured_data_t* input, telk_rmf::RMActionResponse* resp);
    void initConfigAction(int actionId, qv_structured_data_t* input,
                          telk_rmf::RMActionResponse* resp);
    void removeConfigAction(int actionId, qv_structured_data_t* input,
                            telk_rmf::RMActionResponse* resp);
    // The define's checks of a domain name: none, or the error (2632-007
    // not valid, 2632-008 too long, 2632-006 defined here already).
    cu_error_t* checkDomainName(const char* name, const char* where);
    // 0 and *out = value when it lies in 1024..65000, else 1 and 2632-014
    // naming the attribute in *error.
    static int validatePort(uint32_t* out, int64_t value, const char* attrName, cu_error_t** error);
    // 0 when none of the ports is registered as a UDP service under a name
    // other than its own ("qvhats", "qvhags", "viz") and the three differ;
    // else 1 and 2632-011 with the port in *error.
    static int checkPortInUse(uint32_t tsPort, uint32_t gsPort, uint32_t vizPort,
                              cu_error_t** error);

  private:
    // The domain removal after an offline sequence uses the define's own
    // removal steps.
    friend class StateChangeThread;
    // A define request as its checks leave it (the texts stay the
    // request's).
    struct DefineRequest {
        const char* name = nullptr;
        uint32_t tsPort = 12347;
        uint32_t gsPort = 12348;
        uint32_t vizPort = 657;
        const qv_array_t* names = nullptr;
        const qv_array_t* numbers = nullptr;  // none: numbered by position
        int force = 0;
    };
    // The checks of the attributes and options: 0, or 1 and the error.
    int checkDefineRequest(qv_structured_data_t* options, rm_attribute_value_t* values,
                           unsigned int count, DefineRequest* out, cu_error_t** error);
    // Whether a domain of that name is defined on this node.
    bool domainNameDefined(const char* name);
    // The row of a new domain in the resource table and its control point;
    // removeDomainResource takes both back (either may be missing).
    PeerDomainRcp* addDomainResource(const qv_resource_handle_t* handle, const char* name,
                                     uint32_t tsPort, uint32_t gsPort, uint32_t vizPort,
                                     const char* version, int mixed);
    void removeDomainResource(const qv_resource_handle_t* handle, PeerDomainRcp* rcp);
    // After domains were removed here: the security node file, the report
    // of ResourceUndefined and VIZ told of the handles.
    void domainsRemoved(std::vector<qv_resource_handle_t>& handles);
    void reportResourceDefined();
    void reportResourceUndefined();
    // This node's name in the domain (its node-id map), else its host name.
    std::string localNodeNameIn(PeerDomainRcp* rcp);
};

// The domain class, published once made: the scheduler's harvests and the
// group threads read it while the main thread makes and deletes it.
extern PublishedPointer<PeerDomainRccp> pPeerDomainRccp;

// Subsystem starts and stops of the start-up decision and the offline
// sequence: up to three tries, the third failure passes on (the others
// traced).
void traceSubsystemTry(const char* what);
template <typename Call>
void threeTries(Call call) {
    for (int attempt = 1;; ++attempt) {
        try {
            call();
            return;
        } catch (std::exception& e) {
            if (attempt >= 3) throw;
            traceSubsystemTry(e.what());
        }
    }
}

// The scheduler's "NewVerGblOp": the domain-wide preparation of a new
// product version on the current domain, under the daemon's write lock
// (nothing without a current domain).
void stubPrepNewTelkVerGbl(void* argument);
