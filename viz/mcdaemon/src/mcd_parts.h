// The hub daemon's cross-part header: the daemon flags word, the shared
// globals and every entry point one part of the daemon calls in another.
//
// The parts call each other in cycles (the loop calls routing, routing calls
// command processing, which queues work the loop sends), so every entry
// point is declared here once.  A part that is not built yet has a stub body
// in mcd_stubs.cpp: it traces its call (category "init", level 1, "stub:
// NAME(...)") and does the least that keeps its callers sound.  The stubs are
// weak definitions; a part that is built defines the function in its own file
// and deletes its stub.  Each group below names the file or the stub.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "mcd_blocks.h"
#include "mcd_cdb.h"
#include "mcd_trace.h"
#include "nodeutil/cu_ext.h"

// ---- daemon flags (monitord_flags) ------------------------------------------

extern uint32_t monitord_flags;

constexpr uint32_t kFlagSR = 1u << 0;             // peer-domain mode
constexpr uint32_t kFlagDD = 1u << 1;             // management control point
constexpr uint32_t kFlagMN = 1u << 2;             // managed node
constexpr uint32_t kFlagRemote = 1u << 3;         // TCP clients accepted
constexpr uint32_t kFlagStopNormal = 1u << 5;     // stop requested
constexpr uint32_t kFlagStopForced = 1u << 6;     // forced stop requested
constexpr uint32_t kFlagImmedObsv = 1u << 7;      // immediate observation pending
constexpr uint32_t kFlagAwake = 1u << 8;          // general awake queue not empty
constexpr uint32_t kFlagQryAwake = 1u << 9;       // instance awake queue not empty
constexpr uint32_t kFlagJoined = 1u << 10;        // joined the peer group
constexpr uint32_t kFlagGsConnected = 1u << 11;   // connected to group services
constexpr uint32_t kFlagComm = 1u << 12;          // client and manager servers open
constexpr uint32_t kFlagLocalMN = 1u << 13;       // this node is also a managed node
constexpr uint32_t kFlagPrmSend = 1u << 15;       // reliable-messaging send redrive due
constexpr uint32_t kFlagPrmHb = 1u << 16;         // reliable-messaging heartbeat redrive due
constexpr uint32_t kFlagSecThread = 1u << 19;     // security thread started
constexpr uint32_t kFlagUtilInterval = 1u << 20;  // request 258 interval open
constexpr uint32_t kFlagNoWait = 1u << 21;        // no select wait on the next turn
constexpr uint32_t kFlagCdbLoaded = 1u << 22;
constexpr uint32_t kFlagPrmDM = 1u << 23;           // reliable messaging for management domains
constexpr uint32_t kFlagPolicyRequired = 1u << 24;  // message authentication "Required"
constexpr uint32_t kFlagPolicyDisabled = 1u << 25;  // message authentication "Disabled"

// ---- control loop (mcd_loop.cpp) -------------------------------------------

typedef void SocCallback(intptr_t arg);
struct SocCallEntry {
    intptr_t arg;
    SocCallback* func;
};
constexpr int kMaxDescriptors = 256;

extern SocCallEntry soc_call_tbl[kMaxDescriptors];   // read side
extern SocCallEntry wsoc_call_tbl[kMaxDescriptors];  // write side
extern fd_set read_select_mask;
extern fd_set write_select_mask;
extern int num_wfds;
extern int highest_fd;

extern volatile sig_atomic_t caught_term;
extern volatile sig_atomic_t caught_chld;
extern volatile sig_atomic_t caught_alrm;
extern int dsig_pfds[2];
extern uint32_t dsig_writes;  // writes the catchers made to the self-pipe
extern sigset_t signal_mask;

extern CtbQueue routing_queue;
struct LccbQueue {
    lccb* head = nullptr;
    lccb* tail = nullptr;
};
extern LccbQueue response_queue;
struct RmQueue {
    rsrc_mgr_ctrl* head = nullptr;
    rsrc_mgr_ctrl* tail = nullptr;
};
extern RmQueue command_queue;

extern std::string peer_group_name;
extern double redir_delay_SR;
extern int shm_alloc_size;
extern uint32_t loop_count;

// The daemon's protocol locale block (init_locale_info).
extern void* daemon_locale;
extern uint32_t daemon_locale_len;

