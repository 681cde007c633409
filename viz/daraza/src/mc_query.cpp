/*
 * The commands that read resources and classes without changing them:
 * enumerate resources, the queries of persistent or dynamic attributes by
 * selection string or by resource handle, and the class queries.  What is
 * particular to each is its create routine (the command body), its response
 * builder and its free routine; the entry variants come from the entry
 * table.
 */
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "imc_cmd.h"
#include "imc_query.h"
#include "qv/clear_alloc.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kMaxNames = 0x3FFFFFF0u;

/* size += length x multiplier + 1 for a text that is there. */
int size_text(uint32_t* size, const char* text, uint16_t mult) {
    if (!text) return 0;
    return imc_size_add(size, uint64_t(std::strlen(text)) * mult + 1);
}

/* One build at multiplier `mult`; *retry when a converted text did not fit. */
int build_once(cu_iconv_t* conv, const imc_read_cmd_t& d, uint16_t mult, uint8_t** out,
               bool* retry) {
    *retry = false;
    const bool names = d.rc_has_names;
    const uint32_t n = names ? d.rc_name_cnt : 0;
    uint32_t size = d.rc_fixed;
    int rc = size_text(&size, d.rc_class, mult);
    if (rc == 0) rc = size_text(&size, d.rc_selection, mult);
    /* The names' lengths: a query names a few attributes at most. */
    imc_room_t<uint32_t, 16> room;
    room.at = nullptr;
    uint32_t* lengths = nullptr;
    if (rc == 0 && n > 0) {
        lengths = room.take(n, true);
        if (!lengths) rc = imc_set_error(IMC_SRC, IMC_ENOMEM);
    }
    for (uint32_t i = 0; rc == 0 && i < n; ++i) {
        const char* name = d.rc_names[i];
        if (!name) continue;
        const size_t len = std::strlen(name);
        lengths[i] = uint32_t(len + 1);
        rc = imc_size_add(&size, uint64_t(len) * mult + 1);
    }
    if (rc == 0) rc = imc_size_round8(&size);
    uint8_t* c = nullptr;
    if (rc == 0) rc = imc_new_pcmd(size, d.rc_code, &c);
    if (rc == 0) {
        if (d.rc_handle) std::memcpy(c + 32, d.rc_handle, 20);
        if (names) imc_wr32(c + 56, n);
        /* The texts, back to back: the names, the selection, the class. */
        uint8_t* pos = c + d.rc_fixed;
        for (uint32_t i = 0; rc == 0 && i < n; ++i)
            rc = imc_bld_proto_cmd_string(conv, d.rc_names[i], lengths[i], c, &pos,
                                          reinterpret_cast<uint32_t*>(c + 60 + 4 * i));
        if (rc == 0 && d.rc_selection_off)
            rc = imc_bld_proto_cmd_string(conv, d.rc_selection,
                                          d.rc_selection ? std::strlen(d.rc_selection) + 1 : 0, c,
                                          &pos, reinterpret_cast<uint32_t*>(c + 36));
        if (rc == 0 && d.rc_class_off)
            rc = imc_bld_proto_cmd_string(conv, d.rc_class,
                                          d.rc_class ? std::strlen(d.rc_class) + 1 : 0, c, &pos,
                                          reinterpret_cast<uint32_t*>(c + 32));
        if (rc == 0) {
            rc = imc_shrink_pcmd(&c, size, pos);
        } else {
            std::free(c);
            c = nullptr;
            *retry = rc == IMC_ENOMEM;
        }
    }
    room.release();
    *out = c;
    return rc;
}

/* ---- responses ------------------------------------------------------------------------------ */

/* The two minimum lengths of a response: its fixed part, then its records. */
bool fits(ImcReadKind k, const uint8_t* m, uint32_t len) {
    const uint32_t fixed = k == ImcReadKind::enumerate ? 84 : 88;
    if (!m || len < fixed) return false;
    const uint64_t n = imc_rd32(m + (k == ImcReadKind::enumerate ? 80 : 84));
    return fixed + n * (k == ImcReadKind::enumerate ? 20 : 24) <= len;
}

