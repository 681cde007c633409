// Data protection with an established, authenticated context: sealing one
// buffer and signing a vector of buffers through the context's plug-in.
#include <cstdlib>
#include <cstring>

#include "sec_internal.h"

namespace {

sec_context_token* context_of(sec_token_t t) { return static_cast<sec_context_token*>(t); }

bool established(const sec_context_token* c) {
    return c->magic == SEC_CONTEXT_MAGIC && (c->state & CTX_ESTABLISHED);
}

// The first element with a length and no value, or -1.
int bad_element(int count, const sec_buffer_desc* buffers) {
    for (int i = 0; i < count; ++i)
        if (buffers[i].length > 0 && !buffers[i].value) return i;
    return -1;
}

// Wraps the plug-in's output as sealed data and releases it, keeping the
// error of a failed wrap.
int seal(sec_context_token* c, sec_buffer_t mout, sec_buffer_t out) {
    int rc = sec__wrap_seal_buff(mout, c->entry->code, uint8_t(c->version), out);
    cu_error_t* keep = nullptr;
    if (rc != 0) cu_get_error_1(&keep);
    sec__mpm_release_buffer(c->entry, mout);
    if (keep) {
        cu_pset_error_1(keep);
        cu_rel_error_1(keep);
    }
    return rc;
}

}  // namespace

int sec_prepare_data(sec_status_t status, sec_token_t context_token, uint32_t flags,
                     sec_buffer_t in, sec_buffer_t out) {
    sec__cts_init();
    sec__trace_entry(
        57, {sec__tp(status), sec__tp(context_token), sec__tw(flags), sec__tb(in), sec__tp(out)});
    int rc = 0;
    auto* c = context_of(context_token);
    const uint32_t prot = flags & (SEC_F_INTEGRITY | SEC_F_PRIVACY);
    if (!status || !c) {
        rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_prepare_data");
    } else {
        sec__status_zero(status);
        if (!established(c) || (c->state & CTX_IDENTITY))
            rc = sec__error(SEC_S_TOKEN_ERR, 52);
        else if ((prot != SEC_F_INTEGRITY && prot != SEC_F_PRIVACY) || !in || !out)
            rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_prepare_data");
        else if (!(c->state & CTX_AUTH))
            rc = sec__error(SEC_S_NOT_AUTH, 26);
    }
    if (rc == 0) {
        out->value = nullptr;
        out->length = 0;
        if (in->length <= 0 || !in->value)
            rc = sec__error(SEC_S_BUFFER_ERR, 31);
        else if (!c->entry)
            rc = sec__error(SEC_S_INTERNAL_ERR, 27);
    }
    if (rc == 0) {
        sec_buffer_desc mout{0, nullptr};
        rc = sec__mpm_call<mpm_prepare_data_fn>(c->entry, status, EP_PREPARE_DATA, 0, {},
                                                c->mech_ctx, prot, in, &mout);
        if (rc == 0)
            rc = seal(c, &mout, out);
        else
            sec__mpm_release_buffer(c->entry, &mout);
    }
    sec__trace_exit(57, rc, status, {sec__tb(out)});
    return rc;
}

int sec_process_data(sec_status_t status, sec_token_t context_token, sec_buffer_t in,
                     sec_buffer_t out) {
    sec__cts_init();
    sec__trace_entry(63, {sec__tp(status), sec__tp(context_token), sec__tb(in), sec__tp(out)});
    int rc = 0;
    auto* c = context_of(context_token);
    if (!status || !c) {
        rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_process_data");
    } else {
        sec__status_zero(status);
        if (!established(c))
            rc = sec__error(SEC_S_TOKEN_ERR, 52);
        else if (c->state & CTX_IDENTITY)
            rc = sec__error(SEC_S_TOKEN_ERR, 53);
        else if (!in || !out)
            rc = sec__error(SEC_S_ARGS_ERR, 3, "sec_process_data");
        else if (!(c->state & CTX_AUTH))
            rc = sec__error(SEC_S_NOT_AUTH, 26);
        else if (in->length <= 0 || !in->value)
            rc = sec__error(SEC_S_BUFFER_ERR, 31);
    }
    sec_buffer_desc payload{0, nullptr};
    uint32_t code = 0;
    uint8_t version = 0;
    if (rc == 0) rc = sec__unwrap_seal_buff(in, &code, &version, &payload);
    if (rc == 0 && !c->entry)
        rc = sec__error(SEC_S_INTERNAL_ERR, 27);
    else if (rc == 0 && code != c->entry->code)
        rc = sec__error(SEC_S_MECH_ERR, 32);
    if (rc == 0) {
        out->value = nullptr;
        out->length = 0;
        rc = sec__mpm_call<mpm_process_data_fn>(c->entry, status, EP_PROCESS_DATA, 0, {34},
                                                c->mech_ctx, &payload, out);
    }
    free(payload.value);
    sec__trace_exit(63, rc, status, {sec__tb(out)});
    return rc;
}

