// Small helpers of the generic resource-class defaults (define, undefine,
// attribute get and set) and of the version object's hooks.
#pragma once

#include <stdint.h>

#include <cstdlib>

#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"
#include "nodeutil/qv_value.h"
#include "rmf/RMErrors.h"
#include "rmf/RMValues.h"

namespace telk_rmf {

class RMBaseTable;

// A value of this type is held by pointer (and a value read from a table is
// one block the reader frees).
inline bool RMIsPointerType(qv_data_type_t type) {
    return static_cast<unsigned>(type) < QV_DATA_TYPE_COUNT &&
           (cu_dtc_table_1[type] & CU_DTC_POINTER) != 0;
}
// Frees a value read from a table.
inline void RMFreeReadValue(qv_data_type_t type, qv_value_t& value) {
    if (RMIsPointerType(type)) {
        free(value.ptr_char);
        value.ptr_char = nullptr;
    }
}

// The definitions' attribute lists: bit id % 8 (least significant first) of
// byte id / 8; a null list has no bit set.
inline bool RMAttrBit(const unsigned char* list, unsigned int id) {
    return list != nullptr && ((list[id / 8] >> (id % 8)) & 1) != 0;
}

// An error of a common or framework code with its inserts.
template <typename... Inserts>
cu_error_t* RMMakeError(int code, Inserts... inserts) {
    cu_error_t* e = nullptr;
    RMPkgCommonError(code, nullptr, &e, inserts...);
    return e;
}

inline void RMRelease(cu_error_t*& e) {
    if (e != nullptr) cu_rel_error_1(e);
    e = nullptr;
}

// The constituents of an aggregate: the rows of the resource table whose
// "AggregateResource" is its handle.
std::vector<qv_resource_handle_t> RMConstituentsOf(RMBaseTable* t, qv_resource_handle_t* aggregate);

// Closes a selection table (and its metadata) at the end of a scope.
struct RMSelection {
    RMBaseTable* table = nullptr;
    ~RMSelection() noexcept(false);
    void close();
    unsigned int rows();
};

}  // namespace telk_rmf
