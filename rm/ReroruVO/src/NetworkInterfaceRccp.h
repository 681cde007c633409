// The class "Zyb.NetworkInterface": one resource per interface address of a
// node of the domain.  The class control point owns the class's tables and
// the class action UpdateIPConfig; each resource has its control point.
// The interface records (NetIfInfo, DomainModel.h) that carry interface
// definitions between the domain's classes are read, made and recorded
// here.  Inside a domain every change is a versioned update sent to every
// node; nothing is written locally before the domain applies it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "ClassAttrOps.h"
#include "DomainModel.h"
#include "rmac/RMACCallbacks.h"
#include "rmf/RMClasses.h"
#include "rmf/RMValues.h"

class ReroruVORmcp;

namespace telk_rmf {
class RMBaseTable;
class RMMonitor;
class RMVerUpd;
}  // namespace telk_rmf

// Resource attribute ids.
enum NetIfAttr : int {
    kNiResourceHandle = 0,
    kNiName = 1,
    kNiVariety = 2,
    kNiNodeIDs = 3,
    kNiDeviceName = 4,
    kNiIPAddress = 5,
    kNiSubnetMask = 6,
    kNiSubnet = 7,
    kNiCommGroup = 8,
    kNiHeartbeatActive = 9,
    kNiAliases = 10,
    kNiDstAddress = 11,
    kNiDeviceSubType = 12,
    kNiLogicalID = 13,
    kNiNetworkID = 14
};
inline constexpr int kNiResourceAttrs = 15;
inline constexpr int kNiClassDynAttrs = 3;     // ResourceDefined, ResourceUndefined, ConfigChanged
inline constexpr int kNiResourceDynAttrs = 2;  // OpState, ConfigChanged
inline constexpr int kNiDynOpState = 0;
inline constexpr int kNiDynConfigChanged = 1;

// Interface varieties.
inline constexpr uint32_t kNiVarietyBroadcast = 1;
inline constexpr uint32_t kNiVarietyPointToPoint = 2;
inline constexpr uint32_t kNiVarietySwitch = 3;

// The visible part of the HeartbeatActive word; the bits above it are the
// daemon's flags (DomainModel.h).
inline constexpr uint32_t kHbVisibleMask = 0x0000FFFFu;

extern telk_rmf::RMPersAttrDefs kNetIfResourceAttrs[kNiResourceAttrs];
// The class's definition (object 1 of the domain's journal).
extern telk_rmf::RMClassDef kNetIfClassDef;

// ---------------------------------------------------------------- records
// A copy of `text` (none stays none); throws telk_rmf::RMOperError "strdup"
// naming `caller` when it cannot be made.
char* lclStrDup(const char* text, const char* caller);
// A record with copies of the strings (dstAddress only for variety 2) and
// of the handle when one is given (else zero); throws telk_rmf::RMOperError
// "strdup" when memory runs out.
NetIfInfo* allocNetIfInfo(const char* name, uint32_t changeFlags,
                          const qv_resource_handle_t* handle, uint64_t nodeId, uint32_t variety,
                          const char* ipAddress, const char* subnetMask, const char* subnet,
                          const char* dstAddress, const char* deviceName, const char* commGroup,
                          uint32_t heartbeatActive, uint32_t deviceSubType, int32_t logicalId,
                          uint32_t networkId);
// The interface rows of `tree` (all, or those `selection` picks) as a chain
// in table order, changeFlags 0.  Reads the class's own table when the
// class exists over the same tree.  Failures throw.
void getNetIfInfo(NetIfInfo** list, telk_rmf::RMTree* tree, const char* selection);
// Records each record of the chain in the journal by the low three bits of
// its changeFlags: 1 added (a handle made when it has none), 4 changed, 2
// removed; other values are skipped.
void updateNetIfInfo(NetIfInfo* list, telk_rmf::RMVerUpd* verUpd, unsigned short classId);

// The attribute values updateNetIfInfo records for one record (Name,
// NodeIDs, IPAddress, SubnetMask, Subnet, CommGroup, HeartbeatActive,
// Variety, DstAddress, DeviceName and, with the switch attributes,
// DeviceSubType, LogicalID, NetworkID); the texts and the one-element id
// array are owned by the object.
class NetIfAttrList {
  public:
    NetIfAttrList(const NetIfInfo* record, bool switchAttrs);
    ~NetIfAttrList();
    NetIfAttrList(const NetIfAttrList&) = delete;
    NetIfAttrList& operator=(const NetIfAttrList&) = delete;
    // Adds ResourceHandle (room is kept for it).
    void appendHandle(qv_resource_handle_t* handle);
    rm_attribute_value_t* values() { return itsValues; }
    unsigned int count() const { return itsCount; }

