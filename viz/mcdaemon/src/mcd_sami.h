// Select-and-monitor records: one per request that a class's manager follow
// the match set of a registration's selection, the match-set commands to
// the manager (0x4023 start, 0x4024 stop) and its match-set changes
// (0x2008).
//
// The registration's event resource list belongs to the event part; a match
// report for a local record goes to it through `sami_apply_fn` (null until
// that part sets it: the report is traced only).
#pragma once

#include <cstdint>
#include <vector>

#include "nodeutil/qv_value.h"

struct rsrc_class_ctrl;
struct rsrc_mgr_ctrl;
struct ctb;
struct lccb;

struct sami {
    sami* next;
    sami* prev;
    uint32_t eye;  // kSamiEye
    uint16_t index;
    uint32_t seq;
    rsrc_class_ctrl* rclass;
    uint32_t reg_index;
    uint32_t reg_seq;
    uint16_t flags;
    uint16_t node;  // 0xFFFF local
    uint16_t sel_len;
    char* selection;
    uint32_t* identity;  // the registration's client identity (its commands are checked with it)
    ctb* pending;        // a select-and-monitor or end held for the manager's first answer
    int8_t domain;       // a peer's record: the domain of its node (-1 local)
};
constexpr uint32_t kSamiEye = 0x53414D49;  // "SAMI"
constexpr uint16_t kSamiLocal = 0xFFFF;

// Record flags.
constexpr uint16_t kSamiNoKeepReg = 0x01;
constexpr uint16_t kSamiRefresh = 0x02;
constexpr uint16_t kSamiActive = 0x04;
constexpr uint16_t kSamiFailed = 0x08;
constexpr uint16_t kSamiFailedForGood = 0x10;
constexpr uint16_t kSamiRemoveOnAnswer = 0x20;

// The ctb flag of a match-set start that refreshes its record.
constexpr uint32_t kCtbRefreshCmd = 0x00400000;

// Match report errors: the manager was gone or ended, it could not
// enumerate, the registration's user may not, the resources moved away.
constexpr uint32_t kSamiErrRmGone = 1;
constexpr uint32_t kSamiErrEnumerate = 2;
constexpr uint32_t kSamiErrNoAccess = 3;
constexpr uint32_t kSamiErrMoved = 4;

// Match report types.
constexpr uint32_t kMatchInitial = 1;
constexpr uint32_t kMatchAssigned = 2;
constexpr uint32_t kMatchAssignedNew = 3;  // newly defined resources that match
constexpr uint32_t kMatchRefresh = 4;
constexpr uint32_t kMatchUnassigned = 5;

sami* sami_make_record(rsrc_class_ctrl* rclass, uint32_t reg_index, uint32_t reg_seq,
                       uint16_t flags, uint16_t node, const char* selection,
                       const uint32_t* identity = nullptr, int domain = -1);
// A peer's record must be of the peer's domain too.
sami* sami_find_record(rsrc_class_ctrl* rclass, uint32_t reg_index, uint32_t reg_seq, uint16_t node,
                       int domain = -1);
void sami_remove_record(sami* record);

// A match report from the manager (or made for it when it was gone or the
// user may not); unknown records are traced only.  The manager knows a
// local record by its registration's index and sequence, a peer's by the
// record's own (the peer's registration numbers may be this daemon's
// too); `node_id` names the node a moved match set went to (0 unknown).
void sami_match_rsp(rsrc_class_ctrl* rclass, uint32_t reg_index, uint32_t reg_seq,
                    const uint8_t* handles, uint32_t count, uint32_t type, uint32_t error,
                    uint64_t node_id = 0);
// The index and sequence the manager reports a record's match set under.
uint32_t sami_key_index(const sami* record);
uint32_t sami_key_seq(const sami* record);

// A peer's record: its report goes to the peer in a select-and-monitor
// response (the registration's index and sequence, the report type, the
// node the report came from).
void sami_send_rsp(const sami* record, const uint8_t* handles, uint32_t count, uint32_t type,
                   uint32_t error, const char* text, uint64_t node_id);
