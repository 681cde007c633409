// Components, levels, specifications, the file name and size, and the
// process lifecycle (first use, fork, exit) of the trace library.
#include <pthread.h>
#include <regex.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tr_internal.h"

namespace tr {

// Holds the process-wide trace state in one anchor and carries out the calls that change it.
// Registered components and parsed level specifications sit in linked lists there; registering a
// component replays the stored specifications on it, and setting new levels applies them to the
// registered components before storing them. Tracing runs when a file name is set and some
// category has a non-zero level, so calls that alter either may start or stop the mapped file. The
// exported functions take the lock before touching the anchor, and the first one to need it runs
// the environment-driven setup. Fork handlers keep that lock held across the fork, and the exit
// handler tears everything down.
Anchor anchor;

namespace {

// Patterns match without regard to case and are not anchored: "AB" also matches "xaby", while
// "^AB$" matches just that id. REG_NOSUB fits the regexec call in Regex::match, which passes no
// match array.
constexpr int kRegexFlags = REG_EXTENDED | REG_ICASE | REG_NEWLINE | REG_NOSUB;
const char kMatchAll[] = ".*";

// Stays true when tr_term clears anchor.initialised, so a later init() does not register the
// handlers again.
bool g_handlers_registered = false;

// The parent's file is whole at the fork: what was posted is placed first.
void atfork_prepare() {
    // The mutex stays locked across the fork, so no other thread holding it can be halfway through
    // a change to the anchor when the child's copy is made. The parent and child handlers each
    // unlock their own copy.
    pthread_mutex_lock(&anchor.mutex);
    wait_for_reserve();
    place_posts(~0u);
}
void atfork_parent() {
    release_reserve();
    pthread_mutex_unlock(&anchor.mutex);
}
void atfork_child() {
    // The child keeps its registrations but must not write into its parent's
    // file: unmap without touching the header.  Records posted since the
    // prepare are the parent's to place.
    forget_thread_id();
    forget_posts();
    // With no name, is_trace_on() is false, so the child starts no trace until a file name is set
    // for it.
    anchor.file_name[0] = '\0';
    if (anchor.map != nullptr) {
        stop_trace(false);
        // Emptied rather than left alone, because init() ignores an empty value: neither a later
        // init() here nor a program the child executes picks up the parent's file from the
        // environment.
        if (getenv("QV_TR_FILENAME") != nullptr) setenv("QV_TR_FILENAME", "", 1);
    }
    anchor.reserve.reset();
    // The child's one thread is the copy of the one that took the lock in
    // the prepare, so it releases it as its owner; made afresh instead, the
    // lock would still count as held by that thread for lock-order checking.
    pthread_mutex_unlock(&anchor.mutex);
}

void free_specs(SpecEntry* from) {
    while (from != nullptr) {
        SpecEntry* n = from->next;
        delete from;
        from = n;
    }
}

void free_components() {
    for (Component* c = anchor.components; c != nullptr;) {
        Component* n = c->next;
        // The level array belongs to the caller that registered it and outlives the Component.
        // Zeroing it switches the categories off for code that still reads it; only the Component
        // is deleted.
        std::memset(c->levels, 0, c->count);
        delete c;
        c = n;
    }
    anchor.components = nullptr;
}

// Runs at process exit or when the library is unloaded.
void tr_term() {
    Lock lock;
    if (lock.error() != 0) return;
    if (anchor.initialised) {
        // The trace is stopped while the components, specifications and file name still exist;
        // they are released afterwards.
        stop_trace(true);
        free_components();
        free_specs(anchor.spec_head);
        anchor.spec_head = anchor.spec_tail = nullptr;
        anchor.file_name[0] = '\0';
        // A call arriving after this point runs init() again and starts from the environment and
        // empty lists.
        anchor.initialised = false;
    }
}

struct Regex {
    regex_t re{};
    bool ok = false;
    explicit Regex(const std::string& pattern) {
        ok = regcomp(&re, pattern.c_str(), kRegexFlags) == 0;
    }
    ~Regex() {
        // A regex_t is defined only after a successful regcomp, so a failed one is not passed to
        // regfree.
        if (ok) regfree(&re);
    }
    bool match(const char* s) const { return ok && regexec(&re, s, 0, nullptr, 0) == 0; }
};

// Applies one specification entry to one component or to all.
void process_trace_spec(const SpecEntry& e, Component* only) {
    Regex comp(e.component_pattern), cat(e.category_pattern);
    if (!comp.ok || !cat.ok) return;
    // With `only` set the loop body runs once for that component; otherwise it walks the whole
    // registered list.
    for (Component* c = only != nullptr ? only : anchor.components; c != nullptr;
         c = only != nullptr ? nullptr : c->next) {
        if (!comp.match(c->id)) continue;
        for (const Category& k : c->categories) {
            if (!cat.match(k.name.c_str())) continue;
            // An explicit level is raised to the category's minimum, while an entry without one
            // selects the default as it stands. With minimum 1 and default 3, "=0" gives 1, "=5"
            // gives 5, and no level gives 3.
            uint32_t level = !e.has_level ? k.default_level
                                          : (e.level > k.minimum_level ? e.level : k.minimum_level);
            c->levels[k.id] = static_cast<tr_detail_level_t>(level & 0xFF);
        }
    }
}

bool is_blank(char c) { return c == ' '; }

// From s[i], the position of the first character of `outside` that is not
// inside [] or {} (so that ":" and "," of a bracket expression or an
// interval stay part of a pattern), of `anywhere` at any depth, or the end.
size_t scan_pattern(const char* s, size_t i, const char* outside, char anywhere) {
    // Depth is counted separately for [] and {}, and a closing character at depth zero is ordinary
    // text. In "a[:,]b:c" the scan for ":," passes the bracketed pair and stops at index 6. An
    // unclosed "[" makes the scan run to the end of the string, unless `anywhere` turns up first.
    int square = 0, brace = 0;
    for (; s[i] != '\0'; ++i) {
        char ch = s[i];
        if (anywhere != '\0' && ch == anywhere) break;
        if (ch == '[')
            ++square;
        else if (ch == ']' && square > 0)
            --square;
        else if (ch == '{')
            ++brace;
        else if (ch == '}' && brace > 0)
            --brace;
        else if (square == 0 && brace == 0 && std::strchr(outside, ch) != nullptr)
            break;
    }
    return i;
}

// Parses `spec` into a new list; on error returns the code with the thread's
// error set and leaves *head empty.
int parse_trace_spec(const char* spec, SpecEntry** head, SpecEntry** tail) {
    *head = *tail = nullptr;
    // The destructor also runs when a std::string allocation throws, so entries built so far are
    // freed on that path too.
    struct Guard {  // frees what this call built when it does not finish
        SpecEntry** h;
        bool keep = false;
        ~Guard() {
            if (!keep) {
                free_specs(*h);
                *h = nullptr;
            }
        }
    } guard{head};
    const char* s = spec;
    size_t i = 0;
    // Each pass reads one item. For "AB:x=3,CD:*" the first takes component "AB", category "x" and
    // level 3 and ends past the comma at index 7; the second takes "CD" and ".*" with no level.
    // Errors carry the index in `spec` where the item went wrong.
    while (s[i] != '\0') {
        while (is_blank(s[i])) ++i;
        if (s[i] == '\0') break;  // trailing "," (or only blanks)
        // Component pattern: up to the first ":" outside [] and {}.
        size_t comp_start = i;
        i = scan_pattern(s, i, ":,", '\0');
        if (i == comp_start) return set_error_int(TR_SPEC_NO_COMPONENT, 10, static_cast<int>(i));
        // The scan also stops at ",", so an item without ":" is reported here instead of
        // swallowing the next item: "AB,CD:x" fails with index 2.
        if (s[i] != ':') return set_error_int(TR_SPEC_NO_SEPARATOR, 11, static_cast<int>(i));
        std::string comp(s + comp_start, i - comp_start);
        ++i;
        // Category pattern: up to "=" or the item's end; trailing blanks dropped.
        size_t cat_start = i;
        // "=" ends the category even inside brackets, so a category pattern cannot contain that
        // character.
        i = scan_pattern(s, i, ",", '=');
        size_t cat_end = i;
        while (cat_end > cat_start && is_blank(s[cat_end - 1])) --cat_end;
        if (cat_end == cat_start)
            return set_error_int(TR_SPEC_NO_CATEGORY, 12, static_cast<int>(i));
        std::string cat(s + cat_start, cat_end - cat_start);
        bool has_level = false;
        uint32_t level = 0xFFFFFFFFu;
        if (s[i] == '=') {
            ++i;
            while (is_blank(s[i])) ++i;
            // Checked before strtoull, which would otherwise accept a sign or take an absent
            // number as 0.
            if (s[i] < '0' || s[i] > '9')
                return set_error_int(TR_SPEC_NO_LEVEL, 13, static_cast<int>(i));
            char* end = nullptr;
            errno = 0;
            // Base 0 follows C notation: "16", "0x10" and "020" all give 16.
            unsigned long long v = strtoull(s + i, &end, 0);
            i = static_cast<size_t>(end - s);
            while (is_blank(s[i])) ++i;
            if (s[i] != '\0' && s[i] != ',')
                return set_error_int(TR_SPEC_NO_LEVEL, 13, static_cast<int>(i));
            has_level = true;
            level = static_cast<uint32_t>(v);
        }
        // A lone "*" is shorthand for everything; as a regular expression it would have nothing to
        // repeat.
        if (comp == "*") comp = kMatchAll;
        if (cat == "*") cat = kMatchAll;
        {
            // Both patterns are compiled just to test them, so a bad one is reported to the caller
            // now. process_trace_spec compiles them again and has no way to report an error.
            Regex rc(comp);
            if (!rc.ok)
                return set_error_int(TR_SPEC_BAD_COMPONENT_RE, 15, static_cast<int>(comp_start));
            Regex rk(cat);
            if (!rk.ok)
                return set_error_int(TR_SPEC_BAD_CATEGORY_RE, 16, static_cast<int>(cat_start));
        }
        // The nothrow form turns a failed allocation into the TR_NO_MEMORY code.
        SpecEntry* e = new (std::nothrow) SpecEntry;
        if (e == nullptr) return set_error(TR_NO_MEMORY, 14);
        e->component_pattern = std::move(comp);
        e->category_pattern = std::move(cat);
        e->has_level = has_level;
        e->level = level;
        e->prev = *tail;
        if (*tail != nullptr)
            (*tail)->next = e;
        else
            *head = e;
        *tail = e;
        if (s[i] == ',') ++i;
    }
    // From here the caller owns the list, which is empty but still a success for a blank `spec`.
    guard.keep = true;
    return 0;
}

// Hands ownership of a parsed list to the anchor, behind the entries already there. Order matters,
// since replaying the list lets a later entry override an earlier one.
void append_specs(SpecEntry* head, SpecEntry* tail) {
    if (head == nullptr) return;
    head->prev = anchor.spec_tail;
    if (anchor.spec_tail != nullptr)
        anchor.spec_tail->next = head;
    else
        anchor.spec_head = head;
    anchor.spec_tail = tail;
}

}  // namespace

// Called with the lock held, by whichever exported function first finds the anchor uninitialised.
void init() {
    anchor.components = nullptr;
    anchor.spec_head = anchor.spec_tail = nullptr;
    anchor.map = anchor.map_end = anchor.write_ptr = anchor.record_area = nullptr;
    anchor.last_sequence = 0;
    set_max_record(0);
    anchor.mapped_length = 0;
    anchor.file_name[0] = '\0';
    anchor.requested_size = kDefaultSize;
    anchor.page_size = sysconf(_SC_PAGESIZE);
    if (anchor.page_size <= 0) anchor.page_size = 4096;
    if (!g_handlers_registered) {
        // Once per process: a second set of fork handlers would lock twice.
        pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
        atexit(tr_term);
        g_handlers_registered = true;
    }
    const char* name = getenv("QV_TR_FILENAME");
    if (name != nullptr && *name != '\0') {
        std::string path;
        // A relative name is fixed to the directory current at this moment, so a later chdir does
        // not move the file. If getcwd fails the name stays relative.
        if (name[0] != '/') {
            char cwd[4094];
            if (getcwd(cwd, sizeof cwd) != nullptr) {
                path = cwd;
                if (path.empty() || path.back() != '/') path += '/';
            }
        }
        path += name;
        // Cutting to kMaxFileName - 1 leaves room for the terminating NUL copied below.
        if (path.size() > kMaxFileName - 1) path.resize(kMaxFileName - 1);
        std::memcpy(anchor.file_name, path.c_str(), path.size() + 1);
    }
    const char* size = getenv("QV_TR_SIZE");
    if (size != nullptr && *size != '\0') {
        unsigned long v = strtoul(size, nullptr, 0);
        // Text that is not a number parses as 0, and 0 or a value beyond 32 bits leaves the
        // default size in place.
        if (v != 0 && v <= 0xFFFFFFFFul) anchor.requested_size = static_cast<unsigned>(v);
    }
    const char* levels = getenv("QV_TR_TRACE_LEVELS");
    if (levels != nullptr && *levels != '\0') {
        SpecEntry *h = nullptr, *t = nullptr;
        // A specification that does not parse is dropped whole, and initialisation carries on
        // without it.
        if (parse_trace_spec(levels, &h, &t) == 0) append_specs(h, t);
    }
    anchor.initialised = true;
}

// Tells whether a trace is wanted, not whether a file is mapped; callers compare the answer with
// anchor.map to decide on starting or stopping.
bool is_trace_on() {
    if (anchor.file_name[0] == '\0') return false;
    for (Component* c = anchor.components; c != nullptr; c = c->next)
        for (unsigned i = 0; i < c->count; ++i)
            if (c->levels[i] != 0) return true;
    return false;
}

}  // namespace tr

