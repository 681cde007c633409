/*
 * A session's locale and code-set converters, start time, program name and
 * security: the client side of the security library, and the signing and
 * verification the writer and reader threads use on signing sessions.
 */
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "imc_int.h"
#include "nodeutil/cu_ext.h"
#include "qv/clear_alloc.h"
#include "secgate/secgate.h"
#include "wireconv/qv_pmsg.h"

// Keeps one session's security state in a block hung on ses_security and takes it through a fixed
// order: service started, socket set up, mechanisms listed, client token made, server token
// checked, then signing and verifying, and finally release. Bits in sb_flags record what the block
// holds at the moment, so a routine can tell that its work is already done and clean-up releases
// only what exists. Client and server tokens alternate until SB_ESTABLISHED is set. Beside this,
// small helpers fill in the session's locale data, converters and start time and build the locale
// block that handshake commands carry.
struct imc_sec_block_t {
    uint8_t sb_flags;
    sec_token_t sb_svc_token;
    sec_token_t sb_ctx_token;
    sec_buffer_desc sb_mechs;
    uint32_t sb_mech_cnt;
    sec_buffer_desc sb_client_token;
    sec_buffer_desc sb_server_token;
    /* The client offered real mechanisms of its own (before any
     * reconciliation): an unauthenticated context is then the server's
     * choice, not the client's. */
    bool sb_offered_real;
};

namespace {

// All eight bits of sb_flags are taken, so a further flag needs a wider field. SB_OWN_MECHS has a
// meaning only together with SB_MECHS: it tells which allocator the mechanism list came from.
enum : uint8_t {
    SB_IP = 0x01,
    SB_STARTED = 0x02,
    SB_SOCKET = 0x04,
    SB_MECHS = 0x08,
    SB_OWN_MECHS = 0x10,
    SB_CLIENT_TOKEN = 0x20,
    SB_SERVER_TOKEN = 0x40,
    SB_ESTABLISHED = 0x80
};

constexpr const char* kServiceName = "qvrmc";

/* The socket directories of this process's local sessions come and go under
 * one lock, so one session's clean-up never removes the directory another is
 * binding in. */
std::mutex g_socket_dir_mutex;

// Splits the variable at blanks and tabs and compares whole words, with case. For "x none" the
// first word is "x", the second spans positions 2 to 6 and matches; "none2" does not match. An
// unset or blank variable gives false.
bool imposed_names_none() {
    const char* v = getenv("QV_SEC_IMP_MECHS");
    if (!v) return false;
    std::string s(v);
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (s.compare(i, j - i, "none") == 0 && j > i) return true;
        i = j;
    }
    return false;
}

void trace_unauthenticated(imc_sess_t* s) {
    if (imc_tl(IMC_TC_ERRORS, 1)) {
        const uint32_t ip = (s->ses_security->sb_flags & SB_IP) ? 1 : 0;
        imc_trace_data(950, 2, &s->ses_sess_hndl, 4, &ip, 4);
    }
}

/* An unauthenticated context that the client did not choose: accepted on
 * the local socket (the server knows its peer from the socket), refused on
 * TCP unless the imposed mechanisms name "none". */
int check_unauthenticated(imc_sess_t* s) {
    // Both places where the library can report an unauthenticated context come here: the first
    // client token and each server token. The trace is written before the decision, so accepted
    // contexts show up in it too. Refusal needs all three conditions; a client that had no
    // mechanisms to offer is let through on TCP as well.
    imc_sec_block_t* b = s->ses_security;
    trace_unauthenticated(s);
    if ((b->sb_flags & SB_IP) && b->sb_offered_real && !imposed_names_none())
        return imc_set_error(IMC_SRC, IMC_ESRVNOTAUTH);
    return 0;
}

