/*
 * The attribute model of the classes "Zyb.ServiceEvent" and "Zyb.Gkt": one
 * table of definitions, by id, that every part of the daemon indexes.  The
 * structured-data layouts are given by field position; their field names
 * are those of the definitions handed to the framework's tables.
 */
#ifndef SERVICERM_SEMODEL_H
#define SERVICERM_SEMODEL_H

#include <stdint.h>

#include "nodeutil/qv_value.h"
#include "regengine/sr_types.h"
#include "rmf/RMValues.h"

/* ---- Zyb.ServiceEvent: persistent resource attributes (the columns of
 * "/Zyb/ServiceEvent/Resources") ---------------------------------------- */
enum SePersAttr : int {
    SE_ResourceHandle = 0,
    SE_ChangeCounter = 1,
    SE_VYTId = 2,
    SE_VYTName = 3,
    SE_Status = 4,
    SE_ErrLogLabel = 5,
    SE_CallHomeCandidate = 6,
    SE_CalledHome = 7,
    SE_CEComments = 8,
    SE_CECommentsNew = 9,
    SE_FRUList = 10,
    SE_FRUListAdditional = 11,
    SE_FRUListNew = 12,
    SE_PtrVytEED = 13,
    SE_Nodes = 14,
    SE_Variety = 15,
    SE_NodeIDs = 16,
    SE_ComponentID = 17,
    SE_SpecialHandling = 18,
    SE_PERS_COUNT = 19
};

/* Fields of a "Nodes" entry. */
enum SeNodeField : int {
    NF_ErrorClass = 0,
    NF_CecMT = 1,
    NF_CecMS = 2,
    NF_DevMT = 3,
    NF_DevMS = 4,
    NF_ErrorCode = 5,
    NF_ErrorText = 6,
    NF_ReportingLocCode = 7,
    NF_PartitionId = 8,
    NF_PartitionName = 9,
    NF_HostName = 10,
    NF_OSType = 11,
    NF_OrigTimestamp = 12,
    NF_LastTimestamp = 13,
    NF_ErrLogResource = 14,
    NF_ErrLogSeqNum = 15,
    NF_DuplicateCount = 16,
    NF_PtrLocalEED1 = 17,
    NF_PtrLocalEED2 = 18,
    NF_ResourceHandle = 19,
    NF_CSPTimestamp = 20,
    NF_CSPErrorCode = 21,
    NF_CSPErrorText = 22,
    NF_CSPLocCode = 23,
    NF_CSPIntFRUId = 24,
    NF_CSPPriority = 25,
    NF_CSPLogDetails = 26,
    NF_CSPOpPanel = 27,
    NF_Reserve01 = 28,
    NF_Reserve02 = 29,
    NF_Reserve03 = 30,
    NF_Reserve04 = 31,
    NF_VNMNetworkID = 32,
    NF_CreatedTimestamp = 33,
    NF_COUNT = 34
};

/* Fields of a "FRUList" entry. */
enum SeFruField : int {
    FF_LocCode = 0,
    FF_PartNum = 1,
    FF_RecentlyReplaced = 2,
    FF_PartNumReplaced = 3,
    FF_TimeReplaced = 4,
    FF_RefCode = 5,
    FF_EnclosureMT = 6,
    FF_EnclosureMS = 7,
    FF_LogicControllingMT = 8,
    FF_LogicControllingMS = 9,
    FF_PowerControllingMT = 10,
    FF_PowerControllingMS = 11,
    FF_LocCodeV3 = 12,
    FF_CCIN = 13,
    FF_FRUSerialNumber = 14,
    FF_COUNT = 15
};

/* Fields of a "FRUListAdditional" entry and of "FRUListNew". */
enum SeFruAddField : int {
    FA_LocCode = 0,
    FA_PartNum = 1,
    FA_TimeReplaced = 2,
    FA_LocCodeV3 = 3,
    FA_COUNT = 4
};
enum SeFruNewField : int {
    FN_LocCode = 0,
    FN_PartNum = 1,
    FN_TimeReplaced = 2,
    FN_ChangedOriginal = 3,
    FN_LocCodeV3 = 4,
    FN_COUNT = 5
};

