// The provider of "Zyb.ReroruVO": joins, sends and the members' part of
// every protocol of the group.  Callbacks run on the group threads without
// the controller lock; a sender holds that lock while its message is in
// flight, so the process has at most one message of its own in flight.
#include "ReroruVOProvider.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "CurrentDomain.h"
#include "DomainModel.h"
#include "PeerDomainRccp.h"
#include "ReroruVOController.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "cfd_utils.h"
#include "qv/coding.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "telk_base/CException.h"

using telk_gscl::GS_IAM_IDLE;
using telk_gscl::GS_IAM_JOINED;
using telk_rmf::RMOperError;

namespace {

// A send that keeps colliding gives up after this long (one budget for
// the whole call, however often it is made again).
constexpr double kSendBudgetSeconds = 360.0;
// Pause between two attempts of a colliding send. send_message also adds it to the current time
// before comparing with its deadline, so it does not start a pause that would reach the end of the
// budget.
constexpr auto kCollisionPause = std::chrono::milliseconds(100);
// One slice of the wait for a protocol's end.
constexpr int kWaitSliceSeconds = 5;
// The stop-node payload: "<number>-<name>" read into 255 bytes, the number
// at most 31 characters.
constexpr size_t kStopPayload = 255;
// A number of exactly 31 characters still passes parseStopPayload; 32 are refused.
constexpr size_t kStopNumber = 31;

int nodeOf(du_di_provider_t id) { return id._gs_provider_info._gs_node_number; }

// Tells whether a group state value holds a version that can be compared. A missing or empty
// state, or one that unpackState reports as neither format 1 nor 2, is not usable, and callers
// look at *value only after a true result.
bool usableState(const du_di_state_value_t* v, uint64_t* value) {
    if (v == nullptr || v->gs_state == nullptr || v->gs_length <= 0) return false;
    const int format = unpackState(v->gs_state, v->gs_length, value);
    return format == 1 || format == 2;
}

// The provider message of a proposal that brings one (a phase after the
// last segment of an update brings none).
const du_di_provider_message_t* messageOf(const du_di_proposal_t* p) {
    // Callers take none as "this phase brought no message": messagePhase then goes on to
    // commitPhase. A message present in the proposal but not flagged as updated therefore counts
    // as no message.
    if (p == nullptr || p->gs_provider_message == nullptr ||
        p->gs_provider_message->gs_message == nullptr || p->gs_provider_message->gs_length <= 0 ||
        (p->gs_whats_changed & DU_DI_UPDATED_PROVIDER_MESSAGE) == 0)
        return nullptr;
    return p->gs_provider_message;
}

void traceText(const char* text) {
    if (pTrace) pTrace->recordString(kCfdInfo, 1, kTrcMessage, text);
}

void traceException(const char* where, std::exception& e) {
    if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, 2, where, e.what());
}

// The number and name of a stop-node payload: false when the text has no
// minus sign or the number is longer than it may be.
bool parseStopPayload(const uint8_t* data, size_t length, std::string* number, std::string* name) {
    // One byte longer than the largest copy and zeroed, so the text is terminated even when a
    // payload fills all 255 bytes. Longer payloads are cut there.
    char text[kStopPayload + 1] = {};
    std::memcpy(text, data, length < kStopPayload ? length : kStopPayload);
    // The first minus splits the text, so the name may contain more of them: "3-web-1" gives
    // number "3" and name "web-1". The number is not checked for digits here; messageApproved does
    // that with strtol.
    const char* minus = std::strchr(text, '-');
    if (minus == nullptr) {
        traceText("NULL pTargetNodeName");
        return false;
    }
    if (static_cast<size_t>(minus - text) > kStopNumber) {
        traceText("stop-node payload with an over-long node number");
        return false;
    }
    number->assign(text, static_cast<size_t>(minus - text));
    name->assign(minus + 1);
    return true;
}

}  // namespace

// Compares this node's configuration version with the group's. The group's current state decides
// when it is usable: mine 5 against 5 approves, 5 against 7 or 7 against 5 rejects. Without one
// the proposed state counts, but only if it is not below mine: 5 against 5 approves, 5 against 9
// rejects. In v.other the caller gets the version that was compared.
JoinVote decideJoinVote(uint64_t mine, const du_di_state_value_t* current,
                        const du_di_state_value_t* proposed) {
    JoinVote v;
    uint64_t value = 0;
    if (usableState(current, &value)) {
        v.kind = mine == value ? JoinVote::Approve : JoinVote::Reject;
        v.other = value;
    } else if (usableState(proposed, &value) && mine <= value) {
        v.kind = mine == value ? JoinVote::Approve : JoinVote::Reject;
        v.other = value;
    } else {
        // Either no version has been put forward yet, or this node's is higher than the proposed
        // one (mine 9, proposed 5). The vote continues, and joinPhase offers this node's version
        // for the next phase.
        v.kind = JoinVote::Continue;
        v.other = mine;
    }
    return v;
}

ReroruVOProvider::ReroruVOProvider(const char* groupName, short instance,
                                   ReroruVOController* controller)
    : telk_gscl_V1::GSProvider(groupName, instance, nullptr), itsController(controller) {
    // Zeroed first, so attributes not set below go to the class layer as zero. By default a
    // protocol of this group runs in n phases; setup_send_message_proposal asks for one phase
    // where a message needs no vote.
    du_di_group_attributes_t a{};
    a.gs_version = 0;
    a.gs_sizeof_group_attributes = 40;
    a.gs_client_version = 0;
    a.gs_batch_control = DU_DI_BATCH_BOTH;
    a.gs_num_phases = DU_DI_N_PHASE;
    a.gs_source_reflection_num_phases = DU_DI_1_PHASE;
    // The same default vote that castVote passes with each single vote.
    a.gs_group_default_vote = DU_DI_VOTE_REJECT;
    a.gs_merge_control = DU_DI_DISSOLVE_MERGE;
    a.gs_time_limit = 0;
    a.gs_source_reflection_time_limit = 0;
    a.gs_group_name = groupName;
    a.gs_source_group_name = nullptr;
    setGroupAttributes(&a);
}

ReroruVOProvider::~ReroruVOProvider() {
    // No callback may run on a half-destroyed provider.
    retire();
    // The scheduled broadcast was given this object as its argument, so it must be gone from the
    // scheduler before the object is. No new one can be scheduled by a callback once retire has
    // returned.
    if (itsBcastOp != nullptr && pRmcp != nullptr && pRmcp->getScheduler() != nullptr)
        pRmcp->getScheduler()->removeOperation(itsBcastOp);
    freeMessageBuffer(itsReceive);
    cu_rel_error_1(itsDelayedError);
}

du_di_provider_t ReroruVOProvider::getOwnId() const {
    du_di_provider_t id;
    id.gs_provider_id = itsOwnId.load();
    return id;
}

// Gives -1 until an approved join has stored the own identifier. The table functions treat that as
// out of range, so callers may pass the result on unchecked.
int ReroruVOProvider::ownNode() const {
    const int id = itsOwnId.load();
    if (id == -1) return -1;
    du_di_provider_t p;
    p.gs_provider_id = id;
    return nodeOf(p);
}

// The check against -1 keeps a provider that has no identifier yet from matching a proposal that
// carries that same value.
bool ReroruVOProvider::originator(const du_di_proposal_t* p) const {
    return p != nullptr && itsOwnId.load() != -1 &&
           p->gs_proposed_by.gs_provider_id == itsOwnId.load();
}

// ---- the node-state table ------------------------------------------------------

void ReroruVOProvider::setBits(int node, uint8_t bits) {
    // An out-of-range node is traced and ignored, so node numbers taken from notifications cannot
    // index past the table.
    if (node < 0 || node >= kNodeStateTable) {
        if (pTrace) pTrace->recordInt32(kCfdInfo, 1, kTrcNodeState, node);
        return;
    }
    // One atomic step, because callbacks and other threads change different bits of the same
    // entry; a separate load and store could lose one of the changes.
    itsNodeState[node].fetch_or(bits);
}

void ReroruVOProvider::clearBits(int node, uint8_t bits) {
    if (node < 0 || node >= kNodeStateTable) return;
    itsNodeState[node].fetch_and(static_cast<uint8_t>(~bits));
}

