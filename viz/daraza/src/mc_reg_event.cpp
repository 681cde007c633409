/*
 * Event registration, unregistration and query-event commands and the
 * client structures of their answers and of event notifications.
 */
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "imc_change.h"
#include "imc_event.h"

/* ---- create routines ------------------------------------------------------------------------ */

namespace {

/* The three registration forms: `texts` go first (the class name and the
 * selection string, as the form has them), then the attribute names (count
 * at 64, offsets from 68), then the two expressions (56, 60); the options
 * at 52. */
int reg_create(cu_iconv_t* conv, uint32_t code, uint32_t options,
               const qv_resource_handle_t* handle,
               std::initializer_list<imc_value_cmd_t::text_t> texts, const char* const* names,
               uint32_t count, const char* expr, const char* rearm, uint8_t** cmd) {
    *cmd = nullptr;
    if (count > 0x3FFFFFEEu) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    if (!names && count != 0) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    imc_value_cmd_t d;
    d.vc_code = code;
    d.vc_fixed = 68 + 4 * (count > 1 ? count : 1);
    d.vc_handle = handle;
    d.vc_words[0] = {52, options};
    d.vc_word_cnt = 1;
    for (const auto& t : texts) d.vc_texts[d.vc_text_cnt++] = t;
    d.vc_nodes = names;
    d.vc_node_cnt = count;
    d.vc_node_at = 68;
    d.vc_node_count_at = 64;
    d.vc_nodes_before = d.vc_text_cnt;
    d.vc_texts[d.vc_text_cnt++] = {expr, 56};
    d.vc_texts[d.vc_text_cnt++] = {rearm, 60};
    return imc_build_value_cmd(conv, d, cmd);
}

int id_create(uint32_t code, uint32_t reg_id, uint8_t** cmd) {
    if (int rc = imc_new_pcmd(32, code, cmd)) return rc;
    imc_wr32(*cmd + 16, reg_id);
    return 0;
}

}  // namespace

int imc_reg_event_select_create_pcmd(cu_iconv_t* conv, uint32_t options, const char* class_name,
                                     const char* selection, const char* const* names,
                                     uint32_t count, const char* expr, const char* rearm,
                                     uint8_t** cmd) {
    return reg_create(conv, IMC_CODE_REG_SELECT, options, nullptr,
                      {{class_name, 32}, {selection, 36}}, names, count, expr, rearm, cmd);
}

int imc_reg_event_handle_create_pcmd(cu_iconv_t* conv, uint32_t options,
                                     qv_resource_handle_t handle, const char* const* names,
                                     uint32_t count, const char* expr, const char* rearm,
                                     uint8_t** cmd) {
    return reg_create(conv, IMC_CODE_REG_HANDLE, options, &handle, {}, names, count, expr, rearm,
                      cmd);
}

int imc_reg_class_event_create_pcmd(cu_iconv_t* conv, uint32_t options, const char* class_name,
                                    const char* const* names, uint32_t count, const char* expr,
                                    const char* rearm, uint8_t** cmd) {
    return reg_create(conv, IMC_CODE_REG_CLASS, options, nullptr, {{class_name, 32}}, names, count,
                      expr, rearm, cmd);
}

int imc_unreg_event_create_ipcmd(uint32_t reg_id, uint8_t** cmd) {
    return id_create(IMC_CODE_UNREG_EVENT, reg_id, cmd);
}

int imc_unreg_event_create_pcmd(uint32_t reg_id, uint8_t** cmd) {
    const int rc = imc_unreg_event_create_ipcmd(reg_id, cmd);
    if (rc == 0 && imc_tl(IMC_TC_APITOPROTO, 1)) imc_trace_built_cmd(*cmd);
    return rc;
}

int imc_query_event_create_pcmd(uint32_t reg_id, uint8_t** cmd) {
    const int rc = id_create(IMC_CODE_QUERY_EVENT, reg_id, cmd);
    if (rc == 0 && imc_tl(IMC_TC_APITOPROTO, 1)) imc_trace_built_cmd(*cmd);
    return rc;
}

