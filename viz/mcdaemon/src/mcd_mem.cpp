// The hub's memory: allocators that never return null, element pools that
// are never given back, index tables that let a 16-bit number stand for a
// block, and the shared control blocks (xcb, ctb, smb, rhcl).  Everything
// here runs on the control-loop thread only.
#include <malloc.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "mcd_fetch.h"
#include "mcd_parts.h"
#include "qv/clear_alloc.h"
#include "wireconv/qv_pmsg.h"

uint32_t daemon_cntrs[CNT_COUNT];

const char* const dcounts[CNT_COUNT] = {
    "GS init attempts", "GS join attempts", "GS resp callback", "writev() stream",
    "msgs wrtn stream", "maxd wrtn stream", "CCI conn rejects", "VIZ conn rejects",
    "Retry req msg",    "Retry rsp msg",    "Intervl usr util", "Total usr util",
    "Intervl sys util", "Total sys util",   "Intervl time",     "Total time",
    "lccb's created",   "lccb's freed",     "ctb's created",    "ctb's freed",
    "smb's created",    "smb's freed",      "SAMI recs creatd", "SAMI recs freed",
    "rsrc inst creatd", "rsrc inst freed",  "var inst creatd",  "var inst freed",
    "Events regstrd",   "Events unregstrd", "Insts assigned",   "Insts unassigned",
    "Smem vars obsrv",  "State vars obsrv", "Preds evaluated",  "Events generated",
    "PRM msgs to all",  "PRM msgs to peer", "PRM resp msgs",    "PRM msgs rcvd",
    "PRM_NODATA",       "PRM_HBRECV",       "PRM_BADMSG errs",  "reserved",
    "Sched q elements", "Free q elements",  "xcb allocated",    "xcb free",
    "xcb free cmdlist", "xcb free mcmdlst", "xcb free clntcmd", "xcb free clntrsp",
    "xcb free frmpeer", "xcb free allpeer", "xcb free topeer",  "xcb free peerrsp",
    "xcb free rmrsp",   "xcb free rmcmd",   "xcb free unknown", "reserved",
    "Generic q elems",  "Free gq elems",    "Rsearch nodes",    "Free RS nodes",
    "Rsrc Hndl CBs",    "Free RHCBs",       "Peer Msg Anchors", "Free PMAs",
    "Cached PAttr",     "Free CPAs",        "Event Rsrc CBs",   "free ERCBs",
    "NG RH references", "free NRRs",        "Node Name CBs",    "free NNCBs",
    "rhcl's created",   "rhcl's freed",     "ACL's created",    "ACL's freed",
    "Sec rec methods",  "Sec authent",      "Missed sec rsps",  "Wake sec thread",
    "Wake main thread", "Enq sec request",  "Deq sec request",  "Enq sec response",
    "Deq sec response",
};

IndexTable* ctb_index_table;
IndexTable* smb_index_table;
IndexTable* idxctrl_log_conn_cb;
qv_resource_handle_t invalid_resource_handle;
long page_size = 4096;
long clock_ticks = 100;
clock_t base_elapsed, base_user, base_system;
uint16_t hop_count_SR;
DcfgDomain cluster_domain_info[DOM_COUNT];

namespace {

[[noreturn]] void out_of_memory(int line, size_t size) {
    log_assert(__FILE_NAME__, line, kMcdVersion, static_cast<uint32_t>(size),
               static_cast<uint32_t>(size >> 32), "out of memory");
}

}  // namespace

// ---- the hub thread's block cache -------------------------------------------
//
// A query takes about twenty small blocks and gives them all back before the
// next one; malloc and free cost the hub's thread more than a hundred
// instructions a pair.  Blocks given back on the thread that claimed the
// cache wait in a list per size class for the next request of that class
// (the class is the C library's own chunk size, so a block handed out again
// is the one malloc would have made); past a list's cap (32 blocks, and
// 4 KB, a class) they go back to the C library as before.  Other threads (the
// security thread) use the C library directly: a block may be freed on
// either side, as every cached block is one of its own.

