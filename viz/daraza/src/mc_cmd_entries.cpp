/*
 * The public entry variants of every command of the entry table, and the
 * delivery routines every row shares.
 */
#include "imc_cmd_table.h"
#include "imc_entry.h"
#include "resclient/mc_api.h"

namespace {

/* Builds the block's client responses when its shape fits the delivery;
 * on any failure the block is freed. */
int build_block(const imc_cmd_row_t* row, cu_iconv_t* conv, imc_clnt_rsp_blk_t* blk, bool fits) {
    int rc = fits ? row->bld(conv, blk) : imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (rc != 0) imc_free_clnt_rsp(blk);
    return rc;
}

}  // namespace

int imc_row_rsp_ptr(const imc_cmd_row_t* row, cu_iconv_t* conv, imc_clnt_rsp_blk_t* blk, void** rsp,
                    uint32_t* count) {
    const bool array = row->p_rsp_type == IMC_RSP_PTR;
    const bool fits =
        rsp && (array ? (count && blk->crb_rsp_cnt >= 1) : (!count && blk->crb_rsp_cnt == 1));
    if (int rc = build_block(row, conv, blk, fits)) return rc;
    *rsp = blk->crb_elements;
    if (array) *count = blk->crb_rsp_cnt;
    imc_trace_rsp_ptr(row->rsp_name, rsp, *rsp, count, blk->crb_rsp_cnt, array);
    return 0;
}

int imc_row_rsp_cb(const imc_cmd_row_t* row, cu_iconv_t* conv, mc_sess_hndl_t sess,
                   imc_clnt_rsp_blk_t* blk, void* cb, void* arg) {
    if (int rc = build_block(row, conv, blk, blk->crb_rsp_cnt == 1)) return rc;
    void* rsp = blk->crb_elements;
    if (imc_tl(IMC_TC_CALLBACKS, 4)) {
        const uint32_t h = imc_hndl_of(sess);
        imc_trace_data(row->trace_cb + 1, 4, &cb, int(sizeof cb), &h, 4, &rsp, int(sizeof rsp),
                       &arg, int(sizeof arg));
    } else if (imc_tl(IMC_TC_CALLBACKS, 1)) {
        imc_trace_data(row->trace_cb, 1, &cb, int(sizeof cb));
    }
    /* The response is the receiver's from here on. */
    reinterpret_cast<void (*)(mc_sess_hndl_t, void*, void*)>(cb)(sess, rsp, arg);
    if (imc_tl(IMC_TC_CALLBACKS, 1)) imc_trace_data(row->trace_cb + 2, 1, &cb, int(sizeof cb));
    return 0;
}

IMC_CMD_TABLE(IMC_DEFINE_CMD_ROW)
IMC_CMD_TABLE_CHANGE(IMC_DEFINE_CMD_ROW_V)
IMC_CMD_TABLE_QDEF(IMC_DEFINE_CMD_ROW_V)
IMC_CMD_TABLE_EVENT(IMC_DEFINE_CMD_ROW_V)
