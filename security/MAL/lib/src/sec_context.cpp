// Services and contexts: service tokens, socket set-up, the offer and the
// reconciliation of mechanisms, imposed mechanisms, and the establishment of
// security contexts through the plug-ins.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nodeutil/cu_info.h"
#include "sec_internal.h"

namespace {

// Holds the library mutex, which guards the records and the table in SEC_STATE, for one scope.
// Scopes end before a token_lock is taken; a function that locks the mutex itself, such as
// sec__get_mpm_entry, is called outside them.
struct library_lock {
    library_lock() { pthread_mutex_lock(&SEC_STATE.mutex); }
    ~library_lock() { pthread_mutex_unlock(&SEC_STATE.mutex); }
};
// Guards the token's mechanism records and name. It keeps a pointer into the token, so the scope
// must end before the token is destroyed.
struct token_lock {
    explicit token_lock(sec_service_token* t) : m(&t->mutex) { pthread_mutex_lock(m); }
    ~token_lock() { pthread_mutex_unlock(m); }
    pthread_mutex_t* m;
};

sec_service_token* service_of(sec_token_t t) { return static_cast<sec_service_token*>(t); }
sec_context_token* context_of(sec_token_t t) { return static_cast<sec_context_token*>(t); }

bool valid_service(const sec_service_token* s) {
    return s && s->magic == SEC_SERVICE_MAGIC && (s->flags & SVC_VALID);
}

// Forgets the old contents without freeing them: an output descriptor that still owns memory must
// be released by the caller beforehand.
void clear(sec_buffer_t b) {
    if (b) {
        b->value = nullptr;
        b->length = 0;
    }
}

// Ends the mechanism context of `ctx` while keeping the common error.
void end_mech_context(sec_context_token* ctx) {
    if (!ctx->entry || !ctx->mech_ctx) return;
    // The plug-in call may replace the common error, which the caller is often about to report, so
    // it is saved here and put back afterwards.
    cu_error_t* keep = nullptr;
    cu_get_error_1(&keep);
    sec_status_desc scratch{};
    sec__mpm_call<mpm_end_context_fn>(ctx->entry, &scratch, EP_END_CONTEXT, 0, {}, ctx->mech_ctx);
    // With the pointer null a second call does nothing, so error paths may call this more than
    // once.
    ctx->mech_ctx = nullptr;
    cu_pset_error_1(keep);
    if (keep) cu_rel_error_1(keep);
}

sec_context_token* new_context() {
    auto* c = static_cast<sec_context_token*>(calloc(1, sizeof(sec_context_token)));
    if (c) {
        c->magic = SEC_CONTEXT_MAGIC;
        c->socket.fd = -1;
    }
    return c;
}

// sec_setup_socket insists on a socket type flag, so a context it made has non-zero flags, while
// one from new_context alone has zero.
bool from_setup(const sec_context_token* c) { return c->socket.flags != 0; }

// Hands the context's socket to the mechanism.
int set_socket(sec_status_t status, sec_context_token* c, sec_mech_rec* r) {
    // The mechanism gets the address of mech_ctx and may create its context already here; the
    // later start or receive call is given the same pointer.
    return sec__mpm_call<mpm_set_ctx_attribute_fn>(c->entry, status, EP_SET_CTX_ATTRIBUTE, 0, {},
                                                   r->token, MPM_ATTR_SOCKET,
                                                   static_cast<void*>(&c->socket), &c->mech_ctx);
}

}  // namespace

// Releases what the context owns but neither ends the mechanism context nor closes the socket:
// end_mech_context has to come first where one is open, and the descriptor remains the caller's.
void sec__free_context(sec_context_token* c) {
    if (!c) return;
    // Only a file that sec__bind_socket_file made for this context sets the bit, so a path the
    // caller bound is left alone.
    if (c->socket.flags & SOCK_LIB_BOUND) unlink(c->socket.path);
    free(c->network_name);
    free(c->mapped_name);
    for (int i = 0; i < c->group_count && c->groups; ++i) free(c->groups[i].value);
    free(c->groups);
    memset(c, 0, sizeof *c);
    free(c);
}

// ---- services ------------------------------------------------------------------

int sec_start(sec_status_t status, uint32_t flags, sec_token_t* service_token) {
    // Makes a service token once the configuration has been read without error. Unless
    // SEC_F_NO_FIRST_MPM is given, the mechanism of the first record is also started ahead of use;
    // the outcome of that start does not change the result.
    sec__cts_init();
    sec__trace_entry(11, {sec__tp(status), sec__tw(flags), sec__tp(service_token)});
    int rc = 0;
    if (!status) {
        rc = sec__arg_error("sec_start", 1, 0);
    } else {
        sec__status_zero(status);
        // Bits 0x80 and 0x100 exclude each other: 0x180 is refused, either one alone passes.
        if (!service_token || ((flags & 0x80) && (flags & 0x100)))
            rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_start");
    }
    if (rc == 0) {
        auto* t = static_cast<sec_service_token*>(calloc(1, sizeof(sec_service_token)));
        if (!t) {
            rc = sec__error(SEC_S_MEMORY_ERR, 5);
        } else {
            t->magic = SEC_SERVICE_MAGIC;
            sec__simple_init(&t->mutex);
            t->flags = SVC_VALID | ((flags & SEC_F_NO_UNAUTH_CLIENTS) ? SVC_NO_UNAUTH : 0);
            t->start_flags = flags;
            *service_token = t;
            sec_mpm_entry* first = nullptr;
            {
                library_lock l;
                rc = sec__read_reserve_select(nullptr);
                // First means first in the file, whatever the priorities say; a file of comments
                // alone leaves it null.
                if (rc == 0 && SEC_STATE.records) sec__reserve_mpm(SEC_STATE.records, &first);
            }
            if (rc != 0) {
                // The mutex lives inside the token, so it is destroyed before the memory is wiped
                // and freed.
                pthread_mutex_destroy(&t->mutex);
                memset(t, 0, sizeof *t);
                free(t);
                *service_token = nullptr;
            } else if (!(flags & SEC_F_NO_FIRST_MPM) && first) {
                token_lock tl(t);
                sec_mech_rec* r = nullptr;
                if (sec__check_mech_data(t, first, &r) == 0) {
                    // The early start reports into a scratch status, so its failure does not reach
                    // the caller's. REC_STARTED then stays clear, and sec__prepare_mech tries
                    // again when the mechanism is used.
                    sec_status_desc scratch{};
                    if (sec__mpm_call<mpm_start_fn>(first, &scratch, EP_START, 0, {}, flags,
                                                    &r->token) == 0)
                        r->flags |= REC_STARTED;
                }
                cu_set_no_error_1();
            }
        }
    }
    sec__trace_exit(11, rc, status, {sec__tp(service_token ? *service_token : nullptr)});
    return rc;
}

