/*
 * usermapper: maps the network identities that mechanisms authenticate to
 * local users, lists a local user's groups, and answers whether a host is
 * in a cluster.
 *
 * A mechanism registers a translator for its mnemonic.  The library reads
 * the identity map files ("/var/qv/cfg/qvsec_map.local", then
 * "/var/qv/cfg/qvsec_map.global", else "/usr/sbin/telk/cfg/qvsec_map.global"),
 * hands each entry of the mechanism to the translator, which turns it into a
 * rule and the network identity into an identity record, and matches the two
 * here.  Every routine returns a status code (0 success) and on failure
 * leaves the details in the calling thread's error object
 * (nodeutil/cu_error.h, catalogue "qvidm.cat", set 1).
 */
#ifndef QV_USERMAPPER_H
#define QV_USERMAPPER_H

#include <stdint.h>

#include "qvsec/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IDM_EXPORT __attribute__((visibility("default")))

/* Mapping types: native map files are the only one. */
#define SEC_IDM_NATIVE 1

/* Codes of the identity mapping beyond those of qvsec/sec_types.h. */
enum {
    IDM_S_NO_USER = 15,       /* the user or one of its groups is unknown */
    IDM_S_NO_TRANSLATOR = 22, /* no translator registered for the mnemonic */
    IDM_S_LOCK_TIMEOUT = 30,  /* a map file stayed locked by a writer */
    IDM_S_DENIED = 31,        /* a rule denies the mapping */
    IDM_S_FILE_ACCESS = 36,   /* a map file may not be read (or is not trusted) */
    IDM_S_FILE_GONE = 37,     /* a map file vanished between test and read */
    IDM_S_NO_MATCH = 38,      /* rule or identity not valid, or they do not match */
    IDM_S_ENTRY_UNUSABLE = 39 /* the translator cannot use an entry */
};

/* Rule states: 0 not checked, 1 valid, else fault bits. */
#define IDM_RULE_UNCHECKED 0x00
#define IDM_RULE_VALID 0x01
#define IDM_RULE_AMBIGUOUS 0x02 /* the mapped-name wildcard is ambiguous */
#define IDM_RULE_BAD_TOKEN 0x04 /* a token is missing or empty */
#define IDM_RULE_BAD_RGY 0x08   /* kind or registry missing */
#define IDM_RULE_BAD_NAME 0x10  /* the mapped name is empty */
#define IDM_RULE_DISCARD 0x20   /* more than one wildcard, or the entry was discarded */

/* A rule, filled by a translator from a map-file entry, checked and cached
 * by the library.  Its texts and arrays belong to the translator, which
 * frees them in its cleanup routine. */
typedef struct sec_idm_rule_s {
    uint16_t state;
    uint16_t mapped_token; /* 0: mapped name literal; n: the identity's n-th token */
    char* kind;
    char* registry; /* pattern: at most one '*' */
    int token_count;
    char** tokens;       /* patterns: at most one '*' each */
    sec_buffer_t mapped; /* length counting the NUL; null for a denial */
} sec_idm_rule_desc, *sec_idm_rule_t;

/* A network identity as its translator reads it. */
typedef struct sec_idm_identity_s {
    char* kind;
    char* registry;
    int token_count;
    char** tokens;
} sec_idm_identity_desc, *sec_idm_identity_t;

/* A map-file entry of one mechanism. */
typedef struct sec_idm_entry_s {
    uint32_t read_time; /* seconds, when the entry was read */
    uint32_t denial;    /* 1 for a denial ("!identity") */
    char* identity;
    char* user;           /* null for a denial */
    uint32_t cache_index; /* 1-based index of its cached rule, 0 for none */
} sec_idm_entry_desc, *sec_idm_entry_t;

/* translate(entry or null, network identity, rule, identity record): with
 * an entry fill the rule from it; always fill the identity record.  0 both
 * filled; 31 the entry denies this identity; 38 rule or identity not valid;
 * 39 the entry cannot be used; other codes skip the entry.  Without an entry
 * the rule holds what an earlier call filled (read it, do not change it). */
typedef int (*sec_idm_translate_t)(sec_idm_entry_t entry, const char* network_identity,
                                   sec_idm_rule_t rule, sec_idm_identity_t identity);
/* cleanup(rule or null, identity or null): frees what translate put there. */
typedef void (*sec_idm_cleanup_t)(sec_idm_rule_t rule, sec_idm_identity_t identity);

IDM_EXPORT int sec_idm_register_translator(int type, const char* mnemonic,
                                           sec_idm_translate_t translate,
                                           sec_idm_cleanup_t cleanup);
/* 0 with the mapped name in *local_name (length counting the NUL; freed
 * with free() or sec_release_buffer), or 0 and an empty buffer when no rule
 * applies; 31 when a rule denies the mapping; 4, 22 or a map-file error. */
IDM_EXPORT int sec_idm_map_identity(const char* mnemonic, const char* network_identity,
                                    sec_buffer_t local_name);
/* The user's groups, primary first: a new array of *count buffers (lengths
 * counting the NUL); free each value, then the array. */
IDM_EXPORT int sec_idm_get_groups(sec_buffer_t user, int* count, sec_buffer_t* groups);
/* For the mapping check command: the routines registered for `mnemonic`
 * (outputs untouched when there are none). */
IDM_EXPORT int _sec_idm_get_translator(const char* mnemonic, sec_idm_translate_t* translate,
                                       sec_idm_cleanup_t* cleanup);
/* Matches `rule` against `identity` and takes the mapped name: 0 and the
 * name (empty for a rule without one), 38 when they do not match, 4, 6. */
IDM_EXPORT int idm__native_apply_rule(sec_idm_rule_t rule, sec_idm_identity_t identity,
                                      sec_buffer_t result);

/* The map files as the check command reads them: a set made on the first
 * call and kept by the caller; 0 new entries, 1 nothing changed since the
 * set's last read, else an error. */
typedef struct idm_mapfile_set_s idm_mapfile_set;
IDM_EXPORT int idm__native_read_mapfiles(const char* mnemonic, idm_mapfile_set** set, int* count,
                                         sec_idm_entry_t* entries);
IDM_EXPORT void idm__native_release_entry_list(int count, sec_idm_entry_t entries);
IDM_EXPORT void idm__native_release_cachef(idm_mapfile_set* set);

/* The cluster map "/var/qv/cfg/qvsec.nodeinfo". */
IDM_EXPORT void sec__idm_clmap_init(void);
/* 1 listed; -1 not listed or an error. */
IDM_EXPORT int sec_is_in_any_cluster(const char* host);
/* 1 in the cluster this node is active in; 0 listed but not in it; -1 not
 * listed, no current cluster, or an error. */
IDM_EXPORT int sec_is_in_active_cluster(const char* host);

#ifdef __cplusplus
}
#endif

#endif
