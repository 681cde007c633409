// Native identity mapping: the translator records, the walk over a
// mechanism's map-file entries with its rule cache, rule and identity
// checks, wildcard matching, and the group look-up.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "idm_internal.h"

namespace {

// Maps a network identity to a local name by trying a mechanism's map-file entries in order, and
// lists the groups of a local user. Registration puts a record with a translate and a cleanup
// routine on a shared list; a mapping call finds that record, refreshes its entries if the map
// files changed, and walks them until one maps or denies the identity. The list mutex guards the
// list, and each record's own mutex guards its routines, entries and cached rules. Where both are
// held, the list mutex is taken first.
struct native_state {
    pthread_mutex_t mutex;
    int count;
    idm_translator* list;
} NATIVE;

// Holds a mutex for the life of the object, so early returns release it too. It has to be a named
// local: a temporary would unlock at the end of its own statement.
struct locked {
    explicit locked(pthread_mutex_t* m) : m(m) { pthread_mutex_lock(m); }
    ~locked() { pthread_mutex_unlock(m); }
    pthread_mutex_t* m;
};

// Number of slots added each time the rule cache is full, so its capacity runs 0, 10, 20 and so
// on.
constexpr int RULE_GROWTH = 10;

// The list mutex is released on return, yet callers go on using the record. That works because
// records are added at the head of the list and not unlinked or freed after that.
idm_translator* find_translator(const char* mnemonic) {
    locked l(&NATIVE.mutex);
    for (idm_translator* t = NATIVE.list; t; t = t->next)
        if (strcmp(t->mnemonic, mnemonic) == 0) return t;
    return nullptr;
}

// A null text counts as having no wildcard, so idm__native_check_rule can call this before it
// knows that a registry or token is present.
int wildcards(const char* s) {
    int n = 0;
    for (; s && *s; ++s) n += *s == '*';
    return n;
}

bool empty(const char* s) { return !s || !*s; }

// Compares the last `n` characters of two texts, as strncmp does the first.
int strncmpr(const char* a, const char* b, size_t n) {
    // When either text is shorter than n, only the lengths are compared. match does not reach that
    // case, because it has already made sure that both texts hold at least n characters.
    const size_t la = strlen(a), lb = strlen(b);
    if (la < n || lb < n) return la < lb ? -1 : la > lb ? 1 : 0;
    return strncmp(a + la - n, b + lb - n, n);
}

// Only the first '*' is a wildcard; a second one would be compared as a plain character, which is
// why idm__native_check_rule refuses such rules. The '*' may stand for no characters at all, so
// "b*" matches "b".
bool match(const char* pattern, const char* value) {
    const char* star = strchr(pattern, '*');
    if (!star) return strcmp(pattern, value) == 0;
    const size_t plen = strlen(pattern), vlen = strlen(value);
    const size_t before = size_t(star - pattern), after = plen - before - 1;
    if (plen == 1) return true;
    // Keeps the part before the star and the part after it from sharing characters of the value.
    // With "ab*ba" and "aba", 3 is less than 4 and the match fails, although "aba" both begins
    // with "ab" and ends with "ba".
    if (vlen < plen - 1) return false;
    if (before && strncmp(pattern, value, before) != 0) return false;
    return after == 0 || strncmpr(star + 1, value, after) == 0;
}

// Matches the rule against the identity and takes the mapping.  With
// `record` the reason of a mismatch goes to the thread's error object;
// the walk does without, since it goes on to the next entry.
int apply_rule(sec_idm_rule_t rule, sec_idm_identity_t id, sec_buffer_t result, bool record) {
    // The two checks record their errors whatever `record` says, so a walk can leave an error
    // behind even when a later entry maps the identity. sec_idm_map_identity clears it.
    int rc = idm__native_check_rule(rule);
    if (rc == 0) rc = idm__native_check_id(id);
    if (rc != 0) return rc;
    // Has to come before the token loop, which uses the rule's count to index the identity's
    // tokens as well.
    if (rule->token_count != id->token_count)
        return record ? idm__error(IDM_S_NO_MATCH, 21, rule->token_count, id->token_count)
                      : IDM_S_NO_MATCH;
    // The kind is compared literally; wildcards work in the registry and the tokens only.
    if (strcmp(rule->kind, id->kind) != 0)
        return record ? idm__error(IDM_S_NO_MATCH, 20) : IDM_S_NO_MATCH;
    if (!match(rule->registry, id->registry))
        return record ? idm__error(IDM_S_NO_MATCH, 24, rule->registry, id->registry)
                      : IDM_S_NO_MATCH;
    for (int i = 0; i < rule->token_count; ++i)
        if (empty(id->tokens[i]) || !match(rule->tokens[i], id->tokens[i]))
            return record ? idm__error(IDM_S_NO_MATCH, 23, rule->tokens[i],
                                       id->tokens[i] ? id->tokens[i] : "")
                          : IDM_S_NO_MATCH;
    // The mapping (idm__native_get_mapping).
    if (!rule->mapped) return 0;
    const char* name;
    size_t len;
    // mapped_token counts from 1, and 0 means that the mapped name is taken literally. For tokens
    // "x" and "*" with mapped name "*", it is 2, so the identity "x", "bob" yields tokens[1],
    // "bob".
    if (rule->mapped_token > 0) {
        name = id->tokens[rule->mapped_token - 1];
        len = strlen(name);
    } else {
        name = static_cast<const char*>(rule->mapped->value);
        // Bounding the copy by the buffer's length gives the same name whether or not that length
        // includes the terminator.
        len = strnlen(name, size_t(rule->mapped->length));
    }
    // The result is a heap copy that belongs to the caller, and its length includes the
    // terminator: "bob" gives 4. A rule without a mapped name returned earlier without touching
    // the result, so callers must clear it beforehand.
    char* copy = strndup(name, len);
    if (!copy) return idm__memory_error("idm__native_get_mapping", long(len + 1));
    result->value = copy;
    result->length = int32_t(len + 1);
    return 0;
}

// Stores a bitwise copy, so the texts the rule points to now belong to the cache and the caller
// must not clean up its own copy. After a failure the rule still belongs to the caller.
int cache_rule(idm_translator* t, const sec_idm_rule_desc& rule) {
    if (t->rule_count == t->rule_capacity) {
        const size_t bytes = size_t(t->rule_capacity + RULE_GROWTH) * sizeof(sec_idm_rule_desc);
        // The new address goes into a separate variable because a failed realloc leaves the old
        // array allocated and in use. A successful one may move the array, which is why entries
        // remember an index and not a pointer.
        void* grown = realloc(t->rules, bytes);
        if (!grown)
            return idm__memory_error("idm__native_cache_rule",
                                     long(RULE_GROWTH * sizeof(sec_idm_rule_desc)));
        t->rules = static_cast<sec_idm_rule_desc*>(grown);
        t->rule_capacity += RULE_GROWTH;
    }
    t->rules[t->rule_count++] = rule;
    return 0;
}

// Refreshes the record's entries from the map files (record mutex held).
int refresh(idm_translator* t) {
    int count = 0;
    sec_idm_entry_t entries = nullptr;
    const int rc = idm__native_read_mapfiles(t->mnemonic, &t->files, &count, &entries);
    // A return of 1 means there is nothing new, so the entries and their cached rules stay. Any
    // other nonzero value is an error, and the old lists stay in place then too.
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    // Rules and entries are replaced together, because an entry's cache_index is a position in
    // this rule list. The new entries have to arrive with cache_index 0, which the walk takes as
    // not yet translated.
    idm__native_release_rule_list(t);
    idm__native_release_entry_list(t->entry_count, t->entries);
    t->entry_count = count;
    t->entries = entries;
    return 0;
}

// Walks the entries (record mutex held); see sec_idm_map_identity.
int walk(idm_translator* t, const char* identity, sec_buffer_t out) {
    for (int i = 0; i < t->entry_count; ++i) {
        sec_idm_entry_desc& entry = t->entries[i];
        // The translator fills this rule on the first visit to an entry. Zeroed, it starts in the
        // unchecked state, so the rule check does run on it.
        sec_idm_rule_desc fresh{};
        sec_idm_rule_t rule = &fresh;
        // cache_index is the rule's position plus one: 0 means the entry was not translated yet,
        // and 3 means rules[2].
        const bool with_entry = entry.cache_index == 0;
        if (!with_entry) {
            rule = &t->rules[entry.cache_index - 1];
            // A rule that failed its check is passed over here without calling the translator
            // again.
            if (rule->state != IDM_RULE_VALID) continue;
        }
        sec_idm_identity_desc id{};
        // On a first visit the translator gets the entry and fills both the rule and the identity.
        // Later it gets a null entry with the cached rule, and has only the identity to produce.
        const int tr = t->translate(with_entry ? &entry : nullptr, identity, rule, &id);
        int applied = -1;
        if (tr == 0) applied = apply_rule(rule, &id, out, false);
        if (with_entry) {
            bool keep = true;
            if (tr == IDM_S_DENIED || tr == IDM_S_NO_MATCH) {
                // apply_rule did not run for these results, so the rule is checked here. Cached
                // unchecked, it would fail the state test above on every later call.
                idm__native_check_rule(rule);
            } else if (tr == IDM_S_ENTRY_UNUSABLE) {
                // Whatever the translator had already put in the rule is released, and an empty
                // rule marked as discarded is cached in its place. The unusable entry is thus
                // translated once per reading of the files, not on each call.
                t->cleanup(rule, nullptr);
                fresh = sec_idm_rule_desc{};
                fresh.state = IDM_RULE_DISCARD;
            } else if (tr != 0) {
                // Any other failure, such as lack of memory, may pass, so the entry stays uncached
                // and the next call translates it afresh.
                keep = false;
            }
            idm__trace_rule(rule);
            // cache_rule raises rule_count, so the count afterwards is exactly the one-based index
            // of the new rule. A rule that was not stored is cleaned up here, since nothing else
            // refers to it.
            if (keep && cache_rule(t, fresh) == 0)
                entry.cache_index = uint32_t(t->rule_count);
            else
                t->cleanup(rule, nullptr);
        }
        idm__trace_identity(&id);
        // The identity is rebuilt for each entry, so it is released on every pass, before any of
        // the returns below. The mapped name survives because apply_rule copied it.
        t->cleanup(nullptr, &id);
        if (tr == IDM_S_DENIED) return IDM_S_DENIED;
        if (tr == 0 && applied == 0) return 0;
        // Going on after a failed allocation, in the translator or in the
        // rule's application, could pass over a denial or let a later,
        // wider entry map the identity to someone else.
        if (tr == SEC_S_MEMORY_ERR) return tr;
        if (tr == 0 && applied == SEC_S_MEMORY_ERR) return applied;
    }
    // Running out of entries is a success with an empty result, so callers tell "no mapping" from
    // a mapping by the buffer's length.
    return 0;
}

}  // namespace

