// Event registrations: the registration block `ereg` a registering ctb
// owns, the session's table of registration ids, the links (`pred`) that join
// a registration to the variable instances it watches, the evaluation of
// their event and re-arm expressions and the event notifications sent to the
// client.  In-memory blocks have native sizes; only the notification is a
// wire layout (built byte for byte in mcd_eval.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "mcd_inst.h"
#include "mcd_parts.h"
#include "nodeutil/cu_ext.h"
#include "qv/coding.h"

constexpr uint32_t kEregEye = 0x45524547;  // EREG

// pred flags.
constexpr uint16_t kPredRearmEvents = 0x0001;
constexpr uint16_t kPredImmedEval = 0x0002;
constexpr uint16_t kPredRefresh = 0x0004;
constexpr uint16_t kPredUnassignUndef = 0x0008;
constexpr uint16_t kPredUnassignNoMatch = 0x0010;
constexpr uint16_t kPredUnassignNoGroup = 0x0020;
constexpr uint16_t kPredNotified = 0x0040;
constexpr uint16_t kPredAccessOk = 0x0080;
constexpr uint16_t kPredDead = 0x0100;
constexpr uint16_t kPredBySelection = 0x0200;
constexpr uint16_t kPredQuery = 0x0400;
constexpr uint16_t kPredAssigned = 0x0800;
constexpr uint16_t kPredAssignedNew = 0x1000;

struct pred {
    pred* next;  // in the variable instance's list
    pred* prev;
    var_inst* vi;  // null: the slot is free
    cu_expr_t* expr;
    cu_expr_t* rearm;
    uint8_t state;  // 0 the event expression is active, 1 the re-arm expression
    uint16_t flags;
    uint32_t ctb_index;
};

// One resource of a registration's event resource list.  The handle comes
// first: the list's search tree orders its elements by it.
struct erl_elem {
    qv_resource_handle_t handle;
    erl_elem* next;
    erl_elem* prev;
    rhcb* cb;  // one reference is this element's
    uint8_t generation;
    uint8_t pending;  // 0x01 assign event pending, 0x02 assign new, 0x04 error reported
    uint16_t node;
};

// What one resource a registration watches costs the hub beyond the
// client's command: its handle's element, its element of the event
// resource list with the list's tree node, its link, and the resource and
// variable instances a resource no one else watches has for itself, with
// what the allocator keeps beside each block (measured: about 780 bytes
// for each).  The registration's client pays it for as long as it keeps
// the registration.
constexpr uint64_t kRegEntryCost = sizeof(RhclEntry) + sizeof(rhcb) + sizeof(erl_elem) +
                                   4 * sizeof(void*) + sizeof(pred) + sizeof(rsrc_inst) +
                                   sizeof(var_inst) + 7 * 16;

// Puts `x` at the tail of the doubly linked list {head, tail}.
template <class T>
void list_append(T* x, T*& head, T*& tail) {
    x->prev = tail;
    x->next = nullptr;
    (tail != nullptr ? tail->next : head) = x;
    tail = x;
}

// Takes `x` out of the doubly linked list {head, tail} it is on.
template <class T>
void list_unlink(T* x, T*& head, T*& tail) {
    (x->prev != nullptr ? x->prev->next : head) = x->next;
    (x->next != nullptr ? x->next->prev : tail) = x->prev;
}

// Takes a link out of its variable instance's list and clears it.
void pred_unlink(pred* p);

struct ereg {
    uint32_t eye;
    pred* preds;
    uint16_t capacity;
    uint16_t used;
    cu_expr_t* expr;
    cu_expr_t* rearm;
    McdRst tree;  // erl_elem by resource handle
    erl_elem* erl_head;
    erl_elem* erl_tail;
    uint32_t count;
    uint32_t pending;
    uint8_t generation;
    uint16_t node;
    uint16_t flags;  // 0x04 refresh state of a class registration
    RegNodeSets nodes;
};
constexpr uint16_t kEregClassRefresh = 0x04;

// ---- the registration record (the formatted register command) --------------

