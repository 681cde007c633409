/*
 * The entry table of the client API's commands: one row per command family
 * (see IMC_DEFINE_CMD_ROW in imc_entry.h for the columns).  The four entry
 * variants of each row and their trace records are made from it by
 * mc_cmd_entries.cpp; a command module supplies only its create routine,
 * its builder and its free routine (declared in the header the row names).
 *
 * Columns: name, client structure, callback type, delivery (PTR: array and
 * count, SINGLE: one response), command code, offset of the resource handle
 * callbacks are ordered by (56, or 0), target type and offsets in an ordered
 * group, first trace ids of bp, ap, bc and ac, first callback trace id,
 * builder, (parameters), (arguments), create call, argument tracers.
 */
#ifndef RESCLIENT_IMC_CMD_TABLE_H
#define RESCLIENT_IMC_CMD_TABLE_H

#include "imc_query.h"

#define IMC_CMD_TABLE_READ(ROW)                                                                   \
    ROW(enumerate_resources, mc_enumerate_rsp_t, mc_enumerate_cb_t, PTR, IMC_CODE_ENUMERATE, 56,  \
        IMC_TARGETS_NONE, 0, 0, 109, 113, 117, 121, 601, imc_enumerate_resources_bld_clnt_rsp,    \
        (const qv_char_t* class_name, const qv_char_t* selection), (class_name, selection),       \
        imc_enumerate_resources_create_pcmd(conv_, class_name, selection, cmd_),                  \
        imc_trace_selection(class_name, selection))                                               \
    ROW(query_p_select, mc_query_rsp_t, mc_query_cb_t, PTR, IMC_CODE_QUERY_P_SELECT, 56,          \
        IMC_TARGETS_CLASS_SELECT, 32, 36, 125, 129, 133, 137, 604, imc_query_bld_clnt_rsp,        \
        (const qv_char_t* class_name, const qv_char_t* selection, qv_char_t** attr_names,         \
         qv_uint32_t attr_count),                                                                 \
        (class_name, selection, attr_names, attr_count),                                          \
        imc_query_select_create_pcmd(conv_, 0, class_name, selection, attr_names, attr_count,     \
                                     cmd_),                                                       \
        (imc_trace_selection(class_name, selection),                                              \
         imc_trace_return_attrs(attr_names, attr_count)))                                         \
    ROW(query_d_select, mc_query_rsp_t, mc_query_cb_t, PTR, IMC_CODE_QUERY_D_SELECT, 56,          \
        IMC_TARGETS_NONE, 0, 0, 141, 145, 149, 153, 604, imc_query_bld_clnt_rsp,                  \
        (const qv_char_t* class_name, const qv_char_t* selection, qv_char_t** attr_names,         \
         qv_uint32_t attr_count),                                                                 \
        (class_name, selection, attr_names, attr_count),                                          \
        imc_query_select_create_pcmd(conv_, 1, class_name, selection, attr_names, attr_count,     \
                                     cmd_),                                                       \
        (imc_trace_selection(class_name, selection),                                              \
         imc_trace_return_attrs(attr_names, attr_count)))                                         \
    ROW(query_p_handle, mc_query_rsp_t, mc_query_cb_t, SINGLE, IMC_CODE_QUERY_P_HANDLE, 56,       \
        IMC_TARGETS_RSRC_HNDL, 32, 0, 157, 161, 165, 169, 604, imc_query_bld_clnt_rsp,            \
        (qv_resource_handle_t resource, qv_char_t * *attr_names, qv_uint32_t attr_count),         \
        (resource, attr_names, attr_count),                                                       \
        imc_query_handle_create_pcmd(conv_, 0, resource, attr_names, attr_count, cmd_),           \
        imc_trace_return_attrs(attr_names, attr_count))                                           \
    ROW(query_d_handle, mc_query_rsp_t, mc_query_cb_t, SINGLE, IMC_CODE_QUERY_D_HANDLE, 56,       \
        IMC_TARGETS_NONE, 0, 0, 173, 177, 181, 185, 604, imc_query_bld_clnt_rsp,                  \
        (qv_resource_handle_t resource, qv_char_t * *attr_names, qv_uint32_t attr_count),         \
        (resource, attr_names, attr_count),                                                       \
        imc_query_handle_create_pcmd(conv_, 1, resource, attr_names, attr_count, cmd_),           \
        imc_trace_return_attrs(attr_names, attr_count))                                           \
    ROW(class_query_p, mc_class_query_rsp_t, mc_class_query_cb_t, SINGLE, IMC_CODE_CLASS_QUERY_P, \
        56, IMC_TARGETS_NONE, 0, 0, 189, 193, 197, 201, 607, imc_class_query_bld_clnt_rsp,        \
        (const qv_char_t* class_name, qv_char_t** attr_names, qv_uint32_t attr_count),            \
        (class_name, attr_names, attr_count),                                                     \
        imc_class_query_create_pcmd(conv_, 0, class_name, attr_names, attr_count, cmd_),          \
        (imc_trace_class(class_name), imc_trace_return_attrs(attr_names, attr_count)))            \
    ROW(class_query_d, mc_class_query_rsp_t, mc_class_query_cb_t, SINGLE, IMC_CODE_CLASS_QUERY_D, \
        56, IMC_TARGETS_NONE, 0, 0, 205, 209, 213, 217, 607, imc_class_query_bld_clnt_rsp,        \
        (const qv_char_t* class_name, qv_char_t** attr_names, qv_uint32_t attr_count),            \
        (class_name, attr_names, attr_count),                                                     \
        imc_class_query_create_pcmd(conv_, 1, class_name, attr_names, attr_count, cmd_),          \
        (imc_trace_class(class_name), imc_trace_return_attrs(attr_names, attr_count)))

#define IMC_CMD_TABLE(ROW) IMC_CMD_TABLE_READ(ROW)

#endif /* RESCLIENT_IMC_CMD_TABLE_H */
