// Trusted host lists in memory and the cache of the list file.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "has_internal.h"
#include "qv/coding.h"
#include "thlset/sec_thlset.h"

void (*sec__thlset_free_hook)(const void* bytes, size_t length) = nullptr;

namespace {

constexpr char kLocalhost[] = "localhost";

// Clears and frees; the seam sees the cleared bytes.
void clearFree(void* p, size_t length) {
    if (!p) return;
    explicit_bzero(p, length);
    if (sec__thlset_free_hook) sec__thlset_free_hook(p, length);
    std::free(p);
}

void releaseNode(sec_thlist_t node) {
    if (!node) return;
    if (node->stl_hostname) clearFree(node->stl_hostname, std::strlen(node->stl_hostname) + 1);
    if (node->stl_id.value) clearFree(node->stl_id.value, size_t(node->stl_id.length));
    clearFree(node, sizeof *node);
}

// A new node with copies of the name and the token; `node_routine` and
// `name_routine` name the allocation that failed.
int newNode(const char* name, const sec_buffer_desc* token, const char* node_routine,
            const char* name_routine, sec_thlist_t* node) {
    auto* n = static_cast<sec_thlist_t>(std::calloc(1, sizeof(sec_thlist_desc)));
    if (!n) return has__memory_error(node_routine, long(sizeof *n));
    n->stl_hostname = strdup(name);
    n->stl_id.value = std::malloc(size_t(token->length));
    if (!n->stl_hostname || !n->stl_id.value) {
        const bool name_failed = !n->stl_hostname;
        releaseNode(n);
        return has__memory_error(name_failed ? name_routine : node_routine,
                                 name_failed ? long(std::strlen(name) + 1) : long(token->length));
    }
    std::memcpy(n->stl_id.value, token->value, size_t(token->length));
    n->stl_id.length = token->length;
    *node = n;
    return 0;
}

bool isLocalhost(const sec_thlist_desc* n) {
    return n->stl_hostname && strcasecmp(n->stl_hostname, kLocalhost) == 0;
}

bool sameToken(const sec_buffer_desc& a, const sec_buffer_desc& b) {
    return a.length == b.length &&
           (a.length == 0 || std::memcmp(a.value, b.value, size_t(a.length)) == 0);
}

bool validToken(const sec_buffer_desc* t) { return t && t->length > 0 && t->value; }

// A copy of `node` inserted in order into *out.
int copyInto(const sec_thlist_desc* node, sec_thlist_t* out) {
    sec_thlist_t copy = nullptr;
    if (int rc = sec__create_thlist_entry(node->stl_hostname, &node->stl_id, &copy)) return rc;
    return sec__insert_thlist_entry(copy, out);
}

// The node of `list` with the name of `node`: 0 (found or null), or 16 with
// message 52 naming `routine` when it holds another token.
int lookUp(const sec_thlist_desc* node, sec_thlist_t list, const char* routine,
           sec_thlist_t* found) {
    const int rc = sec__find_entry_in_thlist(node, list, found);
    if (rc == HAS_S_HOST_UNKNOWN)
        return has__error(HAS_S_HOST_UNKNOWN, HAS_MSG_THL_MISMATCH, routine, node->stl_hostname);
    return rc;
}

// Hands the built list out, or releases it after a failure.
int finish(int rc, sec_thlist_t built, sec_thlist_t* out) {
    if (rc) {
        sec__release_thlist(built);
        return rc;
    }
    *out = built;
    return 0;
}

int checkSetArgs(const char* me, sec_thlist_t* out) {
    if (!out) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, 0);
    return 0;
}

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t realNow() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return nanos(t);
}

// File times are taken from the coarse clock (or, on file systems with
// fine-grained times, a floor that may run ahead of it): a write within
// this much of a load may carry a time the load already saw.
int64_t racyWindow() {
    static const int64_t window = [] {
        timespec r{};
        clock_getres(CLOCK_REALTIME_COARSE, &r);
        const int64_t tick = nanos(r);
        return 2 * (tick > 0 ? tick : 10000000);
    }();
    return window;
}

