// The natives of com/zyb/telk/util/UtilApi: pattern match, locale, the
// thread's error data, resource handles and ids, and native memory that
// libjavamon handed to Java.
#include <regex.h>

#include <clocale>
#include <cstring>

#include "javamon.h"
#include "javamon_messages.h"
#include "nodeutil/cu_ext.h"

using namespace javamon;

#define NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_zyb_telk_util_UtilApi_##name

namespace {

void throw_exception(JNIEnv* env, const char* text) {
    jclass ex = env->FindClass("java/lang/Exception");
    if (ex != nullptr) env->ThrowNew(ex, text);
}

qv_resource_id_t id_of(JNIEnv* env, jintArray ints) {
    qv_resource_id_t id{};
    if (ints == nullptr || env->GetArrayLength(ints) < 4) return id;
    jint w[4];
    env->GetIntArrayRegion(ints, 0, 4, w);
    id = {uint32_t(w[0]), uint32_t(w[1]), uint32_t(w[2]), uint32_t(w[3])};
    return id;
}

jintArray ints_of(JNIEnv* env, const qv_resource_id_t& id) {
    jintArray out = env->NewIntArray(4);
    const jint w[4] = {jint(id.id1), jint(id.id2), jint(id.id3), jint(id.id4)};
    if (out != nullptr) env->SetIntArrayRegion(out, 0, 4, w);
    return out;
}

}  // namespace

// 0 for a match; 1 (no match) also for a pattern that does not compile and
// for a null text or pattern.
NATIVE(jint, JNImatch)(JNIEnv* env, jclass, jstring text, jstring pattern) {
    if (text == nullptr || pattern == nullptr) return REG_NOMATCH;
    Arena arena;
    const char* t = arena.utf8(env, text);
    const char* p = arena.utf8(env, pattern);
    regex_t re;
    if (regcomp(&re, p, REG_EXTENDED) != 0) return REG_NOMATCH;
    const int rc = regexec(&re, t, 0, nullptr, 0);
    regfree(&re);
    return jint(rc & 0xFF);
}

NATIVE(jstring, JNIsetLocale)(JNIEnv* env, jclass, jstring name) {
    Arena arena;
    const char* got = std::setlocale(LC_ALL, arena.utf8(env, name));
    return got == nullptr ? nullptr : env->NewStringUTF(got);
}

NATIVE(jobject, JNIgetErrorData)(JNIEnv* env, jclass, jlong) {
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) != 0 || e == nullptr) return nullptr;
    if (e->cu_error_id == 0) {
        cu_rel_error_1(e);
        return nullptr;
    }
    char* text = nullptr;
    if (cu_get_errmsg_1(e, &text) != 0) text = nullptr;
    jobject out = nullptr;
    constexpr char kData[] = "com/zyb/telk/util/CuErrorData";
    jclass cls = env->FindClass(kData);
    if (cls == nullptr) {
        env->ExceptionClear();
        throw_exception(env, msg::kNullClassError);
    } else if (jmethodID ctor =
                   env->GetMethodID(cls, "<init>", "(ILjava/lang/String;Ljava/lang/String;)V");
               ctor == nullptr) {
        env->ExceptionClear();
        throw_exception(env, msg::kNullMethodError);
    } else {
        out = env->NewObject(cls, ctor, jint(e->cu_error_id), createJString(env, e->cu_ffdc_id),
                             createJString(env, text));
    }
    if (text != nullptr) cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
    return out;
}

// Only an error object that an McEViz carried, and only once.
NATIVE(void, JNIfreeErrorData)(JNIEnv*, jclass, jlong pointer) {
    auto* e = static_cast<cu_error_t*>(pointer_from_java(pointer));
    if (e != nullptr && unhold(e, Held::kError) == Unheld::kFree) {
        cu_rel_error_1(e);
        return;
    }
    JAVAMON_DEBUG(msg::kUnknownPointer, "JNIfreeErrorData",
                  static_cast<unsigned long long>(pointer));
}

NATIVE(jboolean, JNIcuRsrcsAreSame)(JNIEnv* env, jclass, jintArray a, jintArray b) {
    const qv_resource_handle_t x = createCQvRsrcHandle(env, a);
    const qv_resource_handle_t y = createCQvRsrcHandle(env, b);
    return cu_rsrcs_are_same_1(&x, &y) == 1 ? JNI_TRUE : JNI_FALSE;
}

NATIVE(jintArray, JNIcuGetRsrcIdExt)(JNIEnv* env, jclass, jintArray handle) {
    const qv_resource_handle_t h = createCQvRsrcHandle(env, handle);
    return ints_of(env, cu_get_resource_id_ext_1(&h));
}

NATIVE(jint, JNIGetRsrcClassId)(JNIEnv* env, jclass, jintArray handle) {
    const qv_resource_handle_t h = createCQvRsrcHandle(env, handle);
    return jint(int16_t(uint16_t(cu_get_resource_class_id_1(&h))));
}

NATIVE(jstring, JNIRsrcIdToString)(JNIEnv* env, jclass, jintArray id) {
    char text[24] = {};
    cu_rsrc_id_to_string_1(id_of(env, id), text);
    text[sizeof text - 1] = '\0';
    return env->NewStringUTF(text);
}

NATIVE(jintArray, JNIRsrcIdFromString)(JNIEnv* env, jclass, jstring text) {
    Arena arena;
    qv_resource_id_t id{};
    const char* t = arena.utf8(env, text);
    if (t != nullptr) cu_rsrc_id_from_string_1(t, &id);
    return ints_of(env, id);
}

// Native memory Java holds is always a response or an event of libjavamon:
// freed through the client API, once.
NATIVE(void, JNIFreeCPointer)(JNIEnv*, jclass, jlong pointer) {
    int rc = 0;
    if (give_back_response(pointer_from_java(pointer), &rc)) return;
    JAVAMON_DEBUG(msg::kUnknownPointer, "JNIFreeCPointer",
                  static_cast<unsigned long long>(pointer));
}

NATIVE(void, JNIcleanup)(JNIEnv*, jclass) {}