int monitord_main(int argc, char** argv);
[[noreturn]] void ctrl_loop();
// One turn of the loop: 0 to go on, or the detail of a stop (1 normal,
// 2 forced, 3 SIGTERM); ctrl_loop logs and exits on a stop.
int ctrl_loop_turn();
void open_comm_interfaces();
[[noreturn]] void monitord_exit(int status);
// A configuration the daemon cannot run with: a plain exit(2), after the
// caller's own log entry (never a core file).
[[noreturn]] void monitord_config_exit();
void set_core_signals();
extern bool core_signals_set;
void init_locale_info();
void kleenup(int first, const int* ignore, const int* keep);
void null_func(intptr_t arg);
// Start-up steps 10, 12 and 13, also run by the tests.
void init_callback_tables();
void init_signals();
// Hooks a descriptor into the loop (mask bit, callback, highest_fd); the
// descriptor must be below kMaxDescriptors (else internal error).
void set_read_callback(int fd, SocCallback* func, intptr_t arg);
void set_write_callback(int fd, SocCallback* func, intptr_t arg);
void clear_write_callback(int fd);
void parse_options(int argc, char** argv);
void resp_check(void* unused1, void* unused2);

// ---- scheduler (mcd_sched.cpp) ----------------------------------------------

void sched_action(SchedFunc* func, void* arg, double seconds);
void sched_action2(SchedFunc* func, void* arg1, void* arg2, double seconds);
void sched_process_work_queue();
void sched_wait(SchedWaitFunc* func, void* key, void* data);
// data (void*)-1 matches every wait on the key.
void sched_wakeup(void* key, void* data, uint32_t wake);
void sched_cancel_wait(void* key, void* data);
void sched_process_awake_queue();
void sched_wait_ri(SchedInst* inst, void* context, const uint32_t* required, uint32_t caller);
void sched_wakeup_ri(SchedInst* inst, uint32_t wake);
void sched_process_qry_awake_queue();
void sched_dump();
double sched_round_delay(double seconds);
// The interval timer behind the queue; tests give a fake.
extern int (*sched_setitimer)(int which, const struct itimerval* value, struct itimerval* old);
// The timer queue's deltas, front first (tests and the dump).
size_t sched_queue_times(double* out, size_t room);
void* const kAnyData = reinterpret_cast<void*>(-1);

// ---- memory and control blocks (mcd_mem.cpp) ---------------------------------

void* monitord_malloc(size_t size);
void* monitord_malloc_clear(size_t size);
void* monitord_realloc(void* block, size_t size);
void* monitord_realloc_clear(void* block, size_t new_size, size_t old_size);
void* monitord_malloc_no_err_chk(size_t size);
void* monitord_realloc_no_err_chk(void* block, size_t size);
char* monitord_strdup(const char* text);
extern const cu_mem_funcs_t monitord_mem_funcs;

void* alloc_element(int pool);
void free_element(int pool, void* element);
uint16_t save_ptr_get_index(IndexTable** table, void* pointer);
void remove_ptr_for_index(IndexTable** table, uint16_t index);
void* ptr_for_index(const IndexTable* table, uint16_t index);

// Sizes (ints, terminated by 0): above 1 a buffer of that size, 1 none, -1
// every remaining entry like the previous (512 after a size of 1 or less).
xcb* alloc_xcb(XcbQueue* queue, int entries, ...);
xcb* realloc_xcb(xcb* block, int more);
void free_xcb(xcb* block);
ctb* alloc_ctb(uint16_t slots, const void* locale, uint32_t locale_len, const uint32_t* identity,
               uint32_t flags);
int free_ctb_check(ctb* block);
void ctb_ring_add(CtbRing* ring, ctb* block);
void ctb_ring_remove(ctb* block);
smb* alloc_smb();
void free_smbs(ctb* block);
void free_smb(smb* block);
rhcl* alloc_rhcl(uint32_t capacity);
void free_rhcl(rhcl* list);
pma* get_pma(DcfgDomain* domain, uint32_t slot);
void free_pma(pma* anchor);
int monitord_cmp_uint16(const void* a, const void* b);
int monitord_cmp_attr_id(const void* a, const void* b);
int monitord_cmp_action_id(const void* a, const void* b);
int monitord_cmp_error_id(const void* a, const void* b);
uint32_t next_sequence();
void init_misc();

extern IndexTable* ctb_index_table;
extern IndexTable* smb_index_table;
extern IndexTable* lccb_index_table;
extern qv_resource_handle_t invalid_resource_handle;
extern long page_size;
extern long clock_ticks;
extern clock_t base_elapsed, base_user, base_system;
extern uint16_t hop_count_SR;

