/*
 * cascodec: what the client library, the starter and the daemon share
 * beyond the public records of cas_proto.h: the message catalogue, the
 * tagged-element primitives, the frame on the daemon's socket, the
 * directory and trace set-up, and a few utilities.  A static library with
 * hidden symbols: each program keeps its own copy and no shared object
 * exports any of it (only the routines marked CAS_EXPORT in cas_proto.h and
 * authlink.h leave libauthlink.so).
 *
 * Every routine that returns a code leaves, on failure, the details in the
 * calling thread's error object through cas__error.
 */
#ifndef QV_CAS_INTERNAL_H
#define QV_CAS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "cas/cas_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- codes ----------------------------------------------------------------- */

enum {
    CAS_OK = 0,
    CAS_E_ARGS = 4,
    CAS_E_MEMORY = 6,
    CAS_E_BUFFER = 7,
    CAS_E_SOCKET = 10,
    CAS_E_INTERNAL = 23,
    CAS_E_CONVERT = 26,
    CAS_E_START = 41,
    CAS_E_NO_SERVICE = 100,
    CAS_E_NO_REQUEST = 101,
    CAS_E_TIMEOUT = 102,
    CAS_E_DIRECTORY = 105,
    CAS_E_BUSY = 109
};

/* ---- the catalogue "qvcas.cat", set 1 (cas_messages.cpp) ------------------ */

#define CAS_CATALOG "qvcas.cat"
#define CAS_MSG_SET 1
#define CAS_MESSAGE_COUNT 73
#define CAS_BAD_MESSAGE_TEXT "Bad message id for message set qvcas_msg"

/* Default texts by index.  The index is the message number passed with an
 * error; it is not the number in the text (see the constants below). */
extern const char* const cu_mesgtbl_qvcas_msg[CAS_MESSAGE_COUNT];

/* Indexes of the texts the code raises, named by their identifier. */
enum {
    CAS_M_2651_002 = 3,
    CAS_M_2651_003 = 4,
    CAS_M_2651_005 = 6,
    CAS_M_2651_006 = 7,
    CAS_M_2651_007 = 8,
    CAS_M_2651_008 = 9,
    CAS_M_2651_009 = 10,
    CAS_M_2651_010 = 11,
    CAS_M_2651_011 = 12,
    CAS_M_2651_012 = 13,
    CAS_M_2651_013 = 14,
    CAS_M_2651_017 = 18,
    CAS_M_2651_019 = 20,
    CAS_M_2651_020 = 21,
    CAS_M_2651_022 = 23,
    CAS_M_2651_023 = 24,
    CAS_M_2651_024 = 25,
    CAS_M_2651_101 = 26,
    CAS_M_2651_102 = 27,
    CAS_M_2651_104 = 29,
    CAS_M_2651_105 = 30,
    CAS_M_2651_106 = 31,
    CAS_M_2651_107 = 32,
    CAS_M_2651_108 = 33,
    CAS_M_2651_109 = 34,
    CAS_M_2651_118 = 43,
    CAS_M_2651_129 = 54,
    CAS_M_2651_130 = 55,
    CAS_M_2651_025 = 59,
    CAS_M_2651_026 = 60,
    CAS_M_SRC_ACTIVE = 61,
    CAS_M_SRC_STARTING = 62,
    CAS_M_SRC_INACTIVE = 63,
    CAS_M_SRC_NOT_STARTED = 64,
    CAS_M_SRC_STARTED = 65,
    CAS_M_SRC_NO_STATUS = 66,
    CAS_M_SRC_ALREADY = 67,
    CAS_M_SRC_READY = 68,
    CAS_M_SRC_NOT_READY = 69,
    CAS_M_2651_134 = 70,
    CAS_M_2651_135 = 71,
    CAS_M_2651_136 = 72
};

/* The default text of an index; CAS_BAD_MESSAGE_TEXT outside the table. */
const char* cas__msg_default(int index);

/* Makes (code, message index, inserts in the order of the text's
 * placeholders) the calling thread's error; returns code. */
int cas__error(int code, int index, ...);

/* A new error object of the catalogue, the thread's error untouched; NULL
 * when out of memory.  Released with cu_rel_error_1. */
cu_error_t* cas__pkg_error(int code, int index, ...);

/* The text of message `index` with its inserts (the catalogue's in the
 * caller's locale, else the default) in a new string released with free(). */
char* cas__msg_text(int index, ...);

/* ---- writing elements (cas_codec.cpp) --------------------------------------- */

/* Where an encoder writes: the buffer, its allocated size and the cursor.
 * With `grow` clear a writer that does not fit fails with 6 rather than
 * reallocating. */
typedef struct cas_wbuf {
    unsigned char* start;
    size_t size;
    size_t used;
    int grow;
} cas_wbuf_t;

