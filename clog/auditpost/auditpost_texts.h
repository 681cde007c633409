// Every text auditpost prints.
#pragma once

namespace auditpost {

inline constexpr char kUsage[] =
    "\nLog an entry using CLOG C API\n\nusage: %s -MISCmsnftci[AD] [fields]\n\t-M default "
    "message\n\t-I numeric message id\n\t-S numeric message set\n\t-C message catalog "
    "name\n\t-s sccs ID\n\t-n line number\n\t-f file name\n\t-t numeric message type\n\t-c "
    "component ID\n\t-l LPP ID\n\t-A Ulx Error template ID\n\t-D Detailed Data file\n\t[fields] "
    "- list of field values in message\n\nReturns:\n\to CLOG C API error code on CLOG "
    "error\n\to 200: invalid arguments\n\nPrints: \n\to Nothing on success\n\to On "
    "error:\n\t\to message from CLOG API if present\n\t\to bad argument message\n\n";
inline constexpr char kTooFew[] = "Missing some parameter : try %s -h for usage\n";
inline constexpr char kBadType[] = "%d is not a valid message type\n";
inline constexpr char kMissing[] = "Missing parameter %s\n";
inline constexpr char kLibraryMessage[] = "%s\n";

}  // namespace auditpost
