// The attribute tables of Zyb.EventResponse, Zyb.Condition and
// Zyb.Association (their order is the attribute ids;
// viz/mcconfig/classdefs/Zyb.ZAZI.desc gives the hub the same tables).
#include <cstddef>

#include "ZAzi.h"

namespace evrespd {

namespace {

// Holds the static attribute tables of the three classes and the accessors that hand them to the
// standard operations. A row's position must equal its value in the matching enum of ZAzi.h, so
// rows cannot be reordered or inserted without changing that enum. The structured-data definitions
// come first because table rows point at them. Each accessor wraps its four tables once, at its
// first call, and returns the same object afterwards.
const uint32_t kZero = 0;
// Tables take a default by address, so it needs static storage and the row's own type: signed here
// for the QV_INT32 ManagementScope, unsigned in kZero for the QV_UINT32 rows.
const int32_t kScopeLocal = 1;

// A structured-data definition of N fields, laid out as the registry's.
template <unsigned N>
struct SdDef {
    uint32_t number_of_fields;
    sr_typed_field_t fields[N];
    // The cast lets definitions of different lengths go into the same table column;
    // number_of_fields tells a reader how many entries follow.
    sr_sd_def_t* get() { return reinterpret_cast<sr_sd_def_t*>(this); }
};
// Checking N = 2 is enough: the offset of fields depends on the alignment of its element type, not
// on how many elements there are.
static_assert(offsetof(SdDef<2>, fields) == offsetof(sr_sd_def_t, fields),
              "laid out as the registry's structured-data definition");

// Entries follow ActionField, so Command, the fifth, is kCommand = 4. The same names and types
// stand again in kActionFieldNames and kActionFieldTypes; a changed field has to be changed in all
// of them. The casts merely satisfy the non-const name pointer: the literals must not be written
// through it.
SdDef<kActionFieldCount> kAction = {kActionFieldCount,
                                    {{QV_CHAR_PTR, const_cast<char*>("ActionName")},
                                     {QV_UINT32_ARRAY, const_cast<char*>("WeekDay")},
                                     {QV_UINT32_ARRAY, const_cast<char*>("StartTime")},
                                     {QV_UINT32_ARRAY, const_cast<char*>("EndTime")},
                                     {QV_CHAR_PTR, const_cast<char*>("Command")},
                                     {QV_UINT32, const_cast<char*>("EventType")},
                                     {QV_UINT32, const_cast<char*>("CheckReturnCode")},
                                     {QV_INT32, const_cast<char*>("ReturnCode")},
                                     {QV_UINT32, const_cast<char*>("StandardOutFlag")},
                                     {QV_CHAR_PTR_ARRAY, const_cast<char*>("EnvList")},
                                     {QV_INT32, const_cast<char*>("UndefResFlag")}}};

// The count appears twice, as template argument and as first member, and the two must agree: a
// larger first member would announce fields beyond the array.
SdDef<3> kMonitorStatusSd = {3,
                             {{QV_INT32, const_cast<char*>("Status")},
                              {QV_CHAR_PTR_ARRAY, const_cast<char*>("NodeNames")},
                              {QV_INT32_ARRAY, const_cast<char*>("ErrCode")}}};

// The fixed part of EventOccurred; the value elements of the last event
// follow them.
SdDef<10> kEventOccurredSd = {10,
                              {{QV_INT32, const_cast<char*>("Occurred")},
                               {QV_INT32, const_cast<char*>("ErrNum")},
                               {QV_CHAR_PTR, const_cast<char*>("ErrMsg")},
                               {QV_INT32, const_cast<char*>("EventFlags")},
                               {QV_INT64, const_cast<char*>("EventTimeSec")},
                               {QV_INT64, const_cast<char*>("EventTimeUsec")},
                               {QV_RSRC_HANDLE_PTR, const_cast<char*>("RsrcHndl")},
                               {QV_INT32, const_cast<char*>("DynAttrDataType")},
                               {QV_CHAR_PTR, const_cast<char*>("RsrcName")},
                               {QV_CHAR_PTR, const_cast<char*>("NodeName")}}};

}  // namespace

// Indexed by ActionField, in step with the type array below: index 7 is ReturnCode with QV_INT32,
// index 9 is EnvList with QV_CHAR_PTR_ARRAY.
const char* const kActionFieldNames[kActionFieldCount] = {
    "ActionName",      "WeekDay",    "StartTime",       "EndTime", "Command",     "EventType",
    "CheckReturnCode", "ReturnCode", "StandardOutFlag", "EnvList", "UndefResFlag"};
const qv_data_type_t kActionFieldTypes[kActionFieldCount] = {
    QV_CHAR_PTR, QV_UINT32_ARRAY, QV_UINT32_ARRAY, QV_UINT32_ARRAY,   QV_CHAR_PTR, QV_UINT32,
    QV_UINT32,   QV_INT32,        QV_UINT32,       QV_CHAR_PTR_ARRAY, QV_INT32};

// ---- Zyb.EventResponse ------------------------------------------------------------

telk_rmf::RMPersAttrDefn kResponseClassAttrs[2] = {{"Variety", QV_UINT32, nullptr, 0, 0x20},
                                                   {"ResourceType", QV_UINT32, nullptr, 0, 0x21}};

// This table uses RMPersAttrDef, which has an extra third column for a structured-data definition,
// because Actions needs kAction. The default's address and count therefore sit one place further
// right than in the RMPersAttrDefn tables.
telk_rmf::RMPersAttrDef kResponseAttrs[kRespAttrCount] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32},
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x07},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x30},
    {"Actions", QV_SD_PTR_ARRAY, kAction.get(), nullptr, 0, 0x09},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2b}};

