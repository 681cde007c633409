/*
 * The 26 request classes, one VIZ operation each.
 *
 * Arguments are copied or kept.  A copied string becomes the request's own
 * duplicate, a copied list of names a new array of duplicates, a copied
 * resource handle its own 20 bytes, copied structured data and attribute
 * lists one block each (RMACUtils.h); the request frees its copies.  A
 * kept argument stays the caller's, who keeps it valid until the request
 * has been executed (the client API copies it into the command then).
 * Accessors that return a string marked "duplicate" return a new copy the
 * caller frees with free(); the others point into the request.
 *
 * Each class names the client API family it calls (bp, bc, ap and ac with
 * one version suffix), the callback class that receives its results in a
 * callback form and the response class in a response form.
 */
#ifndef RMAC_RMACREQUESTS_H
#define RMAC_RMACREQUESTS_H

#include "rmac/RMACCallbacks.h"
#include "rmac/RMACRequestRoot.h"

/* The four execution forms every concrete request implements. */
#define RMAC_EXECUTE_FORMS                                                                  \
  protected:                                                                                \
    int executeRequest(RMACSessionV1* _session, RMACCallbackBaseV1* _callback) override;    \
    int executeRequest(RMACSessionV1* _session, RMACResponseBaseV1* _response) override;    \
    int executeRequest(RMACCommandGroupV1* _group, RMACCallbackBaseV1* _callback) override; \
    int executeRequest(RMACCommandGroupV1* _group, RMACResponseBaseV1* _response) override;

/* ---- event registration (results: RMACEventRegCallbackV1 or
 * RMACRegistrationResponseV1; events: the event callback) ---------------- */

/* Everything kept.  The event callback object is bound to the session the
 * registration is submitted to; it must stay alive while the registration
 * exists. */
class RMACEventRegBaseRequestV1 : public RMACRequestRootV1 {
  public:
    ~RMACEventRegBaseRequestV1() override;
    void setSession(RMACSessionV1* s) override;
    virtual bool haveRegCallback() { return callback != nullptr; }
    virtual bool usingSelect() { return false; }
    virtual bool usingResourceHandle() { return false; }
    virtual bool isClassRegistration() { return false; }
    virtual RMACCallbackBaseV1* getEventCallback() { return eventCallback; }
    virtual RMACResponseBaseV1* getEventResponse() { return eventResponse; }

  protected:
    RMACEventRegBaseRequestV1(mc_reg_opts_t opts, char** returnAttrs, unsigned int attrCount,
                              const char* expression, const char* reArmExpression,
                              RMACCallbackBaseV1* eventCallback);

    const char* selectAttrs = nullptr;
    qv_resource_handle_t resourceHandle{};
    bool usingResHandle = false;
    mc_reg_opts_t options;
    const char* resourceClassName = nullptr;
    char** returnAttrs;
    unsigned int attrCount;
    const char* expression;
    const char* reArmExpression;
    RMACCallbackBaseV1* eventCallback;
    RMACResponseBaseV1* eventResponse = nullptr;
};

/* mc_reg_event_select_*_2; events to an RMACEventCallbackV1. */
class RMACEventRegSelectRequestV1 : public RMACEventRegBaseRequestV1 {
  public:
    RMACEventRegSelectRequestV1(mc_reg_opts_t opts, const char* className, const char* selectString,
                                char** returnAttrs, unsigned int attrCount, const char* expression,
                                const char* reArmExpression, RMACEventCallbackV1* eventCallback);
    bool usingSelect() override { return true; }
    RMAC_EXECUTE_FORMS
};

/* mc_reg_event_handle_*_2; the handle copied. */
class RMACEventRegHandleRequestV1 : public RMACEventRegBaseRequestV1 {
  public:
    RMACEventRegHandleRequestV1(mc_reg_opts_t opts, qv_resource_handle_t handle, char** returnAttrs,
                                unsigned int attrCount, const char* expression,
                                const char* reArmExpression, RMACEventCallbackV1* eventCallback);
    bool usingResourceHandle() override { return true; }
    RMAC_EXECUTE_FORMS
};

