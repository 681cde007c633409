// Native responses, events and error records as the console's Java objects.
#include <sys/time.h>

#include <cstring>

#include "javamon.h"
#include "javamon_frame.h"
#include "javamon_responses.h"

namespace javamon {

namespace {

// Converts native result structs into Java objects by passing converted fields to a constructor
// found by class name and JNI descriptor. The response builders at the end convert the embedded
// error record, handles, strings and lists, then hand everything to make, which refuses to
// construct while an exception is pending. Lists go through array_of, which gives null for an
// empty one. These macros are the descriptor pieces, joined by literal concatenation: RMC and UTIL
// are bare package prefixes, while ERRNUM, HANDLE and STR are complete descriptors, so putting "["
// in front of one makes it an array.
#define RMC "com/zyb/telk/rmcjni/"
#define UTIL "com/zyb/telk/util/"
#define ERRNUM "L" RMC "McErrNum;"
#define HANDLE "L" UTIL "QvRsrcHandle;"
#define STR "Ljava/lang/String;"

// Builds `cls` with the constructor `sig`; null when the class or
// constructor is missing or an earlier step left an exception.
template <class... A>
jobject make(JNIEnv* env, const char* where, const char* cls, const char* sig, A... args) {
    // Callers convert their fields in the argument list, so those conversions have finished, in an
    // order C++ leaves unspecified, before this line runs. This one check catches an exception
    // from any of them before the class lookup, which JNI does not allow while one is pending.
    if (env->ExceptionCheck()) return nullptr;
    jclass c = find_class(env, where, cls);
    if (c == nullptr) return nullptr;
    jmethodID ctor = find_ctor(env, where, c, cls, sig);
    if (ctor == nullptr || env->ExceptionCheck()) return nullptr;
    // The arguments travel through C varargs, where neither compiler nor JVM matches them to
    // `sig`. Each caller therefore casts to the exact JNI type: a "J" needs a jlong, and passing a
    // plain 32-bit int there would make the JVM misread it and possibly what follows.
    return env->NewObject(c, ctor, args...);
}

// An array of `cls` of `count` elements built by `element(i)`; null for
// none (a count of 0 is no list).
template <class F>
jobjectArray array_of(JNIEnv* env, const char* where, const char* cls, uint32_t count, F element) {
    // Since an empty list and a failed build both come back as null, a caller that must tell them
    // apart has to test the count first, as createMcErrNum does.
    if (count == 0) return nullptr;
    return static_cast<jobjectArray>(framed(env, [&]() -> jobject {
        jclass c = find_class(env, where, cls);
        if (c == nullptr) return nullptr;
        jobjectArray arr = env->NewObjectArray(jsize(count), c, nullptr);
        if (arr == nullptr) return nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            // Each element is built in its own framed call, so the temporary strings and objects
            // of one element are kept apart from those of the next.
            jobject e = framed(env, [&] { return element(i); });
            // A null element without an exception is legal and leaves its slot null; a pending
            // exception abandons the whole array, because storing into it is not allowed in that
            // state.
            if (env->ExceptionCheck()) return nullptr;
            env->SetObjectArrayElement(arr, jsize(i), e);
            // The array now holds the element, so the local reference can go. Without this, the
            // number of live local references would grow with `count`.
            if (e) env->DeleteLocalRef(e);
        }
        return arr;
    }));
}

// Yields the Java object for one message argument, picking the member of the value by its type
// tag. The result is always passed on as a plain java.lang.Object, so each case is free to use a
// different class.
jobject error_arg_value(JNIEnv* env, const cu_error_arg_t& a) {
    const char* where = "createMcErrNum";
    switch (a.cu_arg_type) {
        case CU_ERROR_ARG_INT:
            // Constructors take primitives, so the number is boxed here to fit the Object
            // parameter of CuErrorArg.
            return make(env, where, "java/lang/Integer", "(I)V", jint(a.cu_arg_value.cu_arg_int));
        case CU_ERROR_ARG_LONG:
            // The console's long is the 32-bit long of its native side.
            return make(env, where, "java/lang/Long", "(J)V",
                        jlong(int32_t(a.cu_arg_value.cu_arg_long)));
        // BigInteger has no public constructor that takes a long, so make cannot be used; the
        // static factory valueOf is called instead, with the same exception and null checks
        // written out.
        case CU_ERROR_ARG_LONG_LONG: {
            if (env->ExceptionCheck()) return nullptr;
            jclass c = find_class(env, where, "java/math/BigInteger");
            if (c == nullptr) return nullptr;
            jmethodID value_of = env->GetStaticMethodID(c, "valueOf", "(J)Ljava/math/BigInteger;");
            if (value_of == nullptr) {
                printMethodErr(env, where, "java/math/BigInteger", "valueOf",
                               "(J)Ljava/math/BigInteger;");
                return nullptr;
            }
            return env->CallStaticObjectMethod(c, value_of, jlong(a.cu_arg_value.cu_arg_long_long));
        }
        case CU_ERROR_ARG_DOUBLE:
            return make(env, where, "java/lang/Double", "(D)V",
                        jdouble(a.cu_arg_value.cu_arg_double));
        case CU_ERROR_ARG_CHAR_STR:
            return createJString(env, a.cu_arg_value.cu_arg_char_str);
        case CU_ERROR_ARG_VOID_PTR:
            return make(env, where, UTIL "QvPointer", "(J)V",
                        pointer_to_java(a.cu_arg_value.cu_arg_void_ptr));
        // An unknown type tag still gives an object, a CuException built from zeros, instead of
        // null. The real tag is not lost, because createMcErrNum stores it beside the value in the
        // CuErrorArg.
        default:
            return make(env, where, UTIL "CuException", "(IJ)V", jint(0), jlong(0));
    }
}

// Flattens the ranges into one int array of first and last values: the ranges 1-3 and 5-9 become
// {1, 3, 5, 9}. The Java array is thus twice as long as `count`, with range i at indexes 2i and
// 2i+1.
jintArray varieties(JNIEnv* env, const mc_variety_t* v, uint32_t count) {
    if (v == nullptr || count == 0) return nullptr;
    jintArray arr = env->NewIntArray(jsize(count * 2));
    // A failed allocation leaves an OutOfMemoryError pending, so the null returned here does not
    // pass for an empty list: make sees the exception and builds nothing.
    if (arr == nullptr) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const jint pair[2] = {jint(v[i].mc_first_variety), jint(v[i].mc_last_variety)};
        env->SetIntArrayRegion(arr, jsize(i * 2), 2, pair);
    }
    return arr;
}

