// Access control lists: entries, their flat lists and the editing of one
// sub-list at a time.
//
// An ACL buffer comes from files and peers, so every buffer is checked whole
// before anything walks it: the header and each sub-list carry their magic,
// the sub-lists follow one another forward up to the end of the buffer, and
// each sub-list's entries tile it exactly, each at least 16 bytes long with
// its identifier's NUL inside it.  After that check no walk can leave the
// buffer or loop.  Edits build a new buffer and swap it in only on success,
// so a failed call leaves the caller's ACL as it was.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "qv/coding.h"
#include "sec_internal.h"

static_assert(sizeof(sec_acle_desc) == 16);

namespace {

constexpr size_t ACL_HEADER = 16, SUBACL_HEADER = 20, ACLE_MIN = 16, ACLE_ID = 14;

// One sub-list of a checked ACL: where it starts and where its entries lie.
struct subacl {
    size_t start;
    size_t end;  // where the next sub-list begins, or the end of the ACL
    uint16_t type;
    uint32_t mech;
};

uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

uint32_t acle_length(const sec_acle_desc* e) { return qv::get_be32(e->length); }
const char* acle_id(const sec_acle_desc* e) { return reinterpret_cast<const char*>(e) + ACLE_ID; }

// True when `length` bytes at `p` hold a whole entry: at least 16 bytes and
// the identifier's NUL inside.
bool acle_sound(const uint8_t* p, size_t length) {
    return length >= ACLE_MIN && memchr(p + ACLE_ID, 0, length - ACLE_ID) != nullptr;
}

int corrupt() { return sec__error(SEC_S_MEMORY_ERR, 42); }

int arg_error(const char* routine, int position, const void* value) {
    return sec__error(SEC_S_ARGS_ERR, 35, routine, position, unsigned(uintptr_t(value)));
}

int memory_error(const char* routine, size_t size) {
    return sec__error(SEC_S_MEMORY_ERR, 36, routine, int(size));
}

int done(const char* routine, int rc) {
    sec__trace_routine_end(routine, rc, nullptr);
    return rc;
}

}  // namespace

// ---- the whole-buffer check ----------------------------------------------------------

// Checks a non-empty ACL and lists its sub-lists in order; 6 (message 42)
// for any fault of structure.
static int sec__check_acl(const sec_acl_buffer_desc* acl, std::vector<subacl>* subs) {
    if (acl->length < int32_t(ACL_HEADER) || !acl->value) return corrupt();
    const uint8_t* b = bytes(acl->value);
    const size_t length = size_t(acl->length);
    if (qv::get_ne32(b) != SEC_ACL_MAGIC) return corrupt();
    uint64_t at = qv::get_be32(b + 4);
    if (at != 0 && at < ACL_HEADER) return corrupt();
    while (at != 0) {
        if (at + SUBACL_HEADER > length) return corrupt();
        const uint8_t* s = b + at;
        if (qv::get_ne32(s) != SEC_SUBACL_MAGIC) return corrupt();
        const uint64_t next = qv::get_be32(s + 12);
        // Forward only and past this header: the walk ends.
        if (next != 0 && next < SUBACL_HEADER) return corrupt();
        const uint64_t end = next == 0 ? length : at + next;
        if (end > length) return corrupt();
        for (uint64_t e = at + SUBACL_HEADER; e < end;) {
            if (end - e < ACLE_MIN) return corrupt();
            const uint32_t len = qv::get_be32(b + e);
            if (len > end - e || !acle_sound(b + e, len)) return corrupt();
            e += len;
        }
        if (subs)
            subs->push_back({size_t(at), size_t(end), qv::get_be16(s + 4), qv::get_be32(s + 8)});
        at = next == 0 ? 0 : end;
    }
    return 0;
}

// ---- the sorted entries of one sub-list ------------------------------------------------

namespace {
// Identifiers compare as byte strings up to and including their NUL; the
// comparison stops there, so it never reads past the shorter entry.
using acle_tree = std::map<std::string_view, const sec_acle_desc*>;
}  // namespace