/* mc_reg_class_event_*_1; events to an RMACClassEventCallbackV1. */
class RMACEventRegClassRequestV1 : public RMACEventRegBaseRequestV1 {
  public:
    RMACEventRegClassRequestV1(mc_reg_opts_t opts, const char* className, char** returnAttrs,
                               unsigned int attrCount, const char* expression,
                               const char* reArmExpression,
                               RMACClassEventCallbackV1* eventCallback);
    bool isClassRegistration() override { return true; }
    RMAC_EXECUTE_FORMS
};

/* mc_unreg_event_*_1: RMACUnregEventCallbackV1, RMACUnregEventResponseV1. */
class RMACUnregEventRequestV1 : public RMACRequestRootV1 {
  public:
    explicit RMACUnregEventRequestV1(mc_registration_id_t id);
    ~RMACUnregEventRequestV1() override;
    RMAC_EXECUTE_FORMS

  protected:
    mc_registration_id_t unregID;
};

/* ---- definition queries ---------------------------------------------------- */

/* mc_qdef_resource_class_*_1: RMACQdefResClassCallbackV1,
 * RMACQdefResClassResponseV1.  A null class asks for every class. */
class RMACQdefResClassRequestV1 : public RMACRequestRootV1 {
  public:
    RMACQdefResClassRequestV1(const char* className, mc_qdef_opts_t opts);
    ~RMACQdefResClassRequestV1() override;
    char* getClassName(); /* duplicate, or null */
    RMAC_EXECUTE_FORMS

  protected:
    mc_qdef_opts_t options;
    char* resourceClassName = nullptr;
};

/* The other five: options, the class (required), a selector word, names
 * and their count (none: every definition of the kind); all copied. */
#define RMAC_QDEF_REQUEST(Class, SelectorType, selector, names, count)                           \
    class Class : public RMACRequestRootV1 {                                                     \
      public:                                                                                    \
        Class(const char* className, mc_qdef_opts_t opts, SelectorType _selector, char** _names, \
              unsigned int _count);                                                              \
        ~Class() override;                                                                       \
        char* getClassName(); /* duplicate */                                                    \
        RMAC_EXECUTE_FORMS                                                                       \
                                                                                                 \
      protected:                                                                                 \
        void freeCopies();                                                                       \
        mc_qdef_opts_t options;                                                                  \
        char* resourceClassName = nullptr;                                                       \
        SelectorType selector;                                                                   \
        char** names = nullptr;                                                                  \
        unsigned int count;                                                                      \
    };
/* mc_qdef_p_attribute_*_1 and mc_qdef_d_attribute_*_1: a non-zero flag asks
 * for class attributes. */
RMAC_QDEF_REQUEST(RMACQdefPAttrRequestV1, unsigned int, queryClassAttrs, attrNames, attrCount)
RMAC_QDEF_REQUEST(RMACQdefDAttrRequestV1, unsigned int, queryClassAttrs, attrNames, attrCount)
/* mc_qdef_sd_*_1 */
RMAC_QDEF_REQUEST(RMACQdefSDRequestV1, mc_sd_usage_t, sdUsage, names, count)
/* mc_qdef_valid_values_*_1 */
RMAC_QDEF_REQUEST(RMACQdefVVRequestV1, mc_vv_usage_t, vvUsage, names, count)
/* mc_qdef_actions_*_1: a non-zero flag asks for class actions. */
RMAC_QDEF_REQUEST(RMACQdefActionRequestV1, unsigned int, queryClassAction, names, count)
#undef RMAC_QDEF_REQUEST

/* ---- enumeration and attribute queries --------------------------------------- */

/* mc_enumerate_resources_*_1: RMACEnumerateResourcesCallbackV1,
 * RMACEnumerateResourcesResponseV1.  No selection: every resource. */
class RMACEnumerateResourcesRequestV1 : public RMACRequestRootV1 {
  public:
    explicit RMACEnumerateResourcesRequestV1(const char* className);
    RMACEnumerateResourcesRequestV1(const char* className, const char* selectString);
    ~RMACEnumerateResourcesRequestV1() override;
    char* getClassName();    /* duplicate */
    char* getSelectString(); /* duplicate, or null */
    bool askingForAllResources() { return selectionString == nullptr; }
    RMAC_EXECUTE_FORMS

