/*
 * Reading the attributes of a VIZ answer or event by name: the value when
 * it is there with the type asked for, else the caller's absent value, so
 * that a peer's missing or mistyped attribute never reaches a field.
 */
#ifndef SRMCOMMON_SRM_ATTRS_H
#define SRMCOMMON_SRM_ATTRS_H

#include <cstring>

#include "resclient/mc_client.h"

namespace srm {

inline const mc_attribute_t* attrNamed(const mc_attribute_t* attrs, unsigned count,
                                       const char* name) {
    for (unsigned i = 0; attrs != nullptr && i < count; ++i)
        if (attrs[i].mc_at_name != nullptr && std::strcmp(attrs[i].mc_at_name, name) == 0)
            return &attrs[i];
    return nullptr;
}

inline const char* attrString(const mc_attribute_t* attrs, unsigned count, const char* name) {
    const mc_attribute_t* a = attrNamed(attrs, count, name);
    return a != nullptr && a->mc_at_dtype == QV_CHAR_PTR && a->mc_at_value.ptr_char != nullptr
               ? a->mc_at_value.ptr_char
               : nullptr;
}

inline bool attrHandle(const mc_attribute_t* attrs, unsigned count, qv_resource_handle_t* out) {
    const mc_attribute_t* a = attrNamed(attrs, count, "ResourceHandle");
    if (a == nullptr || a->mc_at_dtype != QV_RSRC_HANDLE_PTR ||
        a->mc_at_value.ptr_rsrc_handle == nullptr)
        return false;
    *out = *a->mc_at_value.ptr_rsrc_handle;
    return true;
}

inline int attrInt(const mc_attribute_t* attrs, unsigned count, const char* name, int absent) {
    const mc_attribute_t* a = attrNamed(attrs, count, name);
    if (a == nullptr) return absent;
    switch (a->mc_at_dtype) {
        case QV_INT32:
            return a->mc_at_value.val_int32;
        case QV_UINT32:
            return int(a->mc_at_value.val_uint32);
        case QV_INT64:
            return int(a->mc_at_value.val_int64);
        case QV_UINT64:
            return int(a->mc_at_value.val_uint64);
        default:
            return absent;
    }
}

/* Whether one answer carrying attributes names `name` as its Hostname. */
inline bool __IsSessionValid(const char* name, const mc_query_rsp_t* answers, unsigned count) {
    for (unsigned i = 0; answers != nullptr && i < count; ++i) {
        if (answers[i].mc_attr_count == 0) continue;
        const char* h = attrString(answers[i].mc_attrs, answers[i].mc_attr_count, "Hostname");
        if (h != nullptr && name != nullptr && std::strcmp(h, name) == 0) return true;
    }
    return false;
}

}  // namespace srm

#endif /* SRMCOMMON_SRM_ATTRS_H */