// Must run once, before the first use of the list; initializing a mutex that is already in use is
// undefined.
void idm__native_init() { pthread_mutex_init(&NATIVE.mutex, nullptr); }

// The rules' contents go back through the mechanism's own cleanup, while the array itself came
// from realloc and is freed here. The caller holds the record's mutex.
void idm__native_release_rule_list(idm_translator* t) {
    for (int i = 0; i < t->rule_count; ++i) t->cleanup(&t->rules[i], nullptr);
    free(t->rules);
    t->rules = nullptr;
    t->rule_count = t->rule_capacity = 0;
}

// Checks a rule once and keeps the verdict in its state: valid, or a set of fault bits. Later
// calls answer from the state alone, so a rule changed after its check has to be set back to
// unchecked.
int idm__native_check_rule(sec_idm_rule_t r) {
    if (r->state == IDM_RULE_VALID) return 0;
    if (r->state != IDM_RULE_UNCHECKED) return idm__error(IDM_S_NO_MATCH, 19);
    // Faults are gathered, not returned one at a time, so a rule with an empty kind and an empty
    // token carries both bits.
    uint16_t fault = 0;
    if (empty(r->kind) || empty(r->registry)) fault |= IDM_RULE_BAD_RGY;
    if (wildcards(r->registry) > 1) fault |= IDM_RULE_DISCARD;
    if (r->mapped && (r->mapped->length <= 0 || !r->mapped->value ||
                      empty(static_cast<const char*>(r->mapped->value))))
        fault |= IDM_RULE_BAD_NAME;
    if (r->token_count <= 0 || !r->tokens) fault |= IDM_RULE_BAD_TOKEN;
    for (int i = 0; r->tokens && i < r->token_count; ++i) {
        if (empty(r->tokens[i])) fault |= IDM_RULE_BAD_TOKEN;
        if (wildcards(r->tokens[i]) > 1) fault |= IDM_RULE_DISCARD;
    }
    uint16_t index = 0;
    // Runs only without faults, so the tokens are known to be present and non-empty before they
    // are compared.
    if (!fault && r->mapped) {
        const char* name = static_cast<const char*>(r->mapped->value);
        // A mapped name "*" stands for one identity token, and this picks which. A single "*"
        // token wins: "b*", "*" gives 2. Without one, a single token containing a wildcard is
        // taken: "x", "b*" gives 2. A lone literal token gives 1. Two "*" tokens, or "a", "b",
        // leave no unique choice and make the rule ambiguous.
        if (strcmp(name, "*") == 0) {
            int stars = 0, with_wildcard = 0, star_at = 0, wild_at = 0;
            for (int i = 0; i < r->token_count; ++i) {
                if (strcmp(r->tokens[i], "*") == 0) stars++, star_at = i + 1;
                if (strchr(r->tokens[i], '*')) with_wildcard++, wild_at = i + 1;
            }
            if (stars == 1)
                index = uint16_t(star_at);
            else if (stars > 1)
                fault |= IDM_RULE_AMBIGUOUS;
            else if (with_wildcard == 1)
                index = uint16_t(wild_at);
            else if (with_wildcard == 0 && r->token_count == 1)
                index = 1;
            else
                fault |= IDM_RULE_AMBIGUOUS;
        } else if (strchr(name, '*')) {
            // The star is a placeholder only when it is the whole mapped name; "a*" has no defined
            // meaning and is refused.
            fault |= IDM_RULE_AMBIGUOUS;
        }
    }
    if (fault) {
        r->state = fault;
        return idm__error(IDM_S_NO_MATCH, 19);
    }
    r->state = IDM_RULE_VALID;
    r->mapped_token = index;
    return 0;
}

