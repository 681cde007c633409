// Every fixed text that the switch manager's runtime writes into its log.
#pragma once

namespace vnm_text {

// Line prefixes of the daemon log.
constexpr const char* TRACE_PREFIX = "TRACE: ";
constexpr const char* LOG_PREFIX = "LOG: ";
constexpr const char* ERROR_PREFIX = "ERROR: ";
constexpr const char* FATAL_PREFIX = "FATAL: ";
constexpr const char* FATAL_ERRNO = "errno = ";
constexpr const char* FATAL_SEP = ".  ";
constexpr const char* MSG_PREFIX = "MSG: ***** ";

// Process globals.
constexpr const char* STARTUP_SIG = "int VNM_Glob::startup ()";
constexpr const char* LOG_NOT_OPEN = "Unable to open trace file VNM_Comm.log";
constexpr const char* LOG_STARTING = "Starting tracing to VNM_Comm.log @ ";
constexpr const char* PIPE_FAILED = "Error Opening the pipe for VNM_Ext";
constexpr const char* NO_HOSTNAME = "Could not get the hostname of this machine";
constexpr const char* NO_CONFIG = "Failed to open PYM CONFIGURATION FILE, using defaults";
constexpr const char* VALUES_TIMEOUT = "XferLib::XFER_TIMEOUT = ";
constexpr const char* VALUES_BUSY = "  XferLib::BUSY_DELAY = ";
constexpr const char* KEY_APP_TIMEOUT = "PYM_APP_TIMEOUT";
constexpr const char* KEY_MSG_TIMEOUT = "CSP_MESSAGE_TIMEOUT";

constexpr const char* DUMP_GLOB = "VNM_Glob - IP Addr ";
constexpr const char* DUMP_HOST = ", host ";
constexpr const char* DUMP_SNM = "is SNM ";
constexpr const char* DUMP_REGLIST = "REGLIST: -> Registration List <-";
constexpr const char* DUMP_VNM = "\tVNM ";
constexpr const char* DUMP_IP = ": ip ";
constexpr const char* DUMP_SECS = ", start secs ";
constexpr const char* DUMP_USECS = " usecs ";

// Packet dumps.
constexpr const char* XFER_HEAD = "XFER: ===== ";
constexpr const char* XFER_REQUEST = "Dump Request ";
constexpr const char* XFER_BCAST_OK = "Dump Broadcast Accepted ";
constexpr const char* XFER_BCAST_NO = "Dump Broadcast Rejected ";
constexpr const char* XFER_SENT = "Packet Sent ====\n";
constexpr const char* XFER_RECEIVED = "Packet Received ====\n";
constexpr const char* XFER_MSGLINE = "\tXFERMSG ";
constexpr const char* TRACE_VERSION_TEXT = "v1";
constexpr const char* TRACE_VERSION_PACKET = "Packet";
constexpr const char* TRACE_VERSION_MSG = "MSG";

// Task message queues.
constexpr const char* GETMSG_FATAL = "MSGQ::GetMsg Fatal Error with errno = ";
constexpr const char* GETREPLY_FATAL = "MSGQ::GetReply had a fatal error errno = ";
constexpr const char* GETASYNC_FATAL = "MSGQ::GetAsync had a fatal error errno = ";
constexpr const char* GETRPC_FATAL = "MSGQ::GetRPC had a fatal error errno = ";
constexpr const char* GETSEQ = "GetSeq ";
constexpr const char* GETSEQ_FOUND = " - found a MSG with seq#";
constexpr const char* GETSEQ_MISSING_A = " - seq# ";
constexpr const char* GETSEQ_MISSING_B = " not found";
constexpr const char* GETTIME = "MSGQ::GetTime Timeout for seq#";
constexpr const char* GETTID = "MSGQ::GetTid return TID ";
constexpr const char* GETTID_TSEQ = " tseq ";
constexpr const char* MSGQ_STATE = "-> MSGQ State <-";

// Serial send selection.
constexpr const char* SERIAL_SIG = "int MSGtbl::GetSerialMSG (MSG *&, int, int, timeval *)";
constexpr const char* SERIAL_SENDING = "MSGQ:GetSerialMSG SENDING ";
constexpr const char* SERIAL_FRAME = " to frame ";
constexpr const char* SERIAL_CAGE = " cage ";
constexpr const char* SERIAL_FATAL = "MSGQtbl::GetSerialMSG had a fatal error errno = ";

// Message dumps.
constexpr const char* DUMP_RULE = " : --------------------------------------------";
constexpr const char* BPA_DUMP_START =
    "BPA MSG DUMP START: --------------------------------------------\n";
constexpr const char* DCA_DUMP_START =
    "DCA MSG DUMP START: --------------------------------------------\n";
constexpr const char* CSP_DUMP_START =
    "CSP MSG DUMP START: --------------------------------------------\n";
constexpr const char* CSP2_DUMP_START =
    "CSP LARGE MSG DUMP START: ---------------------------------------\n";
constexpr const char* DCA_ASYNC_DUMP_START =
    "DCA ASYNC MSG DUMP START: --------------------------------------------\n";
constexpr const char* DCA_ASYNC_NOTE =
    "NOTE: Xferlib strips off 7A & bpa seq when it creates a DCA_ASYNC_MSG";
constexpr const char* DCA_ASYNC_DUMP_END =
    "DCA ASYNC END : --------------------------------------------";
constexpr const char* CSP_ASYNC_DUMP_START =
    "CSP ASYNC MSG DUMP START: --------------------------------------------\n";
constexpr const char* CSP_ASYNC_DUMP_END =
    "CSP ASYNC END : --------------------------------------------";
constexpr const char* FRU_LIST_FRAME = "FRU list for frame ";

// Message factory.
constexpr const char* NEWMSG_SIG = "MSG *NewMSG (unsigned char)";

// Request library.
constexpr const char* QUEUE_REQUESTS_SIG = "void PktLib::QueueRequests (int)";
constexpr const char* QUEUE_TRANSACTION_SIG = "int PktLib::QueueTransaction (int)";
constexpr const char* QUEUE_RPC_SIG = "int PktLib::QueueRPC (MSG *&, timeval *, int)";
constexpr const char* ABORT_SIG = "int PktLib::AbortTransaction (int)";
constexpr const char* GETMSG_SIG = "int PktLib::GetMsg (MSG *&, timeval *)";
constexpr const char* GETREPLY_SIG = "int PktLib::GetReply (MSG *&, timeval *)";
constexpr const char* GETASYNC_SIG = "int PktLib::GetAsync (MSG *&, timeval *)";
constexpr const char* REQUEUE_SIG = "int PktLib::ReQueueMsg (int, MSG *)";
constexpr const char* TID = " TID ";
constexpr const char* HAS_ITEMS = " has items ";
constexpr const char* RPC_SINGLE = " has items a single item for RPC";
constexpr const char* ABORT_INPUT = "PktLib:AbortTransaction INPUT TID";
constexpr const char* ABORT_OUTPUT = "PktLib:AbortTransaction OUTPUT TID";
constexpr const char* ABORT_TSEQ = " Tseq ";
constexpr const char* REQUEUE_FROM = " from ";
constexpr const char* REQUEUE_TO = "to";
constexpr const char* EXIT_A = "An VNM Exit message from qid ";
constexpr const char* EXIT_B = " is shutting down the vnm daemon.\n";
constexpr const char* EXIT_PIPE_FAILED = "Error writing to the external thread";
constexpr const char* TARGET_UNDERFLOW = "TargetTbl::DecQ without a matching IncQ for frame ";
constexpr const char* TARGET_UNDERFLOW_CAGE = " cage ";

// Vport and target tables.
constexpr const char* VPORT_DUMP_START = "VPORT: -> VPortTbl contents start <-\n";
constexpr const char* VPORT_DUMP_END = "--> VPortTbl contents end <--";
constexpr const char* TARGET_DUMP_START = "-> Target Table <-";
constexpr const char* NOT_ACCESSIBLE = "?? Not accessible ??";

}  // namespace vnm_text