  private:
    rm_attribute_value_t itsValues[15];
    unsigned int itsCount = 0;
    qv_array_t* itsNodeIds = nullptr;
};

// ------------------------------------------------------------ subnet ids
// The subnet of an address under a mask in `out` (at least 46 bytes): 0;
// -2 and an empty text for an IPv6 address (one holding ':') that cannot
// be read; -1 and an empty text for any other input that cannot be read.
int computeSubnetId(const char* address, const char* mask, char* out);
inline constexpr unsigned int kSubnetTextSize = 46;

// ----------------------------------------------------- attribute checks
// Whether attribute `id` exists in resources of `variety`.
bool netIfAttrInVariety(int id, uint32_t variety);
// The stored HeartbeatActive word after a set of `value`: the visible bits
// replaced, the flag bits kept.
uint32_t mergeHeartbeatActive(uint32_t stored, uint32_t value);

// --------------------------------------------------------- UpdateIPConfig
// The interface records of an UpdateIPConfig input: element 0 the request
// code, then records of 12 or 15 elements.  Each record's types must match,
// its name and device name must be interface names, its addresses
// addresses (empty texts where the variety has none), and its node id must
// be known to `nodeKnown`.  A chain in reverse record order (none for an
// input without records); error 4 with 2632-010 thrown for anything else,
// before any record is kept.
using NodeKnownFn = bool (*)(void* context, uint64_t nodeId);
NetIfInfo* readIPConfigRecords(const qv_structured_data_t* input, NodeKnownFn nodeKnown,
                               void* context);
// The record size of an input of `count` elements (12 or 15), 0 when the
// count fits neither; 0 records for count 0 or 1 answer 12.
unsigned int ipConfigRecordSize(const qv_structured_data_t* input);
// An interface name as the kernel takes one: 1 to 15 bytes, no '/', blank
// or control character; an alias suffix ":n" is part of the name.
bool isValidInterfaceName(const char* text);

// ------------------------------------------------------- domain changes
// Sends interface and group changes to the domain as one update with the
// topology consequences (UpdateConfigRequest_WithTopology): the domain's
// journal is borrowed, the topology update records the changes, the
// packed updates are sent and cleared, the journal given back.  Takes over
// both chains (none allowed).  Failures throw; then no node applied it.
void sendTopologyChange(NetIfInfo** interfaces, CGInfo** groups);
// Sends what the domain's journal holds as one update of request
// `request` and clears it (also when the send fails, which throws
// "send_message").  The caller does not hold the journal: the protocol
// takes it to apply the update here.
void sendDomainUpdates(uint32_t request);
// Records changes in the domain's journal through `record` and sends them
// as one update of request `request` (sendDomainUpdates); what `record`
// recorded before it failed is forgotten and its exception passed on.
// `record` runs under the journal's VerUpdRecordLock: it records and waits
// for nothing.
void sendRecordedUpdate(const std::function<void(telk_rmf::RMVerUpd*)>& record, uint32_t request);
// Forgets what `verUpd` recorded (a failure is traced): the changes of an
// operation that failed before its send.
void clearDomainUpdates(telk_rmf::RMVerUpd* verUpd);
// The versioned-update object of the current domain's journal, borrowed
// (relDomainVerUpd gives it back); throws when the domain keeps none.
telk_rmf::RMVerUpd* getDomainVerUpd();
void relDomainVerUpd();

struct ResourceAttrTable;
// The class's resource attributes as the shared answers take them.
const ResourceAttrTable& netIfAttrTable();

