// The natives of com/zyb/telk/rmcjni/McApi: sessions, command groups,
// dispatch with its environment table, and the commands in their blocking
// and callback forms.
#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "javamon.h"
#include "javamon_callbacks.h"
#include "javamon_frame.h"
#include "javamon_messages.h"
#include "javamon_responses.h"
#include "nodeutil/cu_ext.h"

namespace javamon {

// ---- the environment table ----

namespace {

std::mutex g_env_mutex;
std::vector<std::shared_ptr<EnvItem>>& env_table() {
    static auto* t = new std::vector<std::shared_ptr<EnvItem>>;
    return *t;
}
uint64_t g_generation = 0;

void saveEnvItem(std::shared_ptr<EnvItem> item) {
    std::lock_guard<std::mutex> lock(g_env_mutex);
    item->generation = ++g_generation;
    env_table().push_back(std::move(item));
}

// Removes the record of that generation (not an address: JNIcleanup may
// have removed it and a new record taken its place).
void clearEnvItem(uint64_t generation) {
    std::shared_ptr<EnvItem> gone;
    {
        std::lock_guard<std::mutex> lock(g_env_mutex);
        auto& t = env_table();
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i]->generation != generation) continue;
            JAVAMON_DEBUG(msg::kFoundAt, int(i));
            gone = std::move(t[i]);
            t.erase(t.begin() + long(i));
            break;
        }
        if (!gone) JAVAMON_DEBUG("%s", msg::kNotFoundThread);
    }
    // Released outside the lock: the global reference goes with the last holder.
}

}  // namespace

EnvItem::~EnvItem() {
    JNIEnv* e = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&e), JNI_VERSION_1_6) != JNI_OK)
        return;
    if (callbackClass != nullptr) e->DeleteGlobalRef(callbackClass);
    if (exception != nullptr) e->DeleteGlobalRef(exception);
}

void keep_exception(JNIEnv* env, EnvItem& item) {
    jthrowable t = env->ExceptionOccurred();
    if (t == nullptr) return;
    env->ExceptionClear();
    if (item.exception == nullptr) item.exception = static_cast<jthrowable>(env->NewGlobalRef(t));
    env->DeleteLocalRef(t);
}

std::shared_ptr<EnvItem> findEnvItem() {
    const pthread_t self = pthread_self();
    JAVAMON_DEBUG(msg::kFindEnv, long(self));
    std::lock_guard<std::mutex> lock(g_env_mutex);
    for (const auto& item : env_table()) {
        if (pthread_equal(item->thread, self)) {
            JAVAMON_DEBUG("%s", msg::kFoundThread);
            return item;
        }
    }
    JAVAMON_DEBUG("%s", msg::kNoThread);
    return nullptr;
}

JNIEnv* findEnv() {
    auto item = findEnvItem();
    return item ? item->env : nullptr;
}

}  // namespace javamon

using namespace javamon;