int sec_end(sec_status_t status, uint32_t flags, sec_token_t service_token) {
    sec__cts_init();
    sec__trace_entry(17, {sec__tp(status), sec__tw(flags), sec__tp(service_token)});
    sec__status_zero(status);
    sec_status_desc local{};
    sec_status_t st = status ? status : &local;
    int rc = 0;
    auto* t = service_of(service_token);
    if (t && t->magic != SEC_SERVICE_MAGIC) {
        sec__trace_service_token(t);
        rc = sec__error(SEC_S_TOKEN_ERR, 4);
    } else if (t) {
        {
            token_lock tl(t);
            for (sec_mech_rec* r = t->records; r;) {
                // A record can exist without a started mechanism, when mpm_start failed; there is
                // then nothing to end, only memory to free.
                if (r->flags & REC_STARTED)
                    rc = sec__mpm_call<mpm_end_fn>(r->entry, st, EP_END, 0, {}, flags, r->token);
                sec_mech_rec* next = r->next;
                free(r);
                r = next;
            }
            t->records = nullptr;
            free(t->name);
        }
        // Reached after the lock's scope has closed, since a mutex may not be destroyed while it
        // is held.
        pthread_mutex_destroy(&t->mutex);
        memset(t, 0, sizeof *t);
        free(t);
    }
    sec__trace_exit(17, rc, status);
    return rc;
}

int sec__bind_socket_file(int fd, const char* directory, uint64_t pid, uint64_t thread,
                          uint64_t time, char path[MPM_SOCKET_PATH_MAX]) {
    // The file "sec<pid><thread><time>" in the directory.  The thread id is
    // printed whole: on 64-bit it may take 16 digits, and with a long
    // directory the name would outgrow the socket address; it is then
    // refused, never cut.
    std::string prefix = directory;
    if (prefix.back() != '/') prefix += '/';
    prefix += "sec";
    char name[512];
    // With a 68-character directory the prefix takes 72 characters and the time 16; a 108-byte
    // address, as on Linux, then leaves 19 digits for the process and thread ids, after the final
    // zero.
    const int n =
        snprintf(name, sizeof name, "%s%llx%llx%08x%08x", prefix.c_str(),
                 static_cast<unsigned long long>(pid), static_cast<unsigned long long>(thread),
                 unsigned(time >> 32), unsigned(time));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // snprintf returns the length the whole name needs, so a name too long even for the local
    // buffer is caught too.
    if (n < 0 || size_t(n) >= sizeof addr.sun_path || size_t(n) >= MPM_SOCKET_PATH_MAX)
        return sec__error(SEC_S_SOCKET_ERR, 9);
    memcpy(addr.sun_path, name, size_t(n) + 1);
    // Only the owner may connect through the file.  The file takes the
    // socket's own mode, set before the bind: the umask is the whole
    // process's (another thread's files would get this mode, and two binds
    // at once could leave 0177 in place), and a chmod by name after the bind
    // would follow whatever stood at that name by then.
    if (fchmod(fd, 0600) != 0) return sec__error(SEC_S_SOCKET_ERR, 9);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return sec__error(SEC_S_SOCKET_ERR, 9);
    memcpy(path, name, size_t(n) + 1);
    return 0;
}

// Makes a context in state CTX_SETUP that remembers the socket. sec_start_sec_context or
// sec_receive_sec_context later takes it up and passes the socket to the mechanism.
int sec_setup_socket(sec_token_t service_token, int fd, uint32_t flags, const char* directory,
                     sec_token_t* context_token) {
    sec__cts_init();
    sec__trace_entry(23, {sec__tp(service_token), sec__tw(uint32_t(fd)), sec__tw(flags),
                          sec__tp(directory), sec__tp(context_token)});
    // Exactly one type must remain after the masking; with both bits set, or neither, kind equals
    // neither constant and the call is refused.
    const uint32_t kind = flags & (SEC_F_UNIX_SOCKET | SEC_F_IP_SOCKET);
    auto* s = service_of(service_token);
    int rc = 0;
    if (!s || !context_token)
        rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_setup_socket");
    else if (fd < 0)
        rc = sec__error(SEC_S_SOCKET_ERR, 9);
    else if (kind != SEC_F_UNIX_SOCKET && kind != SEC_F_IP_SOCKET)
        rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_setup_socket");
    else if (kind == SEC_F_UNIX_SOCKET && !(flags & SEC_F_SOCKET_READY) &&
             (!directory || !*directory || strlen(directory) > 68))
        rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_setup_socket");
    else if (s->magic != SEC_SERVICE_MAGIC) {
        sec__trace_service_token(s);
        rc = sec__error(SEC_S_TOKEN_ERR, 4);
    }
    sec_context_token* c = nullptr;
    if (rc == 0 && !(c = new_context())) rc = sec__error(SEC_S_MEMORY_ERR, 5);
    if (rc == 0) {
        c->service = s;
        c->socket.fd = fd;
        // The bit is stripped from the caller's flags because sec__free_context would otherwise
        // unlink a file the library did not make.
        c->socket.flags = flags & ~SOCK_LIB_BOUND;
        if (kind == SEC_F_UNIX_SOCKET) {
            struct sockaddr_storage own {};
            socklen_t len = sizeof own;
            // The flag is only the caller's word, so the descriptor is asked for its own family.
            // One that is not a socket makes getsockname fail and is refused as well.
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 ||
                (own.ss_family != AF_UNIX && own.ss_family != AF_UNSPEC))
                rc = sec__error(SEC_S_SOCKET_ERR, 9);
        }
        // SEC_F_SOCKET_READY means the caller has seen to the address already, so no file is made
        // and no directory is required.
        if (rc == 0 && kind == SEC_F_UNIX_SOCKET && !(flags & SEC_F_SOCKET_READY)) {
            cu_ctr_t ctr;
            cu_get_ctr_1(&ctr);
            rc = sec__bind_socket_file(fd, directory, uint64_t(getpid()),
                                       uint64_t(uintptr_t(pthread_self())), ctr.cu_ctr,
                                       c->socket.path);
            if (rc == 0) c->socket.flags |= SOCK_LIB_BOUND;
        }
    }
    if (rc == 0) {
        c->state = CTX_SETUP;
        *context_token = c;
    } else {
        if (c) sec__free_context(c);
        if (context_token) *context_token = nullptr;
    }
    sec__trace_exit(23, rc, nullptr, {sec__tp(context_token ? *context_token : nullptr)});
    return rc;
}

// ---- offer and reconciliation ---------------------------------------------------------

namespace {
// The calling thread's preferred mechanism (sec_set_thread_mech_preference),
// ahead of QV_SEC_MECH.
thread_local bool t_pref_set = false;
thread_local char t_pref[SEC_MAX_MNEMONIC + 1];
}  // namespace