template <ImcReadKind K>
struct Rsp;
template <>
struct Rsp<ImcReadKind::enumerate> {
    using type = mc_enumerate_rsp_t;
};
template <>
struct Rsp<ImcReadKind::query> {
    using type = mc_query_rsp_t;
};
template <>
struct Rsp<ImcReadKind::class_query> {
    using type = mc_class_query_rsp_t;
};

template <ImcReadKind K>
void trace_element(const typename Rsp<K>::type* e) {
    if constexpr (K == ImcReadKind::enumerate)
        imc_trace_mc_enumerate_rsp_t(e);
    else if constexpr (K == ImcReadKind::query)
        imc_trace_mc_query_rsp_t(e);
    else
        imc_trace_mc_class_query_rsp_t(e);
}

/* Releases what the builder allocated for each element, then the kept
 * messages.  A message that is missing or short is reported (2610-612)
 * after everything that can be released has been. */
template <ImcReadKind K>
int free_clnt_rsp(imc_clnt_rsp_blk_t* b) {
    using T = typename Rsp<K>::type;
    bool bad = false;
    uint32_t n = 0;
    for (imc_pmsg_rsp_t* r = imc_clnt_rsp_next_msg(b, nullptr); r;
         r = imc_clnt_rsp_next_msg(b, r), ++n) {
        if (n >= b->crb_rsp_cnt || !fits(K, r->prl_msg, r->prl_len)) {
            bad = true;
            continue;
        }
        auto* e = static_cast<T*>(imc_clnt_rsp_elem(b, sizeof(T), n));
        imc_free_clnt_rsp_error(r->prl_msg, r->prl_len, &e->mc_error);
        if constexpr (K != ImcReadKind::query)
            imc_free_clnt_rsp_string(r->prl_msg, r->prl_len, &e->mc_class_name);
        if constexpr (K != ImcReadKind::enumerate)
            imc_free_clnt_rsp_attrs(r->prl_msg, r->prl_len, &e->mc_attrs, e->mc_attr_count);
    }
    imc_free_clnt_rsp_msgs(b);
    if (bad || n != b->crb_rsp_cnt) return imc_set_error(IMC_SRC, IMC_EBADRSP);
    return 0;
}

template <ImcReadKind K>
int bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    using T = typename Rsp<K>::type;
    b->crb_free_rtn = free_clnt_rsp<K>;
    uint32_t n = 0;
    for (imc_pmsg_rsp_t* r = imc_clnt_rsp_next_msg(b, nullptr); r;
         r = imc_clnt_rsp_next_msg(b, r), ++n) {
        const uint8_t* m = r->prl_msg;
        const uint32_t len = r->prl_len;
        if (n >= b->crb_rsp_cnt || !fits(K, m, len)) return imc_set_error(IMC_SRC, IMC_ESEVERE);
        auto* e = static_cast<T*>(imc_clnt_rsp_elem(b, sizeof(T), n));
        if (int rc = imc_bld_clnt_rsp_error(conv, m, len, m + 32, &e->mc_error)) return rc;
        if constexpr (K != ImcReadKind::query)
            if (int rc = imc_bld_clnt_rsp_string(conv, m, len, imc_rd32(m + 76), &e->mc_class_name))
                return rc;
        if constexpr (K == ImcReadKind::enumerate) {
            e->mc_rsrc_handle_count = imc_rd32(m + 80);
            e->mc_rsrc_handles =
                e->mc_rsrc_handle_count == 0
                    ? nullptr
                    : reinterpret_cast<qv_resource_handle_t*>(const_cast<uint8_t*>(m + 84));
        } else {
            if constexpr (K == ImcReadKind::query) std::memcpy(&e->mc_rsrc_hndl, m + 56, 20);
            if (int rc = imc_bld_clnt_rsp_attrs(conv, m, len, m + 88, imc_rd32(m + 84),
                                                &e->mc_attrs, &e->mc_attr_count))
                return rc;
        }
        if (imc_tl(IMC_TC_PROTOTORSP, 1)) imc_trace_built_element(m, e);
        if (imc_tl(IMC_TC_RESPONSES, 1)) trace_element<K>(e);
    }
    if (n != b->crb_rsp_cnt) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    return 0;
}

}  // namespace

