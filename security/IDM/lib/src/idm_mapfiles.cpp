// The native identity map files: which of the three files are in use, the
// change test, reading them under a shared lock, and the entry grammar.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "idm_internal.h"

const char* const idm__mapfile_paths[IDM_MAPFILES] = {"/var/qv/cfg/qvsec_map.local",
                                                      "/var/qv/cfg/qvsec_map.global",
                                                      "/usr/sbin/telk/cfg/qvsec_map.global"};

namespace {

constexpr size_t PATH_BUFFER = 4096;
constexpr size_t LINE_MAX_CHARS = 1023;
constexpr int ENTRY_GROWTH = 10;

bool blank(char c) { return c == ' ' || c == '\t'; }

// A growing entry array; frees what it holds unless released (also when a
// cancelled thread unwinds through the read).
struct entry_list {
    int count = 0, capacity = 0;
    sec_idm_entry_desc* items = nullptr;
    ~entry_list() { idm__native_release_entry_list(count, items); }
    int add(bool denial, const char* id, size_t id_len, const char* user, size_t user_len) {
        if (count == capacity) {
            const size_t bytes = size_t(capacity + ENTRY_GROWTH) * sizeof(sec_idm_entry_desc);
            void* grown = realloc(items, bytes);
            if (!grown) return idm__error(SEC_S_MEMORY_ERR, 15, "idm_alloc_entries", int(bytes));
            items = static_cast<sec_idm_entry_desc*>(grown);
            capacity += ENTRY_GROWTH;
        }
        sec_idm_entry_desc e{};
        e.read_time = uint32_t(time(nullptr));
        e.denial = denial ? 1 : 0;
        e.identity = strndup(id, id_len);
        if (!e.identity) return idm__memory_error("idm__read_mapfile_entries", long(id_len + 1));
        if (user) {
            e.user = strndup(user, user_len);
            if (!e.user) {
                free(e.identity);
                return idm__memory_error("idm__read_mapfile_entries", long(user_len + 1));
            }
        }
        items[count++] = e;
        return 0;
    }
    void release(int* n, sec_idm_entry_t* out) {
        *n = count;
        *out = items;
        items = nullptr;
        count = capacity = 0;
    }
};

// 0 when the line (after leading blanks) begins with "<mnemonic>:".
int test_entry_mech(const char* mnemonic, const char* line) {
    while (blank(*line)) ++line;
    const size_t n = strlen(mnemonic);
    return strncmp(line, mnemonic, n) == 0 && line[n] == ':' ? 0 : 1;
}

// Turns one line of the mechanism into an entry; lines that do not fit the
// grammar are ignored.
int read_entry(const char* line, entry_list* list) {
    const char* p = strchr(line, ':') + 1;
    while (blank(*p)) ++p;
    auto word_end = [](const char* s, bool stop_at_eq) {
        while (*s && !blank(*s) && !(stop_at_eq && *s == '=')) ++s;
        return s;
    };
    if (*p == '!') {
        ++p;
        while (blank(*p)) ++p;
        if (strchr(p, '=')) return 0;
        const char* end = word_end(p, true);
        if (end == p) return 0;
        return list->add(true, p, size_t(end - p), nullptr, 0);
    }
    const char* id_end = word_end(p, true);
    if (id_end == p) return 0;
    const char* q = id_end;
    while (blank(*q)) ++q;
    if (*q != '=') return 0;
    ++q;
    while (blank(*q)) ++q;
    const char* user_end = word_end(q, false);
    if (user_end == q) return 0;
    return list->add(false, p, size_t(id_end - p), q, size_t(user_end - q));
}

// Reads the stream line by line.  A line longer than the limit is dropped
// whole: none of its pieces is taken for an entry.
int parse_mapfile(const char* mnemonic, const char* path, FILE* stream, entry_list* list) {
    char line[LINE_MAX_CHARS + 2];
    for (bool first = true;; first = false) {
        size_t n = 0;
        bool overlong = false, has_nul = false;
        int c;
        while ((c = getc(stream)) != EOF && c != '\n') {
            if (n <= LINE_MAX_CHARS)
                line[n++] = char(c);
            else
                overlong = true;
            if (c == 0) has_nul = true;
        }
        if (c == EOF && n == 0 && !overlong) break;
        if (overlong || n > LINE_MAX_CHARS || has_nul) {
            idm__trace_diag(140, path, int(n));
            if (c == EOF) break;
            continue;
        }
        // A line ended by CR LF ends before the CR: a file written that way
        // would otherwise give every denial an identity no one has, and
        // every user name a character no user's has.
        if (n > 0 && line[n - 1] == '\r') --n;
        line[n] = '\0';
        // Nor is the byte-order mark some editors put before the first line
        // part of it: that line would belong to no mechanism.
        const char* text = line;
        if (first && n >= 3 && memcmp(line, "\xEF\xBB\xBF", 3) == 0) text += 3;
        if (char* hash = strchr(line, '#')) *hash = '\0';
        if (test_entry_mech(mnemonic, text) == 0)
            if (int rc = read_entry(text, list)) return rc;
        if (c == EOF) break;
    }
    if (ferror(stream)) {
        const int err = errno;
        return idm__error(SEC_S_INTERNAL_ERR, 14, path, std::to_string(fileno(stream)).c_str(),
                          err);
    }
    return 0;
}

// An open map file: locked, with a stream on it, closed on every way out.
struct open_mapfile {
    int fd = -1;
    bool locked = false;
    FILE* stream = nullptr;
    ~open_mapfile() {
        if (locked) sec__unlock_file(fd, "idm__ready_mapfile");
        if (stream)
            fclose(stream);
        else
            sec__close_file(&fd);
    }
};

// Opens, checks, locks the file and opens a stream on it; `seen` gets what
// the file was when its lock was taken.
int ready_mapfile(const char* path, open_mapfile* f, idm_file_stamp* seen) {
    int rc = sec__open_file(path, 0, &f->fd);
    switch (rc) {
        case 0:
            break;
        case 21:
            return idm__error(IDM_S_FILE_GONE, 10, "idm__ready_mapfile", path);
        case 12:
            return idm__error(IDM_S_FILE_ACCESS, 10, "idm__ready_mapfile", path);
        case SEC_S_MEMORY_ERR:
            return idm__error(IDM_S_FILE_ACCESS, 11, "idm__ready_mapfile", 0);
        default:
            return idm__error(SEC_S_INTERNAL_ERR, 12, "idm__open_mapfile", rc,
                              "idm__ready_mapfile");
    }
    rc = sec__readlock_file(f->fd, "idm__readlock_mapfile");
    if (rc == IDM_S_LOCK_TIMEOUT)
        return idm__error(IDM_S_LOCK_TIMEOUT, 13, "idm__readlock_mapfile", path);
    if (rc != 0)
        return idm__error(SEC_S_INTERNAL_ERR, 12, "idm__readlock_mapfile", rc,
                          "idm__ready_mapfile");
    f->locked = true;
    const int64_t clock = idm__coarse_now_ns();
    struct stat st {};
    if (fstat(f->fd, &st) != 0)
        return idm__error(SEC_S_INTERNAL_ERR, 12, "fstat", errno, "idm__ready_mapfile");
    if (!idm__trusted(st)) return idm__error(IDM_S_FILE_ACCESS, 10, "idm__ready_mapfile", path);
    *seen = idm__stamp_of(st);
    seen->read_clock_ns = clock;
    f->stream = fdopen(f->fd, "r");
    if (!f->stream) {
        const int err = errno;
        return idm__error(SEC_S_INTERNAL_ERR, 14, path, std::to_string(f->fd).c_str(), err);
    }
    return 0;
}

// What the test of one file sees now.
int look_at(const char* path, idm_file_stamp* now) {
    struct stat st {};
    *now = idm_file_stamp{};
    if (stat(path, &st) == 0) {
        *now = idm__stamp_of(st);
        return 0;
    }
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return 0;
    time_t t;
    const int rc = sec__time_file(path, &t);
    return rc ? rc
              : idm__error(SEC_S_INTERNAL_ERR, 12, "stat", err, "idm__native_test_mapfiles_v1");
}

}  // namespace

