// The hub daemon's cross-part header: the daemon flags word, the shared
// globals and every entry point one part of the daemon calls in another.
//
// The parts call each other in cycles (the loop calls routing, routing calls
// command processing, which queues work the loop sends), so every entry
// point is declared here once.  Each group below names the file that
// defines it.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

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

// Appends to a singly linked queue {head, tail} through the element's link.
template <typename Queue, typename T>
void queue_append(Queue& q, T* element, T* T::*link) {
    element->*link = nullptr;
    if (q.tail != nullptr) {
        q.tail->*link = element;
    } else {
        q.head = element;
    }
    q.tail = element;
}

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
extern void* daemon_locale_info;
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
// The sessions on the response queue write their answers (a peer's through
// the peer path), as at the end of each loop turn.
void send_response_queue();
void init_signals();
// One wait of the loop: leaves what is ready in `rd` and, when given, `wr`
// (both cleared first for the loop's descriptors, those below
// kMaxDescriptors, the only ones it reads) and returns the ready count, as
// select gives it.  Without `wr` no descriptor's write readiness is reported.
int wait_for_descriptors(fd_set* rd, fd_set* wr);
// Hooks a descriptor into the loop (mask bit, callback, highest_fd); the
// descriptor must be below kMaxDescriptors (else internal error).
void set_read_callback(int fd, SocCallback* func, intptr_t arg);
void set_write_callback(int fd, SocCallback* func, intptr_t arg);
void clear_write_callback(int fd);
// Takes a descriptor whose masks were cleared out of the wait (for
// free_read_select).
void wait_descriptor_freed(int fd);
// Whether input read ahead from the descriptor waits to be handled: the
// next wait then finds it readable, with or without more on its socket.
void note_input_held(int fd, bool held);
// Stops and starts again the reading of a descriptor, its callback kept
// (free_read_select takes a stopped one too).
void pause_read(int fd, bool pause);
void parse_options(int argc, char** argv);
// The periodic housekeeping: every 120 seconds from the scheduler
// (resp_check), or from group services' responsiveness ping in a peer domain.
constexpr double kRespCheckSeconds = 120;
void resp_housekeeping();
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
// Gives back a block of the C library (any of them, from whichever thread):
// on the thread that claimed the cache a small one waits for the next
// monitord_malloc of its size.
void monitord_free(void* block);
// The bytes the cache may keep; past them blocks go back to the C library.
constexpr size_t kHubCacheBytes = 256 * 1024;
// The calling thread takes the block cache if no other thread has it (the
// control loop's, at start-up); false when another has.
bool hub_cache_claim();
// Gives every cached block back and the cache up (the owning thread).
void hub_cache_release();
size_t hub_cache_bytes();
extern const cu_mem_funcs_t monitord_mem_funcs;

void* alloc_element(int pool);
void free_element(int pool, void* element);
uint16_t save_ptr_get_index(IndexTable** table, void* pointer);
void remove_ptr_for_index(IndexTable** table, uint16_t index);
void* ptr_for_index(const IndexTable* table, uint16_t index);

// Sizes (ints, terminated by 0): above 1 a buffer of that size, 1 none, -1
// every remaining entry like the previous (512 after a size of 1 or less).
xcb* alloc_xcb(XcbQueue* queue, int entries, ...);
// alloc_xcb(queue, entries, 0): every entry without a buffer; `tail` cleared
// bytes follow the entries in the block (xcb_tail) until realloc_xcb grows it.
xcb* alloc_xcb_entries(XcbQueue* queue, int entries, uint16_t tail = 0);
// A one-entry xcb whose entry's buffer (`bytes`, cleared, capacity 0) lies in
// the xcb's own block: it goes with the block, which is never grown.
xcb* alloc_xcb_with_room(XcbQueue* queue, uint32_t bytes);
xcb* realloc_xcb(xcb* block, int more);
void free_xcb(xcb* block);
// Every block of the queue, which is left empty.
void free_xcb_queue(XcbQueue* queue);
// The reusable command list of `entries` entries of a command `owner`
// made itself: entry 0 is `body` (`len` bytes, taken over).
xcb* alloc_cmd_list(ctb* owner, void* body, uint32_t len, int entries);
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
extern IndexTable* idxctrl_log_conn_cb;
extern qv_resource_handle_t invalid_resource_handle;
extern long page_size;
extern long clock_ticks;
extern clock_t base_elapsed, base_user, base_system;
extern uint16_t hop_count_SR;

