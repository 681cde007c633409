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

#include "imc_change.h"
#include "imc_event.h"
#include "imc_qdef.h"
#include "imc_query.h"

/* Expands the macro passed as ROW once for each read command, with 19 columns per row. The
   parameter list, the argument list and any group of several tracers stand in parentheses, because
   a bare comma would split them into extra columns. The create and tracer columns are expressions
   pasted into the expansion, so conv_, cmd_ and the row's parameter names must be in scope there.
   The p and d forms of a query share a create routine, told apart by 0 or 1, as well as builder
   and callback id. Trace ids step by four: 109, 113, 117, 121, then 125 starts the next row. */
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

/* Versioned rows (IMC_DEFINE_CMD_ROW_V): name, version suffix, gate,
 * second command code, then the columns above. */
#define IMC_CMD_TABLE_CHANGE(ROW)                                                                  \
    ROW(validate_rsrc_hndl, 1, IMC_GATE_ANY, 0, mc_rsrc_hndl_rsp_t, mc_val_rsrc_hndl_cb_t, PTR,    \
        IMC_CODE_VALIDATE, 0, IMC_TARGETS_NONE, 0, 0, 557, 561, 565, 569, 637,                     \
        imc_rsrc_hndl_bld_clnt_rsp, (const qv_resource_handle_t* handles, qv_uint32_t count),      \
        (handles, count), imc_validate_rsrc_hndl_create_pcmd(handles, count, cmd_),                \
        imc_trace_rsrc_hndl_array(handles, count))                                                 \
    ROW(define_resource, 1, IMC_GATE_ANY, 0, mc_define_rsrc_rsp_t, mc_def_rsrc_cb_t, SINGLE,       \
        IMC_CODE_DEFINE, 56, IMC_TARGETS_NONE, 0, 0, 365, 369, 373, 377, 640,                      \
        imc_define_resource_bld_clnt_rsp,                                                          \
        (const qv_char_t* class_name, const mc_attribute_t* attrs, qv_uint32_t attr_count,         \
         const qv_structured_data_t* args),                                                        \
        (class_name, attrs, attr_count, args),                                                     \
        imc_define_resource_create_pcmd(conv_, class_name, attrs, attr_count, args, cmd_),         \
        (imc_trace_class(class_name), imc_trace_mc_attribute_t_array(attrs, attr_count),           \
         imc_trace_qv_structured_data_t(args)))                                                    \
    ROW(undefine_resource, 1, IMC_GATE_ANY, 0, mc_undefine_rsrc_rsp_t, mc_undef_rsrc_cb_t, SINGLE, \
        IMC_CODE_UNDEFINE, 56, IMC_TARGETS_NONE, 0, 0, 381, 385, 389, 393, 643,                    \
        imc_undefine_resource_bld_clnt_rsp,                                                        \
        (qv_resource_handle_t resource, const qv_structured_data_t* args), (resource, args),       \
        imc_undefine_resource_create_pcmd(conv_, resource, args, cmd_),                            \
        imc_trace_qv_structured_data_t(args))                                                      \
    ROW(refresh_config, 1, IMC_GATE_ANY, 0, mc_class_name_rsp_t, mc_refresh_cfg_cb_t, PTR,         \
        IMC_CODE_REFRESH, 56, IMC_TARGETS_NONE, 0, 0, 397, 401, 405, 409, 646,                     \
        imc_refresh_config_bld_clnt_rsp, (const qv_char_t* class_name), (class_name),              \
        imc_refresh_config_create_pcmd(conv_, class_name, cmd_), imc_trace_class(class_name))      \
    ROW(set_select, 1, IMC_GATE_ANY, 0, mc_set_rsp_t, mc_set_cb_t, PTR, IMC_CODE_SET_SELECT, 56,   \
        IMC_TARGETS_CLASS_SELECT, 32, 36, 429, 433, 437, 441, 652, imc_set_bld_clnt_rsp,           \
        (const qv_char_t* class_name, const qv_char_t* selection, const mc_attribute_t* attrs,     \
         qv_uint32_t attr_count),                                                                  \
        (class_name, selection, attrs, attr_count),                                                \
        imc_set_select_create_pcmd(conv_, class_name, selection, attrs, attr_count, cmd_),         \
        (imc_trace_selection(class_name, selection),                                               \
         imc_trace_mc_attribute_t_array(attrs, attr_count)))                                       \
    ROW(set_handle, 1, IMC_GATE_ANY, 0, mc_set_rsp_t, mc_set_cb_t, SINGLE, IMC_CODE_SET_HANDLE,    \
        56, IMC_TARGETS_RSRC_HNDL, 32, 0, 445, 449, 453, 457, 652, imc_set_bld_clnt_rsp,           \
        (qv_resource_handle_t resource, const mc_attribute_t* attrs, qv_uint32_t attr_count),      \
        (resource, attrs, attr_count),                                                             \
        imc_set_handle_create_pcmd(conv_, resource, attrs, attr_count, cmd_),                      \
        imc_trace_mc_attribute_t_array(attrs, attr_count))                                         \
    ROW(class_set, 1, IMC_GATE_ANY, 0, mc_class_set_rsp_t, mc_class_set_cb_t, SINGLE,              \
        IMC_CODE_CLASS_SET, 56, IMC_TARGETS_NONE, 0, 0, 461, 465, 469, 473, 655,                   \
        imc_class_set_bld_clnt_rsp,                                                                \
        (const qv_char_t* class_name, const mc_attribute_t* attrs, qv_uint32_t attr_count),        \
        (class_name, attrs, attr_count),                                                           \
        imc_class_set_create_pcmd(conv_, class_name, attrs, attr_count, cmd_),                     \
        (imc_trace_class(class_name), imc_trace_mc_attribute_t_array(attrs, attr_count)))          \
    ROW(invoke_action, 1, IMC_GATE_ANY, IMC_CODE_ACTION_16, mc_action_rsp_t, mc_action_cb_t, PTR,  \
        IMC_CODE_ACTION, 56, IMC_TARGETS_RSRC_HNDL, 32, 0, 477, 481, 485, 489, 658,                \
        imc_invoke_action_bld_clnt_rsp,                                                            \
        (qv_resource_handle_t resource, const qv_char_t* action,                                   \
         const qv_structured_data_t* input),                                                       \
        (resource, action, input),                                                                 \
        imc_invoke_action_create_pcmd(conv_, pver_, resource, action, input, cmd_),                \
        (imc_trace_action(action), imc_trace_qv_structured_data_t(input)))                         \
    ROW(invoke_class_action, 1, IMC_GATE_API1, IMC_CODE_CLASS_ACTION_16, mc_class_action_rsp_1_t,  \
        mc_class_action_cb_t, PTR, IMC_CODE_CLASS_ACTION, 56, IMC_TARGETS_NONE, 0, 0, 493, 497,    \
        501, 505, 661, imc_invoke_class_action_bld_clnt_rsp_V1,                                    \
        (const qv_char_t* class_name, const qv_char_t* action, const qv_structured_data_t* input), \
        (class_name, action, input),                                                               \
        imc_invoke_class_action_create_pcmd(conv_, pver_, class_name, action, nullptr, 0, input,   \
                                            cmd_),                                                 \
        (imc_trace_class(class_name), imc_trace_action(action),                                    \
         imc_trace_qv_structured_data_t(input)))                                                   \
    ROW(invoke_class_action, 2, IMC_GATE_API2, IMC_CODE_CLASS_ACTION_16, mc_class_action_rsp_2_t,  \
        mc_class_action_cb_2_t, PTR, IMC_CODE_CLASS_ACTION, 56, IMC_TARGETS_NONE, 0, 0, 910, 914,  \
        918, 922, 931, imc_invoke_class_action_bld_clnt_rsp_V2,                                    \
        (const qv_char_t* class_name, const qv_char_t* action, qv_char_t** nodes,                  \
         qv_uint32_t node_count, const qv_structured_data_t* input),                               \
        (class_name, action, nodes, node_count, input),                                            \
        (pver_ <= 16 && node_count != 0)                                                           \
            ? imc_set_error(IMC_SRC, IMC_EPVER_AS_CALLED, name_, 16)                               \
            : imc_invoke_class_action_create_pcmd(conv_, pver_, class_name, action, nodes,         \
                                                  node_count, input, cmd_),                        \
        (imc_trace_class(class_name), imc_trace_action(action),                                    \
         imc_trace_node_names(nodes, node_count), imc_trace_qv_structured_data_t(input)))          \
    ROW(online, 2, IMC_GATE_API2_PVER17, 0, mc_rsrc_hndl_rsp_t, mc_online_cb_t, SINGLE,            \
        IMC_CODE_ONLINE, 56, IMC_TARGETS_RSRC_HNDL, 32, 0, 840, 844, 848, 852, 664,                \
        imc_rsrc_hndl_bld_clnt_rsp,                                                                \
        (qv_resource_handle_t resource, qv_char_t * *nodes, qv_uint32_t node_count,                \
         const qv_structured_data_t* data),                                                        \
        (resource, nodes, node_count, data),                                                       \
        imc_online_create_pcmd(conv_, resource, nodes, node_count, data, cmd_),                    \
        (imc_trace_node_names(nodes, node_count), imc_trace_qv_structured_data_t(data)))           \
    ROW(offline, 2, IMC_GATE_API2_PVER17, 0, mc_rsrc_hndl_rsp_t, mc_offline_cb_t, SINGLE,          \
        IMC_CODE_OFFLINE, 56, IMC_TARGETS_RSRC_HNDL, 32, 0, 857, 861, 865, 869, 667,               \
        imc_rsrc_hndl_bld_clnt_rsp,                                                                \
        (mc_offline_opts_t options, qv_resource_handle_t resource,                                 \
         const qv_structured_data_t* data),                                                        \
        (options, resource, data),                                                                 \
        imc_offline_create_pcmd(conv_, imc_enum_word(options), resource, data, cmd_),              \
        (imc_trace_offline_options(imc_enum_word(options)), imc_trace_qv_structured_data_t(data))) \
    ROW(reset, 2, IMC_GATE_API2_PVER17, 0, mc_rsrc_hndl_rsp_t, mc_reset_cb_t, SINGLE,              \
        IMC_CODE_RESET, 56, IMC_TARGETS_RSRC_HNDL, 32, 0, 894, 898, 902, 906, 670,                 \
        imc_rsrc_hndl_bld_clnt_rsp,                                                                \
        (qv_resource_handle_t resource, const qv_structured_data_t* data), (resource, data),       \
        imc_reset_create_pcmd(conv_, resource, data, cmd_), imc_trace_qv_structured_data_t(data))

