/*
 * The resource-manager protocol between monitord and mgrlink: outgoing
 * packets (built in three regions, assembled just before writing), the
 * resolution of received messages into a separate view, and the cells of the
 * daemon's shared-memory segment.
 *
 * Received bytes are never rewritten: every pointer a reader needs lives in a
 * resolved view of its own, and every offset, count and length the peer sent
 * is checked in 64-bit arithmetic against the buffer it must lie in.  Packets
 * carry no alignment, so fields are read and written with memcpy accessors.
 */
#ifndef MGRLINK_RM_PROTO_H
#define MGRLINK_RM_PROTO_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "mccommon/rm_proto.h"
#include "mgrlink/rm_api.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/qv_value.h"
#include "qv/coding.h"
#include "rmi_internal.h"
#include "rmi_objects.h"

namespace rmi {

// ---- error ids and messages the packet routines report -------------------

constexpr int kErrNoMemory = 0x10001;    // 2610-801
constexpr int kErrInternal = 0x1000007;  // 2610-906
constexpr int kErrSystem = 0x1000012;    // 2610-917
constexpr int kErrCapacity = 0x1000014;  // 2610-919
constexpr int kErrBadArg = 0x100000b;    // 2610-910

// What went wrong, for the caller's error disposition: the error id, and for
// a value conversion the wireconv status, for a system call its name and errno.
struct Fault {
    int id = 0;
    int conv_status = 0;
    const char* call = nullptr;
    int err_no = 0;
};

inline int fail(Fault* f, int id, int conv = 0, const char* call = nullptr, int err_no = 0) {
    if (f) *f = Fault{id, conv, call, err_no};
    return id;
}

// Reports a fault through the library's error machinery as `disp` says:
// a conversion status as such, a system call with its name and errno.
int report_fault(const Fault& f, rmi_error_disposition* disp);

// ---- unaligned host-order accessors ---------------------------------------

inline uint16_t rd16(const uint8_t* p) { return qv::get_ne16(p); }
inline uint32_t rd32(const uint8_t* p) { return qv::get_ne32(p); }
inline uint64_t rd64(const uint8_t* p) { return qv::get_ne64(p); }
inline void wr16(uint8_t* p, uint16_t v) { qv::put_ne16(p, v); }
inline void wr32(uint8_t* p, uint32_t v) { qv::put_ne32(p, v); }
inline void wr64(uint8_t* p, uint64_t v) { qv::put_ne64(p, v); }

constexpr uint32_t kNone = 0xFFFFFFFFu;

// ---- wire records ----------------------------------------------------------

constexpr uint8_t kPktNotification = 1, kPktGroup = 2, kPktResponse = 3;
constexpr size_t kMsgHeader = 16, kPktTableEntry = 8, kTargetSize = 12, kHandleSize = 20;
constexpr size_t kRspHeader = 40, kErrBlockMin = 44, kErrBlockHead = 32, kErrArg = 12;
constexpr size_t kAnnouncementSize = 52;
constexpr uint8_t kRspFinal = 1, kRspRedirected = 2;

// Target record: the kind of control point and which one.
struct Target {
    uint16_t kind = 0;       // 0 none, 1 RMCP, 2 RCCP, 3 RCP
    uint16_t first_cmd = 0;  // command groups only
    uint16_t class_id = 0;
    uint32_t token = 0;  // RCP slot
};
void write_target(uint8_t* p, const Target& t);
// The target record of a control-point object (none: kind 0).
void copy_object_to_target(const rmi_base_object* object, uint8_t* target);
Target read_target(const uint8_t* p);

// rm_attribute_value has the protocol form's 16 bytes: id, type, 8-byte value.
using AttrValue = rm_attribute_value_t;
using MonitoringData = rm_monitoring_data_t;
static_assert(sizeof(AttrValue) == 16 && offsetof(AttrValue, rm_data_type) == 4 &&
              offsetof(AttrValue, rm_value) == 8);

// ---- outgoing packets ------------------------------------------------------

// A packet under construction: fixed part, error region, value region.
// Error-block offsets count from the error region until assembly.
struct Packet {
    uint32_t content = 0;  // bit 0: a builder stored something
    uint8_t* fixed = nullptr;
    uint32_t fixed_size = 0;  // allocated
    uint32_t fixed_len = 0;   // set at assembly
    uint32_t capacity = 0;
    uint8_t* val = nullptr;
    uint32_t val_size = 0, val_used = 0;
    uint8_t* err = nullptr;
    uint32_t err_size = 0, err_used = 0;
};

// The command a response answers.
struct CommandRef {
    uint16_t code = 0;
    uint32_t group_id1 = 0, group_id2 = 0;
    uint32_t index = 0;
};

// Size and capacity of the response form of `code` for a command that carries
// `n` entries (ids, handles, tokens...).  False for a code with no form.
bool response_form(uint16_t code, uint32_t n, uint32_t* size, uint32_t* capacity);

int init_notification_pkt(Packet* p, const Target* target, uint16_t code, uint32_t count, Fault* f);
int init_response_pkt(Packet* p, const CommandRef& cmd, const Target& target, uint32_t size,
                      uint32_t capacity, Fault* f);
void free_pkt_buffers(Packet* p);

int copy_error_to_pkt(Packet* p, const cu_error_t* e, uint32_t* offset, Fault* f);
int copy_attr_value_to_pkt(Packet* p, const AttrValue& v, uint8_t* slot, Fault* f);
int copy_qv_value_to_pkt(Packet* p, uint32_t type, const qv_value_t* v, uint8_t* slot, Fault* f);
int resize_pkt_data_buffer(Packet* p, uint32_t need, Fault* f);

// Response builders.
int rsp_simple(Packet* p, const cu_error_t* e, Fault* f);
int rsp_class_id(Packet* p, uint16_t class_id, const cu_error_t* e, Fault* f);
int rsp_bind_rcp(Packet* p, const qv_resource_handle_t* h, uint32_t bind_ref, uint16_t class_id,
                 uint32_t token, const cu_error_t* e, Fault* f);
int rsp_unbind_rcp(Packet* p, uint32_t token, const cu_error_t* e, Fault* f);
int rsp_rsrc_handle(Packet* p, const qv_resource_handle_t* h, const cu_error_t* e, Fault* f);
int rsp_enum_rsrc(Packet* p, const qv_resource_handle_t* h, const cu_error_t* e, Fault* f);
int rsp_integrity_check(Packet* p, uint32_t flags, uint32_t severity, const cu_error_t* e,
                        Fault* f);
int rsp_action(Packet* p, uint32_t word, const qv_structured_data_t* out, const cu_error_t* e,
               Fault* f);
int rsp_attr_value(Packet* p, const AttrValue& v, Fault* f);
int rsp_attr_value_error(Packet* p, int32_t attr_id, const cu_error_t* e, Fault* f);
int rsp_attr_id(Packet* p, int32_t attr_id, const cu_error_t* e, Fault* f);
int rsp_monitor(Packet* p, const AttrValue& v, uint32_t cell, const cu_error_t* warning, Fault* f);
int rsp_monitor_error(Packet* p, int32_t attr_id, const cu_error_t* e, Fault* f);
struct ControlLogEntry {
    uint32_t type;
    const cu_error_t* error;
    uint32_t timestamp;
};
int rsp_control_log(Packet* p, const ControlLogEntry* entry, Fault* f);
// The get-ACL answer (mcrm::GetAclAnswer): error block, value region
// offset and length, the ACL as a typed value.
int rsp_simple_value(Packet* p, uint32_t type, const qv_value_t* v, const cu_error_t* e, Fault* f);
constexpr uint32_t kGetAclSize = sizeof(mcrm::GetAclAnswer);

// Notification bodies.
int ntf_add_handle(Packet* p, const qv_resource_handle_t& h, Fault* f);  // 0x2003
int ntf_add_attr_value(Packet* p, const AttrValue& v, Fault* f);         // 0x2004, 0x2005
int ntf_set_message(Packet* p, int32_t msg_id, const uint64_t* nodes, uint32_t n, const void* bytes,
                    uint32_t len, Fault* f);                                       // 0x2007
int ntf_set_handle(Packet* p, const qv_resource_handle_t& h);                      // 0x2008, 0x200a
int ntf_add_match_change(Packet* p, uint64_t match_set, uint32_t type, Fault* f);  // 0x2008

// Assembly: fixes the error offsets, the value-region fields and word 0.
// Returns false for a code outside the assembly table (an internal error).
bool prepare_pkt_for_xmit(Packet* p);
uint32_t pkt_length(const Packet& p);
// The assembled packet's bytes: fixed part, error region, value region.
void pkt_bytes(const Packet& p, std::vector<uint8_t>* out);

// One message around assembled packets (the writer gathers instead).
void build_message(const Packet* const* pkts, size_t n, std::vector<uint8_t>* out);
void write_message_header(uint8_t* p, uint32_t total, uint32_t count);
// The 52-byte announcement of a resource manager.
void build_announcement(uint16_t rm_id, uint16_t lock_slot, uint16_t version,
                        uint8_t out[kAnnouncementSize]);

// ---- received messages -----------------------------------------------------

// Work type of a command or notification code (0: none).
int pkt_to_proc_type(uint16_t code);

// A received error block, packaged; owns its cu_error_t.
struct ErrorPtr {
    void operator()(cu_error_t* e) const { cu_rel_error_1(e); }
};
using OwnedError = std::unique_ptr<cu_error_t, ErrorPtr>;

// Reads the error block at `off` within the packet [pkt, pkt + len) into a
// thread-independent error (null for -1).
int package_client_error(const uint8_t* pkt, uint32_t len, uint32_t off, OwnedError* out, Fault* f);

struct NotificationView {
    uint16_t code = 0;
    Target target;
    uint32_t word = 0;               // client id, segment id, level, message id
    uint64_t node = 0;               // 0x1004
    const uint8_t* bytes = nullptr;  // 0x1004 message (inside the message)
    uint32_t bytes_len = 0;
    OwnedError error;             // 0x1003, 0x1005
    std::vector<uint64_t> nodes;  // 0x1005
};

struct CommandView {
    const uint8_t* cmd = nullptr;  // inside the received message
    uint32_t len = 0;              // the command's own length
    uint32_t avail = 0;            // bytes from cmd to the end of its packet
    uint16_t code = 0;
    int work_type = 0;
};

struct GroupView {
    uint32_t id1 = 0, id2 = 0;
    uint8_t flags = 0;
    std::vector<Target> targets;
    std::vector<CommandView> commands;  // index = command index; absent: cmd null
    const uint8_t* security = nullptr;
    uint32_t security_len = 0;
    const uint8_t* locale = nullptr;
    uint32_t locale_len = 0;
};

struct PacketView {
    uint8_t type = 0;
    const uint8_t* pkt = nullptr;
    uint32_t len = 0;
    std::unique_ptr<NotificationView> notification;
    std::unique_ptr<GroupView> group;
};

// The message [msg, msg + len), resolved.  Any offset or count outside the
// message gives kErrInternal and an empty view.
struct MessageView {
    std::vector<PacketView> packets;
    // A group view of the message resolved before, emptied: resolving into
    // the same view again takes it instead of allocating another.
    std::unique_ptr<GroupView> spare_group;
    // Empties the view, keeping the first group's room as the spare.
    void clear();
};
int resolve_message(const uint8_t* msg, uint32_t len, MessageView* out, Fault* f);

// A command's arguments in client form.  Owned storage is 8-aligned; the
// received command is only read.
struct CommandArgs {
    uint16_t code = 0;
    uint32_t count = 0;
    std::vector<uint16_t> class_ids;            // 0x4002, 0x4003
    std::vector<qv_resource_handle_t> handles;  // 0x4001, 0x400b, 0x400e
    std::vector<uint32_t> words;                // 0x400b bind refs, 0x400c tokens
    std::vector<int32_t> attr_ids;              // 0x4013, 0x401e, 0x401f, 0x4021
    std::vector<MonitoringData> monitoring;     // 0x4020
    std::vector<uint64_t> nodes;                // 0x4015
    AttrValue* attrs = nullptr;                 // 0x400d, 0x4014 (count entries)
    const char* selection = nullptr;            // 0x4007, 0x4023 (inside the message)
    qv_structured_data_t* sd = nullptr;         // options / action input
    qv_binary_t* binary = nullptr;              // set-ACL value
    uint32_t word1 = 0, word2 = 0;              // check type/options, action id,
                                                // offline option, error word,
                                                // reporting mode, log parameter,
                                                // match-set options
    uint64_t match_set = 0;
    std::unique_ptr<uint64_t[]> storage;  // region copy, attribute values, selection

