// Parallel VIZ operations: one remote operation run on many nodes at once.
// Each node is a target (VIZTargetInfo) that knows its name, node id and
// addresses and how to do its operation over an open session; a target
// vector first finds an answering address of every target with ICMP pings
// from one raw socket, then runs one session thread per reachable target,
// at most kMaxSessionThreads at a time.  The vector is the error list of
// the operation: every problem is kept under the target's name.
//
// Remote operations derive from VIZTargetInfo (and from a client callback
// class): doOperation submits the request with the operation itself as
// callback, handleCallback keeps the answer and sets TARGET_DONE; both
// catch what they raise, add it to the error list they were given under
// the target's name and set TARGET_OP_FAILED.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "resclient/mc_client.h"
#include "rmf/RMErrorList.h"
#include "telk_base/CRunnable.h"

class RMACSessionV1;
class VIZTargetVector;
namespace telk_base {
class CErrorException;
}

// Target states.
enum VIZTargetState : uint8_t {
    TARGET_TO_PING = 0,    // a ping to the current address is to be sent
    TARGET_PING_SENT = 1,  // a ping is outstanding
    TARGET_REACHABLE = 2,  // an address answered; waiting for a session thread
    TARGET_RUNNING = 3,    // a session thread performs the operation
    TARGET_DONE = 4,       // finished with success, or disabled before the start
    TARGET_OP_FAILED = 5,  // the operation recorded an error
    TARGET_FAILED = 6      // finished with failure
};

// Positions of addIpAddr.
enum VIZAddrPosition : int {
    kAddrAfterPreferred = 0,  // after the preferred group, which it joins
    kAddrFront = 1,           // at the very front, joining the preferred group
    kAddrEnd = 2,             // appended
    kAddrNone = 255           // nothing added
};

inline constexpr unsigned kMaxSessionThreads = 128;
inline constexpr uint8_t kNoThreadSlot = 255;
// A ping without answer for this many seconds (scaled by QV_TIME_SCALE)
// counts as lost.
inline constexpr double kPingLostSeconds = 2.0;
// Session starts refused "not established" (2610-602) are tried this often.
inline constexpr int kSessionAttempts = 10;
inline constexpr int kSessionRetryMs = 100;
// The hub's permission refusal (2610-418, "qv_viz.cat").
inline constexpr unsigned int kVizPermissionDenied = 0x40010;
// Results of mc_start_session: not established (2610-602), IP
// authentication not supported (2610-651).
inline constexpr int kStartNotEstablished = 2;
inline constexpr int kStartNoIpAuth = 51;

// The addresses of this node's interfaces, one numeric text each.  Tests
// may set their own listing.
using LocalAddressLister = std::vector<std::string> (*)();
extern LocalAddressLister listLocalAddresses;
std::vector<std::string> listInterfaceAddresses();

// Every VIZ session of peerdomd is opened here, under one process-wide
// lock, shared by the starts, which run in parallel.  A start without
// security offers only the "none" mechanism, as its thread's preference for
// the security library (which otherwise reads "QV_SEC_MECH" of the process
// environment), so that no other thread's session or reading of the
// environment is touched.  A null or empty contact is the local hub.  Failures raise as
// the session constructor does (RMACOperErrorV1 naming "mc_start_session").
RMACSessionV1* openVIZSession(const char* contact, mc_session_opts_t options, bool withoutSecurity);
// The result of "mc_start_session" that a session constructor's
// RMACOperErrorV1 reports (message 2645-200: the code, then the routine);
// false when the error is of another call.
bool sessionStartResult(telk_base::CErrorException& e, int* result);
// The lock itself, held alone by code that must change the process
// environment while no session starts.
std::shared_mutex& sessionStartLock();

class VIZTargetInfo {
  public:
    // Copies the name; adds each address at kAddrAfterPreferred so that
    // the given order is kept.  Names that do not resolve raise 2632-043.
    VIZTargetInfo(const char* name, uint64_t nodeId, const char* const* addresses, unsigned count);
    VIZTargetInfo(const VIZTargetInfo&) = delete;
    VIZTargetInfo& operator=(const VIZTargetInfo&) = delete;
    virtual ~VIZTargetInfo();