  protected:
    void freeCopies();
    char* resourceClassName = nullptr;
    char* selectionString = nullptr;
};

/* The attribute queries: by a resource handle (the handle variant), or by
 * class and selection (the selection variant; none selects every resource);
 * everything copied.  Results: RMACQueryResourcesCallbackV1 /
 * RMACQueryResourcesResponseV1 for resources, RMACQueryResourceClassCallbackV1
 * / RMACQueryResourceClassResponseV1 for the class. */
class RMACQueryAttributesRequestV1 : public RMACRequestRootV1 {
  public:
    ~RMACQueryAttributesRequestV1() override;
    char* getClassName();    /* duplicate, or null */
    char* getSelectString(); /* duplicate, or null */
    bool askingForAllResources() { return selectionString == nullptr && !handleSpecified; }
    /* Copies the handle out when the query is by handle. */
    bool getResourceHandle(qv_resource_handle_t* handle);
    /* The number of return names; a new array of duplicates through
     * `names` when there are any (the caller frees each and the array). */
    unsigned int getReturnInformation(char*** names);

  protected:
    RMACQueryAttributesRequestV1(const char* className, char** names, unsigned int count);
    RMACQueryAttributesRequestV1(const char* className, const char* selectString, char** names,
                                 unsigned int count);
    RMACQueryAttributesRequestV1(qv_resource_handle_t handle, char** names, unsigned int count);
    void copyNames(char** names, unsigned int count);
    void freeCopies();

    char* resourceClassName = nullptr;
    char* selectionString = nullptr;
    qv_resource_handle_t resourceHandle{};
    bool handleSpecified = false;
    char** returnAttributes = nullptr;
    unsigned int returnAttributeCount = 0;
};

/* mc_query_p_handle_*_1 / mc_query_p_select_*_1 */
class RMACQueryPersistentResAttrsRequestV1 : public RMACQueryAttributesRequestV1 {
  public:
    RMACQueryPersistentResAttrsRequestV1(const char* className, char** names, unsigned int count);
    RMACQueryPersistentResAttrsRequestV1(const char* className, const char* selectString,
                                         char** names, unsigned int count);
    RMACQueryPersistentResAttrsRequestV1(qv_resource_handle_t handle, char** names,
                                         unsigned int count);
    bool getPersistentAttributes() override { return true; }
    RMAC_EXECUTE_FORMS
};

/* mc_query_d_handle_*_1 / mc_query_d_select_*_1 */
class RMACQueryDynamicResAttrsRequestV1 : public RMACQueryAttributesRequestV1 {
  public:
    RMACQueryDynamicResAttrsRequestV1(const char* className, char** names, unsigned int count);
    RMACQueryDynamicResAttrsRequestV1(const char* className, const char* selectString, char** names,
                                      unsigned int count);
    RMACQueryDynamicResAttrsRequestV1(qv_resource_handle_t handle, char** names,
                                      unsigned int count);
    bool getDynamicAttributes() override { return true; }
    RMAC_EXECUTE_FORMS
};

/* mc_class_query_p_*_1 */
class RMACQueryPersistentClassAttrsRequestV1 : public RMACQueryAttributesRequestV1 {
  public:
    RMACQueryPersistentClassAttrsRequestV1(const char* className, char** names, unsigned int count);
    bool getPersistentAttributes() override { return true; }
    RMAC_EXECUTE_FORMS
};

/* mc_class_query_d_*_1 */
class RMACQueryDynamicClassAttrsRequestV1 : public RMACQueryAttributesRequestV1 {
  public:
    RMACQueryDynamicClassAttrsRequestV1(const char* className, char** names, unsigned int count);
    bool getDynamicAttributes() override { return true; }
    RMAC_EXECUTE_FORMS
};

/* ---- definitions, actions and state changes ------------------------------------ */

/* mc_define_resource_*_1: RMACDefineResourceCallbackV1,
 * RMACDefineResourceResponseV1.  The class, the attribute list (when it and
 * its count are given) and the options copied. */
