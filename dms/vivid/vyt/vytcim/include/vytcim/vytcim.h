/*
 * The CIM bridge: a Java VM inside the calling process, through which a
 * native program asks the console's Java class
 * com/zyb/vytsupport/VytCIMInterface for the managed servers and partitions
 * and sets a server's key.  The lists are strent lists the caller frees with
 * freestrlst; a null list is an empty answer or a failure.
 */
#ifndef QV_VYTCIM_H
#define QV_VYTCIM_H

#include "strent/strent.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the VM and finds the class and its methods: 0, or -1 when the VM
 * could not be created (the process goes on; every later call then answers
 * null or 100).  A missing class or method is traced and leaves its calls
 * answering null or 100.  A second call answers -1 and keeps the first
 * call's VM. */
int vytcim_init(void);
/* In the thread that called vytcim_init; on another one it is traced and
 * leaves the VM (the VM would wait for that thread forever). */
void vytcim_fini(void);

/* In the thread that called vytcim_init; on another one they are traced and
 * answer null (that thread's environment cannot be used there). */
strlst getCECList(void);
strlst getPartitionList(void);
/* In any thread: the thread is attached to the VM and stays attached. */
strlst getActivePartitionList(void);
/* The Java method's result, or 100 when it raised or cannot be called (also
 * on a thread other than the one that called vytcim_init). */
int setKeyOnCEC(const char* server, const char* key, int keyLength);

/* One line of text (written as it is) appended to the trace file; 0. */
int debugTrace(const char* text);
/* Starts the trace file afresh. */
void openTraceFile(void);

#ifdef __cplusplus
}
#endif

#endif
