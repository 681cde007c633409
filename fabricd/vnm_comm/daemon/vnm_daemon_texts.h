// Every fixed text that the daemon's start-up, options, lock, dumps, scripts,
// its input task and its system and placeholder tasks write into the log or
// their files.
#pragma once

namespace vnm_text {

// Options, daemonising and the single-instance lock.
constexpr const char* GETOPTIONS_SIG = "int VNM_Comm::GetOptions (int, char **)";
constexpr const char* OPTION_LETTERS = "brvdescltmx";
constexpr const char* VERSION_HEAD = "fabricd - development release build date ";
constexpr const char* VERSION_OPTIONS = " startup options ";
constexpr const char* OPT_COMMONLY = "fabricd - Running only VNM_Comm for communication testing.";
constexpr const char* OPT_DAEMON = "Daemonize option selected";
constexpr const char* OPT_TOD = "TOD EC option de-selected";
constexpr const char* OPT_UNKNOWN = "Unknown option added to command line";
constexpr const char* DAEMON_FAILED = "failed to create a daemon! fabricd halted";
constexpr const char* MULTIPLE = "Multiple fabricds not allowed! fabricd halted";
constexpr const char* LOCK_PATH = "/var/vyt/log/vnmlock.lck";
constexpr const char* LOCK_PID_FORMAT = "fabricd pid = %5d";
constexpr const char* LOCK_OPEN_FAILED = "Error opening fabricd daemon lockfile. fabricd halted";
constexpr const char* LOCK_HELD = "Another instance of fabricd running! fabricd halted";
constexpr const char* LOCK_TAKEN = "fabricd daemon operation started with file lockout";

// System events.
constexpr const char* EVENT_NAME = "vnm.comm";
constexpr const char* EVENT_REFUSED = "Exception caught - could not write to the System Event Log.";
constexpr const char* EVENT_SHUTDOWN_TEXT = " fabricd normal shutdown";

// Hardware configuration dump and the test scripts.
constexpr const char* HWCFG_PATH = "/var/vyt/log/vnmhw.cfg";
// The scripts live beside the log: the working directory of a daemonised
// fabricd is not the place a caller started it from.
constexpr const char* SCRIPT_DIR = "/var/vyt/log/";
constexpr const char* HOST_SCRIPT_PREFIX = "vnmtest.";
constexpr const char* DEFAULT_SCRIPT = "vnmtest.in";
constexpr const char* SCRIPT_RESULT = "vnmtest.out";
constexpr const char* HW_HEAD = "List of 4GB switch hardware on ";
constexpr const char* HW_NONE = "NO hardware is attached to this Pym via serial ports.";
constexpr const char* HW_BPA_AT = "BPA at ";
constexpr const char* HW_CSP_AT = "CSP at ";
constexpr const char* HW_VPORT = "Vport ";
constexpr const char* HW_FRAME = " Frame ";
constexpr const char* HW_CAGE = " Cage ";
constexpr const char* HW_CODE = " Code ";
constexpr const char* HW_DEV_SWITCH = "\tDevice 4GB Switch";
constexpr const char* HW_DEV_IO = "\tDevice I/O       ";
constexpr const char* HW_DEV_CEC_H = "\tDevice CEC-H     ";
constexpr const char* HW_DEV_CEC_IH = "\tDevice CEC-IH    ";
constexpr const char* HW_DEV_ID = "\tDevice Id = ";
constexpr const char* HW_AT_CAGE = " at cage ";
constexpr const char* HW_CODE_LEVEL = " Code level ";
constexpr const char* HW_VNM_EVENT = "\tVNM Event ";
constexpr const char* HW_EVENT_NOTE = ", Event Note ";
constexpr const char* HW_POLL = ". Poll Freq ";
constexpr const char* HW_TIMEOUT = ", Timeout ";
constexpr const char* HW_CONNECT = ", Connect Status ";
constexpr const char* HW_SMA_DEVICE = "\tSma device number ";

constexpr const char* HS_HEAD = "# testscript for host ";
constexpr const char* HS_BPA_COMMENT = "# Read the BPA frame infomation.";
constexpr const char* HS_GETBPAFRAME = "GETBPAFRAME ";
constexpr const char* HS_SET = "SET ";
constexpr const char* HS_SET_BPA_TAIL = "  FF";
constexpr const char* HS_BPAFRU = "BPAFRU";
constexpr const char* HS_SWITCH_LINES_A[] = {"# Test if we can reach each switch.",
                                             "# Set to frame and slot of a switch."};
constexpr const char* HS_SET_SWITCH = "SET   ";
constexpr const char* HS_SWITCH_LINES_B[] = {"FRUINFO  90",
                                             "EEREAD   90",
                                             "VOLTS   0 1",
                                             "CURRENT 0 1",
                                             "# Jtag commands to the route register.",
                                             "JREAD\t1A",
                                             "JWRITE\t1A\t12345678",
                                             ("JMULTI\t1A\t11111111  22222222 33333333 44444444 "
                                              "55555555  66666666  77777777 88888888"),
                                             "READFSM"};
constexpr const char* HS_CSP_COMMENT = "# Read the CSP frame infomation.";
constexpr const char* HS_GETSMAFRAME = "GETSMAFRAME ";
constexpr const char* HS_CSP_LINES[] = {"CECMTMS",
                                        "CECLOC",
                                        "# Open the Route table and write and read 8 bytes.",
                                        "TSIZE\t5",
                                        "TROPEN\t5",
                                        "TREAD\t5\t0\t8",
                                        "TCLOSE\t5",
                                        "# Open the HW Route table and write and read 8 bytes.",
                                        "TSIZE\t8005",
                                        "TROPEN\t8005",
                                        "TREAD\t8005\t0\t8",
                                        "TCLOSE\t8005",
                                        "# Test if we can reach each sma.",
                                        "SMALINK"};
constexpr const char* HS_SPB_COMMENT = "# Write a value to the Service Packet Buffer register.";
constexpr const char* HS_SREAD = "SREAD  ";
constexpr const char* HS_SWRITE = "SWRITE ";
constexpr const char* HS_SMASK = "SMASK  ";
constexpr const char* HS_SPB_ADDR = " 22000 ";
constexpr const char* HS_SWRITE_TAIL = " 22000  11111111";
constexpr const char* HS_SMASK_TAIL = " 22000  ffffffff  ffffffff";
constexpr const char* HS_EXIT = "EXIT ";

constexpr const char* DS_HEAD = "# default script for Pym ";
constexpr const char* DS_SET = "SET \t";
constexpr const char* DS_CSP_LINES[] = {"EGET \t", "FGET \t", "CECTOD ", "POLLFREQ\t",
                                        "TRACELOG\t"};
constexpr const char* DS_STOP = "STOP ";

// System task.
constexpr const char* SYS_SVC_SIG = "int Sys_Task::svc ()";
constexpr const char* SYS_CLOSE_SIG = "int Sys_Task::close (unsigned int)";
constexpr const char* SYS_SCRIPT_SIG = "void Sys_Task::handle_script (MSG *)";
constexpr const char* SYS_DUMP_SIG = "void Sys_Task::handle_dump (MSG *)";
constexpr const char* SYS_LOCKQ_SIG = "void Sys_Task::handle_lockQ (MSG *)";
constexpr const char* SYS_UNLOCKQ_SIG = "void Sys_Task::handle_unlockQ (MSG *)";
constexpr const char* SYS_WAITING = "SYS_TASK: Waiting a year to exit.";
constexpr const char* SYS_IDLE = "SYS_TASK: No messages in the past hour.";
constexpr const char* SYS_FATAL = "SYS_TASK: Fatal error, shutting down the system";
constexpr const char* SYS_INCOMING = "SYS_TASK got an incoming packet";
constexpr const char* SYS_NO_BCAST = "SYS_TASK: System Component rejects all broadcasts";
constexpr const char* SYS_UNEXPECTED = "SYS_TASK got an unexpected incoming packet";
constexpr const char* SYS_EXIT = "SYS_TASK: Received an EXIT message.";
constexpr const char* DUMP_PATH = "/var/vyt/log/VNM_Comm.dump";
constexpr const char* DUMP_MSGQ = "MSGQ ";

// Tasks of later subsystems, which for now only wait for the exit message.
constexpr const char* WAIT_FATAL = ": fatal error waiting for a message";
constexpr const char* WAIT_GOT = ": received ";
constexpr const char* WAIT_EXIT = ": received the exit message";
// One adapter of a VN_SMANEEDSROUTES that reached a task still waiting.
constexpr const char* WAIT_ADAPTER = ":   adapter f%d-%d %d network %d plane %d";

// Communication task.
constexpr const char* COMM_SVC_SIG = "int Comm_Task::svc ()";
constexpr const char* COMM_CLOSE_SIG = "int Comm_Task::close (unsigned int)";
constexpr const char* COMM_TIMEOUT_SIG =
    "int Comm_Task::handle_timeout (const TimeVal &, const void *)";
constexpr const char* COMM_HANDLE_SIG = "void Comm_Task::handle_MSG (MSG *)";
constexpr const char* COMM_NEWSSP_SIG = "int Comm_Task::newssp (unsigned int, unsigned int)";
constexpr const char* COMM_STARTED = "COMM_TASK: Now handling communication layer asyncs.";
constexpr const char* COMM_FATAL = "COMM_TASK: Fatal error, shutting down the system";
constexpr const char* COMM_EXIT = "COMM_TASK: Received an EXIT message.";
constexpr const char* COMM_CRASH = "Error for a vport that's not up, CRASH vport & retry later";
constexpr const char* COMM_INCOMING = "COMM_TASK got an incoming packet";
constexpr const char* COMM_NO_BCAST = "COMM_TASK: Communications layer rejects all broadcasts";
constexpr const char* COMM_UNEXPECTED = "COMM_TASK received an unexpected packet";
constexpr const char* COMM_TO_BACKUP = "COMM_TASK - VNM change to backup Network Manager";
constexpr const char* COMM_TO_MASTER = "COMM_TASK - VNM change to Master Network Manager";
constexpr const char* COMM_FOREIGN_REG =
    "COMM_TASK - registration list of another console's request ignored";
constexpr const char* COMM_MAPPED = "COMM_TASK - Vport already mapped, can't add a new one.";
constexpr const char* COMM_NO_MAPPING = "COMM_TASK - This vport has no mapping, it can not go down";
constexpr const char* COMM_FRU_LIST = "FRU list generated for frame";
constexpr const char* COMM_TIMER_BPA =
    "Comm_Task::handle_timeout requesting the frame for crashed BPAs";
constexpr const char* COMM_TIMER_CSP =
    "Comm_Task::handle_timeout requesting the frame for crashed CSPs";
constexpr const char* COMM_TIMER_NONE = "Comm_Task::handle_timeout no vport changes";

// Daemon entry, start-up and shutdown.
constexpr const char* MAIN_SIG = "int main (int, char **)";
constexpr const char* SETUP_SIG = "int VNM_Comm::Setup ()";
constexpr const char* REGISTER_SIG = "int VNM_Comm::Register ()";
constexpr const char* VPORTMAPPING_SIG = "int VNM_Comm::VPortMapping ()";
constexpr const char* THREADSTARTUP_SIG = "int VNM_Comm::ThreadStartup ()";
constexpr const char* OUTPUTPROCESS_SIG = "int VNM_Comm::OutputProcess ()";
constexpr const char* SHUTDOWN_SIG = "int VNM_Comm::Shutdown ()";
constexpr const char* EXIT_GOOD = "main thread exit with good status - return 0;";
constexpr const char* OPTIONS_FAILED = "Failed getting some command line options.";
constexpr const char* EXIT_OPTIONS = "main thread exit with bad status - return 1;";
constexpr const char* CONNECT_FAILED = "Failed all retries to Connected to the Hardware Server.";
constexpr const char* EXIT_CONNECT =
    "main thread exit on failure to open kestrad socket - return 2;";
constexpr const char* REGISTER_FAILED = "Failed to register with Hardware Server.";
constexpr const char* EXIT_REGISTER =
    "main thread exit on failure to register with kestrad - return 3;";
constexpr const char* VPORTS_FAILED = "Failed to setup virtual ports with the Hardware Server.";
constexpr const char* EXIT_VPORTS =
    "main thread exit on failure to setup kestrad vports - return 4;";
constexpr const char* CONNECT_RETRY =
    "Failed to connected to the Hardware Server, will retry in 30 secs.";
constexpr const char* THREADS_FAILED = "Failed to start all threads";
constexpr const char* OUTPUT_FAILED =
    "Failed in OutputProcess to send MSGs to the Hardware Server.";
constexpr const char* NO_CONNECT = "Could not connect to the Hardware Server";
constexpr const char* CONNECTED = "Connected to Hardware Sever.";
constexpr const char* REG_RC = "Return code error in Registration List reply. fabricd halted";
constexpr const char* MASTER = "SNM operating as the Master Network Manager.";
constexpr const char* BACKUP = "VNM operating as a backup Network Manager.";
constexpr const char* QUERYBPA_FAILED = "VNM_Comm:VPortMapping had fatal error in querybpa";
constexpr const char* QUERYCSP_FAILED = "VNM_Comm:VPortMapping had fatal error in querycsp";
constexpr const char* COMMONLY_DUMP = "commonlyoption - dump the comm layer state";
constexpr const char* COMMONLY_SCRIPT = "commonlyoption - run a sys_task script";
constexpr const char* NO_THREAD = "could not start thread - ";
constexpr const char* GETMSG_FAILED = "GetReply failed on a mutex or queue waiting for a message";
constexpr const char* EXIT_REQUESTED = "a component is shutting down vnm_daemon";
constexpr const char* SEND_FAILED = "Xfer.SendMsg failed sending a message";
constexpr const char* SHUTDOWN_SENDING = "VNM_Comm sending VN_VNMEXIT to all tasks. ";
constexpr const char* SHUTDOWN_WAIT = "All Task should exit in 5 seconds ... ";
constexpr const char* SHUTDOWN_LATE = "VNM_Comm: a task thread did not exit in time: ";
constexpr const char* CLOSE_FAILED = "VNM failed to close socket to Hdwr_svr";
constexpr const char* CLOSED = "VNM closed socket to Hdwr_svr";
constexpr const char* QUIT_CALLED = "VNM_Comm: Quit handler called";
constexpr const char* EXIT_ABNORMAL =
    "main thread exit after losing the Hardware Server or a task thread - return 5;";
constexpr const char* EXIT_INTERNAL =
    "main thread exit: stopped by an internal failure in %s - return 6;";
// The stop's bound (a watchdog thread writes these, then ends the process).
constexpr const char* STOP_NO_WATCH = "VNM_Comm: could not start the shutdown watchdog";
constexpr const char* STOP_OVERRUN = "VNM_Comm: shutdown did not end in time - exit 5;";
constexpr const char* STOP_QUIT_AGAIN = "VNM_Comm: Quit handler called again - exit 5;";

// Input task.
constexpr const char* IN_SVC_SIG = "int Input_Task::svc ()";
constexpr const char* IN_HCLOSE_SIG = "int Input_Task::handle_close (int, unsigned int)";
constexpr const char* IN_CLOSE_SIG = "int Input_Task::close (unsigned int)";
constexpr const char* IN_INPUT_SIG = "\nint Input_Task::handle_input (int)";
constexpr const char* IN_REGISTERED =
    "SYS Reactor - Input Handler registered - starting packet reception";
constexpr const char* IN_GOT_ASYNC = "INPUT_TASK: Got async message ";
constexpr const char* IN_EXIT = "INPUT_TASK: received EXIT message";
constexpr const char* IN_ILLEGAL = "INPUT_TASK: received illegal MSG, will delete it";
constexpr const char* IN_SIGNAL = "INPUT_TASK: Caught interrupt signal, will exit.";
constexpr const char* IN_SHUTDOWN = "INPUT_TASK: SYS_Reactor shutdown";

}  // namespace vnm_text
