// Trusted host lists in memory: (host name, host token) pairs read from the
// list file, merged, compared and written back, and the process-wide cache
// of the file that the authentication daemon's workers look peers up in.
//
// Every routine returns a security status code (0 for success) and, on
// failure, leaves the details in the calling thread's error object
// (catalogue "qvhas.cat" set 1).
#ifndef QV_THLSET_H
#define QV_THLSET_H

#include <stdint.h>
#include <time.h>

#include "msgguard/msgguard_has.h"
#include "sec_rwlock.h"
#include "viztables/rst.h"

// One node of a list; a list is a pointer to its first node (null: empty).
// Each node owns its name and token bytes; releasing clears both first.
struct sec_thlist_desc {
    char* stl_hostname;
    sec_buffer_desc stl_id;
    sec_thlist_desc* stl_next;
    sec_thlist_desc* stl_prev;
};
typedef sec_thlist_desc* sec_thlist_t;

#define SEC_THLCACHE_NAME 4096

// What a load saw of the list file: a rewrite changes at least one part,
// even one that keeps the modification time (a same-tick write, a restored
// time stamp, a file renamed into place).
struct sec_thl_stamp {
    int64_t sts_mtime_ns;
    int64_t sts_ctime_ns;
    int64_t sts_size;
    uint64_t sts_ino;
    uint64_t sts_dev;
};

// The cache of the list file.  stc_stamp is the file as the last load saw
// it, stc_read_ns the real-time clock just after that load (0: never
// loaded).  File times advance in clock ticks, so a load within two ticks
// of the file's last change is never trusted: a write in that tick may
// leave every part of the stamp as it was.
struct sec_thlcache_desc {
    sec_rwlock_desc stc_mutex;
    char stc_name[SEC_THLCACHE_NAME];
    sec_thl_stamp stc_stamp;
    int64_t stc_read_ns;
    rst_tree_t stc_cache;  // of sec_thlist_desc nodes, names compared ignoring case
};

// Merge commands of sec_merge_thl_lists.
enum { SEC_THL_UNION = 0, SEC_THL_INTERSECT = 1, SEC_THL_DIFFER = 2 };

// ---- internal routines (bad arguments: 23) ----
int sec__copy_host_token(const sec_buffer_desc* token, sec_buffer_t* copy);
int sec__release_thlist(sec_thlist_t list);
int sec__create_thlist_entry(const char* name, const sec_buffer_desc* token, sec_thlist_t* node);
int sec__insert_thlist_entry(sec_thlist_t node, sec_thlist_t* list);
int sec__conv_thl_to_list(int fd, sec_thlist_t* list);
int sec__find_entry_in_thlist(const sec_thlist_desc* seeker, sec_thlist_t list,
                              sec_thlist_t* found);
int sec__union_thlists(sec_thlist_t a, sec_thlist_t b, sec_thlist_t* out);
int sec__intersect_thlists(sec_thlist_t a, sec_thlist_t b, sec_thlist_t* out);
int sec__differ_thlists(sec_thlist_t a, sec_thlist_t b, sec_thlist_t* out);
int sec__thl_cache_comparitor(const void* a, const void* b);
void sec__thl_cache_cleanup(void* node);
int sec__conv_thlist_to_rstree(sec_thlist_t list, rst_tree_t* tree);
int sec__test_thl_cache(sec_thlcache_desc* cache, sec_thl_stamp* stamp);
int sec__get_thl_cache(sec_thlcache_desc* cache);
// sec_get_thl_list and sec_rec_thl_list on a file the caller names (the
// trust tools' -f file); the public forms use the store's chosen file.
int sec__get_thl_list_file(const char* file, sec_thlist_t* list);
int sec__rec_thl_list_file(const char* file, sec_thlist_t list);

// ---- public routines (bad arguments: 4) ----
int sec_add_host_token_to_list(const char* name, const sec_buffer_desc* token, sec_thlist_t* list);
int sec_del_host_token_from_list(const char* name, sec_thlist_t* list);
int sec_get_thl_list(sec_thlist_t* list);
int sec_release_thl_list(sec_thlist_t list);
int sec_is_thl_modified(time_t* timestamp, int* modified);
int sec_merge_thl_lists(sec_thlist_t a, sec_thlist_t b, int command, sec_thlist_t* out);
int sec_rec_thl_list(sec_thlist_t list);
int sec_init_thl_cache(sec_thlcache_desc* cache);
int sec_destroy_thl_cache(sec_thlcache_desc* cache);
int sec_get_host_token_from_cache(const char* name, sec_thlcache_desc* cache, sec_buffer_t* token);

// Test seam: while set, called with every buffer of a name or token just
// before it is freed (after it was cleared), so that a test can see that
// nothing of a key is left behind.
extern void (*sec__thlset_free_hook)(const void* bytes, size_t length);

#endif