/* Builds one 22-column versioned row for a definition query that takes a selector and a list of
   names. The code argument is used twice, as the row's command code and as an argument of the
   shared create routine, so the two cannot drift apart. SEL may be an integer or an enumeration,
   since imc_enum_word turns either into the word the create routine gets. TRACE_NAMES is passed as
   a bare macro name and expands only here, where its arguments follow it. Do not name a C
   parameter in this body name, code, bp or ap: the preprocessor would replace it with the macro's
   argument. */
#define IMC_QDEF_ROW(ROW, name, code, rsp_t, cb_t, bp, ap, bc, ac, cbid, builder, SEL,           \
                     TRACE_NAMES)                                                                \
    ROW(name, 1, IMC_GATE_ANY, 0, rsp_t, cb_t, PTR, code, 0, IMC_TARGETS_NONE, 0, 0, bp, ap, bc, \
        ac, cbid, builder,                                                                       \
        (mc_qdef_opts_t options, const qv_char_t* class_name, SEL selector, qv_char_t** names,   \
         qv_uint32_t count),                                                                     \
        (options, class_name, selector, names, count),                                           \
        imc_qdef_names_create_pcmd(conv_, code, imc_enum_word(options), class_name,              \
                                   imc_enum_word(selector), names, count, cmd_),                 \
        (imc_trace_qdef_options(imc_enum_word(options)), imc_trace_class(class_name),            \
         TRACE_NAMES(selector, names, count)))