// ---- stream sockets (mcd_sockio.cpp) -----------------------------------------

// 1 a whole message is in the buffer, 0 more is needed later, -1 the stream
// is finished or broken (the caller closes it).
int read_stream_soc(int fd, uint8_t** buffer, uint32_t* allocated, uint32_t* received,
                    uint32_t header_len, lccb* session, uint32_t trace1, uint32_t trace2);
// 0 written, 1 the socket takes no more now, -1 the connection is broken.
int write_stream_soc(int fd, XcbQueue* queue, uint32_t trace);
void make_Unix_server(const char* path, SocCallback* func, mode_t mode);
void free_read_select(int fd);
// The largest message a stream may carry (64 MiB unless set).
void set_max_stream_msg(uint32_t bytes);
uint32_t max_stream_msg();

// ---- controller requests and status (mcd_src.cpp) ----------------------------

extern int SRC_sock;
extern struct timeval Daemon_start_time;
extern struct tm Daemon_start_tm;
extern uint64_t daemon_incarnation;
extern uint16_t daemon_port_number;  // network byte order; 0 unknown
void daemonize();
void d_stop_normal();
void d_stop_forced();
void d_refresh();
void d_long_status();
int d_other_req(int request, int parm1, int parm2, char* arg, int arg_len);
void d_read_src_soc(intptr_t arg);
void get_utilization_stats();
void print_util_stats();
void get_daemon_port_number();
void rename_core_file(const char* directory);

// ---- environment, catalogue and logs (mcd_env.cpp) ---------------------------

extern uint64_t node_ID;
extern char str_node_ID[19];
extern char cluster_id[64];
extern char cluster_name[64];
extern int node_number_SR;
extern char str_node_number_SR[12];
extern char* local_node_names[2];
extern const char str_LOCALHOST[];
extern int str_node_ID_LOCALHOST_len_diff;
extern bool log_stderr_is_default;

void env_set(int ffdc_return_code);
bool mcd_ensure_dir(const std::string& path, mode_t mode);
void cat_open_cat();
void cat_close_cat();
// Message `number` of set 3 (catalogue text when it agrees with the default).
int cat_get_infomsg(char* buffer, size_t size, int number, ...);
int cat_vget_infomsg(char* buffer, size_t size, int number, va_list args);
nl_catd cat_open_loc_cat(const char* locale, const char* catalogue);

// FFDC error-log entries from the daemon's 22 templates.
void log_error(int tmpl, const char* file, int line, const char* version, int entry_class,
               const void* detail, int detail_len, const char* extra);
void log_syscall_err(const char* file, int line, const char* version, const char* call, int err);
void log_trace_err(const char* file, int line, const char* version, int err, const char* arg);
[[noreturn]] void log_assert(const char* file, int line, const char* version, uint32_t value1,
                             uint32_t value2, const char* text);
// A template with a number and a text detail (templates 9 and 11 to 18).
void log_error_num_text(int tmpl, const char* file, int line, int number, const char* text);
// A template with one text detail of `width` bytes (2, 3, 7, 8).
void log_error_text(int tmpl, const char* file, int line, const char* text, int width);
// Default-log lines: "file/line/version  " and message `number` of set 3.
void log_err(const char* file, int line, const char* version, int number, ...);
void log_load_error(const char* call, const char* path);
// A resource manager's error record (at `elem`, offsets from `base`, `len`
// bytes there) written to the default log in its own catalogue's words.
void log_rm_error(const uint8_t* elem, const uint8_t* base, uint32_t len);
void log_open_default();
void log_test_default();

constexpr const char kMcdVersion[] = "1.1";
#define MCD_ASSERT(cond, v1, v2, text)                                                     \
    do {                                                                                   \
        if (!(cond)) log_assert(__FILE_NAME__, __LINE__, kMcdVersion, (v1), (v2), (text)); \
    } while (0)
#define MCD_SYSCALL_EXIT(call, err)                                           \
    do {                                                                      \
        log_syscall_err(__FILE_NAME__, __LINE__, kMcdVersion, (call), (err)); \
        monitord_exit(1);                                                     \
    } while (0)
