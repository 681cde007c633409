// Configuration propagation: before a node brings a domain online it finds
// out, by gossip among the domain's nodes, whether another node holds a
// newer configuration, and fetches it when so.  Each domain resource owns
// one Propagation.  Started, it builds a table of the domain's nodes with
// their addresses; a propagation thread pings them and asks each reachable
// one, on a remote thread of its own, the class action "PropagateConfig".
// Every answer carries the answering node's version and what it knows of
// the other nodes, so knowledge spreads until an end criterion is met or
// the round's time limit passes.  The same object answers the
// "PropagateConfig" requests of other nodes (processMessage).
//
// A round is bounded: at the time limit the propagation thread ends the
// sessions of the remote threads still blocked in a request and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nodeutil/qv_value.h"
#include "rmac/RMACCallbacks.h"
#include "rmf/RMErrorList.h"
#include "telk_base/CRunnable.h"

namespace telk_rmf {
class RMActionResponse;
}
class PeerDomainRcp;
class Propagation;
class RMACSessionV1;
class RemoteDomain;
struct NetIfInfo;

// Entry states of the propagation table.
enum PropagEntryState : uint16_t {
    ENTRY_TO_PING = 0,          // ping the current address
    ENTRY_PING_SENT = 1,        // ping outstanding
    ENTRY_REACHABLE = 2,        // answered the ping, waits for a remote thread
    ENTRY_REQUEST_RUNNING = 3,  // a remote thread sends "PropagateConfig"
    ENTRY_RETRY_WAIT = 4,       // send again once the retry time has passed
    ENTRY_ANSWERED = 5,         // the node answered or failed for good
    ENTRY_FINISHED = 6          // nothing more to do for this node
};

// Entry flag bits (they travel in kind-2 answer records).
inline constexpr uint16_t kPropagStale = 0x0001;
inline constexpr uint16_t kPropagOnline = 0x0002;  // online or pending online
inline constexpr uint16_t kPropagNoAddress = 0x0008;

// The configuration version of a node that has no configuration of the
// domain (only the top bit set).
inline constexpr uint64_t kNoConfigVersion = 0x8000000000000000ull;

// End criteria of a round.
enum PropagEndCriterion : uint32_t {
    kEndMajority = 1,  // a majority of the nodes' versions known
    kEndAll = 2,       // every node's version known
    kEndLocal = 3      // the local configuration is forced on the nodes
};
// Operations of a round.
inline constexpr uint32_t kPropagRequested = 0;  // an online request
inline constexpr uint32_t kPropagAutomatic = 1;  // the restart's automatic round
// The time limit of the automatic round (seconds).
inline constexpr uint32_t kPropagNoTimeLimit = 0x7FFFFFFF;

// "PropagateConfig" wire format.  Request: 8 elements (RequestCode 1,
// domain name, start time, latest version, operation, propagate flag, time
// limit, end criterion).  Answer records: kind 1 {1, node id, version};
// kind 2 {2, node id, version, flags, n, n addresses}.
inline constexpr uint32_t kPropagRequestCode = 1;
inline constexpr uint32_t kPropagRequestElements = 8;
inline constexpr uint32_t kPropagKindVersion = 1;
inline constexpr uint32_t kPropagKindNode = 2;
inline constexpr uint32_t kPropagVersionElements = 3;
inline constexpr uint32_t kPropagNodeFixedElements = 5;
// At most this many addresses go into one kind-2 record.
inline constexpr uint32_t kPropagMaxAddresses = 27;
// Pings outstanding and remote threads at a time.
inline constexpr unsigned kPropagMaxPings = 32;
inline constexpr unsigned kPropagMaxRemoteThreads = 32;

// The request's values, decoded and checked (decodePropagRequest).
struct PropagRequest {
    const char* domainName;  // the input's text
    uint32_t startTime;
    uint64_t latestVersion;
    uint32_t operation;
    uint32_t propagate;
    uint32_t timeLimit;
    uint32_t endCriterion;
};

// One structured data in a block of its own (the element texts are the
// caller's and must outlive it).
class SdBlock {
  public:
    explicit SdBlock(uint32_t count);
    qv_structured_data_t* get();
    void setUint32(uint32_t i, uint32_t v);
    void setUint64(uint32_t i, uint64_t v);
    void setText(uint32_t i, const char* v);
    void setInt32(uint32_t i, int32_t v);
    void setHandle(uint32_t i, const qv_resource_handle_t* v);

  private:
    std::vector<unsigned char> itsBytes;
};

