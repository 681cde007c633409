// The class "Zyb.TieBreaker": the tie-breakers of a domain (object 8 of
// the domain's journal), the predefined tie-breakers every new domain
// starts with, and the resources that reserve, release and heartbeat their
// devices through the type's module (tb_modules.h) for the operational
// quorum.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ClassAttrOps.h"
#include "DomainModel.h"
#include "TieBreakerDevice.h"
#include "VersionGates.h"
#include "rmf/RMClasses.h"
#include "rmf/RMValues.h"

namespace telk_rmf {
class RMVerUpd;
}

inline constexpr unsigned int kObjectTieBreaker = 8;
// Versions from which a domain has tie-breakers (2.3.0.10).
inline constexpr uint32_t kTieBreakerVersion = gateVersion(kGateTieBreakers);

extern telk_rmf::RMClassDef tieBreakerClassDef;

enum TieBreakerAttr : int {
    kTbName = 0,
    kTbResourceHandle = 1,
    kTbVariety = 2,
    kTbType = 3,
    kTbDeviceInfo = 4,
    kTbReprobeData = 5,
    kTbReleaseRetryPeriod = 6,
    kTbHeartbeatPeriod = 7,
    kTbPreReserveWaitTime = 8,
    kTbPostReserveWaitTime = 9,
    kTbNodeInfo = 10
};
inline constexpr int kTbResourceAttrs = 11;
// The most seconds any of the four periods may be.
inline constexpr uint32_t kTbMaxPeriod = 30;

class ReroruVORmcp;
class TieBreakerRcp;

class TieBreakerRccp : public DomainDataRccp, public TieBreakerClass {
  public:
    TieBreakerRccp(const char* className, rm_object_type_t type, ReroruVORmcp* rmcp);
    ~TieBreakerRccp() override;

    telk_rmf::RMRcp* createRCP(qv_resource_handle_t* handle, rm_attribute_value_t* values,
                               unsigned int count) override;
    void validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                 qv_resource_handle_t* handles, unsigned int count) override;
    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;
    void getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                 unsigned int count) override;
    void setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                 rm_attribute_value_t* values, unsigned int count) override;
    void chgClassCommitted(rm_attribute_value_t* values, unsigned int count,
                           qv_structured_data_t* options) override;

    TieBreakerResource* findRcpByName(const char* name) override;
    TieBreakerRcp* findTieBreaker(const char* name);
    // The module of a type of the class's list, none for an unknown type
    // or one without a module.
    const struct tb_func_table_t* getFuncTable(const char* type);
    // The stored form of a NodeInfo array (node names replaced by ids), one
    // allocation freed with std::free; none and *error (2632-098) for an
    // unknown node.  Throws "malloc".
    qv_array_t* cvtNodeInfoToInt(const qv_array_t* array, cu_error_t** error);
    // The checks of one value of a define or set: 0x10014 wrong type,
    // 2632-097 name in use, 2632-093 type without module, 2632-095 period
    // above 30, 2632-098 for NodeInfo; *converted takes NodeInfo's stored
    // form.  None when it passes.
    cu_error_t* checkValue(const rm_attribute_value_t& value, qv_array_t** converted,
                           const char* where);

    // From `version` on: the tie-breakers "Operator" and "Fail", the
    // definable types "SCSI", "Operator" and "Fail", and "Operator" as the
    // peer-node class's OpQuorumTieBreaker, recorded in `verUpd` (the
    // caller sends or applies it).  Below that version nothing.
    static void createPredefined(telk_rmf::RMVerUpd* verUpd, uint32_t version);

    ReroruVORmcp* getRmcp() const { return itsRmcp; }

  private:
    struct TypeEntry {
        std::string name;
        const struct tb_func_table_t* module;
        std::string path;
    };
    void loadTypes();
    void release();

    ReroruVORmcp* itsRmcp;
    std::mutex itsTypesLock;
    std::vector<TypeEntry> itsTypes;
};

// One tie-breaker: its row's attributes, and its device (TieBreakerDevice,
// with the lock that guards the activation, reservation and scheduled
// heartbeat or release retry).
class TieBreakerRcp : public ConfigChangedRcp, public TieBreakerResource {
  public:
    TieBreakerRcp(const qv_resource_handle_t* handle, TieBreakerRccp* rccp, const char* name);
    ~TieBreakerRcp() override;

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    // Reads the row and activates the device with its type's module.
    void activate() override;
    void deactivate() override { itsDevice.deactivate(); }
    int reserve() override { return itsDevice.reserve(); }
    void release() override { itsDevice.release(); }
    int reserve_hb() { return itsDevice.heartbeat(); }
    std::string getType() override;
    uint32_t getHeartbeatPeriod() override { return itsDevice.getHeartbeatPeriod(); }
    uint32_t getPreReserveWaitTime() override { return itsDevice.getPreReserveWaitTime(); }
    uint32_t getPostReserveWaitTime() override { return itsDevice.getPostReserveWaitTime(); }
    bool isReserved() override { return itsDevice.isReserved(); }

    // The committed Name (a set of Name changes it on every node).
    std::string getName();
    bool hasName(const char* name);
    void chgResourceCommitted(rm_attribute_value_t* values, unsigned int count,
                              qv_structured_data_t* options) override;

  private:
    std::mutex itsNameLock;
    std::string itsName;
    TieBreakerDevice itsDevice;
};

extern TieBreakerRccp* pTieBreakerClass;
// The class control point the daemon's class table makes.
telk_rmf::RMRccp* initTieBreaker(const char* className, ReroruVORmcp* rmcp);