// Pairs each attribute name with its own error record, so one response can report a different
// outcome for each attribute. A null pointer or a zero count gives null.
jobjectArray error_attrs(JNIEnv* env, const mc_error_attr_t* a, uint32_t count) {
    if (a == nullptr) return nullptr;
    return array_of(env, "createMcErrorAttrArray", RMC "McErrorAttr", count, [&](uint32_t i) {
        jobject e = createMcErrNum(env, a[i].mc_error);
        return make(env, "createMcErrorAttrArray", RMC "McErrorAttr", "(" ERRNUM STR ")V", e,
                    createJString(env, a[i].mc_at_name));
    });
}

// `data` is an array of pointers, so each entry is passed on as it stands. `where` names the
// calling builder, which lets the two action responses share this code and still report lookup
// failures under their own names.
jobjectArray sd_list(JNIEnv* env, const char* where, const qv_sd_ptr_t* data, uint32_t count) {
    if (data == nullptr) return nullptr;
    return array_of(env, where, UTIL "QvStructuredData", count,
                    [&](uint32_t i) { return createQvStructuredData(env, data[i]); });
}

}  // namespace

// Takes a reference, not a pointer, because the response structs embed their error record. An
// object is built even when mc_errnum is 0, so a successful response also carries a McErrNum and
// Java has to look at the number, not test for null.
jobject createMcErrNum(JNIEnv* env, const mc_errnum_t& e) {
    const char* where = "createMcErrNum";
    return framed(env, [&]() -> jobject {
        jobjectArray args = nullptr;
        // Checking the count here settles what null means below: with at least one argument,
        // array_of returns null only on failure.
        if (e.mc_args != nullptr && e.mc_arg_count != 0) {
            args = array_of(env, where, UTIL "CuErrorArg", e.mc_arg_count, [&](uint32_t i) {
                jobject v = error_arg_value(env, e.mc_args[i]);
                // The native type tag goes along with the value, since the Java class of the value
                // alone does not always tell which tag it came from.
                return make(env, where, UTIL "CuErrorArg", "(ILjava/lang/Object;)V",
                            jint(e.mc_args[i].cu_arg_type), v);
            });
            // Stops here so that a failed argument list is not turned into an error record that
            // seems to have had no arguments.
            if (args == nullptr) return nullptr;
        }
        // Only real errors with a text are traced; the text is passed as an argument to "%s", so
        // percent signs in it are printed as they are.
        if (debug() && e.mc_errnum != 0 && e.mc_error_msg != nullptr)
            JAVAMON_DEBUG("%s\n", e.mc_error_msg);
        // The two strings have the same descriptor, so swapping them would still find the
        // constructor and would quietly exchange the FFDC id and the message.
        return make(env, where, RMC "McErrNum", "(I" STR STR "[L" UTIL "CuErrorArg;)V",
                    jint(e.mc_errnum), createJString(env, e.mc_ffdc_id),
                    createJString(env, e.mc_error_msg), args);
    });
}

