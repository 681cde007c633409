/*
 * Node tables of the DIZ avorez and its settings files.
 *
 * A process builds at most one table at a time: di_init_table_1 starts it
 * with an operation, the first entry, null-table or dump call binds it to a
 * kind (and locks the table file), di_refresh_table_1 merges it with the
 * table on disk, writes the new version and tells the daemon (subsystem
 * "qvrmc") to take it, di_free_table_1 ends it.  Every routine returns 0 or
 * an error number and leaves the details in the calling thread's error
 * object (catalogue "qv_viz.cat", set 5).
 */
#ifndef NODETABS_DI_TABLE_H
#define NODETABS_DI_TABLE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DI_TABLE_OP_REPLACE = 1, /* the new table holds exactly the entries given */
    DI_TABLE_OP_ADD = 2,     /* entries are added; a key already present is a duplicate */
    DI_TABLE_OP_DELETE = 4,  /* each entry call names the key of a current entry to remove */
    DI_TABLE_OP_CHANGE = 8,  /* each entry replaces the current one with its key */
    DI_TABLE_OP_DUMP = 16    /* print the current table; nothing is written */
} di_table_op_t;

typedef struct dil_table* di_table_handle_t;

/* Error numbers. */
#define DI_EINTERNAL 1      /* 2610-000 */
#define DI_EBADOP 2         /* 2610-002 */
#define DI_EBUSY 3          /* 2610-003 */
#define DI_EBADHANDLE 4     /* 2610-001 */
#define DI_ENOTDD 5         /* 2610-027 */
#define DI_EBADKIND 6       /* 2610-008, 2610-024 */
#define DI_EUNUSABLE 7      /* 2610-017 */
#define DI_ENOENTRIES 8     /* 2610-018 */
#define DI_ENOKEYTOKEN 9    /* 2610-009 */
#define DI_ENONAME 10       /* 2610-010 */
#define DI_ENOADDRESS 11    /* 2610-011 */
#define DI_EBADADDRESS 12   /* 2610-012 */
#define DI_EDUPID 13        /* 2610-013 */
#define DI_EDUPKEYTOKEN 14  /* 2610-014 */
#define DI_EDUPNAME 15      /* 2610-015 */
#define DI_EDUPADDRESS 16   /* 2610-016 */
#define DI_EDUPGROUP 17     /* 2610-022 */
#define DI_ENOGROUP 18      /* 2610-023 */
#define DI_EREFRESHED 19    /* 2610-019 */
#define DI_ENOTFOUND 20     /* 2610-021 */
#define DI_EDAEMONBUSY 21   /* 2610-025 */
#define DI_EDAEMONSILENT 22 /* 2610-026 */

int di_init_table_1(di_table_op_t operation, di_table_handle_t* handle);
int di_free_table_1(di_table_handle_t handle);

/* One entry of each kind.  In delete mode only the key (node id, or group
 * name) is used.  Name and address counts are at most 65535. */
int di_mn_table_entry_1(di_table_handle_t handle, uint64_t node_id, const char* key_token,
                        const char* const* node_names, uint32_t node_name_count,
                        const char* const* ip_addresses, uint32_t ip_address_count);
int di_ngn_table_entry_1(di_table_handle_t handle, const char* group_name,
                         const char* const* node_names, uint32_t node_name_count);
int di_mcp_table_entry_1(di_table_handle_t handle, uint64_t node_id, const char* key_token,
                         const char* managed_node_name, const char* const* ip_addresses,
                         uint32_t ip_address_count);
int di_srcn_table_entry_1(di_table_handle_t handle, uint64_t node_id, uint16_t node_number,
                          const char* const* node_names, uint32_t node_name_count);

/* Bind the table to its kind without entries (a following refresh in
 * replace mode writes an empty table). */
int di_mn_null_table_1(di_table_handle_t handle);
int di_ngn_null_table_1(di_table_handle_t handle);
int di_mcp_null_table_1(di_table_handle_t handle);
int di_srcn_null_table_1(di_table_handle_t handle);

/* Print the current table (dump operation only). */
int di_mn_dump_table_1(di_table_handle_t handle, FILE* stream);
int di_ngn_dump_table_1(di_table_handle_t handle, FILE* stream);
int di_mcp_dump_table_1(di_table_handle_t handle, FILE* stream);
int di_srcn_dump_table_1(di_table_handle_t handle, FILE* stream);

int di_refresh_table_1(di_table_handle_t handle);

/* Settings of the daemon: the distinguished-daemon marker
 * "/var/qv/cfg/qvrmc.isdd" and the heartbeat tuning file
 * "/var/qv/cfg/mc.tunehb".  A daemon that is not running is no failure. */
int di_set_dd_1(void);
int di_unset_dd_1(void);
int di_tune_heartbeat_1(int frequency, int sensitivity);

#ifdef __cplusplus
}
#endif

#endif /* NODETABS_DI_TABLE_H */