// The order is that of ClassDynAttr, which all three classes share, so the three class-level
// dynamic tables have to stay alike. The entries are of type QV_NONE: they carry no value.
telk_rmf::RMDynAttrDefn kResponseClassDyn[3] = {{"ResourceDefined", QV_NONE, VIZ_QUANTUM, 1},
                                                {"ResourceUndefined", QV_NONE, VIZ_QUANTUM, 1},
                                                {"ConfigChanged", QV_NONE, VIZ_QUANTUM, 1}};

// ConfigChanged has to stay at index 0 with type QV_UINT32: ZAziRcp tests monitoring flag 0 and
// reports id 0 with that type, whatever the class.
telk_rmf::RMDynAttrDefn kResponseDyn[1] = {{"ConfigChanged", QV_UINT32, VIZ_STATE, 1}};

// ---- Zyb.Condition ---------------------------------------------------------------

telk_rmf::RMPersAttrDefn kConditionClassAttrs[2] = {{"Variety", QV_UINT32, nullptr, 0, 0x32},
                                                    {"ResourceType", QV_UINT32, nullptr, 0, 0x30}};

// A default is an address plus a count, so ImmediateEvaluate, Severity and ManagementScope have
// one default value each. Because the array size is fixed by kCondAttrCount, a surplus row is
// rejected by the compiler, but a forgotten one compiles and leaves the last row zeroed.
telk_rmf::RMPersAttrDefn kConditionAttrs[kCondAttrCount] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, 0, 0x32},
    {"Name", QV_CHAR_PTR, nullptr, 0, 0x7},
    {"Variety", QV_UINT32, nullptr, 0, 0x32},
    {"ResourceClass", QV_CHAR_PTR, nullptr, 0, 0x7},
    {"DynamicAttribute", QV_CHAR_PTR, nullptr, 0, 0x7},
    {"EventExpression", QV_CHAR_PTR, nullptr, 0, 0x7},
    {"EventDescription", QV_CHAR_PTR, nullptr, 0, 0x9},
    {"RearmExpression", QV_CHAR_PTR, nullptr, 0, 0xb},
    {"RearmDescription", QV_CHAR_PTR, nullptr, 0, 0x9},
    {"SelectionString", QV_CHAR_PTR, nullptr, 0, 0xb},
    {"ImmediateEvaluate", QV_UINT32, &kZero, 1, 0xb},
    {"Severity", QV_UINT32, &kZero, 1, 0xb},
    {"NodeNames", QV_CHAR_PTR_ARRAY, nullptr, 0, 0xb},
    {"ManagementScope", QV_INT32, &kScopeLocal, 1, 0xb},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, 0, 0x2b}};

