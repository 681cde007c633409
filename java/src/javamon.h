// What the units of libjavamon (and libjavahelp) share: the handle and
// pointer forms in Java, the record of native pointers handed to Java, the
// error routines and the value conversions.
#pragma once

#include <jni.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "resclient/mc_api.h"

namespace javamon {

// The diagnostic switch of JNIsetDebug / JNIresetDebug.
bool debug();
void set_debug(bool on);

// Diagnostics go to standard output, where the console collects them.
#define JAVAMON_DEBUG(...)            \
    do {                              \
        if (::javamon::debug()) {     \
            std::printf(__VA_ARGS__); \
            std::fflush(stdout);      \
        }                             \
    } while (0)

// ---- native values in Java ----

// 32-bit handles and ids travel sign-extended; the client API gets the low
// 32 bits back.
template <class H>
jlong handle_to_java(H h) {
    return static_cast<jlong>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(h)));
}
template <class H>
H handle_from_java(jlong j) {
    return reinterpret_cast<H>(static_cast<uintptr_t>(static_cast<uint32_t>(j)));
}
// Tokens: zero (both halves) means no callback; the callback argument is
// the low 32 bits, handed back to Java sign-extended.
inline bool callback_form(jlong token) { return token != 0; }
inline void* token_arg(jlong token) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(token)));
}
inline jlong token_to_java(void* arg) {
    return static_cast<jlong>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(arg)));
}
// Native pointers held by Java keep all 64 bits.
inline jlong pointer_to_java(const void* p) {
    return static_cast<jlong>(reinterpret_cast<uintptr_t>(p));
}
inline void* pointer_from_java(jlong j) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(j));
}

// ---- the record of native pointers handed to Java ----
// One set for both libraries: Java gives a pointer back to be read or freed,
// and only a pointer recorded here, of the expected kind, is used.

enum class Held : uint8_t { kResponses, kEvent, kClassEvent, kError };

struct HeldEntry {
    Held kind;
    uint32_t count;         // responses in an array, else 1
    uint32_t stride;        // bytes per response
    uint32_t readers = 0;   // getters converting one of its elements now
    bool given_up = false;  // Java freed it while read: its last reader frees it
};

void hold(const void* p, Held kind, uint32_t count = 1, uint32_t stride = 0);
// What became of a pointer that Java gave back.
enum class Unheld : uint8_t {
    kNotHeld,  // not recorded with that kind (or given back before)
    kFree,     // no longer recorded: the caller frees it now
    kInUse,    // a getter still reads it and frees it when done
};
Unheld unhold(const void* p, Held kind);
// A response array or an event that Java gives back (JNIfreeResponse,
// JNIFreeCPointer): freed now, with the free's result in `rc`, or by the
// getter still reading it.  False when it is neither.
bool give_back_response(const void* p, int* rc);
// A getter's read of a recorded pointer of that kind: while it lasts, a
// free from Java (on any thread, or from Java code the conversion runs)
// leaves the memory to the reader.  False when it is not recorded or was
// given back.
bool begin_read(const void* p, Held kind, HeldEntry* out);
// Ends that read; true when Java gave the pointer back meanwhile and the
// caller, its last reader, must free it now.
bool end_read(const void* p);

// ---- errors and lookups ----

void checkReturnCode(JNIEnv* env, int code);
void printClassErr(JNIEnv* env, const char* where, const char* class_name);
void printMethodErr(JNIEnv* env, const char* where, const char* class_name, const char* method,
                    const char* signature);
// FindClass / GetMethodID with the failure reported as above.
jclass find_class(JNIEnv* env, const char* where, const char* name);
jmethodID find_ctor(JNIEnv* env, const char* where, jclass cls, const char* name,
                    const char* signature);
jmethodID find_method(JNIEnv* env, const char* where, jclass cls, const char* name,
                      const char* method, const char* signature);
// Throws com/zyb/telk/util/CuException(0, 0, text).
void throw_cu(JNIEnv* env, const char* where, const char* text);
jstring createJString(JNIEnv* env, const char* text);

// ---- native copies of Java arguments ----
// Everything a native allocates while converting its Java arguments; freed
// when the native returns (the client API copies what it keeps).
class Arena {
  public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();
    void* alloc(size_t bytes);           // zero-filled
    char* utf8(JNIEnv* env, jstring s);  // null for null
  private:
    std::vector<void*> blocks_;
};

// ---- value conversion ----

jobject createQvDataType(JNIEnv* env, qv_data_type_t type, const qv_value_t& value);
// False when the object could not be converted (an exception is pending).
bool createCQvValueT(JNIEnv* env, Arena& arena, jobject object, qv_value_t* value,
                     qv_data_type_t* type);
qv_structured_data_t* createCQvStructuredData(JNIEnv* env, Arena& arena, jobjectArray array);
jobject createQvStructuredData(JNIEnv* env, const qv_structured_data_t* sd);
qv_resource_handle_t createCQvRsrcHandle(JNIEnv* env, jintArray ints, const char* where = nullptr,
                                         const char* size_diag = nullptr);
jobject createQvRsrcHandle(JNIEnv* env, const qv_resource_handle_t* h);
jobjectArray createQvRsrcHandleArray(JNIEnv* env, const qv_resource_handle_t* h, uint32_t count);
// The whole handles of a word list (five words each).
std::vector<qv_resource_handle_t> createCQvRsrcHandleList(JNIEnv* env, jintArray ints);
mc_attribute_t* createCMcAttributeArray(JNIEnv* env, Arena& arena, jobjectArray array,
                                        uint32_t* count);
jobject createJMcAttributeValue(JNIEnv* env, const mc_attribute_t& a);
jobjectArray createJMcAttributeArray(JNIEnv* env, const mc_attribute_t* a, uint32_t count);
char** createCStringArray(JNIEnv* env, Arena& arena, jobjectArray array, uint32_t* count);
qv_data_type_t getBaseType(qv_data_type_t type);
jobject createBaseValue(JNIEnv* env, qv_data_type_t type, const qv_value_t& value);

// ---- response builders ----
jobject createMcErrNum(JNIEnv* env, const mc_errnum_t& e);

// ---- the dispatch environment table ----
// One record per running JNIdispatch: the thread's environment and the
// callback class.  A callback holds its record while it runs, so that a
// JNIcleanup on another thread cannot release the class under it.
struct EnvItem {
    JNIEnv* env = nullptr;
    mc_sess_hndl_t session{};
    jclass callbackClass = nullptr;  // global reference
    jmethodID notifyMethod = nullptr;
    pthread_t thread{};
    uint64_t generation = 0;
    JavaVM* vm = nullptr;
    // The first Java exception of a callback (a global reference), taken
    // off the thread so that the callbacks after it still reach Java;
    // JNIdispatch throws it to its caller when it returns.
    jthrowable exception = nullptr;
    ~EnvItem();
};
// Moves the pending exception of a callback, if any, into `item` (kept
// when it is the first).
void keep_exception(JNIEnv* env, EnvItem& item);
std::shared_ptr<EnvItem> findEnvItem();
JNIEnv* findEnv();

constexpr char kCallbackClass[] = "com/zyb/telk/rmcjni/McCallback";

}  // namespace javamon
