// The provider of the group "Zyb.ReroruVO": the configuration managers that
// are up in the domain.  Its join votes on the configuration version, its
// sends carry the segmented group messages (retried while they collide),
// its callbacks run every member's part of a message's phases, and it keeps
// the node-state table that tells every node which nodes are members, have
// critical resources active, lack the hub's connection or are up.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "GroupMessages.h"
#include "VersionGates.h"
#include "gscl/GSClient.h"
#include "nodeutil/cu_error.h"

class ReroruVOController;
class CurrentDomain;
class DomainJournal;

// Bits of a node-state entry.
inline constexpr uint8_t kNodeMember = 1;
inline constexpr uint8_t kNodeCritRsrc = 2;
inline constexpr uint8_t kNodeVIZDown = 4;
inline constexpr uint8_t kNodeHostUp = 8;
// Node numbers of a domain are 1 .. 2047: the table holds every one.
inline constexpr int kNodeStateTable = 2048;
// The product version above which node states are broadcast.
inline constexpr uint32_t kBroadcastVersion = gateVersion(kGateStateBroadcasts) - 1;

// How a member votes on a join, from its configuration version and the
// state values the proposal carries.
struct JoinVote {
    enum Kind { Approve, Reject, Continue } kind = Continue;
    uint64_t other = 0;  // the version the vote is about (reject: the domain's)
};
JoinVote decideJoinVote(uint64_t mine, const du_di_state_value_t* current,
                        const du_di_state_value_t* proposed);

class ReroruVOProvider : public telk_gscl_V1::GSProvider {
  public:
    ReroruVOProvider(const char* groupName, short instance, ReroruVOController* controller);
    ~ReroruVOProvider() override;
    ReroruVOProvider(const ReroruVOProvider&) = delete;
    ReroruVOProvider& operator=(const ReroruVOProvider&) = delete;

    telk_gscl::GSClientType type() override { return telk_gscl::GS_PROVIDER; }
    void delayedErrorCb(const du_di_delayed_error_notification_t* n) override;
    void nPhaseCb(const du_di_n_phase_notification_t* n) override;
    void approvedCb(const du_di_approved_notification_t* n) override;
    void rejectedCb(const du_di_rejected_notification_t* n) override;
    void announcementCb(const du_di_announcement_notification_t* n) override;
    du_di_rc_t joinGroup() override;
    du_di_rc_t goodbyeGroup() override;
    // Sends the message the proposal carries and waits for its outcome: 0,
    // or an exception (the message reached no node or was rejected).
    du_di_rc_t send_message(const du_di_proposal_info_t* proposal) override;

    // 0 when the protocol of this provider's request ended, 1 when the
    // request is to be made again.
    int waitForProtocolComplete(int joining);

    // Fills the proposal and the first segment of a message; `data` (kept
    // as the send data) and `segment` must live until send_message returns.
    void setup_send_message_proposal(du_di_proposal_info_t* proposal, groupMessage_send_t* segment,
                                     uint32_t request, int32_t totalLen, const void* data);

    // The node-state table.  Readers take no lock.
    void setMembership(int node);
    void unsetMembership(int node);  // bits 0 to 2
    int testMembership(int node) const;
    void setHostMembership(int node);
    void unsetHostMembership(int node);
    int testHostMembership(int node) const;
    void setCritRsrcState(int on);
    void setVIZConnectedState(int connected);
    int testCritRsrcActive(int node) const;
    int testVIZConnected(int node) const;  // true beyond the table
    int testAnyCritRsrcActiveAmongAll() const;
    uint8_t getNodeState(int node) const;

    void schedBcastNodeState(int parameter);
    void broadcastNodeState(int parameter);
    // The scheduled broadcast's run: false when nothing is pending any more;
    // else the pending one is taken (its parameter in `parameter`).
    bool takeScheduledBcast(int* parameter);

    void setPeerDomainRcp(CurrentDomain* domain) { itsDomain = domain; }
    CurrentDomain* getPeerDomainRcp() const { return itsDomain; }
    ReroruVOController* getController() const { return itsController; }
    // Node number of member 0 of the group, -1 when not joined.
    int getGroupLeader() const { return itsGroupLeader; }
    du_di_provider_t getOwnId() const;
    // This node's number in the table (the own provider's node), -1 before
    // the first join.
    int ownNode() const;
    // Sends that collided and were made again.
    unsigned int getCollisions() const { return itsCollisions; }

