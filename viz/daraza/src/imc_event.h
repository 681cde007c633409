/*
 * The event registration commands' modules: the bodies of the registration,
 * unregistration and query-event commands, their answers, and the client
 * structures of event notifications with the routines that hand them to
 * the caller's event callbacks (the registration groups call them).
 */
#ifndef RESCLIENT_IMC_EVENT_H
#define RESCLIENT_IMC_EVENT_H

#include <cstdint>

#include "imc_cmd.h"

enum : uint32_t {
    IMC_CODE_REG_SELECT = 0x48000003u,
    IMC_CODE_REG_HANDLE = 0x40000004u,
    IMC_CODE_REG_CLASS = 0x44000005u,
    IMC_CODE_UNREG_EVENT = 0x10000008u,
    IMC_CODE_QUERY_EVENT = 0x02000032u,
    IMC_CODE_EVENT_RSRC = 0x20000006u,
    IMC_CODE_EVENT_CLASS = 0x20000007u,
    IMC_CODE_EVENT_RSRC_NODE = 0x20000030u,
    IMC_CODE_EVENT_CLASS_NODE = 0x20000031u
};

IMC_API int imc_reg_event_select_create_pcmd(cu_iconv_t* conv, uint32_t options,
                                             const char* class_name, const char* selection,
                                             const char* const* names, uint32_t count,
                                             const char* expr, const char* rearm, uint8_t** cmd);
IMC_API int imc_reg_event_handle_create_pcmd(cu_iconv_t* conv, uint32_t options,
                                             qv_resource_handle_t handle, const char* const* names,
                                             uint32_t count, const char* expr, const char* rearm,
                                             uint8_t** cmd);
IMC_API int imc_reg_class_event_create_pcmd(cu_iconv_t* conv, uint32_t options,
                                            const char* class_name, const char* const* names,
                                            uint32_t count, const char* expr, const char* rearm,
                                            uint8_t** cmd);
/* The 32-byte commands that name a registration by its identifier. */
IMC_API int imc_unreg_event_create_ipcmd(uint32_t reg_id, uint8_t** cmd);
IMC_API int imc_unreg_event_create_pcmd(uint32_t reg_id, uint8_t** cmd);
inline uint32_t imc_reg_id_word(mc_registration_id_t id) {
    return uint32_t(reinterpret_cast<uintptr_t>(id));
}
IMC_API int imc_query_event_create_pcmd(uint32_t reg_id, uint8_t** cmd);

/* Answers: mc_reg_rsp_t (registrations), mc_unreg_rsp_t, mc_query_event_rsp_t. */
IMC_API int imc_reg_event_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_unreg_event_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_query_event_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);

/* The notification routines of the three event structures: one
 * notification built and handed to the event callback. */
IMC_API int imc_event_notification_cb_1(cu_iconv_t* conv, mc_sess_hndl_t sess,
                                        imc_clnt_rsp_blk_t* blk, void* cb, void* arg);
IMC_API int imc_event_notification_cb_2(cu_iconv_t* conv, mc_sess_hndl_t sess,
                                        imc_clnt_rsp_blk_t* blk, void* cb, void* arg);
IMC_API int imc_class_event_notify_cb(cu_iconv_t* conv, mc_sess_hndl_t sess,
                                      imc_clnt_rsp_blk_t* blk, void* cb, void* arg);

/* Notifications: mc_event_1_t, mc_event_2_t, mc_class_event_t. */
IMC_API int imc_event_notification_bld_clnt_rsp_1(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_event_notification_bld_clnt_rsp_2(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);
IMC_API int imc_class_event_notify_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b);

#endif /* RESCLIENT_IMC_EVENT_H */
