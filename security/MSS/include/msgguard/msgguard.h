/*
 * libmsgguard: message security.  Typed keys of six types, their
 * generation, marshalling, signing and verification, and encryption and
 * decryption through the cipher modules loaded from /usr/lib.
 *
 * Every routine returns a security status code (0 for success) and, on
 * failure, leaves the details in the calling thread's error object
 * (cu_error.h, catalogue "qvmss.cat", set 1).
 */
#ifndef QV_MSGGUARD_H
#define QV_MSGGUARD_H

#include <stdint.h>

#include "qvsec/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MSS_EXPORT __attribute__((visibility("default")))

typedef struct sec_key_s {
    uint32_t type;         /* key type code */
    int32_t version;       /* -1: none assigned yet */
    int32_t length;        /* bytes at value */
    void* value;           /* owned by the key */
    sec_buffer_t schedule; /* symmetric keys: expanded schedule, owned by the key */
} sec_key_desc, *sec_key_t;

/* Further codes of message security. */
enum {
    MSS_S_NO_KEY_VERSION = 9,   /* key file: no such version / version exists */
    MSS_S_NO_ACCESS = 12,       /* a file may not be accessed */
    MSS_S_KEYFILE_CORRUPT = 21, /* key file corrupt or file system full */
    MSS_S_MODULE_ERR = 22,      /* cipher module missing, unloadable or failed before */
    MSS_S_KEY_TYPE_ERR = 27,    /* unsupported key type or key does not fit it */
    MSS_S_CIPHER_ERR = 29,      /* cipher primitive or key schedule failed */
    MSS_S_LOCK_TIMEOUT = 30,    /* key file not locked in time */
    MSS_S_KEYFILE_ACCESS = 36,  /* key file may not be accessed */
    MSS_S_KEYFILE_MISSING = 37  /* key file missing, empty, or directory unusable */
};

/* Key type codes: family << 16 | signature method << 8 | serial. */
#define SEC_KEY_DES_CBC 0x00010101u     /* "des_cbc" */
#define SEC_KEY_DES_MD5 0x00010202u     /* "des_md5" */
#define SEC_KEY_3DES_MD5 0x00020203u    /* "3des_md5" */
#define SEC_KEY_AES256_MD5 0x00030204u  /* "aes256_md5" */
#define SEC_KEY_RSA512_SHA 0x00040305u  /* "rsa512_sha" */
#define SEC_KEY_RSA1024_SHA 0x00050306u /* "rsa1024_sha" */

/* Typed keys. */
MSS_EXPORT int sec_check_typed_key(uint32_t type);
MSS_EXPORT int sec_get_key_types(sec_buffer_t buffer, int* number, uint32_t** types);
MSS_EXPORT int sec_release_typed_key(sec_key_t key);
MSS_EXPORT int sec_marshal_typed_key(sec_key_t key, sec_buffer_t out);
MSS_EXPORT int sec_unmarshal_typed_key(sec_buffer_t in, sec_key_t key);

/* Key generation. */
MSS_EXPORT int sec_generate_sym_key(uint32_t type, sec_key_t key);
MSS_EXPORT int sec_generate_sym_key2(uint32_t type, sec_key_t key);
MSS_EXPORT int sec_generate_asym_keys(uint32_t type, sec_key_t private_key, sec_key_t public_key);
MSS_EXPORT void sec_mss_seed_prng(void);

/* Signing and verification. */
MSS_EXPORT int sec_sign_message(sec_key_t key, sec_buffer_t message, sec_buffer_t signature);
MSS_EXPORT int sec_sign_message2(sec_key_t key, sec_buffer_t message, void* signature, int* length);
MSS_EXPORT int sec_verify_message(sec_key_t key, sec_buffer_t message, sec_buffer_t signature);
MSS_EXPORT int sec_sign_message_v(sec_key_t key, int count, sec_buffer_t pieces,
                                  sec_buffer_t signature);
MSS_EXPORT int sec_sign_message2_v(sec_key_t key, int count, sec_buffer_t pieces, void* signature,
                                   int* length);
MSS_EXPORT int sec_verify_message_v(sec_key_t key, int count, sec_buffer_t pieces,
                                    sec_buffer_t signature);

/* Encryption and decryption. */
MSS_EXPORT int sec_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
MSS_EXPORT int sec_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);

#ifdef __cplusplus
}
#endif

#endif /* QV_MSGGUARD_H */