using namespace tr;

extern "C" {

int tr_register_component_1(const char* component_id, tr_detail_level_t* levels,
                            tr_category_description_t* categories, unsigned int n) {
    if (n < 1 || n > 255) return set_error(TR_BAD_CATEGORY_COUNT, 1);
    if (component_id == nullptr || *component_id == '\0') return set_error(TR_NO_COMPONENT_ID, 2);
    if (categories == nullptr) return set_error(TR_NO_CATEGORY_LIST, 3);
    if (levels == nullptr) return set_error(TR_NO_LEVEL_ARRAY, 4);
    for (unsigned i = 0; i < n; ++i) {
        const tr_category_description_t& d = categories[i];
        if (d.category_name == nullptr || *d.category_name == '\0')
            return set_error_int(TR_NO_CATEGORY_NAME, 5, static_cast<int>(i));
        // Ids index the caller's level array, so with n = 3 only 0, 1 and 2 are accepted. The
        // arguments are checked before the lock is taken or anything is changed.
        if (d.category_id >= n) return set_error_str(TR_BAD_CATEGORY_ID, 6, d.category_name);
        if (d.default_level_of_detail >= 256)
            return set_error_str(TR_BAD_DEFAULT_LEVEL, 7, d.category_name);
        if (d.minimum_level_of_detail >= 256)
            return set_error_str(TR_BAD_MINIMUM_LEVEL, 8, d.category_name);
    }
    Lock lock;
    if (lock.error() != 0) return set_error_int(TR_LOCK_FAILED, 9, lock.error());
    if (!anchor.initialised) init();
    Component* c = nullptr;
    try {
        c = new Component;
        c->categories.reserve(n);
        for (unsigned i = 0; i < n; ++i)
            c->categories.push_back({categories[i].category_id, categories[i].category_name,
                                     categories[i].default_level_of_detail,
                                     categories[i].minimum_level_of_detail});
    } catch (const std::bad_alloc&) {
        // The component is not linked into the list yet, so deleting it is all the undoing needed;
        // `c` is null if its own allocation failed.
        delete c;
        return set_error(TR_NO_MEMORY, 14);
    }
    // Copies at most four characters: a longer id is cut and a shorter one is padded with NULs.
    std::strncpy(c->id, component_id, 4);
    c->levels = levels;
    c->count = n;
    c->next = anchor.components;
    anchor.components = c;
    std::memset(levels, 0, n);
    // Categories start at their minimum, not their default; the default applies only once a
    // specification without a level matches.
    for (const Category& k : c->categories)
        levels[k.id] = static_cast<tr_detail_level_t>(k.minimum_level);
    // Specifications set before this component existed take effect now, oldest first, so the last
    // match decides.
    for (SpecEntry* e = anchor.spec_head; e != nullptr; e = e->next) process_trace_spec(*e, c);
    if (anchor.map == nullptr && is_trace_on()) {
        int rc = start_trace();
        // The component stays registered even when the trace file could not be started.
        if (rc != 0) return rc;
    }
    return ok();
}

int tr_unregister_component_1(const char* component_id) {
    if (component_id == nullptr || *component_id == '\0') return set_error(TR_NO_COMPONENT_ID, 2);
    Lock lock;
    if (lock.error() != 0) return set_error_int(TR_LOCK_FAILED, 9, lock.error());
    size_t len = strnlen(component_id, 4);
    // `link` addresses the pointer that leads to the current entry, so the first entry is unlinked
    // like any other. New components go to the front, so among equal ids the latest registration
    // is removed, one per call.
    for (Component** link = &anchor.components; *link != nullptr; link = &(*link)->next) {
        Component* c = *link;
        size_t clen = strnlen(c->id, 4);
        // Four equal characters match (a longer given id is cut); a shorter
        // id matches only an entry of the same length.
        bool match = std::strncmp(c->id, component_id, 4) == 0 && (len == 4 || len == clen);
        if (!match) continue;
        std::memset(c->levels, 0, c->count);
        *link = c->next;
        delete c;
        // Stops the trace once the remaining components have no category switched on.
        if (anchor.map != nullptr && !is_trace_on()) stop_trace(true);
        return ok();
    }
    return set_error_str(TR_NOT_REGISTERED, 26, component_id);
}

int tr_set_filename_1(const char* path) {
    Lock lock;
    if (lock.error() != 0) return set_error_int(TR_LOCK_FAILED, 9, lock.error());
    if (!anchor.initialised) init();
    // A null path counts as an empty name, which ends tracing to a file.
    const char* name = path != nullptr ? path : "";
    // Tested before stop_trace, so a name that is too long leaves a running trace as it was.
    if (std::strlen(name) > kMaxFileName - 1) return set_error_str(TR_BAD_FILENAME, 17, name);
    // Setting the current name again does not interrupt a running trace.
    if (std::strcmp(name, anchor.file_name) == 0) return ok();
    stop_trace(true);
    std::memcpy(anchor.file_name, name, std::strlen(name) + 1);
    if (anchor.file_name[0] != '\0' && is_trace_on()) {
        int rc = start_trace();
        if (rc != 0) return rc;
    }
    return ok();
}

int tr_get_filename_1(char* buffer) {
    Lock lock;
    if (lock.error() != 0) return set_error_int(TR_LOCK_FAILED, 9, lock.error());
    if (!anchor.initialised) init();
    // The caller's buffer needs room for up to kMaxFileName bytes, including the NUL.
    if (buffer != nullptr) std::memcpy(buffer, anchor.file_name, std::strlen(anchor.file_name) + 1);
    return ok();
}

int tr_set_size_1(unsigned int size) {
    Lock lock;
    if (lock.error() != 0) return set_error_int(TR_LOCK_FAILED, 9, lock.error());
    if (!anchor.initialised) init();
    if (size != anchor.requested_size) {
        anchor.requested_size = size;
        // A running trace is restarted to get the new size; otherwise the size waits for the next
        // start.
        if (anchor.map != nullptr) {
            stop_trace(true);
            int rc = start_trace();
            if (rc != 0) return rc;
        }
    }
    return ok();
}

int tr_get_size_1(unsigned int* size) {
    Lock lock;
    if (lock.error() != 0) return set_error_int(TR_LOCK_FAILED, 9, lock.error());
    if (!anchor.initialised) init();
    if (anchor.map != nullptr) {
        if (size != nullptr) *size = anchor.mapped_length;
        return ok();
    }
    // Without a mapped file the requested size is still stored for the caller, although the call
    // returns TR_NOT_ACTIVE.
    if (size != nullptr) *size = anchor.requested_size;
    return set_error(TR_NOT_ACTIVE, 25);
}

int tr_flush_1(void) {
    Lock lock;
    if (lock.error() != 0) return set_error_int(TR_LOCK_FAILED, 9, lock.error());
    if (!anchor.initialised) init();
    // MS_SYNC makes the call wait until the pages are written. With nothing mapped the flush
    // succeeds at once.
    if (anchor.map != nullptr && msync(anchor.map, anchor.mapped_length, MS_SYNC) != 0)
        return set_error_int(TR_FLUSH_FAILED, 32, errno);
    return ok();
}

int tr_set_trace_levels_1(const char* specification) {
    Lock lock;
    if (lock.error() != 0) return set_error_int(TR_LOCK_FAILED, 9, lock.error());
    if (!anchor.initialised) init();
    SpecEntry *head = nullptr, *tail = nullptr;
    // The whole string is parsed before any entry is applied, so an error changes no level. Null
    // is read as an empty specification.
    int rc = parse_trace_spec(specification != nullptr ? specification : "", &head, &tail);
    if (rc != 0) return rc;
    for (SpecEntry* e = head; e != nullptr; e = e->next) process_trace_spec(*e, nullptr);
    // Kept as well as applied, so components registered later receive the same settings.
    append_specs(head, tail);
    if (anchor.map == nullptr && is_trace_on()) {
        rc = start_trace();
        if (rc != 0) return rc;
    }
    return ok();
}

// Each alias is a second symbol for the same function. The attribute needs its target defined in
// this translation unit under its unmangled name, so these stay inside the extern "C" block.
int __tr_register_component_1(const char*, tr_detail_level_t*, tr_category_description_t*,
                              unsigned int) __attribute__((alias("tr_register_component_1")));
int __tr_unregister_component_1(const char*) __attribute__((alias("tr_unregister_component_1")));
int __tr_set_filename_1(const char*) __attribute__((alias("tr_set_filename_1")));
int __tr_set_size_1(unsigned int) __attribute__((alias("tr_set_size_1")));
int __tr_set_trace_levels_1(const char*) __attribute__((alias("tr_set_trace_levels_1")));

}  // extern "C"
