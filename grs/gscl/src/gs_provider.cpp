// Providers and subscribers: their requests, default callbacks and the
// trace ids of clients and threads.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "gs_client_int.h"
#include "gscl/GSController.h"

namespace {

using namespace telk_gscl_V1;

// Bits of the debug level that let these messages through. A GSCL_DBGLVL of 0x20000000 shows
// events only; 0x28000000 shows errors as well.
constexpr int kEvents = 0x20000000;
constexpr int kErrors = 0x08000000;

// Returns a pointer into keep, so the caller's string must live until the log call is done; a
// local here would be gone by then. The id text is built on each call, even when the level then
// drops the message.
const char* tid(GSClient* c, GSString& keep) {
    keep = getTraceIdStr(c);
    return keep;
}

}  // namespace

namespace telk_gscl_V1 {

struct GSxProviderData {
    short _inst_number = 0;
    // Holds -1 until setId is called. Node and instance sit in one atomic value, so a reader
    // without the lock cannot see the node of one id with the instance of another.
    std::atomic<int> _myId{-1};  // the whole 32-bit provider id
    GSGroupAttributes _attributes;
    GSString _local_name;
};

struct GSxSubscriberData {
    du_di_subscription_ctrl_t _subctrl;
};

GSString getTraceIdStr(GSClient* c) {
    char buf[100];
    // The kind decides whether the cast to GSProvider is valid, so constructors must store it
    // before they log. Anything that is not a provider is shown as a subscriber.
    if (c->_clData->kind.load() == GS_PROVIDER) {
        // The id prints as instance/node here, while approvedCb writes node.instance: instance 3
        // on node 7 is "Id=3/7" here and "[7.3]" there.
        const du_di_provider_t id = static_cast<GSProvider*>(c)->getId();
        std::snprintf(buf, sizeof buf, "Prov[%s,Id=%d/%d,T=%d]", c->getGroupName(),
                      id._gs_provider_info._gs_instance_number,
                      id._gs_provider_info._gs_node_number, c->getToken());
    } else {
        std::snprintf(buf, sizeof buf, "Subs[G=%s,T=%d]", c->getGroupName(), c->getToken());
    }
    return GSString(buf);
}

GSString getTraceIdStr(GSThread* t) {
    char buf[100];
    std::snprintf(buf, sizeof buf, "Thread[T=%d]", static_cast<int>(t->getThreadId()));
    return GSString(buf);
}

// ---- GSProvider ---------------------------------------------------------------------

GSProvider::GSProvider(const char* gname, short instance, const char* locname)
    : GSClient(gname), _provData(new GSxProviderData) {
    // Stored first, because the trace id used at the end of this constructor picks its form by the
    // kind.
    _clData->kind.store(GS_PROVIDER);
    _provData->_inst_number = instance;
    _provData->_local_name = locname != nullptr ? locname : "";
    setDefaultAttributes(gname);
    if (locname == nullptr) {
        char buf[64];
        // Without a local name, one is made from the group and instance: "db" with 3 gives "db_3".
        // The group part is cut at 40 characters, so the result fits in buf with any short.
        std::snprintf(buf, sizeof buf, "%.40s_%d", gname != nullptr ? gname : "", instance);
        _provData->_local_name = buf;
    }
    GSString id;
    GSdebugf(kEvents, "%s created", tid(this, id));
}

// Logging comes first because the trace id reads the provider id out of _provData, which is freed
// last, after retire. The joined test only writes a message and does not stop the deletion.
GSProvider::~GSProvider() {
    GSString id;
    GSdebugf(kEvents, "%s destroyed", tid(this, id));
    if (getClientState() == GS_IAM_JOINED)
        GSdebugf(kErrors, "The provider(%s) is being deleted before leaving the group.",
                 tid(this, id));
    retire();
    delete _provData;
}

// The pointer leads into the provider's own string and must not be used after the provider is
// deleted.
const char* GSProvider::getLocalName() const { return _provData->_local_name; }

// Takes no lock, as the id is one atomic load. Before setId it returns the initial -1.
du_di_provider_t GSProvider::getId() const {
    du_di_provider_t id;
    id.gs_provider_id = _provData->_myId.load();
    return id;
}

short GSProvider::getInstanceNumber() const { return _provData->_inst_number; }
// Read by joinGroup, so a change matters for the next join. A local name that the constructor
// built from the old number stays as it was.
void GSProvider::setInstanceNumber(short n) { _provData->_inst_number = n; }

void GSProvider::setId(const du_di_provider_t& id) {
    WriteLock();
    _provData->_myId.store(id.gs_provider_id);
    WriteUnlock();
}

// A null pointer is ignored and the old attributes stay. The write lock keeps joinGroup and
// getGroupAttributes from reading a half-changed set.
void GSProvider::setGroupAttributes(const du_di_group_attributes_t* attr) {
    if (attr == nullptr) return;
    WriteLock();
    _provData->_attributes.setAttributes(attr);
    WriteUnlock();
}

// Fills the caller's struct by plain assignment under the read lock. Pointers inside it are copied
// as pointers, so what they refer to is still not the caller's own.
void GSProvider::getGroupAttributes(du_di_group_attributes_t* attr) {
    if (attr == nullptr) return;
    ReadLock();
    *attr = *_provData->_attributes.getAttributes();
    ReadUnlock();
}

// A fresh attribute object's defaults, under the group's name.
void GSProvider::setDefaultAttributes(const char* gname) {
    GSGroupAttributes a;
    a.setGroupName(gname);
    setGroupAttributes(a.getAttributes());
}

// Builds the join request and hands it to GSController, with that class's stubs as the callbacks.
// The code returned is that of the call itself; the group's decision on the join is what
// approvedCb and rejectedCb log.
du_di_rc_t GSProvider::joinGroup() {
    GSString id;
    GSdebugf(kEvents, "GSProvider::joinGroup(%s) begins", tid(this, id));
    // The attributes are copied under the lock and the lock is dropped before the request goes
    // out, so it is not held during the call and a later change cannot alter the request.
    ReadLock();
    GSGroupAttributes copy(_provData->_attributes.getAttributes());
    ReadUnlock();
    // The name sent is the client's, at most 32 characters.
    copy.setGroupName(getGroupName());
    // Zeroed first, so a field that is not set below goes out as zero or null. The request points
    // into copy and the provider's strings, which all live until the call returns.
    du_di_proposal_info_t p{};
    p._gs_join_request.gs_group_attributes = copy.getAttributes();
    p._gs_join_request.gs_provider_instance = getInstanceNumber();
    p._gs_join_request.gs_provider_local_name = getLocalName();
    p._gs_join_request.gs_n_phase_protocol_callback = GSController::stub_nPhaseCb;
    p._gs_join_request.gs_protocol_approved_callback = GSController::stub_approvedCb;
    p._gs_join_request.gs_protocol_rejected_callback = GSController::stub_rejectedCb;
    p._gs_join_request.gs_announcement_callback = GSController::stub_announcementCb;
    p._gs_join_request.gs_merge_callback = GSController::stub_mergeCb;
    const du_di_rc_t rc = GSController::stub_join_group(this, &p);
    GSdebugf(kEvents, "GSProvider::joinGroup(%s) returns  sync_rc=%s.", tid(this, id),
             gscl_rc_name(rc));
    return rc;
}

// An idle client gets DU_DI_NOT_OK without a call to the controller; every other state, joining
// included, is passed on.
du_di_rc_t GSProvider::goodbyeGroup() {
    GSString id;
    if (getClientState() == GS_IAM_IDLE) {
        GSdebugf(kEvents, "%s was already out-of-group.", tid(this, id));
        return DU_DI_NOT_OK;
    }
    const du_di_rc_t rc = GSController::stub_goodbye_group(this);
    GSdebugf(kEvents, "%s issued goodbye and get sync_rc=%s.", tid(this, id), gscl_rc_name(rc));
    return rc;
}

du_di_rc_t GSProvider::vote(du_di_vote_value_t vote_value, du_di_vote_value_t def_vote_value,
                            const du_di_state_value_t* proposed_state_value,
                            const du_di_provider_message_t* message) {
    // The order differs from this method's own: the default vote is second here but last in the
    // stub.
    return GSController::stub_vote(this, vote_value, proposed_state_value, message, def_vote_value);
}

// This and the next four pass a caller-built proposal on unchanged. The overloads that take
// separate values build a proposal and end up in these.
du_di_rc_t GSProvider::changeStateValue(const du_di_proposal_info_t* p) {
    return GSController::stub_change_state_value(this, p);
}
du_di_rc_t GSProvider::leaveGroup(const du_di_proposal_info_t* p) {
    return GSController::stub_leave(this, p);
}
du_di_rc_t GSProvider::expelMembers(const du_di_proposal_info_t* p) {
    return GSController::stub_expel(this, p);
}
du_di_rc_t GSProvider::send_message(const du_di_proposal_info_t* p) {
    return GSController::stub_send_message(this, p);
}
du_di_rc_t GSProvider::change_attributes(const du_di_proposal_info_t* p) {
    return GSController::stub_change_attributes(this, p);
}

du_di_rc_t GSProvider::changeStateValue(const du_di_state_value_t& new_val,
                                        du_di_num_phases_t num_phases, unsigned short time_limit) {
    du_di_proposal_info_t p{};
    p._gs_state_change_request.gs_num_phases = num_phases;
    p._gs_state_change_request.gs_time_limit = time_limit;
    // Copies the struct but not the bytes it points to, so the caller's state buffer must stay in
    // place until the call returns.
    p._gs_state_change_request.gs_new_state = new_val;
    return changeStateValue(&p);
}

// An empty value has nothing to propose: refused without a call.
du_di_rc_t GSProvider::changeStateValue(const GSStateValue& new_val, du_di_num_phases_t num_phases,
                                        unsigned short time_limit) {
    const du_di_state_value_t* v = new_val.getValue();
    if (v == nullptr) return DU_DI_BAD_PARAMETER;
    return changeStateValue(*v, num_phases, time_limit);
}

// Only the leave part of the zeroed proposal is filled, since each request type has its own member
// in du_di_proposal_info_t.
du_di_rc_t GSProvider::leaveGroup(unsigned int leave_code, du_di_num_phases_t num_phases,
                                  unsigned short time_limit) {
    du_di_proposal_info_t p{};
    p._gs_leave_request.gs_num_phases = num_phases;
    p._gs_leave_request.gs_time_limit = time_limit;
    p._gs_leave_request.gs_leave_code = leave_code;
    return leaveGroup(&p);
}

du_di_rc_t GSProvider::send_message(const du_di_provider_message_t& message,
                                    du_di_num_phases_t num_phases, unsigned short time_limit) {
    du_di_proposal_info_t p{};
    p._gs_message_request.gs_num_phases = num_phases;
    p._gs_message_request.gs_time_limit = time_limit;
    // As with a new state, this is a struct assignment, so the message data behind it must stay
    // valid during the call.
    p._gs_message_request.gs_message = message;
    return send_message(&p);
}

du_di_rc_t GSProvider::change_attributes(const du_di_group_attributes_t& attr,
                                         du_di_num_phases_t num_phases, unsigned short time_limit) {
    du_di_proposal_info_t p{};
    p._gs_attribute_change_request.gs_num_phases = num_phases;
    p._gs_attribute_change_request.gs_time_limit = time_limit;
    // The request field is a pointer to non-const, hence the cast. The attributes are passed by
    // address and not copied, so attr must last until the call returns.
    p._gs_attribute_change_request.gs_group_attributes =
        const_cast<du_di_group_attributes_t*>(&attr);
    p._gs_attribute_change_request.gs_backlevel_providers = nullptr;
    return change_attributes(&p);
}

// The default only logs the request type. It casts no vote.
void GSProvider::nPhaseCb(const du_di_n_phase_notification_t* n) {
    GSString id;
    GSdebugf(kEvents, "nPhaseCb(%s) for %s", tid(this, id),
             gscl_request_type_name(n->gs_protocol_type));
}

void GSProvider::approvedCb(const du_di_approved_notification_t* n) {
    GSString id;
    // A notification may come without a proposal; then the line with the proposer is left out, but
    // the checks below still run, as they use only the protocol type.
    if (n->gs_proposal != nullptr)
        GSdebugf(kEvents, "approvedCb(%s) for %s by [%d.%d]", tid(this, id),
                 gscl_request_type_name(n->gs_protocol_type),
                 n->gs_proposal->gs_proposed_by._gs_provider_info._gs_node_number,
                 n->gs_proposal->gs_proposed_by._gs_provider_info._gs_instance_number);
    // A join is also reported for other members. Only the change from joining to joined marks it
    // as this provider's own, so both states must be up to date before this callback runs.
    if (n->gs_protocol_type == DU_DI_JOIN && getOldClientState() == GS_IAM_JOINING &&
        getClientState() == GS_IAM_JOINED)
        GSdebugf(kEvents, "My Join(%s) is approved", tid(this, id));
    if (n->gs_protocol_type == DU_DI_FAILURE_LEAVE)
        GSdebugf(kEvents, "%s Failure approved.", tid(this, id));
}

void GSProvider::rejectedCb(const du_di_rejected_notification_t* n) {
    GSString id;
    GSdebugf(kEvents, "rejectedCb(%s) for %s", tid(this, id),
             gscl_request_type_name(n->gs_protocol_type));
    // The counterpart of the test in approvedCb: going from joining back to idle means that it was
    // this provider's own join that failed.
    if (n->gs_protocol_type == DU_DI_JOIN && getOldClientState() == GS_IAM_JOINING &&
        getClientState() == GS_IAM_IDLE)
        GSdebugf(kEvents, "My join(%s) is rejected.", tid(this, id));
    if (n->gs_protocol_type == DU_DI_FAILURE_LEAVE)
        GSdebugf(kEvents, "%s Failure rejected.", tid(this, id));
}

// Logs the summary code as one name, or as a hex number when that combination of bits has no row
// in the table.
void GSProvider::announcementCb(const du_di_announcement_notification_t* n) {
    GSString id;
    GSdebugf(kEvents, "announcementCb(%s) %s", tid(this, id),
             gscl_summary_code_name(n->gs_summary_code));
}

void GSProvider::mergeCb(const du_di_merge_notification_t*) {
    GSString id;
    GSdebugf(kEvents, "mergeCb(%s)", tid(this, id));
}

// ---- GSSubscriber -------------------------------------------------------------------

GSSubscriber::GSSubscriber(const char* gname, du_di_subscription_ctrl_t how)
    : GSClient(gname), _subsData(new GSxSubscriberData{how}) {
    _clData->kind.store(GS_SUBSCRIBER);
    GSString id;
    GSdebugf(kEvents, "%s created", tid(this, id));
}

// Unsubscribes before retire, while the client and _subsData are still whole. This is done whether
// or not a subscription was made, and its return code is only logged. The qualified name states
// that this class's version runs, as any derived part is already gone.
GSSubscriber::~GSSubscriber() {
    GSString id;
    GSdebugf(kEvents, "%s destroyed", tid(this, id));
    GSSubscriber::unsubscribeGroup();
    retire();
    delete _subsData;
}

// Takes effect with the next subscribeGroup, which reads the value; by itself it sends nothing.
void GSSubscriber::setSubscriptionCtrl(du_di_subscription_ctrl_t how) { _subsData->_subctrl = how; }

// Sends the stored control mask with the client's group name. Notifications come in through the
// controller's stub, not straight to subscribeCb.
du_di_rc_t GSSubscriber::subscribeGroup() {
    du_di_proposal_info_t p{};
    p._gs_subscribe_request.gs_subscription_control = _subsData->_subctrl;
    p._gs_subscribe_request.gs_subscription_group = getGroupName();
    p._gs_subscribe_request.gs_subscription_callback = GSController::stub_subscribeCb;
    const du_di_rc_t rc = GSController::stub_subscribe_group(this, &p);
    GSString id;
    GSdebugf(kEvents, "%s: subscribe sync_rc=%s", tid(this, id), gscl_rc_name(rc));
    return rc;
}

du_di_rc_t GSSubscriber::unsubscribeGroup() {
    const du_di_rc_t rc = GSController::stub_unsubscribe_group(this);
    GSString id;
    GSdebugf(kEvents, "%s: unsubscribe sync_rc=%s", tid(this, id), gscl_rc_name(rc));
    return rc;
}

// The type may combine several bits; a mix without a table row shows up as
// "subscription_type[0x...]" with its value.
void GSSubscriber::subscribeCb(const du_di_subscription_notification_t* n) {
    GSString id;
    GSdebugf(kEvents, "subscribeCb(%s) %s", tid(this, id),
             gscl_subscription_type_names(n->gs_subscription_type));
}

}  // namespace telk_gscl_V1
