// The mechanism configuration file, the mechanism table and the loading of
// plug-ins and look-up of their entry points.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv/read_whole.h"
#include "sec_internal.h"

// Turns the mechanism configuration file into a list of records, gives each configured code a slot
// in a fixed table, and loads a slot's plug-in the first time one of its routines is wanted.
// sec__read_reserve_select runs the first two steps and needs the library mutex held by its
// caller; sec__mpm_start_routine does the loading under the slot's own lock and leaves a read lock
// that sec__mpm_end_routine gives back. sec__prepare_mech builds on this to start a mechanism once
// per service token. EP_ constants index this array, so its order must match theirs.
const char* const sec__ep_names[EP_COUNT] = {"mpm_start",
                                             "mpm_end",
                                             "mpm_set_ctx_attribute",
                                             "mpm_start_sec_context",
                                             "mpm_complete_sec_context",
                                             "mpm_receive_sec_context",
                                             "mpm_get_ctx_lifetime",
                                             "mpm_get_ctx_flags",
                                             "mpm_prepare_data",
                                             "mpm_process_data",
                                             "mpm_end_context",
                                             "mpm_login_as_service",
                                             "mpm_login_as_user",
                                             "mpm_renew_identity",
                                             "mpm_get_client_name",
                                             "mpm_get_mapped_name",
                                             "mpm_get_client_id",
                                             "mpm_release_buffer",
                                             "mpm_create_id_context",
                                             "mpm_sign_data_v",
                                             "mpm_verify_data_v",
                                             "mpm_user_valid"};

static std::atomic<bool> sec__cache_on{true};

// More than any mechanism configuration holds: a file without end is not
// read for ever.
static constexpr size_t kConfigMaxBytes = size_t(1) << 20;
// Changes only whether stored addresses are used: pointers already in an entry's cache stay there
// and serve again once the switch is turned back on.
void sec__set_entry_point_cache(bool on) { sec__cache_on = on; }

// ---- trusted files -------------------------------------------------------------

// The reason a file may not be trusted, or null.
static const char* untrusted_reason(const char* path, const struct stat& st) {
    if (path[0] != '/') return "not an absolute path";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return nullptr;
}

// Message 48 names the file and, after it, why it is refused.
static int refuse(const char* path, const char* reason, int err) {
    std::string what = std::string(path) + " (" + reason + ")";
    return sec__error(SEC_S_MPM_FILE_ERR, 48, what.c_str(), err);
}

// Judges the open file, not the name, so what is read afterwards through the same descriptor is
// what was checked. The descriptor stays the caller's to close, on failure too.
int sec__check_trusted_file(const char* path, int fd) {
    struct stat st;
    if (path[0] != '/') return refuse(path, "not an absolute path", EINVAL);
    if (fstat(fd, &st) != 0) return sec__error(SEC_S_MPM_FILE_ERR, 48, path, errno);
    if (const char* why = untrusted_reason(path, st)) return refuse(path, why, EPERM);
    return 0;
}

// ---- configuration ---------------------------------------------------------------

void sec__free_config_recs(sec_config_rec* r) {
    while (r) {
        sec_config_rec* next = r->next;
        free(r->path);
        free(r);
        r = next;
    }
}

static bool blank(char c) { return c == ' ' || c == '\t'; }