bool sameStamp(const sec_thl_stamp& a, const sec_thl_stamp& b) {
    return a.sts_mtime_ns == b.sts_mtime_ns && a.sts_ctime_ns == b.sts_ctime_ns &&
           a.sts_size == b.sts_size && a.sts_ino == b.sts_ino && a.sts_dev == b.sts_dev;
}

struct PathBuffer {
    char* name = nullptr;
    ~PathBuffer() { std::free(name); }
};

}  // namespace

// ------------------------------------------------------------------ nodes

int sec__copy_host_token(const sec_buffer_desc* token, sec_buffer_t* copy) {
    static const char* const me = "sec__copy_host_token";
    if (!validToken(token)) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, has__pv(token));
    if (!copy || *copy) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, has__pv(copy));
    auto* desc = static_cast<sec_buffer_t>(std::calloc(1, sizeof(sec_buffer_desc)));
    if (!desc) return has__memory_error("sec__copy_host_token(1)", long(sizeof *desc));
    desc->value = std::malloc(size_t(token->length));
    if (!desc->value) {
        std::free(desc);
        return has__memory_error("sec__copy_host_token(2)", long(token->length));
    }
    std::memcpy(desc->value, token->value, size_t(token->length));
    desc->length = token->length;
    *copy = desc;
    return 0;
}

int sec__release_thlist(sec_thlist_t list) {
    while (list) {
        sec_thlist_t next = list->stl_next;
        releaseNode(list);
        list = next;
    }
    return 0;
}

int sec__create_thlist_entry(const char* name, const sec_buffer_desc* token, sec_thlist_t* node) {
    static const char* const me = "sec__create_thlist_entry";
    if (!name || !*name) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, has__pv(name));
    if (!validToken(token)) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, has__pv(token));
    if (!node) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, 0);
    return newNode(name, token, "sec__create_thlist_entry(1)", "sec__create_thlist_entry(2)", node);
}

int sec__insert_thlist_entry(sec_thlist_t node, sec_thlist_t* list) {
    static const char* const me = "sec__insert_thlist_entry";
    if (!node || !node->stl_hostname) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, 0);
    if (!list) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, 0);
    sec_thlist_t prev = nullptr, at = *list;
    while (at && std::strcmp(at->stl_hostname, node->stl_hostname) <= 0) {
        prev = at;
        at = at->stl_next;
    }
    node->stl_prev = prev;
    node->stl_next = at;
    if (at) at->stl_prev = node;
    if (prev)
        prev->stl_next = node;
    else
        *list = node;
    return 0;
}

int sec__conv_thl_to_list(int fd, sec_thlist_t* list) {
    static const char* const me = "sec__conv_thl_to_list";
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, unsigned(fd));
    if (!list) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, 0);
    // Read in file order, then sorted once (stable: of equal names the
    // earlier record comes first, as with insertion one by one); inserting
    // each record into the sorted list would cost a walk per record.
    std::vector<sec_thlist_t> nodes;
    int rc = 0;
    for (;;) {
        sec_thl_entry_t entry = nullptr;
        rc = sec__read_entry_from_thl(fd, &entry, nullptr);
        if (rc || !entry) break;
        // A record struck out by a rewrite (length 0) or deactivated is not a
        // host of the list.
        if (entry->thl_length == 0 || entry->thl_active == SEC_THL_INACTIVE) {
            has__free_entry(&entry);
            continue;
        }
        sec_buffer_t token = nullptr;
        char* local = nullptr;
        size_t utf8_length = std::strlen(entry->thl_nameid) + 1, local_length = 0;
        rc = sec__create_token_from_entry(entry, &token);
        if (!rc) rc = sec__conv_utf8_to_str(entry->thl_nameid, &utf8_length, &local, &local_length);
        sec_thlist_t node = nullptr;
        if (!rc && local && *local) rc = sec__create_thlist_entry(local, token, &node);
        if (node) nodes.push_back(node);
        if (local) clearFree(local, std::strlen(local) + 1);
        sec_release_host_token(&token);
        has__free_entry(&entry);
        if (rc) break;
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](sec_thlist_t a, sec_thlist_t b) {
        return std::strcmp(a->stl_hostname, b->stl_hostname) < 0;
    });
    sec_thlist_t built = nullptr;
    for (size_t i = nodes.size(); i-- > 0;) {
        nodes[i]->stl_next = built;
        if (built) built->stl_prev = nodes[i];
        built = nodes[i];
    }
    return finish(rc, built, list);
}

