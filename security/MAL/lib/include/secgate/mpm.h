/*
 * The interface a mechanism plug-in (MPM) implements: a shared object that
 * exports mpm_init and the mpm_ entry points, loaded by secgate from the path
 * its mechanism configuration names.  Every entry point returns its major
 * status and receives first a pointer to a minor-status word.
 */
#ifndef QV_SECGATE_MPM_H
#define QV_SECGATE_MPM_H

#include <stdint.h>

#include "qvsec/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The socket attribute (kind 1) of mpm_set_ctx_attribute: the value points
 * at the context token's socket descriptor, its set-up flags and the path of
 * the socket file the library bound (empty when it bound none), which lie
 * one after another in the context token. */
#define MPM_ATTR_SOCKET 1
#define MPM_SOCKET_PATH_MAX 108
typedef struct mpm_socket_attr_s {
    int32_t fd;
    uint32_t flags; /* 0x01000000 UNIX, 0x02000000 IP, 0x10000000 caller's socket;
                       0x80000000 the library bound the UNIX socket */
    char path[MPM_SOCKET_PATH_MAX];
} mpm_socket_attr_t;

typedef void* mpm_token_t;   /* a mechanism's per-service token */
typedef void* mpm_context_t; /* a mechanism's per-context value */

/* Entry-point signatures (names without the "_fn" are the exported ones). */
typedef uint32_t (*mpm_init_fn)(void);
typedef uint32_t (*mpm_start_fn)(uint32_t* minor, uint32_t flags, mpm_token_t* token);
typedef uint32_t (*mpm_end_fn)(uint32_t* minor, uint32_t flags, mpm_token_t token);
typedef uint32_t (*mpm_set_ctx_attribute_fn)(uint32_t* minor, mpm_token_t token, int attribute,
                                             void* value, mpm_context_t* ctx);
typedef uint32_t (*mpm_start_sec_context_fn)(uint32_t* minor, mpm_token_t token,
                                             const char* service, const char* host, uint32_t flags,
                                             mpm_context_t* ctx, sec_buffer_t out);
typedef uint32_t (*mpm_complete_sec_context_fn)(uint32_t* minor, sec_buffer_t in,
                                                mpm_context_t* ctx, sec_buffer_t out);
typedef uint32_t (*mpm_receive_sec_context_fn)(uint32_t* minor, mpm_token_t token, sec_buffer_t in,
                                               mpm_context_t* ctx, sec_buffer_t out,
                                               uint32_t* word);
typedef uint32_t (*mpm_get_ctx_lifetime_fn)(uint32_t* minor, mpm_context_t ctx, uint32_t* lifetime);
typedef uint32_t (*mpm_get_ctx_flags_fn)(uint32_t* minor, mpm_context_t ctx, uint32_t* flags);
typedef uint32_t (*mpm_prepare_data_fn)(uint32_t* minor, mpm_context_t ctx, uint32_t flags,
                                        sec_buffer_t in, sec_buffer_t out);
typedef uint32_t (*mpm_process_data_fn)(uint32_t* minor, mpm_context_t ctx, sec_buffer_t in,
                                        sec_buffer_t out);
typedef uint32_t (*mpm_end_context_fn)(uint32_t* minor, mpm_context_t ctx);
typedef uint32_t (*mpm_login_as_service_fn)(uint32_t* minor, const char* name, mpm_token_t token);
typedef uint32_t (*mpm_login_as_user_fn)(uint32_t* minor, sec_buffer_t identity, void* credentials,
                                         uint32_t flags, mpm_token_t token);
typedef uint32_t (*mpm_renew_identity_fn)(uint32_t* minor, mpm_token_t token, uint32_t* value);
typedef uint32_t (*mpm_get_name_fn)(uint32_t* minor, mpm_context_t ctx, uint32_t* length,
                                    char* buffer);
typedef uint32_t (*mpm_release_buffer_fn)(uint32_t* minor, sec_buffer_t buffer);
typedef uint32_t (*mpm_create_id_context_fn)(uint32_t* minor, int kind, void* source,
                                             mpm_context_t* ctx);
typedef uint32_t (*mpm_sign_data_v_fn)(uint32_t* minor, mpm_context_t ctx, int count,
                                       sec_buffer_t buffers, sec_buffer_t signature);
typedef uint32_t (*mpm_verify_data_v_fn)(uint32_t* minor, mpm_context_t ctx, sec_buffer_t signature,
                                         int count, sec_buffer_t buffers);
typedef uint32_t (*mpm_user_valid_fn)(uint32_t* minor, mpm_context_t ctx, const char* user);

#ifdef __cplusplus
}
#endif

#endif
