// The attribute model of Zyb.ServiceEvent and Zyb.Gkt.
#include "seModel.h"

#include <cstddef>

#include "resclient/viz_types.h"

namespace {

// A structured-data definition of N fields, laid out as sr_sd_def_t is.
template <unsigned N>
struct SdDef {
    // The count sits before the inline array, so each table below is one static aggregate, with N
    // repeated as its first initialiser.
    uint32_t number_of_fields;
    sr_typed_field_t fields[N];
    // The cast drops N from the type, so a reader of the returned pointer has only
    // number_of_fields to tell where the array ends.
    sr_sd_def_t* get() { return reinterpret_cast<sr_sd_def_t*>(this); }
};
// Guards the cast in get(): the array must start at the same offset in both types. Checking one N
// is enough, because that offset depends on the element's alignment and not on the element count.
static_assert(offsetof(SdDef<2>, fields) == offsetof(sr_sd_def_t, fields));

// The name member takes a plain char*, hence the const_cast; the names are string literals and
// must never be written through it.
#define F(type, name) \
    { type, const_cast<char*>(name) }

// A field's position here is its NF_ number, so a new field needs the same place in both lists.
// Surplus entries fail to compile, but a missing one only leaves the last field zeroed.
// ResourceHandle, for example, is NF_ResourceHandle = 19 and so must stay the twentieth entry.
SdDef<NF_COUNT> nodeDef = {NF_COUNT,
                           {F(QV_CHAR_PTR, "ErrorClass"),
                            F(QV_CHAR_PTR_ARRAY, "CecMT"),
                            F(QV_CHAR_PTR_ARRAY, "CecMS"),
                            F(QV_CHAR_PTR, "DevMT"),
                            F(QV_CHAR_PTR, "DevMS"),
                            F(QV_CHAR_PTR, "ErrorCode"),
                            F(QV_CHAR_PTR, "ErrorText"),
                            F(QV_CHAR_PTR, "ReportingLocCode"),
                            F(QV_CHAR_PTR, "PartitionId"),
                            F(QV_CHAR_PTR, "PartitionName"),
                            F(QV_CHAR_PTR, "HostName"),
                            F(QV_CHAR_PTR, "OSType"),
                            F(QV_CHAR_PTR, "OrigTimestamp"),
                            F(QV_CHAR_PTR, "LastTimestamp"),
                            F(QV_CHAR_PTR, "ErrLogResource"),
                            F(QV_UINT32, "ErrLogSeqNum"),
                            F(QV_UINT32, "DuplicateCount"),
                            F(QV_CHAR_PTR, "PtrLocalEED1"),
                            F(QV_CHAR_PTR, "PtrLocalEED2"),
                            F(QV_RSRC_HANDLE_PTR, "ResourceHandle"),
                            F(QV_CHAR_PTR_ARRAY, "CSPTimestamp"),
                            F(QV_CHAR_PTR_ARRAY, "CSPErrorCode"),
                            F(QV_CHAR_PTR_ARRAY, "CSPErrorText"),
                            F(QV_CHAR_PTR_ARRAY, "CSPLocCode"),
                            F(QV_CHAR_PTR_ARRAY, "CSPIntFRUId"),
                            F(QV_CHAR_PTR_ARRAY, "CSPPriority"),
                            F(QV_CHAR_PTR_ARRAY, "CSPLogDetails"),
                            F(QV_CHAR_PTR_ARRAY, "CSPOpPanel"),
                            F(QV_CHAR_PTR_ARRAY, "Reserve01"),
                            F(QV_CHAR_PTR_ARRAY, "Reserve02"),
                            F(QV_CHAR_PTR_ARRAY, "Reserve03"),
                            F(QV_CHAR_PTR_ARRAY, "Reserve04"),
                            F(QV_CHAR_PTR, "VNMNetworkID"),
                            F(QV_CHAR_PTR, "CreatedTimestamp")}};

// Indexed by FF_. LocCode (0) is one string while LocCodeV3 (12) and the two Enclosure fields (6
// and 7) are string arrays, so code reading a field has to pick the value's member by the type
// given here.
SdDef<FF_COUNT> fruDef = {
    FF_COUNT,
    {F(QV_CHAR_PTR, "LocCode"), F(QV_CHAR_PTR, "PartNum"), F(QV_CHAR_PTR, "RecentlyReplaced"),
     F(QV_CHAR_PTR, "PartNumReplaced"), F(QV_CHAR_PTR, "TimeReplaced"), F(QV_CHAR_PTR, "RefCode"),
     F(QV_CHAR_PTR_ARRAY, "EnclosureMT"), F(QV_CHAR_PTR_ARRAY, "EnclosureMS"),
     F(QV_CHAR_PTR, "LogicControllingMT"), F(QV_CHAR_PTR, "LogicControllingMS"),
     F(QV_CHAR_PTR, "PowerControllingMT"), F(QV_CHAR_PTR, "PowerControllingMS"),
     F(QV_CHAR_PTR_ARRAY, "LocCodeV3"), F(QV_CHAR_PTR, "CCIN"), F(QV_CHAR_PTR, "FRUSerialNumber")}};

// LocCodeV3 is field 3 here, 4 in fruNewDef and 12 in fruDef, so an index from one of the three
// enums must not be used on another's entries.
SdDef<FA_COUNT> fruAddDef = {FA_COUNT,
                             {F(QV_CHAR_PTR, "LocCode"), F(QV_CHAR_PTR, "PartNum"),
                              F(QV_CHAR_PTR, "TimeReplaced"), F(QV_CHAR_PTR_ARRAY, "LocCodeV3")}};

// The same fields as fruAddDef with ChangedOriginal put in at 3, which moves LocCodeV3 to 4.
SdDef<FN_COUNT> fruNewDef = {
    FN_COUNT,
    {F(QV_CHAR_PTR, "LocCode"), F(QV_CHAR_PTR, "PartNum"), F(QV_CHAR_PTR, "TimeReplaced"),
     F(QV_CHAR_PTR, "ChangedOriginal"), F(QV_CHAR_PTR_ARRAY, "LocCodeV3")}};

// One layout serves both CEComments, an array of these, and CECommentsNew, a single one; a change
// here alters both attributes.
SdDef<CF_COUNT> commentDef = {
    CF_COUNT, {F(QV_CHAR_PTR, "Name"), F(QV_CHAR_PTR, "Text"), F(QV_CHAR_PTR, "Timestamp")}};

// MT and MS are single strings here, whereas a Nodes entry keeps CecMT and CecMS as string arrays.
SdDef<NT_COUNT> nodeTableDef = {
    NT_COUNT,
    {F(QV_CHAR_PTR, "ErrorClass"), F(QV_CHAR_PTR, "MT"), F(QV_CHAR_PTR, "MS"),
     F(QV_CHAR_PTR, "PartitionId"), F(QV_CHAR_PTR, "PartitionName"),
     F(QV_UINT32, "HighestChangeCounter")}};

SdDef<CCN_COUNT> ccnDef = {CCN_COUNT, {F(QV_INT32, "Count"), F(QV_CHAR_PTR_ARRAY, "List")}};

// Action inputs and outputs.
SdDef<4> setEEDIn = {4,
                     {F(QV_CHAR_PTR, "CecMT"), F(QV_CHAR_PTR, "CecMS"),
                      F(QV_CHAR_PTR, "ErrorClass"), F(QV_UINT32, "Value")}};
SdDef<1> setEEDOut = {1, {F(QV_UINT32, "ReturnValue")}};
SdDef<3> getEEDIn = {
    3, {F(QV_CHAR_PTR, "CecMT"), F(QV_CHAR_PTR, "CecMS"), F(QV_CHAR_PTR, "ErrorClass")}};
// Shared by getEEDCollect and getHighestChangeCounter, so a change to it alters the reply of both
// actions.
SdDef<1> valueOut = {1, {F(QV_UINT32, "Value")}};
// The first three fields match getEEDIn in order and type; PartitionId is added at the end.
SdDef<4> highestIn = {4,
                      {F(QV_CHAR_PTR, "CecMT"), F(QV_CHAR_PTR, "CecMS"),
                       F(QV_CHAR_PTR, "ErrorClass"), F(QV_CHAR_PTR, "PartitionId")}};
SdDef<8> transferIn = {8,
                       {F(QV_CHAR_PTR, "FileName"), F(QV_INT32, "Action"), F(QV_CHAR_PTR, "Attrs1"),
                        F(QV_CHAR_PTR, "Attrs2"), F(QV_CHAR_PTR, "Signature"),
                        F(QV_INT32, "PkgNum"), F(QV_INT32, "TotalPkg"), F(QV_BINARY_PTR, "Data")}};
SdDef<3> transferOut = {
    3, {F(QV_INT32, "ReturnCode"), F(QV_INT32, "SequenceNum"), F(QV_BINARY_PTR, "EEDData")}};
SdDef<3> getInfoIn = {3, {F(QV_INT32, "GetID"), F(QV_CHAR_PTR, "Args1"), F(QV_CHAR_PTR, "Args2")}};
SdDef<4> getInfoOut = {4,
                       {F(QV_INT32, "Rc"), F(QV_CHAR_PTR, "RcCmd"), F(QV_CHAR_PTR, "RetStr1"),
                        F(QV_CHAR_PTR, "RetStr2")}};
SdDef<3> setInfoIn = {3, {F(QV_INT32, "SetID"), F(QV_CHAR_PTR, "Args1"), F(QV_CHAR_PTR, "Args2")}};
SdDef<4> setInfoOut = {4,
                       {F(QV_INT32, "Rc"), F(QV_INT32, "RcMsg"), F(QV_CHAR_PTR, "RetStr1"),
                        F(QV_CHAR_PTR, "RetStr2")}};

#undef F

// Varieties 1 to 3, and 3 alone.
constexpr uint64_t kV123 = 0xE;
// seInVariety shifts the word right by the variety and tests the low bit. For variety 2, 0xE >> 2
// is 3, low bit set, so it is in; 0x8 >> 2 is 2, low bit clear, so it is out. Variety 3 is in both
// words.
constexpr uint64_t kV3 = 0x8;

// The attribute tables hold defaults by address, so these values need static storage; the integers
// are passed with & and this array as it is.
const char kOpen[] = "Open";
const uint32_t kZero = 0;
const uint32_t kThree = 3;
// 0x13 is 0x1 + 0x2 + 0x10, which in seCollectEEDBits means OS, CECCSP and VYT are on by default
// and PYM, BPA and ROZU are off.
const uint32_t kCollectDefault = kCollectEEDDefault;
const uint32_t kGktVariety = 1;

}  // namespace

