/*
 * Zyb.PreManagedNode: nodes known before they are managed, each with the
 * settings its managed node will carry, and the action that makes (or
 * updates) that managed node from them.
 */
#ifndef QV_VIVID_PREMANAGEDNODE_H
#define QV_VIVID_PREMANAGEDNODE_H

#include "rmf/RMClasses.h"
#include "rmf/RMTable.h"
#include "rmshell/Shell.h"
#include "rmshell/StdClasses.h"

namespace vivid {

class VIVIDRmcp;

inline constexpr char kPreManagedNodeResources[] = "/Zyb/PreManagedNode/Resources";

enum PreManagedNodeAttr : int {
    kPmResourceHandle = 0,
    kPmVariety,
    kPmHostname,
    kPmName = 8,
    kPmNodeIDs = 23,
    kPmAttrCount = 30
};

extern telk_rmf::RMPersAttrDefs kPreManagedNodeClassAttrs[1];
extern telk_rmf::RMPersAttrDefs kPreManagedNodeAttrs[kPmAttrCount];
extern telk_rmf::RMDynAttrDefs kPreManagedNodeClassDyn[3];
extern telk_rmf::RMDynAttrDefs kPreManagedNodeDyn[1];

/* Not allowed at define: 0, 1, 8; required: 2 (bit n of byte n/8). */
inline constexpr unsigned char PreManagedNodeInvAttrList[4] = {0x03, 0x01, 0, 0};
inline constexpr unsigned char PreManagedNodeReqdAttrList[4] = {0x04, 0, 0, 0};

class PreManagedNodeRccp : public rmshell::StdRccp {
  public:
    PreManagedNodeRccp(const char* className, rm_object_type_t type, VIVIDRmcp* rmcp);
    ~PreManagedNodeRccp() override;

    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;

    /* 1 when a pre-managed node has this Hostname, else 0. */
    int hostnameExists(const char* hostname, cu_error_t** error);
    int pMNodeExists(const char* selection, cu_error_t** error);

    telk_rmf::RMBaseTable* getTable() { return itsTable; }

  private:
    telk_rmf::RMBaseTable* itsTable = nullptr;
};

class PreManagedNodeRcp : public rmshell::StdRcp {
  public:
    PreManagedNodeRcp(const qv_resource_handle_t* handle, PreManagedNodeRccp* rccp,
                      unsigned int variety);

    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    void invokeAction(telk_rmf::RMActionResponse* resp, int actionId,
                      qv_structured_data_t* input) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    void convertToManagedNode(telk_rmf::RMActionResponse* resp, int actionId,
                              qv_structured_data_t* input);

    PreManagedNodeRccp* getRccp() {
        return static_cast<PreManagedNodeRccp*>(telk_rmf::RMRcp::getRccp());
    }

  private:
    uint32_t itsConfigChanged = 0;
};

telk_rmf::RMRccp* initPreManagedNode(char* className, rm_object_type_t type,
                                     rmshell::ShellRmcp* rmcp);

}  // namespace vivid

#endif
