// Client identity: the client's network name, mapped local name and typed
// identity buffer; client identity buffers and the identity contexts made
// from them or from a security context; group and user queries on identity
// contexts.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ringlog/ringlog.h"
#include "sec_internal.h"
#include "usermapper/usermapper.h"

namespace {

// Tells who a client is from one of two sources: a live security context, where the mechanism
// plug-in is asked through ask_name, or an identity context, which holds its own copies of the
// names and groups. Both are sec_context_token records with the same magic, told apart by the
// CTX_IDENTITY bit. sec_create_cidb turns either kind into a client identity buffer, and
// sec_create_id_context turns such a buffer or a security context into an identity context, which
// the group and user queries require. The traced entry points carry a result code and take each
// further step only while it is 0, so control falls through to the cleanup and the exit trace at
// the end.
constexpr size_t NAME_FIRST_TRY = 256;

sec_context_token* context_of(sec_token_t t) { return static_cast<sec_context_token*>(t); }

// Accepts null, so callers may test a token before anything else. The magic is compared before the
// state bits are believed; identity contexts pass too, since they get the same magic and
// CTX_ESTABLISHED.
bool established(const sec_context_token* c) {
    return c && c->magic == SEC_CONTEXT_MAGIC && (c->state & CTX_ESTABLISHED);
}

// Asks the plug-in for a name through `ep`: first into 256 bytes, then, when
// it answers major status 6 with the length it needs, into that many.  A
// length of 0 leaves *out null.
int ask_name(sec_status_t status, sec_mpm_entry* entry, int ep, mpm_context_t ctx, char** out,
             int32_t* out_length, const char* routine) {
    *out = nullptr;
    // Goes in as the room available and comes back as the length the plug-in used or needs, so it
    // must be set before the first call and must match the buffer at the second.
    uint32_t length = NAME_FIRST_TRY;
    char* buf = static_cast<char*>(malloc(length));
    if (!buf) return sec__error(SEC_S_MEMORY_ERR, 36, routine, int(length));
    // Major status SEC_S_MEMORY_ERR is listed as one to pass through, because the branch below has
    // to tell "buffer too small" from other plug-in failures, which come back as SEC_S_MPM_ERR.
    int rc =
        sec__mpm_call<mpm_get_name_fn>(entry, status, ep, 0, {SEC_S_MEMORY_ERR}, ctx, &length, buf);
    if (rc == SEC_S_MEMORY_ERR && length > 0) {
        free(buf);
        // The first refusal was only a question about size. Its status and its recorded error are
        // cleared so that neither is left behind when the second call succeeds.
        sec__status_zero(status);
        cu_set_no_error_1();
        buf = static_cast<char*>(malloc(length));
        if (!buf) return sec__error(SEC_S_MEMORY_ERR, 36, routine, int(length));
        // The pass list is empty this time: a plug-in that still finds the buffer too small yields
        // SEC_S_MPM_ERR, so there is no third try.
        rc = sec__mpm_call<mpm_get_name_fn>(entry, status, ep, 0, {}, ctx, &length, buf);
    } else if (rc == SEC_S_MEMORY_ERR) {
        // Too small, but with a needed length of 0: there is no size to retry with, so the answer
        // is reported as a plug-in failure.
        rc = sec__error(SEC_S_MPM_ERR, 22, entry->code, sec__ep_names[ep], status->maj_stat,
                        status->min_stat);
    }
    // A length of 0 with rc 0 returns success and a null *out, so callers that must have a name
    // test the pointer as well as the result.
    if (rc != 0 || length == 0) {
        free(buf);
        return rc;
    }
    // The plug-in's length counts the NUL of a name; a buffer is kept whole.
    char* copy = static_cast<char*>(malloc(size_t(length) + 1));
    if (!copy) {
        free(buf);
        return sec__error(SEC_S_MEMORY_ERR, 36, routine, int(length));
    }
    // The extra NUL makes the copy a C string even if the plug-in left the terminator out. A name
    // "ann" reported with length 4 takes 5 bytes here, the last two of them NUL; for binary
    // identity data the caller uses out_length, which does not count the added byte.
    memcpy(copy, buf, length);
    copy[length] = '\0';
    free(buf);
    *out = copy;
    if (out_length) *out_length = int32_t(length);
    return 0;
}

// The groups of a mapped local user, as identity data keeps them.
int groups_of(const char* user, int* count, sec_buffer_desc** groups) {
    // The length counts the NUL, so "ann" is passed as 4. The descriptor borrows the caller's
    // string, and the cast is there because its value pointer is not const.
    sec_buffer_desc u{int32_t(strlen(user) + 1), const_cast<char*>(user)};
    sec_buffer_t out = nullptr;
    // On failure the identity-mapping library has recorded why.
    const int rc = sec_idm_get_groups(&u, count, &out);
    *groups = out;
    return rc;
}

// Needs `to` zeroed beforehand. On failure the groups copied so far stay in `to`, and the caller
// frees them, as identity_of does.
int copy_groups(const sec_id_record& from, sec_id_record* to, const char* routine) {
    if (from.group_count <= 0) return 0;
    to->groups =
        static_cast<sec_buffer_desc*>(calloc(size_t(from.group_count), sizeof(sec_buffer_desc)));
    if (!to->groups)
        return sec__error(SEC_S_MEMORY_ERR, 36, routine,
                          int(size_t(from.group_count) * sizeof(sec_buffer_desc)));
    for (int i = 0; i < from.group_count; ++i) {
        // The source values must be NUL-terminated, since strdup ignores the stored length, which
        // is carried over as it stands.
        to->groups[i].value = strdup(static_cast<const char*>(from.groups[i].value));
        if (!to->groups[i].value)
            return sec__error(SEC_S_MEMORY_ERR, 36, routine, from.groups[i].length);
        to->groups[i].length = from.groups[i].length;
        // The count grows with each finished entry, so a failure at the third group leaves 2, and
        // cleanup by count touches only entries that were filled.
        to->group_count = i + 1;
    }
    return 0;
}

char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }

