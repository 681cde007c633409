// What the group protocol of "Zyb.ReroruVO" asks of the domain this node is
// online in (pCurrentDomain): its configuration version and journal of
// versioned updates, its agreement to a stop or removal, the node going
// offline, the leader and quorum hooks, the last-resort exit, and the
// domain's node tables, node states and security node file, which the
// domain resource reaches through its classes.  The domain resource
// (PeerDomainRcp) implements it; the test drivers hold doubles.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "PublishedPointer.h"
#include "grpsvc/du_di.h"

namespace telk_rmf {
class RMTree;
class RMVerUpd;
}  // namespace telk_rmf

struct VIZTargetVector;
namespace telk_rmf {
class RMErrorList;
}  // namespace telk_rmf

// The domain's versioned-update object as the group protocol uses it: the
// updates pending to be sent, and a received block applied, committed or
// aborted with the tree mounted.
class DomainJournal {
  public:
    virtual ~DomainJournal();
    virtual void mountTree() = 0;
    virtual void unmountTree() = 0;
    // The pending updates packed in one block (null and 0 when none); the
    // block stays the journal's.
    virtual void getUpdates(void** data, unsigned int* length) = 0;
    // The pending updates copied into a block of the caller's own as they
    // are taken, for a send that reads them after the journal is given
    // back (empty when none).
    virtual std::vector<uint8_t> takeUpdates();
    // A received block of `length` bytes; failures throw.
    virtual void applyUpdates(void* data, unsigned int length) = 0;
    virtual void commitUpdates(void* data) = 0;
    virtual void abortUpdates() = 0;
    virtual uint64_t getObjectVersion(unsigned int object) = 0;
    virtual uint64_t getAppliedVersion() = 0;
    virtual uint64_t getCommittedVersion() = 0;
    // The registry tree the journal changes (none for a journal of no tree).
    virtual telk_rmf::RMTree* getTree();
};

// A read of the domain's versioned-update object (its pending updates, its
// versions, the changes built for a peer, the tables it versions) held
// against a commit on another thread: the framework leaves the reads to its
// callers to serialise, and a commit writes them under the object's second
// read-write lock.  On the thread whose commit is running (its hooks) the
// lock is that thread's already and is not taken again.  Hold it only across
// the read: nothing that waits for the group protocol or a commit.
class VerUpdReadLock {
  public:
    explicit VerUpdReadLock(telk_rmf::RMVerUpd* verUpd);
    ~VerUpdReadLock();
    VerUpdReadLock(const VerUpdReadLock&) = delete;
    VerUpdReadLock& operator=(const VerUpdReadLock&) = delete;

  private:
    telk_rmf::RMVerUpd* itsHeld;
};

// One call that changes what the domain's versioned-update object holds
// apart from the tables a commit moves: a change recorded, the pending
// updates taken or cleared, a received block applied or aborted.  The
// framework leaves these calls to its callers to serialise, as its own
// operations do under the object's first read-write lock (write side);
// the versioned-updates read lock is taken after it, in the order of the
// framework's locks, so the call also waits out a commit.  Held for one
// call (`VerUpdRecordLock(verUpd)->chgClass(...)`), never across a send
// or anything else that waits.  On the thread whose commit is running (its
// hooks) nothing is taken: the first lock would come after the commit's.
// Inside another on the same thread (the records of one change under one
// guard) the first lock is not taken again; a refused lock holds nothing.
class VerUpdRecordLock {
  public:
    // An apply or abort writes the version image: the library's recovery
    // after a failed apply, and in every abort, resets the versions of
    // objects it finds gone.  It takes the second lock for writing, as a
    // commit does, so that no reader meets the reset; its hooks on this
    // thread then take neither lock again.
    enum Versions { kReadsVersions, kWritesVersions };
    explicit VerUpdRecordLock(telk_rmf::RMVerUpd* verUpd, Versions versions = kReadsVersions);
    VerUpdRecordLock(const VerUpdRecordLock&) = delete;
    VerUpdRecordLock& operator=(const VerUpdRecordLock&) = delete;
    telk_rmf::RMVerUpd* operator->() const { return itsVerUpd; }

  private:
    // The first lock as this guard took it (none when refused); a member
    // before the read lock, so the two go in the reverse order of taking.
    struct Writing {
        telk_rmf::RMVerUpd* held;
        ~Writing();
    };
    // The second lock for writing as this guard took it (none when refused
    // or already this thread's), and the thread's object before it.
    struct WritingVersions {
        const telk_rmf::RMVerUpd* outer;
        telk_rmf::RMVerUpd* held;
        ~WritingVersions();
    };
    telk_rmf::RMVerUpd* itsVerUpd;
    Writing itsWriting;
    VerUpdReadLock itsRead;
    WritingVersions itsWritingVersions;
};

