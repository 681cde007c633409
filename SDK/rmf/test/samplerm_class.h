// The class "Zyb.Sample" of samplerm, shared with the tests that drive it:
// its class definition and the command-database text that matches it.
#pragma once

#include "resclient/viz_types.h"
#include "rmf/RMValues.h"

namespace samplerm {

// Persistent resource attribute ids.
enum {
    kName = 0,
    kResourceHandle,
    kNodeIDs,
    kResourceType,
    kVariety,
    kAggregateResource,
    kSerial,  // read-only
    kValue,
    kPersResCount
};
// Dynamic resource attribute ids.
enum { kCounter = 0, kResConfigChanged, kResChangedAttributes, kDynResCount };
// Dynamic class attribute ids.
enum {
    kResourceDefined = 0,
    kResourceUndefined,
    kConfigChanged,
    kChangedAttributes,
    kDynClassCount
};

inline const uint32_t kOne = 1;
inline const int32_t kZero = 0;
inline const uint32_t kNoLimit = 0;

// The class table's key is "Variety" (read-only); "Limit" is the class's
// own setting.
inline telk_rmf::RMPersAttrDefs kClassAttrs[] = {{"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, 2},
                                                 {"Limit", QV_UINT32, nullptr, &kNoLimit, 1, 0, 2}};

inline telk_rmf::RMPersAttrDefs kResAttrs[kPersResCount] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x1000, 2},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0, 2},
    {"ResourceType", QV_UINT32, nullptr, nullptr, 0, 0, 2},
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0, 2},
    {"AggregateResource", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, 2},
    {"Serial", QV_UINT32, nullptr, &kOne, 1, 0x20, 2},
    {"Value", QV_INT32, nullptr, &kZero, 1, 0, 2}};

inline telk_rmf::RMDynAttrDefs kDynRes[kDynResCount] = {
    {"Counter", QV_INT32, nullptr, VIZ_COUNTER, 0, 2},
    {"ConfigChanged", QV_INT32, nullptr, VIZ_STATE, 0, 2},
    {"ChangedAttributes", QV_CHAR_PTR_ARRAY, nullptr, VIZ_STATE, 0, 2}};

inline telk_rmf::RMDynAttrDefs kDynClass[kDynClassCount] = {
    {"ResourceDefined", QV_RSRC_HANDLE_PTR, nullptr, VIZ_STATE, 0, 2},
    {"ResourceUndefined", QV_RSRC_HANDLE_PTR, nullptr, VIZ_STATE, 0, 2},
    {"ConfigChanged", QV_INT32, nullptr, VIZ_STATE, 0, 2},
    {"ChangedAttributes", QV_CHAR_PTR_ARRAY, nullptr, VIZ_STATE, 0, 2}};

// The framework's own class properties: unique names (bit 0); names are
// not checked for blanks or quotes (bit 5 clear).  (The hub's class
// properties, in the database below, are another word.)
inline telk_rmf::RMClassDef kClassDef = {
    "Zyb.Sample",   1,       nullptr,      nullptr,       nullptr,
    kClassAttrs,    2,       kResAttrs,    kPersResCount, kDynClass,
    kDynClassCount, kDynRes, kDynResCount, nullptr,       0,
    nullptr,        0};

// The command database of the sandbox: samplerm (id 1) serving Zyb.Sample (2),
// as the hub's class description gives it
// (viz/mcdaemon/test/classes/samplerm.desc): a subdivided class that defines
// and undefines resources (properties 0x200E), its resources selectable by
// their persistent attributes, Counter observed through a variable class.
inline const char kCdb[] = R"(
rm 1 samplerm
class 2 Zyb.Sample props=0x200E
  pattr Variety 3
  pattr Limit 3
  dattr ResourceDefined 10 2
  dattr ResourceUndefined 10 2
  dattr ConfigChanged 2 2
  dattr ChangedAttributes 19 2
  rpattr Name 8 props=0x12
  rpattr ResourceHandle 10 props=0x15
  rpattr NodeIDs 16 props=0x18
  rpattr ResourceType 3 props=0x18
  rpattr Variety 3 props=0x18
  rpattr AggregateResource 10 props=0x18
  rpattr Serial 3 props=0x15
  rpattr Value 2 props=0x18
  rdattr Counter 2 0
  rdattr ConfigChanged 2 2
  rdattr ChangedAttributes 19 2
varclass Zyb.Sample.Counter obsv=1 report=1 d:Counter
map 2 1 1 3
)";

}  // namespace samplerm
