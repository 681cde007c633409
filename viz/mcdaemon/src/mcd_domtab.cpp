// The domains' node tables: reading and checking the files the node-table
// library writes, numbering and indexing the nodes, replacing a table when a
// new one is announced (request 261) and the domain status (request 262).
//
// A file is read whole into memory (never mapped: a writer that truncates it
// would leave a mapping that faults) and checked whole before anything of it
// is used: its size, check and type words, every area against the file and
// every text, list and address an entry names against its area.  The bytes
// stay as read; the native records beside them hold numbers and pointers.
#include "mcd_domtab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "dae/dae.h"
#include "mcd_messages.h"
#include "mcd_peer.h"
#include "qv/coding.h"

// Indexed by the same domain number as cluster_domain_info. The domain's by_number slots, its name
// blocks and its group names point into tables owned here, so those indexes must be emptied or
// rebuilt whenever a table is dropped.
DomainTables domain_tables[DOM_COUNT];

namespace {

constexpr const char* kMnPath = "/var/qv/cfg/qvrmc.mntbl";
constexpr const char* kNgnPath = "/var/qv/cfg/qvrmc.ngntbl";
constexpr const char* kMcpPath = "/var/qv/cfg/qvrmc.mcptbl";
constexpr const char* kSrcnPath = "/var/qv/%s/cfg/qvrmc.srcntbl";
constexpr size_t kMaxSuffix = 32;

// The file is in the writer's byte order, which is this machine's.
uint32_t r32(const std::vector<uint8_t>& f, uint64_t at) { return qv::get_ne32(f.data() + at); }
// Neither reader checks `at`. The parser has to prove the size, the areas and the entry count
// before it reads at an offset taken from the file.
uint16_t r16(const std::vector<uint8_t>& f, uint64_t at) { return qv::get_ne16(f.data() + at); }

// A stretch of the file. `at` counts from the start of the file, while the offsets that entries
// carry count from the start of their area.
struct Area {
    uint64_t at = 0, len = 0;
    // Compared by subtraction, so no sum can wrap. With len 100, offset 96 holds 4 bytes (4 <= 100
    // - 96) but not 8.
    bool holds(uint64_t off, uint64_t n) const { return off <= len && n <= len - off; }
};

uint32_t entry_size(uint32_t type) {
    switch (type) {
        case TBL_MN:
            return kEntrySizeMN;
        case TBL_NGN:
            return kEntrySizeNGN;
        case TBL_MCP:
            return kEntrySizeMCP;
        case TBL_SRCN:
            return kEntrySizeSRCN;
    }
    return 0;
}

// Keeps a reference to the file bytes and hands out pointers into them, so it has to be built on
// the vector's final home, the one in the NodeTable.
struct Parser {
    const std::vector<uint8_t>& f;
    Area strings, lists, addrs;
    // A text: its offset into the string area, its NUL inside it.
    const char* text(uint32_t off) const {
        if (off >= strings.len) return nullptr;
        // The search for the NUL stops at the end of the area: with an area of 8 bytes and offset
        // 5 it looks at 3 bytes, and a text that runs on past them is refused.
        const auto* from = f.data() + strings.at + off;
        if (std::memchr(from, 0, strings.len - off) == nullptr) return nullptr;
        return reinterpret_cast<const char*>(from);
    }
    // `list` is the byte offset of n 32-bit words, each the offset of a text in the string area;
    // three names take 12 bytes. With n == 0 the offset must still be aligned and inside the area.
    // On failure `out` may already hold some names, which is harmless because the caller drops the
    // whole table.
    bool names(uint32_t list, uint32_t n, std::vector<const char*>* out) const {
        if (list % 4 != 0 || !lists.holds(list, 4ull * n)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            const char* t = text(r32(f, lists.at + list + 4ull * i));
            if (t == nullptr) return false;
            out->push_back(t);
        }
        return true;
    }
    bool addresses(uint32_t off, uint32_t n, std::vector<uint32_t>* out) const {
        // An entry without addresses may carry any offset here, unlike a name list, whose offset
        // is checked even when the list is empty.
        if (n == 0) return true;
        if (off % 4 != 0 || !addrs.holds(off, 4ull * n)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t a;
            // Copied byte for byte, so the address stays in network order, the form inet_ntop
            // takes in the dump.
            std::memcpy(&a, f.data() + addrs.at + off + 4ull * i, 4);
            out->push_back(a);
        }
        return true;
    }
};

// The reasons are those dcfg_parse_table returns; dcfg_cache_table also uses 1 for a file that is
// not regular or is too large.
void log_rejected(int reason, const char* path) {
    MCD_LOG_ERR(137, reason, 0, path);
    MCD_TRACE(TRC_DCFG, 1, "dcfg: table %s rejected, reason %d\n", path, reason);
}

// Takes the error by value, because logging and close may change errno, and puts it back before
// returning. An fd of -1 means there is nothing to close.
int syscall_failed(const char* call, int err, int fd) {
    MCD_LOG_ERR(MSG_SYSCALL, call, err, std::strerror(err));
    if (fd >= 0) close(fd);
    errno = err;
    return DCFG_SYSCALL;
}

DcfgDomain& dom(int d) { return cluster_domain_info[d]; }
DomainTables& tabs(int d) { return domain_tables[d]; }

// Drops the node slots but leaves the anchors, conns and outstanding arrays alone, since these
// outlive a table. A slot_count of 0 is also what request 5 takes as "no nodes mapped".
void free_domain_arrays(int d) {
    DcfgDomain& D = dom(d);
    monitord_free(D.by_number);
    D.by_number = nullptr;
    D.number_slots = 0;
    D.slot_count = 0;
}

// The domain's per-number arrays at `slots` elements: the node slots made
// anew, the others grown with their contents kept (never shrunk: a pending
// message anchor of a vanished node may still be queued).
void size_domain_arrays(int d, uint32_t slots) {
    DcfgDomain& D = dom(d);
    DomainTables& T = tabs(d);
    // The old slots point at entries of the previous table, so nothing is carried over.
    // map_node_IDs relies on the new slots being null to tell which numbers are free.
    monitord_free(D.by_number);
    D.by_number = static_cast<DcfgNode**>(monitord_malloc_clear(sizeof(DcfgNode*) * slots));
    D.number_slots = slots;
    // The length of conns also stands for the length of D.anchors, so the three arrays must grow
    // together. Going from 5 to 8 slots keeps elements 0 to 4 and clears 5 to 7.
    const uint32_t have = static_cast<uint32_t>(T.conns.size());
    if (slots > have) {
        D.anchors = static_cast<pma**>(
            monitord_realloc_clear(D.anchors, sizeof(pma*) * slots, sizeof(pma*) * have));
        T.conns.resize(slots, nullptr);
        T.outstanding.resize(slots, 0);
    }
    // Fits 16 bits: node numbers and the node count both stop at 65534, so there are at most 65535
    // slots.
    D.slot_count = static_cast<uint16_t>(slots);
}

// The text lies in the table's copy of the file and lasts no longer than that table, except for
// the constant given for a null or nameless entry.
const char* node_name_of(const TableNode* n) {
    if (n == nullptr || n->names.empty()) return kUnknownNodeName;
    switch (n->n.table_kind) {
        case TBL_MN:
        case TBL_MCP:
        case TBL_SRCN:
            return n->names[0];
    }
    return kUnknownNodeName;
}

void mode_changed(uint32_t before) {
    // The XOR leaves the bits that differ, so the status goes out when one of the three mode flags
    // flipped; a change of kFlagLocalMN alone sends nothing.
    if ((before ^ monitord_flags) & (kFlagSR | kFlagDD | kFlagMN)) viz_send_clcfg_status();
}

}  // namespace

