// Every text the packet test-script interpreter writes to its output file
// and to the daemon log, but the "... OK" lines of the request keywords,
// which stand in the request table beside their keywords.
#pragma once

namespace pkttbl_text {

// Files, in the log directory.
constexpr const char* DIR = "/var/vyt/log/";
constexpr const char* TESTFILE = "vnmtest.in";
constexpr const char* OUTFILE = "vnmtest.out";
constexpr const char* ROUTEFILE = "vnmtest.routes.in";
constexpr const char* PATHFILE = "vnmtest.paths.in";

// The run.
constexpr const char* START = ">>> PktTbl starting command execution <<<";
constexpr const char* FINISH = ">>> PktTbl finished command execution <<<";
constexpr const char* OPERATION = "Operation: ";
constexpr const char* NOT_VALID_HEAD = "SYS_TASK: PktTbl: ";
constexpr const char* NOT_VALID_TAIL = " Is not a valid command to execute!";
constexpr const char* EXECUTING = "SYS_TASK: PktTbl is executing command ";
constexpr const char* TIMES = " times";
constexpr const char* WILL_STOP = "SYS_TASK: PktTbl will stop running command and close ";
constexpr const char* SEPARATOR =
    "--------------------------------------------------------------------------";
constexpr const char* NEEDS = " needs ";
constexpr const char* ARGUMENTS = " arguments";
constexpr const char* SMASK_NEEDS = "SMASK needs 4 or 6 arguments";

// The reply wait.
constexpr const char* TIMEOUT = "SYS_TASK: TIMEOUT! No reply message in 30 seconds.";
constexpr const char* EXIT_SEEN = "SYS_TASK: Received an EXIT message, PKTTBL will exit.";
constexpr const char* ERROR_RC = "SYS_TASK: Received an error returncode = ";
constexpr const char* UNEXPECTED =
    "SYS_TASK: Received an unexpected reply.  Stop command processing.";

// Control keywords.
constexpr const char* ARGS_SIZE = "args.size = ";
constexpr const char* CHIP_SET = "Chip set to ";
constexpr const char* CHIP_ZERO = "Chip is zero";
constexpr const char* FRAME = "Frame - ";
constexpr const char* CAGE = " Cage - ";
constexpr const char* SLEEP = "Sleep ";
constexpr const char* SECONDS = "seconds";
constexpr const char* LOOPS = "Loops iterations in now set at ";
constexpr const char* EXITING = "EXITING the VNM Daemon";
constexpr const char* STOPPING = "STOP commands, but keep VNM Daemon running.";
constexpr const char* REQUEUE = "ReQueue q#";
constexpr const char* REQUEUE_TYPE = " msgtype ";
constexpr const char* QUEUE_REFUSED = "QUEUE refuses queue id ";
constexpr const char* QUEUE_ALLOWED = " (1 to 6 or 8)";

// Simulated alerts.
constexpr const char* SWATTN = "SwAttn chip";
constexpr const char* SWATTN_FECR = "fecr";
constexpr const char* SWATTN_REG = " reg # ";
constexpr const char* CSPINFO = " cspinfo ";
constexpr const char* PRD_VNM = " PRD-VNM ";
constexpr const char* SMAVNM = "SMA Error for VNM - Sma";
constexpr const char* SMACSP = "SMA Error Handled by CSP - Sma";
constexpr const char* NONSMA = "Non-SMA Recovered - Sma";
constexpr const char* SMASTOP = "Non-SMA Checkstop - Sma";
constexpr const char* CHKSTOP = "Non-SMA Checkstop w/ sma NOT implicated - Sma";
constexpr const char* MPFATAL = "Non-SMA Recoverable w/ Mp-Fatal - Sma";

// Reports of the request keywords.
constexpr const char* JTAG_DECODING = "Sys_Task is decoding a JTag read reply: ";
constexpr const char* BPA_FRAME_HEAD = "BPA Get Frame Number thru vport ";
constexpr const char* BPA_FRAME_TAIL = " OK";
constexpr const char* EPROM_DATA = "EPROM DATA - ";
constexpr const char* CEC_NAME = "CEC Name ";
constexpr const char* MACHINE = "Machine ";
constexpr const char* SERIAL = ", S/N ";
constexpr const char* LOCATION_CODE = "Location Code ";
constexpr const char* TOPEN_ARGS = "TOPEN args. fileid=";
constexpr const char* TWRITE_ARGS = "TWRITE args. fileid=";
constexpr const char* ARG_OFFSET = " offset=";
constexpr const char* ARG_SIZE = " size=";
constexpr const char* DATA_SIZE = "Data: size=";
constexpr const char* DATA_DASH = " - ";
constexpr const char* HEX = "0x";
constexpr const char* ROUTE_SUBTABLE = "Route subtable=";
constexpr const char* CANNOT_OPEN = "Cannot open ";
constexpr const char* SAW_A = "Saw a ";
constexpr const char* FUDGE = " fudge=";
constexpr const char* NEW_OFFSET = " new offset=";
constexpr const char* FIRST_ROUTE = "First route=0x";
constexpr const char* FIRST_PATH = "First path=0x";
constexpr const char* NUM_ROUTES = "Number of routes=";
constexpr const char* NUM_PATHS = "Number of paths=";
constexpr const char* WORDS_DROPPED = "Table buffer full (1024 bytes), words dropped=";
constexpr const char* SIZE_CUT = "Table write size cut to 1024 from ";
constexpr const char* NOT_ROUTE_PATH = "Not Route or Path. id=";
constexpr const char* REAL_OFFSET = "Real Offset=";
constexpr const char* SCOM_DATA = "SCOM Data: ";
constexpr const char* EVENT_NOTE = "Event Notification : ";
constexpr const char* HANDLER_MASK = " Handler Mask : ";
constexpr const char* TABLE_GOOD = "CSP Table return code good, see VNM_Init.log for data";
constexpr const char* CSP_RAW_SIZE = "CSP Raw packet size ";
constexpr const char* NOT_BUILT = " is not available in this daemon";

}  // namespace pkttbl_text