// The row number is the SE_ id, so the order must follow the enum. The number after the default is
// 1 where a default is given and 0 where it is null; keep the two together. The property word
// holds kReadOnlyProperty (0x20) in 0x32 and 0x2a, which makes ResourceHandle, Variety, NodeIDs,
// ComponentID and SpecialHandling read-only; 0xb, 0x9 and 0x7 lack that bit. The last two rows
// exist in variety 3 alone.
telk_rmf::RMPersAttrDefs sePersAttrs[SE_PERS_COUNT] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kV123},
    {"ChangeCounter", QV_UINT32, nullptr, nullptr, 0, 0xb, kV123},
    {"VYTId", QV_CHAR_PTR, nullptr, nullptr, 0, 0x9, kV123},
    {"VYTName", QV_CHAR_PTR, nullptr, nullptr, 0, 0x9, kV123},
    {"Status", QV_CHAR_PTR, nullptr, kOpen, 1, 0xb, kV123},
    {"ErrLogLabel", QV_CHAR_PTR, nullptr, nullptr, 0, 0xb, kV123},
    {"CallHomeCandidate", QV_CHAR_PTR, nullptr, nullptr, 0, 0x7, kV123},
    {"CalledHome", QV_UINT32, nullptr, &kZero, 1, 0xb, kV123},
    {"CEComments", QV_SD_PTR_ARRAY, commentDef.get(), nullptr, 0, 0xb, kV123},
    {"CECommentsNew", QV_SD_PTR, commentDef.get(), nullptr, 0, 0xb, kV123},
    {"FRUList", QV_SD_PTR_ARRAY, fruDef.get(), nullptr, 0, 0xb, kV123},
    {"FRUListAdditional", QV_SD_PTR_ARRAY, fruAddDef.get(), nullptr, 0, 0xb, kV123},
    {"FRUListNew", QV_SD_PTR, fruNewDef.get(), nullptr, 0, 0xb, kV123},
    {"PtrVytEED", QV_CHAR_PTR, nullptr, nullptr, 0, 0x9, kV123},
    {"Nodes", QV_SD_PTR_ARRAY, nodeDef.get(), nullptr, 0, 0x7, kV123},
    {"Variety", QV_UINT32, nullptr, &kThree, 1, 0x2a, kV123},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, kV123},
    {"ComponentID", QV_CHAR_PTR, nullptr, nullptr, 0, 0x2a, kV3},
    {"SpecialHandling", QV_CHAR_PTR, nullptr, nullptr, 0, 0x2a, kV3},
};