namespace {

constexpr size_t kClassStep = 16;
constexpr size_t kMinClass = 2;   // 32-byte chunks, the smallest there are
constexpr size_t kMaxClass = 64;  // 1 KB chunks
constexpr uint32_t kPerClass = 32;
// Each class keeps at most 4 KB, so that the lists together stay inside the
// cache's limit without a count of their bytes on every call.
constexpr size_t kClassBytes = 4096;

struct ClassCaps {
    uint32_t cap[kMaxClass + 1] = {};
    constexpr ClassCaps() {
        for (size_t c = kMinClass; c <= kMaxClass; ++c) {
            const size_t fit = kClassBytes / (c * kClassStep);
            cap[c] = static_cast<uint32_t>(fit < kPerClass ? fit : kPerClass);
        }
    }
    constexpr size_t total() const {
        size_t bytes = 0;
        for (size_t c = kMinClass; c <= kMaxClass; ++c) bytes += cap[c] * c * kClassStep;
        return bytes;
    }
};
constexpr ClassCaps kCaps;
static_assert(kCaps.total() <= kHubCacheBytes);

struct BlockCache {
    void* head[kMaxClass + 1];
    uint32_t count[kMaxClass + 1];
};

BlockCache block_cache;
std::atomic<bool> block_cache_claimed{false};
thread_local bool block_cache_mine = false;

// The class whose every block holds `size` bytes (the chunk the C library
// makes for it, in steps): any request of class c is at most c * 16 - 8.
size_t request_class(size_t size) {
    size_t c = (size + 8 + kClassStep - 1) / kClassStep;
    return c < kMinClass ? kMinClass : c;
}

// The class a block of `usable` bytes can serve.
size_t block_class(size_t usable) { return (usable + 8) / kClassStep; }

void* cache_take(size_t size) {
    if (!block_cache_mine) return nullptr;
    size_t c = request_class(size);
    if (c > kMaxClass) return nullptr;
    void* p = block_cache.head[c];
    if (p == nullptr) return nullptr;
    std::memcpy(&block_cache.head[c], p, sizeof(void*));
    --block_cache.count[c];
    return p;
}

// Sanitizers bring allocators of their own: no chunk word stands before
// their blocks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_FOREIGN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QV_FOREIGN_ALLOCATOR 1
#endif
#endif

// glibc's chunk size stands in the word before the block, its three low
// bits flags (2: a block of its own mapping, never cached); reading it costs
// a fraction of asking for it.  Read only once the claim found the word
// agreeing with malloc_usable_size (another malloc may be preloaded).
bool chunk_word_checked = false;

size_t chunk_word_class(const void* p) {
    const char* block = static_cast<const char*>(p);
    // The word lies outside what malloc handed out: the compiler is not to
    // know where the block came from.
    __asm__("" : "+r"(block));
    size_t head;
    std::memcpy(&head, block - sizeof head, sizeof head);
    return (head & 2) != 0 ? 0 : head / kClassStep;
}

bool chunk_word_agrees() {
#if defined(__GLIBC__) && !defined(QV_FOREIGN_ALLOCATOR)
    for (size_t size : {24, 100, 1000, 5000}) {
        void* p = std::malloc(size);
        if (p == nullptr) return false;
        const bool same = chunk_word_class(p) == block_class(malloc_usable_size(p));
        std::free(p);
        if (!same) return false;
    }
    return true;
#else
    return false;
#endif
}

size_t given_class(void* p) {
    return chunk_word_checked ? chunk_word_class(p) : block_class(malloc_usable_size(p));
}

bool cache_give(void* p) {
    if (!block_cache_mine) return false;
    size_t c = given_class(p);
    if (c < kMinClass || c > kMaxClass || block_cache.count[c] >= kCaps.cap[c]) return false;
    std::memcpy(p, &block_cache.head[c], sizeof(void*));
    block_cache.head[c] = p;
    ++block_cache.count[c];
    return true;
}

// Under ASan every block goes back to its allocator, whose quarantine and
// leak scan then see each free as they did before the cache.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif

}  // namespace