    // Empties the arguments; the attribute id list (a query's) keeps its
    // room for the next command resolved into them.
    void reset();
};
int resolve_command(const CommandView& c, CommandArgs* out, Fault* f);

// ---- shared-memory cells ---------------------------------------------------

enum CellClass { kCell4 = 0, kCell8 = 1 };
int cell_class_of(uint32_t data_type);  // -1 for none

// Stores a value into a cell with one aligned store the daemon never sees half.
void store_cell(void* cell, uint32_t data_type, const qv_value_t& v);

class ShmCells {
  public:
    // Called with the mutex held when the segment has no room for a page.
    using ExhaustedHook = void (*)(void* ctx);
    ShmCells();
    ~ShmCells();
    ShmCells(const ShmCells&) = delete;
    ShmCells& operator=(const ShmCells&) = delete;

    void set_exhausted_hook(ExhaustedHook hook, void* ctx);

    // A second id is taken only once the hub has removed the segment
    // attached: the cells in use move into it at their offsets and
    // addresses, with their values.
    int attach(int shmid, Fault* f);
    int query_id();
    // The id the hub is told of: -1 once it has removed the segment (it
    // then gives another), detaching it when no cell is in use.
    int id_to_report();
    void detach();
    int alloc(CellClass c, void** cell, uint32_t* ref, Fault* f);
    int free_cell(void* cell, Fault* f);
    uint16_t page_size() const { return page_size_; }

