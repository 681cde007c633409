// The class control point of "Zyb.TelkParameters": the tuning parameters of
// the domain's topology and group services.  The class has no resources;
// its class attributes live in the domain's registry tree, change only
// through a domain-wide configuration update, and are also written as the
// domain's file telk.params, which those services read.
#pragma once

#include <cstdint>
#include <string>

#include "rmf/RMClasses.h"
#include "rmf/RMValues.h"

namespace telk_rmf {
class RMBaseTable;
class RMTree;
class RMVerUpd;
}  // namespace telk_rmf

class ReroruVORmcp;

// The five parameters, in attribute order (ids 1 to 5).
struct TelkParamsInfo {
    int32_t tsLogSize;
    int32_t tsFixedPriority;
    uint32_t tsPinnedRegions;
    int32_t gsLogSize;
    int32_t gsMaxDirSize;
};
inline constexpr TelkParamsInfo kDefaultTelkParams = {-1, -1, 0, -1, -1};

// Attribute ids of the class.
enum TelkParamsAttr : int {
    kTpVariety = 0,
    kTpTSLogSize = 1,
    kTpTSFixedPriority = 2,
    kTpTSPinnedRegions = 3,
    kTpGSLogSize = 4,
    kTpGSMaxDirSize = 5
};
inline constexpr int kTelkParamsAttrCount = 6;
// The dynamic class attribute ConfigChanged.
inline constexpr int kTpConfigChanged = 0;
// TSPinnedRegions is a set of three bits.
inline constexpr uint32_t kPinnedRegionsMax = 7;

inline constexpr const char* kTelkParamsClassTable = "/Zyb/TelkParameters/Class";
// Objects of the domain's journal this class changes.
inline constexpr unsigned int kObjectTelkParameters = 2;
inline constexpr unsigned int kObjectTelkParamsFile = 7;

// The persistent class attributes as the class table is made from them.
extern telk_rmf::RMPersAttrDefs telkParamsClassAttrs[kTelkParamsAttrCount];
// The class definition (also an object of the domain's journal).
extern telk_rmf::RMClassDef telkParamsClassDef;
// The parameters file as an object of the journal ("%s" the domain).
inline constexpr const char* kTelkParamsFilePath = "/var/qv/%s/cfg/telk.params";

// The file's text for the values: the services read exactly this layout.
std::string formatTelkParams(const TelkParamsInfo& info);

class TelkParametersRccp : public telk_rmf::RMRccp {
  public:
    // Opens (or makes) the class table only when a domain is current.
    TelkParametersRccp(const char* className, rm_object_type_t type, ReroruVORmcp* rmcp);
    ~TelkParametersRccp() override;
    TelkParametersRccp(const TelkParametersRccp&) = delete;
    TelkParametersRccp& operator=(const TelkParametersRccp&) = delete;

    telk_rmf::RMBaseTable* getClassTable() override;
    ReroruVORmcp* getRmcp();

    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;
    void getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                 unsigned int count) override;
    void setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                 rm_attribute_value_t* values, unsigned int count) override;
    void enablePersClassAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                          unsigned int count) override;
    void disablePersClassAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                           unsigned int count) override;
    void reportPersAttributeValues(int* ids, unsigned int count,
                                   telk_rmf::RMAttributeValueResponse* resp) override;
    void startMonitoringClassAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                   rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringClassAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                  unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;
    // Changes run on the configuration group's leader.
    unsigned long long getTargetNodeId(telk_rmf::RMClassOps op) override;
    // The parameters have no coordinator's duty: answered with success.
    void coordinatorElected(telk_rmf::RMSimpleResponse* resp) override;

    // Reads the five parameters from row 0 of the class table of `tree`.
    static void getTelkParamsInfo(TelkParamsInfo* info, telk_rmf::RMTree* tree);
    // Records the parameters as a class change in the domain's journal and
    // brings the topology configuration in line with them.
    static void updateTelkParamsInfo(TelkParamsInfo* info, telk_rmf::RMVerUpd* verUpd);
    // Hands the file of the parameters to the journal as the new telk.params
    // of the domain whose id text is given.
    static void updateTelkParamsFile(const TelkParamsInfo* info, telk_rmf::RMVerUpd* verUpd,
                                     const char* domainIdText);

    // Writes the parameters to `path` whole and flushed; failures throw
    // and leave no file.
    static void writeTelkParamsFile(const char* path, const TelkParamsInfo& info);

    // The class get against a class table (none: no domain is current).
    static void answerGet(telk_rmf::RMBaseTable* table, telk_rmf::RMAttributeValueResponse* resp,
                          const int* ids, unsigned int count);
    // The checks of a set: every value answered into `errors[i]` (none for
    // a value that passed).  true when no value has an error: then the
    // values are stored into `info`; else `info` is left as it was.
    static bool checkSetValues(const rm_attribute_value_t* values, unsigned int count,
                               TelkParamsInfo* info, cu_error_t** errors);
    // The node a changing class operation is sent to: the leader's node id
    // when the leader is another node, else 0.
    static unsigned long long targetNodeFor(telk_rmf::RMClassOps op,
                                            unsigned long long leaderNodeId,
                                            unsigned long long ownNodeId);

  private:
    telk_rmf::RMBaseTable* itsClassTable = nullptr;
    uint8_t itsMonitored = 0;
    uint8_t itsNotified = 0;
};

extern TelkParametersRccp* pTelkParametersRccp;