// ---- stream sockets (mcd_sockio.cpp) -----------------------------------------

// 1 a whole message is in the buffer, 0 more is needed later, -1 the stream
// is finished or broken (the caller closes it).  With `ahead`, each read
// also takes what follows the message into it (up to its room), and bytes
// there are taken before the socket is read again; a caller that has
// handled a message reads on while `ahead` holds bytes (the loop will not
// find the socket readable for them).  `limit` (not 0) bounds a message
// below the stream's limit, for a peer that sends only small ones.
int read_stream_soc(int fd, uint8_t** buffer, uint32_t* allocated, uint32_t* received,
                    uint32_t header_len, lccb* session, uint32_t trace1, uint32_t trace2,
                    StreamAhead* ahead = nullptr, uint32_t limit = 0);
// A message read by read_stream_soc is handled: the next starts in the same
// buffer while it is of the first size; a grown one is given back.
void stream_message_done(uint8_t** buffer, uint32_t* allocated, uint32_t* received);
// Up to `want` bytes into `dst`: from `ahead` while it holds some, else one
// read that also fills `ahead`.  The bytes given, 0 when there are none now,
// -1 at the end of the stream or on an error.
ssize_t stream_read(int fd, StreamAhead* ahead, uint8_t* dst, uint32_t want, uint32_t trace1,
                    uint32_t trace2);
inline bool stream_ahead_holds(const StreamAhead& a) { return a.end > a.at; }
void free_stream_ahead(StreamAhead* ahead);
// 0 written, 1 the socket takes no more now, -1 the connection is broken;
// the bytes written are added to *written when given.
int write_stream_soc(int fd, XcbQueue* queue, uint32_t trace, uint64_t* written = nullptr);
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
bool mcd_own_dir(const std::string& path, mode_t mode);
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
// A line of the daemon's own (compiled-in) text to the default log.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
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

// ---- node sets, node identifiers and selection prefixes (mcd_nodes.cpp) ------

// Bit maps: 1 when the bit was newly set; a map emptied is freed (nulled).
int add_node_to_nlm(nlm** map, uint32_t n);
int check_node_in_nlm(const nlm* map, uint32_t n);
void remove_node_from_nlm(nlm** map, uint32_t n);
// kind 1 or 2 of a registration's node sets.
int add_node_to_reg_nlm(RegNodeSets* reg, uint32_t n, int kind);
void remove_node_from_reg_nlm(RegNodeSets* reg, uint32_t n, int kind);
// management 0: the class's peer-domain map, else its management-domain map;
// class id 8191 (mccdb::kNoClass) every defined class.
void add_node_to_class_nlm(int management, uint16_t class_id, uint32_t n);
void remove_node_from_class_nlm(int management, uint16_t class_id, uint32_t n);
void assign_nodes_to_nlms(DcfgDomain* domain);
void nlm_assign_cluster_nodes();  // every domain that has a table
uint32_t find_first_node_in_map_DD(uint16_t class_id);
// A ctb's node range list (or its one node, kCtbSingleNode).
int remove_node_from_node_list(ctb* block, uint32_t n);
void get_diff_node_lists(const ctb* block, const NodeRangeList* other, NodeRangeList** only_ctb,
                         NodeRangeList** only_other);
void nl_free_list(void* list);
// The node ID hash (its entries are the domain tables' nodes).
void alloc_node_ID_hash_table();
void node_ID_hash_insert(DcfgNode* node);
void node_ID_hash_remove(DcfgNode* node);
DcfgNode* get_nodeID_info_from_ID(const DcfgDomain* domain, uint32_t low, uint32_t high);
uint16_t get_node_num_from_ID(const DcfgDomain* domain, uint32_t low, uint32_t high);
const char* get_node_name_from_number(int domain_index, uint32_t n);
int cmp_local_node_name(const char* text);
// A node ID array value (code 16) as a node name list value (code 19), in a
// new block (free()); the size of the list.
uint32_t xlate_node_ID_to_NNL(const lccb* session, const uint8_t* ids, uint8_t** names);
void update_local_node_names(DcfgDomain* domain, const char* name);
struct ced;
// 0 or 0x3002c; *class_id always.  `domain`: the domain the validated
// command names, or null.
uint32_t check_resource_handle(const qv_resource_handle_t* handle, uint16_t* class_id, ced** error,
                               const char* locale, const DcfgDomain* domain);