// The identity an identity context carries, as a record (copies).
int identity_of(const sec_context_token* c, sec_id_record* id, const char* routine) {
    memset(id, 0, sizeof *id);
    id->network_name = dup_or_null(c->network_name);
    id->mapped_name = dup_or_null(c->mapped_name);
    // A null copy is an error only where the source had a name; an identity without a mapped name
    // is copied as such.
    if ((c->network_name && !id->network_name) || (c->mapped_name && !id->mapped_name)) {
        sec__free_privset_info(id);
        return sec__error(SEC_S_MEMORY_ERR, 36, routine, 0);
    }
    // A borrowed view of the context's groups in the form copy_groups takes. It owns nothing and
    // must not be freed.
    sec_id_record groups{nullptr, nullptr, c->group_count, c->groups};
    const int rc = copy_groups(groups, id, routine);
    if (rc != 0) sec__free_privset_info(id);
    return rc;
}

}  // namespace

// Fits the names handed out by sec_get_client_identity, which come from strdup or malloc; null is
// accepted.
int sec_release_name(char* name) {
    free(name);
    return 0;
}

// Each of the three outputs is optional and is skipped when its pointer is null. Names are
// allocated for the caller, who releases them with sec_release_name; the identity buffer's value
// is malloc memory too.
int sec_get_client_identity(sec_status_t status, sec_token_t context_token, char** network_name,
                            char** mapped_name, sec_buffer_t identity_buffer) {
    sec__cts_init();
    sec__trace_entry(128, {sec__tp(status), sec__tp(context_token), sec__tp(network_name),
                           sec__tp(mapped_name), sec__tp(identity_buffer)});
    const char* me = "sec_get_client_identity";
    int rc = 0;
    auto* c = context_of(context_token);
    // Outputs are emptied before any check, so after an early error they hold null, and the
    // cleanup at the end can free them without knowing how far the call got.
    if (network_name) *network_name = nullptr;
    if (mapped_name) *mapped_name = nullptr;
    if (identity_buffer) *identity_buffer = sec_buffer_desc{0, nullptr};
    if (!status) {
        rc = sec__arg_error(me, 1, 0);
    } else {
        sec__status_zero(status);
        if (!c)
            rc = sec__error(SEC_S_ARGS_ERR, 3, me);
        else if (!established(c)) {
            sec__trace_context_token(c);
            rc = sec__error(SEC_S_TOKEN_ERR, 4);
        } else if (!(c->state & CTX_AUTH))
            rc = sec__error(SEC_S_NOT_AUTH, 11);
        else if (!(c->state & CTX_IDENTITY) && !c->entry)
            rc = sec__error(SEC_S_INTERNAL_ERR, 59);
    }
    // Testing rc first matters: with a null or rejected token rc is already nonzero and the state
    // is not read.
    const bool idctx = rc == 0 && (c->state & CTX_IDENTITY);
    if (rc == 0 && network_name) {
        if (idctx) {
            if (c->network_name && !(*network_name = strdup(c->network_name)))
                rc = sec__error(SEC_S_MEMORY_ERR, 36, me, int(strlen(c->network_name) + 1));
        } else {
            rc = ask_name(status, c->entry, EP_GET_CLIENT_NAME, c->mech_ctx, network_name, nullptr,
                          me);
            // A client without a network name is an error, whereas an empty answer for the mapped
            // name further down is a success with a null result.
            if (rc == 0 && !*network_name) rc = sec__error(SEC_S_MPM_FILE_ERR, 58, c->entry->code);
        }
    }
    if (rc == 0 && mapped_name) {
        if (idctx) {
            // An identity context that was never mapped gives success with *mapped_name left null.
            if ((c->state & CTX_ID_MAPPED) && c->mapped_name &&
                !(*mapped_name = strdup(c->mapped_name)))
                rc = sec__error(SEC_S_MEMORY_ERR, 36, me, int(strlen(c->mapped_name) + 1));
        } else {
            rc = ask_name(status, c->entry, EP_GET_MAPPED_NAME, c->mech_ctx, mapped_name, nullptr,
                          me);
        }
    }
    if (rc == 0 && identity_buffer) {
        if (idctx) {
            // An identity context keeps names and groups but no typed identity bytes, so this
            // output is refused for it. Names already fetched in the same call are then released
            // below.
            rc = sec__error(SEC_S_TOKEN_ERR, 73);
        } else {
            char* id = nullptr;
            int32_t len = 0;
            rc = ask_name(status, c->entry, EP_GET_CLIENT_ID, c->mech_ctx, &id, &len, me);
            if (rc == 0 && !id) rc = sec__error(SEC_S_INTERNAL_ERR, 59);
            if (rc == 0) {
                // 0x83, version 2, the mechanism code, the identity bytes.
                auto* b = static_cast<uint8_t*>(malloc(size_t(len) + 6));
                if (!b) {
                    rc = sec__error(SEC_S_MEMORY_ERR, 36, me, int(len + 6));
                } else {
                    b[0] = SEC_BUF_IDENTITY;
                    b[1] = 2;
                    const uint32_t code = c->entry->code;
                    // The code is written most significant byte first, whatever the host's byte
                    // order: 0x01020304 becomes 01 02 03 04. With the two bytes before it the
                    // header is 6 bytes, so a 10-byte identity gives a buffer of 16.
                    b[2] = uint8_t(code >> 24);
                    b[3] = uint8_t(code >> 16);
                    b[4] = uint8_t(code >> 8);
                    b[5] = uint8_t(code);
                    memcpy(b + 6, id, size_t(len));
                    identity_buffer->value = b;
                    identity_buffer->length = len + 6;
                }
            }
            // This copy of the identity is wiped before it is freed. explicit_bzero is used
            // because a compiler may drop a plain memset on memory that is about to be freed.
            if (id) explicit_bzero(id, size_t(len));
            free(id);
        }
    }
    // All or nothing: if a later output fails, the earlier ones are taken back, so the caller
    // never has to release part of a result.
    if (rc != 0) {
        if (network_name) {
            free(*network_name);
            *network_name = nullptr;
        }
        if (mapped_name) {
            free(*mapped_name);
            *mapped_name = nullptr;
        }
        if (identity_buffer) sec_release_buffer(identity_buffer);
    }
    sec__trace_exit(128, rc, status, {sec__tb(identity_buffer)});
    return rc;
}

