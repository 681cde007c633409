// Providers and subscribers: the objects through which an application
// takes part in a group, the state they keep from notifications, and the
// wait for the notification that ends a thread's own request.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "gscl/GSMembers.h"
#include "gscl/GSThreads.h"
#include "gscl/GSUtil.h"

namespace telk_gscl {

enum GSWaitForTriggerType : int {
    GS_TRIGGER_BEFORE_CALLBACK = 1,
    GS_TRIGGER_AFTER_CALLBACK = 2,
    GS_TRIGGER_BEFORE_AFTER_CALLBACK = 3,
    GS_RESPOND_TO_ONLY_REQUESTED = 0x100,
    GS_RESPOND_TO_ANY_CALLBACKS = 0x200
};

}  // namespace telk_gscl

namespace telk_gscl_V1 {

using telk_gscl::GS_IAM_IDLE;
using telk_gscl::GS_IAM_JOINED;
using telk_gscl::GS_IAM_JOINING;
using telk_gscl::GS_IAM_SUBSCRIBED;
using telk_gscl::GS_IAM_SUBSCRIBING;
using telk_gscl::GS_PROVIDER;
using telk_gscl::GS_SUBSCRIBER;
using telk_gscl::GSClientState;
using telk_gscl::GSClientType;
using telk_gscl::GSWaitForRC;
using telk_gscl::GSWaitForTriggerType;

struct du_di_notification_summary_t {
    du_di_notification_type_t gs_notification_type;
    du_di_request_t gs_protocol_type;
    du_di_updates_t gs_whats_changed;
    du_di_summary_code_t gs_summary_code;
    du_di_subscription_type_t gs_subscription_type;
    du_di_rc_t gs_delayed_return_code;
};
static_assert(sizeof(du_di_notification_summary_t) == 24, "six 32-bit words");

class GSController;
struct GSxClientData;
struct GSxProviderData;
struct GSxSubscriberData;

class GSClient : public GSLockableObject {
  public:
    explicit GSClient(const char* gname);
    ~GSClient() override;
    GSClient(const GSClient&) = delete;
    GSClient& operator=(const GSClient&) = delete;

    virtual GSClientType type() = 0;
    virtual void delayedErrorCb(const du_di_delayed_error_notification_t*) {}

    const char* getGroupName() const;
    void setGroupName(const char* gname);
    du_di_token_t getToken() const;
    GSClientState getClientState() const;
    GSClientState getOldClientState() const;
    int getMembers(GSMembershipList& list);
    int getMemberCount();
    int getMemberAt(int idx, du_di_provider_t* id);
    int getCurrentStateValue(GSStateValue& v);
    int getProposedStateValue(GSStateValue& v);
    int getStateValue(GSStateValue& v) { return getCurrentStateValue(v); }

    // Blocks until the notification that ends the calling thread's latest
    // request through this client has been delivered and its callback has
    // returned, or until the absolute deadline (null: none).
    GSWaitForRC waitForNotification(GSWaitForTriggerType where_what, const timespec* abstime,
                                    du_di_notification_type_t* notify_type,
                                    du_di_notification_summary_t* notify_summary);

  protected:
    // Takes the client out of the controller's table and waits until no
    // other thread runs one of its callbacks.  Every destructor of the
    // client classes calls it first, so that a callback never runs on a
    // half-destroyed client; an application class whose callbacks use its
    // own members calls it first in its destructor too.
    void retire();

  private:
    friend class GSController;
    friend class GSProvider;
    friend class GSSubscriber;
    friend struct GSClientRef;
    friend GSString getTraceIdStr(GSClient* c);

    void setClientState(GSClientState st);
    // The state change without its debug line, and that line alone: a
    // change made under the client's lock writes its line after it, so
    // that the application's debug routine never runs under that lock.
    void storeClientState(GSClientState st);
    void traceStateChange(GSClientState from, GSClientState to);
    void setToken(int tok);
    void eraseMembers();
    void endMembership();
    // Its two steps: the end under the client's lock, and after that lock
    // the debug line and the wake of the threads waiting on the client.
    void clearMembership();
    void membershipEnded(GSClientState from);
    // Runs `apply` under the client's lock while the membership of `token`
    // lasts; false, without running it, once that membership has ended.
    // The end of a membership takes the lock too: a notification of the
    // ended connection that was being delivered meanwhile cannot make the
    // client a member again, nor change the next membership (the library
    // gives a token out again only once the notifications being delivered
    // for it are done, so the token tells the membership).  Every
    // trampoline takes what its notification changes through this.
    template <class Apply>
    bool whileMember(du_di_token_t token, Apply&& apply) {
        struct Hold {
            explicit Hold(GSClient* c) : c(c) { c->WriteLock(); }
            ~Hold() { c->WriteUnlock(); }
            GSClient* c;
        } hold(this);
        if (getToken() != token || getClientState() == GS_IAM_IDLE) return false;
        apply();
        return true;
    }
    void setMembers(const du_di_membership_t* m);
    void setMembers(GSMembershipList& m);
    void plusMembers(const du_di_membership_t* m);
    void minusMembers(const du_di_membership_t* m);
    void setCurrentStateValue(const du_di_state_value_t* v);
    void setProposedStateValue(const du_di_state_value_t* v);
    void beginTransaction();
    void endTransaction();
    int startProtocolRequested(du_di_request_t req_type);
    int setVoteIsSubmitted();
    int setNotificationReceived(GSWaitForTriggerType where, const void* notify, int for_my_req);

