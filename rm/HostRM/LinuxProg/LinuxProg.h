/*
 * The process-watch table of sysinfod's Zyb.Program class: the processes
 * whose end the class waits for, each alive or dead, checked by asking for
 * each watched pid alone (no walk of the whole process table).  Reached
 * through the interface table that loadSRCke answers.
 *
 * The table has no lock of its own: its one user calls it under its class
 * lock.
 */
#ifndef HOSTRM_LINUXPROG_H
#define HOSTRM_LINUXPROG_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SRC_ke_if {
    int (*rmassume)(int, int);
    int (*rmabdicate)(int handle);
    int (*pollprocs)(int handle, unsigned long, int);
    int (*watchproc)(int handle, pid_t pid);
    int (*forgetproc)(int handle, pid_t pid);
    pid_t (*reapaproc)(int handle);
} SRC_ke_if;

const SRC_ke_if* loadSRCke(void);

/* The first call makes the table (20 empty slots): 0, or -1 when it cannot
 * be allocated.  Later calls change nothing. */
int LSRC_rmassume(int, int);
/* Frees the table and every entry; a later assume makes a new one. */
int LSRC_rmabdicate(int handle);
int LSRC_pollprocs(int handle, unsigned long, int);
/* Enters pid as alive: 0; -1 with errno ESRCH when the process is a zombie
 * or gone, -1 when the table cannot grow.  A pid whose facts cannot be read
 * is entered and found dead at the next check. */
int LSRC_watchproc(int handle, pid_t pid);
/* 0, or -1 when pid is not entered. */
int LSRC_forgetproc(int handle, pid_t pid);
/* The first dead entry in table order, forgotten: its pid; 0 when none. */
pid_t LSRC_reapaproc(int handle);
/* Every entry alive or dead as its process now is; the number dead. */
int LSRC_checkproc(void);

/* For tests: the table's size (0 without a table) and entries in use. */
int LSRC_tablesize(void);
int LSRC_entries(void);

#ifdef __cplusplus
}
#endif

#endif
