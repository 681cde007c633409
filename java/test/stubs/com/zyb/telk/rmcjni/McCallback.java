package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;
import java.util.ArrayList;
import java.util.List;

/** Records every callback with the thread it ran on. */
public class McCallback {
    public static final class Call {
        public final String method;
        public final long session, token, pointer;
        public final Object object;
        public final int kind;
        public final Thread thread;
        Call(String method, long session, long token, Object object, long pointer, int kind) {
            this.method = method; this.session = session; this.token = token; this.object = object;
            this.pointer = pointer; this.kind = kind; this.thread = Thread.currentThread();
        }
        public String toString() { return method + "(" + session + ", " + token + ", " + kind + ")"; }
    }
    private static final List<Call> calls = new ArrayList<>();

    /** Stand-in only: run by each callback before it is recorded (a test's callback that throws). */
    public static volatile java.util.function.Consumer<Call> onCall;
    static void record(String m, long session, long token, Object o, long pointer, int kind) {
        java.util.function.Consumer<Call> h = onCall;
        if (h != null) h.accept(new Call(m, session, token, o, pointer, kind));
        synchronized (calls) {
            calls.add(new Call(m, session, token, o, pointer, kind));
            calls.notifyAll();
        }
    }
    public static List<Call> take() {
        synchronized (calls) {
            List<Call> out = new ArrayList<>(calls);
            calls.clear();
            return out;
        }
    }
    public static List<Call> snapshot() {
        synchronized (calls) { return new ArrayList<>(calls); }
    }

    public static void notifyConsumer(long session, long event, long token, int kind) {
        record("notifyConsumer", session, token, null, event, kind);
    }
    public static void JNICompleteCB(long session, CuException e, long token) {
        record("JNICompleteCB", session, token, e, 0, 0);
    }
    public static void JNIRegCB(long session, long token, McRegRsp rsp) { record("JNIRegCB", session, token, rsp, 0, 0); }
    public static void JNIQueryEventCB(long session, long token, McQueryEventRsp rsp) { record("JNIQueryEventCB", session, token, rsp, 0, 0); }
    public static void JNIUnregCB(long session, long token, McUnregRsp rsp) { record("JNIUnregCB", session, token, rsp, 0, 0); }
    public static void JNIEnumResourcesCB(long session, long token, McEnumResourcesRsp rsp) { record("JNIEnumResourcesCB", session, token, rsp, 0, 0); }
    public static void JNIQueryCB(long session, long token, McQueryRsp rsp) { record("JNIQueryCB", session, token, rsp, 0, 0); }
    public static void JNIClassQueryCB(long session, long token, McClassQueryRsp rsp) { record("JNIClassQueryCB", session, token, rsp, 0, 0); }
    public static void JNIQdefRsrcClassCB(long session, long token, McQdefRsrcClassRsp rsp) { record("JNIQdefRsrcClassCB", session, token, rsp, 0, 0); }
    public static void JNIQdefPAttrCB(long session, long token, McQdefPAttrRsp rsp) { record("JNIQdefPAttrCB", session, token, rsp, 0, 0); }
    public static void JNIQdefDAttrCB(long session, long token, McQdefDAttrRsp rsp) { record("JNIQdefDAttrCB", session, token, rsp, 0, 0); }
    public static void JNIQdefSdCB(long session, long token, McQdefSdRsp rsp) { record("JNIQdefSdCB", session, token, rsp, 0, 0); }
    public static void JNIQdefValidValsCB(long session, long token, McQdefValidValsRsp rsp) { record("JNIQdefValidValsCB", session, token, rsp, 0, 0); }
    public static void JNIQdefActionsCB(long session, long token, McQdefActionsRsp rsp) { record("JNIQdefActionsCB", session, token, rsp, 0, 0); }
    public static void JNIValRsrcHndlCB(long session, long token, McRsrcHndlRsp rsp) { record("JNIValRsrcHndlCB", session, token, rsp, 0, 0); }
    public static void JNIDefineRsrcCB(long session, long token, McRsrcHndlRsp rsp) { record("JNIDefineRsrcCB", session, token, rsp, 0, 0); }
    public static void JNIUndefineRsrcCB(long session, long token, McRsrcHndlRsp rsp) { record("JNIUndefineRsrcCB", session, token, rsp, 0, 0); }
    public static void JNIRefreshCfgCB(long session, long token, McClassNameRsp rsp) { record("JNIRefreshCfgCB", session, token, rsp, 0, 0); }
    public static void JNISetCB(long session, long token, McSetRsp rsp) { record("JNISetCB", session, token, rsp, 0, 0); }
    public static void JNIClassSetCB(long session, long token, McClassSetRsp rsp) { record("JNIClassSetCB", session, token, rsp, 0, 0); }
    public static void JNIActionCB(long session, long token, McActionRsp rsp) { record("JNIActionCB", session, token, rsp, 0, 0); }
    public static void JNIClassActionCB(long session, long token, McClassActionRsp rsp) { record("JNIClassActionCB", session, token, rsp, 0, 0); }
    public static void JNIOnlineCB(long session, long token, McRsrcHndlRsp rsp) { record("JNIOnlineCB", session, token, rsp, 0, 0); }
    public static void JNIOfflineCB(long session, long token, McRsrcHndlRsp rsp) { record("JNIOfflineCB", session, token, rsp, 0, 0); }
    public static void JNIResetCB(long session, long token, McRsrcHndlRsp rsp) { record("JNIResetCB", session, token, rsp, 0, 0); }
    public static void JNIInjectErrorCB(long session, long token, McRsrcHndlRsp rsp) { record("JNIInjectErrorCB", session, token, rsp, 0, 0); }

    public static void JNIQdefSbsCB(long session, long token, McQdefSbsRsp rsp) { record("JNIQdefSbsCB", session, token, rsp, 0, 0); }
    public static void JNIQdefErrInjectCB(long session, long token, McQdefErrInjectRsp rsp) { record("JNIQdefErrInjectCB", session, token, rsp, 0, 0); }
    public static void JNIQdefRsrcDepsCB(long session, long token, McQdefRsrcDepsRsp rsp) { record("JNIQdefRsrcDepsCB", session, token, rsp, 0, 0); }
    public static void JNIIntegrityChkCB(long session, long token, McIntegrityChkRsp rsp) { record("JNIIntegrityChkCB", session, token, rsp, 0, 0); }
    public static void JNIEnumConstraintsCB(long session, long token, McConstraintRsp rsp) { record("JNIEnumConstraintsCB", session, token, rsp, 0, 0); }
    public static void JNIDefineConstraintCB(long session, long token, McRsrcHndlRsp rsp) { record("JNIDefineConstraintCB", session, token, rsp, 0, 0); }
    public static void JNIUndefineConstraintCB(long session, long token, McRsrcHndlRsp rsp) { record("JNIUndefineConstraintCB", session, token, rsp, 0, 0); }
    public static void JNIAdvisoryCB(long session, long token, McRsrcHndlRsp rsp) { record("JNIAdvisoryCB", session, token, rsp, 0, 0); }
    public static void JNIGetControlLogCB(long session, long token, McControlLogRsp rsp) { record("JNIGetControlLogCB", session, token, rsp, 0, 0); }

    public static native McEvent JNIcreateMcEvent(long event);
    public static native McClassEvent JNIcreateMcClassEvent(long event);
}