// Takes the name without looking it up; one that matches no record simply leaves the offer in file
// order. Null returns the thread to QV_SEC_MECH.
int sec_set_thread_mech_preference(const char* mnemonic) {
    if (mnemonic == nullptr) {
        t_pref_set = false;
        return 0;
    }
    if (strlen(mnemonic) > SEC_MAX_MNEMONIC)
        return sec__error(SEC_S_ARGS_ERR, 3, "sec_set_thread_mech_preference()");
    strcpy(t_pref, mnemonic);
    t_pref_set = true;
    return 0;
}

// Offers the configured mechanisms. An imposed list restricts them and overrides the preference;
// without one, the preferred mechanism comes first and the rest follow in file order. The
// preference "none" then yields an empty offer.
int sec_get_auth_methods(sec_buffer_t list, int* count) {
    sec__cts_init();
    sec__trace_entry(34, {sec__tp(list), sec__tp(count)});
    int rc = 0;
    if (!list)
        rc = sec__arg_error("sec_get_auth_methods", 1, 0);
    else if (!count)
        rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_get_auth_methods()");
    sec_buffer_desc out{0, nullptr};
    int n = 0;
    if (rc == 0) {
        clear(list);
        *count = 0;
        out.value = malloc(2);
        if (!out.value) rc = sec__error(SEC_S_MEMORY_ERR, 36, "sec_get_auth_methods", 2);
    }
    if (rc == 0) {
        // A list starts with two bytes, its tag and the value 1, and sec__append_code adds the
        // codes behind them. An empty offer is thus a buffer of length 2, not a null one.
        static_cast<uint8_t*>(out.value)[0] = SEC_BUF_MECH_LIST;
        static_cast<uint8_t*>(out.value)[1] = 1;
        out.length = 2;
        library_lock l;
        const std::string imposed = sec__env("QV_SEC_IMP_MECHS");
        bool pref_set = t_pref_set;
        // A preference set for the thread hides the variable altogether; the environment is asked
        // only without one, and pref_set then tells whether the variable is set.
        const std::string pref =
            pref_set ? std::string(t_pref) : sec__env("QV_SEC_MECH", &pref_set);
        // With nothing to offer the configuration is not even read, so a fault in it does not fail
        // the call.
        const bool only_none = imposed.empty() && pref_set && pref == "none";
        if (!only_none) rc = sec__read_reserve_select(nullptr);
        if (rc == 0 && !only_none) {
            sec_buffer_desc imp{0, nullptr};
            int nimp = 0;
            if (!imposed.empty())
                rc = sec__translate_mech_mnemonics(0, imposed.c_str(), &imp, &nimp);
            auto offer = [&](const sec_config_rec* r) {
                if (rc == 0) rc = sec__append_code(&out, r->code, "sec_get_auth_methods");
                if (rc == 0) ++n;
            };
            if (rc == 0 && !imposed.empty()) {
                // Records are walked outside and imposed codes inside, so the offer follows the
                // file's order; the break keeps a code repeated in the imposed list from being
                // offered twice.
                for (sec_config_rec* r = SEC_STATE.records; r; r = r->next)
                    for (int i = 0; i < nimp; ++i)
                        if (sec__mech_list_code(&imp, i) == r->code) {
                            offer(r);
                            break;
                        }
            } else if (rc == 0) {
                const sec_config_rec* preferred = nullptr;
                // With records A, B, C and preference C the offer is C, A, B; an unknown
                // preference gives A, B, C.
                for (sec_config_rec* r = SEC_STATE.records; r && pref_set; r = r->next)
                    if (pref == r->mnemonic) preferred = r;
                if (preferred) offer(preferred);
                for (sec_config_rec* r = SEC_STATE.records; r; r = r->next)
                    if (r != preferred) offer(r);
            }
            free(imp.value);
        }
    }
    if (rc == 0) {
        *list = out;
        *count = n;
    } else {
        free(out.value);
        clear(list);
        if (count) *count = 0;
    }
    sec__trace_exit(34, rc, nullptr, {sec__tb(list), sec__tw(uint32_t(n))});
    return rc;
}

// Keeps the client's codes that are configured here, in the client's order. Finding none in common
// is still a success with an empty list, which sec_start_sec_context reads as a request for an
// unauthenticated context.
int sec_reconcile_auth_methods(sec_buffer_t client_list, sec_buffer_t list) {
    sec__cts_init();
    sec__trace_entry(99, {sec__tp(client_list), sec__tb(client_list), sec__tp(list)});
    int rc = 0, n = 0;
    if (!client_list || !list) rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_reconcile_auth_methods()");
    if (rc == 0) {
        // Cleared before the client's list is read, so the two arguments must be different
        // descriptors.
        clear(list);
        rc = sec__check_mech_list(client_list, &n);
        if (rc == 0 && n == 0) rc = sec__error(SEC_S_MECH_ERR, 7);
    }
    sec_buffer_desc out{0, nullptr};
    if (rc == 0) {
        out.value = malloc(2);
        if (!out.value) rc = sec__error(SEC_S_MEMORY_ERR, 5);
    }
    if (rc == 0) {
        static_cast<uint8_t*>(out.value)[0] = SEC_BUF_MECH_LIST;
        static_cast<uint8_t*>(out.value)[1] = 1;
        out.length = 2;
        library_lock l;
        rc = sec__read_reserve_select(nullptr);
        int kept = 0;
        for (int i = 0; i < n && rc == 0; ++i) {
            const uint32_t code = sec__mech_list_code(client_list, i);
            bool configured = false;
            for (sec_config_rec* r = SEC_STATE.records; r && !configured; r = r->next)
                configured = r->code == code;
            bool dup = false;
            for (int j = 0; j < kept && !dup; ++j) dup = sec__mech_list_code(&out, j) == code;
            // Client codes 5, 0, 7, 5 with 5 and 7 configured give 5, 7: the zero and the repeat
            // are dropped without an error.
            if (code == 0 || !configured || dup) continue;
            if (sec__append_code(&out, code, "sec_reconcile_auth_methods") != 0)
                rc = sec__error(SEC_S_MEMORY_ERR, 5);
            else
                ++kept;
        }
    }
    if (rc == 0)
        *list = out;
    else
        free(out.value);
    sec__trace_exit(99, rc, nullptr, {sec__tb(list)});
    return rc;
}

// ---- imposed mechanisms ---------------------------------------------------------------------