// The entries of [begin, end) of a checked ACL by identifier; 23 (message
// 37) when an identifier is met twice.
static int sec__aclelist_to_tree(const uint8_t* begin, const uint8_t* end, acle_tree* tree) {
    for (const uint8_t* p = begin; p < end;) {
        auto* e = reinterpret_cast<const sec_acle_desc*>(p);
        if (!tree->emplace(acle_id(e), e).second) return sec__error(SEC_S_INTERNAL_ERR, 37);
        p += acle_length(e);
    }
    return 0;
}

// A new entry replaces the one with the same identifier.
static void sec__add_acle_to_tree_recurse(acle_tree* tree, const sec_acle_desc* acle) {
    (*tree)[acle_id(acle)] = acle;
}

// 0 when the identifier was there, else 18.
static int sec__del_acle_from_tree_recurse(acle_tree* tree, const sec_acle_desc* acle) {
    return tree->erase(acle_id(acle)) == 1 ? 0 : SEC_S_NO_ACL_ENTRY;
}

static int sec__tree_to_aclelist(const acle_tree& tree, sec_acle_list_t* list) {
    *list = static_cast<sec_acle_list_t>(calloc(1, sizeof(sec_acle_list_desc)));
    if (!*list) return memory_error("sec__tree_to_aclelist", sizeof(sec_acle_list_desc));
    const size_t bytes_needed = (tree.empty() ? 1 : tree.size()) * sizeof(sec_acle_t);
    (*list)->elements = static_cast<sec_acle_t*>(malloc(bytes_needed));
    if (!(*list)->elements) {
        sec_release_acle_list(list);
        return memory_error("sec__tree_to_aclelist", bytes_needed);
    }
    uint64_t total = 0;
    for (const auto& [id, e] : tree) {
        (*list)->elements[(*list)->count++] = const_cast<sec_acle_t>(e);
        total += acle_length(e);
    }
    if (total > uint64_t(INT32_MAX)) {
        sec_release_acle_list(list);
        return memory_error("sec__tree_to_aclelist", size_t(total));
    }
    (*list)->length = int32_t(total);
    return 0;
}

static void sec__release_tree(acle_tree* tree) { tree->clear(); }

// ---- editing ---------------------------------------------------------------------------------

// The sub-list of (type, mech) among `subs`, or null.
static const subacl* sec__find_subacl(const std::vector<subacl>& subs, uint16_t type,
                                      uint32_t mech) {
    for (const auto& s : subs)
        if (s.type == type && s.mech == mech) return &s;
    return nullptr;
}

// A copy of a checked ACL (or of a new header when `acl` is empty) with an
// empty sub-list of (type, mech) appended and linked from the last one.
static int sec__create_subacl(const sec_acl_buffer_desc* acl, const std::vector<subacl>& subs,
                              uint16_t type, uint32_t mech, std::vector<uint8_t>* out) {
    const size_t old = acl->length > 0 && acl->value ? size_t(acl->length) : 0;
    if (old + SUBACL_HEADER > size_t(INT32_MAX))
        return memory_error("sec__create_subacl", old + SUBACL_HEADER);
    if (old == 0) {
        out->assign(ACL_HEADER, 0);
        qv::put_ne32(out->data(), SEC_ACL_MAGIC);
        qv::put_be32(out->data() + 8, SEC_ACL_VERSION);
    } else {
        out->assign(bytes(acl->value), bytes(acl->value) + old);
    }
    const size_t at = out->size();
    out->resize(at + SUBACL_HEADER, 0);
    uint8_t* s = out->data() + at;
    qv::put_ne32(s, SEC_SUBACL_MAGIC);
    qv::put_be16(s + 4, type);
    qv::put_be32(s + 8, mech);
    if (subs.empty())
        qv::put_be32(out->data() + 4, uint32_t(at));
    else
        qv::put_be32(out->data() + subs.back().start + 12, uint32_t(at - subs.back().start));
    return 0;
}