// ------------------------------------------------------------- harvest
// One interface address as the kernel lists it; a chain newest first.
struct NetIfList {
    NetIfList* next;
    char* name;      // the copy at the end of the entry's block
    int32_t family;  // AF_INET or AF_INET6
    char ipAddress[46];
    char subnetMask[46];
    char dstAddress[46];  // point-to-point far end, else empty
    char* deviceName;     // no source on this platform: none
    int32_t flags;        // IFF_UP 0x1, IFF_POINTOPOINT 0x10, IFF_RUNNING 0x40
    uint32_t deviceSubType;
    int32_t logicalId;
    uint32_t networkId;
};
// A zeroed entry with `name` copied into its block (switch data 0, -1, 0);
// throws telk_rmf::RMOperError "malloc".
NetIfList* allocNetIfBlock(const char* name, int32_t family);
void freeNetIfBlock(NetIfList* entry);
void freeNetIfList(NetIfList* list);
// The node's addresses: IPv4 through the socket interface controls, IPv6
// (but link-local ones) through getifaddrs; names holding ':' (aliases) are
// left out.  Failures throw telk_rmf::RMOperError naming the call; then
// *list is none.
void getNetIfList(NetIfList** list);
// The listing the harvests use; tests replace it.
using NetIfLister = void (*)(NetIfList** list);
extern NetIfLister netIfLister;
// 1 when the two lists differ (the device name is not compared), else 0.
int cmpNetIfList(const NetIfList* a, const NetIfList* b);
// The variety of a harvested address: 2 point-to-point, 3 a switch adapter
// while the switch code is active, else 1.
uint32_t harvestedVariety(const NetIfList* entry);
// The harvested addresses of node `nodeId` as new interface records (no
// handle, changeFlags 1, HeartbeatActive 1 or 0x20000001), in list order,
// loopback ("lo...") names left out.
NetIfInfo* harvestedNetIfInfo(const NetIfList* list, uint64_t nodeId);
// The changes of the node's `stored` records against the `harvested` ones
// (both taken over): a record of the same name and address family that
// differs is kept as changed (4) with the harvested values, a stored one
// without harvested match as removed (2), a harvested one without stored
// match as new (1); unchanged records are dropped.
NetIfInfo* mergeHarvest(NetIfInfo* stored, NetIfInfo* harvested, bool switchAttrs);
// The entry of every scheduled harvest and of the class's refresh.
void stubDoHarvest(void* rccp);

class NetworkInterfaceRcp;

class NetworkInterfaceRccp : public DomainDataRccp, public NetworkInterfaceClass {
  public:
    NetworkInterfaceRccp(const char* className, rm_object_type_t type, ReroruVORmcp* rmcp);
    ~NetworkInterfaceRccp() override;

    telk_rmf::RMMonitor* getMonitor() override { return itsMonitor; }
    telk_rmf::RMRcp* createRCP(qv_resource_handle_t* handle, rm_attribute_value_t* values,
                               unsigned int count) override;
    void validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                 qv_resource_handle_t* handles, unsigned int count) override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;
    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* input) override;
    void newResourceCommitted(qv_resource_handle_t* handle, rm_attribute_value_t* values,
                              unsigned int count, qv_structured_data_t* options) override;
    void delResourceCommitted(qv_resource_handle_t*, qv_structured_data_t*) override {}

    // NetworkInterfaceClass.
    NetworkInterfaceResource* findRcpByIpAddr(const char* address) override;

    NetworkInterfaceRcp* findNetIfByHandle(const qv_resource_handle_t* handle);
    void moveAllMonitoringForNode(uint64_t nodeId);
    // The class action UpdateIPConfig: under the daemon's write lock.
    void updateIPConfigAction(int actionId, qv_structured_data_t* input,
                              telk_rmf::RMActionResponse* resp);

    ReroruVORmcp* getPeerRmcp() const { return itsRmcp; }

    // The harvest (InterfaceHarvest.cpp).  The running flag keeps two
    // harvests from overlapping: setHarvestRunning gives 0 when one runs.
    int setHarvestRunning();
    void clearHarvestRunning();
    // The next harvest 60 seconds (scaled) from now, in place of any
    // scheduled one; removeHarvestOperation forgets it.
    void addHarvestOperation();
    void removeHarvestOperation();
    // Outside a domain: the local rows follow the listing; then the next
    // harvest is scheduled.
    void doHarvest();
    // Outside a domain, asked for by a define's harvest: the scheduled
    // harvest withdrawn, one under way waited for, then the local rows
    // brought in line now (and the next one scheduled).
    void harvestNow();
    void updateDefinitions(NetIfList* list);
    // Inside a domain: changes against the registry go to the group leader
    // as UpdateIPConfig; then the next harvest is scheduled.
    void doHarvestDomainMode();
    // Harvests started (the first ten wait for every node of the domain)
    // and listings that failed.
    unsigned getHarvestCount() const { return itsHarvestCount; }
    void countHarvest() { ++itsHarvestCount; }
    unsigned getHarvestFailures() const { return itsHarvestFailures; }
    void countHarvestFailure() { ++itsHarvestFailures; }

  private:
    void release();
    void firstHarvest();
    void addInterface(const NetIfList* entry, bool switchAttrs);

    ReroruVORmcp* itsRmcp;
    telk_rmf::RMMonitor* itsMonitor = nullptr;
    std::mutex itsHarvestLock;
    void* itsHarvestOp = nullptr;
    bool itsHarvestRunning = false;
    bool itsClosing = false;
    // The adapter membership subscription was enabled for this class.
    bool itsSubscribed = false;
    NetIfList* itsSavedList = nullptr;
    std::atomic<unsigned> itsHarvestCount{0};
    std::atomic<unsigned> itsHarvestFailures{0};
};

