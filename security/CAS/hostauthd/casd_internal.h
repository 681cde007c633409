// hostauthd: what the daemon's sources share.  The protocol (frames, the
// message header, the records, the catalogue "qvcas.cat", the directories
// and the trace component "_SEC") is cascodec's (cas/cas_internal.h); this
// header holds the daemon's own process state, its threads, the request
// queue and worker pool, the service registry and the failure records.
//
// Every routine that returns a code leaves, on failure, the details in the
// calling thread's error object (cas__error).
//
// Threads and locks: the main thread starts everything, then runs the
// listener; the signal thread waits for the stop signals; the dispatcher
// sizes the worker pool and wakes workers; workers serve one request each
// at a time.  Lock order everywhere: request queue, then worker pool.  The
// registry and the generator have locks of their own, taken alone.
#ifndef QV_CASD_INTERNAL_H
#define QV_CASD_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <initializer_list>

#include "cas/cas_internal.h"
#include "faultcap/faultcap.h"

// Indexes of the catalogue texts the daemon raises beyond cascodec's (the
// index is the message number an error carries).
enum {
    CASD_M_2651_001_DAE = 2,
    CASD_M_2651_004 = 5,
    CASD_M_2651_014 = 15,
    CASD_M_2651_016 = 17,
    CASD_M_2651_118 = 43,
    CASD_M_2651_132 = 57
};

// The daemon's own codes beyond cascodec's.
enum { CASD_E_CONFIG = 21, CASD_E_THREAD = 103, CASD_E_DAE = 106, CASD_E_NOT_ROOT = 107 };

// ---- process state (casd_main.cpp) ------------------------------------------------

#define CASD_NAME "hostauthd"
#define CASD_VERSION "1.1"
#define CASD_PROGRAM_PATH "/usr/sbin/telk/bin/hostauthd" /* the exclusive-run key */
#define CASD_EXCLUSIVE_KEY 102
#define CASD_PATH_MAX 4096 /* file-name buffers: at most 4095 characters */

// Thread record states.
enum {
    CASD_TH_NONE = 0,    // not started, or removed from the pool
    CASD_TH_IDLE = 1,    // idle worker
    CASD_TH_ACTIVE = 2,  // running thread, or a worker serving a request
    CASD_TH_ENDED = 4,   // its thread has ended
    CASD_TH_REAP = 5     // created but not detached: joined by the dispatcher, then released
};

// A thread record: the links are used by pool members only.
struct cas_thread_t {
    cas_thread_t* prev;
    cas_thread_t* next;
    int state;
    pthread_t tid;
    pid_t ktid;  // the kernel's id, for telling whether an idle worker's thread still exists
};

extern const char* casd_progname;
extern pid_t casd_pid;
extern int casd_bootstrap;
extern fc_eid_t casd_fid;  // the newest identifier of the start-up's records
extern cas_thread_t casd_main_thread, casd_sig_thread, casd_disp_thread, casd_rseeder_thread;
extern int cas__udsocket;
extern char cas__udsfilename[CASD_PATH_MAX];
extern int cas__tcpsocket;

int cas__daemon_init(void);

// ---- configuration (casd_config.cpp) ----------------------------------------------

#define CASD_MAX_SERVICES 32
#define CASD_TIME_VALUE_MAX 80 /* a time value's working buffer */
#define CASD_DEFAULT_TRACE_LEVELS "_SEC:Info=1,_SEC:Errors=1"
#define CASD_TRACE_OFF_LEVELS "_SEC:Info=0,_SEC:Errors=0,_SEC:Perf=0,_SEC:API=0"
#define CASD_DEFAULT_TRACE_SIZE 1003520u
#define CASD_CFG_FILE "/var/qv/cfg/hostauthd.cfg"
#define CASD_CFG_INSTALLED "/usr/sbin/telk/cfg/hostauthd.cfg"
#define CASD_DEFAULT_PRVKEY "/var/qv/cfg/qv_has.qkf"
#define CASD_DEFAULT_PUBKEY "/var/qv/cfg/qv_has.pkf"
#define CASD_DEFAULT_THL "/var/qv/cfg/qv_has.thl"
#define CASD_KEYGEN_RSA512 0x2001u
#define CASD_KEYGEN_RSA1024 0x2002u

