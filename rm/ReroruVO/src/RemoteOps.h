// The operations this daemon asks of the configuration daemons of other
// nodes: each is at once a VIZ client callback and a target of a parallel
// operation (ParallelOps.h).  The parallel operation opens the session and
// calls doOperation; the operation submits its request with itself as the
// callback, and handleCallback keeps what the caller reads afterwards.
// Errors go into the error list given to doOperation under the target's
// name; no operation lets an exception out.
#pragma once

#include <cstdint>
#include <exception>

#include "DomainModel.h"
#include "ParallelOps.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/qv_value.h"
#include "rmac/RMACCallbacks.h"

namespace telk_rmf {
class RMErrorList;
}
class RMACSessionV1;
class RMACResponseBaseV1;
class RMACRequestRootV1;
class DomainJournal;

// The class all these actions belong to, and the key class of the
// unauthenticated query.
inline constexpr const char* kPeerDomainClass = "Zyb.PeerDomain";
inline constexpr const char* kHostPublicClass = "Zyb.HostPublic";
inline constexpr const char* kPublicKeyAttr = "PublicKeyBinary";

// Result codes of the StartNode action.
enum StartNodeResult : uint32_t {
    kStartNodeStarted = 0,
    kStartNodeBusy = 1,
    kStartNodeOtherDomain = 2,
    kStartNodeAlreadyOnline = 3,
    kStartNodeNotDefined = 4
};

// What the starting and updating operations need of the domain resource
// they act for (the peer-domain resource implements it).
class RemoteDomain {
  public:
    virtual ~RemoteDomain();
    virtual const char* getName() = 0;
    virtual const qv_resource_handle_t* getResourceHandle() = 0;
    virtual uint32_t getTSPort() = 0;
    virtual uint32_t getGSPort() = 0;
    virtual uint32_t getVIZPort() = 0;
    // The active product version text (none when not set) and the mixed
    // versions flag.
    virtual const char* getActiveVersion() = 0;
    virtual uint32_t getMixedVersions() = 0;
    // The domain number of node `nodeId`, 0 when the domain has no such node.
    virtual uint32_t getNodeNumber(uint64_t nodeId) = 0;
    // Borrows and gives back the domain's journal (none when it has none).
    virtual DomainJournal* getJournal() = 0;
    virtual void relJournal() = 0;
    // The whole configuration of the domain as one block of updates
    // (*data none and *length 0 when the domain has no journal); the tree is
    // mounted around the build.  The block is released with releaseBlock.
    virtual void buildConfig(void** data, uint32_t* length) = 0;
    // The versions of the journal's objects as one block (releaseBlock).
    virtual void getVersions(void** data, uint32_t* length) = 0;
    virtual void releaseBlock(void* data) = 0;
    // After received updates changed the peer nodes or interfaces: the
    // domain's trusted host list and the security node file brought in step;
    // `nodesChanged` also re-evaluates the mixed-versions state.
    virtual void configReceived(bool nodesChanged) = 0;
};

// The argument of HarvestInfo::doOperation, built by the caller.
struct HarvestOpArgs {
    uint32_t operation;  // 0 harvest, 1 seed the configuration, 2 remove it
    const char* domainName;
    const qv_resource_handle_t* domainHandle;
    uint32_t tsPort;
    uint32_t gsPort;
    uint32_t vizPort;
    const char* activeVersion;
    uint32_t mixedVersions;
    const qv_binary_t* configData;  // length-prefixed
};
inline constexpr uint32_t kHarvestOpHarvest = 0;
inline constexpr uint32_t kHarvestOpSeed = 1;
inline constexpr uint32_t kHarvestOpRemove = 2;

// The part every operation shares: the error list of the running
// operation and the reporting of an exception under the target's name.
class RemoteOpBase {
  protected:
    // Records the exception that is being handled (call only inside a
    // catch block) in the remembered list under `target`'s name and marks
    // the target TARGET_OP_FAILED.
    void recordFailure(VIZTargetInfo* target);
    // Runs `body`; a standard exception it raises is recorded so.
    template <class Body>
    void guarded(VIZTargetInfo* target, Body&& body) {
        try {
            body();
        } catch (std::exception&) {
            recordFailure(target);
        }
    }
    // Submits `request` on `session` with `callback`; a request error
    // raises the daemon's exception with the request's error.  The request
    // stays the caller's.
    static void submit(RMACSessionV1* session, RMACRequestRootV1* request,
                       RMACCallbackBaseV1* callback);
    telk_rmf::RMErrorList* itsErrors = nullptr;
};