// An unauthenticated context is accepted and yields a buffer with mechanism code 0, no flags and
// an empty record. Flag 0x1 asks for the mapped name and groups to be included.
int sec_create_cidb(sec_status_t status, uint32_t flags, sec_token_t context_token,
                    sec_buffer_t cidb) {
    sec__cts_init();
    sec__trace_entry(134, {sec__tp(status), sec__tw(flags), sec__tp(context_token), sec__tp(cidb)});
    const char* me = "sec_create_cidb";
    int rc = 0;
    auto* c = context_of(context_token);
    if (!status) {
        rc = sec__arg_error(me, 1, 0);
    } else {
        sec__status_zero(status);
        if (!c)
            rc = sec__arg_error(me, 3, 0);
        else if (!cidb)
            rc = sec__arg_error(me, 4, 0);
        else if (!established(c)) {
            sec__trace_context_token(c);
            rc = sec__error(SEC_S_TOKEN_ERR, 52);
        }
    }
    if (rc == 0) *cidb = sec_buffer_desc{0, nullptr};
    sec_id_record id{};
    uint32_t code = 0, bflags = 0;
    const bool idctx = rc == 0 && (c->state & CTX_IDENTITY);
    if (rc == 0 && (c->state & CTX_AUTH)) {
        // The entry is needed even for an identity context whose name is stored, because the
        // buffer carries the mechanism's code.
        if (!c->entry) rc = sec__error(SEC_S_INTERNAL_ERR, 62);
        if (rc == 0) {
            code = c->entry->code;
            bflags = CTX_AUTH;
        }
        if (rc == 0 && idctx) {
            if (!c->network_name) rc = sec__error(SEC_S_INTERNAL_ERR, 63, code);
            if (rc == 0 && !(id.network_name = strdup(c->network_name)))
                rc = sec__error(SEC_S_MEMORY_ERR, 36, me, int(strlen(c->network_name) + 1));
        } else if (rc == 0) {
            rc = ask_name(status, c->entry, EP_GET_CLIENT_NAME, c->mech_ctx, &id.network_name,
                          nullptr, me);
            if (rc == 0 && !id.network_name) rc = sec__error(SEC_S_MPM_FILE_ERR, 58, code);
        }
        if (rc == 0 && (flags & 0x1)) {
            // Set as soon as mapping is asked for, even if no mapped name turns up. A reader
            // therefore has to test the name as well as the bit, as sec_create_id_context does.
            bflags |= CTX_ID_MAPPED;
            // A mapping already held by an identity context is copied, groups included; otherwise
            // the mechanism is asked and the groups are looked up anew.
            if (idctx && (c->state & CTX_ID_MAPPED)) {
                sec_id_record carried{};
                rc = identity_of(c, &carried, me);
                if (rc == 0) {
                    id.mapped_name = carried.mapped_name;
                    id.group_count = carried.group_count;
                    id.groups = carried.groups;
                    // The mapped name and groups have moved into `id`, which already has its own
                    // network name, so this second copy is the one piece left over.
                    free(carried.network_name);
                }
            } else {
                rc = ask_name(status, c->entry, EP_GET_MAPPED_NAME, c->mech_ctx, &id.mapped_name,
                              nullptr, me);
                if (rc == 0 && id.mapped_name)
                    rc = groups_of(id.mapped_name, &id.group_count, &id.groups);
            }
        }
    }
    if (rc == 0) rc = sec__wrap_cid_buff(code, 1, bflags, &id, cidb);
    // Runs on success and failure alike: `id` owns all that was gathered above, whichever step
    // stopped the work.
    sec__free_privset_info(&id);
    sec__trace_exit(134, rc, status, {sec__tb(cidb)});
    return rc;
}