namespace {

// Called with the library mutex held: makes `text` the imposed list (the
// environment is where the library and child processes read it).
int set_imposed(const char* text) {
    if (strlen(text) > 256) return sec__error(SEC_S_CONFIG_ERR, 66, "QV_SEC_IMP_MECHS");
    if (setenv("QV_SEC_IMP_MECHS", text, 1) != 0) return sec__error(SEC_S_MEMORY_ERR, 64);
    return 0;
}

// Common body of the add and set calls: adding starts from the codes already imposed, setting from
// nothing. With A, B imposed, adding B, C gives A, B, C, while setting B, C gives just those two.
int change_imposed(sec_buffer_t list, bool add, uint32_t trace_base) {
    sec__cts_init();
    sec__trace_entry(trace_base, {sec__tp(list), sec__tb(list)});
    int rc = 0, n = 0;
    if (!list) rc = sec__arg_error(add ? "sec_add_imposed_mechs" : "sec_set_imposed_mechs", 1, 0);
    if (rc == 0) rc = sec__check_mech_list(list, &n);
    // Adding an empty list changes nothing, so the work is skipped; setting one goes on, as it
    // replaces the imposed list.
    if (rc == 0 && (n > 0 || !add)) {
        library_lock l;
        rc = sec__read_reserve_select(nullptr);
        sec_buffer_desc merged{0, nullptr};
        int m = 0;
        const std::string imposed = sec__env("QV_SEC_IMP_MECHS");
        if (rc == 0 && add && !imposed.empty())
            rc = sec__translate_mech_mnemonics(0, imposed.c_str(), &merged, &m);
        for (int i = 0; i < n && rc == 0; ++i) {
            const uint32_t code = sec__mech_list_code(list, i);
            bool dup = false;
            for (int j = 0; j < m && !dup; ++j) dup = sec__mech_list_code(&merged, j) == code;
            if (dup) continue;
            rc = sec__append_code(&merged, code, "sec_add_imposed_mechs");
            if (rc == 0) ++m;
        }
        char text[258];
        if (rc == 0) rc = sec__translate_mech_codes(&merged, m, text, sizeof text);
        if (rc == 0) rc = set_imposed(text);
        free(merged.value);
    }
    sec__trace_exit(trace_base, rc, nullptr);
    return rc;
}

}  // namespace

int sec_add_imposed_mechs(sec_buffer_t list) { return change_imposed(list, true, 74); }
int sec_set_imposed_mechs(sec_buffer_t list) { return change_imposed(list, false, 79); }

int sec_clear_imposed_mechs(void) {
    sec__cts_init();
    sec__trace_entry(84, {});
    int rc = 0;
    {
        library_lock l;
        // The variable is written only when it has a value, which avoids creating an empty one in
        // the environment that child processes inherit.
        if (!sec__env("QV_SEC_IMP_MECHS").empty()) rc = set_imposed("");
    }
    sec__trace_exit(82, rc, nullptr);  // exit ids 85 and 86
    return rc;
}

int sec_create_mech_buffer(const char* text, int* count, sec_buffer_t list) {
    sec__cts_init();
    sec__trace_entry(69, {sec__tp(text), sec__tp(count), sec__tp(list)});
    int rc = 0;
    if (!text || !*text)
        rc = sec__arg_error("sec_create_mech_buffer", 1, 0);
    else if (!list)
        rc = sec__arg_error("sec_create_mech_buffer", 3, 0);
    else if (!count)
        rc = sec__arg_error("sec_create_mech_buffer", 2, 0);
    else {
        library_lock l;
        rc = sec__translate_mech_mnemonics(1, text, list, count);
    }
    sec__trace_exit(69, rc, nullptr, {sec__tb(list)});
    return rc;
}

// ---- context establishment ------------------------------------------------------------------

namespace {

// A function of its own, so that the library mutex is free again when start_context goes on to
// sec__get_mpm_entry, which locks it.
bool imposed_refuses_none() {
    library_lock l;
    const std::string imposed = sec__env("QV_SEC_IMP_MECHS");
    return !imposed.empty() && !sec__contains_mech_none(imposed.c_str());
}

// Tries the offered mechanisms in order and settles on the first that starts. Returns 0 when
// established, SEC_S_CONTINUE when a reply must go to sec_complete_sec_context,
// SEC_S_UNAUTHENTICATED when the context goes without a mechanism, otherwise an error after which
// the caller frees the context.
int start_context(sec_status_t status, sec_service_token* s, sec_buffer_t mlist,
                  const char* service, const char* host, uint32_t flags, sec_context_token* c,
                  sec_buffer_t out) {
    c->state = CTX_CLIENT;
    c->version = 2;
    int n = 0;
    if (!mlist) return sec__error(SEC_S_ARGS_ERR, 3, "sec_start_sec_context");
    if (!mlist->value || mlist->length == 0) return sec__error(SEC_S_BUFFER_ERR, 6);
    int rc = sec__check_mech_list(mlist, &n);
    if (rc != 0) return rc;
    if (imposed_refuses_none()) c->state |= CTX_NO_UNAUTH;
    // An empty list asks for an unauthenticated context, and the loop is then skipped. With codes
    // in the list, only a mechanism answering SEC_S_UNAUTHENTICATED opens that way.
    bool wants_unauth = n == 0;
    bool any_failed = false;
    sec__error_clear(status);
    for (int i = 0; i < n; ++i) {
        const uint32_t code = sec__mech_list_code(mlist, i);
        sec_mpm_entry* e = sec__get_mpm_entry(code);
        // An unknown code ends the whole call instead of moving on to the next mechanism. The
        // table is searched as it stands, without re-reading the configuration.
        if (!e) {
            sec__error_clear(status);
            return sec__error(SEC_S_MECH_ERR, 7);
        }
        c->entry = e;
        sec_mech_rec* r = nullptr;
        {
            token_lock tl(s);
            rc = sec__prepare_mech(status, s, e, &r);
        }
        if (rc == 0 && from_setup(c)) rc = set_socket(status, c, r);
        if (rc != 0) {
            // Failures are gathered rather than returned, since a later mechanism may still
            // succeed; the end of the function reports one if none does.
            sec__error_capture(rc, status);
            any_failed = true;
            continue;
        }
        sec_buffer_desc mout{0, nullptr};
        rc = sec__mpm_call<mpm_start_sec_context_fn>(e, status, EP_START_SEC_CONTEXT, 1, {},
                                                     r->token, service, host, flags, &c->mech_ctx,
                                                     &mout);
        if (rc != 0) {
            const bool unauth = status->maj_stat == SEC_S_UNAUTHENTICATED;
            sec__error_capture(rc, status);
            sec__mpm_release_buffer(e, &mout);
            end_mech_context(c);
            if (unauth) wants_unauth = true;
            any_failed = true;
            continue;
        }
        // The clearing would lose the major status, which still decides below between one more
        // round and the end.
        const uint32_t major = status->maj_stat;
        c->state |= CTX_AUTH;
        sec__error_clear(status);
        status->maj_stat = major;
        if (mout.value && mout.length > 0) {
            // Goes from 0 to 1. The server's own count reaches 1 with its first receive, and the
            // two are compared there.
            c->counter++;
            rc = sec__wrap_mech_ccdb(&mout, code, 2, c->counter, major == 1, out);
            // The wrapped message must not refer to mout, which goes back to the mechanism here
            // whether or not the wrapping worked.
            sec__mpm_release_buffer(e, &mout);
            if (rc != 0) {
                end_mech_context(c);
                return rc;
            }
            if (major == 1) {
                c->state |= CTX_EXCHANGE;
                return SEC_S_CONTINUE;
            }
            c->state |= CTX_ESTABLISHED;
            return 0;
        }
        // A mechanism that wants another round but gives nothing to send would leave the peer
        // without a message to answer.
        if (major == 1) {
            end_mech_context(c);
            status->mech_code = code;
            return sec__error(SEC_S_MPM_FILE_ERR, 28);
        }
        c->state |= CTX_ESTABLISHED;
        return 0;
    }
    if (!wants_unauth) {
        int code = any_failed ? SEC_S_MPM_ERR : SEC_S_MECH_ERR;
        sec__error_retrieve(&code, status);
        return code;
    }
    // The bit was set above because an imposed list exists without "none"; going on
    // unauthenticated would go against that list.
    if (c->state & CTX_NO_UNAUTH) {
        sec__error_clear(status);
        return sec__error(SEC_S_MECH_ERR, 77);
    }
    sec__error_clear(status);
    c->entry = nullptr;
    c->counter++;
    // Mechanism code 0 with no data tells the server that the context is unauthenticated;
    // sec_receive_sec_context tests for that code.
    rc = sec__wrap_mech_ccdb(nullptr, 0, 2, c->counter, 0, out);
    if (rc != 0) return rc;
    c->state |= CTX_ESTABLISHED;
    sec__error(SEC_S_UNAUTHENTICATED, 20);
    return SEC_S_UNAUTHENTICATED;
}

}  // namespace

