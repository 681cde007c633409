/*
 * mountmgrd's errors: the messages of "Zyb.FSrm.cat" (set 1) it issues, by
 * number, its own trace points, and the error of a failed mount or unmount.
 */
#ifndef FSRM_FSERRORS_H
#define FSRM_FSERRORS_H

#include "nodeutil/cu_error.h"

namespace mountmgrd {

/* Message numbers of "Zyb.FSrm.cat". */
enum Msg : int {
    kMsgAttrInvalid = 1, /* 2637-000 */
    kMsgNoHandle = 4,    /* 2637-003 */
    kMsgRepeated = 7,    /* 2637-006 */
    kMsgWrongType = 8,   /* 2637-007 */
    kMsgRequired = 14,   /* 2637-013 */
    kMsgNoEntry = 18,    /* 2637-017 */
    kMsgBusy = 19,       /* 2637-018 */
    kMsgNotDir = 20,     /* 2637-019 */
    kMsgInvalid = 21,    /* 2637-020 */
    kMsgReadOnlyFs = 22, /* 2637-021 */
};

/* The daemon's own trace points (the shell's are below 100). */
enum TraceEvent : unsigned int {
    kTrHarvest = 100,  /* a harvest's steps and counts */
    kTrResource = 101, /* a resource added, removed or changed */
    kTrMount = 102,    /* online, offline and reset */
    kTrReport = 103,   /* a dynamic report's measure */
    kTrConvert = 104,  /* a failed code-set conversion */
};

/* A new error of the catalogue, traced as one of `routine` (the caller
 * releases it). */
cu_error_t* fsError(const char* routine, int errorId, int number, ...);
/* An error from elsewhere recorded in the daemon's trace as one of
 * `routine`. */
void traceError(const char* routine, cu_error_t* error);
/* The error a failed mount ("mount") or unmount ("umount") answers: the
 * catalogue's error of ENOENT, EBUSY, ENOTDIR, EINVAL and EROFS (0x130 to
 * 0x134), else the framework's operation error naming the call and the
 * number. */
cu_error_t* mountError(const char* routine, const char* call, int error);

}  // namespace mountmgrd

#endif