bool hub_cache_claim() {
    if constexpr (!kCacheBlocks) {
        return false;
    } else {
        if (block_cache_mine) return true;
        bool expected = false;
        if (!block_cache_claimed.compare_exchange_strong(expected, true)) return false;
        chunk_word_checked = chunk_word_agrees();
        block_cache_mine = true;
        return true;
    }
}

void hub_cache_release() {
    if (!block_cache_mine) return;
    block_cache_mine = false;
    for (size_t c = kMinClass; c <= kMaxClass; ++c) {
        while (void* p = block_cache.head[c]) {
            std::memcpy(&block_cache.head[c], p, sizeof(void*));
            std::free(p);
        }
        block_cache.count[c] = 0;
    }
    block_cache_claimed.store(false);
}

size_t hub_cache_bytes() {
    size_t bytes = 0;
    for (size_t c = kMinClass; c <= kMaxClass; ++c) bytes += block_cache.count[c] * c * kClassStep;
    return bytes;
}

void monitord_free(void* block) {
    if (block != nullptr && !cache_give(block)) std::free(block);
}

// ---- allocators ------------------------------------------------------------

void* monitord_malloc(size_t size) {
    if (void* p = cache_take(size)) return p;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) out_of_memory(__LINE__, size);
    return p;
}

void* monitord_malloc_clear(size_t size) {
    if (void* p = cache_take(size)) return std::memset(p, 0, size);
    // The blocks of a command (about a dozen a query) are small.
    void* p = qv::clear_alloc(1, size);
    if (p == nullptr) out_of_memory(__LINE__, size);
    return p;
}

void* monitord_realloc(void* block, size_t size) {
    void* p = std::realloc(block, size == 0 ? 1 : size);
    if (p == nullptr) out_of_memory(__LINE__, size);
    return p;
}

void* monitord_realloc_clear(void* block, size_t new_size, size_t old_size) {
    auto* p = static_cast<uint8_t*>(monitord_realloc(block, new_size));
    if (new_size > old_size) std::memset(p + old_size, 0, new_size - old_size);
    return p;
}