// Declares a function create<name> whose parameter is always called `r`; FRAME depends on that
// name and on `env`.
#define BUILDER(name, type) jobject create##name(JNIEnv* env, const type* r)
// Returns null for a null struct and otherwise runs the body as a lambda inside framed, so it has
// to be the last statement of the function. The body is a macro argument: commas inside
// parentheses are fine, but one outside them, as in "int a, b;", would split the argument and fail
// to compile.
#define FRAME(body)                   \
    if (r == nullptr) return nullptr; \
    return framed(env, [&]() -> jobject body)

// The registration id is passed as a Java long through handle_to_java, which matches the "J" in
// the descriptor.
BUILDER(McRegRsp, mc_reg_rsp_t) {
    FRAME({
        return make(env, "createMcRegRsp", RMC "McRegRsp", "(" ERRNUM "J)V",
                    createMcErrNum(env, r->mc_error), handle_to_java(r->mc_registration_id));
    });
}

BUILDER(McUnregRsp, mc_unreg_rsp_t) {
    FRAME({
        return make(env, "createMcUnregRsp", RMC "McUnregRsp", "(" ERRNUM "J)V",
                    createMcErrNum(env, r->mc_error), handle_to_java(r->mc_registration_id));
    });
}

BUILDER(McQueryEventRsp, mc_query_event_rsp_t) {
    FRAME({
        return make(env, "createMcQueryEventRsp", RMC "McQueryEventRsp", "(" ERRNUM "JI)V",
                    createMcErrNum(env, r->mc_error), handle_to_java(r->mc_registration_id),
                    jint(r->mc_event_count));
    });
}

// The "[" before HANDLE turns the single-handle descriptor into an array of handles.
BUILDER(McEnumResourcesRsp, mc_enumerate_rsp_t) {
    FRAME({
        return make(env, "createMcEnumResourcesRsp", RMC "McEnumResourcesRsp",
                    "(" ERRNUM STR "[" HANDLE ")V", createMcErrNum(env, r->mc_error),
                    createJString(env, r->mc_class_name),
                    createQvRsrcHandleArray(env, r->mc_rsrc_handles, r->mc_rsrc_handle_count));
    });
}

// The handle is embedded in the response, so its address is passed and is never null here.
BUILDER(McQueryRsp, mc_query_rsp_t) {
    FRAME({
        return make(env, "createMcQueryRsp", RMC "McQueryRsp",
                    "(" ERRNUM HANDLE "[L" RMC "McAttribute;)V", createMcErrNum(env, r->mc_error),
                    createQvRsrcHandle(env, &r->mc_rsrc_hndl),
                    createJMcAttributeArray(env, r->mc_attrs, r->mc_attr_count));
    });
}

BUILDER(McClassQueryRsp, mc_class_query_rsp_t) {
    FRAME({
        return make(env, "createMcClassQueryRsp", RMC "McClassQueryRsp",
                    "(" ERRNUM STR "[L" RMC "McAttribute;)V", createMcErrNum(env, r->mc_error),
                    createJString(env, r->mc_class_name),
                    createJMcAttributeArray(env, r->mc_attrs, r->mc_attr_count));
    });
}