// A node outside the table reads as 0: no member, host not up, no critical resource. For
// testVIZConnected the same 0 means connected, since the bit it looks at is set when the
// connection is down.
uint8_t ReroruVOProvider::getNodeState(int node) const {
    return node >= 0 && node < kNodeStateTable ? itsNodeState[node].load() : 0;
}

void ReroruVOProvider::setMembership(int node) { setBits(node, kNodeMember); }
void ReroruVOProvider::unsetMembership(int node) {
    // The critical-resource and hub-down bits are what the member itself reported, so they go with
    // its membership. The host-up bit is kept apart and stays.
    clearBits(node, kNodeMember | kNodeCritRsrc | kNodeVIZDown);
}
int ReroruVOProvider::testMembership(int node) const {
    return (getNodeState(node) & kNodeMember) != 0;
}
void ReroruVOProvider::setHostMembership(int node) { setBits(node, kNodeHostUp); }
void ReroruVOProvider::unsetHostMembership(int node) { clearBits(node, kNodeHostUp); }
int ReroruVOProvider::testHostMembership(int node) const {
    return (getNodeState(node) & kNodeHostUp) != 0;
}
int ReroruVOProvider::testCritRsrcActive(int node) const {
    return (getNodeState(node) & kNodeCritRsrc) != 0;
}
int ReroruVOProvider::testVIZConnected(int node) const {
    return (getNodeState(node) & kNodeVIZDown) == 0;
}
int ReroruVOProvider::testAnyCritRsrcActiveAmongAll() const {
    for (int n = 0; n < kNodeStateTable; ++n) {
        const uint8_t s = itsNodeState[n].load();
        // A critical-resource bit counts only together with the host-up bit of the same node.
        if ((s & kNodeHostUp) && (s & kNodeCritRsrc)) return 1;
    }
    return 0;
}

// Sets or clears one bit of this node's own entry and tells the group if that changed anything.
// The broadcast is a blocking send that takes the controller lock, so this must not be called from
// a group callback; callbacks use schedBcastNodeState.
void ReroruVOProvider::changeOwnBit(uint8_t bit, bool on) {
    // Before the first join's approval names the own provider the entry is
    // this node's number, as the join marks it: a change made after the join
    // read the owners would else be lost until a later one.  The approval
    // tells the entry; the own identifier read again after the change tells
    // whether the approval came first and read the entry before it.
    const int known = ownNode();
    const int own =
        known >= 0 ? known : (pRmcp != nullptr ? static_cast<int>(pRmcp->getNodeNumber()) : -1);
    if (own < 0 || own >= kNodeStateTable) return;
    const uint8_t before = on ? itsNodeState[own].fetch_or(bit)
                              : itsNodeState[own].fetch_and(static_cast<uint8_t>(~bit));
    // fetch_or and fetch_and return the entry as it was before. Setting a bit that was already
    // set, or clearing one already clear, therefore sends nothing. Without an own identifier
    // nothing is sent either: this node is not yet in the group.
    if (((before & bit) != 0) != on && (known >= 0 || ownNode() >= 0)) broadcastNodeState(0);
}

void ReroruVOProvider::setCritRsrcState(int on) { changeOwnBit(kNodeCritRsrc, on != 0); }
void ReroruVOProvider::setVIZConnectedState(int connected) {
    // The table holds the opposite of the argument: connected == 0 sets the hub-down bit, any
    // other value clears it.
    changeOwnBit(kNodeVIZDown, connected == 0);
}

// Entry point for the scheduler. broadcastNodeState throws when its send fails; the exception is
// traced and ends here, so the scheduler does not see it.
void stubBcastNodeState(void* arg) {
    auto* p = static_cast<ReroruVOProvider*>(arg);
    try {
        int parameter = 0;
        if (p->takeScheduledBcast(&parameter)) p->broadcastNodeState(parameter);
    } catch (std::exception& e) {
        traceException("broadcastNodeState", e);
    }
}

bool ReroruVOProvider::takeScheduledBcast(int* parameter) {
    std::lock_guard<std::mutex> l(itsBcastLock);
    // None pending: a direct broadcast took its place after this run began.
    if (itsBcastOp == nullptr) return false;
    // Cleared before the broadcast runs, so a change that comes while it is sending can schedule
    // another one.
    itsBcastOp = nullptr;
    *parameter = itsBcastParm;
    return true;
}

// Asks for a broadcast from a place that cannot send itself. A group callback that called
// send_message would wait for notifications which its own thread has to dispatch, so the work is
// handed to the scheduler. Without a scheduler the request is dropped.
void ReroruVOProvider::schedBcastNodeState(int parameter) {
    telk_rmf::RMSchedule* s = pRmcp != nullptr ? pRmcp->getScheduler() : nullptr;
    if (s == nullptr) return;
    std::lock_guard<std::mutex> l(itsBcastLock);
    // A broadcast still pending (or begun and not yet past this lock) reads
    // the node state when it runs: it stands for this one.  Removing it
    // would wait for a run that has begun, and that run waits for this lock
    // or for group notifications this (dispatch) thread holds up.
    if (itsBcastOp != nullptr) {
        // Parameter 0 means "send in any case", while other values let the broadcast be skipped
        // when no bit is set. The stronger request wins: a pending 1 becomes 0 when a 0 arrives,
        // and a pending 0 stays 0 when a 1 arrives.
        if (parameter == 0) itsBcastParm = 0;
        return;
    }
    itsBcastParm = parameter;
    struct timespec when {};
    getCurrentTime(&when);
    // Due in 10 ms. tv_nsec has to stay below one second, so the excess is carried: 995,000,000 +
    // 10,000,000 gives 1,005,000,000, which becomes 5,000,000 in the next second.
    when.tv_nsec += 10 * 1000 * 1000;
    if (when.tv_nsec >= 1000000000) {
        when.tv_nsec -= 1000000000;
        ++when.tv_sec;
    }
    itsBcastOp = s->addOperation("broadcastNodeState", stubBcastNodeState, this, &when);
}

// Sends this node's critical-resource and hub-down bits to the group and waits until that
// message's protocol has ended. It takes the place of a scheduled broadcast that is still pending.
void ReroruVOProvider::broadcastNodeState(int parameter) {
    const int own = ownNode();
    // Only the two bits that a node reports about itself are sent. Membership and host-up are what
    // each receiver finds out on its own.
    uint8_t state = static_cast<uint8_t>(getNodeState(own) & (kNodeCritRsrc | kNodeVIZDown));
    telk_rmf::RMSchedule* s = pRmcp != nullptr ? pRmcp->getScheduler() : nullptr;
    void* pending = nullptr;
    {
        std::lock_guard<std::mutex> l(itsBcastLock);
        pending = itsBcastOp;
        itsBcastOp = nullptr;
    }
    // Outside the lock: a run of it that has just begun finds nothing
    // pending and ends at once, so the removal's wait for it is short.
    if (pending != nullptr && s != nullptr) s->removeOperation(pending);
    if (pTrace) pTrace->recordMultInt32(kCfdInfo, 1, kTrcNodeState, 2, parameter, int(state));
    // Nothing is sent without a domain, or while its active version is not above
    // kBroadcastVersion. The bits are still kept in this node's own table.
    if (pCurrentDomain == nullptr || pCurrentDomain->getTelkActiveVersionNum() <= kBroadcastVersion)
        return;
    if (parameter != 0 && state == 0) return;
    // The segment, the proposal and the state byte are locals. That is enough because send_message
    // returns only after the protocol has ended, and endSend drops the pointers to them.
    groupMessage_send_t segment;
    du_di_proposal_info_t proposal;
    setup_send_message_proposal(&proposal, &segment, InformNodeStateChange, 1, &state);
    if (send_message(&proposal) != 0)
        throw RMOperError("ReroruVOProvider::broadcastNodeState", __LINE__, __FILE__,
                          "send_message", -1);
}

// ---- requests -------------------------------------------------------------------

