// Validation of client commands: a bounded view of one command, the shared
// name-list checks, and the validators, free and fill-rejected routines the
// command table points to.
//
// A client command comes from a peer the hub may not even have
// authenticated yet, so nothing in it is trusted: every offset, count and
// length is checked against the command's own length in 64-bit arithmetic,
// texts must end inside the command.  A command that breaks this is not a
// validation failure but a protocol error (kErrCmdProtocol): the parser
// answers it and closes the session.
#pragma once

#include <cstdint>
#include <cstring>

#include "mcd_parts.h"
#include "qv/coding.h"

constexpr uint32_t kErrCmdProtocol = 0x20001;
constexpr uint32_t kCmdNone = 0xFFFFFFFF;

// Offsets and counts read from a command.  Each accessor says false when
// what it would read does not lie inside the command.
class CmdView {
  public:
    explicit CmdView(const uint8_t* cmd) : p_(cmd), len_(qv::get_le32(cmd)) {}

    uint32_t length() const { return len_; }
    const uint8_t* bytes() const { return p_; }

    bool word(uint64_t off, uint32_t* out) const {
        if (off + 4 > len_) return false;
        *out = qv::get_le32(p_ + off);
        return true;
    }
    // The word, or `fallback` when it lies outside (fill-rejected bodies).
    uint32_t word_or(uint64_t off, uint32_t fallback) const {
        uint32_t v = fallback;
        word(off, &v);
        return v;
    }
    // The text at offset `off` of the command: null for -1.
    bool text(uint32_t off, const char** out) const {
        *out = nullptr;
        if (off == kCmdNone) return true;
        if (off >= len_) return false;
        const void* end = std::memchr(p_ + off, 0, len_ - off);
        if (end == nullptr) return false;
        *out = reinterpret_cast<const char*>(p_ + off);
        return true;
    }
    // The text whose offset is stored at `field`.
    bool text_at(uint64_t field, const char** out) const {
        uint32_t off;
        return word(field, &off) && text(off, out);
    }
    // A name list: its count at `count_field`, the offsets from `first`.
    // Every offset and every text is checked here, so a validator reads
    // names only through `name` afterwards.
    bool name_list(uint64_t count_field, uint64_t first, uint32_t* count) const {
        uint32_t n;
        if (!word(count_field, &n) || first + 4ull * n > len_) return false;
        for (uint32_t i = 0; i < n; ++i) {
            const char* s;
            if (!text(qv::get_le32(p_ + first + 4ull * i), &s)) return false;
        }
        *count = n;
        return true;
    }
    const char* name(uint64_t first, uint32_t i) const {
        const char* s = nullptr;
        text(qv::get_le32(p_ + first + 4ull * i), &s);
        return s;
    }

  private:
    const uint8_t* p_;
    uint32_t len_;
};

// ---- validated data of the definition queries ------------------------------------

// Attribute, structured-data and valid-value definitions, and actions.
struct QdefData {
    uint16_t class_index;
    char kind;  // 'p' 'P' 'd' 'D'; 'a' 'A' 'c'; 'i' 'I' for actions
    uint32_t count;
    uint32_t ids[1];  // `count` of them (at least room for one)
};
// Attribute queries: what the query resolved.
struct QueryData {
    void* node_list;  // a node-range list, or null
    uint16_t class_index;
    char* rm_select;  // the selection for the manager, or null
    uint8_t kind;     // 'p' 'd' 'P' 'D'
    uint8_t nnl;      // NodeNameList was named (as NodeIDs)
    uint32_t class_count;
    uint32_t count;
    uint32_t ids[1];
};
// Enumerate: the nodes, the class and the manager's selection (null when
// neither a selection nor a locator applies).
struct EnumData {
    NodeRangeList* node_list;
    uint16_t class_index;
    char* rm_select;
};
// Event registration: the target, both expressions and the attributes
// reported with each event.
struct RegisterData {
    NodeRangeList* node_list;
    uint16_t class_index;
    char* rm_select;      // never null for a registration by selection
    char* client_select;  // a copy of the client's selection, or null
    uint8_t expr_kind;    // 'd' resource, 'D' class dynamic attributes
    uint8_t nnl;          // NodeNameList was named (as NodeIDs)
    uint32_t attr_id;     // of the expression
    char* expr;
    char* rearm;        // or null
    uint16_t expr_len;  // with the zero byte
    uint16_t rearm_len;
    uint32_t count;
    uint32_t ids[1];
};
// Define: the class, the node-id buffer made from a NodeNameList value
// (it follows the value area in the manager's command), the node a
// subdivided class's locator names (0 none) and the attributes given.
struct DefineData {
    uint16_t class_index;
    uint16_t target_node;
    uint32_t nid_size;
    uint8_t* nid_buf;  // {u32 count, u32, count node ids}, or null
    uint32_t count;
    uint32_t ids[1];
};
// Set: the target, the kind ('p' or 'P') and the attributes given.
struct SetData {
    NodeRangeList* node_list;
    uint16_t class_index;
    char* rm_select;
    uint8_t kind;
    uint32_t nid_size;
    uint8_t* nid_buf;
    uint32_t count;
    uint32_t ids[1];
};
// The validate-handles record (kind 9): native, it never leaves the
// daemon.  Its length word is the one the peers' form would have.
struct ValHandlesGroup {
    uint16_t node;
    uint16_t class_index;
    uint32_t routing_flags;
    uint32_t body_len;
    uint8_t* body;  // the group's 0x4001 body
};
struct ValHandlesRecord {
    uint32_t length;
    uint32_t code;
    uint32_t id;
    uint32_t invalid_count;
    qv_resource_handle_t* invalid;  // in command order
    uint32_t group_count;
    ValHandlesGroup groups[1];
};
// Invoke action: the nodes (a node-range list, null without a domain),
// the class and the action.
struct InvokeData {
    void* node_list;
    uint16_t class_index;
    uint32_t action_id;
};
// Online: the nodes named (none: no record).
struct OnlineData {
    uint32_t count;
    uint64_t ids[1];
};
// The class definition query: the class index, or kNoClass for every class.
struct QdefClassData {
    uint16_t class_index;
};

