#include "vivid/vivid_messages.h"

namespace vivid {

// Slot 0 is never used; 1 .. 67 are 2655-001 .. 2655-067, 68 .. 79 are
// 2655-200 .. 2655-211.  Texts that nodes and scripts match on keep their
// exact spelling, doubled blanks included.
const char* const cu_mesgtbl_VIVID_set[kMessageSlots] = {
    "Reserved: DO NOT USE!",
    /* 1 */ "2655-001 Attribute \"%1$s\" cannot be specified when defining a new resource.\n",
    /* 2 */ "2655-002 Attribute %1$s appears in request more than once.\n",
    /* 3 */ "2655-003 Class name %1$s is not recognized by this resource manager.\n",
    /* 4 */ "2655-004 The value of attribute %1$s is not valid.\n",
    /* 5 */ "2655-005 Attribute \"%1$s\" must be specified when defining a new resource.\n",
    /* 6 */ "2655-006 A node with the hostname %1$s already exists.\n",
    /* 7 */ "2655-007 The resource could not be found.\n",
    /* 8 */
    "2655-008 An error occurred during a rollback operation when recovering from a previous "
    "error. There will be data inconsistency problem. The error log entries prior to this "
    "entry can be used diagnose the problem.\n",
    /* 9 */ "2655-009 The registry table %1$s could not be opened.\n",
    /* 10 */ "2655-010 The registry table %1$s could not be updated.\n",
    /* 11 */
    "2655-011 Incorrect number of elements in input for converting a premanaged node to a "
    "managed node.\n",
    /* 12 */
    "2655-012 Incorrect datatype for the elements in input for converting a premanaged node "
    "to a managed node.\n",
    /* 13 */ "2655-013 A node group with name %1$s already exists.",
    /* 14 */ "2655-014 ValidateNodes attribute value should be 1 or 0.",
    /* 15 */ "2655-015  Duplicate member names in list.",
    /* 16 */
    "2655-016  The select string specified for the node group could not be validated. Please "
    "check the select string syntax.",
    /* 17 */
    "2655-017  Both MemberList and SelectStr attributes cannot be specified for the same node "
    "group.",
    /* 18 */ "2655-018  The node group %1$s does not exist.",
    /* 19 */
    "2655-019  The node group cannot be removed because it is a member of another node group.",
    /* 20 */ "2655-020  The member name %1$s is not in the node group's member list.",
    /* 21 */ "2655-021  The member list of the node group could not be expanded.",
    /* 22 */
    "2655-022  The member name %1$s specified as part of the MemberList is not a valid node.",
    /* 23 */
    "2655-023  The node group %1$s cannot be added as a  member of the node group because it "
    "leads to cyclic dependency between the node groups.",
    /* 24 */
    "2655-024  The ValidateNodes attribute is not set for node group %1$s, so it cannot be "
    "added as a member of the node group for which the ValidateNodes attribute is set.",
    /* 25 */ "2655-025  Unexpected Error in method %1$s.",
    /* 26 */
    "2655-026  MemberList attribute cannot be specified for the node group because the "
    "SelectStr attribute is set.",
    /* 27 */
    "2655-027  SelectStr attributes cannot be specified for the node group because the "
    "MemberList attribute is set.",
    /* 28 */ "2655-028  Incorrect number of fields in input to action %1$s.\n",
    /* 29 */ "2655-029  Incorrect datatype for the elements in input to action %1$s.\n",
    /* 30 */
    "2655-030  At least one of the member names in input list already exists in the node "
    "group current member list.",
    /* 31 */ "2655-031  None of the member names in input list is in the node group's member list.",
    /* 32 */
    "2655-032 A node with the specified node identifier exists in the management domain.\n",
    /* 33 */
    "2655-033 Unable to select the node resource to be updated because there are two node "
    "resources, one matching the hostname and the other matching the specified node "
    "identifier.\n",
    /* 34 */ "2655-034 The node identifier specified for the node is not valid.\n",
    /* 35 */ "2655-035 Hostname attribute value specified for the node is not valid.\n",
    /* 36 */
    "2655-036 An error occurred when updating the distributed domain information in the VIZ "
    "subsystem.\n",
    /* 37 */ "2655-037 An error occurred when reading the request from the node.\n",
    /* 38 */
    "2655-038 An error occurred when verifying the validity of the request from the node.\n",
    /* 39 */ "2655-039 An error occurred when retrieving the public key of the node %1$s.\n",
    /* 40 */
    "2655-040 An error occurred when storing the public key of the node %1$s to the trusted "
    "host list file on the management server.\n",
    /* 41 */
    "2655-041 An error occurred when retrieving the public key of the management server.\n",
    /* 42 */ "2655-042 An error occurred when preparing the response.\n",
    /* 43 */
    "2655-043 The management server is not authorized to accept the manage request from node "
    "%1$s. \n",
    /* 44 */ "2655-044 Create or Update of the node resource failed.\n",
    /* 45 */ "2655-045 An error occurred when creating the message signature.\n",
    /* 46 */ "2655-046 An error occurred when verifying the message signature.\n",
    /* 47 */
    "2655-047 An error occurred when initializing the logging facility. The return code was "
    "%1$d and the error message was %2$s.\n",
    /* 48 */
    "2655-048 An error occurred when initializing the logging facility. The return code was "
    "%1$d.\n",
    /* 49 */ "2655-049 The following error message was returned by function %1$s: %2$s.",
    /* 50 */ "2655-050 Invalid input to action.\n",
    /* 51 */ "2655-051 The ManagementServer resource entry could not be created on node %1$s.\n",
    /* 52 */ "2655-052 Failed to remove ManagementServer resource entry on node %1$s.\n",
    /* 53 */
    "2655-053 The SelectStr attribute can be specified for a node group only if the "
    "ValidateNodes attribute is set to 1.",
    /* 54 */ "2655-054 AddUnrecognizedNode attribute value should be 1 or 0.",
    /* 55 */ "2655-055 The valid values for AllowManageRequest attribute are 0 or 1.\n",
    /* 56 */
    "2655-056  The member name %1$s specified as part of the MemberList is not a valid node "
    "group.",
    /* 57 */
    "2655-057 Could not find a resource corresponding to this management server on the node.\n",
    /* 58 */
    "2655-058 The value provided to the RemoteShell attribute is not valid. Please provide a "
    "string that is not empty.",
    /* 59 */ "2655-059 SetupRemoteShell attribute value should be 1 or 0.",
    /* 60 */
    "2655-060 Unable to retrieve the hostname of the node or the management server name as "
    "known to the node.\n",
    /* 61 */ "2655-061 The remote shell could not be set up on node %1$s.\n",
    /* 62 */ "2655-062 The power status of node %1$s could not be determined.\n",
    /* 63 */ "2655-063 The partition or server status of node %1$s could not be determined.\n",
    /* 64 */ "2655-064 The node table could not be sent to the VIZ subsystem.\n",
    /* 65 */
    "2655-065 Registry Synchronization Delay value should be greater than 0 and less than 60.",
    /* 66 */ "2655-066 Heartbeat frequency value should be greater than 0 and less than 900.",
    /* 67 */ "2655-067 Heartbeat sensitivity value should be greater than 1 and less than 100.",
    /* 68 */ "2655-200 Bad or missing parameters to invocation of class action.\n",
    /* 69 */ "2655-201 Node was not authenticated - action ignored.\n",
    /* 70 */ "2655-202 Unable to update VIZ acl file.\n",
    /* 71 */ "2655-203 Unable to read the VIZ acl file.\n",
    /* 72 */ "2655-204 Memory allocation error while preparing action response.\n",
    /* 73 */ "2655-205 The node key could not be stored.\n",
    /* 74 */ "2655-206 The management server key could not be read.\n",
    /* 75 */ "2655-207 The key exchange with node %1$s failed.\n",
    /* 76 */ "2655-208 The outside command %1$s ended with status %2$d.\n",
    /* 77 */ "2655-209 The outside command %1$s could not be started.\n",
    /* 78 */ "2655-210 The request is not allowed on this node.\n",
    /* 79 */ "2655-211 The node %1$s did not answer within %2$d seconds.\n",
};

const char cu_badid_VIVID_set[] = "Bad message id for message set VIVID_set";

const char* messageText(int number) {
    if (number < 1 || number >= int(kMessageSlots)) return cu_badid_VIVID_set;
    return cu_mesgtbl_VIVID_set[number];
}

}  // namespace vivid
