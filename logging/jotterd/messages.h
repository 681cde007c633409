// Every text jotterd and its trace file manager write, in one place.
#pragma once

#include <cstring>
#include <string>

#include "jotter/trace_filter.h"

namespace jotterd_msg {

// How an errno value follows these texts: "<number> - <description>".
inline std::string errno_text(int e) { return std::to_string(e) + " - " + std::strerror(e); }

// Daemon set-up.
inline constexpr const char* kForkFailed = "main(): (parent) could not fork(), errno = ";
inline constexpr const char* kChildSignals =
    "main(): (child) failed to set up signal handlers, errno ";
inline constexpr const char* kSetsidFailed = "main(): (child) setsid() failed, errno ";
// The blanks facing the gap belong to the text: descriptor 5 placed between the two parts reads
// "close of descriptor 5 failed: errno ".
inline constexpr const char* kCloseFailedA = "close of descriptor ";
inline constexpr const char* kCloseFailedB = " failed: errno ";
inline constexpr const char* kChdirFailed = "chdir to / failed: errno ";
inline constexpr const char* kFreopenFailed = "freopen of stdout or stderr failed, errno ";
inline constexpr const char* kRedirected = "redirected stdout and stderr";

// Listener.
inline constexpr const char* kNoSocket = "Could not open socket, errno ";
inline constexpr const char* kNoBind = "Could not bind local address, errno ";
inline constexpr const char* kRetried = " retried ";
inline constexpr const char* kTimes = " times";
inline constexpr const char* kWriterThread = "create thread handling trace calls";
inline constexpr const char* kConfigThread = "create thread handling checking configuration file";
inline constexpr const char* kSelectFailure = "select failure";
inline constexpr const char* kTooManyClients = "Jotterd: Too many clients";
inline constexpr const char* kNoDescriptors =
    "Jotterd: out of descriptors, new clients wait until one leaves, errno ";
inline constexpr const char* kGetsockname = " getsockname() returned rc = ";
inline constexpr const char* kGetpeername = " getpeername() returned rc = ";
inline constexpr const char* kErrnoEq = " , errno = ";
// RecordQueue passes this as both HeldLock texts in room(), push() and reuse(), while take_all()
// passes the two below. All of them concern the same mutex_, so the wording tells which side held
// it, not which lock.
inline constexpr const char* kQueueLock = "Error in acquiring lock on event queue, errno = ";
inline constexpr const char* kQreadyLock = "Error in acquiring lock on queue ready mutex, errno = ";
inline constexpr const char* kQreadyUnlock =
    "Error in releasing lock on queue ready mutex, errno = ";

// Trace file manager.
inline constexpr const char* kTraceFile = "/var/vyt/log/vnmtrace.txt";
// Followed by the path, the errno and a second line, kOpenException. openTraceFile() tells the
// pair once, then retries silently until the file opens.
inline constexpr const char* kOpenError = "Error opening log file ";
inline constexpr const char* kOpenException = "caught exception opening trace file";
// Follows the line that names the cause when checkLog() returns below 0; writeTrace() still logs
// the record if a file is open by then.
inline constexpr const char* kCheckFailed = "Error in log file checking";
// kFailedErrno closes this parenthesis after the path, as in "stat(/var/vyt/log/vnmtrace.txt)
// failed, errno: 13 - ...".
inline constexpr const char* kStatFailed = "stat(";
inline constexpr const char* kFcloseFailed = "fclose(";
inline constexpr const char* kRenameFailed = "rename(";
// Not told for ENOENT: checkLog() then has nothing to rename and simply opens a new file.
inline constexpr const char* kRenameFailedB = ") to .old failed, errno: ";
inline constexpr const char* kReopenFailed = "Error opening ";
inline constexpr const char* kChmodFailed = "chmod(";
inline constexpr const char* kFailedErrno = ") failed, errno: ";
// printHeader() adds the line ends and writes both header lines after a successful open, so they
// can recur inside a file that is appended to.
inline constexpr const char* kHeader1 = "#__TRACELOG__";
// The columns follow the order in which format_trace_line() writes the fields; change both
// together. Records separate fields with a blank, not with " | ".
inline constexpr const char* kHeader2 =
    "# invocation_time(sec.usec) | log_time(sec.usec) | detail_level | board_mtms | "
    "network (part of Location_ID) | plane (part of Location_ID) | "
    "type (part of Location_ID) | frame (part of Location_ID) | "
    "slot (part of Location_ID) | chip (part of Location_ID) | host_name | port | "
    "appl_name | file_name | file_version | line | switch_tod | bpa_time | "
    "formatted_message | data_type | data_len | data";

// Configuration.
inline constexpr const char* kConfigFile = TRACE_CONFIG_FILE;
inline constexpr const char* kConfigRefused = "Jotterd: configuration file ";
inline constexpr const char* kConfigNotRegular = " is not a regular file, the settings are kept";
// Takes the limit between its two parts: 100 would read " is larger than 100 bytes, the settings
// are kept".
inline constexpr const char* kConfigTooLarge = " is larger than ";
inline constexpr const char* kConfigTooLargeB = " bytes, the settings are kept";

}  // namespace jotterd_msg