// One answer record, decoded and checked (its texts are the answer's).
struct PropagRecord {
    uint32_t kind;  // kPropagKindVersion or kPropagKindNode
    uint64_t nodeId;
    uint64_t version;
    uint32_t flags;
    uint32_t count;
    const char* addresses[kPropagMaxAddresses];
};

SdBlock encodePropagRequest(const PropagRequest& request);
// The first 8 elements typed as the wire format says (more are ignored);
// false when the input is not valid.
bool decodePropagRequest(const qv_structured_data_t* input, PropagRequest* out);
SdBlock encodeVersionRecord(uint64_t nodeId, uint64_t version);
// At most kPropagMaxAddresses of the addresses go in.
SdBlock encodeNodeRecord(uint64_t nodeId, uint64_t version, uint32_t flags, uint32_t n,
                         const char* const* addresses);
// The record's kind, 0 when it is malformed: a kind-1 record of other than
// exactly 3 elements typed uint32, uint64, uint64; a kind-2 record whose
// count is above kPropagMaxAddresses or disagrees with its length, or one
// of whose addresses is no numeric address.
uint32_t decodePropagRecord(const qv_structured_data_t* record, PropagRecord* out);

// One owned address text of an entry.
struct PropagAddress {
    PropagAddress* next;
    char* address;
};

struct PropagTableEntry {
    PropagTableEntry* next;      // the table
    PropagTableEntry* workNext;  // the propagation thread's work list
    uint64_t nodeId;
    uint16_t flags;
    std::atomic<uint16_t> state;
    uint64_t version;  // 0 not known, kNoConfigVersion no configuration
    PropagAddress* addresses;
    PropagAddress* preferredTail;
    uint64_t pingTime;   // microseconds
    uint64_t retryTime;  // microseconds
    uint16_t currentAddress;
    uint16_t addressCount;
    // Answered a ping in this round (not on the wire): a node reached once
    // is reported as accessible even while it is pinged again.
    bool reached;

    PropagTableEntry(uint64_t id, uint16_t entryFlags, uint64_t entryVersion);
    ~PropagTableEntry();
    PropagTableEntry(const PropagTableEntry&) = delete;
    PropagTableEntry& operator=(const PropagTableEntry&) = delete;
    uint16_t getState() const { return state.load(std::memory_order_acquire); }
    void setState(uint16_t s) { state.store(s, std::memory_order_release); }
    // Address i, none past the end.
    const char* getAddress(unsigned i) const;
    // The index of that address, -1 when the entry has none such.
    int findAddress(const char* address) const;
    // An interface's address placed by its heartbeat flags: the reached one
    // to the front, a down one to the very end, others after the preferred
    // group, which they join.
    void addAddress(const char* address, uint32_t heartbeatActive);
    // The list becomes the given one in its order (texts already held are
    // moved over).
    void replaceAddresses(uint32_t n, const char* const* addresses);
};

// What a propagation needs of its domain.  The peer-domain resource is
// the domain of the daemon; tests give their own.
class PropagationDomain {
  public:
    virtual ~PropagationDomain();
    // The committed version and the domain's interface records (owned by
    // the caller, freeNetIfInfo).
    virtual void getConfigInfo(uint64_t* version, NetIfInfo** list) = 0;
    // viz_opstate_t of the local node in the domain.
    virtual int getOpState() = 0;
    // The domain's name and its resource id in text form.
    virtual std::string getDomainName() = 0;
    virtual std::string getIdText() = 0;
    // The name of a node of the domain ("" when not known).
    virtual std::string getNodeName(uint64_t nodeId) = 0;
    // The domain as the remote operations need it (none: no fetch).
    virtual RemoteDomain* getRemoteDomain() = 0;
    // The default-domain file's word ("IW" when none) and the id of the
    // no-domain configuration.
    virtual std::string readDefaultDomain() = 0;
    virtual std::string getNoDomainId() = 0;
    // The automatic round's verdict carried out.
    virtual void bringOnline() = 0;
    virtual void takeOffline() = 0;
};

class PropagationThread;
class RemotePropagationThread;

class Propagation : public telk_rmf::RMErrorList {
  public:
    // The domain resource's propagation; the local node's id.
    Propagation(PeerDomainRcp* rcp, uint64_t localNodeId);
    // Over another domain (not owned).
    Propagation(PropagationDomain* domain, uint64_t localNodeId);
    // Stops and joins a running round; frees the table.
    ~Propagation() override;
    Propagation(const Propagation&) = delete;
    Propagation& operator=(const Propagation&) = delete;