// StartNode on one node; a node that does not know the domain is seeded
// once with InitConfig and asked again.
class StartNodeOp : public RMACClassActionCallbackV1, public VIZTargetInfo, private RemoteOpBase {
  public:
    StartNodeOp(const char* name, uint64_t nodeId, const char* const* addresses, unsigned count,
                RemoteDomain* domain);
    // `arg` is the StartNode input (qv_structured_data_t*).
    void doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors, void* arg) override;
    int handleCallback(RMACResponseBaseV1* response) override;
    uint32_t getResultCode() const { return itsResultCode; }

  private:
    void seed(RMACSessionV1* session);
    uint32_t itsResultCode = 0;
    RemoteDomain* itsDomain;
    bool itsSeeded = false;
    bool itsHaveResult = false;
    bool itsInSeed = false;
};

// GetConfigDeltas: the configuration updates that another node has and
// this one lacks, applied and committed here.
class UpdateConfigOp : public RMACClassActionCallbackV1,
                       public VIZTargetInfo,
                       private RemoteOpBase {
  public:
    UpdateConfigOp(const char* name, uint64_t nodeId, RemoteDomain* domain);
    void doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors, void* arg) override;
    int handleCallback(RMACResponseBaseV1* response) override;
    // 1 updated, 2 the local apply failed, 3 the request failed or nothing
    // done yet.
    uint32_t getResult() const { return itsResult; }

  private:
    uint32_t itsResult = 3;
    RemoteDomain* itsDomain;
    DomainJournal* itsJournal = nullptr;
};

// TestNetConnectivity: whether the node reaches each of the test lists from
// the local list.  The lists are the caller's and must outlive the object.
class TestConnectivityOp : public RMACClassActionCallbackV1,
                           public VIZTargetInfo,
                           private RemoteOpBase {
  public:
    TestConnectivityOp(const char* name, uint64_t nodeId, const char* const* addresses,
                       unsigned count, qv_array_t* localList, qv_array_t** testLists, int n);
    ~TestConnectivityOp() override;
    TestConnectivityOp(const TestConnectivityOp&) = delete;
    TestConnectivityOp& operator=(const TestConnectivityOp&) = delete;
    void doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors, void* arg) override;
    int handleCallback(RMACResponseBaseV1* response) override;
    uint32_t getConnectivityStatus() const { return itsStatus; }
    const qv_structured_data_t* getInput() const { return itsInput; }

  private:
    uint32_t itsStatus = 0;
    qv_structured_data_t* itsInput = nullptr;
};

// GetDomainState: the state of the domain that the node is online in.
class GetDomainStateOp : public RMACClassActionCallbackV1,
                         public VIZTargetInfo,
                         private RemoteOpBase {
  public:
    GetDomainStateOp(const char* name, uint64_t nodeId, const char* const* addresses,
                     unsigned count);
    void doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors, void* arg) override;
    int handleCallback(RMACResponseBaseV1* response) override;
    uint32_t getResultCode() const { return itsResultCode; }
    bool isFound() const { return itsFound; }
    uint32_t getOpState() const { return itsOpState; }
    uint32_t getOpQuorumState() const { return itsOpQuorumState; }
    uint32_t getCritRsrcState() const { return itsCritRsrcState; }
    uint32_t getNodeCount() const { return itsNodeCount; }
    uint64_t getConfigVersion() const { return itsConfigVersion; }
    uint32_t getMinNodeNumber() const { return itsMinNodeNumber; }
    const qv_resource_handle_t* getRH() const { return &itsHandle; }
    uint64_t getNodeId() const { return itsNodeId; }

  private:
    uint32_t itsResultCode = 0;
    bool itsFound = false;
    uint32_t itsOpState = 2;
    uint32_t itsOpQuorumState = 0;
    uint32_t itsCritRsrcState = 0;
    uint32_t itsNodeCount = 0;
    uint64_t itsConfigVersion = 0;
    uint32_t itsMinNodeNumber = 0;
    qv_resource_handle_t itsHandle{};
    uint64_t itsNodeId = 0;
};