class RMACDefineResourceRequestV1 : public RMACRequestRootV1 {
  public:
    RMACDefineResourceRequestV1(const char* className, const mc_attribute_t* attrs,
                                unsigned int attrCount, const qv_structured_data_t* options);
    ~RMACDefineResourceRequestV1() override;
    char* getClassName() { return resourceClassName; }
    mc_attribute_t* getAttrs() { return attrs; }
    unsigned int getAttrCount() { return attrCount; }
    qv_structured_data_t* getOptions() { return options; }
    RMAC_EXECUTE_FORMS

  protected:
    void freeCopies();
    char* resourceClassName = nullptr;
    mc_attribute_t* attrs = nullptr;
    unsigned int attrCount = 0;
    qv_structured_data_t* options = nullptr;
};

/* mc_undefine_resource_*_1: RMACUndefineResourceCallbackV1,
 * RMACUndefineResourceResponseV1. */
class RMACUndefineResourceRequestV1 : public RMACRequestRootV1 {
  public:
    RMACUndefineResourceRequestV1(const qv_resource_handle_t* handle,
                                  const qv_structured_data_t* options);
    ~RMACUndefineResourceRequestV1() override;
    qv_structured_data_t* getOptions() { return options; }
    RMAC_EXECUTE_FORMS

  protected:
    qv_resource_handle_t rsrcHndl{};
    qv_structured_data_t* options = nullptr;
};

/* mc_invoke_class_action_*_2: RMACClassActionCallbackV1,
 * RMACClassActionResponseV1.  The node names copied into one block (a null
 * name stays a null entry), the input copied or built from a variadic list
 * of (data type, value) pairs, `inputCount` of them (RMACUtils.h). */
class RMACInvokeClassActionRequestV1 : public RMACRequestRootV1 {
  public:
    RMACInvokeClassActionRequestV1(const char* className, const char* actionName, char** nodeNames,
                                   unsigned int nodeCount, const qv_structured_data_t* input);
    RMACInvokeClassActionRequestV1(const char* className, const char* actionName, char** nodeNames,
                                   unsigned int nodeCount, unsigned int inputCount, ...);
    ~RMACInvokeClassActionRequestV1() override;
    char* getClassName() { return resourceClassName; }
    char* getActionName() { return actionName; }
    char** getNodeNames() { return nodeNames; }
    qv_structured_data_t* getInput() { return input; }
    RMAC_EXECUTE_FORMS

  protected:
    void copyNames(const char* className, const char* action, char** names, unsigned int n);
    void freeCopies();
    char* resourceClassName = nullptr;
    char* actionName = nullptr;
    char** nodeNames = nullptr;
    unsigned int nodeNameCount = 0;
    qv_structured_data_t* input = nullptr;
};

/* mc_invoke_action_*_1: RMACActionCallbackV1, RMACActionResponseV1. */
class RMACInvokeActionRequestV1 : public RMACRequestRootV1 {
  public:
    RMACInvokeActionRequestV1(qv_resource_handle_t handle, const char* actionName,
                              const qv_structured_data_t* input);
    RMACInvokeActionRequestV1(qv_resource_handle_t handle, const char* actionName,
                              unsigned int inputCount, ...);
    ~RMACInvokeActionRequestV1() override;
    qv_resource_handle_t* getResourceHandle() { return &resourceHandle; }
    char* getActionName() { return actionName; }
    qv_structured_data_t* getInput() { return input; }
    RMAC_EXECUTE_FORMS

  protected:
    void start(const char* action);
    qv_resource_handle_t resourceHandle{};
    char* actionName = nullptr;
    qv_structured_data_t* input = nullptr;
};

/* mc_online_*_2: RMACOnlineCallbackV1, RMACOnlineResponseV1. */
class RMACOnlineRequestV1 : public RMACRequestRootV1 {
  public:
    RMACOnlineRequestV1(const qv_resource_handle_t* handle, char** nodeNames,
                        unsigned int nodeCount, const qv_structured_data_t* options);
    ~RMACOnlineRequestV1() override;
    qv_structured_data_t* getOptions() { return options; }
    RMAC_EXECUTE_FORMS