// Settings: their defaults are the values before the file is read; main
// writes them before any other thread runs, everybody reads them after.
extern int casd_trace;                       // trace on (1) or off
extern char casd_tracefile[CASD_PATH_MAX];   // "" until set
extern char casd_tracelevel[CASD_PATH_MAX];  // "" until set
extern unsigned int casd_tracesize;
extern int cas__rqueue_size;
extern int cas__thpool_max;
extern int cas__thpool_min;
extern int cas__thread_stack_size;
extern int cas__hba_using_ssh_keys;
extern char cas__hba_private_key_fname[CASD_PATH_MAX];
extern char cas__hba_public_key_fname[CASD_PATH_MAX];
extern char cas__hba_trusted_host_list_fname[CASD_PATH_MAX];
extern uint32_t cas__hba_key_generation_method;
extern int cas__hcred_ttl;  // seconds; 0 turns the credential age check off
extern uint32_t cas__services[CASD_MAX_SERVICES];
extern int cas__no_of_services;
extern char casd_traceservices[CASD_PATH_MAX];  // SERVICES as written, for the trace
extern char cas__stanza[64];                    // the variable or keyword that failed

// Settings back to their defaults (the start of casd__read_cfg).
void casd__reset_cfg(void);
int casd__read_cfg(void);
// The file the reader uses: QV_CAS_CONFIG, else the system copy when it
// exists, else the installed copy.
const char* casd__cfg_file_name(void);
int casd__read_cfg_file(char** buffer, size_t* length);
int casd_extract_attr_value(const char* text, size_t* consumed, char** value);
void cas__convert_toupper(const char* text, size_t length, char* out);
int cas__convert_time_to_sec(const char* text, size_t length, int* seconds);
int cas__set_has_thl_envvar(const char* path);
int cas__set_has_qkf_envvar(const char* path);
int cas__set_has_pkf_envvar(const char* path);

// ---- trace (casd_trace.cpp) -------------------------------------------------------

// Whether the category's level is one of `levels` (exact values, not a
// threshold).
bool casd_lv(int category, std::initializer_list<unsigned char> levels);
// A text record of point `id` when the category's level is one of `levels`.
void casd_tr(int category, std::initializer_list<unsigned char> levels, uint32_t id,
             const char* format, ...) __attribute__((format(printf, 4, 5)));
// Point 61: a step or routine failed; the message of the thread's error.
void casd_tr_failed(const char* routine, int code);
// Perf records of elapsed time since a counter value, when Perf is `level`.
void casd_tr_elapsed(uint32_t id, int level, const char* what, uint64_t start);
// The counter, read only when the Perf level is not 0.
uint64_t casd_counter(void);
// The routine records 64 (entered) and 65 (left, with the result) at Info 8.
struct CasdRoutine {
    explicit CasdRoutine(const char* name);
    int leave(int rc) const;
    const char* name;
};
const char* casd_service_name(uint32_t service);
const char* casd_request_name(uint32_t service, uint32_t request);
const char* casd_keygen_name(uint32_t method);

// ---- failure records (casd_feb.cpp) -----------------------------------------------

#define CASD_FEBUF_SIZE 100
struct febuf_t {
    unsigned char data[CASD_FEBUF_SIZE];
    size_t used;
};
void febuf_init(febuf_t* buffer);
void febuf_assign(const void* data, size_t length, febuf_t* buffer);
size_t febuf_len(const febuf_t* buffer);

#define CASD_FEB_ARGS fc_eid_t *fid, const char *source, const char *version, int line
#define CASD_FEB_HERE __FILE__, CASD_VERSION, __LINE__