// Rows follow the SC_ ids. Variety and NodeTable carry the read-only bit 0x20, CollectEED does
// not. Unlike the resource attribute of the same name, Variety has no default here.
telk_rmf::RMPersAttrDefs seClassAttrs[SC_COUNT] = {
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x20, kV123},
    {"NodeTable", QV_SD_PTR_ARRAY, nodeTableDef.get(), nullptr, 0, 0x20, kV123},
    {"CollectEED", QV_UINT32, nullptr, &kCollectDefault, 1, 0x1, kV123},
};

// Rows follow the SD_ ids. QV_NONE means these carry no value: they only signal that something
// happened.
telk_rmf::RMDynAttrDefs seDynClassAttrs[SD_COUNT] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 0x1, kV123},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 0x1, kV123},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0x1, kV123},
};

// Rows follow the SR_ ids. ConfigChanged is a QV_UINT32 state here but a valueless quantum in the
// class table, so the two are not read alike. ConfigChangedName is the structured one, laid out by
// ccnDef.
telk_rmf::RMDynAttrDefs seDynResAttrs[SR_COUNT] = {
    {"OpState", QV_UINT32, nullptr, VIZ_STATE, 0x1, kV123},
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 0x1, kV123},
    {"Counter", QV_UINT32, nullptr, VIZ_COUNTER, 0x1, kV123},
    {"Quantity", QV_UINT32, nullptr, VIZ_QUANTITY, 0x1, kV123},
    {"ConfigChangedName", QV_SD_PTR, ccnDef.get(), VIZ_STATE, 0x1, kV123},
};