// ---- shared checks ---------------------------------------------------------------

// Attribute names by kind ('P' 'p' 'D' 'd', and 'Q' 'q' without quantum
// attributes); `names_at` the offset of the first name offset.  `ids` has
// room for the names, or for every attribute of the kind (+1) without
// names.  0 or an error number with `*error`.
uint32_t mcp_validate_attrs(const lccb* session, const CmdView& cmd, char kind,
                            uint16_t class_index, uint32_t count, uint64_t names_at,
                            uint8_t* nnl_flag, uint32_t* count_out, uint32_t* ids, ced** error,
                            int sd_only);
// Action names by kind ('I' 'R' class, 'i' 'r' resource).
uint32_t mcp_validate_actions(const char* locale, const CmdView& cmd, char kind,
                              uint16_t class_index, uint32_t count, uint64_t names_at,
                              uint32_t* count_out, uint32_t* ids, ced** error, int sd_required);

// The 24-byte value entries {name, u32, type, u32, 8-byte value} from
// `entries_at`: the table inside the command, every name a text inside it
// and every value of a pointer type whole inside the value area (command
// offsets 20 and 24).  False: the protocol error.
bool value_entries_fit(const CmdView& cmd, uint32_t count, uint64_t entries_at);
// The 8-byte structured-data value at `at` (an argument or option): inside
// the command, absent or whole inside the value area.
bool sd_value_fits(const CmdView& cmd, uint64_t at);
// The attribute values by kind ('p' 'P'), checked by value_entries_fit
// first: ids in entry order, and a NodeNameList value as a node-id buffer
// (its size and the buffer, null when there is none).
uint32_t mcp_validate_attrs_vals(const lccb* session, const CmdView& cmd, char kind,
                                 uint16_t class_index, uint32_t count, uint64_t entries_at,
                                 uint32_t* count_out, uint32_t* ids, uint32_t* nid_size,
                                 uint8_t** nid_buf, ced** error);

// 0 or 0x30049: routing flags 0x2000 (subdivided) or 0x4000 (globalized)
// for the class in the session's scope.
uint32_t mcp_get_routing_type(const lccb* session, uint16_t class_index, uint32_t* flags,
                              ced** error);
// 0 or 0x30046 (a management-domain session, the class on no node there).
uint32_t check_for_nodes_in_cluster(const lccb* session, uint16_t class_index, ced** error);

// The protocol error of a command whose structure leaves it (traced why).
uint32_t mcp_protocol_error(ced** error, const uint8_t* cmd, const char* why);

// The target of a command: a class name and selection (code bit
// 0x08000000), a class name (0x04000000) or the resource handle at 32.
// Fills the context's class and routing style; a selection command gets
// its manager's selection (an empty text at least) and, when asked, the
// client's text (inside the command).
uint32_t mcp_val_cmd_target(lccb* session, const uint8_t* command, ValidationContext* vc,
                            char** rm_select, const char** client_select, NodeRangeList** node_list,
                            ced** error);
// A selection (null: none) compiled against the context's class: the
// manager's selection (null when neither a text nor a locator applies) and,
// in a domain whose locator the text constrains, the nodes it names.
uint32_t mcp_validate_select(const lccb* session, const char* selection,
                             const ValidationContext* vc, char** rm_select,
                             NodeRangeList** node_list, ced** error);