void feb_ERRID_CASD_UP_IN(CASD_FEB_ARGS);
void feb_ERRID_CASD_DN_IN(CASD_FEB_ARGS);
void feb_ERRID_CASD_TRACE_ER(CASD_FEB_ARGS);
void feb_ERRID_CASD_ENV_VAR_ER(CASD_FEB_ARGS);
void feb_ERRID_CASD_INT_ER(CASD_FEB_ARGS, const char* caller);
void feb_ERRID_CASD_INT_ER_full(CASD_FEB_ARGS, const char* routine, int code, const char* caller);
void feb_ERRID_ARG_INT_ER(CASD_FEB_ARGS, const char* caller);
void feb_ERRID_KEYF_QCREA_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_KEYF_PCREA_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_KEYF_QLCK_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_KEYF_PLCK_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_KEYF_QSPC_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_KEYF_PSPC_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_KEYF_QDIR_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_KEYF_PDIR_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_KEYF_ACC_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_KEYF_STAT_ER(CASD_FEB_ARGS, const char* file, const char* routine, int code);
void feb_ERRID_KEYF_CFG_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_THL_CREAT_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_THL_ACC_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_THL_SPC_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_THL_DIR_ER(CASD_FEB_ARGS, const char* file);
void feb_ERRID_THL_KEY_ER(CASD_FEB_ARGS, const char* thl_file, const char* pubkey_file);
void feb_ERRID_THL_MEM_ER(CASD_FEB_ARGS);
void feb_ERRID_HID_MEM_ERR(CASD_FEB_ARGS, const char* routine);
void feb_ERRID_I18N_MEM_ERR(CASD_FEB_ARGS, const char* routine);
void feb_ERRID_CTS_ENV_ER(CASD_FEB_ARGS, const char* routine, const char* socket_dir,
                          const char* work_dir);
void feb_ERRID_CTS_DCFG_ER(CASD_FEB_ARGS);
void feb_ERRID_CTS_THRDI_ER(CASD_FEB_ARGS, const char* call, const char* object_type,
                            const void* object, size_t size);