void ReroruVOProvider::recordDelayedError(cu_error_t* error) {
    // Takes ownership of the error. The first one of a protocol is kept and later ones are
    // released, so a specific cause recorded during a vote is not replaced by the general
    // rejection error that follows it.
    std::lock_guard<std::mutex> l(itsDelayedLock);
    if (itsDelayedError == nullptr)
        itsDelayedError = error;
    else
        cu_rel_error_1(error);
}

void ReroruVOProvider::recordSendError(cu_error_t* error) {
    // The lock order is itsSendLock, then itsDelayedLock, here through recordDelayedError and in
    // endSend through takeDelayedError. Taking them the other way round elsewhere could deadlock.
    // Holding the send lock across both steps also keeps the send from ending between the check
    // and the recording.
    std::lock_guard<std::mutex> l(itsSendLock);
    if (!itsSendInFlight) {
        // Its send gave up: no later send may end with it.
        traceText("an error of an own message no send has in flight dropped");
        cu_rel_error_1(error);
        return;
    }
    recordDelayedError(error);
}

// Hands the kept error over and forgets it: the caller must release or throw it. Gives none when
// nothing was recorded.
cu_error_t* ReroruVOProvider::takeDelayedError() {
    std::lock_guard<std::mutex> l(itsDelayedLock);
    cu_error_t* e = itsDelayedError;
    itsDelayedError = nullptr;
    return e;
}

// Joins the group and waits for the outcome, asking again as long as waitForProtocolComplete
// reports a passing obstacle. The controller lock is held over all attempts, so no send or other
// join of this process comes between them.
du_di_rc_t ReroruVOProvider::joinGroup() {
    lockController held(itsController);
    const int own = pRmcp != nullptr ? static_cast<int>(pRmcp->getNodeNumber()) : -1;
    // The own node counts as a member only once its join is approved: the
    // membership of that approval then marks every member.
    for (int n = 0; n < kNodeStateTable; ++n) unsetMembership(n);
    // These bits are set before the join so that they are already in the table when it is
    // approved; membershipApproved then schedules their broadcast.
    if (pRmcp != nullptr && !pRmcp->isVIZConnected()) setBits(own, kNodeVIZDown);
    if (pCurrentDomain != nullptr && pCurrentDomain->hasCritRsrc()) setBits(own, kNodeCritRsrc);
    for (;;) {
        const du_di_rc_t rc = GSProvider::joinGroup();
        traceGroupRc("joinGroup", rc);
        int again = 0;
        if (rc == DU_DI_OK) {
            again = waitForProtocolComplete(1);
        } else if (rc == DU_DI_NO_INIT) {
            // No connection to group services: waiting would be pointless, so the daemon is
            // restarted, if there is a domain, and the code goes back to the caller.
            if (pCurrentDomain != nullptr)
                pCurrentDomain->exitAndRestart(0, RERORUVO_EXIT_GS_ER, FFDC_ERROR, __FILE__,
                                               __LINE__, kCfdVersion, nullptr, 0, 1);
            return rc;
        } else {
            CFDException("ReroruVOProvider::joinGroup", __LINE__, __FILE__, 13, kMsgJoinFailed,
                         telk_gscl::gscl_rc_name(rc));
        }
        // An error left by a callback ends the join even when a retry was asked for.
        if (cu_error_t* e = takeDelayedError()) throw telk_base::CErrorException(e);
        if (again) {
            traceText("joinGroup: the join is made again");
            continue;
        }
        if (rc == DU_DI_OK) clearHubDownAfterJoin(own);
        return rc;
    }
}

// The hub's connection, when it comes during the join, finds the provider
// not yet joined and tells no one; the join set the hub-down bit from
// before it.  Once joined, the bit says what is, and the group hears of a
// change after this join's lock is given back (a send takes it).
void ReroruVOProvider::clearHubDownAfterJoin(int own) {
    // The group's number for this node is preferred once the join has been approved; until then
    // the number that joinGroup marked is used.
    const int node = ownNode() >= 0 ? ownNode() : own;
    if (pRmcp == nullptr || !pRmcp->isVIZConnected() || node < 0 || node >= kNodeStateTable) return;
    // fetch_and returns the old entry, so the group is told only if this call really cleared the
    // bit. The broadcast is scheduled rather than sent because joinGroup still holds the
    // controller lock, which a send needs.
    if ((itsNodeState[node].fetch_and(static_cast<uint8_t>(~kNodeVIZDown)) & kNodeVIZDown) != 0)
        schedBcastNodeState(0);
}

// Does not take the controller lock: messageApproved calls it from a callback, while the sender of
// that very message may be holding the lock until its protocol ends.
du_di_rc_t ReroruVOProvider::goodbyeGroup() {
    const du_di_rc_t rc = GSProvider::goodbyeGroup();
    traceGroupRc("goodbyeGroup", rc);
    return rc;
}

// Builds the first segment of a message and the proposal that carries it. Further segments are cut
// by nextSegment while the protocol runs, so `data` must stay valid and unchanged until
// send_message returns.
void ReroruVOProvider::setup_send_message_proposal(du_di_proposal_info_t* proposal,
                                                   groupMessage_send_t* segment, uint32_t request,
                                                   int32_t totalLen, const void* data) {
    {
        std::lock_guard<std::mutex> l(itsSendLock);
        // Remembers the pointer, not a copy, under the address of the segment buffer. takePrepared
        // finds it again by that address when the proposal is sent.
        itsPrepared[segment] = static_cast<const uint8_t*>(data);
    }
    prepare_group_message_flag(segment);
    // endPos is the position of the last byte in the segment, not a count. A one-byte node state
    // gives endPos 0 and a message of kSegmentHeader + 1 bytes. An empty payload gives -1 and a
    // message of the header alone, and nothing is copied.
    const int32_t endPos = totalLen > kSegmentData ? kSegmentData - 1 : totalLen - 1;
    setSegmentHeader(segment, request, totalLen, 0, endPos);
    if (data != nullptr && endPos >= 0)
        std::memcpy(segment->bytes + kSegmentHeader, data, static_cast<size_t>(endPos) + 1);
    std::memset(proposal, 0, sizeof *proposal);
    // The two Inform messages need no agreement, so they take one phase and reach members only
    // through messageApproved. All other requests are voted on in messagePhase first.
    proposal->_gs_message_request.gs_num_phases =
        request == InformOpQuorumState || request == InformNodeStateChange ? DU_DI_1_PHASE
                                                                           : DU_DI_N_PHASE;
    proposal->_gs_message_request.gs_time_limit = kMessageTimeLimit;
    proposal->_gs_message_request.gs_message.gs_length = endPos + 1 + kSegmentHeader;
    proposal->_gs_message_request.gs_message.gs_message = reinterpret_cast<char*>(segment->bytes);
}

// A configuration update colliding with another protocol is sent again with
// what the journal holds by then.
void ReroruVOProvider::rebuildUpdates(du_di_proposal_info_t* proposal) {
    SegmentHeader h;
    const du_di_provider_message_t& m = proposal->_gs_message_request.gs_message;
    groupMessage_send_t* segment = nullptr;
    {
        std::lock_guard<std::mutex> l(itsSendLock);
        segment = itsSendSegment;
    }
    // Only configuration updates are built anew. Any other request leaves the proposal untouched,
    // and the same bytes are sent again.
    if (!readSegmentHeader(m.gs_message, m.gs_length, &h) ||
        (h.request != UpdateConfigRequest_WithTopology &&
         h.request != UpdateConfigRequest_NoTopology) ||
        pCurrentDomain == nullptr || segment == nullptr)
        return;
    // Each getJournal is matched by one relJournal, here on the normal path and on the path of an
    // exception alike.
    DomainJournal* j = pCurrentDomain->getJournal();
    std::vector<uint8_t> block;
    try {
        if (j != nullptr) block = j->takeUpdates();
    } catch (...) {
        pCurrentDomain->relJournal();
        throw;
    }
    pCurrentDomain->relJournal();
    // The copy the first segments were sent from goes only now: the
    // collided message is over.
    itsRebuiltData = std::move(block);
    // Reuses the segment buffer of the send in progress and registers the new data under it, so
    // the takePrepared that follows picks up the new block and its length.
    setup_send_message_proposal(proposal, segment, h.request,
                                static_cast<int32_t>(itsRebuiltData.size()), itsRebuiltData.data());
}

