// What the membership subscribers and the configuration utilities use of
// the domain's classes: the node list and interface records, the peer-node
// and network-interface class control points and their resources, and the
// peer-domain resources defined on this node.  The classes implement these
// as they are built; the test drivers hold doubles.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "nodeutil/qv_value.h"

namespace telk_rmf {
class RMTree;
}

class DomainJournal;

// One interface definition; a singly linked chain whose strings are owned
// heap copies (null allowed).
struct NetIfInfo {
    NetIfInfo* next;
    char* name;
    // 0 unchanged, 1 new, 2 removed, 4 changed (+8: the group was set).
    uint32_t changeFlags;
    qv_resource_handle_t resourceHandle;
    uint64_t nodeId;
    uint32_t variety;
    char* ipAddress;
    char* subnetMask;
    char* subnet;
    char* dstAddress;
    char* deviceName;
    char* commGroup;
    uint32_t heartbeatActive;
    uint32_t deviceSubType;
    int32_t logicalId;
    uint32_t networkId;
};

// Flag bits of NetIfInfo::heartbeatActive.
inline constexpr uint32_t kHbReachedAddress = 0x80000000u;
inline constexpr uint32_t kHbExcludedDuplicate = 0x40000000u;
inline constexpr uint32_t kHbInterfaceDown = 0x20000000u;

// Frees a whole chain with its strings; none is accepted.
void freeNetIfInfo(NetIfInfo* chain);

// The members of one communication group: pointers to interface records of
// a chain owned elsewhere.  One allocation of the header and `capacity`
// pointers; it starts with room for 8 and doubles when full.  A group
// without members has no list (count 0 with a list does not occur).
struct CGMemberList {
    uint32_t capacity;
    uint32_t count;
    NetIfInfo* members[1];
};

// One communication group with its change state; a singly linked chain
// whose strings and member list are owned (the member records are not).
struct CGInfo {
    CGInfo* next;
    char* name;
    // 0 unchanged, 1 new, 2 removed, 4 changed (+8: in use by an interface
    // that does not heartbeat); bit 31 is the partition check's mark.
    uint32_t changeFlags;
    qv_resource_handle_t resourceHandle;  // zero for a new group
    uint32_t sensitivity;
    uint32_t period;
    uint32_t useBroadcast;
    uint32_t useSourceRouting;
    char* nimPathName;    // none when the group has no module
    char* nimParameters;  // none when not given
    uint32_t priority;
    CGMemberList* members;  // none when the group has no members
};

// Frees a whole chain with its strings and member lists (not the members);
// none is accepted.
void freeCGInfo(CGInfo* chain);

// One peer node of a node list; every pointer is owned (none for an empty
// text or a zero-length key).
struct NodeListEntry {
    uint64_t nodeId;
    uint32_t nodeNumber;
    char* nodeName;
    qv_binary_t* publicKey;
    char* version;
    NetIfInfo* interfaces;
    // Char pointers in one block with the array.
    qv_array_t* hostNames;
    qv_resource_handle_t resourceHandle;
};

// One allocation: the header and `capacity` entries.
struct NodeList {
    uint32_t count;
    uint32_t capacity;
    NodeListEntry entries[1];
};

// Columns a node list is read with.
enum NodeListFlag : unsigned int {
    kNodeListName = 0x01,
    kNodeListNumber = 0x02,
    kNodeListPublicKey = 0x04,
    kNodeListVersion = 0x08,
    kNodeListInterfaces = 0x10,
    kNodeListHostNames = 0x20,
    kNodeListHandle = 0x40
};

// A zeroed list with room for `capacity` entries (at least one); throws
// telk_rmf::RMOperError "malloc" when it cannot be allocated.
NodeList* allocNodeList(uint32_t capacity);
// Frees every entry's name, key, version, interfaces and host names, then
// the list; none is accepted.
void freeNodeList(NodeList* list);

// A reader that the classes set and clear while other threads (the group
// threads' commits) call it: the pointer is loaded once per call, and a
// call while none is set reads nothing (none).
template <class R, class... A>
class ReaderHook {
  public:
    using Fn = R (*)(A...);
    ReaderHook& operator=(Fn f) {
        itsFn.store(f);
        return *this;
    }
    bool operator==(Fn f) const { return itsFn.load() == f; }
    bool operator!=(Fn f) const { return itsFn.load() != f; }
    R operator()(A... a) const {
        const Fn f = itsFn.load();
        return f != nullptr ? f(a...) : R{};
    }
    // `f` set when none is; none set again when `f` is.
    void setIfNone(Fn f) {
        Fn none = nullptr;
        itsFn.compare_exchange_strong(none, f);
    }
    void clearIf(Fn f) { itsFn.compare_exchange_strong(f, nullptr); }

  private:
    std::atomic<Fn> itsFn{nullptr};
};

// The rows of "/Zyb/PeerNode/Resources" of a registry tree (all, or those
// the selection picks) read with the NodeListFlag columns.  The peer-node
// class sets it; while none is set no node list can be read (none).
extern ReaderHook<NodeList*, unsigned int, telk_rmf::RMTree*, const char*> readNodeList;

// Every interface record of a registry tree as one chain (the
// network-interface class sets it; while none is set a node list carries
// no interfaces).
extern ReaderHook<NetIfInfo*, telk_rmf::RMTree*> readNetIfInfo;

class PeerNodeResource {
  public:
    virtual ~PeerNodeResource();
    // Computes the node's operational state again (host membership and
    // the provider's node-state table).
    virtual void updateOpState() = 0;
    // This node's row of the daemon's tree as a node list.
    virtual NodeList* getNodeList(unsigned int flags) = 0;
};

