// The texts of "Zyb.ReroruVO.cat": set 1 (2632-001 .. 2632-112), the default
// texts every error of the daemon carries, and the system-log records with
// their set-9 descriptions and detail fields.  Catalogue texts are used only
// when their conversions agree with these.
#include "cfd_messages.h"

extern "C" {

const char* const cu_mesgtbl_ReroruVO_set[kCfdMessages + 1] = {
    "Reserved: DO NOT USE!",
    /*   1 */ "2632-001 Attribute \"%1$s\" cannot be specified when defining a new resource.\n",
    /*   2 */ "2632-002 Attribute %1$s appears in request more than once.\n",
    /*   3 */ "2632-003 Class name %1$s is not recognized by this resource manager.\n",
    /*   4 */ "2632-004 The subsystem %1$s did not reach the %2$s state within %3$d seconds.\n",
    /*   5 */ "2632-005 Attribute \"%1$s\" must be specified when defining a new resource.\n",
    /*   6 */ "2632-006 Domain name \"%1$s\" is already defined.\n",
    /*   7 */
    "2632-007 The specified domain name is not valid. The name cannot be the word 'IW' or contain "
    "the character '/'.\n",
    /*   8 */ "2632-008 The specified domain name is too long.\n",
    /*   9 */ "2632-009 Internal error, buffer is too small to hold /var/qv/cfg/clusters.\n",
    /*  10 */ "2632-010 Input to a class action is not valid.\n",
    /*  11 */ "2632-011 Port %1$d is in use.\n",
    /*  12 */ "2632-012 Operation is not available since node is not online in a domain.\n",
    /*  13 */ "2632-013 (unused)",
    /*  14 */
    "2632-014 The value specified for %1$s is not valid. Valid range is between 1024 and 65000.",
    /*  15 */ "2632-015 (unused)",
    /*  16 */ "2632-016 (unused)",
    /*  17 */
    "2632-017 The domain definition cannot be removed from node %1$s by the RemoveConfig action "
    "while the domain is not offline.\n",
    /*  18 */ "2632-018 (unused)",
    /*  19 */ "2632-019 (unused)",
    /*  20 */
    "2632-020 The online operation cannot be performed because the node is already online in "
    "domain %1$s\n",
    /*  21 */
    "2632-021 The operation cannot be performed because another online or offline operation is in "
    "progress.\n",
    /*  22 */ "2632-022 Input to action \"PropagateConfig\" is not valid.\n",
    /*  23 */ "2632-023 The specified domain does not exist.\n",
    /*  24 */
    "2632-024 The following error was returned from the VIZ subsystem while attempting to contact "
    "node %1$s during a start domain operation.:\n %2$s\n",
    /*  25 */
    "2632-025 A response was received from a \"PropagateConfig\" action for node %1$s that does "
    "not have a valid format.",
    /*  26 */ "2632-026 Operation is not available since the node %1$s is not offline.\n",
    /*  27 */
    "2632-027 The request to bring the node online in domain %1$s cannot be completed due to its "
    "configuration being down level and attempts to synchronize it with other nodes have failed.\n",
    /*  28 */
    "2632-028 The communication group cannot be defined because there is an existing communication "
    "group with name \"%1$s\".\n",
    /*  29 */
    "2632-029 The communication group \"%1$s\" cannot be removed since it is still referenced by "
    "one or more network or serial interfaces.\n",
    /*  30 */ "2632-030 Attribute \"%1$s\" has an invalid or out of range data value.\n",
    /*  31 */ "2632-031 The communication group \"%1$s\" is undefined.\n",
    /*  32 */
    "2632-032 The communication group \"%1$s\" can not be assigned to the network interface, "
    "because another network interface from the same node already belongs to \"%1$s\" .\n",
    /*  33 */
    "2632-033 The node is offline in the domain %1$s. Force option must be specified to remove the "
    "domain definition from the offline node.\n",
    /*  34 */ "2632-034 (unused)",
    /*  35 */ "2632-035 (unused)",
    /*  36 */ "2632-036 (unused)",
    /*  37 */ "2632-037 The NIM path \"%1$s\" is undefined or not accessible.\n",
    /*  38 */ "2632-038 The NIM path \"%1$s\" is not executable by the user.\n",
    /*  39 */
    "2632-039 The domain %1$s cannot be removed. The domain may be in a transition pending state, "
    "or was just be removed by another command.\n",
    /*  40 */ "2632-040 Node %1$s cannot be pinged and is therefore not reachable.",
    /*  41 */ "2632-041 One or more node names must be specified when defining a new domain.\n",
    /*  42 */ "2632-042 The file %1$s does not have a valid format.\n",
    /*  43 */ "2632-043 The string \"%1$s\" could not be resolved into an IP address or name.\n",
    /*  44 */
    "2632-044 The domain cannot be created due to the following errors that were detected while "
    "harvesting information from the target nodes:\n",
    /*  45 */
    "2632-045 The domain cannot be created due to the following errors that were detected while "
    "placing the domain configuration on the target nodes:\n",
    /*  46 */
    "2632-046 The domain cannot be brought online because its configuration could not be brought "
    "up to date with the following nodes:\n",
    /*  47 */
    "2632-047 The domain is being brought online, but the following problems were detected while "
    "its configuration was brought up to date:\n",
    /*  48 */
    "2632-048 The following problems were detected while the other nodes of the domain were "
    "started:\n",
    /*  49 */
    "2632-049 The value %1$d of the end criterion of the online operation is not valid.\n",
    /*  50 */
    "2632-050 The target node cannot be brought online because it is online in another domain.",
    /*  51 */ "%1$s",
    /*  52 */ "2632-052 (unused)",
    /*  53 */ "2632-053 (unused)",
    /*  54 */
    "2632-054 The requested operation failed due to the rejection from the resource class "
    "%1$s.\nMessage returned from the resource class: %2$s.\n",
    /*  55 */
    "2632-055 The requested operation failed because a subsystem that required configuration "
    "coordination returned an invalid response code %1$d.\n",
    /*  56 */
    "2632-056 The following error was returned from the VIZ subsystem while the resource classes "
    "taking part in configuration coordination were queried: %1$s\n",
    /*  57 */
    "2632-057 The requested configuration change is not allowed since it will result in network "
    "partition(s) that will prevent some nodes from being brought online.\n",
    /*  58 */
    "2632-058 An exit code of %1$d was returned from the command that builds the configuration "
    "file for topology services. The error output from this command is: %2$s",
    /*  59 */
    "2632-059 The following problems were detected while successfully creating the domain. Nodes "
    "that could not be harvested will not be included in the new domain.\n",
    /*  60 */ "2632-060 (unused)",
    /*  61 */ "2632-061 (unused)",
    /*  62 */ "2632-062 The input to the internal action %1$s is not valid.\n",
    /*  63 */
    "2632-063 An exit code of %1$d was returned from the command that builds the configuration "
    "file for the Resource Monitoring and Control subsystem. The error output from this command "
    "is: %2$s",
    /*  64 */
    "2632-064 The specified value of the force option is not valid or has the wrong data type.\n",
    /*  65 */ "2632-065 The specified list of node numbers is not valid.\n",
    /*  66 */
    "2632-066 The specified list of node numbers contains out of range values or duplicate "
    "values.\n",
    /*  67 */
    "2632-067 This node is a duplicate of node %1$s and will not be included in the domain "
    "definition.\n",
    /*  68 */
    "2632-068 This node has the same internal identifier as %1$s and cannot be included in the "
    "domain definition.\n",
    /*  69 */
    "2632-069 The operation cannot be completed because the node is going offline or is already "
    "offline.\n",
    /*  70 */
    "2632-070 The operation cannot be completed because an error %1$s occurred when the node was "
    "joining to the domain.\n",
    /*  71 */
    "2632-071 The node cannot be added to the domain because the version of Telk on the node is "
    "earlier than the version that is active in the domain.\n",
    /*  72 */
    "2632-072 The operation cannot be performed because a majority of nodes or configuration "
    "daemons is not currently active in the domain.\n",
    /*  73 */ "2632-073 The specified node number is not valid or is in use.\n",
    /*  74 */
    "2632-074 The following problems were detected while successfully adding nodes to the domain. "
    "Nodes that could not be harvested were not added to the domain.\n",
    /*  75 */
    "2632-075 This node has a duplicate IP address (%1$s) with node %2$s. The duplicate address "
    "will not be used. Correct the network configuration on one of the nodes or use -c option to "
    "perform the operation.\n",
    /*  76 */
    "2632-076 This node has a duplicate IP address (%1$s) which will not be used. The duplicate "
    "address will not be used. Correct the network configuration on one of the nodes or use -c "
    "option to perform the operation.\n",
    /*  77 */
    "2632-077 The following problems were detected while adding nodes to the domain. As a result, "
    "no nodes will be added to the domain.\n",
    /*  78 */
    "2632-078 The following error was returned from the VIZ subsystem while attempting update the "
    "IP configuration:\n %1$s\n",
    /*  79 */
    "2632-079 This node is already defined to a cluster that is not compatible with a Peer Domain "
    "so it will not be included in the cluster definition.\n",
    /*  80 */ "2632-080 (unused)",
    /*  81 */
    "2632-081 The installed version of Telk on the node is older than the active version in the "
    "cluster.\n",
    /*  82 */
    "2632-082 An operation to complete the migration to a new version of Telk is already "
    "running.\n",
    /*  83 */
    "2632-083 The minimum version in the cluster is the same as the active version so there is no "
    "migration to complete.\n",
    /*  84 */
    "2632-084 The request to bring the domain online using the local configuration cannot be "
    "completed since the indicated node is already online with a different configuration version.",
    /*  85 */
    "2632-085 The ownership of tie breaker must be set to either 0(Deny ownership) or 1(Grant "
    "ownership).\n",
    /*  86 */
    "2632-086 The operation to specify ownership of the tie breaker device cannot be performed "
    "since the current tie breaker is not of type \"Operator\".\n",
    /*  87 */
    "2632-087 The operation to specify ownership of the tie breaker device cannot be performed "
    "when the domain is not in a tie situation.\n",
    /*  88 */ "2632-088 The specified tie breaker \"%1$s\" is not valid or is unavailable.\n",
    /*  89 */ "2632-089 The value specified for the OpQuorumOverride attribute is not valid.\n",
    /*  90 */ "2632-090 The value specified for the CritRsrcProtMethod attribute is not valid.\n",
    /*  91 */ "2632-091 The predefined tie breaker \"%1$s\" cannot be removed.\n",
    /*  92 */ "2632-092 The active tie breaker cannot be removed.\n",
    /*  93 */ "2632-093 The tie breaker type \"%1$s\" is not supported.\n",
    /*  94 */ "2632-094 The tie breaker type does not support a heartbeat.\n",
    /*  95 */ "2632-095 The value specified for %1$s is not valid. The maximum value is %2$d.\n",
    /*  96 */ "2632-096 The active tie breaker cannot be changed.\n",
    /*  97 */ "2632-097 The tie breaker name \"%1$s\" is already in use.\n",
    /*  98 */
    "2632-098 The node \"%1$s\" named in the node information of the tie breaker is not defined in "
    "the domain.\n",
    /*  99 */ "2632-099 The node is not network accessible.",
    /* 100 */ "2632-100 The node is network accessible but the subsystems on it cannot be reached.",
    /* 101 */
    "2632-101 The communication group cannot be defined because the name specified is reserved for "
    "internal use.",
    /* 102 */
    "2632-102 The following error was returned from the VIZ subsystem while attempting to retrieve "
    "the state from node %1$s of another domain during the process of merging two sub-domains: "
    "%2$s",
    /* 103 */
    "2632-103 The operation cannot be completed because it requires Telk version %1$s but only "
    "version %2$s is active in the domain.\n",
    /* 104 */
    "2632-104 An exit code of %1$d was returned from the command that defines or undefines the "
    "topology services subsystem. The error output from this command is: %2$s",
    /* 105 */
    "2632-105 An exit code of %1$d was returned from the command that defines or undefines the "
    "group services subsystem. The error output from this command is: %2$s",
    /* 106 */
    "2632-106 The address of the SCSI device is not complete: device information \"%1$s\", node "
    "information \"%2$s\".\n",
    /* 107 */ "2632-107 Memory for the tie breaker module could not be allocated.\n",
    /* 108 */
    "2632-108 The directory of the domain with the identifier %1$s cannot be replaced because it "
    "belongs to the domain %2$s.\n",
    /* 109 */ "2632-109 (unused)",
    /* 110 */
    "2632-110 The operation was rejected by one or more nodes, probably because one or more "
    "resources are online or there was an error encountered in determining if any resources are "
    "online.\n",
    /* 111 */
    "2632-111 The operation was rejected by one or more nodes because the updates could not be "
    "applied.\n",
    /* 112 */
    "2632-112 The topology services subsystem did not take the request to protect critical "
    "resources; the result is %1$d.\n",
};

const char cu_badid_ReroruVO_set[] = "Bad message id for message set ReroruVO_set";

}  // extern "C"

