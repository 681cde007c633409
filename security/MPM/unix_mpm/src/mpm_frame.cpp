// The frame of the unix mechanism: errors, trace, the one-time set-up, the
// service map, the service token and the two logins.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mpm_internal.h"
#include "nodeutil/cu_error.h"
#include "qv/read_whole.h"
#include "ringlog/ringlog.h"

// ---- errors ---------------------------------------------------------------------

uint32_t mpm__error(uint32_t code, int msg, ...) {
    const char* text = msg >= 0 && msg < MPM_MESSAGE_COUNT
                           ? mpm__msg_table[msg]
                           : "Bad message id for message set qvsec_unixmpm_msg";
    va_list ap;
    va_start(ap, msg);
    cu_error_t* err = nullptr;
    cu_vpkg_error_1(&err, int(code), nullptr, MPM_CATALOGUE, 1, msg, text, ap);
    va_end(ap);
    if (err) {
        cu_pset_error_1(err);
        cu_rel_error_1(err);
    } else {
        cu_set_error_1(int(code), nullptr, MPM_CATALOGUE, 1, msg, "");
    }
    return code;
}

uint32_t mpm__arg_error(const char* routine, int position, uintptr_t value) {
    return mpm__error(MPM_S_ARGS_ERR, 25, routine, position, unsigned(value));
}

void mpm__wipe_free(void* p, size_t n) {
    if (!p) return;
    explicit_bzero(p, n);
    free(p);
}

char* mpm__strdup(const char* s, const char* routine) {
    char* d = strdup(s ? s : "");
    if (!d) mpm__error(MPM_S_MEMORY_ERR, 27, routine, int(strlen(s ? s : "") + 1));
    return d;
}

void mpm__free_context(mpm_ctxtkn_t* c) {
    if (!c) return;
    free(c->peer.path);
    free(c->peer.name);
    if (c->key.value || c->key.schedule) sec_release_typed_key(&c->key);
    if (c->mapped) mpm__wipe_free(c->mapped, strlen(c->mapped));
    free(c->target);
    explicit_bzero(c, sizeof *c);
    free(c);
}

// ---- trace --------------------------------------------------------------------------

unsigned char mpm__trace_levels[6];

namespace {
tr_category_description_t kCategories[6] = {
    {MPM_TRC_ERRORS, "Errors", 0, 0}, {MPM_TRC_INFO, "Info", 0, 0},
    {MPM_TRC_API, "API", 0, 0},       {MPM_TRC_BUFFER, "Buffer", 0, 0},
    {MPM_TRC_SVCTKN, "SvcTkn", 0, 0}, {MPM_TRC_CTXTKN, "CtxTkn", 0, 0}};
}  // namespace

void mpm__trace_register() {
    // A failing registration only leaves tracing off; the caller's error stays.
    cu_error_t* keep = nullptr;
    cu_get_error_1(&keep);
    tr_register_component_1(MPM_TRACE_COMPONENT, mpm__trace_levels, kCategories, 6);
    cu_pset_error_1(keep);
    if (keep) cu_rel_error_1(keep);
}

void mpm__trace_text(const char* text, int n, uint32_t a, uint32_t b) {
    const unsigned level = mpm__trace_levels[MPM_TRC_API];
    if (level == 0) return;
    if (level >= 8 && n == 2)
        tr_record_fmt_string_1(MPM_TRACE_COMPONENT, 2, "%s %u %u", text, a, b);
    else if (level >= 8 && n == 1)
        tr_record_fmt_string_1(MPM_TRACE_COMPONENT, 2, "%s %u", text, a);
    else
        tr_record_strings_1(MPM_TRACE_COMPONENT, 1, 1, text);
}

void mpm__trace_entry(const char* routine) {
    if (mpm__trace_levels[MPM_TRC_API] == 0) return;
    tr_record_strings_1(MPM_TRACE_COMPONENT, 3, 2, routine, "entry");
}

