// The parts of the host authentication store that belong to message
// security proper: typed key files and sec_read_host_keys.  They use the
// message security state (key types, schedules, trace) and report through
// "qvmss.cat".
#pragma once

#include "has_internal.h"
#include "mss_internal.h"

// Message numbers of "qvmss.cat" set 1 raised here.
enum : int {
    MSS_MSG_TKF_MISSING = 32,        // 2650-525
    MSS_MSG_TKF_ACCESS = 33,         // 2650-526
    MSS_MSG_TKF_MEMORY = 34,         // 2650-527
    MSS_MSG_TKF_INTERNAL = 35,       // 2650-528
    MSS_MSG_TKF_LOCK = 36,           // 2650-529
    MSS_MSG_TKF_CORRUPT = 37,        // 2650-530
    MSS_MSG_TKF_EMPTY = 38,          // 2650-531
    MSS_MSG_TKF_NO_VERSION = 39,     // 2650-532
    MSS_MSG_TKF_VERSION_USED = 40,   // 2650-533
    MSS_MSG_TKF_WRONG_TYPE = 41,     // 2650-534
    MSS_MSG_TKF_DELETE_TYPE = 42,    // 2650-535
    MSS_MSG_TKF_DELETE_NONE = 43,    // 2650-536
    MSS_MSG_TKF_DELETE_ACTIVE = 44,  // 2650-537
    MSS_MSG_PUBK_ACCESS = 45,        // 2650-538
    MSS_MSG_PUBK_OPEN = 46,          // 2650-539
    MSS_MSG_PUBK_LOCK = 47,          // 2650-540
    MSS_MSG_PVTK_ACCESS = 48,        // 2650-541
    MSS_MSG_PVTK_OPEN = 49,          // 2650-542
    MSS_MSG_PVTK_LOCK = 50,          // 2650-543
    MSS_MSG_THL_ACCESS = 51,         // 2650-544
    MSS_MSG_THL_OPEN = 52,           // 2645-545
    MSS_MSG_THL_LOCK = 53,           // 2650-546
    MSS_MSG_HOST_UNKNOWN = 54,       // 2650-547
};

// ---------------------------------------------------------- typed key files
inline constexpr uint32_t SEC_TKF_FAMILY = 0xC5DAB000u;
inline constexpr uint32_t SEC_TKF_MAGIC = 0xC5DAB001u;  // family + format version 1
inline constexpr int SEC_TKF_HEADER = 24;
inline constexpr int SEC_TKF_RECORD_HEAD = 12;
inline constexpr size_t SEC_TKF_PATH_BUFFER = 4096;  // at most 4095 characters used

// A header in the process's byte order (big-endian in the file).
struct sec_tkfhdr_s {
    uint32_t sth_magic;
    uint32_t sth_ktype;
    int32_t sth_count;
    int32_t sth_lastv;
    int32_t sth_first;
    int32_t sth_fsize;
};

struct sec_keylist_s {
    int placed;      // keys placed so far
    int size;        // byte size of the caller's array
    sec_key_t keys;  // the caller's array
};

bool sec__typedkf_check_type(uint32_t type);
int sec__typedkf_read_hdr(const char* path, int fd, sec_tkfhdr_s* hdr);
int sec__typedkf_write_v1hdr(const char* path, int fd, const sec_tkfhdr_s* hdr, off_t* end);
int sec__typedkf_read_v1key(const char* path, int fd, sec_key_t key);
int sec__typedkf_write_v1key(const char* path, int fd, const sec_key_desc* key, off_t* end);
int sec__typedkf_v1create(const char* path, uint32_t type);
int sec__read_v1_typed_key(const char* path, int fd, const sec_tkfhdr_s* hdr, int version,
                           sec_key_t key);
int sec__read_v1_typed_keyfile(const char* path, int fd, const sec_tkfhdr_s* hdr, int* size,
                               sec_key_t keys, sec_keylist_s* list);
int sec__write_v1_typed_key(const char* path, int fd, sec_key_t key, sec_tkfhdr_s* hdr);
int sec__delete_v1_typed_key(const char* path, int fd, sec_tkfhdr_s* hdr, int version);

// Thread-cancellation clean-up of a routine's key material and files.
void sec__thread_cleanup_key(void* key);
void sec__thread_cleanup_keylist(void* list);
void sec__thread_cleanup_rofile(void* fd);
void sec__thread_cleanup_rwfile(void* fd);
void sec__thread_cleanup_buffer(void* buffer);
