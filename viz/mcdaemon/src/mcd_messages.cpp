// The hub's texts: the default texts of message set 3 of "qv_viz.cat"
// (numbers 1-189; the catalogue's own text is used only when its conversions
// agree with these), the answers to the controller's requests and the 22
// templates of its error-log entries.  A numbered message whose text no part
// of the daemon gives yet carries its identifier alone.
#include "mcd_messages.h"

namespace {

// Indexed directly by message number, so a text's position is its key and the numbers in the
// left-hand comments must stay in step with the rows. The 2610 identifiers don't follow the same
// order: row 135 is 2610-418 but row 136 is 2610-217, so find a row by its index. An inserted or
// removed row would shift every later message. Numbered conversions such as %1$s fix which
// argument is meant; row 42 prints argument 4 first. Row 5 doubles its percent signs: one printf
// pass leaves "%A %D at %T", which are strftime conversions and need a second pass.
const char* const cu_mesgtbl_monitord_set[kLastMsg + 1] = {
    /* 0 */ "Reserved: DO NOT USE!",
    /* 1 */ "Trace flags set:",
    /* 2 */ "Configuration Data Base version from peer group state:",
    /* 3 */ "Configuration Data Base version from local copy of CDB:",
    /* 4 */ "Configuration Data Base version from Registry:",
    /* 5 */ "Daemon started on %%A %%D at %%T",
    /* 6 */ "Daemon has been running %d days, %d hours, %d minutes and %d seconds",
    /* 7 */ "Daemon connected to group services: Yes",
    /* 8 */ "Daemon connected to group services: No",
    /* 9 */ "Daemon has joined peer group:       Yes",
    /* 10 */ "Daemon has joined peer group:       No",
    /* 11 */ "Daemon communications enabled:      Yes",
    /* 12 */ "Daemon communications enabled:      No",
    /* 13 */ "Peer count:                         %d",
    /* 14 */
    "Peer group state:\n\tVersion                = %1$d\n\tLast requested change  = "
    "0x%2$02x\n\tChange argument        = 0x%3$02x\n\tState flags            = 0x%4$02x\n\tPINST "
    "node number      = %5$-6s\n\tCDB Version            = %6$-32s",
    /* 15 */ "Logical Connection Information for Local Clients",
    /* 16 */ "    LCID          FD           PID     Start Time",
    /* 17 */ "Logical Connection Information for Remote Clients",
    /* 18 */ "Logical Connection Information for Peers",
    /* 19 */ "    LCID         Node    ",
    /* 20 */ "Resource Manager Information",
    /* 21 */ "         Name           ClassKey      ID         FD       SHMID   ",
    /* 22 */ "Yes",
    /* 23 */ "No",
    /* 24 */ "Highest file descriptor in use is %d",
    /* 25 */ "Peer Daemon Status",
    /* 26 */ "Internal Daemon Counters",
    /* 27 */ "Daemon Resource Utilization Last Interval",
    /* 28 */ "User:         %13.3f seconds  %7.3f%%",
    /* 29 */ "System:       %13.3f seconds  %7.3f%%",
    /* 30 */ "User+System:  %13.3f seconds  %7.3f%%",
    /* 31 */ "Daemon Resource Utilization Total",
    /* 32 */ "Data segment size:  %dK",
    /* 33 2610-200 reserved */ "Reserved: DO NOT USE!",
    /* 34 2610-201 text not known here */ "2610-201\n",
    /* 35 2610-202 */ "2610-202 The system call %1$s returned the error (%2$d) %3$s \n",
    /* 36 2610-203 */
    "2610-203 The socket connection type %s rejected. There are too many open descriptors.\n",
    /* 37 2610-204 */ "2610-204 The client connection is closed due to incorrect message (%1$d).\n",
    /* 38 2610-205 */
    "2610-205 Cannot get the user ID for the user name %1$s that is specified for the resource "
    "manager %2$s, the error is (%3$d) %4$s\n",
    /* 39 2610-206 text not known here */ "2610-206\n",
    /* 40 2610-207 text not known here */ "2610-207\n",
    /* 41 2610-208 */
    "2610-208 The %1$s system call is unsuccessful when operating on the %2$s directory, the error "
    "is (%3$d) %4$s\n",
    /* 42 2610-209 */
    "2610-209 The program %4$s cannot be started: the %1$s system call returned the error (%2$d) "
    "%3$s %5$s\n",
    /* 43 2610-210 */ "2610-210 Output from the Resource Manager %1$s start command:\n%2$s\n",
    /* 44 2610-211 */ "2610-211 Incomplete Resource Manager ID notification is detected.\n",
    /* 45 2610-212 */ "2610-212 Incorrect Resource Manager ID notification is detected (%1$d).\n",
    /* 46 2610-213 */ "2610-213 Cannot connect to resource manager %1$s, error is (%2$d) %3$s.\n",
    /* 47 2610-214 */
    "2610-214 An incorrect message was received from the resource manager %1$s.\nError is (%2$d) "
    "%3$d. Message dump file is %4$s.\n",
    /* 48 2610-215 */
    "2610-215 The error 0x%1$08x was received when getting the resource persistent attribute "
    "specified by the ID %2$d, class %3$s, resource manager %4$s.\n",
    /* 49 2610-216 */
    "2610-216 The error 0x%1$08x was received when getting the class persistent attribute "
    "specified by the ID %2$d, class %3$s, resource manager %4$s.\n",
    /* 50 2610-300 */
    "2610-300 This command is correctly specified but another command in the ordered command group "
    "is not.\n",
    /* 51 2610-301 */ "2610-301 The resource class name %1$s is not defined.\n",
    /* 52 2610-302 reserved */ "Reserved: DO NOT USE!",
    /* 53 2610-303 reserved */ "Reserved: DO NOT USE!",
    /* 54 2610-304 reserved */ "Reserved: DO NOT USE!",
    /* 55 2610-305 reserved */ "Reserved: DO NOT USE!",
    /* 56 2610-306 reserved */ "Reserved: DO NOT USE!",
    /* 57 2610-307 reserved */ "Reserved: DO NOT USE!",
    /* 58 2610-308 reserved */ "Reserved: DO NOT USE!",
    /* 59 2610-309 reserved */ "Reserved: DO NOT USE!",
    /* 60 2610-310 reserved */ "Reserved: DO NOT USE!",
    /* 61 2610-311 reserved */ "Reserved: DO NOT USE!",
    /* 62 2610-312 reserved */ "Reserved: DO NOT USE!",
    /* 63 2610-313 reserved */ "Reserved: DO NOT USE!",
    /* 64 2610-314 reserved */ "Reserved: DO NOT USE!",
    /* 65 2610-315 text not known here */ "2610-315\n",
    /* 66 2610-316 reserved */ "Reserved: DO NOT USE!",
    /* 67 2610-317 reserved */ "Reserved: DO NOT USE!",
    /* 68 2610-318 */
    "2610-318 The following select string contains a node number that is not an integral "
    "value:\n%1$s\n",
    /* 69 2610-319 reserved */ "Reserved: DO NOT USE!",
    /* 70 2610-320 reserved */ "Reserved: DO NOT USE!",
    /* 71 2610-321 reserved */ "Reserved: DO NOT USE!",
    /* 72 2610-322 reserved */ "Reserved: DO NOT USE!",
    /* 73 2610-330 */ "2610-330 The resource class name is not specified in the command\n",
    /* 74 2610-331 reserved */ "Reserved: DO NOT USE!",
    /* 75 2610-332 reserved */ "Reserved: DO NOT USE!",
    /* 76 2610-333 reserved */ "Reserved: DO NOT USE!",
    /* 77 2610-334 reserved */ "Reserved: DO NOT USE!",
    /* 78 2610-335 reserved */ "Reserved: DO NOT USE!",
    /* 79 2610-336 */ "2610-336 The class %1$s does not support the specified command.\n",
    /* 80 2610-337 */
    "2610-337 The attribute array contains a duplicate attribute name at index %1$d: %2$s.\n",
    /* 81 2610-338 */
    "2610-338 The following expression does not contain a dynamic attribute name:\n%1$s\n",
    /* 82 2610-339 */ "2610-339 The register event command does not specify an expression.\n",
    /* 83 2610-340 */
    "2610-340 The register event command has specified a NULL re-arm expression.\n",
    /* 84 2610-341 */
    "2610-341 An expression and its associated re-arm expression specify different dynamic "
    "attribute names: %1$s and %2$s.\n",
    /* 85 2610-342 */
    "2610-342 The attribute array contains either a NULL pointer or a NULL attribute name at index "
    "%1$d.\n",
    /* 86 2610-343 */
    "2610-343 The attribute array contains an undefined attribute name at index %1$d: %2$s.\n",
    /* 87 2610-344 */
    "2610-344 The event was not registered since only a validity check was requested.\n",
    /* 88 2610-345 */ "2610-345 The specified registration ID does not match a registered event.\n",
    /* 89 2610-346 */
    "2610-346 There are no persistent attributes defined for the resource class %1$s.\n",
    /* 90 2610-347 */
    "2610-347 There are no dynamic attributes defined for the resource class %1$s.\n",
    /* 91 2610-348 */
    "2610-348 There are no class persistent attributes defined for the resource class %1$s.\n",
    /* 92 2610-349 */
    "2610-349 There are no class dynamic attributes defined for the resource class %1$s.\n",
    /* 93 2610-350 */ "2610-350 The specified resource handle is incorrect.\n",
    /* 94 2610-351 */
    "2610-351 The locator attribute %1$s was not included in the Define Resource command for the "
    "class %2$s.\n",
    /* 95 2610-352 */
    "2610-352 The attribute array contains an incorrect type for the attribute %1$s at index "
    "%2$d.\n",
    /* 96 2610-353 */
    "2610-353 The command specified one or more resources but the class %1$s does not support "
    "resources.\n",
    /* 97 2610-354 */
    "2610-354 The following expression contains more than a single attribute name:\n%1$s\n",
    /* 98 2610-355 */
    "2610-355 The following re-arm expression is specified with a Quantum variable:\n%1$s\n",
    /* 99 2610-356 */
    "2610-356 A query dynamic attribute command specified a quantum dynamic attribute name at "
    "index %1$d: %2$s.\n",
    /* 100 2610-357 */
    "2610-357 A query dynamic attribute command requested all dynamic attributes but all are "
    "quantum. The class is %1$s.\n",
    /* 101 2610-358 */ "2610-358 No attributes are specified in the command. The class is %1$s.\n",
    /* 102 2610-359 */
    "2610-359 The persistent attributes of the class %1$s cannot be set since the class is "
    "MtypDivided\n",
    /* 103 2610-360 */
    "2610-360 This command could not be validated since a previous command in the ordered command "
    "group was incorrectly specified.\n",
    /* 104 2610-361 */ "2610-361 An incorrect sd_use argument was specified.\n",
    /* 105 2610-362 */ "2610-362 An incorrect name count was specified in the command.\n",
    /* 106 2610-363 */
    "2610-363 No Structured Data for the specified use are defined for class %1$s.\n",
    /* 107 2610-364 */
    "2610-364 The attribute array contains an attribute name at index %1$d that is not a "
    "Structured Data type: %2$s.\n",
    /* 108 2610-365 */
    "2610-365 The action array contains either a NULL pointer or a NULL action name at index "
    "%1$d.\n",
    /* 109 2610-366 */
    "2610-366 The action array contains an undefined action name at index %1$d: %2$s.\n",
    /* 110 2610-367 */
    "2610-367 The action array contains an action name at index %1$d that does not have a defined "
    "Structured Data input: %2$s.\n",
    /* 111 2610-368 */
    "2610-368 The action array contains an action name at index %1$d that does not have a defined "
    "Structured Data response: %2$s.\n",
    /* 112 2610-369 */ "2610-369 An incorrect vv_use argument was specified.\n",
    /* 113 2610-370 */
    "2610-370 No attributes, action inputs or command arguments for the specified use are defined "
    "for class %1$s.\n",
    /* 114 2610-371 */ "2610-371 The security function %1$s returned the error value %2$d.\n",
    /* 115 2610-372 reserved */ "Reserved: DO NOT USE!",
    /* 116 2610-373 reserved */ "Reserved: DO NOT USE!",
    /* 117 2610-400 */ "2610-400 Resource not defined.\n",
    /* 118 2610-401 */ "2610-401 Resource has been undefined.\n",
    /* 119 2610-402 */ "2610-402 Shared memory is damaged.\n",
    /* 120 2610-403 */ "2610-403 The resource is stale.\n",
    /* 121 2610-404 */
    "2610-404 Error number %1$d was detected while evaluating an expression using the %2$s "
    "attribute.\n",
    /* 122 2610-405 */ "2610-405 Cannot obtain values for %1$d persistent attributes.\n",
    /* 123 2610-406 text not known here */ "2610-406\n",
    /* 124 2610-407 */ "2610-407 No resources found.\n",
    /* 125 2610-408 */ "2610-408 Resource selection could not be performed.\n",
    /* 126 2610-409 text not known here */ "2610-409\n",
    /* 127 2610-410 text not known here */ "2610-410\n",
    /* 128 2610-411 text not known here */ "2610-411\n",
    /* 129 2610-412 */
    "2610-412 A Resource Manager terminated while attempting to enumerate resources for this "
    "command.\n",
    /* 130 2610-413 */
    "2610-413 While attempting to enumerate resources for this command an enumerate error was "
    "detected.\n",
    /* 131 2610-414 */ "2610-414 Descriptions are not available for the resource class %1$s.\n",
    /* 132 2610-415 */
    "2610-415 Cannot execute the command. The resource manager %1$s is not available.\n",
    /* 133 2610-416 */
    "2610-416 Cannot complete the command. The resource manager %1$s has terminated.\n",
    /* 134 2610-417 */
    "2610-417 No response from the resource manager %1$s. The resource manager has terminated.\n",
    /* 135 2610-418 */
    "2610-418 Permission is denied to access the resources or resource class specified in this "
    "command.\n",
    /* 136 2610-217 */
    "2610-217 Received %1$d unrecognized messages in the last %2$f minutes. Service is %3$s.\n",
    /* 137 2610-218 */ "2610-218 Internal error. Error data %1$d %2$d %3$s.\n",
    /* 138 2610-374 */
    "2610-374 The value of the locator attribute %1$s must be an array with one element\n.",
    /* 139 2610-375 */
    "2610-375 The following select string contains attributes that cannot select any "
    "resources:\n%1$s\n",
    /* 140 2610-419 text not known here */ "2610-419\n",
    /* 141 2610-420 */ "2610-420 The dynamic attribute is not supported.\n",
    /* 142 2610-421 text not known here */ "2610-421\n",
    /* 143 2610-376 */
    "2610-376 The following select string contains a node name that is not a string value:\n%1$s\n",
    /* 144 2610-377 */
    "2610-377 A command argument specified the node name %1$s, but this is not a configured node "
    "name.\n",
    /* 145 2610-378 */
    "2610-378 There are no cluster nodes configured that support the specified command.\n",
    /* 146 2610-379 */
    "2610-379 An invoke class action command argument specified the node name %1$s, but this is "
    "not a configured node name.\n",
    /* 147 2610-380 */
    "2610-380 An invoke class action command specified a resource class that is not the Subdivided "
    "Management style.\n",
    /* 148 2610-381 */
    "2610-381 The following select string does not contain any node numbers within the range 1 "
    "through %1$d, where %2$d is the highest configured node number in the cluster:\n%3$s\n",
    /* 149 2610-382 */
    "2610-382 The following select string does not contain any configured node IDs:\n%1$s\n",
    /* 150 2610-383 */ "2610-383 The value of the locator attribute %1$s is invalid\n.",
    /* 151 2610-384 */
    "2610-384 The resource class %1$s cannot be accessed while in DM session scope\n.",
    /* 152 2610-422 */
    "2610-422 Cannot execute the command on node %2$s. The resource manager %1$s is not "
    "available.\n",
    /* 153 2610-423 */
    "2610-423 Cannot complete the command on node %2$s. The resource manager %1$s has "
    "terminated.\n",
    /* 154 2610-424 */
    "2610-424 No response from the resource manager %1$s on node %2$s. The resource manager has "
    "terminated.\n",
    /* 155 2610-425 */
    "2610-425 Cannot execute the command on node %1$s. The node is not currently in the cluster.\n",
    /* 156 2610-426 */
    "2610-426 The specified resource or resource class is not currently available on node %1$s.\n",
    /* 157 2610-427 */ "2610-427 Monitoring of the resource is temporarily suspended.\n",
    /* 158 2610-428 */ "2610-428 Monitoring of the resource has not yet started.\n",
    /* 159 2610-429 */ "2610-429 The specified resource class is not installed on node %1$s.\n",
    /* 160 2610-430 */
    "2610-430 The resource or resource class on node %1$s is no longer available. The node has "
    "left the cluster.\n",
    /* 161 2610-431 */
    "2610-431 Cannot enumerate resources for this command on node %1$s. The node is not currently "
    "in the cluster.\n",
    /* 162 2610-219 */
    "2610-219 The peer daemon on node %1$s is not responding to Group Services.\n",
    /* 163 */ "Peer Domain Status",
    /* 164 */ "Management Domain Status: Managed Nodes",
    /* 165 */ "Management Domain Status: Management Control Points",
    /* 166 */ "Daemon is connected to group services",
    /* 167 */ "Daemon is not connected to group services",
    /* 168 */ "Daemon is a member of the peer domain",
    /* 169 */ "Daemon is not a member of the peer domain",
    /* 170 */ "Peer domain node count:  %d",
    /* 171 */ "Daemon is the MCP of a management domain",
    /* 172 */ "Daemon is the MCP and also a managed node",
    /* 173 */ "Management domain node count:  %d",
    /* 174 */ "Daemon is a managed node",
    /* 175 */ "Management domain MCP count:  %d",
    /* 176 */ "Daemon communications are enabled",
    /* 177 */ "Daemon communications are not enabled",
    /* 178 */ "Node Identifiers",
    /* 179 */
    "This attribute lists the numeric identifiers of the nodes where the\noperational interface of "
    "the resource is available.",
    /* 180 */ "Node Name List",
    /* 181 */
    "This attribute lists the symbolic names of the nodes where the operational\ninterface of the "
    "resource is available.",
    /* 182 2610-432 */ "2610-432 Cannot obtain values for %1$d dynamic attributes.\n",
    /* 183 2610-433 */
    "2610-433 Monitoring of the resource has started but no data is available.\n",
    /* 184 2610-220 */
    "2610-220 The error 0x%1$08x was received when getting the resource dynamic attribute %2$s, "
    "class %3$s, resource manager %4$s.\n",
    /* 185 2610-221 */
    "2610-221 The error 0x%1$08x was received when getting the class dynamic attribute %2$s, class "
    "%3$s, resource manager %4$s.\n",
    /* 186 2610-222 */
    "2610-222 The %1$s system call is unsuccessful when operating on the %2$s file, the error is "
    "(%3$d) %4$s\n",
    /* 187 2610-434 */
    "2610-434 The registration ID %1$d is beyond the %2$d rows of %3$d registration IDs a session "
    "may hold.\n",
    /* 188 2610-435 */ "2610-435 The registration ID %1$d is already in use.\n",
    /* 189 2610-436 */
    "2610-436 The socket %1$s of the resource manager %2$s is served by the user ID %3$d, which "
    "is neither root nor the user of the manager. The connection is refused.\n",
};

// Stands in for a text when the number is outside the table. It holds no conversions, so if a
// caller uses it as a printf format, the arguments meant for the wanted message are simply
// ignored.
const char kBadMessageId[] = "Bad message id for message set monitord_set";

// Detail descriptions: {length, set 2, label number, label, presentation}.
constexpr fc_err_detail_type_t kHex = FC_ERROR_DETAIL_HEX;
// Paired in the descriptions below with a length of 4 wherever it occurs, that is with one 32-bit
// integer. An entry that switches to this presentation from text has to change its length as well.
constexpr fc_err_detail_type_t kDec = FC_ERROR_DETAIL_DEC;
// For character data. The length beside it is the size of the text field in bytes, and it varies
// by entry: 8, 16, 80 or 100.
constexpr fc_err_detail_type_t kText = FC_ERROR_DETAIL_ALPHA;

// A one-row array rather than a single object, because count() deduces the number of details from
// an array type. Label 11 lies between the number of the template that uses it (5) and that of the
// next template (12); the labels and the template texts draw on one numbering in set 2.
const fc_err_detail_t kStopDetail[] = {
    {4, 2, 11, "Number of command that stopped the daemon", kDec}};
// A single text field of 80 bytes, the size given to file names in the other descriptions too.
const fc_err_detail_t kLogChangedDetail[] = {{80, 2, 16, "File name", kText}};
// Only 16 bytes are set aside for the argument, much less than for a file name, so a long argument
// does not fit whole.
const fc_err_detail_t kBadArgDetail[] = {{16, 2, 30, "Incorrect command argument", kText}};
// The row lengths add up to 4 + 4 + 80 = 88 bytes of detail data. The two numbers are shown in
// hexadecimal, the only use of kHex here, so an error data value of 255 reads as ff and not as
// 255.
const fc_err_detail_t kInternalDetail[] = {{4, 2, 34, "Error data 1", kHex},
                                           {4, 2, 35, "Error data 2", kHex},
                                           {80, 2, 36, "Error data 3", kText}};
// The value is a numeric user ID in 4 bytes, shown in decimal; no user name goes with it.
const fc_err_detail_t kUserDetail[] = {
    {4, 2, 41, "The user ID under which the DIZ avorez was executed", kDec}};
// Number first, then the name of the call in 16 bytes: 20 bytes together. The text part is shorter
// than the 80 bytes used for file names, so a path does not belong in it.
const fc_err_detail_t kSyscallDetail[] = {{4, 2, 45, "System call error number", kDec},
                                          {16, 2, 46, "System call name", kText}};
// Used by two templates, MONITORD_2610_104_ER and MONITORD_2610_105_ER, so a change of length or
// label here alters both entries. Its 100 bytes make it the largest detail data of any template in
// the table.
const fc_err_detail_t kCdbDetail[] = {{100, 2, 24, "Configuration Database", kText}};
// Label 25, "Error number", recurs in many of the descriptions below. A label number names one
// text of set 2, so its default wording has to be the same in each place; a different wording
// needs a number of its own.
const fc_err_detail_t kCdbVersDetail[] = {
    {4, 2, 25, "Error number", kDec},
    {80, 2, 55, "Configuration Database version file name", kText}};
// Five rows, the most of any description: four integers and a name, 4 * 4 + 80 = 96 bytes. Error
// number and system call error number are separate values with separate labels (25 and 60), and so
// are the line and the position in the definition file. Label 26 is shared with kRmStartDetail.
const fc_err_detail_t kRmDefDetail[] = {{4, 2, 25, "Error number", kDec},
                                        {4, 2, 60, "System call error number", kDec},
                                        {4, 2, 61, "Error line", kDec},
                                        {4, 2, 62, "Error position", kDec},
                                        {80, 2, 26, "Resource manager name", kText}};
// The common shape of the "cannot create" entries: an error number in 4 bytes and a path in 80.
// The arrays of this shape differ in the label of the second row, and the label is part of the
// description, so one array cannot serve them all.
const fc_err_detail_t kDefaultLogDetail[] = {{4, 2, 25, "Error number", kDec},
                                             {80, 2, 65, "Default log file name", kText}};
// Same layout as kDefaultLogDetail, 84 bytes, but the path is that of a directory and carries
// label 68.
const fc_err_detail_t kRunDirDetail[] = {{4, 2, 25, "Error number", kDec},
                                         {80, 2, 68, "Run directory name", kText}};
// Again 4 + 80 bytes; label 71 marks the path as that of the lock file.
const fc_err_detail_t kLockDetail[] = {{4, 2, 25, "Error number", kDec},
                                       {80, 2, 71, "Lock file name", kText}};
// A process ends either by exiting with a status or through a signal, so the two outcomes have a
// field each instead of sharing one number. With the name of the resource manager this comes to 88
// bytes.
const fc_err_detail_t kRmStartDetail[] = {{4, 2, 75, "Exit status of start command", kDec},
                                          {4, 2, 76, "Signal number", kDec},
                                          {80, 2, 26, "Resource manager name", kText}};
// Names the key file, label 79. The dump file has its own description next to it, because the two
// failures are logged through different templates.
const fc_err_detail_t kShmKeyDetail[] = {{4, 2, 25, "Error number", kDec},
                                         {80, 2, 79, "Key file name", kText}};
// For a failure to create the dump file itself. The case where shared memory is in error and a
// copy of it is named belongs to kShmDetail.
const fc_err_detail_t kShmDumpDetail[] = {{4, 2, 25, "Error number", kDec},
                                          {80, 2, 82, "Dump file name", kText}};
// The first row is a shared memory ID and not an error number, hence label 86 where the
// neighbouring arrays have 25. The second row names the file with the copy, so the entry tells a
// reader both which segment is meant and where to look at its contents.
const fc_err_detail_t kShmDetail[] = {
    {4, 2, 86, "Shared memory ID", kDec},
    {80, 2, 87, "Name of file containing copy of shared memory", kText}};
// Uses the general error number label 25, unlike kTraceDetail below, whose number has a label of
// its own.
const fc_err_detail_t kMsgTraceDetail[] = {{4, 2, 25, "Error number", kDec},
                                           {80, 2, 90, "Message trace file name", kText}};
// The number here is labelled as a trace error number (94), which keeps it apart from the general
// error number (25) of the other entries. The second row holds an argument rather than a file
// name, though it has the same 80 bytes.
const fc_err_detail_t kTraceDetail[] = {{4, 2, 94, "Trace error number", kDec},
                                        {80, 2, 95, "Trace argument", kText}};
// Both rows are text and no number is recorded: 8 bytes for the service and 8 for the protocol,
// for instance "udp". A service name longer than 8 characters does not fit whole.
const fc_err_detail_t kPortDetail[] = {{8, 2, 99, "Service name", kText},
                                       {8, 2, 100, "Protocol name", kText}};

// Takes the array by reference so that its length is deduced as N. A plain pointer does not match
// the parameter and fails to compile, where the usual sizeof division would accept it and give a
// wrong count.
template <int N>
constexpr int count(const fc_err_detail_t (&)[N]) {
    // The parameter has no name because only its type is needed. The result is a compile-time
    // constant: 3 for kInternalDetail, 5 for kRmDefDetail.
    return N;
}
// Expands to two initialisers, the count and the array, which fill the last two members of a
// template row: DETAILS(kSyscallDetail) becomes count(kSyscallDetail), kSyscallDetail, that is 2
// and a pointer to the first row. Deriving both from one name keeps them in agreement when a row
// is added. It can stand only where a comma-separated list is expected. Being a macro it ignores
// the surrounding namespace and stays defined to the end of the file.
#define DETAILS(d) count(d), d

}  // namespace