// *context_token must be null or a context from sec_setup_socket: null gets a new context,
// anything else is read as an existing one, so the variable has to be initialised.
int sec_start_sec_context(sec_status_t status, sec_token_t service_token,
                          sec_buffer_t mechanism_list, const char* target_service,
                          const char* target_host, uint32_t flags, sec_token_t* context_token,
                          sec_buffer_t out) {
    sec__cts_init();
    sec__trace_entry(39, {sec__tp(status), sec__tp(service_token), sec__tb(mechanism_list),
                          sec__tp(target_service), sec__tp(target_host), sec__tw(flags),
                          sec__tp(context_token), sec__tp(out)});
    int rc = 0;
    sec_context_token* c = nullptr;
    bool ours = false;
    if (!status) {
        rc = sec__arg_error("sec_start_sec_context", 1, 0);
    } else {
        sec__status_zero(status);
        if (!service_token || !target_service || !target_host || !context_token || !out)
            rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_start_sec_context");
    }
    if (rc == 0) {
        clear(out);
        if (!valid_service(service_of(service_token))) {
            sec__trace_service_token(service_of(service_token));
            rc = sec__error(SEC_S_TOKEN_ERR, 4);
        }
    }
    if (rc == 0) {
        c = context_of(*context_token);
        if (!c) {
            if (!(c = new_context())) {
                rc = sec__error(SEC_S_MEMORY_ERR, 5);
            } else {
                c->service = service_of(service_token);
                *context_token = c;
                ours = true;
            }
        } else if (c->magic != SEC_CONTEXT_MAGIC || c->state != CTX_SETUP || c->counter != 0) {
            sec__trace_context_token(c);
            c = nullptr;  // not ours to end
            rc = sec__error(SEC_S_TOKEN_ERR, 4);
        }
    }
    if (rc == 0)
        rc = start_context(status, service_of(service_token), mechanism_list, target_service,
                           target_host, flags, c, out);
    // Success, continue and unauthenticated keep the context. On other errors it is freed,
    // including one the caller made with sec_setup_socket, and the token is set to null.
    if (rc > SEC_S_UNAUTHENTICATED && c) {
        sec_release_buffer(out);
        sec__free_context(c);
        *context_token = nullptr;
    }
    (void)ours;
    sec__trace_exit(39, rc, status, {sec__tb(out)});
    return rc;
}

// Takes the server's reply and feeds it to the mechanism that sec_start_sec_context settled on;
// the caller repeats this for as long as it returns SEC_S_CONTINUE.
int sec_complete_sec_context(sec_status_t status, sec_buffer_t in, sec_token_t* context_token,
                             sec_buffer_t out) {
    sec__cts_init();
    sec__trace_entry(45, {sec__tp(status), sec__tb(in), sec__tp(context_token), sec__tp(out)});
    int rc = 0;
    sec_context_token* c = nullptr;
    if (!status) {
        rc = sec__arg_error("sec_complete_sec_context", 1, 0);
    } else {
        sec__status_zero(status);
        if (!in || !in->value || in->length <= 0 || !context_token || !*context_token || !out)
            rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_complete_sec_context");
    }
    if (rc == 0) {
        clear(out);
        c = context_of(*context_token);
        if (c->magic != SEC_CONTEXT_MAGIC || !(c->state & CTX_CLIENT) ||
            (c->state & CTX_ESTABLISHED) || c->counter == 0) {
            sec__trace_context_token(c);
            c = nullptr;
            rc = sec__error(SEC_S_TOKEN_ERR, 4);
        }
    }
    uint32_t code = 0;
    uint8_t version = 0, seq = 0, bflags = 0;
    sec_buffer_desc data{0, nullptr};
    if (rc == 0) rc = sec__unwrap_mech_ccdb(in, &code, &version, &seq, &bflags, &data);
    // The server answers with the number it received: the client sends 1, gets 1 back, then sends
    // 2. Another number means the reply does not belong to the last message sent.
    if (rc == 0 && version == 2 && seq != c->counter) rc = sec__error(SEC_S_BUFFER_ERR, 6);
    // Code 0 is the server's word that it goes on without authentication. The mechanism begun here
    // is dropped and CTX_AUTH cleared, so attribute queries later answer "none".
    if (rc == 0 && code == 0) {
        end_mech_context(c);
        if (c->state & CTX_NO_UNAUTH) {
            rc = sec__error(SEC_S_MECH_ERR, 77);
        } else {
            c->state &= ~(CTX_AUTH | CTX_EXCHANGE);
            c->state |= CTX_ESTABLISHED;
            rc = sec__error(SEC_S_UNAUTHENTICATED, 21);
        }
    } else if (rc == 0 && (!c->entry || code != c->entry->code)) {
        rc = sec__error(SEC_S_MECH_ERR, 7);
    } else if (rc == 0) {
        sec_buffer_desc mout{0, nullptr};
        rc = sec__mpm_call<mpm_complete_sec_context_fn>(c->entry, status, EP_COMPLETE_SEC_CONTEXT,
                                                        1, {}, &data, &c->mech_ctx, &mout);
        const uint32_t major = status->maj_stat;
        if (rc == 0 && mout.value && mout.length > 0) {
            // The sequence number travels in one byte, so 255 is the last one and a further
            // message could not be numbered.
            if (c->counter == 255) {
                rc = sec__error(SEC_S_MPM_FILE_ERR, 30, c->entry->mnemonic);
            } else {
                c->counter++;
                rc = sec__wrap_mech_ccdb(&mout, code, version, c->counter, major == 1, out);
            }
        } else if (rc == 0 && major == 1) {
            rc = sec__error(SEC_S_MPM_FILE_ERR, 28);
        } else if (rc == 0 && (bflags & 1)) {
            // Bit 0 says that the peer expects an answer, but the mechanism has produced none.
            rc = sec__error(SEC_S_MPM_FILE_ERR, 29);
        }
        sec__mpm_release_buffer(c->entry, &mout);
        if (rc != 0) {
            // sec__free_context below does not end mechanism contexts, so that is done here first.
            end_mech_context(c);
        } else if (major == 1) {
            rc = SEC_S_CONTINUE;
        } else {
            c->state &= ~CTX_EXCHANGE;
            c->state |= CTX_ESTABLISHED;
        }
    }
    // The unwrapped data belong to this function and are freed on every path; data.value is still
    // null if unwrapping was not reached.
    free(data.value);
    if (rc > SEC_S_UNAUTHENTICATED && c) {
        sec_release_buffer(out);
        sec__free_context(c);
        *context_token = nullptr;
    }
    sec__trace_exit(45, rc, status, {sec__tb(out)});
    return rc;
}