void* monitord_malloc_no_err_chk(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* monitord_realloc_no_err_chk(void* block, size_t size) {
    return std::realloc(block, size == 0 ? 1 : size);
}

char* monitord_strdup(const char* text) {
    size_t n = std::strlen(text) + 1;
    return static_cast<char*>(std::memcpy(monitord_malloc(n), text, n));
}

namespace {
void* mem_malloc(size_t size) { return monitord_malloc(size); }
void mem_free(void* p) { monitord_free(p); }
void* mem_realloc(void* p, size_t size) { return monitord_realloc(p, size); }
}  // namespace

const cu_mem_funcs_t monitord_mem_funcs = {mem_malloc, mem_free, mem_realloc};

// ---- element pools -----------------------------------------------------------

namespace {

struct PoolCtrl {
    uint32_t eye;
    void* free_list;
    uint16_t size;
    uint16_t per_chunk;
};

struct ChunkHeader {
    uint32_t eye;
    uint16_t size;
    uint16_t count;
    uint8_t pad[8];  // elements start 16-aligned
};

PoolCtrl alloc_ctrl_table[POOL_COUNT] = {
    {0x67716530, nullptr, sizeof(GenericQueueElem), 16},  // gqe0
    {0x72736e30, nullptr, sizeof(rst_node_t), 127},       // rsn0
    {0x72686362, nullptr, sizeof(rhcb), 127},             // rhcb
    {0x706d6130, nullptr, sizeof(pma), 16},               // pma0
    {0x63706130, nullptr, sizeof(CachedPattr), 16},       // cpa0
    {0x65726230, nullptr, sizeof(EventRsrcElem), 127},    // erb0
    {0x6e727230, nullptr, sizeof(NgRhRef), 16},           // nrr0
    {0x6e6e6230, nullptr, sizeof(NodeNameBlock), 64},     // nnb0
};

uint32_t& pool_created(int pool) { return daemon_cntrs[CNT_POOL_FIRST + 2 * pool]; }
uint32_t& pool_free(int pool) { return daemon_cntrs[CNT_POOL_FIRST + 2 * pool + 1]; }

}  // namespace

void* alloc_element(int pool) {
    MCD_ASSERT(pool >= 0 && pool < POOL_COUNT, static_cast<uint32_t>(pool), 0, "pool");
    PoolCtrl& p = alloc_ctrl_table[pool];
    if (p.free_list == nullptr) {
        auto* chunk = static_cast<uint8_t*>(
            monitord_malloc(sizeof(ChunkHeader) + size_t{p.size} * p.per_chunk));
        auto* h = reinterpret_cast<ChunkHeader*>(chunk);
        h->eye = p.eye;
        h->size = p.size;
        h->count = p.per_chunk;
        uint8_t* first = chunk + sizeof(ChunkHeader);
        for (uint16_t i = 0; i < p.per_chunk; ++i) {
            uint8_t* e = first + size_t{i} * p.size;
            void* next = i + 1 < p.per_chunk ? e + p.size : nullptr;
            std::memcpy(e, &next, sizeof next);
        }
        p.free_list = first;
        pool_created(pool) += p.per_chunk;
        pool_free(pool) += p.per_chunk;
    }
    void* e = p.free_list;
    std::memcpy(&p.free_list, e, sizeof(void*));
    --pool_free(pool);
    std::memset(e, 0, p.size);
    return e;
}

void free_element(int pool, void* element) {
    MCD_ASSERT(pool >= 0 && pool < POOL_COUNT, static_cast<uint32_t>(pool), 0, "pool");
    PoolCtrl& p = alloc_ctrl_table[pool];
    std::memcpy(element, &p.free_list, sizeof(void*));
    p.free_list = element;
    ++pool_free(pool);
}

// ---- index tables ------------------------------------------------------------

namespace {

constexpr uint32_t kIndexGrowth = 32;

size_t index_table_bytes(uint32_t slots) {
    return offsetof(IndexTable, slots) + sizeof(void*) * slots;
}

}  // namespace

uint16_t save_ptr_get_index(IndexTable** table, void* pointer) {
    IndexTable* t = *table;
    uint32_t start;
    if (t == nullptr) {
        size_t bytes = index_table_bytes(kIndexGrowth);
        t = static_cast<IndexTable*>(monitord_malloc_clear(bytes));
        t->bytes = static_cast<uint32_t>(bytes);
        t->highest = kIndexGrowth - 1;
        *table = t;
        start = 0;
    } else if (uint32_t{t->in_use} == uint32_t{t->highest} + 1) {
        uint32_t slots = uint32_t{t->highest} + 1;
        MCD_ASSERT(slots + kIndexGrowth <= 0x10000, slots, 0, "index table full");
        size_t bytes = index_table_bytes(slots + kIndexGrowth);
        t = static_cast<IndexTable*>(monitord_realloc_clear(t, bytes, t->bytes));
        t->bytes = static_cast<uint32_t>(bytes);
        t->highest = static_cast<uint16_t>(slots + kIndexGrowth - 1);
        *table = t;
        start = slots;
    } else {
        start = t->next_try;
    }
    uint32_t slots = uint32_t{t->highest} + 1;
    for (uint32_t n = 0; n < slots; ++n) {
        uint32_t i = (start + n) % slots;
        if (t->slots[i] != nullptr) continue;
        t->slots[i] = pointer;
        ++t->in_use;
        t->next_try = static_cast<uint16_t>(i + 1 < slots ? i + 1 : 0);
        return static_cast<uint16_t>(i);
    }
    log_assert(__FILE_NAME__, __LINE__, kMcdVersion, t->in_use, t->highest, "no free index");
}

void remove_ptr_for_index(IndexTable** table, uint16_t index) {
    IndexTable* t = *table;
    if (t == nullptr || index > t->highest || t->slots[index] == nullptr) return;
    t->slots[index] = nullptr;
    if (--t->in_use != 0) return;
    // A table of the first size stays for the next block (one command at a
    // time would make and free it every query), numbering from 0 again as a
    // new one would; a grown one is given back.
    if (uint32_t{t->highest} + 1 == kIndexGrowth) {
        t->next_try = 0;
        return;
    }
    monitord_free(t);
    *table = nullptr;
}

void* ptr_for_index(const IndexTable* table, uint16_t index) {
    if (table == nullptr || index > table->highest) return nullptr;
    return table->slots[index];
}

// ---- xcb -------------------------------------------------------------------

namespace {

// A cleared xcb of `allocated` entries in a block of `bytes`, at the end of
// the queue when one is given.
xcb* new_xcb(XcbQueue* queue, size_t bytes, int allocated) {
    auto* x = static_cast<xcb*>(monitord_malloc_clear(bytes));
    x->eye = kXcbEye;
    x->allocated = static_cast<uint16_t>(allocated);
    ++daemon_cntrs[CNT_XCB_ALLOC];
    if (queue != nullptr) {
        if (queue->last != nullptr) {
            queue->last->next = x;
        } else {
            queue->first = x;
        }
        queue->last = x;
    }
    return x;
}

void check_entries(int entries) {
    MCD_ASSERT(entries >= 1 && entries <= kXcbMaxEntries, static_cast<uint32_t>(entries), 0,
               "xcb entries");
}

}  // namespace

xcb* alloc_xcb(XcbQueue* queue, int entries, ...) {
    check_entries(entries);
    xcb* x = new_xcb(queue, xcb_bytes(static_cast<uint32_t>(entries)), entries);
    auto give = [x](int i, int size) {
        x->e[i].buf = monitord_malloc(static_cast<size_t>(size));
        x->e[i].capacity = static_cast<uint32_t>(size);
    };
    va_list ap;
    va_start(ap, entries);
    int previous = 0;
    for (int i = 0; i < entries;) {
        int size = va_arg(ap, int);
        if (size == 0) break;
        if (size == -1) {
            int each = previous > 1 ? previous : 512;
            for (; i < entries; ++i) give(i, each);
            break;
        }
        if (size > 1) give(i, size);
        previous = size;
        ++i;
    }
    va_end(ap);
    return x;
}

xcb* alloc_xcb_entries(XcbQueue* queue, int entries, uint16_t tail) {
    check_entries(entries);
    xcb* x = new_xcb(queue, xcb_bytes(static_cast<uint32_t>(entries)) + tail, entries);
    x->tail = tail;
    return x;
}

xcb* alloc_xcb_with_room(XcbQueue* queue, uint32_t bytes) {
    // The buffer follows the entry, 8-aligned, in the xcb's own block: one
    // block to make and give back instead of two.
    constexpr size_t kAt = (xcb_bytes(1) + 7) / 8 * 8;
    xcb* x = new_xcb(queue, kAt + bytes, 1);
    x->e[0].buf = reinterpret_cast<uint8_t*>(x) + kAt;
    return x;
}

xcb* realloc_xcb(xcb* block, int more) {
    uint32_t now = block->allocated;
    uint32_t want = now + static_cast<uint32_t>(more) + 4;
    MCD_ASSERT(more >= 0 && want <= kXcbMaxEntries, now, static_cast<uint32_t>(more),
               "xcb entries");
    block = static_cast<xcb*>(monitord_realloc_clear(block, xcb_bytes(want), xcb_bytes(now)));
    block->allocated = static_cast<uint16_t>(want);
    block->tail = 0;  // the new entries took it
    return block;
}

xcb* alloc_cmd_list(ctb* owner, void* body, uint32_t len, int entries) {
    xcb* x = alloc_xcb_entries(nullptr, entries);
    x->kind = XCB_CMDLIST;
    x->flags |= kXcbReusable;
    x->owner = owner;
    x->e[0] = {len, body, len};
    x->used = 1;
    owner->cmd_list = x;
    return x;
}

void free_xcb(xcb* block) {
    static const int by_kind[] = {
        CNT_XCB_FREE_CMDLIST, CNT_XCB_FREE_MCMDLIST, CNT_XCB_FREE_UNKNOWN,  CNT_XCB_FREE_UNKNOWN,
        CNT_XCB_FREE_CLNTCMD, CNT_XCB_FREE_CLNTRSP,  CNT_XCB_FREE_FROMPEER, CNT_XCB_FREE_ALLPEER,
        CNT_XCB_FREE_TOPEER,  CNT_XCB_FREE_PEERRSP,  CNT_XCB_FREE_RMRSP,    CNT_XCB_FREE_RMCMD};
    ++daemon_cntrs[CNT_XCB_FREE];
    ++daemon_cntrs[block->kind < std::size(by_kind) ? by_kind[block->kind] : CNT_XCB_FREE_UNKNOWN];
    for (uint32_t i = 0; i < block->allocated; ++i) {
        if (block->e[i].buf != nullptr && block->e[i].capacity != 0) monitord_free(block->e[i].buf);
    }
    block->eye = 0;
    monitord_free(block);
}

void free_xcb_queue(XcbQueue* queue) {
    for (xcb* x = queue->first; x != nullptr;) {
        xcb* next = x->next;
        free_xcb(x);
        x = next;
    }
    *queue = XcbQueue{};
}

// ---- ctb ----------------------------------------------------------------------

namespace {
constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The message locale's name in a command's locale block.  A client sends
// the same block with every command and the library's lookup costs more
// than the rest of making the block, so the last block's bytes are kept
// with where its name stood: the same bytes have the name at the same place.
int locale_name(const void* locale, uint32_t len, const char** name) {
    const auto* block = static_cast<const uint8_t*>(locale);
    static uint8_t last[256];
    static uint32_t last_len = 0, last_at = 0;
    if (len != 0 && len == last_len && std::memcmp(block, last, len) == 0) {
        *name = reinterpret_cast<const char*>(block + last_at);
        return 0;
    }
    const int rc = qv_pmsg_get_locale_1(block, 5, name);
    // Only a block that holds all its own length answers from its bytes alone.
    uint32_t own = 0;
    if (len >= sizeof own) std::memcpy(&own, block, sizeof own);
    if (rc == 0 && *name != nullptr && len <= sizeof last && own <= len) {
        std::memcpy(last, block, len);
        last_len = len;
        last_at = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(*name) - block);
    }
    return rc;
}
}  // namespace