// Looks up a default text by number and answers a number out of range with kBadMessageId instead
// of a null pointer. The result is often a printf format, so the caller has to supply arguments
// that match the conversions of that very message. It points to constant static storage: it stays
// valid for the whole run and must be neither changed nor freed.
const char* monitord_default_msg(int number) {
    // Row 0 exists only to make the index equal the message number, so 0 is refused along with
    // negative numbers; kLastMsg itself is accepted. With 189 as the last message, 189 yields its
    // text, while 0, -1 and 190 yield kBadMessageId. Reserved numbers inside the range are not
    // singled out: 33 returns the reserved text.
    if (number <= 0 || number > kLastMsg) return kBadMessageId;
    // No test for null here. If kLastMsg were raised without a new row, the missing elements would
    // be null pointers and this line would hand one out, so the constant and the table have to
    // grow together.
    return cu_mesgtbl_monitord_set[number];
}

// One row per error-log entry, each giving its name, set 2 with the number of its text, the
// default text, and the count and address of its details. Rows are found by position: 0 to 2 are
// the informational entries, and row n from 3 on is 2610_(97 + n), so row 3 is 2610_100 and row 21
// is 2610_118. A row too many fails to compile against TMPL_COUNT, but one too few leaves a zeroed
// entry at the end, and swapped rows go unnoticed. Rows without details spell out 0 and nullptr,
// since count() needs an array.
const fc_err_tbl_t fc_errtbl_monitord[TMPL_COUNT] = {
    {0, "MONITORD_INFO_0_ST", 2, 1, "The daemon is started.", 0, nullptr},
    {0, "MONITORD_INFO_1_ST", 2, 5, "The daemon is stopped.", DETAILS(kStopDetail)},
    {0, "MONITORD_INFO_2_ST", 2, 12, "The default log file has been changed.",
     DETAILS(kLogChangedDetail)},
    {0, "MONITORD_2610_100_ER", 2, 27, "Incorrect command argument detected.",
     DETAILS(kBadArgDetail)},
    {0, "MONITORD_2610_101_ER", 2, 31, "Internal error.", DETAILS(kInternalDetail)},
    {0, "MONITORD_2610_102_ER", 2, 37, "Cannot execute with the current user ID.",
     DETAILS(kUserDetail)},
    {0, "MONITORD_2610_103_ER", 2, 42, "Unexpected system call error.", DETAILS(kSyscallDetail)},
    {0, "MONITORD_2610_104_ER", 2, 47, "Cannot open the Configuration Database.",
     DETAILS(kCdbDetail)},
    {0, "MONITORD_2610_105_ER", 2, 50, "Error in the Configuration Database.", DETAILS(kCdbDetail)},
    {0, "MONITORD_2610_106_ER", 2, 53, "Cannot create Configuration Database version file.",
     DETAILS(kCdbVersDetail)},
    {0, "MONITORD_2610_107_ER", 2, 56, "Error in a Resource Manager definition file.",
     DETAILS(kRmDefDetail)},
    {0, "MONITORD_2610_108_ER", 2, 63, "Cannot create default log file.",
     DETAILS(kDefaultLogDetail)},
    {0, "MONITORD_2610_109_ER", 2, 66, "Cannot create run directory.", DETAILS(kRunDirDetail)},
    {0, "MONITORD_2610_110_ER", 2, 69, "Cannot create lock file.", DETAILS(kLockDetail)},
    {0, "MONITORD_2610_111_ER", 2, 72, "Cannot start resource manager.", DETAILS(kRmStartDetail)},
    {0, "MONITORD_2610_112_ER", 2, 77, "Cannot create shared memory key file.",
     DETAILS(kShmKeyDetail)},
    {0, "MONITORD_2610_113_ER", 2, 80, "Cannot create shared memory dump file.",
     DETAILS(kShmDumpDetail)},
    {0, "MONITORD_2610_114_ER", 2, 83, "Error in shared memory.", DETAILS(kShmDetail)},
    {0, "MONITORD_2610_115_ER", 2, 88, "Cannot create message trace file.",
     DETAILS(kMsgTraceDetail)},
    {0, "MONITORD_2610_116_ER", 2, 91, "Trace error.", DETAILS(kTraceDetail)},
    {0, "MONITORD_2610_117_ER", 2, 96, "Cannot obtain service port number.", DETAILS(kPortDetail)},
    {0, "MONITORD_2610_118_ER", 2, 101, "Not responding to Group Services.", 0, nullptr},
};