// Seven counts in a row share the descriptor "IIIIIII", so a transposed pair would go unnoticed.
// For attributes the class counts come before the resource counts, but for actions the resource
// count comes first. The class id is narrowed to a Java short, so 40000 would arrive as -25536.
BUILDER(McQdefRsrcClassRsp, mc_qdef_rsrc_class_rsp_t) {
    const char* where = "createMcQdefRsrcClassRsp";
    FRAME({
        jobjectArray mgrs = nullptr;
        if (r->mc_rsrc_mgrs != nullptr)
            mgrs = array_of(env, where, RMC "McRsrcMgr", r->mc_rsrc_mgr_count, [&](uint32_t i) {
                // Bound by reference to the native entry, which is only read while this element is
                // built.
                const mc_rsrc_mgr_t& m = r->mc_rsrc_mgrs[i];
                return make(env, where, RMC "McRsrcMgr", "(" STR "II)V",
                            createJString(env, m.mc_mgr_name), jint(m.mc_first_key),
                            jint(m.mc_last_key));
            });
        return make(env, where, RMC "McQdefRsrcClassRsp",
                    "(" ERRNUM "I" STR "S" STR STR STR "IIIIIII[L" RMC "McRsrcMgr;)V",
                    createMcErrNum(env, r->mc_error), jint(r->mc_properties),
                    createJString(env, r->mc_class_name), jshort(r->mc_class_id),
                    createJString(env, r->mc_display_name), createJString(env, r->mc_description),
                    createJString(env, r->mc_locator), jint(r->mc_class_pattr_count),
                    jint(r->mc_class_dattr_count), jint(r->mc_pattr_count), jint(r->mc_dattr_count),
                    jint(r->mc_action_count), jint(r->mc_class_action_count),
                    jint(r->mc_error_count), mgrs);
    });
}

BUILDER(McRsrcHndlRsp, mc_rsrc_hndl_rsp_t) {
    FRAME({
        return make(env, "createMcRsrcHndlRsp", RMC "McRsrcHndlRsp", "(" ERRNUM HANDLE ")V",
                    createMcErrNum(env, r->mc_error), createQvRsrcHandle(env, &r->mc_rsrc_hndl));
    });
}

// Same constructor shape as the undefine response below; only the Java class tells the two apart.
BUILDER(McDefRsrcRsp, mc_define_rsrc_rsp_t) {
    FRAME({
        return make(env, "createMcDefRsrcRsp", RMC "McDefRsrcRsp", "(" ERRNUM STR HANDLE ")V",
                    createMcErrNum(env, r->mc_error), createJString(env, r->mc_class_name),
                    createQvRsrcHandle(env, &r->mc_rsrc_hndl));
    });
}

BUILDER(McUndefRsrcRsp, mc_undefine_rsrc_rsp_t) {
    FRAME({
        return make(env, "createMcUndefRsrcRsp", RMC "McUndefRsrcRsp", "(" ERRNUM STR HANDLE ")V",
                    createMcErrNum(env, r->mc_error), createJString(env, r->mc_class_name),
                    createQvRsrcHandle(env, &r->mc_rsrc_hndl));
    });
}

BUILDER(McClassNameRsp, mc_class_name_rsp_t) {
    FRAME({
        return make(env, "createMcClassNameRsp", RMC "McClassNameRsp", "(" ERRNUM STR ")V",
                    createMcErrNum(env, r->mc_error), createJString(env, r->mc_class_name));
    });
}

// The top-level error covers the request, while the list built by error_attrs carries one error
// for each attribute.
BUILDER(McSetRsp, mc_set_rsp_t) {
    FRAME({
        return make(env, "createMcSetRsp", RMC "McSetRsp",
                    "(" ERRNUM HANDLE "[L" RMC "McErrorAttr;)V", createMcErrNum(env, r->mc_error),
                    createQvRsrcHandle(env, &r->mc_rsrc_hndl),
                    error_attrs(env, r->mc_error_attrs, r->mc_attr_count));
    });
}

BUILDER(McClassSetRsp, mc_class_set_rsp_t) {
    FRAME({
        return make(env, "createMcClassSetRsp", RMC "McClassSetRsp",
                    "(" ERRNUM STR "[L" RMC "McErrorAttr;)V", createMcErrNum(env, r->mc_error),
                    createJString(env, r->mc_class_name),
                    error_attrs(env, r->mc_error_attrs, r->mc_attr_count));
    });
}