// The row number is the SA_ id; each row pairs the action's input layout with its output layout,
// in that order.
telk_rmf::RMActionDefs seClassActions[SA_COUNT] = {
    {"setEEDCollect", setEEDIn.get(), setEEDOut.get(), 0x1, kV123},
    {"getEEDCollect", getEEDIn.get(), valueOut.get(), 0x1, kV123},
    {"getHighestChangeCounter", highestIn.get(), valueOut.get(), 0x1, kV123},
    {"transferEEDFile", transferIn.get(), transferOut.get(), 0x1, kV123},
    {"GetServiceInfo", getInfoIn.get(), getInfoOut.get(), 0x1, kV123},
    {"SetServiceInfo", setInfoIn.get(), setInfoOut.get(), 0x1, kV123},
};

// CallHomeCandidate (6) and Nodes (14) are required, ResourceHandle (0) is
// refused.
const unsigned char seRequiredForDefine[3] = {0x40, 0x40, 0x00};
// Id 0 is byte 0, bit 0, hence 0x01. In the required mask above, id 6 is byte 0, bit 6 and id 14
// is byte 14 / 8 = 1, bit 14 % 8 = 6, hence 0x40 twice. Ids run to 18, which is byte 2, bit 2, so
// three bytes are enough up to id 23.
const unsigned char seRefusedForDefine[3] = {0x01, 0x00, 0x00};

// The definitions are local to this source, so other code reaches them through these functions.
// The pointers lead to the same static objects the attribute tables use: they are not to be freed,
// and a write through one would change the model everywhere.
sr_sd_def_t* seNodeDef() { return nodeDef.get(); }
sr_sd_def_t* seFruDef() { return fruDef.get(); }
sr_sd_def_t* seFruAdditionalDef() { return fruAddDef.get(); }
sr_sd_def_t* seNodeTableDef() { return nodeTableDef.get(); }
sr_sd_def_t* seCcnDef() { return ccnDef.get(); }

// The varieties word 2 is bit 1, that is variety 1 alone, which agrees with the default
// kGktVariety.
telk_rmf::RMPersAttrDefs gktClassAttrs[GK_COUNT] = {
    {"Variety", QV_UINT32, nullptr, &kGktVariety, 1, 0x20, 2},
};

telk_rmf::RMDynAttrDefs gktDynClassAttrs[GD_COUNT] = {
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0, 2},
};

// Indexed by action number, so the order matters. The bound is kGktActionCount: a name left out
// would leave a null pointer at the end, not a compile error.
const char* const gktActionNames[kGktActionCount] = {"setEEDCollection",
                                                     "getEEDCollection",
                                                     "setCallHome",
                                                     "getCallHome",
                                                     "setPrune",
                                                     "getPrune",
                                                     "getNodesInfo",
                                                     "setSurveillance",
                                                     "getSurveillance",
                                                     "setSurvTimers",
                                                     "getSurvTimers",
                                                     "setSurveillanceNotification",
                                                     "getSurveillanceNotification",
                                                     "setVytOutOfSync",
                                                     "setPymSwitchOutOfSync"};
