// The test mechanism plug-in: a keyed challenge and response over a secret
// key file, in as many rounds as its control script asks, with signing and
// sealing as a keyed digest under a key of the session.  It stands in for a
// real mechanism in tests; it is never installed.
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv/coding.h"
#include "secgate/mpm.h"
#include "usermapper/usermapper.h"
#include "vesmora/kryl.h"

#define MPM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t FAIL = 11;    // a plain mechanism failure
constexpr uint32_t FORCED = 99;  // an entry point the script makes fail
constexpr size_t NONCE = 16, DIGEST = 20;

// ---- control script ---------------------------------------------------------------
struct script {
    std::string key_path;
    int rounds = 1;
    std::vector<std::string> fail;
    bool unauth = false;
    bool long_name = false;
    int delay_ms = 0;
    std::string nonce;  // 32 hex digits: every nonce is these bytes
};

script read_script() {
    script s;
    const char* path = getenv("QV_TESTMECH_SCRIPT");
    if (!path) return s;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string k, v;
        w >> k >> v;
        if (k == "key") s.key_path = v;
        if (k == "rounds") s.rounds = std::max(1, atoi(v.c_str()));
        if (k == "fail") s.fail.push_back(v);
        if (k == "unauth") s.unauth = true;
        if (k == "longname") s.long_name = true;
        if (k == "delay") s.delay_ms = atoi(v.c_str());
        if (k == "nonce") s.nonce = v;
    }
    return s;
}

bool fails(const char* entry) {
    for (const auto& f : read_script().fail)
        if (f == entry) return true;
    return false;
}

// ---- keyed digest (HMAC with SHA-1) -----------------------------------------------------
using bytes = std::vector<uint8_t>;

bytes sha(const bytes& data) {
    Kryl_sha_t ctx;
    Kryl_shaInit(&ctx);
    bytes d(DIGEST);
    Kryl_sha(&ctx, data.data(), data.size(), d.data());
    return d;
}

