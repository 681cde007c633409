// The class-definition database in the hub's memory.  "mc.cdb" is checked
// whole by mccommon's reader, then every record becomes native structures
// with real pointers: names point into the class's private copy of its
// string area, lists and stored values are native arrays and client-form
// values (qv_value.h).  Nothing points into the file once it is loaded, and
// nothing is reloaded or freed while the daemon runs.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "mccommon/cdb_format.h"
#include "mcd_blocks.h"
#include "nodeutil/qv_value.h"

// ---- definitions of one class ------------------------------------------

struct CdbVarietyList {
    uint32_t count;
    const mccdb::VarietyRange* ranges;
};

struct CdbValidValue {
    qv_value_t low;  // of the attribute's base type
    qv_value_t high;
    uint16_t label_msg;
};

struct CdbVvList {
    uint32_t count;
    CdbValidValue* values;
};

struct CdbSdElement {
    const char* name;
    uint32_t data_type;
    uint16_t display_msg;
    uint16_t desc_msg;
    CdbVvList* vv;  // null without a valid-value list
};

struct CdbSdDef {
    uint32_t count;
    CdbSdElement* elements;
};

struct rsrc_variable_class;

// Persistent attribute (72-byte entry of the file).
struct CdbPattr {
    uint32_t word0;  // 0x43444239 for the NodeNameList pseudo attribute
    uint32_t props;
    const char* name;
    uint16_t desc_msg;
    uint16_t display_msg;
    uint16_t group_msg;
    uint16_t group_id;
    qv_value_t default_value;
    uint32_t attr_id;
    uint32_t data_type;
    CdbVarietyList* variety;
    CdbVvList* vv;
    CdbSdDef* sd;
};

// Dynamic attribute (136-byte entry of the file).
struct CdbDattr {
    uint32_t word0;
    uint32_t props;
    const char* name;
    rsrc_variable_class* var_class;  // its variable class, or null
    qv_value_t init_value;
    qv_value_t min_value;
    qv_value_t max_value;
    CdbVarietyList* variety;
    CdbVvList* vv;
    CdbSdDef* sd;
    const char* expr;
    const char* rearm;
    uint32_t data_type;
    uint32_t var_type;  // counter 0, quantity 1, state 2, quantum 3
    uint16_t desc_msg;
    uint16_t display_msg;
    uint16_t group_msg;
    uint16_t group_id;
    uint32_t attr_id;
    uint16_t expr_desc_msg;
    uint16_t rearm_desc_msg;
};

// Action (56-byte entry of the file).
struct CdbAction {
    uint32_t word0;
    uint32_t action_id;
    uint32_t props;
    uint16_t desc_msg;
    uint16_t display_msg;
    uint16_t confirm_msg;
    uint16_t timeout;
    uint32_t permissions;
    const char* name;
    CdbVarietyList* variety;
    CdbSdDef* in_sd;
    CdbSdDef* out_sd;
};

constexpr uint32_t kNodeNameListWord = 0x43444239;
constexpr uint32_t kNodeNameListId = 0x7fffffff;

struct rsrc_mgr_ctrl;
struct ctb;

// The class's own resource element: its handle, references and bind state;
// command processing and the instance part own the rest.
struct ClassElem {
    qv_resource_handle_t handle;
    uint32_t refs;
    uint32_t bind_flags;
    void* inst;
};

struct CtbQueue {
    ctb* head = nullptr;
    ctb* tail = nullptr;
};

// One resource class (DSECT_CLASS).
struct rsrc_class_ctrl {
    mccdb::ClassHead head;  // counts, class id, locator, properties as in the file
    // The tables, as native records (counts in head.counts).
    const char* name;
    const char* name2;
    CdbPattr* class_pattrs;
    CdbDattr* class_dattrs;
    CdbPattr* rsrc_pattrs;
    CdbDattr* rsrc_dattrs;
    CdbSdDef* arg_sd[5];  // define, undefine, online, offline, reset
    CdbAction* class_actions;
    CdbAction* rsrc_actions;
    uint8_t* errors;                     // 48-byte entries, copied as they are
    uint8_t* table8;                     // 8-byte entries, copied as they are
    uint8_t* areas[mccdb::kClassAreas];  // private copies; null where empty
    uint8_t* strings;
    uint32_t strings_len;

    rsrc_mgr_ctrl* rm;     // the serving manager; null until a map binds it
    uint16_t class_flags;  // kClassHasObserved, recovery bits of command processing
    uint16_t msg_set;      // from the class map
    uint16_t highest_variety;
    const char* catalog;  // from the class map

    void* sami_ring;  // select-and-monitor records
    CtbQueue ccp_waiting;
    CtbQueue rcp_waiting;
    void* garbage_ring;
    uint32_t pattr_changes;  // outstanding persistent-attribute notification changes
    uint32_t recovery_cmds;
    void** rcps;  // resource control points
    uint32_t rcp_count;
    ClassElem self;
    McdRst elements;          // resource elements by resource handle
    void* sr_nlm;             // node-list map of the peer domain
    void* dm_nlm;             // and of the management domain
    int32_t nodeids_id;       // NodeIDs attribute id, -1 none
    CdbPattr node_name_list;  // valid when nodeids_id >= 0
    struct aclc* acl;         // its stanza's ACL (or OTHER's); a shared reference
};