ctb* alloc_ctb(uint16_t slots, const void* locale, uint32_t locale_len, const uint32_t* identity,
               uint32_t flags) {
    size_t identity_len = 0;
    if (identity != nullptr && identity[1] != 0) identity_len = identity[0];
    size_t slots_at = sizeof(ctb);
    size_t locale_at = slots_at + round_up(sizeof(CtbSlot) * slots, 8);
    size_t identity_at = locale_at + round_up(locale_len, 8);
    auto* bytes = static_cast<uint8_t*>(monitord_malloc_clear(identity_at + identity_len));
    auto* c = reinterpret_cast<ctb*>(bytes);
    c->eye = kCtbEye;
    c->slot_count = slots;
    c->slots = slots != 0 ? reinterpret_cast<CtbSlot*>(bytes + slots_at) : nullptr;
    if (locale != nullptr && locale_len != 0) {
        c->locale = bytes + locale_at;
        c->locale_len = locale_len;
        std::memcpy(c->locale, locale, locale_len);
    }
    const char* name = nullptr;
    int rc = c->locale != nullptr ? locale_name(c->locale, c->locale_len, &name) : -1;
    MCD_ASSERT(rc == 0 && name != nullptr, static_cast<uint32_t>(rc), locale_len, "locale block");
    c->msg_locale = name;
    if (identity_len != 0) {
        c->identity = reinterpret_cast<uint32_t*>(bytes + identity_at);
        std::memcpy(c->identity, identity, identity_len);
    }
    c->flags |= flags;
    c->index = save_ptr_get_index(&ctb_index_table, c);
    c->seq = next_sequence();
    c->hop_count = hop_count_SR;
    ++daemon_cntrs[CNT_CTB_CREATED];
    MCD_TRACE_ID(TRC_CMDPROC, 1, 134, 2, c->index, c->seq);
    return c;
}