// What the expansion of a compiled selection knows (its callbacks below).
struct SelectContext {
    DcfgDomain* domain;
    const rsrc_class_ctrl* rclass;
    const CdbPattr* locator;
};
const char* map_id_to_name(void* context, uint32_t id, int32_t field, qv_data_type_t type);
// Node names (a name or a name array) as a node ID array (a new qv_array_t).
int translate_value(void* context, uint32_t id, int32_t field, qv_data_type_t type,
                    qv_value_t value, qv_data_type_t* new_type, qv_value_t* new_value);
void free_value(void* context, qv_data_type_t type, qv_value_t* value);
constexpr uint32_t kCompiledSelection = 0x7fffffff;
// The selection text restricted to the local node and the varieties (a new
// string, free()).  `selection` is a text, or with `marker`
// kCompiledSelection a compiled expression (cu_expr_t).
char* alloc_select_str_buf(DcfgDomain* domain, const void* selection, uint32_t marker,
                           const rsrc_class_ctrl* rclass, const CdbPattr* locator,
                           uint64_t variety_mask, uint32_t highest_variety);

// ---- client connections (mcd_cci.cpp) ----------------------------------------

extern int daemon_server_socket;
extern int ss_bind_attempts;
extern uint32_t remote_client_count;
extern double prune_client_sock_files_interval;
// The connection limits (settings, read once at start-up from the
// environment): descriptors above `max_fd` are refused, those above
// max_fd - root_reserve to all but local root clients, unless a connection
// can be closed for the new one (the oldest without a session, else the
// longest idle of the user or address holding the most); a local user or a
// remote address holds at most `per_peer` connections; a session not open
// (state 7) `session_timeout` seconds (time-scaled) after its accept is
// closed, and one whose next handshake message takes more than
// `handshake_timeout` seconds (not scaled) while the daemon waits for it.
// A connection holds at most `client_bytes` in its message, its unwritten
// responses, its unanswered commands and its registrations, all together at
// most `total_bytes` (then the one holding the most is closed).  A
// connection holds at most `client_commands` commands and registrations,
// and no client's group is taken while the command table would pass
// `total_commands` (the rest of the table is the daemon's own and the
// peers'): the command table's end is an internal error.  A manager's
// queue takes a client's or peer's command only while it holds less than
// `rm_queue_bytes` and all managers' queues less than `rm_total_bytes`
// (a command alone in its queue always goes).
struct CciLimits {
    int max_fd = 231;
    int root_reserve = 8;
    uint32_t per_peer = 64;
    double session_timeout = 60;
    double handshake_timeout = 10;
    uint64_t client_bytes = 128ull << 20;
    uint64_t total_bytes = 256ull << 20;
    uint32_t client_commands = 16384;
    uint32_t total_commands = 61440;
    uint64_t rm_queue_bytes = 64ull << 20;
    uint64_t rm_total_bytes = 256ull << 20;
    // What the hub holds for one peer node that the node has not
    // acknowledged yet.
    uint64_t peer_queue_bytes = 64ull << 20;
};
extern CciLimits cci_limits;
void cci_read_settings();
// Message 37's inserts beyond the header bits: a message longer than the
// connection may send in its state, and a connection holding more than it
// may (or the most, when all together hold more than theirs).
constexpr uint32_t kFaultTooLong = 0x400;
constexpr uint32_t kFaultHolds = 0x800;
// What all client connections hold, and the accounting of a connection's
// responses and commands.
extern uint64_t cci_held_total;
void cci_charge_output(lccb* session, uint64_t bytes);
// Responses the session's client (or peer node) took: the managers that
// waited for it are read again once it holds little.
void cci_output_taken(lccb* session, uint64_t bytes);
// The manager whose message is being handled (null after it): the responses
// it queues for a client that holds too many of them stop its reading.
void cci_feeding(rsrc_mgr_ctrl* rm);
// A manager connection that ends waits for no client any more.
void cci_release_rm(rsrc_mgr_ctrl* rm);
void cci_charge_command(lccb* session, ctb* command, uint32_t bytes);
void cci_uncharge_command(ctb* command);
// More bytes for a command already charged (a registration that others
// widened).
void cci_charge_command_more(ctb* command, uint64_t bytes);
// Room in the command table for a group of `count` commands of `session`
// (an ordered group takes one entry); false when the session may not have
// them (message 37 logged: the caller closes it).
bool cci_room_for_commands(lccb* session, uint32_t count, bool ordered);
// Why `session` may not have `count` more commands of `bytes` (nullptr: it
// may); with `own_bound` false only the table's share counts, not the
// session's own.  Also a peer's pseudo-client: its commands fill the same
// table, and what they hold is bounded as a connection's.
const char* cci_commands_refused(const lccb* session, uint32_t count, bool own_bound = true,
                                 uint64_t bytes = 0);