int sec__find_entry_in_thlist(const sec_thlist_desc* seeker, sec_thlist_t list,
                              sec_thlist_t* found) {
    static const char* const me = "sec__find_entry_in_thlist";
    if (!seeker || !seeker->stl_hostname) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, 0);
    if (!found) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, 0);
    *found = nullptr;
    // Lists built by sec_add_host_token_to_list are not sorted, so the whole
    // list is searched rather than stopping at the first greater name.
    for (sec_thlist_t n = list; n; n = n->stl_next) {
        if (std::strcmp(n->stl_hostname, seeker->stl_hostname) != 0) continue;
        *found = n;
        return sameToken(n->stl_id, seeker->stl_id) ? 0 : HAS_S_HOST_UNKNOWN;
    }
    return 0;
}

// ------------------------------------------------------- set operations

int sec__union_thlists(sec_thlist_t a, sec_thlist_t b, sec_thlist_t* out) {
    static const char* const me = "sec__union_thlists";
    if (int rc = checkSetArgs(me, out)) return rc;
    sec_thlist_t built = nullptr;
    int rc = 0;
    for (sec_thlist_t n = a; n && !rc; n = n->stl_next) {
        sec_thlist_t found = nullptr;
        if (isLocalhost(n)) continue;
        rc = lookUp(n, built, me, &found);
        if (!rc && !found) rc = copyInto(n, &built);
    }
    for (sec_thlist_t n = b; n && !rc; n = n->stl_next) {
        sec_thlist_t found = nullptr;
        if (isLocalhost(n)) continue;
        rc = lookUp(n, built, me, &found);
        if (!rc && !found) rc = copyInto(n, &built);
    }
    return finish(rc, built, out);
}

int sec__intersect_thlists(sec_thlist_t a, sec_thlist_t b, sec_thlist_t* out) {
    static const char* const me = "sec__intersect_thlists";
    if (int rc = checkSetArgs(me, out)) return rc;
    sec_thlist_t built = nullptr;
    int rc = 0;
    for (sec_thlist_t n = a; n && b && !rc; n = n->stl_next) {
        sec_thlist_t found = nullptr;
        if (isLocalhost(n)) continue;
        rc = lookUp(n, b, me, &found);
        if (!rc && found) rc = copyInto(n, &built);
    }
    return finish(rc, built, out);
}

int sec__differ_thlists(sec_thlist_t a, sec_thlist_t b, sec_thlist_t* out) {
    static const char* const me = "sec__differ_thlists";
    if (int rc = checkSetArgs(me, out)) return rc;
    sec_thlist_t built = nullptr;
    int rc = 0;
    if (a && b) {
        for (sec_thlist_t n = a; n && !rc; n = n->stl_next) {
            sec_thlist_t found = nullptr;
            if (isLocalhost(n)) continue;
            rc = lookUp(n, b, me, &found);
            if (!rc && !found) rc = copyInto(n, &built);
        }
        for (sec_thlist_t n = b; n && !rc; n = n->stl_next) {
            sec_thlist_t found = nullptr;
            rc = lookUp(n, a, me, &found);
            if (!rc && !found) rc = copyInto(n, &built);
        }
    } else {
        for (sec_thlist_t n = a ? a : b; n && !rc; n = n->stl_next)
            if (!isLocalhost(n)) rc = copyInto(n, &built);
    }
    return finish(rc, built, out);
}

// -------------------------------------------------------- public lists

int sec_add_host_token_to_list(const char* name, const sec_buffer_desc* token, sec_thlist_t* list) {
    static const char* const me = "sec_add_host_token_to_list";
    if (!name || !*name) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(name));
    if (!validToken(token)) return has__arg_error(SEC_S_ARGS_ERR, me, 2, has__pv(token));
    if (!list) return has__arg_error(SEC_S_ARGS_ERR, me, 3, 0);
    sec_thlist_t n = nullptr;
    if (int rc = newNode(name, token, "sec_add_host_token_to_list(2)",
                         "sec_add_host_token_to_list(1)", &n))
        return rc;
    n->stl_next = *list;
    if (*list) (*list)->stl_prev = n;
    *list = n;
    return 0;
}