// Looks only at the frame of the identity. Empty tokens are caught one by one in apply_rule, where
// they count as a mismatch.
int idm__native_check_id(sec_idm_identity_t id) {
    if (empty(id->kind) || empty(id->registry) || id->token_count <= 0 || !id->tokens)
        return idm__error(IDM_S_NO_MATCH, 22);
    return 0;
}

// Null arguments are refused, with the pattern reported as argument 1, but empty texts are
// compared. idm__native_match_token refuses empty texts as well.
int idm__native_match_rgy(const char* pattern, const char* value) {
    if (!pattern || !value) return idm__arg_error("idm__native_match_rgy", pattern ? 2 : 1, 0);
    return match(pattern, value) ? 0 : idm__error(IDM_S_NO_MATCH, 24, pattern, value);
}

int idm__native_match_token(const char* pattern, const char* value) {
    if (empty(pattern)) return idm__arg_error("idm__native_match_token", 1, 0);
    if (empty(value)) return idm__arg_error("idm__native_match_token", 2, 0);
    return match(pattern, value) ? 0 : idm__error(IDM_S_NO_MATCH, 23, pattern, value);
}

// Unlike the walk, this records the reason of a mismatch. The result is cleared first, so it stays
// empty on failure and for a rule without a mapped name.
int idm__native_apply_rule(sec_idm_rule_t rule, sec_idm_identity_t identity, sec_buffer_t result) {
    if (!rule) return idm__arg_error("idm__native_apply_rule", 1, 0);
    if (!identity) return idm__arg_error("idm__native_apply_rule", 2, 0);
    if (!result) return idm__arg_error("idm__native_apply_rule", 3, 0);
    result->value = nullptr;
    result->length = 0;
    return apply_rule(rule, identity, result, true);
}