/* Room for `needed` more bytes, grown to exactly that much when allowed; 6
 * with 2651-102 naming `writer` otherwise. */
int cas__marshal_grow_mem(cas_wbuf_t* w, size_t needed, const char* writer);

int cas__marshal_32int(cas_wbuf_t* w, uint16_t tag, uint32_t value);
int cas__marshal_64int(cas_wbuf_t* w, uint16_t tag, uint64_t value);
/* The text in UTF-8 with its NUL; NULL is written with length 0. */
int cas__marshal_string(cas_wbuf_t* w, uint16_t tag, const char* text);
int cas__marshal_bytestream(cas_wbuf_t* w, uint16_t tag, const void* bytes, uint32_t length);
/* A byte string of the error object's elements; NULL gives length 0. */
int cas__marshal_errblock(cas_wbuf_t* w, uint16_t tag, const cu_error_t* error);
/* A byte string of the key's type and value; nothing when it has no value. */
int cas__marshal_seckey(cas_wbuf_t* w, uint16_t tag, const cas_seckey_t* key);
/* The tag alone, then count, entries and 0xB0FF; NULL is an empty list. */
int cas__marshal_hostidlist(cas_wbuf_t* w, uint16_t tag, const cas_hostidlist_t* list);
int hba__marshal_endlabel(cas_wbuf_t* w, uint16_t tag);

/* Bytes an element will take; never fewer than the writer writes. */
size_t cas__marshal_string_memcalc(const char* text);
size_t cas__marshal_errblock_memcalc(const cu_error_t* error);
size_t cas__marshal_seckey_memcalc(const cas_seckey_t* key);
size_t cas__marshal_hostidlist_memcalc(const cas_hostidlist_t* list);

#define CAS_INT32_ELEMENT_SIZE 10u
#define CAS_INT64_ELEMENT_SIZE 14u
#define CAS_ELEMENT_HEADER_SIZE 6u
#define CAS_END_LABEL_SIZE 2u

/* ---- reading elements -------------------------------------------------------- */

/* What is left to read: [pos, end). */
typedef struct cas_rbuf {
    const unsigned char* pos;
    const unsigned char* end;
} cas_rbuf_t;

/* The next tag; 4 with 2651-136 when fewer than two bytes are left. */
int cas__unmarshal_tag(cas_rbuf_t* r, uint16_t* tag);
/* Readers called after the tag was read.  Every length is checked against
 * the bytes left (4 with 2651-136 when it does not fit). */
int cas__unmarshal_32int(cas_rbuf_t* r, uint32_t* value);
int cas__unmarshal_64int(cas_rbuf_t* r, uint64_t* value);
/* A new text in the process's code set and its length (NUL counted);
 * (0, NULL) for length 0.  The value must end in its only NUL. */
int cas__unmarshal_string(cas_rbuf_t* r, uint32_t* length, char** text);
/* New bytes (with one NUL beyond the length) or (0, NULL). */
int cas__unmarshal_bytestream(cas_rbuf_t* r, uint32_t* length, unsigned char** bytes);
/* A new error object (error id 0 for an empty block) and the block's
 * length. */
int cas__unmarshal_errblock(cas_rbuf_t* r, uint32_t* length, cu_error_t** error);
int cas__unmarshal_seckey(cas_rbuf_t* r, cas_seckey_t* key);
/* The entries up to 0xB0FF into a cleared list. */
int cas__unmarshal_hostidlist(cas_rbuf_t* r, cas_hostidlist_t* list);
/* Skips an element of a tag the reader does not know: a length word of 4,
 * then a count of bytes to pass over. */
int cas__skip_element(cas_rbuf_t* r);

/* Zeroes and frees every entry's value and the entries; frees the head too
 * when `also_head` is set, else clears it. */
void cas__release_hostidlist(cas_hostidlist_t* list, int also_head);

/* ---- scalars and code sets ----------------------------------------------------- */

/* Byte order only; 23 with 2651-101 for a missing pointer. */
int cas__encode_16int(uint16_t value, unsigned char* out);
int cas__unencode_16int(const unsigned char* in, uint16_t* value);
int cas__encode_32int(uint32_t value, unsigned char* out);
int cas__unencode_32int(const unsigned char* in, uint32_t* value);
int cas__encode_64int(uint64_t value, unsigned char* out);
int cas__unencode_64int(const unsigned char* in, uint64_t* value);
/* New buffers: the text converted to UTF-8 (or back), its length counting
 * the NUL. */
int cas__encode_string(const char* text, char** out, size_t* out_length);
int cas__unencode_string(const char* utf8, size_t length, char** out, size_t* out_length);
/* A copy of the bytes, with one NUL beyond them. */
int cas__encode_bytestream(const void* bytes, size_t length, unsigned char** out);
int cas__unencode_bytestream(const void* bytes, size_t length, unsigned char** out);

