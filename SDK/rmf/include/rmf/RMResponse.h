/*
 * Response wrappers: the framework's classes through which a resource
 * manager answers a request.  RM(Kind)Response is the abstract face a
 * control point's operation is given; RMx(Kind)Response forwards every
 * answer to the resource manager API's response structure, traces it and
 * deletes itself when the answer is complete.
 *
 * Built without a library structure, an RM(Kind)Response allocates one
 * whose functions call the wrapper's own virtual operations, so that a
 * subclass can be handed to code that expects the library's structure.
 */
#ifndef RMF_RMRESPONSE_H
#define RMF_RMRESPONSE_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include "mgrlink/rm_api.h"
#include "nodeutil/cu_error.h"

namespace telk_rmf {

class RMRccp;
class RMRcp;

/* The blocks of wrappers: a thread keeps the last one it freed of a size
 * for its next wrapper of that size (a stub makes one for every request). */
void* RMResponseBlock(std::size_t size);
void* RMResponseBlock(std::size_t size, const std::nothrow_t&) noexcept;
void RMResponseBlockFree(void* p, std::size_t size) noexcept;

// The library structure a wrapper answers through, and whether the wrapper
// allocated it itself.
template <typename Lib>
class RMResponseData {
  public:
    static void* operator new(std::size_t size) { return RMResponseBlock(size); }
    static void* operator new(std::size_t size, const std::nothrow_t& t) noexcept {
        return RMResponseBlock(size, t);
    }
    static void operator delete(void* p, std::size_t size) noexcept {
        RMResponseBlockFree(p, size);
    }
    // A constructor that throws under the nothrow form gives its block back.
    static void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
    Lib* getLibResp() const { return p_resp; }
    /* A flag that turns true when the wrapper is destroyed (its request is
     * complete); it outlives the wrapper, so a stub can ask after a call
     * whether the wrapper still needs an answer. */
    std::shared_ptr<const std::atomic<bool>> watchCompletion();