// ---- reading ---------------------------------------------------------------------------

int dcfg_parse_table(std::vector<uint8_t> file, uint32_t type, std::unique_ptr<NodeTable>* out) {
    const std::vector<uint8_t>& f = file;
    const uint64_t size = f.size();
    // The order matters: the length test comes first so that word 0 can be read. The multiple of 4
    // lets the check loop below read whole words up to the very end.
    if (size < kTableHeaderSize || size % 4 != 0 || r32(f, 0) != size) return 1;
    // The check word is the XOR of every word but itself, hence the start with word 0 and the jump
    // to offset 8. An 80-byte file with 2 at offset 12 and zeros in its other words from offset 8
    // on needs 0x50 ^ 0x2 = 0x52 at offset 4.
    uint32_t check = r32(f, 0);
    for (uint64_t at = 8; at < size; at += 4) check ^= r32(f, at);
    if (check != r32(f, 4)) return 3;
    if (r32(f, 12) != type) return 4;
    const uint32_t esize = entry_size(type);
    // Each area is an offset and length pair in the header: entries at 20, name lists at 32,
    // addresses at 44, texts at 56. Held in 64 bits, so later sums and products of 32-bit values
    // cannot wrap.
    const Area entries{r32(f, 20), r32(f, 24)};
    const Area lists{r32(f, 32), r32(f, 36)}, addrs{r32(f, 44), r32(f, 48)},
        strings{r32(f, 56), r32(f, 60)};
    const uint64_t count = r32(f, 28);
    // An empty area may start right at the end of the file. `a.at > size` is tested before size -
    // a.at is formed, which keeps that difference from wrapping.
    for (const Area& a : {entries, lists, addrs, strings})
        if (a.at < kTableHeaderSize || a.at > size || a.len > size - a.at) return 5;
    // The entries must fill their area exactly: three MN entries take 3 * 48 = 144 bytes. The
    // limit on the count leaves room for one slot more than there are nodes in a 16-bit slot
    // count.
    if (entries.len != count * esize || count > 65534) return 5;

    auto t = std::make_unique<NodeTable>();
    t->type = type;
    t->seq = r32(f, 8);
    t->entry_size = esize;
    // The bytes move before any text is looked up, so the pointers the parser returns refer to the
    // buffer the table owns. `f` names the emptied parameter from here on; `g` is the one to read.
    t->file = std::move(file);
    const Parser p{t->file, strings, lists, addrs};
    const std::vector<uint8_t>& g = t->file;
    // Group entries hold a name at 0, a member list at 4, a sequence at 8 and a member count at
    // 12. They make no node records, so this type returns early with `nodes` empty.
    if (type == TBL_NGN) {
        t->groups.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t e = entries.at + i * esize;
            TableGroup grp{p.text(r32(g, e)), {}, r32(g, e + 8)};
            if (grp.name == nullptr || !p.names(r32(g, e + 4), r16(g, e + 12), &grp.members))
                return 6;
            t->groups.push_back(std::move(grp));
        }
        *out = std::move(t);
        return 0;
    }
    // Sized once, up front. The number slots, the node ID hash and the name blocks later hold
    // addresses of these elements, which a reallocation would leave dangling.
    t->nodes.resize(count);
    std::vector<bool> numbered;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t e = entries.at + i * esize;
        TableNode& n = t->nodes[i];
        n.n.node_id = qv::get_ne64(g.data() + e);
        n.n.table_kind = type;
        // Each entry repeats the table's type, and one that disagrees refuses the whole table.
        if (r32(g, e + 12) != type) return 6;
        // 0 means the file gives no number; map_node_IDs then picks one.
        n.n.node_number = r16(g, e + 16);
        n.level = r16(g, e + 20);
        // Stays false unless the case for the type finds all its offsets good.
        bool sound = false;
        switch (type) {
            case TBL_MN:
                n.key_token = p.text(r32(g, e + 24));
                sound = n.key_token != nullptr &&
                        p.names(r32(g, e + 28), r16(g, e + 40), &n.names) &&
                        p.addresses(r32(g, e + 32), r16(g, e + 42), &n.addrs);
                n.seq = r32(g, e + 36);
                break;
            case TBL_MCP: {
                n.key_token = p.text(r32(g, e + 24));
                // An MCP entry names its text directly instead of through a list. It still goes
                // into `names`, so that the code after this can treat the three node types alike.
                const char* name = p.text(r32(g, e + 28));
                if (name != nullptr) n.names.push_back(name);
                sound = n.key_token != nullptr && name != nullptr &&
                        p.addresses(r32(g, e + 32), r16(g, e + 40), &n.addrs);
                n.seq = r32(g, e + 36);
                break;
            }
            case TBL_SRCN:
                // This type has no key token and no addresses. key_token stays null, so
                // mark_and_copy must leave these entries out of its token comparison.
                sound = p.names(r32(g, e + 24), r16(g, e + 32), &n.names);
                n.seq = r32(g, e + 28);
                break;
        }
        if (!sound) return 6;
        // Numbers the file gives must be unique and leave room for the
        // slot count (a u16).
        const uint16_t num = n.n.node_number;
        // Several entries may go without a number, but a given one may occur once: 3, 0, 0 passes
        // and 3, 0, 3 is refused with 7.
        if (num != 0) {
            if (num >= 0xffff) return 7;
            // Grown as needed: number 5 makes six elements, so that index 5 exists.
            if (numbered.size() <= num) numbered.resize(num + 1u, false);
            if (numbered[num]) return 7;
            numbered[num] = true;
        }
        n.n.status = 0;
    }
    // Done once the name vectors are complete, because push_back may move their storage. They must
    // not grow afterwards, or n.n.names would point at freed memory.
    for (TableNode& n : t->nodes) {
        n.n.names = n.names.data();
        n.n.name_count = static_cast<uint16_t>(n.names.size());
    }
    *out = std::move(t);
    return 0;
}