    GSxClientData* _clData;
};

class GSGroupAttributes {
  public:
    GSGroupAttributes();
    explicit GSGroupAttributes(const du_di_group_attributes_t* attr);
    GSGroupAttributes(const GSGroupAttributes& o);
    GSGroupAttributes& operator=(const GSGroupAttributes& o);
    void setAttributes(const du_di_group_attributes_t* attr) { copy(attr); }
    void setGroupName(const char* name);
    void setSourceGroupName(const char* name);
    du_di_group_attributes_t* getAttributes() { return &_gattr; }
    const du_di_group_attributes_t* getAttributes() const { return &_gattr; }

  private:
    void copy(const du_di_group_attributes_t* attr);
    du_di_group_attributes_t _gattr;
    GSString _group_name;
    GSString _source_group_name;
};

class GSProvider : public GSClient {
  public:
    GSProvider(const char* gname, short instance, const char* locname);
    ~GSProvider() override;

    GSClientType type() override { return GS_PROVIDER; }
    virtual void nPhaseCb(const du_di_n_phase_notification_t* n);
    virtual void approvedCb(const du_di_approved_notification_t* n);
    virtual void rejectedCb(const du_di_rejected_notification_t* n);
    virtual void announcementCb(const du_di_announcement_notification_t* n);
    virtual void mergeCb(const du_di_merge_notification_t* n);
    virtual du_di_rc_t joinGroup();
    virtual du_di_rc_t goodbyeGroup();
    virtual du_di_rc_t changeStateValue(const du_di_proposal_info_t* p);
    virtual du_di_rc_t leaveGroup(const du_di_proposal_info_t* p);
    virtual du_di_rc_t expelMembers(const du_di_proposal_info_t* p);
    virtual du_di_rc_t send_message(const du_di_proposal_info_t* p);
    virtual du_di_rc_t vote(du_di_vote_value_t vote_value, du_di_vote_value_t def_vote_value,
                            const du_di_state_value_t* proposed_state_value,
                            const du_di_provider_message_t* message);
    virtual du_di_rc_t change_attributes(const du_di_proposal_info_t* p);

    du_di_rc_t changeStateValue(const du_di_state_value_t& new_val, du_di_num_phases_t num_phases,
                                unsigned short time_limit);
    du_di_rc_t changeStateValue(const GSStateValue& new_val, du_di_num_phases_t num_phases,
                                unsigned short time_limit);
    du_di_rc_t leaveGroup(unsigned int leave_code, du_di_num_phases_t num_phases,
                          unsigned short time_limit);
    du_di_rc_t send_message(const du_di_provider_message_t& message, du_di_num_phases_t num_phases,
                            unsigned short time_limit);
    du_di_rc_t change_attributes(const du_di_group_attributes_t& attr,
                                 du_di_num_phases_t num_phases, unsigned short time_limit);

    const char* getLocalName() const;
    du_di_provider_t getId() const;
    short getInstanceNumber() const;
    void setInstanceNumber(short n);
    void setGroupAttributes(const du_di_group_attributes_t* attr);
    void setAttributes(const du_di_group_attributes_t* attr) { setGroupAttributes(attr); }
    void getGroupAttributes(du_di_group_attributes_t* attr);

  private:
    friend class GSController;
    void setId(const du_di_provider_t& id);
    void setDefaultAttributes(const char* gname);
    GSxProviderData* _provData;
};

class GSSubscriber : public GSClient {
  public:
    GSSubscriber(const char* gname, du_di_subscription_ctrl_t how);
    ~GSSubscriber() override;

    GSClientType type() override { return GS_SUBSCRIBER; }
    virtual du_di_rc_t subscribeGroup();
    virtual du_di_rc_t unsubscribeGroup();
    virtual void subscribeCb(const du_di_subscription_notification_t* n);
    void setSubscriptionCtrl(du_di_subscription_ctrl_t how);

  protected:
    GSxSubscriberData* _subsData;
};

GSString getTraceIdStr(GSClient* c);
GSString getTraceIdStr(GSThread* t);

}  // namespace telk_gscl_V1

namespace telk_gscl {
using telk_gscl_V1::getTraceIdStr;
}  // namespace telk_gscl