// `source` is read as a context token with SEC_F_IDCTX_SECCTX and as a buffer with
// SEC_F_IDCTX_CIDB. Exactly one of them must be set: the check compares the two tests for
// equality, which rejects both and neither. Forcing and forbidding the mapping together is refused
// as well.
int sec_create_id_context(sec_status_t status, sec_token_t service_token, uint32_t flags,
                          void* source, sec_token_t* identity_context) {
    sec__cts_init();
    sec__trace_entry(140, {sec__tp(status), sec__tp(service_token), sec__tw(flags), sec__tp(source),
                           sec__tp(identity_context)});
    const char* me = "sec_create_id_context";
    int rc = 0;
    auto* s = static_cast<sec_service_token*>(service_token);
    if (!status) {
        rc = sec__arg_error(me, 1, 0);
    } else {
        sec__status_zero(status);
        if (!s)
            rc = sec__arg_error(me, 2, 0);
        else if (!source)
            rc = sec__arg_error(me, 4, 0);
        else if (!identity_context)
            rc = sec__arg_error(me, 5, 0);
        else if (s->magic != SEC_SERVICE_MAGIC || !(s->flags & SVC_VALID)) {
            sec__trace_service_token(s);
            rc = sec__error(SEC_S_TOKEN_ERR, 4);
        } else if (((flags & SEC_F_IDCTX_SECCTX) != 0) == ((flags & SEC_F_IDCTX_CIDB) != 0))
            rc = sec__error(SEC_S_ARGS_ERR, 57);
        else if ((flags & SEC_F_IDCTX_FORCE_MAP) && (flags & SEC_F_IDCTX_NO_MAP))
            rc = sec__error(SEC_S_ARGS_ERR, 60);
    }
    if (identity_context && rc == 0) *identity_context = nullptr;
    sec_context_token* n = nullptr;
    if (rc == 0) {
        // Zeroed memory lets the cleanup at the end see from null fields what was never made, such
        // as the mechanism's context.
        n = static_cast<sec_context_token*>(calloc(1, sizeof(sec_context_token)));
        if (!n) {
            rc = sec__error(SEC_S_MEMORY_ERR, 36, me, int(sizeof(sec_context_token)));
        } else {
            n->magic = SEC_CONTEXT_MAGIC;
            n->state = CTX_IDENTITY;
            n->service = s;
            // Zero would be a valid descriptor number, so the "no socket" value has to be set by
            // hand.
            n->socket.fd = -1;
        }
    }
    // Asks the mechanism for the mapped name of `ctx` and gets its groups.
    auto map_here = [&](mpm_context_t ctx) {
        // The bit records that mapping was attempted. If the mechanism has no mapped name, the
        // context still counts as mapped, with a null name and no groups.
        n->state |= CTX_ID_MAPPED;
        int r = ask_name(status, n->entry, EP_GET_MAPPED_NAME, ctx, &n->mapped_name, nullptr, me);
        if (r == 0 && n->mapped_name) r = groups_of(n->mapped_name, &n->group_count, &n->groups);
        return r;
    };
    if (rc == 0 && (flags & SEC_F_IDCTX_SECCTX)) {
        auto* src = context_of(source);
        if (src->magic != SEC_CONTEXT_MAGIC || !(src->state & CTX_ESTABLISHED)) {
            sec__trace_context_token(src);
            rc = sec__error(SEC_S_TOKEN_ERR, 52);
        } else if (src->state & CTX_IDENTITY) {
            // A security context is wanted here; an identity context cannot serve as the source of
            // another one.
            rc = sec__error(SEC_S_TOKEN_ERR, 53);
        } else if (src->state & CTX_AUTH) {
            // A source without CTX_AUTH skips this branch and gives an identity context with no
            // entry and no names, which sec_user_valid later turns away as not authenticated.
            n->state |= CTX_AUTH;
            n->entry = src->entry;
            if (!n->entry) rc = sec__error(SEC_S_INTERNAL_ERR, 59);
            if (rc == 0)
                rc = sec__mpm_call<mpm_create_id_context_fn>(n->entry, status, EP_CREATE_ID_CONTEXT,
                                                             0, {}, 1, src->mech_ctx, &n->mech_ctx);
            if (rc == 0) {
                // Name and mapping are asked of the source's mechanism context, not of the new
                // one.
                rc = ask_name(status, n->entry, EP_GET_CLIENT_NAME, src->mech_ctx, &n->network_name,
                              nullptr, me);
                if (rc == 0 && !n->network_name)
                    rc = sec__error(SEC_S_MPM_FILE_ERR, 58, n->entry->code);
            }
            if (rc == 0 && !(flags & SEC_F_IDCTX_NO_MAP)) rc = map_here(src->mech_ctx);
        }
    } else if (rc == 0) {
        auto* buf = static_cast<sec_buffer_t>(source);
        uint32_t code = 0, bflags = 0;
        uint8_t version = 0;
        sec_id_record id{};
        if (!buf->value || buf->length <= 0)
            rc = sec__error(SEC_S_BUFFER_ERR, 6);
        else
            rc = sec__unwrap_cid_buff(buf, &code, &version, &bflags, &id);
        if (rc == 0 && (bflags & CTX_AUTH)) {
            n->state |= CTX_AUTH;
            {
                // The configuration is read under the library mutex before the code is looked up,
                // so that the look-up works on the current mechanism table. This mutex is released
                // before the service token's is taken; the two are not held together.
                pthread_mutex_lock(&SEC_STATE.mutex);
                rc = sec__read_reserve_select(nullptr);
                pthread_mutex_unlock(&SEC_STATE.mutex);
            }
            if (rc == 0 && !(n->entry = sec__get_mpm_entry(code)))
                rc = sec__error(SEC_S_MECH_ERR, 61, code);
            if (rc == 0) {
                // sec__prepare_mech must be called with the token's mutex held. It comes before
                // the plug-in is asked for a context, since a buffer can name a mechanism that
                // this token has not started yet.
                pthread_mutex_lock(&s->mutex);
                sec_mech_rec* r = nullptr;
                rc = sec__prepare_mech(status, s, n->entry, &r);
                pthread_mutex_unlock(&s->mutex);
            }
            if (rc == 0)
                rc = sec__mpm_call<mpm_create_id_context_fn>(
                    n->entry, status, EP_CREATE_ID_CONTEXT, 0, {}, 2,
                    static_cast<void*>(id.network_name), &n->mech_ctx);
            const bool carried = (bflags & CTX_ID_MAPPED) && id.mapped_name;
            if (rc == 0) {
                // Ownership moves to the new context. The pointer in `id` is cleared because the
                // record is freed below and would otherwise take the name with it.
                n->network_name = id.network_name;
                id.network_name = nullptr;
            }
            // With no mapping flag a mapping in the buffer is used, and the mechanism is asked
            // only if there is none. SEC_F_IDCTX_FORCE_MAP ignores the buffer's mapping and asks
            // anew; SEC_F_IDCTX_NO_MAP takes what the buffer has but never asks.
            const bool take_carried =
                carried && ((flags & SEC_F_IDCTX_NO_MAP) || !(flags & SEC_F_IDCTX_FORCE_MAP));
            if (rc == 0 && take_carried) {
                n->state |= CTX_ID_MAPPED;
                n->mapped_name = id.mapped_name;
                n->group_count = id.group_count;
                n->groups = id.groups;
                id.mapped_name = nullptr;
                id.groups = nullptr;
                id.group_count = 0;
            } else if (rc == 0 && !(flags & SEC_F_IDCTX_NO_MAP)) {
                rc = map_here(n->mech_ctx);
            }
        }
        sec__free_privset_info(&id);
    }
    if (rc == 0) {
        // Set last, since the other calls take this bit as leave to use the context.
        n->state |= CTX_ESTABLISHED;
        *identity_context = n;
        // The group list is put together only when the trace level will use it; groups "staff" and
        // "dev" are recorded as "staff dev".
        if (sec__trace_levels[SEC_TRC_API] > 1) {
            std::string groups;
            for (int i = 0; i < n->group_count; ++i)
                groups +=
                    (i ? " " : "") + std::string(static_cast<const char*>(n->groups[i].value));
            tr_record_strings_1(
                SEC_TRACE_COMPONENT, 145, 3, n->network_name ? n->network_name : "-",
                n->mapped_name ? n->mapped_name : "-", groups.empty() ? "-" : groups.c_str());
        }
    } else if (n) {
        // The mechanism made its context before a later step failed, so it has to be ended while
        // `n` still holds the pointer.
        if (n->entry && n->mech_ctx) {
            // Ending the context can record an error of its own. The error that stopped the call
            // is saved and put back, and a scratch status block keeps the caller's status from
            // being overwritten.
            cu_error_t* keep = nullptr;
            cu_get_error_1(&keep);
            sec_status_desc scratch{};
            sec__mpm_call<mpm_end_context_fn>(n->entry, &scratch, EP_END_CONTEXT, 0, {},
                                              n->mech_ctx);
            cu_pset_error_1(keep);
            if (keep) cu_rel_error_1(keep);
        }
        sec__free_context(n);
    }
    sec__trace_exit(140, rc, status, {sec__tp(identity_context ? *identity_context : nullptr)});
    return rc;
}