telk_rmf::RMDynAttrDefn kConditionClassDyn[3] = {{"ResourceDefined", QV_NONE, VIZ_QUANTUM, 1},
                                                 {"ResourceUndefined", QV_NONE, VIZ_QUANTUM, 1},
                                                 {"ConfigChanged", QV_NONE, VIZ_QUANTUM, 1}};

// RMDynAttrDef adds a third column for the structured-data definition, null for the plain
// ConfigChanged. The rows follow ConditionDynAttr, which keeps ConfigChanged at 0 as ZAziRcp
// expects.
telk_rmf::RMDynAttrDef kConditionDyn[kCondDynCount] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 1},
    {"MonitorStatus", QV_SD_PTR, kMonitorStatusSd.get(), VIZ_STATE, 1},
    {"EventOccurred", QV_SD_PTR, kEventOccurredSd.get(), VIZ_STATE, 1}};

// ---- Zyb.Association -------------------------------------------------------------

telk_rmf::RMPersAttrDefn kAssociationClassAttrs[2] = {
    {"Variety", QV_UINT32, nullptr, 0, 0x32}, {"ResourceType", QV_UINT32, nullptr, 0, 0x30}};

// ActiveFlag names its default 0 with no default count, as declared.
telk_rmf::RMPersAttrDefn kAssociationAttrs[kAssoAttrCount] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, 0, 0x32},
    {"Name", QV_CHAR_PTR, nullptr, 0, 0xb},
    {"Variety", QV_UINT32, nullptr, 0, 0x32},
    {"ActiveFlag", QV_UINT32, &kZero, 0, 0xb},
    {"ConditionHandle", QV_RSRC_HANDLE_PTR, nullptr, 0, 0x7},
    {"EventResponseHandle", QV_RSRC_HANDLE_PTR, nullptr, 0, 0x7},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, 0, 0x2b}};

telk_rmf::RMDynAttrDefn kAssociationClassDyn[3] = {{"ResourceDefined", QV_NONE, VIZ_QUANTUM, 1},
                                                   {"ResourceUndefined", QV_NONE, VIZ_QUANTUM, 1},
                                                   {"ConfigChanged", QV_NONE, VIZ_QUANTUM, 1}};

telk_rmf::RMDynAttrDefn kAssociationDyn[1] = {{"ConfigChanged", QV_UINT32, VIZ_STATE, 1}};

// ---- as the standard operations take them ------------------------------------------

const rmshell::ClassAttrs& responseAttrs() {
    // The order is persistent class, persistent resource, dynamic class, dynamic resource. Each
    // argument is wrapped as an AttrTable, so swapping two of them would still compile.
    // Initialization of a local static runs once even when threads race for the first call.
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kResponseClassAttrs), rmshell::AttrTable(kResponseAttrs),
        rmshell::AttrTable(kResponseClassDyn), rmshell::AttrTable(kResponseDyn)};
    return attrs;
}

const rmshell::ClassAttrs& conditionAttrs() {
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kConditionClassAttrs), rmshell::AttrTable(kConditionAttrs),
        rmshell::AttrTable(kConditionClassDyn), rmshell::AttrTable(kConditionDyn)};
    return attrs;
}

const rmshell::ClassAttrs& associationAttrs() {
    // The tables have 2, 7, 3 and 1 rows; an id is valid only against its own table, so 3 is
    // ActiveFlag among the resource's persistent attributes but nothing among the dynamic ones.
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kAssociationClassAttrs), rmshell::AttrTable(kAssociationAttrs),
        rmshell::AttrTable(kAssociationClassDyn), rmshell::AttrTable(kAssociationDyn)};
    return attrs;
}

const rmshell::StdErrors& stdErrors() {
    // Every ZAziRcp constructor passes this object to StdRcp, so the control points share one set
    // of errors. As a local static it exists by the first use, whichever source file asks first.
    static const rmshell::StdErrors errors(rmshell::kEvrespdTable);
    return errors;
}

}  // namespace evrespd