int free_ctb_check(ctb* c) {
    if (c->outstanding != 0 || c->elem_count != 0 || (c->flags & kCtbKeepAlive) != 0) return 0;
    if (c->node_list != nullptr && (c->flags & kCtbSingleNode) == 0 &&
        !(c->kind == kCmdKindUnregister && (c->flags & kCtbUnregNodeList) != 0)) {
        nl_free_list(c->node_list);
    }
    if (c->ereg != nullptr) free_event_reg(c->ereg);
    for (void*& list : c->lists) {
        if (list == nullptr) continue;
        if (c->kind == kCmdKindDefQuery) {
            *static_cast<uint32_t*>(list) = 0;
            monitord_free(list);
        } else {
            free_rhcl(static_cast<rhcl*>(list));
        }
        list = nullptr;
    }
    monitord_free(c->priv2);
    monitord_free(c->peer_msg);
    free_smbs(c);
    if (c->cmd_list != nullptr) free_xcb(c->cmd_list);
    if (c->owner != nullptr) ctb_ring_remove(c);
    MCD_TRACE_ID(TRC_CMDPROC, 1, 136, 2, c->index, c->seq);
    remove_ptr_for_index(&ctb_index_table, static_cast<uint16_t>(c->index));
    const uint32_t flags = c->flags;
    const int32_t parent = c->parent;
    const uint32_t parent_seq = c->parent_seq;
    c->eye = 0;
    monitord_free(c);
    ++daemon_cntrs[CNT_CTB_FREED];
    // A command made for another one tells it that it has gone.
    cmd_child_freed(flags, parent, parent_seq);
    return 1;
}

