/*
 * The session start's handshake: its six commands, their client responses
 * and what each response does to the session; and the session calls'
 * trace ids.
 */
#ifndef RESCLIENT_IMC_SESSION_H
#define RESCLIENT_IMC_SESSION_H

#include <cstdint>

#include "imc_cmd.h"

/* Error numbers of the session calls (2610-6nn is nn). */
enum {
    IMC_EDAEMONSEC = 38,
    IMC_ENOTAUTHORIZED = 40,
    IMC_EBADSCOPE = 43,
    IMC_EMANYSCOPES = 44,
    IMC_EPRIVATESCOPE = 45,
    IMC_EIPAUTHVERSION = 51
};

/* Handshake command codes. */
enum : uint32_t {
    IMC_HS_START_SESSION = 1,
    IMC_HS_AUTHENTICATE = 2,
    IMC_HS_NEGOTIATE = 44,
    IMC_HS_RECONCILE = 45,
    IMC_HS_SESSION_INFO = 46,
    IMC_HS_PROTECTION = 0x1000037
};

/* First trace id of each session call (entry, entry with arguments, exit,
 * exit with the result).  mc_get_descriptor_1 has 13, mc_dispatch_1 21. */
enum : uint32_t {
    IMC_TR_START_SESSION_1 = 1,
    IMC_TR_START_SESSION_2 = 5,
    IMC_TR_END_SESSION_1 = 9,
    IMC_TR_SESSION_STATUS_2 = 17,
    IMC_TR_FREE_DESCRIPTOR_1 = 960,
    IMC_TR_FINI = 964,
    IMC_TR_SET_ANSWER_LIMIT_1 = 968
};

/* The client form of every handshake response: the header's flags (the
 * start-session answer's negotiation flag), the error block, the two body
 * words, and the data they name (a pointer into the kept message, null for
 * an offset of -1) for the answers that carry data. */
struct imc_hs_rsp_t {
    uint32_t hs_flags;
    mc_errnum_t hs_error;
    uint32_t hs_word56;
    uint32_t hs_word60;
    const uint8_t* hs_data;
    uint32_t hs_length;
};

IMC_API int imc_start_session(const qv_contact_t* contacts, unsigned count, uint32_t options,
                              mc_sess_hndl_t* handle, uint32_t api_version);
/* The option checks of mc_start_session_2: 2610-644, 2610-645. */
IMC_API int imc_check_session_options(uint32_t options);
IMC_API int imc_build_protocol_locale_error(int rc);

/* Session locked.  A create routine that builds nothing leaves *cmd null. */
IMC_API int imc_start_session_create_pcmd_0(imc_sess_t* s, uint8_t** cmd);
IMC_API int imc_negotiate_pver_create_pcmd(imc_sess_t* s, uint8_t** cmd);
IMC_API int imc_recon_auth_mechs_create_pcmd(imc_sess_t* s, uint8_t** cmd);
IMC_API int imc_authenticate_create_pcmd(imc_sess_t* s, uint8_t** cmd);
IMC_API int imc_protection_create_pcmd(imc_sess_t* s, uint8_t** cmd);
IMC_API int imc_session_info_create_pcmd(imc_sess_t* s, uint8_t** cmd);

/* Each applies its response to the session and frees it. */
IMC_API int imc_start_session_proc_rsp_0(imc_sess_t* s, imc_hs_rsp_t* r);
IMC_API int imc_negotiate_pver_proc_rsp(imc_sess_t* s, imc_hs_rsp_t* r);
IMC_API int imc_recon_auth_mechs_proc_rsp(imc_sess_t* s, imc_hs_rsp_t* r);
IMC_API int imc_authenticate_proc_rsp(imc_sess_t* s, imc_hs_rsp_t* r, int* done);
IMC_API int imc_protection_proc_rsp(imc_sess_t* s, imc_hs_rsp_t* r);
IMC_API int imc_session_info_proc_rsp(imc_sess_t* s, imc_hs_rsp_t* r);

#endif /* RESCLIENT_IMC_SESSION_H */