/* Tracer for the two attribute queries, whose selector is a plain qv_uint32_t. It takes sel only
   because IMC_QDEF_ROW calls each tracer macro with the same three arguments; the preprocessor
   drops it, so the selector is neither evaluated nor recorded by this column, though the create
   routine still receives it. The names go to imc_trace_attr_names here, while the other three
   tracer macros use imc_trace_names. A new tracer macro must accept the same three arguments, even
   if it ignores some of them, or the row will not expand. */
#define IMC_QDEF_TRACE_ATTRS(sel, names, count) imc_trace_attr_names(names, count)
/* Tracer for qdef_sd, whose selector is an mc_sd_usage_t and is worth a record of its own. The
   comma operator runs the two calls from left to right, so the usage is recorded before the names,
   and the outer parentheses keep the pair a single expression wherever it is placed. In the
   finished row the order is therefore options, class name, usage, names, which is also the order
   of the command's parameters. The enumeration goes through imc_enum_word, the same conversion the
   create call uses, so the traced word and the word put in the command agree. */
#define IMC_QDEF_TRACE_SD(sel, names, count) \
    (imc_trace_sd_usage(imc_enum_word(sel)), imc_trace_names(names, count))
/* The counterpart for qdef_valid_values, whose selector is an mc_vv_usage_t. It has to be a
   separate macro because the usage word goes to a different tracer; pairing it with the SD row
   would still compile, since both tracers are handed the result of imc_enum_word, but would send
   the word to the wrong tracer. When adding a query, choose its SEL type and its tracer macro
   together for that reason. */
