// The domains' node tables: the files the node-table library writes, read
// and checked whole, kept as read, with native records beside them that the
// rest of the hub uses (node numbers, names, addresses, key tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mcd_parts.h"

// Table types and their file entries' sizes.
enum NodeTableType : uint32_t { TBL_MN = 1, TBL_NGN = 2, TBL_MCP = 3, TBL_SRCN = 4 };
constexpr uint32_t kTableHeaderSize = 80;
constexpr uint32_t kEntrySizeMN = 48;
constexpr uint32_t kEntrySizeNGN = 16;
constexpr uint32_t kEntrySizeMCP = 44;
constexpr uint32_t kEntrySizeSRCN = 36;

// Anchors' eye-catchers (CFGT, NGNB read from the high byte).
constexpr uint32_t kCfgtEye = 0x43464754;
constexpr uint32_t kNgnbEye = 0x4E474E42;

// Node status bits.
constexpr uint16_t kNodeUp = 0x01;
constexpr uint16_t kNodeWentDown = 0x02;
constexpr uint16_t kNodeRecoveryPending = 0x04;
constexpr uint16_t kNodeRemoving = 0x08;
constexpr uint16_t kNodeBackLevel = 0x10;
constexpr uint16_t kNodeAdded = 0x20;
// Entry flags during a replacement.
constexpr uint16_t kEntryInNew = 0x02;
constexpr uint16_t kEntryChanged = 0x04;
constexpr uint16_t kEntryKeyChanged = 0x08;

constexpr char kUnknownNodeName[] = "Unknown_Node_Name";

// One node entry: the hub-wide node record first (the node ID hash chains
// it, DcfgNode* and TableNode* are the same address), then what the file
// gave.  Texts point into the table's copy of the file.
struct TableNode {
    DcfgNode n;
    uint32_t seq = 0;
    uint16_t flags = 0;
    uint16_t level = 0;
    const char* key_token = nullptr;  // MN, MCP
    std::vector<const char*> names;   // MN, SRCN: the node names; MCP: its one name
    std::vector<uint32_t> addrs;      // IPv4, as in the file (network order)
};
static_assert(offsetof(TableNode, n) == 0);

struct TableGroup {
    const char* name;
    std::vector<const char*> members;
    uint32_t seq;
};

// A cached table (the configuration table anchor).
struct NodeTable {
    uint32_t eye = kCfgtEye;
    uint32_t type = 0;
    uint32_t seq = 0;
    uint32_t entry_size = 0;
    std::vector<uint8_t> file;       // the bytes as read; never changed
    std::vector<TableNode> nodes;    // MN, MCP, SRCN (never resized once built)
    std::vector<TableGroup> groups;  // NGN
    size_t count() const { return type == TBL_NGN ? groups.size() : nodes.size(); }
};

// What the hub keeps per domain beyond DcfgDomain: its tables, and per node
// number the peer's pseudo-client and its outstanding messages.
struct DomainTables {
    std::unique_ptr<NodeTable> current, pending;
    std::unique_ptr<NodeTable> group, pending_group;  // DD: the node groups
    std::vector<lccb*> conns;
    std::vector<int32_t> outstanding;
    int up_count = 0;
};
extern DomainTables domain_tables[DOM_COUNT];

// Results of reading a table and of request 261.
enum DcfgResult : int {
    DCFG_OK = 0,
    DCFG_BAD = 1,  // empty file, unknown code, bad text
    DCFG_BUSY = 2,
    DCFG_MISSING = 3,
    DCFG_REJECTED = 4,
    DCFG_NOT_DD = 5,
    DCFG_SYSCALL = 7,
};

// Checks a table image whole and builds its native records: 0, or the
// reason it is refused (1 size word, 3 check word, 4 type word, 5 an area,
// 6 an entry's offsets, 7 a node number repeated or out of range).
int dcfg_parse_table(std::vector<uint8_t> file, uint32_t type, std::unique_ptr<NodeTable>* out);
// Reads, locks and checks a table file (a DcfgResult).
int dcfg_cache_table(const char* path, uint32_t type, std::unique_ptr<NodeTable>* out);

void map_node_IDs(int domain);
void map_node_names(int domain);
void map_node_group_names(int domain);
void remap_node_group_names(int domain);
// The table entry of node number `n` in a domain, or null.
TableNode* dcfg_node(int domain, uint32_t n);
// The domain's node token bits, and the domain of a token.
int dcfg_domain_of_token(uint32_t token);
// A request 261 suffix the hub takes: no "/" or "..", at most 32 bytes.
bool dcfg_suffix_ok(const char* suffix);
// Request 8's text as frequency and sensitivity: true when well formed.
bool dcfg_parse_tuning(const char* text, uint16_t* frequency, uint16_t* sensitivity);
// Request 262's lines: per domain whose mode is on its heading, then one
// line per numbered node.
std::vector<std::string> dcfg_domain_status_lines();
// Writes one cached table to the trace (the "dcfgs" dump walks them all).
void dump_cached_table(const NodeTable* table);
// Forgets every table (tests).
void dcfg_reset();

// What node loss and recovery do when tables change (mcd_peerloss.cpp).
void cmdu_reg_to_new_nodes(int domain, uint32_t node_number);
void cmdu_redo_reg_select();
void reg_remove_node_rh_from_event_rsrc_list(int domain, uint32_t node_number);
