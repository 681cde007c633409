/*
 * Cluster, process and clock facts of the common-utilities library.
 */
#ifndef QV_CU_INFO_H
#define QV_CU_INFO_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cu_cluster_info {
    char cu_cluster_ID[64];      /* "IW" when the node is in no cluster */
    char cu_cluster_name[64];    /* "IW" when the node is in no cluster */
    unsigned int cu_node_number; /* 0 when unknown */
} cu_cluster_info_t;

/* Returns 0 on success. */
int cu_get_cluster_info_1(cu_cluster_info_t* info);

typedef struct cu_proc_info {
    pid_t cu_pid;
    pid_t cu_ppid;
    pid_t cu_sid;
    pid_t cu_pgrp;
    uid_t cu_uid;
    uid_t cu_suid;
    int64_t cu_start_time; /* seconds since the epoch */
    char cu_state;         /* as in /proc: R S D Z T ... */
    unsigned int cu_flags;
    unsigned int cu_tty; /* device number of the controlling terminal */
    char cu_comm[40];    /* command name, NUL-terminated */
    /* Appended after the fields above, which callers rely on at their
     * offsets.  cu_start_ticks tells two processes of one pid apart even
     * within one second, which cu_start_time cannot. */
    uid_t cu_euid;           /* effective user id */
    uint64_t cu_start_ticks; /* clock ticks after boot at which it started */
} cu_proc_info_t;

/* 1 when process `pid` was found and *record filled, else 0 (also for a
 * process that ended while it was read, whose user ids could not be). */
int cu_get_proc_info_1(cu_proc_info_t* record, pid_t pid);

/* The argument text of process `pid`: its arguments one after another, each
 * NUL-terminated (so the buffer read as a string is the program argument),
 * cut to fit `size` bytes and always ending in NUL.  Returns the number of
 * bytes stored, or -1 on failure. */
int cu_get_proc_args_1(pid_t pid, char* buffer, int size);

/* A rising 8-byte time counter. */
typedef struct cu_ctr {
    uint64_t cu_ctr;
} cu_ctr_t;
void cu_get_ctr_1(cu_ctr_t* counter);
/* The counter's value as cu_get_ctr_1 gives it (real-time nanoseconds, the
 * speed cu_get_procspeed_1 tells), for callers that read it for every record
 * and cannot afford the call. */
static inline uint64_t cu_ctr_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* What is needed to turn counters into times; stored as 16 raw bytes in
 * trace files (in the writer's byte order). */
typedef struct cu_procspeed {
    uint32_t cu_format; /* 1 */
    uint32_t cu_reserved;
    uint64_t cu_ticks_per_sec; /* counter ticks per second */
} cu_procspeed_t;
int cu_get_procspeed_1(cu_procspeed_t* block);

typedef struct cu_cvt_time {
    int64_t cu_sec;
    int32_t cu_nsec;
} cu_cvt_time_t;
/* Counter (word0 = high 32 bits, word1 = low 32 bits) to seconds and
 * nanoseconds since the epoch.  A block of unknown format is read as one
 * tick per nanosecond.  Returns 0. */
int cu_cvt_time_1(uint32_t word0, uint32_t word1, const cu_procspeed_t* block,
                  cu_cvt_time_t* result);

#ifdef __cplusplus
}
#endif

#endif /* QV_CU_INFO_H */