int sec_del_host_token_from_list(const char* name, sec_thlist_t* list) {
    static const char* const me = "sec_del_host_token_from_list";
    if (!name || !*name) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(name));
    if (!list) return has__arg_error(SEC_S_ARGS_ERR, me, 2, 0);
    sec_thlist_t n = *list;
    while (n && std::strcmp(n->stl_hostname, name) != 0) n = n->stl_next;
    if (!n) return has__error(HAS_S_HOST_UNKNOWN, HAS_MSG_NO_HOST, name);
    if (n->stl_prev)
        n->stl_prev->stl_next = n->stl_next;
    else
        *list = n->stl_next;
    if (n->stl_next) n->stl_next->stl_prev = n->stl_prev;
    releaseNode(n);
    return 0;
}

int sec_get_thl_list(sec_thlist_t* list) {
    if (!list) return has__arg_error(SEC_S_ARGS_ERR, "sec_get_thl_list", 1, 0);
    PathBuffer path;
    if (int rc = sec__get_thl_filename(&path.name)) return rc;
    return sec__get_thl_list_file(path.name, list);
}

int sec__get_thl_list_file(const char* file, sec_thlist_t* list) {
    static const char* const me = "sec_get_thl_list";
    if (!file || !*file) return has__arg_error(SEC_S_ARGS_ERR, me, 0, 0);
    if (!list) return has__arg_error(SEC_S_ARGS_ERR, me, 1, 0);
    if (int rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl)) return rc;
    int fd = -1;
    if (int rc = sec__open_file(file, 0, &fd)) return rc;
    int rc = sec__readlock_file(fd, me);
    sec_thlist_t built = nullptr;
    if (!rc) {
        rc = sec__conv_thl_to_list(fd, &built);
        const int unlocked = sec__unlock_file(fd, me);
        if (!rc) rc = unlocked;
    }
    sec__close_file(&fd);
    return finish(rc, built, list);
}

int sec_release_thl_list(sec_thlist_t list) { return sec__release_thlist(list); }

namespace {

// Seconds of the fine clock: a file written just after the second turned can
// carry a time from it while time(), the coarse clock, still names the second
// before, so a stamp this call gave back would be refused as in the future.
time_t fine_now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
}

}  // namespace

int sec_is_thl_modified(time_t* timestamp, int* modified) {
    static const char* const me = "sec_is_thl_modified";
    if (!timestamp || (*timestamp != 0 && *timestamp > fine_now()))
        return has__arg_error(SEC_S_ARGS_ERR, me, 1, timestamp ? unsigned(*timestamp) : 0);
    if (!modified) return has__arg_error(SEC_S_ARGS_ERR, me, 2, 0);
    PathBuffer path;
    if (int rc = sec__get_thl_filename(&path.name)) return rc;
    struct stat st {};
    if (stat(path.name, &st) != 0) {
        const int err = errno;
        switch (err) {
            case ENOENT:
            case ENOTDIR:
            case ELOOP:
                return has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, path.name, err);
            case EACCES:
                return has__error(HAS_S_NO_ACCESS, HAS_MSG_FILE_ACCESS, path.name, err);
            case ENOMEM:
                return has__memory_error("stat", 0);
            default:
                return has__internal_error("stat", err, me);
        }
    }
    *modified = st.st_mtime > *timestamp ? 1 : 0;
    if (*modified) *timestamp = st.st_mtime;
    return 0;
}

int sec_merge_thl_lists(sec_thlist_t a, sec_thlist_t b, int command, sec_thlist_t* out) {
    static const char* const me = "sec_merge_thl_lists";
    if (!out) return has__arg_error(SEC_S_ARGS_ERR, me, 4, 0);
    *out = nullptr;
    int rc;
    switch (command) {
        case SEC_THL_UNION:
            rc = sec__union_thlists(a, b, out);
            break;
        case SEC_THL_INTERSECT:
            rc = sec__intersect_thlists(a, b, out);
            break;
        case SEC_THL_DIFFER:
            rc = sec__differ_thlists(a, b, out);
            break;
        default:
            return has__arg_error(SEC_S_ARGS_ERR, me, 3, unsigned(command));
    }
    if (rc) *out = nullptr;
    return rc;
}

