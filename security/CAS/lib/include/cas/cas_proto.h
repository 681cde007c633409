/*
 * The authentication daemon's protocol as both ends hold it in memory: the
 * message record that crosses the daemon's socket, and the four records of
 * the host-based authentication service that travel in its payload.  The
 * client library, the starter and the daemon include this one header, so
 * the two ends cannot drift apart.
 *
 * On the wire every integer is big-endian: a frame is a 32-bit length and
 * that many bytes of marshalled message (nine header words, then the
 * payload); payloads are tagged elements (16-bit tag, 32-bit length,
 * value).  Nothing in memory here is a wire layout: the codec writes and
 * reads every byte explicitly.
 *
 * Every routine returns 0 or a code and, on failure, leaves the details in
 * the calling thread's error object (catalogue "qvcas.cat", set 1).  Every
 * buffer a routine hands out is owned by the caller: records are released
 * with their release routine, sec_buffer_t values with sec_release_buffer.
 */
#ifndef QV_CAS_PROTO_H
#define QV_CAS_PROTO_H

#include <stdint.h>

#include "nodeutil/cu_error.h"
#include "qvsec/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CAS_EXPORT __attribute__((visibility("default")))

/* ---- the message ---------------------------------------------------------- */

#define CAS_XDATA_MAGIC 0x716f7065u /* "qope": written, never checked on receipt */
#define CAS_XDATA_VERSION 1u
#define CAS_XDATA_HEADER_SIZE 36u /* nine big-endian words */

/* Service and request codes: four ASCII letters read big-endian.  Service 0
 * with request 0 is the liveness probe. */
#define CAS_SERVICE_CAS 0x63616973u         /* "cais" */
#define CAS_SERVICE_HBA 0x68626173u         /* "hbas" */
#define CAS_REQUEST_HBA_ACQUIRE 0x61637163u /* "acqc" */
#define CAS_REQUEST_HBA_AUTH 0x61757468u    /* "auth" */
#define CAS_REQUEST_HBA_ACQAUTH 0x61637161u /* "acqa" */
#define CAS_REQUEST_CAS_SETUP 0x73657475u   /* "setu" */

/* Header word 4 of an answer. */
#define CAS_STATUS_DONE 0u         /* a handler ran; its outcome is in the payload */
#define CAS_STATUS_NO_SERVICE 100u /* also the answer to the probe */
#define CAS_STATUS_NO_REQUEST 101u
#define CAS_STATUS_BUSY 109u

/* The largest frame body either end accepts.  The daemon's requests are far
 * below it and its replies a few KiB; a length word above it is refused
 * before anything is allocated for it. */
#define CAS_FRAME_MAX 65536u

typedef struct cas_xdata {
    uint32_t magic;
    uint32_t version;
    uint32_t service;
    uint32_t request;
    uint32_t status;
    uint32_t reserved[3]; /* 0 in requests; the daemon copies words 0 to 7 */
    uint32_t length;      /* payload bytes */
    unsigned char* data;  /* payload, owned by the record */
} cas_xdata_t;

/* ---- the compound elements ------------------------------------------------ */

/* A typed key: the key type of message security (0x00010202 for the
 * daemon's DES session keys), the value's length and bytes. */
#define CAS_KEY_TYPE_DES_MD5 0x00010202u
typedef struct cas_seckey {
    uint32_t type;
    uint32_t length;
    unsigned char* value;
} cas_seckey_t;

/* A host identity list: names and addresses of one host.  Each value is a
 * NUL-terminated text whose length counts the NUL; the encoder takes the
 * text's own length. */
#define HBA_C_IDV_TYPE_HOSTNAME 1u
#define HBA_C_IDV_TYPE_IPADDR 2u
typedef struct cas_hostid {
    uint32_t type;
    uint32_t length;
    char* value;
} cas_hostid_t;
typedef struct cas_hostidlist {
    uint32_t count;
    cas_hostid_t* entries; /* count entries; none when count is 0 */
} cas_hostidlist_t;

/* ---- the host-based authentication records ------------------------------- */

#define HBA_REQUEST_MAGIC 0x6c706172u /* "lpar" */
#define HBA_REPLY_MAGIC 0x7a617475u   /* "zatu" */
#define HBA_CREDS_MAGIC 0x6765786fu   /* "gexo" */
#define HBA_ENCDATA_MAGIC 0x7672696du /* "vrim" */
#define HBA_C_CREDS_V1 1u             /* credentials naming hosts by one text */
#define HBA_C_CREDS_V2 2u             /* credentials naming hosts by identity lists */