class PeerNodeClass {
  public:
    virtual ~PeerNodeClass();
    // The defined peer nodes of the domain.
    virtual int getNumNodes() = 0;
    virtual PeerNodeResource* findRcpByNodeNumber(int nodeNumber) = 0;
    // The committed product version as a number.
    virtual uint32_t getCommittedTelkVersionNum() = 0;
};

class NetworkInterfaceResource {
  public:
    virtual ~NetworkInterfaceResource();
    virtual void setOpState(int state) = 0;
    virtual const char* getIpAddress() = 0;
    virtual const qv_resource_handle_t* getResourceHandle() = 0;
};

class NetworkInterfaceClass {
  public:
    virtual ~NetworkInterfaceClass();
    virtual NetworkInterfaceResource* findRcpByIpAddr(const char* address) = 0;
};

// A "Zyb.PeerDomain" resource defined on this node.
class DefinedDomain {
  public:
    virtual ~DefinedDomain();
    virtual const char* getName() = 0;
    // Borrows and gives back the domain's versioned-update object.
    virtual DomainJournal* getJournal() = 0;
    virtual void relJournal() = 0;
    // The active product version text, none when not set.
    virtual const char* getActiveVersion() = 0;
    virtual int getMixedVersions() = 0;
    virtual void setMixedVersions(int mixed) = 0;
};

// A tie-breaker resource as the operational quorum and its settings use it.
//
// Lock order: a caller that holds the domain resource's lock may call any
// of these (each takes the tie-breaker's own lock inside it); nothing here
// ever takes the domain resource's lock while the tie-breaker's is held.  A
// heartbeat that finds the device lost clears the reserved mark, drops the
// tie-breaker's lock and only then asks the current domain to schedule
// "ReEvalOpQuorumState" at once (CurrentDomain::schedReEvalOpQuorumState(0)).
// The operational quorum calls reserve and release on the domain's quorum
// worker with no domain lock held, so nothing waits behind a device.
class TieBreakerResource {
  public:
    virtual ~TieBreakerResource();
    // Opens the device through its type's module; a module failure throws
    // telk_rmf::RMOperError ("tb_init").  Active already: nothing.
    virtual void activate() = 0;
    // Releases a held reservation, stops the heartbeat or release retry and
    // closes the device; not active: nothing.
    virtual void deactivate() = 0;
    // 1 granted, 2 denied, 3 undecided.  A module error (-1) throws
    // telk_rmf::RMOperError ("tb_reserve"); the caller counts it as 2.
    // Sleeps PreReserveWaitTime and PostReserveWaitTime (up to 30 s each)
    // and a device command may block 60 s: call it from a worker thread,
    // never from a group-services callback thread.  A granted reservation
    // of a type with a heartbeat starts "TieBreakerHeartbeat".
    virtual int reserve() = 0;
    // Gives the device back; a release the module refuses is retried every
    // ReleaseRetryPeriod seconds ("TieBreakerReleaseRetry") until it
    // succeeds, the tie-breaker is deactivated or reserved again.
    virtual void release() = 0;
    // The resource's Type ("Operator", "Fail", "SCSI", ...), empty when the
    // row has none.
    virtual std::string getType() = 0;
    virtual uint32_t getHeartbeatPeriod() = 0;
    virtual uint32_t getPreReserveWaitTime() = 0;
    virtual uint32_t getPostReserveWaitTime() = 0;
    virtual bool isReserved() = 0;
};

class TieBreakerClass {
  public:
    virtual ~TieBreakerClass();
    // The tie-breaker of that name, none when there is none.
    virtual TieBreakerResource* findRcpByName(const char* name) = 0;
};

// The class control points of the domain's classes; none while no domain
// is online.  Set by the classes' callback threads, read by the group
// threads.
extern std::atomic<PeerNodeClass*> pPeerNodeRccp;
extern std::atomic<NetworkInterfaceClass*> pNetworkInterfaceRccp;
// Held shared by a group thread (DomainClassUse) from its load of
// pPeerNodeRccp or pNetworkInterfaceRccp to the end of its use of the
// class, and exclusively to take a class away: the group threads go on
// dispatching while a domain goes offline.
extern std::shared_mutex domainClassLock;
// A group thread's use of the domain's classes, held from a callback's
// first look at a class or at the current domain (whose operations reach
// the classes, PeerNodeRccp::current()) to the callback's end; the quorum
// worker holds one for each run of its jobs, and the tie-breaker class
// (pTieBreakerRccp) is withdrawn under the lock as the others are.  Never
// taken again by a thread that holds one, nor around a wait for the
// state-change thread, which takes the classes away.
class DomainClassUse {
  public:
    DomainClassUse() : itsHold(domainClassLock) {}

  private:
    std::shared_lock<std::shared_mutex> itsHold;
};
// `published` cleared once no group thread uses the class it names: the
// class it named.
template <class Class>
Class* withdrawDomainClass(std::atomic<Class*>& published) {
    std::unique_lock<std::shared_mutex> hold(domainClassLock);
    return published.exchange(nullptr);
}
// `published` cleared if it still names `self`, once no group thread uses
// it: a class's own release, for a class deleted without being withdrawn
// first (a failed construction, the control point's clean-up).
template <class Class, class Self>
void unpublishDomainClass(std::atomic<Class*>& published, Self* self) {
    Class* mine = self;
    if (published.load() != mine) return;
    std::unique_lock<std::shared_mutex> hold(domainClassLock);
    published.compare_exchange_strong(mine, nullptr);
}
// Take the interface class and the peer-node class away, if there is one:
// unpublished once no group thread uses it, then deleted.
void deleteInterfaceClass();
void deletePeerNodeClass();
extern std::atomic<TieBreakerClass*> pTieBreakerRccp;