void release_mechs(imc_sec_block_t* b) {
    // The list has two possible owners. A copy made by imc_sec_reconcile_auth_methods came from
    // malloc and goes to free; a list from sec_get_auth_methods goes back to the library. Both
    // flags are cleared together, so a second call does nothing.
    if (!(b->sb_flags & SB_MECHS)) return;
    if (b->sb_flags & SB_OWN_MECHS)
        std::free(b->sb_mechs.value);
    else
        sec_release_buffer(&b->sb_mechs);
    b->sb_mechs = {0, nullptr};
    b->sb_flags &= uint8_t(~(SB_MECHS | SB_OWN_MECHS));
}

}  // namespace

/* ---- locale, time, program name --------------------------------------------------- */

int imc_get_locale_info_error(int rc) {
    // The locale and converter calls number their failures differently, hence two mappers: a lack
    // of resources is 22 here but 16 in imc_iconv_open_error.
    if (rc == 21) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    if (rc == 22) return imc_set_error(IMC_SRC, IMC_ENORESOURCE);
    return imc_set_error(IMC_SRC, IMC_ESEVERE);
}

int imc_iconv_open_error(int rc) {
    if (rc == CU_ICONV_NO_MEMORY) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    if (rc == 16) return imc_set_error(IMC_SRC, IMC_ENORESOURCE);
    return imc_set_error(IMC_SRC, IMC_ESEVERE);
}

int imc_set_session_i18n_info(imc_sess_t* s) {
    // This has to come first, because the code set it stores names the local side of both
    // converters opened below.
    int rc = cu_get_locale_info_1(&s->ses_li_cat_cnt, &s->ses_li_cat_ids, &s->ses_li_cat_names,
                                  &s->ses_li_item_cnt, &s->ses_li_item_ids, &s->ses_li_item_texts,
                                  &s->ses_li_code_set);
    if (rc != 0) return imc_get_locale_info_error(rc);
    // Set before the converters are opened, so the session is already marked as holding locale
    // data if one of them fails.
    s->ses_li_held = true;
    unsigned extra = 0;
    if (cu_utf8_is_not_modified_1()) extra += CU_ICONV_UTF8_NOT_MODIFIED;
    if (cu_utf8_is_limited_to_bmp_1()) extra += CU_ICONV_UTF8_BMP_ONLY;
    // The same extra flags go to both directions, so that text converted to UTF-8 and back follows
    // one set of UTF-8 rules.
    if ((rc = cu_iconv_open_1(s->ses_li_code_set, 0 + extra, &s->ses_to_utf8)) != 0)
        return imc_iconv_open_error(rc);
    if ((rc = cu_iconv_open_1(s->ses_li_code_set, CU_ICONV_FROM_UTF8 + extra, &s->ses_from_utf8)) !=
        0)
        return imc_iconv_open_error(rc);
    return 0;
}

int imc_build_locale_block(imc_sess_t* s, uint8_t** block, uint32_t* length) {
    *block = nullptr;
    *length = 0;
    // The counts are passed by address, so the calls get local copies and the session's own counts
    // cannot be changed by them.
    int nc = s->ses_li_cat_cnt, ni = s->ses_li_item_cnt;
    uint32_t size = 0;
    int rc = qv_pmsg_size_protocol_locale_info_1(&nc, s->ses_li_cat_ids, s->ses_li_cat_names, &ni,
                                                 s->ses_li_item_ids, s->ses_li_item_texts, &size);
    if (rc != 0)
        return imc_set_error(IMC_SRC, rc == QV_PMSG_RC_NO_MEMORY ? IMC_ENOMEM : IMC_ESEVERE);
    auto* b = static_cast<uint8_t*>(qv::clear_alloc(1, size));
    if (!b) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    // Loaded again because the sizing call had the addresses of both counts; the build must start
    // from the same values as the sizing did.
    nc = s->ses_li_cat_cnt;
    ni = s->ses_li_item_cnt;
    rc = qv_pmsg_build_protocol_locale_info_1(&nc, s->ses_li_cat_ids, s->ses_li_cat_names, &ni,
                                              s->ses_li_item_ids, s->ses_li_item_texts, b, size);
    // The outputs are still null and zero at this point, so a caller that sees a failure has
    // nothing to free. On success the block is the caller's, to be released with std::free.
    if (rc != 0) {
        std::free(b);
        return imc_set_error(IMC_SRC, rc == QV_PMSG_RC_NO_MEMORY ? IMC_ENOMEM : IMC_ESEVERE);
    }
    *block = b;
    *length = size;
    return 0;
}

