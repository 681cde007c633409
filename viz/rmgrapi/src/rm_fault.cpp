// Faults of the packet, resolution and cell routines, reported through the
// library's error machinery.

#include "rm_proto.h"

namespace rmi {

int report_fault(const Fault& f, rmi_error_disposition* disp) {
    if (f.conv_status)
        return rmi_set_error_condition(RMI_KIND_CONV, disp, 0, __FILE__, rmi_version_text, __LINE__,
                                       "", f.conv_status, 0);
    if (f.id == kErrSystem) return RMI_SYSCALL(disp, f.call ? f.call : "", f.err_no);
    if (f.id == kErrInternal) return RMI_INTERNAL(disp);
    return RMI_ERROR(disp, f.id);
}

} // namespace rmi