// ---- entry points ---------------------------------------------------------------

int sec_idm_register_translator(int type, const char* mnemonic, sec_idm_translate_t translate,
                                sec_idm_cleanup_t cleanup) {
    idm__init();
    idm__trace_entry(88, {mnemonic});
    const char* me = "sec_idm_register_translator";
    int rc = 0;
    if (type != SEC_IDM_NATIVE)
        rc = idm__arg_error(me, 1, unsigned(type));
    else if (empty(mnemonic))
        rc = idm__arg_error(me, 2, uintptr_t(mnemonic));
    else if (!translate)
        rc = idm__arg_error(me, 3, 0);
    else if (!cleanup)
        rc = idm__arg_error(me, 4, 0);
    if (rc == 0) {
        idm__trace_entry(103, {mnemonic});
        // Held from the search to the insertion, so two threads that register the same mnemonic
        // cannot both add a record.
        locked l(&NATIVE.mutex);
        idm_translator* t = NATIVE.list;
        while (t && strcmp(t->mnemonic, mnemonic) != 0) t = t->next;
        if (t) {
            // Waits for a mapping in progress, so the two routines change together and never in
            // the middle of a walk. Entries and cached rules stay, so the new routines must be
            // able to handle rules the earlier ones built.
            locked r(&t->mutex);
            t->translate = translate;
            t->cleanup = cleanup;
        } else if (!(t = static_cast<idm_translator*>(calloc(1, sizeof(idm_translator))))) {
            rc = idm__memory_error("idm__native_register_translator", long(sizeof *t));
        } else if (int m = pthread_mutex_init(&t->mutex, nullptr)) {
            free(t);
            rc = m == ENOMEM ? idm__memory_error("idm__native_register_translator", 0)
                 : m == EAGAIN
                     ? idm__error(SEC_S_INTERNAL_ERR, 18, "idm__native_register_translator")
                     : idm__error(SEC_S_INTERNAL_ERR, 12, "pthread_mutex_init", m,
                                  "idm__native_register_translator");
        } else if (!(t->mnemonic = strdup(mnemonic))) {
            // Undoes the steps so far; the record is not on the list yet, so no other thread can
            // know it.
            pthread_mutex_destroy(&t->mutex);
            free(t);
            rc = idm__memory_error("idm__native_register_translator", long(strlen(mnemonic) + 1));
        } else {
            t->translate = translate;
            t->cleanup = cleanup;
            t->next = NATIVE.list;
            NATIVE.list = t;
            NATIVE.count++;
        }
        idm__trace_exit(103, rc);
    }
    idm__trace_exit(88, rc);
    return rc;
}