// The pending updates of `verUpd` copied under the journal's lock, the one
// way a sender takes what it sends.  Every take writes the version record
// at the end of the object's own block again, and a send reads its bytes
// with the lock given back (the later segments, while the group protocol
// runs): another thread's take, or the take again after a collision, would
// rewrite what the send is reading.  Empty when nothing is pending.
std::vector<uint8_t> takePendingUpdates(telk_rmf::RMVerUpd* verUpd);

// The journal's pending updates as one sender's, from before its take to
// after its clear.  The library keeps one batch taken at a time: a take
// while one is taken gives that one again (a second sender would send it
// twice), and a clear empties it, or with none taken takes and drops what
// was recorded since (a second sender's clear would lose an update recorded
// between the first one's take and clear).  Every sender holds this across
// its take, send and clear, and across its own records so that its take
// holds them; a sender inside another on the same thread takes nothing
// more.  Records alone need not hold it.  Taken before the journal is
// borrowed, never while it is: the sender borrows it to take and clear.
class PendingUpdatesSender {
  public:
    PendingUpdatesSender();
    ~PendingUpdatesSender();
    PendingUpdatesSender(const PendingUpdatesSender&) = delete;
    PendingUpdatesSender& operator=(const PendingUpdatesSender&) = delete;
};

// Work of a hook of the journal's apply, commit or abort that may wait (a
// tie-breaker's activation or deactivation, which waits for its device): run
// by that step on this thread once it has let the journal's locks go, before
// it returns, in the order the hooks left it.  Held, the locks would stop
// every change and read of the domain's journal on the node for as long as
// the work waits.  A failure is the step's, as a hook's own failure is; one
// after an apply aborts what was applied.  Outside such a step (the
// framework's own) the work runs at once.
void outsideJournalLocks(std::function<void()> work);

// The journal of a domain kept by the framework's telk_rmf::RMVerUpd.
class VerUpdJournal : public DomainJournal {
  public:
    explicit VerUpdJournal(telk_rmf::RMVerUpd* verUpd) : itsVerUpd(verUpd) {}
    telk_rmf::RMVerUpd* getVerUpd() const { return itsVerUpd; }
    void mountTree() override;
    void unmountTree() override;
    void getUpdates(void** data, unsigned int* length) override;
    std::vector<uint8_t> takeUpdates() override;
    // A block whose own length word exceeds what arrived is refused before
    // the library reads it.  The hooks' work left for after the apply
    // (outsideJournalLocks) runs before it returns, as after a commit or an
    // abort.
    void applyUpdates(void* data, unsigned int length) override;
    void commitUpdates(void* data) override;
    void abortUpdates() override;
    uint64_t getObjectVersion(unsigned int object) override;
    uint64_t getAppliedVersion() override;
    uint64_t getCommittedVersion() override;
    telk_rmf::RMTree* getTree() override;

  private:
    telk_rmf::RMVerUpd* itsVerUpd;
};

// Objects of the domain's journal the group protocol looks at.
inline constexpr unsigned int kObjectNetworkInterface = 1;
inline constexpr unsigned int kObjectPeerNode = 3;
inline constexpr unsigned int kObjectCommunicationGroup = 4;

// The operations of the hub's node tables that the domain's peer-node class
// applies for pending node changes.
enum NodeTableOperation : int { kNodeTableAdd = 2, kNodeTableDelete = 4, kNodeTableChange = 8 };

class CurrentDomain {
  public:
    virtual ~CurrentDomain();

    virtual const char* getName() = 0;
    // The domain's resource id in text form (22 characters), which names
    // its directory "/var/qv/<id>".
    virtual const char* getIdText() = 0;
    // viz_opstate_t: 1 online, 2 offline, ...
    virtual int getOpState() = 0;
    // The committed configuration version of the domain.
    virtual uint64_t getConfigVersion() = 0;
    // The active product version number (a<<24 | b<<16 | c<<8 | d).
    virtual uint32_t getTelkActiveVersionNum() = 0;
    // Borrows and gives back the domain's journal.
    virtual DomainJournal* getJournal() = 0;
    virtual void relJournal() = 0;
    virtual int hasCritRsrc() = 0;

    // 1 when every class taking part in configuration coordination agreed
    // to the operation (0 stop, 1 stop a node, 2 remove), else the first
    // other answer; exceptions pass on.
    virtual uint32_t configCoordinationAction(const char* domainName, uint32_t originator,
                                              uint32_t operation, const char* nodeName) = 0;
    // Takes this node offline (removing the domain definition when asked,
    // also from `targets`).
    virtual void offlineNode(int removeDomain, VIZTargetVector* targets) = 0;
    virtual void newGroupLeader(int nodeNumber) = 0;
    virtual void setOpQuorumState(int state) = 0;
    virtual void haltOS() = 0;
    // The last-resort exit: the subsystem controller restarts the daemon.
    virtual void exitAndRestart(int status, int syslogRow, int eventType, const char* file,
                                int line, const char* version, const void* detail, int detailLength,
                                int stopGroupServices) = 0;

