// The shared machinery of the Java bindings: the record of native pointers
// handed to Java, VIZ errors as Java exceptions, lookup failures, and the
// native copies of Java arguments.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "javamon.h"
#include "javamon_messages.h"

namespace javamon {

namespace {

std::atomic<bool> g_debug{false};

std::mutex g_held_mutex;
// Allocated once and never deleted, so threads still running while static destructors execute at
// process exit can go on using it. Callers lock g_held_mutex first and keep it while they use an
// iterator.
std::unordered_map<const void*, HeldEntry>& held_map() {
    static auto* m = new std::unordered_map<const void*, HeldEntry>;
    return *m;
}

constexpr char kCuException[] = "com/zyb/telk/util/CuException";

void describe_pending(JNIEnv* env) {
    // ExceptionDescribe also clears the exception it prints, which leaves the thread free for the
    // JNI lookups that follow.
    if (env->ExceptionCheck()) env->ExceptionDescribe();
}

void print_env(JNIEnv* env) {
    std::printf(msg::kEnvLine, static_cast<long>(reinterpret_cast<intptr_t>(env)));
    std::printf(msg::kThreadLine, static_cast<long>(pthread_self()));
    std::fflush(stdout);
}

// CuException(0, 0, text) thrown, or java/lang/Exception when it cannot be.
void throw_lookup_failure(JNIEnv* env, const char* text) {
    // Calls FindClass directly because find_class reports its own failures through this function:
    // a missing CuException would recurse without end.
    jclass cls = env->FindClass(kCuException);
    if (cls == nullptr) {
        env->ExceptionClear();
        jclass ex = env->FindClass("java/lang/Exception");
        if (ex != nullptr) env->ThrowNew(ex, msg::kNoCuClass);
        return;
    }
    jmethodID ctor = env->GetMethodID(cls, "<init>", "(IJLjava/lang/String;)V");
    if (ctor == nullptr) {
        env->ExceptionClear();
        jclass ex = env->FindClass("java/lang/Exception");
        if (ex != nullptr) env->ThrowNew(ex, msg::kNoCuCtor);
        return;
    }
    jstring s = text == nullptr ? nullptr : env->NewStringUTF(text);
    auto e = static_cast<jthrowable>(env->NewObject(cls, ctor, jint(0), jlong(0), s));
    if (e != nullptr) env->Throw(e);
}

// Takes over `error` on every path: it is released here on failure, or recorded and passed to
// Java. A null error throws nothing, so a nonzero code alone does not guarantee a pending
// exception.
void createJavaException(JNIEnv* env, int code, cu_error_t* error) {
    if (error == nullptr) {
        JAVAMON_DEBUG("%s", msg::kNoErrorObject);
        return;
    }
    constexpr char kViz[] = "com/zyb/telk/rmcjni/McEViz";
    jclass cls = find_class(env, "createJavaException", kViz);
    if (cls == nullptr) {
        cu_rel_error_1(error);
        return;
    }
    jmethodID ctor = find_ctor(env, "createJavaException", cls, kViz, "(IJ)V");
    if (ctor == nullptr) {
        cu_rel_error_1(error);
        return;
    }
    // Java owns the error object from here and gives it to JNIfreeErrorData.
    hold(error, Held::kError);
    auto e = static_cast<jthrowable>(env->NewObject(cls, ctor, jint(code), pointer_to_java(error)));
    if (e == nullptr) {
        // The constructor is Java code that already had the pointer and may have freed it before
        // failing. unhold then answers kNotHeld, and a release here would be a second one.
        if (unhold(error, Held::kError) == Unheld::kFree) cu_rel_error_1(error);
        return;
    }
    env->Throw(e);
    env->DeleteLocalRef(e);
    env->DeleteLocalRef(cls);
}

}  // namespace

bool debug() { return g_debug.load(std::memory_order_relaxed); }
void set_debug(bool on) { g_debug.store(on, std::memory_order_relaxed); }

// Recording an address again replaces its entry, with readers back at 0 and given_up false.
void hold(const void* p, Held kind, uint32_t count, uint32_t stride) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> lock(g_held_mutex);
    held_map()[p] = HeldEntry{kind, count, stride};
}

// Lookup and removal share one lock, so when two threads give back the same pointer only one gets
// kFree. A wrong kind leaves the entry untouched, which lets give_back_response try several kinds
// in turn.
Unheld unhold(const void* p, Held kind) {
    std::lock_guard<std::mutex> lock(g_held_mutex);
    auto it = held_map().find(p);
    if (it == held_map().end() || it->second.kind != kind || it->second.given_up)
        return Unheld::kNotHeld;
    if (it->second.readers != 0) {
        // With two readers active, this call returns kInUse and a repeated one kNotHeld. The first
        // end_read takes readers to 1 and returns false, the second takes it to 0 and returns
        // true.
        it->second.given_up = true;
        return Unheld::kInUse;
    }
    // Erased before the caller frees the memory: afterwards the allocator could reuse the address,
    // and a late erase would drop the new owner's entry.
    held_map().erase(it);
    return Unheld::kFree;
}

bool give_back_response(const void* p, int* rc) {
    *rc = 0;
    if (p == nullptr) return false;
    // kError is left out because error objects are released with cu_rel_error_1, not as responses.
    for (Held kind : {Held::kResponses, Held::kEvent, Held::kClassEvent}) {
        switch (unhold(p, kind)) {
            case Unheld::kFree:
                *rc = mc_free_response_1(const_cast<void*>(p));
                return true;
            case Unheld::kInUse:
                // Nothing has been freed yet, so rc stays 0; the result of the later free is not
                // reported here.
                return true;
            case Unheld::kNotHeld:
                break;
        }
    }
    return false;
}

