// Data protection of an established context.  Every protected item travels
// in one crypt buffer: the words 16, 1, kind, 1, N (big-endian) and N bytes.
// On TCP/IP message security signs and seals with the session key; on a
// UNIX-domain socket the kernel carries the data between two processes of
// this host, so the "signature" is the message's first bytes and the sealed
// form the message itself.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mpm_internal.h"

namespace {

constexpr uint32_t HEADER = 20;

mpm_ctxtkn_t* context_of(mpm_context_t c) { return static_cast<mpm_ctxtkn_t*>(c); }

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void clear(sec_buffer_t b) {
    if (!b) return;
    b->length = 0;
    b->value = nullptr;
}

uint32_t pack(uint32_t kind, const void* data, size_t n, sec_buffer_t out) {
    if (n == 0 || n > 0x7fffffffu - HEADER) return mpm__error(MPM_S_ARGS_ERR, 3, "mpm__pack()");
    auto* b = static_cast<uint8_t*>(malloc(HEADER + n));
    if (!b) return mpm__error(MPM_S_MEMORY_ERR, 5);
    put_be32(b, 16);
    put_be32(b + 4, 1);
    put_be32(b + 8, kind);
    put_be32(b + 12, 1);
    put_be32(b + 16, uint32_t(n));
    memcpy(b + HEADER, data, n);
    out->value = b;
    out->length = int32_t(HEADER + n);
    return 0;
}

// The kind and a copy of the data, read only within the buffer's length.
uint32_t unpack(const sec_buffer_desc* in, uint32_t* kind, std::vector<uint8_t>* data) {
    const auto* p = static_cast<const uint8_t*>(in->value);
    const size_t len = p && in->length > 0 ? size_t(in->length) : 0;
    if (len < HEADER || be32(p) != 16 || be32(p + 4) != 1 || be32(p + 12) != 1)
        return mpm__error(MPM_S_BUFFER_ERR, 6);
    const uint32_t n = be32(p + 16);
    if (n == 0 || n > len - HEADER) return mpm__error(MPM_S_BUFFER_ERR, 6);
    *kind = be32(p + 8);
    data->assign(p + HEADER, p + HEADER + n);
    return 0;
}

// A context that may protect data: authenticated, with the context eye-catcher.
uint32_t check_context(const mpm_ctxtkn_t* c, const char* routine) {
    if (!c) return mpm__error(MPM_S_ARGS_ERR, 3, routine);
    if (c->magic != MPM_CTX_MAGIC || !(c->flags & CTX_AUTHENTICATED))
        return mpm__error(MPM_S_TOKEN_ERR, 4);
    return 0;
}

bool tcp(const mpm_ctxtkn_t* c) { return (c->flags & CTX_TCP) != 0; }

uint32_t need(const mpm_ctxtkn_t* c, uint32_t service) {
    if (c->services & service) return 0;
    return mpm__error(MPM_S_TOKEN_ERR, service == MPM_INTEGRITY ? 32 : 33);
}

void release(sec_buffer_desc* b) {
    if (b->value && b->length > 0) explicit_bzero(b->value, size_t(b->length));
    free(b->value);
    clear(b);
}

// The caller's pieces as message security takes them.
std::vector<sec_buffer_desc> pieces_of(int count, const sec_buffer_desc* pieces) {
    std::vector<sec_buffer_desc> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out[size_t(i)] = pieces[i];
    return out;
}

}  // namespace

MPM_EXPORT uint32_t mpm_prepare_data(uint32_t* minor, mpm_context_t ctx, uint32_t kind,
                                     sec_buffer_t in, sec_buffer_t out) {
    const char* me = "mpm_prepare_data()";
    auto* c = context_of(ctx);
    if (!minor) return mpm__error(MPM_S_ARGS_ERR, 3, me);
    *minor = 0;
    uint32_t rc = check_context(c, me);
    if (rc != 0) return rc;
    if (tcp(c)) {
        if (kind == MPM_INTEGRITY || kind == MPM_PRIVACY) rc = need(c, kind);
        if (rc == 0 && (!in || !in->value || in->length <= 0 || !out))
            rc = mpm__error(MPM_S_ARGS_ERR, 3, me);
        if (rc == 0 && kind != MPM_INTEGRITY && kind != MPM_PRIVACY)
            rc = mpm__error(MPM_S_ARGS_ERR, 3, me);
        if (rc != 0) {
            clear(out);
            return rc;
        }
        clear(out);
        sec_buffer_desc mid{0, nullptr};
        rc = uint32_t(kind == MPM_INTEGRITY ? sec_sign_message(&c->key, in, &mid)
                                            : sec_encrypt_message(&c->key, in, &mid));
        if (rc == 0) rc = pack(kind, mid.value, size_t(mid.length > 0 ? mid.length : 0), out);
        release(&mid);
        return rc;
    }
    if (!in || !out || (in->length > 0 && !in->value) || in->length < 0)
        return mpm__error(MPM_S_ARGS_ERR, 3, me);
    if (kind != MPM_INTEGRITY && kind != MPM_PRIVACY) return 0;
    clear(out);
    const size_t n = size_t(in->length);
    return pack(kind, in->value, kind == MPM_INTEGRITY && n > 16 ? 16 : n, out);
}