// The expression and re-arm expression at these offsets (checked by the
// caller) against reg->class_index and reg->expr_kind; fills the
// attribute id and the copies.
uint32_t mcp_validate_exprs(const char* locale, const CmdView& cmd, uint32_t expr_off,
                            uint32_t rearm_off, RegisterData* reg, ced** error);
// Node-range lists from a locator's probe (null when empty).
NodeRangeList* make_node_list_from_node_numbers(const DcfgDomain* domain, const cu_probe_t* probe);
// Node ids of a probe as node numbers in place; -1 when none is known.
int convert_probe_results(const DcfgDomain* domain, cu_probe_t* probe);
// From the probe's names, or without a probe from `count` name offsets of
// the command at `names_at` (an unknown name: null, *bad_name set).
NodeRangeList* mcp_make_node_list_from_node_names(const DcfgDomain* domain, const cu_probe_t* probe,
                                                  const CmdView* cmd, uint32_t count,
                                                  uint64_t names_at, const char** bad_name);

// ---- table routines ---------------------------------------------------------------

CmdValidate mcpval_enumerate, mcpval_register, mcpval_define_rsrc, mcpval_set_attrs,
    mcpval_query_attrs, mcpval_invoke_action_0, mcpval_invoke_action, mcpval_online_0,
    mcpval_online, mcpval_undefine_rsrc, mcpval_offline, mcpval_reset, mcpval_refresh_cfg,
    mcpval_unreg, mcpval_val_rsrc_handles;
CmdFreeData mcpfvd_enumerate, mcpfvd_register, mcpfvd_define_rsrc, mcpfvd_set_attrs,
    mcpfvd_query_attrs, mcpfvd_unreg, mcpfvd_online, mcpfvd_invoke_action;

CmdValidate mcpval_qdef_class, mcpval_qdef_pattr, mcpval_qdef_dattr, mcpval_qdef_sd, mcpval_qdef_vv,
    mcpval_qdef_action;
CmdFreeData mcpfvd_qdef;

CmdFormat mcpfmt_enumerate, mcpfmt_query_p_attrs, mcpfmt_query_d_attrs, mcpfmt_set_attrs,
    mcpfmt_define_rsrc, mcpfmt_undefine_rsrc, mcpfmt_refresh_cfg, mcpfmt_online, mcpfmt_offline,
    mcpfmt_reset, mcpfmt_invoke_action, mcpfmt_register, mcpfmt_qevent, mcpfmt_unreg,
    mcpfmt_val_rsrc_handles;

CmdBuildError mcpgce_enumerate, mcpgce_query_attrs, mcpgce_set_attrs, mcpgce_invoke_action,
    mcpgce_define_rsrc, mcpgce_undefine_rsrc, mcpgce_refresh_cfg, mcpgce_online,
    mcpgce_val_rsrc_handles, mcpgce_qevent;

CmdFillRejected mcpge_enumerate, mcpge_register, mcpge_query_attrs, mcpge_qdef_class,
    mcpge_qdef_pattr, mcpge_qdef_dattr, mcpge_qdef_sd, mcpge_qdef_vv, mcpge_qdef_action,
    mcpge_online, mcpge_define_rsrc, mcpge_set_attrs, mcpge_undefine_rsrc, mcpge_refresh_cfg,
    mcpge_invoke_action, mcpge_unreg;

// Rows whose routine is another row's: the same check, the same free, the
// same answer.
inline constexpr CmdValidate* mcpval_qevent = mcpval_unreg;
inline constexpr CmdFreeData* mcpfvd_qevent = mcpfvd_unreg;
inline constexpr CmdFreeData* mcpfvd_val_rsrc_handles = mcpfvd_unreg;
inline constexpr CmdFreeData* mcpfvd_undefine_rsrc = mcpfvd_unreg;
inline constexpr CmdFreeData* mcpfvd_offline = mcpfvd_unreg;
inline constexpr CmdFreeData* mcpfvd_reset = mcpfvd_unreg;
inline constexpr CmdFreeData* mcpfvd_refresh_cfg = mcpfvd_qdef;
inline constexpr CmdFillRejected* mcpge_qevent = mcpge_unreg;
inline constexpr CmdFillRejected* mcpge_val_rsrc_handles = mcpge_unreg;
inline constexpr CmdFillRejected* mcpge_offline = mcpge_online;
inline constexpr CmdFillRejected* mcpge_reset = mcpge_online;
inline constexpr CmdBuildError* mcpgce_offline = mcpgce_online;
inline constexpr CmdBuildError* mcpgce_reset = mcpgce_online;
