// libfaultcap.so: the public functions come from the library's routines; this
// unit pulls them into the shared object.
#include "faultcap/faultcap.h"

extern const void* const fc_exported_table[];
const void* const fc_exported_table[] = {
    reinterpret_cast<const void*>(&fc_init_1),
    reinterpret_cast<const void*>(&fc_init_main_1),
    reinterpret_cast<const void*>(&fc_test_stack_1),
    reinterpret_cast<const void*>(&fc_test_stack_main_1),
    reinterpret_cast<const void*>(&fc_push_stack_1),
    reinterpret_cast<const void*>(&fc_push_stack_cmd_1),
    reinterpret_cast<const void*>(&fc_log_error_1),
    reinterpret_cast<const void*>(&fc_mk_syslog_msg_1),
    reinterpret_cast<const void*>(&fc_display_fid_1),
    reinterpret_cast<const void*>(&fc_display_fid_main_1),
};
