/*
 * secgate: the mechanism-independent security API.
 *
 * A process starts the security services (a service token), makes a context
 * token per connection, agrees on a mechanism with its peer, establishes the
 * context through the mechanism's plug-in and then signs, verifies, seals
 * and unseals data.  Every routine returns a status code (qvsec/sec_types.h)
 * and on failure leaves the details in the calling thread's error object
 * (nodeutil/cu_error.h, catalogue "qvsec.cat", set 1).  Every buffer a
 * routine returns is released with sec_release_buffer.
 */
#ifndef QV_SECGATE_H
#define QV_SECGATE_H

#include <stdint.h>

#include "qvsec/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_EXPORT __attribute__((visibility("default")))

/* Status block: the first argument of the routines that start, establish,
 * use and end services and contexts; zeroed on entry. */
typedef struct sec_status_s {
    uint32_t maj_stat;  /* the mechanism entry's return, or a code of the API */
    uint32_t min_stat;  /* the mechanism's own minor code */
    uint32_t mech_code; /* mechanism whose entry failed */
    char desc[64];      /* name of the failing entry point */
} sec_status_desc, *sec_status_t;

/* A service token or a context token, told apart by their first word. */
typedef void* sec_token_t;

/* sec_start flags. */
#define SEC_F_NO_FIRST_MPM 0x00000020u      /* do not start the first mechanism now */
#define SEC_F_NO_UNAUTH_CLIENTS 0x00000100u /* refuse unauthenticated clients */
#define SEC_F_START_EXCLUSIVE 0x00000080u   /* may not be combined with 0x100 */

/* sec_setup_socket flags. */
#define SEC_F_UNIX_SOCKET 0x01000000u
#define SEC_F_IP_SOCKET 0x02000000u
#define SEC_F_SOCKET_READY 0x10000000u /* connected or accepted: do not bind */

/* sec_get_ctx_attribute attributes. */
#define SEC_C_CTX_LIFETIME 1
#define SEC_C_CTX_FLAGS 2
#define SEC_C_CTX_MECHANISM 4

/* Context flags and protection flags. */
#define SEC_F_CTX_AUTHENTICATED 0x00000200u
#define SEC_F_INTEGRITY 0x00100000u
#define SEC_F_PRIVACY 0x00200000u

/* Mechanism mnemonics are at most this long (without the NUL). */
#define SEC_MAX_MNEMONIC 16

/* Frees the buffer's value and empties the descriptor, which stays the
 * caller's; a descriptor that message security allocated and handed out (a
 * host token of sec_get_localhost_token) is freed with its value.  A null
 * buffer is accepted; returns 0. */
SEC_EXPORT int sec_release_buffer(sec_buffer_t buffer);

SEC_EXPORT int sec_start(sec_status_t status, uint32_t flags, sec_token_t* service_token);
SEC_EXPORT int sec_end(sec_status_t status, uint32_t flags, sec_token_t service_token);
SEC_EXPORT int sec_setup_socket(sec_token_t service_token, int fd, uint32_t flags,
                                const char* directory, sec_token_t* context_token);
SEC_EXPORT int sec_get_auth_methods(sec_buffer_t list, int* count);
/* The mechanism the calling thread prefers in the lists sec_get_auth_methods
 * gives it, in place of the variable QV_SEC_MECH of the process's
 * environment ("none": no security offered); a null mnemonic gives the
 * thread the variable again.  A client that starts one session without
 * security says so here around the start, instead of changing the
 * environment that other threads read meanwhile.  0, or SEC_S_ARGS_ERR for
 * a mnemonic longer than SEC_MAX_MNEMONIC. */
SEC_EXPORT int sec_set_thread_mech_preference(const char* mnemonic);
SEC_EXPORT int sec_reconcile_auth_methods(sec_buffer_t client_list, sec_buffer_t list);
SEC_EXPORT int sec_create_mech_buffer(const char* text, int* count, sec_buffer_t list);
SEC_EXPORT int sec_add_imposed_mechs(sec_buffer_t list);
SEC_EXPORT int sec_set_imposed_mechs(sec_buffer_t list);
SEC_EXPORT int sec_clear_imposed_mechs(void);
SEC_EXPORT int sec_start_sec_context(sec_status_t status, sec_token_t service_token,
                                     sec_buffer_t mechanism_list, const char* target_service,
                                     const char* target_host, uint32_t flags,
                                     sec_token_t* context_token, sec_buffer_t out);
SEC_EXPORT int sec_complete_sec_context(sec_status_t status, sec_buffer_t in,
                                        sec_token_t* context_token, sec_buffer_t out);
SEC_EXPORT int sec_receive_sec_context(sec_status_t status, sec_token_t service_token,
                                       sec_buffer_t in, sec_token_t* context_token,
                                       sec_buffer_t out);
SEC_EXPORT int sec_get_ctx_attribute(sec_status_t status, sec_token_t context_token, int attribute,
                                     void* value);
SEC_EXPORT int sec_get_ctx_lifetime(sec_status_t status, sec_token_t context_token,
                                    uint32_t* lifetime);
SEC_EXPORT int sec_end_context(sec_status_t status, sec_token_t context_token, sec_buffer_t buffer);
SEC_EXPORT int sec_login_as_service(sec_status_t status, const char* service_name,
                                    sec_token_t service_token);
SEC_EXPORT int sec_login_as_user(sec_status_t status, sec_token_t service_token,
                                 sec_buffer_t identity_buffer, void* credentials, uint32_t flags);