void ctb_ring_add(CtbRing* ring, ctb* c) {
    if (ring->head == nullptr) {
        c->next = c->prev = c;
        ring->head = c;
    } else {
        ctb* last = ring->head->prev;
        c->next = ring->head;
        c->prev = last;
        last->next = c;
        ring->head->prev = c;
    }
    c->owner = ring;
    ++ring->count;
}

void ctb_ring_remove(ctb* c) {
    CtbRing* ring = c->owner;
    if (ring == nullptr) return;
    cci_uncharge_command(c);
    if (c->next == c) {
        ring->head = nullptr;
    } else {
        c->prev->next = c->next;
        c->next->prev = c->prev;
        if (ring->head == c) ring->head = c->next;
    }
    c->next = c->prev = nullptr;
    c->owner = nullptr;
    --ring->count;
}

// ---- smb -----------------------------------------------------------------------

smb* alloc_smb() {
    auto* s = static_cast<smb*>(monitord_malloc_clear(sizeof(smb)));
    s->eye = kSmbEye;
    s->index = save_ptr_get_index(&smb_index_table, s);
    s->seq = next_sequence();
    ++daemon_cntrs[CNT_SMB_CREATED];
    MCD_TRACE_ID(TRC_CMDPROC, 1, 177, 2, s->index, s->seq);
    return s;
}

void free_smbs(ctb* c) {
    for (smb* s = c->smbs; s != nullptr;) {
        smb* next = s->next;
        s->next = nullptr;
        if (!(s->flags & kSmbInTransit) &&
            uint32_t{s->expected} == uint32_t{s->responses} + s->failures) {
            free_smb(s);
        } else {
            // Responses are still on their way: the peer parts find it by its
            // index and free it once they are in.
            s->owner = nullptr;
        }
        s = next;
    }
    c->smbs = nullptr;
}