int imc_set_session_time(imc_sess_t* s) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    // Whole seconds and remaining microseconds are kept apart: 1.5 seconds is stored as 1 and
    // 500000. The handshake commands send the two as separate fields.
    s->ses_start_time[0] = int32_t(tv.tv_sec);
    s->ses_start_time[1] = int32_t(tv.tv_usec);
    return 0;
}

void imc_get_progname(char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    // The name is the fixed text "[]", whatever program is running, so callers get a length of 3
    // with the NUL. strncpy leaves no NUL when the buffer is too small, hence the explicit one: a
    // size of 2 yields "[".
    std::strncpy(buffer, "[]", size);
    buffer[size - 1] = '\0';
}

/* ---- security ------------------------------------------------------------------------ */

int imc_sec_set_error(const char* routine, int rc, int establishing) {
    // While a context is being established, a mechanism failure is reported as a failed
    // authentication. Outside that phase the same code falls through to the general library error
    // below.
    if (establishing && rc == SEC_S_MPM_ERR) rc = SEC_S_NOT_AUTH;
    if (rc == SEC_S_MEMORY_ERR) {
        if (imc_tl(IMC_TC_ERRORS, 1)) imc_trace_data(951, 1, &rc, 4);
        return imc_set_error(IMC_SRC, IMC_ENOMEM);
    }
    if (rc == SEC_S_NOT_AUTH) {
        if (imc_tl(IMC_TC_ERRORS, 1)) imc_trace_data(951, 1, &rc, 4);
        return imc_set_error(IMC_SRC, IMC_ENOTAUTHENTICATED);
    }
    // The library's own message is read from the thread's current error before imc_set_error puts
    // a new one there. The text is an argument of the new error, so it and the old error are
    // released only afterwards.
    cu_error_t* e = nullptr;
    char* text = nullptr;
    if (cu_get_error_1(&e) == 0 && e) cu_get_errmsg_1(e, &text);
    const int n = imc_set_error(IMC_SRC, IMC_ESECLIB, routine, rc, text ? text : "");
    if (text) cu_rel_errmsg_1(text);
    if (e) cu_rel_error_1(e);
    return n;
}

int imc_sec_start_session(imc_sess_t* s) {
    // The flags are OR-ed into this new block without being set first, so it has to come zeroed.
    // It is attached to the session only after sec_start succeeds; until then a failure frees it
    // here and ses_security stays as it was.
    auto* b = static_cast<imc_sec_block_t*>(qv::clear_alloc(1, sizeof(imc_sec_block_t)));
    if (!b) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    sec_status_desc st{};
    int rc;
    {
        qv::NoCancel nc;
        rc = sec_start(&st, 0, &b->sb_svc_token);
    }
    if (rc != 0) {
        std::free(b);
        return imc_sec_set_error("sec_start", rc, 0);
    }
    b->sb_flags |= SB_STARTED;
    s->ses_security = b;
    return 0;
}

int imc_sec_socket_dir(char* buffer, size_t size, long long pid) {
    // For process 4321 this gives "/tmp/.qv_mc_4321_", 17 characters. Set-up and removal both
    // build the name here from the process id, so all local sessions of a process share one
    // directory.
    const int n = std::snprintf(buffer, size, "/tmp/.qv_mc_%lld_", pid);
    if (n < 0 || size_t(n) >= size || n > 68) return -1;
    return n;
}