bytes hmac(const bytes& key, const bytes& msg) {
    bytes k = key.size() > 64 ? sha(key) : key;
    k.resize(64, 0);
    bytes inner(64), outer(64);
    for (int i = 0; i < 64; ++i) {
        inner[i] = k[i] ^ 0x36;
        outer[i] = k[i] ^ 0x5c;
    }
    inner.insert(inner.end(), msg.begin(), msg.end());
    const bytes ih = sha(inner);
    outer.insert(outer.end(), ih.begin(), ih.end());
    return sha(outer);
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// A script's fixed nonce makes the session key, and so every signature, the
// same in each run: tests compare signed messages with golden bytes.
bool fixed_nonce(bytes* n) {
    const std::string hex = read_script().nonce;
    if (hex.size() != 2 * NONCE ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    for (size_t i = 0; i < NONCE; ++i)
        (*n)[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

bytes nonce() {
    bytes fixed(NONCE);
    if (fixed_nonce(&fixed)) return fixed;
    static std::mutex m;
    static std::random_device rd;
    std::lock_guard<std::mutex> g(m);
    bytes n(NONCE);
    for (auto& b : n) b = uint8_t(rd());
    return n;
}

bool equal(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t d = 0;
    for (size_t i = 0; i < n; ++i) d |= a[i] ^ b[i];
    return d == 0;
}

// ---- tokens and contexts -------------------------------------------------------------------
struct token {
    bytes key;
    std::string service;
};

struct context {
    token* tok = nullptr;
    bool have_socket = false;
    mpm_socket_attr_t socket{};
    std::string name;  // the client's network name
    int round = 0;
    int rounds = 1;
    bytes cnonce, snonce, session;
};

// Reads the secret key: a regular file that only its owner may read or write.
bool read_key(bytes* key) {
    const std::string path = read_script().key_path;
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 077) != 0)
        return false;
    std::ifstream in(path, std::ios::binary);
    key->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !key->empty();
}

// The user's name through the reentrant look-up: contexts are made in
// several threads at once.
std::string user_name(uid_t uid, bool* known = nullptr) {
    std::vector<char> buf(16384);
    passwd pw{}, *found = nullptr;
    const bool ok = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found;
    if (known) *known = ok;
    return ok ? pw.pw_name : "unknown";
}

std::string own_name() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string n = user_name(geteuid()) + "@" + host;
    if (read_script().long_name) n.append(300, 'x');
    return n;
}

bool give(sec_buffer_t out, const bytes& b) {
    out->value = malloc(b.size());
    if (!out->value) return false;
    memcpy(out->value, b.data(), b.size());
    out->length = int32_t(b.size());
    return true;
}

// Client message k: 'C', k, name length, name, nonce, proof.
bytes client_message(context* c, const bytes& prev_snonce) {
    c->cnonce = nonce();
    uint8_t l[2];
    qv::put_be16(l, uint16_t(c->name.size()));
    const bytes proof = hmac(c->tok->key, cat({text("C"), text(c->name), c->cnonce, prev_snonce}));
    return cat({bytes{'C', uint8_t(c->round)}, bytes(l, l + 2), text(c->name), c->cnonce, proof});
}

void pause_if_asked() {
    const int ms = read_script().delay_ms;
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The user part of the name must be the user at the other end of a UNIX socket.
bool peer_matches(const context* c) {
    if (!c->have_socket || !(c->socket.flags & 0x01000000u)) return true;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(c->socket.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    bool known = false;
    const std::string peer = user_name(cred.uid, &known);
    const std::string user = c->name.substr(0, c->name.find('@'));
    return known && user == peer;
}

uint32_t name_out(const std::string& value, uint32_t* length, char* buffer) {
    const uint32_t need = uint32_t(value.size() + 1);
    if (!length) return FAIL;
    if (!buffer || *length < need) {
        *length = need;
        return 6;
    }
    memcpy(buffer, value.c_str(), need);
    *length = need;
    return 0;
}

bytes joined(int count, sec_buffer_t buffers) {
    bytes all;
    for (int i = 0; i < count; ++i)
        if (buffers[i].length > 0) {
            auto* p = static_cast<const uint8_t*>(buffers[i].value);
            all.insert(all.end(), p, p + buffers[i].length);
        }
    return all;
}

// ---- identity translator "test" ------------------------------------------------------
// A network identity "user@host" is {kind "user", registry host, tokens
// [user]}; a map-file entry "userpattern@hostpattern" becomes a rule of the
// same form mapping to the entry's user (none for a denial).

char* dup(const std::string& s) { return strdup(s.c_str()); }

bool split(const char* text, std::string* user, std::string* host) {
    const std::string t = text ? text : "";
    const size_t at = t.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == t.size()) return false;
    *user = t.substr(0, at);
    *host = t.substr(at + 1);
    return true;
}

void fill(const std::string& user, const std::string& host, char** kind, char** registry,
          int* count, char*** tokens) {
    *kind = dup("user");
    *registry = dup(host);
    *tokens = static_cast<char**>(calloc(1, sizeof(char*)));
    if (*tokens) (*tokens)[0] = dup(user);
    *count = 1;
}

[[maybe_unused]] int translate(sec_idm_entry_t entry, const char* identity, sec_idm_rule_t rule,
                               sec_idm_identity_t id) {
    std::string user, host;
    if (!split(identity, &user, &host)) return IDM_S_NO_MATCH;
    fill(user, host, &id->kind, &id->registry, &id->token_count, &id->tokens);
    if (entry) {
        if (!split(entry->identity, &user, &host)) return IDM_S_ENTRY_UNUSABLE;
        fill(user, host, &rule->kind, &rule->registry, &rule->token_count, &rule->tokens);
        if (!entry->denial && entry->user) {
            rule->mapped = static_cast<sec_buffer_t>(calloc(1, sizeof(sec_buffer_desc)));
            if (rule->mapped) {
                rule->mapped->value = dup(entry->user);
                rule->mapped->length = int32_t(strlen(entry->user) + 1);
            }
        }
    }
    if (rule->mapped) return 0;
    // A denial: it applies when its patterns match the identity.
    sec_buffer_desc none{0, nullptr};
    const int rc = idm__native_apply_rule(rule, id, &none);
    free(none.value);
    return rc == 0 ? IDM_S_DENIED : IDM_S_NO_MATCH;
}

void free_parts(char* kind, char* registry, int count, char** tokens) {
    free(kind);
    free(registry);
    for (int i = 0; tokens && i < count; ++i) free(tokens[i]);
    free(tokens);
}

[[maybe_unused]] void cleanup(sec_idm_rule_t rule, sec_idm_identity_t id) {
    if (rule) {
        free_parts(rule->kind, rule->registry, rule->token_count, rule->tokens);
        if (rule->mapped) free(rule->mapped->value);
        free(rule->mapped);
        *rule = sec_idm_rule_desc{};
    }
    if (id) {
        free_parts(id->kind, id->registry, id->token_count, id->tokens);
        *id = sec_idm_identity_desc{};
    }
}

}  // namespace

#ifndef TESTMECH_NO_INIT
MPM_EXPORT uint32_t mpm_init(void) {
    sec_idm_register_translator(SEC_IDM_NATIVE, "test", translate, cleanup);
    return 0;
}
#endif

#define FORCED_FAILURE(name)   \
    if (fails(name)) {         \
        if (minor) *minor = 7; \
        return FORCED;         \
    }

MPM_EXPORT uint32_t mpm_start(uint32_t* minor, uint32_t, mpm_token_t* tok) {
    FORCED_FAILURE("mpm_start");
    auto* t = new token;
    if (!read_key(&t->key)) {
        delete t;
        *minor = 1;
        return 24;
    }
    *tok = t;
    return 0;
}

MPM_EXPORT uint32_t mpm_end(uint32_t* minor, uint32_t, mpm_token_t tok) {
    FORCED_FAILURE("mpm_end");
    delete static_cast<token*>(tok);
    return 0;
}

MPM_EXPORT uint32_t mpm_set_ctx_attribute(uint32_t* minor, mpm_token_t tok, int attribute,
                                          void* value, mpm_context_t* ctx) {
    FORCED_FAILURE("mpm_set_ctx_attribute");
    if (attribute != MPM_ATTR_SOCKET || !value) return FAIL;
    auto* c = static_cast<context*>(*ctx);
    if (!c) *ctx = c = new context;
    c->tok = static_cast<token*>(tok);
    c->have_socket = true;
    c->socket = *static_cast<mpm_socket_attr_t*>(value);
    return 0;
}

MPM_EXPORT uint32_t mpm_start_sec_context(uint32_t* minor, mpm_token_t tok, const char*,
                                          const char*, uint32_t, mpm_context_t* ctx,
                                          sec_buffer_t out) {
    FORCED_FAILURE("mpm_start_sec_context");
    pause_if_asked();
    auto* c = static_cast<context*>(*ctx);
    if (!c) *ctx = c = new context;
    c->tok = static_cast<token*>(tok);
    c->name = own_name();
    c->round = 1;
    if (!give(out, client_message(c, bytes(NONCE, 0)))) return FAIL;
    return 1;
}

MPM_EXPORT uint32_t mpm_receive_sec_context(uint32_t* minor, mpm_token_t tok, sec_buffer_t in,
                                            mpm_context_t* ctx, sec_buffer_t out, uint32_t*) {
    FORCED_FAILURE("mpm_receive_sec_context");
    pause_if_asked();
    const script s = read_script();
    auto* c = static_cast<context*>(*ctx);
    if (!c) *ctx = c = new context;
    c->tok = static_cast<token*>(tok);
    if (s.unauth && c->round == 0) return 2;
    const auto* p = static_cast<const uint8_t*>(in->value);
    const size_t len = in->value ? size_t(in->length) : 0;
    if (len < 4 || p[0] != 'C' || p[1] != c->round + 1) return FAIL;
    const size_t nlen = qv::get_be16(p + 2);
    if (len != 4 + nlen + NONCE + DIGEST) return FAIL;
    const std::string name(reinterpret_cast<const char*>(p + 4), nlen);
    if (c->round == 0) {
        c->name = name;
        c->rounds = s.rounds;
        if (!peer_matches(c)) {
            *minor = 2;
            return FAIL;
        }
    } else if (name != c->name) {
        return FAIL;
    }
    const bytes cn(p + 4 + nlen, p + 4 + nlen + NONCE);
    const bytes prev = c->round == 0 ? bytes(NONCE, 0) : c->snonce;
    const bytes want = hmac(c->tok->key, cat({text("C"), text(name), cn, prev}));
    if (!equal(want.data(), p + 4 + nlen + NONCE, DIGEST)) {
        *minor = 3;
        return FAIL;
    }
    c->round++;
    if (c->round == 1) c->session = hmac(c->tok->key, cat({text("K"), text(name), cn}));
    c->cnonce = cn;
    c->snonce = nonce();
    const bool more = c->round < c->rounds;
    const bytes proof = hmac(c->tok->key, cat({text("S"), text(name), cn, c->snonce}));
    if (!give(out, cat({bytes{'S', uint8_t(c->round), uint8_t(more)}, c->snonce, proof})))
        return FAIL;
    return more ? 1 : 0;
}

MPM_EXPORT uint32_t mpm_complete_sec_context(uint32_t* minor, sec_buffer_t in, mpm_context_t* ctx,
                                             sec_buffer_t out) {
    FORCED_FAILURE("mpm_complete_sec_context");
    auto* c = static_cast<context*>(*ctx);
    const auto* p = static_cast<const uint8_t*>(in->value);
    if (!c || !p || size_t(in->length) != 3 + NONCE + DIGEST || p[0] != 'S' || p[1] != c->round)
        return FAIL;
    const bytes sn(p + 3, p + 3 + NONCE);
    const bytes want = hmac(c->tok->key, cat({text("S"), text(c->name), c->cnonce, sn}));
    if (!equal(want.data(), p + 3 + NONCE, DIGEST)) {
        *minor = 3;
        return FAIL;
    }
    if (c->round == 1) c->session = hmac(c->tok->key, cat({text("K"), text(c->name), c->cnonce}));
    if (!p[2]) return 0;
    c->round++;
    if (!give(out, client_message(c, sn))) return FAIL;
    return 1;
}

MPM_EXPORT uint32_t mpm_get_ctx_lifetime(uint32_t* minor, mpm_context_t, uint32_t* lifetime) {
    FORCED_FAILURE("mpm_get_ctx_lifetime");
    *lifetime = 3600;
    return 0;
}

MPM_EXPORT uint32_t mpm_get_ctx_flags(uint32_t* minor, mpm_context_t, uint32_t* flags) {
    FORCED_FAILURE("mpm_get_ctx_flags");
    *flags = 0x00100000u | 0x00200000u;
    return 0;
}

#ifndef TESTMECH_NO_SIGN
MPM_EXPORT uint32_t mpm_sign_data_v(uint32_t* minor, mpm_context_t ctx, int count,
                                    sec_buffer_t buffers, sec_buffer_t signature) {
    FORCED_FAILURE("mpm_sign_data_v");
    auto* c = static_cast<context*>(ctx);
    if (!c || c->session.empty()) return 24;
    return give(signature, hmac(c->session, joined(count, buffers))) ? 0 : FAIL;
}
#endif

MPM_EXPORT uint32_t mpm_verify_data_v(uint32_t* minor, mpm_context_t ctx, sec_buffer_t signature,
                                      int count, sec_buffer_t buffers) {
    FORCED_FAILURE("mpm_verify_data_v");
    auto* c = static_cast<context*>(ctx);
    if (!c || c->session.empty()) return 24;
    const bytes want = hmac(c->session, joined(count, buffers));
    if (size_t(signature->length) != DIGEST ||
        !equal(want.data(), static_cast<const uint8_t*>(signature->value), DIGEST))
        return 34;
    return 0;
}

// Sealed: the digest of the data, then the data.
MPM_EXPORT uint32_t mpm_prepare_data(uint32_t* minor, mpm_context_t ctx, uint32_t, sec_buffer_t in,
                                     sec_buffer_t out) {
    FORCED_FAILURE("mpm_prepare_data");
    auto* c = static_cast<context*>(ctx);
    if (!c || c->session.empty()) return 24;
    const auto* p = static_cast<const uint8_t*>(in->value);
    const bytes data(p, p + in->length);
    return give(out, cat({hmac(c->session, data), data})) ? 0 : FAIL;
}

MPM_EXPORT uint32_t mpm_process_data(uint32_t* minor, mpm_context_t ctx, sec_buffer_t in,
                                     sec_buffer_t out) {
    FORCED_FAILURE("mpm_process_data");
    auto* c = static_cast<context*>(ctx);
    if (!c || c->session.empty()) return 24;
    const auto* p = static_cast<const uint8_t*>(in->value);
    if (!p || size_t(in->length) < DIGEST) return 34;
    const bytes data(p + DIGEST, p + in->length);
    const bytes want = hmac(c->session, data);
    if (!equal(want.data(), p, DIGEST)) return 34;
    return give(out, data) ? 0 : FAIL;
}

MPM_EXPORT uint32_t mpm_end_context(uint32_t* minor, mpm_context_t ctx) {
    FORCED_FAILURE("mpm_end_context");
    delete static_cast<context*>(ctx);
    return 0;
}

MPM_EXPORT uint32_t mpm_login_as_service(uint32_t* minor, const char* name, mpm_token_t tok) {
    FORCED_FAILURE("mpm_login_as_service");
    static_cast<token*>(tok)->service = name ? name : "";
    return 0;
}

// The identity is this mechanism's own form, as mpm_get_client_id gives it:
// "test:user@host" with its NUL, the user known to the password database.
MPM_EXPORT uint32_t mpm_login_as_user(uint32_t* minor, sec_buffer_t identity, void*, uint32_t,
                                      mpm_token_t) {
    FORCED_FAILURE("mpm_login_as_user");
    const auto* p = identity ? static_cast<const char*>(identity->value) : nullptr;
    if (!p || identity->length < 2 || p[identity->length - 1] != 0) return FAIL;
    const std::string id(p, size_t(identity->length) - 1);
    const size_t at = id.find('@');
    if (id.rfind("test:", 0) != 0 || id.find('\0') != std::string::npos ||
        at == std::string::npos || !getpwnam(id.substr(5, at - 5).c_str())) {
        *minor = 4;
        return FAIL;
    }
    return 0;
}

MPM_EXPORT uint32_t mpm_renew_identity(uint32_t* minor, mpm_token_t, uint32_t*) {
    FORCED_FAILURE("mpm_renew_identity");
    return 0;
}

MPM_EXPORT uint32_t mpm_get_client_name(uint32_t* minor, mpm_context_t ctx, uint32_t* length,
                                        char* buffer) {
    FORCED_FAILURE("mpm_get_client_name");
    auto* c = static_cast<context*>(ctx);
    return c ? name_out(c->name, length, buffer) : FAIL;
}

MPM_EXPORT uint32_t mpm_get_mapped_name(uint32_t* minor, mpm_context_t ctx, uint32_t* length,
                                        char* buffer) {
    FORCED_FAILURE("mpm_get_mapped_name");
    auto* c = static_cast<context*>(ctx);
    if (!c) return FAIL;
    // The identity map files decide; no rule, or a denial, maps to no one.
    sec_buffer_desc mapped{0, nullptr};
    const int rc = sec_idm_map_identity("test", c->name.c_str(), &mapped);
    if (rc != 0 || mapped.length == 0) {
        free(mapped.value);
        if (rc != 0 && rc != IDM_S_DENIED) {
            *minor = uint32_t(rc);
            return FAIL;
        }
        *length = 0;
        return 0;
    }
    const std::string name(static_cast<const char*>(mapped.value));
    free(mapped.value);
    return name_out(name, length, buffer);
}

MPM_EXPORT uint32_t mpm_get_client_id(uint32_t* minor, mpm_context_t ctx, uint32_t* length,
                                      char* buffer) {
    FORCED_FAILURE("mpm_get_client_id");
    auto* c = static_cast<context*>(ctx);
    return c ? name_out("test:" + c->name, length, buffer) : FAIL;
}

MPM_EXPORT uint32_t mpm_release_buffer(uint32_t*, sec_buffer_t buffer) {
    free(buffer->value);
    buffer->value = nullptr;
    buffer->length = 0;
    return 0;
}

MPM_EXPORT uint32_t mpm_create_id_context(uint32_t* minor, int kind, void* source,
                                          mpm_context_t* ctx) {
    FORCED_FAILURE("mpm_create_id_context");
    auto* c = new context;
    if (kind == 1 && source) c->name = static_cast<context*>(source)->name;
    if (kind == 2 && source) c->name = static_cast<const char*>(source);
    *ctx = c;
    return 0;
}

MPM_EXPORT uint32_t mpm_user_valid(uint32_t* minor, mpm_context_t, const char* user) {
    FORCED_FAILURE("mpm_user_valid");
    return user && getpwnam(user) ? 0 : 36;
}