int sec_rec_thl_list(sec_thlist_t list) {
    if (!list) return has__arg_error(SEC_S_ARGS_ERR, "sec_rec_thl_list", 1, 0);
    PathBuffer path;
    if (int rc = sec__get_thl_filename(&path.name)) return rc;
    return sec__rec_thl_list_file(path.name, list);
}

int sec__rec_thl_list_file(const char* file, sec_thlist_t list) {
    static const char* const me = "sec_rec_thl_list";
    if (!file || !*file) return has__arg_error(SEC_S_ARGS_ERR, me, 0, 0);
    if (!list) return has__arg_error(SEC_S_ARGS_ERR, me, 1, 0);
    if (int rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl)) return rc;
    // All the nodes go into one new list, flushed once: the whole list is
    // recorded or, at the first failure, none of it.
    return has__rewrite_thl(file, me, SEC_THL_FORCE, 0, [&](int current, int fresh) {
        int rc = has__copy_thl(file, current, fresh, me);
        for (sec_thlist_t n = list; !rc && n; n = n->stl_next) {
            sec_thl_entry_t entry = nullptr;
            rc = sec__create_thl_entry(n->stl_hostname, &n->stl_id, &entry);
            if (!rc) rc = has__change_thl_at(file, fresh, n->stl_hostname, entry, SEC_THL_STORE);
            if (entry) sec__safe_free(entry, qv::get_be32(entry));  // file form: big-endian size
        }
        return rc;
    });
}

// ------------------------------------------------------------------ cache

int sec__thl_cache_comparitor(const void* a, const void* b) {
    const char* x = static_cast<const sec_thlist_desc*>(a)->stl_hostname;
    const char* y = static_cast<const sec_thlist_desc*>(b)->stl_hostname;
    if (!x || !y) return (x ? 1 : 0) - (y ? 1 : 0);
    return strcasecmp(x, y);
}

void sec__thl_cache_cleanup(void* node) { releaseNode(static_cast<sec_thlist_t>(node)); }

int sec__conv_thlist_to_rstree(sec_thlist_t list, rst_tree_t* tree) {
    static const char* const me = "sec__conv_thlist_to_rstree";
    if (!tree) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, 0);
    *tree = rst_tree_t{};
    if (rst_init(tree, sec__thl_cache_comparitor, sec__thl_cache_cleanup) != 0)
        return has__error(SEC_S_MEMORY_ERR, HAS_MSG_INTERNAL, "sec__rst_init", -1, me);
    // The nodes move into the tree one by one; of names that differ only in
    // case the first in the list's order stays, the others are released.
    while (list) {
        sec_thlist_t node = list;
        list = list->stl_next;
        node->stl_next = node->stl_prev = nullptr;
        if (list) list->stl_prev = nullptr;
        void* element = node;
        const int rc = rst_insert(tree, &element);
        if (rc == 0) releaseNode(node);
        if (rc < 0) {
            releaseNode(node);
            sec__release_thlist(list);
            rst_clean(tree);
            return has__memory_error("sec__rst_insert", long(sizeof(rst_node_t)));
        }
    }
    return 0;
}

int sec__test_thl_cache(sec_thlcache_desc* cache, sec_thl_stamp* stamp) {
    struct stat st {};
    if (int rc = sec__stat_file(cache->stc_name, &st)) return rc;
    *stamp = sec_thl_stamp{nanos(st.st_mtim), nanos(st.st_ctim), int64_t(st.st_size),
                           uint64_t(st.st_ino), uint64_t(st.st_dev)};
    if (cache->stc_read_ns == 0 || !sameStamp(cache->stc_stamp, *stamp)) return 0;
    const int64_t changed = std::max(stamp->sts_mtime_ns, stamp->sts_ctime_ns);
    return changed < cache->stc_read_ns - racyWindow() ? 1 : 0;
}

