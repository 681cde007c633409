// Test-only natives of the class Probe: the conversions and builders of
// libjavamon reached directly, for value types and response shapes that no
// resource manager of the test classes produces.
#include <cstring>

#include "javamon.h"
#include "javamon_responses.h"

using namespace javamon;

#define PROBE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_Probe_##name

// Java value -> native -> Java value.
PROBE(jobject, roundTrip)(JNIEnv* env, jclass, jobject v) {
    Arena arena;
    qv_value_t value{};
    qv_data_type_t type = QV_UNKNOWN;
    if (!createCQvValueT(env, arena, v, &value, &type)) return nullptr;
    return createQvDataType(env, type, value);
}

// The native type code and the value's first 64 bits (a scalar's bits).
PROBE(jlongArray, nativeBits)(JNIEnv* env, jclass, jobject v) {
    Arena arena;
    qv_value_t value{};
    qv_data_type_t type = QV_UNKNOWN;
    if (!createCQvValueT(env, arena, v, &value, &type)) return nullptr;
    jlong out[3] = {jlong(type), jlong(value.val_uint64), 0};
    if (type == QV_CHAR_PTR)
        out[2] = value.ptr_char == nullptr ? -1 : jlong(std::strlen(value.ptr_char));
    if (type == QV_SD_PTR)
        out[2] = value.ptr_sd == nullptr ? -1 : jlong(value.ptr_sd->element_count);
    if (type == QV_RSRC_HANDLE_PTR_ARRAY && value.ptr_array && value.ptr_array->element_count)
        out[2] = jlong(value.ptr_array->elements[0].ptr_rsrc_handle->id.id4);
    if (type == QV_SBS_PTR) out[2] = value.ptr_sbs->length;
    jlongArray a = env->NewLongArray(3);
    env->SetLongArrayRegion(a, 0, 3, out);
    return a;
}

// A native value of `type` from scratch, given to Java: 0 null pointer.
PROBE(jobject, fromNative)(JNIEnv* env, jclass, jint type, jint which) {
    qv_value_t v{};
    alignas(8) unsigned char buf[64] = {};
    if (which == 1 && type == QV_SD_PTR) {
        v.ptr_sd = reinterpret_cast<qv_structured_data_t*>(buf);  // no elements
    } else if (which == 2 && type == QV_SBS_PTR) {
        // A total that cuts the only field short.
        const int32_t total = 6;
        std::memcpy(buf, &total, 4);
        const int16_t len = 4;
        std::memcpy(buf + 4, &len, 2);
        v.ptr_sbs = reinterpret_cast<qv_sbs_t*>(buf);
    } else if (which == 3) {
        v.val_uint32 = 0xFFFFFFFFu;
    }
    return createQvDataType(env, qv_data_type_t(type), v);
}

PROBE(jobject, structuredData)(JNIEnv* env, jclass, jint empty) {
    alignas(8) unsigned char buf[64] = {};
    auto* sd = reinterpret_cast<qv_structured_data_t*>(buf);
    if (!empty) {
        sd->element_count = 1;
        sd->elements[0].data_type = QV_INT32;
        sd->elements[0].value.val_int32 = 4;
    }
    return createQvStructuredData(env, sd);
}

PROBE(jobject, baseValue)(JNIEnv* env, jclass, jint type) {
    alignas(8) unsigned char bin[16] = {};
    qv_value_t v{};
    v.val_int64 = 3;
    if (type == QV_BINARY_PTR || type == QV_BINARY_PTR_ARRAY) {
        reinterpret_cast<qv_binary_t*>(bin)->length = 2;
        v.ptr_binary = reinterpret_cast<qv_binary_t*>(bin);
    }
    return createBaseValue(env, qv_data_type_t(type), v);
}

PROBE(jobject, regRsp)(JNIEnv* env, jclass, jint id) {
    mc_reg_rsp_t r{};
    r.mc_registration_id = reinterpret_cast<mc_registration_id_t>(uintptr_t(uint32_t(id)));
    return createMcRegRsp(env, &r);
}

// An error record with one argument of `type`, or none for -1.
PROBE(jobject, errNum)(JNIEnv* env, jclass, jint type) {
    cu_error_arg_t arg{};
    arg.cu_arg_type = cu_error_arg_type_t(type);
    arg.cu_arg_value.cu_arg_long_long = -2;
    mc_errnum_t e{};
    e.mc_errnum = 7;
    if (type >= 0) {
        e.mc_args = &arg;
        e.mc_arg_count = 1;
    }
    return createMcErrNum(env, e);
}

PROBE(jobject, validVals)(JNIEnv* env, jclass, jint data_type) {
    mc_valid_value_t vv{};
    vv.mc_low_value.val_int32 = 1;
    vv.mc_high_value.val_int32 = 9;
    vv.mc_sd_element_data_type = QV_UINT32;
    mc_qdef_valid_vals_rsp_t r{};
    r.mc_valid_values = &vv;
    r.mc_count = 1;
    r.mc_data_type = qv_data_type_t(data_type);
    return createMcQdefValidValsRsp(env, &r);
}

PROBE(jobject, pattr)(JNIEnv* env, jclass) {
    mc_qdef_pattr_rsp_t r{};
    r.mc_group_id = 11;
    r.mc_attribute_id = 22;
    r.mc_data_type = QV_INT32;
    return createMcQdefPAttrRsp(env, &r);
}

PROBE(jobject, dattr)(JNIEnv* env, jclass) {
    mc_qdef_dattr_rsp_t r{};
    r.mc_group_id = 11;
    r.mc_attribute_id = 22;
    r.mc_data_type = QV_INT32;
    return createMcQdefDAttrRsp(env, &r);
}

PROBE(jobject, emptyEnum)(JNIEnv* env, jclass) {
    mc_enumerate_rsp_t r{};
    return createMcEnumResourcesRsp(env, &r);
}

// The native name of the attribute (" " for a null name), or null.
PROBE(jstring, attributeName)(JNIEnv* env, jclass, jobject attr) {
    Arena arena;
    jclass cls = env->FindClass("com/zyb/telk/rmcjni/McAttribute");
    jobjectArray arr = env->NewObjectArray(1, cls, attr);
    uint32_t n = 0;
    mc_attribute_t* a = createCMcAttributeArray(env, arena, arr, &n);
    if (env->ExceptionCheck() || n != 1) return nullptr;
    return env->NewStringUTF(a[0].mc_at_name == nullptr ? "(null)" : a[0].mc_at_name);
}