// `acl` with the entries of sub-list `sub` replaced by `list`.
static int sec__replace_subacl_in_acl(const std::vector<uint8_t>& acl, const subacl& sub,
                                      const sec_acle_list_desc& list, sec_acl_t out) {
    const size_t entries = sub.start + SUBACL_HEADER;
    const uint64_t size = uint64_t(entries) + uint64_t(list.length) + (acl.size() - sub.end);
    if (size > uint64_t(INT32_MAX)) return memory_error("sec__replace_subacl_in_acl", size_t(size));
    auto* b = static_cast<uint8_t*>(malloc(size_t(size)));
    if (!b) return memory_error("sec__replace_subacl_in_acl", size_t(size));
    memcpy(b, acl.data(), entries);
    size_t at = entries;
    for (int i = 0; i < list.count; ++i) {
        const uint32_t len = acle_length(list.elements[i]);
        memcpy(b + at, list.elements[i], len);
        at += len;
    }
    memcpy(b + at, acl.data() + sub.end, acl.size() - sub.end);
    uint8_t* s = b + sub.start;
    const uint32_t old_count = qv::get_be32(s + 16);
    qv::put_be32(s + 16, uint32_t(list.count));
    if (qv::get_be32(s + 12) != 0) qv::put_be32(s + 12, uint32_t(SUBACL_HEADER + list.length));
    qv::put_be32(b + 12, qv::get_be32(b + 12) + uint32_t(list.count) - old_count);
    out->value = b;
    out->length = int32_t(size);
    return 0;
}

static int sec__modify_acles_in_acl(const char* routine, sec_acle_t acle, bool add, int release,
                                    sec_acl_t acl) {
    if (!acle || !acle_sound(bytes(acle), acle_length(acle))) return arg_error(routine, 1, acle);
    if (!acl) return arg_error(routine, 3, acl);
    const uint16_t type = qv::get_be16(acle->type);
    const uint32_t mech = qv::get_be32(acle->mech);
    const bool empty = acl->length == 0 || !acl->value;
    std::vector<subacl> subs;
    if (!empty)
        if (int rc = sec__check_acl(acl, &subs)) return rc;
    const subacl* sub = sec__find_subacl(subs, type, mech);
    if (!sub && !add) return sec__error(SEC_S_NO_ACL_ENTRY, 39, mech, acle_id(acle));

    // Work on a copy: the caller's ACL changes only when everything worked.
    std::vector<uint8_t> work;
    if (sub) {
        work.assign(bytes(acl->value), bytes(acl->value) + acl->length);
    } else {
        if (int rc = sec__create_subacl(acl, subs, type, mech, &work)) return rc;
        const sec_acl_buffer_desc grown{int32_t(work.size()), work.data()};
        subs.clear();
        if (sec__check_acl(&grown, &subs) != 0 || !(sub = sec__find_subacl(subs, type, mech)))
            return sec__error(SEC_S_INTERNAL_ERR, 38, "sec__replace_subacl_in_acl",
                              SEC_S_INTERNAL_ERR, "sec__modify_acles_in_acl");
    }

    acle_tree tree;
    if (int rc = sec__aclelist_to_tree(work.data() + sub->start + SUBACL_HEADER,
                                       work.data() + sub->end, &tree))
        return rc;
    if (add)
        sec__add_acle_to_tree_recurse(&tree, acle);
    else if (sec__del_acle_from_tree_recurse(&tree, acle) != 0)
        return sec__error(SEC_S_NO_ACL_ENTRY, 39, mech, acle_id(acle));
    sec_acle_list_t list = nullptr;
    int rc = sec__tree_to_aclelist(tree, &list);
    if (rc == 0) {
        sec_acl_buffer_desc fresh{0, nullptr};
        rc = sec__replace_subacl_in_acl(work, *sub, *list, &fresh);
        if (rc == 0) {
            free(acl->value);
            *acl = fresh;
        }
    }
    sec_release_acle_list(&list);
    sec__release_tree(&tree);
    if (rc == 0 && release == 1) sec_release_acle(&acle);
    return rc;
}