uint32_t mpm__trace_exit(const char* routine, uint32_t result) {
    const unsigned level = mpm__trace_levels[MPM_TRC_API];
    if (level >= 8)
        tr_record_fmt_string_1(MPM_TRACE_COMPONENT, 4, "%s exit %u", routine, result);
    else if (level > 0)
        tr_record_strings_1(MPM_TRACE_COMPONENT, 4, 2, routine, "exit");
    return result;
}

// ---- service map ----------------------------------------------------------------------

namespace {

struct service_entry {
    char* service;
    char* user;  // null: the line named no user
};

struct cfg_info {
    pthread_mutex_t mutex;
    bool loaded;
    std::vector<service_entry>* table;
} g_map;

constexpr const char* kMapFile = "/var/qv/cfg/unix.map";
constexpr const char* kDefaultMapFile = "/usr/sbin/telk/cfg/unix.map";
// More than any service map holds: a file without end is not read for ever.
constexpr size_t kMapMaxBytes = size_t(1) << 20;

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Who runs as whom is read from here: only a regular file owned by root or
// by this process's user that group and others cannot change counts.
bool trusted(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

int read_map(std::string* text) {
    struct stat st;
    const char* path = stat(kMapFile, &st) == 0 ? kMapFile : kDefaultMapFile;
    // Not held up by a FIFO at the name: the check below refuses it.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return int(mpm__error(MPM_S_CONFIG_ERR, 23));
    if (fstat(fd, &st) != 0 || !trusted(st)) {
        close(fd);
        return int(mpm__error(MPM_S_CONFIG_ERR, 23));
    }
    // To the end, whatever size the file had at the stat.
    const int rc = qv::readWhole(fd, kMapMaxBytes, text);
    close(fd);
    if (rc != 0) return int(mpm__error(MPM_S_MEMORY_ERR, 23));
    if (text->empty()) return int(mpm__error(MPM_S_CONFIG_ERR, 23));
    *text += '\n';
    return 0;
}

int parse_map(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        if (line.size() < 7 || strncasecmp(line.c_str(), "SERVICE", 7) != 0 ||
            colon == std::string::npos)
            return int(mpm__error(MPM_S_CONFIG_ERR, 23));
        const std::string rest = line.substr(colon + 1);
        const size_t second = rest.find(':');
        const std::string service = trim(rest.substr(0, second));
        const std::string user = second == std::string::npos ? "" : trim(rest.substr(second + 1));
        if (service.empty()) continue;
        service_entry e{strdup(service.c_str()), user.empty() ? nullptr : strdup(user.c_str())};
        if (!e.service || (!user.empty() && !e.user)) {
            free(e.service);
            free(e.user);
            return int(mpm__error(MPM_S_MEMORY_ERR, 23));
        }
        g_map.table->push_back(e);
    }
    return 0;
}

}  // namespace

void mpm__service_map_init() {
    pthread_mutex_init(&g_map.mutex, nullptr);
    g_map.loaded = false;
    g_map.table = new std::vector<service_entry>;
    g_map.table->reserve(32);
}

int mpm__load_service_map() {
    if (g_map.loaded) return 0;
    if (pthread_mutex_trylock(&g_map.mutex) != 0) return int(mpm__error(MPM_S_CONFIG_ERR, 23));
    std::string text;
    int rc = read_map(&text);
    if (rc == 0) rc = parse_map(text);
    // The entries above a bad line stay usable.
    g_map.loaded = true;
    pthread_mutex_unlock(&g_map.mutex);
    return rc;
}

uint32_t mpm__lookup_service(const char* service, std::string* user) {
    bool found = false;
    if (g_map.table)
        for (const service_entry& e : *g_map.table)
            if (e.user && strcmp(e.service, service) == 0) {
                *user = e.user;
                found = true;
            }
    return found ? 0 : mpm__error(MPM_S_NO_MAPPING, 35, service);
}

bool mpm__user_by_name(const char* name, uid_t* uid) {
    std::vector<char> buf(8192);
    struct passwd pw {
    }, *found = nullptr;
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    *uid = pw.pw_uid;
    return true;
}