void ReroruVOProvider::takePrepared(const du_di_proposal_info_t* proposal) {
    // The segment buffer's bytes are its only member: the message is the
    // buffer.
    auto* segment =
        reinterpret_cast<groupMessage_send_t*>(proposal->_gs_message_request.gs_message.gs_message);
    // The callbacks read these fields on the group threads, so they are set under the lock, and
    // before the message goes out.
    std::lock_guard<std::mutex> l(itsSendLock);
    const auto it = itsPrepared.find(segment);
    // A prepared entry is used once and then removed. With no entry, a different buffer means
    // there is no data to cut further segments from, so an old pointer must not be left in place.
    if (it != itsPrepared.end()) {
        itsSendData = it->second;
        itsPrepared.erase(it);
    } else if (segment != itsSendSegment) {
        itsSendData = nullptr;
    }  // else the same message sent again
    itsSendSegment = segment;
    itsSendInFlight = true;
    // What group services will deliver back first; nextSegment compares the received message with
    // it.
    itsLastSent = proposal->_gs_message_request.gs_message.gs_message;
    itsLastSentLength = proposal->_gs_message_request.gs_message.gs_length;
}

void ReroruVOProvider::endSend() {
    std::lock_guard<std::mutex> l(itsSendLock);
    // From here on nextSegment refuses to build segments and recordSendError drops errors, so a
    // late callback neither reads the caller's buffers nor leaves an error for the next send.
    itsSendInFlight = false;
    itsSendData = nullptr;
    itsSendSegment = nullptr;
    itsLastSent = nullptr;
    itsLastSentLength = 0;
    // An error its protocol recorded after the send took the last one.
    cu_rel_error_1(takeDelayedError());
}

// Builds the segment that follows the one just received, if that one is the last this process
// sent. The caller must hold itsSendLock and keep it until the vote carrying the segment is cast,
// because the segment lives in a shared member.
bool ReroruVOProvider::nextSegment(const SegmentHeader& h, const du_di_provider_message_t* received,
                                   du_di_provider_message_t* next) {
    // The whole message is compared, header included, so a delayed segment of an earlier send does
    // not pull data from the current one. This has to come before the buffer is filled: from the
    // second segment on, itsLastSent points into itsNextSegment itself.
    if (!itsSendInFlight || itsLastSent == nullptr || received->gs_length != itsLastSentLength ||
        std::memcmp(received->gs_message, itsLastSent, static_cast<size_t>(itsLastSentLength)) != 0)
        return false;
    // Positions are inclusive. With S for kSegmentData, a payload of 2S + 10 bytes goes out as 0
    // to S - 1, S to 2S - 1 and 2S to 2S + 9; the last end would be 3S - 1 and is cut to totalLen
    // - 1.
    const int32_t start = h.endPos + 1;
    int32_t end = h.endPos + kSegmentData;
    if (end >= h.totalLen) end = h.totalLen - 1;
    prepare_group_message_flag(&itsNextSegment);
    setSegmentHeader(&itsNextSegment, h.request, h.totalLen, start, end);
    if (itsSendData != nullptr)
        std::memcpy(itsNextSegment.bytes + kSegmentHeader, itsSendData + start,
                    static_cast<size_t>(end - start) + 1);
    // Follow-up segments go out at full size even when the last one is only partly filled. Its
    // endPos tells the receiver where the data stops.
    next->gs_length = kSegmentSize;
    next->gs_message = reinterpret_cast<char*>(itsNextSegment.bytes);
    itsLastSent = next->gs_message;
    itsLastSentLength = next->gs_length;
    return true;
}

// Sends one message and returns when its protocol is over, starting again after collisions and
// passing rejections. An error that this node's own callbacks recorded for the message is thrown
// to the caller. It waits for notifications, so it must not run on a thread that dispatches them.
du_di_rc_t ReroruVOProvider::send_message(const du_di_proposal_info_t* original) {
    // Declared before `ended` and so destroyed after it: endSend has cleared the state of this
    // send before another thread can get the lock.
    lockController held(itsController);
    // However the send ends, its buffers are the caller's again.
    struct Ended {
        ReroruVOProvider* p;
        ~Ended() { p->endSend(); }
    } ended{this};
    try {
        // rebuildUpdates may rewrite the proposal, so a copy is used and the caller's stays as it
        // was. The segment buffer it points to is still the caller's.
        du_di_proposal_info_t proposal = *original;
        // Set once, outside the loop, so a message that is sent again after a rejection does not
        // get a fresh collision budget.
        const auto deadline =
            std::chrono::steady_clock::now() + qv::scaled_seconds(kSendBudgetSeconds);
        for (;;) {
            takePrepared(&proposal);
            du_di_rc_t rc = GSProvider::send_message(&proposal);
            while (rc == DU_DI_COLLIDE) {
                ++itsCollisions;
                // Leaves with rc still DU_DI_COLLIDE, which the check after the loop turns into an
                // exception.
                if (std::chrono::steady_clock::now() + kCollisionPause >= deadline) break;
                std::this_thread::sleep_for(kCollisionPause);
                // Must come before takePrepared, which picks up the data pointer that the rebuild
                // registered.
                rebuildUpdates(&proposal);
                takePrepared(&proposal);
                rc = GSProvider::send_message(&proposal);
            }
            traceGroupRc("send_message", rc);
            if (rc != DU_DI_OK) {
                if (getClientState() == GS_IAM_IDLE)
                    CFDException("ReroruVOProvider::send_message", __LINE__, __FILE__, 14,
                                 kMsgGoingOffline);
                throw RMOperError("ReroruVOProvider::send_message", __LINE__, __FILE__,
                                  "GSProvider::send_message error ", rc);
            }
            const int again = waitForProtocolComplete(0);
            // Checked before `again`, so a message for which a callback recorded an error is not
            // repeated.
            if (cu_error_t* e = takeDelayedError()) throw telk_base::CErrorException(e);
            if (!again) return DU_DI_OK;
            traceText("send_message: the message is sent again");
        }
    } catch (std::exception& e) {
        traceException("ReroruVOProvider::send_message", e);
        // Releases an error that was recorded while another exception was already ending the send.
        cu_rel_error_1(takeDelayedError());
        throw;
    }
}