  protected:
    RMResponseData(Lib* resp, void* self, void (*fill)(Lib*), const char* function);
    ~RMResponseData();
    unsigned char data[sizeof(Lib)] = {};
    Lib* p_resp;
    std::shared_ptr<std::atomic<bool>> itsDone;
};

class RMBindRCCPResponse : public RMResponseData<rm_bind_RCCP_response_t> {
  public:
    explicit RMBindRCCPResponse(rm_bind_RCCP_response_t* resp = nullptr);
    virtual int bindRCCPResponse(void* token, RMRccp* rccp) = 0;
    virtual int bindRCCPErrorResponse(void* token, cu_error_t* err) = 0;
    virtual int responseComplete() = 0;
    virtual ~RMBindRCCPResponse();
};

class RMUnbindRCCPResponse : public RMResponseData<rm_unbind_RCCP_response_t> {
  public:
    explicit RMUnbindRCCPResponse(rm_unbind_RCCP_response_t* resp = nullptr);
    virtual int unbindRCCPResponse(void* token, cu_error_t* err) = 0;
    virtual int responseComplete() = 0;
    virtual ~RMUnbindRCCPResponse();
};

class RMBindRCPResponse : public RMResponseData<rm_bind_RCP_response_t> {
  public:
    explicit RMBindRCPResponse(rm_bind_RCP_response_t* resp = nullptr);
    virtual int bindRCPResponse(void* token, RMRcp* rcp) = 0;
    virtual int bindRCPErrorResponse(void* token, cu_error_t* err) = 0;
    virtual int responseComplete() = 0;
    virtual ~RMBindRCPResponse();
};

class RMUnbindRCPResponse : public RMResponseData<rm_unbind_RCP_response_t> {
  public:
    explicit RMUnbindRCPResponse(rm_unbind_RCP_response_t* resp = nullptr);
    virtual int unbindRCPResponse(void* token, cu_error_t* err) = 0;
    virtual int responseComplete() = 0;
    virtual ~RMUnbindRCPResponse();
};

class RMSimpleResponse : public RMResponseData<rm_simple_response_t> {
  public:
    explicit RMSimpleResponse(rm_simple_response_t* resp = nullptr);
    virtual int simpleResponse(cu_error_t* err) = 0;
    virtual int redirectResponse(unsigned long long node) = 0;
    virtual int getClientLocale(rm_get_locale_type_t type, int item, char** out) = 0;
    virtual ~RMSimpleResponse();
};

class RMEnumResourcesResponse : public RMResponseData<rm_enum_resources_response_t> {
  public:
    explicit RMEnumResourcesResponse(rm_enum_resources_response_t* resp = nullptr);
    virtual int enumResourcesResponse(qv_resource_handle_t* handle) = 0;
    virtual int responseCompleteError(cu_error_t* err) = 0;
    virtual int responseComplete() = 0;
    virtual int redirectResponse(unsigned long long node) = 0;
    virtual int getClientLocale(rm_get_locale_type_t type, int item, char** out) = 0;
    virtual ~RMEnumResourcesResponse();
};

class RMAttributeValueResponse : public RMResponseData<rm_attribute_value_response_t> {
  public:
    explicit RMAttributeValueResponse(rm_attribute_value_response_t* resp = nullptr);
    virtual int attributeValueResponse(rm_attribute_value_t* values, unsigned int count) = 0;
    virtual int attributeValueErrorResponse(int attrId, cu_error_t* err) = 0;
    virtual int responseComplete() = 0;
    virtual int redirectResponse(unsigned long long node) = 0;
    virtual int getClientLocale(rm_get_locale_type_t type, int item, char** out) = 0;
    virtual int attributeValueWarningResponse(cu_error_t* err, rm_attribute_value_t* value) = 0;
    virtual ~RMAttributeValueResponse();
};
using RMGetAttrValuesResponse = RMAttributeValueResponse;

class RMAttributeIdResponse : public RMResponseData<rm_attribute_id_response_t> {
  public:
    explicit RMAttributeIdResponse(rm_attribute_id_response_t* resp = nullptr);
    virtual int attributeIdResponse(int attrId, cu_error_t* err) = 0;
    virtual int responseComplete() = 0;
    virtual int redirectResponse(unsigned long long node) = 0;
    virtual int getClientLocale(rm_get_locale_type_t type, int item, char** out) = 0;
    virtual ~RMAttributeIdResponse();
};
using RMSetAttrValuesResponse = RMAttributeIdResponse;

class RMActionResponse : public RMResponseData<rm_action_response_t> {
  public:
    explicit RMActionResponse(rm_action_response_t* resp = nullptr);
    virtual int actionResponse(int action, qv_structured_data_t* data) = 0;
    virtual int actionErrorResponse(int action, cu_error_t* err) = 0;
    virtual int sendResponse() = 0;
    virtual int responseComplete() = 0;
    virtual int redirectResponse(unsigned long long node) = 0;
    virtual int getClientLocale(rm_get_locale_type_t type, int item, char** out) = 0;
    virtual ~RMActionResponse();
};

class RMValidateResourceHandlesResponse : public RMResponseData<rm_validate_handles_response_t> {
  public:
    explicit RMValidateResourceHandlesResponse(rm_validate_handles_response_t* resp = nullptr);
    virtual int validateResourceHandlesResponse(qv_resource_handle_t* handle, cu_error_t* err) = 0;
    virtual int responseComplete() = 0;
    virtual int redirectResponse(unsigned long long node) = 0;
    virtual int getClientLocale(rm_get_locale_type_t type, int item, char** out) = 0;
    virtual ~RMValidateResourceHandlesResponse();
};

class RMDefineResourceResponse : public RMResponseData<rm_define_resource_response_t> {
  public:
    explicit RMDefineResourceResponse(rm_define_resource_response_t* resp = nullptr);
    virtual int defineResourceResponse(qv_resource_handle_t* handle, cu_error_t* err) = 0;
    virtual int redirectResponse(unsigned long long node) = 0;
    virtual int getClientLocale(rm_get_locale_type_t type, int item, char** out) = 0;
    virtual ~RMDefineResourceResponse();
};

class RMUndefineResourcesResponse : public RMResponseData<rm_undefine_resources_response_t> {
  public:
    explicit RMUndefineResourcesResponse(rm_undefine_resources_response_t* resp = nullptr);
    virtual int undefineResourcesResponse(qv_resource_handle_t* handle, cu_error_t* err) = 0;
    virtual int responseComplete() = 0;
    virtual int redirectResponse(unsigned long long node) = 0;
    virtual int getClientLocale(rm_get_locale_type_t type, int item, char** out) = 0;
    virtual ~RMUndefineResourcesResponse();
};

class RMGetAclResponse : public RMResponseData<rm_get_acl_response_t> {
  public:
    explicit RMGetAclResponse(rm_get_acl_response_t* resp = nullptr);
    virtual int getAclResponse(qv_binary_t* acl, cu_error_t* err) = 0;
    virtual int redirectResponse(unsigned long long node) = 0;
    virtual int getClientLocale(rm_get_locale_type_t type, int item, char** out) = 0;
    virtual ~RMGetAclResponse();
};

// ---- the forwarding wrappers (created with new; a completing answer
// deletes them) ----------------------------------------------------------

class RMxBindRCCPResponse : public RMBindRCCPResponse {
  public:
    explicit RMxBindRCCPResponse(rm_bind_RCCP_response_t* resp) : RMBindRCCPResponse(resp) {}
    int bindRCCPResponse(void* token, RMRccp* rccp) override;
    int bindRCCPErrorResponse(void* token, cu_error_t* err) override;
    int responseComplete() override;
    ~RMxBindRCCPResponse() override;
    RMxBindRCCPResponse* pNext;
};

class RMxUnbindRCCPResponse : public RMUnbindRCCPResponse {
  public:
    explicit RMxUnbindRCCPResponse(rm_unbind_RCCP_response_t* resp) : RMUnbindRCCPResponse(resp) {}
    int unbindRCCPResponse(void* token, cu_error_t* err) override;
    int responseComplete() override;
    ~RMxUnbindRCCPResponse() override;
    RMxUnbindRCCPResponse* pNext;
};

class RMxBindRCPResponse : public RMBindRCPResponse {
  public:
    explicit RMxBindRCPResponse(rm_bind_RCP_response_t* resp) : RMBindRCPResponse(resp) {}
    int bindRCPResponse(void* token, RMRcp* rcp) override;
    int bindRCPErrorResponse(void* token, cu_error_t* err) override;
    int responseComplete() override;
    ~RMxBindRCPResponse() override;
    RMxBindRCPResponse* pNext;
};

class RMxUnbindRCPResponse : public RMUnbindRCPResponse {
  public:
    explicit RMxUnbindRCPResponse(rm_unbind_RCP_response_t* resp) : RMUnbindRCPResponse(resp) {}
    int unbindRCPResponse(void* token, cu_error_t* err) override;
    int responseComplete() override;
    ~RMxUnbindRCPResponse() override;
    RMxUnbindRCPResponse* pNext;
};

class RMxSimpleResponse : public RMSimpleResponse {
  public:
    explicit RMxSimpleResponse(rm_simple_response_t* resp) : RMSimpleResponse(resp) {}
    int simpleResponse(cu_error_t* err) override;
    int redirectResponse(unsigned long long node) override;
    int getClientLocale(rm_get_locale_type_t type, int item, char** out) override;
    ~RMxSimpleResponse() override;
    RMxSimpleResponse* pNext;
};

class RMxEnumResourcesResponse : public RMEnumResourcesResponse {
  public:
    explicit RMxEnumResourcesResponse(rm_enum_resources_response_t* resp)
        : RMEnumResourcesResponse(resp) {}
    int enumResourcesResponse(qv_resource_handle_t* handle) override;
    int responseCompleteError(cu_error_t* err) override;
    int responseComplete() override;
    int redirectResponse(unsigned long long node) override;
    int getClientLocale(rm_get_locale_type_t type, int item, char** out) override;
    ~RMxEnumResourcesResponse() override;
    RMxEnumResourcesResponse* pNext;
};

class RMxAttributeValueResponse : public RMAttributeValueResponse {
  public:
    explicit RMxAttributeValueResponse(rm_attribute_value_response_t* resp)
        : RMAttributeValueResponse(resp) {}
    int attributeValueResponse(rm_attribute_value_t* values, unsigned int count) override;
    int attributeValueErrorResponse(int attrId, cu_error_t* err) override;
    int responseComplete() override;
    int redirectResponse(unsigned long long node) override;
    int getClientLocale(rm_get_locale_type_t type, int item, char** out) override;
    int attributeValueWarningResponse(cu_error_t* err, rm_attribute_value_t* value) override;
    ~RMxAttributeValueResponse() override;
    RMxAttributeValueResponse* pNext;
};

class RMxAttributeIdResponse : public RMAttributeIdResponse {
  public:
    explicit RMxAttributeIdResponse(rm_attribute_id_response_t* resp)
        : RMAttributeIdResponse(resp) {}
    int attributeIdResponse(int attrId, cu_error_t* err) override;
    int responseComplete() override;
    int redirectResponse(unsigned long long node) override;
    int getClientLocale(rm_get_locale_type_t type, int item, char** out) override;
    ~RMxAttributeIdResponse() override;
    RMxAttributeIdResponse* pNext;
};

class RMxActionResponse : public RMActionResponse {
  public:
    explicit RMxActionResponse(rm_action_response_t* resp) : RMActionResponse(resp) {}
    int actionResponse(int action, qv_structured_data_t* data) override;
    int actionErrorResponse(int action, cu_error_t* err) override;
    int sendResponse() override;
    int responseComplete() override;
    int redirectResponse(unsigned long long node) override;
    int getClientLocale(rm_get_locale_type_t type, int item, char** out) override;
    ~RMxActionResponse() override;
    RMxActionResponse* pNext;
};

class RMxValidateResourceHandlesResponse : public RMValidateResourceHandlesResponse {
  public:
    explicit RMxValidateResourceHandlesResponse(rm_validate_handles_response_t* resp)
        : RMValidateResourceHandlesResponse(resp) {}
    int validateResourceHandlesResponse(qv_resource_handle_t* handle, cu_error_t* err) override;
    int responseComplete() override;
    int redirectResponse(unsigned long long node) override;
    int getClientLocale(rm_get_locale_type_t type, int item, char** out) override;
    ~RMxValidateResourceHandlesResponse() override;
    RMxValidateResourceHandlesResponse* pNext;
};

class RMxDefineResourceResponse : public RMDefineResourceResponse {
  public:
    explicit RMxDefineResourceResponse(rm_define_resource_response_t* resp)
        : RMDefineResourceResponse(resp) {}
    int defineResourceResponse(qv_resource_handle_t* handle, cu_error_t* err) override;
    int redirectResponse(unsigned long long node) override;
    int getClientLocale(rm_get_locale_type_t type, int item, char** out) override;
    ~RMxDefineResourceResponse() override;
    RMxDefineResourceResponse* pNext;
};

class RMxUndefineResourcesResponse : public RMUndefineResourcesResponse {
  public:
    explicit RMxUndefineResourcesResponse(rm_undefine_resources_response_t* resp)
        : RMUndefineResourcesResponse(resp) {}
    int undefineResourcesResponse(qv_resource_handle_t* handle, cu_error_t* err) override;
    int responseComplete() override;
    int redirectResponse(unsigned long long node) override;
    int getClientLocale(rm_get_locale_type_t type, int item, char** out) override;
    ~RMxUndefineResourcesResponse() override;
    RMxUndefineResourcesResponse* pNext;
};

class RMxGetAclResponse : public RMGetAclResponse {
  public:
    explicit RMxGetAclResponse(rm_get_acl_response_t* resp) : RMGetAclResponse(resp) {}
    int getAclResponse(qv_binary_t* acl, cu_error_t* err) override;
    int redirectResponse(unsigned long long node) override;
    int getClientLocale(rm_get_locale_type_t type, int item, char** out) override;
    ~RMxGetAclResponse() override;
    RMxGetAclResponse* pNext;
};

}  // namespace telk_rmf

#endif /* RMF_RMRESPONSE_H */