int sec_idm_map_identity(const char* mnemonic, const char* network_identity,
                         sec_buffer_t local_name) {
    idm__init();
    idm__trace_entry(93, {mnemonic, network_identity});
    const char* me = "sec_idm_map_identity";
    int rc = 0;
    if (empty(mnemonic))
        rc = idm__arg_error(me, 1, uintptr_t(mnemonic));
    else if (empty(network_identity))
        rc = idm__arg_error(me, 2, uintptr_t(network_identity));
    else if (!local_name)
        rc = idm__arg_error(me, 3, 0);
    if (rc == 0) {
        // An old value is overwritten, not freed, so the caller has to release it before using the
        // buffer again.
        local_name->value = nullptr;
        local_name->length = 0;
        idm__trace_entry(108, {mnemonic, network_identity});
        idm_translator* t = find_translator(mnemonic);
        if (!t) {
            rc = idm__error(IDM_S_NO_TRANSLATOR, 17, mnemonic);
        } else {
            // Held across both steps, because a refresh frees the entries and rules that a walk
            // reads. Calls for one mechanism therefore take turns, while those for other
            // mechanisms can run at the same time.
            locked l(&t->mutex);
            rc = refresh(t);
            if (rc == 0) rc = walk(t, network_identity, local_name);
        }
        // Entries that did not match may have left an error in the thread. A completed walk,
        // including one that ends in a denial, reports its outcome by the return code alone.
        if (rc == 0 || rc == IDM_S_DENIED) cu_set_no_error_1();
        if (rc != 0) {
            free(local_name->value);
            local_name->value = nullptr;
            local_name->length = 0;
        }
        idm__trace_exit(108, rc);
    }
    idm__trace_exit(93, rc);
    return rc;
}

// An empty or unknown mnemonic returns 0 and leaves both outputs untouched, so the caller must
// preset them to tell whether a translator was found.
int _sec_idm_get_translator(const char* mnemonic, sec_idm_translate_t* translate,
                            sec_idm_cleanup_t* cleanup) {
    idm__init();
    if (!translate) return SEC_S_ARGS_ERR;
    if (!cleanup) return SEC_S_ARGS_ERR;
    if (empty(mnemonic)) return 0;
    if (idm_translator* t = find_translator(mnemonic)) {
        locked l(&t->mutex);
        *translate = t->translate;
        *cleanup = t->cleanup;
    }
    return 0;
}

// ---- groups ------------------------------------------------------------------------