// Handles the server side of the first round and of later ones. The first call takes a null token
// or a context from sec_setup_socket, later calls the same context again; the mechanism code in
// the first buffer decides which plug-in is used.
int sec_receive_sec_context(sec_status_t status, sec_token_t service_token, sec_buffer_t in,
                            sec_token_t* context_token, sec_buffer_t out) {
    sec__cts_init();
    sec__trace_entry(122, {sec__tp(status), sec__tp(service_token), sec__tb(in),
                           sec__tp(context_token), sec__tp(out)});
    int rc = 0;
    sec_context_token* c = nullptr;
    auto* s = service_of(service_token);
    if (!status || !service_token || !in || !context_token || !out) {
        rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_receive_sec_context");
    } else {
        sec__status_zero(status);
        clear(out);
        if (!valid_service(s)) {
            sec__trace_service_token(s);
            rc = sec__error(SEC_S_TOKEN_ERR, 4);
        }
    }
    if (rc == 0) {
        c = context_of(*context_token);
        if (!c) {
            if (!(c = new_context())) {
                rc = sec__error(SEC_S_MEMORY_ERR, 5);
            } else {
                c->service = s;
                *context_token = c;
            }
        } else if (c->magic != SEC_CONTEXT_MAGIC ||
                   (c->counter == 0 && (!(c->state & CTX_SETUP) || (c->state & 0x1)))) {
            sec__trace_context_token(c);
            c = nullptr;
            rc = sec__error(SEC_S_TOKEN_ERR, 4);
        }
    }
    uint32_t code = 0;
    uint8_t version = 0, seq = 0, bflags = 0;
    sec_buffer_desc data{0, nullptr};
    if (rc == 0) rc = sec__unwrap_mech_ccdb(in, &code, &version, &seq, &bflags, &data);
    if (rc == 0 && version == 2) {
        if (c->counter == 255)
            rc = sec__error(SEC_S_MPM_FILE_ERR, 30, c->entry ? c->entry->mnemonic : "none");
        else if (seq != ++c->counter)
            rc = sec__error(SEC_S_BUFFER_ERR, 6);
    }
    // True in the round whose increment took the counter from 0 to 1. That round chooses the
    // mechanism, and later ones must name the same code.
    const bool first = c && c->counter == 1;
    if (rc == 0 && (version != 2 || c->counter == 0)) {
        // Only a version 2 buffer counts exchanges and so starts a context.
        if (c->version == 0 || version != c->version) rc = sec__error(SEC_S_BUFFER_ERR, 6);
    } else if (rc == 0 && first) {
        c->version = version;
        c->state = (c->state & ~CTX_SETUP) | CTX_SERVER | CTX_EXCHANGE;
    } else if (rc == 0 && version != c->version) {
        rc = sec__error(SEC_S_BUFFER_ERR, 6);
    }
    bool done = false;
    if (rc == 0 && first && code == 0) {
        if (s->flags & SVC_NO_UNAUTH) {
            rc = sec__error(SEC_S_NOT_AUTH, 34);
        } else {
            c->state = (c->state & ~CTX_EXCHANGE) | CTX_ESTABLISHED;
            // A client that names no mechanism gets no reply: out stays empty, and done skips the
            // plug-in call.
            done = true;
        }
    } else if (rc == 0 && first) {
        sec_mpm_entry* e = sec__get_mpm_entry(code);
        if (!e) {
            rc = sec__error(SEC_S_MECH_ERR, 7);
        } else {
            c->entry = e;
            sec_mech_rec* r = nullptr;
            {
                token_lock tl(s);
                rc = sec__prepare_mech(status, s, e, &r);
            }
            if (rc == 0 && from_setup(c)) rc = set_socket(status, c, r);
            // The record belongs to the service token and is used again in later rounds, so
            // sec_end must not run while contexts of the service are still being established.
            c->record = r;
        }
    } else if (rc == 0 && (!c->entry || code != c->entry->code)) {
        rc = sec__error(SEC_S_MECH_ERR, 7);
    }
    if (rc == 0 && !done) {
        sec_buffer_desc mout{0, nullptr};
        uint32_t word = 0;
        rc = sec__mpm_call<mpm_receive_sec_context_fn>(c->entry, status, EP_RECEIVE_SEC_CONTEXT, 1,
                                                       {}, c->record->token, &data, &c->mech_ctx,
                                                       &mout, &word);
        const uint32_t major = status->maj_stat;
        if (rc != 0 && major == SEC_S_UNAUTHENTICATED) {
            // The mechanism declines to authenticate this client.
            sec__mpm_release_buffer(c->entry, &mout);
            // Declining is possible in the first round only; after that the client has already
            // been answered in the mechanism's name.
            if (!first) {
                rc = sec__error(SEC_S_MPM_FILE_ERR, 33);
            } else if (s->flags & SVC_NO_UNAUTH) {
                rc = sec__error(SEC_S_NOT_AUTH, 34);
            } else {
                end_mech_context(c);
                // Going on unauthenticated is not a failure for the caller, so the traces of the
                // declined call are removed from the status and the common error.
                sec__status_zero(status);
                cu_set_no_error_1();
                // A client with nothing more to expect gets no message; one that waits gets code
                // 0, which sec_complete_sec_context understands.
                rc = (bflags & 1)
                         ? sec__wrap_mech_ccdb(nullptr, 0, uint8_t(c->version), c->counter, 0, out)
                         : 0;
                if (rc == 0) c->state = (c->state & ~CTX_EXCHANGE) | CTX_ESTABLISHED;
            }
        } else if (rc == 0 && mout.value && mout.length > 0) {
            // The reply carries the number just received, not a new one, since the client compares
            // it with its own count.
            rc = sec__wrap_mech_ccdb(&mout, code, uint8_t(c->version), c->counter, major == 1, out);
            sec__mpm_release_buffer(c->entry, &mout);
            if (rc != 0) {
                end_mech_context(c);
            } else {
                // Set even when another round follows: sec_end_context ends the mechanism context
                // only if this bit is on, and the caller may give up in mid-exchange.
                c->state |= CTX_AUTH;
                if (major == 1)
                    rc = SEC_S_CONTINUE;
                else
                    c->state = (c->state & ~CTX_EXCHANGE) | CTX_ESTABLISHED;
            }
        } else if (rc == 0) {
            sec__mpm_release_buffer(c->entry, &mout);
            if (major == 1) {
                end_mech_context(c);
                rc = sec__error(SEC_S_MPM_FILE_ERR, 28);
            } else if (c->version == 2 && (bflags & 1)) {
                end_mech_context(c);
                rc = sec__error(SEC_S_MPM_FILE_ERR, 29);
            } else {
                c->state = (c->state & ~CTX_EXCHANGE) | CTX_ESTABLISHED | CTX_AUTH;
            }
        } else {
            sec__mpm_release_buffer(c->entry, &mout);
        }
    }
    free(data.value);
    if (rc > SEC_S_CONTINUE && c) {
        end_mech_context(c);
        sec_release_buffer(out);
        sec__free_context(c);
        *context_token = nullptr;
    }
    sec__trace_exit(122, rc, status, {sec__tb(out)});
    return rc;
}

