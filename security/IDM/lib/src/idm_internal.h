// Internals of usermapper: the library state, the translator records, the
// map-file set, errors, trace and the trusted-file check.  Nothing here is
// exported.
#ifndef QV_IDM_INTERNAL_H
#define QV_IDM_INTERNAL_H

#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <initializer_list>

#include "msgsec/msgsec_internal.h"
#include "nodeutil/cu_error.h"
#include "usermapper/usermapper.h"

constexpr const char* IDM_CATALOGUE = "qvidm.cat";
constexpr int IDM_MESSAGE_COUNT = 62;
extern const char* const idm__msg_table[IDM_MESSAGE_COUNT];

// Records the message in the thread's error object; returns `code`.
int idm__error(int code, int msg, ...);
// 4 (message 7): argument `position` of `routine` is wrong.
int idm__arg_error(const char* routine, int position, uintptr_t value);
// 6 (message 11).
int idm__memory_error(const char* routine, long size);

// Runs the one-time set-up of the library (trace, state, cluster map).
void idm__init();

// ---- files ---------------------------------------------------------------------
// What a read saw of a file: it is read again when any part differs, or
// while its modification time is too close to the read to tell a later
// write in the same clock tick apart.
struct idm_file_stamp {
    bool present;
    int64_t mtime_ns;
    int64_t ctime_ns;  // a change of owner or mode counts too
    int64_t size;
    uint64_t ino;
    uint64_t dev;
    int64_t read_clock_ns;  // coarse real time when it was read
};
idm_file_stamp idm__stamp_of(const struct stat& st);
bool idm__same_file(const idm_file_stamp& a, const idm_file_stamp& b);
// True while a write could follow the read within one tick unseen.
bool idm__racy(const idm_file_stamp& read);
int64_t idm__coarse_now_ns();
// A map file or the cluster map may steer who a remote user becomes: only a
// regular file owned by root or by the effective user that neither group nor
// others may write is read.
bool idm__trusted(const struct stat& st);

// ---- map files -----------------------------------------------------------------
constexpr uint32_t IDM_MAPSET_MAGIC = 0x1DCDE501u;
constexpr int IDM_MAPFILES = 3;
constexpr uint32_t MF_EXISTED = 0x1, MF_READ = 0x2, MF_GONE = 0x4, MF_CHANGED = 0x80000000u;
extern const char* const idm__mapfile_paths[IDM_MAPFILES];

struct idm_mapfile_set_s {
    uint32_t magic;
    int count;
    char* paths[IDM_MAPFILES];
    uint32_t state[IDM_MAPFILES];
    idm_file_stamp seen[IDM_MAPFILES];  // at the last successful read
};

int idm__native_get_mapfile_names(idm_mapfile_set** set);
// 0 something changed, 1 nothing, else an error.
int idm__native_test_mapfiles(idm_mapfile_set* set);

// ---- native mapping ------------------------------------------------------------
struct idm_translator {
    idm_translator* next;
    pthread_mutex_t mutex;
    char* mnemonic;
    sec_idm_translate_t translate;
    sec_idm_cleanup_t cleanup;
    int rule_count, rule_capacity;
    sec_idm_rule_desc* rules;
    int entry_count;
    sec_idm_entry_desc* entries;
    idm_mapfile_set* files;
};

int idm__native_check_rule(sec_idm_rule_t rule);
int idm__native_check_id(sec_idm_identity_t id);
int idm__native_match_rgy(const char* pattern, const char* value);
int idm__native_match_token(const char* pattern, const char* value);
void idm__native_release_rule_list(idm_translator* t);

// ---- trace ---------------------------------------------------------------------
constexpr const char* IDM_TRACE_COMPONENT = "_SEI";
enum { IDM_TRC_ERROR, IDM_TRC_API, IDM_TRC_MAPPING, IDM_TRC_MILESTONE, IDM_TRC_DIAG };
extern unsigned char idm__trace_levels[5];
void idm__trace_entry(uint32_t base, std::initializer_list<const char*> texts);
void idm__trace_exit(uint32_t base, int result);
void idm__trace_rule(const sec_idm_rule_desc* rule);
void idm__trace_identity(const sec_idm_identity_desc* id);
void idm__trace_diag(uint32_t id, const char* text, int value);

#endif