  protected:
    void freeCopies();
    qv_resource_handle_t rsrcHndl{};
    char** nodeNames = nullptr;
    unsigned int nodeCount = 0;
    qv_structured_data_t* options = nullptr;
};

/* mc_offline_*_2: RMACOfflineCallbackV1, RMACOfflineResponseV1. */
class RMACOfflineRequestV1 : public RMACRequestRootV1 {
  public:
    RMACOfflineRequestV1(const qv_resource_handle_t* handle, mc_offline_opts_t offlineOptions,
                         const qv_structured_data_t* options);
    ~RMACOfflineRequestV1() override;
    qv_structured_data_t* getOptions() { return options; }
    RMAC_EXECUTE_FORMS

  protected:
    qv_resource_handle_t rsrcHndl{};
    mc_offline_opts_t offlineOptions;
    qv_structured_data_t* options = nullptr;
};

/* mc_reset_*_2: RMACResetCallbackV1, RMACResetResponseV1. */
class RMACResetRequestV1 : public RMACRequestRootV1 {
  public:
    RMACResetRequestV1(const qv_resource_handle_t* handle, const qv_structured_data_t* options);
    ~RMACResetRequestV1() override;
    qv_structured_data_t* getOptions() { return options; }
    RMAC_EXECUTE_FORMS

  protected:
    qv_resource_handle_t rsrcHndl{};
    qv_structured_data_t* options = nullptr;
};

/* mc_validate_rsrc_hndl_*_1: RMACValidateRHCallbackV1,
 * RMACValidateRHResponseV1. */
class RMACValidateRHRequestV1 : public RMACRequestRootV1 {
  public:
    RMACValidateRHRequestV1(const qv_resource_handle_t* handles, unsigned int count);
    ~RMACValidateRHRequestV1() override;
    RMAC_EXECUTE_FORMS

  protected:
    qv_resource_handle_t* rsrcHndl = nullptr;
    unsigned int rsrcHndlCnt = 0;
};

/* mc_refresh_config_*_1: RMACRefreshCallbackV1, RMACRefreshResponseV1. */
class RMACRefreshRequestV1 : public RMACRequestRootV1 {
  public:
    explicit RMACRefreshRequestV1(const char* className);
    ~RMACRefreshRequestV1() override;
    RMAC_EXECUTE_FORMS

  protected:
    char* resourceClassName = nullptr;
};

/* mc_set_handle_*_1 / mc_set_select_*_1: RMACSetResAttrCallbackV1,
 * RMACSetResAttrResponseV1.  The attribute list is kept. */
class RMACSetResAttrRequestV1 : public RMACRequestRootV1 {
  public:
    RMACSetResAttrRequestV1(const char* className, mc_attribute_t* attrs, unsigned int count);
    RMACSetResAttrRequestV1(const char* className, const char* selectString, mc_attribute_t* attrs,
                            unsigned int count);
    RMACSetResAttrRequestV1(qv_resource_handle_t handle, mc_attribute_t* attrs, unsigned int count);
    ~RMACSetResAttrRequestV1() override;
    RMAC_EXECUTE_FORMS

  protected:
    void start(const char* className, const char* selectString, mc_attribute_t* attrs,
               unsigned int count);
    char* resourceClassName = nullptr;
    char* selectionString = nullptr;
    qv_resource_handle_t resourceHandle{};
    bool handleSpecified = false;
    mc_attribute_t* attributes = nullptr;
    unsigned int attributeCount = 0;
};

/* mc_class_set_*_1: RMACSetClassAttrCallbackV1, RMACSetClassAttrResponseV1.
 * The attribute list is kept. */
class RMACSetClassAttrRequestV1 : public RMACRequestRootV1 {
  public:
    RMACSetClassAttrRequestV1(const char* className, mc_attribute_t* attrs, unsigned int count);
    ~RMACSetClassAttrRequestV1() override;
    RMAC_EXECUTE_FORMS

  protected:
    char* resourceClassName = nullptr;
    mc_attribute_t* attributes = nullptr;
    unsigned int attributeCount = 0;
};

#undef RMAC_EXECUTE_FORMS

#endif
