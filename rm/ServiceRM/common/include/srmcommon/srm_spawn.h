/*
 * Child processes of the service daemons, always started from an argument
 * vector (never through a shell), with the daemon's descriptors above the
 * standard three closed in the child.
 */
#ifndef SRMCOMMON_SRM_SPAWN_H
#define SRMCOMMON_SRM_SPAWN_H

#include <sys/types.h>

namespace srm {

/* Starts `path` with `argv` (null-terminated; argv[0] included); the
 * child's standard output goes to `stdoutFd` when it is not -1.  The
 * child's process id, or -1 (errno set) when the program could not be
 * started (not even exec'd: a missing program counts as not started). */
pid_t spawn(const char* path, char* const argv[], int stdoutFd = -1);

/* Starts a program that is never waited for: the child starts it from a
 * child of its own and ends at once (and is reaped here), so no zombie is
 * left behind.  0, or -1 when no child could be made. */
int spawnDetached(const char* path, char* const argv[]);

/* Waits for `pid`; its exit status (a signal's end gives 128 + the signal),
 * or -1 when the wait failed (errno set). */
int waitChild(pid_t pid);

}  // namespace srm

#endif /* SRMCOMMON_SRM_SPAWN_H */
