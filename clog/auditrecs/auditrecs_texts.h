// Every text auditrecs and auditpurge print: "Zyb.AuditRM.cat" set 4, by
// message number, and the texts outside the catalogue.
#pragma once

namespace auditrecs {

inline constexpr char kCatalogue[] = "Zyb.AuditRM.cat";
inline constexpr int kSet = 4;

enum Msg : int {
    kMsgUsageList = 1,
    kMsgUsagePurge = 2,
    kMsgVizCall = 3,
    kMsgDeleted = 4,
    kMsgNoMemory = 5,
    kMsgBadNotation = 6,
    kMsgSystemCall = 7,
    kMsgBadTime = 8,
    kMsgVizAnswer = 9,
    kMsgBadOperand = 10,
    kMsgBadRecord = 11,
    kMsgInfo = 12,
    kMsgError = 13,
    kMsgHeadTime = 14,
    kMsgHeadId = 15,
    kMsgHeadSubsystem = 16,
    kMsgHeadSequence = 17,
    kMsgHeadDescription = 18,
    kMsgHeadCategory = 19,
    kMsgNoSubsystem = 20,
    kMsgAllWithNodes = 21,
    kMsgHeadNode = 22,
    kMessages = 23  // one past the last
};

inline constexpr const char* kTexts[kMessages] = {
    nullptr,
    "Usage: auditrecs [-h] \n       auditrecs [-a | -n node_name[,node_name]...][-l][-S "
    "subsystem_name][-s selection_string][-x] [FieldName ...]\n",
    "Usage: auditpurge [-h] \n       auditpurge [-a | -n node_name[,node_name]...][-S "
    "subsystem_name] -s selection_string [-V]\n",
    "2639-100 %1$s: The following error was detected when issuing the VIZ API function "
    "%2$s:\n       %3$s",
    "%1$s: %2$d records have been deleted from the audit log.\n",
    "2639-101 %1$s: Required memory could not be allocated.\n",
    "2639-102 %1$s: The date and time specification must be an even number of decimal "
    "characters.\n",
    "2639-103 %1$s: Unexpected error returned from %2$s: ",
    "2639-104 %1$s: The specified absolute or relative time is not valid.\n",
    "2639-105 %1$s: The following error was returned from the VIZ subsystem: \n       %2$s",
    "2639-106 %1$s: %2$s is not a valid operand.  It must be one of the common field names.\n",
    "2639-107 %1$s: A record was retrieved from the audit log that has a format that is not "
    "valid and therefore cannot be displayed.\n",
    "Info",
    "Error",
    "Time",
    "Id",
    "Subsystem",
    "Sequence Number",
    "Description",
    "Category",
    "2639-108 %1$s: The specified subsystem \"%2$s\" does not exist.\n",
    "2639-109 %1$s: The -a and -n flags cannot be used together.\n",
    "Node Name",
};

inline constexpr char kBadId[] = "Bad message id for message set AuditCmd_set";
inline constexpr char kMissingMessage[] = "Missing message in catalog.\n";

}  // namespace auditrecs