// ---- attributes and end --------------------------------------------------------------

int sec_get_ctx_attribute(sec_status_t status, sec_token_t context_token, int attribute,
                          void* value) {
    // Attribute 1 is the lifetime and 2 the flags, both written as uint32_t; 4 is the mechanism's
    // name, for which value must have room for SEC_MAX_MNEMONIC characters and a zero.
    sec__cts_init();
    sec__trace_entry(51, {sec__tp(status), sec__tp(context_token), sec__tw(uint32_t(attribute)),
                          sec__tp(value)});
    int rc = 0;
    auto* c = context_of(context_token);
    if (!status) {
        rc = sec__arg_error("sec_get_ctx_attribute", 1, 0);
    } else {
        sec__status_zero(status);
        if ((attribute != 1 && attribute != 2 && attribute != 4) || !value || !c)
            rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_get_ctx_attribute");
        else if (c->magic != SEC_CONTEXT_MAGIC || !(c->state & CTX_ESTABLISHED)) {
            sec__trace_context_token(c);
            rc = sec__error(SEC_S_TOKEN_ERR, 4);
        }
    }
    // An unauthenticated context has no plug-in to ask, so fixed answers are given and the call
    // still succeeds.
    if (rc == 0 && !(c->state & CTX_AUTH)) {
        if (attribute == 1) *static_cast<uint32_t*>(value) = 0xFFFFFFFFu;
        if (attribute == 2) *static_cast<uint32_t*>(value) = 0;
        if (attribute == 4) strcpy(static_cast<char*>(value), "none");
    } else if (rc == 0 && !c->entry) {
        rc = sec__error(SEC_S_INTERNAL_ERR, 27);
    } else if (rc == 0 && attribute == 1) {
        rc = sec__mpm_call<mpm_get_ctx_lifetime_fn>(c->entry, status, EP_GET_CTX_LIFETIME, 0, {},
                                                    c->mech_ctx, static_cast<uint32_t*>(value));
    } else if (rc == 0 && attribute == 2) {
        rc = sec__mpm_call<mpm_get_ctx_flags_fn>(c->entry, status, EP_GET_CTX_FLAGS, 0, {},
                                                 c->mech_ctx, static_cast<uint32_t*>(value));
        // The constant's own value goes to the caller here, so changing CTX_AUTH would change the
        // flags that callers see.
        if (rc == 0) *static_cast<uint32_t*>(value) |= CTX_AUTH;
    } else if (rc == 0) {
        sprintf(static_cast<char*>(value), "%s", c->entry->mnemonic);
    }
    sec__trace_exit(51, rc, status);
    return rc;
}

// A null lifetime is accepted: nothing is queried and the result is 0.
int sec_get_ctx_lifetime(sec_status_t status, sec_token_t context_token, uint32_t* lifetime) {
    sec__cts_init();
    int rc = 0;
    if (!status || !context_token)
        rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_get_ctx_lifetime");
    else if (lifetime)
        rc = sec_get_ctx_attribute(status, context_token, 1, lifetime);
    sec__trace_routine_end("sec_get_ctx_lifetime", rc, status);
    return rc;
}

// A null token counts as success, so clean-up code need not test for it. The buffer's value goes
// to free(), so it must be heap memory or null; after a token error it is left untouched.
int sec_end_context(sec_status_t status, sec_token_t context_token, sec_buffer_t buffer) {
    sec__cts_init();
    sec__trace_entry(28, {sec__tp(status), sec__tp(context_token), sec__tb(buffer)});
    sec__status_zero(status);
    int rc = 0;
    auto* c = context_of(context_token);
    if (c && c->magic != SEC_CONTEXT_MAGIC) {
        sec__trace_context_token(c);
        rc = sec__error(SEC_S_TOKEN_ERR, 4);
    } else if (c) {
        if (c->state & CTX_AUTH) end_mech_context(c);
        sec__free_context(c);
    }
    if (rc == 0 && buffer) {
        free(buffer->value);
        buffer->value = nullptr;
        buffer->length = 0;
    }
    sec__trace_exit(28, rc, status);
    return rc;
}

// ---- service identity -------------------------------------------------------------------------

