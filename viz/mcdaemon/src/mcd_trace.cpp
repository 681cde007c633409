// The hub's trace categories and levels, the one-time dumps a trace request
// can ask for, and the message trace file that records the messages the
// daemon sends and receives.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ackrelay/prm.h"
#include "mcd_messages.h"
#include "mcd_parts.h"
#include "qv/coding.h"

// Holds the level of each trace category, passes level requests to the trace library and appends
// redacted copies of messages to a size-limited file. set_initial_trace_level() stores the wanted
// levels, so it has to run before trc_enable(), which registers the component and applies them.
// Later changes come through trc_set_level(), which first tries the one-time dumps. The message
// trace file follows the msgs category: it is opened when the level is at least 1, and dump_msg()
// does nothing while trace_msg_fd is -1.
tr_detail_level_t trace_levels[TRC_CATEGORIES];
tr_detail_level_t init_trace_levels[TRC_CATEGORIES];
int trace_msg_fd = -1;
uint32_t msgtrace_seqno;

// Indexed by category id, so the order must be that of the TraceCategory enum; category_id() turns
// names into ids through it.
const char* const trace_category_names[TRC_CATEGORIES] = {
    "init",  "config",  "insts", "rmctrl", "cci",  "mcp", "obsv",  "evgn",   "reg",
    "pci",   "msgs",    "query", "gsi",    "eval", "rdi", "sched", "shm",    "sec",
    "routg", "cmdproc", "sami",  "rstree", "rcv",  "sri", "dcfg",  "iolists"};

// A permutation of the ids: the order in which rows are registered and initial levels applied. Row
// 0 is TRC_CCI, id 4, so a row number is not a category id.
const int trace_table_order[TRC_CATEGORIES] = {
    TRC_CCI,   TRC_CONFIG, TRC_CMDPROC, TRC_DCFG, TRC_EVAL,   TRC_EVGN,  TRC_GSI,
    TRC_INIT,  TRC_INSTS,  TRC_IOLISTS, TRC_MCP,  TRC_MSGS,   TRC_OBSV,  TRC_PCI,
    TRC_QUERY, TRC_RCV,    TRC_RDI,     TRC_REG,  TRC_RMCTRL, TRC_ROUTG, TRC_RSTREE,
    TRC_SAMI,  TRC_SCHED,  TRC_SEC,     TRC_SHM,  TRC_SRI};

namespace {

constexpr char kTraceFile[] = "/var/qv/IW/log/mc/trace";
constexpr unsigned kTraceSize = 1048576;
constexpr char kMsgTraceFile[] = "/var/qv/IW/log/mc/msgtrace";
constexpr char kMsgTraceLast[] = "/var/qv/IW/log/mc/msgtrace.last";
constexpr off_t kMsgTraceLimit = 262144;
constexpr uint32_t kMsgTraceMagic = 0x54724D67;  // "TrMg"
constexpr size_t kSpecMax = 31;

// Default and minimum levels by category id.
constexpr uint32_t kDefaultLevel[TRC_CATEGORIES] = {1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0, 1,
                                                    0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0};

tr_category_description_t trace_categories[TRC_CATEGORIES];

void fill_table() {
    for (int i = 0; i < TRC_CATEGORIES; ++i) {
        int id = trace_table_order[i];
        trace_categories[i] = {static_cast<uint32_t>(id), trace_category_names[id],
                               kDefaultLevel[id], kDefaultLevel[id]};
    }
}

int category_id(const std::string& name) {
    for (int i = 0; i < TRC_CATEGORIES; ++i)
        if (name == trace_category_names[i]) return i;
    return -1;
}

// "NAME" or "NAME=LEVEL"; false for a level that is not a decimal number.
bool split_item(const std::string& item, std::string* name, int* level, bool* has_level) {
    // With no '=' find() gives npos, and substr() then takes the whole item as the name.
    size_t eq = item.find('=');
    *name = item.substr(0, eq);
    *has_level = eq != std::string::npos;
    *level = 1;
    if (!*has_level) return true;
    std::string v = item.substr(eq + 1);
    // "msgs=", "msgs=-1" and "msgs=0x2" fail here. Past this test the level is capped to fit a
    // byte: "msgs=300" gives 255.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
    long n = std::strtol(v.c_str(), nullptr, 10);
    *level = n > 255 || v.size() > 9 ? 255 : static_cast<int>(n);
    return true;
}

// Logs a refused spec and still returns its code, so trc_enable() can stop while other callers
// carry on.
int apply(const char* spec) {
    int rc = tr_set_trace_levels_1(spec);
    if (rc != 0) log_trace_err(__FILE_NAME__, __LINE__, kMcdVersion, rc, spec);
    return rc;
}

void close_trace_msg_file() {
    if (trace_msg_fd < 0) return;
    close(trace_msg_fd);
    trace_msg_fd = -1;
}

// The test after the word keeps "all_but_msgs" from counting as "all": its character 3 is '_',
// neither the end nor '='.
bool is_item(const std::string& token, const char* word) {
    size_t n = std::strlen(word);
    return token.compare(0, n, word) == 0 && (token.size() == n || token[n] == '=');
}

}  // namespace