// Waits for the end of the running protocol. It returns 0 when the protocol is over and 1 when the
// caller should make the request again, and it throws for any other ending. A 0 does not by itself
// mean success: a message voted down also gives 0, and its reason comes through the delayed error.
int ReroruVOProvider::waitForProtocolComplete(int joining) {
    for (;;) {
        struct timespec deadline {};
        clock_gettime(CLOCK_REALTIME, &deadline);
        // The deadline is an absolute time, so it is worked out anew for each slice.
        deadline.tv_sec += kWaitSliceSeconds;
        du_di_notification_type_t type = DU_DI_RESPONSIVENESS_NOTIFICATION;
        telk_gscl_V1::du_di_notification_summary_t summary{};
        // The wait is triggered after the callback has run, so errors recorded by nPhaseCb or
        // rejectedCb are in place before send_message looks for them.
        const telk_gscl::GSWaitForRC rc =
            waitForNotification(telk_gscl::GS_TRIGGER_AFTER_CALLBACK, &deadline, &type, &summary);
        const telk_gscl::GSClientState state = getClientState();
        if (pTrace)
            pTrace->recordMultInt32(kCfdInfo, 1, kTrcProtocol, 4, int(rc), int(type),
                                    int(summary.gs_summary_code), int(state));
        // The client state decides for a join, whichever notification ended the wait. It is looked
        // at before the return code, because a slice that ran out can already find the join done.
        if (joining == 1 && state == GS_IAM_JOINED) return 0;
        switch (rc) {
            // The slice ran out with the protocol still going; it waits on without an overall
            // limit.
            case telk_gscl::GS_WAITFOR_PENDING:
                continue;
            case telk_gscl::GS_WAITFOR_NOT_REQUESTED:
                throw RMOperError("ReroruVOProvider::waitForProtocolComplete", __LINE__, __FILE__,
                                  "GS_PROTOCOL_NOT_REQUEST", rc);
            case telk_gscl::GS_WAITFOR_NOT_A_MEMBER:
                // A join whose membership ended unanswered (the connection
                // ended under it, as a stop ends it) made no member.
                if (joining == 1)
                    throw RMOperError("ReroruVOProvider::waitForProtocolComplete", __LINE__,
                                      __FILE__, "GS_NOT_A_MEMBER", rc);
                return 0;
            case telk_gscl::GS_WAITFOR_RECEIVED:
                break;
            default:
                throw RMOperError("ReroruVOProvider::waitForProtocolComplete", __LINE__, __FILE__,
                                  "Unexpected notification type from GSProvider", rc);
        }
        switch (type) {
            case DU_DI_APPROVED_NOTIFICATION:
            case DU_DI_ANNOUNCEMENT_NOTIFICATION:
                return 0;
            case DU_DI_DELAYED_ERROR_NOTIFICATION:
                // Another request got in the way, or the instance number was taken: both can pass,
                // so the request is made again.
                if (summary.gs_delayed_return_code == DU_DI_DUPLICATE_INSTANCE_NUMBER ||
                    summary.gs_delayed_return_code == DU_DI_COLLIDE)
                    return 1;
                throw RMOperError("ReroruVOProvider::waitForProtocolComplete", __LINE__, __FILE__,
                                  "Unexpected delayer return code", summary.gs_delayed_return_code);
            case DU_DI_REJECTED_NOTIFICATION: {
                // The summary is a set of bits, so the order of the tests matters: an explicit
                // vote first, then a default reject caused by the time limit, then a default
                // reject alone. Only the last is worth another try.
                const int s = summary.gs_summary_code;
                // A member voted this node's join down: it is no member, and
                // every caller of the join would go on as one.
                if ((s & DU_DI_EXPLICIT_REJECT) && joining == 1)
                    CFDException("ReroruVOProvider::waitForProtocolComplete", __LINE__, __FILE__,
                                 13, kMsgJoinFailed,
                                 telk_gscl::gscl_summary_a_code_name(DU_DI_EXPLICIT_REJECT));
                // For a message this is a normal end. The sender's callback has recorded the
                // reason, and send_message throws it once this returns.
                if (s & DU_DI_EXPLICIT_REJECT) return 0;
                if ((s & DU_DI_DEFAULT_REJECT) && (s & DU_DI_TIME_LIMIT_EXCEEDED))
                    throw RMOperError("ReroruVOProvider::waitForProtocolComplete", __LINE__,
                                      __FILE__, "Time limit exceeded", s);
                if (s & DU_DI_DEFAULT_REJECT) return 1;
                throw RMOperError(
                    "ReroruVOProvider::waitForProtocolComplete", __LINE__, __FILE__,
                    "Unexpected rejected notification - neither DEFAULT REJECT nor EXPLICIT REJECT",
                    s);
            }
            default:
                continue;
        }
    }
}

// ---- callbacks ------------------------------------------------------------------

void ReroruVOProvider::castVote(du_di_vote_value_t vote, const du_di_state_value_t* state,
                                const du_di_provider_message_t* message) {
    // A failed vote is only traced; callers do not learn of it.
    const du_di_rc_t rc = this->vote(vote, DU_DI_VOTE_REJECT, state, message);
    if (pTrace) pTrace->recordMultInt32(kCfdInfo, 1, kTrcVote, 2, int(vote), int(rc));
}

void ReroruVOProvider::castVersionVote(du_di_vote_value_t vote, uint64_t version) {
    // The packed version lives in this frame, so the state value that points to it is valid only
    // until castVote returns.
    char packed[8];
    du_di_state_value_t state{};
    packState(version, packed, &state.gs_length);
    state.gs_state = packed;
    castVote(vote, &state);
}

// Only traces. Whether the request is repeated is decided by waitForProtocolComplete, which gets
// the same return code in its summary.
void ReroruVOProvider::delayedErrorCb(const du_di_delayed_error_notification_t* n) {
    if (n == nullptr || pTrace == nullptr) return;
    const char* what = n->gs_delayed_return_code == DU_DI_COLLIDE ? "delayed error: collision"
                       : n->gs_delayed_return_code == DU_DI_DUPLICATE_INSTANCE_NUMBER
                           ? "delayed error: duplicate instance number"
                           : "delayed error";
    pTrace->recordString(kCfdInfo, 1, kTrcProtocol, 3, what,
                         telk_gscl::gscl_request_type_name(n->gs_protocol_type),
                         telk_gscl::gscl_rc_name(n->gs_delayed_return_code));
}

// Called for each voting phase. An exception is traced and stops here, so it does not reach the
// dispatching thread. Steps that can fail cast their own reject vote before it gets this far.
void ReroruVOProvider::nPhaseCb(const du_di_n_phase_notification_t* n) {
    if (n == nullptr) return;
    // The current domain loaded here may go offline meanwhile: the classes
    // its operations reach stay until the callback is done.
    const DomainClassUse classes;
    try {
        switch (n->gs_protocol_type) {
            case DU_DI_JOIN:
                joinPhase(n);
                break;
            case DU_DI_FAILURE_LEAVE:
                castVote(DU_DI_VOTE_APPROVE);
                break;
            case DU_DI_LEAVE: {
                // The leaving provider itself does not vote.
                bool leaving = false;
                const du_di_membership_t* c =
                    n->gs_proposal != nullptr ? n->gs_proposal->gs_changing_providers : nullptr;
                for (unsigned i = 0; c != nullptr && i < c->gs_count; ++i)
                    leaving |= c->gs_providers[i].gs_provider_id == itsOwnId.load();
                if (!leaving) castVote(DU_DI_VOTE_APPROVE);
                break;
            }
            case DU_DI_PROVIDER_MESSAGE:
                messagePhase(n);
                break;
            default:
                if (pTrace)
                    pTrace->recordFmtString(kCfdInfo, 1, kTrcProtocol,
                                            "The protocol %d is not supported by ReroruVO",
                                            int(n->gs_protocol_type));
                break;
        }
    } catch (std::exception& e) {
        traceException("ReroruVOProvider::nPhaseCb", e);
    }
}

// Every member, the joining one included, compares its own configuration version with the group's.
// Without a current domain the own version counts as 0.
void ReroruVOProvider::joinPhase(const du_di_n_phase_notification_t* n) {
    const uint64_t mine = pCurrentDomain != nullptr ? pCurrentDomain->getConfigVersion() : 0;
    const du_di_proposal_t* p = n->gs_proposal;
    const JoinVote v = decideJoinVote(mine, p ? p->gs_current_state_value : nullptr,
                                      p ? p->gs_proposed_state_value : nullptr);
    if (pTrace)
        pTrace->recordMultUint64(kCfdInfo, 1, kTrcVote, 3, (unsigned long long)v.kind,
                                 (unsigned long long)mine, (unsigned long long)v.other);
    if (v.kind == JoinVote::Approve) {
        castVote(DU_DI_VOTE_APPROVE);
    } else if (v.kind == JoinVote::Reject) {
        castVote(DU_DI_VOTE_REJECT);
        // This node's configuration is not the domain's: the restarted
        // daemon brings it up to date.
        uint8_t detail[16];
        // The group's version goes into bytes 0 to 7 and this node's into 8 to 15, so the exit
        // record shows both sides of the mismatch.
        qv::put_ne64(detail, v.other);
        qv::put_ne64(detail + 8, mine);
        if (pCurrentDomain != nullptr)
            pCurrentDomain->exitAndRestart(0, RERORUVO_EXIT_CONFIG_ST, FFDC_STATE, __FILE__,
                                           __LINE__, kCfdVersion, detail, sizeof detail, 1);
    } else {
        // Puts this node's version forward as the state value that the members compare in the next
        // phase.
        castVersionVote(DU_DI_VOTE_CONTINUE, mine);
    }
}

