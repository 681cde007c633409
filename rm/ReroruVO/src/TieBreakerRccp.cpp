// The definition of "Zyb.TieBreaker" and its predefined resources.
#include "TieBreakerRccp.h"

#include <cstddef>

#include "CurrentDomain.h"
#include "PeerNodeRccp.h"
#include "ReroruVORmcp.h"
#include "rmf/RMClasses.h"
#include "rmf/RMVerUpd.h"

namespace {

using telk_rmf::RMPersAttrDefs;
constexpr uint64_t kV1 = telk_rmf::kRmDefaultVarieties;
const uint32_t kOne = 1;

struct {
    uint32_t number_of_fields;
    sr_typed_field_t fields[2];
} typesDef = {
    2, {{QV_CHAR_PTR, const_cast<char*>("TypeName")}, {QV_CHAR_PTR, const_cast<char*>("Path")}}};

struct {
    uint32_t number_of_fields;
    sr_typed_field_t fields[2];
} nodeInfoDef = {
    2, {{QV_CHAR_PTR, const_cast<char*>("NodeName")}, {QV_CHAR_PTR, const_cast<char*>("Info")}}};

RMPersAttrDefs classAttrs[2] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, kV1},
    {"DefinableTypes", QV_SD_PTR_ARRAY, reinterpret_cast<sr_sd_def_t*>(&typesDef), nullptr, 0, 0x20,
     kV1},
};

RMPersAttrDefs resourceAttrs[11] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x07, kV1},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kV1},
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x32, kV1},
    {"Type", QV_CHAR_PTR, nullptr, nullptr, 0, 0x07, kV1},
    {"DeviceInfo", QV_CHAR_PTR, nullptr, nullptr, 0, 0x0B, kV1},
    {"ReprobeData", QV_CHAR_PTR, nullptr, nullptr, 0, 0x0B, kV1},
    {"ReleaseRetryPeriod", QV_UINT32, nullptr, nullptr, 0, 0x0B, kV1},
    {"HeartbeatPeriod", QV_UINT32, nullptr, nullptr, 0, 0x0B, kV1},
    {"PreReserveWaitTime", QV_UINT32, nullptr, nullptr, 0, 0x0B, kV1},
    {"PostReserveWaitTime", QV_UINT32, nullptr, nullptr, 0, 0x0B, kV1},
    {"NodeInfo", QV_SD_PTR_ARRAY, reinterpret_cast<sr_sd_def_t*>(&nodeInfoDef), nullptr, 0, 0x0B,
     kV1},
};

telk_rmf::RMDynAttrDefs dynClassAttrs[3] = {
    {"ResourceDefined", QV_NONE, nullptr, 3, 1, kV1},
    {"ResourceUndefined", QV_NONE, nullptr, 3, 1, kV1},
    {"ConfigChanged", QV_NONE, nullptr, 3, 1, kV1},
};

telk_rmf::RMDynAttrDefs dynResourceAttrs[1] = {
    {"ConfigChanged", QV_UINT32, nullptr, 2, 1, kV1},
};

const unsigned char requiredAtDefine[] = {0x09, 0x00};
const unsigned char invalidAtDefine[] = {0x06, 0x00};
const unsigned char requiredForRcp[] = {0x07, 0x00};

// One predefined type or tie-breaker.
constexpr const char* kPredefinedTypes[] = {"SCSI", "Operator", "Fail"};

void addPredefined(telk_rmf::RMVerUpd* verUpd, const char* name, unsigned short classId,
                   unsigned int nodeNumber) {
    qv_resource_handle_t handle{};
    telk_rmf::RMRmcp::makeResourceHandles(classId, nodeNumber, 0, 1, &handle);
    rm_attribute_value_t values[7] = {};
    values[0].rm_attribute_id = 0;
    values[0].rm_data_type = QV_CHAR_PTR;
    values[0].rm_value.ptr_char = const_cast<char*>(name);
    values[1].rm_attribute_id = 1;
    values[1].rm_data_type = QV_RSRC_HANDLE_PTR;
    values[1].rm_value.ptr_rsrc_handle = &handle;
    values[2].rm_attribute_id = 3;
    values[2].rm_data_type = QV_CHAR_PTR;
    values[2].rm_value.ptr_char = const_cast<char*>(name);
    values[3].rm_attribute_id = 4;
    values[3].rm_data_type = QV_CHAR_PTR;
    values[3].rm_value.ptr_char = const_cast<char*>("");
    values[4].rm_attribute_id = 5;
    values[4].rm_data_type = QV_CHAR_PTR;
    values[4].rm_value.ptr_char = const_cast<char*>("");
    values[5].rm_attribute_id = 6;
    values[5].rm_data_type = QV_UINT32;
    values[6].rm_attribute_id = 7;
    values[6].rm_data_type = QV_UINT32;
    verUpd->addResource(kObjectTieBreaker, &handle, values, 7, nullptr);
}

}  // namespace

telk_rmf::RMClassDef tieBreakerClassDef = {"Zyb.TieBreaker",
                                           0x14,
                                           invalidAtDefine,
                                           requiredAtDefine,
                                           requiredForRcp,
                                           classAttrs,
                                           2,
                                           resourceAttrs,
                                           11,
                                           dynClassAttrs,
                                           3,
                                           dynResourceAttrs,
                                           1,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0};

void TieBreakerRccp::createPredefined(telk_rmf::RMVerUpd* verUpd, uint32_t version) {
    if (version < kTieBreakerVersion) return;
    unsigned short classId = 0;
    unsigned int nodeNumber = 0;
    if (pRmcp != nullptr) {
        pRmcp->getResourceClassId("Zyb.TieBreaker", &classId);
        nodeNumber = pRmcp->getNodeNumber();
    }
    addPredefined(verUpd, "Operator", classId, nodeNumber);
    addPredefined(verUpd, "Fail", classId, nodeNumber);

    // The three types, each a {TypeName, Path} without a path.
    struct TypeSd {
        uint32_t count = 2;
        uint32_t pad = 0;
        qv_structured_data_element_t elements[2]{};
    } types[3];
    static_assert(offsetof(TypeSd, elements) == offsetof(qv_structured_data_t, elements),
                  "laid out as qv_structured_data_t");
    struct {
        uint32_t count = 3;
        uint32_t pad = 0;
        qv_value_t elements[3]{};
    } typeArray;
    for (int i = 0; i < 3; ++i) {
        types[i].elements[0].data_type = QV_CHAR_PTR;
        types[i].elements[0].value.ptr_char = const_cast<char*>(kPredefinedTypes[i]);
        types[i].elements[1].data_type = QV_CHAR_PTR;
        types[i].elements[1].value.ptr_char = const_cast<char*>("");
        typeArray.elements[i].ptr_sd = reinterpret_cast<qv_structured_data_t*>(&types[i]);
    }
    rm_attribute_value_t definable{};
    definable.rm_attribute_id = 1;
    definable.rm_data_type = QV_SD_PTR_ARRAY;
    definable.rm_value.ptr_array = reinterpret_cast<qv_array_t*>(&typeArray);
    verUpd->chgClass(kObjectTieBreaker, &definable, 1, nullptr);

    rm_attribute_value_t active{};
    active.rm_attribute_id = kPnOpQuorumTieBreaker;
    active.rm_data_type = QV_CHAR_PTR;
    active.rm_value.ptr_char = const_cast<char*>("Operator");
    verUpd->chgClass(kObjectPeerNode, &active, 1, nullptr);
}
