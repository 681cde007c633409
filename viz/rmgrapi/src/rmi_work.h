// The library's serving side: the daemon's session, work items, the
// scheduler and dispatcher, response objects, command processing,
// notifications to the daemon and the undoing of a lost session's work.
#ifndef MGRLINK_RMI_WORK_H
#define MGRLINK_RMI_WORK_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "rm_proto.h"
#include "rmi_api_state.h"
#include "rmi_fast_mutex.h"

// The serving path's locks (scheduling, dispatch, the session, the pools)
// are held for a few hundred nanoseconds: a thread that finds one held
// spins a moment before it sleeps, since the wake-up of a sleeping waiter
// costs the holder a system call and the waiter far longer than the
// section (hundreds of microseconds on a busy virtual machine).
#define RMI_FAST_MUTEX_INITIALIZER PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP

// The deadline `ns` ahead of now for pthread_cond_timedwait (the realtime
// clock the library's condition variables wait on); ns >= 0.
inline timespec rmi_realtime_after(int64_t ns) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += time_t(ns / 1000000000);
    until.tv_nsec += long(ns % 1000000000);
    if (until.tv_nsec >= 1000000000) until.tv_sec += 1, until.tv_nsec -= 1000000000;
    return until;
}

// The attribute records of every object (the pending, monitoring and
// notified bits and the value cells).  The dispatching threads change them
// as the hub's commands and the manager's answers come; the manager's
// notifications read them from whatever thread it calls from.  Held only
// around the records, never across a method of the manager or a send.
extern rmi_fast_mutex rmi_attr_mutex;

// ---- received messages -----------------------------------------------------

constexpr uint32_t RMI_MSG_MAGIC = 0x73726566;

// One received message and its resolved view; work items made from it share
// it and the last one to finish hands it back, so that the next message
// read takes it with its room (a message a query allocated a buffer and
// five parts of its view).
struct rmi_msg_buffer {
    uint32_t magic = RMI_MSG_MAGIC;
    std::vector<uint8_t> bytes;
    rmi::MessageView view;
    std::atomic<uint32_t> refs{0};
};
// A buffer handed back, or a new one; null when memory is short.
rmi_msg_buffer* rmi_take_msg_buffer();
// The last reference has gone: the buffer is kept for the next message, or
// freed.
void rmi_give_back_msg_buffer(rmi_msg_buffer* b);