  private:
    struct PageRec {
        uint8_t* addr;
        uint16_t head;
        uint16_t free;
        uint32_t cls;
    };
    int locate_free_page(int c, Fault* f);
    int extend(int c, Fault* f);
    int check_segment(int shmid, uint64_t* size, Fault* f);
    int attach_new(int shmid, Fault* f);
    int move_to(int shmid, Fault* f);
    bool removed();
    void unmap();
    void detach_locked();

    std::mutex mu_;
    bool attached_ = false;
    int shmid_ = -1;
    uint8_t* base_ = nullptr;
    uint64_t mapped_ = 0;    // bytes of the segment mapped at base_
    uint64_t reserved_ = 0;  // address space kept at base_ for a larger one
    uint32_t in_use_ = 0;    // cells handed out
    uint16_t page_size_ = 0;
    uint16_t pages_taken_ = 0;
    uint16_t pages_in_segment_ = 0;
    std::vector<PageRec> pages_;
    uint16_t cells_per_page_[2] = {0, 0};
    int32_t free_cells_[2] = {0, 0};
    int32_t current_page_[2] = {-1, -1};
    ExhaustedHook hook_ = nullptr;
    void* hook_ctx_ = nullptr;
};

// A dynamic attribute's record: data type, variable type, monitoring byte
// (one bit per session), value cell and cell reference (0 before the first
// cell, -1 after freeing).
using DynAttrCell = rmi_dattr;
constexpr uint32_t kVarCounter = 0, kVarQuantity = 1;
constexpr uint32_t kModeShm = 1, kModeRefused = 2, kModeSessionEnd = 4095;

int start_monitor_dyn_attr(ShmCells& shm, DynAttrCell& rec, uint8_t session_bit,
                           const AttrValue& answered, uint32_t mode, Fault* f);
int stop_monitor_dyn_attr(ShmCells& shm, DynAttrCell& rec, uint8_t session_bit, uint32_t mode,
                          Fault* f);

}  // namespace rmi

#endif
