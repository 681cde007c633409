package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McClassEvent {
    public final McErrNum error;
    public final int flags;
    public final int seconds;
    public final long micros;
    public final String className;
    public final McAttribute[] attrs;
    public final int attrCount;
    public McClassEvent(McErrNum error, int flags, int seconds, long micros, String className, McAttribute[] attrs, int attrCount) {
        this.error = error;
        this.flags = flags;
        this.seconds = seconds;
        this.micros = micros;
        this.className = className;
        this.attrs = attrs;
        this.attrCount = attrCount;
    }
}