namespace {

// Detail data of the records (length, set-9 label message, label, form).
const fc_err_detail_t kConfigDetail[] = {
    {8, 9, 14, "Domain Configuration Version", FC_ERROR_DETAIL_HEX},
    {8, 9, 15, "Node Configuration Version", FC_ERROR_DETAIL_HEX},
};
// An error object as packErrorDetail lays it out in 100 bytes: 4 + 20 + 2 +
// 2 and the inserts in the remaining 72.
const fc_err_detail_t kErrorDetail[] = {
    {4, 9, 9, "Error Code", FC_ERROR_DETAIL_HEX},
    {20, 9, 10, "Message Catalog Name", FC_ERROR_DETAIL_ALPHA},
    {2, 9, 11, "Message Set", FC_ERROR_DETAIL_DEC},
    {2, 9, 12, "Message Identifier", FC_ERROR_DETAIL_DEC},
    {72, 9, 13, "Message Inserts", FC_ERROR_DETAIL_HEX},
};
const fc_err_detail_t kDomainDetail[] = {
    {80, 9, 8, "Peer Domain Name", FC_ERROR_DETAIL_ALPHA},
};

#define CFD_DETAIL(table) static_cast<int>(sizeof(table) / sizeof(table[0])), table

}  // namespace

// Template ids: the CRC-32 of each label, as the template compiler gives
// them.
const fc_err_tbl_t fc_errtbl_ReroruVO[kCfdSyslogRecords] = {
    {0xB0BD5AB0, "RERORUVO_STARTED_ST", 9, 1, "Zyb.ReroruVO daemon has started. ", 0, nullptr},
    {0xA9391BBD, "RERORUVO_STOPPED_ST", 9, 3, "Zyb.ReroruVO daemon has been stopped.", 0, nullptr},
    {0x06C6687D, "RERORUVO_NOQUORUM_ER", 9, 16,
     "The operational quorum state of the active peer domain has changed to NO_QUORUM. \n"
     "This indicates that recovery of cluster resources can no longer occur and that \n"
     "the node may be rebooted or halted in order to ensure that critical resources \n"
     "are released so that they can be recovered by another sub-domain that may have \n"
     "operational quorum.",
     0, nullptr},
    {0xE35F7189, "RERORUVO_PENDINGQUORUM_ER", 9, 17,
     "The operational quorum state of the active peer domain has changed to PENDING_QUORUM. \n"
     "This state usually indicates that exactly half of the nodes that are defined in the \n"
     "peer domain are online.  In this state cluster resources cannot be recovered although \n"
     "none will be stopped explicitly.",
     0, nullptr},
    {0x20B90ABB, "RERORUVO_HASQUORUM_ST", 9, 18,
     "The operational quorum state of the active peer domain has changed to HAS_QUORUM. \n"
     "In this state, cluster resources may be recovered and controlled as needed by \n"
     "management applications.",
     0, nullptr},
    {0x81F1B17D, "RERORUVO_REBOOTOS_ER", 9, 26,
     "The operating system is being rebooted to ensure that critical resources are \n"
     "stopped so that another sub-domain that has operational quorum may recover \n"
     "these resources without causing corruption or conflict.",
     0, nullptr},
    {0x7AF3AB3A, "RERORUVO_HALTOS_ER", 9, 27,
     "The operating system is being halted to ensure that critical resources are \n"
     "stopped so that another sub-domain that has operational quroum may recover \n"
     "these resources. without causing corruption or conflict.",
     0, nullptr},
    {0x7F80A4CB, "RERORUVO_EXITCS_ER", 9, 28,
     "The cluster software will be forced to recycle the node through an offline/online \n"
     "transition to recover from an error.  Note that this will not guarantee that critical \n"
     "cluster resources are stopped and therefore does not prevent corruption or conflict \n"
     "if another sub-domain attempts to recover these resources.",
     0, nullptr},
    {0x6D85703C, "RERORUVO_EXIT_CONFIG_ST", 9, 34,
     "The peer domain configuration manager daemon (peerdomd) is exiting due \n"
     "to the local node's configuration version being different from that of the \n"
     "active domain. The daemon will be restarted automatically and the configuration \n"
     "of the local node will be synchronized with the domain.",
     CFD_DETAIL(kConfigDetail)},
    {0x81FD72F1, "RERORUVO_EXIT_COMMIT_ER", 9, 36,
     "A configuration change was applied but could not be commited so the node \n"
     "will be taken offline and back online.  During the online processing the \n"
     "configuration will be synchronized if the problem as been cleared.",
     CFD_DETAIL(kErrorDetail)},
    {0xE43EAAE3, "RERORUVO_EXIT_GS_ER", 9, 39,
     "The peer domain configuration manager daemon (peerdomd) is exiting due to \n"
     "the Group Services subsystem terminating.  The configuration manager daemon will \n"
     "restart automatically, synchronize the nodes configuration with the domain and \n"
     "rejoin the domain if possible.",
     0, nullptr},
    {0x940A30CF, "RERORUVO_MERGE_ST", 9, 43,
     "The sub-domain containing the local node is being dissolved because another \n"
     "sub-domain has been detected that takes precedence over it.  Group services \n"
     "will be ended on each node of the local sub-domain which will cause the \n"
     "configuration manager daemon (peerdomd) to force the node offline and \n"
     "then bring it back online in the surviving domain.",
     0, nullptr},
    {0xC513F40B, "RERORUVO_ONLINE_ST", 9, 46,
     "The node is online in the domain indicated in the detail data.", CFD_DETAIL(kDomainDetail)},
    {0x4219F89A, "RERORUVO_OFFLINE_ST", 9, 53, "The node is offline.", 0, nullptr},
    {0x80F4C182, "RERORUVO_OFFLINEFAILED_ER", 9, 57,
     "An error was encountered while the node was being taken offline.  The \n"
     "configuration manager daemon (peerdomd) will exit and restart in an \n"
     "attempt to recover form this error.",
     CFD_DETAIL(kErrorDetail)},
    {0x18F90404, "RERORUVO_ONLINEFAILED_ER", 9, 50,
     "An error was encountered while the node was being brought online.  The \n"
     "configuration manager daemon (peerdomd) will attempt to return \n"
     "the node to an offline state.",
     CFD_DETAIL(kErrorDetail)},
};

const char* cfdMessageText(int number) {
    return number >= 1 && number <= kCfdMessages ? cu_mesgtbl_ReroruVO_set[number]
                                                 : cu_badid_ReroruVO_set;
}