/* ---- answers and notifications ----------------------------------------------------------------
 */

namespace {

template <class T>
struct Ev;

template <class T>
struct IdAnswer {
    static constexpr uint32_t min = 56;
    static int bld(cu_iconv_t*, const uint8_t* m, uint32_t, T* e) {
        e->mc_registration_id = reinterpret_cast<mc_registration_id_t>(uintptr_t(imc_rd32(m + 16)));
        return 0;
    }
    static void free(const uint8_t*, uint32_t, T*) {}
};
template <>
struct Ev<mc_reg_rsp_t> : IdAnswer<mc_reg_rsp_t> {
    static void trace(const mc_reg_rsp_t* e) { imc_trace_mc_reg_rsp_t(e); }
};
template <>
struct Ev<mc_unreg_rsp_t> : IdAnswer<mc_unreg_rsp_t> {
    static void trace(const mc_unreg_rsp_t* e) { imc_trace_mc_unreg_rsp_t(e); }
};
template <>
struct Ev<mc_query_event_rsp_t> : IdAnswer<mc_query_event_rsp_t> {
    static constexpr uint32_t min = 64;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, mc_query_event_rsp_t* e) {
        e->mc_event_count = imc_rd32(m + 56);
        return IdAnswer::bld(conv, m, len, e);
    }
    static void trace(const mc_query_event_rsp_t* e) { imc_trace_mc_query_event_rsp_t(e); }
};

/* What every notification shares: its code among the two of its kind, the
 * flags, the time (all 64 bits of the seconds: the low half alone would
 * break in 2038), the attributes. */
template <class T>
int event_common(cu_iconv_t* conv, const uint8_t* m, uint32_t len, T* e, bool class_event) {
    const uint32_t code = imc_rd32(m + 4);
    const uint64_t n = imc_rd32(m + 100);
    const bool ok = class_event
                        ? (code == IMC_CODE_EVENT_CLASS || code == IMC_CODE_EVENT_CLASS_NODE)
                        : (code == IMC_CODE_EVENT_RSRC || code == IMC_CODE_EVENT_RSRC_NODE);
    if (!ok || 104 + 24 * n > len) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    uint32_t flags = imc_rd32(m + 56);
    if constexpr (sizeof(T) == sizeof(mc_event_1_t))
        if (code == IMC_CODE_EVENT_RSRC_NODE) flags &= 0x3F;
    e->mc_event_flags = mc_event_flags_t(flags);
    uint64_t sec;
    std::memcpy(&sec, m + 88, 8);
    e->mc_timestamp.tv_sec = time_t(sec);
    e->mc_timestamp.tv_usec = suseconds_t(imc_rd32(m + 96));
    return imc_bld_clnt_rsp_attrs(conv, m, len, m + 104, uint32_t(n), &e->mc_attrs,
                                  &e->mc_attr_count);
}

template <class T>
struct EventOf {
    static constexpr uint32_t min = 104;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, T* e) {
        if (int rc = event_common(conv, m, len, e, false)) return rc;
        std::memcpy(&e->mc_rsrc_hndl, m + 60, 20);
        if constexpr (sizeof(T) == sizeof(mc_event_2_t))
            if (imc_rd32(m + 4) == IMC_CODE_EVENT_RSRC_NODE)
                return imc_bld_clnt_rsp_string(conv, m, len, imc_rd32(m + 84), &e->mc_node_name);
        return 0;
    }
    static void free(const uint8_t* m, uint32_t len, T* e) {
        imc_free_clnt_rsp_attrs(m, len, &e->mc_attrs, e->mc_attr_count);
        if constexpr (sizeof(T) == sizeof(mc_event_2_t))
            imc_free_clnt_rsp_string(m, len, &e->mc_node_name);
    }
};
template <>
struct Ev<mc_event_1_t> : EventOf<mc_event_1_t> {
    static void trace(const mc_event_1_t* e) { imc_trace_mc_event_1_t(e); }
};
template <>
struct Ev<mc_event_2_t> : EventOf<mc_event_2_t> {
    static void trace(const mc_event_2_t* e) { imc_trace_mc_event_2_t(e); }
};
template <>
struct Ev<mc_class_event_t> {
    static constexpr uint32_t min = 104;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, mc_class_event_t* e) {
        if (int rc = event_common(conv, m, len, e, true)) return rc;
        return imc_bld_clnt_rsp_string(conv, m, len, imc_rd32(m + 80), &e->mc_class_name);
    }
    static void free(const uint8_t* m, uint32_t len, mc_class_event_t* e) {
        imc_free_clnt_rsp_attrs(m, len, &e->mc_attrs, e->mc_attr_count);
        imc_free_clnt_rsp_string(m, len, &e->mc_class_name);
    }
    static void trace(const mc_class_event_t* e) { imc_trace_mc_class_event_t(e); }
};

}  // namespace