// ---- initialisation and the service token ------------------------------------------------

namespace {
pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_once_t g_trace_once = PTHREAD_ONCE_INIT;

void initialize() {
    mpm__service_map_init();
    mpm__register_translator();
    cu_error_t* keep = nullptr;
    cu_get_error_1(&keep);
    mpm__load_service_map();
    cu_pset_error_1(keep);
    if (keep) cu_rel_error_1(keep);
    mpm__trace_text("mpm__initialize(): Initialized Unix MPM");
}

mpm_svctkn_t* service_of(mpm_token_t t) { return static_cast<mpm_svctkn_t*>(t); }

void set_identity(mpm_svctkn_t* s, uint32_t uid, char* name) {
    free(s->id.name);
    s->id.uid = uid;
    s->id.name = name;
}

// The user database entry of an id, through the reentrant call.
bool user_by_id(uid_t uid, std::string* name, gid_t* gid) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size_t(hint > 0 ? hint : 16384));
    struct passwd pw {
    }, *found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    *name = pw.pw_name;
    *gid = pw.pw_gid;
    return true;
}

// Becomes the user for good.  A process that holds root in any of its user
// ids first takes the user's own groups: it would otherwise go on with
// root's group 0 and supplementary groups, which the subsystem controller,
// for one, trusts as root.  A refusal at any step puts back the ids as they
// were.
bool become_user(uid_t uid, gid_t gid, const char* name) {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    if (ru != 0 && eu != 0 && su != 0) return setreuid(uid, uid) == 0;
    const int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(n > 0 ? n : 0));
    if (n < 0 || getgroups(n, groups.data()) != n) return false;
    if (eu != 0 && seteuid(0) != 0) return false;
    if (initgroups(name, gid) == 0 && setresgid(gid, gid, gid) == 0 && setreuid(uid, uid) == 0)
        return true;
    const int err = errno;
    (void)!setgroups(groups.size(), groups.data());
    (void)!setresgid(rg, eg, sg);
    (void)!setresuid(ru, eu, su);
    errno = err;
    return false;
}
}  // namespace

MPM_EXPORT uint32_t mpm_init(void) {
    pthread_once(&g_trace_once, mpm__trace_register);
    pthread_once(&g_once, initialize);
    return 0;
}

MPM_EXPORT uint32_t mpm_start(uint32_t* minor, uint32_t flags, mpm_token_t* token) {
    mpm_init();
    if (!minor || !token) return mpm__error(MPM_S_ARGS_ERR, 3, "mpm_start()");
    *minor = 0;
    *token = nullptr;
    auto* s = static_cast<mpm_svctkn_t*>(calloc(1, sizeof(mpm_svctkn_t)));
    if (!s) return mpm__error(MPM_S_MEMORY_ERR, 5);
    s->magic = MPM_SVC_MAGIC;
    s->flags = SVC_STARTED | ((flags & START_NODE_ID) ? SVC_NODE_ID : 0);
    s->id.fd = -1;
    *token = s;
    return 0;
}

MPM_EXPORT uint32_t mpm_end(uint32_t* minor, uint32_t, mpm_token_t token) {
    if (minor) *minor = 0;
    auto* s = service_of(token);
    if (!s) return mpm__error(MPM_S_ARGS_ERR, 3, "mpm_end()");
    if (s->magic != MPM_SVC_MAGIC) return mpm__error(MPM_S_TOKEN_ERR, 4);
    free(s->id.name);
    free(s->id.path);
    explicit_bzero(s, sizeof *s);
    free(s);
    return 0;
}