void feb_ERRID_CTS_QUE_ER(CASD_FEB_ARGS, const char* routine, size_t size);
void feb_ERRID_CTS_THRD_ER(CASD_FEB_ARGS, const char* call, int code, const char* routine);
// The generic record: the text (at most 99 characters, up to its first
// newline) as detail data and insert; a new identifier lands in *fid.
void cas__log_failure(fc_eid_t* fid, const char* assoc_fid, const char* source, int line,
                      const char* version, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

// The leading fields of ERRID_CASD_INT_ER and ERRID_ARG_INT_ER from the
// thread's error object (the routine, and the code or the position and
// value), then the caller's name.
void feb_get_interror_info(const char* caller, febuf_t* buffer, char* routine_out, int* code);
void feb_get_argerror_info(const char* caller, febuf_t* buffer, char* routine_out, int* position,
                           int* value);

// ---- request queue, dispatcher and worker pool (casd_queue.cpp) ------------------

struct cas_request_t {
    cas_request_t* prev;
    cas_request_t* next;
    int state;  // 0 free slot, 1 queued, 2 being served
    int seqno;
    time_t queued_at;
    int64_t queued_ms;  // the same on the monotonic clock, for the queue's urgency
    uint64_t counter;   // when queued, only with the Perf level not 0
    int sock;           // -1 in a free slot
    unsigned int conn_type;
    // The peer's user (SO_PEERCRED), whose connections are counted, and the
    // request's frame as the listener read it whole: a worker is given
    // only a request that has arrived.  The worker takes the frame.
    uid_t uid;
    sec_buffer_desc frame;
};
#define CASD_CONN_UNIX 1u

struct cas_rqueue_t {
    pthread_mutex_t lock;
    pthread_cond_t work, space, dispatch, seeded;
    int dispatchers;
    int seeded_count;
    int capacity, tail, head, last_seqno, queued;
    cas_request_t* ring;
    cas_request_t* served;
    int served_count;
    // Connections the listener holds: being read, or complete and waiting
    // for a free slot (`parked`).  The pool is sized to them as well as to
    // the queued requests, so that a worker is ready when a request has
    // arrived.
    int arriving, parked;
};
extern cas_rqueue_t CAS_RQUEUE;

struct cas_thpool_t {
    pthread_mutex_t lock;
    pthread_cond_t ended_cond;
    int max_threads, min_threads;
    int threads, ended, idle;
    cas_thread_t* active;
    cas_thread_t* idle_list;
    cas_thread_t* reap;  // created, not detached: waiting to be joined
};
extern cas_thpool_t CAS_THPOOL;

// The long fixed delays, scaled by QV_TIME_SCALE for tests.
int64_t casd_queue_wait_ms(void);     // 30 s for a free slot, once the request is whole
int64_t casd_receive_limit_ms(void);  // 10 s for a whole request frame, from the accept
int64_t casd_urgent_ms(void);         // 2 s: an older queued request is urgent
int64_t casd_dispatch_idle_ms(void);  // 30 s between passes when idle

// A condition variable on the monotonic clock (every timed wait uses it),
// and a deadline `ms` from now on that clock.
int casd_cond_init(pthread_cond_t* cond);
// A lock or a condition of the daemon set up: 0, or 103 with 2651-014 after
// the ERRID_CTS_THRDI_ER record naming the call and the object's bytes.
int casd_setup_mutex(pthread_mutex_t* lock);
int casd_setup_cond(pthread_cond_t* cond);
// A thread created and detached: 0, or the thread library's code with the
// call that failed in *call ("pthread_create" or "pthread_detach"; after a
// failed detach the thread runs and *thread is set).
int casd_start_detached(pthread_t* thread, void* (*body)(void*), void* argument, const char** call);
// `ms` from now on `clock` (the conditions' clock unless said otherwise).
struct timespec casd_deadline(int64_t ms, clockid_t clock = CLOCK_MONOTONIC);
int64_t casd_now_ms(void);
// Waits on a condition tied to `lock` (until `deadline` unless NULL) as a
// cancellation point: a thread cancelled there releases the lock first.
// Every other stretch of the daemon's threads runs with cancellation
// disabled, so that no thread ends holding a lock.
int casd_wait(pthread_cond_t* cond, pthread_mutex_t* lock, const struct timespec* deadline);

int cas__request_queue_init(void);
// The listener's side of the queue, each under the queue lock.  A new
// connection of `uid`: 0, or 109 when that user (root excepted) already
// holds its share of the queue in connections, casd_user_share().
int casd_admit_connection(uid_t uid);
int casd_user_share(void);
// A connection the listener let go before it was queued (parked: it was
// waiting for room).
void casd_connection_gone(uid_t uid, int parked);
// A request that has arrived whole goes to the ring, which takes the frame:
// 0, or 109 when the ring is full (the listener keeps the request, counted
// as parked, and is woken through casd_wake_fd() when a slot frees).
int cas__queue_request(int sock, unsigned int conn_type, uid_t uid, sec_buffer_desc* frame,
                       int parked);
int casd_wake_fd(void);
// The busy answer: a header alone, status 109 (point 82).
void casd_send_busy(int sock);
int cas__dequeue_request(cas_request_t** request);
void cas__cleanup_request(cas_request_t* request);
int cas__start_dispatcher_thread(void);
void* cas__rqueue_dispatcher(void* argument);
int cas__thread_pool_init(void);
int cas__start_worker_threads(void);
int cas__create_worker_thread(cas_thread_t** record);
void cas__destroy_worker_thread(cas_thread_t* record);
int cas__replace_worker_thread(cas_thread_t* record);
void cas__add_wthread_to_ipool(cas_thread_t* record);
void cas__rem_wthread_from_ipool(cas_thread_t* record);
void cas__move_wthread_to_apool(cas_thread_t* record);
void cas__move_wthread_to_ipool(cas_thread_t* record);
void* cas__worker_routine(void* record);

// ---- signals and the orderly stop (casd_signals.cpp) -----------------------------

int cas__setup_sys_signals(void);
int cas__setup_usr_signals(void);
[[noreturn]] void cas__server_cleanup(void);
// Cancellation handler of the main thread, the dispatcher and every worker.
void cas__thread_cleanup(void* record);

// ---- registry, server, seeder (casd_server.cpp) ----------------------------------

// A handler: (the request being served, its payload, the reply payload it
// fills).  Outcomes travel in the reply payload; the return is not used.
typedef int (*cas_handler_t)(cas_request_t* request, const sec_buffer_desc* in,
                             sec_buffer_desc* out);
struct cas_request_entry_t {
    uint32_t request;
    cas_handler_t handler;
};
struct cas_service_entry_t {
    uint32_t service;
    uint32_t reserved;
    uint32_t nrequests;
    cas_request_entry_t* requests;
};
struct cas_registry_t {
    pthread_mutex_t lock;
    int capacity, count;
    cas_service_entry_t* entries;
};
extern cas_registry_t CAS_REGISTRY;

int cas__registry_init(void);
int cas__register_service(const cas_service_entry_t* entry);
int cas__register_services(void);
int cas__register_cas(void);
int cas__register_hba(void);  // casd_hba.cpp
int cas__select_service_handler(cas_xdata_t* message, cas_handler_t* handler);
int cas__make_unix_server(void);
void cas__listen_for_requests(void);
void cas__clean_client_udsockets(void);
int cas__start_randseeder_thread(void);
void* cas__random_seeder(void* argument);
void cas__random_generator(size_t length, unsigned char* buffer);

// ---- host keys (casd_has.cpp) -----------------------------------------------------

// Indexes of the texts of the host key and list set-up.
enum {
    CASD_M_2651_110 = 35,  // key file missing or inaccessible
    CASD_M_2651_111 = 36,  // stat short of kernel memory
    CASD_M_2651_112 = 37,  // 37/38: permission denied creating a key file
    CASD_M_2651_114 = 39,  // 39/40: no space for a key file
    CASD_M_2651_116 = 41,  // 41/42: key file directory missing or read-only
    CASD_M_2651_120 = 45,  // unsupported key generation method
    CASD_M_2651_121 = 46,  // private key without public key
    CASD_M_2651_122 = 47,  // public key without private key
    CASD_M_2651_123 = 48,  // trusted host list inaccessible
    CASD_M_2651_124 = 49,  // 49/50/51: list: permission, space, directory
};
enum { CASD_KEY_PUBLIC = 0, CASD_KEY_PRIVATE = 1 };

int ia64compat_init(void);
int cas__setup_has(void);
int cas__test_ssh_keyfiles(const char* path);
int cas__test_hba_keyfiles(const char* priv, const char* pub, const char* priv_tmp,
                           const char* pub_tmp);
int cas__create_init_hba_keyfiles(const char* priv, const char* pub);
int cas__hba_gen_keys(sec_buffer_t* private_key, sec_buffer_t* public_key);
int cas__open_has_keyfile(const char* path, int kind, int* fd);
int cas__record_hba_keys(int private_fd, int public_fd, sec_buffer_t private_key,
                         sec_buffer_t public_key, const char* private_path,
                         const char* public_path);
int cas__rename_has_keyfile(const char* priv_tmp, const char* priv, const char* pub_tmp,
                            const char* pub);
int cas__open_rename_errcheck(const char* routine, const char* path, int kind, int result,
                              int error);
int cas__test_has_thlfile(const char* path);
int cas__test_has_thlfile_recov(const char* path);
int cas__open_has_thlfile(const char* path, int mode, int* handle);
int cas__create_init_hba_thlfile(const char* path, int mode);
int cas__record_hba_thl_entry(sec_buffer_t public_token);
int cas__check_host(void);
int cas__test_thlfile_key(const char* host_name);

// ---- host-based authentication crypto and identities (casd_hba_crypto.cpp) -------

// Indexes of the texts of this part.
enum {
    CASD_M_2651_119 = 44,
    CASD_M_2651_127 = 52,
    CASD_M_2651_128 = 53,
    CASD_M_2651_131 = 56,
    CASD_M_2651_133 = 58
};

// A key (a host token's value: type byte, 16-bit big-endian modulus length
// in bits, numbers) or a data buffer: a length and its own bytes.
typedef sec_buffer_desc hba_buffer_t;
// A session key: key type, length and bytes (the message's security key).
typedef cas_seckey_t hba_skey_t;

// The identity of one party.
#define HBA_HOST_FORM_TEXT 1u
#define HBA_HOST_FORM_LIST 2u
struct hba_user_t {
    uint32_t host_form;  // HBA_HOST_FORM_TEXT: host_name; HBA_HOST_FORM_LIST: host_list
    uint32_t uid;
    uint32_t name_length;  // counting the NUL
    char* name;
    uint32_t host_length;  // counting the NUL
    char* host_name;
    cas_hostidlist_t* host_list;
};

#define SEC_F_NO_RESOLVE 0x1u
#define HBA_WHICH_NAMES 0x1
#define HBA_WHICH_ADDRS 0x2

extern struct sec_thlcache_desc cas__hba_thl_cache;
// Trusted-host-list lookup failure records written so far (at most one).
extern int cas__hba_thl_cache_errlog_thresh;
extern const char* const hba__local_hostnames[1];
extern const char* const hba__local_hostaddrs[2];

int qv__get_username(uid_t uid, char** name);
void hba__free_buffer(hba_buffer_t* buffer);
int hba__crypt_get_local_id(int selector, hba_buffer_t* key);
int hba__crypt_get_target_id(const char* host, hba_buffer_t* key);
int hba__crypt_encdata(const hba_buffer_t* key, hba_buffer_t* data);
int hba__crypt_decdata(const hba_buffer_t* key, hba_buffer_t* data);
void cas__des_fix_key_parity(unsigned char key[8]);
int cas__des_is_weak_key(const unsigned char key[8]);
int hba__add_host_to_list(const char* text, uint32_t type, cas_hostidlist_t* list);
int hba__find_host_in_list(const char* text, uint32_t type, const cas_hostidlist_t* list);
int hba__get_hostauthd_client_user(int sock, hba_user_t* identity);
int hba__get_hostauthd_client_hostname_v1(hba_user_t* identity, const char* override_name);
int hba__get_hostauthd_client_hostname_v2(hba_user_t* identity, const char* override_name,
                                          unsigned flags);
int hba__get_hostauthd_client_ipaddr_v2(hba_user_t* identity, const char* override_name);
int hba__verify_cred_get_hostinfo(uint32_t type, hba_user_t* identity, const char* override_name,
                                  unsigned flags);
int hba__get_localhost_idlist(int which, cas_hostidlist_t* list);
void hba__user_delete(hba_user_t* identity);
// Zeroes `length` bytes, shows them to the free hook, frees them.
void hba__clear_free(void* bytes, size_t length);

// ---- credentials, verification and the service's requests (casd_hba.cpp) --------

#define HBA_F_NO_RESOLVE 0x00000800u     /* request flag: credentials version 2 */
#define HBA_F_NO_SESSION_KEY 0x00400000u /* request flag: no session key */
#define HBA_TARGET_HOST_MAX 1024
#define CASD_DEFAULT_CRED_TTL 300 /* seconds */

int hba_acquire_creds(cas_request_t* request, const sec_buffer_desc* in, sec_buffer_desc* out);
int hba_authenticate(cas_request_t* request, const sec_buffer_desc* in, sec_buffer_desc* out);
int hba_authenticate_acquire(cas_request_t* request, const sec_buffer_desc* in,
                             sec_buffer_desc* out);
int hba__request_create(const sec_buffer_desc* payload, hba_request_t* request);
void hba__request_delete(hba_request_t* request);
void hba__reply_delete(hba_reply_t* reply, int keep);
int hba__get_creds(const hba_request_t* request, hba_user_t* identity,
                   const hba_buffer_t* private_key, const char* override_name, hba_reply_t* reply);
int hba__get_creds_isresolve(uint32_t flags);
int hba__get_creds_isaddr(const char* text);
int hba__timestamp(uint32_t* seconds);
int hba__encdata_check_timestamp(const hba_encdata_t* encdata);
int hba__skey_create_new(hba_skey_t* key);
int hba__skey_extract(int selector, const hba_buffer_t* encrypted, hba_skey_t* key);
int hba__verify_creds(const hba_request_t* request, hba_user_t* identity, char* target_host,
                      uint32_t* identity_type, hba_reply_t* reply);
// Forgets the accepted credentials of the replay check (tests).
void hba__replay_reset(void);
// Test seam: sees every key, data or identity buffer just before it is
// freed (after it was cleared).
extern void (*hba__free_hook)(const void* bytes, size_t length);

// ---- test seam ---------------------------------------------------------------------

// The daemon's build for tests (hostauthd_hooked) defines this; in the
// delivered program it is absent and every hook answers 0.
enum {
    CASD_HOOK_WORKER_IDLE = 1,     // a worker is about to wait: non-zero ends its thread
    CASD_HOOK_REQUEST_TAKEN = 2,   // a worker took a request (the hook may hold it)
    CASD_HOOK_REQUEST_SERVED = 3,  // before the served connection is closed
    CASD_HOOK_STOP = 4,            // the orderly stop began
    CASD_HOOK_DETACH = 5,          // non-zero: a new worker's detach is taken as failed
    CASD_HOOK_KEY_RENAMES = 6      // between the renames of the two new key files
};
extern "C" int casd__test_hook(int point) __attribute__((weak));
inline int casd_hook(int point) { return casd__test_hook != nullptr ? casd__test_hook(point) : 0; }

#endif