int idm__native_get_mapfile_names(idm_mapfile_set** set) {
    auto* s = static_cast<idm_mapfile_set*>(calloc(1, sizeof(idm_mapfile_set)));
    if (!s) return idm__memory_error("idm__native_get_mapfile_names", long(sizeof *s));
    s->magic = IDM_MAPSET_MAGIC;
    s->count = IDM_MAPFILES;
    for (int i = 0; i < IDM_MAPFILES; ++i) {
        s->paths[i] = static_cast<char*>(calloc(1, PATH_BUFFER));
        if (!s->paths[i]) {
            idm__native_release_cachef(s);
            return idm__memory_error("idm__native_get_mapfile_names", long(PATH_BUFFER));
        }
        snprintf(s->paths[i], PATH_BUFFER, "%s", idm__mapfile_paths[i]);
    }
    *set = s;
    return 0;
}

void idm__native_release_cachef(idm_mapfile_set* set) {
    if (!set || (set->magic & 0xFFFFFF00u) != (IDM_MAPSET_MAGIC & 0xFFFFFF00u)) return;
    for (char* p : set->paths) free(p);
    memset(set, 0, sizeof *set);
    free(set);
}

void idm__native_release_entry_list(int count, sec_idm_entry_t entries) {
    for (int i = 0; entries && i < count; ++i) {
        for (char* t : {entries[i].identity, entries[i].user})
            if (t) {
                explicit_bzero(t, strlen(t));
                free(t);
            }
    }
    free(entries);
}

