// Internals of secgate: the library state, the token records, the mechanism
// table, the reader/writer lock, the error and trace helpers and the wire
// buffer routines.  Nothing here is exported except what the benchmark and
// the tests of the lock and of the buffers reach through SEC_INTERNAL.
#ifndef QV_SEC_INTERNAL_H
#define QV_SEC_INTERNAL_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "nodeutil/cu_error.h"
#include "sec_rwlock.h"
#include "secgate/mpm.h"
#include "secgate/secgate.h"

#define SEC_INTERNAL __attribute__((visibility("default")))

constexpr const char* SEC_CATALOGUE = "qvsec.cat";
constexpr int SEC_MESSAGE_COUNT = 78;
extern const char* const sec__msg_table[SEC_MESSAGE_COUNT];

int sec__simple_init(pthread_mutex_t* mutex);

// ---- mechanism table and configuration -------------------------------------
constexpr int SEC_MAX_MPMS = 8;
constexpr uint32_t SEC_MPM_RESERVED = 0x1, SEC_MPM_LOADED = 0x2, SEC_MPM_UNCONFIGURED = 0x80000000u;

// Entry points, in the order of the cache of each table entry.
enum sec_ep {
    EP_START,
    EP_END,
    EP_SET_CTX_ATTRIBUTE,
    EP_START_SEC_CONTEXT,
    EP_COMPLETE_SEC_CONTEXT,
    EP_RECEIVE_SEC_CONTEXT,
    EP_GET_CTX_LIFETIME,
    EP_GET_CTX_FLAGS,
    EP_PREPARE_DATA,
    EP_PROCESS_DATA,
    EP_END_CONTEXT,
    EP_LOGIN_AS_SERVICE,
    EP_LOGIN_AS_USER,
    EP_RENEW_IDENTITY,
    EP_GET_CLIENT_NAME,
    EP_GET_MAPPED_NAME,
    EP_GET_CLIENT_ID,
    EP_RELEASE_BUFFER,
    EP_CREATE_ID_CONTEXT,
    EP_SIGN_DATA_V,
    EP_VERIFY_DATA_V,
    EP_USER_VALID,
    EP_COUNT
};
extern const char* const sec__ep_names[EP_COUNT];

struct sec_mpm_entry {
    // A configuration read marks and clears its bits under the library lock
    // while a session loading the plug-in sets LOADED under the entry's own
    // lock: every change is one atomic read-modify-write, so neither is lost.
    std::atomic<uint32_t> state{0};
    sec_rwlock_desc lock;
    uint32_t code;
    char mnemonic[SEC_MAX_MNEMONIC + 1];
    char* path;
    void* handle;
    // Entry points found so far; a look-up by name still takes the read hold.
    std::atomic<void*> cache[EP_COUNT];
};

struct sec_config_rec {
    uint32_t priority;
    char mnemonic[SEC_MAX_MNEMONIC + 1];
    uint32_t code;
    char* path;
    uint32_t flags;  // 0x1 "I", 0x2 "U"
    sec_config_rec* next;
};

// The file identity a read saw: re-read when any part differs.
struct sec_file_stamp {
    int64_t mtime_ns;
    int64_t size;
    uint64_t ino;
    uint64_t dev;
    bool valid;
};

struct sec_library_state {
    pthread_mutex_t mutex;
    char* config_path;
    sec_file_stamp config_stamp;
    sec_config_rec* records;
    int count;
    int used;
    sec_mpm_entry table[SEC_MAX_MPMS];
    pthread_key_t error_key;
    bool error_key_ok;
};
extern sec_library_state SEC_STATE;

SEC_INTERNAL void sec__cts_init();
// The value of an environment variable ("" when unset) and whether it is
// set; read at each call, with the library mutex held, so that a change the
// program makes after the library's first use counts at its next call.
SEC_INTERNAL std::string sec__env(const char* name, bool* set = nullptr);
SEC_INTERNAL void sec__set_entry_point_cache(bool on);
int sec__read_config();
int sec__reserve_mpm(sec_config_rec* record, sec_mpm_entry** entry);
int sec__select_mpms(sec_mpm_entry*** list);
int sec__read_reserve_select(sec_mpm_entry*** list);
sec_mpm_entry* sec__get_mpm_entry(uint32_t code);
int sec__parse_config(const char* text, sec_config_rec** records, int* count);
void sec__free_config_recs(sec_config_rec* records);
// 0 when `path` is an absolute regular file owned by root or the effective
// user that neither group nor others may write; else 22 with message 48.
int sec__check_trusted_file(const char* path, int fd);