    // The domain's nodes that are not among `providers`, as targets of a
    // removal (none when there are none).
    virtual VIZTargetVector* removalTargets(const du_di_membership_t* providers) = 0;
    // The pending node changes of a received update applied to the hub's
    // node tables (one NodeTableOperation), and their list freed.
    virtual void applyNodeTableChanges(int operation) = 0;
    virtual void freeNodeChanges() = 0;
    // The security node file written again from the domains' node lists.
    virtual void genSecNodeFile() = 0;
    // The peer-node resource of `node` (when one exists) takes a changed
    // critical-resource bit and computes its operational state again.
    virtual void peerNodeStateChanged(int node, int critRsrcChanged, int critRsrcActive) = 0;
    // Whether the hosts seen alive in "HostMembership" are a majority (1),
    // exactly half (0) or fewer (-1) of the domain's nodes.
    virtual int hostMembershipState() = 0;
    // Evaluates the operational quorum again after a host-membership
    // change; a domain that does not follow the quorum leaves it.
    virtual void updateOpQuorumState();
    // The hub's domain tables written again from the domain's tree (the
    // hub connected again).
    virtual void rewriteHubNodeTables() = 0;
    // The name and id of the domain's node of that number, none when the
    // domain does not know it.
    virtual const char* getNodeNameByNumber(int number, uint64_t* nodeId) = 0;
    // The domain's topology-services port (the define's default unless the
    // domain was given another).
    virtual int getTopologyPort();

    // What the peer-node class asks when its committed configuration
    // changes: the active product version text (none when not set), the
    // domain's mixed-versions mark and its re-evaluation, the scheduled
    // operational-quorum evaluation withdrawn, the critical-resource
    // protection brought in line, and the start and end of a product-version
    // change.  The defaults do nothing (a domain without those duties).
    virtual const char* getTelkActiveVersion();
    virtual int getMixedVersions();
    virtual void setMixedVersions(int mixed);
    virtual void updMixedVersions();
    virtual void unschedReEvalOpQuorumState();
    // "ReEvalOpQuorumState" scheduled `seconds` ahead (a scheduled one is
    // replaced; a lost tie-breaker asks for 0).  Takes neither the domain
    // lock nor a tie-breaker's, so a tie-breaker may call it under its own.
    virtual void schedReEvalOpQuorumState(int seconds);
    virtual void updateCritRsrcProtection();
    virtual void prepNewTelkVerLcl(uint32_t committedVersion);
    virtual void completeTelkVersionChange();
    // What the class actions ask of the online domain: a critical-resource
    // owner's state recorded (the answer's Result), the operational-quorum
    // state sent to every node, and the domain-wide preparation of a new
    // product version.  The defaults record and send nothing (Result 1).
    virtual uint32_t updateCritRsrcOwners(const char* owner, int state);
    virtual void broadcastOpQuorumState(int state);
    // An operator's decision on a tie sent; a failed send is retried from
    // the scheduler while the tie lasts.
    virtual void broadcastTieOutcome(int state);
    virtual void prepNewTelkVerGbl();
    // What the online and offline sequences ask beyond that: the scheduled
    // domain-wide version preparation withdrawn, the critical-resource
    // owner list freed, the committed product version made the active
    // one, and the classes with coordination actions fetched and freed.
    // The defaults do nothing (a domain without those duties).
    virtual void unschedPrepNewTelkVerGbl();
    virtual void freeCritRsrcOwners();
    virtual void setTelkActiveVersion(const char* version);
    virtual void getClassesWithAction();
    virtual void freeClassesWithAction();
    // A peer node's online: StartNode sent to that node at its addresses,
    // with this node's own addresses for the answer (a node that lacks the
    // domain's configuration is seeded first); the node's errors go to
    // `errors`.  A node without address here, or a local node without one,
    // throws.  The default has no domain to start the node in and throws.
    virtual void startPeerNode(const char* name, uint64_t nodeId, telk_rmf::RMErrorList* errors);
    // The node names kept outside the online domain are read again.
    virtual void invalidateNodeNameMap();
};

// The topology-services port a domain gets when its define names none.
inline constexpr int kDefaultTopologyPort = 12347;

// The domain this node is online in; none outside a domain.  The state
// change sets and clears it while other threads read it.
using CurrentDomainPointer = PublishedPointer<CurrentDomain>;
extern CurrentDomainPointer pCurrentDomain;
