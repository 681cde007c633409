// Default texts of "Zyb.ZAzi.cat", the event-response manager's catalogue: the
// errors it answers (2636-xxx), the words and field labels of its event
// records, and the formats of its audit records.
#include "rmshell/Catalogues.h"

extern "C" {

// Keeps one catalogue's texts in a constant array and hands them out by message number. A number
// is the index into the array, so zaziText needs only a range check and one array access, and a
// number outside the range gets a fixed fallback text instead of a null pointer. Nothing here
// formats a message: the text goes back with its insert markers still in it, and whoever formats
// it must supply inserts that fit. All the data is constant and has static storage, so lookups
// need no lock or set-up call, and the caller never frees a result.
const char* const cu_mesgtbl_ZAzi_set[112] = {
    "Reserved: DO NOT USE!",
    /* 1 */ "2636-000 Attribute identifier is not valid.\n",
    /* 2 */ "2636-001 Error from registry call %1$s, rc=%2$d.\n",
    /* 3 */
    "2636-002 The attribute \"%1$s\" cannot be specified as part of the definition of a new "
    "resource but is otherwise valid.\n",
    /* 4 */ "2636-003 The ResourceHandle specified as an attribute does not exist.\n",
    /* 5 */ "2636-005 Attribute %1$s is read-only and cannot be set.\n",
    /* 6 */ "2636-006 Attribute %1$s appears in request more than once.\n",
    /* 7 */ "2636-007 Value specified for attribute %1$s is wrong data type.\n",
    /* 8 */ "2636-008 Class name %1$s is not recognized by this resource manager.\n",
    /* 9 */ "2636-009 Control point for class %1$s cannot be initialized.\n",
    /* 10 */ "2636-010 Control point for resource cannot be initialized.\n",
    /* 11 */ "2636-013 Attribute \"%1$s\" must be specified when defining a new resource.\n",
    /* 12 */ "2636-017 The event response name \"%1$s\" already exists.\n",
    /* 13 */
    "2636-018 There must be at least one Structured Data within the Actions attribute for the "
    "EventResponse class.\n",
    /* 14 */
    "2636-019 Structured Data number %1$d within the Actions attribute for the EventResponse class "
    "has too many fields.\n",
    /* 15 */
    "2636-020 Structured Data number %1$d within the Actions attribute for the EventResponse class "
    "does not have enough fields.\n",
    /* 16 */
    "2636-021 Structured Data number %1$d within the Actions attribute has the wrong data type for "
    "field %2$s.\n",
    /* 17 */
    "2636-022 Internal EventResponse Error: Actions attribute has %1$d fields and %2$d fields were "
    "validated.\n",
    /* 18 */
    "2636-023 The ActionName \"%1$s\" for Structured Data number %2$d is not unique within this "
    "Actions attribute.\n",
    /* 19 */
    "2636-024 Structured Data number %1$d does not have the same number of elements within the "
    "WeekDay and StartTime arrays.\n",
    /* 20 */
    "2636-025 Structured Data number %1$d does not have the same number of elements within the "
    "StartTime and EndTime arrays.\n",
    /* 21 */
    "2636-026 Structured Data number %1$d for array field \"%2$s\" within the Actions attribute, "
    "element number %3$d has an out-of-range value of %4$d.\n",
    /* 22 */
    "2636-027 Structured Data number %1$d for field \"%2$s\" within the Actions attribute has an "
    "out-of-range value of %3$d.\n",
    /* 23 */
    "2636-028 Structured Data number %1$d for array field StartTime element number %2$d is greater "
    "than the array field EndTime element number %3$d.\n",
    /* 24 */ "2636-050 The condition name \"%1$s\" already exists. \n",
    /* 25 */ "2636-051 The Condition resource handle is not valid. \n",
    /* 26 */ "2636-052 The EventResponse resource handle is invalid. \n",
    /* 27 */ "2636-053 The ConditionRccp control point cannot be obtained. \n",
    /* 28 */ "2636-054 The AssociationRccp control point cannot be obtained. \n",
    /* 29 */ "2636-055 Error from VIZ %1$s, rc=%2$d, mc_errnum = 0x%3$8x, mc_error_msg is %4$s .\n",
    /* 30 */ "2636-056 Value for Condition ImmediateEvaluate attribute must be 0 or 1.\n",
    /* 31 */ "2636-057 Value for Condition Severity attribute must be 0, 1 or 2.\n",
    /* 32 */ "2636-058 Value for Association ActiveFlag attribute must be 0 or 1.\n",
    /* 33 */
    "2636-059 A Condition resource handle and an EventResponse resource handle with the same "
    "values already exist in an Association resource.\n",
    /* 34 */
    "2636-060 The DynamicAttribute value does not match the value in the EventExpression.\n",
    /* 35 */
    "2636-061 This attribute was not changed because of an error in another attribute in the group "
    "to be changed.\n",
    /* 36 */ "2636-062 The EventResponseRCCP control point cannot be obtained.\n",
    /* 37 */ "2636-063 VIZ Error: %1$s .\n",
    /* 38 */ "This subsystem is defined by ZAZI for recording significant event information.\n",
    /* 39 */ "%1$s registered successfully with VIZ. \n",
    /* 40 */ "%1$s failed to register with VIZ. Error: %2$s. \n",
    /* 41 */ "%1$s unregistered successfully with VIZ. \n",
    /* 42 */ "%1$s failed to unregister with VIZ. Error: %2$s.\n",
    /* 43 */ "%1$s : %2$s occurred at %3$t on %4$s.\n",
    /* 44 */ "Error detected during monitoring for %1$s. Error: %2$s.\n",
    /* 45 */ "%1$s from %2$s that occurred at %3$t will cause %4$s from %5$s to be executed.\n",
    /* 46 */
    "%1$s from %2$s that occurred at %3$t caused %4$s from %5$s to complete with a return code of "
    "%6$d.\n",
    /* 47 */
    "%1$s from %2$s that occurred at %3$t caused %4$s from %5$s to complete with a return code of "
    "%6$d which matches with the expected return code.\n",
    /* 48 */
    "%1$s from %2$s that occurred at %3$t caused %4$s from %5$s to complete with a return code of "
    "%6$d which does not match with the expected return code %7$d.\n",
    /* 49 */ "Event Type",
    /* 50 */ "Type of event that occurred.\n",
    /* 51 */ "Event Time",
    /* 52 */ "Time of event that occurred.\n",
    /* 53 */ "Condition Name",
    /* 54 */ "Name of the Condition resource.\n",
    /* 55 */ "Resource Name",
    /* 56 */
    " Name of the resource whose attribute changed to caused this event or rearm event. \n",
    /* 57 */ "Error Message",
    /* 58 */ " Error message that is generated by ZAzi or returned from VIZ. \n",
    /* 59 */ "EventResponse Name",
    /* 60 */ "Name of the EventResponse resource.\n",
    /* 61 */ "Command ",
    /* 62 */ "The command that gets executed when an event occurs.",
    /* 63 */ "Return Code",
    /* 64 */ "The value of the exit status from the command.",
    /* 65 */ "Standard Output",
    /* 66 */ "The standard output from the command.",
    /* 67 */ "Standard Error",
    /* 68 */ "The standard error from the command",
    /* 69 */ "Expected Return Code",
    /* 70 */ "The expected successful return code for the command",
    /* 71 */ "2636-064 Action identifier %1$d is not valid for class \"%2$s\".\n",
    /* 72 */ "2636-065 The number of parameters passed to the action is not valid.\n",
    /* 73 */
    "2636-066 The data type of one or more parameters passed to the action is not valid.\n",
    /* 74 */ "2636-067 A condition name cannot be a NULL string or contain all spaces.\n",
    /* 75 */ "2636-068 An event response name cannot be a NULL string or contain all spaces.\n",
    /* 76 */ "2636-069 %1$s is invalid.\n",
    /* 77 */ "%1$s failed to register with VIZ.\n",
    /* 78 */ "%1$s failed to unregister with VIZ.\n",
    /* 79 */ "Error detected during monitoring for %1$s.\n",
    /* 80 */ "%1$s registered again successfully with VIZ when the VIZ session was restored. \n",
    /* 81 */ "%1$s unregistered with VIZ because the VIZ session is lost. \n",
    /* 82 */
    "Monitoring of condition %1$s resumed after the Resource Manager recovered from a failure.\n",
    /* 83 */
    "The resource %1$s of the monitored condition %2$s was deleted or no longer matched to the "
    "select string.\n",
    /* 84 */ "The condition %1$s cannot be monitored due to errors from the Resource Manager.\n",
    /* 85 */ "Monitoring of condition %1$s is started successfully.\n",
    /* 86 */ "Monitoring of condition %1$s cannot be started due to subsystem errors.\n",
    /* 87 */ "Monitoring of condition %1$s is stopped sucessfully.\n",
    /* 88 */ "Monitoring of condition %1$s cannot be stopped due to subsystem errors.\n",
    /* 89 */ "Monitoring of condition %1$s resumed after VIZ session was restored.\n",
    /* 90 */ "The condition %1$s cannot be monitored because VIZ session is lost.\n",
    /* 91 */ "Event",
    /* 92 */ "Rearm event",
    /* 93 */ "Informational",
    /* 94 */ "Warning",
    /* 95 */ "Critical",
    /* 96 */ "Monitoring of condition %1$s is started successfully on %2$s.\n",
    /* 97 */ "Monitoring of condition %1$s cannot be started due to subsystem errors on %2$s.\n",
    /* 98 */ "Monitoring of condition %1$s is stopped sucessfully on %2$s.\n",
    /* 99 */ "Monitoring of condition %1$s cannot be stopped due to subsystem errors on %2$s.\n",
    /* 100 */ "Monitoring of condition %1$s resumed after VIZ session was restored on %2$s.\n",
    /* 101 */ "The condition %1$s cannot be monitored because VIZ session is lost on %2$s.\n",
    /* 102 */ "%1$s : %2$s occurred at %3$t on %4$s on %5$s.\n",
    /* 103 */ "Error detected during monitoring for %1$s on %2$s.\n",
    /* 104 */
    "Monitoring of condition %1$s resumed after the Resource Manager recovered from a failure on "
    "%2$s.\n",
    /* 105 */
    "The resource %1$s of the monitored condition %2$s was deleted or no longer matched to the "
    "select string on %3$s.\n",
    /* 106 */
    "The condition %1$s cannot be monitored due to errors from the Resource Manager on %2$s.\n",
    /* 107 */ "Node",
    /* 108 */ "The node on which the monitoring or event occurs.",
    /* 109 */ "2636-070 Invalid value for Condition ManagementScope attribute.\n",
    /* 110 */ "2636-071 Invalid value for NodeNameList.\n",
    /* 111 */ "%1$s cannot be monitored due to a valid VIZ session cannot be established.\n",
};

// The answer for a number outside the table. It holds no insert marker, so a caller that formats
// it with the inserts meant for another message reads none of them. It is kept apart from the
// table because slot 0 has a text of its own, which zaziText never returns. It also has no 2636
// code and no newline at the end, unlike the error texts.
const char cu_badid_ZAzi_set[] = "Bad message id for message set ZAzi_set";

}  // extern "C"

namespace rmshell {

// Returns the default text for a message number, never a copy: the pointer refers to constant
// static storage and stays valid while the program runs. The result is the raw format, so a caller
// that wants a finished message must still apply the inserts. The number has to be the catalogue's
// index, not the digits after 2636: asking for 17 in the hope of 2636-017 yields entry 17, which
// is 2636-022, while 2636-017 is entry 12.
const char* zaziText(int number) {
    // The range test comes first and short-circuits, so the array is not read for a bad number.
    // Number 1 passes and gives the 2636-000 text; 0 and -1 fail the first comparison and give the
    // fallback. The upper bound is exclusive and comes from a constant, not from the array itself,
    // so kZAziMessages must not exceed the 112 slots and has to be changed together with the
    // table.
    return number >= 1 && number < kZAziMessages ? cu_mesgtbl_ZAzi_set[number] : cu_badid_ZAzi_set;
}

}  // namespace rmshell
