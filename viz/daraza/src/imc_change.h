/*
 * The commands that change resources and classes or run their actions:
 * validate, define, undefine, refresh, the set commands, resource and
 * class actions, online, offline and reset.  Their command bodies share
 * one shape (a fixed part, the value-data area, then the texts), built by
 * imc_build_value_cmd from a description.
 */
#ifndef RESCLIENT_IMC_CHANGE_H
#define RESCLIENT_IMC_CHANGE_H

#include <cstdint>

#include "imc_cmd.h"

enum : uint32_t {
    IMC_CODE_VALIDATE = 0x00000019u,
    IMC_CODE_DEFINE = 0x0000001Au,
    IMC_CODE_UNDEFINE = 0x0000001Bu,
    IMC_CODE_REFRESH = 0x0000001Cu,
    IMC_CODE_SET_SELECT = 0x8800001Eu,
    IMC_CODE_SET_HANDLE = 0x8000001Fu,
    IMC_CODE_CLASS_SET = 0x04000020u,
    IMC_CODE_ACTION_16 = 0x80000021u,
    IMC_CODE_ACTION = 0x80000033u,
    IMC_CODE_CLASS_ACTION_16 = 0x04000022u,
    IMC_CODE_CLASS_ACTION = 0x04000034u,
    IMC_CODE_ONLINE = 0x80000035u,
    IMC_CODE_OFFLINE = 0x80000036u,
    IMC_CODE_RESET = 0x80000028u
};

/* One command of the common shape.  Value data: the structured-data
 * argument first (its anchor at vc_sd_slot), then the attribute values
 * (records from vc_attr_at, count at vc_attr_count_at).  Texts, back to
 * back after the value data: the attribute names, then vc_texts in order,
 * then the node names (offset words from vc_node_at, count at
 * vc_node_count_at; before vc_texts[vc_nodes_before] when that is one of
 * them).  The definition queries and the registrations send their name
 * lists as such a list. */
struct imc_value_cmd_t {
    uint32_t vc_code = 0;
    uint32_t vc_fixed = 0;
    const qv_resource_handle_t* vc_handle = nullptr; /* at 32 */
    struct word_t {
        uint32_t at, value;
    } vc_words[2] = {};
    unsigned vc_word_cnt = 0;
    const char* vc_sd_name = "data"; /* the name value errors carry */
    const qv_structured_data_t* vc_sd = nullptr;
    uint32_t vc_sd_slot = 0; /* 0: no structured-data argument */
    const mc_attribute_t* vc_attrs = nullptr;
    uint32_t vc_attr_cnt = 0;
    uint32_t vc_attr_at = 0; /* 0: no attribute records */
    uint32_t vc_attr_count_at = 0;
    struct text_t {
        const char* text;
        uint32_t at;
    } vc_texts[4] = {};
    unsigned vc_text_cnt = 0;
    const char* const* vc_nodes = nullptr;
    uint32_t vc_node_cnt = 0;
    uint32_t vc_node_at = 0; /* 0: no node list */
    uint32_t vc_node_count_at = 0;
    unsigned vc_nodes_before = ~0u; /* the node (or name) list before this text */
};

/* Sizes with the converter's current multiplier, builds, retries once at
 * the maximum multiplier when a converted text or value did not fit, and
 * shrinks the command to what it used. */
IMC_API int imc_build_value_cmd(cu_iconv_t* conv, const imc_value_cmd_t& d, uint8_t** cmd);

/* The create routines. */
IMC_API int imc_validate_rsrc_hndl_create_pcmd(const qv_resource_handle_t* handles, uint32_t count,
                                               uint8_t** cmd);
IMC_API int imc_define_resource_create_pcmd(cu_iconv_t* conv, const char* class_name,
                                            const mc_attribute_t* attrs, uint32_t count,
                                            const qv_structured_data_t* args, uint8_t** cmd);
IMC_API int imc_undefine_resource_create_pcmd(cu_iconv_t* conv, qv_resource_handle_t handle,
                                              const qv_structured_data_t* args, uint8_t** cmd);
IMC_API int imc_refresh_config_create_pcmd(cu_iconv_t* conv, const char* class_name, uint8_t** cmd);
IMC_API int imc_set_select_create_pcmd(cu_iconv_t* conv, const char* class_name,
                                       const char* selection, const mc_attribute_t* attrs,
                                       uint32_t count, uint8_t** cmd);
IMC_API int imc_set_handle_create_pcmd(cu_iconv_t* conv, qv_resource_handle_t handle,
                                       const mc_attribute_t* attrs, uint32_t count, uint8_t** cmd);
IMC_API int imc_class_set_create_pcmd(cu_iconv_t* conv, const char* class_name,
                                      const mc_attribute_t* attrs, uint32_t count, uint8_t** cmd);
IMC_API int imc_invoke_action_create_pcmd(cu_iconv_t* conv, uint32_t pver,
                                          qv_resource_handle_t handle, const char* action,
                                          const qv_structured_data_t* input, uint8_t** cmd);
/* pver 16 or below: the form without nodes (a node count other than 0 is 2610-601). */
IMC_API int imc_invoke_class_action_create_pcmd(cu_iconv_t* conv, uint32_t pver,
                                                const char* class_name, const char* action,
                                                const char* const* nodes, uint32_t node_count,
                                                const qv_structured_data_t* input, uint8_t** cmd);
IMC_API int imc_online_create_pcmd(cu_iconv_t* conv, qv_resource_handle_t handle,
                                   const char* const* nodes, uint32_t node_count,
                                   const qv_structured_data_t* arg, uint8_t** cmd);
IMC_API int imc_offline_create_pcmd(cu_iconv_t* conv, uint32_t options, qv_resource_handle_t handle,
                                    const qv_structured_data_t* arg, uint8_t** cmd);
IMC_API int imc_reset_create_pcmd(cu_iconv_t* conv, qv_resource_handle_t handle,
                                  const qv_structured_data_t* arg, uint8_t** cmd);

/* The builders (their free routines are stored in the block). */
IMC_API int imc_rsrc_hndl_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_define_resource_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_undefine_resource_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_refresh_config_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_set_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_class_set_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_invoke_action_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_invoke_class_action_bld_clnt_rsp_V1(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_invoke_class_action_bld_clnt_rsp_V2(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);

/* Error attributes and lists of structured data from a response. */
IMC_API int imc_bld_clnt_rsp_error_attrs(cu_iconv_t* conv, const uint8_t* msg, uint32_t msg_len,
                                         const uint8_t* first, uint32_t count,
                                         mc_error_attr_t** out, uint32_t* out_count);
IMC_API void imc_free_clnt_rsp_error_attrs(const uint8_t* msg, uint32_t msg_len,
                                           mc_error_attr_t** attrs, uint32_t count);
IMC_API int imc_bld_clnt_rsp_sd_pointer_array(cu_iconv_t* conv, const uint8_t* msg,
                                              uint32_t msg_len, const uint8_t* first,
                                              uint32_t count, qv_sd_ptr_t** out,
                                              uint32_t* out_count);
IMC_API void imc_free_clnt_rsp_sd_pointer_array(const uint8_t* msg, uint32_t msg_len,
                                                qv_sd_ptr_t** sds, uint32_t count);

#endif /* RESCLIENT_IMC_CHANGE_H */
