/*
 * Callback objects: they receive the results of requests submitted in a
 * callback form, the completion of a command group sent without waiting,
 * and event notifications.
 *
 * The client API calls plain C functions (session, response, argument): one
 * stub per operation, which the requests register with the callback object
 * as the argument.  A stub checks that the object is of the operation's
 * class and bound to the session that delivered the response, wraps the
 * response in the operation's response object, calls handleCallback and
 * destroys the wrapper, which frees the response.  A refused response is
 * traced and freed.  An exception that escapes handleCallback is traced
 * and dropped by the stub: it would otherwise unwind through the client
 * API.
 *
 * The program owns its callback objects; one serves one request at a time
 * and must outlive the delivery of its results.
 */
#ifndef RMAC_RMACCALLBACKS_H
#define RMAC_RMACCALLBACKS_H

#include "nodeutil/cu_error.h"
#include "resclient/mc_client.h"

class RMACSessionV1;
class RMACCommandGroupV1;
class RMACRequestRootV1;
class RMACResponseBaseV1;

class RMACCallbackBaseV1 {
  public:
    virtual ~RMACCallbackBaseV1();
    virtual int handleCallback(RMACResponseBaseV1* _response) = 0;
    virtual void setRequest(RMACRequestRootV1* _request) { request = _request; }
    virtual RMACRequestRootV1* getRequest() { return request; }
    virtual bool getPersistentAttributes() { return false; }
    virtual bool getDynamicAttributes() { return false; }

    /* Binds the session and copies its client handle. */
    void setSession(RMACSessionV1* _session);
    RMACSessionV1* getSession() { return session; }
    mc_sess_hndl_t getSessionHandle() { return sessionHandle; }
    bool haveSession() { return session != nullptr; }
    bool areWeSessionOwner(RMACSessionV1* _askFor) { return session == _askFor; }
    unsigned int getGroupIndex() { return groupIndex; }
    void setGroupIndex(unsigned int _index) { groupIndex = _index; }
    RMACCommandGroupV1* getGroup() { return group; }
    void setGroup(RMACCommandGroupV1* _group) { group = _group; }
    bool haveRequest() { return request != nullptr; }

  protected:
    RMACCallbackBaseV1() = default;
    explicit RMACCallbackBaseV1(RMACSessionV1* _session);

    RMACSessionV1* session = nullptr;
    mc_sess_hndl_t sessionHandle = nullptr;
    unsigned int groupIndex = 0;
    RMACCommandGroupV1* group = nullptr;
    RMACRequestRootV1* request = nullptr;
};

/* The completion of a command group sent with sendCommandGroup: its code
 * (0 all responses in, 10 the session ended first, 11 it was interrupted)
 * and, for a non-zero code, a copy of the thread's error of that moment. */
class RMACCompletionCallbackV1 : public RMACCallbackBaseV1 {
  public:
    RMACCompletionCallbackV1();
    explicit RMACCompletionCallbackV1(RMACSessionV1* _session);
    RMACCompletionCallbackV1(RMACSessionV1* _session, unsigned int _index);
    ~RMACCompletionCallbackV1() override;
    /* Runs the group's processResponse(); 0. */
    int handleCallback(RMACResponseBaseV1* _response) override;
    virtual cu_error_t* setErrorCode(int _error);
    virtual int getErrorCode() { return errorCode; }
    /* Owned by the callback until the next non-zero code or its end. */
    virtual cu_error_t* getErrorBlock() { return errorBlock; }
    virtual bool haveErrorCode() { return errorCode != 0; }

  protected:
    int errorCode = 0;
    cu_error_t* errorBlock = nullptr;
};

/* One class per operation; handleCallback runs the response object's own
 * processing and returns its result (-1 for a response of another class). */
#define RMAC_CALLBACK_CLASS(Class)                                  \
    class Class : public RMACCallbackBaseV1 {                       \
      public:                                                       \
        Class();                                                    \
        ~Class() override;                                          \
        int handleCallback(RMACResponseBaseV1* _response) override; \
    };
RMAC_CALLBACK_CLASS(RMACEventCallbackV1)
RMAC_CALLBACK_CLASS(RMACClassEventCallbackV1)
RMAC_CALLBACK_CLASS(RMACEventRegCallbackV1)
RMAC_CALLBACK_CLASS(RMACUnregEventCallbackV1)
RMAC_CALLBACK_CLASS(RMACQdefResClassCallbackV1)
RMAC_CALLBACK_CLASS(RMACQdefPAttrCallbackV1)
RMAC_CALLBACK_CLASS(RMACQdefDAttrCallbackV1)
RMAC_CALLBACK_CLASS(RMACQdefSDCallbackV1)
RMAC_CALLBACK_CLASS(RMACQdefVVCallbackV1)
RMAC_CALLBACK_CLASS(RMACQdefActionCallbackV1)
RMAC_CALLBACK_CLASS(RMACEnumerateResourcesCallbackV1)
RMAC_CALLBACK_CLASS(RMACDefineResourceCallbackV1)
RMAC_CALLBACK_CLASS(RMACUndefineResourceCallbackV1)
RMAC_CALLBACK_CLASS(RMACClassActionCallbackV1)
RMAC_CALLBACK_CLASS(RMACActionCallbackV1)
RMAC_CALLBACK_CLASS(RMACOnlineCallbackV1)
RMAC_CALLBACK_CLASS(RMACOfflineCallbackV1)
RMAC_CALLBACK_CLASS(RMACResetCallbackV1)
RMAC_CALLBACK_CLASS(RMACValidateRHCallbackV1)
RMAC_CALLBACK_CLASS(RMACRefreshCallbackV1)
RMAC_CALLBACK_CLASS(RMACSetResAttrCallbackV1)
RMAC_CALLBACK_CLASS(RMACSetClassAttrCallbackV1)
#undef RMAC_CALLBACK_CLASS

