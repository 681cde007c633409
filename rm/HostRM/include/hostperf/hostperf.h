/*
 * libhostperf: the host's figures sampled for the host resource manager
 * sysinfod.  A sample is split into four data groups, each sampled into a
 * buffer the caller owns (an array of four buffer pointers indexed by group
 * number); accessors read single figures out of the sampled buffers.  The
 * network part reads "/proc/net/dev" at most once a second and names each
 * interface by a handle that stays valid until mt_term.
 *
 * One process-wide mutex serialises the system-information call, the kernel
 * statistics stream and every network function; the login and load-average
 * samplers run unlocked.  Accessors take no lock: a caller must not sample
 * into a buffer array while another thread reads it.
 *
 * The files read are named by the exported path variables below; the
 * product never changes them, tests point them at fixture files.
 */
#ifndef HOSTPERF_HOSTPERF_H
#define HOSTPERF_HOSTPERF_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Data groups. */
enum {
    MT_GROUP_SYSINFO = 0, /* the kernel's system-information record (sysinfo) */
    MT_GROUP_KSTAT = 1,   /* 64 bytes: eight unsigned 64-bit counters */
    MT_GROUP_LOGIN = 2,   /* 12 bytes, packed: users (int32), boot time (int64) at 4 */
    MT_GROUP_LOADAVG = 3, /* 24 bytes: three doubles, 1, 5 and 15 minutes */
    MT_GROUP_COUNT = 4
};

/* Sizes of the fixed layouts. */
#define MT_KSTAT_SIZE 64
#define MT_LOGIN_SIZE 12
#define MT_LOADAVG_SIZE 24
#define MT_NDDSTAT_SIZE 112
#define MT_NDD_NAME_SIZE 32

/* The processor counters as the caller receives them. */
typedef struct mt_cpu_times {
    uint64_t idle;
    uint64_t user;
    uint64_t kernel;
    uint64_t wait;
} mt_cpu_times;

/* The files read (initially the system's).  procstatPath is the kernel
 * statistics file; the others the load averages, the network statistics,
 * the login records and the virtual-memory counters. */
extern const char* procstatPath;
extern const char* loadavgPath;
extern const char* netdevPath;
extern const char* utmpPath;
extern const char* vmstatPath;
/* The kernel statistics stream, opened on first use and kept open. */
extern FILE* statfp;

/* Set-up: 0. */
int mt_init(void);
/* Frees the network text and every device entry (handles become invalid)
 * and closes the kernel statistics stream: 0. */
int mt_term(void);

/* Bytes of a group's buffer; 0 for a group outside 0 to 3. */
unsigned int mt_get_datagroup_size(int group);
/* Samples one group into buffers[group]: group 0 the sysinfo result (0 or
 * -1), groups 1 and 2 0 or -1, group 3 3 or -1; -1 for an unknown group. */
int mt_get_datagroup(int group, void** buffers);
/* The boot time (seconds since the epoch) from the login records, or from
 * the kernel statistics' "btime" when they hold no boot record or cannot be
 * read; -1 when neither says. */
int64_t mt_get_boottime(void);

/* Accessors over the sampled buffers. */
uint64_t mt_get_total_ram(void** buffers);
uint64_t mt_get_total_pages(void** buffers);
uint64_t mt_get_free_pages(void** buffers);
uint64_t mt_get_total_swap(void** buffers);
uint64_t mt_get_free_swap(void** buffers);
int mt_get_total_cputimes(void** buffers, mt_cpu_times* times);
uint64_t mt_get_pagein_count(void** buffers);
uint64_t mt_get_pageout_count(void** buffers);
uint64_t mt_get_pgsp_pagein_count(void** buffers);
uint64_t mt_get_pgsp_pageout_count(void** buffers);
int32_t mt_get_num_users(void** buffers);
double mt_get_load_avg_1(void** buffers);
double mt_get_load_avg_5(void** buffers);
double mt_get_load_avg_15(void** buffers);

/* Network statistics.  A record is MT_NDDSTAT_SIZE bytes: the name (32
 * bytes, NUL-terminated), the handle (unsigned 64-bit) and nine signed
 * 64-bit counters. */
unsigned int mt_get_nddstat_size(void);
int mt_get_num_nddstats(int* count);
int mt_get_nddstats(void* records, int capacity, int* count);
int mt_get_nddstat(void* record, uint64_t handle);
const char* mt_get_nddstat_name(const void* records, int index);
uint64_t mt_get_nddstat_handle(const void* records, int index);
int64_t mt_get_nddstat_ierrors(const void* record);
int64_t mt_get_nddstat_oerrors(const void* record);
int64_t mt_get_nddstat_ipackets_drop(const void* record);
int64_t mt_get_nddstat_opackets_drop(const void* record);
int64_t mt_get_nddstat_ibytes(const void* record);
int64_t mt_get_nddstat_obytes(const void* record);
int64_t mt_get_nddstat_ipackets(const void* record);
int64_t mt_get_nddstat_opackets(const void* record);
int64_t mt_get_nddstat_xmitque_ovf(const void* record);

#ifdef __cplusplus
}
#endif

#endif