    // The target's remote operation over the open session; the base does
    // nothing.
    virtual void doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors, void* arg);
    // Whether the session of this target starts without a security
    // mechanism (the unauthenticated key query).
    virtual bool unauthenticated() const { return false; }
    // The operation's name in the system log's notes; the name of the
    // target's class unless the operation says better.
    virtual std::string operationName() const;

    void addIpAddr(const char* address, int position);
    // A numeric text is kept as given; a name is resolved to its first
    // address (2632-043 when it cannot be).
    static std::string lookupDNSname(const char* address);
    const char* getIpAddr(unsigned i) const;
    unsigned getNumIpAddrs() const { return itsAddrs.size(); }
    const char* getCurIpAddr() const;
    int setCurIpAddr(const char* address);
    int matchIpAddr(const char* address) const;
    void nextIpIndex();
    void resetIpIndex();
    void init();
    void checkIfTargetLocal(const std::vector<std::string>& localAddresses);

    const char* getName() const { return itsName.c_str(); }
    uint64_t getNodeId() const { return itsNodeId; }
    void setNodeId(uint64_t id) { itsNodeId = id; }
    uint8_t getState() const { return itsState.load(std::memory_order_acquire); }
    void setState(uint8_t state) { itsState.store(state, std::memory_order_release); }
    int isEnabled() const { return itsEnabled.load(std::memory_order_acquire); }
    void enable() { itsEnabled.store(1, std::memory_order_release); }
    void disable() { itsEnabled.store(0, std::memory_order_release); }
    int isLocal() const { return itsLocal; }
    uint8_t getThreadIndex() const { return itsThreadSlot; }
    void setThreadIndex(uint8_t slot) { itsThreadSlot = slot; }
    // When the last ping was sent: microseconds of the steady clock.
    int64_t getPingTime() const { return itsPingTime; }
    void setPingTime(int64_t t) { itsPingTime = t; }
    uint16_t getPreferredCount() const { return itsPreferred; }
    uint8_t getPingRound() const { return itsPingRound; }

  private:
    std::string itsName;
    uint64_t itsNodeId;
    std::vector<std::string> itsAddrs;
    uint16_t itsPreferred = 0;
    uint16_t itsCurIndex = 0;
    std::atomic<uint8_t> itsState{TARGET_TO_PING};
    uint8_t itsThreadSlot = 0;
    std::atomic<uint8_t> itsEnabled{1};
    uint8_t itsLocal = 0;
    uint8_t itsPingRound = 0;
    int64_t itsPingTime = 0;
};

class VIZTargetVector : public telk_rmf::RMErrorList {
  public:
    explicit VIZTargetVector(unsigned capacity = 0);
    VIZTargetVector(const VIZTargetVector&) = delete;
    VIZTargetVector& operator=(const VIZTargetVector&) = delete;
    ~VIZTargetVector() override;

    // Takes ownership.
    void addTarget(VIZTargetInfo* target);
    void removeTargetByNodeId(uint64_t id);
    void removeTargetByIndex(unsigned i);
    VIZTargetInfo* getTargetByNodeId(uint64_t id);
    VIZTargetInfo* getTargetByIndex(unsigned i);
    unsigned getNumTargets() const { return itsTargets.size(); }

    // Runs every enabled target's doOperation once, in parallel; returns
    // when every target is done or failed, its errors in this list.  The
    // targets may be reordered.
    void doParallelOperation(void* arg);
    void* getArgument() const { return itsArg; }

    // Additions from the session threads and the calling thread, under the
    // vector's lock.  The error is duplicated; the caller keeps its own.
    void addTargetError(const char* name, cu_error_t* error);
    void moveTargetErrors(telk_rmf::RMErrorList* from);

  private:
    std::vector<VIZTargetInfo*> itsTargets;
    void* itsArg = nullptr;
    std::mutex itsErrorLock;
};

class ParallelSessionThread final : public telk_base::CRunnable {
  public:
    ParallelSessionThread();
    void setParms(VIZTargetInfo* target, VIZTargetVector* errors, void* arg);
    void* run(void* argument) override;

  private:
    VIZTargetInfo* itsTarget = nullptr;
    VIZTargetVector* itsErrors = nullptr;
    void* itsArg = nullptr;
};

// Adds `e` (any standard exception) to `errors` under `name` as the
// framework maps it; used by the operations' own catch blocks.
void addExceptionError(telk_rmf::RMErrorList* errors, const char* name, std::exception& e);
