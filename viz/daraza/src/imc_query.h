/*
 * The enumerate and query command modules: command codes, the shared
 * build procedure of their commands (also the definition queries'), and the
 * module routines the entry table names.
 */
#ifndef RESCLIENT_IMC_QUERY_H
#define RESCLIENT_IMC_QUERY_H

#include <cstdint>

#include "imc_cmd.h"

enum : uint32_t {
    IMC_CODE_ENUMERATE = 0x00000009u,
    IMC_CODE_QUERY_P_SELECT = 0x8800000Au,
    IMC_CODE_QUERY_D_SELECT = 0x0800000Bu,
    IMC_CODE_QUERY_P_HANDLE = 0x8000000Cu,
    IMC_CODE_QUERY_D_HANDLE = 0x0000000Du,
    IMC_CODE_CLASS_QUERY_P = 0x0400000Eu,
    IMC_CODE_CLASS_QUERY_D = 0x0400000Fu
};

/* What one read command carries: a fixed part of rc_fixed bytes, the
 * resource handle at 32 (or none), the name count at 56 with one text
 * offset per name from 60 on, and the selection (offset at 36) and class
 * name (offset at 32) texts.  The texts follow the fixed part in the order
 * names, selection, class. */
struct imc_read_cmd_t {
    uint32_t rc_code;
    uint32_t rc_fixed;
    const qv_resource_handle_t* rc_handle;
    bool rc_has_names;
    const char* const* rc_names;
    uint32_t rc_name_cnt;
    const char* rc_selection;
    bool rc_selection_off;
    const char* rc_class;
    bool rc_class_off;
};

/* Sizes with the converter's current multiplier, builds, retries once at
 * the maximum multiplier when a converted text did not fit, and shrinks
 * the command to what it used. */
IMC_API int imc_build_read_cmd(cu_iconv_t* conv, const imc_read_cmd_t& d, uint8_t** cmd);

/* kind 0: persistent attributes, 1: dynamic. */
IMC_API int imc_enumerate_resources_create_pcmd(cu_iconv_t* conv, const char* class_name,
                                                const char* selection, uint8_t** cmd);
IMC_API int imc_query_select_create_pcmd(cu_iconv_t* conv, int kind, const char* class_name,
                                         const char* selection, const char* const* names,
                                         uint32_t count, uint8_t** cmd);
IMC_API int imc_query_handle_create_pcmd(cu_iconv_t* conv, int kind, qv_resource_handle_t handle,
                                         const char* const* names, uint32_t count, uint8_t** cmd);
IMC_API int imc_class_query_create_pcmd(cu_iconv_t* conv, int kind, const char* class_name,
                                        const char* const* names, uint32_t count, uint8_t** cmd);

enum class ImcReadKind { enumerate, query, class_query };

IMC_API int imc_enumerate_resources_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_query_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_class_query_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_enumerate_resources_free_clnt_rsp(imc_clnt_rsp_blk_t* b);
IMC_API int imc_query_free_clnt_rsp(imc_clnt_rsp_blk_t* b);
IMC_API int imc_class_query_free_clnt_rsp(imc_clnt_rsp_blk_t* b);

#endif /* RESCLIENT_IMC_QUERY_H */
