// Every text the hub writes: the default texts of its message set 3 of
// "qv_viz.cat" and its 22 error-log templates.  The texts are in
// mcd_messages.cpp and nowhere else.
#pragma once

#include "faultcap/faultcap.h"

inline constexpr const char kCatalogue[] = "qv_viz.cat";
inline constexpr int kMsgSet = 3;
inline constexpr int kLastMsg = 189;

// The default text of message `number` of set 3; the bad-id text for 0 and
// numbers above 189.
const char* monitord_default_msg(int number);

// Status and description messages named by the parts that print them.
enum StatusMsg : int {
    MSG_TRACE_FLAGS = 1,
    MSG_CDB_LOCAL = 3,
    MSG_STARTED_ON = 5,
    MSG_RUNNING = 6,
    MSG_GROUP_STATE = 14,
    MSG_LOCAL_CLIENTS = 15,
    MSG_CLIENT_HEADER = 16,
    MSG_REMOTE_CLIENTS = 17,
    MSG_PEERS = 18,
    MSG_PEER_HEADER = 19,
    MSG_RMS = 20,
    MSG_RM_HEADER = 21,
    MSG_HIGHEST_FD = 24,
    MSG_COUNTERS = 26,
    MSG_UTIL_INTERVAL = 27,
    MSG_UTIL_USER = 28,
    MSG_UTIL_SYSTEM = 29,
    MSG_UTIL_BOTH = 30,
    MSG_UTIL_TOTAL = 31,
    MSG_DATA_SIZE = 32,
    MSG_SYSCALL = 35,   // 2610-202
    MSG_DIRCALL = 41,   // 2610-208
    MSG_LOADCALL = 42,  // 2610-209
    MSG_PD_STATUS = 163,
    MSG_GS_CONNECTED = 166,
    MSG_GS_NOT_CONNECTED = 167,
    MSG_PD_MEMBER = 168,
    MSG_PD_NOT_MEMBER = 169,
    MSG_PD_COUNT = 170,
    MSG_DD_MCP = 171,
    MSG_DD_ALSO_MN = 172,
    MSG_DD_COUNT = 173,
    MSG_MN = 174,
    MSG_MN_MCP_COUNT = 175,
    MSG_COMM_ENABLED = 176,
    MSG_COMM_NOT_ENABLED = 177,
    MSG_NODEIDS_DISPLAY = 178,
    MSG_NODEIDS_DESC = 179,
    MSG_NODENAMES_DISPLAY = 180,
    MSG_NODENAMES_DESC = 181,
};

// Error templates, by index into fc_errtbl_monitord.
enum Template : int {
    TMPL_STARTED = 0,
    TMPL_STOPPED = 1,
    TMPL_LOG_CHANGED = 2,
    TMPL_BAD_ARG = 3,
    TMPL_INTERNAL = 4,
    TMPL_BAD_USER = 5,
    TMPL_SYSCALL = 6,
    TMPL_NO_CDB = 7,
    TMPL_BAD_CDB = 8,
    TMPL_NO_CDB_VERS = 9,
    TMPL_BAD_RMDEF = 10,
    TMPL_NO_DEFAULT_LOG = 11,
    TMPL_NO_RUN_DIR = 12,
    TMPL_NO_LOCK_FILE = 13,
    TMPL_RM_START = 14,
    TMPL_SHM_KEY_FILE = 15,
    TMPL_SHM_DUMP_FILE = 16,
    TMPL_SHM_DAMAGED = 17,
    TMPL_NO_MSG_TRACE = 18,
    TMPL_TRACE_ERROR = 19,
    TMPL_NO_PORT = 20,
    TMPL_GS_UNRESPONSIVE = 21,
    TMPL_COUNT = 22,
};

extern const fc_err_tbl_t fc_errtbl_monitord[TMPL_COUNT];

// Answers to the controller's requests.
extern const char kReqNeedsArg[];      // "%s: the -a flag must be specified ..."
extern const char kReqBadTraceFlag[];  // "%s: the \"%s\" trace flag is invalid\n"
extern const char kReqBadPolicy[];     // "%s: the \"%s\" message policy is invalid\n"
// The ACL reader's messages (file path, then line number or errno).
extern const char* const acl_err_msgs[10];
extern const char kAclRefreshFailed[];  // two lines of a failed ACL refresh
extern const char kAclRefreshSeeLog[];