BUILDER(McActionRsp, mc_action_rsp_t) {
    FRAME({
        return make(env, "createMcActionRsp", RMC "McActionRsp",
                    "(" ERRNUM HANDLE "[L" UTIL "QvStructuredData;)V",
                    createMcErrNum(env, r->mc_error), createQvRsrcHandle(env, &r->mc_rsrc_hndl),
                    sd_list(env, "createMcActionRsp", r->mc_data, r->mc_count));
    });
}

// Differs from McActionRsp in naming a class instead of a handle and in ending with the node name,
// which here comes after the data list.
BUILDER(McClassActionRsp, mc_class_action_rsp_2_t) {
    FRAME({
        return make(env, "createMcClassActionRsp", RMC "McClassActionRsp",
                    "(" ERRNUM STR "[L" UTIL "QvStructuredData;" STR ")V",
                    createMcErrNum(env, r->mc_error), createJString(env, r->mc_class_name),
                    sd_list(env, "createMcClassActionRsp", r->mc_data, r->mc_count),
                    createJString(env, r->mc_node_name));
    });
}

// The time is split into seconds as an int and microseconds as a long: 12.000345 seconds arrives
// as 12 and 345. The attribute count is passed separately as well as through the array.
BUILDER(McEvent, mc_event_2_t) {
    FRAME({
        return make(env, "createMcEvent", RMC "McEvent",
                    "(" ERRNUM "IIJ" HANDLE "[L" RMC "McAttribute;I" STR ")V",
                    createMcErrNum(env, r->mc_error), jint(r->mc_event_flags),
                    jint(r->mc_timestamp.tv_sec), jlong(r->mc_timestamp.tv_usec),
                    createQvRsrcHandle(env, &r->mc_rsrc_hndl),
                    createJMcAttributeArray(env, r->mc_attrs, r->mc_attr_count),
                    jint(r->mc_attr_count), createJString(env, r->mc_node_name));
    });
}

// Has the layout of McEvent with the class name in place of the handle and without a node name at
// the end, so a change to the shared fields usually concerns both.
BUILDER(McClassEvent, mc_class_event_t) {
    FRAME({
        return make(
            env, "createMcClassEvent", RMC "McClassEvent",
            "(" ERRNUM "IIJ" STR "[L" RMC "McAttribute;I)V", createMcErrNum(env, r->mc_error),
            jint(r->mc_event_flags), jint(r->mc_timestamp.tv_sec), jlong(r->mc_timestamp.tv_usec),
            createJString(env, r->mc_class_name),
            createJMcAttributeArray(env, r->mc_attrs, r->mc_attr_count), jint(r->mc_attr_count));
    });
}

// Not a BUILDER, because the value cannot be decoded from the struct alone: the data type comes
// from the enclosing response.
jobject createMcValidValue(JNIEnv* env, const mc_valid_value_t& v, qv_data_type_t type) {
    // For structured data the bounds belong to a single element, so they are decoded by the
    // element's type. With type QV_SD_PTR and element type QV_INT32, both bounds are read as
    // QV_INT32; with type QV_INT32 the element type plays no part in decoding.
    const qv_data_type_t t =
        (type == QV_SD_PTR || type == QV_SD_PTR_ARRAY) ? v.mc_sd_element_data_type : type;
    return framed(env, [&]() -> jobject {
        return make(env, "createMcValidValue", RMC "McValidValue",
                    "(L" UTIL "QvDataType;L" UTIL "QvDataType;" STR "II)V",
                    createBaseValue(env, t, v.mc_low_value),
                    createBaseValue(env, t, v.mc_high_value), createJString(env, v.mc_label),
                    jint(v.mc_sd_element_index), jint(v.mc_sd_element_data_type));
    });
}

BUILDER(McQdefValidValsRsp, mc_qdef_valid_vals_rsp_t) {
    const char* where = "createMcQdefValidValsRsp";
    FRAME({
        jobjectArray values = nullptr;
        if (r->mc_valid_values != nullptr)
            values = array_of(env, where, RMC "McValidValue", r->mc_count, [&](uint32_t i) {
                // The response holds one data type for all its values, so it is handed to each of
                // them.
                return createMcValidValue(env, r->mc_valid_values[i], r->mc_data_type);
            });
        return make(
            env, where, RMC "McQdefValidValsRsp", "(" ERRNUM "[L" RMC "McValidValue;III" STR "I)V",
            createMcErrNum(env, r->mc_error), values, jint(r->mc_id), jint(r->mc_usage),
            jint(r->mc_data_type), createJString(env, r->mc_action_name), jint(r->mc_action_type));
    });
}

