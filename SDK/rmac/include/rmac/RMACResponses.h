/*
 * Response objects: each wraps one answer of the VIZ client API (one
 * response structure, or an array of them with its count), owns the API's
 * memory and frees it with mc_free_response_1 when it is destroyed.
 *
 * A response object takes one answer: in the callback path a stub makes
 * one around each response and destroys it when the callback returns; in
 * the blocking and group paths the request has the client API store the
 * answer into the object the caller gave.  Copy what you need before the
 * object goes; never keep the pointers that the get operations return.
 */
#ifndef RMAC_RMACRESPONSES_H
#define RMAC_RMACRESPONSES_H

#include "resclient/mc_client.h"

class RMACSessionV1;
class RMACCommandGroupV1;
class RMACCallbackBaseV1;
class RMACRequestRootV1;

class RMACResponseBaseV1 {
  public:
    RMACResponseBaseV1();
    RMACResponseBaseV1(const RMACResponseBaseV1&) = delete;
    RMACResponseBaseV1& operator=(const RMACResponseBaseV1&) = delete;
    virtual ~RMACResponseBaseV1();

    /* Runs processIndividualResponse over the answer; the array kinds
     * return the last result (0 for none), the single kinds the answer's
     * error number when it has one. */
    virtual int processResponse() = 0;
    /* One element: traced and 0; override to act on each. */
    virtual int processIndividualResponse(void* response, unsigned int index, void* extra) = 0;
    /* Where the client API stores the answer, its count and a signed value. */
    virtual void** storeResponsePointerAt();
    virtual unsigned int* storeUint32At();
    virtual int* storeInt32At();
    virtual void* getResponse();
    virtual bool haveResponse();
    virtual unsigned int getUint32();
    virtual int getInt32();

  protected:
    /* The first structure's leading mc_errnum_t, null when there is none. */
    virtual mc_errnum_t* extractVIZError() = 0;

  public:
    virtual void setRequest(RMACRequestRootV1* request);

    /* The first structure's error number, read once and kept. */
    unsigned int setErrorInfo();
    /* That structure's error, null when its number is 0. */
    mc_errnum_t* getVIZError();

    bool haveSession() { return session != nullptr; }
    bool haveGroup() { return group != nullptr; }
    bool haveCallback() { return callback != nullptr; }
    bool haveRequest() { return request != nullptr; }
    void setSession(RMACSessionV1* s) { session = s; }
    void setGroup(RMACCommandGroupV1* g) { group = g; }
    void setCallback(RMACCallbackBaseV1* c) { callback = c; }
    RMACSessionV1* getSession() { return session; }
    RMACCommandGroupV1* getCommandGroup() { return group; }
    RMACCallbackBaseV1* getCallback() { return callback; }
    RMACRequestRootV1* getRequest() { return request; }

  protected:
    void* response = nullptr;
    unsigned int responseCount = 0;
    int responseInt32 = 0;
    RMACSessionV1* session = nullptr;
    RMACCommandGroupV1* group = nullptr;
    RMACCallbackBaseV1* callback = nullptr;
    RMACRequestRootV1* request = nullptr;
    bool errorChecked = false;
    unsigned int errorCode = 0;
    mc_errnum_t* vizError = nullptr;
};

/* What every member of the family shares, by its response structure and
 * whether it holds an array. */
template <class Rsp, bool Array>
class RMACResponseOfV1 : public RMACResponseBaseV1 {
  public:
    int processResponse() override;
    int processIndividualResponse(void* response, unsigned int index, void* extra) override;

  protected:
    RMACResponseOfV1() = default;
    RMACResponseOfV1(Rsp* r, unsigned int count) {
        store(r);
        if (Array) responseCount = count;
    }
    void store(Rsp* r) {
        response = r;
        setErrorInfo();
    }
    Rsp* get() { return static_cast<Rsp*>(response); }
    mc_errnum_t* extractVIZError() override;
};

#define RMAC_RESPONSE_KINDS(X)        \
    X(mc_event_2_t, false)            \
    X(mc_class_event_t, false)        \
    X(mc_reg_rsp_t, false)            \
    X(mc_unreg_rsp_t, true)           \
    X(mc_qdef_rsrc_class_rsp_t, true) \
    X(mc_qdef_pattr_rsp_t, true)      \
    X(mc_qdef_dattr_rsp_t, true)      \
    X(mc_qdef_sd_rsp_t, true)         \
    X(mc_qdef_valid_vals_rsp_t, true) \
    X(mc_qdef_actions_rsp_t, true)    \
    X(mc_enumerate_rsp_t, true)       \
    X(mc_query_rsp_t, true)           \
    X(mc_class_query_rsp_t, true)     \
    X(mc_define_rsrc_rsp_t, true)     \
    X(mc_undefine_rsrc_rsp_t, true)   \
    X(mc_class_action_rsp_2_t, true)  \
    X(mc_action_rsp_t, true)          \
    X(mc_rsrc_hndl_rsp_t, true)       \
    X(mc_class_name_rsp_t, true)      \
    X(mc_set_rsp_t, true)             \
    X(mc_class_set_rsp_t, true)
#define RMAC_EXTERN_KIND(Rsp, Array) extern template class RMACResponseOfV1<Rsp, Array>;
RMAC_RESPONSE_KINDS(RMAC_EXTERN_KIND)
#undef RMAC_EXTERN_KIND

#define RMAC_SINGLE_RESPONSE(Class, Rsp, Set, Get)                     \
    class Class : public RMACResponseOfV1<Rsp, false> {                \
      public:                                                          \
        Class() = default;                                             \
        explicit Class(Rsp* r) : RMACResponseOfV1<Rsp, false>(r, 1) {} \
        ~Class() override;                                             \
        void Set(Rsp* r) { store(r); }                                 \
        Rsp* Get() { return get(); }                                   \
    };