// A counted reference to a received message.
class rmi_msg_ref {
  public:
    rmi_msg_ref() = default;
    explicit rmi_msg_ref(rmi_msg_buffer* b) : b_(b) {
        if (b_ != nullptr) b_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    rmi_msg_ref(const rmi_msg_ref& o) : rmi_msg_ref(o.b_) {}
    rmi_msg_ref(rmi_msg_ref&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
    rmi_msg_ref& operator=(rmi_msg_ref o) noexcept {
        std::swap(b_, o.b_);
        return *this;
    }
    ~rmi_msg_ref() { reset(); }
    void reset() {
        // The last holder's decrement orders every holder's reads of the
        // message before the buffer is reused.
        if (b_ != nullptr && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            rmi_give_back_msg_buffer(b_);
        b_ = nullptr;
    }
    rmi_msg_buffer* operator->() const { return b_; }
    explicit operator bool() const { return b_ != nullptr; }

  private:
    rmi_msg_buffer* b_ = nullptr;
};

// ---- the daemon's session ----------------------------------------------------

enum : uint16_t { RMI_CONN_IDLE = 1, RMI_CONN_CONNECTED = 2 };
enum : uint16_t { RMI_SESS_DISCARD = 0x08 };

struct rmi_session {
    uint8_t bit = 1;
    uint16_t index = 0;
    // The scheduler's: shutdown phase (0 serving, 1..8 ending, 9 closed),
    // outstanding work and the discard mark.
    int32_t phase = 0;
    int32_t outstanding = 0;
    uint16_t flags = 0;

    pthread_mutex_t mutex = RMI_FAST_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    uint16_t conn_state = RMI_CONN_IDLE;
    uint16_t threads = 0;
    uint16_t client_id = 0;
    int32_t fd = -1;
    bool closing = false;  // the writer ends; the reader has been woken
    // A packet is being written (by the writer or by a dispatcher writing
    // its answer itself, when nothing was queued).
    bool writing = false;
    bool writer_writing = false;  // the writing one is the writer thread
    std::deque<std::vector<uint8_t>> xmit;
    // What a dispatcher's write left: written before the queue.
    std::vector<uint8_t> xmit_rest;
    // The packets a dispatcher writes itself: the list of the thread that
    // set `writing`, kept so that its room serves the next write.
    std::deque<std::vector<uint8_t>> direct;
    // The queue holds answers kept back to go out with those of the work
    // still queued, since held_since (monotonic ns); the writer writes them
    // once they have waited too long.
    bool held = false;
    int64_t held_since = 0;
    bool writer_idle = false;  // the writer waits without a deadline
};

constexpr int RMI_SESSIONS = 1;
extern rmi_session rmi_sessions[RMI_SESSIONS];

// The largest message the reader accepts (a setting; 64 MiB by default).
extern uint32_t rmi_max_message_length;

int rmi_start_server(rmi_error_disposition* disp);
void rmi_cancel_and_join_server();
// Ends the session threads of every session (quiesce).
void rmi_cancel_session_threads_all();
void rmi_reset_session(rmi_session* s);
void rmi_invite_clients();
// Queues an assembled packet; false when the session has no connection.
bool rmi_queue_bytes_to_session(rmi_session* s, std::vector<uint8_t>&& bytes);
// Assembles and queues a packet, then frees its buffers.  A session without
// a connection drops it silently.
int rmi_xmit_pkt(rmi::Packet* p, rmi_session* s, rmi_error_disposition* disp);

// ---- work items --------------------------------------------------------------

constexpr uint32_t RMI_WORK_MAGIC = 0x776F726B;  // "work"

enum : uint16_t {
    RMI_WF_EXCLUSIVE = 0x01,
    RMI_WF_NO_INTERLEAVE = 0x02,
    RMI_WF_STOP_ON_ERROR = 0x04,
    RMI_WF_ERROR_ANSWERED = 0x08,
    RMI_WF_GROUP = 0x10,
    RMI_WF_STOP = 0x20,
    RMI_WF_RSP_OUTSTANDING = 0x40,
    RMI_WF_REDIRECTED = 0x80,
};

enum rmi_work_kind : int32_t { RMI_WK_INTERNAL = 1, RMI_WK_NOTIFICATION = 2, RMI_WK_GROUP = 3 };

union rmi_rsp_object {
    struct {
        void* data_p;
    } any;
    rm_bind_RCCP_response_t bind_rccp;
    rm_unbind_RCCP_response_t unbind_rccp;
    rm_bind_RCP_response_t bind_rcp;
    rm_unbind_RCP_response_t unbind_rcp;
    rm_enum_resources_response_t enumerate;
    rm_validate_handles_response_t validate;
    rm_define_resource_response_t define;
    rm_undefine_resources_response_t undefine;
    rm_simple_response_t simple;
    rm_get_acl_response_t get_acl;
    rm_integrity_check_response_t integrity;
    rm_attribute_value_response_t attr_value;
    rm_attribute_id_response_t attr_id;
    rm_action_response_t action;
    rm_get_control_log_response_t control_log;
};

struct rmi_work_item;

// The response object handed to a method.  Slots are reused oldest first,
// and a slot answers only for the item and generation it was made for, so
// an answer through a stale reference is refused instead of landing in
// another command.
struct rmi_rsp_slot {
    rmi_rsp_object object;
    rmi_work_item* item = nullptr;
    uint32_t generation = 0;
    uint32_t index = 0;
    bool completed = false;  // the final answer has gone; nothing more is taken
};

struct rmi_client_security {
    uint32_t length;
    const void* data;
};

struct rmi_work_item {
    uint32_t magic = 0;
    uint32_t generation = 0;
    uint8_t completion = 0;
    uint16_t flags = 0;
    uint32_t sequence = 0;
    int32_t work_type = 0;
    rmi_session* session = nullptr;
    rmi::Target target;
    rmi_base_object* cp = nullptr;
    rmi_work_item* next_pending = nullptr;
    int32_t kind = 0;

    // Notifications and command groups.
    rmi_msg_ref msg;
    const rmi::NotificationView* notification = nullptr;
    const rmi::GroupView* group = nullptr;
    uint32_t cmd_index = 0;
    rmi::CommandArgs args;
    int32_t args_rc = 0;
    rmi_client_security security{0, nullptr};

    // Response.
    int32_t rsp_kind = 0;
    rmi_rsp_slot* rsp = nullptr;
    rmi::Packet pkt;
    bool entry_added = false;
    int32_t match_index = -1;

    // Internal items: the argument list, the connection status, the
    // asynchronous error.
    std::vector<int32_t> int_ids;
    std::vector<uint16_t> int_class_ids;
    std::vector<uint32_t> int_tokens;
    rm_conn_changed_t conn_status = RM_VIZ_DISCONNECTED;
    rm_async_error_level_t level = RM_ASYNC_ERROR_SEVERE;
    int32_t error_id = 0;
    cu_error_t* error = nullptr;  // owned unless error_kept
    bool error_kept = false;
    bool reserved = false;  // the memory-shortage item
    bool in_hand = false;   // counted among the commands the hub waits for
    cu_error_t* packaged = nullptr;

    // The arrays handed to list methods.
    std::vector<rm_bind_RCCP_data_t> a_bind_rccp;
    std::vector<rm_bind_RCP_data_t> a_bind_rcp;
    std::vector<rm_object_handle_t> a_handles;
    std::vector<int32_t> a_ids;
    std::vector<rm_monitoring_data_t> a_monitoring;

    // The command being run (kind 3) or null; asked several times for each
    // command on its way, so in line.
    const rmi::CommandView* command() const {
        if (kind != RMI_WK_GROUP || group == nullptr || cmd_index >= group->commands.size())
            return nullptr;
        const rmi::CommandView* c = &group->commands[cmd_index];
        return c->cmd != nullptr ? c : nullptr;
    }
    uint16_t command_code() const {
        const rmi::CommandView* c = command();
        return c ? c->code : 0;
    }
};

rmi_work_item* rmi_alloc_work_item(rmi_error_disposition* disp);
void rmi_free_work_item(rmi_work_item* item);
void rmi_init_internal_work_item(rmi_work_item* item, rmi_session* s, rmi_base_object* cp,
                                 int work_type);
void rmi_purge_work_pool();

// ---- scheduler ---------------------------------------------------------------

int rmi_start_scheduler(rmi_error_disposition* disp);
// For tests: fixes the moving averages of an item's time and of a wake-up's
// delay (an item time of 0 lets them move again), and reads how often a
// wake-up was left to the threads awake, how many of those the scheduler
// thread's later look made, and how many dispatchers sleep.
struct rmi_sched_probe {
    uint64_t deferred_wakes, late_wakes;
    size_t sleeping;
    // Spins the dispatchers began for work.
    uint64_t spins;
    // Commands a session reader ran itself.
    uint64_t reader_runs;
    // Dispatchers counted as spinning.
    int spinning;
    // Rounds the session readers ran, and their commands handed on to the
    // dispatchers because one before them ran long.
    uint64_t rounds, round_items_handed;
    // The scheduler thread looks every millisecond (at rounds or wake-ups
    // left to the threads awake).
    bool watching;
};
// For tests of the dispatchers' rules: with false, the session readers take
// only a lone command (one here, none sent in windows), as before rounds.
void rmi_sched_test_rounds(bool windows);
// Fixes the scheduler's averages of an item's time, a wake-up's delay and
// the waker's signal (item_ns 0: measured again).
void rmi_sched_test_pin(int64_t item_ns, int64_t wake_ns, int64_t signal_ns = 0);
// Fixes every work type's average time (0: forgotten, and measured again).
void rmi_sched_test_kinds(int64_t ns);
rmi_sched_probe rmi_sched_test_probe();
// For tests: wakes the scheduler thread with nothing for it, as work
// signalled to it does (its look must still come on time).
void rmi_sched_test_nudge();
void rmi_request_scheduler_quiesce();
// True once the scheduler thread has ended; joins it the first time.
bool rmi_scheduler_ended_join();
// Joins the scheduler thread once dispatching has ended.
void rmi_scheduler_join();
// Waits up to `ms` milliseconds for the scheduler thread to end; false at
// once when the caller is that thread.
bool rmi_scheduler_wait_ended(int ms);
void rmi_inform_scheduler_session_ended(rmi_session* s);
void rmi_schedule_work_item(rmi_work_item* item);
void rmi_schedule_work_items(std::vector<rmi_work_item*>& items);
// The same for the commands a session reader received: planned at once by
// the reader when nothing waits for the scheduler thread.  With a `round`
// (the session's; another thread of the session reads meanwhile), commands
// that only sleeping dispatchers would run go to it instead of the queue:
// joined to the round under way (RMI_ROUND_JOINED), or, with `may_open`, to
// a new one the caller runs with rmi_run_reader_round once it has read what
// it holds (RMI_ROUND_RUN).  `park_bell` is rung when a command of the round
// runs long, so that a thread of the session parked on it reads again.
struct rmi_reader_round;
rmi_reader_round* rmi_make_reader_round(std::atomic<uint32_t>* park_bell);
void rmi_drop_reader_round(rmi_reader_round* r);
enum : int { RMI_ROUND_NONE = 0, RMI_ROUND_RUN = 1, RMI_ROUND_JOINED = 2 };
int rmi_schedule_received_items(std::vector<rmi_work_item*>& items, rmi_reader_round* round,
                                bool may_open);
void rmi_run_reader_round(rmi_reader_round* r);
// Has the scheduler thread look at the rounds for a while: a round whose
// taker left the session's other reading thread parked needs it.
void rmi_watch_rounds();
// Before a reading thread of the round's session sleeps: a command it
// joined to the round alone behind one still under way needs the look.
void rmi_look_at_joined_round(rmi_reader_round* r);
// Whether commands of the round this thread runs wait behind the one it runs.
bool rmi_round_has_more();
void rmi_schedule_async_error(rm_async_error_level_t level, int error_id, bool keep,
                              cu_error_t* error);
void rmi_dispatched_work_method_completed(rmi_work_item* item);
void rmi_dispatched_work_response_completed(rmi_work_item* item);
int rmi_dispatcher(rm_dispatch_opts_t option);
// Whether the dispatch queue holds work for every dispatcher awake, at
// least one item (read without the lock): answers made then can wait for
// the answers of that work and the hub still gets them before the threads
// run out of work.
bool rmi_work_queued();
// Read without the lock, from the hub's commands here whose last answer has
// not left.  A hub that had two or more here at once, now or in its last
// stretch of work (until none was left), sends windows of commands: the
// next comes while or right after these are answered.  One with a single
// command at a time sends nothing before its answer and then waits on its
// own clients.
bool rmi_hub_sends_windows();
// Whether a command is due soon: one is here unanswered (its answer may
// bring the next) or the hub sends windows.  Without, the threads sleep in
// the kernel until the hub sends again.
bool rmi_more_commands_due();
// The item's command no longer counts as here: called before its last
// answer leaves, so that the hub never sees an answer of a command still
// counted here, and once more when it ends (then without effect).
void rmi_release_in_hand(rmi_work_item* w);
// Whether the item goes on with a next command of its group once this one
// is answered (not after a stop or a redirection).
bool rmi_has_next_command(const rmi_work_item* w);
// True on a dispatching thread while it runs an item.
extern thread_local bool rmi_dispatching;
// A dispatching thread is about to wait or to leave: the answers it kept
// back go out now.
void rmi_flush_held_answers();
// The scheduler thread's look at the answers a round kept back (they wake
// no writer): the writer of a session whose answers have waited too long
// is sent to write them.  True while any are kept back.
bool rmi_look_at_held_answers(int64_t now_ns);
// Whether the scheduler is quiescing (state not 0); the scheduler's own.
bool rmi_scheduler_quiescing();

// ---- command processing and responses ---------------------------------------

void rmi_dispatch_work_item(rmi_work_item* item);
int rmi_init_response(rmi_work_item* item, rmi_error_disposition* disp);
void rmi_release_response(rmi_work_item* item);
// Sends the packet (final or partial) and, for a final send, reports the
// response complete.
int rmi_send_work_rsp(rmi_work_item* item, bool final, rmi_error_disposition* disp);
// Ends a command the library cannot run: a final answer carrying `error_id`
// (the hub never waits for ever), then no further command of the item.
void rmi_fail_command(rmi_work_item* item, int error_id);
// The error object of a common (or library) error id, no inserts.
cu_error_t rmi_common_error(int error_id);

// Internal answer routines shared by the public response methods and the
// processing routines.
int rmi_rsp_bind_rccp(rmi_work_item*, rm_lib_token_t, rm_object_handle_t, rm_RCCP_methods_t*,
                      rm_RCP_methods_t*, rmi_error_disposition*);
int rmi_rsp_bind_rccp_error(rmi_work_item*, rm_lib_token_t, const cu_error_t*,
                            rmi_error_disposition*);
int rmi_rsp_unbind_rccp(rmi_work_item*, rm_lib_token_t, const cu_error_t*, rmi_error_disposition*);
int rmi_rsp_unbind_rcp(rmi_work_item*, rm_lib_token_t, const cu_error_t*, rmi_error_disposition*);
int rmi_rsp_class_entry(rmi_work_item*, uint16_t, const cu_error_t*, rmi_error_disposition*);
int rmi_rsp_simple(rmi_work_item*, const cu_error_t*, rmi_error_disposition*);
int rmi_rsp_complete(rmi_work_item*, rmi_error_disposition*);
int rmi_rsp_attr_value_error(rmi_work_item*, int32_t, const cu_error_t*, rmi_error_disposition*);
int rmi_rsp_attr_id(rmi_work_item*, int32_t, const cu_error_t*, rmi_error_disposition*);
int rmi_rsp_action_error(rmi_work_item*, uint32_t, const cu_error_t*, rmi_error_disposition*);
void rmi_end_match_set_start(rmi_work_item* item, bool ok);
void rmi_end_match_set_stop(rmi_work_item* item);

// The control point's RCCP (itself, or the class of an RCP).
rmi_rccp* rmi_rccp_of(rmi_base_object* cp);

// ---- notifications -----------------------------------------------------------

int rmi_send_shmseg_id_notification(rmi_session* s, rmi_error_disposition* disp);
void rmi_send_shmseg_exhausted_notification(void*);
int rmi_send_rmgr_id_notification(const char* path_fmt, rmi_error_disposition* disp);
rmi::ShmCells& rmi_shm();
// A class's daemon connection goes up or down with the sessions bound to it;
// ConnectionChanged runs when the count leaves or reaches 0.  Returns the
// number of work items scheduled.
int rmi_update_rccp_conn_status(rmi_rccp* rccp, bool connect, rmi_session* s);
int rmi_update_rccp_conn_status(rmi_rccp* rccp, bool connect);
// The hub's connection as the resource manager's own ConnectionChanged sees
// it.  A disconnection is reported by the ending session's undo (its item
// counts as the session's work); 1 when an item was scheduled.
int rmi_set_rmcp_conn_status(bool connected, rmi_session* s = nullptr);

// ---- lost sessions -----------------------------------------------------------

// Runs the undo routine of `phase` (2..7) for the session; `made` receives
// the number of work items scheduled.
int rmi_run_shutdown_phase(rmi_session* s, int phase, int* made, rmi_error_disposition* disp);

#endif