// Stores levels without telling the trace library, except that a "prm" item acts at once. Returns
// -1 for a null or over-long spec, a bad level or an unknown name. Items apply in call order, so a
// later "all" overwrites an earlier single category.
int set_initial_trace_level(const char* spec) {
    if (spec == nullptr || std::strlen(spec) > kSpecMax) return -1;
    std::string name;
    int level;
    bool has_level;
    if (!split_item(spec, &name, &level, &has_level)) return -1;
    auto every = [&](bool but_msgs) {
        for (int i = 0; i < TRC_CATEGORIES; ++i) init_trace_levels[i] = static_cast<uint8_t>(level);
        // The iolists category stays off under "all"; it has to be named itself, in a later call.
        init_trace_levels[TRC_IOLISTS] = 0;
        if (but_msgs) init_trace_levels[TRC_MSGS] = 0;
    };
    if (name == "all") {
        every(false);
    } else if (name == "all_but_msgs") {
        every(true);
    } else if (name == "prm") {
        prm_trace(has_level ? level : 1);
    } else {
        int id = category_id(name);
        if (id < 0) return -1;
        init_trace_levels[id] = static_cast<uint8_t>(level);
    }
    return 0;
}

void trc_enable() {
    fill_table();
    // Each step runs only if the one before succeeded; a failure is logged and leaves the initial
    // levels unapplied.
    int rc = tr_set_filename_1(kTraceFile);
    if (rc == 0) rc = tr_set_size_1(kTraceSize);
    if (rc == 0)
        rc = tr_register_component_1(kTraceComponent, trace_levels, trace_categories,
                                     TRC_CATEGORIES);
    if (rc != 0) {
        log_trace_err(__FILE_NAME__, __LINE__, kMcdVersion, rc, kTraceFile);
        return;
    }
    for (int id : trace_table_order) {
        char spec[64];
        if (init_trace_levels[id] != 0) {
            std::snprintf(spec, sizeof spec, "%s:%s=%d", kTraceComponent, trace_category_names[id],
                          init_trace_levels[id]);
        } else {
            std::snprintf(spec, sizeof spec, "%s:%s", kTraceComponent, trace_category_names[id]);
        }
        // A refused spec ends the start-up here, before the message trace file is opened.
        if (apply(spec) != 0) return;
    }
    if (MCD_TRC_ON(TRC_MSGS, 1)) open_trace_msg_file();
}

// Returns 0 when done, TR_SPEC_NO_CATEGORY for an unknown name or a bad level, else the library's
// code. The token must not be null, since it becomes a std::string.
int trc_set_level(const char* token) {
    if (check_onetime_trace(token) == 0) return 0;
    std::string t = token;
    bool all = is_item(t, "all");
    bool all_but_msgs = is_item(t, "all_but_msgs");
    // Only the daemon's own categories: the trace library would take any
    // pattern, also one that names nothing.
    std::string name;
    int level;
    bool has_level;
    if (!split_item(t, &name, &level, &has_level) ||
        (!all && !all_but_msgs && category_id(name) < 0))
        return TR_SPEC_NO_CATEGORY;
    std::string spec = std::string(kTraceComponent) + ":";
    // "all=3" becomes "_MCD:*=3", and "cci=2" becomes "_MCD:cci=2".
    if (all || all_but_msgs) {
        size_t eq = t.find('=');
        spec += "*" + (eq == std::string::npos ? std::string() : t.substr(eq));
    } else {
        spec += t;
    }
    if (spec.size() > kSpecMax) spec.resize(kSpecMax);
    int rc = tr_set_trace_levels_1(spec.c_str());
    if (rc != 0) return rc;
    // The "*" pattern also covers iolists and msgs, so they are switched off after it; the other
    // order would turn them on again.
    if (all || all_but_msgs) apply("_MCD:iolists=0");
    if (all_but_msgs) apply("_MCD:msgs=0");
    if (MCD_TRC_ON(TRC_MSGS, 1)) {
        open_trace_msg_file();
    } else if (trace_msg_fd >= 0) {
        close_trace_msg_file();
        tr_record_printf_1(kTraceComponent, "Close msg trc file\n");
    }
    return 0;
}

