/*
 * How the daemon holds attribute values: every pointer value it keeps is
 * one heap block (as the registry hands values out), the shared constant
 * values of the common utilities excepted, which are never released.
 */
#ifndef SERVICERM_SEVALUES_H
#define SERVICERM_SEVALUES_H

#include "nodeutil/cu_error.h"
#include "nodeutil/qv_value.h"

bool sePointerType(qv_data_type_t type);
/* Releases a kept value of this type and clears it. */
void seFreeValue(qv_data_type_t type, qv_value_t& value);
/* A one-block deep copy of `value` (numbers come back as they are). */
qv_value_t seCopyValue(qv_data_type_t type, qv_value_t value);

/* Field `field` of `sd` where it is a text, else null. */
inline char* seTextField(const qv_structured_data_t* sd, int field) {
    if (sd == nullptr || field < 0 || field >= static_cast<int>(sd->element_count) ||
        sd->elements[field].data_type != QV_CHAR_PTR)
        return nullptr;
    return sd->elements[field].value.ptr_char;
}

/* Releases an error object (null allowed). */
inline void seRelease(cu_error_t* error) {
    if (error != nullptr) cu_rel_error_1(error);
}

#endif /* SERVICERM_SEVALUES_H */