/* The conversion handles between the locale's code set and UTF-8, opened
 * once per process on first use (6, 23 or 26 when they cannot be). */
int cas__setup_utf8_hdls(void);
void cas__close_utf8_hdls(void);
int cas__conv_str_to_utf8(const char* text, size_t length, char** out, size_t* out_length);
int cas__conv_utf8_to_str(const char* utf8, size_t length, char** out, size_t* out_length);

/* ---- the message and the frame (cas_frame.cpp) --------------------------------- */

/* 36 + payload bytes of marshalled message in a new buffer. */
int cas__marshal_xdata(const cas_xdata_t* record, sec_buffer_t buffer);
/* Clears the record, reads the header and copies the payload. */
int cas__unmarshal_xdata(const sec_buffer_desc* buffer, cas_xdata_t* record);

/* The time one frame may take, 60 seconds scaled by QV_TIME_SCALE, in
 * milliseconds. */
int64_t cas__frame_limit_ms(void);
/* A frame: a big-endian length word, then the body.  Every wait, read and
 * write of the frame runs under one deadline of `limit_ms`; partial sends
 * are resumed.  A body above CAS_FRAME_MAX is refused (10, EMSGSIZE) on
 * either side, on receipt before anything is allocated.  The received body
 * is a new buffer ((0, NULL) for length 0) released with cas__release_buffer. */
int cas__send_data_within(int sock, const sec_buffer_desc* buffer, int64_t limit_ms);
int cas__receive_data_within(int sock, sec_buffer_desc* buffer, int64_t limit_ms);
int cas__send_data(int sock, const sec_buffer_desc* buffer);
int cas__receive_data(int sock, sec_buffer_desc* buffer);
/* Zeroes and frees a buffer's bytes and clears it (frames carry keys). */
void cas__release_buffer(sec_buffer_t buffer);

/* A frame taken piece by piece, for a server that waits on many
 * connections at once and reads each only when it is readable: the length
 * word, then the body into one buffer of its exact size (nothing is
 * allocated for a length above CAS_FRAME_MAX).  Zero-initialised it is
 * empty; release it with cas__frame_reader_release. */
typedef struct cas_frame_reader {
    unsigned char word[4];
    uint32_t have; /* bytes of the word, then of the body, received */
    uint32_t body; /* the body's length, once the word is complete */
    int in_body;
    unsigned char* data;
} cas_frame_reader_t;
/* Where the next bytes go and how many are missing (0 when complete). */
void cas__frame_reader_want(const cas_frame_reader_t* reader, unsigned char** at, size_t* n);
/* `n` bytes have arrived where the reader wanted them: 0 when the frame is
 * complete, 1 when more is missing, 10 (EMSGSIZE) for a length above
 * CAS_FRAME_MAX, 6 when the body cannot be allocated. */
int cas__frame_reader_took(cas_frame_reader_t* reader, size_t n);
/* Reads what the socket holds for the frame without waiting: 0 complete, 1
 * nothing more for now, 10 when the peer closed (2651-010) or the read
 * failed, or the reader's own codes above. */
int cas__frame_read_some(int sock, cas_frame_reader_t* reader);
/* The complete frame's body, handed over ((0, NULL) for length 0); the
 * reader is empty again. */
void cas__frame_reader_take(cas_frame_reader_t* reader, sec_buffer_desc* body);
/* Zeroes and frees what the reader holds and empties it. */
void cas__frame_reader_release(cas_frame_reader_t* reader);

/* One request and its reply on a connected socket: marshal, send, receive,
 * unmarshal, the frame buffers zeroed and freed on every path. */
int cas__transact(int sock, const cas_xdata_t* request, cas_xdata_t* reply);
/* The same with each frame under a limit of `limit_ms`. */
int cas__transact_within(int sock, const cas_xdata_t* request, cas_xdata_t* reply,
                         int64_t limit_ms);

/* ---- sockets and directories ----------------------------------------------------- */

#define CAS_SOCKET_ROOT "/var/qv/IW/soc"
#define CAS_SERVICE_SOCKET_DIR "/var/qv/IW/soc/qvcas"
#define CAS_CLIENT_SOCKET_DIR "/var/qv/IW/soc/qvcas/client"
#define CAS_SERVER_SOCKET_DIR "/var/qv/IW/soc/qvcas/server"
#define CAS_SERVER_SOCKET "/var/qv/IW/soc/qvcas/server/.quorvantelmisadrupo"
#define CAS_RUN_ROOT "/var/qv/IW/run"
#define CAS_RUN_DIR "/var/qv/IW/run/qvcas"
#define CAS_TRACE_DIR "/var/qv/IW/log/qvsec"
#define CAS_TRACE_SUBDIR "/var/qv/IW/log/qvsec/hostauthd"
#define CAS_DEFAULT_TRACE_FILE "/var/qv/IW/log/qvsec/hostauthd/trace"
#define CAS_STARTER "/usr/sbin/telk/bin/authstarter"
#define CAS_SERVICE_DIR_MODE 0755
#define CAS_CLIENT_DIR_MODE 01777
#define CAS_SERVER_DIR_MODE 0755
#define CAS_RUN_DIR_MODE 0750

