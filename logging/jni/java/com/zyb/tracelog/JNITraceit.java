package com.zyb.tracelog;

/** Sends one console trace record to the local trace daemon. */
public class JNITraceit {
    static {
        System.loadLibrary("jotterjni");
    }

    public native int Traceit(int detailLevel, byte traceType, String entityId, int locationId,
            byte portNumber, String applName, String fileName, String fileVersion, int lineNumber,
            String hostname, long TOD, long applTs, long BPATs, int dataLen, char[] jdata,
            String mesg);
}
