// Every text the external request server writes: its trace lines and the
// names it traces under.
#pragma once

namespace ext_text {

// ext_trace puts APPL and VERSION into fields of every record it writes, apart from the message
// text.
constexpr const char* APPL = "VNM_Ext";
constexpr const char* VERSION = "1.1";
// The SRC_ names go with __LINE__ in a record: a line number means nothing until the source unit
// is known, so a call must pass the name of the unit it stands in.
constexpr const char* SRC_VNM_EXT = "vnm_ext/vnm_ext";
constexpr const char* SRC_IO_WATCH = "vnm_ext/io_watch";
constexpr const char* SRC_SOCKET = "vnm_ext/server_socket";
constexpr const char* SRC_SERVER = "vnm_ext/ext_server";
constexpr const char* SRC_TASK = "vnm_ext/ext_task";

// Task
constexpr const char* SVC_SIG = "int Ext_Task::svc ()";
constexpr const char* CLOSE_SIG = "int Ext_Task::close (unsigned int)";
constexpr const char* STARTED = "VNM_EXT thread Started";
constexpr const char* ENDED = "VNM_EXT thread Ended";
constexpr const char* LOG_EXIT = "Ext_Task: received the exit message";
constexpr const char* LOG_GOT = "Ext_Task: received ";

// The time a connection may take for a request, in seconds (default 30).
constexpr const char* IDLE_ENV = "VNM_EXT_IDLE_SECS";

// Server socket
constexpr const char* SOCKET_FAILED = "%s Failed during socket() errno = %d";
// The leading %s takes the function's name, which ext_trace also records in a field of its own;
// callers therefore pass it twice. This failure is only traced, and openSocket still goes on to
// bind.
constexpr const char* SETSOCKOPT_FAILED = "%s Failed during setsockopt() errno = %d";
// The 5 is fixed text and has to follow the retry limit in ServerSocket::openSocket. The line
// appears after each failed attempt that will be repeated, so at most five times; the sixth
// failure returns without it.
constexpr const char* BIND_RETRY = "%s Failed during bind() errno = %d, retry 5 times";
constexpr const char* FCNTL_FAILED = "%s Failed during fcntl() errno = %d";
constexpr const char* LISTEN_FAILED = "%s Failed during listen() errno = %d";
// Port first, then descriptor: both are int, so the format check on ext_trace cannot notice them
// swapped.
constexpr const char* SOCKET_OPENED = "%s serverSocket opened port = %d, fd = %d";
// A failed shutdown does not stop closeSocket from closing, so this line and CLOSE_FAILED can both
// appear for one descriptor.
constexpr const char* SHUTDOWN_FAILED = "%s Failed to shutdown fd = %d, errno = %d";
constexpr const char* CLOSE_FAILED = "%s Failed to close fd = %d, errno = %d";
// IoWatch::in_range writes this for any number outside 0 to MAX_FDS - 1: with MAX_FDS = 512,
// descriptor 511 passes while 512 and -1 are traced and refused.
constexpr const char* FD_RANGE = "%s _fd = %d out of range MAX_FDS = %d";

// Loop and admission
constexpr const char* OPEN_FAILED = "%s Failed to openSocket() errno = %d";
// The wait is a poll() in IoWatch::doSelect, whatever the text calls it.
constexpr const char* SELECT_FAILED = "%s Select failed errno = %d";
constexpr const char* SELECT_PERROR = "svc: = Select failed";
constexpr const char* SOCKET_CLOSED = "%s The socket has closed";
constexpr const char* GOT_MESSAGE = "%s Got a message %d, %s from message Q and rc = %d";
constexpr const char* ACCEPT_FAILED = "%s Accept() failed errno = %d";
constexpr const char* ACCEPT_FCNTL = "%s Fcntl() failed errno = %d";
constexpr const char* REMOTE_REFUSED =
    "%s this is a remote client, not going to add to watched fds";
constexpr const char* FD_WAITS = "%s fd = %d cannot be watched yet, waits for a slot";
// ROOM_NO_REQUEST and ROOM_IDLE are worded to fill the last %s, inside the parentheses.
constexpr const char* MADE_ROOM =
    "%s no descriptor left: fd = %d (serial %d, %s) closed for a new client";
constexpr const char* ROOM_NO_REQUEST = "no complete request";
constexpr const char* ROOM_IDLE = "longest idle of its address";
constexpr const char* SOCKNAME_FAILED = "%s: getsockname() failed with rc %d and errno %d";
constexpr const char* PEERNAME_FAILED = "%s: getpeername() failed with rc %d and errno %d";
constexpr const char* LOCAL_CLIENT = "%s: this is a locally attached client ";
constexpr const char* ALLOWED = "%s: this connection is allowed";
constexpr const char* NO_LONGER_LISTED =
    "%s this remote client is no longer registered, closing its connection";
// There is no errno to print here, because poll() reports these conditions as flags in revents.
constexpr const char* POLL_ERROR = "%s fd = %d reports an error or hang-up, closed";
constexpr const char* HEADER_TYPE = "%s msg_type: %d with length %d ";
constexpr const char* MSG_TYPE = "%s msg_type: %d";
constexpr const char* PEER_CLOSED = "%s the socket has closed";
constexpr const char* EAGAIN_TEXT = "%s all the bytes aren't here, throw Eagain";
constexpr const char* IO_ERROR = "%s Some IO error has occured errno = %d";
constexpr const char* PAYLOAD_IO_ERROR = "%s Got a IO error, errno = %d";
constexpr const char* OVERSIZE = "%s msg_type: %d declares length %d above %d, connection closed";
// The time is in milliseconds although IDLE_ENV counts seconds: a limit of 30 has to be passed as
// 30000.
constexpr const char* IDLE_CLOSED = "%s fd = %d sent no complete request in %d ms, closed";
// The serial stands beside the descriptor because the system reuses descriptor numbers: once fd 7
// is closed, the next accepted client may get 7 again, and only the serial tells the two apart.
constexpr const char* STALE_ANSWER =
    "%s the client of the answer %d (fd = %d, serial %d) has gone, answer dropped";

// Answers from the queue
constexpr const char* WROTE_ERROR = "%s wrote error for message %d (%s)";
constexpr const char* BAD_POWEROFF = "%s Bad return code from BPA_POWEROFFBOUNDRY";
constexpr const char* BAD_SETSTATUSES =
    "%s Bad return code %d from setStatuses for frame %d, cage %d durling BPA_POWEROFFBOUNDRY msg";

// Socket operations
constexpr const char* READ_EINTR = "%s: Got EINTR durling read from client, read again ";
constexpr const char* READ_FAILED = "%s: Failed to read from client, errno = %d";
constexpr const char* READ_DATA = "%s: the data read from client, fd = %d, length = %d";
constexpr const char* WRITE_EINTR = "%s: Got EINTR durling write to client, read again ";
constexpr const char* WRITE_FAILED = "%s: Failed to write to  client, errno = %d";
// Milliseconds, the unit of ExtServer::write_limit(), which bounds the time without progress and
// not the time for the whole answer.
constexpr const char* WRITE_STALLED = "%s: the client took nothing for %d ms, fd = %d closed";
constexpr const char* OUT_TOO_MUCH =
    "%s fd = %d leaves more than %d bytes of answers untaken, closed";
constexpr const char* WRITE_DATA = "%s: the data write to client, fd = %d, length = %d";

// Handlers
constexpr const char* DB_READY = "%s DB READY";
constexpr const char* DB_NOT_READY = "%s DB NOT READY";
constexpr const char* DEVICE_DB_NOT_READY = "%s device db is not READY";
constexpr const char* RC_IS = "%s rc = %d";
constexpr const char* INVALID_LOC = "%s INVALID frame or cage";
constexpr const char* WRONG_KIND = "%s the device at the location cannot run test %d";
constexpr const char* WROTE_ERRNO = "%s Wrote error errno = %d";
constexpr const char* DEVICE_EMPTY = "%s The Device table is empty";
constexpr const char* LINK_EMPTY = "%s The Link Table is empty";
constexpr const char* NETWORK_EMPTY = "%s The network table is empty";
// The header's length field has 16 bits, so records times size may reach 65535 at most. With
// 28-byte link records, 2340 of them make 65520 bytes and fit; 2341 make 65548 and do not.
constexpr const char* TOO_LARGE = "%s %d records of %d bytes do not fit the length field";
constexpr const char* SENT_POWER =
    "%s sent the request to vnm_comm for message %s for frame %d, cage %d";
constexpr const char* SENT_TEST = "%s sent the request to vnm_comm for message %s";
constexpr const char* SENT_INTERNAL = "%s sent the request to vnm_comm for VN_INTERNAL";
// The payload must be NUL-ended to be printed with %s. ext_trace formats into 256 characters, so a
// long payload is cut in the trace, after at most 255 characters including the function's name.
constexpr const char* UCODE_PAYLOAD = "%s the payload %s get from client";
constexpr const char* UCODE_MALFORMED = "%s the payload is not frame,cage,...|level|: refused";
constexpr const char* UCODE_MISSING = "%s the locid (frame %d, cage %d) is not exists in DB";
constexpr const char* UCODE_PUSH = "%s push frame %d, cage %d and timestamp %s to ucode_list";
constexpr const char* UCODE_ENQUEUE =
    "%s enqueue VN_CHANGE_UCODE to vnm_init for f%d-%d, timestamp %s";
constexpr const char* UCODE_WRITE_FAILED = "%s the microcode update list could not be written";
// The first count is of changes already waiting, the second of those being refused.
constexpr const char* UCODE_BUSY =
    "%s %d microcode changes wait for vnm_init, %d more refused: busy, nothing changed";
constexpr const char* UCODE_EMPTY = "%s the lise is empty for CEC at IPL ready state";
// The event numbers below are unsigned short; as variable arguments they are promoted to int,
// which is why %d fits.
constexpr const char* EVENT_FAILED = "%s system event %d not logged, rc = %d";

// The installed package query, fixed by the console's packaging.
constexpr const char* RPM_COMMAND = "rpm -qa |grep ZybVyt.SNM- > /var/vyt/log/tmp.out";
// Must stay the file that RPM_COMMAND redirects into, or the name would be looked for where the
// query never wrote. The shell empties the file as it sets up the redirection, so a query without
// a match leaves no earlier name behind.
constexpr const char* RPM_OUTPUT = "/var/vyt/log/tmp.out";
// The query needs a shell for its pipe and its redirection.
constexpr const char* RPM_SHELL = "/bin/sh";
// The query runs on a thread beside the server's, while ext_trace formats into one static buffer.
// The outcome therefore travels back in a PackageRun and is traced on the server's thread.
constexpr const char* RPM_SPAWN_FAILED = "%s the package query could not be started, rc = %d";
constexpr const char* RPM_OVERRAN = "%s the package query ran past %d ms: killed, no name";

// System events.
constexpr unsigned short EVENT_POWER_ON = 4081;
constexpr const char* EVENT_POWER_ON_NAME = "PowerOnSW";
constexpr unsigned short EVENT_POWER_OFF = 4082;
constexpr const char* EVENT_POWER_OFF_NAME = "PowerOffSW";
constexpr unsigned short EVENT_UCODE = 4083;
constexpr const char* EVENT_UCODE_NAME = "UcodeDwnld";

// "DRAWER" names the drawer's own LED, sent to the hardware as no name.
constexpr const char* DRAWER = "DRAWER";

}  // namespace ext_text
