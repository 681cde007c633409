/*
 * libheapstat: memory statistics of a process for the long status of the
 * resource-manager daemons.  A stand-in for the memory-debug library of the
 * original platform; see README.md for what each function reports here.
 */
#ifndef HEAPSTAT_HEAPSTAT_H
#define HEAPSTAT_HEAPSTAT_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The seven region types of a memory map, in the order of
 * db_region_type_names. */
enum { DB_REGION_TYPES = 7 };
extern const char* const db_region_type_names[DB_REGION_TYPES];

typedef struct db_region {
    unsigned long long start; /* first address */
    unsigned long long end;   /* address after the last */
    unsigned long long size;  /* end - start */
    char perms[5];            /* "rwxp" as /proc shows them, NUL-terminated */
    int type;                 /* 0 .. DB_REGION_TYPES - 1 */
    char* name;               /* the mapped file or pseudo-name, "" for none */
} db_region_t;

typedef struct db_memmap {
    unsigned long long total;                      /* sum of every region's size */
    unsigned long long type_size[DB_REGION_TYPES]; /* per region type */
    unsigned int count;                            /* regions, in address order */
    db_region_t* regions;
} db_memmap_t;

/* Heap figures; 0 on success, -1 when none can be had. */
int db_malloc_stats_1(unsigned long long* total, unsigned long long* largest,
                      unsigned long long* in_use, unsigned long long* blocks,
                      unsigned long long* overhead);

/* The memory map of process `pid`, or null; released with db_free_memmap_1. */
db_memmap_t* db_get_memmap_1(pid_t pid);
void db_free_memmap_1(db_memmap_t* map);

/* Lists the allocations larger than `threshold` bytes, one line each through
 * `print` with `indent` in front.  This stand-in keeps no allocation list and
 * prints nothing; returns the number of lines printed. */
int db_malloc_list_1(db_memmap_t* map, const char* indent, unsigned int threshold,
                     int (*print)(const char* format, ...));

#ifdef __cplusplus
}
#endif

#endif /* HEAPSTAT_HEAPSTAT_H */