// The group id comes before the attribute id here, while McQdefDAttrRsp passes them the other way
// round. Both are ints, so copying the order from one builder to the other would compile, find the
// constructor and swap the ids.
BUILDER(McQdefPAttrRsp, mc_qdef_pattr_rsp_t) {
    FRAME({
        return make(env, "createMcQdefPAttrRsp", RMC "McQdefPAttrRsp",
                    "(" ERRNUM "I" STR STR STR STR "IIIL" UTIL "QvDataType;[I)V",
                    createMcErrNum(env, r->mc_error), jint(r->mc_properties),
                    createJString(env, r->mc_program_name), createJString(env, r->mc_display_name),
                    createJString(env, r->mc_group_name), createJString(env, r->mc_description),
                    jint(r->mc_group_id), jint(r->mc_attribute_id), jint(r->mc_data_type),
                    createQvDataType(env, r->mc_data_type, r->mc_default_value),
                    varieties(env, r->mc_variety_list, r->mc_variety_count));
    });
}

// In the descriptor "IIII[IL...", "[I" is the int array of varieties and the "L" opens the next
// class name. The initial, minimum and maximum values are all decoded by the attribute's one data
// type, and five strings follow them in fixed order.
BUILDER(McQdefDAttrRsp, mc_qdef_dattr_rsp_t) {
    FRAME({
        return make(
            env, "createMcQdefDAttrRsp", RMC "McQdefDAttrRsp",
            "(" ERRNUM "I" STR STR STR STR "IIII[IL" UTIL "QvDataType;L" UTIL "QvDataType;L" UTIL
            "QvDataType;" STR STR STR STR STR ")V",
            createMcErrNum(env, r->mc_error), jint(r->mc_properties),
            createJString(env, r->mc_program_name), createJString(env, r->mc_display_name),
            createJString(env, r->mc_group_name), createJString(env, r->mc_description),
            jint(r->mc_attribute_id), jint(r->mc_group_id), jint(r->mc_data_type),
            jint(r->mc_variable_type), varieties(env, r->mc_variety_list, r->mc_variety_count),
            createQvDataType(env, r->mc_data_type, r->mc_init_value),
            createQvDataType(env, r->mc_data_type, r->mc_min_value),
            createQvDataType(env, r->mc_data_type, r->mc_max_value),
            createJString(env, r->mc_expression), createJString(env, r->mc_expression_description),
            createJString(env, r->mc_rearm_expression), createJString(env, r->mc_rearm_description),
            createJString(env, r->mc_PTX_name));
    });
}

BUILDER(McQdefActionsRsp, mc_qdef_actions_rsp_t) {
    const char* where = "createMcQdefActionsRsp";
    FRAME({
        jobjectArray actions = nullptr;
        if (r->mc_actions != nullptr)
            actions = array_of(env, where, RMC "McAction", r->mc_action_count, [&](uint32_t i) {
                const mc_action_t& a = r->mc_actions[i];
                // "I[III" reads as the action id, the int array of varieties, then the timeout and
                // the permissions.
                return make(env, where, RMC "McAction", "(I" STR STR STR STR "I[III)V",
                            jint(a.mc_properties), createJString(env, a.mc_action_name),
                            createJString(env, a.mc_display_name),
                            createJString(env, a.mc_description),
                            createJString(env, a.mc_confirm_prompt), jint(a.mc_action_id),
                            varieties(env, a.mc_variety_list, a.mc_variety_count),
                            jint(a.mc_timeout), jint(a.mc_permissions));
            });
        return make(env, where, RMC "McQdefActionsRsp", "(" ERRNUM "[L" RMC "McAction;S)V",
                    createMcErrNum(env, r->mc_error), actions, jshort(r->mc_class_id));
    });
}