namespace {

/* The security library binds the socket to a file "sec<pid><thread><time>"
 * in the given directory.  The directory is this process's own: made 0700,
 * and when it exists already it must be a real directory (not a link) of
 * this user that nobody else may enter.  Another user's file or link is
 * never removed or followed. */
int prepare_socket_dir(const char* dir) {
    // Creating first and looking only on EEXIST leaves no gap between a check and the creation. A
    // directory left by an earlier session of this process passes the test below: mode 0700 masked
    // with 077 is 0, while 0750 leaves 050 and is refused. lstat is needed because stat would
    // follow a link.
    if (mkdir(dir, 0700) == 0) return 0;
    if (errno != EEXIST) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    return 0;
}

}  // namespace

/* The longest name the security library can make in `dir`: the directory,
 * a slash, "sec", the process id and thread id in hexadecimal (at most 16
 * digits each) and 16 digits of time.  It must fit a UNIX socket address
 * (108 bytes with its NUL). */
bool imc_sec_socket_name_fits(const char* dir) {
    // A directory name of 17 characters gives 17 + 52 = 69, which fits. The longest name that
    // passes is 55 characters, for a total of 107 plus the NUL.
    const size_t n = std::strlen(dir) + 1 + 3 + 16 + 16 + 16;
    return n < 108;
}

int imc_sec_setup_socket(imc_sess_t* s, int is_ip) {
    imc_sec_block_t* b = s->ses_security;
    if (!b) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    uint32_t type;
    char dir[128];
    const char* path = nullptr;
    // Deferred because only local sessions use the directory. Once taken, the lock is held until
    // the function returns, so it covers both making the directory and binding in it;
    // imc_sec_undo_setup_socket cannot remove the directory in between.
    std::unique_lock<std::mutex> dir_lock(g_socket_dir_mutex, std::defer_lock);
    if (is_ip) {
        b->sb_flags |= SB_IP;
        type = SEC_F_IP_SOCKET;
    } else {
        b->sb_flags &= uint8_t(~SB_IP);
        type = SEC_F_UNIX_SOCKET;
        if (imc_sec_socket_dir(dir, sizeof dir, (long long)getpid()) < 0 ||
            !imc_sec_socket_name_fits(dir))
            return imc_set_error(IMC_SRC, IMC_ESEVERE);
        dir_lock.lock();
        if (int rc = prepare_socket_dir(dir)) return rc;
        path = dir;
    }
    int rc;
    {
        qv::NoCancel nc;
        rc = sec_setup_socket(b->sb_svc_token, s->ses_fd, type, path, &b->sb_ctx_token);
    }
    if (rc != 0) return imc_sec_set_error("sec_setup_socket", rc, 0);
    b->sb_flags |= SB_SOCKET;
    return 0;
}

void imc_sec_undo_setup_socket(imc_sess_t* s) {
    imc_sec_block_t* b = s->ses_security;
    // SB_SOCKET is cleared at the end, so a repeated call, or one after a failed set-up, does
    // nothing.
    if (!b || !(b->sb_flags & SB_SOCKET)) return;
    sec_status_desc st{};
    {
        qv::NoCancel nc;
        std::lock_guard<std::mutex> dir_lock(g_socket_dir_mutex);
        // The context is ended before rmdir, which removes only an empty directory. Its result is
        // ignored, since a directory still in use by another session is an expected case.
        sec_end_context(&st, b->sb_ctx_token, nullptr);
        if (!(b->sb_flags & SB_IP)) {
            char dir[128];
            /* Only empty: another session's socket file keeps it. */
            if (imc_sec_socket_dir(dir, sizeof dir, (long long)getpid()) > 0) rmdir(dir);
        }
    }
    b->sb_ctx_token = nullptr;
    b->sb_flags &= uint8_t(~SB_SOCKET);
}