#define IMC_QDEF_TRACE_VV(sel, names, count) \
    (imc_trace_vv_usage(imc_enum_word(sel)), imc_trace_names(names, count))
/* Tracer for qdef_actions: the names are recorded as plain names, not as attribute names, and the
   numeric selector is left out as in the attribute queries. The selector still reaches
   imc_qdef_names_create_pcmd through the create column, so what this column records is not the
   full set of arguments that shape the command. */
#define IMC_QDEF_TRACE_NAMES(sel, names, count) imc_trace_names(names, count)

/* The definition queries (all deliver arrays, none is ordered by resource). */
#define IMC_CMD_TABLE_QDEF(ROW)                                                                    \
    ROW(qdef_resource_class, 1, IMC_GATE_ANY, 0, mc_qdef_rsrc_class_rsp_t,                         \
        mc_qdef_rsrc_class_cb_t, PTR, IMC_CODE_QDEF_RSRC_CLASS, 0, IMC_TARGETS_NONE, 0, 0, 221,    \
        225, 229, 233, 610, imc_qdef_resource_class_bld_clnt_rsp,                                  \
        (mc_qdef_opts_t options, const qv_char_t* class_name), (options, class_name),              \
        imc_qdef_resource_class_create_pcmd(conv_, imc_enum_word(options), class_name, cmd_),      \
        (imc_trace_qdef_options(imc_enum_word(options)), imc_trace_class(class_name)))             \
    IMC_QDEF_ROW(ROW, qdef_p_attribute, IMC_CODE_QDEF_PATTR, mc_qdef_pattr_rsp_t,                  \
                 mc_qdef_pattr_cb_t, 237, 241, 245, 249, 613, imc_qdef_p_attribute_bld_clnt_rsp,   \
                 qv_uint32_t, IMC_QDEF_TRACE_ATTRS)                                                \
    IMC_QDEF_ROW(ROW, qdef_d_attribute, IMC_CODE_QDEF_DATTR, mc_qdef_dattr_rsp_t,                  \
                 mc_qdef_dattr_cb_t, 253, 257, 261, 265, 616, imc_qdef_d_attribute_bld_clnt_rsp,   \
                 qv_uint32_t, IMC_QDEF_TRACE_ATTRS)                                                \
    IMC_QDEF_ROW(ROW, qdef_sd, IMC_CODE_QDEF_SD, mc_qdef_sd_rsp_t, mc_qdef_sd_cb_t, 285, 289, 293, \
                 297, 622, imc_qdef_sd_bld_clnt_rsp, mc_sd_usage_t, IMC_QDEF_TRACE_SD)             \
    IMC_QDEF_ROW(ROW, qdef_valid_values, IMC_CODE_QDEF_VALID_VALUES, mc_qdef_valid_vals_rsp_t,     \
                 mc_qdef_valid_vals_cb_t, 301, 305, 309, 313, 625,                                 \
                 imc_qdef_valid_values_bld_clnt_rsp, mc_vv_usage_t, IMC_QDEF_TRACE_VV)             \
    IMC_QDEF_ROW(ROW, qdef_actions, IMC_CODE_QDEF_ACTIONS, mc_qdef_actions_rsp_t,                  \
                 mc_qdef_actions_cb_t, 317, 321, 325, 329, 628, imc_qdef_actions_bld_clnt_rsp,     \
                 qv_uint32_t, IMC_QDEF_TRACE_NAMES)