// Takes one string, put in front of the message. It and the next two are ordinary formats with
// unnumbered conversions, so the arguments must come in the order of the text.
const char kReqNeedsArg[] = "%s: the -a flag must be specified with this command\n";
// Takes two strings: the prefix first, then the flag that was refused. The quotes around the flag
// make an empty or blank value visible in the answer.
const char kReqBadTraceFlag[] = "%s: the \"%s\" trace flag is invalid\n";
// Same argument order as kReqBadTraceFlag: the prefix, then the refused policy.
const char kReqBadPolicy[] = "%s: the \"%s\" message policy is invalid\n";
// Indexed from 0, with the identifiers running in step: element i is 2610-(219 + i), so element 4
// is 2610-223, the duplicate class name. Argument 1 is the ACL file name throughout. Argument 2 is
// an int whose meaning depends on the element: the error number in element 0, the line number in
// the others, except element 8, which uses the file name alone. Identifiers 2610-219 to 2610-222
// also occur in the set 3 table with other texts, so an identifier by itself does not tell which
// table a message came from.
const char* const acl_err_msgs[10] = {
    "2610-219 Cannot open the ACL file %1$s, error number returned by fopen() is %2$d.\n",
    "2610-220 In the ACL file %1$s the entry on line %2$d is not within a stanza.\n",
    "2610-221 In the ACL file %1$s the entry on line %2$d must have at least a user identifier "
    "and object type specifier.\n",
    "2610-222 In the ACL file %1$s the class name specified on line %2$d is not defined.\n",
    "2610-223 In the ACL file %1$s a duplicate class name was detected on line %2$d.\n",
    "2610-224 In the ACL file %1$s no entries were found for the class specified on line %2$d.\n",
    "2610-225 In the ACL file %1$s an invalid object type is specified on line %2$d.\n",
    "2610-226 In the ACL file %1$s an invalid permission is specified on line %2$d.\n",
    "2610-227 The ACL file %1$s contains no ACLs.\n",
    "2610-228 In the ACL file %1$s an invalid user type is specified on line %2$d.\n",
};

// Has no conversions and needs no arguments. The second sentence is a promise to the reader of the
// answer: it holds only if the ACLs in force are left untouched until a new set has been read
// successfully.
const char kAclRefreshFailed[] = "ACL refresh did not succeed. Previous ACLs remain in effect.\n";
// Needs one string, the place where the details were written. It is a separate text from
// kAclRefreshFailed, so the failure can be reported without it when there is no such place to
// name.
const char kAclRefreshSeeLog[] = "Refer to %s for specific error information.\n";
