/*
 * Types and status codes shared by the security libraries: `secgate` (the
 * security API) and `libmsgguard` (message security).  Programs such as the
 * hub link both, so each type and code is defined here once.
 */
#ifndef QV_SEC_TYPES_H
#define QV_SEC_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A counted buffer.  Buffers a security routine returns are allocated with
 * the C allocator and released with sec_release_buffer (secgate). */
typedef struct sec_buffer_s {
    int32_t length; /* bytes at value */
    void* value;
} sec_buffer_desc, *sec_buffer_t;

/* libmsgguard: when `buffer` is a descriptor it allocated and handed out (a
 * host token), frees its value and the descriptor and returns 1; any other
 * descriptor is left alone (0).  sec_release_buffer asks first, so that a
 * host token released with it loses no part; secgate refers to it weakly
 * and works without libmsgguard. */
__attribute__((visibility("default"))) int sec__release_handed_out(sec_buffer_t buffer);

/* Security status codes: the value every sec_ routine returns.  1 and 2 are
 * not failures. */
enum {
    SEC_S_SUCCESS = 0,
    SEC_S_CONTINUE = 1,        /* the context exchange must continue */
    SEC_S_UNAUTHENTICATED = 2, /* an unauthenticated context was established */
    SEC_S_MPM_ERR = 3,         /* a mechanism entry failed (see the status block) */
    SEC_S_ARGS_ERR = 4,
    SEC_S_TOKEN_ERR = 5,
    SEC_S_MEMORY_ERR = 6,
    SEC_S_BUFFER_ERR = 7,
    SEC_S_MECH_ERR = 8,
    SEC_S_VERSION_ERR = 9,
    SEC_S_SOCKET_ERR = 10,
    SEC_S_NOT_AUTH = 12,
    SEC_S_NO_ACL_ENTRY = 18,
    SEC_S_CONFIG_ERR = 21,
    SEC_S_MPM_FILE_ERR = 22,
    SEC_S_INTERNAL_ERR = 23,
    SEC_S_KEY_ERR = 24,
    SEC_S_NO_ERROR_STORE = 25,
    SEC_S_CONVERT_ERR = 26,
    SEC_S_NOT_DES_KEY = 27,
    SEC_S_DES_SIGN_ERR = 28,
    SEC_S_CRYPTO_ERR = 29,
    SEC_S_SIGN_ERR = 34,
    SEC_S_USER_INVALID = 36,
    SEC_S_NO_PRIVSET = 40
};

#ifdef __cplusplus
}
#endif

#endif