namespace {

// Runs `step` for every configured mechanism of the token; success when at
// least one mechanism succeeded, else the first failure.
template <class Step>
int for_each_mech(sec_status_t status, sec_service_token* s, Step step) {
    // The configuration is read again, so mechanisms added since the last call take part. The list
    // is then used without the library mutex, which works because table slots do not move; only
    // the array itself is freed.
    sec_mpm_entry** list = nullptr;
    int rc;
    {
        library_lock l;
        rc = sec__read_reserve_select(&list);
    }
    if (rc != 0) return rc;
    sec__error_clear(status);
    bool any = false;
    for (sec_mpm_entry** e = list; *e; ++e) {
        // The token is locked anew for each mechanism, so other users of the token can get in
        // between two of them.
        token_lock tl(s);
        sec_mech_rec* r = nullptr;
        rc = sec__prepare_mech(status, s, *e, &r);
        if (rc == 0) rc = step(*e, r);
        if (rc != 0)
            sec__error_capture(rc, status);
        else
            any = true;
    }
    free(list);
    if (any) {
        // One success is enough, so what the failed mechanisms left in the status and the common
        // error is removed.
        sec__error_clear(status);
        sec__status_zero(status);
        cu_set_no_error_1();
        return 0;
    }
    // Also reached with no mechanism configured, where no failure was gathered; this code is the
    // starting value.
    rc = SEC_S_MECH_ERR;
    sec__error_retrieve(&rc, status);
    return rc;
}

}  // namespace

int sec_login_as_service(sec_status_t status, const char* service_name, sec_token_t service_token) {
    sec__cts_init();
    sec__trace_entry(104, {sec__tp(status), sec__tp(service_name), sec__tp(service_token)});
    int rc = 0;
    auto* s = service_of(service_token);
    if (!status || !service_name || !*service_name || !s) {
        rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_login_as_service");
    } else {
        sec__status_zero(status);
        // A token takes one service name: once SVC_SERVICE is set, a second login is refused with
        // the token error.
        if (s->magic != SEC_SERVICE_MAGIC || !(s->flags & SVC_VALID) || (s->flags & SVC_SERVICE)) {
            sec__trace_service_token(s);
            rc = sec__error(SEC_S_TOKEN_ERR, 4);
        }
    }
    if (rc == 0) {
        token_lock tl(s);
        // Name and flag are set before the mechanisms are called because sec__prepare_mech reads
        // both. They stay set whatever the mechanisms answer, so one first used later is logged in
        // too.
        s->name = strdup(service_name);
        if (!s->name)
            rc = sec__error(SEC_S_MEMORY_ERR, 5);
        else
            s->flags |= SVC_SERVICE;
    }
    // prepare_mech logs each mechanism in as the service.
    if (rc == 0) rc = for_each_mech(status, s, [](sec_mpm_entry*, sec_mech_rec*) { return 0; });
    sec__trace_exit(104, rc, status);
    return rc;
}

int sec_renew_identity(sec_status_t status, uint32_t value, sec_token_t service_token) {
    sec__cts_init();
    sec__trace_entry(116, {sec__tp(status), sec__tw(value), sec__tp(service_token)});
    int rc = 0;
    auto* s = service_of(service_token);
    if (!status || !s) {
        rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_renew_identity");
    } else {
        sec__status_zero(status);
        if (s->magic != SEC_SERVICE_MAGIC) {
            sec__trace_service_token(s);
            rc = sec__error(SEC_S_TOKEN_ERR, 4);
        }
    }
    // A value of 0, or a token without a service login, leaves nothing to renew, and the call
    // returns 0.
    if (rc == 0 && value != 0 && (s->flags & SVC_SERVICE))
        rc = for_each_mech(status, s, [&](sec_mpm_entry* e, sec_mech_rec* r) {
            return sec__mpm_call<mpm_renew_identity_fn>(e, status, EP_RENEW_IDENTITY, 0, {},
                                                        r->token, &value);
        });
    sec__trace_exit(116, rc, status);
    return rc;
}

int sec_login_as_user(sec_status_t status, sec_token_t service_token, sec_buffer_t identity_buffer,
                      void* credentials, uint32_t flags) {
    sec__cts_init();
    sec__trace_entry(
        110, {sec__tp(status), sec__tp(service_token), sec__tb(identity_buffer), sec__tw(flags)});
    int rc = 0;
    auto* s = service_of(service_token);
    if (!status || !s || !identity_buffer) {
        rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_login_as_user");
    } else {
        sec__status_zero(status);
        if (!valid_service(s)) {
            sec__trace_service_token(s);
            rc = sec__error(SEC_S_TOKEN_ERR, 4);
        }
    }
    // The buffer holds a tag in byte 0, a version of 1 or 2 in byte 1 and the mechanism code in
    // bytes 2 to 5. The mechanism's own identity follows and has at least one byte, since the
    // length must exceed 6.
    const auto* p = identity_buffer ? static_cast<const uint8_t*>(identity_buffer->value) : nullptr;
    if (rc == 0 &&
        (!p || identity_buffer->length <= 6 || p[0] != SEC_BUF_IDENTITY || p[1] < 1 || p[1] > 2))
        rc = sec__error(SEC_S_BUFFER_ERR, 6);
    sec_mpm_entry* e = nullptr;
    if (rc == 0) {
        // The high byte comes first: bytes 00 00 01 02 give 256 + 2 = 258.
        const uint32_t code =
            uint32_t(p[2]) << 24 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5];
        sec_mpm_entry** list = nullptr;
        {
            library_lock l;
            rc = sec__read_reserve_select(&list);
        }
        // Searches the selected entries rather than the whole table, so a mechanism that has left
        // the configuration is refused.
        for (sec_mpm_entry** i = list; rc == 0 && *i && !e; ++i)
            if ((*i)->code == code) e = *i;
        free(list);
        if (rc == 0 && !e) rc = sec__error(SEC_S_MECH_ERR, 7);
    }
    if (rc == 0) {
        token_lock tl(s);
        sec_mech_rec* r = nullptr;
        // Starts the mechanism without going through sec__prepare_mech, so a token with a service
        // name is not logged in as that service on the way.
        rc = sec__check_mech_data(s, e, &r);
        if (rc == 0 && !(r->flags & REC_STARTED)) {
            rc = sec__mpm_call<mpm_start_fn>(e, status, EP_START, 0, {}, s->start_flags, &r->token);
            if (rc == 0) r->flags |= REC_STARTED;
        }
        // Points into the caller's buffer behind the 6-byte header, without a copy: a 10-byte
        // buffer gives a 4-byte identity.
        sec_buffer_desc id{identity_buffer->length - 6, const_cast<uint8_t*>(p + 6)};
        if (rc == 0)
            rc = sec__mpm_call<mpm_login_as_user_fn>(e, status, EP_LOGIN_AS_USER, 0, {}, &id,
                                                     credentials, flags, r->token);
    }
    sec__trace_exit(110, rc, status);
    return rc;
}
