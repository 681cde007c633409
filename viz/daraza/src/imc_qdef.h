/*
 * The definition query modules: command codes, create routines, the
 * builders of definition records and the module routines the entry table
 * names.
 */
#ifndef RESCLIENT_IMC_QDEF_H
#define RESCLIENT_IMC_QDEF_H

#include <cstdint>

#include "imc_cmd.h"

enum : uint32_t {
    IMC_CODE_QDEF_RSRC_CLASS = 0x10u,
    IMC_CODE_QDEF_PATTR = 0x11u,
    IMC_CODE_QDEF_DATTR = 0x12u,
    IMC_CODE_QDEF_SD = 0x14u,
    IMC_CODE_QDEF_VALID_VALUES = 0x15u,
    IMC_CODE_QDEF_ACTIONS = 0x16u
};

IMC_API int imc_qdef_resource_class_create_pcmd(cu_iconv_t* conv, uint32_t options,
                                                const char* class_name, uint8_t** cmd);
/* The members with a name list (codes 0x11, 0x12, 0x14, 0x15, 0x16). */
IMC_API int imc_qdef_names_create_pcmd(cu_iconv_t* conv, uint32_t code, uint32_t options,
                                       const char* class_name, uint32_t selector,
                                       const char* const* names, uint32_t count, uint8_t** cmd);

IMC_API int imc_qdef_resource_class_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_qdef_p_attribute_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_qdef_d_attribute_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_qdef_sd_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_qdef_valid_values_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_qdef_actions_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);

/* Definition records of a response, built into client arrays of their own. */
IMC_API int imc_bld_clnt_rsp_def_sd_elems(cu_iconv_t* conv, const uint8_t* msg, uint32_t msg_len,
                                          const uint8_t* first, uint32_t count,
                                          mc_sd_element_t** out, uint32_t* out_count);
IMC_API void imc_free_clnt_rsp_def_sd_elems(const uint8_t* msg, uint32_t msg_len,
                                            mc_sd_element_t** elems, uint32_t count);
/* data_type: the definition's (structured data: each entry's element type). */
IMC_API int imc_bld_clnt_rsp_valid_values(cu_iconv_t* conv, const uint8_t* msg, uint32_t msg_len,
                                          const uint8_t* first, uint32_t count, uint32_t data_type,
                                          mc_valid_value_t** out, uint32_t* out_count);
IMC_API void imc_free_clnt_rsp_valid_values(const uint8_t* msg, uint32_t msg_len,
                                            uint32_t data_type, mc_valid_value_t** values,
                                            uint32_t count);
IMC_API int imc_bld_clnt_rsp_def_actions(cu_iconv_t* conv, const uint8_t* msg, uint32_t msg_len,
                                         const uint8_t* first, uint32_t count, mc_action_t** out,
                                         uint32_t* out_count);
IMC_API void imc_free_clnt_rsp_def_actions(const uint8_t* msg, uint32_t msg_len,
                                           mc_action_t** actions, uint32_t count);

#endif /* RESCLIENT_IMC_QDEF_H */
