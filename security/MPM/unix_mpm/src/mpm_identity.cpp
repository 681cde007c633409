// Identities: the network name and identity buffer of a peer, identity
// contexts, the mapped local user (asked of the identity-mapping library at
// most once per context), the remote user check and the identity
// translator the library calls for the "unix" entries of the map files.
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "mpm_internal.h"
#include "usermapper/usermapper.h"

namespace {

mpm_ctxtkn_t* context_of(mpm_context_t c) { return static_cast<mpm_ctxtkn_t*>(c); }

// A context's mapped name is asked for once and kept: a second thread
// asking for it meanwhile waits for that answer instead of being told there
// is none, or asking and storing a copy of its own over the first.
std::mutex g_mapping_lock;

bool named_context(const mpm_ctxtkn_t* c) {
    return c->magic == MPM_IDCTX_MAGIC ||
           (c->magic == MPM_CTX_MAGIC && (c->flags & CTX_AUTHENTICATED));
}

}  // namespace

MPM_EXPORT uint32_t mpm_get_client_name(uint32_t* minor, mpm_context_t ctx, uint32_t* length,
                                        char* buffer) {
    const char* me = "mpm_get_client_name";
    mpm__trace_entry(me);
    auto* c = context_of(ctx);
    if (!minor || !c || !length || !buffer)
        return mpm__trace_exit(me, mpm__error(MPM_S_ARGS_ERR, 3, "mpm_get_client_name()"));
    *minor = 0;
    if (!named_context(c)) return mpm__trace_exit(me, mpm__error(MPM_S_TOKEN_ERR, 4));
    if (!c->peer.name || !*c->peer.name)
        return mpm__trace_exit(me, mpm__error(MPM_S_INTERNAL_ERR, 20));
    const uint32_t need = uint32_t(strlen(c->peer.name) + 1);
    if (*length < need) {
        *length = need;
        return mpm__trace_exit(me, mpm__error(MPM_S_MEMORY_ERR, 5));
    }
    memcpy(buffer, c->peer.name, need);
    *length = need;
    return mpm__trace_exit(me, 0);
}

MPM_EXPORT uint32_t mpm_get_client_id(uint32_t* minor, mpm_context_t ctx, uint32_t* length,
                                      char* buffer) {
    const char* me = "mpm_get_client_id";
    mpm__trace_entry(me);
    auto* c = context_of(ctx);
    if (!minor || !c || !length || !buffer)
        return mpm__trace_exit(me, mpm__error(MPM_S_ARGS_ERR, 3, "mpm_get_client_id()"));
    *minor = 0;
    if (c->magic != MPM_CTX_MAGIC || !(c->flags & CTX_AUTHENTICATED))
        return mpm__trace_exit(me, mpm__error(MPM_S_TOKEN_ERR, 4));
    if (!c->peer.name || !*c->peer.name)
        return mpm__trace_exit(me, mpm__error(MPM_S_INTERNAL_ERR, 20));
    const size_t n = strlen(c->peer.name);
    const uint32_t need = uint32_t(n + 6);
    if (*length < need) {
        *length = need;
        return mpm__trace_exit(me, mpm__error(MPM_S_MEMORY_ERR, 5, "mpm_get_client_id()"));
    }
    buffer[0] = 1;
    memcpy(buffer + 1, &c->peer.uid, 4);
    memcpy(buffer + 5, c->peer.name, n + 1);
    *length = need;
    return mpm__trace_exit(me, 0);
}

