// The table handle: start, binding with the load of the current table,
// entries of the four kinds, refresh, dump and free.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "dil_int.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_info.h"
#include "qv/coding.h"

using namespace dil;

namespace {

constexpr const char* kUnitInit = "viz/dapi/di_init_table";
constexpr const char* kUnitCache = "viz/dapi/di_cache";
constexpr const char* kUnitEntry = "viz/dapi/di_table_entry";
constexpr const char* kUnitRefresh = "viz/dapi/di_refresh_table";
constexpr const char* kUnitFree = "viz/dapi/di_free_table";

// Where each field of an entry lies; -1 when the kind has none.
struct Layout {
    // Byte offsets within one entry of size bytes. An id or group, where the kind has one, must
    // lie at offset 0: id_of and group_of read the key straight from the start of the entry
    // without asking the layout. The two count fields, flag and number are accessed as 16 bits or
    // less, the offsets of texts and lists as 32 bits.
    uint32_t size;
    int id, kind, token, mn_name, group, names, name_count, addrs, addr_count, seq, flag, number;
};

struct KindInfo {
    const char* path;  // "%s" is the cluster id
    uint32_t magic;
    uint16_t code;
    Layout layout;
};

// Indexed by Kind, so the rows must keep its numeric order; the first row is an empty filler. In
// the row for kMN, for instance, an entry takes 48 bytes, its list of names is found through the
// offset stored at byte 28, and the length of that list is stored at byte 40. These numbers are
// the format on disk, so changing one makes existing files unreadable.
constexpr KindInfo kKinds[] = {
    {},
    {"/var/qv/cfg/qvrmc.mntbl", 0x4D4E3031, 0, {48, 0, 12, 24, -1, -1, 28, 40, 32, 42, 36, 44, -1}},
    {"/var/qv/cfg/qvrmc.ngntbl", 0x4E474E31, 1, {16, -1, -1, -1, -1, 0, 4, 12, -1, -1, 8, 14, -1}},
    {"/var/qv/cfg/qvrmc.mcptbl",
     0x4D435031,
     2,
     {44, 0, 12, 24, 28, -1, -1, -1, 32, 40, 36, 42, -1}},
    {"/var/qv/%s/cfg/qvrmc.srcntbl",
     0x53524E31,
     3,
     {36, 0, 12, -1, -1, -1, 24, 32, -1, -1, 28, 34, 16}},
};

const Layout& layout_of(const dil_table* h) { return kKinds[h->kind].layout; }

// Header fields (byte offsets).
enum : size_t {
    // Sixteen words of four bytes. header() fills them from an array in exactly this order, and
    // check_file reads them by these offsets, so the two have to change together.
    kTotal = 0,
    kCheck = 4,
    kSeq = 8,
    kKindF = 12,
    kMagicF = 16,
    kEntOff = 20,
    kEntLen = 24,
    kEntCnt = 28,
    kNamOff = 32,
    kNamLen = 36,
    kNamCnt = 40,
    kAdrOff = 44,
    kAdrLen = 48,
    kAdrCnt = 52,
    kStrOff = 56,
    kStrLen = 60,
};

// Guards g_anchor and the taking and dropping of the busy flag. The tables themselves are worked
// on without the lock, under the protection of that flag.
std::mutex g_mutex;
// The one open handle of the process, or null. A handle passed in is compared with it before it is
// dereferenced.
dil_table* g_anchor = nullptr;

// ---- reading fields of an entry in an area ----

uint32_t u32(const std::vector<uint8_t>& v, size_t at) { return qv::get_ne32(&v[at]); }
uint16_t u16(const std::vector<uint8_t>& v, size_t at) { return qv::get_ne16(&v[at]); }
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { qv::put_ne32(&v[at], x); }
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { qv::put_ne16(&v[at], x); }

size_t entry_at(const Layout& l, uint32_t index) { return (size_t)index * l.size; }

// Texts are kept as offsets because the string area moves when it grows. The pointer returned here
// is good only until the next add_text on the same area.
const char* text_at(const Areas& a, uint32_t off) {
    return reinterpret_cast<const char*>(a.strings.data()) + off;
}

// The key a tree node stands for.
uint64_t id_of(const KeyRef* k) { return qv::get_ne64(&k->table->entries[k->offset]); }
// Goes through two steps: the node's offset leads to the entry, whose first word is the offset of
// the name in the string area.
const char* group_of(const KeyRef* k) {
    return text_at(*k->table, u32(k->table->entries, k->offset));
}
// For the token and name trees the node's offset points directly into the string area, not at an
// entry.
const char* text_of(const KeyRef* k) { return text_at(*k->table, k->offset); }
// Addresses are stored in network order and turned to host order here, so that the tree sorts them
// by numeric value.
uint32_t addr_of(const KeyRef* k) { return ntohl(u32(k->table->addrs, k->offset)); }

// Compares instead of subtracting, since a difference of two 64-bit ids does not fit the int
// result.
int cmp_ids(const void* a, const void* b) {
    uint64_t x = id_of(static_cast<const KeyRef*>(a)), y = id_of(static_cast<const KeyRef*>(b));
    return x < y ? -1 : x > y;
}
int cmp_groups(const void* a, const void* b) {
    return std::strcmp(group_of(static_cast<const KeyRef*>(a)),
                       group_of(static_cast<const KeyRef*>(b)));
}
int cmp_texts(const void* a, const void* b) {
    return std::strcmp(text_of(static_cast<const KeyRef*>(a)),
                       text_of(static_cast<const KeyRef*>(b)));
}
int cmp_addrs(const void* a, const void* b) {
    uint32_t x = addr_of(static_cast<const KeyRef*>(a)), y = addr_of(static_cast<const KeyRef*>(b));
    return x < y ? -1 : x > y;
}
// The trees own their nodes; rst_clean hands each one to this function when the handle is freed.
void free_ref(void* e) { delete static_cast<KeyRef*>(e); }

// Indexed by Tree, so the order must match that enumeration. Tokens and names share one comparison
// but live in separate trees, so a token may equal a node name.
rst_compare_t* const kCompare[kTrees] = {cmp_ids, cmp_groups, cmp_addrs, cmp_texts, cmp_texts};

// ---- growing the new table's areas ----

uint32_t add_text(Areas& a, const char* s) {
    // The terminator is stored too, since readers treat the offset as a C string. Capacity grows
    // by at least 4096 bytes at a time: the first text, say 6 bytes long, reserves 4096, and
    // further texts fit without moving the area. The source must not lie in the same area, as
    // reserve could move it away.
    const size_t n = std::strlen(s) + 1;
    const size_t at = a.strings.size();
    if (a.strings.capacity() < at + n) a.strings.reserve(std::max(at + n, at + 4096));
    a.strings.insert(a.strings.end(), s, s + n);
    return (uint32_t)at;
}

void pad_strings(Areas& a) {
    while (a.strings.size() % 4 != 0) a.strings.push_back(0);
}

// Appends zeroed words and returns where they start. Because the area grows by whole words, the
// offset is a multiple of 4, as check_entries demands. Zero words give the current end of the
// area, a valid offset for an empty list. Three words in an empty area return 0, set the size to
// 12 and reserve 64 bytes.
uint32_t add_words(std::vector<uint8_t>& area, size_t words) {
    const size_t at = area.size();
    if (area.capacity() < at + words * 4) area.reserve(std::max(at + words * 4, at + 64));
    area.resize(at + words * 4, 0);
    return (uint32_t)at;
}

// Returns the index of a zeroed entry. The count goes up only after the resize has succeeded, so
// the count and the bytes stay in step when memory runs out.
uint32_t add_entry(Areas& a, const Layout& l) {
    const size_t at = a.entries.size();
    if (a.entries.capacity() < at + l.size) a.entries.reserve(at + 16 * (size_t)l.size);
    a.entries.resize(at + l.size, 0);
    return a.count++;
}

// ---- the trees ----

enum class Put { kInserted, kRepointed, kDuplicate, kNoMemory };

// Puts a key of the new table into a tree under the duplicate rule; for a
// key of the current table that it takes over, *taken is that entry.
Put put_key(dil_table* h, Tree t, Areas* table, uint32_t offset, int32_t tag, uint32_t entry,
            int64_t* taken) {
    // rst_insert answers 1 when it took the node and 0 when an equal key exists, which it then
    // returns through e. In every case but the first the new node is still ours and has to be
    // deleted.
    KeyRef* ref = new (std::nothrow) KeyRef{table, offset, tag, entry};
    if (ref == nullptr) return Put::kNoMemory;
    void* e = ref;
    const int rc = rst_insert(&h->trees[t], &e);
    if (rc == 1) return Put::kInserted;
    delete ref;
    if (rc != 0) return Put::kNoMemory;
    KeyRef* old = static_cast<KeyRef*>(e);
    const bool old_new = old->table == &h->fresh;
    // Tag -1 marks a key that must be unique in the whole table. It is a duplicate if the new
    // table already has it, or if entries are being added to the current one; in the other modes a
    // key of the current table is taken over.
    if (old->tag == -1) {
        if (old_new || h->operation == DI_TABLE_OP_ADD) return Put::kDuplicate;
    } else if (old_new && old->tag == tag) {
        return Put::kDuplicate;
    }
    // Must happen before the node is repointed, because old->entry is still the index in the
    // current table here.
    if (taken != nullptr && !old_new) *taken = old->entry;
    // The node is changed in place, which the tree allows because the old and new keys compare
    // equal. From now on it belongs to the new table, and copy_current relies on that to see which
    // keys were taken.
    old->table = table;
    old->offset = offset;
    old->entry = entry;
    // Group names carry their list's offset as the tag, so only a repeat within one list is
    // refused. With list 0 holding n1 and list 8 also naming n1, the node's tag moves from 0 to 8;
    // a second n1 in list 8 then meets its own tag and is a duplicate.
    if (old->tag != -1) old->tag = tag;
    return Put::kRepointed;
}

// A key of the current table at loading: 0, or 1 when the table already
// holds it (damage), -1 when memory runs out.
int index_current(dil_table* h, Tree t, uint32_t offset, int32_t tag, uint32_t entry) {
    KeyRef* ref = new (std::nothrow) KeyRef{&h->cur, offset, tag, entry};
    if (ref == nullptr) return -1;
    void* e = ref;
    const int rc = rst_insert(&h->trees[t], &e);
    if (rc == 1) return 0;
    delete ref;
    if (rc != 0) return -1;
    const KeyRef* old = static_cast<const KeyRef*>(e);
    // For an untagged key, being present already is damage. A group's name found under another
    // list's tag is fine, and the first node stays as it is.
    return (tag == -1 || old->tag == tag) ? 1 : 0;
}

// The tree node of a key, or null.
const KeyRef* find_key(const dil_table* h, Tree t, const KeyRef& probe) {
    // The probe is only compared, not stored, so dropping const does no harm. Its table pointer
    // must be set, since the comparisons read the key through it. On success e points to the
    // tree's own node.
    void* e = const_cast<KeyRef*>(&probe);
    return rst_find(&h->trees[t], &e) == 1 ? static_cast<const KeyRef*>(e) : nullptr;
}

// ---- entering and leaving a call ----

int enter(dil_table* h) {
    // The handle is compared with the anchor before its magic is read, so a freed handle is not
    // dereferenced. A second thread gets DI_EBUSY at once instead of waiting out another call's
    // file work. When this fails the flag was not taken by this call, so the caller must return
    // without calling leave.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (h == nullptr || h != g_anchor || h->magic != kHandleMagic) return set_error(DI_EBADHANDLE);
    if (h->flags & kBusy) return set_error(DI_EBUSY);
    h->flags |= kBusy;
    return 0;
}

int leave(dil_table* h, int rc) {
    // Gives the handle back after failures too, or it could not even be freed. On success the
    // error object is cleared; on failure it keeps the details set where the error arose.
    std::lock_guard<std::mutex> lock(g_mutex);
    h->flags &= ~(uint32_t)kBusy;
    if (rc == 0) cu_set_no_error_1();
    return rc;
}

int fail(dil_table* h, int rc) {
    // The mark stays for the life of the handle: entry, null, refresh and dump calls then end with
    // DI_EUNUSABLE, and freeing is all that remains. The code is passed through so that callers
    // can return it directly.
    h->flags |= kUnusable;
    return rc;
}

bool writes(const dil_table* h) {
    return h->operation == DI_TABLE_OP_REPLACE || h->operation == DI_TABLE_OP_ADD ||
           h->operation == DI_TABLE_OP_DELETE || h->operation == DI_TABLE_OP_CHANGE;
}

// ---- binding and loading ----

// Checks a table file's layout: 0, or the damage code.
int check_file(const std::vector<uint8_t>& f, Kind kind) {
    const size_t size = f.size();
    // Comes first because it makes the later reads possible: the header is there in full, and the
    // size is a multiple of 4, so the checksum loop ends exactly at the end.
    if (size < kHeaderSize || size % 4 != 0 || u32(f, kTotal) != size) return 1;
    // The checksum is the exclusive or of all words except the one that holds it. The total starts
    // it off and the loop goes on at byte 8, skipping byte 4; header() computes it in the same
    // way.
    uint32_t check = u32(f, kTotal);
    for (size_t at = 8; at < size; at += 4) check ^= u32(f, at);
    if (check != u32(f, kCheck)) return 2;
    if (u32(f, kKindF) != kind) return 3;
    if (u32(f, kMagicF) != kKinds[kind].magic) return 4;
    const uint64_t esize = kKinds[kind].layout.size;
    // Held in 64 bits so that sums of file values cannot wrap. In 32 bits, an offset of 64 plus a
    // length of 0xFFFFFFF0 would come out as 48 and could pass.
    const uint64_t eo = u32(f, kEntOff), el = u32(f, kEntLen), no = u32(f, kNamOff),
                   nl = u32(f, kNamLen), ao = u32(f, kAdrOff), al = u32(f, kAdrLen),
                   so = u32(f, kStrOff), sl = u32(f, kStrLen);
    // The areas must follow each other without gaps: entries, names, addresses, strings. load cuts
    // the file apart by these offsets without further checks.
    if (eo != kHeaderSize || el != u32(f, kEntCnt) * esize || no != eo + el ||
        nl != (uint64_t)u32(f, kNamCnt) * 4 || ao != no + nl ||
        al != (uint64_t)u32(f, kAdrCnt) * 4 || so != ao + al || sl % 4 != 0 || so + sl != size)
        return 5;
    return 0;
}

// Whether every text, list and address an entry refers to lies inside its
// area (texts with their terminator): 0, or damage code 6.
int check_entries(const Areas& a, const Layout& l) {
    // The search for the terminator matters as much as the offset: strcmp and the dump read on
    // until they meet a zero byte.
    auto text_ok = [&](uint32_t off) {
        return off < a.strings.size() &&
               std::memchr(&a.strings[off], 0, a.strings.size() - off) != nullptr;
    };
    auto list_ok = [](uint32_t off, uint32_t n, size_t len) {
        // The sum is formed in 64 bits, and a list may end exactly at the end of its area. An
        // empty list at that end therefore passes.
        return off % 4 == 0 && (uint64_t)off + (uint64_t)n * 4 <= len;
    };
    for (uint32_t i = 0; i < a.count; ++i) {
        const size_t e = entry_at(l, i);
        if (l.token >= 0 && !text_ok(u32(a.entries, e + l.token))) return 6;
        if (l.mn_name >= 0 && !text_ok(u32(a.entries, e + l.mn_name))) return 6;
        if (l.group >= 0 && !text_ok(u32(a.entries, e + l.group))) return 6;
        if (l.names >= 0) {
            const uint32_t off = u32(a.entries, e + l.names), n = u16(a.entries, e + l.name_count);
            if (!list_ok(off, n, a.names.size())) return 6;
            for (uint32_t k = 0; k < n; ++k)
                if (!text_ok(u32(a.names, off + 4 * k))) return 6;
        }
        if (l.addrs >= 0 &&
            !list_ok(u32(a.entries, e + l.addrs), u16(a.entries, e + l.addr_count), a.addrs.size()))
            return 6;
    }
    return 0;
}

// Indexes every current entry: 0, the damage code of a duplicate, or -1.
int index_table(dil_table* h) {
    // Runs after check_entries, since it follows offsets without testing them. The codes it
    // returns tell kind and field: for kMN a repeated id gives 10, token 11, name 12 and address
    // 13; for kMCP, which has no names, an address gives 32. The trees filled here are what later
    // entry calls are checked against.
    const Layout& l = layout_of(h);
    const Areas& a = h->cur;
    // Damage codes of duplicates: id, token, names, addresses / group, names.
    const int base = h->kind == kMN ? 10 : h->kind == kNGN ? 20 : h->kind == kMCP ? 30 : 40;
    for (uint32_t i = 0; i < a.count; ++i) {
        const uint32_t e = (uint32_t)entry_at(l, i);
        int rc;
        if (l.id >= 0 && (rc = index_current(h, kIds, e, -1, i)) != 0) return rc < 0 ? -1 : base;
        if (l.group >= 0 && (rc = index_current(h, kGroups, e, -1, i)) != 0)
            return rc < 0 ? -1 : base;
        if (l.token >= 0 &&
            (rc = index_current(h, kTokens, u32(a.entries, e + l.token), -1, i)) != 0)
            return rc < 0 ? -1 : base + 1;
        if (l.names >= 0) {
            const uint32_t off = u32(a.entries, e + l.names);
            // The list's offset serves as the tag, which lets one node belong to several groups.
            // For the other kinds a name must be unique in the table.
            const int32_t tag = h->kind == kNGN ? (int32_t)off : -1;
            for (uint32_t k = 0; k < u16(a.entries, e + l.name_count); ++k)
                if ((rc = index_current(h, kNames, u32(a.names, off + 4 * k), tag, i)) != 0)
                    return rc < 0 ? -1 : base + (h->kind == kNGN ? 1 : h->kind == kSRCN ? 1 : 2);
        }
        if (l.addrs >= 0) {
            const uint32_t off = u32(a.entries, e + l.addrs);
            for (uint32_t k = 0; k < u16(a.entries, e + l.addr_count); ++k)
                if ((rc = index_current(h, kAddrs, off + 4 * k, -1, i)) != 0)
                    return rc < 0 ? -1 : base + (h->kind == kMN ? 3 : 2);
        }
    }
    return 0;
}

// Reads and checks the current table from the locked descriptor.
int load(dil_table* h) {
    std::vector<uint8_t> f;
    try {
        // The length was taken under the lock in bind, so it describes the file that is now being
        // read.
        f.resize((size_t)h->bound_length);
    } catch (const std::bad_alloc&) {
        log_no_memory(DIL_HERE(kUnitCache), (size_t)h->bound_length, "malloc");
        return set_error(DI_EINTERNAL);
    }
    size_t got = 0;
    while (got < f.size()) {
        const ssize_t n = pread(h->fd, f.data() + got, f.size() - got, (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_syscall(DIL_HERE(kUnitCache), "read", errno);
        // An early end of file is not an error here. The buffer is cut to what was read, and
        // check_file then reports damage because the stored total no longer matches the size.
        if (n == 0) break;
        got += (size_t)n;
    }
    f.resize(got);
    int damage = check_file(f, h->kind);
    if (damage == 0) {
        auto area = [&](size_t off, size_t len) {
            return std::vector<uint8_t>(f.begin() + u32(f, off),
                                        f.begin() + u32(f, off) + u32(f, len));
        };
        // The areas are copied out, so the file buffer can go at the end of this function while
        // the trees keep referring to h->cur.
        h->cur.entries = area(kEntOff, kEntLen);
        h->cur.names = area(kNamOff, kNamLen);
        h->cur.addrs = area(kAdrOff, kAdrLen);
        h->cur.strings = area(kStrOff, kStrLen);
        h->cur.count = u32(f, kEntCnt);
        damage = check_entries(h->cur, layout_of(h));
    }
    if (damage == 0) {
        // Needs the areas in their final place in h->cur, since the nodes keep a pointer to it. A
        // negative result means memory ran out and is reported as that, not as a damaged file.
        damage = index_table(h);
        if (damage < 0) {
            log_no_memory(DIL_HERE(kUnitCache), sizeof(KeyRef), "malloc");
            return set_error(DI_EINTERNAL);
        }
    }
    if (damage != 0) {
        log_damaged(DIL_HERE(kUnitCache), h->path.c_str(), damage);
        return set_error(DI_EINTERNAL);
    }
    // The next version is numbered one above the file's: a file with sequence 7 gives 8, which new
    // and changed entries will carry.
    h->next_seq = u32(f, kSeq) + 1;
    return 0;
}

// A cluster id names one directory level.
bool plain_component(const char* s) {
    return s[0] != '\0' && std::strchr(s, '/') == nullptr && std::strcmp(s, ".") != 0 &&
           std::strcmp(s, "..") != 0;
}

int bind(dil_table* h, Kind kind) {
    // The kind is set before anything can fail. ensure_bound makes up for that by marking the
    // handle unusable on failure, so a half-bound table is not taken for a bound one.
    h->kind = kind;
    h->kind_magic = kKinds[kind].magic;
    h->request_code = kKinds[kind].code;
    if (kind == kSRCN) {
        cu_cluster_info_t info{};
        if (cu_get_cluster_info_1(&info) != 0) {
            log_internal(DIL_HERE(kUnitCache), 0, 0, "cu_get_cluster_info_1", "");
            return set_error(DI_EINTERNAL);
        }
        // Ensures a terminator in the fixed array before its content is used as a string.
        info.cu_cluster_ID[sizeof info.cu_cluster_ID - 1] = '\0';
        if (!plain_component(info.cu_cluster_ID)) {
            log_internal(DIL_HERE(kUnitCache), 0, 0, "cluster id", info.cu_cluster_ID);
            return set_error(DI_EINTERNAL);
        }
        h->cluster_id = info.cu_cluster_ID;
        char path[256];
        std::snprintf(path, sizeof path, kKinds[kind].path, info.cu_cluster_ID);
        h->path = path;
    } else {
        h->path = kKinds[kind].path;
    }
    // The daemon replaces the file by renaming a new one over it, so the
    // file locked must still be the one the path names; else a writer that
    // opened it before such a rename would build on a table already gone.
    for (int attempt = 0;; ++attempt) {
        // O_CREAT provides a file to lock even when no table exists yet; di_free_table_1 removes
        // it again if it stayed empty. O_NOFOLLOW refuses a symbolic link in the last part of the
        // path.
        const int fd =
            open(h->path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            log_open_failed(DIL_HERE(kUnitCache), h->path.c_str(), errno);
            return set_error(DI_EINTERNAL);
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
            close(fd);
            return fail_syscall(DIL_HERE(kUnitCache), "fstat", err);
        }
        // A write lock on the first byte stands for the whole file. Such locks belong to the
        // process, and closing any descriptor of the file drops them, so nothing else in the
        // process may open and close this file while the table is bound.
        struct flock lk {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        lk.l_start = 0;
        lk.l_len = 1;
        if (fcntl(fd, F_SETLK, &lk) != 0) {
            const int err = errno;
            close(fd);
            // POSIX allows either error for a lock held by another process. F_SETLK does not wait,
            // so the caller learns of it at once.
            if (err == EACCES || err == EAGAIN) return set_error(DI_EBUSY);
            return fail_syscall(DIL_HERE(kUnitCache), "fcntl", err);
        }
        struct stat now;
        // The descriptor is examined again because the size may have changed before the lock was
        // obtained. Equal device and inode numbers show that the path still leads to the locked
        // file.
        if (fstat(fd, &st) == 0 && lstat(h->path.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            h->fd = fd;
            h->bound_length = st.st_size;
            h->bound_dev = st.st_dev;
            h->bound_ino = st.st_ino;
            break;
        }
        // The file was replaced in between. Closing drops the lock on the old one, and the next
        // round opens the new one; after 101 rounds without a match the table counts as busy.
        close(fd);
        if (attempt == 100) return set_error(DI_EBUSY);
    }
    // An empty file, such as one just created, is a table without entries and not damage. Its
    // first written version gets sequence 1.
    if (h->bound_length == 0) {
        h->next_seq = 1;
        return 0;
    }
    return load(h);
}

// The checks every entry, null and refresh call makes, then binding.
int prepare(dil_table* h, Kind kind, bool null_call) {
    // The order decides which error a caller sees: an unusable handle reports that before anything
    // else, and a refreshed one takes no more work until it is freed and a new one started.
    if (h->flags & kUnusable) return set_error(DI_EUNUSABLE);
    if (h->flags & kRefreshed) return set_error(DI_EREFRESHED);
    if (!writes(h)) return set_error(DI_EBADOP);
    // A null call must be the one that binds, so it is refused on a bound table even when the kind
    // is the same. Entry calls of the same kind may still follow it.
    if (h->kind != kNone && null_call) return set_error(DI_EBADKIND, true);
    if (h->kind != kNone && h->kind != kind) return set_error(DI_EBADKIND);
    return 0;
}

int ensure_bound(dil_table* h, Kind kind) {
    // The first call binds and loads, later ones do nothing. It does not compare the kinds, so the
    // caller must have done that before.
    if (h->kind != kNone) return 0;
    const int rc = bind(h, kind);
    return rc == 0 ? 0 : fail(h, rc);
}

// ---- entries ----

struct EntryArgs {
    // Carries the arguments of the four entry calls in one form. Fields the kind lacks keep their
    // null or zero defaults, and the layout decides which are looked at. The pointers remain the
    // caller's; what is needed is copied into the new table during the call.
    Kind kind;
    uint64_t id = 0;
    const char* token = nullptr;
    const char* mn_name = nullptr;
    const char* group = nullptr;
    const char* const* names = nullptr;
    uint32_t name_count = 0;
    const char* const* addrs = nullptr;
    uint32_t addr_count = 0;
    uint16_t number = 0;
};

int check_args(const dil_table* h, const EntryArgs& a) {
    // Deleting needs only the key. Any number will do as a node id, but a group name must not be
    // empty.
    if (h->operation == DI_TABLE_OP_DELETE) {
        return a.kind == kNGN && (a.group == nullptr || *a.group == '\0') ? set_error(DI_ENOGROUP)
                                                                          : 0;
    }
    // Taken from the arguments' kind, not from the handle: on the first entry call the table is
    // not bound yet. Errors found here thus leave no file locked and the handle still usable.
    const Layout& l = kKinds[a.kind].layout;
    if (l.group >= 0 && (a.group == nullptr || *a.group == '\0')) return set_error(DI_ENOGROUP);
    if (l.token >= 0 && (a.token == nullptr || *a.token == '\0')) return set_error(DI_ENOKEYTOKEN);
    if (l.mn_name >= 0 && (a.mn_name == nullptr || *a.mn_name == '\0'))
        return set_error(DI_ENONAME);
    if (l.names >= 0) {
        // Groups may be empty; nodes have at least one name.
        if ((a.kind != kNGN && a.name_count == 0) || a.name_count > 0xFFFF ||
            (a.name_count > 0 && a.names == nullptr))
            return set_error(DI_ENONAME);
        for (uint32_t i = 0; i < a.name_count; ++i)
            if (a.names[i] == nullptr || *a.names[i] == '\0') return set_error(DI_ENONAME);
    }
    // Unlike the names of a node, the list of addresses may be empty. The limit of 65535 comes
    // from the 16-bit count in the entry.
    if (l.addrs >= 0) {
        if (a.addr_count > 0xFFFF || (a.addr_count > 0 && a.addrs == nullptr))
            return set_error(DI_ENOADDRESS);
        for (uint32_t i = 0; i < a.addr_count; ++i) {
            if (a.addrs[i] == nullptr || *a.addrs[i] == '\0') return set_error(DI_ENOADDRESS);
            struct in_addr in;
            // inet_aton also takes short forms, so "10.1" means 10.0.0.1. Since every address is
            // tried here, add_entry_call can convert it again without looking at the result.
            if (inet_aton(a.addrs[i], &in) == 0) return set_error_address(a.addrs[i]);
        }
    }
    return 0;
}

// The texts of a list as a set.
std::set<std::string> name_set(const Areas& a, uint32_t list, uint32_t n) {
    // Comparing sets makes the order of a list irrelevant: a, b and b, a are the same names and
    // leave an entry's sequence number alone.
    std::set<std::string> s;
    for (uint32_t k = 0; k < n; ++k) s.insert(text_at(a, u32(a.names, list + 4 * k)));
    return s;
}
std::set<uint32_t> addr_set(const Areas& a, uint32_t off, uint32_t n) {
    std::set<uint32_t> s;
    for (uint32_t k = 0; k < n; ++k) s.insert(u32(a.addrs, off + 4 * k));
    return s;
}

// Whether entry `ni` of the new table differs from current entry `ci` in
// what gives an entry a new sequence number.
bool differs(const dil_table* h, uint32_t ni, uint32_t ci) {
    // The id or group name is not compared, because the two entries were paired by that key.
    // Fields are read with separate offsets for the two tables, as the same text lies at different
    // places in each.
    const Layout& l = layout_of(h);
    const Areas &n = h->fresh, &c = h->cur;
    const size_t ne = entry_at(l, ni), ce = entry_at(l, ci);
    auto text = [&](int f) {
        return std::strcmp(text_at(n, u32(n.entries, ne + f)),
                           text_at(c, u32(c.entries, ce + f))) != 0;
    };
    if (l.token >= 0 && text(l.token)) return true;
    if (l.mn_name >= 0 && text(l.mn_name)) return true;
    if (l.number >= 0 && u16(n.entries, ne + l.number) != u16(c.entries, ce + l.number))
        return true;
    if (l.names >= 0 &&
        name_set(n, u32(n.entries, ne + l.names), u16(n.entries, ne + l.name_count)) !=
            name_set(c, u32(c.entries, ce + l.names), u16(c.entries, ce + l.name_count)))
        return true;
    if (l.addrs >= 0 &&
        addr_set(n, u32(n.entries, ne + l.addrs), u16(n.entries, ne + l.addr_count)) !=
            addr_set(c, u32(c.entries, ce + l.addrs), u16(c.entries, ce + l.addr_count)))
        return true;
    return false;
}

int delete_entry(dil_table* h, const EntryArgs& a) {
    // Builds a table of one zeroed entry holding just the key, so the ordinary comparisons can
    // read it. For a group, the zero in the entry's first word is already the right offset: the
    // name is the only text and starts at 0.
    Areas probe;
    const Layout& l = layout_of(h);
    probe.entries.assign(l.size, 0);
    Tree t = kIds;
    if (a.kind == kNGN) {
        probe.strings.assign(a.group, a.group + std::strlen(a.group) + 1);
        t = kGroups;
    } else {
        qv::put_ne64(probe.entries.data(), a.id);
    }
    const KeyRef key{&probe, 0, -1, 0};
    const KeyRef* found = find_key(h, t, key);
    // The node stays in the tree after a delete, so deleting the same key twice succeeds both
    // times. Only a key that the current table does not hold gives DI_ENOTFOUND.
    if (found == nullptr || found->table != &h->cur) return set_error(DI_ENOTFOUND);
    // The mark is made in memory alone; refresh leaves marked entries out when it copies the
    // current table. The file on disk is untouched until then.
    h->cur.entries[entry_at(l, found->entry) + l.flag] |= 1;
    h->flags |= kDeleted;
    return 0;
}

int dup_error(Tree t, Kind kind) {
    switch (t) {
        case kIds:
            return DI_EDUPID;
        case kGroups:
            return DI_EDUPGROUP;
        case kTokens:
            return DI_EDUPKEYTOKEN;
        case kAddrs:
            return DI_EDUPADDRESS;
        default:
            (void)kind;
            return DI_EDUPNAME;
    }
}

int put_or_fail(dil_table* h, Tree t, uint32_t offset, int32_t tag, uint32_t entry,
                int64_t* taken) {
    // Whether the key was new or taken over makes no difference here; a caller that needs to know
    // looks at taken.
    switch (put_key(h, t, &h->fresh, offset, tag, entry, taken)) {
        case Put::kInserted:
        case Put::kRepointed:
            return 0;
        case Put::kDuplicate:
            return set_error(dup_error(t, h->kind));
        default:
            log_no_memory(DIL_HERE(kUnitEntry), sizeof(KeyRef), "malloc");
    }
    return set_error(DI_EINTERNAL);
}

int add_entry_call(dil_table* h, const EntryArgs& a) {
    const Layout& l = layout_of(h);
    Areas& n = h->fresh;
    uint32_t index;
    try {
        // All data goes into the new table's areas first, because the tree nodes added below refer
        // to it by offset. A failure after this point leaves the entry behind, which is why
        // entry_call then marks the handle unusable.
        index = add_entry(n, l);
        const size_t e = entry_at(l, index);
        if (l.id >= 0) qv::put_ne64(&n.entries[e + l.id], a.id);
        if (l.kind >= 0) put32(n.entries, e + l.kind, h->kind);
        if (l.number >= 0) put16(n.entries, e + l.number, a.number);
        if (l.group >= 0) put32(n.entries, e + l.group, add_text(n, a.group));
        if (l.token >= 0) put32(n.entries, e + l.token, add_text(n, a.token));
        if (l.mn_name >= 0) put32(n.entries, e + l.mn_name, add_text(n, a.mn_name));
        if (l.names >= 0) {
            // The list is reserved as a block before its texts are added. The texts go into
            // another area, so the list's offset stays valid while they are stored.
            const uint32_t list = add_words(n.names, a.name_count);
            put32(n.entries, e + l.names, list);
            put16(n.entries, e + l.name_count, (uint16_t)a.name_count);
            for (uint32_t k = 0; k < a.name_count; ++k)
                put32(n.names, list + 4 * k, add_text(n, a.names[k]));
        }
        if (l.addrs >= 0) {
            const uint32_t off = add_words(n.addrs, a.addr_count);
            put32(n.entries, e + l.addrs, off);
            put16(n.entries, e + l.addr_count, (uint16_t)a.addr_count);
            for (uint32_t k = 0; k < a.addr_count; ++k) {
                struct in_addr in;
                inet_aton(a.addrs[k], &in);
                // Stored as inet_aton delivers it, in network order; addr_of and the dump count on
                // that.
                qv::put_ne32(&n.addrs[off + 4 * k], in.s_addr);
            }
        }
    } catch (const std::bad_alloc&) {
        log_no_memory(DIL_HERE(kUnitEntry), 4096, "realloc");
        return set_error(DI_EINTERNAL);
    }
    const uint32_t e = (uint32_t)entry_at(l, index);
    // The key first: it decides which current entry the new one replaces.
    int64_t cur = -1;
    int rc = put_or_fail(h, a.kind == kNGN ? kGroups : kIds, e, -1, index, &cur);
    if (rc != 0) return rc;
    // cur is still -1 when the current table has no such key. In change mode that is an error,
    // since there is nothing to replace.
    if (h->operation == DI_TABLE_OP_CHANGE && cur < 0) return set_error(DI_ENOTFOUND);
    if (l.token >= 0 &&
        (rc = put_or_fail(h, kTokens, u32(n.entries, e + l.token), -1, index, nullptr)))
        return rc;
    if (l.names >= 0) {
        const uint32_t list = u32(n.entries, e + l.names);
        // The same tag as in index_table: a group's names are unique within its list, a node's
        // names in the whole table.
        const int32_t tag = a.kind == kNGN ? (int32_t)list : -1;
        for (uint32_t k = 0; k < a.name_count; ++k)
            if ((rc = put_or_fail(h, kNames, u32(n.names, list + 4 * k), tag, index, nullptr)))
                return rc;
    }
    if (l.addrs >= 0) {
        const uint32_t off = u32(n.entries, e + l.addrs);
        for (uint32_t k = 0; k < a.addr_count; ++k)
            if ((rc = put_or_fail(h, kAddrs, off + 4 * k, -1, index, nullptr))) return rc;
    }
    // Reached with a current entry in replace and change mode; in add mode put_key has already
    // refused the key. An unchanged entry keeps its old sequence number. If the file had sequence
    // 7, an entry last changed at 3 stays at 3 when given again as it was, and gets 8 when its
    // token differs.
    if (cur >= 0) {
        const size_t ce = entry_at(l, (uint32_t)cur);
        const bool changed = differs(h, index, (uint32_t)cur);
        put32(n.entries, e + l.seq, changed ? h->next_seq : u32(h->cur.entries, ce + l.seq));
        if (changed) h->flags |= kChanged;
        // Marked as replaced, so that refresh does not copy the old entry beside the new one.
        h->cur.entries[ce + l.flag] |= 1;
    } else {
        put32(n.entries, e + l.seq, h->next_seq);
        h->flags |= kAdded;
    }
    return 0;
}

int entry_call(dil_table* h, const EntryArgs& a) {
    int rc = enter(h);
    if (rc != 0) return rc;
    // The arguments are checked before binding, so a bad first call neither creates nor locks the
    // table file. Errors of these two checks do not spoil the handle; the caller can correct the
    // entry and go on.
    rc = prepare(h, a.kind, false);
    if (rc == 0) rc = check_args(h, a);
    if (rc == 0) rc = ensure_bound(h, a.kind);
    if (rc == 0) {
        rc = h->operation == DI_TABLE_OP_DELETE ? delete_entry(h, a) : add_entry_call(h, a);
        // A delete of a missing key changes nothing; any other failure
        // leaves the new table half built.
        if (rc != 0 && !(h->operation == DI_TABLE_OP_DELETE && rc == DI_ENOTFOUND)) fail(h, rc);
    }
    return leave(h, rc);
}

int null_call(dil_table* h, Kind kind) {
    int rc = enter(h);
    if (rc != 0) return rc;
    rc = prepare(h, kind, true);
    // Binding loads the current table as well, so a later refresh in replace mode can tell whether
    // an empty table would be a change.
    if (rc == 0) rc = ensure_bound(h, kind);
    return leave(h, rc);
}

// ---- refresh ----

// Copies current entry `ci` into the new table.  A key of it that a new
// entry took over would appear twice in the file, which no reader accepts.
int copy_current(dil_table* h, uint32_t ci) {
    const Layout& l = layout_of(h);
    const Areas& c = h->cur;
    const size_t ce = entry_at(l, ci);
    // Looks up a key of the current entry and asks whether its node now belongs to the new table.
    // Suppose entry 1 is changed to the token of entry 2: if entry 2 is changed as well, it is
    // marked and not copied, and a swap works. If it is left alone, it arrives here and the
    // refresh fails.
    auto taken = [&](Tree t, uint32_t off) {
        const KeyRef probe{const_cast<Areas*>(&c), off, -1, ci};
        const KeyRef* k = find_key(h, t, probe);
        return k != nullptr && k->table == &h->fresh && k->tag == -1;
    };
    if (l.token >= 0 && taken(kTokens, u32(c.entries, ce + l.token)))
        return set_error(DI_EDUPKEYTOKEN);
    // Groups are exempt, since a node may be named in several of them.
    if (l.names >= 0 && h->kind != kNGN)
        for (uint32_t k = 0; k < u16(c.entries, ce + l.name_count); ++k)
            if (taken(kNames, u32(c.names, u32(c.entries, ce + l.names) + 4 * k)))
                return set_error(DI_EDUPNAME);
    if (l.addrs >= 0) {
        const uint32_t off = u32(c.entries, ce + l.addrs);
        for (uint32_t k = 0; k < u16(c.entries, ce + l.addr_count); ++k) {
            const KeyRef probe{const_cast<Areas*>(&c), off + 4 * k, -1, ci};
            const KeyRef* f = find_key(h, kAddrs, probe);
            if (f != nullptr && f->table == &h->fresh) return set_error(DI_EDUPADDRESS);
        }
    }
    Areas& n = h->fresh;
    const uint32_t index = add_entry(n, l);
    const size_t e = entry_at(l, index);
    // Takes over the id, number, counts and old sequence number in one go. The offsets copied with
    // them still point into the current table's areas, so each one the kind has is replaced below.
    std::memcpy(&n.entries[e], &c.entries[ce], l.size);
    n.entries[e + l.flag] = 0;
    for (int f : {l.token, l.mn_name, l.group})
        if (f >= 0) put32(n.entries, e + f, add_text(n, text_at(c, u32(c.entries, ce + f))));
    if (l.names >= 0) {
        const uint32_t cnt = u16(c.entries, ce + l.name_count), from = u32(c.entries, ce + l.names);
        const uint32_t list = add_words(n.names, cnt);
        put32(n.entries, e + l.names, list);
        for (uint32_t k = 0; k < cnt; ++k)
            put32(n.names, list + 4 * k, add_text(n, text_at(c, u32(c.names, from + 4 * k))));
    }
    if (l.addrs >= 0) {
        const uint32_t cnt = u16(c.entries, ce + l.addr_count), from = u32(c.entries, ce + l.addrs);
        const uint32_t off = add_words(n.addrs, cnt);
        put32(n.entries, e + l.addrs, off);
        // With an empty list the offset may equal the size of the area, where indexing the vector
        // is not allowed.
        if (cnt > 0) std::memcpy(&n.addrs[off], &c.addrs[from], (size_t)cnt * 4);
    }
    return 0;
}

int write_all(int fd, const void* p, size_t n) {
    // write may take fewer bytes than asked, so it goes on from where it stopped. A result of 0
    // sets no errno and is reported as EIO to keep the loop from running forever.
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        c += w;
        n -= (size_t)w;
    }
    return 0;
}

// The file image's header for the new table.
std::vector<uint8_t> header(const dil_table* h) {
    const Areas& n = h->fresh;
    std::vector<uint8_t> hd(kHeaderSize, 0);
    // Each area starts where the one before ends. With a 64-byte header, one entry of 48 bytes,
    // two names, one address and 20 bytes of strings, the offsets are 64, 112, 120 and 124, and
    // the total is 144.
    const uint32_t eo = kHeaderSize, el = (uint32_t)n.entries.size(), no = eo + el,
                   nl = (uint32_t)n.names.size(), ao = no + nl, al = (uint32_t)n.addrs.size(),
                   so = ao + al, sl = (uint32_t)n.strings.size(), total = so + sl;
    const uint32_t words[] = {total, 0,       h->next_seq, h->kind, h->kind_magic, eo,
                              el,    n.count, no,          nl,      nl / 4,        ao,
                              al,    al / 4,  so,          sl};
    for (size_t i = 0; i < std::size(words); ++i) put32(hd, 4 * i, words[i]);
    uint32_t check = total;
    // Folds whole words, so the strings must have been padded to a multiple of 4 by pad_strings;
    // leftover bytes would be missing from the checksum. The header is folded from byte 8, as the
    // total is in already and the checksum word is left out.
    auto fold = [&](const std::vector<uint8_t>& v, size_t from) {
        for (size_t at = from; at + 4 <= v.size(); at += 4) check ^= u32(v, at);
    };
    fold(hd, 8);
    fold(n.entries, 0);
    fold(n.names, 0);
    fold(n.addrs, 0);
    fold(n.strings, 0);
    put32(hd, kCheck, check);
    return hd;
}

int write_temp(dil_table* h) {
    // The process id ends the name, and refresh sends the same text to the daemon with its
    // request. On any failure the partial file is removed before returning.
    h->temp_path = h->path + "." + h->pid_text;
    const int fd = create_private(h->temp_path);
    if (fd < 0) return fail_syscall(DIL_HERE(kUnitRefresh), "open", errno);
    const std::vector<uint8_t> hd = header(h);
    // Holds references, so hd must outlive it. The order of the parts is the order of the offsets
    // in the header.
    const struct {
        const char* step;
        const std::vector<uint8_t>& data;
    } parts[] = {{"write(hdr)", hd},
                 {"write(tbl)", h->fresh.entries},
                 {"write(vec)", h->fresh.names},
                 {"write(IP)", h->fresh.addrs},
                 {"write(str)", h->fresh.strings}};
    for (const auto& p : parts) {
        const int err = write_all(fd, p.data.data(), p.data.size());
        if (err != 0) {
            close(fd);
            unlink(h->temp_path.c_str());
            return fail_syscall(DIL_HERE(kUnitRefresh), p.step, err);
        }
    }
    if (close(fd) != 0) {
        const int err = errno;
        unlink(h->temp_path.c_str());
        return fail_syscall(DIL_HERE(kUnitRefresh), "close", err);
    }
    return 0;
}

int refresh(dil_table* h) {
    // Passing the handle's own kind makes the kind checks pass, leaving those for the handle's
    // state and the operation.
    int rc = prepare(h, h->kind, false);
    if (rc != 0) return rc;
    if (h->fresh.count == 0 && !(h->operation == DI_TABLE_OP_REPLACE ||
                                 (h->operation == DI_TABLE_OP_DELETE && (h->flags & kDeleted))))
        return set_error(DI_ENOENTRIES);
    if (h->kind == kNone) return set_error(DI_ENOENTRIES);
    // Without any mark, each entry given in replace mode equals a current one, and their keys
    // differ, so equal counts mean equal tables. With three current entries, giving the same three
    // writes nothing and does not bother the daemon; giving two of them sets no mark either, but 2
    // against 3 shows that one was dropped.
    if (!(h->flags & (kAdded | kDeleted | kChanged)) &&
        !(h->operation == DI_TABLE_OP_REPLACE && h->fresh.count != h->cur.count)) {
        h->flags |= kRefreshed;
        return 0;
    }
    try {
        // In replace mode the new table is complete as given. Otherwise the current entries that
        // were neither deleted nor replaced are appended after the new ones.
        if (h->operation != DI_TABLE_OP_REPLACE) {
            const Layout& l = layout_of(h);
            for (uint32_t i = 0; i < h->cur.count; ++i)
                if (!(h->cur.entries[entry_at(l, i) + l.flag] & 1) &&
                    (rc = copy_current(h, i)) != 0)
                    return fail(h, rc);
        }
        pad_strings(h->fresh);
    } catch (const std::bad_alloc&) {
        log_no_memory(DIL_HERE(kUnitRefresh), 4096, "realloc");
        return fail(h, set_error(DI_EINTERNAL));
    }
    if ((rc = write_temp(h)) != 0) return fail(h, rc);
    // Sent only when the file is complete and closed. On 0 the temporary file is left for the
    // daemon; on -1 it is renamed here; on any other result it is removed and the old table stays.
    rc = send_request_to_daemon(h->request_code, 0, h->pid_text.c_str());
    if (rc == -1) {
        // No daemon to take the file: put it in place ourselves.
        if (rename(h->temp_path.c_str(), h->path.c_str()) != 0) {
            const int err = errno;
            unlink(h->temp_path.c_str());
            return fail(h, fail_syscall(DIL_HERE(kUnitRefresh), "rename", err));
        }
        cu_set_no_error_1();
    } else if (rc != 0) {
        unlink(h->temp_path.c_str());
        return fail(h, rc);
    }
    // Set only on success. Further entries or another refresh would start from a current table
    // that is no longer the one on disk.
    h->flags |= kRefreshed;
    return 0;
}

// ---- dump ----

void dump_names(FILE* out, const Areas& a, uint32_t list, uint32_t n, const char* label) {
    for (uint32_t k = 0; k < n; ++k)
        std::fprintf(out, "\t%s = %s\n", label, text_at(a, u32(a.names, list + 4 * k)));
}

void dump(const dil_table* h, FILE* out) {
    const Layout& l = layout_of(h);
    const Areas& a = h->cur;
    // next_seq is one above the loaded version, so this gives the file's own number, or 0 for an
    // empty file.
    std::fprintf(out, "Current table sequence number = %d\n", (int)(h->next_seq - 1));
    for (uint32_t i = 0; i < a.count; ++i) {
        const size_t e = entry_at(l, i);
        const int seq = (int)u32(a.entries, e + l.seq);
        if (h->kind == kNGN) {
            std::fprintf(out, "Node Group Name = %s  Sequence Number = %d\n",
                         text_at(a, u32(a.entries, e + l.group)), seq);
        } else {
            std::fprintf(out, "Node ID = 0x%016llx  Sequence Number = %d  Table Type = %d\n",
                         (unsigned long long)qv::get_ne64(&a.entries[e + l.id]), seq,
                         (int)u32(a.entries, e + l.kind));
        }
        if (l.token >= 0)
            std::fprintf(out, "\tKey Token = %s\n", text_at(a, u32(a.entries, e + l.token)));
        if (l.mn_name >= 0)
            std::fprintf(out, "\tManaged Node Name = %s\n",
                         text_at(a, u32(a.entries, e + l.mn_name)));
        if (l.number >= 0)
            std::fprintf(out, "\tNode Number = %d\n", (int)u16(a.entries, e + l.number));
        if (l.names >= 0)
            dump_names(out, a, u32(a.entries, e + l.names), u16(a.entries, e + l.name_count),
                       "Node Name");
        if (l.addrs >= 0) {
            const uint32_t off = u32(a.entries, e + l.addrs);
            for (uint32_t k = 0; k < u16(a.entries, e + l.addr_count); ++k) {
                struct in_addr in;
                in.s_addr = qv::get_ne32(&a.addrs[off + 4 * k]);
                // inet_ntoa returns a static buffer that the next call overwrites, so the text is
                // printed before going on.
                std::fprintf(out, "\tIP Address = %s\n", inet_ntoa(in));
            }
        }
    }
    std::fflush(out);
}

int dump_call(dil_table* h, Kind kind, FILE* out) {
    int rc = enter(h);
    if (rc != 0) return rc;
    // Checks for itself because prepare turns away the dump operation. Dumping binds like a write
    // does, so it takes the lock and fails with DI_EBUSY while another process holds it. Repeated
    // dumps print the copy loaded by the first.
    if (h->flags & kUnusable)
        rc = set_error(DI_EUNUSABLE);
    else if (h->operation != DI_TABLE_OP_DUMP)
        rc = set_error(DI_EBADOP);
    else if (h->kind != kNone && h->kind != kind)
        rc = set_error(DI_EBADKIND);
    else if (out == nullptr) {
        log_internal(DIL_HERE(kUnitEntry), 0, 0, "stream", "");
        rc = set_error(DI_EINTERNAL);
    }
    if (rc == 0) rc = ensure_bound(h, kind);
    if (rc == 0) dump(h, out);
    return leave(h, rc);
}

}  // namespace

extern "C" {

int di_init_table_1(di_table_op_t operation, di_table_handle_t* handle) {
    // The values are single bits but cannot be combined: 3, for example, matches none of them and
    // is refused.
    if (operation != DI_TABLE_OP_REPLACE && operation != DI_TABLE_OP_ADD &&
        operation != DI_TABLE_OP_DELETE && operation != DI_TABLE_OP_CHANGE &&
        operation != DI_TABLE_OP_DUMP)
        return set_error(DI_EBADOP);
    if (handle == nullptr) {
        log_internal(DIL_HERE(kUnitInit), 0, 0, "handle", "");
        return set_error(DI_EINTERNAL);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // One handle at a time in the process; the next one can start once this one is freed. The file
    // lock would not keep two tables of one process apart, as it belongs to the process.
    if (g_anchor != nullptr) return set_error(DI_EBUSY);
    dil_table* h = new (std::nothrow) dil_table{};
    if (h == nullptr) {
        log_no_memory(DIL_HERE(kUnitInit), sizeof(dil_table), "malloc");
        return set_error(DI_EINTERNAL);
    }
    h->magic = kHandleMagic;
    h->operation = operation;
    // Tells di_free_table_1 that no file is open; the zero from the initialisation would be a
    // valid descriptor.
    h->fd = -1;
    for (int t = 0; t < kTrees; ++t) rst_init(&h->trees[t], kCompare[t], free_ref);
    h->pid_text = std::to_string((long)getpid());
    // Published once the handle is complete, still under the lock.
    g_anchor = h;
    *handle = h;
    cu_set_no_error_1();
    return 0;
}

int di_free_table_1(di_table_handle_t h) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (h == nullptr || h != g_anchor || h->magic != kHandleMagic)
            return set_error(DI_EBADHANDLE);
        if (h->flags & kBusy) return set_error(DI_EBUSY);
        // From here on other calls refuse the handle, so the rest of the cleanup can run without
        // the lock. The busy check above ensures that no call is still at work on it.
        h->magic = 0;
        g_anchor = nullptr;
    }
    if (h->fd >= 0) {
        struct stat st;
        // A file that binding created stays only when something was
        // written to its name since.
        if (h->bound_length == 0 && lstat(h->path.c_str(), &st) == 0 && st.st_dev == h->bound_dev &&
            st.st_ino == h->bound_ino && st.st_size == 0)
            unlink(h->path.c_str());
        close(h->fd);
    }
    // Frees the nodes, which the handle's own destruction would not do, since the trees hold them
    // as plain pointers.
    for (auto& t : h->trees) rst_clean(&t);
    delete h;
    (void)kUnitFree;
    cu_set_no_error_1();
    return 0;
}

int di_mn_table_entry_1(di_table_handle_t h, uint64_t node_id, const char* key_token,
                        const char* const* node_names, uint32_t node_name_count,
                        const char* const* ip_addresses, uint32_t ip_address_count) {
    // Fills in just the fields this kind has and leaves the rest to entry_call, which picks adding
    // or deleting by the handle's operation.
    EntryArgs a{kMN};
    a.id = node_id;
    a.token = key_token;
    a.names = node_names;
    a.name_count = node_name_count;
    a.addrs = ip_addresses;
    a.addr_count = ip_address_count;
    return entry_call(h, a);
}

int di_ngn_table_entry_1(di_table_handle_t h, const char* group_name, const char* const* node_names,
                         uint32_t node_name_count) {
    EntryArgs a{kNGN};
    a.group = group_name;
    a.names = node_names;
    a.name_count = node_name_count;
    return entry_call(h, a);
}

int di_mcp_table_entry_1(di_table_handle_t h, uint64_t node_id, const char* key_token,
                         const char* managed_node_name, const char* const* ip_addresses,
                         uint32_t ip_address_count) {
    EntryArgs a{kMCP};
    a.id = node_id;
    a.token = key_token;
    // The managed node's name is a single required text, not a list, and is not entered in any
    // tree, so several entries may share it.
    a.mn_name = managed_node_name;
    a.addrs = ip_addresses;
    a.addr_count = ip_address_count;
    return entry_call(h, a);
}

int di_srcn_table_entry_1(di_table_handle_t h, uint64_t node_id, uint16_t node_number,
                          const char* const* node_names, uint32_t node_name_count) {
    EntryArgs a{kSRCN};
    a.id = node_id;
    // The number is stored and compared for changes, but not checked for duplicates.
    a.number = node_number;
    a.names = node_names;
    a.name_count = node_name_count;
    return entry_call(h, a);
}

int di_mn_null_table_1(di_table_handle_t h) { return null_call(h, kMN); }
int di_ngn_null_table_1(di_table_handle_t h) { return null_call(h, kNGN); }
int di_mcp_null_table_1(di_table_handle_t h) { return null_call(h, kMCP); }
int di_srcn_null_table_1(di_table_handle_t h) { return null_call(h, kSRCN); }

int di_mn_dump_table_1(di_table_handle_t h, FILE* s) { return dump_call(h, kMN, s); }
int di_ngn_dump_table_1(di_table_handle_t h, FILE* s) { return dump_call(h, kNGN, s); }
int di_mcp_dump_table_1(di_table_handle_t h, FILE* s) { return dump_call(h, kMCP, s); }
int di_srcn_dump_table_1(di_table_handle_t h, FILE* s) { return dump_call(h, kSRCN, s); }

int di_refresh_table_1(di_table_handle_t h) {
    int rc = enter(h);
    if (rc != 0) return rc;
    // leave runs whatever refresh returns, so the handle can be freed after a failed refresh too.
    return leave(h, refresh(h));
}

}  // extern "C"