void free_smb(smb* s) {
    if (s->handles != nullptr) free_rhcl(s->handles);
    monitord_free(s->priv);
    monitord_free(s->rh_buf);
    for (xcb* x = s->msgs; x != nullptr;) {
        xcb* next = x->next;
        free_xcb(x);
        x = next;
    }
    MCD_TRACE_ID(TRC_CMDPROC, 1, 178, 2, s->index, s->seq);
    remove_ptr_for_index(&smb_index_table, static_cast<uint16_t>(s->index));
    s->eye = 0;
    monitord_free(s);
    ++daemon_cntrs[CNT_SMB_FREED];
}

// ---- rhcl ----------------------------------------------------------------------

rhcl* alloc_rhcl(uint32_t capacity) {
    size_t bytes = offsetof(rhcl, e) + sizeof(RhclEntry) * (capacity == 0 ? 1 : capacity);
    auto* l = static_cast<rhcl*>(monitord_malloc_clear(bytes));
    l->eye = kRhclEye;
    l->capacity = capacity;
    ++daemon_cntrs[CNT_RHCL_CREATED];
    return l;
}

void free_rhcl(rhcl* l) {
    for (uint32_t i = 0; i < l->count; ++i) {
        rhcb* cb = l->e[i].cb;
        if (cb != nullptr && cb->refs > 0) --cb->refs;
    }
    l->eye = 0;
    monitord_free(l);
    ++daemon_cntrs[CNT_RHCL_FREED];
}

// ---- peer message anchors ----------------------------------------------------

pma* get_pma(DcfgDomain* d, uint32_t slot) {
    MCD_ASSERT(slot < d->slot_count && slot != 0xffff, slot, d->slot_count, "node slot");
    if (d->anchors[slot] == nullptr) {
        auto* a = static_cast<pma*>(alloc_element(POOL_PMA));
        a->node_slot = static_cast<uint16_t>(slot);
        a->domain = static_cast<uint16_t>(d->index);
        if (d->last != nullptr) {
            d->last->next = a;
        } else {
            d->first = a;
        }
        d->last = a;
        d->anchors[slot] = a;
    }
    return d->anchors[slot];
}

void free_pma(pma* a) {
    DcfgDomain& d = cluster_domain_info[a->domain];
    if (a->node_slot < d.slot_count) d.anchors[a->node_slot] = nullptr;
    free_element(POOL_PMA, a);
}

// ---- comparisons for sorted tables ----------------------------------------------

namespace {
template <typename T>
int cmp_first(const void* a, const void* b) {
    T x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x < y ? -1 : x > y ? 1 : 0;
}
}  // namespace

int monitord_cmp_uint16(const void* a, const void* b) { return cmp_first<uint16_t>(a, b); }
int monitord_cmp_attr_id(const void* a, const void* b) { return cmp_first<int32_t>(a, b); }
int monitord_cmp_action_id(const void* a, const void* b) { return cmp_first<int32_t>(a, b); }
int monitord_cmp_error_id(const void* a, const void* b) { return cmp_first<int32_t>(a, b); }

// ---- start-up ------------------------------------------------------------------

namespace {
// The last number handed out; the first block gets 2.
uint32_t unique_sequence_number = 1;
}  // namespace

uint32_t next_sequence() {
    unique_sequence_number = unique_sequence_number == 0xffffffffu ? 1 : unique_sequence_number + 1;
    return unique_sequence_number;
}

void init_misc() {
    hub_cache_claim();
    std::memcpy(&invalid_resource_handle, cu_ptr_invld_rsrc_hndl_1, sizeof invalid_resource_handle);
    struct tms t {};
    base_elapsed = times(&t);
    base_user = t.tms_utime;
    base_system = t.tms_stime;
    page_size = sysconf(_SC_PAGESIZE);
    clock_ticks = sysconf(_SC_CLK_TCK);
    static const uint32_t token_bits[DOM_COUNT] = {0, 0x10000000, 0x20000000};
    for (int i = 0; i < DOM_COUNT; ++i) {
        DcfgDomain& d = cluster_domain_info[i];
        rst_init(&d.names, 2);
        rst_init(&d.groups, 3);
        d.index = i;
        d.token_bits = token_bits[i];
    }
}