/* Strings are (length counting the NUL, text); byte strings (length, bytes).
 * A missing value is (0, NULL).  Decoded byte strings carry one NUL beyond
 * their length, so that a text among them can be read as one. */

typedef struct hba_request {
    uint32_t magic;
    uint32_t version;
    uint32_t flags; /* the requester's option flags */
    uint32_t target_service_length;
    char* target_service; /* before the "@" of the target, or "none" */
    uint32_t target_host_length;
    char* target_host; /* after the "@", or "none" */
    uint32_t data_length;
    unsigned char* data; /* credentials to check ("auth", "acqa") */
} hba_request_t;

typedef struct hba_reply {
    uint32_t magic;
    uint32_t version;
    uint32_t reserved;
    uint32_t result;   /* 0 for success */
    cu_error_t* error; /* the daemon's error object; NULL when the reply had none */
    cas_seckey_t key;  /* the session key; type 0 and no value when none */
    uint32_t creds_length;
    unsigned char* creds; /* marshalled hba_creds_t */
    uint32_t identity_length;
    unsigned char* identity; /* the peer's network identity text, NUL counted */
} hba_reply_t;

/* The words and bytes named by their tag are carried as they are: what they
 * mean is the daemon's business, not the codec's. */
typedef struct hba_creds {
    uint32_t magic;
    uint32_t version;
    uint32_t word_c3; /* 0xB0C3 */
    uint32_t source_length;
    char* source;                  /* version 1: the building host's name */
    cas_hostidlist_t* source_list; /* version 2: its names and addresses */
    uint32_t encdata_length;
    unsigned char* encdata; /* marshalled hba_encdata_t, enciphered */
} hba_creds_t;

typedef struct hba_encdata {
    uint32_t magic;
    uint32_t version; /* equal to the credentials' */
    uint32_t timestamp;
    uint32_t source_length;
    char* source;                  /* version 1 */
    cas_hostidlist_t* source_list; /* version 2 */
    uint32_t user_length;
    char* user;
    uint32_t target_length;
    char* target;                  /* version 1: service "@" host */
    cas_hostidlist_t* target_list; /* version 2: a list holding that text */
    uint32_t bytes_e6_length;      /* 0xB0E6 */
    unsigned char* bytes_e6;
    uint32_t word_e7;            /* 0xB0E7 */
    uint32_t session_key_length; /* 0xB0E8: the session key, enciphered */
    unsigned char* session_key;
    uint32_t bytes_e9_length; /* 0xB0E9 */
    unsigned char* bytes_e9;
} hba_encdata_t;

/* Encoders: a new buffer holding the record's elements and its end label.
 * Credentials and encrypted data of a version other than 1 and 2 are
 * refused with 23. */
CAS_EXPORT int hba_marshal_request(const hba_request_t* record, sec_buffer_t buffer);
CAS_EXPORT int hba_marshal_reply(const hba_reply_t* record, sec_buffer_t buffer);
CAS_EXPORT int hba_marshal_creds(const hba_creds_t* record, sec_buffer_t buffer);
CAS_EXPORT int hba_marshal_encdata(const hba_encdata_t* record, sec_buffer_t buffer);

/* Decoders: clear the record, then fill it with new allocations.  Bytes
 * after the end label are ignored.  On failure credentials and encrypted
 * data come back cleared; requests and replies keep what was decoded, for
 * the release routine. */
CAS_EXPORT int hba_unmarshal_request(const sec_buffer_desc* buffer, hba_request_t* record);
CAS_EXPORT int hba_unmarshal_reply(const sec_buffer_desc* buffer, hba_reply_t* record);
CAS_EXPORT int hba_unmarshal_creds(const sec_buffer_desc* buffer, hba_creds_t* record);
CAS_EXPORT int hba_unmarshal_encdata(const sec_buffer_desc* buffer, hba_encdata_t* record);

/* Zero and free every value of a record and clear it; NULL is accepted.
 * They return 0. */
CAS_EXPORT int hba_release_request(hba_request_t* record);
CAS_EXPORT int hba_release_reply(hba_reply_t* record);
CAS_EXPORT int hba_release_creds(hba_creds_t* record);
CAS_EXPORT int hba_release_encdata(hba_encdata_t* record);

/* Zeroes and frees a message's payload and clears all its fields. */
CAS_EXPORT void cas__release_xdata(cas_xdata_t* record);

#ifdef __cplusplus
}
#endif

#endif /* QV_CAS_PROTO_H */