  private:
    void castVote(du_di_vote_value_t vote, const du_di_state_value_t* state = nullptr,
                  const du_di_provider_message_t* message = nullptr);
    // A vote whose state value is the configuration version `version`.
    void castVersionVote(du_di_vote_value_t vote, uint64_t version);
    void joinPhase(const du_di_n_phase_notification_t* n);
    void messagePhase(const du_di_n_phase_notification_t* n);
    void updatePhase(const SegmentHeader& h, const du_di_provider_message_t* m, bool originator);
    void commitPhase();
    void messageApproved(const du_di_approved_notification_t* n);
    void messageRejected(const du_di_rejected_notification_t* n);
    void membershipApproved(const du_di_approved_notification_t* n);
    void recordDelayedError(cu_error_t* error);
    // The error of an own message's protocol, kept for its send; dropped
    // when no send has a message in flight.
    void recordSendError(cu_error_t* error);
    cu_error_t* takeDelayedError();
    void releaseUpdate();
    void changeOwnBit(uint8_t bit, bool on);
    void clearHubDownAfterJoin(int own);
    void setBits(int node, uint8_t bits);
    void clearBits(int node, uint8_t bits);
    bool originator(const du_di_proposal_t* proposal) const;
    void rebuildUpdates(du_di_proposal_info_t* proposal);
    // Makes the proposal's segment buffer and payload the message in flight,
    // whose later segments the phases send.
    void takePrepared(const du_di_proposal_info_t* proposal);
    // The end of a send, returned or thrown: no phase reads its buffers.
    void endSend();
    // Under itsSendLock: builds the segment after `h` of the message in
    // flight into the provider's own buffer; false (nothing touched) when
    // the received segment is not the one the send in flight sent last.
    bool nextSegment(const SegmentHeader& h, const du_di_provider_message_t* received,
                     du_di_provider_message_t* next);

    ReroruVOController* itsController;
    std::atomic<int> itsOwnId{-1};
    groupMessage_receive_t* itsReceive = nullptr;
    // The message in flight, set by its send and cleared when the send ends
    // (returned or thrown), all under itsSendLock.  The sender's segment
    // buffer and payload live only that long: a phase of an own message
    // reads them, and votes its next segment (built in itsNextSegment, not
    // in the sender's buffer), under the same lock and only while the
    // segment it brings is the one last sent.  A late phase (its send gave
    // up) touches nothing.
    std::mutex itsSendLock;
    bool itsSendInFlight = false;
    const uint8_t* itsSendData = nullptr;
    groupMessage_send_t* itsSendSegment = nullptr;
    const char* itsLastSent = nullptr;
    int32_t itsLastSentLength = 0;
    groupMessage_send_t itsNextSegment{};
    // The updates taken again after a collision, which the later segments
    // of the message sent again read: written only by the sender (which
    // holds the controller lock), and kept until the next collision's take.
    std::vector<uint8_t> itsRebuiltData;
    // The payload of each proposal set up and not yet sent, by its segment
    // buffer (under itsSendLock): threads set up their proposals before they
    // wait for the controller lock, and one must not change what another is
    // sending.
    std::map<const groupMessage_send_t*, const uint8_t*> itsPrepared;
    CurrentDomain* itsDomain = nullptr;
    DomainJournal* itsUpdate = nullptr;
    std::mutex itsDelayedLock;
    cu_error_t* itsDelayedError = nullptr;
    uint64_t itsSavedPeerNodeVersion = 0;
    uint64_t itsSavedNetIfVersion = 0;
    bool itsCommitPending = false;
    std::atomic<int> itsGroupLeader{-1};
    std::atomic<uint8_t> itsNodeState[kNodeStateTable] = {};
    // The scheduled broadcast: the dispatch thread schedules it, the
    // scheduler's thread runs it.
    std::mutex itsBcastLock;
    void* itsBcastOp = nullptr;
    int itsBcastParm = 0;
    std::atomic<unsigned int> itsCollisions{0};
};

// The scheduler's callback of "broadcastNodeState".
void stubBcastNodeState(void* provider);