    // Stores the parameters, clears the complete flag, sets the active
    // flag; builds the table when there is none and starts the propagation
    // thread when none exists.  Failures throw.
    void startPropagation(uint32_t endCriterion, uint32_t timeLimit, uint32_t operation,
                          uint8_t propagate, uint8_t keepTable);
    // While active: both replaced, 1; else 0.
    int updatePropagationParms(uint32_t endCriterion, uint32_t timeLimit);
    // Joins and deletes the thread, if any.
    void waitCompletion();
    // While a round runs: stops it, joins it and its remote threads, 1;
    // else 0.
    int stopPropagation();
    void freePropagTable();
    void resetPropagTable();

    // The server side of "PropagateConfig" (the RequestCode was 1): answers
    // and completes `response`.
    void processMessage(int index, qv_structured_data_t* input,
                        telk_rmf::RMActionResponse* response);
    // Applies one kind-2 record (caller holds the lock).
    void updateNodeConfig(uint64_t nodeId, uint64_t version, uint16_t flags, int reset, uint32_t n,
                          const char* const* addresses);

    uint64_t getLatestVersion() const { return itsLatestVersion; }
    void setLatestVersion(uint64_t v) { itsLatestVersion = v; }
    uint16_t getPropagtableMaxIpEntries() const { return itsMaxAddresses; }
    uint32_t getOperation() const { return itsOperation; }
    uint8_t shouldPropagate() const { return itsPropagate; }
    uint32_t getTimeLimit() const { return itsTimeLimit; }
    uint32_t getEndCriteria() const { return itsEndCriterion; }
    uint32_t getStartTime() const { return itsStartTime; }
    uint64_t getLocalNodeId() const { return itsLocalNodeId; }
    // None when the propagation is over a test domain.
    PeerDomainRcp* getRcp() const { return itsRcp; }
    PropagationDomain* getDomain() const { return itsDomain; }
    uint8_t keepTable() const { return itsKeepTable; }
    PropagTableEntry* getPropagTable() const { return itsTable; }
    PropagTableEntry* getLocalEntry() const { return itsLocalEntry; }
    int isPropagationComplete() const { return itsComplete.load(); }
    void setPropagationComplete() { itsComplete.store(1); }
    void clearPropagationComplete() { itsComplete.store(0); }
    int isActive() const { return itsActive.load(); }
    void setActiveFlag(int active) { itsActive.store(uint8_t(active != 0)); }
    void lock() { itsLock.lock(); }
    void unlock() { itsLock.unlock(); }

    // What the last round did: remote threads made and joined, entries
    // asked again.
    struct RoundCounts {
        unsigned threadsMade = 0;
        unsigned threadsJoined = 0;
        unsigned retries = 0;
    };
    RoundCounts getRoundCounts();

    // Microseconds since the epoch.
    static uint64_t getTime();
    // The scheduler's "PropagCleanup": joins and deletes the ended thread.
    static void stubThreadCleanup(void* propagation);

    // The pass statistics of the table and the verdict of the end
    // criterion (caller holds the lock).
    struct PassStats {
        unsigned total = 0;
        unsigned notStale = 0;   // N
        unsigned known = 0;      // K, a real version
        unsigned noConfig = 0;   // X, the no-configuration marker
        unsigned finished = 0;   // F
        unsigned differing = 0;  // M (end criterion 3): online with another version
        uint64_t target = 0;     // V
    };
    PassStats passStatistics() const;
    // 1 the round is complete, 0 it ends without completion, -1 go on;
    // `elapsedUs` since the thread started.
    int endVerdict(const PassStats& s, uint64_t elapsedUs) const;

    // Adds 2632-<message> (error `code`, insert the node's name or, for
    // `byAddress`, the entry's first address) under the node's name.
    void addEntryError(const PropagTableEntry* entry, int code, int message, bool byAddress,
                       const char* text = nullptr);
    // The node's name as errors are keyed (its id in hexadecimal when the
    // domain does not know it).
    std::string entryName(const PropagTableEntry* entry);

    // The same with an error of the caller's (kept by the caller).
    void addEntryError(const PropagTableEntry* entry, cu_error_t* error);

    // The table of a round started at `startTime` from the domain's
    // interfaces (the old one freed), under the lock; and the names of the
    // domain's nodes as errors are keyed, read before any lock is taken.
    void initPropagTable(uint32_t startTime);
    void refreshNames();