// Collects the segments of a message in itsReceive and votes on it. Stop and remove requests are
// put to the current domain, updates go to updatePhase, and forced requests are approved at once.
void ReroruVOProvider::messagePhase(const du_di_n_phase_notification_t* n) {
    const du_di_proposal_t* p = n->gs_proposal;
    const du_di_provider_message_t* m = messageOf(p);
    // The extra phase that UpdateConfigRequest_WithTopology asks for after its last segment:
    // everyone has applied the updates and now commits them.
    if (m == nullptr) {
        commitPhase();
        return;
    }
    SegmentHeader h;
    if (!readSegmentHeader(m->gs_message, m->gs_length, &h)) {
        traceText("message without a segment header dropped");
        castVote(DU_DI_VOTE_REJECT);
        return;
    }
    // A segment at position 0 begins a new message, and whatever an earlier one left behind is
    // dropped. A later segment without a buffer has lost its beginning and is rejected below.
    if (h.startPos == 0) {
        freeMessageBuffer(itsReceive);
        itsReceive = allocateMessageBuffer(m);
    }
    if (itsReceive == nullptr || accumulateMessage(itsReceive, m) != 0) {
        // A segment that fits no message of this group: nobody applies it.
        freeMessageBuffer(itsReceive);
        itsReceive = nullptr;
        castVote(DU_DI_VOTE_REJECT);
        return;
    }
    const bool own = originator(p);
    if (pTrace)
        pTrace->recordMultInt32(kCfdInfo, 1, kTrcMessage, 5, int(h.request), h.totalLen, h.startPos,
                                h.endPos, own ? 1 : 0);
    switch (h.request) {
        case StopDomainRequest:
        case RemoveDomainRequest:
        case StopNodeRequest: {
            if (pCurrentDomain == nullptr) {
                traceText("no current domain: the message is not voted on");
                return;
            }
            std::string nodeName;
            if (h.request == StopNodeRequest) {
                std::string number;
                // The bytes received so far, not the total length announced in the header.
                const size_t have = static_cast<size_t>(itsReceive->endPos + 1);
                if (!parseStopPayload(itsReceive->data, have, &number, &nodeName)) return;
            }
            try {
                // The action's code for the request: 0 stops the domain, 1 stops a node, 2 removes
                // the domain. Only the stop of a node has a name to pass; for the others it is
                // empty.
                const uint32_t op = h.request == StopDomainRequest ? 0
                                    : h.request == StopNodeRequest ? 1
                                                                   : 2;
                const uint32_t r = pCurrentDomain->configCoordinationAction(
                    pCurrentDomain->getName(), own ? 1 : 0, op, nodeName.c_str());
                // Only a result of exactly 1 approves. One member's refusal is enough for
                // waitForProtocolComplete to see an explicit reject.
                castVote(r == 1 ? DU_DI_VOTE_APPROVE : DU_DI_VOTE_REJECT);
            } catch (std::exception& e) {
                traceException("configCoordinationAction", e);
                // Only the sender keeps the error, since its send_message is waiting to throw it.
                // The other members merely reject.
                if (own) recordSendError(telk_rmf::RMMapExceptionToError(e));
                castVote(DU_DI_VOTE_REJECT);
            }
            return;
        }
        case UpdateConfigRequest_WithTopology:
        case UpdateConfigRequest_NoTopology:
            updatePhase(h, m, own);
            return;
        case RemoveNodeRequest:
        case StopDomainRequest_Force:
        case RemoveDomainRequest_Force:
        case StopNodeRequest_Force:
            // These are not put to configCoordinationAction, so a busy domain cannot hold them up.
            castVote(DU_DI_VOTE_APPROVE);
            return;
        default:
            traceText("Unexpected message code");
            return;
    }
}

// Handles one segment of a configuration update. Until the last one is in, the sender hands on the
// next segment with its vote. With the last, each member applies the whole block; the commit
// follows in commitPhase (with topology) or in messageApproved (without).
void ReroruVOProvider::updatePhase(const SegmentHeader& h, const du_di_provider_message_t* m,
                                   bool own) {
    // endPos is inclusive, so a message of 10 bytes is complete when endPos is 9.
    if (h.endPos < h.totalLen - 1) {
        if (!own) {
            // The other members have nothing to add yet. The sender's vote to continue brings the
            // next phase with the next segment.
            castVote(DU_DI_VOTE_APPROVE);
            return;
        }
        // The vote too is under the lock: the send cannot end, nor another
        // phase build its segment, before group services has it.
        std::lock_guard<std::mutex> l(itsSendLock);
        du_di_provider_message_t next{};
        if (nextSegment(h, m, &next)) {
            castVote(DU_DI_VOTE_CONTINUE, nullptr, &next);
        } else {
            // Its send gave up (or this is not its segment): nobody has the
            // rest of the message.
            traceText("a segment of an own message no send has in flight: the message is refused");
            castVote(DU_DI_VOTE_REJECT);
        }
        return;
    }
    // The whole payload is here: every member applies it.
    if (pCurrentDomain == nullptr) {
        traceText("no current domain: the updates are refused");
        castVote(DU_DI_VOTE_REJECT);
        return;
    }
    try {
        DomainJournal* journal = pCurrentDomain->getJournal();
        if (journal == nullptr) {
            // releaseUpdate in the handler below does nothing while itsUpdate is not set, so this
            // borrow must be given back here.
            pCurrentDomain->relJournal();
            throw RMOperError("ReroruVOProvider::nPhaseCb", __LINE__, __FILE__, "getVerUpd", 0);
        }
        // From here on the journal stays borrowed, and its tree mounted, across callbacks until
        // releaseUpdate. Every way out of the protocol, whether commit, failure or rejection, has
        // to go through that call.
        itsUpdate = journal;
        itsUpdate->mountTree();
        // Taken before the updates are applied, so that the commit can tell whether peer nodes or
        // interfaces changed.
        itsSavedPeerNodeVersion = itsUpdate->getObjectVersion(kObjectPeerNode);
        itsSavedNetIfVersion = itsUpdate->getObjectVersion(kObjectNetworkInterface);
        itsUpdate->applyUpdates(itsReceive->data, static_cast<unsigned int>(itsReceive->totalLen));
        if (h.request == UpdateConfigRequest_WithTopology) {
            // Announces the phase without a message; commitPhase refuses to run without this flag.
            itsCommitPending = true;
            castVote(DU_DI_VOTE_CONTINUE);
        } else {
            // The approval carries the version reached by these updates as state value, the kind
            // of value that decideJoinVote compares for a joining node.
            castVersionVote(DU_DI_VOTE_APPROVE, itsUpdate->getAppliedVersion());
        }
    } catch (std::exception& e) {
        traceException("applyUpdates", e);
        if (own) recordSendError(telk_rmf::RMMapExceptionToError(e));
        releaseUpdate();
        castVote(DU_DI_VOTE_REJECT);
    }
}

// Ends the use of the journal that updatePhase began. A second call does nothing, so error paths
// may call it freely. A failing unmount is traced and the journal is still given back, which keeps
// the borrow balanced.
void ReroruVOProvider::releaseUpdate() {
    if (itsUpdate == nullptr) return;
    try {
        itsUpdate->unmountTree();
    } catch (std::exception& e) {
        traceException("unmountTree", e);
    }
    itsUpdate = nullptr;
    if (pCurrentDomain != nullptr) pCurrentDomain->relJournal();
}

void ReroruVOProvider::commitPhase() {
    if (!itsCommitPending) {
        traceText("ERROR: No message is received, but not Hats refresh extra nPhaseCb");
        return;
    }
    // Cleared before any work, so another phase without a message cannot commit the same update
    // twice, even if this one throws.
    itsCommitPending = false;
    try {
        if (itsUpdate == nullptr || pCurrentDomain == nullptr || itsReceive == nullptr)
            throw RMOperError("ReroruVOProvider::nPhaseCb", __LINE__, __FILE__,
                              "no update in progress", 0);
        // The order matters: additions and changes reach the node table before the commit and
        // removals only after it, so a node the old or the new configuration needs is in the table
        // throughout the change.
        pCurrentDomain->applyNodeTableChanges(kNodeTableAdd);
        pCurrentDomain->applyNodeTableChanges(kNodeTableChange);
        itsUpdate->commitUpdates(itsReceive->data);
        pCurrentDomain->applyNodeTableChanges(kNodeTableDelete);
        pCurrentDomain->freeNodeChanges();
        // The security node file depends on peer nodes and interfaces, so it is written again only
        // if the version of either moved since updatePhase saved them.
        if (itsUpdate->getObjectVersion(kObjectPeerNode) != itsSavedPeerNodeVersion ||
            itsUpdate->getObjectVersion(kObjectNetworkInterface) != itsSavedNetIfVersion)
            pCurrentDomain->genSecNodeFile();
        // Voted only after the commit has succeeded, with the committed version as the state
        // value.
        castVersionVote(DU_DI_VOTE_APPROVE, itsUpdate->getCommittedVersion());
        releaseUpdate();
    } catch (std::exception& e) {
        // Applied but not committed: the node's configuration is neither the
        // old nor the new; the restarted daemon brings it up to date.
        traceText("vu_commit_updates fails.");
        traceException("commitUpdates", e);
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        unsigned char detail[100];
        packErrorDetail(err, detail, sizeof detail);
        cu_rel_error_1(err);
        // The journal is unmounted and given back before the restart is asked for.
        releaseUpdate();
        if (pCurrentDomain != nullptr)
            pCurrentDomain->exitAndRestart(0, RERORUVO_EXIT_COMMIT_ER, FFDC_ERROR, __FILE__,
                                           __LINE__, kCfdVersion, detail, sizeof detail, 1);
    }
}

