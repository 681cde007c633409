// How the daemon holds attribute values.
#include "seValues.h"

#include <cstdlib>

#include "nodeutil/cu_ext.h"
#include "rmf/RMValues.h"
#include "telk_base/CException.h"

bool sePointerType(qv_data_type_t type) {
    return static_cast<unsigned>(type) < QV_DATA_TYPE_COUNT &&
           (cu_dtc_table_1[type] & CU_DTC_POINTER) != 0;
}

namespace {

bool sharedConstant(const void* p) {
    return p == cu_ptr_empty_char_1 || p == cu_ptr_empty_binary_1 || p == cu_ptr_empty_sd_1 ||
           p == cu_ptr_empty_array_1 || p == cu_ptr_invld_rsrc_hndl_1;
}

}  // namespace

void seFreeValue(qv_data_type_t type, qv_value_t& value) {
    if (sePointerType(type)) {
        if (!sharedConstant(value.ptr_char)) free(value.ptr_char);
        value.ptr_char = nullptr;
    }
}

qv_value_t seCopyValue(qv_data_type_t type, qv_value_t value) {
    if (!sePointerType(type) || value.ptr_char == nullptr) return value;
    qv_value_t copy{};
    telk_rmf::RMCopyValue(type, &value, &copy);
    if (copy.ptr_char == nullptr) throw telk_base::CNoMemory();
    return copy;
}