// The element count is passed from the struct, not taken from the array, so a null element pointer
// gives a null array next to whatever count the struct holds.
BUILDER(McQdefSdRsp, mc_qdef_sd_rsp_t) {
    const char* where = "createMcQdefSdRsp";
    FRAME({
        jobjectArray elements = nullptr;
        if (r->mc_sd_elements != nullptr)
            elements =
                array_of(env, where, RMC "McSdElement", r->mc_element_count, [&](uint32_t i) {
                    const mc_sd_element_t& e = r->mc_sd_elements[i];
                    return make(env, where, RMC "McSdElement", "(" STR STR STR "II)V",
                                createJString(env, e.mc_element_name),
                                createJString(env, e.mc_display_name),
                                createJString(env, e.mc_description), jint(e.mc_element_data_type),
                                jint(e.mc_element_index));
                });
        return make(env, where, RMC "McQdefSdRsp", "(" ERRNUM "[L" RMC "McSdElement;II" STR "I)V",
                    createMcErrNum(env, r->mc_error), elements, jint(r->mc_element_count),
                    jint(r->mc_id), createJString(env, r->mc_program_name), jint(r->mc_usage));
    });
}

// The minimum and maximum of an SBS field, typed by the field's SBS type.
qv_data_type_t sbs_value_type(qv_sbs_field_data_type_t t) {
    // Maps the field type to the general type that tells createQvDataType which member of the
    // value to read. Types not named here, arrays included, are read as binary data.
    switch (t) {
        case QV_SF_INT32:
            return QV_INT32;
        case QV_SF_FLOAT32:
            return QV_FLOAT32;
        case QV_SF_STRING:
            return QV_CHAR_PTR;
        default:
            return QV_BINARY_PTR;
    }
}

BUILDER(McQdefSbsRsp, mc_qdef_sbs_rsp_t) {
    const char* where = "createMcQdefSbsRsp";
    FRAME({
        jobjectArray fields = nullptr;
        if (r->mc_sbs_fields != nullptr)
            fields = array_of(env, where, RMC "McSbsField", r->mc_field_count, [&](uint32_t i) {
                const mc_sbs_field_t& f = r->mc_sbs_fields[i];
                // The mapped type serves only to decode the minimum and maximum; Java still
                // receives the field's own SBS type number.
                const qv_data_type_t t = sbs_value_type(f.mc_field_data_type);
                // The serial number is narrowed to a signed Java byte, so 200 would arrive as -56
                // and has to be masked with 0xFF to get it back.
                return make(
                    env, where, RMC "McSbsField",
                    "(" STR STR STR "IL" UTIL "QvDataType;L" UTIL "QvDataType;B)V",
                    createJString(env, f.mc_field_name), createJString(env, f.mc_display_name),
                    createJString(env, f.mc_description), jint(f.mc_field_data_type),
                    createQvDataType(env, t, f.mc_min_value),
                    createQvDataType(env, t, f.mc_max_value), jbyte(f.mc_SBS_serial_number));
            });
        return make(env, where, RMC "McQdefSbsRsp", "(" ERRNUM "[L" RMC "McSbsField;I)V",
                    createMcErrNum(env, r->mc_error), fields, jint(r->mc_attribute_id));
    });
}

BUILDER(McQdefErrInjectRsp, mc_qdef_err_inject_rsp_t) {
    const char* where = "createMcQdefErrInjectRsp";
    FRAME({
        jobjectArray errors = nullptr;
        if (r->mc_error_injection != nullptr)
            errors = array_of(
                env, where, RMC "McErrorInjection", r->mc_error_injection_count, [&](uint32_t i) {
                    const mc_error_injection_t& e = r->mc_error_injection[i];
                    // The variety count is passed besides the array and counts ranges, not ints: a
                    // count of 3 goes with an array of 6.
                    return make(env, where, RMC "McErrorInjection", "(I" STR STR STR "I[II)V",
                                jint(e.mc_properties), createJString(env, e.mc_error_name),
                                createJString(env, e.mc_display_name),
                                createJString(env, e.mc_description), jint(e.mc_error_id),
                                varieties(env, e.mc_variety_list, e.mc_variety_count),
                                jint(e.mc_variety_count));
                });
        return make(env, where, RMC "McQdefErrInjectRsp",
                    "(" ERRNUM "[L" RMC "McErrorInjection;S)V", createMcErrNum(env, r->mc_error),
                    errors, jshort(r->mc_class_id));
    });
}