// What the managers' queues hold: a manager's bytes not yet written, and
// all managers' together.
extern uint64_t rm_queued_total;
void rm_queue_charge(rsrc_mgr_ctrl* rm, uint64_t bytes);
void rm_queue_uncharge(rsrc_mgr_ctrl* rm, uint64_t bytes);
bool rm_queue_has_room(const rsrc_mgr_ctrl* rm, uint64_t bytes);
// The handshake's clock for the next message starts now, unless the
// daemon's security thread works for the session.
void cci_handshake_clock(lccb* session);

void cci_make_Unix_server();
void cci_make_Internet_server(int retry);
void cci_rm_Internet_server();
void cci_accept_Unix_conn(intptr_t listener);
void cci_accept_Internet_conn(intptr_t listener);
// 'U' local, 'I' TCP: the new session, or null when refused.
lccb* common_accept(int listener, char kind);
void cci_read_client_soc(intptr_t session);
int read_signatures(lccb* session);
void cci_send_rsp(lccb* session);
void close_client_conn(lccb* session);
void cci_check_sessions();
void cci_prune_client_sock_files(const double* interval);
struct ResidualSockFile {
    ResidualSockFile* next;
    long long pid;
    char path[512];
};
// The candidates found (with a list) or unlinked at once (without); 0 or -1.
int find_residual_client_sock_files(ResidualSockFile** list);
// 0 when "/proc/net/unix" was read whole; the sockets it lists are taken
// off the list.
int verify_residual_client_sock_files(ResidualSockFile** list);
// Frees a list the two calls above made.
void free_residual_client_sock_files(ResidualSockFile* list);
// The session with this LCID, or null.
lccb* lccb_for_lcid(uint16_t lcid);
// The directory of client socket files and the kernel's socket table.
extern const char* cci_residual_dir;
extern const char* cci_proc_net_unix;

// ---- client session protocol and command groups (mcd_session.cpp) --------------

// Takes the assembled message (a monitord_malloc'ed block) over.
// 0, or -1 when the session was closed.
int parse_cmd_msg(lccb* session, uint8_t* msg);
int mcp_process_client_cmds(lccb* session, uint8_t* group);
// One session answer, completed at once; `error` (a ced) is copied.
void cci_queue_session_response(lccb* session, uint32_t code, uint32_t cmd_id, const void* data,
                                uint32_t data_len, int complete, uint32_t error_number,
                                const ced* error);
uint32_t get_session_scope(uint32_t options);
int check_msg_policy(const lccb* session);
// The longest message the session may send now: before it is open, the
// largest the handshake's next step can need.
uint32_t session_message_limit(const lccb* session);

// The command table (mcd_cmdtab.cpp): one row per command code.
struct ValidationContext {
    uint16_t class_index;
    uint32_t flags;
};
typedef uint32_t CmdValidate(lccb* session, const uint8_t* command, void** result,
                             ValidationContext* context);
typedef void CmdFreeData(void* data);
typedef void CmdFillRejected(const uint8_t* command, uint8_t* response);
typedef uint8_t* CmdBuildError(ctb* block, uint32_t slot, uint32_t expected,
                               const qv_resource_handle_t* handle, uint32_t error_number,
                               const char* ffdc_id, const ced* error, int last,
                               uint32_t node_value);
typedef void CmdFormat(const uint8_t* command, void* data, ctb* block, uint32_t count);
struct CmdTableRow {
    uint32_t code;
    uint32_t rsp_size;  // the per-command response's fixed part
    CmdValidate* validate;
    CmdFreeData* free_data;
    CmdFillRejected* fill_rejected;
    CmdBuildError* build_error;
    CmdFormat* format;
    uint32_t permission;  // ACL bits; kPermDefinition, kPermAction
    uint32_t versions;    // 0x1 version 16 ... 0x8 version 19; 0 not served
};
constexpr uint32_t kCmdTableRows = 55;
constexpr uint32_t kPermDefinition = 0x80000002;  // answered from mc.cdb, no ACL
constexpr uint32_t kPermAction = 0x80000003;      // the action's own permission word
extern const CmdTableRow cmd_vgf_funcs[kCmdTableRows];