  private:
    friend class PropagationThread;
    friend class RemotePropagationThread;
    friend class PropagateInfo;
    PropagTableEntry* findEntry(uint64_t nodeId) const;
    unsigned countEntries();
    void freeTableLocked();
    // Withdraws a scheduled clean-up.
    void dropCleanup();
    void answerFromTable(int index, uint64_t senderVersion, telk_rmf::RMActionResponse* response);
    void answerFromConfig(int index, uint64_t senderVersion, telk_rmf::RMActionResponse* response);
    // The thread's end: the fetch, the automatic verdict, the flags.
    void fetchNewerConfig();
    void automaticVerdict();
    // After a round has fully ended (remote threads joined, verdict given):
    // a round another node asked for meanwhile starts on the same thread
    // (true, its local entry in `local`; a kept table stays kept), unless
    // the thread was stopped; else the table is freed unless kept and the
    // round no longer counts as active.
    bool nextRound(bool stopped, PropagTableEntry** local);
    void roundEnded();

    PropagationDomain* itsDomain;
    PropagationDomain* itsOwnedDomain = nullptr;
    PeerDomainRcp* itsRcp = nullptr;
    PropagationThread* itsThread = nullptr;
    std::recursive_mutex itsLock;
    // The thread pointer, its id, the scheduled clean-up and the join in
    // progress.
    std::mutex itsThreadLock;
    std::condition_variable itsJoined;
    bool itsJoining = false;
    pthread_t itsThreadId{};
    void* itsCleanupOp = nullptr;
    std::map<uint64_t, std::string> itsNames;
    RoundCounts itsCounts;
    PropagTableEntry* itsTable = nullptr;
    uint32_t itsEndCriterion = kEndMajority;
    uint32_t itsTimeLimit = 0;
    uint16_t itsMaxAddresses = 0;
    PropagTableEntry* itsLocalEntry = nullptr;
    uint64_t itsLatestVersion = 0;
    uint64_t itsLocalNodeId;
    uint32_t itsStartTime = 0;
    uint32_t itsOperation = kPropagRequested;
    uint8_t itsPropagate = 0;
    uint8_t itsKeepTable = 0;
    std::atomic<uint8_t> itsComplete{0};
    std::atomic<uint8_t> itsActive{0};
    std::atomic<bool> itsEnding{false};
    // Under itsLock: the round has reached its end and its remote threads
    // may still write into the table; a PropagateConfig then leaves the
    // round it asks for here, for the thread to run next.
    bool itsFinishing = false;
    struct PendingRound {
        bool asked = false;
        uint32_t startTime = 0, operation = 0, timeLimit = 0, endCriterion = 0;
        uint8_t propagate = 0;
    } itsPending;
};

class PropagationThread final : public telk_base::CRunnable {
  public:
    explicit PropagationThread(Propagation* propagation);
    void setLocalEntry(PropagTableEntry* entry) { itsLocalEntry = entry; }
    void stop() { itsStop.store(true); }
    bool isStopped() const { return itsStop.load(); }
    void* run(void* argument) override;

  private:
    void passes();
    Propagation* itsPropagation;
    PropagTableEntry* itsLocalEntry = nullptr;
    std::atomic<bool> itsStop{false};
};

class RemotePropagationThread final : public telk_base::CRunnable {
  public:
    RemotePropagationThread();
    void setParms(Propagation* propagation, PropagTableEntry* entry);
    // Ends the published session, so that a blocked request returns.
    void setCancel();
    // At the round's end: a thread still opening its session (the client's
    // connect and handshake wait without a deadline) is given up, true;
    // from then on it touches neither the round nor its entry, only itself
    // and its session.  False: it will end soon and is joined.
    bool abandonIfOpening();
    bool isCancelled() const { return (itsCancel.load() & 1) != 0; }
    // Whether run has returned since the last start.
    bool hasEnded() const { return itsEnded.load(); }
    void* run(void* argument) override;

  private:
    void request();
    Propagation* itsPropagation = nullptr;
    PropagTableEntry* itsEntry = nullptr;
    std::atomic<uint8_t> itsCancel{0};
    std::atomic<bool> itsEnded{true};
    std::mutex itsLock;
    RMACSessionV1* itsSession = nullptr;
    // Under itsLock.
    bool itsOpening = false;
    bool itsAbandoned = false;
};

// The callback of one "PropagateConfig" request: applies the answer's
// records to the table and tells the remote thread the entry's next state.
class PropagateInfo : public RMACClassActionCallbackV1 {
  public:
    PropagateInfo(Propagation* propagation, PropagTableEntry* entry);
    int handleCallback(RMACResponseBaseV1* response) override;
    // Applies one answer (also called by the tests).
    void applyAnswer(const mc_class_action_rsp_2_t* answer);
    // ENTRY_ANSWERED or ENTRY_RETRY_WAIT.
    uint16_t getOutcome() const { return itsOutcome; }

  private:
    Propagation* itsPropagation;
    PropagTableEntry* itsEntry;
    uint16_t itsOutcome = ENTRY_ANSWERED;
    bool itsReset = false;
};
