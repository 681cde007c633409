/*
 * The entry points the interface keeps but this library does not serve:
 * one row per family, four variants each (_bp, _ap, _bc, _ac of version 1).
 * Each returns 2610-633 "%1$s() is not a supported routine." at once; the
 * insert is the variant's name without "_1" (BASE) or, for the first
 * versions of online, offline and reset, the full name (FULL).  Nothing is
 * checked, written or sent; families with trace ids (0: none) trace their
 * entry and exit in category "API".
 *
 * Columns: family, client structure, callback type, count pointer in the p
 * forms (COUNT or ONE), insert, first trace ids of bp, ap, bc and ac,
 * (parameters after the variant's words), (their names).
 */
#ifndef RESCLIENT_IMC_STUB_TABLE_H
#define RESCLIENT_IMC_STUB_TABLE_H

#define IMC_STUB_TABLE(ROW)                                                                        \
    ROW(qdef_sbs, mc_qdef_sbs_rsp_t, mc_qdef_sbs_cb_t, COUNT, BASE, 269, 273, 277, 281,            \
        (mc_qdef_opts_t options, const qv_char_t* class_name, qv_uint32_t word,                    \
         qv_char_t** attr_names, qv_uint32_t attr_count),                                          \
        (options, class_name, word, attr_names, attr_count))                                       \
    ROW(qdef_err_inject, mc_qdef_err_inject_rsp_t, mc_qdef_err_inject_cb_t, COUNT, BASE, 333, 337, \
        341, 345, (mc_qdef_opts_t options, const qv_char_t* class_name), (options, class_name))    \
    ROW(qdef_dependencies, mc_qdef_rsrc_deps_rsp_t, mc_qdef_rsrc_deps_cb_t, COUNT, BASE, 349, 353, \
        357, 361, (const qv_char_t* class_name), (class_name))                                     \
    ROW(do_integrity_check, mc_integrity_chk_rsp_t, mc_integrity_chk_cb_t, COUNT, BASE, 413, 417,  \
        421, 425,                                                                                  \
        (mc_integrity_check_opts_t options, viz_integrity_check_type_t check_type,                 \
         const qv_char_t* class_name),                                                             \
        (options, check_type, class_name))                                                         \
    ROW(online, mc_rsrc_hndl_rsp_t, mc_online_cb_t, ONE, FULL, 509, 513, 517, 521,                 \
        (qv_resource_handle_t resource, qv_uint32_t word, const qv_structured_data_t* data),       \
        (resource, word, data))                                                                    \
    ROW(offline, mc_rsrc_hndl_rsp_t, mc_offline_cb_t, ONE, FULL, 525, 529, 533, 537,               \
        (qv_resource_handle_t resource, const qv_structured_data_t* data), (resource, data))       \
    ROW(reset, mc_rsrc_hndl_rsp_t, mc_reset_cb_t, ONE, FULL, 541, 545, 549, 553,                   \
        (qv_resource_handle_t resource, const qv_structured_data_t* data), (resource, data))       \
    ROW(enum_constraints, mc_constraint_rsp_t, mc_enum_constraints_cb_t, ONE, BASE, 0, 0, 0, 0,    \
        (qv_resource_handle_t resource), (resource))                                               \
    ROW(define_constraint, mc_rsrc_hndl_rsp_t, mc_define_constraint_cb_t, ONE, BASE, 0, 0, 0, 0,   \
        (qv_resource_handle_t resource, const viz_constraint_t* constraint),                       \
        (resource, constraint))                                                                    \
    ROW(undefine_constraint, mc_rsrc_hndl_rsp_t, mc_undefine_constraint_cb_t, ONE, BASE, 0, 0, 0,  \
        0, (qv_resource_handle_t resource, qv_uint32_t word), (resource, word))                    \
    ROW(constraint_advisory, mc_rsrc_hndl_rsp_t, mc_advisory_cb_t, ONE, BASE, 0, 0, 0, 0,          \
        (qv_resource_handle_t resource, const void* advisory, qv_uint32_t count),                  \
        (resource, advisory, count))                                                               \
    ROW(get_control_log, mc_control_log_rsp_t, mc_get_control_log_cb_t, ONE, BASE, 573, 577, 581,  \
        585, (qv_resource_handle_t resource), (resource))                                          \
    ROW(inject_error, mc_rsrc_hndl_rsp_t, mc_inject_error_cb_t, ONE, BASE, 0, 0, 0, 0,             \
        (qv_resource_handle_t resource, const qv_char_t* error_name,                               \
         const qv_structured_data_t* data),                                                        \
        (resource, error_name, data))

#endif /* RESCLIENT_IMC_STUB_TABLE_H */