// ---- tokens ------------------------------------------------------------------
constexpr uint32_t SEC_SERVICE_MAGIC = 0x73657276u;  // "serv"
constexpr uint32_t SEC_CONTEXT_MAGIC = 0x636f6e74u;  // "cont"
constexpr uint8_t SVC_VALID = 0x01, SVC_SERVICE = 0x04, SVC_NO_UNAUTH = 0x08;
constexpr uint32_t REC_STARTED = 0x01, REC_SERVICE = 0x04;
constexpr uint32_t CTX_SETUP = 0x80000000u, CTX_CLIENT = 0x02000000u, CTX_SERVER = 0x01000000u,
                   CTX_ESTABLISHED = 0x04000000u, CTX_EXCHANGE = 0x08000000u,
                   CTX_IDENTITY = 0x00800000u, CTX_ID_MAPPED = 0x00400000u, CTX_AUTH = 0x00000200u,
                   CTX_NO_UNAUTH = 0x00000100u;
constexpr uint32_t SOCK_LIB_BOUND = 0x80000000u;

struct sec_mech_rec {
    uint32_t flags;
    mpm_token_t token;
    sec_mpm_entry* entry;
    sec_mech_rec* next;
};

struct sec_service_token {
    uint32_t magic;
    pthread_mutex_t mutex;
    uint8_t flags;
    char* name;
    uint32_t start_flags;
    sec_mech_rec* records;
};

struct sec_context_token {
    uint32_t magic;
    uint32_t state;
    sec_service_token* service;
    mpm_socket_attr_t socket;  // descriptor, set-up flags and bound path, together
    uint8_t counter;
    uint16_t version;
    mpm_context_t mech_ctx;
    sec_mpm_entry* entry;
    sec_mech_rec* record;
    char* network_name;
    char* mapped_name;
    int group_count;
    sec_buffer_desc* groups;
};

int sec__check_mech_data(sec_service_token* token, sec_mpm_entry* entry, sec_mech_rec** record);
// Starts the mechanism for the token and logs it in as the service when
// the token is; called with the token's mutex held.
int sec__prepare_mech(sec_status_t status, sec_service_token* token, sec_mpm_entry* entry,
                      sec_mech_rec** record);
void sec__free_context(sec_context_token* ctx);
// Binds `fd` to a new file "sec<pid><thread><time>" (hexadecimal) in
// `directory` and copies its name to `path`; 10 (message 9) when the name
// would not fit a UNIX socket address or the bind fails.
SEC_INTERNAL int sec__bind_socket_file(int fd, const char* directory, uint64_t pid, uint64_t thread,
                                       uint64_t time, char path[MPM_SOCKET_PATH_MAX]);

// ---- errors --------------------------------------------------------------------
int sec__error(int code, int msg, ...);
int sec__arg_error(const char* routine, int position, uintptr_t value);  // 4, message 51
int sec__error_capture(int code, sec_status_t status);
int sec__error_retrieve(int* code, sec_status_t status);
void sec__error_clear(sec_status_t status);
void sec__error_cleanup(void* saved);
void sec__status_zero(sec_status_t status);

// ---- plug-in calls -----------------------------------------------------------------
SEC_INTERNAL int sec__load_mpm(sec_mpm_entry* entry);
int sec__mpm_start_routine(sec_mpm_entry* entry, int ep, void** function);
void sec__mpm_end_routine(sec_mpm_entry* entry);
// Calls entry point `ep` with the status block's minor word first.  Success
// is a major status up to `ok_max`; `pass` lists major statuses returned as
// they are; any other failure records the entry and returns 3.
template <class Fn, class... A>
int sec__mpm_call(sec_mpm_entry* entry, sec_status_t status, int ep, uint32_t ok_max,
                  std::initializer_list<uint32_t> pass, A... args) {
    void* f = nullptr;
    int rc = sec__mpm_start_routine(entry, ep, &f);
    if (rc != 0) {
        status->mech_code = entry->code;
        snprintf(status->desc, sizeof status->desc, "%s", sec__ep_names[ep]);
        return rc;
    }
    const uint32_t major = reinterpret_cast<Fn>(f)(&status->min_stat, args...);
    status->maj_stat = major;
    sec__mpm_end_routine(entry);
    if (major <= ok_max) return 0;
    status->mech_code = entry->code;
    snprintf(status->desc, sizeof status->desc, "%s", sec__ep_names[ep]);
    for (uint32_t p : pass)
        if (major == p)
            return sec__error(int(p), 22, entry->code, sec__ep_names[ep], major, status->min_stat);
    return sec__error(SEC_S_MPM_ERR, 22, entry->code, sec__ep_names[ep], major, status->min_stat);
}
void sec__mpm_release_buffer(sec_mpm_entry* entry, sec_buffer_t buffer);