// A whole field as an unsigned number in C notation that fits 32 bits.
static bool number_field(const std::string& f, uint32_t* out) {
    // strtoull itself takes a sign, and a large enough negative number wraps round to a small
    // positive one, so signs are refused first.
    if (f.empty() || f[0] == '-' || f[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 reads 18, 0x12 and 022 as the same number. A field such as 18x leaves end on the x,
    // and 4294967296 exceeds 32 bits; both are refused below.
    unsigned long long v = strtoull(f.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    *out = uint32_t(v);
    return true;
}

// Splits one record (no newline) into its five fields.
static int parse_record(const char* text, size_t len, sec_config_rec** out) {
    // The order is priority, mnemonic, code, path, flags: "1 abc 0x12 /lib/abc.so U" gives
    // priority 1, code 18 and flags 0x2. The caller owns the record in *out, which is written on
    // success only.
    std::string fields[4];
    size_t i = 0;
    for (int f = 0; f < 4; ++f) {
        size_t start = i;
        while (i < len && !blank(text[i])) ++i;
        // The first four fields must each be followed by a blank: a line that ends right after the
        // path is refused, while one with a trailing blank there passes with flags 0.
        if (i == start || i == len) return sec__error(SEC_S_CONFIG_ERR, 23);
        fields[f].assign(text + start, i - start);
        while (i < len && blank(text[i])) ++i;
    }
    size_t fstart = i;
    while (i < len && !blank(text[i])) ++i;
    const std::string flags(text + fstart, i - fstart);
    auto* r = static_cast<sec_config_rec*>(calloc(1, sizeof(sec_config_rec)));
    if (!r) return sec__error(SEC_S_MEMORY_ERR, 5);
    const std::string& mn = fields[1];
    if (!number_field(fields[0], &r->priority) || !number_field(fields[2], &r->code) ||
        !isalpha(static_cast<unsigned char>(mn[0])) || mn.size() > SEC_MAX_MNEMONIC) {
        free(r);
        return sec__error(SEC_S_CONFIG_ERR, 23);
    }
    memcpy(r->mnemonic, mn.c_str(), mn.size() + 1);
    r->path = strdup(fields[3].c_str());
    if (!r->path) {
        free(r);
        return sec__error(SEC_S_MEMORY_ERR, 5);
    }
    for (char c : flags) {
        if (c == 'I' || c == 'i') r->flags |= 0x1;
        if (c == 'U' || c == 'u') r->flags |= 0x2;
    }
    *out = r;
    return 0;
}

// Builds the list in file order, which sec_get_auth_methods later keeps. On failure the partial
// list is freed, and *records and *count keep their old values.
int sec__parse_config(const char* text, sec_config_rec** records, int* count) {
    sec_config_rec* head = nullptr;
    sec_config_rec** tail = &head;
    int n = 0;
    const char* p = text;
    for (;;) {
        while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
        // Text with nothing but white space does not end here, since n is still 0; the terminating
        // zero then fails the next test and gives the error.
        if (!*p && n > 0) break;
        if (*p != '#' && !isalnum(static_cast<unsigned char>(*p))) {
            sec__free_config_recs(head);
            return sec__error(SEC_S_CONFIG_ERR, 23);
        }
        const char* nl = strchr(p, '\n');
        const size_t len = nl ? size_t(nl - p) : strlen(p);
        if (*p != '#') {
            sec_config_rec* r = nullptr;
            int rc = parse_record(p, len, &r);
            if (rc != 0) {
                sec__free_config_recs(head);
                return rc;
            }
            for (sec_config_rec* e = head; e; e = e->next) {
                // A shared code or mnemonic is reported as message 76, a shared priority alone as
                // 75. The new record is not linked yet, so it needs its own free.
                const bool same = e->code == r->code || strcmp(e->mnemonic, r->mnemonic) == 0;
                if (same || e->priority == r->priority) {
                    rc = same ? sec__error(SEC_S_CONFIG_ERR, 76, r->mnemonic, r->code, e->mnemonic,
                                           e->code)
                              : sec__error(SEC_S_CONFIG_ERR, 75, r->mnemonic, r->code, e->mnemonic,
                                           e->code, int(r->priority));
                    sec__free_config_recs(r);
                    sec__free_config_recs(head);
                    return rc;
                }
            }
            *tail = r;
            tail = &r->next;
        }
        ++n;  // records and comments: an empty file is an error
        p += len;
    }
    *records = head;
    *count = 0;
    for (sec_config_rec* e = head; e; e = e->next) ++*count;
    return 0;
}

// Re-reads the file when its modification time (with nanoseconds), size or
// i-node differ from those of the last good read, so that a change in the
// same second is seen.
int sec__read_config() {
    // Every slot is marked before the read, even if the file turns out unchanged, and
    // sec__reserve_mpm takes the mark off for codes still listed. Without that second pass all
    // mechanisms would stay unconfigured.
    for (int i = 0; i < SEC_STATE.used; ++i) SEC_STATE.table[i].state |= SEC_MPM_UNCONFIGURED;
    const char* path = SEC_STATE.config_path;
    // Not held up by a FIFO at the name: the check below refuses it.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return sec__error(SEC_S_CONFIG_ERR, 23);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return sec__error(SEC_S_CONFIG_ERR, 23);
    }
    int rc = sec__check_trusted_file(path, fd);
    if (rc != 0) {
        close(fd);
        return rc;
    }
    // Taken before the contents are read, so a write during the read shows as a different stamp
    // next time. A time of 5 s and 7 ns becomes 5000000007.
    const sec_file_stamp stamp{int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                               int64_t(st.st_size), uint64_t(st.st_ino), uint64_t(st.st_dev), true};
    const sec_file_stamp& last = SEC_STATE.config_stamp;
    if (last.valid && last.mtime_ns == stamp.mtime_ns && last.size == stamp.size &&
        last.ino == stamp.ino && last.dev == stamp.dev) {
        close(fd);
        return 0;
    }
    // To the end, whatever size the file had at the stat.
    std::string text;
    rc = qv::readWhole(fd, kConfigMaxBytes, &text);
    close(fd);
    if (rc != 0) return sec__error(SEC_S_CONFIG_ERR, 23);
    sec_config_rec* records = nullptr;
    int count = 0;
    // The old list and stamp are replaced only after a good parse. After a bad one the last good
    // records stay, and the next call reads the file again.
    rc = sec__parse_config(text.c_str(), &records, &count);
    if (rc != 0) return rc;
    sec__free_config_recs(SEC_STATE.records);
    SEC_STATE.records = records;
    SEC_STATE.count = count;
    SEC_STATE.config_stamp = stamp;
    return 0;
}

int sec__reserve_mpm(sec_config_rec* r, sec_mpm_entry** out) {
    for (int i = 0; i < SEC_STATE.used; ++i) {
        sec_mpm_entry& e = SEC_STATE.table[i];
        // A known code keeps its slot, with the path and mnemonic it first had, so a loaded
        // plug-in and pointers to the slot outlast a change of the file.
        if (e.code == r->code) {
            e.state &= ~SEC_MPM_UNCONFIGURED;
            *out = &e;
            return 0;
        }
    }
    if (SEC_STATE.used >= SEC_MAX_MPMS) return sec__error(SEC_S_CONFIG_ERR, 23);
    sec_mpm_entry& e = SEC_STATE.table[SEC_STATE.used];
    // The record's path is freed at the next re-read, so the slot needs its own copy. It is made
    // before any field is set, so a failure leaves the slot unused.
    char* path = strdup(r->path);
    if (!path) return sec__error(SEC_S_MEMORY_ERR, 5);
    e.code = r->code;
    memcpy(e.mnemonic, r->mnemonic, sizeof e.mnemonic);
    e.path = path;
    e.state = SEC_MPM_RESERVED;
    SEC_STATE.used++;
    *out = &e;
    return 0;
}

int sec__select_mpms(sec_mpm_entry*** list) {
    auto** l = static_cast<sec_mpm_entry**>(calloc(SEC_MAX_MPMS + 1, sizeof(sec_mpm_entry*)));
    if (!l) return sec__error(SEC_S_MEMORY_ERR, 5);
    int n = 0;
    for (int i = 0; i < SEC_STATE.used; ++i)
        if (!(SEC_STATE.table[i].state & SEC_MPM_UNCONFIGURED)) l[n++] = &SEC_STATE.table[i];
    *list = l;
    return 0;
}

int sec__read_reserve_select(sec_mpm_entry*** list) {
    int rc = sec__read_config();
    if (rc != 0) return rc;
    for (sec_config_rec* r = SEC_STATE.records; r; r = r->next) {
        sec_mpm_entry* e = nullptr;
        rc = sec__reserve_mpm(r, &e);
        if (rc != 0) return rc;
    }
    return list ? sec__select_mpms(list) : 0;
}

// Takes the mutex itself, so unlike sec__reserve_mpm it is called without it. The entry may be
// used after the unlock because slots do not move; it is found even when marked unconfigured.
sec_mpm_entry* sec__get_mpm_entry(uint32_t code) {
    pthread_mutex_lock(&SEC_STATE.mutex);
    sec_mpm_entry* found = nullptr;
    for (int i = 0; i < SEC_STATE.used && !found; ++i)
        if (SEC_STATE.table[i].code == code) found = &SEC_STATE.table[i];
    pthread_mutex_unlock(&SEC_STATE.mutex);
    return found;
}

// ---- loading ----------------------------------------------------------------------

// The loader knows an object by the names it was loaded by: one loaded
// through a descriptor's name answers to that name for as long as it stays
// loaded, so the descriptor stays open as long, and no later file opened
// under the same number is taken for it.
static void keep_descriptor_while_loaded(const char* name, int fd) {
    void* still = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (still) {
        dlclose(still);
        return;
    }
    close(fd);
}

// Checks the plug-in file through an open descriptor and loads that same
// open file: a name checked and then loaded anew may name another file by
// the time of the load, whose initialisers would run unchecked.
int sec__load_mpm(sec_mpm_entry* e) {
    // Runs under the write lock that sec__mpm_start_routine holds, so one thread does the loading
    // and mpm_init runs once per load.
    const char* path = e->path;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return sec__error(SEC_S_MPM_FILE_ERR, 48, path, errno);
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0)
        rc = sec__error(SEC_S_MPM_FILE_ERR, 48, path, errno);
    else if (st.st_size == 0)
        rc = refuse(path, "empty file", ENOEXEC);
    else
        rc = sec__check_trusted_file(path, fd);
    if (rc != 0) {
        close(fd);
        return rc;
    }
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    dlerror();
    // RTLD_NOW makes an unresolved function fail here rather than in a later call; RTLD_LOCAL
    // keeps apart plug-ins that export the same mpm_ names.
    void* h = dlopen(self, RTLD_NOW | RTLD_LOCAL);
    const int err = errno;
    if (!h) {
        const char* why = dlerror();
        rc = sec__error(SEC_S_MPM_FILE_ERR, 49, path, err, why ? why : "<no error message>");
        close(fd);
        return rc;
    }
    dlerror();
    void* init = dlsym(h, "mpm_init");
    if (!init) {
        const char* why = dlerror();
        rc = sec__error(SEC_S_MPM_FILE_ERR, 50, path, errno, why ? why : "<no error message>");
        // The handle is closed first, so that the look-up by name can tell whether the object is
        // really gone and the descriptor may be closed.
        dlclose(h);
        keep_descriptor_while_loaded(self, fd);
        return rc;
    }
    keep_descriptor_while_loaded(self, fd);
    reinterpret_cast<mpm_init_fn>(init)();
    e->handle = h;
    for (auto& c : e->cache) c.store(nullptr);
    e->state |= SEC_MPM_LOADED;
    return 0;
}

// On success the read lock stays held and the caller must give it back with sec__mpm_end_routine;
// on failure it is already released.
int sec__mpm_start_routine(sec_mpm_entry* e, int ep, void** function) {
    sec__lock_read(&e->lock);
    if (!(e->state & SEC_MPM_LOADED)) {
        sec__lock_promote(&e->lock);
        if (!(e->state & SEC_MPM_RESERVED)) {
            sec__unlock_write(&e->lock);
            return sec__error(SEC_S_MPM_FILE_ERR, 24);
        }
        // Asked again because another thread may have loaded the plug-in before this one got the
        // write lock.
        if (!(e->state & SEC_MPM_LOADED)) {
            int rc = sec__load_mpm(e);
            if (rc != 0) {
                sec__unlock_write(&e->lock);
                return rc;
            }
        }
        sec__lock_demote(&e->lock);
    }
    void* f = sec__cache_on ? e->cache[ep].load(std::memory_order_acquire) : nullptr;
    if (!f) {
        f = dlsym(e->handle, sec__ep_names[ep]);
        if (!f) {
            sec__unlock_read(&e->lock);
            return sec__error(SEC_S_MPM_FILE_ERR, 24);
        }
        e->cache[ep].store(f, std::memory_order_release);
    }
    *function = f;
    return 0;
}

void sec__mpm_end_routine(sec_mpm_entry* e) { sec__unlock_read(&e->lock); }

void sec__mpm_release_buffer(sec_mpm_entry* e, sec_buffer_t buffer) {
    if (!buffer || (!buffer->value && buffer->length == 0)) return;
    void* f = nullptr;
    if (sec__mpm_start_routine(e, EP_RELEASE_BUFFER, &f) != 0) return;
    uint32_t scratch = 0;
    reinterpret_cast<mpm_release_buffer_fn>(f)(&scratch, buffer);
    sec__mpm_end_routine(e);
}

// The callers hold the token's mutex, which guards this list. A new record has zero flags, so its
// mechanism counts as not started.
int sec__check_mech_data(sec_service_token* token, sec_mpm_entry* entry, sec_mech_rec** record) {
    for (sec_mech_rec* r = token->records; r; r = r->next)
        if (r->entry == entry) {
            *record = r;
            return 0;
        }
    auto* r = static_cast<sec_mech_rec*>(calloc(1, sizeof(sec_mech_rec)));
    if (!r) return sec__error(SEC_S_MEMORY_ERR, 5);
    r->entry = entry;
    r->next = token->records;
    token->records = r;
    *record = r;
    return 0;
}

int sec__prepare_mech(sec_status_t status, sec_service_token* token, sec_mpm_entry* entry,
                      sec_mech_rec** record) {
    sec_mech_rec* r = nullptr;
    int rc = sec__check_mech_data(token, entry, &r);
    if (rc != 0) return rc;
    // The flag is set only after success, so a failed start is tried again the next time the token
    // uses this mechanism.
    if (!(r->flags & REC_STARTED)) {
        rc = sec__mpm_call<mpm_start_fn>(entry, status, EP_START, 0, {}, token->start_flags,
                                         &r->token);
        if (rc != 0) return rc;
        r->flags |= REC_STARTED;
    }
    // This also catches mechanisms first used after sec_login_as_service: they are logged in here
    // under the name stored in the token.
    if ((token->flags & SVC_SERVICE) && !(r->flags & REC_SERVICE)) {
        rc =
            sec__mpm_call<mpm_login_as_service_fn>(entry, status, EP_LOGIN_AS_SERVICE, 0, {},
                                                   static_cast<const char*>(token->name), r->token);
        if (rc != 0) return rc;
        r->flags |= REC_SERVICE;
    }
    *record = r;
    return 0;
}