// *size changes its unit: bytes of room on entry, bytes needed when the room is too small, number
// of groups on success. With 16-byte descriptors and 3 groups, a call with 0 fails and sets 48,
// and a call with 48 succeeds and sets 3. Set it again before reusing it for another call.
int sec_get_client_groups(sec_token_t identity_context, sec_buffer_t groups, int* size,
                          sec_buffer_t* result) {
    sec__cts_init();
    sec__trace_entry(146,
                     {sec__tp(identity_context), sec__tp(groups), sec__tp(size), sec__tp(result)});
    const char* me = "sec_get_client_groups";
    int rc = 0;
    auto* c = context_of(identity_context);
    if (!c)
        rc = sec__arg_error(me, 1, 0);
    else if (!size || *size < 0)
        rc = sec__arg_error(me, 3, size ? unsigned(*size) : 0);
    else if (!result)
        rc = sec__arg_error(me, 4, 0);
    else if (!groups && *size > 0)
        rc = sec__arg_error(me, 2, 0);
    else if (!established(c)) {
        sec__trace_context_token(c);
        rc = sec__error(SEC_S_TOKEN_ERR, 52);
    } else if (!(c->state & CTX_IDENTITY))
        rc = sec__error(SEC_S_TOKEN_ERR, 54);
    else if (!(c->state & CTX_ID_MAPPED)) {
        *size = 0;
        rc = sec__error(SEC_S_NO_PRIVSET, 56);
    }
    if (rc == 0) {
        // One buffer descriptor per group: 8 bytes on the original 32-bit
        // layout, as many as the descriptor takes here.
        const int need = int(sizeof(sec_buffer_desc)) * c->group_count;
        if (*size == 0 || *size < need) {
            *size = need;
            // A size of 0 always ends here, which is how a caller asks for the room it needs.
            rc = sec__error(SEC_S_MEMORY_ERR, 55, need);
        }
    }
    if (rc == 0) {
        // `groups` cannot be null at this point: a size of 0 was turned away just above, and a
        // null array with a positive size was refused at the start.
        for (int i = 0; i < c->group_count && rc == 0; ++i) {
            // Each value is an allocation of its own that passes to the caller, while the array is
            // the caller's from the start; *result merely points back at it.
            groups[i].value = malloc(size_t(c->groups[i].length));
            if (!groups[i].value) {
                rc = sec__error(SEC_S_MEMORY_ERR, 36, me, c->groups[i].length);
                // Failing at index 2 frees entries 0 and 1. The whole used part of the array is
                // then cleared, so the caller is not left with pointers to freed memory.
                for (int j = 0; j < i; ++j) free(groups[j].value);
                memset(groups, 0, sizeof(sec_buffer_desc) * size_t(c->group_count));
            } else {
                memcpy(groups[i].value, c->groups[i].value, size_t(c->groups[i].length));
                groups[i].length = c->groups[i].length;
            }
        }
        if (rc == 0) {
            *size = c->group_count;
            *result = groups;
        }
    }
    sec__trace_exit(146, rc, nullptr);
    return rc;
}