namespace {

// A group's name by id through the reentrant look-up; false when unknown.
bool group_name(gid_t gid, std::string* name) {
    long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf may return -1 for "no fixed limit", hence the fallback size. The name found points
    // into this buffer, so it is copied out before the buffer goes away.
    std::vector<char> buf(size_t(hint > 0 ? hint : 16384));
    for (;;) {
        struct group g {
        }, *found = nullptr;
        const int rc = getgrgid_r(gid, &g, buf.data(), buf.size(), &found);
        // ERANGE means the buffer was too small. It doubles until it reaches 16 MiB, after which
        // the look-up counts as failed.
        if (rc == ERANGE && buf.size() < (1u << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return false;
        *name = g.gr_name;
        return true;
    }
}

}  // namespace

// Returns the primary group's name first, then the other names without duplicates. On success the
// caller owns the array and each value in it; on failure past the argument checks the count is 0
// and the array null. One group id without a name fails the whole call.
int sec_idm_get_groups(sec_buffer_t user, int* count, sec_buffer_t* groups) {
    idm__init();
    idm__trace_entry(98, {});
    const char* me = "sec_idm_get_groups";
    int rc = 0;
    if (!user || user->length == 0 || !user->value)
        rc = idm__arg_error(me, 1, uintptr_t(user));
    else if (!count)
        rc = idm__arg_error(me, 2, 0);
    else if (!groups)
        rc = idm__arg_error(me, 3, 0);
    if (rc != 0) {
        idm__trace_exit(98, rc);
        return rc;
    }
    *count = 0;
    *groups = nullptr;
    const std::string name(static_cast<const char*>(user->value),
                           strnlen(static_cast<const char*>(user->value),
                                   user->length > 0 ? size_t(user->length) : 0));
    // The group database cursor is process-wide: getgrouplist answers the
    // question without it, so threads may ask at the same time.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size_t(hint > 0 ? hint : 16384));
    struct passwd pw {
    }, *found = nullptr;
    int prc;
    while ((prc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    std::vector<std::string> names;
    // An unknown user gives a zero return with a null result, so both have to be tested.
    if (prc != 0 || !found) rc = idm__error(IDM_S_NO_USER, 59, name.c_str());
    const gid_t primary = rc == 0 ? pw.pw_gid : 0;
    if (rc == 0) {
        std::string first;
        if (!group_name(primary, &first))
            rc = idm__error(IDM_S_NO_USER, 60, int(primary));
        else
            names.push_back(first);
    }
    if (rc == 0) {
        int n = 32;
        std::vector<gid_t> gids(static_cast<size_t>(n));
        // A negative return means the array was too small, and n then normally holds the needed
        // size: with 40 groups, 32 becomes 40. Where n did not grow, the size is doubled so that
        // the loop still advances.
        while (getgrouplist(name.c_str(), primary, gids.data(), &n) < 0) {
            if (n <= int(gids.size())) n = int(gids.size()) * 2;
            gids.resize(size_t(n));
        }
        gids.resize(size_t(n));
        for (gid_t g : gids) {
            // The primary group is part of the answer from getgrouplist but already stands first
            // in names.
            if (g == primary) continue;
            std::string other;
            if (!group_name(g, &other)) {
                rc = idm__error(IDM_S_NO_USER, 60, int(g));
                break;
            }
            // Different group ids can share a name, so names are compared as well as ids.
            bool seen = false;
            for (const auto& s : names) seen = seen || s == other;
            if (!seen) names.push_back(other);
        }
    }
    sec_buffer_desc* out = nullptr;
    if (rc == 0) {
        out = static_cast<sec_buffer_desc*>(calloc(names.size(), sizeof(sec_buffer_desc)));
        if (!out)
            rc = idm__memory_error("idm__native_get_groups", long(names.size() * sizeof *out));
    }
    for (size_t i = 0; rc == 0 && i < names.size(); ++i) {
        out[i].value = strdup(names[i].c_str());
        if (!out[i].value) {
            rc = idm__memory_error("idm__native_get_groups", long(names[i].size() + 1));
            // Frees just the copies made before this one, then the array; the null rc test in the
            // loop header ends the loop.
            for (size_t j = 0; j < i; ++j) free(out[j].value);
            free(out);
            out = nullptr;
        } else {
            out[i].length = int32_t(names[i].size() + 1);
        }
    }
    if (rc == 0) {
        *count = int(names.size());
        *groups = out;
    }
    idm__trace_exit(98, rc);
    return rc;
}
