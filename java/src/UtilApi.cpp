// The natives of com/zyb/telk/util/UtilApi: pattern match, locale, the
// thread's error data, resource handles and ids, and native memory that
// libjavamon handed to Java.
#include <regex.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <vector>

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

// The system's matcher recurses once per open group and per chained empty
// transition, and its tables grow with the square of the empty transitions:
// "(|)(\1\1)*" recurses without end through its back-reference, 30000
// nested groups overflow a thread's stack, "a{1,1000}{1,1000}" takes 8 GB.
// Any of them would end or starve the console's VM, so a pattern is weighed
// before it is compiled.  The limits lie far above what the console's
// callers write and keep a match within a 256 KB stack.
constexpr size_t kMaxGroupDepth = 100;
constexpr uint64_t kMaxEmptyNodes = 1024;
constexpr uint64_t kMaxNodes = 65536;

// Nodes of a piece of the compiled pattern; `empty` counts those without a
// character of their own (groups, alternatives, repetitions, anchors).
struct Weight {
    uint64_t nodes = 0;
    uint64_t empty = 0;
};

// Saturating, so that nested repetitions cannot wrap around.
uint64_t sat_add(uint64_t a, uint64_t b) { return std::min<uint64_t>(a + b, uint64_t(1) << 40); }
uint64_t sat_mul(uint64_t a, uint64_t k) {
    return k != 0 && a > (uint64_t(1) << 40) / k ? uint64_t(1) << 40 : a * k;
}
Weight operator+(Weight a, Weight b) {
    return {sat_add(a.nodes, b.nodes), sat_add(a.empty, b.empty)};
}

// The end of a bracket expression starting at p[i] == '[' (one past its
// ']'), or 0 when it is not closed (regcomp refuses it).
size_t bracket_end(const char* p, size_t i) {
    size_t j = i + 1;
    if (p[j] == '^') ++j;
    if (p[j] == ']') ++j;
    while (p[j] != '\0' && p[j] != ']') {
        if (p[j] == '[' && (p[j + 1] == ':' || p[j + 1] == '=' || p[j + 1] == '.')) {
            const char close[] = {p[j + 1], ']', '\0'};
            const char* end = std::strstr(p + j + 2, close);
            if (end == nullptr) return 0;
            j = size_t(end - p) + 2;
        } else {
            ++j;
        }
    }
    return p[j] == ']' ? j + 1 : 0;
}

// An interval "{m}", "{m,}", "{m,n}" or "{,n}" at p[i] == '{': its end and
// its copies and optional copies, or false when it is none (a literal).
bool interval(const char* p, size_t i, size_t* end, uint64_t* copies, uint64_t* optional) {
    size_t j = i + 1;
    auto number = [&](uint64_t* v) {
        const size_t from = j;
        *v = 0;
        while (p[j] >= '0' && p[j] <= '9')
            *v = std::min<uint64_t>(*v * 10 + (p[j++] - '0'), 1u << 20);
        return j != from;
    };
    uint64_t m = 0, n = 0;
    const bool has_m = number(&m);
    bool bounded = true;
    if (p[j] == ',') {
        ++j;
        bounded = number(&n);
    } else {
        n = m;
    }
    if (p[j] != '}' || (!has_m && !bounded)) return false;
    *end = j + 1;
    *copies = std::max<uint64_t>(bounded ? std::max(m, n) : m + 1, 1);
    *optional = bounded ? (n > m ? n - m : 0) : 1;
    return true;
}

// False for a pattern with a back-reference, groups nested deeper than
// kMaxGroupDepth or a compiled form past the node limits.
bool tame_pattern(const char* p) {
    struct Frame {
        Weight done;  // finished pieces of the group
        Weight last;  // the piece a repetition applies to
    };
    std::vector<Frame> open(1);
    auto piece = [&](Weight w) {
        Frame& f = open.back();
        f.done = f.done + f.last;
        f.last = w;
    };
    for (size_t i = 0; p[i] != '\0';) {
        Frame& f = open.back();
        const char c = p[i];
        size_t end = 0;
        uint64_t copies = 0, optional = 0;
        if (c == '\\') {
            if (p[i + 1] >= '1' && p[i + 1] <= '9') return false;
            if (p[i + 1] == '\0') return true;  // regcomp refuses it
            piece({1, 1});
            i += 2;
        } else if (c == '[') {
            end = bracket_end(p, i);
            if (end == 0) return true;  // regcomp refuses it
            piece({2, 1});
            i = end;
        } else if (c == '(') {
            if (open.size() > kMaxGroupDepth) return false;
            open.emplace_back();
            ++i;
        } else if (c == ')' && open.size() > 1) {
            const Weight inner = open.back().done + open.back().last + Weight{2, 2};
            open.pop_back();
            piece(inner);
            ++i;
        } else if (c == '|') {
            f.done = f.done + f.last + Weight{1, 1};
            f.last = {};
            ++i;
        } else if (c == '*' || c == '?') {
            f.last = f.last + Weight{1, 1};
            ++i;
        } else if (c == '+') {
            f.last = f.last + f.last + Weight{1, 1};
            ++i;
        } else if (c == '{' && interval(p, i, &end, &copies, &optional)) {
            f.last = {sat_add(sat_mul(f.last.nodes, copies), optional),
                      sat_add(sat_mul(f.last.empty, copies), optional)};
            i = end;
        } else {
            piece(c == '^' || c == '$' ? Weight{1, 1} : Weight{1, 0});
            ++i;
        }
    }
    Weight total;
    for (const Frame& f : open) total = total + f.done + f.last;
    return total.nodes <= kMaxNodes && total.empty <= kMaxEmptyNodes;
}

}  // namespace

// 0 for a match; 1 (no match) also for a pattern that does not compile, one
// the matcher could not run safely, and for a null text or pattern.
NATIVE(jint, JNImatch)(JNIEnv* env, jclass, jstring text, jstring pattern) {
    if (text == nullptr || pattern == nullptr) return REG_NOMATCH;
    Arena arena;
    const char* t = arena.utf8(env, text);
    const char* p = arena.utf8(env, pattern);
    if (!tame_pattern(p)) return REG_NOMATCH;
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