namespace {

mc_sess_hndl_t session_of(jlong j) { return handle_from_java<mc_sess_hndl_t>(j); }
mc_cmdgrp_hndl_t group_of(jlong j) { return handle_from_java<mc_cmdgrp_hndl_t>(j); }

// A response array handed to Java in a McCArrayHolder.
jobject holder(JNIEnv* env, const char* where, const void* rsp, uint32_t count, uint32_t stride) {
    constexpr char kHolder[] = "com/zyb/telk/rmcjni/McCArrayHolder";
    jclass cls = find_class(env, where, kHolder);
    jmethodID ctor = cls == nullptr ? nullptr : find_ctor(env, where, cls, kHolder, "(JI)V");
    if (ctor == nullptr) {
        mc_free_response_1(const_cast<void*>(rsp));
        return nullptr;
    }
    hold(rsp, Held::kResponses, count, stride);
    jobject h = env->NewObject(cls, ctor, pointer_to_java(rsp), jint(count));
    if (h == nullptr && unhold(rsp, Held::kResponses) == Unheld::kFree)
        mc_free_response_1(const_cast<void*>(rsp));
    return h;
}

// An array of response objects converted at once; the native array is freed.
template <class R, class B>
jobjectArray converted(JNIEnv* env, const char* where, const char* cls, R* rsp, uint32_t count,
                       B build) {
    jobjectArray out = nullptr;
    jclass c = find_class(env, where, cls);
    if (c != nullptr) out = env->NewObjectArray(jsize(count), c, nullptr);
    for (uint32_t i = 0; out != nullptr && i < count; ++i) {
        jobject e = build(env, &rsp[i]);
        if (env->ExceptionCheck()) {
            out = nullptr;
            break;
        }
        env->SetObjectArrayElement(out, jsize(i), e);
        if (e) env->DeleteLocalRef(e);
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    return out;
}

template <class R, class B>
jobject single(JNIEnv* env, R* rsp, B build) {
    jobject o = build(env, rsp);
    if (rsp != nullptr) mc_free_response_1(rsp);
    return o;
}

// A getter's read of a held response array, ended on every path; the array
// is freed here when Java gave it back during the read.
class Reading {
  public:
    explicit Reading(const void* p) : p_(p) {}
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() {
        if (end_read(p_)) mc_free_response_1(const_cast<void*>(p_));
    }

  private:
    const void* p_;
};

// The element of a held response array, or null when the pointer is not
// one handed out or the index lies outside it.  The array stays while the
// element is converted, whatever frees Java asks meanwhile.
template <class R, class B>
jobject element(JNIEnv* env, const char* where, jlong pointer, jint index, B build) {
    if (pointer == 0) return nullptr;
    const void* p = pointer_from_java(pointer);
    HeldEntry e{};
    if (!begin_read(p, Held::kResponses, &e)) {
        JAVAMON_DEBUG(msg::kUnknownPointer, where, static_cast<unsigned long long>(pointer));
        return nullptr;
    }
    Reading reading(p);
    if (e.stride != sizeof(R)) {
        JAVAMON_DEBUG(msg::kUnknownPointer, where, static_cast<unsigned long long>(pointer));
        return nullptr;
    }
    if (index < 0 || uint32_t(index) >= e.count) {
        JAVAMON_DEBUG(msg::kIndexOutside, where, int(index), e.count);
        return nullptr;
    }
    return framed(env, [&] { return build(env, static_cast<const R*>(p) + index); });
}

// The result of a command native: null (or 0) after an error.
bool failed(JNIEnv* env, int rc) {
    if (rc == 0) return false;
    checkReturnCode(env, rc);
    return true;
}

}  // namespace

#define NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_zyb_telk_rmcjni_McApi_##name

// ---- sessions ----

NATIVE(jlong, JNIstartSession)(JNIEnv* env, jclass, jobjectArray contacts, jint, jint options) {
    cu_assume_utf8_1();
    cu_limit_utf8_to_bmp_1();
    LocalFrame frame(env);
    Arena arena;
    std::vector<qv_contact_t> list;
    if (contacts != nullptr) {
        constexpr char kPoint[] = "com/zyb/telk/util/QvContactPoint";
        constexpr char kIP[] = "com/zyb/telk/util/QvIPContactPoint";
        jclass cls = env->FindClass(kPoint);
        jmethodID get_type = cls ? env->GetMethodID(cls, "getType", "()I") : nullptr;
        auto refuse = [&](const char* text) -> jlong {
            if (env->ExceptionCheck()) env->ExceptionClear();
            jclass cu = env->FindClass("com/zyb/telk/util/CuException");
            if (cu != nullptr) env->ThrowNew(cu, text);
            return 0;
        };
        if (cls == nullptr) return refuse(msg::kContactClass);
        if (get_type == nullptr) return refuse(msg::kContactMethod);
        const jsize n = env->GetArrayLength(contacts);
        list.resize(size_t(n));
        for (jsize i = 0; i < n; ++i) {
            jobject c = env->GetObjectArrayElement(contacts, i);
            if (c == nullptr) continue;
            if (!env->IsInstanceOf(c, cls)) return refuse(msg::kContactClass);
            const jint type = env->CallIntMethod(c, get_type);
            if (env->ExceptionCheck()) return 0;
            if (type == QV_CONTACT_IP) {
                jclass ip = env->FindClass(kIP);
                if (ip == nullptr || !env->IsInstanceOf(c, ip)) return refuse(msg::kContactClass);
                jmethodID port = env->GetMethodID(ip, "getPort", "()I");
                jmethodID name =
                    port ? env->GetMethodID(ip, "getName", "()Ljava/lang/String;") : nullptr;
                if (name == nullptr) return refuse(msg::kContactMethod);
                list[size_t(i)].type = QV_CONTACT_IP;
                list[size_t(i)].point.IP_point.port = env->CallIntMethod(c, port);
                if (env->ExceptionCheck()) return 0;
                auto s = static_cast<jstring>(env->CallObjectMethod(c, name));
                if (env->ExceptionCheck()) return 0;
                list[size_t(i)].point.IP_point.name = arena.utf8(env, s);
                env->DeleteLocalRef(ip);
            } else if (type == QV_CONTACT_ENV_VAR || type == QV_CONTACT_LOCAL) {
                list[size_t(i)].type = qv_contact_type_t(type);
            } else {
                return refuse(msg::kContactType);
            }
            env->DeleteLocalRef(c);
        }
    }
    mc_sess_hndl_t h{};
    const int rc = mc_start_session_2(list.empty() ? nullptr : list.data(), unsigned(list.size()),
                                      mc_session_opts_t(options), &h);
    if (failed(env, rc)) return 0;
    return handle_to_java(h);
}

NATIVE(void, JNIendSession)(JNIEnv* env, jclass, jlong session) {
    failed(env, mc_end_session_1(session_of(session)));
}

NATIVE(jint, JNIsessionStatus)(JNIEnv* env, jclass, jlong session) {
    mc_sess_status_t st = MC_SESS_STATUS_NONE;
    if (failed(env, mc_session_status_2(session_of(session), &st))) return 0;
    return jint(st);
}

NATIVE(jint, JNIgetDescriptor)(JNIEnv* env, jclass, jlong session) {
    int fd = 0;
    if (failed(env, mc_get_descriptor_1(session_of(session), &fd))) return 0;
    return fd;
}

NATIVE(void, JNIfreeDescriptor)(JNIEnv* env, jclass, jlong session, jint fd) {
    failed(env, mc_free_descriptor_1(session_of(session), fd));
}

NATIVE(void, JNIdispatch)(JNIEnv* env, jclass, jlong session, jint options) {
    jclass cls = env->FindClass(kCallbackClass);
    if (cls == nullptr) {
        printClassErr(env, "McEventCB", kCallbackClass);
        return;
    }
    jmethodID notify = env->GetStaticMethodID(cls, "notifyConsumer", "(JJJI)V");
    if (notify == nullptr) {
        printMethodErr(env, "McEventCB", kCallbackClass, "notifyConsumer", "(JJJI)V");
        return;
    }
    auto item = std::make_shared<EnvItem>();
    item->env = env;
    item->session = session_of(session);
    item->callbackClass = static_cast<jclass>(env->NewGlobalRef(cls));
    item->notifyMethod = notify;
    item->thread = pthread_self();
    env->GetJavaVM(&item->vm);
    env->DeleteLocalRef(cls);
    saveEnvItem(item);
    const uint64_t generation = item->generation;
    const int rc = mc_dispatch_1(session_of(session), mc_dispatch_opts_t(options));
    clearEnvItem(generation);
    // The first Java exception of a callback goes to the caller, before any
    // error of the dispatch.
    if (item->exception != nullptr) {
        env->Throw(item->exception);
        return;
    }
    if (rc != 0 && rc != 4 && !env->ExceptionCheck()) checkReturnCode(env, rc);
}

NATIVE(void, JNIcleanup)(JNIEnv*, jclass, jlong session) {
    JAVAMON_DEBUG("%s", msg::kCleanup);
    std::vector<std::shared_ptr<EnvItem>> gone;
    {
        std::lock_guard<std::mutex> lock(g_env_mutex);
        auto& t = env_table();
        for (size_t i = 0; i < t.size();) {
            if (handle_to_java(t[i]->session) == session) {
                JAVAMON_DEBUG(msg::kCleanupFound, int(i));
                gone.push_back(std::move(t[i]));
                t.erase(t.begin() + long(i));
            } else {
                ++i;
            }
        }
    }
    if (gone.empty()) JAVAMON_DEBUG("%s", msg::kNoSession);
}

NATIVE(void, JNIsetDebug)(JNIEnv*, jclass) { set_debug(true); }
NATIVE(void, JNIresetDebug)(JNIEnv*, jclass) { set_debug(false); }

// ---- command groups ----

NATIVE(jlong, JNIstartCommandGroup)(JNIEnv* env, jclass, jlong session, jint options) {
    mc_cmdgrp_hndl_t g{};
    if (failed(env, mc_start_cmd_grp_1(session_of(session), mc_cmd_grp_opts_t(options), &g)))
        return 0;
    return handle_to_java(g);
}

NATIVE(void, JNIcancelCommandGroup)(JNIEnv* env, jclass, jlong group) {
    failed(env, mc_cancel_cmd_grp_1(group_of(group)));
}

NATIVE(void, JNIsendCommandGroup)(JNIEnv* env, jclass, jlong group, jlong token) {
    failed(env, mc_send_cmd_grp_1(group_of(group), McCompleteCB, token_arg(token)));
}

NATIVE(void, JNIsendCommandGroupWait)(JNIEnv* env, jclass, jlong group) {
    failed(env, mc_send_cmd_grp_wait_1(group_of(group)));
}

// Responses and events that Java holds; anything else is left alone.
NATIVE(jint, JNIfreeResponse)(JNIEnv*, jclass, jlong pointer) {
    const void* p = pointer_from_java(pointer);
    if (p == nullptr) return 0;
    int rc = 0;
    if (give_back_response(p, &rc)) return rc;
    JAVAMON_DEBUG(msg::kUnknownPointer, "JNIfreeResponse",
                  static_cast<unsigned long long>(pointer));
    return 0;
}

// ---- commands ----
// Each: Java arguments converted into `arena`, then the callback form when
// the token is non-zero (handle = group) or the blocking form (handle =
// session) with the response converted.

#define STRING(s) arena.utf8(env, s)

NATIVE(jobject, JNIenumResources)
(JNIEnv* env, jclass, jlong h, jstring cls, jstring sel, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    char* s = STRING(sel);
    if (callback_form(token)) {
        failed(env,
               mc_enumerate_resources_ac_1(group_of(h), McEnumResourcesCB, token_arg(token), c, s));
        return nullptr;
    }
    mc_enumerate_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (failed(env, mc_enumerate_resources_bp_1(session_of(h), &r, &n, c, s))) return nullptr;
    return holder(env, "JNIenumResources", r, n, sizeof *r);
}

static jobject query_select(JNIEnv* env, bool persistent, jlong h, jstring cls, jstring sel,
                            jobjectArray names, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    char* s = STRING(sel);
    uint32_t count = 0;
    char** n = createCStringArray(env, arena, names, &count);
    if (callback_form(token)) {
        auto* ac = persistent ? mc_query_p_select_ac_1 : mc_query_d_select_ac_1;
        failed(env, ac(group_of(h), McQueryCB, token_arg(token), c, s, n, count));
        return nullptr;
    }
    auto* bp = persistent ? mc_query_p_select_bp_1 : mc_query_d_select_bp_1;
    mc_query_rsp_t* r = nullptr;
    qv_uint32_t k = 0;
    if (failed(env, bp(session_of(h), &r, &k, c, s, n, count))) return nullptr;
    return holder(env, persistent ? "JNIqueryPSelect" : "JNIqueryDSelect", r, k, sizeof *r);
}

NATIVE(jobject, JNIqueryPSelect)
(JNIEnv* env, jclass, jlong h, jstring cls, jstring sel, jobjectArray names, jlong token) {
    return query_select(env, true, h, cls, sel, names, token);
}
NATIVE(jobject, JNIqueryDSelect)
(JNIEnv* env, jclass, jlong h, jstring cls, jstring sel, jobjectArray names, jlong token) {
    return query_select(env, false, h, cls, sel, names, token);
}

static jobject query_handle(JNIEnv* env, bool persistent, jlong h, jintArray handle,
                            jobjectArray names, jlong token) {
    Arena arena;
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    uint32_t count = 0;
    char** n = createCStringArray(env, arena, names, &count);
    if (callback_form(token)) {
        auto* ac = persistent ? mc_query_p_handle_ac_1 : mc_query_d_handle_ac_1;
        failed(env, ac(group_of(h), McQueryCB, token_arg(token), rh, n, count));
        return nullptr;
    }
    auto* bp = persistent ? mc_query_p_handle_bp_1 : mc_query_d_handle_bp_1;
    mc_query_rsp_t* r = nullptr;
    if (failed(env, bp(session_of(h), &r, rh, n, count))) return nullptr;
    return single(env, r, createMcQueryRsp);
}

NATIVE(jobject, JNIqueryPHandle)
(JNIEnv* env, jclass, jlong h, jintArray handle, jobjectArray names, jlong token) {
    return query_handle(env, true, h, handle, names, token);
}
NATIVE(jobject, JNIqueryDHandle)
(JNIEnv* env, jclass, jlong h, jintArray handle, jobjectArray names, jlong token) {
    return query_handle(env, false, h, handle, names, token);
}

static jobject class_query(JNIEnv* env, bool persistent, jlong h, jstring cls, jobjectArray names,
                           jlong token) {
    Arena arena;
    char* c = STRING(cls);
    uint32_t count = 0;
    char** n = createCStringArray(env, arena, names, &count);
    if (callback_form(token)) {
        auto* ac = persistent ? mc_class_query_p_ac_1 : mc_class_query_d_ac_1;
        failed(env, ac(group_of(h), McClassQueryCB, token_arg(token), c, n, count));
        return nullptr;
    }
    auto* bp = persistent ? mc_class_query_p_bp_1 : mc_class_query_d_bp_1;
    mc_class_query_rsp_t* r = nullptr;
    if (failed(env, bp(session_of(h), &r, c, n, count))) return nullptr;
    return single(env, r, createMcClassQueryRsp);
}

NATIVE(jobject, JNIclassQueryP)
(JNIEnv* env, jclass, jlong h, jstring cls, jobjectArray names, jlong token) {
    return class_query(env, true, h, cls, names, token);
}
NATIVE(jobject, JNIclassQueryD)
(JNIEnv* env, jclass, jlong h, jstring cls, jobjectArray names, jlong token) {
    return class_query(env, false, h, cls, names, token);
}

NATIVE(jobjectArray, JNIqueryDefResourceClass)
(JNIEnv* env, jclass, jlong h, jint options, jstring cls, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    if (callback_form(token)) {
        failed(env, mc_qdef_resource_class_ac_1(group_of(h), McQdefRsrcClassCB, token_arg(token),
                                                mc_qdef_opts_t(options), c));
        return nullptr;
    }
    mc_qdef_rsrc_class_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (failed(env, mc_qdef_resource_class_bp_1(session_of(h), &r, &n, mc_qdef_opts_t(options), c)))
        return nullptr;
    return converted(env, "JNIqueryDefResourceClass", "com/zyb/telk/rmcjni/McQdefRsrcClassRsp", r,
                     n, createMcQdefRsrcClassRsp);
}

NATIVE(jobjectArray, JNIvalidateRsrcHandle)
(JNIEnv* env, jclass, jlong h, jintArray handles, jlong token) {
    const std::vector<qv_resource_handle_t> list = createCQvRsrcHandleList(env, handles);
    const qv_resource_handle_t* p = list.empty() ? nullptr : list.data();
    if (callback_form(token)) {
        failed(env, mc_validate_rsrc_hndl_ac_1(group_of(h), McValRsrcHndlCB, token_arg(token), p,
                                               uint32_t(list.size())));
        return nullptr;
    }
    mc_rsrc_hndl_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (failed(env, mc_validate_rsrc_hndl_bp_1(session_of(h), &r, &n, p, uint32_t(list.size()))))
        return nullptr;
    return converted(env, "JNIvalidateRsrcHandle", "com/zyb/telk/rmcjni/McRsrcHndlRsp", r, n,
                     createMcRsrcHndlRsp);
}

NATIVE(jobject, JNIdefineResource)
(JNIEnv* env, jclass, jlong h, jstring cls, jobjectArray attrs, jobjectArray opts, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    uint32_t count = 0;
    mc_attribute_t* a = createCMcAttributeArray(env, arena, attrs, &count);
    qv_structured_data_t* sd = createCQvStructuredData(env, arena, opts);
    // A conversion that failed leaves its exception; nothing half-converted is sent.
    if (env->ExceptionCheck()) return nullptr;
    if (callback_form(token)) {
        failed(env, mc_define_resource_ac_1(group_of(h), McDefineRsrcCB, token_arg(token), c, a,
                                            count, sd));
        return nullptr;
    }
    mc_define_rsrc_rsp_t* r = nullptr;
    if (failed(env, mc_define_resource_bp_1(session_of(h), &r, c, a, count, sd))) return nullptr;
    return single(env, r, createMcDefRsrcRsp);
}

NATIVE(jobject, JNIundefineResource)
(JNIEnv* env, jclass, jlong h, jintArray handle, jobjectArray opts, jlong token) {
    Arena arena;
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    qv_structured_data_t* sd = createCQvStructuredData(env, arena, opts);
    if (env->ExceptionCheck()) return nullptr;
    if (callback_form(token)) {
        failed(env,
               mc_undefine_resource_ac_1(group_of(h), McUndefineRsrcCB, token_arg(token), rh, sd));
        return nullptr;
    }
    mc_undefine_rsrc_rsp_t* r = nullptr;
    if (failed(env, mc_undefine_resource_bp_1(session_of(h), &r, rh, sd))) return nullptr;
    return single(env, r, createMcUndefRsrcRsp);
}

NATIVE(jobject, JNIsetSelect)
(JNIEnv* env, jclass, jlong h, jstring cls, jstring sel, jobjectArray attrs, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    char* s = STRING(sel);
    uint32_t count = 0;
    mc_attribute_t* a = createCMcAttributeArray(env, arena, attrs, &count);
    if (env->ExceptionCheck()) return nullptr;
    if (callback_form(token)) {
        failed(env, mc_set_select_ac_1(group_of(h), McSetCB, token_arg(token), c, s, a, count));
        return nullptr;
    }
    mc_set_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (failed(env, mc_set_select_bp_1(session_of(h), &r, &n, c, s, a, count))) return nullptr;
    return holder(env, "JNIsetSelect", r, n, sizeof *r);
}

NATIVE(jobject, JNIsetHandle)
(JNIEnv* env, jclass, jlong h, jintArray handle, jobjectArray attrs, jlong token) {
    Arena arena;
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    uint32_t count = 0;
    mc_attribute_t* a = createCMcAttributeArray(env, arena, attrs, &count);
    if (env->ExceptionCheck()) return nullptr;
    if (callback_form(token)) {
        failed(env, mc_set_handle_ac_1(group_of(h), McSetCB, token_arg(token), rh, a, count));
        return nullptr;
    }
    mc_set_rsp_t* r = nullptr;
    if (failed(env, mc_set_handle_bp_1(session_of(h), &r, rh, a, count))) return nullptr;
    return single(env, r, createMcSetRsp);
}

NATIVE(jobject, JNIclassSet)
(JNIEnv* env, jclass, jlong h, jstring cls, jobjectArray attrs, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    uint32_t count = 0;
    mc_attribute_t* a = createCMcAttributeArray(env, arena, attrs, &count);
    if (env->ExceptionCheck()) return nullptr;
    if (callback_form(token)) {
        failed(env, mc_class_set_ac_1(group_of(h), McClassSetCB, token_arg(token), c, a, count));
        return nullptr;
    }
    mc_class_set_rsp_t* r = nullptr;
    if (failed(env, mc_class_set_bp_1(session_of(h), &r, c, a, count))) return nullptr;
    return single(env, r, createMcClassSetRsp);
}

NATIVE(jobject, JNIinvokeAction)
(JNIEnv* env, jclass, jlong h, jintArray handle, jstring action, jobjectArray input, jlong token) {
    Arena arena;
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    char* act = STRING(action);
    qv_structured_data_t* sd = createCQvStructuredData(env, arena, input);
    if (env->ExceptionCheck()) return nullptr;
    if (callback_form(token)) {
        failed(env, mc_invoke_action_ac_1(group_of(h), McActionCB, token_arg(token), rh, act, sd));
        return nullptr;
    }
    mc_action_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (failed(env, mc_invoke_action_bp_1(session_of(h), &r, &n, rh, act, sd))) return nullptr;
    return holder(env, "JNIinvokeAction", r, n, sizeof *r);
}

NATIVE(jobject, JNIinvokeClassAction)
(JNIEnv* env, jclass, jlong h, jstring cls, jstring action, jobjectArray nodes, jobjectArray input,
 jlong token) {
    Arena arena;
    char* c = STRING(cls);
    char* act = STRING(action);
    uint32_t count = 0;
    char** n = createCStringArray(env, arena, nodes, &count);
    qv_structured_data_t* sd = createCQvStructuredData(env, arena, input);
    if (env->ExceptionCheck()) return nullptr;
    if (callback_form(token)) {
        failed(env, mc_invoke_class_action_ac_2(group_of(h), McClassActionCB, token_arg(token), c,
                                                act, n, count, sd));
        return nullptr;
    }
    mc_class_action_rsp_2_t* r = nullptr;
    qv_uint32_t k = 0;
    if (failed(env, mc_invoke_class_action_bp_2(session_of(h), &r, &k, c, act, n, count, sd)))
        return nullptr;
    return holder(env, "JNIinvokeClassAction", r, k, sizeof *r);
}

NATIVE(jobject, JNIinjectError)
(JNIEnv* env, jclass, jlong h, jintArray handle, jstring error, jobjectArray input, jlong token) {
    Arena arena;
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    char* name = STRING(error);
    qv_structured_data_t* sd = createCQvStructuredData(env, arena, input);
    if (env->ExceptionCheck()) return nullptr;
    if (callback_form(token)) {
        failed(env,
               mc_inject_error_ac_1(group_of(h), McInjectErrorCB, token_arg(token), rh, name, sd));
        return nullptr;
    }
    mc_rsrc_hndl_rsp_t* r = nullptr;
    if (failed(env, mc_inject_error_bp_1(session_of(h), &r, rh, name, sd))) return nullptr;
    return single(env, r, createMcRsrcHndlRsp);
}

// ---- event registrations ----

NATIVE(jobject, JNIregEventSelect)
(JNIEnv* env, jclass, jlong h, jint options, jstring cls, jstring sel, jobjectArray names,
 jstring expr, jstring rearm, jlong event_token, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    char* s = STRING(sel);
    uint32_t count = 0;
    char** n = createCStringArray(env, arena, names, &count);
    char* e = STRING(expr);
    char* re = STRING(rearm);
    if (callback_form(token)) {
        failed(env, mc_reg_event_select_ac_2(group_of(h), McRegCB, token_arg(token),
                                             mc_reg_opts_t(options), c, s, n, count, e, re,
                                             McEventCB, token_arg(event_token)));
        return nullptr;
    }
    mc_reg_rsp_t* r = nullptr;
    if (failed(env, mc_reg_event_select_bp_2(session_of(h), &r, mc_reg_opts_t(options), c, s, n,
                                             count, e, re, McEventCB, token_arg(event_token))))
        return nullptr;
    return single(env, r, createMcRegRsp);
}

NATIVE(jobject, JNIregClassEvent)
(JNIEnv* env, jclass, jlong h, jint options, jstring cls, jobjectArray names, jstring expr,
 jstring rearm, jlong event_token, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    uint32_t count = 0;
    char** n = createCStringArray(env, arena, names, &count);
    char* e = STRING(expr);
    char* re = STRING(rearm);
    if (callback_form(token)) {
        failed(env, mc_reg_class_event_ac_1(group_of(h), McRegCB, token_arg(token),
                                            mc_reg_opts_t(options), c, n, count, e, re,
                                            McClassEventCB, token_arg(event_token)));
        return nullptr;
    }
    mc_reg_rsp_t* r = nullptr;
    if (failed(env, mc_reg_class_event_bp_1(session_of(h), &r, mc_reg_opts_t(options), c, n, count,
                                            e, re, McClassEventCB, token_arg(event_token))))
        return nullptr;
    return single(env, r, createMcRegRsp);
}

NATIVE(jobject, JNIqueryEvent)(JNIEnv* env, jclass, jlong h, jlong reg, jlong token) {
    auto id = handle_from_java<mc_registration_id_t>(reg);
    if (callback_form(token)) {
        failed(env, mc_query_event_ac_2(group_of(h), McQueryEventCB, token_arg(token), id));
        return nullptr;
    }
    mc_query_event_rsp_t* r = nullptr;
    if (failed(env, mc_query_event_bp_2(session_of(h), &r, id))) return nullptr;
    return single(env, r, createMcQueryEventRsp);
}

NATIVE(jobject, JNIunregEvent)(JNIEnv* env, jclass, jlong h, jlong reg, jlong token) {
    auto id = handle_from_java<mc_registration_id_t>(reg);
    if (callback_form(token)) {
        failed(env, mc_unreg_event_ac_1(group_of(h), McUnregCB, token_arg(token), id));
        return nullptr;
    }
    mc_unreg_rsp_t* r = nullptr;
    if (failed(env, mc_unreg_event_bp_1(session_of(h), &r, id))) return nullptr;
    return single(env, r, createMcUnregRsp);
}

// ---- getters of held response arrays ----

NATIVE(jobject, JNIgetEnumResourcesRsp)(JNIEnv* env, jclass, jlong p, jint i) {
    return element<mc_enumerate_rsp_t>(env, "JNIgetEnumResourcesRsp", p, i,
                                       createMcEnumResourcesRsp);
}
NATIVE(jobject, JNIgetQueryRsp)(JNIEnv* env, jclass, jlong p, jint i) {
    return element<mc_query_rsp_t>(env, "JNIgetQueryRsp", p, i, createMcQueryRsp);
}
NATIVE(jobject, JNIgetSetRsp)(JNIEnv* env, jclass, jlong p, jint i) {
    return element<mc_set_rsp_t>(env, "JNIgetSetRsp", p, i, createMcSetRsp);
}
NATIVE(jobject, JNIgetActionRsp)(JNIEnv* env, jclass, jlong p, jint i) {
    return element<mc_action_rsp_t>(env, "JNIgetActionRsp", p, i, createMcActionRsp);
}
NATIVE(jobject, JNIgetClassActionRsp)(JNIEnv* env, jclass, jlong p, jint i) {
    return element<mc_class_action_rsp_2_t>(env, "JNIgetClassActionRsp", p, i,
                                            createMcClassActionRsp);
}

// ---- message formatting ----

NATIVE(jstring, JNIformatMessage)(JNIEnv* env, jclass, jstring format, jobjectArray inserts) {
    Arena arena;
    char* f = STRING(format);
    qv_structured_data_t* sd = createCQvStructuredData(env, arena, inserts);
    if (env->ExceptionCheck() || f == nullptr) return nullptr;
    char* text = nullptr;
    if (cu_fmt_msg_1(f, sd, sd == nullptr ? 0 : sd->element_count, &text) != 0 || text == nullptr)
        return nullptr;
    jstring out = env->NewStringUTF(text);
    cu_rel_errmsg_1(text);
    return out;
}

// ---- definition queries ----

// The queries of one class's definitions that carry a selector and names.
template <class R, class AC, class BP, class CB, class B>
static jobjectArray definitions(JNIEnv* env, const char* where, const char* cls, jlong h,
                                jint options, jstring class_name, jint selector, jobjectArray names,
                                jlong token, AC ac, BP bp, CB cb, B build) {
    Arena arena;
    char* c = arena.utf8(env, class_name);
    uint32_t count = 0;
    char** n = createCStringArray(env, arena, names, &count);
    using Sel = std::remove_cvref_t<decltype(selector)>;
    if (callback_form(token)) {
        failed(env, ac(group_of(h), cb, token_arg(token), mc_qdef_opts_t(options), c, Sel(selector),
                       n, count));
        return nullptr;
    }
    R* r = nullptr;
    qv_uint32_t k = 0;
    if (failed(env, bp(session_of(h), &r, &k, mc_qdef_opts_t(options), c, Sel(selector), n, count)))
        return nullptr;
    return converted(env, where, cls, r, k, build);
}

#define DEFINITIONS(native, fn, rsp_t, sel_t, cls, cb, build)                                   \
    NATIVE(jobjectArray, native)                                                                \
    (JNIEnv * env, jclass, jlong h, jint options, jstring c, jint selector, jobjectArray names, \
     jlong token) {                                                                             \
        return definitions<rsp_t>(                                                              \
            env, #native, "com/zyb/telk/rmcjni/" cls, h, options, c, selector, names, token,    \
            [](mc_cmdgrp_hndl_t g, auto* f, void* a, mc_qdef_opts_t o, const char* k, jint s,   \
               char** n,                                                                        \
               uint32_t count) { return mc_##fn##_ac_1(g, f, a, o, k, sel_t(s), n, count); },   \
            [](mc_sess_hndl_t ss, rsp_t** r, qv_uint32_t* k, mc_qdef_opts_t o, const char* c2,  \
               jint s, char** n,                                                                \
               uint32_t count) { return mc_##fn##_bp_1(ss, r, k, o, c2, sel_t(s), n, count); }, \
            cb, build);                                                                         \
    }

DEFINITIONS(JNIqueryDefPAttribute, qdef_p_attribute, mc_qdef_pattr_rsp_t, qv_uint32_t,
            "McQdefPAttrRsp", McQdefPAttrCB, createMcQdefPAttrRsp)
DEFINITIONS(JNIqueryDefDAttribute, qdef_d_attribute, mc_qdef_dattr_rsp_t, qv_uint32_t,
            "McQdefDAttrRsp", McQdefDAttrCB, createMcQdefDAttrRsp)
DEFINITIONS(JNIqueryDefSbs, qdef_sbs, mc_qdef_sbs_rsp_t, qv_uint32_t, "McQdefSbsRsp", McQdefSbsCB,
            createMcQdefSbsRsp)
DEFINITIONS(JNIqueryDefSd, qdef_sd, mc_qdef_sd_rsp_t, mc_sd_usage_t, "McQdefSdRsp", McQdefSdCB,
            createMcQdefSdRsp)
DEFINITIONS(JNIqueryDefValidValues, qdef_valid_values, mc_qdef_valid_vals_rsp_t, mc_vv_usage_t,
            "McQdefValidValsRsp", McQdefValidValsCB, createMcQdefValidValsRsp)
DEFINITIONS(JNIqueryDefActions, qdef_actions, mc_qdef_actions_rsp_t, qv_uint32_t,
            "McQdefActionsRsp", McQdefActionsCB, createMcQdefActionsRsp)
#undef DEFINITIONS

NATIVE(jobjectArray, JNIqueryDefErrInject)
(JNIEnv* env, jclass, jlong h, jint options, jstring cls, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    if (callback_form(token)) {
        failed(env, mc_qdef_err_inject_ac_1(group_of(h), McQdefErrInjectCB, token_arg(token),
                                            mc_qdef_opts_t(options), c));
        return nullptr;
    }
    mc_qdef_err_inject_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (failed(env, mc_qdef_err_inject_bp_1(session_of(h), &r, &n, mc_qdef_opts_t(options), c)))
        return nullptr;
    return converted(env, "JNIqueryDefErrInject", "com/zyb/telk/rmcjni/McQdefErrInjectRsp", r, n,
                     createMcQdefErrInjectRsp);
}

NATIVE(jobjectArray, JNIqueryDefDependencies)
(JNIEnv* env, jclass, jlong h, jstring cls, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    if (callback_form(token)) {
        failed(env, mc_qdef_dependencies_ac_1(group_of(h), McQdefRsrcDepsCB, token_arg(token), c));
        return nullptr;
    }
    mc_qdef_rsrc_deps_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (failed(env, mc_qdef_dependencies_bp_1(session_of(h), &r, &n, c))) return nullptr;
    return converted(env, "JNIqueryDefDependencies", "com/zyb/telk/rmcjni/McQdefDepsRsp", r, n,
                     createMcQdefRsrcDepsRsp);
}

NATIVE(jobjectArray, JNIrefreshConfig)(JNIEnv* env, jclass, jlong h, jstring cls, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    if (callback_form(token)) {
        failed(env, mc_refresh_config_ac_1(group_of(h), McRefreshCfgCB, token_arg(token), c));
        return nullptr;
    }
    mc_class_name_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (failed(env, mc_refresh_config_bp_1(session_of(h), &r, &n, c))) return nullptr;
    return converted(env, "JNIrefreshConfig", "com/zyb/telk/rmcjni/McClassNameRsp", r, n,
                     createMcClassNameRsp);
}

NATIVE(jobjectArray, JNIdoIntegrityCheck)
(JNIEnv* env, jclass, jlong h, jint options, jint type, jstring cls, jlong token) {
    Arena arena;
    char* c = STRING(cls);
    const auto o = mc_integrity_check_opts_t(options);
    const auto t = viz_integrity_check_type_t(type);
    if (callback_form(token)) {
        failed(env, mc_do_integrity_check_ac_1(group_of(h), McIntegrityChkCB, token_arg(token), o,
                                               t, c));
        return nullptr;
    }
    mc_integrity_chk_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (failed(env, mc_do_integrity_check_bp_1(session_of(h), &r, &n, o, t, c))) return nullptr;
    return converted(env, "JNIdoIntegrityCheck", "com/zyb/telk/rmcjni/McIntegrityChkRsp", r, n,
                     createMcIntegrityChkRsp);
}

// ---- registration by handle ----

NATIVE(jobject, JNIregEventHandle)
(JNIEnv* env, jclass, jlong h, jint options, jintArray handle, jobjectArray names, jstring expr,
 jstring rearm, jlong event_token, jlong token) {
    Arena arena;
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle, nullptr, msg::kHandleSize);
    uint32_t count = 0;
    char** n = createCStringArray(env, arena, names, &count);
    char* e = STRING(expr);
    char* re = STRING(rearm);
    if (callback_form(token)) {
        failed(env, mc_reg_event_handle_ac_2(group_of(h), McRegCB, token_arg(token),
                                             mc_reg_opts_t(options), rh, n, count, e, re, McEventCB,
                                             token_arg(event_token)));
        return nullptr;
    }
    mc_reg_rsp_t* r = nullptr;
    if (failed(env, mc_reg_event_handle_bp_2(session_of(h), &r, mc_reg_opts_t(options), rh, n,
                                             count, e, re, McEventCB, token_arg(event_token))))
        return nullptr;
    return single(env, r, createMcRegRsp);
}

// ---- online, offline, reset ----

NATIVE(jobject, JNIonline)
(JNIEnv* env, jclass, jlong h, jintArray handle, jobjectArray nodes, jobjectArray data,
 jlong token) {
    Arena arena;
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    uint32_t count = 0;
    char** n = createCStringArray(env, arena, nodes, &count);
    qv_structured_data_t* sd = createCQvStructuredData(env, arena, data);
    if (env->ExceptionCheck()) return nullptr;
    if (callback_form(token)) {
        failed(env, mc_online_ac_2(group_of(h), McOnlineCB, token_arg(token), rh, n, count, sd));
        return nullptr;
    }
    mc_rsrc_hndl_rsp_t* r = nullptr;
    if (failed(env, mc_online_bp_2(session_of(h), &r, rh, n, count, sd))) return nullptr;
    return single(env, r, createMcRsrcHndlRsp);
}

NATIVE(jobject, JNIoffline)
(JNIEnv* env, jclass, jlong h, jint options, jintArray handle, jobjectArray data, jlong token) {
    Arena arena;
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    qv_structured_data_t* sd = createCQvStructuredData(env, arena, data);
    if (env->ExceptionCheck()) return nullptr;
    const auto o = mc_offline_opts_t(options);
    if (callback_form(token)) {
        failed(env, mc_offline_ac_2(group_of(h), McOfflineCB, token_arg(token), o, rh, sd));
        return nullptr;
    }
    mc_rsrc_hndl_rsp_t* r = nullptr;
    if (failed(env, mc_offline_bp_2(session_of(h), &r, o, rh, sd))) return nullptr;
    return single(env, r, createMcRsrcHndlRsp);
}

NATIVE(jobject, JNIreset)
(JNIEnv* env, jclass, jlong h, jintArray handle, jobjectArray data, jlong token) {
    Arena arena;
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    qv_structured_data_t* sd = createCQvStructuredData(env, arena, data);
    if (env->ExceptionCheck()) return nullptr;
    if (callback_form(token)) {
        failed(env, mc_reset_ac_2(group_of(h), McResetCB, token_arg(token), rh, sd));
        return nullptr;
    }
    mc_rsrc_hndl_rsp_t* r = nullptr;
    if (failed(env, mc_reset_bp_2(session_of(h), &r, rh, sd))) return nullptr;
    return single(env, r, createMcRsrcHndlRsp);
}

// ---- constraints and the control log ----

NATIVE(jobject, JNIenumConstraints)(JNIEnv* env, jclass, jlong h, jintArray handle, jlong token) {
    const qv_resource_handle_t rh =
        createCQvRsrcHandle(env, handle, nullptr, msg::kConstraintHandleSize);
    if (callback_form(token)) {
        failed(env,
               mc_enum_constraints_ac_1(group_of(h), McEnumConstraintsCB, token_arg(token), rh));
        return nullptr;
    }
    mc_constraint_rsp_t* r = nullptr;
    if (failed(env, mc_enum_constraints_bp_1(session_of(h), &r, rh))) return nullptr;
    return single(env, r, createMcConstraintRsp);
}

// The record from its words, field by field: id, handle, type, current
// resource, policy, modifiers, count, then the supporting handles (only
// as many as the array holds).
NATIVE(jobject, JNIdefineConstraint)
(JNIEnv* env, jclass, jlong h, jintArray handle, jintArray words, jlong token) {
    Arena arena;
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    const jsize n = words == nullptr ? 0 : env->GetArrayLength(words);
    std::vector<jint> w(size_t(n > 15 ? n : 15), 0);
    if (n > 0) env->GetIntArrayRegion(words, 0, n, w.data());
    const uint32_t wanted = uint32_t(w[14]);
    const uint32_t have = n > 15 ? uint32_t((n - 15) / 5) : 0;
    const uint32_t sup = wanted < have ? wanted : have;
    auto* c =
        static_cast<viz_constraint_t*>(arena.alloc(offsetof(viz_constraint_t, sup_rsrc_list) +
                                                   sizeof(qv_resource_handle_t) * (sup ? sup : 1)));
    auto handle_at = [&](size_t i) {
        qv_resource_handle_t x{};
        x.header = uint32_t(w[i]);
        x.id = {uint32_t(w[i + 1]), uint32_t(w[i + 2]), uint32_t(w[i + 3]), uint32_t(w[i + 4])};
        return x;
    };
    c->constraint_id = w[0];
    c->constraint_handle = handle_at(1);
    c->type = viz_constraint_type_t(w[6]);
    c->cur_resource = handle_at(7);
    c->equ_policy = viz_equivalency_policy_t(w[12]);
    c->equ_modifiers = viz_equivalency_modifiers_t(w[13]);
    c->sup_rsrc_count = sup;
    for (uint32_t i = 0; i < sup; ++i) c->sup_rsrc_list[i] = handle_at(15 + size_t(i) * 5);
    if (callback_form(token)) {
        failed(env, mc_define_constraint_ac_1(group_of(h), McDefineConstraintCB, token_arg(token),
                                              rh, c));
        return nullptr;
    }
    mc_rsrc_hndl_rsp_t* r = nullptr;
    if (failed(env, mc_define_constraint_bp_1(session_of(h), &r, rh, c))) return nullptr;
    return single(env, r, createMcRsrcHndlRsp);
}

NATIVE(jobject, JNIundefineConstraint)
(JNIEnv* env, jclass, jlong h, jintArray handle, jint id, jlong token) {
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    if (callback_form(token)) {
        failed(env, mc_undefine_constraint_ac_1(group_of(h), McUndefineConstraintCB,
                                                token_arg(token), rh, qv_uint32_t(id)));
        return nullptr;
    }
    mc_rsrc_hndl_rsp_t* r = nullptr;
    if (failed(env, mc_undefine_constraint_bp_1(session_of(h), &r, rh, qv_uint32_t(id))))
        return nullptr;
    return single(env, r, createMcRsrcHndlRsp);
}

// One byte per element: the first of its UTF-8, 0 for a null or empty one.
NATIVE(jobject, JNIconstraintAdvisory)
(JNIEnv* env, jclass, jlong h, jintArray handle, jobjectArray advice, jlong token) {
    Arena arena;
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    uint32_t count = 0;
    char** s = createCStringArray(env, arena, advice, &count);
    auto* bytes = static_cast<unsigned char*>(arena.alloc(count ? count : 1));
    for (uint32_t i = 0; i < count; ++i)
        bytes[i] = s[i] == nullptr ? 0 : static_cast<unsigned char>(s[i][0]);
    if (callback_form(token)) {
        failed(env, mc_constraint_advisory_ac_1(group_of(h), McAdvisoryCB, token_arg(token), rh,
                                                bytes, count));
        return nullptr;
    }
    mc_rsrc_hndl_rsp_t* r = nullptr;
    if (failed(env, mc_constraint_advisory_bp_1(session_of(h), &r, rh, bytes, count)))
        return nullptr;
    return single(env, r, createMcRsrcHndlRsp);
}

NATIVE(jobject, JNIgetControlLog)(JNIEnv* env, jclass, jlong h, jintArray handle, jlong token) {
    const qv_resource_handle_t rh = createCQvRsrcHandle(env, handle);
    if (callback_form(token)) {
        failed(env, mc_get_control_log_ac_1(group_of(h), McGetCntlLogCB, token_arg(token), rh));
        return nullptr;
    }
    mc_control_log_rsp_t* r = nullptr;
    if (failed(env, mc_get_control_log_bp_1(session_of(h), &r, rh))) return nullptr;
    return single(env, r, createMcControlLogRsp);
}