// Offsets in the record the format step made (entry 0 of the ctb's list).
constexpr uint32_t kRegCode = 4;
constexpr uint32_t kRegCmdId = 8;
constexpr uint32_t kRegId = 12;
constexpr uint32_t kRegCtbIndex = 16;
constexpr uint32_t kRegSeq = 20;
constexpr uint32_t kRegOpts = 24;
constexpr uint32_t kRegKind = 28;
constexpr uint32_t kRegAttr = 32;
constexpr uint32_t kRegExprOff = 36;
constexpr uint32_t kRegRearmOff = 40;
constexpr uint32_t kRegPattrCount = 44;
constexpr uint32_t kRegPattrIds = 48;
constexpr uint32_t kRegOptsImmedEval = 2;
constexpr uint32_t kRegOptsRearmEvent = 4;
constexpr uint32_t kCodeRegSelect = 0x48000003;
constexpr uint32_t kCodeRegHandle = 0x40000004;
constexpr uint32_t kCodeRegClass = 0x44000005;

uint8_t* reg_record(const ctb* c);
// The persistent attributes its events carry (ascending ids).
std::vector<uint32_t> reg_pattr_ids(const ctb* c);

// ctb flags of registrations.
constexpr uint32_t kCtbRegistered = 0x1000;
constexpr uint32_t kCtbRepeatedReg = 0x8000;
constexpr uint32_t kCtbProcessLocally = 0x20;
constexpr uint32_t kCtbSelectAndMonitor = 0x40;  // a select-and-monitor command was made
constexpr uint32_t kCtbSubdivided = 0x2000;
constexpr uint32_t kCtbGlobalized = 0x4000;
constexpr uint32_t kCtbNodeNames = 0x10000000;

// ---- the session's registration table ----------------------------------------

// Rows and columns a session's table may hold (settings MONITORD_REG_ROWS,
// MONITORD_REG_COLUMNS, read at the first registration): the ids a client
// chooses grow it, so it is capped.
struct RegLimits {
    uint32_t rows = 4096;
    uint32_t columns = 256;
    bool read = false;
};
extern RegLimits reg_limits;
void reg_read_settings();

// A registration refused: beyond the table's cap, or (a subdivided class
// registration) its id already in use.
constexpr uint32_t kErrRegTableFull = 0x3004A;
constexpr uint32_t kErrRegIdInUse = 0x3004B;
constexpr uint32_t kErrRegUnknownId = 0x30027;

// The slots of a session's table (tests and the dump): the row count and a
// row's slot count (0 when absent).
uint32_t reg_table_rows(const lccb* session);
uint32_t reg_table_slots(const lccb* session, uint32_t row);

// ---- interfaces -----------------------------------------------------------------

// Places the registration in its session's table and makes its block: 0, or
// kErrRegTableFull / kErrRegIdInUse with *error made (nothing changed).
uint32_t reg_register(ctb* c, const uint8_t* record, ced** error);
// 1 no registration of this client has the id (the caller registers), 0 the
// prior one was widened by this command's handles and queued.
int reg_check_for_prior_reg(ctb* c, const uint8_t* record);
// mode < 0 quiet, > 0 frees the slot.  A null session: id is a ctb index.
ctb* reg_get_reg_ctb(lccb* session, uint32_t id, int mode);
// Joins the registration to n variable instances; the instances whose
// monitoring must be started are chained (work link) on *start.
void reg_assgn_insts(ctb* c, var_inst** insts, uint32_t n, var_inst** start, uint32_t* start_count);
// A class registration processed again (a repeated id) that still watches
// its class's instance `vi`: true, the link kept, and a refresh (state 3)
// evaluated again; false when the registration does not watch it yet.
bool reg_class_inst_linked(ctb* c, var_inst* vi, uint8_t refresh);
// Unlinks every pred; instances whose monitoring must stop are chained on
// *stop; resource instances whose caching must stop on *pattr (when given).
void unlink_preds(ereg* e, var_inst** stop, uint32_t* stop_count, rsrc_inst** pattr,
                  uint32_t* pattr_count);
// The resource of the chain's variable instances (work links, all of one
// resource instance) moved to the node its instance names: each is
// evaluated once more, its live links are removed (caching of persistent
// attributes stopped for them), a local client's globalized registration
// goes on to that node, and monitoring stops here.
void reg_redirect(var_inst* chain);
// Finds and takes apart the client's registration: its ctb, or null.
ctb* reg_unreg_event(lccb* session, uint32_t id, var_inst** stop, uint32_t* stop_count,
                     rsrc_inst** pattr, uint32_t* pattr_count);

// The compiled event or re-arm expression of a registration (the daemon's
// expression compiler, against the class's dynamic attributes of the kind).
cu_expr_t* mcp_compile_event_expr(uint16_t class_index, char kind, const char* text);