/* The attribute queries' callbacks also know, from their request, whether
 * they receive persistent or dynamic attributes. */
#define RMAC_QUERY_CALLBACK_CLASS(Class)                                                \
    class Class : public RMACCallbackBaseV1 {                                           \
      public:                                                                           \
        Class();                                                                        \
        ~Class() override;                                                              \
        int handleCallback(RMACResponseBaseV1* _response) override;                     \
        void setRequest(RMACRequestRootV1* _request) override;                          \
        bool getPersistentAttributes() override { return gettingPersistentAttributes; } \
        bool getDynamicAttributes() override { return gettingDynamicAttributes; }       \
                                                                                        \
      protected:                                                                        \
        bool gettingPersistentAttributes = false;                                       \
        bool gettingDynamicAttributes = false;                                          \
    };
RMAC_QUERY_CALLBACK_CLASS(RMACQueryResourcesCallbackV1)
RMAC_QUERY_CALLBACK_CLASS(RMACQueryResourceClassCallbackV1)
#undef RMAC_QUERY_CALLBACK_CLASS

/* The stubs: (session handle, response, callback object). */
extern "C" {
void RMACStubEventCallback(mc_sess_hndl_t _sessionHandle, mc_event_2_t* _response,
                           void* _callbackObject);
void RMACStubClassEventCallback(mc_sess_hndl_t _sessionHandle, mc_class_event_t* _response,
                                void* _callbackObject);
void RMACStubEventRegCallback(mc_sess_hndl_t _sessionHandle, mc_reg_rsp_t* _response,
                              void* _callbackObject);
void RMACStubUnregEventCallback(mc_sess_hndl_t _sessionHandle, mc_unreg_rsp_t* _response,
                                void* _callbackObject);
void RMACStubQdefClassCallback(mc_sess_hndl_t _sessionHandle, mc_qdef_rsrc_class_rsp_t* _response,
                               void* _callbackObject);
void RMACStubQdefPAttrCallback(mc_sess_hndl_t _sessionHandle, mc_qdef_pattr_rsp_t* _response,
                               void* _callbackObject);
void RMACStubQdefDAttrCallback(mc_sess_hndl_t _sessionHandle, mc_qdef_dattr_rsp_t* _response,
                               void* _callbackObject);
void RMACStubQdefSDCallback(mc_sess_hndl_t _sessionHandle, mc_qdef_sd_rsp_t* _response,
                            void* _callbackObject);
void RMACStubQdefVVCallback(mc_sess_hndl_t _sessionHandle, mc_qdef_valid_vals_rsp_t* _response,
                            void* _callbackObject);
void RMACStubQdefActionCallback(mc_sess_hndl_t _sessionHandle, mc_qdef_actions_rsp_t* _response,
                                void* _callbackObject);
void RMACStubEnumerateResourcesCallback(mc_sess_hndl_t _sessionHandle,
                                        mc_enumerate_rsp_t* _response, void* _callbackObject);
void RMACStubQueryResourcesCallback(mc_sess_hndl_t _sessionHandle, mc_query_rsp_t* _response,
                                    void* _callbackObject);
void RMACStubQueryResourceClassCallback(mc_sess_hndl_t _sessionHandle,
                                        mc_class_query_rsp_t* _response, void* _callbackObject);
void RMACStubDefineResourceCallback(mc_sess_hndl_t _sessionHandle, mc_define_rsrc_rsp_t* _response,
                                    void* _callbackObject);
void RMACStubUndefineResourceCallback(mc_sess_hndl_t _sessionHandle,
                                      mc_undefine_rsrc_rsp_t* _response, void* _callbackObject);
void RMACStubClassActionCallback(mc_sess_hndl_t _sessionHandle, mc_class_action_rsp_2_t* _response,
                                 void* _callbackObject);
void RMACStubActionCallback(mc_sess_hndl_t _sessionHandle, mc_action_rsp_t* _response,
                            void* _callbackObject);
void RMACStubOnlineCallback(mc_sess_hndl_t _sessionHandle, mc_rsrc_hndl_rsp_t* _response,
                            void* _callbackObject);
void RMACStubOfflineCallback(mc_sess_hndl_t _sessionHandle, mc_rsrc_hndl_rsp_t* _response,
                             void* _callbackObject);
void RMACStubResetCallback(mc_sess_hndl_t _sessionHandle, mc_rsrc_hndl_rsp_t* _response,
                           void* _callbackObject);
void RMACStubValidateRHCallback(mc_sess_hndl_t _sessionHandle, mc_rsrc_hndl_rsp_t* _response,
                                void* _callbackObject);
void RMACStubRefreshCallback(mc_sess_hndl_t _sessionHandle, mc_class_name_rsp_t* _response,
                             void* _callbackObject);
void RMACStubSetResAttrCallback(mc_sess_hndl_t _sessionHandle, mc_set_rsp_t* _response,
                                void* _callbackObject);
void RMACStubSetClassAttrCallback(mc_sess_hndl_t _sessionHandle, mc_class_set_rsp_t* _response,
                                  void* _callbackObject);
void RMACStubCompletionCallback(mc_sess_hndl_t _sessionHandle, int _errorCode,
                                void* _callbackObject);
}

/* The argument a callback object is registered with: its base's address. */
inline void* rmacCallbackArgument(RMACCallbackBaseV1* c) { return static_cast<void*>(c); }

#endif
