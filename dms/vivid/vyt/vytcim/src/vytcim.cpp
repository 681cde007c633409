// The CIM bridge: a JVM created in the host process and four static methods
// of the console's CIM interface class, their string arrays as strent lists.
#include "vytcim/vytcim.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vytcim_messages.h"
#include "vytcim_state.h"

JavaVM* javaJVM = nullptr;
JNIEnv* javaEnv = nullptr;
jclass cimInterfaceJavaClass = nullptr;
jmethodID getCECListJavaMethod = nullptr;
jmethodID setKeyOnCECJavaMethod = nullptr;
jmethodID getPartitionListJavaMethod = nullptr;
jmethodID getActivePartitionListJavaMethod = nullptr;
int javaEnvironmentCreated = 0;
FILE* tracefp = nullptr;

namespace {

using namespace vytcim::msg;

// The trace holds server names, never keys: only its owner reads it.
FILE* open_trace(int flags) {
    const int fd = open(kTraceFile, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) close(fd);
    return f;
}

// A label and a name on one line; the name is data, never a format.
void trace_named(const char* label, const char* name) {
    std::string line = label;
    line += ' ';
    line += name == nullptr ? "" : name;
    debugTrace(line.c_str());
}

// javaEnv belongs to the thread that created the VM: used on another one it
// corrupts that thread's state in the VM and crashes it, and the VM cannot
// be destroyed from another one while that thread stays attached (the
// destroy waits for it forever).  Such a call is traced and refused.
pthread_t g_init_thread;

bool on_init_thread(const char* refusal) {
    if (pthread_equal(pthread_self(), g_init_thread)) return true;
    debugTrace(refusal);
    return false;
}

// Clears an exception a call left, describing it first.
bool raised(JNIEnv* env, const char* what) {
    if (!env->ExceptionCheck()) return false;
    debugTrace(what);
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

// The strings of a Java string array as a list, each traced with `label`.
// Appended at the kept tail: walking the list for each name made a long
// array quadratic (200000 names took half a minute).
strlst to_list(JNIEnv* env, jobjectArray arr, const char* label) {
    if (arr == nullptr) return nullptr;
    strlst list = nullptr;
    strent* tail = nullptr;
    const jsize n = env->GetArrayLength(arr);
    for (jsize i = 0; i < n; ++i) {
        auto s = static_cast<jstring>(env->GetObjectArrayElement(arr, i));
        if (s == nullptr) continue;
        const char* text = env->GetStringUTFChars(s, nullptr);
        if (text != nullptr) {
            trace_named(label, text);
            if (strent* e = createstrent(text); e != nullptr) {
                if (tail == nullptr)
                    list = e;
                else
                    tail->next = e;
                tail = e;
            }
            env->ReleaseStringUTFChars(s, text);
        }
        env->DeleteLocalRef(s);
    }
    env->DeleteLocalRef(arr);
    return list;
}

strlst call_list(JNIEnv* env, jmethodID method, const char* refusal, const char* exception_text,
                 const char* label) {
    if (env == nullptr || cimInterfaceJavaClass == nullptr || method == nullptr) return nullptr;
    if (!on_init_thread(refusal)) return nullptr;
    auto arr =
        static_cast<jobjectArray>(env->CallStaticObjectMethod(cimInterfaceJavaClass, method));
    if (raised(env, exception_text)) return nullptr;
    return to_list(env, arr, label);
}

// A thread the bridge attached is detached when it ends: the VM would
// otherwise wait for it forever in vytcim_fini.
struct Attached {
    JavaVM* vm = nullptr;
    ~Attached() {
        if (vm != nullptr && vm == javaJVM) vm->DetachCurrentThread();
    }
};
thread_local Attached t_attached;

}  // namespace

extern "C" int debugTrace(const char* text) {
    FILE* f = open_trace(O_APPEND);
    if (f == nullptr) return 0;
    tracefp = f;
    std::fputs(text == nullptr ? "" : text, f);
    std::fputc('\n', f);
    std::fclose(f);
    tracefp = nullptr;
    return 0;
}

extern "C" void openTraceFile(void) {
    FILE* f = open_trace(O_TRUNC);
    if (f == nullptr) return;
    std::fputs(kTracingStarted, f);
    std::fclose(f);
}

extern "C" int vytcim_init(void) {
    debugTrace(kBeforeCreate);
    JavaVMOption option;
    option.optionString = const_cast<char*>(kClassPathOption);
    option.extraInfo = nullptr;
    JavaVMInitArgs args;
    args.version = kVmVersion;
    args.nOptions = 1;
    args.options = &option;
    args.ignoreUnrecognized = JNI_TRUE;
    JavaVM* vm = nullptr;
    void* env = nullptr;
    // A second call is refused (one VM per process) and leaves the first
    // call's VM as it was: clearing javaJVM left that VM undestroyable and
    // let vytcim_fini use javaEnv on any thread.
    if (JNI_CreateJavaVM(&vm, &env, &args) < 0) {
        debugTrace(kCannotCreateVm);
        return -1;
    }
    javaJVM = vm;
    javaEnv = static_cast<JNIEnv*>(env);
    g_init_thread = pthread_self();
    debugTrace(kAfterCreate);
    jclass cls = javaEnv->FindClass(kInterfaceClass);
    if (cls == nullptr) {
        javaEnv->ExceptionClear();
        debugTrace(kCannotFindClass);
    } else {
        cimInterfaceJavaClass = static_cast<jclass>(javaEnv->NewGlobalRef(cls));
        javaEnv->DeleteLocalRef(cls);
        if (cimInterfaceJavaClass == nullptr) debugTrace(kCannotGlobalRef);
    }
    struct {
        jmethodID* id;
        const char* name;
        const char* sig;
        const char* missing;
    } methods[] = {
        {&getCECListJavaMethod, "getCECList", kListSig, kNoGetCEC},
        {&setKeyOnCECJavaMethod, "setKeyOnCEC", kSetKeySig, kNoSetKey},
        {&getPartitionListJavaMethod, "getPartitionList", kListSig, kNoPartitionList},
        {&getActivePartitionListJavaMethod, "getActivePartitionList", kListSig, kNoActiveList},
    };
    for (auto& m : methods) {
        *m.id = nullptr;
        if (cimInterfaceJavaClass == nullptr) continue;
        *m.id = javaEnv->GetStaticMethodID(cimInterfaceJavaClass, m.name, m.sig);
        if (*m.id == nullptr) {
            javaEnv->ExceptionClear();
            debugTrace(m.missing);
        }
    }
    javaEnvironmentCreated = 1;
    return 0;
}

extern "C" void vytcim_fini(void) {
    debugTrace(kAboutToDestroy);
    if (javaJVM != nullptr && !on_init_thread(kWrongThreadFini)) return;
    if (javaEnv != nullptr && cimInterfaceJavaClass != nullptr)
        javaEnv->DeleteGlobalRef(cimInterfaceJavaClass);
    cimInterfaceJavaClass = nullptr;
    if (javaJVM != nullptr) javaJVM->DestroyJavaVM();
    javaJVM = nullptr;
    javaEnv = nullptr;
    javaEnvironmentCreated = 0;
    debugTrace(kAfterDestroy);
}

extern "C" strlst getCECList(void) {
    debugTrace(kCecBegin);
    strlst list =
        call_list(javaEnv, getCECListJavaMethod, kWrongThreadCec, kCecException, kCecName);
    debugTrace(kCecEnd);
    return list;
}

extern "C" strlst getPartitionList(void) {
    debugTrace(kPartBegin);
    strlst list =
        call_list(javaEnv, getPartitionListJavaMethod, kWrongThreadPart, kPartException, kPartName);
    debugTrace(list != nullptr ? kAddedToList : kPartListNull);
    debugTrace(kPartEnd);
    return list;
}

extern "C" strlst getActivePartitionList(void) {
    debugTrace(kActiveBegin);
    debugTrace(javaJVM != nullptr ? kJvmNotNull : kJvmNull);
    JavaVM* vms[10];
    jsize count = 0;
    if (JNI_GetCreatedJavaVMs(vms, 10, &count) != JNI_OK) {
        debugTrace(kCreatedVmsFailed);
        return nullptr;
    }
    debugTrace(kCreatedVmsOk);
    const std::string n = std::string(kVmCount) + std::to_string(count);
    debugTrace(n.c_str());
    if (const char* path = std::getenv("LD_LIBRARY_PATH"); path != nullptr)
        trace_named(kLibraryPath, path);
    JNIEnv* env = nullptr;
    if (count > 0 && vms[0]->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK) {
        env = nullptr;
        // As a daemon, so that the VM's end does not wait for it either.
        if (vms[0]->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) == JNI_OK)
            t_attached.vm = vms[0];
        else
            env = nullptr;
    }
    if (env == nullptr) {
        debugTrace(kEnvNull);
        return nullptr;
    }
    debugTrace(kEnvNotNull);
    if (cimInterfaceJavaClass == nullptr) return nullptr;
    jmethodID m = env->GetStaticMethodID(cimInterfaceJavaClass, "getActivePartitionList", kListSig);
    if (m == nullptr) {
        env->ExceptionClear();
        debugTrace(kNoActiveList);
        return nullptr;
    }
    auto arr = static_cast<jobjectArray>(env->CallStaticObjectMethod(cimInterfaceJavaClass, m));
    debugTrace(kAfterActiveCall);
    if (raised(env, kActiveException)) return nullptr;
    strlst list = to_list(env, arr, kActiveName);
    debugTrace(kActiveEnd);
    return list;
}

extern "C" int setKeyOnCEC(const char* server, const char* key, int keyLength) {
    debugTrace(kSetKeyBegin);
    debugTrace(kSetKeyBeforeCall);
    JNIEnv* env = javaEnv;
    if (env == nullptr || cimInterfaceJavaClass == nullptr || setKeyOnCECJavaMethod == nullptr ||
        !on_init_thread(kWrongThreadSetKey))
        return kSetKeyFailed;
    jstring s = env->NewStringUTF(server == nullptr ? "" : server);
    jstring k = env->NewStringUTF(key == nullptr ? "" : key);
    if (raised(env, kSetKeyException)) return kSetKeyFailed;
    const jint rc = env->CallStaticIntMethod(cimInterfaceJavaClass, setKeyOnCECJavaMethod, s, k,
                                             jint(keyLength));
    env->DeleteLocalRef(s);
    env->DeleteLocalRef(k);
    if (raised(env, kSetKeyException)) return kSetKeyFailed;
    return rc;
}