// ---- security thread and message signing (mcd_sec.cpp) -------------------------

void dsec_enable_security();
void dsec_reconcile_methods(lccb* session, uint32_t code, uint32_t cmd_id, uint32_t len,
                            const void* data);
void dsec_auth(lccb* session, uint32_t code, uint32_t cmd_id, uint32_t len, const void* data);
void dsec_get_response(intptr_t unused);
// 0, or 0x70001 with an error block (message 114).
uint32_t dsec_check_protect(lccb* session, ced** error);
void dsec_sign_message(lccb* session);
// part 0: the group's first 32 bytes are in; 1: the message is whole.
int dsec_verify_message(lccb* session, int part);
void dsec_free_context(lccb* session);
// The client identity record of two identities (a new block, free()).
uint32_t* make_identity_record(const char* network, const char* mapped);
const char* identity_network(const uint32_t* record);
const char* identity_mapped(const uint32_t* record);  // null none
extern const char kUnauthenticated[];                 // "UNAUTHENT"
// The thread's stack (its 32-bit size twice, like the client library's).
constexpr size_t kSecThreadStack = 2 * 102400;

// ---- ACL file and access checks (mcd_acl.cpp) -------------------------------

struct aclc;
extern aclc* default_aclc;
// 0 the new ACLs replaced the old ones, 1 nothing changed; mode 1 loads the
// error default set.
int acl_refresh(int mode);
// 0 allowed, 1 denied.  `rsrc_acl` must be null.
int acl_check(const ctb* block, const void* rsrc_acl);
void acl_dump();
extern const char* acl_file_paths[2];  // the file, then the installed default

// ---- client responses (mcd_rsp.cpp) -------------------------------------------

// Error data: a 12-byte prefix (length of what follows, offset of the text,
// argument count) then 16-byte arguments, the text and the string
// arguments; offsets count from the end of the prefix.
struct ced {
    uint32_t length;
    uint32_t msg_offset;
    uint32_t count;
};
constexpr uint32_t kCedMaxArgs = 8;
constexpr uint32_t kRspHeader = 56;
// Argument letters: 'i' 32-bit integer, 'L' 64-bit integer, 's' string.
// A message text of a catalogue in a client's locale: the catalogue's when
// its conversions agree with the default, else the default.
std::string locale_text(const char* locale, const char* catalogue, int set, int number,
                        const char* def);
ced* mcp_make_ced(const char* locale, int msg_number, const char* types, ...);
ced* mcp_make_ced_from_cu_error(const char* locale, const cu_error_t* error);
void mcp_free_ced(ced* error);
uint32_t ced_size(const ced* error);  // prefix included
// The buffer of the next per-command response of the session (`size`
// bytes), in a message of `expected` responses (a first guess).
uint8_t* mcp_get_next_rsp_buf(lccb* session, uint32_t size, uint32_t expected, uint8_t order);
// A per-command response with its common header and error data: `size`
// its fixed part (a multiple of 8), the caller fills the body.
uint8_t* mcp_rsp_common(lccb* session, uint32_t code, uint32_t cmd_id, uint32_t expected,
                        uint32_t size, uint32_t error_number, const char* ffdc_id, const ced* error,
                        const uint32_t* node_block);
uint8_t* mcprsp_d_common(ctb* block, uint32_t slot, uint32_t expected, uint32_t size,
                         uint32_t error_number, const char* ffdc_id, const ced* error, int last,
                         uint32_t node_value);
// A resource manager's answer: its error record at `rm_error` and, when
// `data_len` is not 0, the range of its message at `data` copied as the
// response's data.
uint8_t* mcprsp_rm_common(ctb* block, uint32_t slot, uint32_t size, int last,
                          const uint8_t* rm_error, const uint8_t* rm_msg, uint32_t rm_msg_len,
                          uint32_t data_off, uint32_t data_len);
// A manager's error record (`rm_error` inside its message) as error data in
// the client's locale, with its number and FFDC id (null when it carries
// none); null for no error.
ced* mcp_ced_from_rm_error(const char* locale, const uint8_t* rm_error, const uint8_t* rm_msg,
                           uint32_t rm_msg_len, uint32_t* number, const char** ffdc);
