package com.zyb.telk.util;

public class UtilApi {
    public static native int JNImatch(String text, String pattern);
    public static native String JNIsetLocale(String locale);
    public static native CuErrorData JNIgetErrorData(long unused);
    public static native void JNIfreeErrorData(long error);
    public static native boolean JNIcuRsrcsAreSame(int[] a, int[] b);
    public static native int[] JNIcuGetRsrcIdExt(int[] handle);
    public static native int JNIGetRsrcClassId(int[] handle);
    public static native String JNIRsrcIdToString(int[] id);
    public static native int[] JNIRsrcIdFromString(String text);
    public static native void JNIFreeCPointer(long pointer);
    public static native void JNIcleanup();
}
