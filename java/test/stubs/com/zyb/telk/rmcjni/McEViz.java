package com.zyb.telk.rmcjni;

/** A VIZ error: the return code and the native error object's pointer. */
public class McEViz extends Exception {
    public final int code;
    public final long error;
    public McEViz(int code, long error) {
        super("VIZ error " + code);
        this.code = code; this.error = error;
    }
}