MPM_EXPORT uint32_t mpm_get_mapped_name(uint32_t*, mpm_context_t ctx, uint32_t* length,
                                        char* buffer) {
    const char* me = "mpm_get_mapped_name";
    mpm__trace_entry(me);
    auto* c = context_of(ctx);
    if (!c) return mpm__trace_exit(me, mpm__arg_error(me, 2, 0));
    if (!length || int32_t(*length) <= 0)
        return mpm__trace_exit(me, mpm__arg_error(me, 3, length ? *length : 0));
    if (!buffer) return mpm__trace_exit(me, mpm__arg_error(me, 4, 0));
    if (!named_context(c)) return mpm__trace_exit(me, mpm__error(MPM_S_TOKEN_ERR, 37));
    std::lock_guard<std::mutex> hold(g_mapping_lock);
    if (!c->mapped && !(c->flags & CTX_MAP_TRIED)) {
        // Tried once, whatever comes of it: a failed mapping is not retried.
        c->flags |= CTX_MAP_TRIED;
        char name[100];
        uint32_t nlen = sizeof name, scratch = 0;
        if (mpm_get_client_name(&scratch, ctx, &nlen, name) != 0)
            return mpm__trace_exit(me, mpm__error(MPM_S_NO_MAPPING, 26, "mpm_get_client_name"));
        sec_buffer_desc mapped{0, nullptr};
        if (sec_idm_map_identity("unix", name, &mapped) != 0) {
            free(mapped.value);
            return mpm__trace_exit(me, mpm__error(MPM_S_NO_MAPPING, 26, "sec_idm_map_identity"));
        }
        const char* text = static_cast<const char*>(mapped.value);
        if (text && mapped.length > 0 && *text) {
            c->mapped_length = int32_t(strnlen(text, size_t(mapped.length)) + 1);
            c->mapped = strndup(text, size_t(c->mapped_length - 1));
            if (!c->mapped) c->mapped_length = 0;
        }
        free(mapped.value);
    }
    if (!c->mapped) {
        *length = 0;
        return mpm__trace_exit(me, 0);
    }
    if (*length < uint32_t(c->mapped_length)) {
        *length = uint32_t(c->mapped_length);
        mpm__arg_error(me, 3, 0);
        return mpm__trace_exit(me, MPM_S_MEMORY_ERR);
    }
    memset(buffer, 0, size_t(c->mapped_length));
    memcpy(buffer, c->mapped, size_t(c->mapped_length));
    *length = uint32_t(c->mapped_length);
    return mpm__trace_exit(me, 0);
}

MPM_EXPORT uint32_t mpm_create_id_context(uint32_t* minor, int flags, void* source,
                                          mpm_context_t* out) {
    const char* me = "mpm_create_id_context";
    mpm__trace_entry(me);
    if (!minor) return mpm__trace_exit(me, mpm__arg_error(me, 1, 0));
    if (!source) return mpm__trace_exit(me, mpm__arg_error(me, 3, 0));
    if (!out) return mpm__trace_exit(me, mpm__arg_error(me, 4, 0));
    *minor = 0;
    *out = nullptr;
    const char* name = nullptr;
    if (flags & 0x1) {
        auto* src = context_of(source);
        if (src->magic != MPM_CTX_MAGIC || !(src->flags & CTX_AUTHENTICATED))
            return mpm__trace_exit(me, mpm__error(MPM_S_TOKEN_ERR, 4));
        if (!src->peer.name || !*src->peer.name)
            return mpm__trace_exit(me, mpm__error(MPM_S_INTERNAL_ERR, 20));
        name = src->peer.name;
    } else if (flags & 0x2) {
        name = static_cast<const char*>(source);
    } else {
        return mpm__trace_exit(me, mpm__arg_error(me, 2, uintptr_t(unsigned(flags))));
    }
    auto* c = static_cast<mpm_idctx_t*>(calloc(1, sizeof(mpm_idctx_t)));
    if (c) c->peer.name = strdup(name);
    if (!c || !c->peer.name) {
        free(c);
        return mpm__trace_exit(me, mpm__error(MPM_S_MEMORY_ERR, 27, me, 80));
    }
    c->magic = MPM_IDCTX_MAGIC;
    c->peer.fd = -1;
    *out = c;
    return mpm__trace_exit(me, 0);
}

MPM_EXPORT uint32_t mpm_user_valid(uint32_t* minor, mpm_context_t ctx, const char* user) {
    const char* me = "mpm_user_valid";
    mpm__trace_entry(me);
    auto* c = context_of(ctx);
    if (!minor) return mpm__trace_exit(me, mpm__arg_error(me, 1, 0));
    if (!c) return mpm__trace_exit(me, mpm__arg_error(me, 2, 0));
    if (!user) return mpm__trace_exit(me, mpm__arg_error(me, 3, 0));
    *minor = 0;
    if (c->magic != MPM_IDCTX_MAGIC) return mpm__trace_exit(me, mpm__error(MPM_S_TOKEN_ERR, 37));
    const std::string id = c->peer.name ? c->peer.name : "";
    const size_t at = id.rfind('@');
    if (at == std::string::npos || at + 1 == id.size())
        return mpm__trace_exit(me, mpm__error(MPM_S_BAD_IDENTITY, 30, id.c_str()));
    const std::string remote = id.substr(0, at), host = id.substr(at + 1);
    // The host's rhosts rules (a legacy trust kept for compatibility).  The
    // host-wide rules never vouch for root: a process not run as root asks
    // as the superuser too when the local user is root.
    uid_t local = 1;
    const bool superuser = geteuid() == 0 || (mpm__user_by_name(user, &local) && local == 0);
    if (ruserok(host.c_str(), superuser ? 1 : 0, remote.c_str(), user) != 0)
        return mpm__trace_exit(me, mpm__error(MPM_S_NOT_PERMITTED, 38, id.c_str()));
    return mpm__trace_exit(me, 0);
}