int imc_sec_get_auth_methods(imc_sess_t* s, void** list, uint32_t* length, uint32_t* count) {
    imc_sec_block_t* b = s->ses_security;
    if (!b) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    // The library is asked once; later calls return the stored list. The list stays the block's
    // property and is valid only until release_mechs, so callers copy it into their command.
    if (!(b->sb_flags & SB_MECHS)) {
        int n = 0;
        int rc;
        {
            qv::NoCancel nc;
            rc = sec_get_auth_methods(&b->sb_mechs, &n);
        }
        if (rc != 0) return imc_sec_set_error("sec_get_auth_methods", rc, 0);
        b->sb_mech_cnt = uint32_t(n);
        // Recorded only here, from the client's own list. Reconciliation leaves it alone, so
        // check_unauthenticated can still tell what the client had offered.
        b->sb_offered_real = n > 0;
        b->sb_flags |= SB_MECHS;
    }
    *list = b->sb_mechs.value;
    *length = uint32_t(b->sb_mechs.length);
    *count = b->sb_mech_cnt;
    return 0;
}

int imc_sec_reconcile_auth_methods(imc_sess_t* s, const void* data, uint32_t length) {
    imc_sec_block_t* b = s->ses_security;
    if (!b) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    // An empty answer from the daemon means no change: the client's own list stays in force.
    if (!data || length == 0) return 0;
    if (length > 0x7FFFFFFFu) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    // The data lies inside a response that is freed right after this call, so a copy is needed. It
    // is made before the old list is released; when memory runs out, the block keeps its old list.
    void* copy = std::malloc(length);
    if (!copy) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    std::memcpy(copy, data, length);
    {
        qv::NoCancel nc;
        release_mechs(b);
    }
    b->sb_mechs = {int32_t(length), copy};
    b->sb_flags |= SB_MECHS | SB_OWN_MECHS;
    return 0;
}

int imc_sec_get_client_creds(imc_sess_t* s, void** token, uint32_t* length) {
    imc_sec_block_t* b = s->ses_security;
    if (!b) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    // A token already waiting is returned as it is. That is how the second and later
    // authentication rounds send what sec_complete_sec_context produced instead of starting a new
    // context.
    if (!(b->sb_flags & SB_CLIENT_TOKEN)) {
        uint32_t flags = 1;
        char host[256];
        const char* target = host;
        if (s->ses_contact) {
            if (s->ses_options & MC_SESSION_OPTS_IP_AUTHENTICATION) flags = 0x801;
            target = s->ses_contact->address;
        } else if (gethostname(host, sizeof host) != 0) {
            return imc_set_error(IMC_SRC, IMC_ESEVERE);
        } else {
            // gethostname need not write a NUL when it cuts a long name, so the last byte is set
            // here.
            host[sizeof host - 1] = '\0';
        }
        sec_status_desc st{};
        int rc;
        {
            qv::NoCancel nc;
            rc = sec_start_sec_context(&st, b->sb_svc_token, &b->sb_mechs, kServiceName, target,
                                       flags, &b->sb_ctx_token, &b->sb_client_token);
        }
        if (rc == SEC_S_UNAUTHENTICATED) {
            // The flags are set before the check, so that clean-up releases the token even if the
            // check refuses the context.
            b->sb_flags |= SB_CLIENT_TOKEN | SB_ESTABLISHED;
            if (int e = check_unauthenticated(s)) return e;
        } else if (rc == SEC_S_SUCCESS) {
            b->sb_flags |= SB_CLIENT_TOKEN | SB_ESTABLISHED;
        } else if (rc == SEC_S_CONTINUE) {
            b->sb_flags |= SB_CLIENT_TOKEN;
            b->sb_flags &= uint8_t(~SB_ESTABLISHED);
        } else {
            return imc_sec_set_error("sec_start_sec_context", rc, 1);
        }
    }
    *token = b->sb_client_token.value;
    *length = uint32_t(b->sb_client_token.length);
    return 0;
}