void mcp_complete_response(lccb* session);
void mcp_complete_response_queue();
// What was owed to a connection that went is not sent any more: its queued
// responses and the one being built go.
void mcp_ignore_rsps(lccb* session);
uint8_t* mcp_get_next_cmd_buf(ctb* block, uint32_t size, uint32_t expected);
uint8_t* mcp_get_next_mcmd_buf(xcb** list, uint32_t size, uint32_t expected);
void mcp_make_cmd_grp_pkt_hdr(ctb* block);
// The delayed-response queue: sessions whose writes wait for the socket.
extern lccb delayed_response_queue;
// Puts a session on the loop's response queue unless it waits already.
void queue_session(lccb* session);

// ---- resource-manager connections (mcd_rmconn.cpp) ---------------------------

// 1 the manager holds its lock, 0 it does not, -1 the check failed.
int check_rm_lock(const rsrc_mgr_ctrl* rm);
void viz_make_Unix_server();
int viz_check_locks(int rm_id, int refresh);
void connect_to_rm(rsrc_mgr_ctrl* rm);
// 0 nothing to do or the start command was launched, -1 not launched.
int viz_start_rm(rsrc_mgr_ctrl* rm);
void viz_bury_them();
void process_disconnect(rsrc_mgr_ctrl* rm);
void viz_connect_clean(rsrc_mgr_ctrl* rm);
// The start command's words: the program, then at most 50 more.
std::vector<std::string> split_start_command(const char* command);

// ---- resource-manager stream messages (mcd_rmsend.cpp) -------------------------

// The classes whose control points are bound once the manager is ready.
struct PendingBinds {
    uint16_t capacity;
    uint16_t count;
    uint16_t ids[1];
};
xcb* viz_get_pkt_buf(rsrc_mgr_ctrl* rm, uint32_t size);
// Onto the loop's send queue, unless it is there or waits for the socket.
void rm_put_on_send_queue(rsrc_mgr_ctrl* rm);
void queue_client_ID_to_rm(rsrc_mgr_ctrl* rm);
void viz_queue_shmseg_ID_to_rm(rsrc_mgr_ctrl* rm);
void viz_queue_error_to_rm(rsrc_mgr_ctrl* rm, uint32_t kind, uint32_t value);
void viz_queue_recov_cmplt_to_rm(rsrc_mgr_ctrl* rm, uint16_t class_id);
void queue_bind_RCCP_to_rm(rsrc_mgr_ctrl* rm);
void viz_send_clcfg_status();
// Inserts the stream header in front of what was not written yet (null:
// nothing unwritten).
xcb* make_msg_stream_hdr(rsrc_mgr_ctrl* rm);
void viz_send_cmd(rsrc_mgr_ctrl* rm, int stalled);

// ---- resource-manager input and notifications (mcd_rminput.cpp) ---------------

void viz_read_resmon_soc(intptr_t rm);
// 0, or the first packet's non-zero result; *index the packet's index.
int parse_rsp_msg(rsrc_mgr_ctrl* rm, const uint8_t* msg, uint32_t len, uint32_t* index);
int viz_process_notify(rsrc_mgr_ctrl* rm, const uint8_t* packet, uint32_t len);
// The value a result is reported to the manager with (0x1003 kind 1).
uint32_t protocol_error_value(int result);
// The protocol-error dumps kept per manager (MONITORD_RMPE_DUMPS, default 10).
extern uint32_t rmpe_dump_limit;
// Dumps the message and logs 2610-214; the dump's path.
std::string rm_protocol_error_dump(rsrc_mgr_ctrl* rm, const uint8_t* msg, uint32_t len,
                                   uint32_t index, int result);

// ---- command processing (mcd_cmdproc.cpp) ----------------------------------------

// State bits of a class's own element (`self.bind_flags`): its control
// point's bind requested, bound, its manager gone.
constexpr uint32_t kRccpRequested = 0x1;
constexpr uint32_t kRccpBound = 0x2;
constexpr uint32_t kRccpGone = 0x4;
// Recovery bits of `class_flags`: recovery after a reconnection under way,
// recovery complete sent to the manager.
constexpr uint16_t kClassRecovering = 0x2;
constexpr uint16_t kClassRecoveryDone = 0x4;
// ctb flags of command processing.
constexpr uint32_t kCtbDaemonMade = 0x2;
constexpr uint32_t kCtbValrhChild = 0x4;
// The command body is the packet a peer sent, received whole.
constexpr uint32_t kCtbPeerBody = 0x08000000;
constexpr uint32_t kCtbPreStep = 0x80;
constexpr uint32_t kCtbEnumOutstanding = 0x100;
constexpr uint32_t kCtbAtRm = 0x100000;
// Command-slot flags (low half of w[0]).
constexpr uint32_t kSlotAnswering = 0x1;
constexpr uint32_t kSlotComplete = 0x2;
constexpr uint32_t kSlotPerHandle = 0x4;

