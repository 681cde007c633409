// The configuration resource manager's trace component "_CFD" and the
// error model every part of the daemon uses: errors of the catalogue
// "Zyb.ReroruVO.cat" packaged or thrown, and records of the system log.
#pragma once

#include <time.h>

#include "nodeutil/cu_error.h"
#include "telk_base/CTraceComponent.h"

// Categories of "_CFD": errors go to 0 when its level is not 0, all other
// records to 1.
inline constexpr unsigned int kCfdErrors = 0;
inline constexpr unsigned int kCfdInfo = 1;

// The trace component "_CFD" (none before start-up registered it).
extern telk_base::CTraceComponent* pTrace;

// Registers "_CFD" with its two categories (Errors, Info: default level
// 1, minimum 0); null when the trace manager refuses it.
telk_base::CTraceComponent* cfdNewTraceComponent();

// Trace points of the daemon's own records (their numbers are the
// daemon's, their texts no interface).
enum CfdTracePoint : unsigned int {
    kTrcError = 1,        // an error object
    kTrcText = 2,         // a text
    kTrcValues = 3,       // 32-bit values
    kTrcStartup = 10,     // start-up steps
    kTrcExit = 11,        // the exit status
    kTrcRmcp = 20,        // control point
    kTrcConnection = 21,  // the hub's connection
    kTrcGroupRc = 30,     // a group-services return code by name
    kTrcProtocol = 31,    // a protocol notification
    kTrcMembership = 32,  // a membership list
    kTrcVote = 33,        // a vote
    kTrcMessage = 34,     // a group message
    kTrcNodeState = 35,   // the node-state table
    kTrcSubsystem = 40,   // subsystem control
    kTrcSrcResult = 41    // a controller call's result
};

// A new error of "Zyb.ReroruVO.cat", set 1, message `messageNumber` with its
// default text (the bad-id text outside 1 to 112) and the printf-style
// inserts that text asks for; recorded in the error trace.  The caller owns
// it (cu_rel_error_1).
cu_error_t* pkg_error(int errorId, int messageNumber, const char* where, int line, const char* file,
                      const char* ffdcId, ...);

// Throws a telk_base::CErrorException of the same catalogue data.
[[noreturn]] void CFDException(const char* where, int line, const char* file, int errorId,
                               int messageNumber, ...);
// Records `error` in the error trace and throws a telk_base::CErrorException
// holding a copy of it; the caller keeps its own.
[[noreturn]] void CFDException(const char* where, int line, const char* file, cu_error_t* error);

// Records row `index` of the system-log table (fc_errtbl_ReroruVO) with its
// description built from "Zyb.ReroruVO.cat" set 9 and the detail data:
// resource "ReroruVO", product "Telk"; `eventType` one of faultcap's FFDC_*.
void log_error(int index, const char* file, int line, const char* version, int eventType,
               const void* detail, int detailLength, const char* detailFile);

// Writes one line of text to the system log as an event of the daemon
// (resource "ReroruVO"), the text also its detail data: the notes of the
// remote operations (a session downgraded, a key newly trusted) that no
// record of the table describes.
void log_text(const char* file, int line, int eventType, const char* text);

// The time of day as a timespec (microsecond resolution).
void getCurrentTime(struct timespec* now);

// Traces a group-services return code by name under `what`.
void traceGroupRc(const char* what, int rc);
