/*
 * cmdgauged's errors: the messages of "Zyb.SensorRM.cat" (set 1) it issues,
 * by number, and its own trace points.
 */
#ifndef SENSORRM_SENSORERRORS_H
#define SENSORRM_SENSORERRORS_H

#include "nodeutil/cu_error.h"

namespace cmdgauged {

/* Message numbers of "Zyb.SensorRM.cat". */
enum Msg : int {
    kMsgAttrInvalid = 1,   /* 2633-000 */
    kMsgNotAtDefine = 2,   /* 2633-001 */
    kMsgNoHandle = 3,      /* 2633-002 */
    kMsgRepeated = 5,      /* 2633-004 */
    kMsgWrongType = 6,     /* 2633-005 */
    kMsgRequired = 9,      /* 2633-008 */
    kMsgExitCode = 10,     /* 2633-009 */
    kMsgNameCtrl = 11,     /* 2633-010 */
    kMsgNameBlank = 12,    /* 2633-011 */
    kMsgNameTaken = 13,    /* 2633-012 */
    kMsgBadCommand = 14,   /* 2633-013 */
    kMsgBadErrorExit = 15, /* 2633-014 */
    kMsgBadInterval = 16,  /* 2633-015 */
    kMsgBadUser = 17,      /* 2633-016 */
};

/* The daemon's own trace points (the shell's are below 100). */
enum TraceEvent : unsigned int {
    kTrSensor = 100,  /* a sensor defined, undefined, renamed or loaded */
    kTrRun = 101,     /* a run ended: its sensor, exit code and what came of it */
    kTrLimit = 102,   /* a run ended at its limit */
    kTrCapture = 103, /* output beyond the capture limit dropped */
};

/* A new error of the catalogue, traced as one of `routine` (the caller
 * releases it). */
cu_error_t* sensorError(const char* routine, int errorId, int number, ...);
/* An error from elsewhere recorded in the daemon's trace as one of
 * `routine`. */
void traceError(const char* routine, cu_error_t* error);

}  // namespace cmdgauged

#endif