// Start and stop of monitoring at the class's manager for a chain of
// variable instances (work links): `attrs` attributes of one resource, or
// one attribute of `rsrcs` resources.
void cmdu_start_monitor(int attrs, uint16_t class_id, var_inst* chain, uint32_t rsrcs);
void cmdu_stop_monitor(int attrs, uint16_t class_id, var_inst* chain, uint32_t rsrcs);

// The event resource list (mcd_erl.cpp): op 0 sets, 1 clears, other ops
// read the refresh state of one resource (the previous pending bits, -1 not
// listed); the removal of resources from a registration (one partial
// unregistration for those that were listed).
// Resources a registration no longer covers without a final event: a
// peer's registration is told to drop them at the peer (it unregisters
// them here then), a local one drops them (a partial unregistration of
// `reason`).
void reg_unlink_from_erl(ctb* c, const qv_resource_handle_t* handles, uint32_t n, int reason);
int reg_set_refresh_state(ctb* c, const qv_resource_handle_t* handle, int op);
void reg_remove_from_event_rsrc_list(ctb* c, const qv_resource_handle_t* handles, uint32_t n,
                                     int reason);
// Deletes resources from the list; the number deleted.  Mode 4: those a
// refresh of node `node_id` (0 this one) did not confirm, through one
// partial unregistration of `punreg_kind`.  Mode 6, a node left: those
// whose handles name its node ID (the local node's through one partial
// unregistration of `punreg_kind`, any other's each with an event without
// values naming the node).
int reg_delete_from_erl(ctb* c, int mode, int punreg_kind, uint64_t node_id,
                        const char* node_name = nullptr, uint32_t node_number = 0);
// A node joined: the listed resources whose handles name its node ID go to
// the registration's remote handle list for it, and the registration is
// queued for routing (globalized ones are left alone); the number added.
int reg_scan_event_rsrc_list_for_send(ctb* c, uint64_t node_id, uint16_t node_number);
// A registration's block went to its node: the resources it carried (a
// class registration: the registration) are that node's to answer for, so
// that the node's failure names them.
void reg_update_erl_node_numbers(const smb* block);
// Adds the handle elements (the handle table resolves the handles) to the
// list: type 0 add only, 1 initial match set, 2 newly matched, 3 newly
// defined, 4 refresh (flags bit 0 starts a generation, bit 1 then removes
// what it did not confirm of the reporting node, `node_id`, 0 this one).
// New ones go to the handle list of the node that serves them (the remote
// one with its number when another node does); the ctb is queued.  The
// number added.
int reg_add_refresh_event_rsrc_list(ctb* c, rhcb** elements, uint32_t n, int type, int flags,
                                    uint64_t node_id = 0);
uint32_t erl_count(const ctb* c);
uint8_t erl_generation(const ctb* c);
const erl_elem* erl_find(const ctb* c, const qv_resource_handle_t* handle);
// A partial unregistration (kind 10, processed locally) taking the links
// over; and its processing: the final event (reason 1 or 3 no longer
// matches, 2 no group, 4 silent, else a plain one), the links unlinked and
// monitoring stopped.
ctb* cmdu_make_punreg_cmd(ctb* reg, erl_elem** links, uint32_t n, int reason);
void reg_punreg_event(ctb* c);
// A resource the manager undefined: its element marked, its instances
// undefined (the registrations' unassign events); then the registrations
// by handle of its class let the resources go (silently).
void inst_rsrc_undefined(rhcb* element);
void cmdu_undefine_not(const qv_resource_handle_t* handles, uint32_t count);

// Persistent attributes cached for events (mcd_inst_cache.cpp): a chain of
// n resource instances (batch links) and ascending ids; the number of
// entries still without a value (the caller waits for them).  The
// daemon's multi-part command for a class and one notification part.
uint32_t inst_request_pattr_caching(rsrc_inst* chain, uint32_t n, char kind, uint32_t count,
                                    const uint32_t* ids);
void inst_request_stop_pattr_caching(rsrc_inst* chain, uint32_t n, uint32_t count,
                                     const uint32_t* ids);
ctb* cmdu_make_common_mcmd(rsrc_class_ctrl* cls);
void cmdu_enable_disable_pattr_notify(bool enable, uint32_t capacity, ctb* c, rsrc_inst* ri,
                                      const uint32_t* ids, uint32_t n);