// ---- wire buffers ---------------------------------------------------------------
constexpr uint8_t SEC_BUF_MECH_LIST = 0x81, SEC_BUF_CONTEXT = 0x82, SEC_BUF_IDENTITY = 0x83,
                  SEC_BUF_SEALED = 0x86, SEC_BUF_CIDB = 0x87;
SEC_INTERNAL int sec__wrap_mech_ccdb(sec_buffer_t data, uint32_t code, uint8_t version,
                                     uint8_t sequence, uint8_t more, sec_buffer_t out);
SEC_INTERNAL int sec__unwrap_mech_ccdb(sec_buffer_t in, uint32_t* code, uint8_t* version,
                                       uint8_t* sequence, uint8_t* flags, sec_buffer_t data);
SEC_INTERNAL int sec__wrap_seal_buff(sec_buffer_t data, uint32_t code, uint8_t version,
                                     sec_buffer_t out);
SEC_INTERNAL int sec__unwrap_seal_buff(sec_buffer_t in, uint32_t* code, uint8_t* version,
                                       sec_buffer_t data);
// Checks a mechanism list: 0, 7 or 9 with its message; *count gets the codes.
SEC_INTERNAL int sec__check_mech_list(sec_buffer_t list, int* count);
SEC_INTERNAL uint32_t sec__mech_list_code(sec_buffer_t list, int index);
int sec__append_code(sec_buffer_t list, uint32_t code, const char* routine);
// Called with the library mutex held.
SEC_INTERNAL int sec__translate_mech_mnemonics(int strict, const char* text, sec_buffer_t list,
                                               int* count);
SEC_INTERNAL int sec__translate_mech_codes(sec_buffer_t list, int count, char* text,
                                           size_t capacity);
int sec__contains_mech_none(const char* text);

struct sec_id_record {
    char* network_name;
    char* mapped_name;
    int group_count;
    sec_buffer_desc* groups;
};
SEC_INTERNAL int sec__wrap_cid_buff(uint32_t code, uint8_t version, uint32_t flags,
                                    const sec_id_record* id, sec_buffer_t out);
SEC_INTERNAL int sec__unwrap_cid_buff(sec_buffer_t in, uint32_t* code, uint8_t* version,
                                      uint32_t* flags, sec_id_record* id);
SEC_INTERNAL void sec__free_privset_info(sec_id_record* id);

// ---- DES message authentication ---------------------------------------------------
// Sets the low bit of each key byte so that the byte has odd parity.
SEC_INTERNAL void sec__des_fix_key_parity(uint8_t key[8]);
// 1 when every byte of the key has odd parity.
SEC_INTERNAL int sec__des_check_key_parity(const uint8_t key[8]);
// 1 when the key is one of the 4 weak or 12 semi-weak DES keys.
SEC_INTERNAL int sec__des_is_weak_key(const uint8_t key[8]);

// ---- trace ----------------------------------------------------------------------------
constexpr const char* SEC_TRACE_COMPONENT = "_SEA";
enum { SEC_TRC_ERRORS, SEC_TRC_INFO, SEC_TRC_API, SEC_TRC_BUFFER, SEC_TRC_SVCTKN, SEC_TRC_CTXTKN };
extern unsigned char sec__trace_levels[6];
// One item of a trace record: pointers take 8 bytes, words 4; a buffer
// argument is traced as its length and type byte, never its contents.
struct sec_trace_item {
    uint64_t value;
    int size;
};
inline sec_trace_item sec__tp(const void* p) { return {uint64_t(uintptr_t(p)), 8}; }
inline sec_trace_item sec__tw(uint32_t w) { return {w, 4}; }
sec_trace_item sec__tb(const sec_buffer_desc* b);  // (type byte << 24 | length)
void sec__trace_register_qvsec();
void sec__trace_unregister_qvsec();
void sec__trace_entry(uint32_t base, std::initializer_list<sec_trace_item> items);
void sec__trace_exit(uint32_t base, int result, sec_status_t status,
                     std::initializer_list<sec_trace_item> items = {});
void sec__trace_routine_end(const char* name, int result, sec_status_t status);
void sec__trace_buffer(const sec_buffer_desc* buffer);
void sec__trace_service_token(const sec_service_token* token);
void sec__trace_context_token(const sec_context_token* token);

#endif