// One node of a domain being made: harvested (identity, version, key and
// interfaces), later seeded with the domain's configuration, possibly
// later cleared again.  Named by the name as the user gave it.
class HarvestInfo : public RMACClassActionCallbackV1, public VIZTargetInfo, private RemoteOpBase {
  public:
    explicit HarvestInfo(const char* name);
    ~HarvestInfo() override;
    HarvestInfo(const HarvestInfo&) = delete;
    HarvestInfo& operator=(const HarvestInfo&) = delete;
    // `arg` is a HarvestOpArgs.
    void doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors, void* arg) override;
    int handleCallback(RMACResponseBaseV1* response) override;

    bool hasBeenHarvested() const { return itsHarvested; }
    bool hasBeenSeeded() const { return itsSeeded; }
    void hasBeenSeeded(int seeded) { itsSeeded = seeded != 0; }
    uint32_t getNumNetworkInterfaces() const { return itsNetIfCount; }
    const char* getHostName() { return getName(); }
    uint32_t getNodeNumber() const { return itsNodeNumber; }
    void setNodeNumber(uint32_t number) { itsNodeNumber = number; }
    const qv_resource_handle_t* getResourceHandle() const { return &itsHandle; }
    void setResourceHandle(const qv_resource_handle_t* handle);
    const qv_binary_t* getPublicKey() const { return itsPublicKey; }
    const char* getTelkVersion() const { return itsVersion; }
    // The node names block (none when no name was given).
    const qv_array_t* getNodeNames() const { return itsNodeNames; }
    void setNodeNames(char** names, int n);

    NetIfInfo* getNetIfInfo(uint32_t i);
    // Hands record i to the caller (its `next` cleared) and leaves an empty
    // slot.
    NetIfInfo* getAndForgetNetIfInfo(uint32_t i);
    // Takes ownership: the record through which the node was reached (bit
    // 31 of heartbeatActive) goes to the front, any other to the end.
    void addNetworkInterface(NetIfInfo* record);
    void addNetworkInterface(const char* name, uint32_t variety, const char* ipAddress,
                             const char* subnetMask, uint64_t nodeId,
                             const qv_resource_handle_t* handle, const char* dstAddress,
                             const char* deviceName, uint32_t flags, uint32_t deviceSubType,
                             int32_t logicalId, uint32_t networkId);
    // 1 the same node (same id, same interface addresses), -1 the same id
    // with other interfaces, 100 + i when interface i of this node has an
    // address of `other`, else 0.
    int compare(HarvestInfo* other);

  private:
    void readHarvest(const mc_class_action_rsp_2_t* answer);
    bool itsSeeded = false;
    bool itsHarvested = false;
    // The answer's node record came (each answer record may arrive alone).
    bool itsNodeRead = false;
    uint32_t itsNodeNumber = 0;
    qv_resource_handle_t itsHandle{};
    qv_binary_t* itsPublicKey = nullptr;
    qv_array_t* itsNodeNames = nullptr;
    char* itsVersion = nullptr;
    NetIfInfo** itsNetIfs = nullptr;
    uint32_t itsNetIfCount = 0;
    uint32_t itsNetIfCapacity = 0;
    uint32_t itsOperation = 0;
};

// The public key of one node, queried without authentication (the node
// does not trust this one yet).  The session of this target is started
// without a security mechanism (unauthenticated).
class HarvestKey : public RMACQueryResourcesCallbackV1, public VIZTargetInfo, private RemoteOpBase {
  public:
    HarvestKey(const char* name, unsigned int index);
    ~HarvestKey() override;
    HarvestKey(const HarvestKey&) = delete;
    HarvestKey& operator=(const HarvestKey&) = delete;
    void doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors, void* arg) override;
    int handleCallback(RMACResponseBaseV1* response) override;
    bool unauthenticated() const override { return true; }
    unsigned int getIndex() const { return itsIndex; }
    const qv_binary_t* getPubKey() const { return itsPublicKey; }

  private:
    unsigned int itsIndex;
    qv_binary_t* itsPublicKey = nullptr;
};

// The answer of a configuration-coordination class action sent to another
// resource class: accepted (1) or refused (0) with the reason kept.
class ConfigCoordinationCallback : public RMACClassActionCallbackV1 {
  public:
    ConfigCoordinationCallback() = default;
    ~ConfigCoordinationCallback() override;
    ConfigCoordinationCallback(const ConfigCoordinationCallback&) = delete;
    ConfigCoordinationCallback& operator=(const ConfigCoordinationCallback&) = delete;
    int handleCallback(RMACResponseBaseV1* response) override;
    cu_error_t* getError() const { return itsError; }
    // Replaces the kept error (taken over; none clears it).
    void setError(cu_error_t* error);
    uint32_t getResponseStatus() const { return itsStatus; }

  private:
    void keep(cu_error_t* error);
    cu_error_t* itsError = nullptr;
    uint32_t itsStatus = 1;
};