int imc_reg_event_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Ev, mc_reg_rsp_t>::bld_rsp(conv, b);
}
int imc_unreg_event_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Ev, mc_unreg_rsp_t>::bld_rsp(conv, b);
}
int imc_query_event_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Ev, mc_query_event_rsp_t>::bld_rsp(conv, b);
}
int imc_event_notification_bld_clnt_rsp_1(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Ev, mc_event_1_t>::bld_rsp(conv, b);
}
int imc_event_notification_bld_clnt_rsp_2(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Ev, mc_event_2_t>::bld_rsp(conv, b);
}
int imc_class_event_notify_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Ev, mc_class_event_t>::bld_rsp(conv, b);
}

/* ---- notification routines -------------------------------------------------------------------
 */

namespace {

/* Delivery rows of the three event structures: their builders and the
 * first of the three trace points around the callback. */
constexpr imc_cmd_row_t event_row(const char* name, uint32_t code, uint32_t code2, uint32_t size,
                                  uint32_t trace_cb, imc_bld_clnt_rsp_rtn_t* bld) {
    return {name, code, IMC_RSP_SINGLE, size, 60,    IMC_TARGETS_NONE, 0, 0, 0, 0,
            0,    0,    trace_cb,       bld,  code2, IMC_GATE_ANY};
}
constexpr imc_cmd_row_t kEvent1Row =
    event_row("mc_event_1_t", IMC_CODE_EVENT_RSRC, IMC_CODE_EVENT_RSRC_NODE,
              uint32_t(sizeof(mc_event_1_t)), 592, imc_event_notification_bld_clnt_rsp_1);
constexpr imc_cmd_row_t kEvent2Row =
    event_row("mc_event_2_t", IMC_CODE_EVENT_RSRC, IMC_CODE_EVENT_RSRC_NODE,
              uint32_t(sizeof(mc_event_2_t)), 836, imc_event_notification_bld_clnt_rsp_2);
constexpr imc_cmd_row_t kClassEventRow =
    event_row("mc_class_event_t", IMC_CODE_EVENT_CLASS, IMC_CODE_EVENT_CLASS_NODE,
              uint32_t(sizeof(mc_class_event_t)), 595, imc_class_event_notify_bld_clnt_rsp);

}  // namespace

int imc_event_notification_cb_1(cu_iconv_t* conv, mc_sess_hndl_t sess, imc_clnt_rsp_blk_t* blk,
                                void* cb, void* arg) {
    return imc_row_rsp_cb(&kEvent1Row, conv, sess, blk, cb, arg);
}
int imc_event_notification_cb_2(cu_iconv_t* conv, mc_sess_hndl_t sess, imc_clnt_rsp_blk_t* blk,
                                void* cb, void* arg) {
    return imc_row_rsp_cb(&kEvent2Row, conv, sess, blk, cb, arg);
}
int imc_class_event_notify_cb(cu_iconv_t* conv, mc_sess_hndl_t sess, imc_clnt_rsp_blk_t* blk,
                              void* cb, void* arg) {
    return imc_row_rsp_cb(&kClassEventRow, conv, sess, blk, cb, arg);
}