int imc_sec_authenticate_server(imc_sess_t* s, const void* data, uint32_t length, int* done) {
    imc_sec_block_t* b = s->ses_security;
    if (!b) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    // The context may have been complete as soon as the client token was made. The server's data
    // is then ignored and the round ends the loop.
    if (b->sb_flags & SB_ESTABLISHED) {
        *done = 1;
        return 0;
    }
    if (!data || length == 0) return imc_set_error(IMC_SRC, IMC_ESRVNOTAUTH);
    if (length > 0x7FFFFFFFu) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (b->sb_flags & SB_SERVER_TOKEN) std::free(b->sb_server_token.value);
    b->sb_server_token.value = std::malloc(length);
    if (!b->sb_server_token.value) {
        // The previous token has just been freed, so the flag must go too; it may not claim a
        // token that is no longer there.
        b->sb_flags &= uint8_t(~SB_SERVER_TOKEN);
        return imc_set_error(IMC_SRC, IMC_ENOMEM);
    }
    std::memcpy(b->sb_server_token.value, data, length);
    b->sb_server_token.length = int32_t(length);
    b->sb_flags |= SB_SERVER_TOKEN;
    sec_status_desc st{};
    int rc;
    {
        qv::NoCancel nc;
        // The library writes its next token into the same descriptor, so the one already sent is
        // released first.
        if (b->sb_flags & SB_CLIENT_TOKEN) {
            sec_release_buffer(&b->sb_client_token);
            b->sb_flags &= uint8_t(~SB_CLIENT_TOKEN);
        }
        rc = sec_complete_sec_context(&st, &b->sb_server_token, &b->sb_ctx_token,
                                      &b->sb_client_token);
    }
    // Decided by the pointer and before rc is looked at, so a token that came along with an error
    // still gets released at clean-up.
    if (b->sb_client_token.value) b->sb_flags |= SB_CLIENT_TOKEN;
    if (rc == SEC_S_UNAUTHENTICATED) {
        if (int e = check_unauthenticated(s)) return e;
        rc = 0;
    }
    // A result of 1 is not a failure: it leaves done at 0, and the handshake goes round again with
    // the new client token.
    if (rc > 1) return imc_sec_set_error("sec_complete_sec_context", rc, 1);
    *done = rc == 0 ? 1 : 0;
    if (rc == 0) b->sb_flags |= SB_ESTABLISHED;
    return 0;
}

int imc_sec_signing_supported(imc_sess_t* s, int* supported) {
    imc_sec_block_t* b = s->ses_security;
    if (!b) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    uint32_t value = 0;
    sec_status_desc st{};
    int rc;
    {
        qv::NoCancel nc;
        // The attribute is read from the security context, so the handshake asks only after its
        // authentication loop has finished.
        rc = sec_get_ctx_attribute(&st, b->sb_ctx_token, SEC_C_CTX_FLAGS, &value);
    }
    if (rc != 0) return imc_sec_set_error("sec_get_ctx_attribute", rc, 0);
    *supported = (value & SEC_F_INTEGRITY) ? 1 : 0;
    return 0;
}

namespace {

sec_buffer_desc* to_buffers(struct iovec* iov, int count) {
    // At least one element is allocated, so a null result means lack of memory even when count is
    // 0. The descriptors point at the caller's data; freeing the array leaves that data untouched.
    auto* v = static_cast<sec_buffer_desc*>(
        qv::clear_alloc(size_t(count > 0 ? count : 1), sizeof(sec_buffer_desc)));
    if (!v) return nullptr;
    for (int i = 0; i < count; ++i) v[i] = {int32_t(iov[i].iov_len), iov[i].iov_base};
    return v;
}

void trace_sign_failure(uint32_t id, int rc) {
    if (imc_tl(IMC_TC_SIGNATURES, 1)) imc_trace_data(id, 1, &rc, 4);
}

}  // namespace

