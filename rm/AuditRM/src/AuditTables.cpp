// The attribute tables of Zyb.AuditLog and Zyb.AuditLogTemplate (their order
// is the attribute ids; viz/mcconfig/classdefs/Zyb.AuditRM.desc gives the
// hub the same tables), and the units of a log's limits.
#include <cstddef>
#include <cstring>

#include "AuditLog.h"

namespace logkeepd {

namespace {

// The attribute tables below keep the addresses of these two, not copies. kOne serves the Variety
// of both classes and a log's MaxSize, so a new value here would change all three; RetentionPeriod
// uses kZero.
const uint32_t kOne = 1;
const uint32_t kZero = 0;

// A FieldDefinitions element: a structured data of these seven elements.
struct FieldDefinitionSd {
    // The count comes first and must equal the length of the array after it.
    uint32_t number_of_fields;
    sr_typed_field_t fields[7];
};
// Not const, because FieldDefinitions in kTemplateAttrs points at it through a non-const
// sr_sd_def_t pointer.
FieldDefinitionSd kFieldDefinition = {7,
                                      {{QV_CHAR_PTR, const_cast<char*>("Name")},
                                       {QV_UINT32, const_cast<char*>("Datatype")},
                                       {QV_UINT32, const_cast<char*>("DisplayNameMsgId")},
                                       {QV_CHAR_PTR, const_cast<char*>("DisplayName")},
                                       {QV_UINT32, const_cast<char*>("DescriptionMsgId")},
                                       {QV_CHAR_PTR, const_cast<char*>("Description")},
                                       {QV_UINT32, const_cast<char*>("Properties")}}};
// The reinterpret_cast in kTemplateAttrs hides any layout difference from the compiler, so this
// check stops the build if the fields would start at another offset.
static_assert(offsetof(FieldDefinitionSd, fields) == offsetof(sr_sd_def_t, fields),
              "laid out as the registry's structured-data definition");

}  // namespace

telk_rmf::RMPersAttrDef kAuditLogClassAttrs[1] = {{"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20}};

// Fewer rows than kLogAttrCount still compile and leave zeroed rows at the end, so the count and
// the list have to change together.
telk_rmf::RMPersAttrDef kAuditLogAttrs[kLogAttrCount] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 39},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 50},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 50},
    {"MessageCatalog", QV_CHAR_PTR, nullptr, nullptr, 0, 39},
    {"MessageSet", QV_UINT32, nullptr, nullptr, 0, 39},
    {"DescriptionId", QV_UINT32, nullptr, nullptr, 0, 39},
    {"DescriptionText", QV_CHAR_PTR, nullptr, nullptr, 0, 51},
    {"RetentionPeriod", QV_UINT32, nullptr, &kZero, 1, 11},
    {"MaxSize", QV_UINT32, nullptr, &kOne, 1, 11},
    {"SubsystemId", QV_UINT32, nullptr, nullptr, 0, 51},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 42}};

telk_rmf::RMDynAttrDef kAuditLogClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 0},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 0},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0}};

telk_rmf::RMDynAttrDef kAuditLogDyn[kLogDynCount] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 0},
    {"RecordsAdded", QV_UINT32, nullptr, VIZ_STATE, 0},
    {"RecordsRemoved", QV_SD_PTR, nullptr, VIZ_STATE, 0}};

telk_rmf::RMPersAttrDef kTemplateClassAttrs[1] = {{"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20}};

telk_rmf::RMPersAttrDef kTemplateAttrs[9] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x30},
    {"TemplateId", QV_UINT32, nullptr, nullptr, 0, 0x26},
    {"Subsystem", QV_CHAR_PTR, nullptr, nullptr, 0, 0x26},
    {"FieldDefinitions", QV_SD_PTR_ARRAY, reinterpret_cast<sr_sd_def_t*>(&kFieldDefinition),
     nullptr, 0, 0x27},
    {"FormatMessageId", QV_UINT32, nullptr, nullptr, 0, 0x26},
    {"FormatMessageText", QV_CHAR_PTR, nullptr, nullptr, 0, 0x26},
    {"InsertCount", QV_UINT32, nullptr, nullptr, 0, 0x32},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a}};

telk_rmf::RMDynAttrDef kTemplateClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 0},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 0},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0}};

telk_rmf::RMDynAttrDef kTemplateDyn[1] = {{"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 0}};

// Built on the first call, once even when threads race for it, and kept until the program ends, so
// callers may hold the reference. The class and per-log tables have the same row types; their
// position here is what tells them apart.
const rmshell::ClassAttrs& auditLogAttrs() {
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kAuditLogClassAttrs), rmshell::AttrTable(kAuditLogAttrs),
        rmshell::AttrTable(kAuditLogClassDyn), rmshell::AttrTable(kAuditLogDyn)};
    return attrs;
}

const rmshell::ClassAttrs& templateAttrs() {
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kTemplateClassAttrs), rmshell::AttrTable(kTemplateAttrs),
        rmshell::AttrTable(kTemplateClassDyn), rmshell::AttrTable(kTemplateDyn)};
    return attrs;
}

const rmshell::StdErrors& stdErrors() {
    static const rmshell::StdErrors errors(rmshell::kLogkeepdTable);
    return errors;
}

// Converts hours to microseconds, so 24 gives 86400000000 and 0 gives 0.
int64_t retentionMicros(uint32_t hours) {
    // Above some 2.5 thousand million hours the microseconds would not fit:
    // such a period keeps every record, as the largest one does.
    constexpr int64_t kHour = 3600000000LL;
    // The test divides the limit rather than multiplying the hours, since a signed overflow would
    // be undefined. 2562047788 hours is the last value converted; 2562047789 already answers
    // INT64_MAX.
    return int64_t(hours) > INT64_MAX / kHour ? INT64_MAX : int64_t(hours) * kHour;
}

// The answer stays between 1048576 and 2147483647. Zero means the largest size, not an empty log;
// 2047 gives 2146435072, while 2048 would be one byte past the 32-bit signed limit and gets the
// largest size too.
int64_t maxSizeBytes(uint32_t megabytes) {
    if (megabytes == 0 || megabytes > 2047) return 2147483647;
    return int64_t(megabytes) * 1048576;
}

// Accepts a single path component of 1 to 255 bytes. Two dots in a row are refused wherever they
// stand, so "a..b" fails while "a.b" passes.
bool catalogueNameValid(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    const size_t length = std::strlen(name);
    if (length > 255 || std::strchr(name, '/') != nullptr || std::strstr(name, "..") != nullptr)
        return false;
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters; with it UTF-8 names pass.
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7f) return false;
    return true;
}

}  // namespace logkeepd