// The reliable-messaging library's own trace (it writes to the daemon's
// standard error, the default log): on at a level above 0, else off.
void prm_trace(int level) {
    if (level > 0) {
        PrmTraceOn(level);
    } else {
        PrmTraceOff();
    }
    MCD_TRACE(TRC_PCI, 1, "pci: reliable-messaging trace level %d\n", level > 0 ? level : 0);
}

// Returns 0 when the token was a one-time request and -1 otherwise, which sends trc_set_level() on
// to the levels. A bare "prm" gives level 0 and turns that trace off, while in
// set_initial_trace_level() it means level 1.
int check_onetime_trace(const char* token) {
    std::string t = token;
    if (t == "regs") {
        dump_reg_events();
    } else if (t == "olists") {
        dump_obsv_lists();
    } else if (t == "dcfgs") {
        dump_cached_tables();
    } else if (t.compare(0, 3, "prm") == 0) {
        size_t eq = t.find('=');
        prm_trace(eq == std::string::npos ? 0 : std::atoi(t.c_str() + eq + 1));
    } else {
        return -1;
    }
    return 0;
}

// Does nothing when the file is already open, so it can follow any level change.
void open_trace_msg_file() {
    if (trace_msg_fd >= 0) return;
    // The records hold client messages: only the daemon may read them.
    int fd = open(kMsgTraceFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log_error_num_text(TMPL_NO_MSG_TRACE, __FILE_NAME__, __LINE__, errno, kMsgTraceFile);
        char spec[64];
        // Setting msgs to 0 makes the category agree with the file that could not be opened.
        std::snprintf(spec, sizeof spec, "%s:%s=%d", kTraceComponent,
                      trace_category_names[TRC_MSGS], 0);
        apply(spec);
        return;
    }
    // The mode given to open() counts only when the file is created; this narrows an existing one
    // too.
    fchmod(fd, 0600);
    trace_msg_fd = fd;
    tr_record_printf_1(kTraceComponent, "Open msg trc file %s\n", kMsgTraceFile);
}

// The msgs level is kept, and trc_restore() decides from it whether to reopen the file.
void trc_suspend() { close_trace_msg_file(); }

void trc_restore() {
    if (MCD_TRC_ON(TRC_MSGS, 1)) open_trace_msg_file();
}

// ---- message trace records -----------------------------------------------------

namespace {

constexpr uint32_t kCmdMagic = 0x524D4350;
constexpr uint16_t kCommandGroup = 0x4344;
constexpr uint16_t kResponseGroup = 0x5253;
constexpr uint32_t kCmdHeader = 32;
constexpr uint32_t kRspHeader = 56;
constexpr uint32_t kAuthFixed = 40;

// Tests the low 24 bits alone: 0x04000002 counts as 2.
bool is_session_round(uint32_t code) {
    code &= 0xFFFFFF;
    return code >= 2 && code <= 5;
}
bool is_action(uint32_t code) {
    code &= 0xFFFFFF;
    return code == 0x21 || code == 0x22 || code == 0x33 || code == 0x34;
}

// Clears the half-open range from..to, cut to the buffer; a range that starts past the end clears
// nothing. Callers can therefore pass lengths as the message states them.
void zero(std::vector<uint8_t>& b, uint64_t from, uint64_t to) {
    if (to > b.size()) to = b.size();
    if (from < to) std::memset(b.data() + from, 0, static_cast<size_t>(to - from));
}

// The secrets of a client message never reach the file: signature bytes,
// the bodies of the authentication rounds (session commands 2-5) and the
// value data of actions are zeroed; their lengths stay in the fields
// around them, and the record keeps the message's length.
void redact_client(std::vector<uint8_t>& b) {
    // Signature blocks lead the message: a 4-byte head with a big-endian length in bytes 1 and 2,
    // then the data. A length of 20 clears bytes 4 to 23 and moves on to 24. Each step is at least
    // 4 bytes, so the loop ends.
    uint64_t at = 0;
    while (at + 4 <= b.size() && b[at] == 0xFF && (b[at + 3] == 0xEF || b[at + 3] == 0xDF)) {
        uint64_t len = qv::get_be16(b.data() + at + 1);
        zero(b, at + 4, at + 4 + len);
        at += 4 + len;
    }
    if (at + 28 > b.size()) return;
    const uint8_t* g = b.data() + at;
    // The magic word shows the byte order of the group, which u32 and u16 then use for the other
    // fields.
    bool le = qv::get_le32(g + 8) == kCmdMagic;
    if (!le && qv::get_be32(g + 8) != kCmdMagic) return;
    auto u32 = [le](const uint8_t* p) { return le ? qv::get_le32(p) : qv::get_be32(p); };
    auto u16 = [le](const uint8_t* p) { return le ? qv::get_le16(p) : qv::get_be16(p); };
    uint16_t type = u16(g + 12);
    if (type != kCommandGroup && type != kResponseGroup) return;
    uint64_t group_end = at + u32(g);
    if (group_end > b.size()) group_end = b.size();
    uint32_t head = type == kCommandGroup ? kCmdHeader : kRspHeader;
    uint64_t count = u32(g + 24);
    // The unit offsets start at byte 28 of the group and count from its start. The bound on
    // group_end stops the loop even when the count is larger than the message.
    for (uint64_t i = 0; i < count && at + 28 + 4 * i + 4 <= group_end; ++i) {
        uint64_t unit = at + u32(b.data() + at + 28 + 4 * i);
        if (unit + head > group_end) continue;
        const uint8_t* u = b.data() + unit;
        uint64_t unit_end = unit + u32(u);
        if (unit_end > group_end) unit_end = group_end;
        uint32_t code = u32(u + 4);
        if (is_session_round(code)) {
            // An authenticate command keeps its token's offset and length
            // (the fixed part of 40 bytes); every other body goes whole.
            bool authenticate = type == kCommandGroup && (code & 0xFFFFFF) == 2;
            zero(b, unit + (authenticate ? kAuthFixed : head), unit_end);
        } else if (is_action(code)) {
            // Offset and length of the value data, counted from the unit's start; with a negative
            // offset nothing is cleared.
            int32_t off = static_cast<int32_t>(u32(u + 20));
            if (off >= 0)
                zero(b, unit + static_cast<uint64_t>(off),
                     unit + static_cast<uint64_t>(off) + u32(u + 24));
        }
    }
}

void redact(uint8_t kind, std::vector<uint8_t>& b) {
    switch (kind) {
        case XCB_CLIENT_CMD:
        case XCB_CLIENT_RSP:
        case XCB_SIGNATURES:
            redact_client(b);
            break;
        default:  // the manager and peer parts add theirs with their messages
            break;
    }
}

// Like the default log: past 256 KiB the file becomes ".last".
void rotate_msg_trace() {
    // Runs before each record, so the last record can carry the file past the limit: at 262143
    // bytes it still grows, and the next call renames it.
    struct stat st {};
    if (fstat(trace_msg_fd, &st) != 0 || st.st_size < kMsgTraceLimit) return;
    rename(kMsgTraceFile, kMsgTraceLast);
    // open_trace_msg_file() returns at once while a descriptor is set, so the old one is closed
    // first.
    close_trace_msg_file();
    open_trace_msg_file();
}

}  // namespace

