/*
 * The host authentication store and the typed key files of libmsgguard:
 * host tokens, the trusted host list, the local host's key files and the
 * typed key files.
 *
 * Every routine returns a security status code (0 for success) and, on
 * failure, leaves the details in the calling thread's error object:
 * catalogue "qvhas.cat" set 1 for the host authentication store,
 * "qvmss.cat" set 1 for the typed key files and sec_read_host_keys.
 */
#ifndef QV_MSGGUARD_HAS_H
#define QV_MSGGUARD_HAS_H

#include <stdint.h>

#include "msgguard/msgguard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Further codes of the host authentication store. */
enum {
    HAS_S_NO_FILE = 1,        /* sec__test_file_and_size: the file does not exist */
    HAS_S_NO_ACCESS = 12,     /* the file or a directory may not be accessed */
    HAS_S_HOST_UNKNOWN = 16,  /* no active record for the host in the trusted host list */
    HAS_S_FILE_UNUSABLE = 21, /* file missing, short, corrupt, or file system full */
    HAS_S_CODESET = 26,       /* code set conversion to or from UTF-8 failed */
    HAS_S_LOCK_TIMEOUT = 30,  /* a file lock was not obtained in time */
    HAS_S_ODD_HEX = 31        /* hexadecimal key text with an odd number of digits */
};

/* Host token: identifier types. */
#define SEC_HOSTID_RSA512 0x2001u
#define SEC_HOSTID_RSA1024 0x2002u
#define SEC_HOST_TOKEN_MAGIC 0xC5EC0001u

/* A parsed host token: a copy of the token's value with the two words in
 * host byte order; the identifier follows them. */
typedef struct sec_host_token_s {
    uint32_t sht_magic;
    uint32_t sht_type;
    unsigned char sht_key[1]; /* identifier length bytes */
} sec_host_token_desc, *sec_host_token_t;

/* Key file kinds of sec_get_localhost_token. */
#define SEC_LOCALHOST_PRIVATE 1
#define SEC_LOCALHOST_PUBLIC 2

/* Host tokens and the trusted host list. */
MSS_EXPORT int sec_create_host_token(const char* host, int id_length, const void* id,
                                     uint32_t id_type, sec_buffer_t* token);
MSS_EXPORT int sec_set_host_token(const char* hex, uint32_t id_type, sec_buffer_t* token);
MSS_EXPORT int sec_release_host_token(sec_buffer_t* token);
MSS_EXPORT int sec_parse_host_token(sec_buffer_t token, int* id_length, sec_host_token_t* parsed);
MSS_EXPORT int sec_release_parsed_token(sec_host_token_t* parsed);
MSS_EXPORT int sec_print_host_token(sec_buffer_t token, char** hex, char** method);
MSS_EXPORT int sec_get_host_token(const char* host, sec_buffer_t* token);
MSS_EXPORT int sec_store_host_token(const char* host, sec_buffer_t token);
MSS_EXPORT int sec_delete_host_token(const char* host);

/* The local host's key pair. */
MSS_EXPORT int sec_generate_rsa_localhost_token(uint32_t id_type, sec_buffer_t* private_token,
                                                sec_buffer_t* public_token);
MSS_EXPORT int sec_get_localhost_token(int kind, sec_buffer_t* token);
MSS_EXPORT int sec_print_localhost_token(char** hex, char** method);
MSS_EXPORT int sec_read_host_keys(const char* host, sec_key_t private_key, sec_key_t public_key);

/* Typed key files. */
MSS_EXPORT int sec_read_typed_key(const char* path, int version, sec_key_t key);
MSS_EXPORT int sec_read_typed_keyfile(const char* path, sec_key_t keys, int* size,
                                      sec_key_t* first);
MSS_EXPORT int sec_write_typed_key(const char* path, sec_key_t key);
MSS_EXPORT int sec_delete_typed_key(const char* path, int traced, uint32_t type, int version);
/* After a typed key file routine failed: 1 when the file system had no room
 * for the change (the code is 21, or 37 when the file could not be made;
 * a corrupt file gives 21 as well), else 0.  It reads the calling thread's
 * error object and leaves it as it is. */
MSS_EXPORT int sec_typedkf_no_space(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_MSGGUARD_HAS_H */