// True for the ctbs command processing carries (the other kinds are still
// traced and released by the routing pass).
bool cmd_processes(const ctb* block);
// The local list of the routing pass, linked through rt_next.
void cmd_process_cmds(ctb* list);
void cmd_send_to_RCCP(ctb* block);
void cmd_send_pending_to_RCCP(rsrc_class_ctrl* rclass);
void cmd_bind_to_RCCP(rsrc_class_ctrl* rclass);
void cmdu_complete_direct_cmd(ctb* block, rsrc_class_ctrl* rclass);
// A command the daemon makes for a class's manager: kind 4, one command
// whose body of `size` bytes is returned in `body`, on the routing queue.
// With `origin` its locale, identity and scope are that command's; else the
// daemon's locale and `identity`.  The caller fills the body and makes the
// packet header.
// Element flags of a resource-handle control block that command processing
// reads: its control point's bind requested, bound, its manager gone, the
// resource undefined or stale.
constexpr uint16_t kRhRcpRequested = 0x1;
constexpr uint16_t kRhRcpBound = 0x2;
constexpr uint16_t kRhRmGone = 0x4;
constexpr uint16_t kRhUndefined = 0x4000;
constexpr uint16_t kRhStale = 0x8000;
// A handle-list entry's w1: entry flags (low half), command row (high half).
constexpr uint32_t kRhEntryHandleError = 0x4;
constexpr uint32_t kRhEntryAccessDenied = 0x20;
// True for an entry of a command whose resource control point is still to
// be bound (neither asked for nor bound, the resource defined, its access
// not refused).
bool rh_entry_needs_bind(const RhclEntry& entry);
// Asks the class's manager to bind the control points of the next `count`
// entries of the command's unsent handles that need it: a BindRCP command
// the daemon makes for itself, its tokens the entries' positions in its own
// handle list.
ctb* cmd_bind_to_RCP(ctb* block, uint32_t count);
// A command on resources: its unsent handles checked and classified, then
// sent, or parked on the class's RCP-pending queue (binds under way) or the
// manager's stalled queue (its earlier message not yet written).
void cmd_send_to_RCP(ctb* block);
void cmd_send_pending_to_RCP(rsrc_class_ctrl* rclass);
// Handle errors and denied handles of a command on resources answered per
// handle.
void cmdu_return_rh_errors(ctb* block);
constexpr uint32_t kCtbRcpPending = 0x200;
constexpr uint32_t kCtbStalled = 0x400;
constexpr uint32_t kRhEntryAcceptUndefined = 0x8;
constexpr uint32_t kRhEntryAccessOk = 0x10;
ctb* cmdu_make_common_cmd(rsrc_class_ctrl* rclass, const ctb* origin, const uint32_t* identity,
                          uint32_t size, uint8_t** body);
// Error answers of commands for a manager: not available (terminated 0) or
// terminated with the command outstanding (1); class access denied.
void cmdu_rm_gone_rsp(ctb* block, const rsrc_mgr_ctrl* rm, int terminated);
void cmdu_no_access_rsp(ctb* block);
// The forwarded forms, for a command a peer made for another command of its
// own (a validate-handles command): the failure answered for every handle
// of it to the peer, which counts them to its originator; handle errors
// only move the counts.  The direct forms hand such a ctb on to them.
bool cmdu_forwarded_peer_cmd(const ctb* block);
void cmdu_rm_gone_irsp(ctb* block, const rsrc_mgr_ctrl* rm, int terminated);
void cmdu_no_access_irsp(ctb* block);
// Its manager answered that the resources are served on another node:
// 0x40014 "2610-426" per handle.
void cmdu_not_on_node_irsp(ctb* block);
void cmdu_proc_rh_errors(ctb* block);
// Commands waiting for a manager that went away, and those it had.
void rm_fail_waiting_cmds(rsrc_mgr_ctrl* rm);

