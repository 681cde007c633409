// What the client API delivers asynchronously, handed to the static methods
// of com/zyb/telk/rmcjni/McCallback.
#include "javamon.h"
#include "javamon_callbacks.h"
#include "javamon_frame.h"
#include "javamon_messages.h"
#include "javamon_responses.h"

namespace javamon {

namespace {

// Ends a callback: its Java exception, if any, is kept for JNIdispatch's
// caller (see EnvItem::exception).
class KeepException {
  public:
    KeepException(JNIEnv* env, EnvItem& item) : env_(env), item_(item) {}
    KeepException(const KeepException&) = delete;
    KeepException& operator=(const KeepException&) = delete;
    ~KeepException() { keep_exception(env_, item_); }

  private:
    JNIEnv* env_;
    EnvItem& item_;
};

// A response callback: the response built, freed, and given to `method`.
template <class R, class B>
void deliver(const char* where, const char* method, const char* sig, mc_sess_hndl_t session, R* rsp,
             void* token, B build) {
    // The record is held for the whole call (see findEnvItem).
    auto item = findEnvItem();
    if (!item) {
        std::printf("%s", msg::kNoJavaEnv);
        std::fflush(stdout);
        if (rsp != nullptr) mc_free_response_1(rsp);
        return;
    }
    JNIEnv* env = item->env;
    JAVAMON_DEBUG(msg::kToken, long(token_to_java(token)));
    KeepException keep(env, *item);
    LocalFrame frame(env);
    jobject o = env->ExceptionCheck() ? nullptr : build(env, rsp);
    if (rsp != nullptr) mc_free_response_1(rsp);
    if (env->ExceptionCheck()) return;
    jclass cls = find_class(env, where, kCallbackClass);
    if (cls == nullptr) return;
    jmethodID m = env->GetStaticMethodID(cls, method, sig);
    if (m == nullptr) {
        printMethodErr(env, where, kCallbackClass, method, sig);
        return;
    }
    env->CallStaticVoidMethod(cls, m, handle_to_java(session), token_to_java(token), o);
}

template <class E>
void notify(const char* trace, Held kind, jint what, mc_sess_hndl_t session, E* event,
            void* token) {
    auto item = findEnvItem();
    if (!item) {
        std::printf("%s", msg::kNoJavaEnv);
        std::fflush(stdout);
        if (event != nullptr) mc_free_response_1(event);
        return;
    }
    JNIEnv* env = item->env;
    JAVAMON_DEBUG(trace, long(token_to_java(token)));
    KeepException keep(env, *item);
    if (env->ExceptionCheck()) {
        mc_free_response_1(event);
        return;
    }
    // Java owns the event until JNIcreateMcEvent (or JNIfreeResponse) frees it.
    hold(event, kind);
    env->CallStaticVoidMethod(item->callbackClass, item->notifyMethod, handle_to_java(session),
                              pointer_to_java(event), token_to_java(token), what);
}

#define RSP "com/zyb/telk/rmcjni/"
#define SIG(cls) "(JJL" RSP cls ";)V"

}  // namespace

void McCompleteCB(mc_sess_hndl_t session, int code, void* token) {
    auto item = findEnvItem();
    if (!item) {
        std::printf("%s", msg::kNoJavaEnv);
        std::fflush(stdout);
        return;
    }
    JNIEnv* env = item->env;
    JAVAMON_DEBUG(msg::kCompleteToken, long(token_to_java(token)));
    if (env->ExceptionCheck()) return;
    KeepException keep(env, *item);
    LocalFrame frame(env);
    jobject ex = nullptr;
    constexpr char kCu[] = "com/zyb/telk/util/CuException";
    if (code != 0) {
        if (debug()) {
            std::printf(msg::kReturnCode, code);
            cu_error_t* e = nullptr;
            char* text = nullptr;
            if (cu_get_error_1(&e) == 0 && e != nullptr && cu_get_errmsg_1(e, &text) == 0 && text)
                std::printf("%s\n", text);
            if (text) cu_rel_errmsg_1(text);
            if (e) cu_rel_error_1(e);
            std::fflush(stdout);
        }
        jclass cu = find_class(env, "McCompleteCB", kCu);
        if (cu == nullptr) return;
        jmethodID ctor = find_ctor(env, "McCompleteCB", cu, kCu, "(Ljava/lang/String;)V");
        if (ctor == nullptr) return;
        ex = env->NewObject(cu, ctor, env->NewStringUTF(msg::kCompleteException));
        if (ex == nullptr) return;
    }
    jclass cls = find_class(env, "McCompleteCB", kCallbackClass);
    if (cls == nullptr) return;
    constexpr char kSig[] = "(JLcom/zyb/telk/util/CuException;J)V";
    jmethodID m = env->GetStaticMethodID(cls, "JNICompleteCB", kSig);
    if (m == nullptr) {
        printMethodErr(env, "McCompleteCB", kCallbackClass, "JNICompleteCB", kSig);
        return;
    }
    env->CallStaticVoidMethod(cls, m, handle_to_java(session), ex, token_to_java(token));
}

void McEventCB(mc_sess_hndl_t session, mc_event_2_t* event, void* token) {
    notify(msg::kEventToken, Held::kEvent, 0, session, event, token);
}

void McClassEventCB(mc_sess_hndl_t session, mc_class_event_t* event, void* token) {
    notify(msg::kClassEventToken, Held::kClassEvent, 33, session, event, token);
}

#define CALLBACK(name, type, method, cls, builder)                    \
    void name(mc_sess_hndl_t session, type* r, void* token) {         \
        deliver(#name, method, SIG(cls), session, r, token, builder); \
    }

CALLBACK(McRegCB, mc_reg_rsp_t, "JNIRegCB", "McRegRsp", createMcRegRsp)
CALLBACK(McQueryEventCB, mc_query_event_rsp_t, "JNIQueryEventCB", "McQueryEventRsp",
         createMcQueryEventRsp)
CALLBACK(McUnregCB, mc_unreg_rsp_t, "JNIUnregCB", "McUnregRsp", createMcUnregRsp)
CALLBACK(McQueryCB, mc_query_rsp_t, "JNIQueryCB", "McQueryRsp", createMcQueryRsp)
CALLBACK(McClassQueryCB, mc_class_query_rsp_t, "JNIClassQueryCB", "McClassQueryRsp",
         createMcClassQueryRsp)
CALLBACK(McQdefRsrcClassCB, mc_qdef_rsrc_class_rsp_t, "JNIQdefRsrcClassCB", "McQdefRsrcClassRsp",
         createMcQdefRsrcClassRsp)
CALLBACK(McValRsrcHndlCB, mc_rsrc_hndl_rsp_t, "JNIValRsrcHndlCB", "McRsrcHndlRsp",
         createMcRsrcHndlRsp)
CALLBACK(McDefineRsrcCB, mc_define_rsrc_rsp_t, "JNIDefineRsrcCB", "McRsrcHndlRsp",
         createMcDefRsrcRsp)
CALLBACK(McUndefineRsrcCB, mc_undefine_rsrc_rsp_t, "JNIUndefineRsrcCB", "McRsrcHndlRsp",
         createMcUndefRsrcRsp)
CALLBACK(McSetCB, mc_set_rsp_t, "JNISetCB", "McSetRsp", createMcSetRsp)
CALLBACK(McClassSetCB, mc_class_set_rsp_t, "JNIClassSetCB", "McClassSetRsp", createMcClassSetRsp)
CALLBACK(McActionCB, mc_action_rsp_t, "JNIActionCB", "McActionRsp", createMcActionRsp)
CALLBACK(McClassActionCB, mc_class_action_rsp_2_t, "JNIClassActionCB", "McClassActionRsp",
         createMcClassActionRsp)
CALLBACK(McInjectErrorCB, mc_rsrc_hndl_rsp_t, "JNIInjectErrorCB", "McRsrcHndlRsp",
         createMcRsrcHndlRsp)

CALLBACK(McQdefPAttrCB, mc_qdef_pattr_rsp_t, "JNIQdefPAttrCB", "McQdefPAttrRsp",
         createMcQdefPAttrRsp)
CALLBACK(McQdefDAttrCB, mc_qdef_dattr_rsp_t, "JNIQdefDAttrCB", "McQdefDAttrRsp",
         createMcQdefDAttrRsp)
CALLBACK(McQdefSbsCB, mc_qdef_sbs_rsp_t, "JNIQdefSbsCB", "McQdefSbsRsp", createMcQdefSbsRsp)
CALLBACK(McQdefSdCB, mc_qdef_sd_rsp_t, "JNIQdefSdCB", "McQdefSdRsp", createMcQdefSdRsp)
CALLBACK(McQdefValidValsCB, mc_qdef_valid_vals_rsp_t, "JNIQdefValidValsCB", "McQdefValidValsRsp",
         createMcQdefValidValsRsp)
CALLBACK(McQdefActionsCB, mc_qdef_actions_rsp_t, "JNIQdefActionsCB", "McQdefActionsRsp",
         createMcQdefActionsRsp)
CALLBACK(McQdefErrInjectCB, mc_qdef_err_inject_rsp_t, "JNIQdefErrInjectCB", "McQdefErrInjectRsp",
         createMcQdefErrInjectRsp)
CALLBACK(McQdefRsrcDepsCB, mc_qdef_rsrc_deps_rsp_t, "JNIQdefRsrcDepsCB", "McQdefRsrcDepsRsp",
         createMcQdefRsrcDepsRsp)
CALLBACK(McRefreshCfgCB, mc_class_name_rsp_t, "JNIRefreshCfgCB", "McClassNameRsp",
         createMcClassNameRsp)
CALLBACK(McIntegrityChkCB, mc_integrity_chk_rsp_t, "JNIIntegrityChkCB", "McIntegrityChkRsp",
         createMcIntegrityChkRsp)
CALLBACK(McEnumConstraintsCB, mc_constraint_rsp_t, "JNIEnumConstraintsCB", "McConstraintRsp",
         createMcConstraintRsp)
CALLBACK(McDefineConstraintCB, mc_rsrc_hndl_rsp_t, "JNIDefineConstraintCB", "McRsrcHndlRsp",
         createMcRsrcHndlRsp)
CALLBACK(McUndefineConstraintCB, mc_rsrc_hndl_rsp_t, "JNIUndefineConstraintCB", "McRsrcHndlRsp",
         createMcRsrcHndlRsp)
CALLBACK(McOnlineCB, mc_rsrc_hndl_rsp_t, "JNIOnlineCB", "McRsrcHndlRsp", createMcRsrcHndlRsp)
CALLBACK(McOfflineCB, mc_rsrc_hndl_rsp_t, "JNIOfflineCB", "McRsrcHndlRsp", createMcRsrcHndlRsp)
CALLBACK(McResetCB, mc_rsrc_hndl_rsp_t, "JNIResetCB", "McRsrcHndlRsp", createMcRsrcHndlRsp)
CALLBACK(McAdvisoryCB, mc_rsrc_hndl_rsp_t, "JNIAdvisoryCB", "McRsrcHndlRsp", createMcRsrcHndlRsp)
CALLBACK(McGetCntlLogCB, mc_control_log_rsp_t, "JNIGetControlLogCB", "McControlLogRsp",
         createMcControlLogRsp)

// The enumeration traces its own lines.
void McEnumResourcesCB(mc_sess_hndl_t session, mc_enumerate_rsp_t* r, void* token) {
    JAVAMON_DEBUG("%s", msg::kEnumIn);
    deliver("McEnumResourcesCB", "JNIEnumResourcesCB", SIG("McEnumResourcesRsp"), session, r, token,
            createMcEnumResourcesRsp);
    JAVAMON_DEBUG("%s", msg::kEnumDone);
}

#undef CALLBACK

}  // namespace javamon

using namespace javamon;

// The event natives: the event converted and freed, once.
extern "C" JNIEXPORT jobject JNICALL
Java_com_zyb_telk_rmcjni_McCallback_JNIcreateMcEvent(JNIEnv* env, jclass, jlong pointer) {
    auto* e = static_cast<mc_event_2_t*>(pointer_from_java(pointer));
    if (e == nullptr || unhold(e, Held::kEvent) != Unheld::kFree) {
        JAVAMON_DEBUG(msg::kUnknownPointer, "JNIcreateMcEvent",
                      static_cast<unsigned long long>(pointer));
        return nullptr;
    }
    jobject o = createMcEvent(env, e);
    mc_free_response_1(e);
    return o;
}

extern "C" JNIEXPORT jobject JNICALL
Java_com_zyb_telk_rmcjni_McCallback_JNIcreateMcClassEvent(JNIEnv* env, jclass, jlong pointer) {
    auto* e = static_cast<mc_class_event_t*>(pointer_from_java(pointer));
    if (e == nullptr || unhold(e, Held::kClassEvent) != Unheld::kFree) {
        JAVAMON_DEBUG(msg::kUnknownPointer, "JNIcreateMcClassEvent",
                      static_cast<unsigned long long>(pointer));
        return nullptr;
    }
    jobject o = createMcClassEvent(env, e);
    mc_free_response_1(e);
    return o;
}