/* Event registrations: the select and handle forms in both versions (they
 * differ only in the structure their events are delivered in), the class
 * form, unregistration and query event.  None has a target, so none can
 * join an ordered group. */
#define IMC_REG_ROW(ROW, name, V, code, bp, ap, bc, ac, ev_cb_t, notify, ev_t, PARAMS, ARGS,       \
                    CREATE, TRACE)                                                                 \
    ROW(name, V, IMC_GATE_ANY, 0, mc_reg_rsp_t, mc_reg_cb_t, SINGLE, code, 0, IMC_TARGETS_NONE, 0, \
        0, bp, ap, bc, ac, 589, imc_reg_event_bld_clnt_rsp,                                        \
        (mc_reg_opts_t options, IMC_STRIP PARAMS, qv_char_t * *attr_names, qv_uint32_t attr_count, \
         const qv_char_t* expr, const qv_char_t* rearm, ev_cb_t* event_cb, void* event_arg),       \
        (options, IMC_STRIP ARGS, attr_names, attr_count, expr, rearm, event_cb, event_arg),       \
        (imc_entry_espec(espec_, notify, uint32_t(sizeof(ev_t)), (void*)event_cb, event_arg),      \
         CREATE),                                                                                  \
        (imc_trace_reg_options(imc_enum_word(options)), TRACE,                                     \
         imc_trace_return_attrs(attr_names, attr_count), imc_trace_reg_expr(expr, rearm)))
/* Registers for events by class name and selection string; both versions send the same command
   code and use the same create routine. The callback type, notify routine and event structure must
   be changed as a set: IMC_REG_ROW casts event_cb to void*, so the compiler cannot catch a
   mismatch. Version 2, for example, pairs mc_event_cb_2_t with imc_event_notification_cb_2 and
   sizeof(mc_event_2_t). These go to imc_entry_espec, which runs before the create call; the comma
   operator then makes the create call's result the value of the column. The names options,
   attr_names, expr and rearm come from the parameter list IMC_REG_ROW writes. */
#define IMC_REG_SELECT_ROW(ROW, V, bp, ap, bc, ac, ev_cb_t, notify, ev_t)                      \
    IMC_REG_ROW(                                                                               \
        ROW, reg_event_select, V, IMC_CODE_REG_SELECT, bp, ap, bc, ac, ev_cb_t, notify, ev_t,  \
        (const qv_char_t* class_name, const qv_char_t* selection), (class_name, selection),    \
        imc_reg_event_select_create_pcmd(conv_, imc_enum_word(options), class_name, selection, \
                                         attr_names, attr_count, expr, rearm, cmd_),           \
        imc_trace_selection(class_name, selection))
/* Registers for events on one resource handle. The parameter and argument lists keep their
   parentheses even with a single element, because IMC_REG_ROW writes IMC_STRIP directly before
   them and needs a parenthesized list there to splice the element in after options. The resulting
   order is options, resource, attribute names and count, the two expressions, then the callback
   and its argument. The tracer is (void)0 because its slot lies in the middle of a comma
   expression: left empty, it would leave two commas side by side, which does not compile. The
   handle itself is thus not given to an argument tracer in this row. */
#define IMC_REG_HANDLE_ROW(ROW, V, bp, ap, bc, ac, ev_cb_t, notify, ev_t)                       \
    IMC_REG_ROW(ROW, reg_event_handle, V, IMC_CODE_REG_HANDLE, bp, ap, bc, ac, ev_cb_t, notify, \
                ev_t, (qv_resource_handle_t resource), (resource),                              \
                imc_reg_event_handle_create_pcmd(conv_, imc_enum_word(options), resource,       \
                                                 attr_names, attr_count, expr, rearm, cmd_),    \
                (void)0)