MPM_EXPORT uint32_t mpm_login_as_service(uint32_t* minor, const char* name, mpm_token_t token) {
    const char* me = "mpm_acquire_server_creds()";
    auto* s = service_of(token);
    if (!minor || !name || !s) return mpm__error(MPM_S_ARGS_ERR, 3, me);
    *minor = 0;
    if (s->magic != MPM_SVC_MAGIC || !(s->flags & SVC_STARTED))
        return mpm__error(MPM_S_TOKEN_ERR, 4, me);
    std::string user;
    uint32_t rc = mpm__lookup_service(name, &user);
    if (rc != 0) return rc;
    uid_t uid = 0;
    if (!mpm__user_by_name(user.c_str(), &uid)) return mpm__error(MPM_S_USERDB_ERR, 14);
    const uid_t was = geteuid();
    if (was != uid && seteuid(uid) != 0) {
        *minor = uint32_t(errno);
        return mpm__error(MPM_S_NOT_PERMITTED, 36, int(was), int(uid));
    }
    char* copy = mpm__strdup(user.c_str(), "mpm_login_as_service");
    if (!copy) {
        if (was != uid) (void)!seteuid(was);
        return MPM_S_MEMORY_ERR;
    }
    set_identity(s, uint32_t(uid), copy);
    s->flags |= SVC_LOGGED_IN;
    mpm__trace_text("mpm_login_as_service(): logged in", 1, uint32_t(uid));
    return 0;
}

MPM_EXPORT uint32_t mpm_login_as_user(uint32_t* minor, sec_buffer_t identity, void*, uint32_t,
                                      mpm_token_t token) {
    const char* me = "mpm_login_as_user()";
    auto* s = service_of(token);
    if (!minor || !s) return mpm__error(MPM_S_ARGS_ERR, 3, me);
    *minor = 0;
    if (s->magic != MPM_SVC_MAGIC) return mpm__error(MPM_S_TOKEN_ERR, 4, me);
    // One byte 1, the user id, the network identity and its NUL, all inside.
    const auto* p = identity ? static_cast<const uint8_t*>(identity->value) : nullptr;
    const size_t len = p && identity->length > 0 ? size_t(identity->length) : 0;
    if (!p || len < 7 || p[0] == 0 || !memchr(p + 5, 0, len - 5))
        return mpm__error(MPM_S_BUFFER_ERR, 6);
    uint32_t uid;
    memcpy(&uid, p + 1, 4);
    const std::string network(reinterpret_cast<const char*>(p + 5));
    std::string name;
    gid_t gid = 0;
    if (!user_by_id(uid_t(uid), &name, &gid)) return mpm__error(MPM_S_USERDB_ERR, 14);
    if (network.substr(0, network.find('@')) != name) return mpm__error(MPM_S_USERDB_ERR, 14);
    char* copy = mpm__strdup(network.c_str(), "mpm_login_as_user");
    if (!copy) return MPM_S_MEMORY_ERR;
    if (!become_user(uid_t(uid), gid, name.c_str())) {
        *minor = uint32_t(errno);
        free(copy);
        return mpm__error(MPM_S_USERDB_ERR, 14);
    }
    set_identity(s, uid, copy);
    return 0;
}

MPM_EXPORT uint32_t mpm_renew_identity(uint32_t* minor, mpm_token_t, uint32_t* lifetime) {
    if (minor) *minor = 0;
    if (lifetime) *lifetime = 0xffffffffu;
    return 0;
}

MPM_EXPORT uint32_t mpm_get_ctx_lifetime(uint32_t* minor, mpm_context_t, uint32_t* lifetime) {
    if (minor) *minor = 0;
    if (lifetime) *lifetime = 0xffffffffu;
    return 0;
}

// A length of 0 frees nothing: the plug-in never hands out a value with
// length 0, so such a buffer is the caller's own.
MPM_EXPORT uint32_t mpm_release_buffer(uint32_t* minor, sec_buffer_t buffer) {
    if (minor) *minor = 0;
    if (!buffer) return 0;
    if (buffer->length > 0)
        mpm__wipe_free(buffer->value, size_t(buffer->length));
    else if (buffer->length != 0)
        free(buffer->value);
    buffer->value = nullptr;
    buffer->length = 0;
    return 0;
}

MPM_EXPORT uint32_t mpm_release_identity(uint32_t* minor, void* identity) {
    if (minor) *minor = 0;
    free(identity);
    return 0;
}

MPM_EXPORT uint32_t mpm_cleanup(void) { return 0; }
