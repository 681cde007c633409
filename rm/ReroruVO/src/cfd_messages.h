// The catalogue "Zyb.ReroruVO.cat" of the configuration resource manager:
// set 1, messages 2632-001 to 2632-112 (default texts in cfd_messages.cpp),
// and the system-log records with their set-9 descriptions.
#pragma once

#include "faultcap/faultcap.h"

inline constexpr int kCfdMessages = 112;
inline constexpr int kCfdSyslogRecords = 16;
inline constexpr const char* kCfdCatalogue = "Zyb.ReroruVO.cat";
inline constexpr int kCfdSet = 1;
// The daemon's version as its system-log records name it.
inline constexpr const char* kCfdVersion = "1.1";

extern "C" {
// Indexed by message number; 0 is reserved.
extern const char* const cu_mesgtbl_ReroruVO_set[kCfdMessages + 1];
extern const char cu_badid_ReroruVO_set[];
}

extern const fc_err_tbl_t fc_errtbl_ReroruVO[kCfdSyslogRecords];

// Rows of fc_errtbl_ReroruVO.
enum CfdSyslogRow : int {
    RERORUVO_STARTED_ST = 0,
    RERORUVO_STOPPED_ST = 1,
    RERORUVO_NOQUORUM_ER = 2,
    RERORUVO_PENDINGQUORUM_ER = 3,
    RERORUVO_HASQUORUM_ST = 4,
    RERORUVO_REBOOTOS_ER = 5,
    RERORUVO_HALTOS_ER = 6,
    RERORUVO_EXITCS_ER = 7,
    RERORUVO_EXIT_CONFIG_ST = 8,
    RERORUVO_EXIT_COMMIT_ER = 9,
    RERORUVO_EXIT_GS_ER = 10,
    RERORUVO_MERGE_ST = 11,
    RERORUVO_ONLINE_ST = 12,
    RERORUVO_OFFLINE_ST = 13,
    RERORUVO_OFFLINEFAILED_ER = 14,
    RERORUVO_ONLINEFAILED_ER = 15
};

// Message numbers raised by the daemon's spine.
enum CfdMessage : int {
    kMsgClassUnknown = 3,      // 2632-003 class name %1$s
    kMsgSubsystemWait = 4,     // 2632-004 subsystem %1$s, state %2$s, %3$d seconds
    kMsgGoingOffline = 69,     // 2632-069
    kMsgJoinFailed = 70,       // 2632-070 the return code's name
    kMsgDirectoryOwned = 108,  // 2632-108 the id, the domain that owns its directory
    kMsgRejectedBusy = 110,    // 2632-110
    kMsgRejectedUpdate = 111   // 2632-111
};

// Message numbers raised by the topology update.
enum CfdTopologyMessage : int {
    kMsgTopologyBadValue = 30,     // 2632-030 the attribute's name
    kMsgNetworkPartition = 57,     // 2632-057
    kMsgTopologyBuildFailed = 58,  // 2632-058 the exit status, the error output
};

// What start-up writes to standard error when an exception ends it.
inline constexpr const char* kStartFailedText =
    "Cannot start resource manager %s due to exception %s, see trace file\n";
inline constexpr const char* kStartErrorCodeText = "error code = %d\n";
inline constexpr const char* kStartMessageText = "  Message=%s\n";

// The system-log line of a host key a domain creation trusted: the node
// it was read from, its length and its fingerprint.
inline constexpr const char* kTrustedKeyLogText =
    "peerdomd: host key of node %s trusted (%u bytes, fingerprint %016llx)";

// The default text of message `number`, the bad-id text outside 1 to 112.
const char* cfdMessageText(int number);
