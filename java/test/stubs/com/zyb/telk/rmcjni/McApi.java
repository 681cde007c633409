package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

/** The console's VIZ entry points (handles and tokens as long values). */
public class McApi {
    public static native long JNIstartSession(QvContactPoint[] contacts, int unused, int options) throws McEViz, CuException;
    public static native void JNIendSession(long session) throws McEViz;
    public static native int JNIsessionStatus(long session) throws McEViz;
    public static native int JNIgetDescriptor(long session) throws McEViz;
    public static native void JNIfreeDescriptor(long session, int fd) throws McEViz;
    public static native void JNIdispatch(long session, int options) throws McEViz;
    public static native long JNIstartCommandGroup(long session, int options) throws McEViz;
    public static native void JNIcancelCommandGroup(long group) throws McEViz;
    public static native void JNIsendCommandGroup(long group, long token) throws McEViz;
    public static native void JNIsendCommandGroupWait(long group) throws McEViz;
    public static native int JNIfreeResponse(long pointer);
    public static native void JNIcleanup(long session);
    public static native void JNIsetDebug();
    public static native void JNIresetDebug();

    public static native McRegRsp JNIregEventSelect(long h, int options, String className, String selection, String[] attrs, String expr, String rearm, long eventToken, long token) throws McEViz;
    public static native McRegRsp JNIregClassEvent(long h, int options, String className, String[] attrs, String expr, String rearm, long eventToken, long token) throws McEViz;
    public static native McQueryEventRsp JNIqueryEvent(long h, long regId, long token) throws McEViz;
    public static native McUnregRsp JNIunregEvent(long h, long regId, long token) throws McEViz;
    public static native McCArrayHolder JNIenumResources(long h, String className, String selection, long token) throws McEViz;
    public static native McCArrayHolder JNIqueryPSelect(long h, String className, String selection, String[] attrs, long token) throws McEViz;
    public static native McCArrayHolder JNIqueryDSelect(long h, String className, String selection, String[] attrs, long token) throws McEViz;
    public static native McQueryRsp JNIqueryPHandle(long h, int[] handle, String[] attrs, long token) throws McEViz;
    public static native McQueryRsp JNIqueryDHandle(long h, int[] handle, String[] attrs, long token) throws McEViz;
    public static native McClassQueryRsp JNIclassQueryP(long h, String className, String[] attrs, long token) throws McEViz;
    public static native McClassQueryRsp JNIclassQueryD(long h, String className, String[] attrs, long token) throws McEViz;
    public static native McQdefRsrcClassRsp[] JNIqueryDefResourceClass(long h, int options, String className, long token) throws McEViz;
    public static native McRsrcHndlRsp[] JNIvalidateRsrcHandle(long h, int[] handles, long token) throws McEViz;
    public static native McDefRsrcRsp JNIdefineResource(long h, String className, McAttribute[] attrs, QvDataType[] options, long token) throws McEViz;
    public static native McUndefRsrcRsp JNIundefineResource(long h, int[] handle, QvDataType[] options, long token) throws McEViz;
    public static native McCArrayHolder JNIsetSelect(long h, String className, String selection, McAttribute[] attrs, long token) throws McEViz;
    public static native McSetRsp JNIsetHandle(long h, int[] handle, McAttribute[] attrs, long token) throws McEViz;
    public static native McClassSetRsp JNIclassSet(long h, String className, McAttribute[] attrs, long token) throws McEViz;
    public static native McCArrayHolder JNIinvokeAction(long h, int[] handle, String action, QvDataType[] input, long token) throws McEViz;
    public static native McCArrayHolder JNIinvokeClassAction(long h, String className, String action, String[] nodes, QvDataType[] input, long token) throws McEViz;
    public static native McRsrcHndlRsp JNIinjectError(long h, int[] handle, String error, QvDataType[] input, long token) throws McEViz;

    public static native McRegRsp JNIregEventHandle(long h, int options, int[] handle, String[] attrs, String expr, String rearm, long eventToken, long token) throws McEViz;
    public static native McQdefPAttrRsp[] JNIqueryDefPAttribute(long h, int options, String className, int selector, String[] names, long token) throws McEViz;
    public static native McQdefDAttrRsp[] JNIqueryDefDAttribute(long h, int options, String className, int selector, String[] names, long token) throws McEViz;
    public static native McQdefSbsRsp[] JNIqueryDefSbs(long h, int options, String className, int selector, String[] names, long token) throws McEViz;
    public static native McQdefSdRsp[] JNIqueryDefSd(long h, int options, String className, int usage, String[] names, long token) throws McEViz;
    public static native McQdefValidValsRsp[] JNIqueryDefValidValues(long h, int options, String className, int usage, String[] names, long token) throws McEViz;
    public static native McQdefActionsRsp[] JNIqueryDefActions(long h, int options, String className, int selector, String[] names, long token) throws McEViz;
    public static native McQdefErrInjectRsp[] JNIqueryDefErrInject(long h, int options, String className, long token) throws McEViz;
    public static native McQdefDepsRsp[] JNIqueryDefDependencies(long h, String className, long token) throws McEViz;
    public static native McClassNameRsp[] JNIrefreshConfig(long h, String className, long token) throws McEViz;
    public static native McIntegrityChkRsp[] JNIdoIntegrityCheck(long h, int options, int type, String className, long token) throws McEViz;
    public static native McConstraintRsp JNIenumConstraints(long h, int[] handle, long token) throws McEViz;
    public static native McRsrcHndlRsp JNIdefineConstraint(long h, int[] handle, int[] constraint, long token) throws McEViz;
    public static native McRsrcHndlRsp JNIundefineConstraint(long h, int[] handle, int id, long token) throws McEViz;
    public static native McRsrcHndlRsp JNIonline(long h, int[] handle, String[] nodes, QvDataType[] data, long token) throws McEViz;
    public static native McRsrcHndlRsp JNIoffline(long h, int options, int[] handle, QvDataType[] data, long token) throws McEViz;
    public static native McRsrcHndlRsp JNIreset(long h, int[] handle, QvDataType[] data, long token) throws McEViz;
    public static native McRsrcHndlRsp JNIconstraintAdvisory(long h, int[] handle, String[] advice, long token) throws McEViz;
    public static native McControlLogRsp JNIgetControlLog(long h, int[] handle, long token) throws McEViz;

    public static native McEnumResourcesRsp JNIgetEnumResourcesRsp(long pointer, int index);
    public static native McQueryRsp JNIgetQueryRsp(long pointer, int index);
    public static native McSetRsp JNIgetSetRsp(long pointer, int index);
    public static native McActionRsp JNIgetActionRsp(long pointer, int index);
    public static native McClassActionRsp JNIgetClassActionRsp(long pointer, int index);

    public static native String JNIformatMessage(String format, QvDataType[] inserts);
}
