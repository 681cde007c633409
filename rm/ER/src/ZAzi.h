/*
 * What every part of evrespd shares: the messages of "Zyb.ZAzi.cat" (set 1)
 * it issues, by number, the packaging of its errors, its trace points, and
 * the attribute ids of its three classes.
 */
#ifndef EVRESPD_ZAZI_H
#define EVRESPD_ZAZI_H

#include "nodeutil/cu_error.h"
#include "rmshell/Catalogues.h"
#include "rmshell/Shell.h"
#include "rmshell/StdOps.h"

namespace evrespd {

inline constexpr int kSet = 1;

/* Message numbers of "Zyb.ZAzi.cat" (texts in rm/ER/shell/src/CatalogueZAzi.cpp). */
enum Msg : int {
    kMsgAttrInvalid = 1,        /* 2636-000 */
    kMsgNotAtDefine = 3,        /* 2636-002 */
    kMsgNoHandle = 4,           /* 2636-003 */
    kMsgRepeated = 6,           /* 2636-006 */
    kMsgWrongType = 7,          /* 2636-007 */
    kMsgRequired = 11,          /* 2636-013 */
    kMsgResponseNameTaken = 12, /* 2636-017 */
    kMsgNoActions = 13,         /* 2636-018 */
    kMsgTooManyFields = 14,     /* 2636-019 */
    kMsgTooFewFields = 15,      /* 2636-020 */
    kMsgFieldType = 16,         /* 2636-021 */
    kMsgActionNameTaken = 18,   /* 2636-023 */
    kMsgWeekDayStartCount = 19, /* 2636-024 */
    kMsgStartEndCount = 20,     /* 2636-025 */
    kMsgElementRange = 21,      /* 2636-026 */
    kMsgFieldRange = 22,        /* 2636-027 */
    kMsgStartAfterEnd = 23,     /* 2636-028 */
    kMsgNoConditionRccp = 27,   /* 2636-053 */
    kMsgNoAssociationRccp = 28, /* 2636-054 */
    kMsgResponseNameEmpty = 75, /* 2636-068 */
    kMsgInvalid = 76,           /* 2636-069 */
    kMsgEvent = 91,
    kMsgRearmEvent = 92,
    kMsgInformational = 93,
    kMsgWarning = 94,
    kMsgCritical = 95,
    kMsgBadNodeList = 110, /* 2636-071 */
};

/* Trace points of the daemon's own (Info) records, each a formatted line. */
enum TraceEvent : unsigned int {
    kTrStart = 100,    /* the class control points and the command queue at start */
    kTrNotice = 101,   /* a connection change or an asynchronous notice */
    kTrResponse = 102, /* a response defined or undefined */
    kTrEvent = 103,    /* an event queued, its commands, a run's start and end */
    kTrRecord = 104,   /* an audit record handed to the record sink */
    kTrCatalogue = 105 /* the catalogue opened, or not */
};

/* A new error of the catalogue (the caller releases it), traced as an error
 * of the daemon's component with the routine that made it. */
cu_error_t* zaziError(const char* routine, int errorId, int number, ...);
/* An error traced with the routine it reached, and released. */
void traceAndRelease(const char* routine, cu_error_t* error);

/* The errors of the standard operations, from the daemon's table. */
const rmshell::StdErrors& stdErrors();

/* Dynamic class attributes of every class of the daemon. */
enum ClassDynAttr : int { kResourceDefined = 0, kResourceUndefined = 1, kClassConfigChanged = 2 };

/* Persistent resource attributes of Zyb.EventResponse. */
enum ResponseAttr : int {
    kRespResourceHandle = 0,
    kRespName,
    kRespVariety,
    kRespActions,
    kRespNodeIDs,
    kRespAttrCount
};

/* The fields of one element of Actions, in their order. */
enum ActionField : int {
    kActionName = 0,
    kWeekDay,
    kStartTime,
    kEndTime,
    kCommand,
    kEventType,
    kCheckReturnCode,
    kReturnCode,
    kStandardOutFlag,
    kEnvList,
    kUndefResFlag,
    kActionFieldCount
};

/* Persistent resource attributes of Zyb.Condition. */
enum ConditionAttr : int {
    kCondResourceHandle = 0,
    kCondName,
    kCondVariety,
    kCondResourceClass,
    kCondDynamicAttribute,
    kCondEventExpression,
    kCondEventDescription,
    kCondRearmExpression,
    kCondRearmDescription,
    kCondSelectionString,
    kCondImmediateEvaluate,
    kCondSeverity,
    kCondNodeNames,
    kCondManagementScope,
    kCondNodeIDs,
    kCondAttrCount
};
enum ConditionDynAttr : int {
    kCondConfigChanged = 0,
    kMonitorStatus,
    kEventOccurred,
    kCondDynCount
};

/* Persistent resource attributes of Zyb.Association. */
enum AssociationAttr : int {
    kAssoResourceHandle = 0,
    kAssoName,
    kAssoVariety,
    kAssoActiveFlag,
    kAssoConditionHandle,
    kAssoEventResponseHandle,
    kAssoNodeIDs,
    kAssoAttrCount
};

/* The attribute tables of the three classes, as the framework takes them
 * (ZAziTables.cpp; viz/mcconfig/classdefs/Zyb.ZAZI.desc gives the hub the
 * same ones). */
extern telk_rmf::RMPersAttrDefn kResponseClassAttrs[2];
extern telk_rmf::RMPersAttrDef kResponseAttrs[kRespAttrCount];
extern telk_rmf::RMDynAttrDefn kResponseClassDyn[3];
extern telk_rmf::RMDynAttrDefn kResponseDyn[1];
extern telk_rmf::RMPersAttrDefn kConditionClassAttrs[2];
extern telk_rmf::RMPersAttrDefn kConditionAttrs[kCondAttrCount];
extern telk_rmf::RMDynAttrDefn kConditionClassDyn[3];
extern telk_rmf::RMDynAttrDef kConditionDyn[kCondDynCount];
extern telk_rmf::RMPersAttrDefn kAssociationClassAttrs[2];
extern telk_rmf::RMPersAttrDefn kAssociationAttrs[kAssoAttrCount];
extern telk_rmf::RMDynAttrDefn kAssociationClassDyn[3];
extern telk_rmf::RMDynAttrDefn kAssociationDyn[1];
const rmshell::ClassAttrs& responseAttrs();
const rmshell::ClassAttrs& conditionAttrs();
const rmshell::ClassAttrs& associationAttrs();

/* The names and data types of the fields of an element of Actions. */
extern const char* const kActionFieldNames[kActionFieldCount];
extern const qv_data_type_t kActionFieldTypes[kActionFieldCount];

/* An array field of an action, and an array's length (0 without one). */
inline const qv_array_t* ArrayOf(const qv_structured_data_element_t& e) {
    return e.value.ptr_array;
}
inline uint32_t CountOf(const qv_array_t* a) { return a != nullptr ? a->element_count : 0; }

}  // namespace evrespd

#endif