// Runs once a protocol has been accepted by the group; the real effects of most messages happen
// here. The receive buffer is freed afterwards whatever happened, so the next message starts
// without it.
void ReroruVOProvider::approvedCb(const du_di_approved_notification_t* n) {
    if (n == nullptr) return;
    const DomainClassUse classes;
    try {
        switch (n->gs_protocol_type) {
            case DU_DI_JOIN:
            case DU_DI_FAILURE_LEAVE:
            case DU_DI_LEAVE:
                membershipApproved(n);
                break;
            case DU_DI_PROVIDER_MESSAGE:
                messageApproved(n);
                break;
            default:
                break;
        }
    } catch (std::exception& e) {
        traceException("ReroruVOProvider::approvedCb", e);
    }
    freeMessageBuffer(itsReceive);
    itsReceive = nullptr;
}

void ReroruVOProvider::membershipApproved(const du_di_approved_notification_t* n) {
    const du_di_proposal_t* p = n->gs_proposal;
    // The own identifier is the one the class layer took for this
    // provider's own join, never another member's.
    if (n->gs_protocol_type == DU_DI_JOIN && getClientState() == GS_IAM_JOINED)
        itsOwnId.store(getId().gs_provider_id);
    // This node is not, or no longer, in the group: the leader is unknown and the node table is
    // left as it is. joinGroup clears the membership before the next join.
    if (getClientState() != GS_IAM_JOINED) {
        itsGroupLeader.store(-1);
        return;
    }
    // The first provider in the member list is the leader. The domain is told only when the
    // leader's node changed and the operational state is 1.
    du_di_provider_t leader{};
    if (getMemberAt(0, &leader) == 1 && nodeOf(leader) != itsGroupLeader.load()) {
        itsGroupLeader.store(nodeOf(leader));
        if (pCurrentDomain != nullptr && pCurrentDomain->getOpState() == 1)
            pCurrentDomain->newGroupLeader(nodeOf(leader));
    }
    if (p == nullptr) return;
    // On the approval of this node's own join its own entry is still unmarked, since joinGroup
    // cleared them all, so every current provider is entered. Later joins find the entry set and
    // enter only the newcomers.
    const bool join = n->gs_protocol_type == DU_DI_JOIN;
    const du_di_membership_t* list =
        join && !testMembership(ownNode()) ? p->gs_current_providers : p->gs_changing_providers;
    for (unsigned i = 0; list != nullptr && i < list->gs_count; ++i) {
        const int node = nodeOf(list->gs_providers[i]);
        if (join)
            setMembership(node);
        else
            unsetMembership(node);
        // The table is updated first, so the critical-resource state passed on is the current one;
        // for a leaving node it is 0, because unsetMembership has just cleared that bit.
        if (pCurrentDomain != nullptr)
            pCurrentDomain->peerNodeStateChanged(node, 0, testCritRsrcActive(node));
    }
    if (pTrace && list != nullptr)
        pTrace->recordMultInt32(kCfdInfo, 1, kTrcMembership, 3, int(n->gs_protocol_type),
                                int(list->gs_count), itsGroupLeader.load());
    // A newcomer starts with a cleared table and does not know the bits of the others, so a member
    // with a bit set repeats its state. It is scheduled because this is a callback and cannot
    // send.
    if (join && pCurrentDomain != nullptr && pCurrentDomain->getOpState() == 1 &&
        (getNodeState(ownNode()) & (kNodeCritRsrc | kNodeVIZDown)) != 0)
        schedBcastNodeState(0);
}

// Carries out an approved message. A failure at this point can no longer reject it: the exception
// goes to approvedCb and is traced.
void ReroruVOProvider::messageApproved(const du_di_approved_notification_t* n) {
    const du_di_proposal_t* p = n->gs_proposal;
    const bool onePhase = p != nullptr && p->gs_phase_info.gs_num_phases == DU_DI_1_PHASE;
    // One-phase messages come whole in the notification; n-phase ones were
    // put together in the receive buffer.
    SegmentHeader h;
    const uint8_t* data = nullptr;
    int64_t count = 0;
    if (onePhase) {
        const du_di_provider_message_t* m = messageOf(p);
        if (m == nullptr || !readSegmentHeader(m->gs_message, m->gs_length, &h)) {
            traceText("Unexpected message request");
            return;
        }
        // Both positions are inclusive. A one-phase message must begin at 0 and hold no more than
        // its buffer really contains; otherwise the count becomes 0, and the cases that read data
        // return without touching it.
        count = static_cast<int64_t>(h.endPos) - h.startPos + 1;
        if (h.startPos != 0 || count < 0 || count > m->gs_length - kSegmentHeader) count = 0;
        data = reinterpret_cast<const uint8_t*>(m->gs_message) + kSegmentHeader;
    } else {
        if (itsReceive == nullptr) {
            traceText("Unexpected message request");
            return;
        }
        h.request = itsReceive->request;
        h.totalLen = itsReceive->totalLen;
        // Bit 0 of the flags says that the sender wrote its numbers in little-endian order; the
        // quorum state below depends on it.
        h.senderLittleEndian = (itsReceive->flags & 1) != 0;
        data = itsReceive->data;
        count = itsReceive->endPos + 1;
    }
    if (pTrace)
        pTrace->recordMultInt32(kCfdInfo, 1, kTrcMessage, 3, int(h.request), int(count),
                                onePhase ? 1 : 0);
    switch (h.request) {
        case StopDomainRequest:
        case StopDomainRequest_Force:
            // The group is left before the node goes offline, in each of the stop and remove
            // cases.
            goodbyeGroup();
            if (pCurrentDomain != nullptr) pCurrentDomain->offlineNode(0, nullptr);
            return;
        case RemoveDomainRequest:
        case RemoveDomainRequest_Force: {
            VIZTargetVector* targets = nullptr;
            const du_di_membership_t* cur = p != nullptr ? p->gs_current_providers : nullptr;
            bool firstTwo = false;
            // Only the first two current providers work out removal targets. The others go offline
            // with none, so at most two nodes take on the remaining clean-up instead of all of
            // them.
            for (unsigned i = 0; cur != nullptr && i < cur->gs_count && i < 2; ++i)
                firstTwo |= cur->gs_providers[i].gs_provider_id == itsOwnId.load();
            if (firstTwo && pCurrentDomain != nullptr)
                targets = pCurrentDomain->removalTargets(cur);
            goodbyeGroup();
            if (pCurrentDomain != nullptr) pCurrentDomain->offlineNode(1, targets);
            return;
        }
        case UpdateConfigRequest_WithTopology:
            // The update itself was already committed in commitPhase, before the approval.
            PeerDomainRccp::refreshSubsystems(1, "qvhats");
            return;
        case UpdateConfigRequest_NoTopology:
            // Without topology there is no commit phase: the updates applied in updatePhase are
            // committed here. With nothing applied there is nothing to do.
            if (itsUpdate == nullptr || pCurrentDomain == nullptr) return;
            try {
                // The hub's table takes what the update brings, as with
                // topology: additions and changes before the commit,
                // removals after it.
                pCurrentDomain->applyNodeTableChanges(kNodeTableAdd);
                pCurrentDomain->applyNodeTableChanges(kNodeTableChange);
                itsUpdate->commitUpdates(itsReceive->data);
                pCurrentDomain->applyNodeTableChanges(kNodeTableDelete);
                pCurrentDomain->freeNodeChanges();
                // Unlike commitPhase, only the peer-node version decides about the security node
                // file here.
                if (itsUpdate->getObjectVersion(kObjectPeerNode) != itsSavedPeerNodeVersion)
                    pCurrentDomain->genSecNodeFile();
            } catch (...) {
                // The journal must be given back before the exception goes on to approvedCb, which
                // does not release it.
                releaseUpdate();
                throw;
            }
            releaseUpdate();
            return;
        case StopNodeRequest:
        case StopNodeRequest_Force: {
            if (count <= 0 || data == nullptr) {
                traceText("stop-node message without a node");
                return;
            }
            std::string number, name;
            if (!parseStopPayload(data, static_cast<size_t>(count), &number, &name)) return;
            char* end = nullptr;
            const long target = std::strtol(number.c_str(), &end, 10);
            // The whole number must be digits that strtol accepts: "12" passes, "12x" and an empty
            // number (payload "-name") do not, so a damaged payload cannot turn into node 0.
            if (end == number.c_str() || *end != '\0') return;
            // Every member receives the message, but only the named node leaves and goes offline.
            if (target == ownNode()) {
                goodbyeGroup();
                if (pCurrentDomain != nullptr) pCurrentDomain->offlineNode(0, nullptr);
            }
            return;
        }
        case InformOpQuorumState: {
            if (pCurrentDomain == nullptr || count < 4 || data == nullptr) return;
            if (pCurrentDomain->hostMembershipState() != 0) return;
            // The sender's byte order, which its flags record.
            const int state = static_cast<int32_t>(h.senderLittleEndian ? qv::get_le32(data)
                                                                        : qv::get_be32(data));
            pCurrentDomain->setOpQuorumState(state);
            // The new state is recorded first. The system is halted only when this node holds a
            // critical resource and the reported state is 2.
            if (pCurrentDomain->hasCritRsrc() && state == 2) pCurrentDomain->haltOS();
            return;
        }
        case InformNodeStateChange: {
            if (count < 1 || data == nullptr || p == nullptr) return;
            // The node is taken from the proposal, not from the payload, so a member can report
            // only about itself.
            const int node = nodeOf(p->gs_proposed_by);
            // Masked to the two reported bits, so a message cannot alter membership or host-up.
            const uint8_t bits = data[0] & (kNodeCritRsrc | kNodeVIZDown);
            if (node < 0 || node >= kNodeStateTable) return;
            const uint8_t before = itsNodeState[node].load();
            // Replaces both reported bits and keeps the rest, so a bit missing from the message is
            // cleared here as well.
            itsNodeState[node].store(
                static_cast<uint8_t>((before & ~(kNodeCritRsrc | kNodeVIZDown)) | bits));
            // The exclusive or finds a change of the critical-resource bit: off before and on now
            // gives changed 1, active 1. A change of the hub-down bit alone gives changed 0.
            if (pCurrentDomain != nullptr)
                pCurrentDomain->peerNodeStateChanged(node, ((before ^ bits) & kNodeCritRsrc) != 0,
                                                     (bits & kNodeCritRsrc) != 0);
            return;
        }
        default:
            traceText("Unexpected message request");
            return;
    }
}