MPM_EXPORT uint32_t mpm_process_data(uint32_t* minor, mpm_context_t ctx, sec_buffer_t in,
                                     sec_buffer_t out) {
    const char* me = "mpm_process_data()";
    auto* c = context_of(ctx);
    if (!minor) return mpm__error(MPM_S_ARGS_ERR, 3, me);
    *minor = 0;
    uint32_t rc = check_context(c, me);
    if (rc != 0) return rc;
    if (!in || !out || (tcp(c) && (!in->value || in->length <= 0)))
        return mpm__error(MPM_S_ARGS_ERR, 3, me);
    uint32_t kind = 0;
    std::vector<uint8_t> data;
    rc = unpack(in, &kind, &data);
    if (rc != 0) return rc;
    sec_buffer_desc d{int32_t(data.size()), data.data()};
    if (tcp(c)) {
        if (kind == MPM_INTEGRITY) {
            rc = need(c, MPM_INTEGRITY);
            if (rc == 0) rc = uint32_t(sec_verify_message(&c->key, out, &d));
        } else if (kind == MPM_PRIVACY) {
            rc = need(c, MPM_PRIVACY);
            sec_buffer_desc plain{0, nullptr};
            if (rc == 0) rc = uint32_t(sec_decrypt_message(&c->key, &d, &plain));
            if (rc == 0) *out = plain;
        } else {
            rc = mpm__error(MPM_S_BUFFER_ERR, 6);
        }
    } else if (kind == MPM_INTEGRITY) {
        const auto* m = static_cast<const uint8_t*>(out->value);
        if (out->length < int32_t(data.size()) || !m || memcmp(m, data.data(), data.size()) != 0)
            rc = mpm__error(MPM_S_SIGN_ERR, 40, me);
    } else if (kind == MPM_PRIVACY) {
        void* copy = malloc(data.size());
        if (!copy) {
            rc = mpm__error(MPM_S_MEMORY_ERR, 5);
        } else {
            memcpy(copy, data.data(), data.size());
            out->value = copy;
            out->length = int32_t(data.size());
        }
    }
    explicit_bzero(data.data(), data.size());
    return rc;
}

MPM_EXPORT uint32_t mpm_sign_data_v(uint32_t* minor, mpm_context_t ctx, int count,
                                    sec_buffer_t pieces, sec_buffer_t signature) {
    const char* me = "mpm_sign_data_v";
    mpm__trace_entry(me);
    auto* c = context_of(ctx);
    uint32_t rc = 0;
    if (!minor)
        rc = mpm__arg_error(me, 1, 0);
    else if (!c)
        rc = mpm__arg_error(me, 2, 0);
    else if (count <= 0)
        rc = mpm__arg_error(me, 3, 0);
    else if (!pieces)
        rc = mpm__arg_error(me, 4, 0);
    else if (!signature)
        rc = mpm__arg_error(me, 5, 0);
    if (rc != 0) return mpm__trace_exit(me, rc);
    *minor = 0;
    clear(signature);
    rc = check_context(c, "mpm_sign_data_v()");
    if (rc == 0) rc = need(c, MPM_INTEGRITY);
    if (rc == 0 && tcp(c)) {
        std::vector<sec_buffer_desc> v = pieces_of(count, pieces);
        sec_buffer_desc mid{0, nullptr};
        rc = uint32_t(sec_sign_message_v(&c->key, count, v.data(), &mid));
        if (rc == 0)
            rc = pack(MPM_INTEGRITY, mid.value, size_t(mid.length > 0 ? mid.length : 0), signature);
        release(&mid);
    } else if (rc == 0) {
        const size_t n = pieces[0].length > 0 ? size_t(pieces[0].length) : 0;
        rc = pack(MPM_INTEGRITY, pieces[0].value, n > 16 ? 16 : n, signature);
    }
    return mpm__trace_exit(me, rc);
}

MPM_EXPORT uint32_t mpm_verify_data_v(uint32_t* minor, mpm_context_t ctx, sec_buffer_t signature,
                                      int count, sec_buffer_t pieces) {
    const char* me = "mpm_verify_data_v";
    mpm__trace_entry(me);
    auto* c = context_of(ctx);
    uint32_t rc = 0;
    if (!minor)
        rc = mpm__arg_error(me, 1, 0);
    else if (!c)
        rc = mpm__arg_error(me, 2, 0);
    else if (!signature)
        rc = mpm__arg_error(me, 3, 0);
    else if (count <= 0)
        rc = mpm__arg_error(me, 4, 0);
    else if (!pieces)
        rc = mpm__arg_error(me, 5, 0);
    if (rc != 0) return mpm__trace_exit(me, rc);
    *minor = 0;
    rc = check_context(c, "mpm_verify_data_v()");
    if (rc == 0) rc = need(c, MPM_INTEGRITY);
    uint32_t kind = 0;
    std::vector<uint8_t> data;
    if (rc == 0) rc = unpack(signature, &kind, &data);
    if (rc == 0 && tcp(c)) {
        std::vector<sec_buffer_desc> v = pieces_of(count, pieces);
        sec_buffer_desc d{int32_t(data.size()), data.data()};
        rc = uint32_t(sec_verify_message_v(&c->key, count, v.data(), &d));
    } else if (rc == 0) {
        const auto* m = static_cast<const uint8_t*>(pieces[0].value);
        if (pieces[0].length < int32_t(data.size()) || !m ||
            memcmp(m, data.data(), data.size()) != 0)
            rc = mpm__error(MPM_S_SIGN_ERR, 40, "mpm_verify_data_v()");
    }
    return mpm__trace_exit(me, rc);
}
