// What the fuzz target leaves out: the security library (no session signs),
// the trace library (no trace is on) and the command modules (the library's
// own unregistration of an abandoned registration cannot be built here).
#include <cstdarg>

#include "imc_int.h"
#include "ringlog/ringlog.h"

int imc_sec_setup_socket(imc_sess_t*, int) { return IMC_ESEVERE; }
void imc_sec_undo_setup_socket(imc_sess_t*) {}
void imc_sec_cleanup_session(imc_sess_t*) {}
int imc_sec_generate_signature_for_data(imc_sess_t*, struct iovec*, int, void**, uint32_t*,
                                        cu_error_t** slot) {
    return imc_pkg_error(slot, IMC_SRC, IMC_ESEVERE);
}
void imc_sec_release_signature(void*, uint32_t) {}
int imc_sec_verify_data_with_signature(imc_sess_t*, struct iovec*, int, uint32_t, const void*,
                                       cu_error_t** slot) {
    return imc_pkg_error(slot, IMC_SRC, IMC_ESEVERE);
}

int tr_register_component_1(const char*, tr_detail_level_t*, tr_category_description_t*,
                            unsigned int) {
    return 0;
}
int tr_record_id_1(const char*, uint32_t) { return 0; }
int tr_record_data_1(const char*, uint32_t, unsigned int, ...) { return 0; }
int tr_record_data_v_1(const char*, uint32_t, unsigned int, va_list) { return 0; }
int tr_record_error_1(const char*, uint32_t, const char*, uint32_t, const char*, cu_error_t**) {
    return 0;
}

int imc_unreg_event_create_ipcmd(uint32_t, uint8_t** cmd) {
    *cmd = nullptr;
    return IMC_ENOMEM;
}
