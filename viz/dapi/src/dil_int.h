// Internals of the node-table library: the table handle, the error and
// diagnostic-log helpers and the request to the daemon.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nodetabs/di_table.h"
#include "viztables/rst.h"

namespace dil {

// ---- errors and the diagnostic log ----

// Where a failure was met: the source unit, its version and the line.
struct Where {
    const char* unit;
    int line;
};
#define DIL_HERE(unit) (::dil::Where{unit, __LINE__})

// Sets the thread's error to library error `number` and returns it.  The
// message with an alternative text (error 6 from a null-table call) is
// chosen by `alt`.
int set_error(int number, bool alt = false);
int set_error_address(const char* address);  // error 12 with its insert

// Lines of the diagnostic log, written beside the error.
void log_open_failed(Where w, const char* path, int err);                          // 2610-004
void log_syscall_failed(Where w, const char* call, int err);                       // 2610-005
void log_no_memory(Where w, size_t bytes, const char* routine);                    // 2610-006
void log_internal(Where w, uint32_t a, uint32_t b, const char* c, const char* d);  // 2610-007
void log_damaged(Where w, const char* path, int code);                             // 2610-020

// Returns 1 after logging a failing system call with errno.
int fail_syscall(Where w, const char* call, int err);

// ---- the request to the daemon ----

constexpr uint16_t kReqObject = 0x11;
constexpr uint16_t kReqAction = 261;
constexpr size_t kReqHead = 38;
constexpr size_t kReqTextMax = 100;
constexpr const char* kDaemon = "qvrmc";

// The configuration request as it is sent: 38 bytes, then the optional text.
std::vector<char> build_request(uint16_t code, uint16_t argument, const char* text);

// 0 accepted; -1 the daemon is not active (no error set); else an error
// number with the thread's error set.
int send_request_to_daemon(uint16_t code, uint16_t argument, const char* text);

// ---- files ----

// Creates `path` for writing: mode 0600, never through a link and never an
// existing file (a stale one of ours, left by a dead process of the same id,
// is removed first).  The descriptor or -1 with errno.
int create_private(const std::string& path);

// ---- the table ----

enum Kind : uint32_t { kNone = 0, kMN = 1, kNGN = 2, kMCP = 3, kSRCN = 4 };

constexpr uint32_t kHandleMagic = 0x44495441;
constexpr size_t kHeaderSize = 80;

enum Flag : uint32_t {
    kBusy = 1,
    kUnusable = 2,
    kRefreshed = 4,
    kDeleted = 8,
    kAdded = 0x10,
    kChanged = 0x20,
};

// One table's four areas, laid out as in the file (machine byte order).
struct Areas {
    std::vector<uint8_t> entries;
    std::vector<uint8_t> names;  // 32-bit offsets into strings
    std::vector<uint8_t> addrs;  // IPv4 addresses, network order
    std::vector<uint8_t> strings;
    uint32_t count = 0;
};

// A tree node's element: a key in the current or the new table, found by
// the table and an offset so that the areas may grow.
struct KeyRef {
    Areas* table;
    uint32_t offset;  // of the entry (ids, group names) or of the text
    int32_t tag;      // -1, or the owning group's list offset
    uint32_t entry;   // index of the entry that holds the key
};

enum Tree { kIds, kGroups, kAddrs, kNames, kTokens, kTrees };

}  // namespace dil

struct dil_table {
    uint32_t magic;
    di_table_op_t operation;
    uint32_t flags;
    dil::Kind kind;
    uint32_t kind_magic;
    uint16_t request_code;
    uint32_t next_seq;
    std::string path;
    int fd;
    off_t bound_length;
    dev_t bound_dev;
    ino_t bound_ino;
    dil::Areas cur;
    std::string temp_path;
    dil::Areas fresh;
    rst_tree_t trees[dil::kTrees];
    std::string pid_text;
    std::string cluster_id;
};