// Dynamic-attribute queries (kind 2, 'd' or 'D') answered from the
// instances (mcd_inst_query.cpp).
bool dattr_query_processes(const ctb* c);
void cmd_query_d_local(ctb* c);

// Command processing of registrations (kinds 1, 8, 10, 11).
bool reg_processes(const ctb* c);
void cmd_reg_process(ctb* c);
// The select-and-monitor command (kind 6) of a registration by selection,
// or its end (kind 7, no selection), on the routing queue: `keep` its
// KEEP_REG option, `node` < 0 processed here, > 0 for that node, 0 routed
// as the registration (its own target when subdivided, the class's nodes
// otherwise); `update` replaces the record the registration has.
ctb* cmdu_make_sami_cmd(ctb* reg, bool keep, int node, bool update, const char* selection);
// The registration's selection as the manager gets it.
const char* reg_selection(const ctb* c);
// The peers' forms (mcd_peercmds.cpp), on the routing queue: the
// select-and-monitor command above for other nodes only (`node` >= 0); and
// the unregister (kind 8) of a registration on the nodes it was sent to
// (null when it was sent to none).
ctb* cmdu_make_sami_cmd_for_peers(ctb* reg, bool monitoring_off, int node, bool update,
                                  const char* selection);
ctb* cmdu_make_runreg_cmd(ctb* reg);

// ---- evaluation and notification (mcd_eval.cpp) ---------------------------------

// Instance conditions, first that holds.
struct EvalError {
    uint32_t number;
    int msg;
    int detail;
};
EvalError evgen_condition(const var_inst* vi);
// Evaluates the chain (work links) for every pred, or only for the pred of
// ctb_index when it is not -1; query 1 for the query-event command.  The
// number of notifications built (the response queue is flushed when any).
int evgen_eval(var_inst* chain, int32_t ctb_index, int query);
int event_notify(var_inst* vi, pred* p, int true_or_forced, EvalError error);
int evgen_err_event_notify(ctb* c, const qv_resource_handle_t* handle, uint32_t error, int msg,
                           const ced* error_data, const char* ffdc, uint32_t event_flags,
                           const char* node_name, uint32_t node_number);

// The clock of the evaluation pass (tests give a fake).
extern int (*evgen_gettimeofday)(struct timeval* tv, void* tz);

// Notification layout.
constexpr uint32_t kEvtRegId = 16;
constexpr uint32_t kEvtDataOff = 20;
constexpr uint32_t kEvtDataLen = 24;
constexpr uint32_t kEvtError = 32;
constexpr uint32_t kEvtFlags = 56;
constexpr uint32_t kEvtHandle = 60;
constexpr uint32_t kEvtClassName = 80;
constexpr uint32_t kEvtNodeName = 84;
constexpr uint32_t kEvtSeconds = 88;
constexpr uint32_t kEvtMicros = 96;
constexpr uint32_t kEvtCount = 100;
constexpr uint32_t kEvtEntries = 104;
constexpr uint32_t kEvtEntrySize = 24;
constexpr uint32_t kEvtNoValuesStrings = 128;
static_assert(kEvtHandle + sizeof(qv_resource_handle_t) == kEvtClassName);
static_assert(kEvtSeconds + 8 == kEvtMicros && kEvtCount + 4 == kEvtEntries);
static_assert(kEvtEntries + kEvtEntrySize == kEvtNoValuesStrings);
static_assert(kEvtEntries % 8 == 0 && kEvtEntrySize % 8 == 0);

// Event flags.
constexpr uint32_t kEvRearm = 0x1;
constexpr uint32_t kEvExprFalse = 0x2;
constexpr uint32_t kEvImmedEval = 0x4;
constexpr uint32_t kEvRefresh = 0x8;
constexpr uint32_t kEvMissingPattr = 0x10;
constexpr uint32_t kEvUnassign = 0x20;
constexpr uint32_t kEvUnassignUndef = 0x40;
constexpr uint32_t kEvUnassignNoMatch = 0x80;
constexpr uint32_t kEvUnassignNoGroup = 0x100;
constexpr uint32_t kEvQueryEvent = 0x200;
constexpr uint32_t kEvAssign = 0x400;
constexpr uint32_t kEvAssignNew = 0x800;

// Event codes.
constexpr uint32_t kEvtResource = 0x20000006;
constexpr uint32_t kEvtClass = 0x20000007;
constexpr uint32_t kEvtResourceNode = 0x20000030;
constexpr uint32_t kEvtClassNode = 0x20000031;