/* Builds a row for a command whose only argument is a registration id. Unlike IMC_REG_ROW, which
   fixes the response type, builder and callback id 589 for the registrations, it takes all three
   from the caller, since each such command has its own response. CREATE may hold commas because
   they lie inside the call's own parentheses, and it must refer to the id as reg_id, the name
   declared here. V only selects the version suffix: the gate stays IMC_GATE_ANY, so a version 2
   row made here is not restricted the way the online row is with IMC_GATE_API2_PVER17. */
#define IMC_ID_ROW(ROW, name, V, code, rsp_t, cb_t, bp, ap, bc, ac, cbid, builder, CREATE)      \
    ROW(name, V, IMC_GATE_ANY, 0, rsp_t, cb_t, SINGLE, code, 0, IMC_TARGETS_NONE, 0, 0, bp, ap, \
        bc, ac, cbid, builder, (mc_registration_id_t reg_id), (reg_id), CREATE, (void)0)

/* Lists seven event commands in the 22-column versioned layout. All five registrations share the
   response type, builder and callback id 589, so that id alone does not tell which form was
   called; the entry trace ids do. Version 1 of the select form starts at 45 and, with four groups
   spaced by four, runs up to 61, where the handle form begins, while the version 2 forms start at
   804 and 820. A new row needs ids outside these ranges and those of the other tables, or two
   commands would share record ids. The two id commands pass no conv_ to their create routines. */
#define IMC_CMD_TABLE_EVENT(ROW)                                                                  \
    IMC_REG_SELECT_ROW(ROW, 1, 45, 49, 53, 57, mc_event_cb_t, imc_event_notification_cb_1,        \
                       mc_event_1_t)                                                              \
    IMC_REG_SELECT_ROW(ROW, 2, 804, 808, 812, 816, mc_event_cb_2_t, imc_event_notification_cb_2,  \
                       mc_event_2_t)                                                              \
    IMC_REG_HANDLE_ROW(ROW, 1, 61, 65, 69, 73, mc_event_cb_t, imc_event_notification_cb_1,        \
                       mc_event_1_t)                                                              \
    IMC_REG_HANDLE_ROW(ROW, 2, 820, 824, 828, 832, mc_event_cb_2_t, imc_event_notification_cb_2,  \
                       mc_event_2_t)                                                              \
    IMC_REG_ROW(ROW, reg_class_event, 1, IMC_CODE_REG_CLASS, 77, 81, 85, 89, mc_class_event_cb_t, \
                imc_class_event_notify_cb, mc_class_event_t, (const qv_char_t* class_name),       \
                (class_name),                                                                     \
                imc_reg_class_event_create_pcmd(conv_, imc_enum_word(options), class_name,        \
                                                attr_names, attr_count, expr, rearm, cmd_),       \
                imc_trace_class(class_name))                                                      \
    IMC_ID_ROW(ROW, unreg_event, 1, IMC_CODE_UNREG_EVENT, mc_unreg_rsp_t, mc_unreg_cb_t, 93, 97,  \
               101, 105, 598, imc_unreg_event_bld_clnt_rsp,                                       \
               imc_unreg_event_create_pcmd(imc_reg_id_word(reg_id), cmd_))                        \
    IMC_ID_ROW(ROW, query_event, 2, IMC_CODE_QUERY_EVENT, mc_query_event_rsp_t,                   \
               mc_query_event_cb_t, 874, 878, 882, 886, 890, imc_query_event_bld_clnt_rsp,        \
               imc_query_event_create_pcmd(imc_reg_id_word(reg_id), cmd_))

/* Covers the seven read commands only, in spite of the general name. The change, definition and
   event tables cannot simply be appended, because their rows carry three more columns after the
   name (version, gate and second command code): a ROW macro written for 19 arguments would be
   handed 22 and fail to expand. Code that must visit every command therefore has to expand those
   three tables as well, each with a macro of the versioned layout. A new read command added to
   IMC_CMD_TABLE_READ appears here without further change, while a versioned one does not. */
#define IMC_CMD_TABLE(ROW) IMC_CMD_TABLE_READ(ROW)

#endif /* RESCLIENT_IMC_CMD_TABLE_H */