// Works on authenticated identity contexts only and leaves the decision to the mechanism that made
// the context.
int sec_user_valid(sec_status_t status, sec_token_t context_token, const char* user_name) {
    sec__cts_init();
    sec__trace_entry(151, {sec__tp(status), sec__tp(context_token), sec__tp(user_name)});
    const char* me = "sec_user_valid";
    int rc = 0;
    auto* c = context_of(context_token);
    if (!status) {
        rc = sec__arg_error(me, 1, 0);
    } else {
        sec__status_zero(status);
        if (!c)
            rc = sec__arg_error(me, 2, 0);
        else if (!user_name || !*user_name)
            rc = sec__arg_error(me, 3, uintptr_t(user_name));
        else if (!established(c)) {
            sec__trace_context_token(c);
            rc = sec__error(SEC_S_TOKEN_ERR, 52);
        } else if (!(c->state & CTX_IDENTITY))
            rc = sec__error(SEC_S_TOKEN_ERR, 54);
        else if (!(c->state & CTX_AUTH))
            rc = sec__error(SEC_S_NOT_AUTH, 26);
        else if (!c->entry)
            rc = sec__error(SEC_S_INTERNAL_ERR, 27);
    }
    // SEC_S_USER_INVALID is passed through as it is, so the caller can tell the mechanism's "no"
    // from a failed call, which gives SEC_S_MPM_ERR.
    if (rc == 0)
        rc = sec__mpm_call<mpm_user_valid_fn>(c->entry, status, EP_USER_VALID, 0,
                                              {SEC_S_USER_INVALID}, c->mech_ctx, user_name);
    sec__trace_exit(151, rc, status);
    return rc;
}