#define MCD_LOG_ERR(number, ...) \
    log_err(__FILE_NAME__, __LINE__, kMcdVersion, (number), ##__VA_ARGS__)

// ---- resource-manager definition files (mcd_rmdef.cpp) ---------------------

struct RmDef {
    uint16_t props;
    uint16_t start_time;
    uint16_t class_key;
    const char* name;
    const char* start_cmd;
    const char* stop_cmd;
    const char* user;
    const char* start_cond;
};
struct RmDefError {
    int sys_errno = 0;
    int line = 0;
    int pos = 0;
    std::string name;
};
// 0 with *result (malloc'ed in one block, free() it), 0 with null when the
// file does not exist, else the error code with the report filled.
int viz_get_rm_info(const char* rm_name, RmDef** result, RmDefError* error);
// The same on a given file (the parser behind it).
int viz_read_rm_def(const char* path, const char* rm_name, RmDef** result, RmDefError* error);

// ---- search tree (mcd_rst.cpp) -------------------------------------------------

// Key kinds: 0 the object is a resource handle, 1 a handle pointed to by the
// object's third pointer-sized word, 2 a text pointed to by its first, 3 a
// text pointed to by its second.
void rst_init(McdRst* tree, int kind);
int rst_insert(McdRst* tree, void** object);
int rst_find(McdRst* tree, void** object);
int rst_delete(McdRst* tree, void** object);
void rst_array(McdRst* tree, void*** array, uint32_t* count);
void rst_clean(McdRst* tree);
void rst_print(const McdRst* tree, const char* label);

// ---- trace, message trace and dumps (mcd_trace.cpp) ------------------------

extern tr_detail_level_t init_trace_levels[TRC_CATEGORIES];
extern int trace_msg_fd;
extern uint32_t msgtrace_seqno;
// Category names by id.
extern const char* const trace_category_names[TRC_CATEGORIES];
// The table order (by name), as the levels are applied and shown.
extern const int trace_table_order[TRC_CATEGORIES];

int set_initial_trace_level(const char* spec);
void trc_enable();
int trc_set_level(const char* token);
int check_onetime_trace(const char* token);
void open_trace_msg_file();
void trc_suspend();
void trc_restore();
void dump_msg(const xcb* message, uint32_t tag);

// ===== parts not built yet: stubs in mcd_stubs.cpp ==========================

// Node lists (25.107).
void nlm_assign_cluster_nodes();
void nl_free_list(void* list);
// Client connections (25.113).
void cci_prune_client_sock_files(const double* interval);
void cci_make_Unix_server();
void cci_make_Internet_server(int retry);
void cci_rm_Internet_server();
void cci_send_rsp(lccb* session);
extern lccb* lccb_all;  // every logical connection
// Security (25.115).
void dsec_enable_security();
int dsec_verify_message(lccb* session, int whole);
// ACL (25.116): 0 refreshed; mode 1 is the fallback.
int acl_refresh(int mode);
// Client responses (25.117).
void mcp_complete_response_queue();
// Instance queries (25.118).
void query_wait_for_insts(SchedInst* inst, void* context, uint32_t wake, uint32_t caller);
// Routing (25.128).
void rtg_route_cmds(ctb* list);
// Handle garbage collection (25.139).
void cmdu_garbage_collect_rh(uint16_t class_id);
// Resource-manager connections (25.150).
void viz_make_Unix_server();
int viz_check_locks(int rm_id, int mode);
void viz_bury_them();
// Resource-manager commands (25.151).
void viz_send_cmd(rsrc_mgr_ctrl* rm, int mode);
// Event registrations (25.161): the block a ctb owns; its dump.
void free_event_reg(void* registration);
void dump_reg_events();
// Instances (25.163).
void dump_instance(void* instance, uint32_t record_id);
void dump_cached_pattr(void* instance, void* cached, uint32_t record_id);
// Observation (25.165).
void rvo_init_obsv_groups();
void rvo_immediate();
void dump_obsv_lists();
// Shared memory (25.166).
void shm_reclaim_shm_segs();
void shm_chk_shm_segs();
// Peer communication (25.173) and its library's trace (0.23).
void pci_init_prm_DM();
void pci_send_to_node();
void pci_packet_rsp(lccb* session);
void prm_trace(int level);
// Group services (25.176) and its group state as the status shows it.
void gsi_init_grs();
struct GsiGroupState {
    uint32_t version;
    uint32_t last_change;
    uint32_t change_arg;
    uint32_t state_flags;
    char pinst_node[8];
    char cdb_version[33];
};
extern GsiGroupState gsi_group_state;
// Domain tables (25.177): start-up, request 261, request 262 and the dump.
void dcfg_init_sr_domain();
void dcfg_init_dd_domain();
void dcfg_init_mn_domain();
int dcfg_request(int parm1, int parm2, const char* arg);
void dcfg_print_domain_status();
void dump_cached_tables();