// Type 8: a peer's registration is to drop `count` handles from its event
// resource list without an event (the registration's index and sequence
// at 12 and 20 of its record name it at the peer).  Nothing for a local
// registration.
constexpr uint32_t kSamiUnlink = 8;
void cmdu_send_rh_to_unlink_from_erl(const ctb* registration, const qv_resource_handle_t* handles,
                                     uint32_t count);
// Type 7: the peer's select-and-monitor command (its message's index and
// number) arrived.
constexpr uint32_t kSamiAck = 7;
void sami_send_ack(const lccb* peer, uint32_t msg_index, uint32_t msg_number);

// Resources of one class were undefined: every record of the class gets a
// report of type 5 for them.
void sami_undefine_not(const uint8_t* handles, uint32_t count);

// An end of select-and-monitor for the record: done at once (monitoring
// stopped when active, the record removed: 1) once the manager has
// answered, else held as the record's pending command until it does (0; a
// command held before is released).
int sami_end_or_hold(sami* record, ctb* end_cmd);
// The manager is back: every record not failed for good starts again as a
// refresh (0x4023 with the refresh flag).
void sami_re_enable_notification(rsrc_class_ctrl* rclass);

// The daemon's select-and-monitor commands (kind 6, and 7 to end one) for a
// registration: {u32 length, u32 registration index, u32 its sequence, u32
// mode (0x1 without KEEP_REG, 0x2 update an existing record), u16 selection
// length, the selection and its NUL}; 24 bytes without a selection.
constexpr uint32_t kSamiCmdNoKeepReg = 0x1;
constexpr uint32_t kSamiCmdUpdate = 0x2;
constexpr uint32_t kSamiCmdHead = 18;
uint32_t sami_cmd_len(uint32_t selection_len);
void put_sami_cmd(uint8_t* body, uint32_t len, uint32_t reg_index, uint32_t reg_seq, uint32_t mode,
                  const char* selection);
// Their processing: a record made (or an answered one replaced for an
// update) and its match set started, or ended; while the record waits for
// the manager's first answer the command is held on it and runs after.
void cmd_sami(ctb* c);
void cmd_unsami(ctb* c);

// The event part's side: applies a report to the registration.
extern void (*sami_apply_fn)(sami* record, const uint8_t* handles, uint32_t count, uint32_t type,
                             uint32_t error);

// The bodies of 0x4023 and 0x4024 (the 8-byte start included); their
// lengths.  The registration's index and sequence are two u32 words.
uint32_t match_set_start_len(uint32_t selection_len);
void put_match_set_start(uint8_t* body, uint32_t len, uint32_t reg_index, uint32_t reg_seq,
                         uint32_t mode, const char* selection);
constexpr uint32_t kMatchSetStopLen = 16;
void put_match_set_stop(uint8_t* body, uint32_t reg_index, uint32_t reg_seq);

// The daemon's own match-set commands for a record (on the routing queue).
ctb* cmdu_start_monitor_match_set(rsrc_class_ctrl* rclass, sami* record);
ctb* cmdu_stop_monitor_match_set(rsrc_class_ctrl* rclass, sami* record);

// The select-and-monitor response to a peer as its fragments (48-byte
// header each; the first with the 24-byte report data and, for an error,
// its text): at most 200 handles of 20 bytes a fragment, one fragment when
// there are none.  `send_seq` and `send_index` name the send block.
struct SamiReport {
    uint32_t error;
    uint32_t reg_index;
    uint32_t reg_seq;
    uint32_t type;
    uint64_t node_id;  // two u32 words, low first
    const char* text;  // error text or null
};
constexpr uint32_t kSamiHandlesPerFragment = 200;
constexpr uint32_t kSamiMaxErrorText = 4000;
// Empty when the report cannot be sent (an error with handles or a text
// above 4000 bytes: an internal error of the caller).
std::vector<std::vector<uint8_t>> sami_rsp_fragments(const SamiReport& report,
                                                     const uint8_t* handles, uint32_t count,
                                                     uint32_t send_seq, uint32_t send_index);