// ---- the interface ------------------------------------------------------------------------------

int sec_create_acle(uint32_t mech, uint32_t perm, uint16_t type, const char* identifier,
                    sec_acle_t* acle) {
    static const char routine[] = "sec_create_acle";
    if (!acle) return done(routine, arg_error(routine, 5, acle));
    const bool named = type == 3 || type == 4;
    if (named && (!identifier || !*identifier))
        return done(routine, arg_error(routine, 4, identifier));
    const size_t id_length = named ? strlen(identifier) : 0;
    const size_t size = named ? id_length + 17 : ACLE_MIN;
    if (size > size_t(INT32_MAX)) return done(routine, memory_error(routine, size));
    auto* e = static_cast<sec_acle_t>(calloc(1, size));
    if (!e) return done(routine, memory_error(routine, size));
    qv::put_be32(e->length, uint32_t(size));
    qv::put_be32(e->mech, mech);
    qv::put_be32(e->perm, perm);
    qv::put_be16(e->type, type);
    if (named) memcpy(bytes(e) + ACLE_ID, identifier, id_length);
    *acle = e;
    return done(routine, 0);
}

int sec_display_acle_id(sec_acle_t acle, sec_buffer_t buffer) {
    static const char routine[] = "sec_display_acle_id";
    if (!acle || !acle_sound(bytes(acle), acle_length(acle)) || !*acle_id(acle))
        return done(routine, arg_error(routine, 1, acle));
    if (!buffer) return done(routine, arg_error(routine, 2, buffer));
    const size_t size = strlen(acle_id(acle)) + 1;
    char* copy = static_cast<char*>(malloc(size));
    if (!copy) return done(routine, memory_error(routine, size));
    memcpy(copy, acle_id(acle), size);
    buffer->value = copy;
    buffer->length = int32_t(size);
    return done(routine, 0);
}

int sec_release_acle(sec_acle_t* acle) {
    static const char routine[] = "sec_release_acle";
    if (!acle || !*acle) return done(routine, arg_error(routine, 1, acle));
    free(*acle);
    *acle = nullptr;
    return done(routine, 0);
}

int sec_create_acl_from_data(int32_t length, const void* data, sec_acl_t acl) {
    static const char routine[] = "sec_create_acl_from_data";
    if (length < 0)
        return done(routine, arg_error(routine, 1, reinterpret_cast<void*>(intptr_t(length))));
    if (!data) return done(routine, arg_error(routine, 2, data));
    if (!acl) return done(routine, arg_error(routine, 2, acl));
    void* copy = nullptr;
    if (length > 0) {
        copy = malloc(size_t(length));
        if (!copy) return done(routine, memory_error(routine, size_t(length)));
        memcpy(copy, data, size_t(length));
    }
    acl->value = copy;
    acl->length = length;
    return done(routine, 0);
}

int sec_add_acle_to_acl(sec_acle_t acle, int release, sec_acl_t acl) {
    static const char routine[] = "sec_add_acle_to_acl";
    return done(routine, sec__modify_acles_in_acl(routine, acle, true, release, acl));
}

int sec_del_acle_from_acl(sec_acle_t acle, int release, sec_acl_t acl) {
    static const char routine[] = "sec_del_acle_from_acl";
    return done(routine, sec__modify_acles_in_acl(routine, acle, false, release, acl));
}

int sec_release_acl(sec_acl_t acl) {
    static const char routine[] = "sec_release_acl";
    if (acl && acl->length > 0 && acl->value) {
        if (acl->length < 4 || qv::get_ne32(acl->value) != SEC_ACL_MAGIC)
            return done(routine, corrupt());
        free(acl->value);
    }
    if (acl) *acl = {0, nullptr};
    return done(routine, 0);
}

int sec_release_acle_list(sec_acle_list_t* list) {
    if (list && *list) {
        free((*list)->elements);
        free(*list);
        *list = nullptr;
    }
    return done("sec_release_acle_list", 0);
}