int imc_sec_generate_signature_for_data(imc_sess_t* s, struct iovec* iov, int count,
                                        void** signature, uint32_t* length, cu_error_t** slot) {
    *signature = nullptr;
    *length = 0;
    imc_sec_block_t* b = s->ses_security;
    if (!b) return imc_pkg_error(slot, IMC_SRC, IMC_ESEVERE);
    sec_buffer_desc* v = to_buffers(iov, count);
    if (!v) return imc_pkg_error(slot, IMC_SRC, IMC_ENOMEM_UNUSABLE);
    sec_buffer_desc sig{0, nullptr};
    sec_status_desc st{};
    int rc;
    {
        qv::NoCancel nc;
        rc = sec_sign_data_v(&st, b->sb_ctx_token, count, v, &sig);
    }
    std::free(v);
    // A signature that is too long is an error even when rc is 0, and the trace then shows 0. A
    // buffer the library did return is given back before leaving.
    if (rc != 0 || sig.length < 0 || uint32_t(sig.length) > IMC_SIG_MAX) {
        trace_sign_failure(952, rc);
        if (sig.value) sec_release_buffer(&sig);
        return imc_pkg_error(slot, IMC_SRC, IMC_ESEVERE);
    }
    *signature = sig.value;
    *length = uint32_t(sig.length);
    return 0;
}

void imc_sec_release_signature(void* signature, uint32_t length) {
    if (!signature) return;
    // The descriptor is rebuilt from the two values that signing handed out, so the length must be
    // passed back unchanged.
    sec_buffer_desc b{int32_t(length), signature};
    qv::NoCancel nc;
    sec_release_buffer(&b);
}

int imc_sec_verify_data_with_signature(imc_sess_t* s, struct iovec* iov, int count, uint32_t length,
                                       const void* signature, cu_error_t** slot) {
    imc_sec_block_t* b = s->ses_security;
    if (!b) return imc_pkg_error(slot, IMC_SRC, IMC_ESEVERE);
    sec_buffer_desc* v = to_buffers(iov, count);
    if (!v) return imc_pkg_error(slot, IMC_SRC, IMC_ENOMEM_UNUSABLE);
    // The descriptor has no const member, hence the cast. The signature remains the caller's and
    // is not released here.
    sec_buffer_desc sig{int32_t(length), const_cast<void*>(signature)};
    sec_status_desc st{};
    int rc;
    {
        qv::NoCancel nc;
        rc = sec_verify_data_v(&st, b->sb_ctx_token, &sig, count, v);
    }
    std::free(v);
    if (rc != 0) {
        trace_sign_failure(953, rc);
        return imc_pkg_error(slot, IMC_SRC, IMC_ESEVERE);
    }
    return 0;
}

void imc_sec_cleanup_session(imc_sess_t* s) {
    imc_sec_block_t* b = s->ses_security;
    if (!b) return;
    // Clean-up often runs because something failed. The thread's error is put aside and restored
    // at the end, so the library calls in between cannot replace the reason.
    cu_error_t* saved = nullptr;
    cu_get_error_1(&saved);
    {
        qv::NoCancel nc;
        if (b->sb_flags & SB_SERVER_TOKEN) std::free(b->sb_server_token.value);
        if (b->sb_flags & SB_CLIENT_TOKEN) sec_release_buffer(&b->sb_client_token);
        release_mechs(b);
    }
    // The context was made from the service token, so it is ended before sec_end gives that token
    // up. The call takes the directory lock itself.
    imc_sec_undo_setup_socket(s);
    sec_status_desc st{};
    if (b->sb_flags & SB_STARTED) {
        qv::NoCancel nc;
        sec_end(&st, 0, b->sb_svc_token);
    }
    // With the pointer cleared, a second clean-up returns at once. imc_start_session depends on
    // that: it may release security early and still reach start_failed later.
    s->ses_security = nullptr;
    std::free(b);
    cu_pset_error_1(saved);
    if (saved) cu_rel_error_1(saved);
}