/* Fields of a comment ("CEComments" entry, "CECommentsNew"). */
enum SeCommentField : int { CF_Name = 0, CF_Text = 1, CF_Timestamp = 2, CF_COUNT = 3 };

/* ---- class attributes (the single row of "/Zyb/ServiceEvent/Class") --- */
enum SeClassAttr : int { SC_Variety = 0, SC_NodeTable = 1, SC_CollectEED = 2, SC_COUNT = 3 };

/* Fields of a "NodeTable" entry. */
enum SeNodeTableField : int {
    NT_ErrorClass = 0,
    NT_MT = 1,
    NT_MS = 2,
    NT_PartitionId = 3,
    NT_PartitionName = 4,
    NT_HighestChangeCounter = 5,
    NT_COUNT = 6
};

/* "CollectEED" bits, one per error class (names compared ignoring case). */
inline constexpr uint32_t kCollectEEDDefault = 0x13;

/* Dynamic class attributes, and dynamic resource attributes. */
enum SeDynClassAttr : int {
    SD_ResourceDefined = 0,
    SD_ResourceUndefined = 1,
    SD_ConfigChanged = 2,
    SD_COUNT = 3
};
enum SeDynResAttr : int {
    SR_OpState = 0,
    SR_ConfigChanged = 1,
    SR_Counter = 2,
    SR_Quantity = 3,
    SR_ConfigChangedName = 4,
    SR_COUNT = 5
};
/* Fields of "ConfigChangedName". */
enum SeCcnField : int { CCN_Count = 0, CCN_List = 1, CCN_COUNT = 2 };

/* Class actions. */
enum SeAction : int {
    SA_setEEDCollect = 0,
    SA_getEEDCollect = 1,
    SA_getHighestChangeCounter = 2,
    SA_transferEEDFile = 3,
    SA_GetServiceInfo = 4,
    SA_SetServiceInfo = 5,
    SA_COUNT = 6
};

/* The persistent attribute's property bit of a read-only attribute. */
inline constexpr uint32_t kReadOnlyProperty = 0x20;

extern telk_rmf::RMPersAttrDefs sePersAttrs[SE_PERS_COUNT];
extern telk_rmf::RMPersAttrDefs seClassAttrs[SC_COUNT];
extern telk_rmf::RMDynAttrDefs seDynClassAttrs[SD_COUNT];
extern telk_rmf::RMDynAttrDefs seDynResAttrs[SR_COUNT];
extern telk_rmf::RMActionDefs seClassActions[SA_COUNT];
/* Define rules, bit id % 8 of byte id / 8: required, refused. */
extern const unsigned char seRequiredForDefine[3];
extern const unsigned char seRefusedForDefine[3];

/* Error classes and their "CollectEED" bits, in the order they are tested. */
struct SeErrorClassBit {
    const char* name;
    uint32_t bit;
};
inline constexpr SeErrorClassBit seCollectEEDBits[] = {
    {"OS", 0x1}, {"CECCSP", 0x2}, {"PYM", 0x4}, {"BPA", 0x8}, {"VYT", 0x10}, {"ROZU", 0x20}};

/* The structured-data layouts by name. */
sr_sd_def_t* seNodeDef();
sr_sd_def_t* seFruDef();
sr_sd_def_t* seFruAdditionalDef();
sr_sd_def_t* seNodeTableDef();
sr_sd_def_t* seCcnDef();

/* ---- Zyb.Gkt ------------------------------------------------------------ */
enum GktClassAttr : int { GK_Variety = 0, GK_COUNT = 1 };
enum GktDynClassAttr : int { GD_ConfigChanged = 0, GD_COUNT = 1 };
inline constexpr int kGktActionCount = 15;

extern telk_rmf::RMPersAttrDefs gktClassAttrs[GK_COUNT];
extern telk_rmf::RMDynAttrDefs gktDynClassAttrs[GD_COUNT];
extern const char* const gktActionNames[kGktActionCount];

/* Whether a definition's varieties word holds `variety`. */
inline bool seInVariety(uint64_t varieties, unsigned int variety) {
    return variety < 64 && ((varieties >> variety) & 1) != 0;
}
/* Whether the monitor samples this variable type (counter, quantity). */
inline bool seSampled(int32_t varType) { return varType == 0 || varType == 1; }

#endif /* SERVICERM_SEMODEL_H */