// The ids go into a primitive short array, which array_of cannot build because it makes arrays of
// objects. As with the other lists, none gives null.
BUILDER(McQdefRsrcDepsRsp, mc_qdef_rsrc_deps_rsp_t) {
    FRAME({
        jshortArray ids = nullptr;
        if (r->mc_class_ids != nullptr && r->mc_id_count != 0) {
            ids = env->NewShortArray(jsize(r->mc_id_count));
            // Testing `ids` in the loop condition skips the copy after a failed allocation; the
            // pending exception then makes the final make return null.
            for (uint32_t i = 0; ids != nullptr && i < r->mc_id_count; ++i) {
                // Each id is converted on its own, so the copy does not depend on the native
                // element type having the layout of jshort.
                const jshort v = jshort(r->mc_class_ids[i]);
                env->SetShortArrayRegion(ids, jsize(i), 1, &v);
            }
        }
        return make(env, "createMcQdefRsrcDepsRsp", RMC "McQdefRsrcDepsRsp", "(" ERRNUM "[SS)V",
                    createMcErrNum(env, r->mc_error), ids, jshort(r->mc_class_id));
    });
}

BUILDER(McIntegrityChkRsp, mc_integrity_chk_rsp_t) {
    FRAME({
        return make(env, "createMcIntegrityChkRsp", RMC "McIntegrityChkRsp", "(" ERRNUM STR "II)V",
                    createMcErrNum(env, r->mc_error), createJString(env, r->mc_class_name),
                    jint(r->mc_check_flags), jint(r->mc_check_severity));
    });
}

// Takes a pointer because the response lists constraints by pointer; a null entry gives a null
// slot in the Java array and not a failure.
jobject createVizConstraint(JNIEnv* env, const viz_constraint_t* c) {
    const char* where = "createVizConstraint";
    if (c == nullptr) return nullptr;
    return framed(env, [&]() -> jobject {
        // The two HANDLE parameters are the constraint's own handle and then its current resource;
        // they share a type, so only their position tells them apart.
        return make(env, where, RMC "VizConstraint", "(I" HANDLE "I" HANDLE "II[" HANDLE ")V",
                    jint(c->constraint_id), createQvRsrcHandle(env, &c->constraint_handle),
                    jint(c->type), createQvRsrcHandle(env, &c->cur_resource), jint(c->equ_policy),
                    jint(c->equ_modifiers),
                    createQvRsrcHandleArray(env, c->sup_rsrc_list, c->sup_rsrc_count));
    });
}

BUILDER(McConstraintRsp, mc_constraint_rsp_t) {
    const char* where = "createMcConstraintRsp";
    FRAME({
        jobjectArray list = nullptr;
        if (r->mc_constraints != nullptr)
            list = array_of(
                env, where, RMC "VizConstraint", r->mc_constraint_count,
                [&](uint32_t i) { return createVizConstraint(env, r->mc_constraints[i]); });
        return make(env, where, RMC "McConstraintRsp",
                    "(" ERRNUM HANDLE "[L" RMC "VizConstraint;)V", createMcErrNum(env, r->mc_error),
                    createQvRsrcHandle(env, &r->mc_rsrc_hndl), list);
    });
}

BUILDER(McControlLogRsp, mc_control_log_rsp_t) {
    const char* where = "createMcControlLogRsp";
    FRAME({
        jobjectArray log = nullptr;
        if (r->mc_log != nullptr)
            log = array_of(env, where, RMC "McControlLogEntry", r->mc_entry_count, [&](uint32_t i) {
                // Each log entry embeds its own error record, converted separately from the error
                // of the response as a whole.
                const mc_control_log_entry_t& e = r->mc_log[i];
                // Lookup failures for an entry are reported under "createMcControlLogEntry", which
                // separates them from failures of the enclosing response. The entry's time is a
                // single long, unlike the split seconds and microseconds of the events.
                return make(env, "createMcControlLogEntry", RMC "McControlLogEntry",
                            "(" ERRNUM "IJ)V", createMcErrNum(env, e.mc_log_error),
                            jint(e.mc_log_entry_type), jlong(e.mc_log_timestamp));
            });
        return make(
            env, where, RMC "McControlLogRsp", "(" ERRNUM HANDLE "[L" RMC "McControlLogEntry;)V",
            createMcErrNum(env, r->mc_error), createQvRsrcHandle(env, &r->mc_rsrc_hndl), log);
    });
}

#undef FRAME
#undef BUILDER

}  // namespace javamon