// `*out` is set only when the result is DCFG_OK; on any other result it keeps what it held.
int dcfg_cache_table(const char* path, uint32_t type, std::unique_ptr<NodeTable>* out) {
    // Opened for writing as well, because a write lock needs a writable descriptor. O_NOFOLLOW
    // refuses a link as the last part of the path, and O_NONBLOCK avoids waiting on a special
    // file, which the regular-file test below turns away.
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // A file that does not exist gets its own result, because start-up treats it as "no table yet"
    // and leaves the domain's mode on.
    if (fd < 0) return errno == ENOENT ? DCFG_MISSING : syscall_failed("open", errno, -1);
    struct stat st {};
    if (fstat(fd, &st) != 0) return syscall_failed("fstat", errno, fd);
    // An advisory lock on the first byte, shared with other programs that lock the same byte.
    // F_SETLK does not wait: when someone else holds it, the result is DCFG_BUSY and the caller
    // can ask again. Closing the file gives the lock up.
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 1;
    if (fcntl(fd, F_SETLK, &lk) != 0) {
        if (errno == EACCES || errno == EAGAIN) {
            close(fd);
            return DCFG_BUSY;
        }
        return syscall_failed("fcntl", errno, fd);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        log_rejected(1, path);
        return DCFG_REJECTED;
    }
    // An empty file gets DCFG_BAD without a logged rejection.
    if (st.st_size == 0) {
        close(fd);
        return DCFG_BAD;
    }
    // Tested before the buffer is allocated, so an absurd size costs no memory.
    if (st.st_size > 0x7fffffff) {
        close(fd);
        log_rejected(1, path);
        return DCFG_REJECTED;
    }
    std::vector<uint8_t> file(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // pread may return less than asked, so the loop goes on from `got`, and an interrupted call is
    // repeated. A return of 0 means the file became shorter after fstat; the buffer is then cut to
    // the bytes really read, and the parser compares the size word with that length.
    while (got < file.size()) {
        const ssize_t n = pread(fd, file.data() + got, file.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return syscall_failed("read", errno, fd);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // The rest works on the private copy, so the lock need not be held while parsing.
    close(fd);
    file.resize(got);
    const int reason = dcfg_parse_table(std::move(file), type, out);
    if (reason != 0) {
        log_rejected(reason, path);
        return DCFG_REJECTED;
    }
    return DCFG_OK;
}

// ---- numbering and indexes ----------------------------------------------------------------

TableNode* dcfg_node(int d, uint32_t n) {
    const DcfgDomain& D = dom(d);
    if (D.by_number == nullptr || n >= D.number_slots) return nullptr;
    // The cast holds because the DcfgNode is the first member of TableNode, which the header
    // asserts. Slot 0 is null, since no node is stored under number 0.
    return reinterpret_cast<TableNode*>(D.by_number[n]);
}

int dcfg_domain_of_token(uint32_t token) {
    // The DD bit is tested first and wins if both are set. 0x20000005 belongs to DOM_MN and
    // 0x00000005 to DOM_SR.
    return (token & 0x10000000u) ? DOM_DD : (token & 0x20000000u) ? DOM_MN : DOM_SR;
}

// Rebuilds the number slots and the node ID hash from the current table, then works out the
// daemon's own place in it. The previous table's entries must already be out of the hash, which
// clean_common sees to.
void map_node_IDs(int d) {
    DcfgDomain& D = dom(d);
    DomainTables& T = tabs(d);
    bool was_listed = false;
    if (d == DOM_DD) {
        // Remembered before the flag is cleared, so that cmdu_reg_to_new_nodes runs when the
        // daemon becomes listed and not again on each reload that still lists it.
        was_listed = (monitord_flags & kFlagLocalMN) != 0;
        monitord_flags &= ~kFlagLocalMN;
        D.local_node_num = 0;
        D.node_name = kUnknownNodeName;
        update_local_node_names(&D, kUnknownNodeName);
    }
    alloc_node_ID_hash_table();
    NodeTable* t = T.current.get();
    D.table_kind = t != nullptr ? t->type : 0;
    if (t == nullptr || t->nodes.empty()) {
        free_domain_arrays(d);
        D.node_count = 0;
        return;
    }
    uint32_t highest = 0;
    for (const TableNode& n : t->nodes) highest = std::max<uint32_t>(highest, n.n.node_number);
    // One more than the larger of the two, because slot 0 stays unused. Numbers 7 and 2 give 8
    // slots; numbers 3, 0, 0 give 4. This leaves at least as many usable slots as nodes, so the
    // second pass cannot run out.
    const uint32_t slots = std::max<uint32_t>(highest, static_cast<uint32_t>(t->nodes.size())) + 1;
    size_domain_arrays(d, slots);
    // Given numbers take their slots first. If free numbers were handed out in the same pass, one
    // could land on a number that a later entry brings along.
    for (TableNode& n : t->nodes) {
        if (n.n.node_number == 0) continue;
        MCD_ASSERT(D.by_number[n.n.node_number] == nullptr, n.n.node_number, d, "node number");
        D.by_number[n.n.node_number] = &n.n;
        node_ID_hash_insert(&n.n);
    }
    // Nodes without a number fill the gaps from 1 upwards: with 3, 0, 0 the last two become 1 and
    // 2. The number is written into the entry, from where mark_and_copy can carry it into the next
    // table.
    uint32_t next = 1;
    for (TableNode& n : t->nodes) {
        if (n.n.node_number != 0) continue;
        while (next < slots && D.by_number[next] != nullptr) ++next;
        MCD_ASSERT(next < slots, next, slots, "node slots");
        n.n.node_number = static_cast<uint16_t>(next);
        D.by_number[next] = &n.n;
        node_ID_hash_insert(&n.n);
    }
    D.node_count = static_cast<uint32_t>(t->nodes.size());
    // Looks for the daemon's own node ID, passed as its low and then its high 32 bits; null means
    // the table does not list this node.
    const DcfgNode* local = get_nodeID_info_from_ID(&D, static_cast<uint32_t>(node_ID),
                                                    static_cast<uint32_t>(node_ID >> 32));
    if (d == DOM_DD) {
        if (local != nullptr) {
            monitord_flags |= kFlagLocalMN;
            D.local_node_num = local->node_number;
            // In this domain the count covers the peers only: a table of 5 nodes that lists this
            // one gives 4.
            D.node_count -= 1;
            D.node_name = node_name_of(reinterpret_cast<const TableNode*>(local));
            update_local_node_names(&D, D.node_name);
            if (!was_listed) cmdu_reg_to_new_nodes(1, local->node_number);
        }
    } else if (d == DOM_SR) {
        // 65535 means "not in the table" and cannot clash with a real number, as those end at
        // 65534. D.local_node_num uses 0 for the same case.
        node_number_SR = local != nullptr ? local->node_number : 65535;
        std::snprintf(str_node_number_SR, sizeof str_node_number_SR, "%d", node_number_SR);
        D.local_node_num = local != nullptr ? local->node_number : 0;
        D.node_name = local != nullptr ? node_name_of(reinterpret_cast<const TableNode*>(local))
                                       : kUnknownNodeName;
        update_local_node_names(&D, D.node_name);
        // One more than the number of nodes, held within 16 bits: 3 nodes give 4.
        hop_count_SR = t->nodes.size() > 65534 ? 65535 : static_cast<uint16_t>(t->nodes.size() + 1);
    } else {
        update_local_node_names(&D, kUnknownNodeName);
    }
    if (MCD_TRC_ON(TRC_DCFG, 3)) dump_cached_tables();
}

// Enters each node name with a pointer to its node. The blocks point at the texts and entries of
// the current table, so D.names has to be cleaned before that table goes.
void map_node_names(int d) {
    DcfgDomain& D = dom(d);
    NodeTable* t = tabs(d).current.get();
    if (t == nullptr) return;
    MCD_ASSERT(t->type == TBL_MN || t->type == TBL_SRCN, t->type, d, "name table type");
    NodeNameBlock* spare = nullptr;
    for (TableNode& n : t->nodes) {
        for (const char* name : n.names) {
            // A block the tree did not take, because the name was already there, is used again for
            // the next name; one left over at the end goes back to the pool.
            if (spare == nullptr) spare = static_cast<NodeNameBlock*>(alloc_element(POOL_NNB));
            spare->name = const_cast<char*>(name);
            spare->w = reinterpret_cast<uintptr_t>(&n.n);
            void* k = spare;
            // The first entry with a name keeps it.
            if (rst_insert(&D.names, &k) == 1) spare = nullptr;
        }
    }
    if (spare != nullptr) free_element(POOL_NNB, spare);
}

namespace {

// Looks the name up with a key block on the stack; on a hit rst_find makes `k` point at the stored
// block. Null is an ordinary result, as a group may name a node the table does not list.
DcfgNode* resolve_member(int d, const char* name) {
    NodeNameBlock key{const_cast<char*>(name), 0};
    void* k = &key;
    if (rst_find(&dom(d).names, &k) != 1) return nullptr;
    return reinterpret_cast<DcfgNode*>(static_cast<NodeNameBlock*>(k)->w);
}

}  // namespace

void map_node_group_names(int d) {
    DcfgDomain& D = dom(d);
    NodeTable* t = tabs(d).group.get();
    if (t == nullptr) return;
    for (const TableGroup& g : t->groups) {
        const size_t n = g.members.size();
        // One block: the record, its members' nodes, then their names.
        auto* r = static_cast<DcfgNodeGroup*>(monitord_malloc_clear(
            sizeof(DcfgNodeGroup) + n * (sizeof(DcfgNode*) + sizeof(const char*))));
        r->link = nullptr;
        r->name = g.name;
        r->count = static_cast<uint32_t>(n);
        r->members = reinterpret_cast<DcfgNode**>(r + 1);
        // The names start right after the n node pointers. remap_node_group_names computes the
        // same place from r->count, so the two must agree.
        auto** names = reinterpret_cast<const char**>(static_cast<void*>(r->members + n));
        MCD_TRACE(TRC_DCFG, 3, "Node Group Name: %s\n", g.name);
        for (size_t i = 0; i < n; ++i) {
            // The name is kept beside the resolved node because the node pointer goes stale when
            // the node table is replaced, and the name is what it is found by again.
            names[i] = g.members[i];
            r->members[i] = resolve_member(d, g.members[i]);
            MCD_TRACE(TRC_DCFG, 3, "\tNode Name: %s  Node ID 0x%016llx", g.members[i],
                      static_cast<unsigned long long>(
                          r->members[i] != nullptr ? r->members[i]->node_id : 0));
        }
        void* k = r;
        if (rst_insert(&D.groups, &k) != 1) monitord_free(r);  // the first group keeps the name
    }
}

// To be run after map_node_names, since the lookups go through D.names. A member whose node is
// gone becomes null, and one that was null gets its node once the new table lists it.
void remap_node_group_names(int d) {
    DcfgDomain& D = dom(d);
    void** all = nullptr;
    uint32_t count = 0;
    rst_array(&D.groups, &all, &count);
    for (uint32_t i = 0; i < count; ++i) {
        auto* r = static_cast<DcfgNodeGroup*>(all[i]);
        auto** names = reinterpret_cast<const char**>(static_cast<void*>(r->members + r->count));
        for (uint32_t m = 0; m < r->count; ++m) r->members[m] = resolve_member(d, names[m]);
    }
    // Frees the array rst_array filled in; the records it pointed to stay in the tree.
    monitord_free(all);
}

// ---- replacement ---------------------------------------------------------------------------

namespace {

// Carries what the daemon owns from the current entries into the pending
// ones: matched the nodes in both, changed those with a newer sequence.
void mark_and_copy(int d, int* matched, int* changed) {
    DomainTables& T = tabs(d);
    *matched = 0;
    *changed = 0;
    // -1 equals no table size, so callers take their "nodes are missing" path even when the
    // current table is empty too.
    if (T.pending->nodes.empty()) {
        *matched = -1;
        return;
    }
    std::unordered_map<uint64_t, TableNode*> old;
    // emplace keeps the first entry should a node ID occur twice.
    for (TableNode& n : T.current->nodes) old.emplace(n.n.node_id, &n);
    const bool srcn = T.current->type == TBL_SRCN;
    for (TableNode& n : T.pending->nodes) {
        auto it = old.find(n.n.node_id);
        if (it == old.end()) continue;
        TableNode& o = *it->second;
        // MN and MCP nodes keep the number they had, whatever the new file says; SRCN nodes take
        // theirs from the new file.
        if (!srcn) n.n.node_number = o.n.node_number;
        // Status and level are carried over, since a freshly parsed entry has status 0 and a node
        // that is up would otherwise look down after the replacement.
        n.n.status = o.n.status;
        n.level = o.level;
        ++*matched;
        // Current entries left without this mark are the ones the new table drops.
        o.flags |= kEntryInNew;
        if (srcn) continue;
        // Only a higher sequence counts as a change: 4 to 5 does, 5 to 5 or 5 to 4 does not. The
        // key tokens are compared in that case alone.
        if (o.seq < n.seq) {
            o.flags |= kEntryChanged;
            n.flags |= kEntryChanged;
            ++*changed;
            if (std::strcmp(o.key_token, n.key_token) != 0) n.flags |= kEntryKeyChanged;
        }
    }
}

// The names and the hash are emptied while the old entries still exist, because both point into
// them; the move then frees the old table and leaves `pending` null. by_number keeps the old
// addresses until map_node_IDs runs, so no lookup by number may come in between.
void clean_common(int d) {
    DcfgDomain& D = dom(d);
    DomainTables& T = tabs(d);
    rst_clean(&D.names);
    for (TableNode& n : T.current->nodes) node_ID_hash_remove(&n.n);
    T.current = std::move(T.pending);
}

int clean_dd_domain() {
    DomainTables& T = tabs(DOM_DD);
    int matched, changed;
    mark_and_copy(DOM_DD, &matched, &changed);
    // Added nodes alone do not count: with 4 current nodes all found among 5 new ones and none
    // changed, the addresses stay. The call comes before clean_common, while the old entries and
    // their flags still exist.
    if (static_cast<int>(T.current->nodes.size()) != matched || changed != 0)
        pci_rm_DM_nodes_addrs(DOM_DD);
    clean_common(DOM_DD);
    return DCFG_OK;
}

int clean_mn_domain() {
    DomainTables& T = tabs(DOM_MN);
    int matched, changed;
    mark_and_copy(DOM_MN, &matched, &changed);
    if (static_cast<int>(T.current->nodes.size()) != matched) pci_rm_DM_nodes_addrs(DOM_MN);
    clean_common(DOM_MN);
    return DCFG_OK;
}

int clean_sr_domain() {
    DomainTables& T = tabs(DOM_SR);
    int matched, changed;
    mark_and_copy(DOM_SR, &matched, &changed);
    if (static_cast<int>(T.current->nodes.size()) != matched) {
        // The whole table is searched for a vanishing node that is up or awaiting recovery before
        // anything is undone. If there is one, the marks are taken off again, so that a later
        // attempt starts clean, the new table is dropped and the current one stays in use.
        for (const TableNode& n : T.current->nodes)
            if (!(n.flags & kEntryInNew) && (n.n.status & (kNodeUp | kNodeRecoveryPending))) {
                for (TableNode& o : T.current->nodes) o.flags &= ~kEntryInNew;
                T.pending.reset();
                return DCFG_BUSY;
            }
        // Reached when each vanishing node is down. Their numbers are needed here, so this comes
        // before clean_common frees the entries.
        for (TableNode& n : T.current->nodes) {
            if (n.flags & kEntryInNew) {
                n.flags &= ~kEntryInNew;
                continue;
            }
            if (monitord_flags & kFlagCdbLoaded)
                remove_node_from_class_nlm(0, mccdb::kNoClass, n.n.node_number);
            reg_remove_node_rh_from_event_rsrc_list(DOM_SR, n.n.node_number);
        }
        mcp_complete_response_queue();
    }
    clean_common(DOM_SR);
    return DCFG_OK;
}

// The group records point at names in the old group table, so they go before it is replaced. The
// caller builds the new records.
void clean_node_group_names() {
    DomainTables& T = tabs(DOM_DD);
    rst_clean(&dom(DOM_DD).groups);
    T.group = std::move(T.pending_group);
}

// Reads `base`.`suffix` into the free place of `cur`/`pend`.
int read_new(const std::string& base, const char* suffix, uint32_t type,
             std::unique_ptr<NodeTable>& cur, std::unique_ptr<NodeTable>& pend, std::string* path) {
    // The suffix becomes part of a file name, so it is checked before the path is put together.
    if (!dcfg_suffix_ok(suffix)) return DCFG_BAD;
    *path = base + "." + suffix;
    // The first table goes straight to `cur`. Later ones go to `pend`, and a filled `pend` tells
    // the caller that there is an old table to clean up. Callers make sure beforehand that one of
    // the two is free.
    return dcfg_cache_table(path->c_str(), type, cur ? &pend : &cur);
}

int rename_into_place(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        MCD_LOG_ERR(MSG_SYSCALL, "rename", err, std::strerror(err));
        return DCFG_SYSCALL;
    }
    return DCFG_OK;
}

std::string srcn_path() {
    char p[256];
    std::snprintf(p, sizeof p, kSrcnPath, cluster_id);
    return p;
}

// Codes 0 to 3 load a new node, group, control point or cluster node table: read it, swap it in,
// rename its file and rebuild the indexes. Codes 4 and 5 turn the DD mode on and off, and 8 sets
// the heartbeat tuning; other codes give DCFG_BAD.
int request(int code, const char* text) {
    DomainTables& DD = tabs(DOM_DD);
    std::string path;
    int rc;
    switch (code) {
        case 0: {
            if (!(monitord_flags & kFlagDD)) return DCFG_NOT_DD;
            if (DD.current && DD.pending) return DCFG_BUSY;
            if ((rc = read_new(kMnPath, text, TBL_MN, DD.current, DD.pending, &path)) != 0)
                return rc;
            if (DD.pending) clean_dd_domain();
            // The new table is already in use here, so a failed rename does not stop the steps
            // below; it is reported through rc at the end.
            rc = rename_into_place(path, kMnPath);
            // The order is fixed: the name blocks refer to the entries of the new table, and the
            // groups find their members through those names.
            map_node_IDs(DOM_DD);
            map_node_names(DOM_DD);
            remap_node_group_names(DOM_DD);
            pci_init_prm_DM();
            cmdu_redo_reg_select();
            return rc;
        }
        case 1: {
            if (!(monitord_flags & kFlagDD)) return DCFG_NOT_DD;
            if (DD.group && DD.pending_group) return DCFG_BUSY;
            if ((rc = read_new(kNgnPath, text, TBL_NGN, DD.group, DD.pending_group, &path)) != 0)
                return rc;
            if (DD.pending_group) clean_node_group_names();
            rc = rename_into_place(path, kNgnPath);
            map_node_group_names(DOM_DD);
            cmdu_redo_reg_select();
            return rc;
        }
        case 2: {
            DomainTables& MN = tabs(DOM_MN);
            if (MN.current && MN.pending) return DCFG_BUSY;
            rc = read_new(kMcpPath, text, TBL_MCP, MN.current, MN.pending, &path);
            if (rc == DCFG_OK) {
                if (MN.pending) clean_mn_domain();
                rc = rename_into_place(path, kMcpPath);
                map_node_IDs(DOM_MN);
                pci_init_prm_DM();
            }
            // Reached after a failed read as well, so the mode follows the table actually held: on
            // while it has nodes, off when there is none or it is empty.
            if (MN.current && !MN.current->nodes.empty()) {
                monitord_flags |= kFlagMN;
            } else {
                monitord_flags &= ~kFlagMN;
            }
            return rc;
        }
        case 3: {
            DomainTables& SR = tabs(DOM_SR);
            if (SR.current && SR.pending) return DCFG_BUSY;
            const std::string base = srcn_path();
            if ((rc = read_new(base, text, TBL_SRCN, SR.current, SR.pending, &path)) != 0)
                return rc;
            // A refusal returns before the rename, so the file keeps its suffix and the same
            // request can be made again later.
            if (SR.pending && (rc = clean_sr_domain()) != DCFG_OK) return rc;
            rc = rename_into_place(path, base);
            map_node_IDs(DOM_SR);
            map_node_names(DOM_SR);
            if (monitord_flags & kFlagCdbLoaded) assign_nodes_to_nlms(&dom(DOM_SR));
            cci_check_sessions();
            cmdu_redo_reg_select();
            return rc;
        }
        case 4:
            monitord_flags |= kFlagDD;
            cci_check_sessions();
            return DCFG_OK;
        case 5:
            if (!(monitord_flags & kFlagDD)) return DCFG_NOT_DD;
            // The mode can be turned off only while no nodes are mapped and no groups are loaded.
            if (dom(DOM_DD).slot_count != 0 || (DD.group && !DD.group->groups.empty()))
                return DCFG_BUSY;
            monitord_flags &= ~kFlagDD;
            cci_check_sessions();
            return DCFG_OK;
        case 8: {
            uint16_t f, s;
            if (!dcfg_parse_tuning(text, &f, &s)) return DCFG_BAD;
            pci_set_DM_HB_tuning_parms(f, s);
            return DCFG_OK;
        }
    }
    return DCFG_BAD;
}

}  // namespace

bool dcfg_suffix_ok(const char* s) {
    if (s == nullptr || *s == '\0') return false;
    // Looks at 33 bytes at most, so a longer text shows up as 33 and is refused before strchr and
    // strstr scan it. "new.1" passes; "a/b" and "a..b" do not.
    const size_t n = strnlen(s, kMaxSuffix + 1);
    return n <= kMaxSuffix && std::strchr(s, '/') == nullptr && std::strstr(s, "..") == nullptr;
}

bool dcfg_parse_tuning(const char* text, uint16_t* frequency, uint16_t* sensitivity) {
    if (text == nullptr) return false;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr || colon == text || colon[1] == '\0') return false;
    // The frequency must be plain digits, because strtoul by itself would also take leading blanks
    // and a sign.
    for (const char* c = text; c < colon; ++c)
        if (*c < '0' || *c > '9') return false;
    if (colon[1] == '-' || colon[1] == '+' || colon[1] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long f = std::strtoul(text, &end, 10);
    if (end != colon || errno != 0 || f > 0xffff) return false;
    // Base 0 accepts hex and octal for the sensitivity, while the frequency is decimal: "10:0x10"
    // gives 10 and 16, and "010:010" gives 10 and 8. The outputs are written only once both
    // numbers have passed.
    const unsigned long s = std::strtoul(colon + 1, &end, 0);
    if (*end != '\0' || errno != 0 || s > 0xffff) return false;
    *frequency = static_cast<uint16_t>(f);
    *sensitivity = static_cast<uint16_t>(s);
    return true;
}

int dcfg_request(int code, int, const char* text) {
    // Taken before the request runs, so that the status is sent for a real change; code 4 with the
    // DD mode already on sends none.
    const uint32_t before = monitord_flags;
    const int rc = request(code, text);
    MCD_TRACE(TRC_DCFG, 1, "dcfg: request %d \"%s\": %d\n", code, text != nullptr ? text : "", rc);
    mode_changed(before);
    return rc;
}

// ---- start-up ------------------------------------------------------------------------------

void dcfg_init_sr_domain() {
    DomainTables& T = tabs(DOM_SR);
    MCD_ASSERT(!T.current, 0, 0, "SR table present");
    const int rc = dcfg_cache_table(srcn_path().c_str(), TBL_SRCN, &T.current);
    if (rc == DCFG_OK) {
        map_node_IDs(DOM_SR);
        map_node_names(DOM_SR);
    } else if (rc != DCFG_MISSING) {
        // A file that was there but could not be used turns the mode off; a missing one leaves it
        // on with no nodes, and request 3 can bring the first table.
        monitord_flags &= ~kFlagSR;
    }
}

void dcfg_init_dd_domain() {
    DomainTables& T = tabs(DOM_DD);
    const int rc = dcfg_cache_table(kMnPath, TBL_MN, &T.current);
    if (rc == DCFG_OK) {
        map_node_IDs(DOM_DD);
        map_node_names(DOM_DD);
        // Read only after the node names are in, since the members are found through them. A group
        // table that fails to load leaves the DD mode as it is.
        if (dcfg_cache_table(kNgnPath, TBL_NGN, &T.group) == DCFG_OK) map_node_group_names(DOM_DD);
    } else if (rc != DCFG_MISSING) {
        monitord_flags &= ~kFlagDD;
    }
}

void dcfg_init_mn_domain() {
    DomainTables& T = tabs(DOM_MN);
    // Unlike the other two domains, this mode starts off and comes on only with a table that has
    // nodes, so a missing file leaves it off.
    monitord_flags &= ~kFlagMN;
    if (dcfg_cache_table(kMcpPath, TBL_MCP, &T.current) == DCFG_OK) {
        map_node_IDs(DOM_MN);
        if (!T.current->nodes.empty()) monitord_flags |= kFlagMN;
    }
}

void dcfg_reset() {
    for (int d = 0; d < DOM_COUNT; ++d) {
        DomainTables& T = tabs(d);
        // The names, groups and hash entries point into the tables, so they are emptied before the
        // tables are released.
        rst_clean(&dom(d).names);
        rst_clean(&dom(d).groups);
        if (T.current)
            for (TableNode& n : T.current->nodes) node_ID_hash_remove(&n.n);
        T.current.reset();
        T.pending.reset();
        T.group.reset();
        T.pending_group.reset();
        free_domain_arrays(d);
        dom(d).table_kind = 0;
        dom(d).node_count = 0;
        dom(d).local_node_num = 0;
    }
}

// ---- status and dump ----------------------------------------------------------------------

std::vector<std::string> dcfg_domain_status_lines() {
    static const struct {
        uint32_t flag;
        int msg;
    } heads[DOM_COUNT] = {{kFlagSR, 163}, {kFlagDD, 164}, {kFlagMN, 165}};
    std::vector<std::string> lines;
    for (int d = 0; d < DOM_COUNT; ++d) {
        if (!(monitord_flags & heads[d].flag)) continue;
        char text[256];
        cat_get_infomsg(text, sizeof text, heads[d].msg);
        lines.push_back(std::string(text) + "\n");
        const DcfgDomain& D = dom(d);
        // The number of this node in the domain. An unlisted node has 65535 in DOM_SR, which no
        // slot reaches, and 0 elsewhere, so every node is then shown as a peer.
        const uint32_t local = d == DOM_SR   ? static_cast<uint32_t>(node_number_SR)
                               : d == DOM_DD ? D.local_node_num
                                             : 0;
        for (uint32_t n = 1; n < D.number_slots; ++n) {
            const TableNode* e = dcfg_node(d, n);
            if (e == nullptr || e->n.node_number == 0) continue;
            char a = 'S', b = 'S';
            if (local == 0 || n != local) {
                const bool lower = (e->n.status & kNodeBackLevel) != 0;
                a = (e->n.status & kNodeUp) ? 'I' : 'O';
                b = (n < tabs(d).conns.size() && tabs(d).conns[n] != nullptr) ? 'R' : 'A';
                if (lower) {
                    a = static_cast<char>(a - 'A' + 'a');
                    b = static_cast<char>(b - 'A' + 'a');
                }
            }
            std::snprintf(text, sizeof text, "  %c %c  0x%016llx  %04d  %s\n", a, b,
                          static_cast<unsigned long long>(e->n.node_id),
                          static_cast<int>(e->n.node_number), node_name_of(e));
            lines.push_back(text);
        }
    }
    return lines;
}

void dcfg_print_domain_status() {
    // Passed as an argument and not as the format, so a '%' in a node name prints as it is.
    for (const std::string& l : dcfg_domain_status_lines()) dae_inform_printf("%s", l.c_str());
}

// One cached table as its anchor, its kind and one block per entry.  The
// areas are where the copy of the file holds them; addresses are printed
// whole (at least eight digits).
void dump_cached_table(const NodeTable* t) {
    const std::vector<uint8_t>& f = t->file;
    // Turns a header offset into the address of that area in the table's copy; a table without a
    // full header gives 0 and is not read.
    const auto area = [&](uint64_t at) -> uintptr_t {
        return f.size() >= kTableHeaderSize ? reinterpret_cast<uintptr_t>(f.data() + r32(f, at))
                                            : 0;
    };
    tr_record_printf_1(kTraceComponent,
                       "Configuration Table Anchor  cfgtp = 0x%08" PRIxPTR
                       "\n\ttable type = %d  seq_no = %d  size = %d  count = %d\n"
                       "\tbase=0x%08" PRIxPTR "  nptrs=0x%08" PRIxPTR "  IPaddrs=0x%08" PRIxPTR
                       "  strings=0x%08" PRIxPTR "\n",
                       reinterpret_cast<uintptr_t>(t), static_cast<int>(t->type),
                       static_cast<int>(t->seq), static_cast<int>(f.size()),
                       static_cast<int>(t->count()), area(20), area(32), area(44), area(56));
    static const char* const kinds[] = {"", "Managed Node Table\n", "Node Group Name Table\n",
                                        "Management Control Point Table\n",
                                        "Shared Resource Cluster Node Table\n"};
    if (t->type >= 1 && t->type <= 4) tr_record_printf_1(kTraceComponent, "%s", kinds[t->type]);
    // Collects one entry's text, so that each entry goes out as a single trace record however many
    // names it has.
    std::string block;
    const auto line = [&block](const char* text) {
        block += "\t\t";
        block += text;
        block += '\n';
    };
    for (const TableGroup& g : t->groups) {
        char text[160];
        std::snprintf(text, sizeof text, "\tnode group = %s  seq_no = %u  members = %zu\n", g.name,
                      g.seq, g.members.size());
        block = text;
        for (const char* m : g.members) line(m);
        tr_record_printf_1(kTraceComponent, "%s", block.c_str());
    }
    for (const TableNode& n : t->nodes) {
        char text[240];
        std::snprintf(text, sizeof text,
                      "\tnode_id = 0x%016llx  table type = %u  seq_no = %u  flags = 0x%04x\n"
                      "\tnode number = %u  status = 0x%04x  function level = %u\n",
                      static_cast<unsigned long long>(n.n.node_id), n.n.table_kind, n.seq, n.flags,
                      n.n.node_number, n.n.status, n.level);
        block = text;
        if (n.key_token != nullptr) {
            block += "\tkey token = ";
            block += n.key_token;
            block += '\n';
        }
        block += "\tnode names:\n";
        for (const char* name : n.names) line(name);
        block += "\tIP addresses:\n";
        for (uint32_t a : n.addrs) {
            char dotted[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &a, dotted, sizeof dotted);
            line(dotted);
        }
        tr_record_printf_1(kTraceComponent, "%s", block.c_str());
    }
}

void dump_cached_tables() {
    // Walks the tables in use, nodes and then groups for each domain; pending ones are not
    // written.
    for (int d = 0; d < DOM_COUNT; ++d)
        for (const NodeTable* t : {tabs(d).current.get(), tabs(d).group.get()})
            if (t != nullptr) dump_cached_table(t);
}