// Each true result needs exactly one end_read. `out` is a copy made under the lock, so its count
// and stride can be read without it.
bool begin_read(const void* p, Held kind, HeldEntry* out) {
    std::lock_guard<std::mutex> lock(g_held_mutex);
    auto it = held_map().find(p);
    // Refusing new readers once given_up is set means the reader count can only fall, so the
    // postponed free does happen.
    if (it == held_map().end() || it->second.kind != kind || it->second.given_up) return false;
    ++it->second.readers;
    *out = it->second;
    return true;
}

bool end_read(const void* p) {
    std::lock_guard<std::mutex> lock(g_held_mutex);
    auto it = held_map().find(p);
    if (it == held_map().end() || it->second.readers == 0) return false;
    if (--it->second.readers != 0 || !it->second.given_up) return false;
    held_map().erase(it);
    return true;
}

void checkReturnCode(JNIEnv* env, int code) {
    if (code == 0) return;
    cu_error_t* error = nullptr;
    if (cu_get_error_1(&error) != 0) error = nullptr;
    if (debug()) {
        std::printf(msg::kReturnCode, code);
        char* text = nullptr;
        if (error != nullptr && cu_get_errmsg_1(error, &text) == 0 && text != nullptr) {
            std::printf("%s\n", text);
            cu_rel_errmsg_1(text);
        }
        std::fflush(stdout);
    }
    // A thread whose error object says no error has none to hand over.
    if (error != nullptr && error->cu_error_id == 0) {
        // With the error dropped, createJavaException only writes a debug line and no Java
        // exception is raised for this code.
        cu_rel_error_1(error);
        error = nullptr;
    }
    createJavaException(env, code, error);
}

void printClassErr(JNIEnv* env, const char* where, const char* class_name) {
    std::printf(msg::kNullClass, where);
    std::printf(msg::kClassName, class_name);
    print_env(env);
    // Must come before the throw, which starts with a FindClass that may not run while the failed
    // lookup's exception is pending.
    describe_pending(env);
    throw_lookup_failure(env, msg::kClassErrText);
}

void printMethodErr(JNIEnv* env, const char* where, const char* class_name, const char* method,
                    const char* signature) {
    std::printf(msg::kNullMethod, where);
    std::printf("%s", msg::kMethodHead);
    std::printf(msg::kMethodLine, class_name, method, signature);
    print_env(env);
    describe_pending(env);
    throw_lookup_failure(env, nullptr);
}

jclass find_class(JNIEnv* env, const char* where, const char* name) {
    // An exception already pending is kept as the cause, and null is returned without a second
    // report.
    if (env->ExceptionCheck()) return nullptr;
    jclass cls = env->FindClass(name);
    if (cls == nullptr) printClassErr(env, where, name);
    return cls;
}

jmethodID find_method(JNIEnv* env, const char* where, jclass cls, const char* name,
                      const char* method, const char* signature) {
    if (env->ExceptionCheck()) return nullptr;
    jmethodID id = env->GetMethodID(cls, method, signature);
    if (id == nullptr) printMethodErr(env, where, name, method, signature);
    return id;
}

jmethodID find_ctor(JNIEnv* env, const char* where, jclass cls, const char* name,
                    const char* signature) {
    return find_method(env, where, cls, name, "<init>", signature);
}

void throw_cu(JNIEnv* env, const char* where, const char* text) {
    if (env->ExceptionCheck()) return;
    jclass cls = find_class(env, where, kCuException);
    if (cls == nullptr) return;
    jmethodID ctor = find_ctor(env, where, cls, kCuException, "(IJLjava/lang/String;)V");
    if (ctor == nullptr) return;
    jstring s = env->NewStringUTF(text);
    auto e = static_cast<jthrowable>(env->NewObject(cls, ctor, jint(0), jlong(0), s));
    if (e != nullptr) env->Throw(e);
    // DeleteLocalRef is one of the few JNI calls allowed while an exception is pending.
    if (e) env->DeleteLocalRef(e);
    if (s) env->DeleteLocalRef(s);
    env->DeleteLocalRef(cls);
}

jstring createJString(JNIEnv* env, const char* text) {
    return text == nullptr ? nullptr : env->NewStringUTF(text);
}

Arena::~Arena() {
    for (void* p : blocks_) std::free(p);
}

void* Arena::alloc(size_t bytes) {
    // calloc(1, 0) may return null, which the next line would take for exhausted memory.
    void* p = std::calloc(1, bytes ? bytes : 1);
    if (p == nullptr) std::abort();  // as new would
    blocks_.push_back(p);
    return p;
}

char* Arena::utf8(JNIEnv* env, jstring s) {
    if (s == nullptr) return nullptr;
    const jsize bytes = env->GetStringUTFLength(s);
    const jsize chars = env->GetStringLength(s);
    auto* out = static_cast<char*>(alloc(size_t(bytes) + 1));
    // The range counts UTF-16 units while the output is bytes: a single é is 1 unit but 2 bytes,
    // so 3 are allocated. The zero fill supplies the terminator.
    env->GetStringUTFRegion(s, 0, chars, out);
    return out;
}

}  // namespace javamon