// ---- identity translator -------------------------------------------------------------

namespace {

const char* kTranslator = "mpm__idm_native_translator";

char** one_token(const std::string& token) {
    auto** t = static_cast<char**>(calloc(1, sizeof(char*)));
    if (t && !(t[0] = strdup(token.c_str()))) {
        free(t);
        t = nullptr;
    }
    return t;
}

uint32_t no_memory(size_t n) { return mpm__error(MPM_S_MEMORY_ERR, 27, kTranslator, int(n)); }

int mpm__idm_native_translator(sec_idm_entry_t entry, const char* identity, sec_idm_rule_t rule,
                               sec_idm_identity_t id) {
    const char* me = "mpm_idm_native_translator";  // the argument errors' own insert
    if (!identity) return int(mpm__arg_error(me, 2, 0));
    if (!rule) return int(mpm__arg_error(me, 3, 0));
    if (!id) return int(mpm__arg_error(me, 4, 0));
    *id = sec_idm_identity_desc{};
    if (entry) {
        *rule = sec_idm_rule_desc{};
        if (!entry->identity) return int(mpm__arg_error(me, 1, uintptr_t(entry)));
        const std::string pattern = entry->identity;
        const size_t at = pattern.rfind('@');
        if (at == std::string::npos) return int(mpm__error(MPM_S_BAD_ENTRY, 28));
        if (!(rule->kind = strdup("unix"))) return int(no_memory(5));
        if (!(rule->registry = strdup(pattern.c_str() + at + 1))) return int(no_memory(at));
        if (!(rule->tokens = one_token(pattern.substr(0, at)))) return int(no_memory(at + 1));
        rule->token_count = 1;
        if (!entry->denial && entry->user) {
            rule->mapped = static_cast<sec_buffer_t>(calloc(1, sizeof(sec_buffer_desc)));
            if (!rule->mapped) return int(no_memory(sizeof(sec_buffer_desc)));
            if (!(rule->mapped->value = strdup(entry->user)))
                return int(no_memory(strlen(entry->user) + 1));
            rule->mapped->length = int32_t(strlen(entry->user) + 1);
        }
    }
    const std::string net = identity;
    const size_t at = net.rfind('@');
    if (at == std::string::npos || at + 1 == net.size())
        return int(mpm__error(MPM_S_BAD_IDENTITY, 30, identity));
    const std::string host = net.substr(at + 1);
    std::string registry = host;
    const char* rgy = rule->registry ? rule->registry : "";
    if (strcmp(rgy, "<cluster>") == 0 || strcmp(rgy, "<any_cluster>") == 0) {
        const bool active = strcmp(rgy, "<cluster>") == 0;
        const int in =
            active ? sec_is_in_active_cluster(host.c_str()) : sec_is_in_any_cluster(host.c_str());
        if (in == 0) return int(mpm__error(MPM_S_NO_MAPPING, 31, identity));
        if (in < 0) return int(MPM_S_NO_MAPPING);
        registry = rgy;
    }
    if (!(id->kind = strdup("unix"))) return int(no_memory(5));
    if (!(id->registry = strdup(registry.c_str()))) return int(no_memory(registry.size() + 1));
    if (!(id->tokens = one_token(net.substr(0, at)))) return int(no_memory(at + 1));
    id->token_count = 1;
    if (rule->token_count != id->token_count) return int(mpm__error(MPM_S_NO_MAPPING, 29));
    return 0;
}

void free_tokens(char** tokens, int count) {
    for (int i = 0; tokens && i < count; ++i) free(tokens[i]);
    free(tokens);
}

void mpm__idm_native_cleanup(sec_idm_rule_t rule, sec_idm_identity_t id) {
    if (rule) {
        free_tokens(rule->tokens, rule->token_count);
        if (rule->mapped) free(rule->mapped->value);
        free(rule->mapped);
        free(rule->kind);
        free(rule->registry);
        *rule = sec_idm_rule_desc{};
    }
    if (id) {
        free_tokens(id->tokens, id->token_count);
        free(id->kind);
        free(id->registry);
        *id = sec_idm_identity_desc{};
    }
}

}  // namespace

void mpm__register_translator() {
    sec_idm_register_translator(SEC_IDM_NATIVE, "unix", mpm__idm_native_translator,
                                mpm__idm_native_cleanup);
}
