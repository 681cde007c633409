// The one controller per process: loads the thread-safe group-services
// library by name, keeps the connection and the table of live clients,
// issues every client request and routes each notification to its client.
#pragma once

#include "gscl/GSClient.h"

namespace telk_gscl_V1 {

struct GSxControllerData;

class GSController : public GSLockableObject {
  public:
    GSController();
    ~GSController() override;
    GSController(const GSController&) = delete;
    GSController& operator=(const GSController&) = delete;

    static GSController* theController();

    // DU_DI_NOT_OK when the library cannot be loaded (a debug line names
    // the library or the missing routine); a later call tries again.
    virtual du_di_rc_t initialize();
    virtual du_di_rc_t quit();
    virtual du_di_callback_rc_t responsivenessCb(const du_di_responsiveness_notification_t*) {
        return DU_DI_CALLBACK_OK;
    }
    virtual void queryCb(const du_di_query_notification_t*) {}
    virtual du_di_rc_t dispatch(du_di_dispatch_flag_t flag);

    du_di_descriptor_t getGSDescriptor();
    void setSocketOption(du_di_socket_ctrl_t opt);
    du_di_socket_ctrl_t getSocketOption();
    void setResponsiveness(const du_di_responsiveness_t* r);
    void getResponsiveness(du_di_responsiveness_t* r);
    void setDeactivatePath(const char* path);
    const char* getDeactivatePath();

    static du_di_rc_t getLimits(du_di_limits* limits);
    static du_di_rc_t get_node_number(int* node);
    static du_di_rc_t get_adapter_info(du_di_adapter_info* info);
    static du_di_rc_t get_adapter_info_by_addr(const du_di_ip_addr* ip, du_di_adapter_info* info);
    static du_di_rc_t get_adapter_info_by_id(int tok, const du_di_provider_t* id,
                                             du_di_adapter_info* info);
    static du_di_rc_t get_ipaddr_by_id(int tok, const du_di_provider_t* id, du_di_ip_addr* ip);
    static du_di_rc_t get_ffdc_id(char* id);

  protected:
    // Takes the controller from the trampolines and waits for the callbacks
    // other threads run on it.  A subclass calls it first in its
    // destructor: its members go before this class's destructor runs, and
    // a callback still in one of its overrides would read them.  Called
    // again (this class's destructor does), it does nothing.
    void retire();

  private:
    friend class GSClient;
    friend class GSProvider;
    friend class GSSubscriber;
    friend struct GSClientRef;
    friend du_di_callback_rc_t stub_responsivenessCb(const du_di_responsiveness_notification_t*);
    friend void stub_queryCb(const du_di_query_notification_t*);
    friend void stub_domain_controlCb(const du_di_domain_control_notification_t*);
    friend du_di_rc_t stub_change_responsiveness(const du_di_responsiveness_t*);

    void addClient(GSClient* c);
    void removeClient(GSClient* c);
    void addProvider(GSProvider* c) { addClient(c); }
    void removeProvider(GSProvider* c) { removeClient(c); }
    void addSubscriber(GSSubscriber* c) { addClient(c); }
    void removeSubscriber(GSSubscriber* c) { removeClient(c); }
    // The live client of the token, with a reference that keeps it from
    // being freed until releaseClient; null when none.
    GSClient* findClient(int tok);
    GSProvider* findProvider(int tok);
    GSSubscriber* findSubscriber(int tok);
    static void releaseClient(GSClient* c);

    static du_di_rc_t stub_join_group(GSProvider* p, const du_di_proposal_info_t* proposal);
    static du_di_rc_t stub_goodbye_group(GSProvider* p);
    static du_di_rc_t stub_change_state_value(GSProvider* p, const du_di_proposal_info_t* proposal);
    static du_di_rc_t stub_change_attributes(GSProvider* p, const du_di_proposal_info_t* proposal);
    static du_di_rc_t stub_leave(GSProvider* p, const du_di_proposal_info_t* proposal);
    static du_di_rc_t stub_expel(GSProvider* p, const du_di_proposal_info_t* proposal);
    static du_di_rc_t stub_send_message(GSProvider* p, const du_di_proposal_info_t* proposal);
    static du_di_rc_t stub_vote(GSProvider* p, du_di_vote_value_t vote_value,
                                const du_di_state_value_t* proposed_state_value,
                                const du_di_provider_message_t* message,
                                du_di_vote_value_t def_vote_value);
    static du_di_rc_t stub_subscribe_group(GSSubscriber* s, const du_di_proposal_info_t* proposal);
    static du_di_rc_t stub_unsubscribe_group(GSSubscriber* s);

    static void stub_delayedErrorCb(const du_di_delayed_error_notification_t* n);
    static void stub_nPhaseCb(const du_di_n_phase_notification_t* n);
    static void stub_approvedCb(const du_di_approved_notification_t* n);
    static void stub_rejectedCb(const du_di_rejected_notification_t* n);
    static void stub_announcementCb(const du_di_announcement_notification_t* n);
    static void stub_mergeCb(const du_di_merge_notification_t* n);
    static void stub_subscribeCb(const du_di_subscription_notification_t* n);

    static du_di_rc_t proposal(const char* what, du_di_request_t req, GSProvider* p,
                               const du_di_proposal_info_t* proposal);
    // A join (DU_DI_JOIN) or subscription (DU_DI_SUBSCRIPTION) of the client.
    static du_di_rc_t start_membership(GSClient* c, const char* what, du_di_request_t req,
                                       const du_di_proposal_info_t* proposal);

    GSxControllerData* _ctrlData;
};

class GSDispatcher {
  public:
    virtual ~GSDispatcher();
    virtual du_di_rc_t dispatch(du_di_dispatch_flag_t flag);
};

}  // namespace telk_gscl_V1

namespace telk_gscl_V2 {

class GSController : public telk_gscl_V1::GSController {
  public:
    explicit GSController(unsigned int gscl_ver);
    ~GSController() override;
};

}  // namespace telk_gscl_V2

namespace telk_gscl_V3 {

class GSController : public telk_gscl_V2::GSController {
  public:
    explicit GSController(unsigned int gscl_ver);
    ~GSController() override;
    static GSController* theController();
    virtual du_di_rc_t changeResponsiveness(const du_di_responsiveness_t* resp);
    virtual du_di_rc_t dissolveDomain(const du_di_domain_spec_t* domain);
    virtual void domainControlCb(const du_di_domain_control_notification_t*) {}
};

}  // namespace telk_gscl_V3