// ---- resource-manager responses (mcd_rmrsp.cpp) -----------------------------------

// 0, 201 (dropped) or a protocol-error result.
int viz_process_response(rsrc_mgr_ctrl* rm, const uint8_t* packet, uint32_t len);

// ===== entry points the other parts call, by the file that defines them =====

// Command processing (mcd_cmdproc.cpp).
void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl* rm);
// Undefined resources (selections, commands, handle lists; mcd_handles.cpp):
// 0 or the result 107.
int rsrc_undefined_not(rsrc_class_ctrl* rclass, const uint8_t* handles, uint32_t count);
// A resource moved to another node (its event registrations follow;
// mcd_redirect.cpp).
void rsrc_moved_not(rsrc_class_ctrl* rclass, const uint8_t* handle, uint16_t node);
// Attribute notifications (mcd_inst_rm.cpp) and match-set changes
// (mcd_sami.cpp): 0 or a result.
int rmcnot_pattr_mod(rsrc_mgr_ctrl* rm, const uint8_t* packet, uint32_t len);
int rmcnot_dattr_mod(rsrc_mgr_ctrl* rm, const uint8_t* packet, uint32_t len);
int rmcnot_match_set_change(rsrc_mgr_ctrl* rm, const uint8_t* packet, uint32_t len);
// A manager's variable instances: 1 stopped, 0 restarted (mcd_inst_rm.cpp).
void inst_change_state(rsrc_mgr_ctrl* rm, int stopped);
// Shared memory (mcd_shm.cpp, see mcd_shm.h): a new segment for the
// manager (0, or -1 none could be made), the check of the one it reports
// (0 ours, -1 not), the deletion, and the segment exhausted (the next one
// made for the manager is one allocation unit larger).
int shm_new_shm_seg(rsrc_mgr_ctrl* rm);
int shm_get_shm_seg(rsrc_mgr_ctrl* rm, int32_t id);
void shm_del_shm_seg(rsrc_mgr_ctrl* rm);
void shm_update_seg_size(rsrc_mgr_ctrl* rm);

// Access checks (mcd_acl.cpp): the bits an action command needs, the
// permission word in mc.cdb of the class or resource action its slot
// requests (0, which no entry grants, for an action the database lacks).
uint32_t cmd_action_permission(const ctb* block, uint32_t slot);
// Event registrations (mcd_ereg.cpp): a closing session's registrations.
void reg_unreg_event_all(lccb* session);
// Instance queries (mcd_inst_query.cpp).
void query_wait_for_insts(SchedInst* inst, void* context, uint32_t wake, uint32_t caller);
// What the instance awake queue calls (the scheduler's own tests record).
extern void (*sched_qry_awake_fn)(SchedInst* inst, void* context, uint32_t wake, uint32_t caller);
// Routing (mcd_rtpass.cpp).
void rtg_route_cmds(ctb* list);
// Handle garbage collection (mcd_handles.cpp).
void cmdu_garbage_collect_rh(uint16_t class_id);
// Event registrations: the block a ctb owns (mcd_ereg.cpp).
void free_event_reg(void* registration);
// The one-time dumps (mcd_dump.cpp): every registered event, one variable
// instance (var_inst), one cached persistent attribute (cached_pattr) of a
// resource instance (rsrc_inst); values of pointer types and command
// packets go out as data records of `record_id`.
void dump_reg_events();
void dump_instance(void* instance, uint32_t record_id);
void dump_cached_pattr(void* instance, void* cached, uint32_t record_id);
// Observation (mcd_obs.cpp).
void rvo_init_obsv_groups();
void rvo_immediate();
void dump_obsv_lists();
// Shared memory (mcd_shm.cpp).
void shm_reclaim_shm_segs();
void shm_chk_shm_segs();
// Peer communication (mcd_peer.cpp) and its library's trace (mcd_trace.cpp:
// on at a level above 0, else off).
void pci_init_prm_DM();
void pci_send_to_node();
void pci_packet_rsp(lccb* session);
void prm_trace(int level);
// Group services and its group state as the status shows it (mcd_pgroup.cpp).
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
// Domain tables (mcd_domtab.cpp): start-up, request 261, request 262 and the
// dump.
void dcfg_init_sr_domain();
void dcfg_init_dd_domain();
void dcfg_init_mn_domain();
int dcfg_request(int parm1, int parm2, const char* arg);
void dcfg_print_domain_status();
void dump_cached_tables();