constexpr uint16_t kClassHasObserved = 0x0001;  // a Counter or Quantity dynamic attribute

// ---- resource managers ---------------------------------------------------

// Properties from the definition file.
constexpr uint16_t kRmMkDirs = 0x0001;
constexpr uint16_t kRmAutoStart = 0x0002;
constexpr uint16_t kRmReqClCfgStat = 0x0004;

// Connection flags (the manager-connection part owns the rest).
constexpr uint32_t kRmNeedsShm = 0x0001;
constexpr uint32_t kRmGlobalized = 0x1000;

struct rsrc_mgr_ctrl {
    uint32_t word0;  // the first word of the manager's record
    uint16_t props;
    uint16_t rm_id;
    uint16_t start_time;  // seconds allowed for a start
    uint16_t class_key;   // 0: not served by this daemon
    const char* name;
    const char* start_cmd;  // "" without a usable definition file
    const char* stop_cmd;   // not kept: always null
    const char* user;
    const char* start_cond;  // only with AutoStart
    // The connection (manager-connection part).
    uint32_t flags;
    int connect_attempts;
    int fd;       // -1
    int pipe_fd;  // -1
    pid_t pid;
    XcbQueue wq;
    uint64_t queued_bytes;   // of wq, not yet written
    rsrc_mgr_ctrl* cq_next;  // in the loop's command queue
    uint8_t cq_flags;
    int shm_id;  // -1 without a segment
    void* shm_seg;
    uint64_t shm_size;  // bytes of its next segment (shared-memory part); 0 the unit
    void* pending_binds;
    uint32_t queued_announcements;  // announcements that came while fd was open
    xcb* last_written;              // the write position of a partial write
    CtbQueue stalled;               // resource control point commands stalled on it
    // The stream message being read, and what was read beyond it.
    uint8_t* in_buf;
    uint32_t in_alloc;
    uint32_t in_recv;
    StreamAhead in_ahead;
    // Protocol-error dumps of this daemon's life, oldest first (capped).
    char** dumps;
    uint32_t dump_count;
    // Whether the reading of this connection waits for a client to take
    // its responses (mcd_cci.cpp): the client (lcid and serial), what it
    // held at the last look, and the stop's number (for its timer).
    bool read_held;
    uint16_t held_lcid;
    uint32_t held_serial;
    uint32_t held_gen;
    uint64_t held_out;
};
constexpr uint8_t kRmCommandQueued = 0x40;  // bit 6
// What a manager's stream reads ahead of the message it assembles.
constexpr uint32_t kRmAheadRoom = 16384;

// Connection flags.
constexpr uint32_t kRmConnecting = 0x0002;
constexpr uint32_t kRmConnected = 0x0004;
constexpr uint32_t kRmRetryScheduled = 0x0008;
constexpr uint32_t kRmReady = 0x0010;
constexpr uint32_t kRmWritePending = 0x0080;
constexpr uint32_t kRmStartWindow = 0x0100;
constexpr uint32_t kRmProtocolError = 0x0200;
constexpr uint32_t kRmStartedOnce = 0x0400;
constexpr uint32_t kRmDisconnected = 0x0800;

// A variable class (DSECT_VAR_CLASS).
struct rsrc_variable_class {
    uint16_t obsv_interval;
    uint16_t report_interval;
    const char* name;
    const char* compat;  // null: none
    uint32_t ref_count;
    uint32_t pool_len;
    uint8_t* pool;
    const uint32_t* refs;
};

struct class_mgr_map {
    uint16_t class_id;
    uint16_t rm_id;
    uint16_t first_key;
    uint16_t last_key;
};

// ---- the loaded database ---------------------------------------------------

extern char CDB_version[32];
extern uint16_t CDB_max_rm_id;
extern uint16_t CDB_max_class_id;
extern rsrc_mgr_ctrl** rsrc_mgr_ctrl_ptrs;      // CDB_max_rm_id + 1
extern rsrc_class_ctrl** rsrc_class_ctrl_ptrs;  // CDB_max_class_id + 1
extern rsrc_variable_class** rsrc_variable_class_ctrl_ptrs;
extern uint32_t rsrc_variable_class_count;
extern class_mgr_map* class_mgr_maps;
extern uint32_t class_mgr_map_count;

// The database of this cluster: "/var/qv/%s/cfg/mc.cdb" (cluster id).
void get_CDB_version_from_CDB();
int read_reloc_cdb();

int cdbi_get_rm_id(const char* name);
uint16_t cdbi_get_class_id(const char* name);  // mccdb::kNoClass when none
// Kind 'P' class attributes, 'p' resource attributes (and NodeNameList).
const CdbPattr* cdbi_get_pattr_p(uint16_t class_id, const char* name, char kind);
// Kind 'D' class, 'd' resource.
const CdbDattr* cdbi_get_dattr_p(uint16_t class_id, const char* name, char kind);
// Kind 'c' class action, 'r' resource action.
const CdbAction* cdbi_get_action_p(uint16_t class_id, const char* name, char kind);
// The action of an id of kind 'c' or 'r'; null when the class has none.
const CdbAction* cdbi_get_action_by_id(uint16_t class_id, uint32_t action_id, char kind);
int cdbi_attr_is_locator(uint16_t class_id, uint32_t attr_id);
int cdbi_get_sd_field_id(const CdbSdDef* sd, const char* name);