int sec_sign_data_v(sec_status_t status, sec_token_t context_token, int count, sec_buffer_t buffers,
                    sec_buffer_t signature) {
    sec__cts_init();
    sec__trace_entry(87, {sec__tp(status), sec__tp(context_token), sec__tw(uint32_t(count)),
                          sec__tp(buffers), sec__tp(signature)});
    const char* me = "sec_sign_data_v";
    int rc = 0;
    auto* c = context_of(context_token);
    if (!status)
        rc = sec__arg_error(me, 1, 0);
    else if (!c)
        rc = sec__arg_error(me, 2, 0);
    else if (count < 0)
        rc = sec__arg_error(me, 3, uint32_t(count));
    else if (!buffers && count > 0)
        rc = sec__arg_error(me, 4, 0);
    else if (!signature)
        rc = sec__arg_error(me, 5, 0);
    if (status) sec__status_zero(status);
    int bad = -1;
    if (rc == 0 && (bad = bad_element(count, buffers)) >= 0)
        rc = sec__error(SEC_S_BUFFER_ERR, 72, bad);
    if (rc == 0 && (!established(c) || (c->state & CTX_IDENTITY))) {
        sec__trace_context_token(c);
        rc = sec__error(SEC_S_TOKEN_ERR, 4);
    } else if (rc == 0 && !(c->state & CTX_AUTH)) {
        rc = sec__error(SEC_S_NOT_AUTH, 26);
    }
    if (rc == 0) {
        signature->value = nullptr;
        signature->length = 0;
        if (count > 0 && !c->entry) {
            rc = sec__error(SEC_S_INTERNAL_ERR, 27);
        } else if (count > 0) {
            sec_buffer_desc mout{0, nullptr};
            rc = sec__mpm_call<mpm_sign_data_v_fn>(c->entry, status, EP_SIGN_DATA_V, 0,
                                                   {SEC_S_KEY_ERR}, c->mech_ctx, count, buffers,
                                                   &mout);
            if (rc == 0)
                rc = seal(c, &mout, signature);
            else
                sec__mpm_release_buffer(c->entry, &mout);
        }
    }
    sec__trace_exit(87, rc, status, {sec__tb(signature)});
    return rc;
}

int sec_verify_data_v(sec_status_t status, sec_token_t context_token, sec_buffer_t signature,
                      int count, sec_buffer_t buffers) {
    sec__cts_init();
    sec__trace_entry(93, {sec__tp(status), sec__tp(context_token), sec__tb(signature),
                          sec__tw(uint32_t(count)), sec__tp(buffers)});
    const char* me = "sec_verify_data_v";
    int rc = 0;
    auto* c = context_of(context_token);
    if (!status)
        rc = sec__arg_error(me, 1, 0);
    else if (!c)
        rc = sec__arg_error(me, 2, 0);
    else if (!signature)
        rc = sec__arg_error(me, 3, 0);
    else if (count < 0)
        rc = sec__arg_error(me, 4, uint32_t(count));
    else if (!buffers && count > 0)
        rc = sec__arg_error(me, 5, 0);
    if (status) sec__status_zero(status);
    int bad = -1;
    if (rc == 0 && (bad = bad_element(count, buffers)) >= 0)
        rc = sec__error(SEC_S_BUFFER_ERR, 72, bad);
    if (rc == 0) {
        if (!established(c))
            rc = sec__error(SEC_S_TOKEN_ERR, 52);
        else if (c->state & CTX_IDENTITY)
            rc = sec__error(SEC_S_TOKEN_ERR, 53);
        else if (!(c->state & CTX_AUTH))
            rc = sec__error(SEC_S_NOT_AUTH, 26);
        else if (signature->length <= 0 || !signature->value)
            rc = sec__error(SEC_S_BUFFER_ERR, 74);
    }
    sec_buffer_desc payload{0, nullptr};
    uint32_t code = 0;
    uint8_t version = 0;
    if (rc == 0) rc = sec__unwrap_seal_buff(signature, &code, &version, &payload);
    if (rc == 0 && !c->entry)
        rc = sec__error(SEC_S_INTERNAL_ERR, 27);
    else if (rc == 0 && code != c->entry->code)
        rc = sec__error(SEC_S_MECH_ERR, 32);
    if (rc == 0)
        rc = sec__mpm_call<mpm_verify_data_v_fn>(c->entry, status, EP_VERIFY_DATA_V, 0,
                                                 {SEC_S_KEY_ERR, SEC_S_SIGN_ERR}, c->mech_ctx,
                                                 &payload, count, buffers);
    free(payload.value);
    sec__trace_exit(93, rc, status);
    return rc;
}