class NetworkInterfaceRcp : public DomainDataRcp, public NetworkInterfaceResource {
  public:
    NetworkInterfaceRcp(const qv_resource_handle_t* handle, NetworkInterfaceRccp* rccp,
                        const char* name, uint32_t variety, const char* ipAddress);
    ~NetworkInterfaceRcp() override;

    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    void startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                      rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                     unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;
    unsigned long long getTargetNodeId(telk_rmf::RMResourceOps op) override;
    void chgResourceCommitted(rm_attribute_value_t* values, unsigned int count,
                              qv_structured_data_t* options) override;

    // NetworkInterfaceResource.
    void setOpState(int state) override;
    const char* getIpAddress() override { return itsIpAddress; }
    const qv_resource_handle_t* getResourceHandle() override {
        return telk_rmf::RMRcp::getResourceHandle();
    }

    const char* getDeviceName() const { return itsName; }
    bool isDeviceName(const char* text) const;
    int getOpState() const { return itsOpState; }
    uint32_t getConfigChanged() const { return itsConfigChanged; }
    void moveMonitoring();
    // The local harvest's update of the row from a listed address (`row`
    // the row as read); under the control point's lock.
    void updateAttrs(const NetIfList* entry, const NetIfInfo* row, bool switchAttrs);

  private:
    uint32_t itsConfigChanged = 0;
    int itsOpState;
    char* itsName;
    char* itsIpAddress;
};

// The answer of another node's UpdateIPConfig: its response code, or the
// VIZ error as 2632-078 with the answer's text (error id `errorId`).
class UpdIpCfgCB : public RMACClassActionCallbackV1 {
  public:
    explicit UpdIpCfgCB(int errorId = 12) : itsErrorId(errorId) {}
    ~UpdIpCfgCB() override;
    UpdIpCfgCB(const UpdIpCfgCB&) = delete;
    UpdIpCfgCB& operator=(const UpdIpCfgCB&) = delete;
    int handleCallback(RMACResponseBaseV1* response) override;
    // The kept error, handed over (none when the action succeeded).
    cu_error_t* getError();
    uint32_t getResponseCode() const { return itsResponseCode; }

  private:
    int itsErrorId;
    cu_error_t* itsError = nullptr;
    uint32_t itsResponseCode = 0;
};

// Selection texts of the class; each name is quoted as a literal of the
// selection language.  Throw RMOperError "malloc" when out of memory.
std::string netIfNameSelection(const char* name);
std::string netIfGroupSelection(const char* group);
std::string netIfGroupNodeSelection(const char* group, uint64_t nodeId);
std::string netIfHandleSelection(const qv_resource_handle_t* handle);

extern std::atomic<NetworkInterfaceRccp*> pNetIfClass;
// The class control point the daemon's class table makes.
telk_rmf::RMRccp* initNetworkInterface(const char* className, ReroruVORmcp* rmcp);
// The process's interface class, made (its construction harvests) when
// there is none; `made` tells which.  With `harvest` an existing class
// harvests now (harvestNow).  Callers on the dispatch threads and the
// state-change thread make at most one between them, and the class is
// not deleted meanwhile (deleteInterfaceClass waits).
NetworkInterfaceRccp* ensureInterfaceClass(ReroruVORmcp* rmcp, bool* made = nullptr,
                                           bool harvest = false);