// The local file and the global one are read when present; the installed
// default stands in for the global one while that is absent.  Something
// changed when the files in use, or what they are, differ from the last
// successful read.
int idm__native_test_mapfiles(idm_mapfile_set* set) {
    if (!set) return idm__error(SEC_S_ARGS_ERR, 8, "idm__native_test_mapfiles", 1, 0);
    if ((set->magic & 0xFFu) != 1)
        return idm__error(SEC_S_INTERNAL_ERR, 12, "idm__native_test_mapfiles", 23, "[ignored]");
    idm_file_stamp now[IDM_MAPFILES];
    for (int i = 0; i < IDM_MAPFILES; ++i) {
        if (int rc = look_at(set->paths[i], &now[i])) {
            for (uint32_t& s : set->state) s &= ~(MF_READ | MF_CHANGED);
            return rc;
        }
    }
    bool changed = false;
    for (int i = 0; i < IDM_MAPFILES; ++i) {
        const bool used = now[i].present && (i != 2 || !now[1].present);
        uint32_t state = now[i].present ? MF_EXISTED : (set->state[i] & MF_EXISTED) ? MF_GONE : 0;
        if (used) state |= MF_READ;
        const idm_file_stamp& last = set->seen[i];
        const bool differs =
            used ? !last.present || !idm__same_file(last, now[i]) || idm__racy(last) : last.present;
        if (differs) state |= MF_CHANGED;
        changed = changed || differs;
        set->state[i] = state;
    }
    return changed ? 0 : 1;
}

int idm__native_read_mapfiles(const char* mnemonic, idm_mapfile_set** set, int* count,
                              sec_idm_entry_t* entries) {
    const char* me = "idm__native_read_mapfiles";
    if (!mnemonic || !*mnemonic)
        return idm__error(SEC_S_INTERNAL_ERR, 8, me, 1, unsigned(uintptr_t(mnemonic)));
    if (!set) return idm__error(SEC_S_INTERNAL_ERR, 8, me, 2, 0);
    if (!count) return idm__error(SEC_S_INTERNAL_ERR, 8, me, 3, 0);
    if (!entries) return idm__error(SEC_S_INTERNAL_ERR, 8, me, 4, 0);
    idm__init();
    if (!*set)
        if (int rc = idm__native_get_mapfile_names(set)) return rc;
    int rc = idm__native_test_mapfiles(*set);
    if (rc != 0) return rc;
    entry_list list;
    idm_file_stamp fresh[IDM_MAPFILES] = {};
    for (int i = 0; i < IDM_MAPFILES; ++i) {
        if (!((*set)->state[i] & MF_READ)) continue;
        open_mapfile f;
        rc = ready_mapfile((*set)->paths[i], &f, &fresh[i]);
        if (rc == 0) rc = parse_mapfile(mnemonic, (*set)->paths[i], f.stream, &list);
        if (rc != 0) return rc;
        idm__trace_diag(141, (*set)->paths[i], list.count);
    }
    for (int i = 0; i < IDM_MAPFILES; ++i) {
        (*set)->seen[i] = fresh[i];
        (*set)->state[i] &= ~MF_CHANGED;
    }
    list.release(count, entries);
    return 0;
}