#define RMAC_ARRAY_RESPONSE(Class, Rsp, Set, Get)                                    \
    class Class : public RMACResponseOfV1<Rsp, true> {                               \
      public:                                                                        \
        Class() = default;                                                           \
        Class(Rsp* r, unsigned int count) : RMACResponseOfV1<Rsp, true>(r, count) {} \
        ~Class() override;                                                           \
        void Set(Rsp* r) { store(r); }                                               \
        Rsp* Get() { return get(); }                                                 \
    };

RMAC_SINGLE_RESPONSE(RMACEventResponseV1, mc_event_2_t, setEvent, getEvent)
RMAC_SINGLE_RESPONSE(RMACClassEventResponseV1, mc_class_event_t, setClassEvent, getClassEvent)
RMAC_SINGLE_RESPONSE(RMACRegistrationResponseV1, mc_reg_rsp_t, setRegistration, getRegistration)
RMAC_ARRAY_RESPONSE(RMACUnregEventResponseV1, mc_unreg_rsp_t, setUnregEventResp, getUnregEventResp)
RMAC_ARRAY_RESPONSE(RMACQdefResClassResponseV1, mc_qdef_rsrc_class_rsp_t, setClassQdef,
                    getClassQdef)
RMAC_ARRAY_RESPONSE(RMACQdefPAttrResponseV1, mc_qdef_pattr_rsp_t, setResp, getResp)
RMAC_ARRAY_RESPONSE(RMACQdefDAttrResponseV1, mc_qdef_dattr_rsp_t, setResp, getResp)
RMAC_ARRAY_RESPONSE(RMACQdefSDResponseV1, mc_qdef_sd_rsp_t, setResp, getResp)
RMAC_ARRAY_RESPONSE(RMACQdefVVResponseV1, mc_qdef_valid_vals_rsp_t, setResp, getResp)
RMAC_ARRAY_RESPONSE(RMACQdefActionResponseV1, mc_qdef_actions_rsp_t, setResp, getResp)
RMAC_ARRAY_RESPONSE(RMACEnumerateResourcesResponseV1, mc_enumerate_rsp_t, setResourceEnumeration,
                    getResourceEnumeration)
RMAC_ARRAY_RESPONSE(RMACDefineResourceResponseV1, mc_define_rsrc_rsp_t, setDefineResource,
                    getDefineResource)
RMAC_ARRAY_RESPONSE(RMACUndefineResourceResponseV1, mc_undefine_rsrc_rsp_t, setUndefineResource,
                    getUndefineResource)
RMAC_ARRAY_RESPONSE(RMACClassActionResponseV1, mc_class_action_rsp_2_t, setClassAction,
                    getClassAction)
RMAC_ARRAY_RESPONSE(RMACActionResponseV1, mc_action_rsp_t, setAction, getAction)
RMAC_ARRAY_RESPONSE(RMACOnlineResponseV1, mc_rsrc_hndl_rsp_t, setOnlineResp, getOnlineResp)
RMAC_ARRAY_RESPONSE(RMACOfflineResponseV1, mc_rsrc_hndl_rsp_t, setOfflineResp, getOfflineResp)
RMAC_ARRAY_RESPONSE(RMACResetResponseV1, mc_rsrc_hndl_rsp_t, setResetResp, getResetResp)
RMAC_ARRAY_RESPONSE(RMACValidateRHResponseV1, mc_rsrc_hndl_rsp_t, setValidateRHResp,
                    getValidateRHResp)
RMAC_ARRAY_RESPONSE(RMACRefreshResponseV1, mc_class_name_rsp_t, setResp, getResp)
RMAC_ARRAY_RESPONSE(RMACSetResAttrResponseV1, mc_set_rsp_t, setResp, getResp)
RMAC_ARRAY_RESPONSE(RMACSetClassAttrResponseV1, mc_class_set_rsp_t, setResp, getResp)
#undef RMAC_SINGLE_RESPONSE
#undef RMAC_ARRAY_RESPONSE

/* The two attribute queries' answers also know whether they hold
 * persistent or dynamic attributes, from their request. */
#define RMAC_QUERY_RESPONSE(Class, Rsp, Set, Get)                              \
    class Class : public RMACResponseOfV1<Rsp, true> {                         \
      public:                                                                  \
        Class() = default;                                                     \
        Class(Rsp* r, unsigned int count, bool persistent, bool dynamic)       \
            : RMACResponseOfV1<Rsp, true>(r, count),                           \
              gettingPersistentAttributes(persistent),                         \
              gettingDynamicAttributes(dynamic) {}                             \
        ~Class() override;                                                     \
        void Set(Rsp* r) { store(r); }                                         \
        Rsp* Get() { return get(); }                                           \
        void setRequest(RMACRequestRootV1* request) override;                  \
        bool getPersistentAttributes() { return gettingPersistentAttributes; } \
        bool getDynamicAttributes() { return gettingDynamicAttributes; }       \
                                                                               \
      protected:                                                               \
        bool gettingPersistentAttributes = false;                              \
        bool gettingDynamicAttributes = false;                                 \
    };
RMAC_QUERY_RESPONSE(RMACQueryResourcesResponseV1, mc_query_rsp_t, setResourceQuery,
                    getResourceQuery)
RMAC_QUERY_RESPONSE(RMACQueryResourceClassResponseV1, mc_class_query_rsp_t, setClassQuery,
                    getClassQuery)
#undef RMAC_QUERY_RESPONSE

#endif