// Called with a read hold.  The reload does not promote the hold: two
// readers that both found the cache stale would each wait for the other to
// leave.  The hold is given up, the write hold taken, freshness tested again
// (another worker may have reloaded meanwhile), and the caller is handed
// back a read hold in every case.
int sec__get_thl_cache(sec_thlcache_desc* cache) {
    sec_thl_stamp stamp{};
    int rc = sec__test_thl_cache(cache, &stamp);
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    sec__unlock_read(&cache->stc_mutex);
    sec__lock_write(&cache->stc_mutex);
    rc = sec__test_thl_cache(cache, &stamp);
    if (rc == 1) {
        rc = 0;
    } else if (rc == 0) {
        sec_thlist_t list = nullptr;
        rc = sec_get_thl_list(&list);
        if (rc == SEC_S_ARGS_ERR) rc = SEC_S_INTERNAL_ERR;
        // Read after the list: a write the load may have missed is then
        // within the window of the stamp taken before it.
        const int64_t loaded = realNow();
        rst_tree_t fresh{};
        if (!rc) rc = sec__conv_thlist_to_rstree(list, &fresh);
        if (!rc) {
            rst_clean(&cache->stc_cache);
            // The tree's header moves whole; its nodes do not.
            cache->stc_cache = fresh;
            cache->stc_stamp = stamp;
            cache->stc_read_ns = loaded;
        }
    }
    sec__lock_demote(&cache->stc_mutex);
    return rc;
}

int sec_init_thl_cache(sec_thlcache_desc* cache) {
    static const char* const me = "sec_init_thl_cache";
    if (!cache) return has__arg_error(SEC_S_ARGS_ERR, me, 1, 0);
    PathBuffer path;
    if (int rc = sec__get_thl_filename(&path.name)) return rc;
    std::memset(cache, 0, sizeof *cache);
    std::strncpy(cache->stc_name, path.name, SEC_THLCACHE_NAME - 1);
    if (rst_init(&cache->stc_cache, sec__thl_cache_comparitor, sec__thl_cache_cleanup) != 0)
        return has__error(SEC_S_MEMORY_ERR, HAS_MSG_INTERNAL, "sec__rst_init", -1, me);
    if (sec__lock_init(&cache->stc_mutex) != 0)
        return has__internal_error("sec__lock_init", -1, me);
    return 0;
}

int sec_destroy_thl_cache(sec_thlcache_desc* cache) {
    if (!cache) return has__arg_error(SEC_S_ARGS_ERR, "sec_destroy_thl_cache", 1, 0);
    rst_clean(&cache->stc_cache);
    sec__lock_destroy(&cache->stc_mutex);
    explicit_bzero(cache, sizeof *cache);
    return 0;
}

int sec_get_host_token_from_cache(const char* name, sec_thlcache_desc* cache, sec_buffer_t* token) {
    static const char* const me = "sec_get_host_token_from_cache";
    if (!name || !*name) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(name));
    if (!cache) return has__arg_error(SEC_S_ARGS_ERR, me, 2, 0);
    if (!token || *token) return has__arg_error(SEC_S_ARGS_ERR, me, 3, has__pv(token));
    sec__lock_read(&cache->stc_mutex);
    int rc = sec__get_thl_cache(cache);
    if (!rc) {
        sec_thlist_desc key{};
        key.stl_hostname = const_cast<char*>(name);
        void* found = &key;
        const int hit = rst_find(&cache->stc_cache, &found);
        if (hit == 0) {
            rc = has__error(HAS_S_HOST_UNKNOWN, HAS_MSG_NO_HOST, name);
        } else if (hit < 0) {
            rc = has__internal_error("sec__rst_find", hit, me);
        } else {
            const auto* node = static_cast<const sec_thlist_desc*>(found);
            rc = sec__copy_host_token(&node->stl_id, token);
            if (rc == SEC_S_MEMORY_ERR)
                rc = has__memory_error("sec_get_host_token_from_cache(3)", node->stl_id.length);
        }
    }
    sec__unlock_read(&cache->stc_mutex);
    return rc;
}