void dump_msg(const xcb* x, uint32_t tag) {
    if (trace_msg_fd < 0) return;
    // The pieces from first up to used must add up to total_len, or the message is left out of the
    // file.
    uint64_t sum = 0;
    for (uint32_t i = x->first; i < x->used; ++i) sum += x->e[i].len;
    if (sum != x->total_len) {
        tr_record_printf_1(kTraceComponent, "msgtrc: message of kind %u not recorded: %llu != %u\n",
                           x->kind, static_cast<unsigned long long>(sum), x->total_len);
        return;
    }
    rotate_msg_trace();
    // Reopening in rotate_msg_trace() can fail and leave no file.
    if (trace_msg_fd < 0) return;
    std::vector<uint8_t> body;
    body.reserve(sum);
    for (uint32_t i = x->first; i < x->used; ++i) {
        const auto* p = static_cast<const uint8_t*>(x->e[i].buf);
        body.insert(body.end(), p, p + x->e[i].len);
    }
    // Works on the flat copy, so the message itself stays as it is.
    redact(x->kind, body);
    // The number goes into both the library's record and the file's, which lets the two be
    // matched; rotation does not reset it.
    ++msgtrace_seqno;
    tr_record_values_32_1(kTraceComponent, 60, 2, msgtrace_seqno, x->kind);
    struct timeval now {};
    gettimeofday(&now, nullptr);
    uint8_t head[32];
    qv::put_ne32(head, kMsgTraceMagic);
    qv::put_ne32(head + 4, msgtrace_seqno);
    // The length counts the 32-byte head: a 100-byte message gives 132.
    qv::put_ne32(head + 8, static_cast<uint32_t>(sum + 32));
    qv::put_ne32(head + 12, x->kind);
    qv::put_ne32(head + 16, x->flags);
    qv::put_ne32(head + 20, tag);
    qv::put_ne32(head + 24, static_cast<uint32_t>(now.tv_sec));
    qv::put_ne32(head + 28, static_cast<uint32_t>(now.tv_usec));
    // One writev() on a file opened with O_APPEND puts head and body out in a single call.
    struct iovec iov[2] = {{head, sizeof head}, {body.data(), body.size()}};
    // A short or failed write ends the record; the daemon goes on.
    (void)writev(trace_msg_fd, iov, 2);
}