SEC_EXPORT int sec_renew_identity(sec_status_t status, uint32_t value, sec_token_t service_token);

SEC_EXPORT int sec_prepare_data(sec_status_t status, sec_token_t context_token, uint32_t flags,
                                sec_buffer_t in, sec_buffer_t out);
SEC_EXPORT int sec_process_data(sec_status_t status, sec_token_t context_token, sec_buffer_t in,
                                sec_buffer_t out);
SEC_EXPORT int sec_sign_data_v(sec_status_t status, sec_token_t context_token, int count,
                               sec_buffer_t buffers, sec_buffer_t signature);
SEC_EXPORT int sec_verify_data_v(sec_status_t status, sec_token_t context_token,
                                 sec_buffer_t signature, int count, sec_buffer_t buffers);

/* Client identity.  sec_create_id_context flags: */
#define SEC_F_IDCTX_SECCTX 0x1u     /* the source is a security context token */
#define SEC_F_IDCTX_CIDB 0x2u       /* the source is a client identity buffer (sec_buffer_t) */
#define SEC_F_IDCTX_FORCE_MAP 0x10u /* map again even when the buffer carries a mapping */
#define SEC_F_IDCTX_NO_MAP 0x20u    /* make no new mapping */
/* sec_create_cidb flags: */
#define SEC_F_CIDB_MAPPED 0x1u /* include the mapped identity and its groups */

/* Names are released with sec_release_name, buffers with sec_release_buffer;
 * any output may be null when not wanted. */
SEC_EXPORT int sec_get_client_identity(sec_status_t status, sec_token_t context_token,
                                       char** network_name, char** mapped_name,
                                       sec_buffer_t identity_buffer);
SEC_EXPORT int sec_create_cidb(sec_status_t status, uint32_t flags, sec_token_t context_token,
                               sec_buffer_t cidb);
SEC_EXPORT int sec_create_id_context(sec_status_t status, sec_token_t service_token, uint32_t flags,
                                     void* source, sec_token_t* identity_context);
/* `size` is the bytes of `groups` on entry (one sec_buffer_desc per group
 * is needed) and the number of groups copied on success; each copied name
 * is the caller's. */
SEC_EXPORT int sec_get_client_groups(sec_token_t identity_context, sec_buffer_t groups, int* size,
                                     sec_buffer_t* result);
SEC_EXPORT int sec_user_valid(sec_status_t status, sec_token_t context_token,
                              const char* user_name);
SEC_EXPORT int sec_release_name(char* name);

/* ---- Access control lists ------------------------------------------------
 * An ACL entry (ACLE) is one contiguous block whose fields are big-endian:
 * length of the whole block, mechanism code, permission bits, entry type,
 * then the identifier (types 3 and 4; NUL-terminated, zero bytes to the
 * end).  An ACL is one flat buffer: a header and one sorted sub-list of
 * entries per (entry type, mechanism).  These routines take no status
 * block: they return the code and leave the details in the thread's error. */
typedef struct sec_acle_s {
    unsigned char length[4];
    unsigned char mech[4];
    unsigned char perm[4];
    unsigned char type[2];
    char id[2]; /* the identifier runs on to the end of the block */
} sec_acle_desc, *sec_acle_t;

typedef sec_buffer_desc sec_acl_buffer_desc;
typedef sec_buffer_t sec_acl_t;

/* The entries of one sub-list, in order; `length` counts their bytes.  The
 * elements point into the ACL or entries they came from. */
typedef struct sec_acle_list_s {
    int32_t count;
    int32_t length;
    sec_acle_t* elements;
} sec_acle_list_desc, *sec_acle_list_t;

#define SEC_ACL_MAGIC 0xE10DBCB0u    /* host byte order */
#define SEC_SUBACL_MAGIC 0xE20DBCB0u /* host byte order */
#define SEC_ACL_VERSION 1

SEC_EXPORT int sec_create_acle(uint32_t mech, uint32_t perm, uint16_t type, const char* identifier,
                               sec_acle_t* acle);
SEC_EXPORT int sec_display_acle_id(sec_acle_t acle, sec_buffer_t buffer);
SEC_EXPORT int sec_release_acle(sec_acle_t* acle);
SEC_EXPORT int sec_create_acl_from_data(int32_t length, const void* data, sec_acl_t acl);
SEC_EXPORT int sec_add_acle_to_acl(sec_acle_t acle, int release, sec_acl_t acl);
SEC_EXPORT int sec_del_acle_from_acl(sec_acle_t acle, int release, sec_acl_t acl);
SEC_EXPORT int sec_release_acl(sec_acl_t acl);
SEC_EXPORT int sec_release_acle_list(sec_acle_list_t* list);

/* ---- DES message authentication --------------------------------------------
 * Two parties sharing an 8-byte DES key (odd parity) protect a message with
 * a 24-byte trailer.  Flags: exactly one of SEC_F_INTEGRITY (a trailer is
 * made and checked) and SEC_F_PRIVACY (none is).  No status block. */
#define SEC_DES_KEY_LENGTH 8
#define SEC_DES_TRAILER_LENGTH 24

SEC_EXPORT int sec_generate_key(sec_buffer_t key);
SEC_EXPORT int sec_prepare_message(sec_buffer_t key, uint32_t flags, sec_buffer_t message,
                                   sec_buffer_t trailer);
SEC_EXPORT int sec_process_message(sec_buffer_t key, uint32_t flags, sec_buffer_t message,
                                   sec_buffer_t trailer);

#ifdef __cplusplus
}
#endif

#endif