/* A new close-on-exec AF_UNIX stream socket, or -1 with 10 (2651-006
 * naming "socket()") in the thread's error object. */
int cas__new_socket(void);
/* Connects the socket to the server socket, waiting at most 45 seconds
 * (scaled) for room in the daemon's queue: 0; 102 when the wait ran out;
 * else 10 (2651-006 naming "connect()"), errno kept for the caller. */
int cas__connect_server_socket(int sock);
/* Unlinks the socket's own bound path, if it has one, and closes it; 10
 * naming "getsockname()" when its name cannot be read (it is closed all the
 * same). */
int cas__cleanup_socket(int sock);

/* mkdir with the mode, then chmod to it (whatever the umask): 105 with
 * 2651-019 or 2651-017. */
int cas__create_directory(const char* path, mode_t mode);
/* The daemon's socket directories with their modes (service 0755, client
 * 01777, server 0755): made, given their mode, or replaced when not a
 * directory.  105 with 2651-020 when the socket root is missing. */
int cas__check_socket_directories(void);
/* The run directory with mode 0750, then made the working directory. */
int cas__check_current_directory(void);

/* ---- trace (cas_trace.cpp) ------------------------------------------------------- */

#define CAS_TRACE_COMPONENT "_SEC"
enum { CAS_TRC_ERRORS, CAS_TRC_API, CAS_TRC_INFO, CAS_TRC_PERF, CAS_TRC_COUNT };
/* The component's level per category, kept set by the trace library. */
extern unsigned char cas__trace_detail_levels[CAS_TRC_COUNT];

/* Registers "_SEC" once per process; the caller's pending error object is
 * kept.  0 or the trace library's code. */
int cas__trace_register_qvcas(void);

/* The daemon's trace settings (from its configuration) and what set-up made
 * of them. */
typedef struct cas_trace_settings {
    const char* file;     /* NULL or "" for the default file */
    unsigned int size;    /* 0: the library's size */
    const char* levels;   /* NULL or "": none */
    int enabled;          /* the trace file is used at all */
    int replaced;         /* out: the configured file could not be used */
    char used_file[4096]; /* out: the file in use */
} cas_trace_settings_t;
int cas__setup_trace(cas_trace_settings_t* settings);

/* The process-exit record (2, "hostauthd" and the process id) when "Info"
 * is 1, 4 or 8. */
void cas__trace_exit(void);

/* Whether a category's level is one of the given values (levels name
 * record kinds here, not a threshold). */
int cas__trace_level_is(int category, const unsigned char* levels, size_t count);
/* Frame routines: 64 entered and 65 left at "Info" 8, 66 failed at "Errors"
 * 1, 2, 4 or 8. */
void cas__trace_enter(const char* routine);
void cas__trace_leave(const char* routine, int result);
/* 127: a record encoder or decoder failed at `point` ("Errors" 1, 2, 4 or 8). */
void cas__trace_codec_failure(const char* routine, const char* point, int result);
/* A text record of the category when its level is at least `min`.  Texts
 * carry lengths, types and codes, never a byte of a key or credentials. */
void cas__trace_at(int category, int min, uint32_t id, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/* The high-resolution counter, and a "Perf" record of the time since
 * `start` (counter difference, seconds, nanoseconds) when the "Perf" level
 * is exactly `level`. */
uint64_t cas__counter(void);
void cas__trace_elapsed(uint32_t id, int level, const char* what, uint64_t start);

/* ---- utilities -------------------------------------------------------------------- */

/* Elements of the lists begin with (previous, next) pointers. */
typedef struct cas_dllist_elem {
    struct cas_dllist_elem* prev;
    struct cas_dllist_elem* next;
} cas_dllist_elem_t;
void cas__add_elem_to_dllist(cas_dllist_elem_t* element, cas_dllist_elem_t** head);
void cas__rem_elem_from_dllist(cas_dllist_elem_t* element, cas_dllist_elem_t** head);
/* Decimal text of a signed integer into `buffer` (12 bytes hold any). */
char* cas__itoa(int value, char* buffer);
char* cas__reverse(char* text);
/* Zeroes `length` bytes, then frees; nothing for NULL. */
void cas__safe_free(void* buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* QV_CAS_INTERNAL_H */