// Counterpart of approvedCb for a refused protocol. Only refused messages need undoing; a refused
// join is handled by the waiting joinGroup.
void ReroruVOProvider::rejectedCb(const du_di_rejected_notification_t* n) {
    if (n == nullptr) return;
    const DomainClassUse classes;
    try {
        if (n->gs_protocol_type == DU_DI_PROVIDER_MESSAGE) messageRejected(n);
    } catch (std::exception& e) {
        traceException("ReroruVOProvider::rejectedCb", e);
    }
    freeMessageBuffer(itsReceive);
    itsReceive = nullptr;
}

void ReroruVOProvider::messageRejected(const du_di_rejected_notification_t* n) {
    // Stays at this value when no header can be read, and then falls into the default case. The
    // buffer may be gone because messagePhase freed it on a bad segment; the proposal's own header
    // is tried instead.
    uint32_t request = 0xFFFFFFFF;
    if (itsReceive != nullptr) {
        request = itsReceive->request;
    } else {
        SegmentHeader h;
        const du_di_provider_message_t* m = messageOf(n->gs_proposal);
        if (m != nullptr && readSegmentHeader(m->gs_message, m->gs_length, &h)) request = h.request;
    }
    int message = 0;
    switch (request) {
        case UpdateConfigRequest_WithTopology:
        case UpdateConfigRequest_NoTopology:
            // Without this, a later phase that brings no message could start a commit of the
            // refused update.
            itsCommitPending = false;
            if (itsUpdate != nullptr) {
                try {
                    // Undoes what updatePhase applied. If even that fails it is traced, and
                    // releaseUpdate still gives the journal back. A member whose own apply failed
                    // has already released it and skips this.
                    itsUpdate->abortUpdates();
                    if (pCurrentDomain != nullptr) pCurrentDomain->freeNodeChanges();
                } catch (std::exception& e) {
                    traceText("vu_abort_updates failed.");
                    traceException("abortUpdates", e);
                }
                releaseUpdate();
            }
            message = kMsgRejectedUpdate;
            break;
        case StopDomainRequest:
        case RemoveDomainRequest:
        case StopNodeRequest:
            message = kMsgRejectedBusy;
            break;
        case StopDomainRequest_Force:
        case RemoveDomainRequest_Force:
        case StopNodeRequest_Force:
            // Leaves the message at 0, so a refused forced request records no error for its
            // sender.
            break;
        default:
            traceText("Unexpected message request");
            break;
    }
    // Only the sender has a send_message waiting for the error. If a cause was already recorded
    // during the vote, recordDelayedError keeps that one and drops this.
    if (message != 0 && originator(n->gs_proposal))
        recordSendError(
            pkg_error(13, message, "ReroruVOProvider::rejectedCb", __LINE__, __FILE__, nullptr));
}

// Handles the end of the group or of group services itself. Both lead to a restart of the daemon,
// and other announcements are only traced.
void ReroruVOProvider::announcementCb(const du_di_announcement_notification_t* n) {
    if (n == nullptr) return;
    const DomainClassUse classes;
    if (pTrace)
        pTrace->recordMultInt32(kCfdInfo, 1, kTrcProtocol, 2, int(n->gs_summary_code),
                                n->gs_announcement ? int(n->gs_announcement->gs_count) : 0);
    if (pCurrentDomain == nullptr) return;
    // A dissolved group is this sub-domain ending (another one found takes
    // precedence): the daemon restarts without group services and comes
    // back online in the domain that stays, as after group services' end.
    if (n->gs_summary_code == DU_DI_GROUP_DISSOLVED) {
        try {
            pCurrentDomain->exitAndRestart(0, RERORUVO_EXIT_GS_ER, FFDC_ERROR, __FILE__, __LINE__,
                                           kCfdVersion, nullptr, 0, 1);
        } catch (std::exception& e) {
            traceException("ReroruVOProvider::announcementCb", e);
        }
        return;
    }
    if (n->gs_summary_code != DU_DI_GROUP_SERVICES_HAS_DIED_HORRIBLY) return;
    try {
        // With a critical resource active, the loss of group services is logged and the system
        // halted first; the restart below serves nodes without one.
        if (pCurrentDomain->hasCritRsrc()) {
            log_error(RERORUVO_EXIT_GS_ER, __FILE__, __LINE__, kCfdVersion, FFDC_ERROR, nullptr, 0,
                      nullptr);
            pCurrentDomain->haltOS();
        }
        pCurrentDomain->exitAndRestart(0, RERORUVO_EXIT_GS_ER, FFDC_ERROR, __FILE__, __LINE__,
                                       kCfdVersion, nullptr, 0, 1);
    } catch (std::exception& e) {
        traceException("ReroruVOProvider::announcementCb", e);
    }
}
