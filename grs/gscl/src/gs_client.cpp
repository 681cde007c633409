// Providers, subscribers, their kept state and the waits for the
// notification that ends a thread's own request.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gs_client_int.h"
#include "gscl/GSController.h"

namespace {

using namespace telk_gscl_V1;

constexpr int kEvents = 0x20000000;
constexpr int kInternals = 0x10000000;
constexpr int kErrors = 0x08000000;

// One counter for every client of the process; the first request gets 1.
std::atomic<uint32_t> global_sequence{0};

// Numbers count up from 1 and are not handed out again within the process, so a slot left by a
// thread that has ended is not mistaken for one of a later thread, as could happen with reused
// system thread ids.
std::atomic<uint64_t> thread_numbers{0};
thread_local const uint64_t t_number = ++thread_numbers;

// The clients whose callbacks this thread runs now (one entry per reference).
thread_local std::vector<GSxClientData*> t_held;

// The result points into keep, so the caller's string has to live until the trace call that prints
// it has returned.
const char* tid(GSClient* c, GSString& keep) {
    keep = getTraceIdStr(c);
    return keep;
}

}  // namespace

namespace telk_gscl_V1 {

// ---- references ---------------------------------------------------------------------

void gscl_client_hold(GSxClientData* d) {
    std::lock_guard<std::mutex> l(d->ref_mutex);
    ++d->refs;
    // Nested callbacks on one client push the same record again. retire() counts these entries to
    // learn how many references belong to its own thread.
    t_held.push_back(d);
}

// Must run on the thread that took the reference, because it removes one entry from that thread's
// own t_held. If the client was destroyed during the callback, the release that brings refs to 0
// frees the record.
void gscl_client_release(GSxClientData* d) {
    auto it = std::find(t_held.begin(), t_held.end(), d);
    if (it != t_held.end()) t_held.erase(it);
    bool free_it = false;
    {
        std::lock_guard<std::mutex> l(d->ref_mutex);
        --d->refs;
        free_it = d->gone && d->refs == 0;
        // Notified with ref_mutex still held: once it is let go, a thread waiting in retire() may
        // go on to delete the record, condition variable included.
        d->ref_cond.notify_all();
    }
    // The delete waits until the lock guard's scope has ended, since the mutex is a part of the
    // record being freed.
    if (free_it) delete d;
}

uint64_t gscl_thread_number() { return t_number; }

// The caller needs a reference of its own, as the record must still exist for its mutex to be
// locked. After a true answer only the record may be used, not the client object.
bool gscl_client_gone(GSxClientData* d) {
    std::lock_guard<std::mutex> l(d->ref_mutex);
    return d->gone;
}

// ---- GSClient -----------------------------------------------------------------------

GSClient::GSClient(const char* gname) : _clData(new GSxClientData) {
    // The name is set before addClient() makes the client known to the controller, so a lookup
    // through the controller does not meet a client without its name.
    setGroupName(gname);
    if (GSController* c = GSController::theController()) c->addClient(this);
}

// Takes the client out of use and waits until no other thread runs one of its callbacks. The
// retired flag makes a later call return at once, so the destructor can call it again after an
// earlier call.
void GSClient::retire() {
    GSxClientData* d = _clData;
    {
        std::lock_guard<std::mutex> l(d->ref_mutex);
        if (d->retired) return;
        d->retired = true;
    }
    // Out of the table first: no new reference can be handed out.
    if (GSController* c = GSController::theController()) c->removeClient(this);
    // References of the calling thread cannot drop while it waits here, so waiting for 0 would
    // hang a client destroyed in its own callback. With refs at 3 and one of them ours, the wait
    // ends when the other two are released and refs is 1.
    const long mine = std::count(t_held.begin(), t_held.end(), d);
    std::unique_lock<std::mutex> l(d->ref_mutex);
    d->ref_cond.wait(l, [&] { return d->refs == mine; });
    // Destroyed from its own callback: the trampoline still holds the
    // record and frees it when it returns.
    if (mine > 0) d->gone = true;
}

GSClient::~GSClient() {
    retire();
    bool keep = false;
    {
        std::lock_guard<std::mutex> l(_clData->ref_mutex);
        keep = _clData->gone;
    }
    // When gone is set, the record now belongs to gscl_client_release(), and deleting it here
    // would free it twice.
    if (!keep) delete _clData;
}

const char* GSClient::getGroupName() const { return _clData->_groupName; }

void GSClient::setGroupName(const char* gname) {
    WriteLock();
    _clData->_groupName.set_string(gname, 32);
    WriteUnlock();
}

du_di_token_t GSClient::getToken() const { return _clData->_token.load(); }
GSClientState GSClient::getClientState() const { return _clData->_state.load(); }
GSClientState GSClient::getOldClientState() const { return _clData->_oldstate.load(); }

// Copies the list under the read lock, so the caller gets one consistent membership. An idle
// client gives 0 and leaves the caller's list as it was.
int GSClient::getMembers(GSMembershipList& list) {
    ReadLock();
    int got = 0;
    if (getClientState() != GS_IAM_IDLE) {
        list = _clData->_members;
        got = 1;
    }
    ReadUnlock();
    return got;
}

int GSClient::getMemberCount() {
    ReadLock();
    const int n = getClientState() != GS_IAM_IDLE ? _clData->_members.count() : 0;
    ReadUnlock();
    return n;
}

int GSClient::getMemberAt(int idx, du_di_provider_t* id) {
    if (id == nullptr) return 0;
    ReadLock();
    int got = 0;
    // The bounds are tested under the same lock as the read, so the list cannot shrink in between.
    // With 3 members, 0 to 2 succeed; -1 and 3 return 0 and leave *id untouched.
    if (getClientState() != GS_IAM_IDLE && idx >= 0 && idx < _clData->_members.count()) {
        *id = _clData->_members.at(idx);
        got = 1;
    }
    ReadUnlock();
    return got;
}

int GSClient::getCurrentStateValue(GSStateValue& v) {
    ReadLock();
    // Unlike getMembers(), the value is assigned even when the client is idle; only the result
    // tells the caller whether it belongs to a current membership.
    v = _clData->_currentStateValue;
    const int r = getClientState() != GS_IAM_IDLE ? 1 : 0;
    ReadUnlock();
    return r;
}

int GSClient::getProposedStateValue(GSStateValue& v) {
    ReadLock();
    v = _clData->_proposedStateValue;
    const int r = getClientState() != GS_IAM_IDLE ? 1 : 0;
    ReadUnlock();
    return r;
}

void GSClient::setClientState(GSClientState st) {
    // Traced before the store, while getClientState() still gives the state being left.
    traceStateChange(getClientState(), st);
    storeClientState(st);
}

// Keeps one step of history: the present state has to be saved before it is overwritten. Storing
// the same state twice therefore makes the old and the current state equal.
void GSClient::storeClientState(GSClientState st) {
    WriteLock();
    _clData->_oldstate.store(_clData->_state.load());
    _clData->_state.store(st);
    WriteUnlock();
}

void GSClient::traceStateChange(GSClientState from, GSClientState to) {
    if (_clData->kind.load() != GS_PROVIDER) return;
    GSString id;
    GSdebugf(kEvents, "Client[%s] ClientState: %s to %s.", tid(this, id),
             gscl_GSClientStateName(from), gscl_GSClientStateName(to));
}

void GSClient::setToken(int tok) { _clData->_token.store(tok); }

void GSClient::eraseMembers() {
    WriteLock();
    _clData->_members.eraseall();
    WriteUnlock();
}

// The client is out of its group: idle, without a token or members, and a
// thread waiting on it wakes to see that.
void GSClient::endMembership() {
    // Read before clearMembership(), which sets the state to idle; the trace line afterwards needs
    // the state that was left.
    const GSClientState from = getClientState();
    clearMembership();
    membershipEnded(from);
}

void GSClient::clearMembership() {
    // The outer lock makes token, state and members change as one for readers that take the read
    // lock. storeClientState() and eraseMembers() lock again inside it, so this relies on a write
    // lock that its holder may take repeatedly.
    WriteLock();
    setToken(-1);
    storeClientState(GS_IAM_IDLE);
    eraseMembers();
    WriteUnlock();
}

// Call it only after the state has become idle. A waiter tests the state with _wait_mutex held, so
// it either sees idle before it sleeps or is already asleep when the broadcast comes; without the
// mutex the wakeup could fall between its test and its sleep.
void GSClient::membershipEnded(GSClientState from) {
    traceStateChange(from, GS_IAM_IDLE);
    do_assert_rc(_clData->_wait_mutex.lock(), __FILE__, __LINE__);
    _clData->_wait_cond.broadcast();
    do_assert_rc(_clData->_wait_mutex.unlock(), __FILE__, __LINE__);
}

void GSClient::setMembers(const du_di_membership_t* m) {
    WriteLock();
    _clData->_members = m;
    WriteUnlock();
}

void GSClient::setMembers(GSMembershipList& m) {
    WriteLock();
    _clData->_members = m;
    WriteUnlock();
}

void GSClient::plusMembers(const du_di_membership_t* m) {
    WriteLock();
    _clData->_members.plus(m);
    WriteUnlock();
}

void GSClient::minusMembers(const du_di_membership_t* m) {
    WriteLock();
    _clData->_members.minus(m);
    WriteUnlock();
}

void GSClient::setCurrentStateValue(const du_di_state_value_t* v) {
    WriteLock();
    _clData->_currentStateValue = v;
    WriteUnlock();
}

void GSClient::setProposedStateValue(const du_di_state_value_t* v) {
    WriteLock();
    _clData->_proposedStateValue = v;
    WriteUnlock();
}

// Keeps the lock until endTransaction(), so each return path after it has to make that call.
void GSClient::beginTransaction() {
    _clData->_transactionLock.WriteLock();
    GSdebugf(kInternals, "beginTransaction %x",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

void GSClient::endTransaction() {
    // Traced before unlocking, so the begin and end lines of one client's transactions do not mix
    // between threads.
    GSdebugf(kInternals, "endTransaction %x",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    _clData->_transactionLock.WriteUnlock();
}

// ---- waits --------------------------------------------------------------------------

int GSClient::startProtocolRequested(du_di_request_t req_type) {
    // Gives the calling thread a slot to wait on. It takes, in this order, the thread's present
    // slot, an unowned one, the finished one with the lowest sequence, or a new one. A thread thus
    // has one slot per client, and a new request replaces its previous one. Call this before the
    // request's notification can arrive, since only a recorded request can be matched.
    GSxClientData* d = _clData;
    do_assert_rc(d->_wait_mutex.lock(), __FILE__, __LINE__);
    // Counted with the wait mutex held, so within one client a lower sequence means an earlier
    // request. Delivery in setNotificationReceived() depends on that order.
    const uint32_t seq = ++global_sequence;
    d->last_seq_for_my_own = seq;
    const uint64_t me = t_number;
    auto& w = d->waiters;
    waitfor_control_block_t* slot = nullptr;
    for (auto& s : w)
        if (s.owner_valid && s.owner == me) slot = &s;
    for (auto it = w.begin(); slot == nullptr && it != w.end(); ++it)
        if (!it->owner_valid) slot = &*it;
    // A slot whose wait is over (its notification consumed, or the wait
    // given up) may go to another thread; one that still waits is never
    // taken over: the table grows instead.
    if (slot == nullptr)
        for (auto& s : w)
            if ((s.satisfied == 1 || s.gave_up) && !s.waiting &&
                (slot == nullptr || s.sequence < slot->sequence))
                slot = &s;
    if (slot == nullptr) {
        w.emplace_back();
        slot = &w.back();
    }
    slot->clean();
    slot->sequence = seq;
    slot->owner = me;
    slot->owner_valid = true;
    slot->protocol_type = req_type;
    // A type of -1 leaves the slot without a request: evaluate() then answers
    // GS_WAITFOR_NOT_REQUESTED instead of waiting. The broadcast makes sleeping threads test their
    // slots again.
    if (req_type == static_cast<du_di_request_t>(-1)) d->_wait_cond.broadcast();
    do_assert_rc(d->_wait_mutex.unlock(), __FILE__, __LINE__);
    GSString id;
    GSdebugf(kInternals, "startProtocolRequested(%s) type=%s", tid(this, id),
             gscl_request_type_name(req_type));
    return 0;
}

// Only traces. A vote opens no slot, so it has no effect on what a waiting thread sees.
int GSClient::setVoteIsSubmitted() {
    GSString id;
    GSdebugf(kInternals, "setVoteIsSubmitted(%s)", tid(this, id));
    return 0;
}

int GSClient::setNotificationReceived(GSWaitForTriggerType where, const void* notify,
                                      int for_my_req) {
    // Turns a notification into a summary, stores it in the matching slot or slots and wakes the
    // waiters. The transaction lock is taken first and the wait mutex inside it; other code that
    // needs both must keep this order.
    beginTransaction();
    // For a subscriber any notification counts as its own, whatever the caller passed.
    if (_clData->kind.load() == GS_SUBSCRIBER) for_my_req = 1;
    if (for_my_req == 0) {
        GSdebugf(kInternals, "setNotify for_my_req=0 ...set tid_for_my_own to NULL");
        GSdebugf(kInternals, "setNotify for_my_req=0 but no-any-callbacks");
        endTransaction();
        return 0;
    }
    // Only a call that carries the after-callback bit reaches the slots, so a waiting thread does
    // not wake on the call made for an earlier trigger point.
    if ((where & telk_gscl::GS_TRIGGER_AFTER_CALLBACK) == 0) {
        GSdebugf(kInternals, "setNotify where=%x for_my_req=1 NOT-AFTER...", where);
        endTransaction();
        return 0;
    }
    du_di_notification_summary_t sum{};
    // -1 stands for no protocol. It stays for announcements and for types the switch does not
    // handle, and the delivery below then goes to all open requests rather than to one.
    sum.gs_protocol_type = static_cast<du_di_request_t>(-1);
    // The type is read before the structure is known, so each notification structure has to start
    // with its type field.
    const auto ntype = *static_cast<const du_di_notification_type_t*>(notify);
    sum.gs_notification_type = ntype;
    switch (ntype) {
        case DU_DI_DELAYED_ERROR_NOTIFICATION: {
            const auto* n = static_cast<const du_di_delayed_error_notification_t*>(notify);
            sum.gs_protocol_type = n->gs_protocol_type;
            sum.gs_delayed_return_code = n->gs_delayed_return_code;
            break;
        }
        case DU_DI_N_PHASE_NOTIFICATION: {
            const auto* n = static_cast<const du_di_n_phase_notification_t*>(notify);
            sum.gs_protocol_type = n->gs_protocol_type;
            sum.gs_summary_code = n->gs_summary_code;
            // A notification may come without a proposal; gs_whats_changed then keeps the 0 from
            // the initialisation.
            if (n->gs_proposal != nullptr) sum.gs_whats_changed = n->gs_proposal->gs_whats_changed;
            break;
        }
        case DU_DI_APPROVED_NOTIFICATION:
        case DU_DI_REJECTED_NOTIFICATION: {
            // Rejections are read through the approved structure too, so both must have these
            // fields at the same place.
            const auto* n = static_cast<const du_di_approved_notification_t*>(notify);
            sum.gs_protocol_type = n->gs_protocol_type;
            sum.gs_summary_code = n->gs_summary_code;
            if (n->gs_proposal != nullptr) sum.gs_whats_changed = n->gs_proposal->gs_whats_changed;
            break;
        }
        case DU_DI_ANNOUNCEMENT_NOTIFICATION:
            sum.gs_summary_code =
                static_cast<const du_di_announcement_notification_t*>(notify)->gs_summary_code;
            break;
        case DU_DI_SUBSCRIPTION_NOTIFICATION:
            // Set by hand so that the summary matches a slot opened with the subscription request
            // type.
            sum.gs_protocol_type = DU_DI_SUBSCRIPTION;
            sum.gs_subscription_type =
                static_cast<const du_di_subscription_notification_t*>(notify)->gs_subscription_type;
            break;
        default:
            break;
    }
    GSString id;
    GSdebugf(kInternals, "setNotify(%s, where=%x,what=%s,type=%s) IS_MYREQ=%d", tid(this, id),
             where, gscl_notification_type_name(ntype),
             gscl_request_type_name(sum.gs_protocol_type), for_my_req);
    // A provider's intermediate phase does not end its request.
    const bool closing =
        !(_clData->kind.load() == GS_PROVIDER && ntype == DU_DI_N_PHASE_NOTIFICATION);
    GSxClientData* d = _clData;
    do_assert_rc(d->_wait_mutex.lock(), __FILE__, __LINE__);
    GSdebugf(kInternals, "ApplyNotify(seq=%d)", static_cast<int>(d->last_seq_for_my_own));
    // Stores the result in a slot. closed means delivered, while satisfied, set by the waiter,
    // means consumed. A closed slot takes no further notification, so a result not yet read is not
    // overwritten by that of a later request.
    auto pass = [&](waitfor_control_block_t& s) {
        GSdebugf(kInternals, "PassNotify (seq=%d)", static_cast<int>(s.sequence));
        s.summary = sum;
        s.loc_triggered |= where;
        if (closing) s.closed = true;
    };
    if (sum.gs_protocol_type == static_cast<du_di_request_t>(-1)) {
        // No protocol (the group is gone): it ends every open request.
        for (auto& s : d->waiters)
            if (s.owner_valid && s.satisfied == 0 && !s.closed) pass(s);
    } else {
        // The oldest open request of the notification's protocol: the
        // library lets a client run one protocol at a time, so the
        // notifications of its requests come in the order of the requests.
        waitfor_control_block_t* to = nullptr;
        // With requests 5 and 7 open for one protocol, the first closing notification goes to 5
        // and closes it, and the next one then goes to 7. If nothing matches, the notification
        // changes no slot.
        for (auto& s : d->waiters)
            if (s.owner_valid && s.satisfied == 0 && !s.closed &&
                s.protocol_type == sum.gs_protocol_type &&
                (to == nullptr || s.sequence < to->sequence))
                to = &s;
        if (to != nullptr) pass(*to);
    }
    // Threads waiting for different requests share this condition, so waking just one could wake
    // the wrong thread and leave the right one asleep.
    d->_wait_cond.broadcast();
    do_assert_rc(d->_wait_mutex.unlock(), __FILE__, __LINE__);
    endTransaction();
    return 0;
}

namespace {

// Decides from the slot alone whether a wait is over; call it with the wait mutex held. The
// missing request is tested first, as such a slot would otherwise look pending for good.
GSWaitForRC evaluate(GSClientType k, const waitfor_control_block_t& s, int w) {
    if (s.protocol_type == -1) {
        GSdebugf(kInternals, "IsAlreadySatisifed(%x) NOT_OK due to LastProt=-1",
                 static_cast<unsigned>(s.owner));
        return telk_gscl::GS_WAITFOR_NOT_REQUESTED;
    }
    // Only the two lowest bits count; the respond flag that the caller adds to w is no trigger by
    // itself. Triggered bits 2 against a mask of 2 give 2 and go on, while 1 against 2 gives 0 and
    // stays pending.
    if ((s.loc_triggered & w & 3) == 0) {
        GSdebugf(kInternals, "IsAlready(%x) NOT_OK2 where_recv=%x wf_where=%x",
                 static_cast<unsigned>(s.owner), s.loc_triggered, w);
        return telk_gscl::GS_WAITFOR_PENDING;
    }
    if (k == GS_SUBSCRIBER) {
        GSdebugf(kInternals, "IsAlreadySatisfied(%x) OK...where_recv=%x where=%x",
                 static_cast<unsigned>(s.owner), s.loc_triggered, w);
        return telk_gscl::GS_WAITFOR_RECEIVED;
    }
    // For a provider a phase notification is only a step. The slot stays open, and a later
    // approval or rejection replaces the summary and ends the wait.
    if (s.summary.gs_notification_type == DU_DI_N_PHASE_NOTIFICATION) {
        GSdebugf(kInternals, "IsAlreadySatisfied(%x) NOT_OK3 where_recv=%x where=%x",
                 static_cast<unsigned>(s.owner), s.loc_triggered, w);
        return telk_gscl::GS_WAITFOR_PENDING;
    }
    GSdebugf(kInternals, "IsAlreadySatisfied(%x) OK where_recv=%x where=%x",
             static_cast<unsigned>(s.owner), s.loc_triggered, w);
    return telk_gscl::GS_WAITFOR_RECEIVED;
}

GSWaitForRC wait_error(int rc) {
    switch (rc) {
        // A timeout is no error: the caller gets GS_WAITFOR_PENDING and may wait again for the
        // same request.
        case ETIMEDOUT:
            return telk_gscl::GS_WAITFOR_PENDING;
        case EPERM:
            return telk_gscl::GS_WAITFOR_EPERM;
        case EINVAL:
            return telk_gscl::GS_WAITFOR_EINVAL;
        case EDEADLK:
            return telk_gscl::GS_WAITFOR_EDEADLK;
        case EFAULT:
            return telk_gscl::GS_WAITFOR_EFAULT;
        default:
            return telk_gscl::GS_WAITFOR_ERROR;
    }
}

}  // namespace

// Waits for the calling thread's own request, so startProtocolRequested() must have run on this
// same thread; without a slot the result is GS_WAITFOR_ERROR. The deadline is an absolute time, so
// going round the loop after an unrelated wakeup does not extend it.
GSWaitForRC GSClient::waitForNotification(GSWaitForTriggerType where_what_inp,
                                          const timespec* abstime,
                                          du_di_notification_type_t* notify_type,
                                          du_di_notification_summary_t* notify_summary) {
    // Refused before anything is locked or looked up. This is the one failure that leaves the
    // caller's output structures unwritten.
    if ((where_what_inp &
         (telk_gscl::GS_RESPOND_TO_ANY_CALLBACKS | telk_gscl::GS_TRIGGER_BEFORE_CALLBACK)) != 0) {
        GSdebugf(kEvents, "waitFor where_what=%x not supported", where_what_inp);
        return telk_gscl::GS_WAITFOR_NOT_SUPPORTED;
    }
    const int w = where_what_inp | telk_gscl::GS_RESPOND_TO_ONLY_REQUESTED;
    const auto k = static_cast<GSClientType>(_clData->kind.load());
    GSxClientData* d = _clData;
    do_assert_rc(d->_wait_mutex.lock(), __FILE__, __LINE__);
    const uint64_t me = t_number;
    // The slot is looked up again after every wait: the table may grow.
    auto mine = [d, me]() -> waitfor_control_block_t* {
        for (auto& s : d->waiters)
            if (s.owner_valid && s.owner == me) return &s;
        return nullptr;
    };
    // A cancelled waiter gives its slot free and lets the mutex go on its
    // way out.
    struct Unlock {
        GSBaseMutex* m;
        decltype(mine)& slot;
        bool on = true;
        ~Unlock() {
            if (!on) return;
            // The slot is marked before the mutex is let go, because another thread's
            // startProtocolRequested() may take it over as soon as it gets the mutex.
            if (waitfor_control_block_t* s = slot()) {
                s->waiting = false;
                s->gave_up = true;
            }
            m->unlock();
        }
    } unlock{&d->_wait_mutex, mine};
    GSWaitForRC rc = telk_gscl::GS_WAITFOR_PENDING;
    if (mine() == nullptr) {
        GSdebugf(kEvents, "waitFor for the any protocol is not currently supported");
        rc = telk_gscl::GS_WAITFOR_ERROR;
    } else {
        // While waiting is set, the slot cannot be given to another thread, even if an earlier
        // wait on it was given up.
        mine()->waiting = true;
        // Tested before the first sleep: the notification may have come between the request and
        // this call, and its broadcast is then already past.
        rc = evaluate(k, *mine(), w);
        while (rc == telk_gscl::GS_WAITFOR_PENDING) {
            if (getClientState() == GS_IAM_IDLE) {
                rc = telk_gscl::GS_WAITFOR_NOT_A_MEMBER;
                break;
            }
            const int wrc = d->_wait_cond.wait(&d->_wait_mutex, abstime);
            // The slot is judged before the state and the wait's return code, so a notification
            // that arrives together with the deadline or the end of the membership still counts as
            // received.
            rc = evaluate(k, *mine(), w);
            if (rc == telk_gscl::GS_WAITFOR_PENDING && getClientState() == GS_IAM_IDLE)
                rc = telk_gscl::GS_WAITFOR_NOT_A_MEMBER;
            else if (rc == telk_gscl::GS_WAITFOR_PENDING && wrc != 0)
                rc = wait_error(wrc);
            // The second test is needed for a timeout, which maps to pending: without it the loop
            // would go on with a deadline already past. A wakeup meant for another thread has wrc
            // 0 and pending, and sleeps again.
            if (rc != telk_gscl::GS_WAITFOR_PENDING || wrc != 0) break;
        }
    }
    waitfor_control_block_t* s = mine();
    if (s != nullptr) s->waiting = false;
    if (rc == telk_gscl::GS_WAITFOR_RECEIVED) {
        if (notify_summary != nullptr) *notify_summary = s->summary;
        if (notify_type != nullptr) *notify_type = s->summary.gs_notification_type;
        s->satisfied = 1;
        // The result is handed out once. A second wait without a new request finds no trigger bit
        // and stays pending until its deadline or the end of the membership.
        s->loc_triggered &= ~w;
    } else {
        // Another thread may now take the slot. Until one does, it still belongs to this thread
        // and can receive its notification, so a repeated wait after a timeout can succeed.
        if (s != nullptr) s->gave_up = true;
        if (notify_type != nullptr) *notify_type = static_cast<du_di_notification_type_t>(-1);
        if (notify_summary != nullptr) {
            notify_summary->gs_notification_type = static_cast<du_di_notification_type_t>(-1);
            notify_summary->gs_protocol_type = static_cast<du_di_request_t>(-1);
        }
    }
    // Copied while the mutex is held, since the slot may be reused or moved once it is released;
    // the trace below then needs no lock.
    const du_di_notification_type_t nt =
        s != nullptr ? s->summary.gs_notification_type : static_cast<du_di_notification_type_t>(-1);
    const du_di_summary_code_t sc =
        s != nullptr ? s->summary.gs_summary_code : static_cast<du_di_summary_code_t>(0);
    // The normal path unlocks by itself with a checked return code; leaving the flag on would
    // unlock a second time and mark a consumed slot as given up.
    unlock.on = false;
    do_assert_rc(d->_wait_mutex.unlock(), __FILE__, __LINE__);
    GSString id;
    if (rc == telk_gscl::GS_WAITFOR_RECEIVED)
        GSdebugf(kInternals, "GSClient::waitFor(%s) where=%x, notify=%s sumCode=%s _SATISFIED",
                 tid(this, id), w, gscl_notification_type_name(nt), gscl_summary_code_name(sc));
    else
        GSdebugf(kInternals,
                 "GSClient::waitFor(%s) where=%x, notify=%s is not matched..so wait again",
                 tid(this, id), w, gscl_notification_type_name(nt));
    return rc;
}

// ---- GSGroupAttributes ---------------------------------------------------------------

GSGroupAttributes::GSGroupAttributes() : _gattr{} {
    _gattr.gs_sizeof_group_attributes = 40;
    _gattr.gs_client_version = 0;
    _gattr.gs_batch_control = DU_DI_NO_BATCHING;
    _gattr.gs_num_phases = DU_DI_1_PHASE;
    _gattr.gs_source_reflection_num_phases = DU_DI_1_PHASE;
    _gattr.gs_group_default_vote = DU_DI_VOTE_APPROVE;
    _gattr.gs_merge_control = DU_DI_DISSOLVE_MERGE;
}

// A null attr leaves all fields zero, not the defaults that the constructor without arguments
// sets.
GSGroupAttributes::GSGroupAttributes(const du_di_group_attributes_t* attr) : _gattr{} {
    copy(attr);
}

// Goes through copy() because a plain copy of the structure would leave its name pointers aimed at
// the strings of the other object.
GSGroupAttributes::GSGroupAttributes(const GSGroupAttributes& o) : _gattr{} { copy(&o._gattr); }

GSGroupAttributes& GSGroupAttributes::operator=(const GSGroupAttributes& o) {
    // On self-assignment the names would be assigned from their own storage.
    if (this != &o) copy(&o._gattr);
    return *this;
}

void GSGroupAttributes::copy(const du_di_group_attributes_t* attr) {
    if (attr == nullptr) return;
    setGroupName(attr->gs_group_name);
    setSourceGroupName(attr->gs_source_group_name);
    // Set here rather than taken from attr, so the caller's size field has no influence.
    _gattr.gs_sizeof_group_attributes = 40;
    _gattr.gs_client_version = attr->gs_client_version;
    _gattr.gs_batch_control = attr->gs_batch_control;
    _gattr.gs_num_phases = attr->gs_num_phases;
    _gattr.gs_source_reflection_num_phases = attr->gs_source_reflection_num_phases;
    _gattr.gs_group_default_vote = attr->gs_group_default_vote;
    _gattr.gs_merge_control = attr->gs_merge_control;
    _gattr.gs_time_limit = attr->gs_time_limit;
    _gattr.gs_source_reflection_time_limit = attr->gs_source_reflection_time_limit;
}

void GSGroupAttributes::setGroupName(const char* name) {
    _group_name = name;
    // Fetched again after each assignment, as the string may have moved to new storage. Null stays
    // null, which keeps a missing name distinct from an empty one.
    _gattr.gs_group_name = name != nullptr ? (const char*)_group_name : nullptr;
}

void GSGroupAttributes::setSourceGroupName(const char* name) {
    _source_group_name = name;
    // The same pairing as for the group name: string and pointer have to be changed together, or
    // the structure would point to storage no longer in use.
    _gattr.gs_source_group_name = name != nullptr ? (const char*)_source_group_name : nullptr;
}

}  // namespace telk_gscl_V1
