// Where the packet, resolution and cell routines meet the rest of the
// library: its error machinery and its control-point objects.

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

void copy_object_to_target(const rmi_base_object* object, uint8_t* target) {
    if (!object) {
        write_target(target, Target{});
        return;
    }
    switch (object->magic) {
        case RMI_RCCP_MAGIC: {
            auto* rccp = reinterpret_cast<const rmi_rccp*>(object);
            write_target(target, Target{2, 0, rccp->class_id, 0});
            break;
        }
        case RMI_RCP_MAGIC: {
            auto* rcp = reinterpret_cast<const rmi_rcp*>(object);
            write_target(target,
                         Target{3, 0, rcp->rccp ? rcp->rccp->class_id : uint16_t(0), rcp->token});
            break;
        }
        default:
            // The RMCP: the kind alone, the rest stays as it is.
            wr16(target, 1);
            break;
    }
}

}  // namespace rmi
