// Every text framefaultd prints or writes to its debug log.
#pragma once

namespace fftext {

inline constexpr const char* kDebugLog = "/var/vyt/log/framefaultd.log";
inline constexpr const char* kCompiled = "- framefaultd - Compiled: %s";
inline constexpr const char* kStarted = "Started on host: %s - %s";
inline constexpr const char* kNoParms =
    "No command line parms.  framefaultd runs as a daemon collecting and logging BPA error info\n";
inline constexpr const char* kRetrying =
    "Socket open to kestrad failed.  Retrying every 30 seconds indefinitely.\n";
inline constexpr const char* kReconnecting =
    "Connection to kestrad lost.  Reconnecting in %d seconds.";

// Handlers.
inline constexpr const char* kUnexpectedResponse = "Unexpected BPC response: %02x";
inline constexpr const char* kNotOwnResponse =
    "BPC response to a request no longer outstanding ignored: %02x";
inline constexpr const char* kUnexpectedDca =
    "Unexpected entry to dca_asynch during framefaultd operation (bug)";
inline constexpr const char* kUnexpectedReadInfo =
    "Unexpected entry to print_read_info during bpa logging (bug)";
inline constexpr const char* kUnexpectedInterposers =
    "Unexpected entry to print_interposers during bpa logging (bug)";
inline constexpr const char* kUnexpectedIds =
    "Unexpected entry to print_IDs during bpa logging (bug)";
inline constexpr const char* kUnexpectedJtag =
    "Unexpected entry to the JTAG conversion during bpa logging (bug)";

// Events.
inline constexpr const char* kBadEventLength = "BPC asynch msglen: %d is invalid";
inline constexpr const char* kEvent = "BPA asynch %s";
inline constexpr const char* kNoCageStatus =
    "Asynch msglen %d too small for any cage status.  Strange.";
inline constexpr const char* kNewCageState =
    "BPA shows a new cage state 0x%02X (vs old 0x%02X) for cage %d";
inline constexpr const char* kCageState = "BPA shows cage %d with state 0x%02x";
inline constexpr const char* kQueueFull =
    "Events waiting for extended error data on %s: %d.  Logging the oldest (ID 0x%02x) without it.";

// Extended error data.
inline constexpr const char* kRequesting = "Requesting extended error log data for ID 0x%02x";
inline constexpr const char* kBogusLength = "Highly bogus extended error data length: %d";
inline constexpr const char* kShortAnswer = "Short extended error data answer: %d bytes";
inline constexpr const char* kNacked = "BPA NACKed extended error data read: 0x%02X";
inline constexpr const char* kStaleAnswer =
    "Extended error data answer for ID 0x%02x has no event waiting for it; ignored";
inline constexpr const char* kReadTimedOut =
    "Extended error data read for ID 0x%02x timed out.  Logging the event without it.";
inline constexpr const char* kNotMaster =
    "Not the master client: the event with ID 0x%02x is left to the master's logger.";

// Log entries.
inline constexpr const char* kNoSessionBlock =
    "No session block for cage: %d.  Will log error with BPA MTMS.";
inline constexpr const char* kLogging = "Logging 0x%016llx";
inline constexpr const char* kLogFailed = "Error logging failed with rc = %d";

}  // namespace fftext