int imc_build_read_cmd(cu_iconv_t* conv, const imc_read_cmd_t& d, uint8_t** out) {
    *out = nullptr;
    if (d.rc_has_names && d.rc_name_cnt > kMaxNames) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    return imc_build_pcmd_retry(conv, out, [&](uint16_t mult, uint8_t** cmd, bool* retry) {
        return build_once(conv, d, mult, cmd, retry);
    });
}

/* ---- the create routines ------------------------------------------------------------------ */

namespace {

uint32_t query_fixed(uint32_t count) { return 60 + 4 * (count > 1 ? count : 1); }

}  // namespace

int imc_enumerate_resources_create_pcmd(cu_iconv_t* conv, const char* class_name,
                                        const char* selection, uint8_t** cmd) {
    imc_read_cmd_t d{};
    d.rc_code = IMC_CODE_ENUMERATE;
    d.rc_fixed = 40;
    d.rc_class = class_name;
    d.rc_class_off = true;
    d.rc_selection = selection;
    d.rc_selection_off = true;
    return imc_build_read_cmd(conv, d, cmd);
}

int imc_query_select_create_pcmd(cu_iconv_t* conv, int kind, const char* class_name,
                                 const char* selection, const char* const* names, uint32_t count,
                                 uint8_t** cmd) {
    *cmd = nullptr;
    if (kind != 0 && kind != 1) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (count > kMaxNames) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    imc_read_cmd_t d{};
    d.rc_code = kind == 0 ? IMC_CODE_QUERY_P_SELECT : IMC_CODE_QUERY_D_SELECT;
    d.rc_fixed = query_fixed(count);
    d.rc_class = class_name;
    d.rc_class_off = true;
    d.rc_selection = selection;
    d.rc_selection_off = true;
    d.rc_has_names = true;
    d.rc_names = names;
    d.rc_name_cnt = count;
    return imc_build_read_cmd(conv, d, cmd);
}

int imc_query_handle_create_pcmd(cu_iconv_t* conv, int kind, qv_resource_handle_t handle,
                                 const char* const* names, uint32_t count, uint8_t** cmd) {
    *cmd = nullptr;
    if (kind != 0 && kind != 1) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (count > kMaxNames) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    imc_read_cmd_t d{};
    d.rc_code = kind == 0 ? IMC_CODE_QUERY_P_HANDLE : IMC_CODE_QUERY_D_HANDLE;
    d.rc_fixed = query_fixed(count);
    d.rc_handle = &handle;
    d.rc_has_names = true;
    d.rc_names = names;
    d.rc_name_cnt = count;
    return imc_build_read_cmd(conv, d, cmd);
}

int imc_class_query_create_pcmd(cu_iconv_t* conv, int kind, const char* class_name,
                                const char* const* names, uint32_t count, uint8_t** cmd) {
    *cmd = nullptr;
    if (kind != 0 && kind != 1) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (count > kMaxNames) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    imc_read_cmd_t d{};
    d.rc_code = kind == 0 ? IMC_CODE_CLASS_QUERY_P : IMC_CODE_CLASS_QUERY_D;
    d.rc_fixed = query_fixed(count);
    d.rc_class = class_name;
    d.rc_class_off = true;
    d.rc_has_names = true;
    d.rc_names = names;
    d.rc_name_cnt = count;
    return imc_build_read_cmd(conv, d, cmd);
}

/* ---- the builders ------------------------------------------------------------------------- */

int imc_enumerate_resources_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return bld_clnt_rsp<ImcReadKind::enumerate>(conv, b);
}
int imc_query_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return bld_clnt_rsp<ImcReadKind::query>(conv, b);
}
int imc_class_query_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return bld_clnt_rsp<ImcReadKind::class_query>(conv, b);
}
int imc_enumerate_resources_free_clnt_rsp(imc_clnt_rsp_blk_t* b) {
    return free_clnt_rsp<ImcReadKind::enumerate>(b);
}
int imc_query_free_clnt_rsp(imc_clnt_rsp_blk_t* b) { return free_clnt_rsp<ImcReadKind::query>(b); }
int imc_class_query_free_clnt_rsp(imc_clnt_rsp_blk_t* b) {
    return free_clnt_rsp<ImcReadKind::class_query>(b);
}
